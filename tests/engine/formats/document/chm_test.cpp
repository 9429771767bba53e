// Compiled-help module: chmcmd files end at their stated length with the title of /#SYSTEM in
// the language's code page; handmade headers cover the header rules and the short first chunk.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/byte_build.h"
#include "support/format_probe.h"
#include "support/split_feed.h"

namespace velmora::test {
namespace chm_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kReject;

const engine::carve::IFormatModule& Chm() { return *ModuleNamed("chm"); }

Bytes Fixture(const char* file) {
    return ReadFixture(std::wstring(L"doc/chm/") + std::wstring(file, file + std::strlen(file)));
}

TEST(ChmDescriptor, Row) {
    const auto& d = Chm().Descriptor();
    EXPECT_EQ(d.key, "formats.chm");
    EXPECT_EQ(d.category, engine::carve::FormatCategory::document);
    EXPECT_EQ(d.extensions, (std::vector<std::string>{"chm", "chi", "chw"}));
    EXPECT_EQ(d.signatures.size(), 2u);
    EXPECT_EQ(d.headerWindow, 4096u);
    EXPECT_EQ(d.minSize, 256u);
    EXPECT_EQ(d.maxSize, 2ull << 30);
}

TEST(ChmSamples, StatedLengthAndTitleByCodePage) {
    struct Case {
        const char* file;
        const wchar_t* name;
    };
    const Case cases[] = {
        {"en.chm", L"Velmora Help"},
        {"ru.chm", L"\u0421\u043F\u0440\u0430\u0432\u043A\u0430 Velmora"},
        {"big.chm", L"Big Velmora Help"},
    };
    for (const Case& c : cases) {
        const Bytes file = Fixture(c.file);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("CHM fixtures missing (tests/fixtures/gen/doc_chm.py)");
        const Bytes bytes = Cat(file, Random(2000, 6));
        const SplitAnswer out = FeedSplit(Chm(), bytes, bytes.size());
        EXPECT_TRUE(out.header) << c.file;
        EXPECT_EQ(out.match.size, file.size()) << c.file;
        EXPECT_EQ(out.match.score, 98) << c.file;
        EXPECT_EQ(out.result, kComplete) << c.file;
        EXPECT_EQ(out.length, file.size()) << c.file;
        EXPECT_EQ(out.match.name, c.name) << c.file;
        EXPECT_EQ(SplitMismatch(Chm(), bytes), "") << c.file;
        // A first chunk of 96 to 111 bytes holds the header but not section 0: no rejection.
        for (const std::uint64_t first : {std::uint64_t{96}, std::uint64_t{100}, std::uint64_t{111}}) {
            auto parser = Chm().CreateParser(out.match);
            std::uint64_t length = 0;
            ASSERT_EQ(parser->Feed(file.data(), first, &length), 0) << c.file << " " << first;
            EXPECT_EQ(parser->Feed(file.data() + first, file.size() - first, &length), kComplete) << c.file;
            engine::carve::HeaderMatch named;
            parser->Describe(named);
            EXPECT_EQ(named.name, c.name) << c.file;
        }
        // Cut copies give nothing; a changed header byte is no match.
        const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() / 2));
        EXPECT_EQ(FeedSplit(Chm(), cut, 4096).length, 0u) << c.file;
        Bytes damaged = file;
        damaged[30] ^= 0x40;  // inside the first class id
        EXPECT_FALSE(FeedSplit(Chm(), damaged, 4096).header) << c.file;
    }
}

std::uint64_t LeAt(const Bytes& b, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
    return v;
}

