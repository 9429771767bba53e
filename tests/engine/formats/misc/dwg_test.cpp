// DWG module: no free writer exists, so headers are built from the format's tables: R2000
// section locators with a preview, the scrambled 2004+ header, and AC1021 before zeros and
// before other data.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/byte_build.h"
#include "support/format_probe.h"
#include "support/split_feed.h"

namespace velmora::test {
namespace dwg_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kReject;

const engine::carve::IFormatModule& Dwg() { return *ModuleNamed("dwg"); }

// The fixed seed repeats the same bytes in every run. The AC1021 cases find a drawing's end by its
// zeros, so a zero in the noise could move the expected length.
Bytes Noise(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng() | 1);  // never zero
    return b;
}

struct Locator {
    std::uint8_t number;
    std::uint32_t address;
    std::uint32_t size;
};

// An R13-2000 file of `total` bytes: locators, sentinel, a preview at `preview` of `previewSize`.
Bytes Locators(const char* version, const std::vector<Locator>& records, std::size_t total, std::uint32_t preview = 0,
               std::uint32_t previewSize = 0) {
    // The total must reach past the sentinel and the preview size, as nothing here checks bounds.
    // Bytes not set below stay noise.
    Bytes f = Noise(total, 3);
    std::memcpy(f.data(), version, 6);
    std::memset(f.data() + 6, 0, 5);
    U32(f, 13, preview);
    U32(f, 21, static_cast<std::uint32_t>(records.size()));
    for (std::size_t k = 0; k < records.size(); ++k) {
        f[25 + 9 * k] = records[k].number;
        U32(f, 25 + 9 * k + 1, records[k].address);
        U32(f, 25 + 9 * k + 5, records[k].size);
    }
    const std::uint8_t sentinel[16] = {0x95, 0xA0, 0x4E, 0x28, 0x99, 0x82, 0x1A, 0xE5,
                                       0x5E, 0x41, 0xE0, 0x5F, 0x9D, 0x3A, 0x4D, 0x00};
    // The sentinel stands two bytes after the last record: three records of nine bytes from offset
    // 25 end at 52, and it starts at 54.
    std::memcpy(f.data() + 27 + 9 * records.size(), sentinel, 16);
    // The size sits 16 bytes into the preview; the end expected below is address + 36 + size. With
    // a preview of 0, previewSize goes unused.
    if (preview != 0) U32(f, preview + 16, previewSize);
    return f;
}

// Builds a drawing whose length lies in a 108-byte header at 0x80, filled in plain first and
// scrambled as it is copied. The total must be at least 236, which is 0x80 + 108.
Bytes Paged(const char* version, std::uint64_t lastPageEnd, std::uint64_t secondHeader, std::size_t total) {
    Bytes f = Noise(total, 5);
    std::memcpy(f.data(), version, 6);
    std::memset(f.data() + 6, 0, 5);
    std::memset(f.data() + 0x15, 0, 3);
    U32(f, 0x28, 0x80);
    Bytes header(108, 0);
    std::memcpy(header.data(), "AcFssFcAJMB\0", 12);
    U64(header, 0x2C, lastPageEnd);
    U64(header, 0x34, secondHeader);
    std::uint32_t state = 1;
    for (std::size_t k = 0; k < header.size(); ++k) {
        // The state moves on before its first use, and its 32-bit wrap is part of the stream. From
        // 1 it becomes 2745024, whose byte at bit 16 is 0x29, so the first header byte, 0x41, is
        // stored as 0x68.
        state = state * 214013u + 2531011u;
        f[0x80 + k] = static_cast<std::uint8_t>(header[k] ^ (state >> 16));
    }
    return f;
}

TEST(DwgDescriptor, Row) {
    const auto& d = Dwg().Descriptor();
    EXPECT_EQ(d.key, "formats.dwg");
    EXPECT_EQ(d.category, engine::carve::FormatCategory::other);
    EXPECT_EQ(d.extensions, std::vector<std::string>{"dwg"});
    EXPECT_EQ(d.signatures.size(), 8u);
    EXPECT_EQ(d.headerWindow, 4096u);
    EXPECT_EQ(d.minSize, 256u);
    EXPECT_EQ(d.maxSize, 2ull << 30);
}

