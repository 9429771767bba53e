// 7z module: archives made by 7z end exactly at the end of their next header; handmade start
// headers cover the field bounds, the empty archive and the caller's limit.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "archive_probe.h"
#include "core/checksums.h"
#include "engine/base/byte_view.h"
#include "engine/formats/archive/seven_zip/seven_zip_start_header.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"

namespace velmora::test {
namespace seven_zip_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kMore;
using engine::carve::FeedResult::kReject;
using engine::formats::CheckSevenZipStartHeader;
using engine::formats::SevenZipStartHeader;

const engine::carve::IFormatModule& SevenZip() { return *ModuleNamed("7z"); }

// A start header followed by `packed` bytes of packed data and the next header.
Bytes Archive(std::uint64_t packed, const Bytes& nextHeader, std::uint8_t minor = 4, std::uint32_t crcXor = 0,
              std::uint64_t statedOffset = ~0ull, std::uint64_t statedSize = ~0ull) {
    Bytes b = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0, minor};
    AppendU32(b, 0);
    AppendU64(b, statedOffset == ~0ull ? packed : statedOffset);
    AppendU64(b, statedSize == ~0ull ? nextHeader.size() : statedSize);
    AppendU32(b, (nextHeader.empty() ? 0 : core::Crc32(nextHeader.data(), nextHeader.size(), 0)) ^ crcXor);
    const std::uint32_t crc = core::Crc32(b.data() + 12, 20, 0);
    for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    b.resize(b.size() + packed, 0x5A);
    b.insert(b.end(), nextHeader.begin(), nextHeader.end());
    return b;
}

TEST(SevenZip, ToolMadeArchivesEndAtTheirNextHeader) {
    for (const char* file : {"lzma2.7z", "stored.7z", "plain_header.7z", "encrypted_header.7z", "bzip2.7z", "empty.7z"}) {
        SCOPED_TRACE(file);
        const Bytes bytes = ReadFixture(L"7z/" + platform::Utf8ToWide(file));
        if (bytes.empty()) VELMORA_SKIP_OR_FAIL("fixture 7z/" + std::string(file) + " missing (tests/fixtures/make_all.sh)");
        Bytes withTail = bytes;
        Append(withTail, "another file follows");
        const ParseOutcome o = ParseWhole(SevenZip(), withTail);
        EXPECT_TRUE(o.header);
        EXPECT_EQ(o.match.size, bytes.size());
        ASSERT_EQ(o.result, kComplete) << Summary(o);
        EXPECT_EQ(o.length, bytes.size());
        ExpectSplitsAgree(SevenZip(), withTail, file);

        const ParseOutcome cut = ParseWhole(SevenZip(), Truncated(bytes, 1), 3);
        EXPECT_NE(cut.result, kComplete);
        EXPECT_EQ(cut.length, 0u);
        if (bytes.size() > 32) {
            // Packed data is never read; the next header's CRC catches its own damage.
            EXPECT_EQ(ParseWhole(SevenZip(), Flipped(bytes, 40)).result, kComplete);
            EXPECT_EQ(ParseWhole(SevenZip(), Flipped(bytes, bytes.size() - 2)).result, kReject);
        }
    }
}

TEST(SevenZip, StartHeaderTable) {
    struct Case {
        const char* label;
        Bytes bytes;
        bool header;
        std::uint8_t score;
        std::uint8_t result;
    };
    const Bytes plain = {1, 4, 6, 0, 9, 0};
    Bytes badStartCrc = Archive(10, plain);
    badStartCrc[8] ^= 1;
    Bytes major1 = Archive(10, plain);
    major1[6] = 1;
    const std::vector<Case> cases = {
        {"empty archive", Archive(0, {}), true, 98, kComplete},
        {"plain next header", Archive(100, plain), true, 98, kComplete},
        {"encoded next header", Archive(100, {23, 6, 0, 0}), true, 98, kComplete},
        {"next header starting with 0", Archive(100, {0, 6, 0, 0}), false, 0, kReject},
        {"next header starting with 2", Archive(100, {2, 6, 0, 0}), false, 0, kReject},
        {"minor version 9", Archive(10, plain, 9), true, 90, kComplete},
        {"minor version 10", Archive(10, plain, 10), false, 0, kReject},
        {"minor version 1", Archive(10, plain, 1), true, 90, kComplete},
        {"start header CRC", badStartCrc, false, 0, kReject},
        {"major version 1", major1, false, 0, kReject},
        {"wrong next header CRC", Archive(10, plain, 4, 1), true, 98, kReject},
        {"empty with an offset", Archive(0, {}, 4, 0, 5, 0), false, 0, kReject},
        {"empty with a CRC", Archive(0, {}, 4, 1), false, 0, kReject},
        {"next header of 1 GiB + 1", Archive(0, plain, 4, 0, 0, 0x40000001), false, 0, kReject},
        {"beyond 64 GiB", Archive(0, plain, 4, 0, (64ull << 30) - 32 - 5, 6), false, 0, kReject},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ParseOutcome o = ParseWhole(SevenZip(), c.bytes);
        EXPECT_EQ(o.header, c.header);
        if (c.header) {
            EXPECT_EQ(o.match.score, c.score);
        }
        EXPECT_EQ(o.result, c.result) << Summary(o);
        if (c.result == kComplete) {
            EXPECT_EQ(o.length, c.bytes.size());
        }
        ExpectSplitsAgree(SevenZip(), c.bytes, c.label);
    }
}

