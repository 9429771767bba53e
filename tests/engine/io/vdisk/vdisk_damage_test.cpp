// Generated images with one named field damaged: refused with the right verdict, or read with
// the damaged area zero-filled, never a crash.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "core/checksums.h"
#include "engine/io/open_source.h"
#include "engine/io/vdisk/vdisk_test_support.h"
#include "engine/io/vdisk/vhd_format.h"
#include "support/fixtures.h"

namespace velmora::engine::io {
namespace vdisk_damage_test {

using Bytes = std::vector<std::uint8_t>;

// Big-endian, as VHD fields are stored: the low byte goes to the last place and the loop walks
// backwards. PutBe(b, 1536, 0x7FFFFFF0, 4) writes 7F FF FF F0 from 1536 on. Bits above the width
// are dropped, and the caller must keep at + width inside the vector.
void PutBe(Bytes& b, std::size_t at, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i, value >>= 8) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
}
// Little-endian, as VHDX fields are stored: 4096 with width 4 becomes 00 10 00 00.
void PutLe(Bytes& b, std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i, value >>= 8) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
}
// Both VHD footer copies (first and last 512 bytes) get the field and a right checksum.
void InBothFooters(Bytes& b, std::size_t field, std::uint64_t value, int width) {
    // The second position needs an image of at least 512 bytes, or the subtraction wraps.
    for (const std::size_t at : {std::size_t{0}, b.size() - 512}) {
        PutBe(b, at + field, value, width);
        // Has to follow the field change, because the sum covers the field. With a matching
        // checksum, the verdict comes from the field's value and not from a stale sum.
        PutBe(b, at + 64, vdisk::VhdChecksum(b.data() + at, 512, 64), 4);
    }
}
// A VHDX header copy at `at` with its CRC-32C made right again.
void FixVhdxCrc(Bytes& b, std::size_t at, std::size_t length) {
    // The CRC is defined over the structure with its own four bytes set to zero, so they are
    // cleared before it is computed. The length is 4096 for a header and 65536 for a region table.
    PutLe(b, at + 4, 0, 4);
    PutLe(b, at + 4, core::Crc32c(b.data() + at, length), 4);
}

constexpr std::size_t kVhdHeader = 512;             // generator layout: header after the footer copy
// The metadata region starts at 1 MiB and its items 64 KiB into it. From here, the block size is
// at +0, the flags at +4, the disk size at +8, the logical sector size at +32 and the physical one
// at +36.
constexpr std::size_t kMetadataItems = 0x100000 + 65536;  // block size, size, page 83, logical, physical
// The block table starts right after the 1 MiB metadata region, with one 8-byte entry per block
// and block 0 first. Like the offsets above, this holds for the generated base.vhdx, not for VHDX
// files in general.
constexpr std::size_t kBat = 0x200000;

// One edit to an undamaged fixture and the exact result that opening it must give. The edit works
// on bytes in memory, so the fixture file stays as it is.
struct Damage {
    const char* name;
    const wchar_t* file;
    std::function<void(Bytes&)> apply;
    Result result;
};

class DamagedImages : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedImages, AreRefused) {
    const Damage& d = GetParam();
    Bytes bytes = velmora::test::ReadFixture(std::wstring(L"vdisk_diff/") + d.file);
    if (bytes.empty()) VELMORA_SKIP_OR_FAIL("differencing fixtures missing (vdisk_diff.py)");
    d.apply(bytes);
    // The damaged copy gets the neutral name damaged.img, so the format has to be recognised by
    // content. Falling back to a raw image would yield a device and fail the test.
    velmora::test::ScratchDir dir;
    dir.WriteFile("damaged.img", bytes);
    const OpenResult opened = OpenPath(dir.Wide(L"damaged.img"));
    EXPECT_FALSE(opened.device);
    EXPECT_EQ(opened.result, d.result) << static_cast<int>(opened.result.code) << "/" << opened.result.detail;
}

