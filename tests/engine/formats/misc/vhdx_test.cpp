// VHDX module: qemu-img's dynamic and fixed disks of several block sizes and with a larger log,
// and disks built from the format's tables for the header, region-table and BAT rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "core/checksums.h"
#include "guest_volume_files.h"
#include "support/byte_build.h"
#include "support/fixtures.h"
#include "support/format_probe.h"
#include "support/split_feed.h"

namespace velmora::test {
namespace vhdx_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kReject;

constexpr std::size_t kMiB = 1 << 20;

const engine::carve::IFormatModule& Vhdx() { return *ModuleNamed("vhdx"); }

const Bytes kBatGuid = {0x66, 0x77, 0xC2, 0x2D, 0x23, 0xF6, 0x00, 0x42, 0x9D, 0x64, 0x11, 0x5E, 0x9B, 0xFD, 0x4A, 0x08};
const Bytes kMetadataGuid = {0x06, 0xA2, 0x7C, 0x8B, 0x90, 0x47, 0x9A, 0x4B,
                             0xB8, 0xFE, 0x57, 0x5F, 0x05, 0x0F, 0x88, 0x6E};
const Bytes kFileParameters = {0x37, 0x67, 0xA1, 0xCA, 0x36, 0xFA, 0x43, 0x4D,
                               0xB3, 0xB6, 0x33, 0xF0, 0xAA, 0x44, 0xE7, 0x6B};
const Bytes kVirtualSize = {0x24, 0x42, 0xA5, 0x2F, 0x1B, 0xCD, 0x76, 0x48,
                            0xB2, 0x11, 0x5D, 0xBE, 0xD8, 0x3B, 0xF4, 0xB8};
const Bytes kSectorSize = {0x1D, 0xBF, 0x41, 0x81, 0x6F, 0xA9, 0x09, 0x47,
                           0xBA, 0x47, 0xF2, 0x33, 0xA8, 0xFA, 0xAB, 0x5F};

void Put(Bytes& f, std::size_t at, const Bytes& b) { std::copy(b.begin(), b.end(), f.begin() + static_cast<std::ptrdiff_t>(at)); }

void Seal(Bytes& f, std::size_t at, std::size_t size) {
    U32(f, at + 4, 0);
    U32(f, at + 4, core::Crc32c(f.data() + at, size));
}

struct RegionEntry {
    Bytes guid;
    std::uint64_t offset;
    std::uint32_t length;
    bool required;
};

// A disk laid out as qemu-img lays it out: log at 1 MiB, metadata at 2 MiB, BAT at 3 MiB, each
// 1 MiB, blocks from 4 MiB on. `bat` lists the BAT entries from the first.
struct Layout {
    std::uint32_t blockSize = 32 * kMiB;
    std::uint32_t sectorSize = 512;
    std::uint64_t virtualSize = 64 * kMiB;
    std::vector<std::uint64_t> bat;
    std::vector<RegionEntry> extraRegions;
    std::uint64_t sequence1 = 1;
    std::uint64_t sequence2 = 2;
    std::uint32_t logLength = kMiB;
};

Bytes Build(const Layout& l, std::size_t total) {
    Bytes f(std::max<std::size_t>(total, 4 * kMiB), 0);  // the BAT region ends at 4 MiB
    Put(f, 0, B("vhdxfile"));
    Put(f, 8, {'t', 0, 'e', 0, 's', 0, 't', 0});
    for (const std::size_t at : {std::size_t{0x10000}, std::size_t{0x20000}}) {
        Put(f, at, B("head"));
        U64(f, at + 8, at == 0x10000 ? l.sequence1 : l.sequence2);
        U16(f, at + 66, 1);
        U32(f, at + 68, l.logLength);
        U64(f, at + 72, kMiB);
        Seal(f, at, 4096);
    }
    std::vector<RegionEntry> regions = {{kBatGuid, 3 * kMiB, static_cast<std::uint32_t>(kMiB), true},
                                        {kMetadataGuid, 2 * kMiB, static_cast<std::uint32_t>(kMiB), true}};
    regions.insert(regions.end(), l.extraRegions.begin(), l.extraRegions.end());
    for (const std::size_t at : {std::size_t{0x30000}, std::size_t{0x40000}}) {
        Put(f, at, B("regi"));
        U32(f, at + 8, static_cast<std::uint32_t>(regions.size()));
        for (std::size_t i = 0; i < regions.size(); ++i) {
            const std::size_t e = at + 16 + 32 * i;
            Put(f, e, regions[i].guid);
            U64(f, e + 16, regions[i].offset);
            U32(f, e + 24, regions[i].length);
            U32(f, e + 28, regions[i].required ? 1 : 0);
        }
        Seal(f, at, 65536);
    }
    const std::size_t m = 2 * kMiB;
    Put(f, m, B("metadata"));
    U16(f, m + 10, 3);
    const Bytes* guids[] = {&kFileParameters, &kVirtualSize, &kSectorSize};
    for (std::size_t i = 0; i < 3; ++i) {
        Put(f, m + 32 + 32 * i, *guids[i]);
        U32(f, m + 32 + 32 * i + 16, static_cast<std::uint32_t>(0x10000 + 8 * i));
        U32(f, m + 32 + 32 * i + 20, i == 2 ? 4 : 8);
    }
    U32(f, m + 0x10000, l.blockSize);
    U64(f, m + 0x10008, l.virtualSize);
    U32(f, m + 0x10010, l.sectorSize);
    for (std::size_t i = 0; i < l.bat.size(); ++i) U64(f, 3 * kMiB + 8 * i, l.bat[i]);
    return f;
}

std::uint64_t Present(std::uint64_t offset, std::uint8_t state = 6) { return offset | state; }

TEST(VhdxHeader, CreatorText) {
    Bytes f = Build(Layout{}, 4 * kMiB);
    engine::carve::HeaderMatch match;
    EXPECT_TRUE(Vhdx().CheckHeader(f.data(), 520, match));
    EXPECT_EQ(match.score, 80);
    EXPECT_FALSE(Vhdx().CheckHeader(f.data(), 519, match));
    Bytes control = f;
    control[10] = 0x07;
    EXPECT_FALSE(Vhdx().CheckHeader(control.data(), 520, match));
    Bytes afterEnd = f;
    afterEnd[40] = 'x';
    EXPECT_FALSE(Vhdx().CheckHeader(afterEnd.data(), 520, match));
    Bytes full = f;
    for (std::size_t k = 0; k < 256; ++k) U16(full, 8 + 2 * k, 'a');
    EXPECT_TRUE(Vhdx().CheckHeader(full.data(), 520, match));
}

TEST(VhdxLength, BuiltDisks) {
    struct Case {
        const char* what;
        Layout layout;
        std::uint64_t length;  // 0: rejected
    };
    Layout blocks;  // 1 MiB blocks: one fully, one partially present
    blocks.blockSize = kMiB;
    blocks.bat = {Present(4 * kMiB), 0, Present(6 * kMiB, 7)};
    Layout state4;
    state4.bat = {Present(4 * kMiB, 4)};
    Layout unknownRequired;
    unknownRequired.extraRegions = {{Bytes(16, 0x11), 5 * kMiB, static_cast<std::uint32_t>(kMiB), true}};
    Layout unknownOptional;
    unknownOptional.extraRegions = {{Bytes(16, 0x11), 5 * kMiB, static_cast<std::uint32_t>(kMiB), false}};
    Layout bigLog;
    bigLog.logLength = 5 * kMiB + 4096;
    const Case cases[] = {
        {"no present blocks, 32 MiB blocks", Layout{}, 4 * kMiB},
        {"present and partially present blocks", blocks, 7 * kMiB},
        {"payload state 4", state4, 0},
        {"log past the regions", bigLog, 7 * kMiB},
        {"unknown required region", unknownRequired, 0},
        {"unknown optional region", unknownOptional, 6 * kMiB},
    };
    for (const Case& c : cases) {
        const std::size_t total = std::max<std::size_t>(c.length, 4 * kMiB) + 4096;
        const Bytes f = Build(c.layout, total);
        const SplitAnswer out = FeedSplit(Vhdx(), f, f.size());
        EXPECT_TRUE(out.header) << c.what;
        if (c.length == 0) {
            EXPECT_EQ(out.result, kReject) << c.what;
            continue;
        }
        EXPECT_EQ(out.result, kComplete) << c.what;
        EXPECT_EQ(out.length, c.length) << c.what;
    }
}

// The log before the metadata and BAT regions, and the blocks after them, are passed over
// unchecked; the region table and the metadata region vouch for all before their ends, and the
// blocks, which no trailer follows, stay unvouched.
TEST(VhdxLength, LogAndBlocksArePassedOverUnchecked) {
    Layout blocks;
    blocks.blockSize = kMiB;
    blocks.bat = {Present(4 * kMiB), 0, Present(6 * kMiB, 7)};
    const Bytes f = Build(blocks, 7 * kMiB + 4096);
    engine::carve::HeaderMatch match;
    ASSERT_TRUE(Vhdx().CheckHeader(f.data(), f.size(), match));
    const auto parser = Vhdx().CreateParser(match);
    struct Step {
        std::uint64_t until;  // fed so far
        std::uint64_t from;
        std::uint64_t stretchUntil;  // 0: none
        std::uint64_t vouched;
    };
    std::uint64_t fed = 0;
    std::uint64_t length = 0;
    for (const Step& s : {Step{0x20000, 0, 0, 0}, Step{kMiB + 5, 0x50000, 2 * kMiB, 0x40000},
                          Step{2 * kMiB + 7, 0, 0, 0x40000}, Step{3 * kMiB + 9, 0, 0, 0x40000},
                          Step{5 * kMiB, 4 * kMiB, 7 * kMiB, 3 * kMiB}}) {
        ASSERT_EQ(parser->Feed(f.data() + fed, s.until - fed, &length), engine::carve::FeedResult::kMore) << s.until;
        fed = s.until;
        const engine::carve::UncheckedStretch u = parser->Unchecked();
        EXPECT_EQ(u.until, s.stretchUntil) << s.until;
        if (s.stretchUntil != 0) {
            EXPECT_EQ(u.from, s.from) << s.until;
        }
        EXPECT_EQ(parser->VouchedUntil(), s.vouched) << s.until;
    }
    ASSERT_EQ(parser->Feed(f.data() + fed, f.size() - fed, &length), kComplete);
    EXPECT_EQ(length, 7 * kMiB);
    EXPECT_EQ(parser->VouchedUntil(), 3 * kMiB);
}

TEST(VhdxLength, SectorBitmapOfTheLastChunkCounts) {
    // 1 MiB blocks and 512-byte sectors: 4,096 payload entries, then one sector-bitmap entry. A
    // disk of 4,097 blocks has two chunks; the second chunk's bitmap entry is entry 8,194.
    Layout l;
    l.blockSize = kMiB;
    l.virtualSize = 4097 * kMiB;
    l.bat.assign(8194, 0);
    l.bat[4097] = Present(5 * kMiB);   // block 4,097 (first of the second chunk)
    l.bat[8193] = Present(20 * kMiB);  // second chunk's sector bitmap, stored last
    const Bytes f = Build(l, 22 * kMiB);
    const SplitAnswer out = FeedSplit(Vhdx(), f, f.size());
    EXPECT_EQ(out.result, kComplete);
    EXPECT_EQ(out.length, 21 * kMiB);
    // A present payload entry past the disk's last block is padding, not a block.
    Layout padding = l;
    padding.bat[8193] = 0;
    padding.bat[4098] = Present(40 * kMiB);
    const Bytes g = Build(padding, 22 * kMiB);
    EXPECT_EQ(FeedSplit(Vhdx(), g, g.size()).length, 6 * kMiB);
}

TEST(VhdxLength, HeaderAndRegionTableCopies) {
    // The second header has the higher sequence number but a broken checksum: the first one's
    // (larger) log counts.
    Layout l;
    l.logLength = 3 * kMiB + 1;
    Bytes f = Build(l, 8 * kMiB);
    U32(f, 0x20000 + 68, kMiB);  // breaks its checksum
    EXPECT_EQ(FeedSplit(Vhdx(), f, f.size()).length, 5 * kMiB);
    // Both headers valid: the higher sequence number wins.
    Bytes g = Build(l, 8 * kMiB);
    U32(g, 0x20000 + 68, kMiB);
    Seal(g, 0x20000, 4096);
    EXPECT_EQ(FeedSplit(Vhdx(), g, g.size()).length, 4 * kMiB);
    // First region table broken: the second copy is read.
    Layout extra;
    extra.extraRegions = {{Bytes(16, 0x22), 9 * kMiB, static_cast<std::uint32_t>(kMiB), false}};
    Bytes h = Build(extra, 12 * kMiB);
    U64(h, 0x30000 + 16 + 32 * 2 + 16, 20 * kMiB);  // first copy no longer matches its checksum
    EXPECT_EQ(FeedSplit(Vhdx(), h, h.size()).length, 10 * kMiB);
    h[0x40000 + 100] ^= 1;  // both copies broken
    EXPECT_EQ(FeedSplit(Vhdx(), h, h.size()).result, kReject);
}

// qemu-img's dynamic disks of a FAT volume holding a JPEG (one FAT16 volume; a FAT32 partition
// behind an MBR): the JPEG, where the volume's directory names a file of its length, is the disk's
// own, however the chunks fall; a file a sector off, a byte longer or shorter, or in a disk whose
// guest holds no FAT volume, only may be.
TEST(VhdxBlocks, AFileTheGuestsVolumeNamesIsTheDisksOwn) {
    ExpectTheGuestsFilesAreTheDisksOwn(Vhdx(), {L"vdisk_carve/fat16_jpeg.vhdx", L"vdisk_carve/fat32_part_jpeg.vhdx"},
                                       L"vdisk_carve/vhdx_1m.vhdx", 8 * kMiB);
}

TEST(VhdxFixtures, ToolMadeDisks) {
    for (const wchar_t* name : {L"vdisk_carve/vhdx_1m.vhdx", L"vdisk_carve/vhdx_8m.vhdx", L"vdisk_carve/vhdx_32m.vhdx",
                                L"vdisk_carve/vhdx_log.vhdx", L"vdisk_carve/vhdx_fixed.vhdx",
                                L"vdisk/q_vhdx_dynamic_2m.vhdx", L"vdisk_diff/base.vhdx", L"vdisk_diff/child.vhdx",
                                L"vdisk_diff/4k_child.vhdx"}) {
        const std::string what(name, name + std::wcslen(name));
        const Bytes disk = ReadFixture(name);
        if (disk.empty()) VELMORA_SKIP_OR_FAIL("virtual-disk fixtures missing (tests/fixtures/make_all.sh)");
        const SplitAnswer out = FeedSplit(Vhdx(), disk, disk.size());
        ASSERT_TRUE(out.header) << what;
        ASSERT_EQ(out.result, kComplete) << what;
        // qemu-img may leave zeros past the last structure; the carved length must keep every
        // non-zero byte, end on a MiB and be no longer than the file.
        EXPECT_EQ(out.length % kMiB, 0u);
        ASSERT_LE(out.length, disk.size());
        EXPECT_TRUE(std::all_of(disk.begin() + static_cast<std::ptrdiff_t>(out.length), disk.end(),
                                [](std::uint8_t b) { return b == 0; }));
        const Bytes kept(disk.begin(), disk.begin() + static_cast<std::ptrdiff_t>(out.length));
        // The same answer in odd and random chunk sizes (1-byte feeding of megabytes is too slow).
        for (const std::uint64_t step : {std::uint64_t{4099}, std::uint64_t{0}}) {
            const SplitAnswer split = FeedSplit(Vhdx(), kept, step, 7, 70000);
            EXPECT_EQ(split.result, kComplete);
            EXPECT_EQ(split.length, out.length);
        }
        for (const std::size_t cut : {kept.size() / 2, kept.size() - 1}) {
            const Bytes part(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(cut));
            const SplitAnswer partial = FeedSplit(Vhdx(), part, 1 << 20);
            EXPECT_NE(partial.result, kComplete);
            EXPECT_EQ(partial.length, 0u);
        }
        Bytes damaged = kept;
        damaged[0x30000 + 4] ^= 1;
        damaged[0x40000 + 4] ^= 1;
        EXPECT_EQ(FeedSplit(Vhdx(), damaged, 1 << 20).result, kReject);
    }
}

}  // namespace
}  // namespace velmora::test
