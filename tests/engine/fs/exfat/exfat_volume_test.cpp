// The reader on volumes built in memory: chains, fallbacks, verdicts, lookups, the free-space
// walk, cancellation and device loss.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/fs/exfat/exfat_file_system.h"
#include "engine/recover/byte_source.h"
#include "platform/unicode/utf.h"
#include "support/engine_log_capture.h"
#include "support/exfat_test_volume.h"
#include "support/fault_device.h"
#include "support/fs_listing.h"

namespace velmora::engine::fs::exfat {
namespace exfat_volume_test {

using velmora::test::CollectingSink;
using velmora::test::ExfatTestDirectory;
using velmora::test::ExfatTestFile;
using velmora::test::ExfatTestVolume;
using velmora::test::ExfatTestVolumeOptions;
using velmora::test::FaultDevice;
using velmora::test::MemoryVolumeDevice;

constexpr std::uint32_t kDeviceGone = 1167;  // ERROR_DEVICE_NOT_CONNECTED

std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
    return out;
}

std::vector<std::uint8_t> ReadAll(recover::ByteSource& source) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(source.Size()));
    const auto read = source.ReadAt(0, out.data(), out.size());
    EXPECT_EQ(read.status, 0u);
    return out;
}

std::unique_ptr<IFileSystem> OpenVolume(const std::shared_ptr<io::BlockDevice>& device) {
    Result result;
    auto fs = ExFatFileSystem::Open(device, result);
    EXPECT_EQ(result, Result::Ok());
    return fs;
}

struct Listed {
    Result result;
    std::vector<FsEntry> entries;
    std::map<std::string, FsEntry> byPath;
};

Listed List(IFileSystem& fs) {
    CollectingSink sink;
    core::CancelToken cancel;
    Listed listed;
    listed.result = fs.Enumerate(sink, cancel, {});
    listed.entries = sink.entries;
    for (const auto& p : velmora::test::EntryPaths(listed.entries, fs.RootId())) listed.byPath[p.path] = *p.entry;
    return listed;
}

