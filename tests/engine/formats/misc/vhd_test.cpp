// VHD module: qemu-img's dynamic and fixed disks, and dynamic and differencing disks built from
// the format's tables where the edge lies in a field qemu-img never writes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/byte_build.h"
#include "support/fixtures.h"
#include "support/format_probe.h"
#include "support/split_feed.h"

namespace velmora::test {
namespace vhd_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kReject;

// Builds virtual disks from their tables and checks where the VHD module puts their end. Dynamic
// lays out a footer copy, the dynamic header, the block table and the trailing footer, with Footer
// and Checksum sealing each structure. The tests then move blocks and parent locators about, since
// the trailing footer is expected behind the last of them. Further tests follow what the parser
// reports while it passes over blocks, how the header check copes with a short window, and how
// disks made by real tools fare.
const engine::carve::IFormatModule& Vhd() { return *ModuleNamed("vhd"); }

// VHD fields are big-endian, so the high half goes to the lower offset.
void Be64(Bytes& b, std::size_t at, std::uint64_t v) {
    Be32(b, at, static_cast<std::uint32_t>(v >> 32));
    Be32(b, at + 4, static_cast<std::uint32_t>(v));
}

// The VHD checksum is the complement of the byte sum, taken with its own field at zero, so that
// field is cleared first. It has to run after the last change to the structure. The field offset
// counts from the start of the structure, not of the file.
void Checksum(Bytes& b, std::size_t start, std::size_t size, std::size_t field) {
    std::uint32_t sum = 0;
    Be32(b, start + field, 0);
    for (std::size_t k = 0; k < size; ++k) sum += b[start + k];
    Be32(b, start + field, ~sum);
}

// Type 3 is a dynamic disk and 4 a differencing one. Fields not written here keep what the buffer
// holds, and the buffer must already reach 512 bytes past the given offset.
void Footer(Bytes& b, std::size_t at, std::uint32_t type = 3) {
    std::memcpy(b.data() + at, "conectix", 8);
    Be32(b, at + 8, 2);
    Be32(b, at + 12, 0x00010000);
    Be64(b, at + 16, 512);
    Be32(b, at + 60, type);
    Checksum(b, at, 512, 64);
}

struct Locator {
    std::uint32_t space;
    std::uint32_t length;
    std::uint64_t offset;
};

// A dynamic (or, with locators, differencing) disk with its table at 1,536 and the footer at
// the end the format demands.
Bytes Dynamic(std::vector<std::uint32_t> entries, std::uint32_t blockSize, std::uint64_t end,
              const std::vector<Locator>& locators = {}) {
    // The end is where the trailing footer starts, so the file is 512 bytes longer. The caller has
    // to place it behind the table, blocks and locators.
    Bytes f(end + 512, 0);
    const std::uint32_t type = locators.empty() ? 3 : 4;
    Footer(f, 0, type);
    std::memcpy(f.data() + 512, "cxsparse", 8);
    // All ones mean that no further structure follows the dynamic header.
    Be64(f, 520, ~std::uint64_t{0});
    Be64(f, 528, 1536);
    Be32(f, 536, 0x00010000);
    Be32(f, 540, static_cast<std::uint32_t>(entries.size()));
    Be32(f, 544, blockSize);
    for (std::size_t i = 0; i < locators.size(); ++i) {
        // The locator entries start 576 bytes into the dynamic header and take 24 bytes each. The
        // format has room for eight, all covered by the header checksum below.
        const std::size_t at = 512 + 576 + 24 * i;
        Be32(f, at, 0x57327275);  // "W2ru"
        Be32(f, at + 4, locators[i].space);
        Be32(f, at + 8, locators[i].length);
        Be64(f, at + 16, locators[i].offset);
    }
    Checksum(f, 512, 1024, 36);
    for (std::size_t i = 0; i < entries.size(); ++i) Be32(f, 1536 + 4 * i, entries[i]);
    Footer(f, end, type);
    f[end + 16] = 0xFF;  // the trailing footer's data offset is not checked
    // Sealed again because the byte just changed is part of the sum; otherwise the disk would fail
    // on its checksum and not show that the offset is ignored.
    Checksum(f, end, 512, 64);
    return f;
}

TEST(VhdLength, BuiltDisks) {
    constexpr std::uint32_t kFree = 0xFFFFFFFFu;
    struct Case {
        const char* what;
        Bytes file;
        std::uint64_t length;  // 0: rejected
    };
    Bytes badFooter = Dynamic({kFree, kFree, kFree, kFree}, 0x200000, 2048);
    // One flipped bit in a byte that no builder field uses, so only the checksum can tell.
    badFooter[2048 + 100] ^= 1;
    Bytes badHeader = Dynamic({kFree}, 0x200000, 2048);
    badHeader[512 + 100] ^= 1;
    // A 2 MiB block takes 2,097,152 bytes of data and a 512-byte sector bitmap, 2,097,664 in all
    // or 4,097 sectors. A block at sector 4 starts at 2,048 and ends at 2,099,712; the footer
    // brings the length to 2,100,224. Sector 3 is offset 1,536, the table itself. Both locators at
    // 3,072 reserve 1,024 bytes, one written as bytes and one as two sectors, and so give the same
    // length.
    const Case cases[] = {
        {"four free entries", Dynamic({kFree, kFree, kFree, kFree}, 0x200000, 2048), 2560},
        {"one 2 MiB block at sector 4", Dynamic({4, kFree, kFree, kFree}, 0x200000, 2048 + 2097664), 2100224},
        {"the later of two blocks counts", Dynamic({4 + 4097, 4, kFree, kFree}, 0x200000, 2048 + 2 * 2097664),
         2048 + 2 * 2097664 + 512},
        {"block inside the table", Dynamic({3, kFree, kFree, kFree}, 0x200000, 2048), 0},
        {"block ending past 2 TiB", Dynamic({0xFFFFFFF0u}, 0x200000, 2048), 0},
        {"trailing footer with a wrong checksum", badFooter, 0},
        {"dynamic header with a wrong checksum", badHeader, 0},
        // Differencing disks keep the parent's path behind the table; the footer follows it.
        {"locator space in bytes", Dynamic({kFree}, 0x200000, 4096, {{1024, 80, 3072}}), 4608},
        {"locator space in sectors", Dynamic({kFree}, 0x200000, 4096, {{2, 80, 3072}}), 4608},
        {"locator before a block", Dynamic({8}, 0x200000, 4096 + 2097664, {{512, 80, 2048}}), 4096 + 2097664 + 512},
        {"locator past 2 TiB", Dynamic({kFree}, 0x200000, 4096, {{512, 80, 0x20000000000ull}}), 0},
    };
    for (const Case& c : cases) {
        const SplitAnswer out = FeedSplit(Vhd(), c.file, c.file.size());
        if (c.length == 0) {
            // Rejected disks need only not complete; whether the header check or the parser stops
            // them is left open.
            EXPECT_FALSE(out.result == kComplete) << c.what;
            continue;
        }
        EXPECT_TRUE(out.header) << c.what;
        EXPECT_EQ(out.match.score, 98) << c.what;
        EXPECT_EQ(out.result, kComplete) << c.what;
        EXPECT_EQ(out.length, c.length) << c.what;
        EXPECT_EQ(SplitMismatch(Vhd(), c.file), "") << c.what;
    }
}

// A dynamic disk's blocks are passed over unchecked up to the footer, which, its cookie and
// checksum where the table says, proves the whole disk its own.
TEST(VhdLength, BlocksArePassedOverUntilTheFooterVouchesForThem) {
    const Bytes file = Dynamic({4 + 4097, 4, 0xFFFFFFFFu, 0xFFFFFFFFu}, 0x200000, 2048 + 2 * 2097664);
    engine::carve::HeaderMatch match;
    ASSERT_TRUE(Vhd().CheckHeader(file.data(), file.size(), match));
    const auto parser = Vhd().CreateParser(match);
    std::uint64_t length = 0;
    // 100,000 bytes reach past the table into the first block on disk, but far from the footer.
    ASSERT_EQ(parser->Feed(file.data(), 100000, &length), engine::carve::FeedResult::kMore);
    const engine::carve::UncheckedStretch u = parser->Unchecked();
    // The unchecked stretch starts right behind the four table entries of 4 bytes, at 1,552, and
    // runs up to the trailing footer.
    EXPECT_EQ(u.from, 1536u + 16);
    EXPECT_EQ(u.until, 2048u + 2 * 2097664);
    // Until the footer has been read nothing is vouched for; once it matches, the whole file is,
    // blocks included.
    EXPECT_EQ(parser->VouchedUntil(), 0u);
    ASSERT_EQ(parser->Feed(file.data() + 100000, file.size() - 100000, &length), kComplete);
    EXPECT_EQ(parser->VouchedUntil(), file.size());
}

TEST(VhdHeader, WindowOfOnly1024Bytes) {
    Bytes file = Dynamic({0xFFFFFFFFu}, 0x200000, 2048);
    engine::carve::HeaderMatch match;
    // 1,024 bytes hold the leading footer but only half of the dynamic header, whose checksum
    // covers 1,024 bytes by itself.
    EXPECT_TRUE(Vhd().CheckHeader(file.data(), 1024, match));
    EXPECT_EQ(match.score, 98);
    // The parser still checks the dynamic header it never saw at the check.
    file[512] = 'X';
    // The damaged cookie lies inside this window and the check still passes, so the header is
    // judged only when it is there in full. The parser then rejects it, as does the check with the
    // whole file.
    EXPECT_TRUE(Vhd().CheckHeader(file.data(), 1024, match));
    auto parser = Vhd().CreateParser(match);
    std::uint64_t length = 0;
    EXPECT_EQ(parser->Feed(file.data(), file.size(), &length), kReject);
    EXPECT_FALSE(Vhd().CheckHeader(file.data(), file.size(), match));
    // One byte short of a whole footer.
    EXPECT_FALSE(Vhd().CheckHeader(file.data(), 511, match));
}

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

TEST(VhdFixtures, ToolMadeDisks) {
    struct Case {
        const wchar_t* file;
        bool carved;
    };
    // Beside qemu-img's disks, the differencing chains of the virtual-disk reader's fixtures:
    // their parent locators lie behind the block table.
    for (const Case c : {Case{L"vdisk_carve/vpc_dynamic.vhd", true}, Case{L"vdisk_carve/vpc_fixed.vhd", false},
                         Case{L"vdisk/q_vpc_dynamic.vhd", true}, Case{L"vdisk_diff/base.vhd", true},
                         Case{L"vdisk_diff/child.vhd", true}, Case{L"vdisk_diff/abs_posix.vhd", true},
                         Case{L"vdisk_diff/byname.vhd", true}}) {
        const Bytes disk = ReadFixture(c.file);
        if (disk.empty()) VELMORA_SKIP_OR_FAIL("virtual-disk fixtures missing (tests/fixtures/make_all.sh)");
        const SplitAnswer out = FeedSplit(Vhd(), disk, disk.size());
        // A fixed disk has its footer only at the end, so nothing at its start marks it and the
        // header check must refuse it.
        EXPECT_EQ(out.header, c.carved) << Narrow(c.file);
        if (!c.carved) continue;
        EXPECT_EQ(out.result, kComplete) << Narrow(c.file);
        EXPECT_EQ(out.length, disk.size()) << Narrow(c.file);
        EXPECT_EQ(SplitMismatch(Vhd(), disk), "");
        // Cut copies keep nothing; a damaged trailing footer rejects.
        for (const std::size_t cut : {disk.size() / 2, disk.size() - 1}) {
            const Bytes part(disk.begin(), disk.begin() + static_cast<std::ptrdiff_t>(cut));
            const SplitAnswer partial = FeedSplit(Vhd(), part, 65536);
            // A cut disk lacks all or part of its trailing footer. Even one missing byte must
            // leave the length at 0.
            EXPECT_NE(partial.result, kComplete) << cut;
            EXPECT_EQ(partial.length, 0u) << cut;
        }
        Bytes damaged = disk;
        // This is the first byte of the trailing footer's cookie. The leading copy stays intact,
        // so the rejection has to come from the end of the disk.
        damaged[damaged.size() - 512] = 'X';
        EXPECT_EQ(FeedSplit(Vhd(), damaged, 65536).result, kReject);
    }
}

}  // namespace
}  // namespace velmora::test
