// Gzip module: tool-made files end exactly after their last member; handmade members (stored
// DEFLATE blocks, so every header field can be chosen) cover the header rules and scores.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/checksums.h"
#include "support/fixtures.h"
#include "support/format_probe.h"

namespace velmora::test {
namespace gzip_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kMore;
using engine::carve::FeedResult::kReject;
using Bytes = std::vector<std::uint8_t>;

// Checks gzip recognition from two sides: CheckHeader, which scores a first window of bytes and
// derives a file name and extension, and the parser, which must find where the gzip data stops.
// Handmade input starts as a Member, is turned into bytes by Build and is joined to other bytes by
// Cat. It then goes either to CheckHeader directly or through ParseWhole, whose outcome holds the
// match, the result, the length and the parser. The clone test calls Feed itself, because it has
// to stop partway and copy the parser there.
const engine::carve::IFormatModule& Gzip() { return *ModuleNamed("gz"); }

// Lowest byte first, as gzip stores its trailer fields: 10 becomes 0A 00 00 00.
void U32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The defaults build a valid member of 33 bytes: 10 of header, 5 of block header, 10 of data and 8
// of trailer. Name, comment, extra and goodHeaderCrc take effect only when their bit is set in
// flags (8, 16, 4 and 2), so a test has to set both.
struct Member {
    std::uint8_t flags = 0;
    std::uint8_t xfl = 0;
    std::uint8_t os = 3;
    std::string name;
    std::string comment;
    Bytes extra;
    std::string data = "hello gzip";
    bool goodHeaderCrc = true;
    std::int64_t sizeDelta = 0;  // added to ISIZE
};

// The optional fields have to be appended in this order (extra, name, comment, header CRC),
// because a gzip reader finds each one only by walking over those before it.
Bytes Build(const Member& m) {
    Bytes b = {0x1F, 0x8B, 8, m.flags, 0, 0, 0, 0, m.xfl, m.os};
    if ((m.flags & 4) != 0) {
        b.push_back(static_cast<std::uint8_t>(m.extra.size()));
        b.push_back(static_cast<std::uint8_t>(m.extra.size() >> 8));
        b.insert(b.end(), m.extra.begin(), m.extra.end());
    }
    if ((m.flags & 8) != 0) {
        b.insert(b.end(), m.name.begin(), m.name.end());
        b.push_back(0);
    }
    if ((m.flags & 16) != 0) {
        b.insert(b.end(), m.comment.begin(), m.comment.end());
        b.push_back(0);
    }
    if ((m.flags & 2) != 0) {
        // The header CRC is the low 16 bits of the CRC-32 over the header bytes written so far, so
        // this must come after the other optional fields. Flipping bit 0 makes it wrong without
        // changing the layout.
        const std::uint32_t crc = core::Crc32(b.data(), b.size(), 0) ^ (m.goodHeaderCrc ? 0 : 1);
        b.push_back(static_cast<std::uint8_t>(crc));
        b.push_back(static_cast<std::uint8_t>(crc >> 8));
    }
    // A stored block's length has 16 bits, so data must stay at or below 65,535 bytes.
    const auto n = static_cast<std::uint16_t>(m.data.size());
    // The 1 marks the final block, of type stored. The length follows, then its complement: 10
    // bytes of data give 0A 00 F5 FF.
    b.insert(b.end(), {1, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                       static_cast<std::uint8_t>(~n), static_cast<std::uint8_t>(~n >> 8)});
    b.insert(b.end(), m.data.begin(), m.data.end());
    U32(b, core::Crc32(m.data.data(), m.data.size(), 0));
    // Only the size field shifts; the data CRC before it stays right, so a nonzero sizeDelta tests
    // the size check alone.
    U32(b, static_cast<std::uint32_t>(static_cast<std::int64_t>(m.data.size()) + m.sizeDelta));
    return b;
}

Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(GzipSamples, EndAfterTheLastMemberWithTheirNames) {
    struct Case {
        const char* file;
        const wchar_t* name;
        const char* extension;
    };
    for (const Case c : {Case{"g_noname.gz", L"", ""}, Case{"g_named.gz", L"notes.txt", ""},
                         Case{"g_two.gz", L"part1.txt", ""}, Case{"g_tgz.gz", L"", "tgz"},
                         Case{"g_tarname.gz", L"site.tar", ""}, Case{"g_site.gz", L"site", "tgz"}}) {
        const Bytes file = CarveSample(c.file);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("carve samples missing (tests/fixtures/gen/carve_images.py)");
        for (const std::uint32_t seed : {0u, 4u}) {
            Bytes withTail = file;
            // The tail repeats the first magic byte, so after the last member the parser sees a
            // possible start that fails at the second byte. The length must still exclude it.
            withTail.resize(file.size() + 1000, 0x1F);
            const ParseOutcome out = ParseWhole(Gzip(), withTail, seed);
            EXPECT_TRUE(out.header) << c.file;
            EXPECT_GE(out.match.score, 60) << c.file;
            EXPECT_EQ(out.result, kComplete) << c.file;
            EXPECT_EQ(out.length, file.size()) << c.file;
            EXPECT_EQ(out.match.name, c.name) << c.file;
            EXPECT_EQ(out.match.extension, c.extension) << c.file;
        }
    }
}

// A clone decodes on with its own decoder and checksum: the original and two clones, fed the rest
// of the file in turns, each complete with the whole length; a clone whose output reached the
// original's checksum (or the other way round) would fail the members' CRC.
TEST(GzipSamples, ClonesContinueIndependently) {
    const Bytes file = CarveSample("g_two.gz");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("carve samples missing (tests/fixtures/gen/carve_images.py)");
    engine::carve::HeaderMatch match;
    Bytes rest = file;
    rest.push_back(0x00);  // not a member header: the file ends after its last member
    // The last cut leaves nine bytes: the final byte of compressed data and the eight-byte
    // trailer.
    for (const std::size_t cut : {std::size_t{40}, file.size() / 3, file.size() / 2, file.size() - 9}) {
        std::vector<std::unique_ptr<engine::carve::IFormatParser>> parsers;
        parsers.push_back(Gzip().CreateParser(match));
        std::uint64_t length = 0;
        ASSERT_EQ(parsers[0]->Feed(file.data(), cut, &length), kMore) << cut;
        parsers.push_back(parsers[0]->Clone());
        ASSERT_NE(parsers[1], nullptr);
        // A clone of a clone, so copied state has to survive being copied again.
        parsers.push_back(parsers[1]->Clone());
        std::vector<std::size_t> at(parsers.size(), cut);
        std::vector<std::uint8_t> result(parsers.size(), kMore);
        // The slowest parser advances 97 bytes a step, 6,208 in 64 steps. A sample reaching
        // further past the first cut would still be at kMore when the results are compared.
        for (std::size_t step = 0; step < 64; ++step) {
            for (std::size_t p = 0; p < parsers.size(); ++p) {
                if (result[p] != kMore || at[p] == rest.size()) continue;
                // Pieces of 97, 128 and 159 bytes keep the three parsers at different positions,
                // so decoder state shared between them would show.
                const std::size_t n = std::min<std::size_t>(rest.size() - at[p], 97 + 31 * p);
                length = 0;
                result[p] = parsers[p]->Feed(rest.data() + at[p], n, &length);
                at[p] += n;
                if (result[p] == kComplete) {
                    // The length counts from the start of the file, not from the cut where the
                    // clone was made.
                    EXPECT_EQ(length, file.size()) << cut << ", parser " << p;
                }
            }
        }
        for (std::size_t p = 0; p < parsers.size(); ++p) EXPECT_EQ(result[p], kComplete) << cut << ", parser " << p;
    }
}

TEST(GzipMembers, EndRules) {
    const Bytes a = Build({});
    const Bytes b = Build({.data = "second member"});
    struct Case {
        const char* what;
        Bytes bytes;
        std::uint8_t result;
        std::uint64_t length;
    };
    // With a at 33 bytes and b at 36, the first case ends at 69. A bad second member does not
    // spoil the first: the end falls back to 33. With a bad first member nothing is verified,
    // hence the rejection.
    const std::vector<Case> cases = {
        {"two members, then another byte", Cat(Cat(a, b), {0x00, 1, 2}), kComplete, a.size() + b.size()},
        {"a byte that is not 1F after a member", Cat(a, {0x20}), kComplete, a.size()},
        {"1F 8B 08 then a flag byte of 32", Cat(a, {0x1F, 0x8B, 0x08, 0x20}), kComplete, a.size()},
        {"first member's size wrong", Build({.sizeDelta = 1}), kReject, 0},
        {"second member's size wrong", Cat(Cat(a, Build({.sizeDelta = -1})), {0}), kComplete, a.size()},
        {"header CRC wrong", Build({.flags = 2, .goodHeaderCrc = false}), kReject, 0},
        {"every optional field", Build({.flags = 2 | 4 | 8 | 16, .name = "n", .comment = "c", .extra = {1, 2, 3}}),
         kMore, 0},
    };
    for (const Case& c : cases) {
        const ParseOutcome out = ParseWhole(Gzip(), c.bytes, 0);
        if (c.result == kMore) {
            EXPECT_EQ(out.length, c.bytes.size()) << c.what;  // Finish keeps the verified member
            continue;
        }
        EXPECT_EQ(out.result, c.result) << c.what;
        if (c.result == kComplete) {
            EXPECT_EQ(out.length, c.length) << c.what;
        }
        // A rejecting parser must also report where the data broke.
        if (c.result == kReject) {
            EXPECT_NE(out.parser->BreakOffset(), engine::carve::kNoBreakOffset) << c.what;
        }
    }
}

TEST(GzipHeader, Scores) {
    struct Case {
        const char* what;
        Member m;
        std::size_t window;  // 0: the whole member
        int score;           // -1: refused
    };
    Member longData;
    // Built without flags, 15 bytes precede the data, so windows of 2100, 400 and 100 expose 2085,
    // 385 and 85 data bytes, one for each score band.
    longData.data = std::string(3000, 'x');
    // The odd XFL and OS values together cost 20 points: 98 drops to 78, and the 60 of a short cut
    // stream drops to 40.
    const std::vector<Case> cases = {
        {"whole member with trailer", {}, 0, 98},
        {"header CRC verified, trailer inside", {.flags = 2}, 0, 98},
        {"header CRC verified, stream cut", {.flags = 2, .data = std::string(3000, 'x')}, 500, 95},
        {"stream cut, 2048 or more bytes", longData, 2100, 88},
        {"stream cut, 256 to 2047 bytes", longData, 400, 75},
        {"stream cut, fewer than 256", longData, 100, 60},
        {"XFL 1 and OS 20", {.xfl = 1, .os = 20}, 0, 78},
        {"penalties never below 40", {.xfl = 1, .os = 20, .data = std::string(3000, 'x')}, 60, 40},
        {"trailer CRC wrong", {.sizeDelta = 5}, 0, -1},
        // A fragmented file: what decoded before the damage still makes a candidate for repair.
        {"trailer wrong after 2048 good bytes", {.data = std::string(3000, 'x'), .sizeDelta = 5}, 0, 60},
        {"header CRC wrong", {.flags = 2, .goodHeaderCrc = false}, 0, -1},
        {"name byte 7", {.flags = 8, .name = "a\x07"}, 0, -1},
    };
    for (const Case& c : cases) {
        const Bytes b = Build(c.m);
        engine::carve::HeaderMatch match;
        const bool ok = Gzip().CheckHeader(b.data(), c.window == 0 ? b.size() : c.window, match);
        EXPECT_EQ(ok, c.score >= 0) << c.what;
        if (ok) {
            EXPECT_EQ(match.score, c.score) << c.what;
        }
    }
    // The first DEFLATE block of the reserved type 3.
    Bytes reserved = Build({});
    // Offset 10 is the first byte after a header without optional fields. 0x07 has the final bit
    // set and both type bits set.
    reserved[10] = 0x07;
    engine::carve::HeaderMatch match;
    EXPECT_FALSE(Gzip().CheckHeader(reserved.data(), reserved.size(), match));
}

TEST(GzipHeader, StoredNameRules) {
    Bytes tar(512, 0);
    const std::string magic = "ustar";
    // Tar keeps its "ustar" mark at offset 257 of the 512-byte header block, which is what makes
    // the unpacked data look like a tar.
    std::copy(magic.begin(), magic.end(), tar.begin() + 257);
    const std::string tarText(tar.begin(), tar.end());
    struct Case {
        std::string name;
        std::string data;
        const wchar_t* expectName;
        const char* extension;
    };
    // Folders are dropped at either slash, and dots and spaces at the end are trimmed. Tar content
    // gives the extension tgz unless the stored name already ends in .tar, in upper or lower case.
    for (const Case& c : {Case{"backup/site.tar", tarText, L"site.tar", ""}, Case{"site", tarText, L"site", "tgz"},
                          Case{"C:\\dir\\notes. . ", "text", L"notes", ""}, Case{"SITE.TAR", tarText, L"SITE.TAR", ""}}) {
        const Bytes b = Build({.flags = 8, .name = c.name, .data = c.data});
        engine::carve::HeaderMatch match;
        ASSERT_TRUE(Gzip().CheckHeader(b.data(), b.size(), match)) << c.name;
        EXPECT_EQ(match.name, c.expectName) << c.name;
        EXPECT_EQ(match.extension, c.extension) << c.name;
    }
}

}  // namespace
}  // namespace velmora::test