TEST(ExfatVolume, ListsEntriesWithTheirFacts) {
    ExfatTestVolume v;
    const auto data = Bytes(5000, 1);
    v.AddFile(v.Root(), L"a.txt", data);
    ExfatTestDirectory sub = v.AddDirectory(v.Root(), L"Sub");
    ExfatTestFile odd;
    odd.name = L"odd";
    odd.attributes = 0x0127;  // read-only, hidden, system, archive and a bit outside the kept set
    odd.modifiedUtcOffset = 0x84;
    v.AddEntry(sub, odd);
    ExfatTestFile gone;
    gone.name = L"gone.txt";
    gone.deleted = true;
    gone.dataLength = 100;
    gone.clusters = {200};
    v.AddEntry(v.Root(), gone);

    auto fs = OpenVolume(v.Device());
    ASSERT_TRUE(fs);
    EXPECT_EQ(fs->Kind(), kFsExFat);
    EXPECT_EQ(fs->RootId(), 0u);
    const Listed listed = List(*fs);
    EXPECT_EQ(listed.result, Result::Ok());
    ASSERT_EQ(listed.entries.size(), 4u);
    const FsEntry& a = listed.byPath.at("a.txt");
    EXPECT_EQ(a.parent, 0u);
    EXPECT_EQ(a.size, 5000u);
    EXPECT_FALSE(a.deleted);
    EXPECT_EQ(a.attributes, 0x20u);
    EXPECT_EQ(a.modified, 132'593'079'680'000'000ull);  // 2021-03-04 05:06:08
    EXPECT_EQ(a.created, a.modified);
    const FsEntry& subEntry = listed.byPath.at("Sub");
    EXPECT_TRUE(subEntry.isDirectory);
    EXPECT_EQ(subEntry.size, 0u);
    EXPECT_EQ(subEntry.id, sub.id);
    const FsEntry& oddEntry = listed.byPath.at("Sub/odd");
    EXPECT_EQ(oddEntry.parent, sub.id);
    EXPECT_EQ(oddEntry.attributes, 0x27u);
    EXPECT_EQ(oddEntry.modified, a.modified - 36'000'000'000ull);  // written at UTC+1
    EXPECT_TRUE(listed.byPath.at("gone.txt").deleted);

    const FsInfo info = fs->Info();
    EXPECT_EQ(info.label, L"TESTVOL");
    EXPECT_EQ(info.serial, 0x1234ABCDu);
    EXPECT_EQ(info.clusterSize, 4096u);
    EXPECT_EQ(info.clusterCount, 256u);
    EXPECT_EQ(info.clusterZeroOffset + 2 * 4096ull, v.HeapOffsetBytes());
    // Bitmap, up-case table, root, a.txt (2 clusters) and Sub are in use.
    EXPECT_EQ(info.freeBytes, (256u - 6u) * 4096ull);
    EXPECT_EQ(info.totalBytes, v.bytes.size());

    auto source = fs->Open(a.id);
    ASSERT_TRUE(source);
    EXPECT_EQ(ReadAll(*source), data);
}

TEST(ExfatVolume, FatChainsAndContiguousData) {
    ExfatTestVolume v;
    // A fragmented file through the FAT, with another file in its gap.
    ExfatTestFile frag;
    frag.name = L"frag.bin";
    frag.noFatChain = false;
    const auto first = v.Allocate(2);
    const auto between = v.Allocate(1);
    const auto last = v.Allocate(1);
    frag.clusters = {first[0], first[1], last[0]};
    frag.dataLength = 3 * 4096 - 10;
    const auto fragData = Bytes(frag.dataLength, 9);
    v.WriteData(frag.clusters, fragData);
    v.WriteData(between, Bytes(4096, 0xEE));
    const FileId fragId = v.AddEntry(v.Root(), frag);
    // ValidDataLength short of DataLength: the rest reads as zeros whatever the clusters hold.
    ExfatTestFile tail;
    tail.name = L"tail.bin";
    tail.clusters = v.Allocate(2);
    tail.dataLength = 8000;
    tail.validLength = 3000;
    v.WriteData(tail.clusters, Bytes(8192, 3));
    const FileId tailId = v.AddEntry(v.Root(), tail);

    auto fs = OpenVolume(v.Device());
    ASSERT_TRUE(fs);
    ASSERT_EQ(List(*fs).entries.size(), 2u);

    auto source = fs->Open(fragId);
    ASSERT_TRUE(source);
    EXPECT_EQ(ReadAll(*source), fragData);
    const auto pieces = fs->Extents(fragId);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], (FileExtent{v.ClusterOffset(first[0]), 8192, 0}));
    EXPECT_EQ(pieces[1], (FileExtent{v.ClusterOffset(last[0]), 4096 - 10, 0}));

    auto tailSource = fs->Open(tailId);
    ASSERT_TRUE(tailSource);
    auto expected = Bytes(8192, 3);
    expected.resize(8000);
    std::fill(expected.begin() + 3000, expected.end(), 0);
    EXPECT_EQ(ReadAll(*tailSource), expected);
    const auto tailPieces = fs->Extents(tailId);
    ASSERT_EQ(tailPieces.size(), 2u);
    EXPECT_EQ(tailPieces[0], (FileExtent{v.ClusterOffset(tail.clusters[0]), 3000, 0}));
    EXPECT_EQ(tailPieces[1], (FileExtent{0, 5000, 1}));
}

// A deleted, fragmented file as Windows leaves it: entry types without the in-use bit, clusters
// free in the bitmap, the FAT chain still in place.
struct DeletedFragmented {
    ExfatTestVolume v;
    ExfatTestFile file;
    std::vector<std::uint32_t> other;
    std::vector<std::uint8_t> data;
    FileId id = 0;

    DeletedFragmented() {
        const auto first = v.Allocate(2);
        other = v.Allocate(1);
        const auto last = v.Allocate(1);
        file.name = L"deleted.bin";
        file.noFatChain = false;
        file.clusters = {first[0], first[1], last[0]};
        file.dataLength = 3 * 4096;
        data = Bytes(file.dataLength, 42);
        v.WriteData(file.clusters, data);
        v.WriteChain(file.clusters);
        for (const auto c : file.clusters) v.SetInUse(c, false);
        file.deleted = true;
        v.AddFile(v.Root(), L"other.bin", {});  // an entry before it
        v.WriteData(other, Bytes(4096, 0xAB));
        id = v.AddEntry(v.Root(), file);
    }
};

TEST(ExfatVolume, DeletedFileWithAnIntactChainReadsThroughIt) {
    DeletedFragmented d;
    auto fs = OpenVolume(d.v.Device());
    ASSERT_TRUE(fs);
    (void)List(*fs);
    EXPECT_EQ(fs->Assess(d.id), Recoverability::Recoverable);
    auto source = fs->Open(d.id);
    ASSERT_TRUE(source);
    EXPECT_EQ(ReadAll(*source), d.data);
    EXPECT_EQ(fs->Extents(d.id).size(), 2u);
}

