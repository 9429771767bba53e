// VMDK module: qemu-img's monolithic sparse (also compat6), stream-optimized, flat and split
// disks, and extents built from the format's tables for the directory, table and marker rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "guest_volume_files.h"
#include "support/byte_build.h"
#include "support/fixtures.h"
#include "support/format_probe.h"
#include "support/split_feed.h"

namespace velmora::test {
namespace vmdk_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kReject;

const engine::carve::IFormatModule& Vmdk() { return *ModuleNamed("vmdk"); }

constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};

struct Header {
    std::uint32_t flags = 3;
    std::uint64_t capacity = 65536;  // 32 MiB: four tables of 256 entries of 64-sector grains
    std::uint64_t grain = 64;
    std::uint32_t perTable = 256;  // two sectors per table
    std::uint64_t directory = 2;
    std::uint64_t overhead = 16;
};

Bytes Extent(const Header& h, std::size_t total) {
    Bytes f(total, 0);
    std::memcpy(f.data(), "KDMV", 4);
    U32(f, 4, 1);
    U32(f, 8, h.flags);
    U64(f, 12, h.capacity);
    U64(f, 20, h.grain);
    U32(f, 44, h.perTable);
    U64(f, 56, h.directory);
    U64(f, 64, h.overhead);
    const std::uint8_t lineEnds[4] = {0x0A, 0x20, 0x0D, 0x0A};
    std::memcpy(f.data() + 73, lineEnds, 4);
    return f;
}

// Monolithic sparse: directory at sector 2, tables at the given sectors, grains as listed.
Bytes Sparse(const std::vector<std::uint32_t>& directory, const std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>& tables,
             std::size_t total) {
    Bytes f = Extent(Header{}, total);
    for (std::size_t k = 0; k < directory.size(); ++k) U32(f, 2 * 512 + 4 * k, directory[k]);
    for (const auto& [sector, grains] : tables) {
        for (std::size_t k = 0; k < grains.size(); ++k) U32(f, sector * 512 + 4 * k, grains[k]);
    }
    return f;
}

void Marker(Bytes& f, std::uint64_t value, std::uint32_t size, std::uint32_t type = 0) {
    const std::size_t at = f.size();
    const std::size_t span = size != 0 ? (size + 12 + 511) / 512 * 512 : 512 + value * 512;
    f.resize(at + span, 0);
    U64(f, at, value);
    U32(f, at + 8, size);
    if (size == 0) U32(f, at + 12, type);
    for (std::size_t k = at + 12; size != 0 && k < at + 12 + size; ++k) f[k] = static_cast<std::uint8_t>(k * 7 + 1);
}

TEST(VmdkSparse, BuiltExtents) {
    struct Case {
        const char* what;
        Bytes file;
        std::uint64_t length;  // 0: rejected
    };
    const Case cases[] = {
        {"no allocated grain", Sparse({3, 0}, {}, 16 * 512 + 4096), 16 * 512},
        {"last grain counts", Sparse({3, 0}, {{3, {16, 0, 80, 1}}}, 200 * 512), (80 + 64) * 512},
        {"a zero grain (1) is ignored", Sparse({3}, {{3, {1, 16}}}, 200 * 512), 80 * 512},
        {"two entries naming one table", Sparse({3, 3}, {{3, {16, 80}}}, 200 * 512), 144 * 512},
        {"tables closer than a table", Sparse({3, 4}, {{3, {16}}}, 200 * 512), 0},
        {"table past the overhead", Sparse({3, 20}, {{3, {16}}}, 200 * 512), 0},
        {"grain inside the overhead", Sparse({3}, {{3, {15}}}, 200 * 512), 0},
    };
    for (const Case& c : cases) {
        const SplitAnswer out = FeedSplit(Vmdk(), c.file, c.file.size());
        EXPECT_TRUE(out.header) << c.what;
        EXPECT_EQ(out.match.score, 95) << c.what;
        if (c.length == 0) {
            EXPECT_EQ(out.result, kReject) << c.what;
            continue;
        }
        EXPECT_EQ(out.result, kComplete) << c.what;
        EXPECT_EQ(out.length, c.length) << c.what;
        EXPECT_EQ(SplitMismatch(Vmdk(), c.file), "") << c.what;
    }
}

