#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/fs/fat/fat_file_system.h"
#include "engine/recover/byte_source.h"
#include "fat_test_volume.h"
#include "platform/unicode/utf.h"
#include "support/fs_listing.h"

namespace velmora::engine::fs::fat {
namespace fat_resolve_test {

using test::fat::TestVolume;
using test::fat::VolumeLayout;

std::vector<std::uint8_t> ReadAll(recover::ByteSource& source) {
    std::vector<std::uint8_t> bytes(source.Size());
    if (!bytes.empty()) (void)source.ReadAt(0, bytes.data(), bytes.size());
    return bytes;
}

class FatResolve : public ::testing::Test {
protected:
    // FAT16 with 512-byte clusters; files get slots in the fixed root.
    std::uint64_t AddFile(const char* name11, std::uint32_t first, std::uint32_t size, bool deleted = false) {
        const std::uint64_t at = volume.RootOffset() + 32ull * nextSlot++;
        volume.Slot(at, name11, 0x20, first, size);
        if (deleted) volume.MarkDeleted(at);
        return at;
    }
    std::unique_ptr<FatFileSystem> Open() {
        Result result;
        auto reader = FatFileSystem::Open(volume.Device(), FatOptions{}, result);
        EXPECT_TRUE(result.ok());
        return reader;
    }