// A volume larger than the image holding it, the image ending inside the deleted file's last
// cluster: the bytes past the image's end are nowhere, so the file is not whole.
TEST(ExfatVolume, DeletedFileCutByTheImagesEndIsNotWhole) {
    DeletedFragmented d;
    std::vector<std::uint8_t> image = d.v.Build();
    image.resize(d.v.ClusterOffset(d.file.clusters[2]) + 2048);
    auto fs = OpenVolume(MemoryVolumeDevice(std::move(image), d.v.SectorBytes()));
    ASSERT_TRUE(fs);
    (void)List(*fs);
    EXPECT_EQ(fs->Assess(d.id), Recoverability::Partial);
    auto source = fs->Open(d.id);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->MadeUpBytes(), 2048u);
}

TEST(ExfatVolume, DeletedFileWhoseChainCannotBeTrustedReadsContiguously) {
    struct Case {
        const char* what;
        std::function<void(DeletedFragmented&)> change;
        Recoverability verdict;
    };
    const Case cases[] = {
        // Its last cluster belongs to a new file now: one of the three contiguous clusters (the
        // gap cluster, in use) is lost.
        {"a cluster reused", [](DeletedFragmented& d) { d.v.SetInUse(d.file.clusters[2], true); }, Recoverability::Partial},
        // The FAT entries were cleared on deletion (as exfat-fuse does).
        {"chain cleared",
         [](DeletedFragmented& d) {
             for (const auto c : d.file.clusters) d.v.SetFat(c, 0);
         },
         Recoverability::Partial},
        {"chain without its end mark", [](DeletedFragmented& d) { d.v.SetFat(d.file.clusters[2], 0); },
         Recoverability::Partial},
    };
    for (const auto& c : cases) {
        DeletedFragmented d;
        d.v.SetInUse(d.other[0], true);
        c.change(d);
        auto fs = OpenVolume(d.v.Device());
        ASSERT_TRUE(fs);
        (void)List(*fs);
        EXPECT_EQ(fs->Assess(d.id), c.verdict) << c.what;
        const auto pieces = fs->Extents(d.id);
        ASSERT_EQ(pieces.size(), 1u) << c.what;
        EXPECT_EQ(pieces[0], (FileExtent{d.v.ClusterOffset(d.file.clusters[0]), 3 * 4096, 0})) << c.what;
    }
}

TEST(ExfatVolume, DataReachingPastTheHeapIsCutAndCountedAsLost) {
    ExfatTestVolume v;
    ExfatTestFile file;
    file.name = L"end.bin";
    file.clusters = {257};  // the last cluster
    file.dataLength = 3 * 4096;
    file.deleted = true;
    const FileId id = v.AddEntry(v.Root(), file);
    ExfatTestFile used = file;
    used.name = L"end2.bin";
    const FileId usedId = v.AddEntry(v.Root(), used);

    auto fs = OpenVolume(v.Device());
    ASSERT_TRUE(fs);
    EXPECT_EQ(List(*fs).entries.size(), 2u);
    EXPECT_EQ(fs->Extents(id), (std::vector<FileExtent>{{v.ClusterOffset(257), 4096, 0}}));
    EXPECT_EQ(fs->Assess(id), Recoverability::Partial);  // 2 of 3 clusters missing

    v.SetInUse(257, true);
    auto fs2 = OpenVolume(v.Device());
    ASSERT_TRUE(fs2);
    (void)List(*fs2);
    EXPECT_EQ(fs2->Assess(usedId), Recoverability::Overwritten);
}

// A size reaching past the heap's end: what lies past it is no data of the volume, so a file,
// live or deleted, serves what its run holds and is judged partial, instead of zeros that read as
// recovered bytes.
TEST(ExfatVolume, DataPastTheHeapIsNotServedAsZeros) {
    ExfatTestVolume v;
    std::vector<std::uint8_t> bytes(4096);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    ExfatTestFile file;
    file.clusters = {257};  // the last cluster
    file.dataLength = 3 * 4096;
    for (const bool deleted : {false, true}) {
        SCOPED_TRACE(deleted ? "deleted" : "live");
        file.name = deleted ? L"deleted.bin" : L"live.bin";
        file.deleted = deleted;
        const FileId id = v.AddEntry(v.Root(), file);
        v.WriteData({257}, bytes);
        auto fs = OpenVolume(v.Device());
        ASSERT_TRUE(fs);
        const Listed listed = List(*fs);
        EXPECT_EQ(fs->Assess(id), Recoverability::Partial);
        // Listed as served, and a live file judged so by the walk itself.
        const std::string path = platform::WideToUtf8(file.name);
        ASSERT_EQ(listed.byPath.count(path), 1u);
        EXPECT_EQ(listed.byPath.at(path).size, 4096u);
        if (!deleted) {
            EXPECT_EQ(listed.byPath.at(path).verdict, Recoverability::Partial);
        }
        auto source = fs->Open(id);
        ASSERT_TRUE(source);
        ASSERT_EQ(source->Size(), 4096u);
        std::vector<std::uint8_t> read(4096);
        EXPECT_EQ(source->ReadAt(0, read.data(), read.size()).status, 0u);
        EXPECT_EQ(read, bytes);
    }
}