TEST(SevenZip, CallersLimitBoundsTheArchiveWithoutWrapping) {
    const Bytes bytes = Archive(0, {1}, 4, 0, 0x100000000ull - 33, 1);
    SevenZipStartHeader header;
    EXPECT_TRUE(CheckSevenZipStartHeader(bytes.data(), bytes.size(), 0x100000000ull, header));
    EXPECT_EQ(header.ArchiveLength(), 0x100000000ull);
    EXPECT_FALSE(CheckSevenZipStartHeader(bytes.data(), bytes.size(), 0x100000000ull - 1, header));
    // Offsets near the top of the range must not wrap past any limit, all ones included.
    const Bytes huge = Archive(0, {1}, 4, 0, ~0ull - 40, 1);
    EXPECT_FALSE(CheckSevenZipStartHeader(huge.data(), huge.size(), ~0ull - 20, header));
    EXPECT_TRUE(CheckSevenZipStartHeader(huge.data(), huge.size(), ~0ull, header));
    EXPECT_FALSE(CheckSevenZipStartHeader(huge.data(), huge.size(), 31, header));
    EXPECT_FALSE(CheckSevenZipStartHeader(bytes.data(), 31, ~0ull, header));
}

// The packed data is passed over unchecked on the length the start header states; the next
// header's CRC then proves it the archive's own.
TEST(SevenZip, PackedDataIsPassedOverUntilTheNextHeaderVouchesForIt) {
    const Bytes next = {1, 4, 6, 0, 0, 0};
    const Bytes bytes = Archive(5000, next);
    const ParseOutcome inside = ParseWhole(SevenZip(), Truncated(bytes, bytes.size() - 3000), 3);
    ASSERT_EQ(inside.result, kMore);
    const engine::carve::UncheckedStretch u = inside.parser->Unchecked();
    EXPECT_EQ(u.from, 32u);
    EXPECT_EQ(u.until, 5032u);
    EXPECT_TRUE(u.exact);
    EXPECT_TRUE(u.samples);
    EXPECT_EQ(inside.parser->VouchedUntil(), 0u);
    const ParseOutcome whole = ParseWhole(SevenZip(), bytes, 5);
    ASSERT_EQ(whole.result, kComplete);
    EXPECT_EQ(whole.parser->VouchedUntil(), bytes.size());
    const ParseOutcome wrong = ParseWhole(SevenZip(), Archive(5000, next, 4, 1));
    ASSERT_EQ(wrong.result, kReject);
    EXPECT_EQ(wrong.parser->VouchedUntil(), 0u);
}

// Once whole, the archive's header says what its packed streams hold: a file inside one that its
// coders compress or encrypt was written over it; a stored stream, or one whose coders an
// encrypted header hides, may hold one as it was stored. The answer is the same from a clone taken
// while the coded header was passing.
TEST(SevenZip, ItsHeaderTellsWhichPackedStreamsHoldNoFile) {
    using engine::carve::Holding;
    struct Case {
        const char* fixture;
        std::uint64_t offset;
        Holding holding;
    };
    const std::vector<Case> cases = {
        {"data_overwritten/7z_lzma2.7z", 128 * 1024, Holding::no},
        {"data_overwritten/7z_lzma.7z", 128 * 1024, Holding::no},
        {"data_overwritten/7z_bzip2.7z", 128 * 1024, Holding::no},
        {"data_overwritten/7z_ppmd.7z", 128 * 1024, Holding::no},
        {"data_overwritten/7z_deflate.7z", 128 * 1024, Holding::no},
        {"data_overwritten/7z_aes.7z", 128 * 1024, Holding::no},
        {"7z/lzma2.7z", 40, Holding::no},
        {"7z/plain_header.7z", 40, Holding::no},
        {"7z/bzip2.7z", 40, Holding::no},
        {"data_overwritten/7z_stored_jpeg.7z", 4096, Holding::maybe},
        {"7z/stored.7z", 40, Holding::maybe},
        {"7z/encrypted_header.7z", 40, Holding::maybe},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const Bytes bytes = ReadFixture(platform::Utf8ToWide(c.fixture));
        if (bytes.empty()) VELMORA_SKIP_OR_FAIL(std::string(c.fixture) + " missing (tests/fixtures/make_all.sh)");
        const ParseOutcome o = ParseWhole(SevenZip(), bytes, 7);
        ASSERT_EQ(o.result, kComplete) << Summary(o);
        EXPECT_EQ(o.parser->Holds(c.offset, 15000, engine::carve::FormatCategory::image), c.holding);
        // Cloned with all but the last bytes of the packed streams passed, and fed the rest.
        const std::uint64_t next = 32 + engine::ByteView(bytes.data(), bytes.size()).LoadU64Le(12);
        const ParseOutcome part = ParseWhole(SevenZip(), Bytes(bytes.begin(), bytes.begin() + (next - 100)), 9);
        ASSERT_EQ(part.result, kMore);
        const std::unique_ptr<engine::carve::IFormatParser> clone = part.parser->Clone();
        std::uint64_t length = 0;
        ASSERT_EQ(clone->Feed(bytes.data() + next - 100, bytes.size() - (next - 100), &length), kComplete);
        EXPECT_EQ(clone->Holds(c.offset, 15000, engine::carve::FormatCategory::image), c.holding);
    }
}

TEST(SevenZip, CloneContinuesFromTheSamePlace) {
    const Bytes bytes = Archive(5000, {1, 4, 6, 0, 9, 0, 7, 7, 7});
    ExpectClonesComplete(SevenZip(), bytes, {5, 32, 100, 5032, 5035});
}

}  // namespace
}  // namespace velmora::test