// A monolithic sparse extent is read only where its grain directory and tables lie; what lies
// between them and the grains up to the extent's end are passed over unchecked, with nothing after
// the last grain to vouch for them.
TEST(VmdkSparse, GrainsArePassedOverUnchecked) {
    const Bytes f = Sparse({3, 0}, {{3, {16, 0, 80, 1}}}, 200 * 512);
    engine::carve::HeaderMatch match;
    ASSERT_TRUE(Vmdk().CheckHeader(f.data(), f.size(), match));
    const auto parser = Vmdk().CreateParser(match);
    struct Step {
        std::uint64_t until;
        std::uint64_t from;
        std::uint64_t stretchUntil;  // 0: none
    };
    std::uint64_t fed = 0;
    std::uint64_t length = 0;
    for (const Step& s : {Step{600, 512, 1024}, Step{1100, 1040, 1536}, Step{1600, 0, 0}, Step{3000, 2560, 144 * 512}}) {
        ASSERT_EQ(parser->Feed(f.data() + fed, s.until - fed, &length), engine::carve::FeedResult::kMore) << s.until;
        fed = s.until;
        const engine::carve::UncheckedStretch u = parser->Unchecked();
        EXPECT_EQ(u.until, s.stretchUntil) << s.until;
        if (s.stretchUntil != 0) {
            EXPECT_EQ(u.from, s.from) << s.until;
        }
    }
    ASSERT_EQ(parser->Feed(f.data() + fed, f.size() - fed, &length), kComplete);
    EXPECT_EQ(length, 144u * 512);
    EXPECT_EQ(parser->VouchedUntil(), 0u);
}

// A stream-optimized extent's grains are deflated and passed over, as its samples, on the size
// their markers state; the next grain marker that reads as one vouches for all before it, as not
// cut there, and a whole file found inside a grain's data was written over it. qemu-img's extent
// of a disk of text and noise, a grain's data around 128 KiB.
TEST(VmdkStream, DeflatedGrainsAreSamplesThatHoldNoFile) {
    using engine::carve::Holding;
    const auto image = engine::carve::FormatCategory::image;
    const Bytes f = ReadFixture(L"data_overwritten/vmdk_stream.vmdk");
    if (f.empty()) VELMORA_SKIP_OR_FAIL("data_overwritten/vmdk_stream.vmdk missing (tests/fixtures/make_all.sh)");
    engine::carve::HeaderMatch match;
    ASSERT_TRUE(Vmdk().CheckHeader(f.data(), f.size(), match));
    const auto parser = Vmdk().CreateParser(match);
    std::uint64_t length = 0;
    ASSERT_EQ(parser->Feed(f.data(), 131072, &length), engine::carve::FeedResult::kMore);
    const engine::carve::UncheckedStretch u = parser->Unchecked();
    EXPECT_TRUE(u.samples);
    EXPECT_LT(u.from, 131072u);
    EXPECT_GT(u.until, 131072u + 15000);
    const std::uint64_t vouched = parser->VouchedUntil();
    EXPECT_GT(vouched, 0u);
    EXPECT_LT(vouched, u.from);
    ASSERT_EQ(parser->Feed(f.data() + 131072, f.size() - 131072, &length), kComplete);
    EXPECT_GT(parser->VouchedUntil(), 131072u + 15000);
    EXPECT_EQ(parser->Holds(131072, 15000, image), Holding::no);
    EXPECT_EQ(parser->Holds(1024, 512, image), Holding::maybe);  // the overhead
}

// qemu-img's sparse disks of a FAT volume holding a JPEG (one FAT16 volume; a FAT32 partition
// behind an MBR): the JPEG, where the volume's directory names a file of its length, is the disk's
// own, however the chunks fall; a file a sector off, a byte longer or shorter, or in a disk whose
// guest holds no FAT volume, only may be.
TEST(VmdkSparse, AFileTheGuestsVolumeNamesIsTheDisksOwn) {
    ExpectTheGuestsFilesAreTheDisksOwn(Vmdk(), {L"vdisk_carve/fat16_jpeg.vmdk", L"vdisk_carve/fat32_part_jpeg.vmdk"},
                                       L"vdisk_carve/vmdk_sparse.vmdk", 65536);
}