TEST(ExfatVolume, LoopsAndSharedClustersCannotMakeTheWalkRepeat) {
    ExfatTestVolume v;
    // A file whose chain loops back on itself: the chain is not used, the data is taken as one run.
    ExfatTestFile looped;
    looped.name = L"loop.bin";
    looped.noFatChain = false;
    looped.clusters = v.Allocate(5);
    looped.dataLength = 5 * 4096;
    const FileId loopId = v.AddEntry(v.Root(), looped);
    v.SetFat(looped.clusters[1], looped.clusters[0]);
    // A directory whose chain loops, and a second entry pointing at the same directory.
    ExfatTestDirectory dir = v.AddDirectory(v.Root(), L"dir", 1);
    v.AddFile(dir, L"inside.txt", Bytes(10, 1));
    v.SetFat(dir.firstCluster, dir.firstCluster);
    ExfatTestFile alias;
    alias.name = L"alias";
    alias.attributes = 0x10;
    alias.clusters = {dir.firstCluster};
    alias.dataLength = 4096;
    v.AddEntry(v.Root(), alias);

    auto fs = OpenVolume(v.Device());
    ASSERT_TRUE(fs);
    const Listed listed = List(*fs);
    EXPECT_EQ(listed.result, Result::Ok());
    EXPECT_EQ(listed.entries.size(), 4u);  // loop.bin, dir, alias, and inside.txt once
    EXPECT_EQ(listed.byPath.count("dir/inside.txt"), 1u);
    EXPECT_EQ(fs->Extents(loopId), (std::vector<FileExtent>{{v.ClusterOffset(looped.clusters[0]), 5 * 4096, 0}}));
    // The run is a guess past a broken chain: the live file is not whole (as the FAT reader says).
    EXPECT_EQ(listed.byPath.at("loop.bin").verdict, Recoverability::Partial);
    EXPECT_EQ(fs->Assess(loopId), Recoverability::Partial);
}

// A live file whose first cluster lies past the heap has its data nowhere on the volume: it is
// served at its length as zeros that are made up (zero-filled, not whole), those past its valid
// data length as the zeros the format declares.
TEST(ExfatVolume, ALiveFileWhoseFirstClusterIsNoClusterServesMadeUpZeros) {
    ExfatTestVolume v;
    ExfatTestFile file;
    file.name = L"lost.bin";
    file.clusters = {400};  // the heap ends at cluster 257
    file.dataLength = 3 * 4096;
    file.validLength = 2 * 4096;
    const FileId id = v.AddEntry(v.Root(), file);
    auto fs = OpenVolume(v.Device());
    ASSERT_TRUE(fs);
    const Listed listed = List(*fs);
    ASSERT_EQ(listed.byPath.count("lost.bin"), 1u);
    EXPECT_EQ(listed.byPath.at("lost.bin").size, 3u * 4096);
    EXPECT_EQ(listed.byPath.at("lost.bin").verdict, Recoverability::Partial);
    EXPECT_EQ(fs->Assess(id), Recoverability::Partial);
    EXPECT_EQ(fs->Extents(id), (std::vector<FileExtent>{{0, 2 * 4096, 1, 1}, {0, 4096, 1, 0}}));
    auto source = fs->Open(id);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->Size(), 3u * 4096);
    EXPECT_EQ(source->MadeUpBytes(), 2u * 4096);
    std::vector<std::uint8_t> read(3 * 4096, 0xAA);
    EXPECT_EQ(source->ReadAt(0, read.data(), read.size()), (recover::ReadResult{2 * 4096 / v.SectorBytes(), 0}));
    EXPECT_EQ(read, std::vector<std::uint8_t>(3 * 4096, 0));
}

