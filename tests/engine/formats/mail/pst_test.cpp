// Outlook data file module: headers built from the PST layout (no free tool writes PST or OST),
// ANSI and Unicode, pst and ost, with CRCs right and wrong; then fields changed one at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/checksums.h"
#include "platform/unicode/utf.h"
#include "support/byte_build.h"
#include "support/fixtures.h"
#include "support/format_probe.h"
#include "support/split_feed.h"

namespace velmora::test {
namespace pst_test {

using engine::carve::FeedResult::kComplete;

const engine::carve::IFormatModule& Pst() { return *ModuleNamed("pst"); }

// The bytes past the header are passed over unchecked up to each allocation-map page (at 0x4400 and
// every 0x3E000 bytes after), whose trailer and CRC are checked: one that holds vouches for all
// before it. The data blocks of these files are encoded (and at most 8,176 bytes each): no whole file
// of another kind is the store's own, least of all past a map page that failed.
TEST(PstModule, AllocationMapsVouchForWhatLiesBefore) {
    const Bytes fixture = ReadFixture(L"mail/pst/unicode.pst");
    if (fixture.empty()) VELMORA_SKIP_OR_FAIL("pst fixtures missing (tests/fixtures/gen/mail_pst.py)");
    Bytes file = fixture;
    const std::size_t map = 0x4400;
    std::fill(file.begin() + map, file.begin() + map + 496, 0xFF);
    file[map + 496] = 0x84;
    file[map + 497] = 0x84;
    U32(file, map + 500, ~core::Crc32(file.data() + map, 496, 0xFFFFFFFFu));
    // The header itself is checked.
    const ParseOutcome header = ParseInSteps(Pst(), Bytes(file.begin(), file.begin() + 300), 100);
    ASSERT_TRUE(header.parser);
    EXPECT_EQ(header.parser->Unchecked().until, 0u);
    const Bytes head(file.begin(), file.begin() + 6000);
    const ParseOutcome early = ParseInSteps(Pst(), head, 1000);
    ASSERT_TRUE(early.parser);
    const engine::carve::UncheckedStretch before = early.parser->Unchecked();
    EXPECT_EQ(before.from, 512u);
    EXPECT_EQ(before.until, map);
    EXPECT_TRUE(before.exact);

    const ParseOutcome out = ParseInSteps(Pst(), Cat(file, Random(100, 4)), 1000);
    ASSERT_EQ(out.result, kComplete);
    EXPECT_EQ(out.length, file.size());
    EXPECT_EQ(out.parser->VouchedUntil(), map + 512);
    EXPECT_EQ(out.parser->Holds(24576, 3000, engine::carve::FormatCategory::image), engine::carve::Holding::no);

    const ParseOutcome foreign = ParseInSteps(Pst(), Cat(fixture, Random(100, 4)), 1000);
    ASSERT_EQ(foreign.result, kComplete);
    EXPECT_EQ(foreign.length, fixture.size());
    EXPECT_EQ(foreign.parser->VouchedUntil(), 0u);
}

TEST(PstModule, FixturesAreSizedByTheirEndOfFileOffset) {
    struct Case {
        const char* file;
        int score;
        const char* extension;
    };
    for (const Case c : {Case{"ansi.pst", 98, ""}, Case{"unicode.pst", 98, ""}, Case{"unicode4k.ost", 98, "ost"},
                         Case{"plaincrc.pst", 98, ""}, Case{"badcrc.pst", 75, ""}, Case{"badfull.pst", 75, ""}}) {
        const Bytes file = ReadFixture(L"mail/pst/" + platform::Utf8ToWide(c.file));
        if (file.empty()) VELMORA_SKIP_OR_FAIL("pst fixtures missing (tests/fixtures/gen/mail_pst.py)");
        Bytes followed = file;
        followed.resize(file.size() + 4096, 0x77);
        const SplitAnswer out = FeedSplit(Pst(), followed, followed.size());
        EXPECT_TRUE(out.header) << c.file;
        EXPECT_EQ(out.match.score, c.score) << c.file;
        EXPECT_EQ(out.match.size, file.size()) << c.file;
        EXPECT_EQ(out.match.extension, c.extension) << c.file;
        EXPECT_EQ(out.result, kComplete) << c.file;
        EXPECT_EQ(out.length, file.size()) << c.file;
        EXPECT_EQ(SplitMismatch(Pst(), followed), "") << c.file;
        const Bytes shortCut(file.begin(), file.end() - 1);
        EXPECT_EQ(FeedSplit(Pst(), shortCut, 4096).length, 0u) << c.file;
    }
}

// A Unicode header (version 23) stating an end of 0x8000, CRCs in the PST form.
Bytes Unicode(std::uint16_t version = 23) {
    Bytes h = Random(0x8000, 5);
    h[0] = '!', h[1] = 'B', h[2] = 'D', h[3] = 'N';
    h[8] = 'S', h[9] = 'M';
    U16(h, 10, version);
    U16(h, 12, 19);
    h[14] = h[15] = 1;
    U64(h, 184, 0x8000);
    h[248] = 1;
    h[512] = 0x80;
    h[513] = 1;
    return h;
}

void SignUnicode(Bytes& h) {
    U32(h, 4, ~core::Crc32(h.data() + 8, 471, 0xFFFFFFFFu));
    U32(h, 524, ~core::Crc32(h.data() + 8, 516, 0xFFFFFFFFu));
}

// A store whose allocation maps hold shows its own structure: one that then fails where the store
// places it (another file's bytes, or zeros, over a store cut short) marks the store as holding
// foreign data from the last map that held. Stores whose maps never held (written without them)
// prove nothing either way.
TEST(PstModule, AMapFailingAfterOnesThatHeldMarksForeignData) {
    constexpr std::size_t kFirst = 0x4400;
    constexpr std::size_t kSecond = kFirst + 0x3E000;
    constexpr std::size_t kEnd = kSecond + 0x1000;
    const auto validMap = [](Bytes& file, std::size_t at) {
        file[at + 496] = 0x84;
        file[at + 497] = 0x84;
        U32(file, at + 500, ~core::Crc32(file.data() + at, 496, 0xFFFFFFFFu));
    };
    struct Case {
        const char* what;
        bool first;
        bool second;
        bool zeros;  // the second map's page zeros rather than random bytes
        bool suspect;
    };
    for (const Case c : {Case{"both maps hold", true, true, false, false},
                         Case{"the second random", true, false, false, true},
                         Case{"the second zeros", true, false, true, true},
                         Case{"no map holds", false, false, false, false}}) {
        Bytes file = Unicode();
        file.resize(kEnd);
        const Bytes body = Random(kEnd - 0x8000, 9);
        std::copy(body.begin(), body.end(), file.begin() + 0x8000);
        U64(file, 184, kEnd);
        SignUnicode(file);
        if (c.first) validMap(file, kFirst);
        if (c.second) validMap(file, kSecond);
        if (c.zeros) std::fill(file.begin() + kSecond, file.begin() + kSecond + 512, 0);
        const ParseOutcome out = ParseInSteps(Pst(), file, 4096);
        ASSERT_EQ(out.result, kComplete) << c.what;
        EXPECT_EQ(out.length, kEnd) << c.what;
        EXPECT_EQ(out.parser->SuspectsForeignData(), c.suspect) << c.what;
        EXPECT_EQ(out.parser->BreakOffset(), c.suspect ? kFirst + 512 : engine::carve::kNoBreakOffset) << c.what;
    }
}

TEST(PstModule, HeaderRules) {
    struct Case {
        const char* what;
        void (*change)(Bytes&);
        int score;  // 0: no match
    };
    const Case cases[] = {
        {"valid", [](Bytes&) {}, 98},
        {"version 16", [](Bytes& h) { U16(h, 10, 16); }, 0},
        {"version 41", [](Bytes& h) { U16(h, 10, 41); }, 0},
        {"version 36", [](Bytes& h) { U16(h, 10, 36); }, 98},
        {"end at 0x43FF", [](Bytes& h) { U64(h, 184, 0x43FF); }, 0},
        {"end above 128 GiB", [](Bytes& h) { U64(h, 184, 0x2000000001ull); }, 0},
        {"client version 18", [](Bytes& h) { U16(h, 12, 18); }, 0},
        {"client magic SX", [](Bytes& h) { h[9] = 'X'; }, 0},
        {"sentinel", [](Bytes& h) { h[512] = 0x81; }, 0},
        {"encryption 3", [](Bytes& h) { h[513] = 3; }, 0},
        {"encryption 0x10", [](Bytes& h) { h[513] = 0x10; }, 98},
        {"allocation map flag 3", [](Bytes& h) { h[248] = 3; }, 0},
        {"platform 2", [](Bytes& h) { h[14] = 2; }, 0},
    };
    for (const Case& c : cases) {
        Bytes h = Unicode();
        c.change(h);
        SignUnicode(h);
        engine::carve::HeaderMatch match;
        EXPECT_EQ(Pst().CheckHeader(h.data(), 1024, match), c.score != 0) << c.what;
        if (c.score != 0) {
            EXPECT_EQ(match.score, c.score) << c.what;
        }
    }
    // A wrong partial CRC, or a right partial and a wrong full one: still a header, scored lower.
    Bytes h = Unicode();
    SignUnicode(h);
    h[4] ^= 1;
    engine::carve::HeaderMatch match;
    ASSERT_TRUE(Pst().CheckHeader(h.data(), 1024, match));
    EXPECT_EQ(match.score, 75);
    h = Unicode();
    SignUnicode(h);
    h[524] ^= 1;
    ASSERT_TRUE(Pst().CheckHeader(h.data(), 1024, match));
    EXPECT_EQ(match.score, 75);
    // Too few bytes for the layout: nothing.
    h = Unicode();
    SignUnicode(h);
    EXPECT_FALSE(Pst().CheckHeader(h.data(), 527, match));
    EXPECT_TRUE(Pst().CheckHeader(h.data(), 528, match));
}

}  // namespace
}  // namespace velmora::test