TEST(VmdkHeader, Rules) {
    const Bytes good = Extent(Header{}, 1024);
    struct Case {
        const char* what;
        std::size_t at;
        std::uint64_t value;
        int width;
    };
    for (const Case c : {Case{"version 4", 4, 4, 4}, Case{"capacity 0", 12, 0, 8}, Case{"grain 4", 20, 4, 8},
                         Case{"grain not a power of two", 20, 96, 8}, Case{"tables of 8192", 44, 8192, 4},
                         Case{"directory 0", 56, 0, 8}, Case{"directory past the overhead", 56, 16, 8},
                         Case{"overhead 0", 64, 0, 8}, Case{"compression 2", 77, 2, 2}, Case{"line ends", 74, 0, 1}}) {
        Bytes f = good;
        for (int k = 0; k < c.width; ++k) f[c.at + k] = static_cast<std::uint8_t>(c.value >> (8 * k));
        engine::carve::HeaderMatch match;
        EXPECT_FALSE(Vmdk().CheckHeader(f.data(), f.size(), match)) << c.what;
    }
    engine::carve::HeaderMatch match;
    EXPECT_TRUE(Vmdk().CheckHeader(good.data(), good.size(), match));
    EXPECT_FALSE(Vmdk().CheckHeader(good.data(), 511, match));
}

TEST(VmdkStream, MarkersToTheEndOfStream) {
    Header h;
    h.flags = 0x30003;
    h.directory = kAllOnes;
    h.overhead = 2;
    Bytes f = Extent(h, 1024);
    Marker(f, 0, 3000);
    Marker(f, 64, 600);
    Marker(f, 1, 0, 1);  // grain table
    Marker(f, 1, 0, 2);  // grain directory
    Marker(f, 1, 0, 3);  // footer
    Marker(f, 0, 0, 0);  // end of stream
    const std::uint64_t length = f.size();
    Bytes noise = Random(5000, 4);
    f.insert(f.end(), noise.begin(), noise.end());
    const SplitAnswer out = FeedSplit(Vmdk(), f, f.size());
    EXPECT_EQ(out.result, kComplete);
    EXPECT_EQ(out.length, length);
    EXPECT_EQ(SplitMismatch(Vmdk(), f), "");

    struct Damage {
        const char* what;
        std::size_t at;
        std::uint8_t value;
    };
    for (const Damage d : {Damage{"grain past the capacity", 1024 + 3, 0x40}, Damage{"metadata type 4", 5120 + 12, 4},
                           Damage{"too large a grain", 1024 + 10, 0x20}}) {
        Bytes bad = f;
        bad[d.at] = d.value;
        EXPECT_EQ(FeedSplit(Vmdk(), bad, bad.size()).result, kReject) << d.what;
    }
    const Bytes cut(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(length - 1));
    EXPECT_EQ(FeedSplit(Vmdk(), cut, cut.size()).length, 0u);
}

// Extents that keep their directory and tables in the overhead and close with no markers end
// right after the furthest listed grain, whatever follows; metadata markers after it are walked.
TEST(VmdkStream, DirectoryInTheOverheadEndsAfterTheFurthestGrain) {
    Header h;
    h.flags = 0x30003;
    h.directory = 2;
    h.overhead = 16;
    Bytes f = Extent(h, 16 * 512);
    U32(f, 2 * 512, 3);
    Marker(f, 0, 3000);   // sector 16
    Marker(f, 64, 700);   // sector 22
    U32(f, 3 * 512, 16);
    U32(f, 3 * 512 + 4, 22);
    const std::uint64_t length = f.size();
    for (const std::uint32_t seed : {1u, 2u, 3u}) {
        Bytes after = f;
        const Bytes noise = Random(4096, seed);
        after.insert(after.end(), noise.begin(), noise.end());
        const SplitAnswer out = FeedSplit(Vmdk(), after, after.size());
        EXPECT_EQ(out.result, kComplete) << seed;
        EXPECT_EQ(out.length, length) << seed;
        EXPECT_EQ(SplitMismatch(Vmdk(), after), "") << seed;
    }
    Bytes zeros = f;
    zeros.resize(zeros.size() + 8192, 0);
    EXPECT_EQ(FeedSplit(Vmdk(), zeros, 1000).length, length);
    // The stream ends right there: kept.
    EXPECT_EQ(FeedSplit(Vmdk(), f, 777).length, length);

    Bytes closed = f;
    Marker(closed, 1, 0, 1);
    Marker(closed, 1, 0, 3);
    Marker(closed, 0, 0, 0);
    const std::uint64_t closedLength = closed.size();
    closed.resize(closed.size() + 2048, 0xEE);
    const SplitAnswer out = FeedSplit(Vmdk(), closed, closed.size());
    EXPECT_EQ(out.result, kComplete);
    EXPECT_EQ(out.length, closedLength);
}