TEST(ExfatVolume, DeletedDirectoriesAreWalkedAfterLiveOnes) {
    ExfatTestVolume v;
    // An old deleted directory entry that points at the cluster a live directory now owns.
    ExfatTestDirectory old = v.AddDirectory(v.Root(), L"old", 1, true);
    ExfatTestFile docsEntry;
    docsEntry.name = L"docs";
    docsEntry.attributes = 0x10;
    docsEntry.clusters = {old.firstCluster};
    docsEntry.dataLength = 4096;
    v.SetInUse(old.firstCluster, true);
    ExfatTestDirectory docs;
    docs.firstCluster = old.firstCluster;
    docs.bytes = 4096;
    ExfatTestDirectory sub = v.AddDirectory(v.Root(), L"sub");
    docs.id = v.AddEntry(sub, docsEntry);
    v.AddFile(docs, L"keep.txt", Bytes(10, 1));
    // A deleted directory with a file, whose cluster is still free.
    ExfatTestDirectory trash = v.AddDirectory(v.Root(), L"trash", 1, true);
    v.AddFile(trash, L"t.txt", {});

    for (const bool withBitmap : {true, false}) {
        SCOPED_TRACE(withBitmap);
        auto image = v.Build();
        // Without a usable allocation bitmap entry nothing tells that "old" lost its cluster.
        if (!withBitmap) image[v.ClusterOffset(v.Root().firstCluster) + 32] = 0x01;
        auto fs = OpenVolume(MemoryVolumeDevice(image));
        ASSERT_TRUE(fs);
        EXPECT_EQ(fs->Info().freeBytes == 0, !withBitmap);
        const Listed listed = List(*fs);
        ASSERT_EQ(listed.byPath.count("sub/docs/keep.txt"), 1u);
        EXPECT_FALSE(listed.byPath.at("sub/docs/keep.txt").deleted);
        EXPECT_EQ(listed.byPath.count("old/keep.txt"), 0u);
        EXPECT_TRUE(listed.byPath.at("trash").deleted);
        ASSERT_EQ(listed.byPath.count("trash/t.txt"), 1u);
        EXPECT_TRUE(listed.byPath.at("trash/t.txt").deleted);
    }
}

TEST(ExfatVolume, StaleSetChecksumNeedsTheUpcaseTable) {
    for (const bool table : {true, false}) {
        ExfatTestVolumeOptions options;
        options.upcaseTable = table;
        ExfatTestVolume v(options);
        v.AddFile(v.Root(), L"keep.txt", Bytes(10, 1));
        const FileId stale = v.AddFile(v.Root(), L"Mixed Case name.txt", Bytes(10, 2));
        v.bytes[stale + 2] ^= 0xFF;
        auto fs = OpenVolume(v.Device());
        ASSERT_TRUE(fs);
        const Listed listed = List(*fs);
        EXPECT_EQ(listed.byPath.count("keep.txt"), 1u);
        EXPECT_EQ(listed.byPath.count("Mixed Case name.txt"), table ? 1u : 0u) << table;
    }
}

TEST(ExfatVolume, BackupBootRegionForEachSectorSize) {
    for (const unsigned shift : {9u, 12u}) {
        SCOPED_TRACE(shift);
        ExfatTestVolumeOptions options;
        options.sectorShift = shift;
        options.clusterShift = 0;
        ExfatTestVolume v(options);
        v.AddFile(v.Root(), L"file.txt", Bytes(100, 1));
        auto image = v.Build();
        image[100] ^= 1;  // the main boot sector's serial number: its checksum no longer holds
        velmora::test::EngineLogCapture log;
        auto fs = OpenVolume(MemoryVolumeDevice(image, v.SectorBytes()));
        ASSERT_TRUE(fs);
        EXPECT_EQ(List(*fs).entries.size(), 1u);
        const std::wstring backupAt = std::to_wstring(12ull * v.SectorBytes());
        const auto lines = log.Lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::wstring& line) {
            return line.find(L"exfat: main boot region invalid") != std::wstring::npos &&
                   line.find(backupAt) != std::wstring::npos;
        }));
        // A 4,096-byte-sector volume's backup lies at 49,152 only; at 6,144 there is nothing.
        image[12ull * v.SectorBytes() + 100] ^= 1;
        Result result;
        EXPECT_EQ(ExFatFileSystem::Open(MemoryVolumeDevice(image, v.SectorBytes()), result), nullptr);
        EXPECT_EQ(result.code, ErrorCode::corrupt);
    }
}

