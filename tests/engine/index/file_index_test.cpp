/*
 * Checks how a file index places, orders, counts and shares its entries. Small builders make
 * entries with a few defaults, each index test feeds them to AddEntries in batches and reads them
 * back by entry number. Those numbers carry the tests: a new index already holds two entries, so
 * the first added one is 2 and the others follow in batch order, which is how a later entry can
 * name its parent as a plain number. Children, groups and paths are derived from the same entries,
 * so a single batch can be checked from several sides. The last test covers the upper-case table
 * on its own.
 */
#include "engine/index/file_index.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/index/upper_case_table.h"

namespace velmora::engine::index {
namespace file_index_test {

NewEntry Folder(std::uint32_t parent, std::wstring name) {
    NewEntry e;
    e.parent = parent;
    e.name = std::move(name);
    e.folder = 1;
    return e;
}

// Only live files start as intact; a file in another state gets the unknown kind, because nothing
// has judged its content yet. A test that needs another kind sets it on the result.
NewEntry File(std::uint32_t parent, std::wstring name, std::uint64_t size = 10, std::uint8_t state = EntryState::kLive) {
    NewEntry e;
    e.parent = parent;
    e.name = std::move(name);
    e.size = size;
    e.state = state;
    e.kind = state == EntryState::kLive ? EntryKind::kIntact : EntryKind::kUnknown;
    return e;
}

// The name comes from the key, so key 300 gives "f300". The parent is the root, yet carved entries
// are reached through groups and do not show up among the root's children.
NewEntry Carved(std::uint16_t format, std::uint64_t key, std::uint64_t size = 100, std::uint8_t hint = 0) {
    NewEntry e = File(kRootEntry, L"f" + std::to_wstring(key), size, EntryState::kCarved);
    e.formatId = format;
    e.key = key;
    e.categoryHint = hint;
    return e;
}

std::vector<std::wstring> ChildNames(const FileIndex& index, std::uint32_t folder) {
    std::vector<std::wstring> names;
    // Children are read by position, so the result keeps the index's own sort order and can be
    // compared without sorting it again.
    for (std::uint64_t i = 0; i < index.ChildCount(folder); ++i) names.push_back(index.Entry(index.ChildAt(folder, i)).name);
    return names;
}

TEST(FileIndex, NewIndexHoldsTopAndRoot) {
    FileIndex index;
    EXPECT_EQ(index.EntryCount(), 2u);
    EXPECT_EQ(index.ChildCount(kTopEntry), 1u);
    EXPECT_EQ(index.ChildAt(kTopEntry, 0), kRootEntry);
    EXPECT_EQ(index.ChildCount(kRootEntry), 0u);
    EXPECT_EQ(index.Entry(kRootEntry).name, L"Lost files");
    EXPECT_EQ(index.PathOf(kRootEntry), L"Lost files");
    EXPECT_EQ(index.PathOf(kTopEntry), L"");
    EXPECT_EQ(index.Entry(kTopEntry).parent, kNoEntry);
    EXPECT_EQ(index.ChangeCount(), 1u);
    EXPECT_EQ(index.Generation(), 1u);
    EXPECT_EQ(index.Totals(), IndexTotals{});
    // Reading past the end is allowed: an entry number that is not in use gives an entry that does
    // not exist, and a child position past the end gives kNoEntry.
    EXPECT_FALSE(index.Entry(2).Exists());
    EXPECT_EQ(index.ChildAt(kRootEntry, 0), kNoEntry);
}

TEST(FileIndex, AddEntriesPlacesUnknownAndFileParentsUnderRoot) {
    FileIndex index;
    // The batch becomes entries 2 to 5. The file naming parent 2 finds the folder because that
    // folder comes earlier in the same batch.
    const AddedEntries added = index.AddEntries({Folder(kRootEntry, L"docs"), File(2, L"a.txt", 5),
                                                 File(7, L"far parent"), File(3, L"under a file")});
    EXPECT_EQ(added.first, 2u);
    EXPECT_EQ(added.count, 4u);
    EXPECT_EQ(index.Entry(3).parent, 2u);
    EXPECT_EQ(index.Entry(4).parent, kRootEntry);  // parent 7 did not exist yet
    EXPECT_EQ(index.Entry(5).parent, kRootEntry);  // parent 3 is a file
    EXPECT_EQ(index.PathOf(3), L"Lost files\\docs\\a.txt");
    EXPECT_EQ(index.ChangeCount(), 2u);
    // An empty batch has no first entry to report and must not raise the change count, so a caller
    // watching that count sees no change.
    EXPECT_EQ(index.AddEntries({}).first, kNoEntry);
    EXPECT_EQ(index.ChangeCount(), 2u);
    const IndexTotals totals = index.Totals();
    EXPECT_EQ(totals.entries, 4u);
    EXPECT_EQ(totals.folders, 1u);
    EXPECT_EQ(totals.files, 3u);
    // 5 bytes from a.txt plus the default 10 from each of the other two files.
    EXPECT_EQ(totals.bytes, 25u);
}

TEST(FileIndex, EntryKeepsEveryField) {
    FileIndex index;
    // The fields get values that differ from their defaults and mostly from each other, so a field
    // that is dropped, narrowed or swapped with a neighbour shows up. The key uses its top bit and
    // both times need more than 32 bits.
    NewEntry e = File(kRootEntry, L"x.bin", 1234, EntryState::kOrphan);
    e.kind = EntryKind::kPartial;
    e.modified = 0x01D0000000000001;
    e.created = 0x01C0000000000002;
    e.openerId = 3;
    e.key = 0xFEDCBA9876543210;
    e.attributes = 0x4021;
    e.hintFlags = EntryHint::kNameOnly | EntryHint::kUncertainParent;
    e.formatId = 9;
    e.categoryHint = 4;
    index.AddEntries({e});
    const EntryInfo got = index.Entry(2);
    EXPECT_EQ(got.index, 2u);
    EXPECT_EQ(got.parent, kRootEntry);
    EXPECT_EQ(got.name, L"x.bin");
    EXPECT_EQ(got.folder, 0);
    EXPECT_EQ(got.state, EntryState::kOrphan);
    EXPECT_EQ(got.kind, EntryKind::kPartial);
    EXPECT_EQ(got.size, 1234u);
    EXPECT_EQ(got.modified, e.modified);
    EXPECT_EQ(got.created, e.created);
    EXPECT_EQ(got.openerId, 3);
    EXPECT_EQ(got.key, e.key);
    EXPECT_EQ(got.attributes, 0x4021u);
    EXPECT_EQ(got.hintFlags, e.hintFlags);
    EXPECT_EQ(got.formatId, 9);
    EXPECT_EQ(got.categoryHint, 4);
    // An orphan counts among the deleted files in the totals.
    EXPECT_EQ(index.Totals().deletedFiles, 1u);
}

TEST(FileIndex, ChildrenListFoldersFirstNaturalThenOrdinal) {
    FileIndex index;
    // These become entries 2 to 9 in the order given, with the two a1 files as 8 and 9. Digit runs
    // compare by value, so file2 comes before file10. File2 and file2 tie without case and the
    // ordinal step puts the capital first. Plain ordinal order would put a01 before a1, so the
    // extra leading zero is settled before that step.
    index.AddEntries({File(kRootEntry, L"file10"), File(kRootEntry, L"File2"), File(kRootEntry, L"file2"),
                      Folder(kRootEntry, L"folder"), File(kRootEntry, L"a2"), File(kRootEntry, L"a01"),
                      File(kRootEntry, L"a1"), File(kRootEntry, L"a1")});
    EXPECT_EQ(ChildNames(index, kRootEntry),
              (std::vector<std::wstring>{L"folder", L"a1", L"a1", L"a01", L"a2", L"File2", L"file2", L"file10"}));
    // Identical names keep index order.
    EXPECT_EQ(index.ChildAt(kRootEntry, 1), 8u);
    EXPECT_EQ(index.ChildAt(kRootEntry, 2), 9u);
    // An append after sorting is sorted in on the next read.
    index.AddEntries({File(kRootEntry, L"a0")});
    EXPECT_EQ(ChildNames(index, kRootEntry)[1], L"a0");
}

TEST(FileIndex, LongNamesAreCutWithoutSplittingAPair) {
    FileIndex index;
    // A name holds at most 65535 UTF-16 units. In the second name that cut would fall between
    // units 65534 and 65535, which form one surrogate pair, so the whole pair goes and 65534 units
    // remain.
    std::wstring plain(70000, L'x');
    std::wstring paired(70000, L'y');
    paired[65534] = static_cast<wchar_t>(0xD83D);
    paired[65535] = static_cast<wchar_t>(0xDE00);
    index.AddEntries({File(kRootEntry, plain), File(kRootEntry, paired)});
    EXPECT_EQ(index.Entry(2).name.size(), 65535u);
    EXPECT_EQ(index.Entry(3).name.size(), 65534u);
}

// Entries past the first record chunk and names past the first pool chunk, added in import-sized
// batches: the chunks change how they grow on the way, and every entry keeps its own name and size.
TEST(FileIndex, EntriesAndNamesAcrossChunksKeepTheirFields) {
    FileIndex index;
    constexpr std::uint32_t kCount = 70000;
    // The tail of 0 to 16 tildes varies the name length, so names do not start at regular
    // distances in the pool and a wrong offset gives a visibly different name.
    const auto nameOf = [](std::uint32_t i) { return L"entry " + std::to_wstring(i) + std::wstring(i % 17, L'~'); };
    std::vector<NewEntry> batch;
    for (std::uint32_t i = 0; i < kCount; ++i) {
        batch.push_back(File(kRootEntry, nameOf(i), i));
        // The second condition flushes the rest: 70000 entries are 17 full batches of 4096 and a
        // last one of 368.
        if (batch.size() == 4096 || i + 1 == kCount) {
            index.AddEntries(batch);
            batch.clear();
        }
    }
    ASSERT_EQ(index.EntryCount(), kCount + 2);
    // These are loop numbers; the entry number is two higher. So 4093, 4094 and 4095 read entries
    // 4095, 4096 and 4097, and 65533 to 65535 read entries 65535 to 65537, both sides of a power
    // of two. The last one, 69999, is the final entry.
    for (const std::uint32_t i : {0u, 4093u, 4094u, 4095u, 8190u, 65533u, 65534u, 65535u, 69999u}) {
        const EntryInfo entry = index.Entry(i + 2);
        EXPECT_EQ(entry.name, nameOf(i)) << i;
        EXPECT_EQ(entry.size, i) << i;
    }
    EXPECT_EQ(index.ChildCount(kRootEntry), kCount);
}

TEST(FileIndex, CarvedFilesGoToGroupsInKeyOrder) {
    FileIndex index;
    // Entries 2 to 6, deliberately out of key order. The two with key 200 are entries 4 and 5 and
    // differ in size, 100 and 1.
    index.AddEntries({Carved(4, 300), Carved(4, 100, 50, 2), Carved(4, 200), Carved(4, 200, 1), Carved(7, 5)});
    EXPECT_EQ(index.ChildCount(kRootEntry), 0u);
    EXPECT_EQ(index.GroupSize(GroupBy::Format, 4), 4u);
    std::vector<std::uint64_t> keys;
    std::vector<std::uint32_t> order;
    for (std::uint64_t i = 0; i < 4; ++i) {
        order.push_back(index.GroupEntryAt(GroupBy::Format, 4, i));
        keys.push_back(index.Entry(order.back()).key);
    }
    EXPECT_EQ(keys, (std::vector<std::uint64_t>{100, 200, 200, 300}));
    EXPECT_EQ(order[1], 4u);  // equal keys keep their arrival order
    EXPECT_EQ(order[2], 5u);
    EXPECT_EQ(index.GroupEntryAt(GroupBy::Format, 4, 4), kNoEntry);
    // Each group is its key, its number of entries and its bytes. Format 4 sums to 100 + 50 + 100
    // + 1 = 251.
    EXPECT_EQ(index.Groups(GroupBy::Format),
              (std::vector<GroupInfo>{{4, 4, 251}, {7, 1, 100}}));
    // This grouping puts the format above the low eight bits and the hint into them. Format 4
    // therefore splits into key 1024 with 201 bytes and key 1026, the one entry with hint 2, with
    // 50 bytes.
    EXPECT_EQ(index.Groups(GroupBy::FormatAndHint),
              (std::vector<GroupInfo>{{4 << 8, 3, 201}, {(4 << 8) + 2, 1, 50}, {7 << 8, 1, 100}}));
    EXPECT_EQ(index.Totals().carvedFiles, 5u);
}

TEST(FileIndex, OpenerRegistryHoldsTwoHundredFiftyFive) {
    struct NoOpener final : IEntryOpener {
        std::unique_ptr<recover::ByteSource> Open(std::uint64_t) override { return nullptr; }
        std::vector<EntryExtent> Extents(std::uint64_t) override { return {}; }
    };
    FileIndex index;
    for (int i = 0; i < 255; ++i) ASSERT_EQ(index.AddOpener(std::make_shared<NoOpener>()), i);
    auto extra = std::make_shared<NoOpener>();
    EXPECT_EQ(index.AddOpener(extra), kNoOpener);
    // A refused opener must not be kept: the local pointer is still its only owner.
    EXPECT_EQ(extra.use_count(), 1);
    EXPECT_EQ(index.Opener(255), nullptr);
    EXPECT_NE(index.Opener(254), nullptr);
}

TEST(FileIndex, RootNameAndClear) {
    FileIndex index;
    // Entries 2, 3 and 4. The last one sits beside the root under the top folder, so renaming the
    // root can change the order of those two.
    index.AddEntries({Folder(kRootEntry, L"d"), File(2, L"f"), Folder(kTopEntry, L"Volume 2")});
    const std::uint64_t changes = index.ChangeCount();
    index.SetRootName(L"Zeta");
    EXPECT_EQ(index.ChangeCount(), changes + 1);
    EXPECT_EQ(index.Entry(kRootEntry).name, L"Zeta");
    // Paths follow the new name at once for entries added before the renaming.
    EXPECT_EQ(index.PathOf(3), L"Zeta\\d\\f");
    // The top folder's children re-sort by the new name.
    EXPECT_EQ(ChildNames(index, kTopEntry), (std::vector<std::wstring>{L"Volume 2", L"Zeta"}));

    index.Clear();
    EXPECT_EQ(index.EntryCount(), 2u);
    // Clearing starts a new generation, which tells readers that the entry numbers they hold
    // belong to the old table. The root's name survives it.
    EXPECT_EQ(index.Generation(), 2u);
    EXPECT_EQ(index.Entry(kRootEntry).name, L"Zeta");
    EXPECT_EQ(index.ChildCount(kRootEntry), 0u);
    EXPECT_EQ(index.Totals(), IndexTotals{});
}

TEST(FileIndex, ReadersSortWhileAWriterAppends) {
    FileIndex index;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int round = 0; round < 50; ++round) {
            std::vector<NewEntry> batch;
            for (int i = 0; i < 20; ++i) batch.push_back(File(kRootEntry, L"n" + std::to_wstring(round * 20 + i)));
            index.AddEntries(batch);
        }
        done = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                // The count may be out of date by the next line, but the writer only appends, so
                // position count - 1 still exists when ChildAt sorts the children and reads it.
                const std::uint64_t count = index.ChildCount(kRootEntry);
                if (count > 0) {
                    EXPECT_NE(index.ChildAt(kRootEntry, count - 1), kNoEntry);
                }
            }
        });
    }
    // The writer goes first because the readers loop until it sets the flag at its end.
    writer.join();
    for (auto& t : readers) t.join();
    ASSERT_EQ(index.ChildCount(kRootEntry), 1000u);
    EXPECT_EQ(index.Entry(index.ChildAt(kRootEntry, 0)).name, L"n0");
    EXPECT_EQ(index.Entry(index.ChildAt(kRootEntry, 999)).name, L"n999");
}

