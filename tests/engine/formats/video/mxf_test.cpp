// MXF module: ffmpeg's OP1a and OP-Atom files end exactly after their random index pack; a file
// written to a pipe (footer offset 0) still reaches its footer; copies with a wrong random index
// length, a misplaced partition, cuts and a broken KLV end as the partition rules say.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/format_probe.h"
#include "video_probe.h"

namespace velmora::test {
namespace mxf_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kMore;
using engine::carve::FeedResult::kReject;

const engine::carve::IFormatModule& Mxf() { return *ModuleNamed("mxf"); }

const Bytes kZeros(4096, 0);

struct Klv {
    std::size_t start = 0;
    std::size_t valueStart = 0;
    std::uint64_t length = 0;
};

std::vector<Klv> Walk(const Bytes& b) {
    std::vector<Klv> out;
    std::size_t at = 0;
    while (at + 17 <= b.size()) {
        Klv k{at, at + 17, b[at + 16]};
        if (b[at + 16] >= 0x80) {
            const unsigned n = b[at + 16] & 0x7F;
            k.length = 0;
            for (unsigned i = 0; i < n; ++i) k.length = (k.length << 8) | b[at + 17 + i];
            k.valueStart = at + 17 + n;
        }
        out.push_back(k);
        at = k.valueStart + k.length;
    }
    return out;
}

bool IsFooterKey(const Bytes& b, std::size_t at) { return b[at + 12] == 0x01 && b[at + 13] == 0x04 && b[at + 4] == 0x02; }

TEST(MxfSamples, EndExactlyAfterTheRandomIndexPack) {
    struct Case {
        const char* file;
        std::uint8_t score;
    };
    for (const Case c : {Case{"mxf_op1a.mxf", 95}, Case{"mxf_opatom.mxf", 95}, Case{"mxf_pipe.mxf", 95},
                         Case{"mxf_d10.mxf", 95}}) {
        const Bytes file = VideoSample(c.file);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("video samples missing (tests/fixtures/gen/video_samples.sh)");
        for (const Bytes& tail : {Bytes{}, kZeros, VideoSample("mxf_op1a.mxf")}) {
            const Carved out = CarveEveryWay(Mxf(), Concat(file, tail), c.file);
            EXPECT_TRUE(out.header) << c.file;
            EXPECT_EQ(out.match.score, c.score) << c.file;
            EXPECT_EQ(out.result, kComplete) << c.file;
            EXPECT_EQ(out.length, file.size()) << c.file;
            EXPECT_EQ(out.confidence, 0) << c.file;
            EXPECT_EQ(out.match.name, L"") << c.file;
        }
    }
}

TEST(MxfSamples, ChangedCopies) {
    const Bytes file = VideoSample("mxf_op1a.mxf");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("video samples missing");
    const std::vector<Klv> klvs = Walk(file);
    ASSERT_GT(klvs.size(), 5u);
    const Klv rip = klvs.back();
    std::size_t footer = 0;
    for (const Klv& k : klvs) {
        if (IsFooterKey(file, k.start)) footer = k.start;
    }
    ASSERT_GT(footer, 0u);
    // The essence KLV that holds byte 100,000, and the one before it.
    std::size_t inEssence = 0;
    std::size_t beforeEssence = 0;
    for (std::size_t i = 1; i < klvs.size(); ++i) {
        if (klvs[i].start <= 100000 && klvs[i].valueStart + klvs[i].length > 100000) {
            inEssence = i;
            beforeEssence = klvs[i - 1].valueStart + klvs[i - 1].length;
        }
    }
    ASSERT_GT(inEssence, 1u);

    Bytes wrongTail = file;
    wrongTail[rip.valueStart + rip.length - 1] ^= 0x01;  // the last byte of the random index pack
    Bytes misplacedFooter = file;
    // The header partition announces the footer 16 bytes later than it is.
    const std::size_t footerField = klvs[0].valueStart + 24;
    PutU32Be(misplacedFooter, footerField + 4, static_cast<std::uint32_t>(footer + 16));
    Bytes wrongThisPartition = file;
    PutU32Be(wrongThisPartition, footer + 20 + 12, 12345);
    Bytes brokenKey = file;
    brokenKey[klvs[inEssence].start] = 0x00;
    Bytes minor4 = file;
    minor4[klvs[0].valueStart + 3] = 4;

    struct Case {
        const char* what;
        Bytes bytes;
        std::uint8_t result;
        std::uint64_t length;
        std::uint8_t confidence;
    };
    const std::vector<Case> cases = {
        {"wrong length in the random index pack", wrongTail, kComplete, rip.start, 0},
        {"a KLV past the announced footer offset", Concat(misplacedFooter, kZeros), kComplete, footer, 2},
        {"a partition whose this-partition field is wrong", Concat(wrongThisPartition, kZeros), kComplete, footer, 2},
        {"a broken key inside the essence", brokenKey, kComplete, klvs[inEssence].start, 2},
        {"cut inside the essence", Bytes(file.begin(), file.begin() + 100000), kMore, beforeEssence, 2},
        {"header partition of minor version 4", minor4, kReject, 0, 0},
    };
    for (const Case& c : cases) {
        const Carved out = CarveEveryWay(Mxf(), c.bytes, c.what);
        EXPECT_EQ(out.result, c.result) << c.what;
        EXPECT_EQ(out.length, c.length) << c.what;
        EXPECT_EQ(out.confidence, c.confidence) << c.what;
    }
    engine::carve::HeaderMatch match;
    EXPECT_FALSE(Mxf().CheckHeader(minor4.data(), 1024, match));
    EXPECT_TRUE(Mxf().CheckHeader(file.data(), 60, match));
    EXPECT_EQ(match.score, 70);
}

// An essence element's value is coded content, which the key behind it vouches for only as being
// there: its key tells what it holds. Sound (GC sound, 0x16) and MPEG-2 frames (GC picture, element
// type 0x05) hold no file; JPEG 2000 frames (0x08) and elements of a kind not known may hold a
// picture. Either is unchecked samples while passed over.
TEST(MxfStructure, AnEssenceElementsKeyTellsWhatItHolds) {
    using engine::carve::FormatCategory;
    using engine::carve::Holding;
    const Bytes file = VideoSample("mxf_op1a.mxf");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("video samples missing (tests/fixtures/gen/video_samples.sh)");
    const std::vector<Klv> klvs = Walk(file);
    const auto essence = [&](std::uint8_t item) {
        for (const Klv& k : klvs) {
            if (file[k.start + 4] == 0x01 && file[k.start + 8] == 0x0D && file[k.start + 12] == item && k.length > 64) return k;
        }
        return Klv{};
    };
    const Klv picture = essence(0x15);
    const Klv sound = essence(0x16);
    ASSERT_NE(picture.start, 0u);
    ASSERT_NE(sound.start, 0u);
    ASSERT_EQ(file[picture.start + 14], 0x05);  // MPEG, frame-wrapped
    struct Case {
        const char* what;
        std::uint8_t pictureElement;
        Holding picturesThere;
    };
    for (const Case& c : {Case{"MPEG-2 frames", 0x05, Holding::no}, Case{"JPEG 2000 frames", 0x08, Holding::maybe},
                          Case{"frames of a coding not known", 0x7F, Holding::maybe}}) {
        Bytes changed = file;
        for (const Klv& k : klvs) {
            if (file[k.start + 4] == 0x01 && file[k.start + 8] == 0x0D && file[k.start + 12] == 0x15) {
                changed[k.start + 14] = c.pictureElement;
            }
        }
        const ParseOutcome whole = ParseWhole(Mxf(), Concat(changed, kZeros));
        ASSERT_EQ(whole.result, kComplete) << c.what;
        EXPECT_EQ(whole.parser->Holds(picture.valueStart + 10, 20, FormatCategory::image), c.picturesThere) << c.what;
        EXPECT_EQ(whole.parser->Holds(picture.valueStart + 10, 20, FormatCategory::document), Holding::no) << c.what;
        EXPECT_EQ(whole.parser->Holds(sound.valueStart + 10, 20, FormatCategory::image), Holding::no) << c.what;

        for (const Klv& k : {picture, sound}) {
            const ParseOutcome inside = ParseWhole(Mxf(), Bytes(changed.begin(), changed.begin() + static_cast<std::ptrdiff_t>(k.valueStart + 10)));
            ASSERT_NE(inside.parser, nullptr) << c.what;
            const engine::carve::UncheckedStretch stretch = inside.parser->Unchecked();
            EXPECT_EQ(stretch.from, k.valueStart) << c.what;
            EXPECT_EQ(stretch.until, k.valueStart + k.length) << c.what;
            EXPECT_TRUE(stretch.samples) << c.what;
        }
    }
}

}  // namespace
}  // namespace velmora::test