    TestVolume volume;
    int nextSlot = 0;
};

TEST_F(FatResolve, LiveChainThatEndsEarly) {
    volume.Chain({10, 11});
    const std::vector<std::uint8_t> content = volume.FillClusters({10, 11}, 1024, 'a');
    const FileId id = AddFile("SHORT   BIN", 10, 5 * 512);
    auto reader = Open();
    const auto r = reader->Resolve(id);
    EXPECT_EQ(r.dataBytes, 1024u);
    EXPECT_EQ(r.runs, (std::vector<ClusterRun>{{10, 2}}));
    auto source = reader->Open(id);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(ReadAll(*source), content);
    // Its slot claims more than the chain gives: the data is served as far as the chain goes,
    // and the verdict says the file is not whole.
    EXPECT_EQ(reader->Assess(id), Recoverability::Partial);
}

TEST_F(FatResolve, BrokenLiveChainGoesOnContiguouslyAndIsPartial) {
    struct Case {
        const char* what;
        std::uint32_t brokenValue;  // what the entry of cluster 21 holds
    };
    for (const Case& c : {Case{"free", 0}, Case{"bad", 0xFFF7}, Case{"loop", 20}, Case{"out of range", 60000}}) {
        TestVolume fresh;
        volume = fresh;
        nextSlot = 0;
        volume.SetFat(20, 21);
        volume.SetFat(21, c.brokenValue);
        const FileId id = AddFile("BROKEN  BIN", 20, 4 * 512);
        auto reader = Open();
        const auto r = reader->Resolve(id);
        EXPECT_EQ(r.runs, (std::vector<ClusterRun>{{20, 4}})) << c.what;
        EXPECT_EQ(r.guessed, 1) << c.what;
        EXPECT_EQ(r.dataBytes, 4u * 512) << c.what;
        // The clusters after the break are a guess: never judged recoverable.
        EXPECT_EQ(reader->Assess(id), Recoverability::Partial) << c.what;
    }
}

TEST_F(FatResolve, LiveFileWithFreeFirstClusterIsAGuess) {
    const FileId id = AddFile("UNCHAINEBIN", 30, 3 * 512);
    const FileId nowhere = AddFile("NOWHERE BIN", 70000 & 0xFFFF, 100);  // cluster 4464: beyond 4101
    auto reader = Open();
    EXPECT_EQ(reader->Resolve(id).runs, (std::vector<ClusterRun>{{30, 3}}));
    EXPECT_EQ(reader->Assess(id), Recoverability::Partial);
    EXPECT_TRUE(reader->Extents(nowhere).empty());
    EXPECT_EQ(reader->Open(nowhere), nullptr);
    EXPECT_EQ(reader->Assess(nowhere), Recoverability::Overwritten);
}

TEST_F(FatResolve, FragmentedLiveChain) {
    volume.Chain({40, 41, 50, 51, 52});
    const std::vector<std::uint8_t> content = volume.FillClusters({40, 41, 50, 51, 52}, 2300, 'f');
    const FileId id = AddFile("FRAG    BIN", 40, 2300);
    auto reader = Open();
    EXPECT_EQ(reader->Extents(id), (std::vector<FileExtent>{{volume.ClusterOffset(40), 1024, 0},
                                                            {volume.ClusterOffset(50), 2300 - 1024, 0}}));
    auto source = reader->Open(id);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(ReadAll(*source), content);
    EXPECT_EQ(reader->Assess(id), Recoverability::Recoverable);
}

// The walk lists every live file at the size Open serves and with the verdict Assess gives,
// whatever its chain: climbing to its size, fragmented forwards or backwards, ending before the
// size, looping, or not there at all.
TEST_F(FatResolve, TheWalkListsLiveFilesAsServed) {
    struct Case {
        const char* name11;
        const char* listed;
        std::vector<std::uint32_t> chain;  // empty: the first entry is left free
        std::uint32_t first;
        std::uint32_t size;
        std::uint64_t served;
        Recoverability verdict;
    };
    const Case cases[] = {
        {"CLIMB   BIN", "CLIMB.BIN", {10, 11, 12}, 10, 3 * 512, 3 * 512, Recoverability::Recoverable},
        {"FORWARD BIN", "FORWARD.BIN", {40, 41, 50, 51}, 40, 4 * 512 - 100, 4 * 512 - 100, Recoverability::Recoverable},
        {"BACKWARDBIN", "BACKWARD.BIN", {70, 71, 60, 61}, 70, 4 * 512, 4 * 512, Recoverability::Recoverable},
        {"SHORT   BIN", "SHORT.BIN", {80, 81}, 80, 5 * 512, 2 * 512, Recoverability::Partial},
        {"LOOP    BIN", "LOOP.BIN", {90, 91, 90}, 90, 4 * 512, 4 * 512, Recoverability::Partial},
        {"UNCHAINEBIN", "UNCHAINE.BIN", {}, 100, 2 * 512, 2 * 512, Recoverability::Partial},
        {"ONEFREE BIN", "ONEFREE.BIN", {}, 110, 100, 100, Recoverability::Partial},
        {"ONE     BIN", "ONE.BIN", {120}, 120, 100, 100, Recoverability::Recoverable},
    };
    for (const Case& c : cases) {
        // A chain naming a cluster twice loops back to it.
        for (std::size_t i = 0; i + 1 < c.chain.size(); ++i) volume.SetFat(c.chain[i], c.chain[i + 1]);
        const bool loops = !c.chain.empty() && std::count(c.chain.begin(), c.chain.end(), c.chain.back()) > 1;
        if (!c.chain.empty() && !loops) volume.Chain({c.chain.back()});
        AddFile(c.name11, c.first, c.size);
    }
    auto reader = Open();
    test::CollectingSink sink;
    ASSERT_TRUE(reader->Enumerate(sink, core::CancelToken{}, {}).ok());
    EXPECT_EQ(test::LiveFilesNotAsServed(*reader, sink.entries), std::vector<std::string>{});
    std::map<std::string, FsEntry> byName;
    for (const FsEntry& e : sink.entries) byName[platform::WideToUtf8(e.name)] = e;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listed);
        ASSERT_EQ(byName.count(c.listed), 1u);
        EXPECT_EQ(byName[c.listed].size, c.served);
        EXPECT_EQ(byName[c.listed].verdict, c.verdict);
    }
}