// A directory entry's name length is checked against what is left of its chunk: a length near
// 2^64 must not wrap the end past the check (the entry ends the chunk; the file is still carved).
TEST(ChmParser, HugeEntryNameLengthEndsTheChunk) {
    const Bytes file = Fixture("en.chm");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("CHM fixtures missing (tests/fixtures/gen/doc_chm.py)");
    const std::size_t directory = static_cast<std::size_t>(LeAt(file, 72, 8));
    const std::size_t chunk = directory + static_cast<std::size_t>(LeAt(file, directory + 8, 4));  // after ITSP
    ASSERT_EQ(std::memcmp(file.data() + chunk, "PMGL", 4), 0);
    struct Case {
        const char* what;
        Bytes length;  // the encoded integer written as the first entry's name length
    };
    const Case cases[] = {
        {"2^64 - 1", {0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
        {"2^64 - 2", {0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7E}},
        {"2^63", {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
        {"one past the chunk", {0x9F, 0x7F}},
    };
    for (const Case& c : cases) {
        Bytes damaged = file;
        std::memcpy(damaged.data() + chunk + 20, c.length.data(), c.length.size());
        const SplitAnswer out = FeedSplit(Chm(), Cat(damaged, Bytes(2000, 0)), 4096);
        EXPECT_TRUE(out.header) << c.what;
        EXPECT_EQ(out.result, kComplete) << c.what;
        EXPECT_EQ(out.length, file.size()) << c.what;
    }
}

// A version 2 header (88 bytes) with section 0 at 88 and a directory at 112.
Bytes Version2(std::uint64_t fileLength) {
    Bytes f(4096, 0);
    std::memcpy(f.data(), "ITSF", 4);
    U32(f, 4, 2);
    U32(f, 8, 88);
    U32(f, 12, 1);
    U32(f, 20, 0x409);
    const std::uint8_t ids[32] = {0x10, 0xFD, 0x01, 0x7C, 0xAA, 0x7B, 0xD0, 0x11, 0x9E, 0x0C, 0x00,
                                  0xA0, 0xC9, 0x22, 0xE6, 0xEC, 0x11, 0xFD, 0x01, 0x7C, 0xAA, 0x7B,
                                  0xD0, 0x11, 0x9E, 0x0C, 0x00, 0xA0, 0xC9, 0x22, 0xE6, 0xEC};
    std::memcpy(f.data() + 24, ids, 32);
    U64(f, 56, 88);
    U64(f, 64, 24);
    U64(f, 72, 112);
    U64(f, 80, 84 + 4096);
    U32(f, 88, 0x01FE);
    U64(f, 96, fileLength);
    std::memcpy(f.data() + 112, "ITSP", 4);
    U32(f, 120, 84);
    U32(f, 128, 4096);
    return f;
}

// chmcmd's help file of 2,500 topics: its directory runs to 61,644, its compressed content from
// 66,252 to the end. Past the directory everything is passed over unchecked; the directory and the
// compressed content hold no whole file of another kind.
TEST(ChmParser, DirectoryAndCompressedContentHoldNoOtherFile) {
    const Bytes file = Fixture("big.chm");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("chm fixtures missing (tests/fixtures/gen/doc_chm.py)");
    ASSERT_EQ(file.size(), 74296u);
    const Bytes head(file.begin(), file.begin() + 64000);
    const ParseOutcome early = ParseInSteps(Chm(), head, 4096);
    ASSERT_TRUE(early.parser);
    EXPECT_EQ(early.parser->Unchecked().from, 61644u);
    EXPECT_EQ(early.parser->Unchecked().until, 74296u);
    const ParseOutcome out = ParseInSteps(Chm(), file, 4096);
    ASSERT_EQ(out.result, kComplete);
    using engine::carve::FormatCategory;
    using engine::carve::Holding;
    EXPECT_EQ(out.parser->Holds(40960, 3000, FormatCategory::image), Holding::no);
    EXPECT_EQ(out.parser->Holds(69632, 3000, FormatCategory::image), Holding::no);
    EXPECT_EQ(out.parser->Holds(61952, 3000, FormatCategory::image), Holding::maybe);
}

TEST(ChmHeader, Rules) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::uint64_t size;  // 0: no match
    };
    Bytes badSection = Version2(8000);
    U32(badSection, 88, 0x01FF);
    Bytes shortDirectory = Version2(8000);
    U64(shortDirectory, 80, 83);
    Bytes wrapping = Version2(8000);
    U64(wrapping, 72, ~std::uint64_t{0} - 50);  // directory offset + length wraps
    Bytes notItsp = Version2(8000);
    notItsp[112] = 'X';
    const Case cases[] = {
        {"version 2: content offset is the directory end", Version2(8000), 8000},
        {"file length before the directory end", Version2(4000), 0},
        {"file length 0", Version2(0), 0},
        {"file length above 2 GiB", Version2(0x80000001), 0},
        {"section 0 signature", badSection, 0},
        {"directory shorter than 84 bytes", shortDirectory, 0},
        {"directory offset plus length wraps", wrapping, 0},
        {"directory does not begin ITSP", notItsp, 0},
    };
    for (const Case& c : cases) {
        engine::carve::HeaderMatch match;
        const bool ok = Chm().CheckHeader(c.bytes.data(), c.bytes.size(), match);
        EXPECT_EQ(ok, c.size != 0) << c.what;
        if (ok) {
            EXPECT_EQ(match.size, c.size) << c.what;
        }
    }
}

TEST(ChmParser, ShortCandidatesAndLengthMismatch) {
    // Fewer than 96 bytes in all: the header is never confirmed.
    const Bytes header = Version2(90);
    auto parser = Chm().CreateParser([] {
        engine::carve::HeaderMatch m;
        m.size = 90;
        return m;
    }());
    std::uint64_t length = 0;
    EXPECT_EQ(parser->Feed(header.data(), 90, &length), kReject);
    // A header whose length differs from the announced one.
    engine::carve::HeaderMatch other;
    other.size = 9000;
    auto mismatch = Chm().CreateParser(other);
    const Bytes file = Version2(8000);
    EXPECT_EQ(mismatch->Feed(file.data(), file.size(), &length), kReject);
    engine::carve::HeaderMatch none;
    EXPECT_EQ(Chm().CreateParser(none), nullptr);
}

}  // namespace
}  // namespace velmora::test