TEST(DwgSized, LengthFromTheHeader) {
    struct Case {
        const char* what;
        Bytes file;
        std::uint64_t size;  // 0: no match
    };
    // The length is the furthest end of the parts: 3300 + 2500 = 5800, or 7000 + 128 = 7128 for a
    // second header. A preview size with the top bit set leaves the preview out, so 600 + 250 =
    // 850 stands where a size of 16 would give 952. Wrapped sums must be refused: 0xFFFFFF00 +
    // 0x200 is 0x100 in 32 bits, and 2^64 - 65 + 128 is 63 in 64.
    const Case cases[] = {
        {"AC1015, object map furthest", Locators("AC1015", {{0, 200, 3000}, {1, 3200, 100}, {2, 3300, 2500}}, 9000), 5800},
        {"AC1015, preview furthest", Locators("AC1015", {{0, 200, 300}, {1, 500, 100}, {2, 600, 250}}, 9000, 900, 2000),
         900 + 36 + 2000},
        {"AC1012, preview size with the top bit ignored",
         Locators("AC1012", {{0, 200, 300}, {1, 500, 100}, {2, 600, 250}}, 9000, 900, 0x80000010u), 850},
        {"AC1018, second header beyond the last page", Paged("AC1018", 6000, 7000, 9000), 7128},
        {"AC1032, last page furthest", Paged("AC1032", 8000, 1000, 9000), 8000},
        {"AC1013", Locators("AC1013", {{0, 200, 300}, {1, 500, 100}, {2, 600, 250}}, 9000), 0},
        {"two locators", Locators("AC1015", {{0, 200, 300}, {1, 500, 100}}, 9000), 0},
        {"section inside the locators", Locators("AC1015", {{0, 20, 300}, {1, 500, 100}, {2, 600, 250}}, 9000), 0},
        {"address plus size wraps in 32 bits",
         Locators("AC1015", {{0, 200, 300}, {1, 0xFFFFFF00u, 0x200}, {2, 600, 250}}, 9000), 0},
        {"section above 2 GiB", Locators("AC1015", {{0, 200, 300}, {1, 500, 0x80000001u}, {2, 600, 250}}, 9000), 0},
        {"last page above 2 GiB", Paged("AC1024", 0x80000001ull, 1000, 9000), 0},
        {"second header address near 2^64", Paged("AC1027", 6000, ~std::uint64_t{0} - 64, 9000), 0},
        {"unscrambled header too small", Paged("AC1018", 200, 7000, 9000), 0},
    };
    for (const Case& c : cases) {
        const SplitAnswer out = FeedSplit(Dwg(), c.file, c.file.size());
        EXPECT_EQ(out.header, c.size != 0) << c.what;
        if (c.size == 0) continue;
        EXPECT_EQ(out.match.score, 95) << c.what;
        EXPECT_EQ(out.match.size, c.size) << c.what;
        EXPECT_EQ(out.result, kComplete) << c.what;
        EXPECT_EQ(out.length, c.size) << c.what;
        EXPECT_EQ(SplitMismatch(Dwg(), c.file), "") << c.what;
        // Cut before the stated end: nothing.
        const Bytes cut(c.file.begin(), c.file.begin() + static_cast<std::ptrdiff_t>(c.size / 2));
        // A matched header is not enough: half of the stated length yields no file.
        EXPECT_EQ(FeedSplit(Dwg(), cut, 100).length, 0u) << c.what;
    }
}

// These drawings match without a size, so their end has to be found in the data. The first
// `drawing` bytes are noise apart from the few header fields set here.
Bytes Ac1021(std::size_t drawing) {
    Bytes f = Noise(drawing, 9);
    std::memcpy(f.data(), "AC1021", 6);
    std::memset(f.data() + 6, 0, 5);
    std::memset(f.data() + 0x15, 0, 3);
    f[0x28] = 0x80;
    f[0x29] = f[0x2A] = f[0x2B] = 0;
    return f;
}