TEST(ExfatVolume, OpenerTellsOtherVolumesFromFailingDevices) {
    const auto image = ExfatTestVolume().Build();
    auto device = [](const std::vector<std::uint8_t>& bytes) {
        return std::make_shared<FaultDevice>(std::make_shared<const std::vector<std::uint8_t>>(bytes), 512);
    };
    struct Case {
        const char* what;
        std::function<std::shared_ptr<io::BlockDevice>()> make;
        ErrorCode expected;
    };
    const Case cases[] = {
        {"no device", [] { return std::shared_ptr<io::BlockDevice>(); }, ErrorCode::internal},
        {"zeros", [&] { return device(std::vector<std::uint8_t>(1 << 20)); }, ErrorCode::unsupported},
        // An unreadable first sector hides nothing: not recognised is not a reason to stop.
        {"sector 0 unreadable, no exFAT anywhere",
         [&] {
             auto d = device(std::vector<std::uint8_t>(1 << 20));
             d->FailSector(0, 23);
             return d;
         },
         ErrorCode::unsupported},
        {"exFAT seen, its regions unreadable",
         [&] {
             auto d = device(image);
             d->FailSector(5, 23);
             d->FailSector(17, 23);
             return d;
         },
         ErrorCode::read_error},
        {"device gone",
         [&] {
             auto d = device(image);
             d->LoseDeviceAfter(0, kDeviceGone);
             return d;
         },
         ErrorCode::device_removed},
        {"device gone after the boot region",
         [&] {
             auto d = device(image);
             d->LoseDeviceAfter(2, kDeviceGone);
             return d;
         },
         ErrorCode::device_removed},
    };
    for (const auto& c : cases) {
        Result result = Result::Error(ErrorCode::internal, 99);
        EXPECT_EQ(ExFatFileSystem::Open(c.make(), result), nullptr) << c.what;
        EXPECT_EQ(result, Result::Error(c.expected)) << c.what;
    }
    // A damaged main region with a sound backup still opens, and a sound one of course.
    auto damaged = device(image);
    damaged->FailSector(5, 23);
    EXPECT_TRUE(OpenVolume(damaged));
}

TEST(ExfatVolume, HeapTooCloseToTheStartHasNoClusterGrid) {
    ExfatTestVolumeOptions options;
    options.clusterShift = 8;  // 128 KiB clusters; the heap starts 16 KiB in
    options.clusterCount = 16;
    options.heapOffset = 32;
    ExfatTestVolume v(options);
    const auto data = Bytes(1000, 5);
    const FileId id = v.AddFile(v.Root(), L"f", data);
    auto fs = OpenVolume(v.Device());
    ASSERT_TRUE(fs);
    (void)List(*fs);
    EXPECT_EQ(fs->Info().clusterZeroOffset, 0u);
    EXPECT_GT(fs->Info().freeBytes, 0u);
    Bitmap bits;
    EXPECT_FALSE(fs->AllocationBitmap(bits));
    EXPECT_EQ(bits.bitCount, 0u);
    core::CancelToken cancel;
    EXPECT_FALSE(fs->ForEachFreeRun([](std::uint64_t, std::uint64_t) { return true; }, cancel));
    auto source = fs->Open(id);
    ASSERT_TRUE(source);
    EXPECT_EQ(ReadAll(*source), data);
}

