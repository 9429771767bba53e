// ISO 9660 module: xorriso and genisoimage images end at their announced size and are named
// after their volume (the Joliet identifier when there is one); patched descriptors cover block
// sizes, the size check and the descriptor-set bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "archive_probe.h"
#include "platform/unicode/utf.h"
#include "support/byte_build.h"
#include "support/fixtures.h"

namespace velmora::test {
namespace iso_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kMore;
using engine::carve::FeedResult::kReject;

const engine::carve::IFormatModule& Iso() { return *ModuleNamed("iso"); }

constexpr std::size_t kPvd = 32768;

void BothEndian32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        b[at + 7 - i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}
void BothEndian16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
    b[at + 2] = static_cast<std::uint8_t>(v >> 8);
    b[at + 3] = static_cast<std::uint8_t>(v);
}

TEST(Iso9660, ToolMadeImagesEndAtTheirSize) {
    struct Case {
        const char* file;
        const wchar_t* name;
    };
    for (const Case c : {Case{"plain.iso", L"HOLIDAY_2024"}, Case{"joliet.iso", L"HOLIDAY_2024"}, Case{"udf.iso", L"Backup Disc"}}) {
        SCOPED_TRACE(c.file);
        const Bytes bytes = ReadFixture(L"iso/" + platform::Utf8ToWide(c.file));
        if (bytes.empty()) VELMORA_SKIP_OR_FAIL("fixture iso/" + std::string(c.file) + " missing (tests/fixtures/make_all.sh)");
        Bytes withTail = bytes;
        Append(withTail, "next file");
        const ParseOutcome o = ParseWhole(Iso(), withTail);
        EXPECT_TRUE(o.header);
        EXPECT_EQ(o.match.size, bytes.size());
        EXPECT_EQ(o.match.score, 95);
        ASSERT_EQ(o.result, kComplete) << Summary(o);
        EXPECT_EQ(o.length, bytes.size());
        EXPECT_EQ(o.match.name, c.name);
        ExpectSplitsAgree(Iso(), withTail, c.file);

        const ParseOutcome cut = ParseWhole(Iso(), Truncated(bytes, 1), 6);
        EXPECT_EQ(cut.result, kMore);
        EXPECT_EQ(cut.length, 0u);
        EXPECT_EQ(cut.parser->SalvageLength(), (bytes.size() - 1) / 2048 * 2048);
        // Damage in the descriptor set rejects the image; the data after it is not read.
        const ParseOutcome damaged = ParseWhole(Iso(), Flipped(bytes, kPvd + 2048 + 2));
        EXPECT_EQ(damaged.result, kReject);
        EXPECT_EQ(damaged.parser->SalvageLength(), kPvd + 2048);
        EXPECT_EQ(ParseWhole(Iso(), Flipped(bytes, bytes.size() - 5000)).result, kComplete);
    }
}

TEST(Iso9660, BlockSizesAndDescriptorRules) {
    const Bytes base = ReadFixture(L"iso/joliet.iso");
    if (base.empty()) VELMORA_SKIP_OR_FAIL("fixture iso/joliet.iso missing");
    const std::uint32_t blocks = static_cast<std::uint32_t>(base.size() / 2048);
    struct Case {
        const char* label;
        std::uint16_t blockSize;
        std::uint64_t blockCount;  // 0: keep the image size
        bool header;
    };
    for (const Case& c : {Case{"512", 512, 0, true}, Case{"1024", 1024, 0, true}, Case{"1536", 1536, 0, false},
                          Case{"4096", 4096, 0, false}, Case{"under 36 KiB", 2048, 17, false},
                          Case{"36 KiB exactly", 2048, 18, true}}) {
        SCOPED_TRACE(c.label);
        Bytes b = base;
        BothEndian16(b, kPvd + 128, c.blockSize);
        const std::uint64_t count = c.blockCount != 0 ? c.blockCount : std::uint64_t{blocks} * 2048 / c.blockSize;
        BothEndian32(b, kPvd + 80, static_cast<std::uint32_t>(count));
        BothEndian32(b, kPvd + 158, 0);
        engine::carve::HeaderMatch match;
        EXPECT_EQ(Iso().CheckHeader(b.data(), 34816, match), c.header);
        if (c.header) {
            const ParseOutcome o = ParseWhole(Iso(), b);
            EXPECT_EQ(o.result, kComplete) << Summary(o);
            EXPECT_EQ(o.length, count * c.blockSize);
        }
    }
    // Little- and big-endian copies that differ.
    Bytes mixed = base;
    mixed[kPvd + 80 + 7] ^= 1;
    engine::carve::HeaderMatch match;
    EXPECT_FALSE(Iso().CheckHeader(mixed.data(), mixed.size(), match));
    // A parser told another total rejects at the primary descriptor.
    const auto parser = Iso().CreateParser(engine::carve::HeaderMatch{base.size() + 2048});
    std::uint64_t length = 0;
    EXPECT_EQ(parser->Feed(base.data(), base.size(), &length), kReject);
}