TEST(VmdkDescriptorFile, EndsWhereTheTextStops) {
    const std::string head = "# Disk DescriptorFile\nversion=1\n";
    struct Case {
        const char* what;
        std::string text;
        std::uint64_t length;  // 0: rejected
        std::uint8_t score;
    };
    const std::string line = "RW 8192 SPARSE \"disk-s001.vmdk\"\n";
    std::string long300 = head + "createType=\"twoGbMaxExtentSparse\"\n";
    while (long300.size() < 300) long300 += "#";
    long300.resize(300);
    const Case cases[] = {
        {"300 text bytes", long300, 300, 45},
        {"fewer than 64 text bytes", head + "createType=\"a\"", 0, 45},
        {"RW without createType", head + line + std::string(40, '#'), head.size() + line.size() + 40, 45},
    };
    for (const Case& c : cases) {
        Bytes f = B(c.text);
        f.resize(f.size() + 700, 0);
        const SplitAnswer out = FeedSplit(Vmdk(), f, f.size());
        EXPECT_TRUE(out.header) << c.what;
        EXPECT_EQ(out.match.score, c.score) << c.what;
        if (c.length == 0) {
            EXPECT_EQ(out.result, kReject) << c.what;
            continue;
        }
        EXPECT_EQ(out.result, kComplete) << c.what;
        EXPECT_EQ(out.length, c.length) << c.what;
        EXPECT_EQ(out.endConfidence, engine::carve::EndConfidence::kApproximate) << c.what;
        EXPECT_EQ(SplitMismatch(Vmdk(), f), "") << c.what;
    }
    engine::carve::HeaderMatch match;
    const Bytes neither = B(head + "nothing else here");
    EXPECT_FALSE(Vmdk().CheckHeader(neither.data(), neither.size(), match));
}

TEST(VmdkFixtures, QemuDisks) {
    struct Case {
        const wchar_t* file;
        bool carved;
    };
    for (const Case c : {Case{L"vdisk_carve/vmdk_sparse.vmdk", true}, Case{L"vdisk_carve/vmdk_compat6.vmdk", true},
                         Case{L"vdisk_carve/vmdk_stream.vmdk", true}, Case{L"vdisk_carve/vmdk_2gb-s001.vmdk", true},
                         Case{L"vdisk_carve/vmdk_flat.vmdk", true}, Case{L"vdisk_carve/vmdk_2gb.vmdk", true},
                         Case{L"vdisk_carve/vmdk_flat-flat.vmdk", false}}) {
        const Bytes disk = ReadFixture(c.file);
        if (disk.empty()) VELMORA_SKIP_OR_FAIL("vdisk_carve fixtures missing (tests/fixtures/gen/vdisk_carve.sh)");
        const SplitAnswer out = FeedSplit(Vmdk(), disk, disk.size());
        EXPECT_EQ(out.header, c.carved);
        if (!c.carved) continue;
        ASSERT_EQ(out.result, kComplete);
        ASSERT_LE(out.length, disk.size());
        // Past the end only qemu-img's zero padding may follow.
        EXPECT_TRUE(std::all_of(disk.begin() + static_cast<std::ptrdiff_t>(out.length), disk.end(),
                                [](std::uint8_t b) { return b == 0; }));
        const Bytes kept(disk.begin(), disk.begin() + static_cast<std::ptrdiff_t>(out.length));
        Bytes noisy = kept;
        // Random data after an extent; zeros after a descriptor, whose text would run on.
        const Bytes noise = out.length >= 4096 ? Random(4096, 9) : Bytes(4096, 0);
        noisy.insert(noisy.end(), noise.begin(), noise.end());
        const SplitAnswer split = FeedSplit(Vmdk(), noisy, 0, 5, 5000);
        EXPECT_EQ(split.result, kComplete);
        EXPECT_EQ(split.length, out.length);
        if (out.length < 4096) continue;  // descriptors keep the text they saw
        for (const std::size_t cut : {kept.size() / 2, kept.size() - 1}) {
            const Bytes part(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(cut));
            const SplitAnswer partial = FeedSplit(Vmdk(), part, 4096);
            EXPECT_NE(partial.result, kComplete);
            EXPECT_EQ(partial.length, 0u);
        }
    }
}

}  // namespace
}  // namespace velmora::test