TEST(ExfatVolume, AllocationBitmapAndFreeRunsUseClusterNumbers) {
    ExfatTestVolumeOptions options;
    options.clusterShift = 0;
    options.clusterCount = 70'000;  // more than one walk chunk of the bitmap
    ExfatTestVolume v(options);
    // In use: the bitmap, up-case table and root clusters from 2 on, then 68,000 and 68,001.
    v.SetInUse(68'000, true);
    v.SetInUse(68'001, true);
    auto fs = OpenVolume(v.Device());
    ASSERT_TRUE(fs);
    Bitmap bits;
    ASSERT_TRUE(fs->AllocationBitmap(bits));
    EXPECT_EQ(bits.bitCount, 70'002u);
    EXPECT_TRUE(bits.Test(0));
    EXPECT_TRUE(bits.Test(1));
    EXPECT_TRUE(bits.Test(2));
    EXPECT_TRUE(bits.Test(68'000));
    EXPECT_FALSE(bits.Test(67'999));

    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    core::CancelToken cancel;
    EXPECT_TRUE(fs->ForEachFreeRun(
        [&](std::uint64_t first, std::uint64_t count) {
            runs.emplace_back(first, count);
            return true;
        },
        cancel));
    ASSERT_EQ(runs.size(), 2u);
    const std::uint64_t firstFree = runs[0].first;
    EXPECT_FALSE(bits.Test(firstFree));
    EXPECT_TRUE(bits.Test(firstFree - 1));
    EXPECT_EQ(runs[0].first + runs[0].second, 68'000u);  // one run across the walk's chunks
    EXPECT_EQ(runs[1], (std::pair<std::uint64_t, std::uint64_t>{68'002, 70'002 - 68'002}));

    int calls = 0;
    EXPECT_FALSE(fs->ForEachFreeRun([&](std::uint64_t, std::uint64_t) { return ++calls < 1; }, cancel));
    EXPECT_EQ(calls, 1);
    core::CancelToken cancelled;
    cancelled.Cancel();
    EXPECT_FALSE(fs->ForEachFreeRun([](std::uint64_t, std::uint64_t) { return true; }, cancelled));
}

TEST(ExfatVolume, FullVolumeHasNoFreeRuns) {
    ExfatTestVolumeOptions options;
    options.clusterCount = 64;
    ExfatTestVolume v(options);
    (void)v.Allocate(61);
    auto fs = OpenVolume(v.Device());
    ASSERT_TRUE(fs);
    EXPECT_EQ(fs->Info().freeBytes, 0u);
    core::CancelToken cancel;
    bool called = false;
    EXPECT_TRUE(fs->ForEachFreeRun([&](std::uint64_t, std::uint64_t) { return called = true; }, cancel));
    EXPECT_FALSE(called);
}

TEST(ExfatVolume, TwoFatsFollowTheActiveOne) {
    ExfatTestVolumeOptions options;
    options.numberOfFats = 2;
    options.volumeFlags = 1;  // ActiveFat: the second FAT and its bitmap
    ExfatTestVolume v(options);
    ExfatTestFile file;
    file.name = L"chained.bin";
    file.noFatChain = false;
    file.clusters = v.Allocate(3);
    file.dataLength = 3 * 4096;
    const auto data = Bytes(file.dataLength, 7);
    v.WriteData(file.clusters, data);
    const FileId id = v.AddEntry(v.Root(), file);
    auto image = v.Build();
    // Spoil the first FAT's chain and the first bitmap entry; the active ones are intact.
    engine::StoreU32Le(&image[24 * 512 + 4 * file.clusters[0]], 0);
    engine::StoreU64Le(&image[v.ClusterOffset(v.Root().firstCluster) + 32 + 24], 0);
    auto fs = OpenVolume(MemoryVolumeDevice(image));
    ASSERT_TRUE(fs);
    (void)List(*fs);
    EXPECT_GT(fs->Info().freeBytes, 0u);
    auto source = fs->Open(id);
    ASSERT_TRUE(source);
    EXPECT_EQ(ReadAll(*source), data);
    EXPECT_EQ(fs->Extents(id).size(), 1u);
}

TEST(ExfatVolume, UnknownIdsAndDirectories) {
    ExfatTestVolume v;
    ExfatTestDirectory dir = v.AddDirectory(v.Root(), L"dir", 2);
    auto fs = OpenVolume(v.Device());
    ASSERT_TRUE(fs);
    for (const FileId id : {kNoFileId, FileId{0}, FileId{12345}}) {
        EXPECT_EQ(fs->Open(id), nullptr);
        EXPECT_TRUE(fs->Extents(id).empty());
        EXPECT_EQ(fs->Assess(id), Recoverability::Unknown);
    }
    // A lookup before any walk runs one silently.
    EXPECT_EQ(fs->Open(dir.id), nullptr);
    EXPECT_EQ(fs->Extents(dir.id), (std::vector<FileExtent>{{v.ClusterOffset(dir.firstCluster), 8192, 0}}));
    EXPECT_EQ(fs->Assess(dir.id), Recoverability::Recoverable);
}

// Calls back into the reader from inside OnEntries, as the catalogue's importer does.
class AskingSink final : public IFsEntrySink {
public:
    explicit AskingSink(IFileSystem& fs, core::CancelToken* cancelAtFirst = nullptr)
        : fs_(fs), cancel_(cancelAtFirst) {}
    void OnEntries(const std::vector<FsEntry>& batch) override {
        ++batches;
        for (const auto& e : batch) {
            entries.push_back(e);
            if (!e.isDirectory && fs_.Assess(e.id) == Recoverability::Unknown) ++unknownVerdicts;
        }
        // An id no batch has carried yet: the walk is running, so it is simply not found.
        if (fs_.Assess(1) != Recoverability::Unknown) ++unknownVerdicts;
        if (cancel_ != nullptr) cancel_->Cancel();
    }
    std::vector<FsEntry> entries;
    int batches = 0;
    int unknownVerdicts = 0;

private:
    IFileSystem& fs_;
    core::CancelToken* cancel_;
};

TEST(ExfatVolume, BatchesCancellationAndLookupsFromTheSink) {
    ExfatTestVolume v;
    ExfatTestDirectory big = v.AddDirectory(v.Root(), L"big", 100);
    for (int i = 0; i < 4200; ++i) v.AddFile(big, L"f" + std::to_wstring(i), {});
    ExfatTestDirectory later = v.AddDirectory(v.Root(), L"later");
    const FileId lateFile = v.AddFile(later, L"late.txt", Bytes(20, 1));
    const auto device = v.Device();

    {
        auto fs = OpenVolume(device);
        ASSERT_TRUE(fs);
        AskingSink sink(*fs);
        core::CancelToken cancel;
        EXPECT_EQ(fs->Enumerate(sink, cancel, {}), Result::Ok());
        EXPECT_EQ(sink.entries.size(), 4203u);
        EXPECT_EQ(sink.batches, 2);
        EXPECT_EQ(sink.unknownVerdicts, 0);
    }
    {
        // Cancelled at the first batch: what was found is handed over, the rest is not walked.
        auto fs = OpenVolume(device);
        core::CancelToken cancel;
        AskingSink sink(*fs, &cancel);
        EXPECT_EQ(fs->Enumerate(sink, cancel, {}), Result::Cancelled());
        EXPECT_GE(sink.entries.size(), 4096u);
        EXPECT_TRUE(std::none_of(sink.entries.begin(), sink.entries.end(),
                                 [&](const FsEntry& e) { return e.id == lateFile; }));
        // A later lookup of an entry the walk never reached walks the volume first.
        auto source = fs->Open(lateFile);
        ASSERT_TRUE(source);
        EXPECT_EQ(ReadAll(*source), Bytes(20, 1));
    }
}

TEST(ExfatVolume, LostDeviceEndsTheWalk) {
    ExfatTestVolume v;
    v.AddFile(v.Root(), L"root.txt", Bytes(10, 1));
    ExfatTestDirectory sub = v.AddDirectory(v.Root(), L"sub");
    v.AddFile(sub, L"inner.txt", Bytes(10, 2));
    auto device = std::make_shared<FaultDevice>(std::make_shared<const std::vector<std::uint8_t>>(v.Build()), 512);
    auto fs = OpenVolume(device);
    ASSERT_TRUE(fs);
    device->LoseDeviceAfter(1, kDeviceGone);  // the root directory still reads
    CollectingSink sink;
    core::CancelToken cancel;
    EXPECT_EQ(fs->Enumerate(sink, cancel, {}), Result::Error(ErrorCode::device_removed));
    EXPECT_EQ(sink.entries.size(), 2u);  // root.txt and sub
}

TEST(ExfatVolume, ProgressCountsDirectories) {
    ExfatTestVolume v;
    for (int i = 0; i < 6; ++i) {
        ExfatTestDirectory d = v.AddDirectory(v.Root(), L"d" + std::to_wstring(i));
        v.AddFile(d, L"f", {});
    }
    auto device = std::make_shared<FaultDevice>(std::make_shared<const std::vector<std::uint8_t>>(v.Build()), 512);
    auto fs = OpenVolume(device);
    ASSERT_TRUE(fs);
    device->SetDelay(std::chrono::milliseconds(30));  // every directory read takes longer than a report interval
    std::vector<core::Progress> reports;
    CollectingSink sink;
    core::CancelToken cancel;
    EXPECT_EQ(fs->Enumerate(sink, cancel, [&](const core::Progress& p) { reports.push_back(p); }), Result::Ok());
    ASSERT_FALSE(reports.empty());
    std::uint64_t lastItems = 0;
    for (const auto& p : reports) {
        EXPECT_GT(p.fraction, 0.0);
        EXPECT_LE(p.fraction, 1.0);
        EXPECT_TRUE(p.label.empty());
        EXPECT_GE(p.itemsDone, lastItems);
        lastItems = p.itemsDone;
    }
    EXPECT_EQ(sink.entries.size(), 12u);
}

TEST(ExfatVolume, LabelStopsAtNulAndElevenUnits) {
    for (const auto& [label, expected] : std::vector<std::pair<std::wstring, std::wstring>>{
             {L"ABCDEFGHIJK", L"ABCDEFGHIJK"}, {std::wstring(L"AB\0CD", 5), L"AB"}, {L"", L""}}) {
        ExfatTestVolumeOptions options;
        options.label = label;
        ExfatTestVolume v(options);
        auto image = v.Build();
        if (label.size() == 11) image[v.ClusterOffset(v.Root().firstCluster) + 1] = 15;  // CharacterCount too big
        auto fs = OpenVolume(MemoryVolumeDevice(image));
        ASSERT_TRUE(fs);
        EXPECT_EQ(fs->Info().label, expected);
    }
}

}  // namespace
}  // namespace velmora::engine::fs::exfat
