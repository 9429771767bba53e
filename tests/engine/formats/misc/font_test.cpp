// Font module: fonts, a collection and WOFF files made by fontTools end exactly and carry their
// full names; small handmade fonts cover padding, checksum votes, shared tables and wrapping
// offsets.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/formats/misc/sfnt_directory.h"
#include "support/fixtures.h"
#include "support/byte_build.h"
#include "support/format_probe.h"
#include "support/split_feed.h"

namespace velmora::test {
namespace font_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kMore;
using engine::carve::FeedResult::kReject;
using engine::carve::EndConfidence::kExact;
using engine::carve::EndConfidence::kUnverified;

const engine::carve::IFormatModule& Font() { return *ModuleNamed("ttf"); }

std::uint32_t TableSum(const Bytes& t, bool head) {
    std::uint32_t sum = 0;
    for (std::size_t g = 0; g < t.size(); ++g) {
        if (head && g >= 8 && g < 12) continue;
        sum += static_cast<std::uint32_t>(t[g]) << (24 - 8 * (g % 4));
    }
    return sum;
}

struct Table {
    std::string tag;
    Bytes data;
    bool badChecksum = false;
};

// An sfnt font at file offset `base` with the tables in order, each padded to 4 bytes except
// the last (so its end can be chosen).
Bytes BuildFont(const std::vector<Table>& tables, std::uint32_t version = 0x00010000, std::size_t base = 0) {
    const std::size_t n = tables.size();
    Bytes b(12 + 16 * n, 0);
    Be32(b, 0, version);
    Be16(b, 4, static_cast<std::uint32_t>(n));
    std::uint32_t power = 1, log2 = 0;
    while (power * 2 <= n) power *= 2, ++log2;
    Be16(b, 6, 16 * power);
    Be16(b, 8, log2);
    for (std::size_t k = 0; k < n; ++k) {
        const Table& t = tables[k];
        const std::size_t at = 12 + 16 * k;
        std::memcpy(b.data() + at, t.tag.data(), 4);
        Be32(b, at + 4, TableSum(t.data, t.tag == "head") ^ (t.badChecksum ? 1u : 0u));
        Be32(b, at + 8, static_cast<std::uint32_t>(base + b.size()));
        Be32(b, at + 12, static_cast<std::uint32_t>(t.data.size()));
        b.insert(b.end(), t.data.begin(), t.data.end());
        if (k + 1 < n) b.resize((b.size() + 3) & ~std::size_t{3}, 0);
    }
    return b;
}

Bytes HeadTable() {
    Bytes h(54, 0);
    Be32(h, 0, 0x00010000);
    Be32(h, 12, 0x5F0F3CF5);
    Be16(h, 18, 1000);
    return h;
}

Bytes NameTable(const std::vector<std::tuple<int, int, int, std::string>>& names) {
    // Records: platform, encoding, language, raw string bytes (name id 4).
    Bytes t(6 + 12 * names.size(), 0);
    Be16(t, 2, static_cast<std::uint32_t>(names.size()));
    Be16(t, 4, static_cast<std::uint32_t>(t.size()));
    Bytes storage;
    for (std::size_t k = 0; k < names.size(); ++k) {
        const auto& [platform, encoding, language, text] = names[k];
        const std::size_t at = 6 + 12 * k;
        Be16(t, at, platform);
        Be16(t, at + 2, encoding);
        Be16(t, at + 4, language);
        Be16(t, at + 6, 4);
        Be16(t, at + 8, static_cast<std::uint32_t>(text.size()));
        Be16(t, at + 10, static_cast<std::uint32_t>(storage.size()));
        storage.insert(storage.end(), text.begin(), text.end());
    }
    return Cat(t, storage);
}

std::string Utf16Be(const std::string& ascii) {
    std::string s;
    for (const char c : ascii) s += std::string{'\0', c};
    return s;
}

std::vector<Table> BasicTables(std::size_t lastLength) {
    return {{"head", HeadTable()},
            {"maxp", Bytes(32, 1)},
            {"name", NameTable({{3, 1, 0x409, Utf16Be("Handmade Sans")}})},
            {"zzzz", Bytes(lastLength, 7)}};
}

TEST(FontDescriptor, Row) {
    const auto& d = Font().Descriptor();
    EXPECT_EQ(d.key, "formats.ttf");
    EXPECT_EQ(d.category, engine::carve::FormatCategory::other);
    EXPECT_EQ(d.extensions, (std::vector<std::string>{"ttf", "otf", "ttc", "woff", "woff2"}));
    EXPECT_EQ(d.signatures.size(), 6u);
    EXPECT_EQ(d.headerWindow, 4096u);
    EXPECT_EQ(d.minSize, 256u);
    EXPECT_EQ(d.maxSize, 256ull << 20);
}

TEST(FontSamples, EndExactlyWithTheirNames) {
    struct Case {
        const char* file;
        const char* extension;
        const wchar_t* name;
    };
    const Case cases[] = {
        {"sans.ttf", "ttf", L"Velmora Sans Regular"},
        {"serif.otf", "otf", L"Velmora Serif Bold"},
        {"pair.ttc", "ttc", L"Velmora Sans Regular"},
        {"sans.woff", "woff", L"Velmora Sans Regular"},
        {"sans.woff2", "woff2", L""},
    };
    for (const Case& c : cases) {
        const Bytes file = ReadFixture(std::wstring(L"doc/font/") + std::wstring(c.file, c.file + std::strlen(c.file)));
        if (file.empty()) VELMORA_SKIP_OR_FAIL("font fixtures missing (tests/fixtures/gen/doc_font.py)");
        for (const Bytes& tail : {Random(5000, 8), Bytes(5000, 0)}) {
            const Bytes bytes = Cat(file, tail);
            const SplitAnswer out = FeedSplit(Font(), bytes, bytes.size());
            EXPECT_TRUE(out.header) << c.file;
            EXPECT_EQ(out.result, kComplete) << c.file;
            EXPECT_EQ(out.length, file.size()) << c.file;
            EXPECT_EQ(out.endConfidence, kExact) << c.file;
            EXPECT_EQ(out.match.extension, c.extension) << c.file;
            EXPECT_EQ(out.match.name, c.name) << c.file;
            EXPECT_EQ(SplitMismatch(Font(), bytes), "") << c.file;
        }
        // Cut copies: WOFF and collections give nothing; a font keeps nothing before its last table.
        const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() / 2));
        EXPECT_EQ(FeedSplit(Font(), cut, 1000).length, 0u) << c.file;
    }
}