const Result kCorrupt{ErrorCode::corrupt, 0};

// Each case aims at one rule. 3 MiB is no power of two, and 8388608 + 100 leaves a remainder of
// 100 over 512-byte sectors. The two size cases sit on either side of a limit: 2^46 + 512 is above
// 64 TiB and corrupt, while exactly 2^46 is a valid size that fails later as too_large, for the
// number of table entries it would need.
INSTANTIATE_TEST_SUITE_P(
    Fields, DamagedImages,
    ::testing::Values(
        Damage{"VhdHeaderVersion", L"base.vhd", [](Bytes& b) { PutBe(b, kVhdHeader + 24, 0x00010001, 4); }, kCorrupt},
        Damage{"VhdHeaderCookie", L"base.vhd", [](Bytes& b) { b[kVhdHeader] = 'X'; }, kCorrupt},
        Damage{"VhdBlockSize3MiB", L"base.vhd", [](Bytes& b) { PutBe(b, kVhdHeader + 32, 3u << 20, 4); }, kCorrupt},
        Damage{"VhdBlockSize2KiB", L"base.vhd", [](Bytes& b) { PutBe(b, kVhdHeader + 32, 2048, 4); }, kCorrupt},
        Damage{"VhdTooFewEntries", L"base.vhd", [](Bytes& b) { PutBe(b, kVhdHeader + 28, 1, 4); }, kCorrupt},
        Damage{"VhdTooManyEntries", L"base.vhd", [](Bytes& b) { PutBe(b, kVhdHeader + 28, 0x1000001, 4); }, kCorrupt},
        Damage{"VhdTableOutside", L"base.vhd", [](Bytes& b) { PutBe(b, kVhdHeader + 16, 0xFFFFFFFFFFFFFF00ull, 8); },
               kCorrupt},
        Damage{"VhdHeaderOutside", L"base.vhd", [](Bytes& b) { InBothFooters(b, 16, 0xFFFFFFFFFFFFFE00ull, 8); },
               kCorrupt},
        Damage{"VhdCurrentSizeZero", L"base.vhd", [](Bytes& b) { InBothFooters(b, 48, 0, 8); }, kCorrupt},
        Damage{"VhdHugeCurrentSize", L"base.vhd", [](Bytes& b) { InBothFooters(b, 48, ~0ull, 8); }, kCorrupt},
        Damage{"VhdxBothHeadersVersion2", L"base.vhdx",
               [](Bytes& b) {
                   // VHDX keeps two headers, and one good copy is enough to go on, so both have to
                   // carry the wrong version.
                   for (const std::size_t at : {std::size_t{0x10000}, std::size_t{0x20000}}) {
                       PutLe(b, at + 66, 2, 2);
                       FixVhdxCrc(b, at, 4096);
                   }
               },
               kCorrupt},
        Damage{"VhdxBothRegionTables", L"base.vhdx",
               [](Bytes& b) {
                   // Byte 100 lies past the first two 32-byte entries, which end at 16 + 64 = 80.
                   // The CRC is left stale on purpose, since the checksum is what has to notice
                   // the flipped bit, in both copies.
                   b[0x30000 + 100] ^= 1;
                   b[0x40000 + 100] ^= 1;
               },
               kCorrupt},
        Damage{"VhdxRegionLengthNotMiB", L"base.vhdx",
               [](Bytes& b) {
                   // The table has a 16-byte header, and an entry keeps its length at +24, so this
                   // changes the first entry. The repaired CRC lets the table be accepted up to
                   // the check for whole MiB.
                   for (const std::size_t at : {std::size_t{0x30000}, std::size_t{0x40000}}) {
                       PutLe(b, at + 16 + 24, 4096, 4);
                       FixVhdxCrc(b, at, 65536);
                   }
               },
               kCorrupt},
        Damage{"VhdxSizeNotWholeSectors", L"base.vhdx", [](Bytes& b) { PutLe(b, kMetadataItems + 8, 8388608 + 100, 8); },
               kCorrupt},
        Damage{"VhdxSizeAbove64TiB", L"base.vhdx",
               [](Bytes& b) { PutLe(b, kMetadataItems + 8, (1ull << 46) + 512, 8); }, kCorrupt},
        Damage{"VhdxBlockSize512KiB", L"base.vhdx", [](Bytes& b) { PutLe(b, kMetadataItems, 512 * 1024, 4); },
               kCorrupt},
        Damage{"VhdxLogicalSector1024", L"base.vhdx", [](Bytes& b) { PutLe(b, kMetadataItems + 32, 1024, 4); },
               kCorrupt},
        Damage{"VhdxHasParentWithoutLocator", L"base.vhdx", [](Bytes& b) { b[kMetadataItems + 4] |= 2; }, kCorrupt},
        Damage{"VhdxMetadataItemOutside", L"base.vhdx",
               [](Bytes& b) { PutLe(b, 0x100000 + 32 + 16, 0x200000 - 4, 4); }, kCorrupt},
        Damage{"VhdxMetadataRegionPastFile", L"base.vhdx",
               [](Bytes& b) {
                   // 16 MiB is a whole number of MiB, so the length passes that check and the
                   // region simply runs past the end of the file. The result is therefore the one
                   // made from Win32 status 38 and not kCorrupt.
                   for (const std::size_t at : {std::size_t{0x30000}, std::size_t{0x40000}}) {
                       PutLe(b, at + 16 + 32 + 24, 16 * 0x100000, 4);  // the metadata entry's length
                       FixVhdxCrc(b, at, 65536);
                   }
               },
               ResultFromWin32(38)},
        Damage{"VhdxTooManyBatEntries", L"base.vhdx",
               [](Bytes& b) { PutLe(b, kMetadataItems + 8, 1ull << 46, 8); }, Result{ErrorCode::too_large, 0}}),
    [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

TEST(DamagedImagesOpenPath, UnknownVhdDiskTypeOpensAsRawImage) {
    Bytes bytes = velmora::test::ReadFixture(L"vdisk_diff/base.vhd");
    if (bytes.empty()) VELMORA_SKIP_OR_FAIL("differencing fixtures missing (vdisk_diff.py)");
    // Both footers stay consistent, so the disk type is the one thing the opener does not know. It
    // then takes the file as plain data, and the device size is the whole file with its footers.
    InBothFooters(bytes, 60, 5, 4);
    velmora::test::ScratchDir dir;
    dir.WriteFile("type5.vhd", bytes);
    const OpenResult opened = OpenPath(dir.Wide(L"type5.vhd"));
    ASSERT_TRUE(opened.result.ok());
    EXPECT_EQ(opened.device->Info().kind, SourceKind::RawImage);
    EXPECT_EQ(opened.device->Size(), bytes.size());
}

// An item may sit anywhere in its metadata region, up to the region's last byte.
TEST(DamagedImagesOpenPath, VhdxMetadataItemAtRegionEndIsRead) {
    Bytes bytes = velmora::test::ReadFixture(L"vdisk_diff/base.vhdx");
    if (bytes.empty()) VELMORA_SKIP_OR_FAIL("differencing fixtures missing (vdisk_diff.py)");
    const std::size_t physicalEntry = 0x100000 + 32 + 32 * 4;  // fixture's fifth item: physical sector size
    // Item offsets count from the start of the region, so 0x100000 - 4 puts the item in the
    // region's last four bytes, at 0x200000 - 4 in the file. The new value differs from the old
    // one, which shows that the item was read from there.
    PutLe(bytes, physicalEntry + 16, 0x100000 - 4, 4);
    PutLe(bytes, 0x200000 - 4, 512, 4);  // was 4096 at the item's old place
    velmora::test::ScratchDir dir;
    dir.WriteFile("far_item.vhdx", bytes);
    const OpenResult opened = OpenPath(dir.Wide(L"far_item.vhdx"));
    ASSERT_TRUE(opened.result.ok()) << static_cast<int>(opened.result.code) << "/" << opened.result.detail;
    EXPECT_EQ(opened.device->PhysicalSectorSize(), 512u);
}

// Damaged table entries open; their blocks read as zeros and are recorded as bad.
struct DamagedEntry {
    const char* name;
    const wchar_t* file;
    std::function<void(Bytes&)> apply;
    std::uint64_t offset;  // a byte of the damaged block
    // Expected from ReadTolerant: 38 where the entry points past the file, 1392 where the entry
    // itself makes no sense.
    std::uint32_t status;
};

class DamagedEntries : public ::testing::TestWithParam<DamagedEntry> {};

// Unlike DamagedImages, the open has to succeed here: a bad table entry costs its own block and
// not the disk.
TEST_P(DamagedEntries, ZeroFillTheirBlock) {
    const DamagedEntry& d = GetParam();
    Bytes bytes = velmora::test::ReadFixture(std::wstring(L"vdisk_diff/") + d.file);
    if (bytes.empty()) VELMORA_SKIP_OR_FAIL("differencing fixtures missing (vdisk_diff.py)");
    d.apply(bytes);
    velmora::test::ScratchDir dir;
    dir.WriteFile("damaged.img", bytes);
    const OpenResult opened = OpenPath(dir.Wide(L"damaged.img"));
    ASSERT_TRUE(opened.result.ok());
    std::vector<std::uint8_t> sector(512, 0xAA);
    const ReadResult r = opened.device->ReadTolerant(d.offset, sector.data(), sector.size());
    EXPECT_EQ(r.status, d.status);
    EXPECT_EQ(sector, std::vector<std::uint8_t>(512, 0));
    // Reads the same sector again through Read, which counts and records it. One range in the list
    // is expected after both reads.
    const ReadResult salvaged = opened.device->Read(d.offset, sector.data(), sector.size());
    EXPECT_EQ(salvaged.zeroFilledSectors, 1u);
    EXPECT_EQ(opened.device->BadRanges().size(), 1u);
}

// A VHD entry counts 512-byte sectors, so 0x7FFFFFF0 points just below 1 TiB. A VHDX entry has its
// state in the low three bits and the file offset from bit 20 up: (1 << 40) | 6 is a fully present
// block at 1 TiB. State 4 is undefined, and state 6 with offset 0 would place data over the file's
// own start. In the last case the offset is 2^64 - 1 MiB, so adding a 1 MiB block would wrap to 0
// and look as if it were inside the file.
INSTANTIATE_TEST_SUITE_P(
    Entries, DamagedEntries,
    ::testing::Values(
        // Block 0's BAT entry (table right after the 1024-byte header) points past the file.
        DamagedEntry{"VhdEntryPastFile", L"base.vhd", [](Bytes& b) { PutBe(b, 1536, 0x7FFFFFF0, 4); }, 0, 38},
        DamagedEntry{"VhdxState4", L"base.vhdx", [](Bytes& b) { PutLe(b, kBat, 4, 8); }, 0, 1392},
        DamagedEntry{"VhdxFullyPresentAtZero", L"base.vhdx", [](Bytes& b) { PutLe(b, kBat, 6, 8); }, 0, 1392},
        DamagedEntry{"VhdxOffsetPastFile", L"base.vhdx", [](Bytes& b) { PutLe(b, kBat, (1ull << 40) | 6, 8); }, 0, 38},
        DamagedEntry{"VhdxOffsetThatWouldWrap", L"base.vhdx",
                     [](Bytes& b) { PutLe(b, kBat, 0xFFFFFFFFFFF00006ull, 8); }, 4096, 38}),
    [](const ::testing::TestParamInfo<DamagedEntry>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::engine::io