TEST(Iso9660, DescriptorSetOf64SectorsAndJolietNames) {
    const Bytes base = ReadFixture(L"iso/joliet.iso");
    if (base.size() < 36864) VELMORA_SKIP_OR_FAIL("fixture iso/joliet.iso missing");
    // Sectors 17 to 80 hold the rest of the set: unknown descriptors (type 3), then maybe the
    // terminator as the 64th sector.
    Bytes b(kPvd + 80 * 2048 + 2048, 0);
    std::copy_n(base.begin(), kPvd + 2048, b.begin());
    for (std::size_t s = 17; s < 16 + 64; ++s) {
        b[s * 2048] = 3;
        std::copy_n("CD001\x01", 6, b.begin() + static_cast<std::ptrdiff_t>(s * 2048 + 1));
    }
    b[(16 + 63) * 2048] = 255;
    const std::uint32_t blocks = static_cast<std::uint32_t>(b.size() / 2048);
    BothEndian32(b, kPvd + 80, blocks);
    ParseOutcome o = ParseWhole(Iso(), b);
    EXPECT_EQ(o.result, kComplete) << Summary(o);
    b[(16 + 63) * 2048] = 3;
    o = ParseWhole(Iso(), b);
    EXPECT_EQ(o.result, kReject) << Summary(o);

    // An empty Joliet identifier leaves the primary one.
    Bytes emptyJoliet = base;
    for (std::size_t i = 0; i < 32; i += 2) {
        emptyJoliet[kPvd + 2048 + 40 + i] = 0;
        emptyJoliet[kPvd + 2048 + 40 + i + 1] = ' ';
    }
    o = ParseWhole(Iso(), emptyJoliet);
    ASSERT_EQ(o.result, kComplete);
    EXPECT_EQ(o.match.name, L"HOLIDAY_2024");
}