TEST(FontSamples, ChangedTableByteCostsOneChecksum) {
    const Bytes file = ReadFixture(L"doc/font/sans.ttf");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("font fixtures missing (tests/fixtures/gen/doc_font.py)");
    Bytes damaged = file;
    damaged[file.size() - 8] ^= 0x55;  // inside the last table
    const SplitAnswer out = FeedSplit(Font(), Cat(damaged, Bytes(100, 0)), 333);
    EXPECT_EQ(out.result, kComplete);
    EXPECT_EQ(out.length, file.size());
    // Its end is not vouched for: a wrong sum is what a font cut short over other bytes shows.
    EXPECT_EQ(out.endConfidence, kUnverified);
    Bytes badVersion = file;
    badVersion[1] = 0x07;
    EXPECT_FALSE(FeedSplit(Font(), badVersion, 333).header);
}

TEST(FontParser, PaddingAfterTheLastTable) {
    Bytes font = BuildFont(BasicTables(1));
    ASSERT_EQ(font.size() % 4, 1u);
    const std::size_t end = font.size();
    struct Case {
        const char* what;
        Bytes tail;
        std::uint64_t length;
    };
    const Case cases[] = {
        {"zero padding", Bytes{0, 0, 0, 9, 9}, end + 3},
        {"non-zero second padding byte", Bytes{0, 5, 0, 9}, end + 1},
        {"non-zero first padding byte", Bytes{5, 0, 0, 9}, end},
    };
    for (const Case& c : cases) {
        const SplitAnswer out = FeedSplit(Font(), Cat(font, c.tail), font.size() + c.tail.size());
        EXPECT_EQ(out.result, kComplete) << c.what;
        EXPECT_EQ(out.length, c.length) << c.what;
        EXPECT_EQ(out.match.name, L"Handmade Sans") << c.what;
        EXPECT_EQ(SplitMismatch(Font(), Cat(font, c.tail)), "") << c.what;
    }
    // The input stops after the last table: Finish keeps the unpadded end.
    EXPECT_EQ(FeedSplit(Font(), font, 7).length, end);
}

TEST(FontParser, ChecksumVote) {
    for (const int wrong : {5, 6}) {
        std::vector<Table> tables = {{"head", HeadTable()}, {"maxp", Bytes(32, 1)}};
        for (int k = 0; k < 8; ++k) tables.push_back({"t" + std::to_string(k) + "__", Bytes(40, static_cast<std::uint8_t>(k + 1))});
        for (int k = 0; k < wrong; ++k) tables[2 + k].badChecksum = true;
        const Bytes font = Cat(BuildFont(tables), Bytes(16, 0));
        const SplitAnswer out = FeedSplit(Font(), font, 64);
        EXPECT_EQ(out.result, wrong == 5 ? kComplete : kReject) << wrong;
    }
}

