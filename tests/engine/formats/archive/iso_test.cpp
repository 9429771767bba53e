// ISO 9660 module: xorriso and genisoimage images end at their announced size and are named
// after their volume (the Joliet identifier when there is one); patched descriptors cover block
// sizes, the size check and the descriptor-set bounds.
#include <gtest/gtest.h>

#include <string>

#include "archive_probe.h"
#include "platform/unicode/utf.h"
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

}  // namespace
}  // namespace velmora::test
