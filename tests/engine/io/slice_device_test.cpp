/*
 * Pins down the window that MakeSlice cuts from a parent BlockDevice: its clamped range, its
 * composed identity, the shift of offsets on reads, and the way parent statuses and bad ranges
 * come through. Most slice tests put one or two slices on a ScriptedDevice, whose bytes are
 * PatternBytes for the parent offset, so a wrong shift shows up as wrong content. One test uses a
 * FaultDevice instead, to see a slice work with real per-sector salvage. The remaining tests cover
 * SourceInfo defaults, the identity strings and the clamping in SetReadPolicy. The read policy
 * outlives a test, so the two tests that set it put the saved one back at their end.
 */
#include "engine/io/slice_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/io/read_policy.h"
#include "support/fault_device.h"

namespace velmora::engine::io {
namespace slice_device_test {

using test::Expected;

// A device that answers every read with fixed content and a chosen status, for checking what a
// slice does with its parent's status.
class ScriptedDevice final : public BlockDevice {
public:
    ScriptedDevice(std::uint64_t size, SourceInfo info) : size_(size), info_(std::move(info)) {}

    // Separate statuses let a test fail Read and ReadTolerant independently. Any value other than
    // 0 also makes the result claim one zero-filled sector.
    std::uint32_t readStatus = 0;
    std::uint32_t tolerantStatus = 0;
    // Given in this device's own offsets and returned as is, so cutting and shifting are left to
    // the slice under test.
    std::vector<ByteRange> bad;