// An R13-2000 drawing closes its header variables and classes with sentinels where its locators
// say: each found there vouches for what lies before it, the first missing one for nothing after.
TEST(DwgSized, SectionSentinelsVouchForWhatLiesBefore) {
    const std::uint8_t open[2][16] = {
        {0xCF, 0x7B, 0x1F, 0x23, 0xFD, 0xDE, 0x38, 0xA9, 0x5F, 0x7C, 0x68, 0xB8, 0x4E, 0x6D, 0x33, 0x5F},
        {0x8D, 0xA1, 0xC4, 0xB8, 0xC4, 0xA9, 0xF8, 0xC5, 0xC0, 0xDC, 0xF4, 0x5F, 0xE7, 0xCF, 0xB6, 0x8A}};
    const std::uint8_t close[2][16] = {
        {0x30, 0x84, 0xE0, 0xDC, 0x02, 0x21, 0xC7, 0x56, 0xA0, 0x83, 0x97, 0x47, 0xB1, 0x92, 0xCC, 0xA0},
        {0x72, 0x5E, 0x3B, 0x47, 0x3B, 0x56, 0x07, 0x3A, 0x3F, 0x23, 0x0B, 0xA0, 0x18, 0x30, 0x49, 0x75}};
    Bytes f = Locators("AC1015", {{0, 0x100, 0x200}, {1, 0x300, 0x200}, {2, 0x500, 0x1000}}, 0x1500);
    // The two sections run from 0x100 to 0x300 and from 0x300 to 0x500; each opens with its
    // sentinel and closes with the other in its last 16 bytes. The third, from 0x500, gets none.
    for (int k = 0; k < 2; ++k) {
        std::memcpy(f.data() + 0x100 + 0x200 * k, open[k], 16);
        std::memcpy(f.data() + 0x100 + 0x200 * k + 0x200 - 16, close[k], 16);
    }
    for (const std::uint64_t step : {1ull, 100ull, 0x1500ull}) {
        const ParseOutcome out = ParseInSteps(Dwg(), f, step);
        ASSERT_EQ(out.result, kComplete) << step;
        EXPECT_EQ(out.length, 0x1500u) << step;
        // The file completes at 0x1500, but vouching stops at 0x500, where the last closing
        // sentinel ends.
        EXPECT_EQ(out.parser->VouchedUntil(), 0x500u) << step;
    }
    Bytes broken = f;
    // 0x4FD falls in the second closing sentinel, so the first section alone still counts, up to
    // 0x300.
    broken[0x500 - 3] ^= 0x40;
    EXPECT_EQ(ParseInSteps(Dwg(), broken, 100).parser->VouchedUntil(), 0x300u);
    // With the first opening sentinel damaged too, even the intact closing one at 0x2F0 vouches
    // for nothing.
    broken[0x100] ^= 0x40;
    EXPECT_EQ(ParseInSteps(Dwg(), broken, 100).parser->VouchedUntil(), 0u);
    // Cut at 0x800, the parser still reports the end its locators state, beyond the bytes it was
    // given.
    const ParseOutcome early = ParseInSteps(Dwg(), Bytes(f.begin(), f.begin() + 0x800), 100);
    EXPECT_EQ(early.parser->Unchecked().until, 0x1500u);
}

TEST(DwgApproximate, EndsBeforeTheFirstZeroBlock) {
    const Bytes drawing = Ac1021(3000);
    Bytes zeros = drawing;
    // Zeros fill 3000 to 5120, and the length must come back as exactly 3000, where the last
    // non-zero byte ends. That end is inferred, hence kApproximate and a score of 85 against 95
    // for drawings with a stated length.
    zeros.resize(4096 + 1024, 0);
    const SplitAnswer out = FeedSplit(Dwg(), zeros, zeros.size());
    EXPECT_TRUE(out.header);
    EXPECT_EQ(out.match.score, 85);
    EXPECT_EQ(out.match.size, 0u);
    EXPECT_EQ(out.result, kComplete);
    EXPECT_EQ(out.length, drawing.size());
    EXPECT_EQ(out.endConfidence, engine::carve::EndConfidence::kApproximate);
    EXPECT_EQ(SplitMismatch(Dwg(), zeros), "");

    // Followed directly by other data: runs to the end of input, keeping up to the last non-zero byte.
    Bytes other = drawing;
    const Bytes more = Noise(2000, 11);
    other.insert(other.end(), more.begin(), more.end());
    // 5300 bytes in all: 3000 + 2000 of content, then 300 zeros that are trimmed to give 5000.
    other.resize(other.size() + 300, 0);
    const SplitAnswer open = FeedSplit(Dwg(), other, 512);
    EXPECT_EQ(open.result, 0);
    EXPECT_EQ(open.length, drawing.size() + more.size());

    // A zero block within the first 256 bytes of content: too small to be a drawing.
    Bytes tiny = Ac1021(200);
    // 200 bytes of content is below the descriptor's minSize of 256, so the zeros lead to a reject
    // and not to a short file.
    tiny.resize(2048, 0);
    EXPECT_EQ(FeedSplit(Dwg(), tiny, tiny.size()).result, kReject);
}

}  // namespace
}  // namespace velmora::test
