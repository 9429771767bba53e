/*
 * Checks how FatFileSystem::Enumerate lists live, deleted and lost entries, on volumes laid out
 * slot by slot through TestVolume. The usual route is OpenVolume, which sets the deep pass before
 * any walk, then EnumerateInto, which fills a Walk whose entries are looked up by path. The cancel
 * and lost-device tests also call Enumerate directly, because they need their own sink or a handle
 * on the device.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "engine/fs/fat/fat_file_system.h"
#include "fat_test_volume.h"
#include "support/fs_listing.h"

namespace velmora::engine::fs::fat {
namespace fat_enumerate_test {

using test::fat::TestVolume;

// The lost device is set to fail with this code, and the same value must come back inside the
// Result.
constexpr std::uint32_t kDeviceGone = 1167;

// byPath owns nothing: its pointers come from the entries collected in sink, so use them only
// while this Walk lives and its sink is unchanged.
struct Walk {
    Result result;
    test::CollectingSink sink;
    std::vector<double> fractions;
    std::map<std::string, const FsEntry*> byPath;
};

void EnumerateInto(FatFileSystem& reader, Walk& walk, const core::CancelToken& cancel = {}) {
    walk.result = reader.Enumerate(walk.sink, cancel, [&](const core::Progress& p) { walk.fractions.push_back(p.fraction); });
    for (const auto& pathed : test::EntryPaths(walk.sink.entries, reader.RootId())) {
        // Assignment keeps one entry per path, the last one seen. Tests that count entries must
        // use sink.entries instead.
        walk.byPath[pathed.path] = pathed.entry;
    }
}

// A failed open is recorded without ending the test, and the deep pass is set only when there is a
// reader.
std::unique_ptr<FatFileSystem> OpenVolume(const TestVolume& volume, bool deep = false, FatOptions options = {}) {
    Result result;
    auto reader = FatFileSystem::Open(volume.Device(), options, result);
    EXPECT_TRUE(result.ok());
    if (reader) reader->SetDeepPass(deep);
    return reader;
}

// The order is that of the map's keys, so "$OrphanFiles" sorts before "LIVE". The " *" for deleted
// entries is added afterwards and does not affect the order.
std::vector<std::string> Paths(const Walk& walk) {
    std::vector<std::string> paths;
    for (const auto& [path, entry] : walk.byPath) paths.push_back(path + (entry->deleted ? " *" : ""));
    return paths;
}

TEST(FatEnumerate, EmptyVolume) {
    TestVolume volume;
    auto reader = OpenVolume(volume, true);
    Walk walk;
    EnumerateInto(*reader, walk);
    EXPECT_TRUE(walk.result.ok());
    EXPECT_TRUE(walk.sink.entries.empty());
    // Nothing found means the sink is not called at all, rather than called with an empty batch.
    EXPECT_EQ(walk.sink.batches, 0u);
    ASSERT_FALSE(walk.fractions.empty());
    EXPECT_EQ(walk.fractions.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(walk.fractions.begin(), walk.fractions.end()));
}

// root: LIVE/ (cluster 10) with A.TXT, and OLD/ (deleted, cluster 20, then 21 contiguous) with
// B.TXT, a still-live C.TXT and, in the second cluster, D.TXT.
TestVolume TreeVolume() {
    TestVolume v;
    const std::uint64_t root = v.RootOffset();
    v.Slot(root, "LIVE       ", 0x10, 10, 0);
    v.Chain({10});
    v.DotSlots(10, 0);
    // The first two 32-byte slots of a directory are "." and "..", so its first free slot is at
    // offset 64.
    v.Slot(v.ClusterOffset(10) + 64, "A       TXT", 0x20, 11, 10);
    v.Chain({11});
    // 0xE5 in the first name byte marks a deleted slot and overwrites the original character,
    // which is why the tests look for "_LD".
    v.Slot(root + 32, "\xE5LD        ", 0x10, 20, 0);
    v.DotSlots(20, 0);
    v.Slot(v.ClusterOffset(20) + 64, "\xE5       TXT", 0x20, 30, 10);
    v.Slot(v.ClusterOffset(20) + 96, "C       TXT", 0x20, 31, 10);
    // A slot starting with a zero byte ends a FAT directory. Twelve deleted fillers, at offsets
    // 128 to 480, close that gap so that reading can go on into cluster 21.
    for (std::uint64_t at = v.ClusterOffset(20) + 128; at < v.ClusterOffset(21); at += 32) {
        v.Slot(at, "\xE5ILLER  TXT", 0x20, 40, 10);
    }
    v.Slot(v.ClusterOffset(21), "D       TXT", 0x20, 32, 10);
    return v;
}

TEST(FatEnumerate, DeletedDirectoryIsEntered) {
    TestVolume volume = TreeVolume();
    auto reader = OpenVolume(volume);
    Walk walk;
    EnumerateInto(*reader, walk);
    ASSERT_TRUE(walk.result.ok());
    ASSERT_TRUE(walk.byPath.count("LIVE/A.TXT"));
    EXPECT_FALSE(walk.byPath["LIVE/A.TXT"]->deleted);
    for (const char* path : {"_LD", "_LD/_.TXT", "_LD/C.TXT", "_LD/D.TXT"}) {
        ASSERT_TRUE(walk.byPath.count(path)) << path;
        EXPECT_TRUE(walk.byPath[path]->deleted) << path;
    }
    EXPECT_EQ(walk.byPath["_LD"]->hints, FsEntryHint::kFirstCharReplaced);
    // C.TXT still has its full name and lies in the directory's first cluster, so nothing about it
    // is guessed. It counts as deleted only because its directory is.
    EXPECT_EQ(walk.byPath["_LD/C.TXT"]->hints, 0);
    // D.TXT lies in the cluster after the first: a guess that it belongs here.
    EXPECT_EQ(walk.byPath["_LD/D.TXT"]->hints, FsEntryHint::kUncertainParent);
    // An entry's id is the byte offset of its 32-byte slot on the volume. D.TXT has the first slot
    // of cluster 21, as a continuation cluster has no dot slots.
    EXPECT_EQ(walk.byPath["_LD/D.TXT"]->id, volume.ClusterOffset(21));
    EXPECT_EQ(walk.byPath["LIVE/A.TXT"]->id, volume.ClusterOffset(10) + 64);
    EXPECT_EQ(walk.byPath["LIVE/A.TXT"]->attributes, 0x20u);
    EXPECT_NE(walk.byPath["LIVE/A.TXT"]->modified, 0u);
    // The live slot in the deleted directory resolves as deleted too.
    EXPECT_EQ(reader->Resolve(walk.byPath["_LD/C.TXT"]->id).deleted, 1);
    EXPECT_EQ(reader->Resolve(walk.byPath["LIVE/A.TXT"]->id).deleted, 0);
}

TEST(FatEnumerate, DirectoryChainLoopIsReadOnce) {
    TestVolume volume;
    volume.Slot(volume.RootOffset(), "LOOP       ", 0x10, 10, 0);
    // The chain runs 10, 11, 10 and has no end mark, so the walk has to notice the repeat by
    // itself.
    volume.SetFat(10, 11);
    volume.SetFat(11, 10);
    volume.DotSlots(10, 0);
    // Fills all 14 slots after the dot slots, so no zero slot stops the reader before cluster 11.
    // They share one name and so appear as a single path in Paths.
    for (std::uint64_t at = 64; at < 512; at += 32) volume.Slot(volume.ClusterOffset(10) + at, "FIRST   TXT", 0x20, 0, 0);
    volume.Slot(volume.ClusterOffset(11), "SECOND  TXT", 0x20, 0, 0);
    // A subdirectory that names its own parent as its first cluster.
    volume.Slot(volume.ClusterOffset(11) + 32, "BACK       ", 0x10, 10, 0);
    auto reader = OpenVolume(volume, true);
    Walk walk;
    EnumerateInto(*reader, walk);
    ASSERT_TRUE(walk.result.ok());
    // BACK is listed but not entered, since its cluster 10 is already being read as LOOP. The deep
    // pass adds no orphans either.
    EXPECT_EQ(Paths(walk), (std::vector<std::string>{"LOOP", "LOOP/BACK", "LOOP/FIRST.TXT", "LOOP/SECOND.TXT"}));
}

TEST(FatEnumerate, LostDirectoriesFoundByTheDeepPass) {
    TestVolume volume;
    // Cluster 50: a lost directory whose ".." names cluster 60, a live directory that is not lost.
    // Cluster 70: a lost directory holding the lost directory at cluster 80.
    volume.Slot(volume.RootOffset(), "LIVE       ", 0x10, 60, 0);
    volume.Chain({60});
    volume.DotSlots(60, 0);
    volume.DotSlots(50, 60);
    volume.Slot(volume.ClusterOffset(50) + 64, "LOST    TXT", 0x20, 51, 10);
    volume.DotSlots(70, 0);
    volume.Slot(volume.ClusterOffset(70) + 64, "INNER      ", 0x10, 80, 0);
    // Cluster 80 looks like a lost directory too, but it can be reached from 70. It must appear
    // once, as INNER inside fat_cluster_70, and not as a fat_cluster_80 of its own.
    volume.DotSlots(80, 70);
    volume.Slot(volume.ClusterOffset(80) + 64, "DEEP    TXT", 0x20, 81, 10);

    for (bool deep : {false, true}) {
        auto reader = OpenVolume(volume, deep);
        Walk walk;
        EnumerateInto(*reader, walk);
        ASSERT_TRUE(walk.result.ok());
        EXPECT_EQ(walk.fractions.back(), 1.0);
        if (!deep) {
            EXPECT_EQ(Paths(walk), (std::vector<std::string>{"LIVE"}));
            continue;
        }
        EXPECT_EQ(Paths(walk), (std::vector<std::string>{"$OrphanFiles/fat_cluster_50 *",
                                                         "$OrphanFiles/fat_cluster_50/LOST.TXT *",
                                                         "$OrphanFiles/fat_cluster_70 *",
                                                         "$OrphanFiles/fat_cluster_70/INNER *",
                                                         "$OrphanFiles/fat_cluster_70/INNER/DEEP.TXT *", "LIVE"}));
        const FsEntry* top = walk.byPath["$OrphanFiles/fat_cluster_50"];
        // The top of a lost tree has no parent id, and "$OrphanFiles" appears only as a path
        // prefix, not as a listed entry.
        EXPECT_EQ(top->parent, kNoFileId);
        // No slot naming this directory is known, so its id is the start of its own cluster, where
        // its "." slot lies.
        EXPECT_EQ(top->id, volume.ClusterOffset(50));
        EXPECT_EQ(top->hints, FsEntryHint::kUncertainParent);
        EXPECT_EQ(top->attributes, 0x10u);
    }

    // No search when the options forbid it, whatever the deep pass says.
    auto reader = OpenVolume(volume, true, FatOptions{0, 0x400000});
    Walk walk;
    EnumerateInto(*reader, walk);
    EXPECT_EQ(Paths(walk), (std::vector<std::string>{"LIVE"}));
}

TEST(FatEnumerate, CancelFromTheSinkHandsOverWhatWasCollected) {
    TestVolume volume;
    volume.Slot(volume.RootOffset(), "DIR        ", 0x10, 10, 0);
    std::vector<std::uint32_t> chain;
    for (std::uint32_t c = 10; c < 10 + 400; ++c) chain.push_back(c);
    volume.Chain(chain);
    volume.DotSlots(10, 0);
    // 400 clusters of 16 slots: 6,398 files, more than one batch.
    std::uint32_t n = 0;
    for (std::uint32_t c : chain) {
        for (std::uint64_t at = c == 10 ? 64 : 0; at < 512; at += 32, ++n) {
            // Eleven name characters and the terminator: "F", seven digits and "TXT", as in
            // F0000000TXT.
            char name[12];
            std::snprintf(name, sizeof(name), "F%07uTXT", n);
            volume.Slot(volume.ClusterOffset(c) + at, name, 0x20, 0, 0);
        }
    }
    auto reader = OpenVolume(volume);

    class CancellingSink final : public IFsEntrySink {
    public:
        explicit CancellingSink(core::CancelToken& token) : token_(token) {}
        void OnEntries(const std::vector<FsEntry>& batch) override {
            // Adds up over calls, so entries handed over after the cancel are counted as well.
            seen += batch.size();
            token_.Cancel();
        }
        std::size_t seen = 0;

    private:
        core::CancelToken& token_;
    };
    core::CancelToken cancel;
    CancellingSink sink(cancel);
    EXPECT_EQ(reader->Enumerate(sink, cancel, {}), Result::Cancelled());
    EXPECT_GE(sink.seen, 4096u);
    // A full listing is 6,399 entries, the 6,398 files and DIR itself, so a smaller count proves
    // the walk stopped early.
    EXPECT_LT(sink.seen, 6399u);

    // The same reader is walked again without a cancel: the broken-off walk must leave nothing
    // behind that shortens the next one.
    Walk walk;
    EnumerateInto(*reader, walk);
    EXPECT_TRUE(walk.result.ok());
    EXPECT_EQ(walk.sink.entries.size(), n + 1);
    EXPECT_GE(walk.sink.batches, 2u);
}

TEST(FatEnumerate, LostDeviceEndsTheWalk) {
    TestVolume volume = TreeVolume();
    auto device = volume.Device();
    Result result;
    auto reader = FatFileSystem::Open(device, FatOptions{}, result);
    ASSERT_NE(reader, nullptr);
    // Set only after Open has succeeded, so that the loss falls in the walk and not in the reads
    // made while opening.
    device->LoseDeviceAfter(1, kDeviceGone);
    test::CollectingSink sink;
    EXPECT_EQ(reader->Enumerate(sink, core::CancelToken{}, {}), Result::Error(ErrorCode::device_removed, kDeviceGone));
}

}  // namespace
}  // namespace velmora::engine::fs::fat
