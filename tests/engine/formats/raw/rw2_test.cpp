// RW2 and RWL module: with strip byte counts the TIFF walker's end, without them the zero tail
// beyond the least possible end of the raw data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/formats/image/picture_probe.h"

namespace velmora::test {
namespace rw2_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kReject;

const engine::carve::IFormatModule& Rw2() { return *ModuleNamed("rw2"); }

struct Layout {
    std::uint32_t width = 64;
    std::uint32_t height = 64;
    std::uint32_t stripOffset = 4096;  // 0: no tag 273
    std::uint32_t rawOffset = 0;       // 0: no tag 280
    std::uint32_t stripCount = 0;      // 0: no tag 279
    std::string make = "Panasonic";
    std::size_t dataEnd = 80000;       // the raw data runs to here (non-zero bytes)
};

Bytes Rw2File(const Layout& l) {
    struct Tag {
        std::uint16_t tag;
        std::uint16_t type;
        std::uint32_t count;
        std::uint32_t value;
    };
    std::vector<Tag> tags = {{2, 3, 1, l.width}, {3, 3, 1, l.height},
                             {271, 2, static_cast<std::uint32_t>(l.make.size() + 1), 600}};
    if (l.stripOffset != 0) tags.push_back({273, 4, 1, l.stripOffset});
    if (l.stripCount != 0) tags.push_back({279, 4, 1, l.stripCount});
    if (l.rawOffset != 0) tags.push_back({280, 4, 1, l.rawOffset});
    Bytes b(l.dataEnd, 0);
    b[0] = 'I';
    b[1] = 'I';
    U16(b, 2, 0x55);
    U32(b, 4, 8);
    U16(b, 8, static_cast<std::uint32_t>(tags.size()));
    for (std::size_t i = 0; i < tags.size(); ++i) {
        const std::size_t at = 10 + 12 * i;
        U16(b, at, tags[i].tag);
        U16(b, at + 2, tags[i].type);
        U32(b, at + 4, tags[i].count);
        U32(b, at + 8, tags[i].value);
    }
    std::copy(l.make.begin(), l.make.end(), b.begin() + 600);
    const std::uint32_t raw = l.rawOffset != 0 ? l.rawOffset : l.stripOffset;
    const Bytes noise = Random(l.dataEnd - raw, 8);
    std::copy(noise.begin(), noise.end(), b.begin() + raw);
    b.back() = 0x5A;
    return b;
}

TEST(Rw2Header, Checks) {
    struct Case {
        const char* what;
        Layout layout;
        int score;
        const char* extension;
    };
    const std::vector<Case> cases = {
        {"strip offset", {}, 92, ""},
        {"raw offset tag only", {.stripOffset = 0, .rawOffset = 4096}, 92, ""},
        {"Leica", {.make = "LEICA CAMERA AG"}, 92, "rwl"},
        {"width 15", {.width = 15}, 0, ""},
    };
    for (const Case& c : cases) {
        const Bytes file = Rw2File(c.layout);
        engine::carve::HeaderMatch match;
        const bool accepted = Rw2().CheckHeader(file.data(), 65536, match);
        EXPECT_EQ(accepted ? match.score : 0, c.score) << c.what;
        if (accepted) {
            EXPECT_EQ(match.extension, c.extension) << c.what;
        }
    }
}

TEST(Rw2Parser, Ends) {
    // With strip byte counts: the walker's end, exact.
    const Bytes counted = Rw2File({.stripCount = 80000 - 4096});
    const ParseOutcome exact = ParseWhole(Rw2(), Cat(counted, Random(3000, 2)), 0);
    EXPECT_EQ(exact.result, kComplete);
    EXPECT_EQ(exact.length, counted.size());
    EXPECT_EQ(exact.parser->EndConfidence(), engine::carve::EndConfidence::kExact);

    // Without: the last non-zero byte before a zero block, approximate; 280 wins over 273.
    for (const Layout& l : {Layout{}, Layout{.stripOffset = 2048, .rawOffset = 4096}}) {
        const Bytes open = Rw2File(l);
        const Bytes bytes = Cat(open, Bytes(2048, 0));
        const ParseOutcome out = ParseWhole(Rw2(), bytes, 0);
        EXPECT_EQ(out.result, kComplete);
        EXPECT_EQ(out.length, open.size());
        EXPECT_EQ(out.parser->EndConfidence(), engine::carve::EndConfidence::kApproximate);
        EXPECT_EQ(SplitMismatch(Rw2(), bytes), "");
    }
    // Zeros before the least possible raw end do not end it.
    Layout early;
    Bytes gap = Rw2File(early);
    std::fill(gap.begin() + 4096, gap.begin() + 4096 + 1024, 0);
    const ParseOutcome withGap = ParseWhole(Rw2(), Cat(gap, Bytes(2048, 0)), 0);
    EXPECT_EQ(withGap.length, gap.size());
    // Cut short without a zero block: up to the last non-zero byte.
    const Bytes open = Rw2File({});
    const ParseOutcome cut = ParseWhole(Rw2(), Bytes(open.begin(), open.begin() + 50000), 0);
    EXPECT_EQ(cut.result, 0);
    EXPECT_EQ(cut.length, LastNonZeroEnd(Bytes(open.begin(), open.begin() + 50000)));
}

}  // namespace
}  // namespace velmora::test