// Tables that overlap refuse the font when its directories are read, before any table is summed:
// what the refused parser is asked afterwards (its end, its stretch) reads no sums it never kept.
TEST(FontParser, OverlappingTablesRefuseTheFontBeforeAnySum) {
    Bytes font = BuildFont(BasicTables(40));
    const std::size_t second = 12 + 16 * 1 + 8;
    Be32(font, 12 + 16 * 2 + 8, (static_cast<std::uint32_t>(font[second]) << 24 | font[second + 1] << 16 |
                                 font[second + 2] << 8 | font[second + 3]) + 4);
    engine::carve::HeaderMatch match;
    ASSERT_TRUE(Font().CheckHeader(font.data(), font.size(), match));
    const std::unique_ptr<engine::carve::IFormatParser> parser = Font().CreateParser(match);
    ASSERT_NE(parser, nullptr);
    std::uint64_t length = 0;
    EXPECT_EQ(parser->Feed(font.data(), font.size(), &length), kReject);
    EXPECT_EQ(parser->EndConfidence(), kExact);
    EXPECT_EQ(parser->Unchecked().until, 0u);
}

TEST(FontHeader, Rules) {
    // The head table is the first table: its magic is at directory end + 12.
    const std::size_t headAt = 12 + 16 * 4;
    Bytes wrongMagic = BuildFont(BasicTables(40));
    wrongMagic[headAt + 12] = 0x00;
    Bytes unsorted = BuildFont({{"maxp", Bytes(32, 1)}, {"head", HeadTable()}, {"zzzz", Bytes(40, 3)}});
    Bytes otto = BuildFont(BasicTables(40), 0x4F54544F);
    Bytes noMaxp = BuildFont({{"head", HeadTable()}, {"zzzz", Bytes(40, 3)}});
    Bytes wrap = BuildFont(BasicTables(40));
    // A table whose offset plus length wraps in 32 bits: 0xFFFFFF00 + 0x200.
    Be32(wrap, 12 + 16 * 3 + 8, 0xFFFFFF00u);
    Be32(wrap, 12 + 16 * 3 + 12, 0x200u);
    struct Case {
        const char* what;
        Bytes bytes;
        int score;  // -1 refused
        const char* extension;
    };
    const Case cases[] = {
        {"sorted, head magic seen", BuildFont(BasicTables(40)), 98, "ttf"},
        {"unsorted, head magic seen", unsorted, 88, "ttf"},
        {"OpenType CFF", otto, 98, "otf"},
        {"wrong head magic", wrongMagic, -1, ""},
        {"no maxp", noMaxp, -1, ""},
        {"offset plus length wraps", wrap, -1, ""},
    };
    for (const Case& c : cases) {
        engine::carve::HeaderMatch match;
        const bool ok = Font().CheckHeader(c.bytes.data(), c.bytes.size(), match);
        EXPECT_EQ(ok, c.score >= 0) << c.what;
        if (!ok) continue;
        EXPECT_EQ(match.score, c.score) << c.what;
        EXPECT_EQ(match.extension, c.extension) << c.what;
    }
}

