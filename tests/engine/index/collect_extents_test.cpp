/*
 * Checks how CollectExtents turns index entries into disk ranges. An entry's opener id selects the
 * opener, its key selects the pieces, and the volume offset given for that opener is added to
 * them. State and kind then decide whether the ranges go to the intact list, to the damaged list
 * or nowhere.
 */
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "engine/index/file_index.h"

namespace velmora::engine::index {
namespace collect_extents_test {

// Stands in for a volume's opener with a fixed table. Open returns null because only the extents
// matter here; a key not in the table has no pieces.
class MapOpener final : public IEntryOpener {
public:
    std::map<std::uint64_t, std::vector<EntryExtent>> pieces;
    std::unique_ptr<recover::ByteSource> Open(std::uint64_t) override { return nullptr; }
    std::vector<EntryExtent> Extents(std::uint64_t key) override {
        const auto found = pieces.find(key);
        return found == pieces.end() ? std::vector<EntryExtent>{} : found->second;
    }
};

NewEntry FileOf(std::uint8_t opener, std::uint64_t key, std::uint8_t state, std::uint8_t kind, std::uint64_t size) {
    NewEntry e;
    e.name = L"f";
    e.openerId = opener;
    e.key = key;
    e.state = state;
    e.kind = kind;
    e.size = size;
    return e;
}

TEST(CollectExtents, IntactPiecesAndDamagedStartsPerEntry) {
    auto a = std::make_shared<MapOpener>();
    auto b = std::make_shared<MapOpener>();
    a->pieces = {{1, {{100, 50, 0}, {0, 30, 1}, {400, 20, 0}, {900, 0, 0}}},  // live: sparse and empty pieces left out
                 {2, {{1000, 10, 0}}},                                         // deleted kind 1: intact
                 {3, {{2000, 10, 0}, {3000, 10, 0}}},                         // deleted kind 2: one range of its size
                 {4, {{0, 10, 1}, {5000, 10, 0}}},                            // orphan kind 3, sparse first: nothing
                 {6, {{6000, 10, 0}}}};
    b->pieces = {{1, {{7, 3, 0}}}};
    FileIndex index;
    // The ids follow the order of adding and are what the entries below refer to, so the order
    // must stay.
    ASSERT_EQ(index.AddOpener(a), 0);
    ASSERT_EQ(index.AddOpener(b), 1);
    ASSERT_EQ(index.AddOpener(std::make_shared<MapOpener>()), 2);
    NewEntry folder = FileOf(0, 6, EntryState::kLive, 0, 0);
    folder.folder = 1;
    index.AddEntries({FileOf(0, 1, EntryState::kLive, 1, 70), FileOf(0, 2, EntryState::kDeleted, 1, 10),
                      FileOf(0, 3, EntryState::kDeleted, 2, 64), FileOf(0, 4, EntryState::kOrphan, 3, 20),
                      FileOf(0, 6, EntryState::kCarved, 0, 10), folder, FileOf(1, 1, EntryState::kLive, 1, 3),
                      FileOf(2, 1, EntryState::kLive, 1, 3), FileOf(7, 1, EntryState::kLive, 1, 3)});
    std::vector<ByteRange> intact;
    // Starts with a leftover range to show that the output lists are replaced, not appended to.
    std::vector<ByteRange> damaged = {{1, 1}};
    // Opener 2 has no volume offset; opener 7 does not exist.
    const std::map<std::uint8_t, std::uint64_t> offsets = {{0, 1u << 20}, {1, 1u << 30}, {7, 0}};
    ASSERT_TRUE(index.CollectExtents(offsets, core::CancelToken{}, {}, intact, damaged).ok());
    const std::uint64_t v0 = 1u << 20;
    EXPECT_EQ(intact, (std::vector<ByteRange>{{v0 + 100, 50}, {v0 + 400, 20}, {v0 + 1000, 10}, {(1u << 30) + 7, 3}}));
    // The damaged file gives one range from its first piece with the entry's size, 64, not the 10
    // + 10 bytes of its pieces.
    EXPECT_EQ(damaged, (std::vector<ByteRange>{{v0 + 2000, 64}}));
}

TEST(CollectExtents, ProgressEveryThousandAndCancelNoticedThere) {
    FileIndex index;
    std::vector<NewEntry> batch(2498, FileOf(0, 1, EntryState::kLive, 1, 1));
    index.AddEntries(batch);  // 2,500 entries with 0 and 1
    std::vector<double> reports;
    std::vector<ByteRange> intact;
    std::vector<ByteRange> damaged;
    ASSERT_TRUE(index.CollectExtents({}, core::CancelToken{}, [&](double f) { reports.push_back(f); }, intact, damaged).ok());
    // Reports come after 1000 and 2000 of the 2500 entries, 0.4 and 0.8, and once at the end.
    EXPECT_EQ(reports, (std::vector<double>{0.4, 0.8, 1.0}));

    core::CancelToken cancel;
    cancel.Cancel();
    reports.clear();
    EXPECT_EQ(index.CollectExtents({}, cancel, [&](double f) { reports.push_back(f); }, intact, damaged).code,
              ErrorCode::cancelled);
    // Cancellation is looked at before a report is made, so not even 0.4 arrives.
    EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace velmora::engine::index
