/*
 * Tests opening a FAT volume and the answers that concern the volume as a whole: error codes,
 * table entries, label, free space, free runs and used-cluster counts. Most tests shape a
 * TestVolume, take a device from it, perhaps make sectors of that device fail, and open a reader
 * through OpenOn. The device is a snapshot, so a changed volume needs a new device and a new
 * reader. SparseDevice stands in where a volume is too large to hold in memory.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "core/engine_result.h"
#include "engine/fs/fat/fat_file_system.h"
#include "engine/index/open_file_system.h"
#include "fat_test_volume.h"

namespace velmora::engine::fs::fat {
namespace fat_volume_test {

using test::fat::TestVolume;
using test::fat::VolumeLayout;

constexpr std::uint32_t kIoError = 23;       // ERROR_CRC
constexpr std::uint32_t kDeviceGone = 1167;  // ERROR_DEVICE_NOT_CONNECTED

// The 32 reserved sectors leave room for the backup boot sector at sector 6. 3,000 clusters is far
// fewer than the 65,525 from which a count alone means FAT32, yet the reader is expected to report
// kFsFat32.
VolumeLayout Fat32Layout(std::uint32_t clusters = 3000) {
    VolumeLayout layout;
    layout.fatType = kFat32;
    layout.reservedSectors = 32;
    layout.rootEntries = 0;
    layout.clusters = clusters;
    return layout;
}

std::unique_ptr<FatFileSystem> OpenOn(std::shared_ptr<io::BlockDevice> device, Result& result) {
    return FatFileSystem::Open(std::move(device), FatOptions{}, result);
}

TEST(FatVolume, OpenerResults) {
    Result result;
    EXPECT_EQ(OpenOn(nullptr, result), nullptr);
    EXPECT_EQ(result.code, ErrorCode::internal);

    // Not FAT at all.
    EXPECT_EQ(OpenOn(std::make_shared<test::FaultDevice>(test::FaultDeviceGeometry{1 << 20}), result), nullptr);
    EXPECT_EQ(result.code, ErrorCode::unsupported);

    TestVolume fat16;
    auto device = fat16.Device();
    EXPECT_NE(OpenOn(device, result), nullptr);
    // The result object still holds unsupported from the case before, so a successful open has to
    // overwrite it.
    EXPECT_TRUE(result.ok());

    // An unreadable boot sector proves nothing about FAT: the next reader may still know it.
    device = fat16.Device();
    device->FailSector(0, kIoError);
    EXPECT_EQ(OpenOn(device, result), nullptr);
    EXPECT_EQ(result.code, ErrorCode::unsupported);

    device = fat16.Device();
    device->LoseDeviceAfter(0, kDeviceGone);
    EXPECT_EQ(OpenOn(device, result), nullptr);
    // Unlike the bad sector above, a lost device is reported as such and with the system's own
    // code.
    EXPECT_EQ(result, Result::Error(ErrorCode::device_removed, kDeviceGone));

    // Cut before the data area.
    std::vector<std::uint8_t> cut(fat16.Image().begin(), fat16.Image().begin() + fat16.DataStart() - 512);
    EXPECT_EQ(OpenOn(std::make_shared<test::FaultDevice>(std::make_shared<const std::vector<std::uint8_t>>(cut)),
                     result),
              nullptr);
    // The boot sector is whole and describes a FAT volume, so an image too short for it is corrupt
    // rather than unsupported.
    EXPECT_EQ(result.code, ErrorCode::corrupt);
}

TEST(FatVolume, Fat32OpensFromItsBackupBootSector) {
    TestVolume volume(Fat32Layout());
    auto device = volume.Device();
    device->FailSector(0, kIoError);
    Result result;
    auto reader = OpenOn(device, result);
    ASSERT_NE(reader, nullptr);
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(reader->Kind(), kFsFat32);

    // A copy at sector 6 that names sector 12 as its own place is not a backup.
    engine::StoreU16Le(volume.Image().data() + 6 * 512 + 50, 12);
    // The first device copied the image before the change, so a new one is needed, with its sector
    // 0 made to fail again.
    device = volume.Device();
    device->FailSector(0, kIoError);
    EXPECT_EQ(OpenOn(device, result), nullptr);
    EXPECT_EQ(result.code, ErrorCode::unsupported);
}

TEST(FatVolume, TableEntriesAreNormalised) {
    TestVolume volume(Fat32Layout());
    volume.SetFat(10, 0x0FFFFFF7);
    volume.SetFat(11, 0x0FFFFFF8);
    volume.SetFat(12, 0xFFFFFFFF);
    volume.SetFat(13, 0xF0000014);  // the upper four bits are not part of the entry
    Result result;
    auto reader = OpenOn(volume.Device(), result);
    ASSERT_NE(reader, nullptr);
    FatTable& table = reader->Table();
    // Clusters run from 2 to clusters + 1, here 3,001. Numbers on either side, 1 and 3,002, answer
    // kFatBad, while 3,001 is a real entry and free.
    EXPECT_EQ(table.Entry(1), kFatBad);
    EXPECT_EQ(table.Entry(3000 + 2), kFatBad);
    EXPECT_EQ(table.Entry(3000 + 1), kFatFree);
    EXPECT_EQ(table.Entry(10), kFatBad);
    EXPECT_EQ(table.Entry(11), kFatEndOfChain);
    // With the upper four bits dropped 0xFFFFFFFF is 0x0FFFFFFF, and the whole range from
    // 0x0FFFFFF8 up reads as the one end-of-chain value.
    EXPECT_EQ(table.Entry(12), kFatEndOfChain);
    EXPECT_EQ(table.Entry(13), 0x14u);
}

TEST(FatVolume, Fat12EntriesShareBytes) {
    VolumeLayout layout;
    layout.fatType = kFat12;
    layout.clusters = 2000;
    TestVolume volume(layout);
    // Entries 2 and 3 share byte 4 of the table, and entries 4 and 5 share byte 7, so each pair
    // checks an even and an odd position.
    volume.SetFat(2, 0x123);
    volume.SetFat(3, 0x456);
    // At 12 bits 0xFF7 is the bad mark and 0xFF8 the first end mark; both must come back as the
    // same constants that FAT32 gives.
    volume.SetFat(4, 0xFF7);
    volume.SetFat(5, 0xFF8);
    Result result;
    auto reader = OpenOn(volume.Device(), result);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->Kind(), kFsFat12);
    EXPECT_EQ(reader->Table().Entry(2), 0x123u);
    EXPECT_EQ(reader->Table().Entry(3), 0x456u);
    EXPECT_EQ(reader->Table().Entry(4), kFatBad);
    EXPECT_EQ(reader->Table().Entry(5), kFatEndOfChain);
}

TEST(FatVolume, UnreadableFatPageIsReadFromTheOtherCopy) {
    TestVolume volume;
    volume.SetFat(7, 0x1234, 1);  // only the second copy says so
    auto device = volume.Device();
    // Entry 7 lies at byte 14, in the first sector of the first copy. That copy holds 0 there, so
    // 0x1234 can only have come from the second.
    device->FailSector(volume.FatOffset(0) / 512, kIoError);
    Result result;
    auto reader = OpenOn(device, result);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->Table().Entry(7), 0x1234u);
}

TEST(FatVolume, LabelFromTheRootBeforeTheBootSector) {
    TestVolume volume;
    Result result;
    auto reader = OpenOn(volume.Device(), result);
    ASSERT_NE(reader, nullptr);
    // The boot sector stores the label padded with spaces to 11 characters; the padding is
    // dropped.
    EXPECT_EQ(reader->Info().label, L"TESTVOL");

    // Attribute 0x08 marks a volume label slot, which wins over the boot sector's label.
    volume.Slot(volume.RootOffset(), "ROOT LABEL ", 0x08, 0, 0);
    reader = OpenOn(volume.Device(), result);
    EXPECT_EQ(reader->Info().label, L"ROOT LABEL");

    TestVolume noName(Fat32Layout());
    // Byte 71 is the label's place in a FAT32 boot sector. NO NAME is what formatting tools store
    // when no label was given, so it must read as empty.
    std::memcpy(noName.Image().data() + 71, "NO NAME    ", 11);
    reader = OpenOn(noName.Device(), result);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->Info().label, L"");
}

TEST(FatVolume, InfoAndFreeSpace) {
    TestVolume volume;
    volume.Chain({2, 3, 4});
    Result result;
    auto reader = OpenOn(volume.Device(), result);
    ASSERT_NE(reader, nullptr);
    const FsInfo info = reader->Info();
    EXPECT_EQ(info.kind, kFsFat16);
    EXPECT_EQ(info.clusterSize, 512u);
    EXPECT_EQ(info.clusterCount, 4100u);
    // This is where cluster 0 would begin, two 512-byte clusters before the data, so that cluster
    // n lies at this offset plus n x 512.
    EXPECT_EQ(info.clusterZeroOffset, volume.DataStart() - 1024);
    EXPECT_EQ(info.totalBytes, volume.Image().size());
    EXPECT_EQ(info.serial, 0xCAFEF00Du);
    // The chain 2, 3, 4 is all that is in use; entries 0 and 1 are not clusters and do not lower
    // the count.
    EXPECT_EQ(info.freeBytes, (4100u - 3u) * 512u);
    EXPECT_EQ(reader->RootId(), 0u);
}

// A device of any size that reads as zeros except for the pieces placed in it.
class SparseDevice final : public io::BlockDevice {
public:
    explicit SparseDevice(std::uint64_t size) : size_(size) {}
    void Place(std::uint64_t at, std::vector<std::uint8_t> bytes) { pieces_[at] = std::move(bytes); }
    std::uint64_t Size() const override { return size_; }
    std::uint32_t SectorSize() const override { return 512; }
    std::uint32_t PhysicalSectorSize() const override { return 512; }
    const io::SourceInfo& Info() const override { return info_; }
    std::vector<ByteRange> BadRanges() const override { return {}; }
    // Zeroes the whole buffer, then copies in the bytes of each piece that fall inside the range
    // asked for. The work grows with the size of the pieces, not of the device, so pieces should
    // stay small. Each read reports success.
    io::ReadResult Read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        auto* out = static_cast<std::uint8_t*>(buffer);
        std::memset(out, 0, length);
        for (const auto& [at, bytes] : pieces_) {
            for (std::uint64_t i = 0; i < bytes.size(); ++i) {
                if (at + i >= offset && at + i < offset + length) out[at + i - offset] = bytes[i];
            }
        }
        return {};
    }

private:
    std::uint64_t size_;
    io::SourceInfo info_;
    std::map<std::uint64_t, std::vector<std::uint8_t>> pieces_;
};

TEST(FatVolume, LargeFat32TakesFreeSpaceFromFsInfo) {
    // 20,000,000 clusters: 80 MB of FAT entries, too many to count.
    const std::uint32_t clusters = 20000000;
    // Rounds 4 x 20,000,002 = 80,000,008 bytes up to 156,251 sectors.
    const std::uint32_t sectorsPerFat = (4 * (clusters + 2) + 511) / 512;
    std::vector<std::uint8_t> boot(512, 0);
    boot[0] = 0xEB;
    engine::StoreU16Le(&boot[11], 512);
    boot[13] = 1;
    engine::StoreU16Le(&boot[14], 32);
    boot[16] = 2;
    boot[21] = 0xF8;
    engine::StoreU32Le(&boot[32], 32 + 2 * sectorsPerFat + clusters);
    engine::StoreU32Le(&boot[36], sectorsPerFat);
    engine::StoreU32Le(&boot[44], 2);
    engine::StoreU16Le(&boot[48], 1);
    boot[510] = 0x55;
    boot[511] = 0xAA;
    std::vector<std::uint8_t> fsInfo(512, 0);
    // FSInfo is known by its signatures at bytes 0 and 484; the free cluster count follows at byte
    // 488.
    engine::StoreU32Le(&fsInfo[0], 0x41615252);
    engine::StoreU32Le(&fsInfo[484], 0x61417272);

    // 0xFFFFFFFF in FSInfo means the count is not known, and the reader then reports 0 free bytes
    // instead of counting the table.
    for (std::uint32_t freeCount : {123456u, 0xFFFFFFFFu}) {
        engine::StoreU32Le(&fsInfo[488], freeCount);
        // The sum must be 64-bit: 20,312,534 sectors of 512 bytes are 10,400,017,408 bytes, more
        // than 32 bits hold.
        auto device = std::make_shared<SparseDevice>((32ull + 2ull * sectorsPerFat + clusters) * 512);
        device->Place(0, boot);
        device->Place(512, fsInfo);
        Result result;
        auto reader = OpenOn(device, result);
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(reader->Info().freeBytes, freeCount == 0xFFFFFFFFu ? 0u : 123456ull * 512) << freeCount;
    }
}

TEST(FatVolume, FreeRunsAndAllocationBitmap) {
    VolumeLayout layout;
    layout.fatType = kFat12;
    layout.clusters = 11;  // numbers 2-12
    TestVolume volume(layout);
    volume.SetFat(10, 11);
    volume.SetFat(11, 0xFFF);
    Result result;
    auto reader = OpenOn(volume.Device(), result);
    ASSERT_NE(reader, nullptr);

    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    core::CancelToken cancel;
    EXPECT_TRUE(reader->ForEachFreeRun(
        [&](std::uint64_t first, std::uint64_t count) {
            runs.emplace_back(first, count);
            return true;
        },
        cancel));
    // With 10 and 11 in use the free clusters are 2 to 9 and 12. The second run touches the end of
    // the volume, so no used cluster closes it and it must still be reported.
    EXPECT_EQ(runs, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{2, 8}, {12, 1}}));
    // A callback that returns false stops the walk, and the walk then returns false as well.
    EXPECT_FALSE(reader->ForEachFreeRun([](std::uint64_t, std::uint64_t) { return false; }, cancel));

    Bitmap bits;
    ASSERT_TRUE(reader->AllocationBitmap(bits));
    // Bit n stands for cluster n, so 11 clusters need 13 bits. Bits 0 and 1 have no cluster behind
    // them and are set as used.
    EXPECT_EQ(bits.bitCount, 13u);
    for (std::uint64_t n = 0; n < 13; ++n) EXPECT_EQ(bits.Test(n), n <= 1 || n == 10 || n == 11) << n;
}

TEST(FatVolume, FreeRunsOfAFullVolumeAndCancel) {
    VolumeLayout layout;
    layout.fatType = kFat12;
    layout.clusters = 3000;
    TestVolume volume(layout);
    for (std::uint32_t c = 2; c <= 3001; ++c) volume.SetFat(c, 0xFFF);
    Result result;
    auto reader = OpenOn(volume.Device(), result);
    ASSERT_NE(reader, nullptr);
    core::CancelToken cancel;
    int calls = 0;
    // The comma expression counts the call and still returns true. Finding no free run is a
    // completed walk, not a failure.
    EXPECT_TRUE(reader->ForEachFreeRun([&](std::uint64_t, std::uint64_t) { return ++calls, true; }, cancel));
    EXPECT_EQ(calls, 0);

    TestVolume empty(layout);
    reader = OpenOn(empty.Device(), result);
    // The callback below accepts every run of an entirely free volume, so only the cancelled token
    // can make the walk return false.
    cancel.Cancel();
    EXPECT_FALSE(reader->ForEachFreeRun([&](std::uint64_t, std::uint64_t) { return true; }, cancel));
}

TEST(FatVolume, CountUsedOverWholeAndPartialPages) {
    // FAT32 with 40,000 clusters: pages of 16,384 entries, the first and last only partly data.
    TestVolume volume(Fat32Layout(40000));
    // These seven clusters sit on both sides of the page borders at 16,384 and 32,768, and on the
    // last cluster, 40,001.
    for (std::uint32_t c : {5u, 16383u, 16384u, 20000u, 32767u, 32768u, 40001u}) volume.SetFat(c, 0x0FFFFFFF);
    Result result;
    auto reader = OpenOn(volume.Device(), result);
    ASSERT_NE(reader, nullptr);
    struct Case {
        std::vector<ClusterRun> runs;
        std::uint64_t used;
    };
    // The run from 16,384 covers exactly the middle page and finds 16,384, 20,000 and 32,767;
    // started one later it loses the first. Clusters 6 to 16,382 fit between two used ones and
    // find none. The run from 30,000 would reach 49,999 but finds 32,767, 32,768 and 40,001 before
    // the volume ends. The last case adds up two separate runs.
    const Case cases[] = {
        {{{2, 40000}}, 8},  // the root's cluster 2 too
        {{{16384, 16384}}, 3},
        {{{16385, 16383}}, 2},
        {{{6, 16377}}, 0},
        {{{30000, 20000}}, 3},  // runs past the end are cut there
        {{{3, 2}, {16384, 1}}, 1},
    };
    for (int round = 0; round < 2; ++round) {  // the second round answers from the page counts
        for (const Case& c : cases) {
            EXPECT_EQ(reader->CountUsed(c.runs, false), c.used) << c.runs.front().first;
            // With true the count stops at the first used cluster, so the answer is 1 or 0
            // whatever the full count is.
            EXPECT_EQ(reader->CountUsed(c.runs, true), c.used != 0 ? 1u : 0u) << c.runs.front().first;
        }
    }
}

TEST(FatVolume, OpenedByKindAndInTheUnknownKindChain) {
    TestVolume volume;
    for (FsKind kind : {kFsFat16, kFsUnknown}) {
        Result result;
        // Whether FAT16 is asked for or the kind is left open, the reader must report the kind
        // found on the volume.
        auto reader = index::OpenFileSystemOfKind(volume.Device(), kind, result);
        ASSERT_NE(reader, nullptr) << int(kind);
        EXPECT_EQ(reader->Kind(), kFsFat16);
    }
    // Not FAT: the chain goes on past this reader.
    Result result;
    EXPECT_EQ(OpenFatFileSystem(std::make_shared<test::FaultDevice>(test::FaultDeviceGeometry{1 << 20}), result),
              nullptr);
    EXPECT_EQ(result.code, ErrorCode::unsupported);
}

}  // namespace
}  // namespace velmora::engine::fs::fat