TEST(FontCollection, SharedTablesCountOnce) {
    // Two fonts sharing every table but "zzzz": the collection ends at its padded end.
    const Bytes head = HeadTable();
    Bytes ttc(12 + 8, 0);
    std::memcpy(ttc.data(), "ttcf", 4);
    Be16(ttc, 4, 1);
    Be32(ttc, 8, 2);
    const std::size_t dirA = ttc.size();
    const std::size_t dirB = dirA + 12 + 16 * 3;
    const std::size_t tables = dirB + 12 + 16 * 3;
    Be32(ttc, 12, static_cast<std::uint32_t>(dirA));
    Be32(ttc, 16, static_cast<std::uint32_t>(dirB));
    ttc.resize(tables, 0);
    const Bytes maxp(32, 1);
    const Bytes a(40, 3), b(41, 4);
    const std::size_t headAt = tables, maxpAt = headAt + 56, aAt = maxpAt + 32, bAt = aAt + 40;
    auto directory = [&](std::size_t at, std::size_t lastAt, const Bytes& last) {
        Be32(ttc, at, 0x00010000);
        Be16(ttc, at + 4, 3);
        Be16(ttc, at + 6, 32);
        Be16(ttc, at + 8, 1);
        const std::tuple<const char*, std::size_t, const Bytes*> rows[] = {
            {"head", headAt, &head}, {"maxp", maxpAt, &maxp}, {"zzzz", lastAt, &last}};
        for (std::size_t k = 0; k < 3; ++k) {
            const auto& [tag, offset, data] = rows[k];
            std::memcpy(ttc.data() + at + 12 + 16 * k, tag, 4);
            Be32(ttc, at + 12 + 16 * k + 4, TableSum(*data, k == 0));
            Be32(ttc, at + 12 + 16 * k + 8, static_cast<std::uint32_t>(offset));
            Be32(ttc, at + 12 + 16 * k + 12, static_cast<std::uint32_t>(data->size()));
        }
    };
    directory(dirA, aAt, a);
    directory(dirB, bAt, b);
    ttc.insert(ttc.end(), head.begin(), head.end());
    ttc.resize(maxpAt, 0);
    ttc.insert(ttc.end(), maxp.begin(), maxp.end());
    ttc.insert(ttc.end(), a.begin(), a.end());
    ttc.insert(ttc.end(), b.begin(), b.end());
    const std::size_t padded = (ttc.size() + 3) & ~std::size_t{3};
    const Bytes bytes = Cat(ttc, Bytes{9, 9, 9, 9, 9, 9, 9, 9});  // padding is not checked in a collection
    const SplitAnswer out = FeedSplit(Font(), bytes, bytes.size());
    EXPECT_TRUE(out.header);
    EXPECT_EQ(out.match.extension, "ttc");
    EXPECT_EQ(out.match.score, 95);
    EXPECT_EQ(out.result, kComplete);
    EXPECT_EQ(out.length, padded);
    EXPECT_EQ(SplitMismatch(Font(), bytes), "");
}

// A collection's tables and a WOFF file's are summed as a plain font's are (a WOFF table after it
// is inflated): a table whose sum comes out right vouches for all before its end, as not cut, and
// holds what is found inside it as its own; a wrong one leaves the end unverified and holds no
// file. The table being summed is passed over as the font's samples. WOFF 2.0's Brotli stream is
// passed over unchecked. fontTools' sans.woff: loca stored up to 474, glyf
// from 476 to 576, name to 776, post to 800.
TEST(FontChecks, CollectionAndWoffTablesAreSummed) {
    using engine::carve::FormatCategory;
    using engine::carve::Holding;
    const Bytes ttc = ReadFixture(L"doc/font/pair.ttc");
    const Bytes woff = ReadFixture(L"doc/font/sans.woff");
    const Bytes woff2 = ReadFixture(L"doc/font/sans.woff2");
    if (ttc.empty() || woff.empty() || woff2.empty()) VELMORA_SKIP_OR_FAIL("font fixtures missing (tests/fixtures/gen/doc_font.py)");
    const auto parse = [](const Bytes& file, std::uint64_t fed, std::uint8_t& result) {
        engine::carve::HeaderMatch match;
        EXPECT_TRUE(Font().CheckHeader(file.data(), file.size(), match));
        std::unique_ptr<engine::carve::IFormatParser> parser = Font().CreateParser(match);
        std::uint64_t length = 0;
        result = parser->Feed(file.data(), fed, &length);
        return parser;
    };
    std::uint8_t result = 0;
    for (const Bytes* file : {&ttc, &woff}) {
        const Bytes whole = Cat(*file, Bytes(64, 0));
        const auto sound = parse(whole, whole.size(), result);
        ASSERT_EQ(result, kComplete);
        EXPECT_EQ(sound->EndConfidence(), kExact);
        // The last table's end: post's, and the collection's before its 3 bytes of padding.
        EXPECT_EQ(sound->VouchedUntil(), file == &woff ? 800u : ttc.size() - 3);
        Bytes changed = whole;
        changed[file == &woff ? 526 : ttc.size() - 20] ^= 0x55;
        const auto damaged = parse(changed, changed.size(), result);
        ASSERT_EQ(result, kComplete);
        EXPECT_EQ(damaged->EndConfidence(), kUnverified);
        EXPECT_EQ(damaged->Holds(file == &woff ? 500 : ttc.size() - 30, 10, FormatCategory::image), Holding::no);
    }
    const auto sound = parse(woff, woff.size(), result);
    EXPECT_EQ(sound->Holds(600, 100, FormatCategory::image), Holding::yes);
    const auto inside = parse(woff, 520, result);
    EXPECT_EQ(inside->Unchecked().from, 476u);
    EXPECT_EQ(inside->Unchecked().until, 576u);
    EXPECT_TRUE(inside->Unchecked().samples);
    EXPECT_EQ(inside->VouchedUntil(), 474u);  // loca's end, before glyf's padding
    const auto stream = parse(woff2, 100, result);
    EXPECT_EQ(stream->Unchecked().from, 48u);
    EXPECT_EQ(stream->Unchecked().until, woff2.size());
}