// Past its descriptors an image's directories are read where the records before them put them;
// each that holds vouches for all before it, and the file data behind them is passed over
// unchecked up to the last sector. A file found whole inside is the image's own where a record
// names exactly its extent (xorriso's plain.iso: the root at block 18, DOCS at 20, README.TXT of
// 6,500 bytes at 33, NOISE.BIN of 90,000 at 37), otherwise the image may hold it. A UDF anchor at
// the last sector (genisoimage's udf.iso) vouches for the whole image.
TEST(Iso9660, DirectoriesVouchAndNameTheFilesTheyHold) {
    using engine::carve::FormatCategory;
    using engine::carve::Holding;
    const Bytes plain = ReadFixture(L"iso/plain.iso");
    const Bytes udf = ReadFixture(L"iso/udf.iso");
    if (plain.empty() || udf.empty()) VELMORA_SKIP_OR_FAIL("fixtures iso/plain.iso, iso/udf.iso missing");
    const ParseOutcome early = ParseWhole(Iso(), Truncated(plain, plain.size() - 60000), 3);
    ASSERT_EQ(early.result, kMore);
    EXPECT_EQ(early.parser->VouchedUntil(), 21u * 2048);
    const engine::carve::UncheckedStretch u = early.parser->Unchecked();
    EXPECT_EQ(u.from, 21u * 2048);
    EXPECT_EQ(u.until, plain.size() - 2048);
    EXPECT_TRUE(u.exact);
    const ParseOutcome inSystemArea = ParseWhole(Iso(), Truncated(plain, plain.size() - 1000));
    EXPECT_EQ(inSystemArea.parser->Unchecked().until, 32768u);

    const ParseOutcome whole = ParseWhole(Iso(), plain, 5);
    ASSERT_EQ(whole.result, kComplete);
    EXPECT_EQ(whole.parser->VouchedUntil(), 21u * 2048);
    EXPECT_EQ(whole.parser->Holds(33 * 2048, 6500, FormatCategory::document), Holding::yes);
    EXPECT_EQ(whole.parser->Holds(37 * 2048, 90000, FormatCategory::other), Holding::yes);
    EXPECT_EQ(whole.parser->Holds(37 * 2048, 4096, FormatCategory::image), Holding::maybe);
    EXPECT_EQ(whole.parser->Holds(37 * 2048 + 4096, 8192, FormatCategory::image), Holding::maybe);

    const ParseOutcome anchored = ParseWhole(Iso(), udf, 7);
    ASSERT_EQ(anchored.result, kComplete);
    EXPECT_EQ(anchored.parser->VouchedUntil(), udf.size());
    Bytes noAnchor = udf;
    noAnchor[udf.size() - 2048 + 20] ^= 1;  // inside the anchor, under its CRC
    const ParseOutcome unanchored = ParseWhole(Iso(), noAnchor);
    ASSERT_EQ(unanchored.result, kComplete);
    EXPECT_LT(unanchored.parser->VouchedUntil(), udf.size() - 2048);

    // A directory sector that does not hold (its "." record spoiled) ends the walk: nothing past
    // the descriptors is vouched for, and no file is named.
    Bytes spoiled = plain;
    spoiled[18 * 2048 + 2] ^= 1;
    const ParseOutcome broken = ParseWhole(Iso(), spoiled);
    ASSERT_EQ(broken.result, kComplete);
    EXPECT_EQ(broken.parser->VouchedUntil(), 18u * 2048);
    EXPECT_EQ(broken.parser->Holds(33 * 2048, 6500, FormatCategory::document), Holding::maybe);
}

// A descriptor or directory sector holds only with the zeros its rules put behind its fields: one
// cut among them, another file's bytes behind, is no sector of the image. Cut in its descriptor set
// the image is refused, a partial file keeping the descriptors before that sector; cut in a
// directory it ends before that sector, marked damaged (xorriso's plain.iso: the terminator at
// sector 17, the root directory at 18; joliet.iso: the Joliet descriptor at 17).
TEST(Iso9660, ASectorCutAmongItsBytesIsNoneOfTheImages) {
    const Bytes plain = ReadFixture(L"iso/plain.iso");
    const Bytes joliet = ReadFixture(L"iso/joliet.iso");
    if (plain.empty() || joliet.empty()) VELMORA_SKIP_OR_FAIL("fixtures iso/plain.iso, iso/joliet.iso missing");
    const auto cutAt = [](Bytes b, std::uint64_t at) {
        const Bytes foreign = Random(b.size() - at, 5);
        std::copy(foreign.begin(), foreign.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
        return b;
    };
    for (const Bytes* image : {&plain, &joliet}) {
        const ParseOutcome o = ParseWhole(Iso(), cutAt(*image, 17 * 2048 + 512), 700);
        EXPECT_EQ(o.result, kReject) << Summary(o);
        EXPECT_EQ(o.parser->SalvageLength(), 17u * 2048);
    }
    const ParseOutcome o = ParseWhole(Iso(), cutAt(plain, 18 * 2048 + 1536), 700);
    ASSERT_EQ(o.result, kComplete) << Summary(o);
    EXPECT_EQ(o.length, 18u * 2048);
    EXPECT_TRUE(o.parser->SuspectsForeignData());
    EXPECT_EQ(o.parser->BreakOffset(), 18u * 2048);
    EXPECT_LE(o.parser->VouchedUntil(), 18u * 2048);
}

}  // namespace
}  // namespace velmora::test