TEST_F(FatResolve, DeletedFileVerdicts) {
    // Every guessed cluster free: recoverable and intact.
    const std::vector<std::uint8_t> content = volume.FillClusters({100, 101, 102, 103}, 2000, 'd');
    const FileId intact = AddFile("INTACT  BIN", 100, 2000, true);
    // First free, one of four in use: partial.
    volume.SetFat(202, 0xFFFF);
    const FileId partial = AddFile("PARTIAL BIN", 200, 2000, true);
    // First in use: overwritten.
    volume.SetFat(300, 0xFFFF);
    const FileId overwritten = AddFile("OVERWRITBIN", 300, 2000, true);
    // No first cluster in range: overwritten.
    const FileId lost = AddFile("LOST    BIN", 5000, 2000, true);
    // Runs cut by the end of the volume: partial.
    const FileId cut = AddFile("CUT     BIN", 4100, 4 * 512, true);
    const FileId empty = AddFile("EMPTY   BIN", 0, 0, true);
    auto reader = Open();
    EXPECT_EQ(reader->Assess(intact), Recoverability::Recoverable);
    auto source = reader->Open(intact);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(ReadAll(*source), content);
    EXPECT_EQ(reader->Assess(partial), Recoverability::Partial);
    EXPECT_EQ(reader->Assess(overwritten), Recoverability::Overwritten);
    EXPECT_EQ(reader->Assess(lost), Recoverability::Overwritten);
    EXPECT_EQ(reader->Resolve(cut).runs, (std::vector<ClusterRun>{{4100, 2}}));
    EXPECT_EQ(reader->Assess(cut), Recoverability::Partial);
    EXPECT_EQ(reader->Assess(empty), Recoverability::Recoverable);
    source = reader->Open(empty);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->Size(), 0u);
}

// A volume larger than the image holding it, the image ending inside a deleted file whose clusters
// are all free: the bytes past the image's end are nowhere, so the file is not whole.
TEST_F(FatResolve, DeletedFileCutByTheImagesEnd) {
    volume.FillClusters({100, 101, 102, 103}, 2000, 'c');
    const FileId cut = AddFile("CUT     BIN", 100, 2000, true);
    volume.Image().resize(volume.ClusterOffset(102));
    auto reader = Open();
    EXPECT_EQ(reader->Assess(cut), Recoverability::Partial);
    const auto source = reader->Open(cut);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->MadeUpBytes(), 2000u - 1024u);
}

TEST_F(FatResolve, DeletedJpegLaidAroundUsedClusters) {
    VolumeLayout layout;
    layout.sectorsPerCluster = 8;  // 4,096-byte clusters
    volume = TestVolume(layout);
    // photo.jpg, 10,000 bytes: clusters 60, 61 and, after 62 was taken by another file, 63.
    std::vector<std::uint8_t> jpeg(10000, 0x55);
    jpeg[0] = 0xFF, jpeg[1] = 0xD8, jpeg[2] = 0xFF;
    jpeg[9998] = 0xFF, jpeg[9999] = 0xD9;
    volume.Put(volume.ClusterOffset(60), std::vector<std::uint8_t>(jpeg.begin(), jpeg.begin() + 8192));
    volume.Put(volume.ClusterOffset(63), std::vector<std::uint8_t>(jpeg.begin() + 8192, jpeg.end()));
    volume.SetFat(62, 0xFFFF);
    volume.FillClusters({62}, 4096, 'x');
    const FileId id = AddFile("\xE5HOTO   JPG", 60, 10000, true);
    auto reader = Open();
    EXPECT_EQ(reader->Resolve(id).runs, (std::vector<ClusterRun>{{60, 2}, {63, 1}}));
    auto source = reader->Open(id);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(ReadAll(*source), jpeg);
    EXPECT_EQ(reader->Assess(id), Recoverability::Recoverable);

    // Without the end mark in the free clusters the contiguous guess stays.
    volume.Put(volume.ClusterOffset(63), std::vector<std::uint8_t>(4096, 0x11));
    reader = Open();
    EXPECT_EQ(reader->Resolve(id).runs, (std::vector<ClusterRun>{{60, 3}}));
    EXPECT_EQ(reader->Assess(id), Recoverability::Partial);
}

