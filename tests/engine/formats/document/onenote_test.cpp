// OneNote module: no free writer exists, so headers are built from the published layout; the
// file is exactly the header's expected length.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "support/byte_build.h"
#include "support/format_probe.h"
#include "support/split_feed.h"

namespace velmora::test {
namespace onenote_test {

using engine::carve::FeedResult::kComplete;

const engine::carve::IFormatModule& OneNote() { return *ModuleNamed("one"); }

constexpr std::uint8_t kSection[16] = {0xE4, 0x52, 0x5C, 0x7B, 0x8C, 0xD8, 0xA7, 0x4D,
                                       0xAE, 0xB1, 0x53, 0x78, 0xD0, 0x29, 0x96, 0xD3};
constexpr std::uint8_t kToc[16] = {0xA1, 0x2F, 0xFF, 0x43, 0xD9, 0xEF, 0x76, 0x4C,
                                   0x9E, 0xE2, 0x10, 0xEA, 0x57, 0x22, 0x76, 0x5F};
constexpr std::uint8_t kFormat[16] = {0x3F, 0xDD, 0x9A, 0x10, 0x1B, 0x91, 0xF5, 0x49,
                                      0xA5, 0xD0, 0x17, 0x91, 0xED, 0xC8, 0xAE, 0xD8};

// A file of `length` bytes: header, then seeded bytes; the root file node list at 1024.
Bytes File(std::uint64_t length, bool toc = false) {
    // `length` has to reach at least 204 for the fixed writes below, and 1792 for both chunks to
    // lie inside the file. Bytes 204 to 1023 stay zero, which the reserved-area rows in Rules
    // depend on.
    Bytes f(length, 0);
    // Seeding by length makes two files of one length identical but for the 16 bytes that `toc`
    // selects.
    std::mt19937 rng(static_cast<std::uint32_t>(length));
    for (std::size_t k = 1024; k < f.size(); ++k) f[k] = static_cast<std::uint8_t>(rng());
    std::memcpy(f.data(), toc ? kToc : kSection, 16);
    std::memcpy(f.data() + 48, kFormat, 16);
    // An all-ones position is nil and goes with a zero length at 156, as the zero position at 184
    // does with the length at 192. Rules breaks each pair by writing 16 into the length.
    U64(f, 148, ~std::uint64_t{0});
    // Two chunks follow the header back to back: 1024 + 512 = 1536, where the second starts, and
    // 1536 + 256 = 1792.
    U64(f, 160, 1024);
    U32(f, 168, 512);
    U64(f, 172, 1536);
    U32(f, 180, 256);
    U64(f, 184, 0);
    U64(f, 196, length);
    return f;
}

TEST(OneNoteDescriptor, Row) {
    const auto& d = OneNote().Descriptor();
    EXPECT_EQ(d.key, "formats.one");
    EXPECT_EQ(d.category, engine::carve::FormatCategory::document);
    EXPECT_EQ(d.extensions, (std::vector<std::string>{"one", "onetoc2"}));
    EXPECT_EQ(d.signatures.size(), 2u);
    EXPECT_EQ(d.headerWindow, 1024u);
    EXPECT_EQ(d.minSize, 1024u);
    EXPECT_EQ(d.maxSize, 2ull << 30);
}

TEST(OneNoteFiles, ExactlyTheExpectedLength) {
    for (const bool toc : {false, true}) {
        const Bytes file = File(5000, toc);
        Bytes bytes = file;
        // The 4000 bytes added after the file must not count: the length has to come from the
        // header's 5000, not from where the data ends.
        bytes.resize(9000, 0x5A);
        const SplitAnswer out = FeedSplit(OneNote(), bytes, bytes.size());
        EXPECT_TRUE(out.header);
        EXPECT_EQ(out.match.score, 98);
        EXPECT_EQ(out.match.size, 5000u);
        EXPECT_EQ(out.match.extension, toc ? "onetoc2" : "");
        EXPECT_EQ(out.result, kComplete);
        EXPECT_EQ(out.length, 5000u);
        EXPECT_EQ(SplitMismatch(OneNote(), bytes), "");
        // Cut short: nothing.
        const Bytes cut(file.begin(), file.begin() + 3000);
        // The 3000 bytes hold the whole 1024-byte header, so what is tested is that a good header
        // alone yields no length when the content stops short of 5000.
        EXPECT_EQ(FeedSplit(OneNote(), cut, 100).length, 0u);
    }
}

// All past the header is passed over unchecked. A file the section stores whole (a picture, an
// attachment: a header GUID with its length, the data, a footer GUID where that length ends) is
// its own; whatever else may lie there may be too. However the bytes arrive, the same is found.
TEST(OneNoteFiles, StoredFilesAreFramedByTheirGuids) {
    static constexpr std::uint8_t kHeader[16] = {0xE7, 0x16, 0xE3, 0xBD, 0x65, 0x26, 0x11, 0x45,
                                                 0xA4, 0xC4, 0x8D, 0x4D, 0x0B, 0x7A, 0x9E, 0xAC};
    static constexpr std::uint8_t kFooter[16] = {0x22, 0xA7, 0xFB, 0x71, 0x79, 0x0F, 0x0B, 0x4A,
                                                 0xBB, 0x13, 0x89, 0x92, 0x56, 0x42, 0x6B, 0x24};
    Bytes file = File(20000);
    const std::size_t at = 2048;
    // The frame starts at 2048: GUID, length at 2064, twelve zeroed bytes at 2072, data at 2084.
    // The 3001 data bytes are padded to 3008, the next multiple of 8, so the footer lies at 5092.
    std::memcpy(file.data() + at, kHeader, 16);
    U64(file, at + 16, 3001);
    std::memset(file.data() + at + 24, 0, 12);
    std::memcpy(file.data() + at + 36 + 3008, kFooter, 16);
    Bytes unframed = file;
    // One changed bit in the footer is enough to lose the frame, though header GUID and length are
    // still intact.
    unframed[at + 36 + 3008] ^= 1;
    using engine::carve::FormatCategory;
    using engine::carve::Holding;
    // Steps of 1 and 7 cut through the GUIDs and the length, 35 is one byte less than the 36
    // before the data, and 20000 delivers the file in one call.
    for (const std::uint64_t step : {1ull, 7ull, 35ull, 1000ull, 20000ull}) {
        const ParseOutcome out = ParseInSteps(OneNote(), file, step);
        ASSERT_EQ(out.result, kComplete) << step;
        EXPECT_EQ(out.parser->Holds(at + 36, 3001, FormatCategory::image), Holding::yes) << step;
        // The answer is yes only for the exact stored length; one byte less falls back to maybe,
        // not to no.
        EXPECT_EQ(out.parser->Holds(at + 36, 3000, FormatCategory::image), Holding::maybe) << step;
        const ParseOutcome bare = ParseInSteps(OneNote(), unframed, step);
        EXPECT_EQ(bare.parser->Holds(at + 36, 3001, FormatCategory::image), Holding::maybe) << step;
    }
    const ParseOutcome header = ParseInSteps(OneNote(), Bytes(file.begin(), file.begin() + 600), 100);
    ASSERT_TRUE(header.parser);
    // With 600 of the header's 1024 bytes fed, no unchecked range is given yet, and its end stays
    // 0.
    EXPECT_EQ(header.parser->Unchecked().until, 0u);
    const Bytes head(file.begin(), file.begin() + 5000);
    const ParseOutcome early = ParseInSteps(OneNote(), head, 1000);
    ASSERT_TRUE(early.parser);
    EXPECT_EQ(early.parser->Unchecked().from, 1024u);
    // The range ends at the length stated in the header, although only 5000 bytes have been fed.
    EXPECT_EQ(early.parser->Unchecked().until, 20000u);
}

TEST(OneNoteHeader, Rules) {
    struct Case {
        const char* what;
        std::size_t offset;
        std::uint64_t value;
        int width;
        std::size_t window;
        bool ok;
    };
    // Each row changes one field of a good 5000-byte file. The chunk at 4900 would end at 4900 +
    // 256 = 5156, past the file; the one at 2^64 - 9 would wrap to 247 and seem to fit. The last
    // row writes the byte already there, so only its window of 299 differs.
    const Case cases[] = {
        {"window of 300 bytes ignores the reserved area", 500, 1, 1, 300, true},
        {"reserved byte in a full window", 500, 1, 1, 1024, false},
        {"legacy version not zero", 40, 1, 1, 1024, false},
        {"position 0 with a length", 188 + 4, 16, 4, 1024, false},
        {"nil position with a length", 148 + 8, 16, 4, 1024, false},
        {"chunk before 1024", 160, 1000, 8, 1024, false},
        {"chunk past the file", 172, 4900, 8, 1024, false},
        {"chunk position plus length wraps", 172, ~std::uint64_t{0} - 8, 8, 1024, false},
        {"expected length 1023", 196, 1023, 8, 1024, false},
        {"expected length above 2 GiB", 196, 0x80000001, 8, 1024, false},
        {"window of 299 bytes", 0, 0xE4, 1, 299, false},
    };
    for (const Case& c : cases) {
        // A fresh file for each row keeps one row's change from reaching the next.
        Bytes f = File(5000);
        if (c.width == 1) f[c.offset] = static_cast<std::uint8_t>(c.value);
        if (c.width == 4) U32(f, c.offset, static_cast<std::uint32_t>(c.value));
        if (c.width == 8) U64(f, c.offset, c.value);
        engine::carve::HeaderMatch match;
        EXPECT_EQ(OneNote().CheckHeader(f.data(), c.window, match), c.ok) << c.what;
    }
}

}  // namespace
}  // namespace velmora::test