    [[nodiscard]] std::uint64_t Size() const override { return size_; }
    [[nodiscard]] std::uint32_t SectorSize() const override { return 512; }
    [[nodiscard]] std::uint32_t PhysicalSectorSize() const override { return 4096; }
    [[nodiscard]] const SourceInfo& Info() const override { return info_; }
    // Offsets are not checked against size_, and the buffer is filled even when a failure status
    // is set. Zeros found past a slice's end therefore come from the slice, not from here.
    [[nodiscard]] ReadResult Read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        Fill(offset, buffer, length);
        return {readStatus == 0 ? 0u : 1u, readStatus};
    }
    [[nodiscard]] ReadResult ReadTolerant(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        Fill(offset, buffer, length);
        return {tolerantStatus == 0 ? 0u : 1u, tolerantStatus};
    }
    [[nodiscard]] std::vector<ByteRange> BadRanges() const override { return bad; }

private:
    static void Fill(std::uint64_t offset, void* buffer, std::uint64_t length) {
        const auto bytes = test::PatternBytes(offset, length);
        std::copy(bytes.begin(), bytes.end(), static_cast<std::uint8_t*>(buffer));
    }
    std::uint64_t size_;
    SourceInfo info_;
};

// The parent fields repeat the disk's own path and number, which is what slices at any depth are
// expected to carry on. The id is a fixed text: a test that gives the device 10000 bytes still
// sees 1048576 in it.
SourceInfo DiskInfo() {
    SourceInfo info;
    info.kind = SourceKind::Disk;
    info.path = L"\\\\.\\PhysicalDrive3";
    info.displayName = L"Disk 3";
    info.diskNumber = 3;
    info.id = "disk:M|S|1048576";
    info.parentPath = L"\\\\.\\PhysicalDrive3";
    info.parentKind = 0;
    info.parentDiskNumber = 3;
    return info;
}

// Disk number 0 is a real disk, so "no disk" has to be 0xFFFFFFFF rather than zero.
TEST(SourceInfoTest, DefaultsNameNoSource) {
    const SourceInfo info;
    EXPECT_EQ(info.kind, SourceKind::None);
    EXPECT_EQ(info.parentKind, 6u);
    EXPECT_EQ(info.diskNumber, 0xFFFFFFFFu);
    EXPECT_EQ(info.parentDiskNumber, 0xFFFFFFFFu);
    EXPECT_TRUE(info.path.empty() && info.displayName.empty() && info.model.empty() && info.serial.empty() &&
                info.id.empty() && info.parentPath.empty());
}

TEST(SourceInfoTest, IdentityStrings) {
    // Wide text becomes UTF-8 in the id: U+00E9 turns into the two bytes C3 A9.
    EXPECT_EQ(DiskIdentity(L"WD Blue \u00e9", L"X1", 500107862016ull), "disk:WD Blue \xc3\xa9|X1|500107862016");
    // Empty parts keep their separators, so the fields stay in place.
    EXPECT_EQ(DiskIdentity(L"", L"", 0), "disk:||0");
    // The path is lowercased, so two spellings that differ in ASCII case give one identity.
    EXPECT_EQ(ImageIdentity(L"C:\\Images\\Card.IMG", 1024, 133000000000000000ull),
              "image:c:\\images\\card.img|1024|133000000000000000");
    // A slice's id is the parent's id followed by @offset+length, which lets nested slices simply
    // append.
    EXPECT_EQ(SliceIdentity("image:x|1|2", 1048576, 512), "image:x|1|2@1048576+512");
    EXPECT_STREQ(BusKindName(BusKind::Nvme), L"NVMe");
    EXPECT_STREQ(BusKindName(BusKind::Virtual), L"Virtual");
    EXPECT_STREQ(BusKindName(BusKind::Unknown), L"");
}

// Plain leaves ReadTolerant to the base class, so the result {4, 23} can only have come through
// Read.
TEST(BlockDeviceTest, DefaultReadTolerantIsRead) {
    class Plain final : public BlockDevice {
    public:
        std::uint64_t Size() const override { return 100; }
        std::uint32_t SectorSize() const override { return 512; }
        std::uint32_t PhysicalSectorSize() const override { return 512; }
        const SourceInfo& Info() const override { return info; }
        ReadResult Read(std::uint64_t, void*, std::uint64_t) override { return {4, 23}; }
        std::vector<ByteRange> BadRanges() const override { return {}; }
        SourceInfo info;
    } plain;
    std::uint8_t byte = 0;
    EXPECT_EQ(plain.ReadTolerant(0, &byte, 1), (ReadResult{4, 23}));
}

TEST(MakeSliceTest, EmptyParentGivesNothing) { EXPECT_EQ(MakeSlice(nullptr, 0, 10, L"x"), nullptr); }

// The inner slice starts 512 bytes into a slice that starts at 4096, so its absolute offset is
// 4608. Its id lists both steps in order, each relative to its direct parent, while the parent
// fields still name the whole disk and not the slice in between.
TEST(MakeSliceTest, IdentityAndWholeSourceFieldsThroughNestedSlices) {
    auto disk = std::make_shared<ScriptedDevice>(1048576, DiskInfo());
    auto outer = MakeSlice(disk, 4096, 65536, L"Partition 1");
    auto inner = MakeSlice(outer, 512, 1024, L"");

    const SourceInfo& o = outer->Info();
    EXPECT_EQ(o.kind, SourceKind::Slice);
    EXPECT_EQ(o.displayName, L"Partition 1");
    EXPECT_EQ(o.path, L"\\\\.\\PhysicalDrive3");
    EXPECT_EQ(o.id, "disk:M|S|1048576@4096+65536");
    EXPECT_EQ(o.absoluteOffset, 4096u);

    const SourceInfo& i = inner->Info();
    EXPECT_EQ(i.displayName, L"Partition 1");  // an empty name keeps the parent's
    EXPECT_EQ(i.id, "disk:M|S|1048576@4096+65536@512+1024");
    EXPECT_EQ(i.absoluteOffset, 4608u);
    EXPECT_EQ(i.parentKind, 0u);
    EXPECT_EQ(i.parentPath, L"\\\\.\\PhysicalDrive3");
    EXPECT_EQ(i.parentDiskNumber, 3u);
    EXPECT_EQ(inner->Size(), 1024u);
    EXPECT_EQ(inner->SectorSize(), 512u);
    EXPECT_EQ(inner->PhysicalSectorSize(), 4096u);

    std::vector<std::uint8_t> buffer(1024);
    EXPECT_EQ(inner->Read(0, buffer.data(), buffer.size()), (ReadResult{0, 0}));
    // Offset 0 of the inner slice must reach the disk at 4096 + 512 = 4608.
    EXPECT_EQ(buffer, test::PatternBytes(4608, 1024));
}

// With parentPath left empty, the slice falls back to the image's own path and kind. The disk
// number keeps its "no disk" value.
TEST(MakeSliceTest, ImageParentWithoutParentPathNamesItsOwnPath) {
    SourceInfo image;
    image.kind = SourceKind::RawImage;
    image.path = L"/img/card.img";
    image.id = "image:/img/card.img|4096|0";
    auto slice = MakeSlice(std::make_shared<ScriptedDevice>(4096, image), 512, 512, L"");
    EXPECT_EQ(slice->Info().parentPath, L"/img/card.img");
    EXPECT_EQ(slice->Info().parentKind, 2u);
    EXPECT_EQ(slice->Info().parentDiskNumber, 0xFFFFFFFFu);
}

TEST(MakeSliceTest, RangeIsClampedToTheParent) {
    auto disk = std::make_shared<ScriptedDevice>(10000, DiskInfo());
    // Adding 9000 to UINT64_MAX would wrap, so the length has to be cut against what is left:
    // 10000 - 9000 = 1000. The id carries the cut length, not the requested one, so equal ranges
    // get equal ids.
    auto tail = MakeSlice(disk, 9000, UINT64_MAX, L"");
    EXPECT_EQ(tail->Size(), 1000u);
    EXPECT_EQ(tail->Info().id, "disk:M|S|1048576@9000+1000");

    // A start past the end moves back to the parent's size, 10000, and leaves an empty device
    // rather than a null one.
    auto past = MakeSlice(disk, 20000, 50, L"");
    EXPECT_EQ(past->Size(), 0u);
    EXPECT_EQ(past->Info().id, "disk:M|S|1048576@10000+0");
    std::vector<std::uint8_t> buffer(64, 0x55);
    // Nothing can be read, so the whole buffer is zeroed and status 38 reported. The zeros do not
    // count as zero-filled sectors, as no sector failed.
    EXPECT_EQ(past->Read(0, buffer.data(), buffer.size()), (ReadResult{0, 38}));
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(past->ReadTolerant(0, buffer.data(), buffer.size()), (ReadResult{0, 38}));
}

// The slice holds 2000 bytes, so a read of 600 at 1700 has 300 left, which come from parent offset
// 2700. The other 300 must be zeroed; the 0x55 filling proves that they were written. A read of
// length 0 succeeds.
TEST(MakeSliceTest, ReadsCrossingTheEndZeroFillAndReport38) {
    auto disk = std::make_shared<ScriptedDevice>(10000, DiskInfo());
    auto slice = MakeSlice(disk, 1000, 2000, L"");
    std::vector<std::uint8_t> buffer(600, 0x55);
    EXPECT_EQ(slice->Read(1700, buffer.data(), 600), (ReadResult{0, 38}));
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 300), test::PatternBytes(2700, 300));
    EXPECT_TRUE(std::all_of(buffer.begin() + 300, buffer.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(slice->Read(0, buffer.data(), 0), (ReadResult{0, 0}));
}

TEST(MakeSliceTest, AParentFailureAcrossTheEndIsNeverTakenForTheEnd) {
    // A read error, a refusal or a pulled disk must stay visible through every slice read.
    for (const std::uint32_t status : {23u, 5u, 1617u, 21u, 38u}) {
        auto disk = std::make_shared<ScriptedDevice>(10000, DiskInfo());
        disk->readStatus = status;
        disk->tolerantStatus = status;
        // The inner slice ends at 1500 and the outer one at 2000. Reading 600 at 1200 crosses the
        // inner end but not the outer, and the 300 bytes inside still meet the parent's failure.
        // That status has to win over the inner slice's own 38. The read at 100 crosses no end and
        // passes the status through as well.
        auto slice = MakeSlice(MakeSlice(disk, 1000, 2000, L""), 0, 1500, L"");
        std::vector<std::uint8_t> buffer(600);
        EXPECT_EQ(slice->Read(1200, buffer.data(), 600).status, status) << status;
        EXPECT_EQ(slice->ReadTolerant(1200, buffer.data(), 600).status, status) << status;
        EXPECT_EQ(slice->Read(100, buffer.data(), 600).status, status) << status;
    }
}

TEST(MakeSliceTest, BadRangesAreCutAndShifted) {
    auto disk = std::make_shared<ScriptedDevice>(100000, DiskInfo());
    // The slice covers 4096 to 12288. The first and last ranges fall outside it, {3584, 1024}
    // loses its front half and becomes {0, 512}, and {8192, 4096} ends exactly at the slice's end
    // and stays whole.
    disk->bad = {{0, 512}, {3584, 1024}, {6144, 512}, {8192, 4096}, {20000, 512}};
    auto slice = MakeSlice(disk, 4096, 8192, L"");
    EXPECT_EQ(slice->BadRanges(), (std::vector<ByteRange>{{0, 512}, {2048, 512}, {4096, 4096}}));
    // The nested slice covers 2048 to 6144 of its parent, so {4096, 4096} is cut to 2048 bytes and
    // shifted to 2048.
    auto nested = MakeSlice(slice, 2048, 4096, L"");
    EXPECT_EQ(nested->BadRanges(), (std::vector<ByteRange>{{0, 512}, {2048, 2048}}));
    // A window of the slice: the parent's ranges cut to it, in the slice's offsets.
    EXPECT_EQ(slice->BadRangesIn(2100, 3000), (std::vector<ByteRange>{{2100, 460}, {4096, 1004}}));
    // The huge length must not wrap: the window runs from 100 to the slice's end, and {0, 512}
    // keeps its last 412 bytes.
    EXPECT_EQ(nested->BadRangesIn(100, ~0ull), (std::vector<ByteRange>{{100, 412}, {2048, 2048}}));
    EXPECT_TRUE(slice->BadRangesIn(8192, 512).empty());
}

TEST(MakeSliceTest, SlicesOfTheReadEngineSeeItsSalvage) {
    ReadPolicy saved = GetReadPolicy();
    // Zero retries keep the failing sector from being read again; the chunk size stays as it was.
    SetReadPolicy({0, saved.chunkBytes});
    auto device = std::make_shared<test::FaultDevice>(test::FaultDeviceGeometry{1 << 20, 512, 512, 512, 512});
    // Sector 20 starts at byte 10240, which is 2048 in a slice that starts at 8192. The read below
    // covers 9216 to 13312 of the device, so just this one sector is lost and zeroed.
    device->FailSector(20, 23);
    auto slice = MakeSlice(device, 8192, 8192, L"");
    std::vector<std::uint8_t> buffer(4096);
    EXPECT_EQ(slice->Read(1024, buffer.data(), buffer.size()), (ReadResult{1, 23u}));
    EXPECT_EQ(buffer, Expected(8192 + 1024, 4096, {{20 * 512, 512}}));
    EXPECT_EQ(slice->BadRanges(), (std::vector<ByteRange>{{2048, 512}}));
    // EXPECT checks do not leave the test, so this line is reached even after a mismatch. An
    // ASSERT above it could leave zero retries set for later tests.
    SetReadPolicy(saved);
}

TEST(ReadPolicyTest, StoresClampedValues) {
    const ReadPolicy saved = GetReadPolicy();
    struct Case {
        ReadPolicy in;
        ReadPolicy out;
    };
    // Retries are capped at 5. Chunk sizes of 1, 2 and 8 MiB are kept, while 0, 3 MiB and 16 MiB
    // become 4 MiB: an unaccepted size gets the default, not the nearest accepted one, since 16
    // MiB does not become 8.
    for (const Case& c : {Case{{9, 0x300000}, {5, 0x400000}}, Case{{0, 0x800000}, {0, 0x800000}},
                          Case{{5, 0x100000}, {5, 0x100000}}, Case{{3, 0}, {3, 0x400000}},
                          Case{{UINT32_MAX, 0x200000}, {5, 0x200000}}, Case{{1, 0x1000000}, {1, 0x400000}}}) {
        SetReadPolicy(c.in);
        const ReadPolicy got = GetReadPolicy();
        EXPECT_EQ(got.retries, c.out.retries);
        EXPECT_EQ(got.chunkBytes, c.out.chunkBytes);
    }
    SetReadPolicy(saved);
}

}  // namespace
}  // namespace velmora::engine::io