// A deleted compound document laid around a used cluster: its directory sector lies where the
// layout that skips the used cluster puts it, and that decides. Without it the guess stays.
TEST_F(FatResolve, DeletedCompoundDocumentLaidAroundAUsedCluster) {
    // report.doc, 2,048 bytes on 512-byte clusters 70, 71, (72 taken by another file), 73, 74:
    // header sector, two data sectors, then the directory in sector 3 (file sector 3, cluster 73).
    std::vector<std::uint8_t> doc(2048, 0x33);
    const std::uint8_t signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::copy(std::begin(signature), std::end(signature), doc.begin());
    StoreU16Le(doc.data() + 30, 9);  // 512-byte sectors
    StoreU32Le(doc.data() + 48, 2);  // the directory starts in sector 2, at byte 1,536
    const char16_t root[] = u"Root Entry";
    for (int i = 0; i < 10; ++i) StoreU16Le(doc.data() + 1536 + 2 * i, root[i]);
    doc[1536 + 66] = 5;
    volume.Put(volume.ClusterOffset(70), std::vector<std::uint8_t>(doc.begin(), doc.begin() + 1024));
    volume.Put(volume.ClusterOffset(73), std::vector<std::uint8_t>(doc.begin() + 1024, doc.end()));
    volume.SetFat(72, 0xFFFF);
    volume.FillClusters({72}, 512, 'x');
    const FileId id = AddFile("REPORT  DOC", 70, 2048, true);
    auto reader = Open();
    EXPECT_EQ(reader->Resolve(id).runs, (std::vector<ClusterRun>{{70, 2}, {73, 2}}));
    auto source = reader->Open(id);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(ReadAll(*source), doc);
    EXPECT_EQ(reader->Assess(id), Recoverability::Recoverable);

    volume.Put(volume.ClusterOffset(73), std::vector<std::uint8_t>(1024, 0x11));
    reader = Open();
    EXPECT_EQ(reader->Resolve(id).runs, (std::vector<ClusterRun>{{70, 4}}));
}

TEST_F(FatResolve, IdsThatNameNoFile) {
    volume.Slot(volume.RootOffset(), "A~1        ", 0x0F, 0, 0);  // a long-name slot
    volume.Slot(volume.RootOffset() + 32, "SUBDIR     ", 0x10, 9, 0);
    nextSlot = 2;
    const FileId file = AddFile("PLACEHOLBIN", 0, 0);
    auto reader = Open();
    const FileId bad[] = {file + 1, volume.FatOffset(0), volume.RootOffset(), volume.RootOffset() + 32,
                          volume.RootOffset() + 32 * 10 /* a zero slot */, kNoFileId, volume.Image().size()};
    for (FileId id : bad) {
        EXPECT_EQ(reader->Open(id), nullptr) << id;
        EXPECT_TRUE(reader->Extents(id).empty()) << id;
        EXPECT_EQ(reader->Assess(id), Recoverability::Unknown) << id;
    }
}

TEST_F(FatResolve, ChainLoopOnAFileLongerThanItsClusters) {
    // A two-cluster loop for a file that claims 4 GiB: the walk ends, nothing hangs.
    volume.SetFat(20, 21);
    volume.SetFat(21, 20);
    const FileId id = AddFile("HUGE    BIN", 20, 0xFFFFFFFF);
    auto reader = Open();
    const auto r = reader->Resolve(id);
    EXPECT_EQ(r.guessed, 1);
    EXPECT_EQ(r.runs, (std::vector<ClusterRun>{{20, 4101 - 20 + 1}}));
}

}  // namespace
}  // namespace velmora::engine::fs::fat
