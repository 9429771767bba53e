// AMR module: sox-made narrow-band files in all eight modes, and wide-band and multi-channel
// streams built from the frame-size table, for the frame walk, its end rules and the clone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "container_probe.h"

namespace velmora::test {
namespace amr_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kMore;
using engine::carve::FeedResult::kReject;

const engine::carve::IFormatModule& Amr() { return *ModuleNamed("amr"); }

// `count` frames of one header byte and `size` bytes in all, their bodies not zero.
Bytes Frames(std::uint8_t header, std::size_t size, int count) {
    Bytes b;
    for (int i = 0; i < count; ++i) {
        b.push_back(header);
        for (std::size_t j = 1; j < size; ++j) b.push_back(static_cast<std::uint8_t>(0x40 + (i + j) % 64));
    }
    return b;
}

const Bytes kZeros(2048, 0);

TEST(AmrSamples, EndAtTheirLastFrame) {
    for (int mode = 0; mode < 8; ++mode) {
        const std::string name = "amr_mode" + std::to_string(mode) + ".amr";
        const Bytes file = ContainerSample(name);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("audio samples missing (tests/fixtures/gen/audio_containers.sh)");
        for (const Bytes& tail : {kZeros, ContainerSample("amr_mode7.amr"), B("not audio")}) {
            const SplitAnswer out = CarveAllWays(Amr(), Cat(file, tail), name);
            EXPECT_TRUE(out.header) << name;
            EXPECT_EQ(out.match.extension, "amr") << name;
            EXPECT_EQ(out.length, file.size()) << name;
        }
        // Cut inside the last frame: the file ends at the frame before it.
        const SplitAnswer cut = CarveAllWays(Amr(), Cut(file, file.size() - 3), name + " cut");
        EXPECT_EQ(cut.result, kMore) << name;
        EXPECT_LT(cut.length, file.size() - 3) << name;
        EXPECT_GT(cut.length, file.size() - 40) << name;
    }
}

TEST(AmrStructure, FrameWalk) {
    const Bytes q7 = Frames(0x3C, 32, 10);  // type 7 with the Q bit: 32 bytes
    struct Case {
        const char* what;
        Bytes bytes;
        bool header;
        std::uint8_t score;
        std::string extension;
        std::uint8_t result;
        std::uint64_t length;
    };
    const std::vector<Case> cases = {
        {"ten 12.2 kbit/s frames, then a byte with 0x80", Cat(Cat(B("#!AMR\n"), q7), Bytes{0x80}), true, 80, "amr",
         kComplete, 326},
        {"three wide-band frames, then zeros", Cat(Cat(B("#!AMR-WB\n"), Frames(0x04, 18, 3)), Bytes(1000, 0)), true,
         60, "awb", kComplete, 9 + 54},
        {"a header without the Q bit after one with it",
         Cat(Cat(Cat(B("#!AMR\n"), Frames(0x3C, 32, 4)), Frames(0x40, 18, 4)), Bytes{0x80}), true, 60, "amr",
         kComplete, 6 + 128},
        {"Q clear: a frame of zeros ends the walk",
         Cat(Cat(Cat(B("#!AMR\n"), Frames(0x38, 32, 4)), Bytes(13, 0)), Frames(0x38, 32, 2)), true, 60, "amr",
         kComplete, 6 + 128},
        {"multi-channel, stereo", Cat(Cat(Cat(B("#!AMR_MC1.0\n"), Bytes{0, 0, 0, 2}), Frames(0x3C, 32, 9)), Bytes{0x83}),
         true, 80, "amr", kComplete, 16 + 288},
        {"multi-channel, description 0", Cat(Cat(Cat(B("#!AMR_MC1.0\n"), Bytes{0, 0, 0, 0}), q7), Bytes{0x83}), false,
         0, "", kReject, 0},
        {"wide-band multi-channel", Cat(Cat(Cat(B("#!AMR-WB_MC1.0\n"), Bytes{0, 0, 0, 1}), Frames(0x0C, 24, 9)),
                                        Bytes{0x80}),
         true, 80, "awb", kComplete, 19 + 216},
        {"one frame only", Cat(Cat(B("#!AMR\n"), Frames(0x3C, 32, 1)), Bytes{0x80}), false, 0, "", kComplete, 38},
        {"no frame", Cat(B("#!AMR\n"), Bytes{0x80, 1, 2}), false, 0, "", kReject, 0},
        {"cut inside a frame", Cut(Cat(B("#!AMR\n"), q7), 6 + 32 * 9 + 5), true, 80, "amr", kMore, 6 + 32 * 9},
    };
    for (const Case& c : cases) {
        const SplitAnswer out = CarveAllWays(Amr(), c.bytes, c.what);
        EXPECT_EQ(out.header, c.header) << c.what;
        if (c.header) {
            EXPECT_EQ(out.match.score, c.score) << c.what;
            EXPECT_EQ(out.match.extension, c.extension) << c.what;
        }
        EXPECT_EQ(out.result, c.result) << c.what;
        EXPECT_EQ(out.length, c.length) << c.what;
    }
    // Three frames then data that is not zero: too little to be sure.
    const Bytes noisy = Cat(Cat(B("#!AMR-WB\n"), Frames(0x04, 18, 3)), Bytes{0x80, 0x11, 0x22});
    engine::carve::HeaderMatch match;
    EXPECT_FALSE(Amr().CheckHeader(noisy.data(), noisy.size(), match));
}

// Nothing in an AMR file states its length, and any byte whose bits make a frame header starts a
// frame: a file followed by other bytes may have taken a frame of them (about one in twenty-five
// such bytes is a header). Its end is sound only where zeros follow it to the end of its sector,
// the slack a written file leaves; before other bytes, at a sector's end, or where the data
// stops, it is approximate.
TEST(AmrEnd, SoundOnlyBeforeTheZerosOfItsLastSector) {
    const Bytes file = ContainerSample("amr_mode7.amr");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("audio samples missing (tests/fixtures/gen/audio_containers.sh)");
    ASSERT_NE(file.size() % 512, 0u);
    const std::size_t slack = 512 - file.size() % 512;
    // 6 + 15 x 32 + 2 x 13 bytes: the last frame ends on a sector's end.
    const Bytes aligned = Cat(Cat(B("#!AMR\n"), Frames(0x3C, 32, 15)), Frames(0x04, 13, 2));
    ASSERT_EQ(aligned.size(), 512u);
    const Bytes chanceFrame = Cat(Cat(Bytes{0x3C}, Bytes(31, 0x55)), Bytes{0x83, 0x11});
    constexpr std::uint8_t kExact = engine::carve::EndConfidence::kExact;
    constexpr std::uint8_t kApproximate = engine::carve::EndConfidence::kApproximate;
    struct Case {
        const char* what;
        Bytes bytes;
        std::uint64_t length;
        std::uint8_t confidence;
    };
    const std::vector<Case> cases = {
        {"zeros to the sector's end, then other bytes", Cat(Cat(file, Bytes(slack, 0)), B("not audio")), file.size(),
         kExact},
        {"zeros past the sector's end", Cat(file, kZeros), file.size(), kExact},
        {"the data ends inside the zeros after it", Cat(file, Bytes(100, 0)), file.size(), kExact},
        {"other bytes at once", Cat(file, B("not audio")), file.size(), kApproximate},
        {"other bytes that make a frame", Cat(file, chanceFrame), file.size() + 32, kApproximate},
        {"another recording at once", Cat(file, file), file.size(), kApproximate},
        {"ending at a sector's end, then zeros", Cat(aligned, kZeros), aligned.size(), kApproximate},
        {"the data ends with it", file, file.size(), kApproximate},
    };
    for (const Case& c : cases) {
        const SplitAnswer out = CarveAllWays(Amr(), c.bytes, c.what);
        EXPECT_EQ(out.length, c.length) << c.what;
        EXPECT_EQ(out.endConfidence, c.confidence) << c.what;
    }
}

// A clone taken halfway carries on exactly as the original.
TEST(AmrStructure, CloneContinuesLikeTheOriginal) {
    const Bytes file = Cat(Cat(B("#!AMR\n"), Frames(0x3C, 32, 20)), Bytes{0x80});
    for (const std::size_t half : {std::size_t{3}, std::size_t{6}, std::size_t{100}, std::size_t{6 + 32 * 5}}) {
        engine::carve::HeaderMatch match;
        auto parser = Amr().CreateParser(match);
        std::uint64_t length = 0;
        ASSERT_EQ(parser->Feed(file.data(), half, &length), kMore);
        auto clone = parser->Clone();
        ASSERT_NE(clone, nullptr);
        std::uint64_t a = 0;
        std::uint64_t b = 0;
        EXPECT_EQ(parser->Feed(file.data() + half, file.size() - half, &a), kComplete);
        EXPECT_EQ(clone->Feed(file.data() + half, file.size() - half, &b), kComplete);
        EXPECT_EQ(a, 6u + 32 * 20);
        EXPECT_EQ(b, a);
    }
}

}  // namespace
}  // namespace velmora::test
