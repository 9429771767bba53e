// Pixel-row continuity of carved bitmaps: tool-made pictures of varied content (a photo-like
// plasma, clouds, noise, flat bands, text, a checkerboard; 8, 16, 24 and 32 bits per pixel) show no
// break when intact, and a break exactly where foreign clusters were carved into them; the BMP
// parser keeps such a file whole but suspect, or breaks there when braced for foreign data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/formats/image/bmp_pixel_check.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"
#include "support/format_probe.h"

namespace velmora::test {
namespace bmp_pixel_check_test {

using Bytes = std::vector<std::uint8_t>;
using engine::formats::image::BmpPixelCheck;
using engine::formats::image::BmpPixelLayout;

constexpr std::uint64_t kCluster = 4096;

const char* const kPictures[] = {"plasma", "clouds", "noise", "bands", "text", "checker", "palette", "rgb565", "argb"};

Bytes Picture(const std::string& name) { return ReadFixture(platform::Utf8ToWide("bmp/" + name + ".bmp")); }

Bytes Noise(std::uint64_t size, std::uint32_t seed) {
    Bytes b(size);
    for (std::uint8_t& x : b) {
        seed = seed * 1664525u + 1013904223u;
        x = static_cast<std::uint8_t>(seed >> 24);
    }
    return b;
}

// The file's bytes as a straight carve reads them with `foreign` laid in at `at`.
Bytes WithForeign(const Bytes& file, std::uint64_t at, const Bytes& foreign) {
    Bytes out(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(at));
    out.insert(out.end(), foreign.begin(), foreign.end());
    out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(at), file.end());
    out.resize(file.size());
    return out;
}

// Fed in uneven chunks, as the engine's reads fall.
std::uint64_t BreakOf(const Bytes& file) {
    BmpPixelLayout layout;
    if (!engine::formats::image::ReadBmpPixelLayout(file.data(), std::min<std::size_t>(file.size(), 2048), layout)) {
        ADD_FAILURE() << "no layout";
        return BmpPixelCheck::kNoBreak;
    }
    BmpPixelCheck check(layout);
    std::uint64_t at = 0;
    std::uint64_t step = 1;
    while (at < file.size()) {
        const std::uint64_t n = std::min<std::uint64_t>(file.size() - at, step);
        check.Feed(at, file.data() + at, n);
        at += n;
        step = step * 7 % 9973 + 1;
    }
    return check.Break();
}

TEST(BmpPixelCheck, IntactPicturesShowNoBreak) {
    for (const char* name : kPictures) {
        const Bytes file = Picture(name);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("bitmap fixtures missing (tests/fixtures/gen/bmp_pictures.sh)");
        EXPECT_EQ(BreakOf(file), BmpPixelCheck::kNoBreak) << name;
    }
}

TEST(BmpPixelCheck, ForeignClustersBreakWhereTheyBegin) {
    const Bytes other = Picture("noise");
    if (other.empty()) VELMORA_SKIP_OR_FAIL("bitmap fixtures missing (tests/fixtures/gen/bmp_pictures.sh)");
    const Bytes otherPixels(other.begin() + 300000, other.begin() + 300000 + 3 * kCluster);
    for (const char* name : kPictures) {
        const Bytes file = Picture(name);
        for (const std::uint64_t at : {10 * kCluster, 25 * kCluster + 512, 70 * kCluster}) {
            EXPECT_EQ(BreakOf(WithForeign(file, at, Noise(kCluster, 3))), at) << name << " random at " << at;
            // Another picture's rows (of another width) differ from these; but a noisy picture's
            // own rows vary as much as those of another noisy one.
            if (std::string(name) != "noise") {
                EXPECT_EQ(BreakOf(WithForeign(file, at, otherPixels)), at) << name << " picture at " << at;
            }
        }
    }
}

// Headers whose pixels the check cannot read (compressed, 4 bits) or that do not hold together
// give no layout; a width or a colour table past its limits is refused, not followed.
TEST(BmpPixelCheck, LayoutOnlyForReadablePixels) {
    const Bytes palette = Picture("palette");
    if (palette.empty()) VELMORA_SKIP_OR_FAIL("bitmap fixtures missing (tests/fixtures/gen/bmp_pictures.sh)");
    const auto patched = [&](std::size_t at, std::uint32_t value, int bytes) {
        Bytes b(palette.begin(), palette.begin() + 2048);
        for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
        return b;
    };
    struct Case {
        const char* what;
        Bytes head;
        bool readable;
    };
    const Case cases[] = {
        {"as made", patched(0, 'B', 1), true},
        {"RLE8", patched(30, 1, 4), false},
        {"4 bits per pixel", patched(28, 4, 2), false},
        {"width beyond 100,000", patched(18, 100001, 4), false},
        {"negative width", patched(18, 0xFFFFFFF0u, 4), false},
        {"pixels inside the headers", patched(10, 40, 4), false},
        {"colour table cut by the pixel offset", patched(10, 54, 4), false},
    };
    for (const Case& c : cases) {
        BmpPixelLayout layout;
        EXPECT_EQ(engine::formats::image::ReadBmpPixelLayout(c.head.data(), c.head.size(), layout), c.readable) << c.what;
    }
}

// A plain pass keeps the whole declared size and only says it suspects foreign data; repair's
// parsers break at it, and their clones agree.
TEST(BmpParser, SuspectsOrBreaksAtForeignData) {
    const Bytes file = Picture("text");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("bitmap fixtures missing (tests/fixtures/gen/bmp_pictures.sh)");
    const engine::carve::IFormatModule& bmp = *ModuleNamed("bmp");
    const std::uint64_t at = 30 * kCluster;
    const Bytes carved = WithForeign(file, at, Noise(2 * kCluster, 5));
    for (const bool foreign : {false, true}) {
        engine::carve::HeaderMatch match;
        ASSERT_TRUE(bmp.CheckHeader(carved.data(), 256, match));
        std::unique_ptr<engine::carve::IFormatParser> parser = bmp.CreateParser(match);
        ASSERT_NE(parser, nullptr);
        if (foreign) parser->ExpectForeignData();
        std::uint64_t length = 0;
        std::uint8_t r = parser->Feed(carved.data(), at, &length);
        ASSERT_EQ(r, engine::carve::FeedResult::kMore);
        std::unique_ptr<engine::carve::IFormatParser> clone = parser->Clone();
        ASSERT_NE(clone, nullptr);
        for (engine::carve::IFormatParser* p : {parser.get(), clone.get()}) {
            r = p->Feed(carved.data() + at, carved.size() - at, &length);
            EXPECT_EQ(r, foreign ? engine::carve::FeedResult::kReject : engine::carve::FeedResult::kComplete);
            if (!foreign) {
                EXPECT_EQ(length, file.size());
            }
            EXPECT_EQ(p->BreakOffset(), at);
            EXPECT_TRUE(p->SuspectsForeignData());
            EXPECT_TRUE(p->UncheckedData());
        }
    }
    const ParseOutcome intact = ParseWhole(bmp, file, 3);
    EXPECT_EQ(intact.result, engine::carve::FeedResult::kComplete);
    ASSERT_NE(intact.parser, nullptr);
    EXPECT_FALSE(intact.parser->SuspectsForeignData());
    EXPECT_EQ(intact.parser->BreakOffset(), engine::carve::kNoBreakOffset);
}

}  // namespace bmp_pixel_check_test
}  // namespace velmora::test