// A collection's second directory may follow the first font's tables (fontTools' sans_serif.ttc:
// at 410,732): until it is in, what passes is held unread, up to the first MiB at the latest, as
// samples; then the tables are summed, and one that a byte changed holds no file.
TEST(FontCollection, TablesBeforeALaterDirectoryAreSamples) {
    using engine::carve::FormatCategory;
    using engine::carve::Holding;
    const Bytes ttc = ReadFixture(L"carve_archives/sans_serif.ttc");
    if (ttc.empty()) VELMORA_SKIP_OR_FAIL("carve_archives/sans_serif.ttc missing (tests/fixtures/make_all.sh)");
    engine::carve::HeaderMatch match;
    ASSERT_TRUE(Font().CheckHeader(ttc.data(), ttc.size(), match));
    const std::unique_ptr<engine::carve::IFormatParser> early = Font().CreateParser(match);
    std::uint64_t length = 0;
    ASSERT_EQ(early->Feed(ttc.data(), 200000, &length), kMore);
    const engine::carve::UncheckedStretch u = early->Unchecked();
    EXPECT_EQ(u.from, 0u);
    EXPECT_EQ(u.until, 1024u * 1024);
    EXPECT_FALSE(u.exact);
    EXPECT_TRUE(u.samples);
    Bytes changed = Cat(ttc, Bytes(64, 0));
    changed[131072] ^= 0x55;  // inside the first font's glyf
    const std::unique_ptr<engine::carve::IFormatParser> whole = Font().CreateParser(match);
    ASSERT_EQ(whole->Feed(changed.data(), changed.size(), &length), kComplete);
    EXPECT_EQ(whole->Holds(131072, 15000, FormatCategory::image), Holding::no);
    EXPECT_EQ(whole->Holds(500000, 15000, FormatCategory::image), Holding::yes);
}

TEST(FontWoff, HeaderRulesAndWrappingFields) {
    Bytes woff(44 + 20, 0);
    std::memcpy(woff.data(), "wOFF", 4);
    Be32(woff, 4, 0x00010000);
    Be32(woff, 8, 200);
    Be16(woff, 12, 1);
    Be32(woff, 16, 100);
    std::memcpy(woff.data() + 44, "head", 4);
    Be32(woff, 44 + 4, 64);
    Be32(woff, 44 + 8, 54);
    Be32(woff, 44 + 12, 54);
    woff.resize(200, 0);
    engine::carve::HeaderMatch match;
    ASSERT_TRUE(Font().CheckHeader(woff.data(), woff.size(), match));
    EXPECT_EQ(match.size, 200u);
    EXPECT_EQ(match.extension, "woff");
    const SplitAnswer out = FeedSplit(Font(), Cat(woff, Random(50, 1)), 7);
    EXPECT_EQ(out.result, kComplete);
    EXPECT_EQ(out.length, 200u);

    Bytes wrapEntry = woff;
    Be32(wrapEntry, 44 + 4, 0xFFFFFF00u);
    Be32(wrapEntry, 44 + 8, 0x200u);
    Be32(wrapEntry, 44 + 12, 0x200u);
    Bytes wrapMeta = woff;
    Be32(wrapMeta, 24, 0xFFFFFF00u);
    Be32(wrapMeta, 28, 0x200u);
    for (const Bytes& bad : {wrapEntry, wrapMeta}) {
        engine::carve::HeaderMatch m;
        EXPECT_FALSE(Font().CheckHeader(bad.data(), bad.size(), m));
    }
}

TEST(FontNames, WindowsEnglishWins) {
    using engine::formats::misc::FontFullName;
    const Bytes both = NameTable({{1, 0, 0, "Mac Name"}, {3, 1, 0x409, Utf16Be("Windows Name")}});
    EXPECT_EQ(FontFullName({both.data(), both.size()}), L"Windows Name");
    const Bytes emptyFirst = NameTable({{3, 1, 0x409, Utf16Be("   ")}, {1, 0, 0, "Mac \xA5 Name"}});
    EXPECT_EQ(FontFullName({emptyFirst.data(), emptyFirst.size()}), L"Mac \u2022 Name");
    Bytes outside = NameTable({{3, 1, 0x409, Utf16Be("Cut")}});
    outside.resize(outside.size() - 1);
    EXPECT_EQ(FontFullName({outside.data(), outside.size()}), L"");
}

}  // namespace
}  // namespace velmora::test