TEST(UpperCaseTable, SimpleMappingsFrozenInTheTree) {
    // The table maps one UTF-16 unit to one unit, so a character whose capital needs two units
    // stays as it is.
    const UpperCaseTable& upper = BuildUpperCaseTable();
    EXPECT_EQ(upper[u'a'], u'A');
    EXPECT_EQ(upper[u'Z'], u'Z');
    EXPECT_EQ(upper[0], 0);
    EXPECT_EQ(upper[0x00FF], 0x0178);  // y with diaeresis
    EXPECT_EQ(upper[0x00DF], 0x00DF);  // sharp s has no one-unit capital
    EXPECT_EQ(upper[0x0131], u'I');    // dotless i
    EXPECT_EQ(upper[0x03C2], 0x03A3);  // final sigma
    EXPECT_EQ(upper[0x1FB3], 0x1FBC);  // alpha with ypogegrammeni
    EXPECT_EQ(upper[0x0430], 0x0410);  // Cyrillic a
    EXPECT_EQ(upper[0xFF41], 0xFF21);  // full-width a
    // Surrogate halves must map to themselves, or folding a name would turn a pair into another
    // character.
    for (std::uint32_t unit = 0xD800; unit < 0xE000; ++unit) ASSERT_EQ(upper[unit], unit);
}

}  // namespace
}  // namespace velmora::engine::index
