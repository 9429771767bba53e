// MPEG program and elementary streams: ffmpeg's MPEG-1 system streams, VOBs with and without
// navigation packets, raw MPEG-1/2 video; copies with an end code, a second stream glued on, an
// irregular pack, cuts and zeroed blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/format_probe.h"
#include "video_probe.h"

namespace velmora::test {
namespace mpeg_ps_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kMore;
using engine::carve::FeedResult::kReject;

const engine::carve::IFormatModule& Mpg() { return *ModuleNamed("mpg"); }

const Bytes kZeros(8192, 0);

TEST(MpegPsSamples, EndAtTheirLastUnit) {
    struct Case {
        const char* file;
        const char* extension;
        std::uint8_t score;
        std::uint8_t confidence;  // ffmpeg writes no end code; each stream of a program ends padded out
    };
    const Case cases[] = {
        {"mpg_mpeg1.mpg", "mpg", 80, 0},
        {"mpg_vob.vob", "mpg", 80, 0},
        {"mpg_dvd.vob", "vob", 80, 0},
        {"mpg_raw.m1v", "m1v", 60, 1},
        {"mpg_raw.m2v", "m2v", 60, 1},
    };
    for (const Case& c : cases) {
        const Bytes file = VideoSample(c.file);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("video samples missing (tests/fixtures/gen/video_samples.sh)");
        for (const Bytes& tail : {Bytes{}, kZeros, VideoSample("mpg_mpeg1.mpg")}) {
            const Carved out = CarveEveryWay(Mpg(), Concat(file, tail), c.file);
            EXPECT_TRUE(out.header) << c.file;
            EXPECT_EQ(out.match.score, c.score) << c.file;
            EXPECT_EQ(out.length, file.size()) << c.file;
            EXPECT_EQ(out.confidence, c.confidence) << c.file;
            EXPECT_EQ(out.match.extension, c.extension) << c.file;
        }
    }
}

TEST(MpegPsSamples, ChangedCopies) {
    const Bytes mpeg1 = VideoSample("mpg_mpeg1.mpg");
    const Bytes dvd = VideoSample("mpg_dvd.vob");
    const Bytes m1v = VideoSample("mpg_raw.m1v");
    if (mpeg1.empty() || dvd.empty() || m1v.empty()) VELMORA_SKIP_OR_FAIL("video samples missing");
    const Bytes endCode = {0, 0, 1, 0xB9};
    const Bytes sequenceEnd = {0, 0, 1, 0xB7};
    // One stuffing byte in the second-to-last pack header moves the last pack off the 2048 grid.
    Bytes irregular = dvd;
    const std::size_t pack = dvd.size() - 2 * 2048;
    ASSERT_EQ(irregular[pack + 3], 0xBA);
    irregular[pack + 13] = static_cast<std::uint8_t>(irregular[pack + 13] + 1);
    irregular.insert(irregular.begin() + static_cast<std::ptrdiff_t>(pack + 14 + (dvd[pack + 13] & 7)), 0xFF);
    Bytes zeroed = mpeg1;
    std::fill(zeroed.begin() + 8192, zeroed.begin() + 12288, 0);

    struct Case {
        const char* what;
        Bytes bytes;
        std::uint8_t result;
        std::uint64_t length;
        std::uint8_t confidence;
        const char* extension;
    };
    const std::vector<Case> cases = {
        {"end code appended", Concat(Concat(mpeg1, endCode), kZeros), kComplete, mpeg1.size() + 4, 0, "mpg"},
        {"a second recording glued on (clock goes back)", Concat(mpeg1, mpeg1), kComplete, mpeg1.size(), 0, "mpg"},
        {"a pack off the 2048-byte grid", Concat(irregular, kZeros), kComplete, irregular.size(), 0, "mpg"},
        {"elementary stream, sequence end", Concat(Concat(m1v, sequenceEnd), kZeros), kComplete, m1v.size() + 4, 0, "m1v"},
        {"elementary stream, then a pack", Concat(m1v, mpeg1), kComplete, m1v.size(), 1, "m1v"},
        {"elementary stream, some zeros, more data", Concat(Concat(m1v, Bytes(4095, 0)), Bytes(10, 0x55)), kMore,
         m1v.size() + 4095 + 10, 1, "m1v"},
    };
    for (const Case& c : cases) {
        const Carved out = CarveEveryWay(Mpg(), c.bytes, c.what);
        EXPECT_EQ(out.result, c.result) << c.what;
        EXPECT_EQ(out.length, c.length) << c.what;
        EXPECT_EQ(out.confidence, c.confidence) << c.what;
        EXPECT_EQ(out.match.extension, c.extension) << c.what;
    }
    const Carved damaged = CarveEveryWay(Mpg(), zeroed, "zeroed block");
    EXPECT_EQ(damaged.result, kComplete);
    EXPECT_GT(damaged.length, 2048u);
    EXPECT_LE(damaged.length, 8192u);
    // Input that stops inside a packet keeps only whole units, never a length past the data.
    for (const std::size_t cut : {std::size_t{5000}, std::size_t{30001}}) {
        const Carved out = CarveEveryWay(Mpg(), Bytes(mpeg1.begin(), mpeg1.begin() + static_cast<std::ptrdiff_t>(cut)), "cut");
        EXPECT_EQ(out.result, kMore);
        EXPECT_GT(out.length, 0u);
        EXPECT_LE(out.length, cut);
    }
}

// Without an end code a program stream has come to its end only where each of its streams ended
// with a packet whose pack its muxer filled with padding: cut where the streams go on, or
// where the last padding packet holds other bytes, its end is an estimate.
TEST(MpegPsSamples, TheEndOfEveryStreamEndsTheProgram) {
    const Bytes mpeg1 = VideoSample("mpg_mpeg1.mpg");
    if (mpeg1.empty()) VELMORA_SKIP_OR_FAIL("video samples missing");
    ASSERT_EQ(mpeg1[mpeg1.size() - 1418 + 3], 0xBE);  // the last unit: padding
    const std::size_t unit = 32768;
    ASSERT_EQ(mpeg1[unit + 3], 0xE0);
    Bytes otherPadding = mpeg1;
    otherPadding.back() = 0x00;
    struct Case {
        const char* what;
        Bytes bytes;
        std::uint64_t length;
        std::uint8_t confidence;
    };
    const std::vector<Case> cases = {
        {"whole", Concat(mpeg1, kZeros), mpeg1.size(), 0},
        {"cut where its streams go on", Concat(Bytes(mpeg1.begin(), mpeg1.begin() + unit), kZeros), unit, 1},
        {"the last padding packet holding another byte", Concat(otherPadding, kZeros), mpeg1.size(), 1},
    };
    for (const Case& c : cases) {
        const Carved out = CarveEveryWay(Mpg(), c.bytes, c.what);
        EXPECT_EQ(out.result, kComplete) << c.what;
        EXPECT_EQ(out.length, c.length) << c.what;
        EXPECT_EQ(out.confidence, c.confidence) << c.what;
    }
}

// ffmpeg's Video CD puts 20 zero bytes behind each packet: the walk goes on to the start code
// behind them, and the stream ends with its last unit; zeros that lead to no start code end it.
TEST(MpegPsSamples, ZeroStuffingBetweenUnitsIsPassed) {
    const Bytes vcd = ReadFixture(L"small_carve/ps_vcd.mpg");
    const Bytes mpeg1 = VideoSample("mpg_mpeg1.mpg");
    if (vcd.empty() || mpeg1.empty()) VELMORA_SKIP_OR_FAIL("fixture small_carve/ps_vcd.mpg or video samples missing");
    ASSERT_TRUE(std::all_of(vcd.end() - 20, vcd.end(), [](std::uint8_t b) { return b == 0; }));
    const Carved out = CarveEveryWay(Mpg(), Concat(vcd, NoiseBytes(4096, 3)), "ps_vcd.mpg");
    EXPECT_EQ(out.result, kComplete);
    EXPECT_EQ(out.length, vcd.size() - 20);
    EXPECT_EQ(out.confidence, 0);
    // Zeros, then bytes that are no start code: the stream ends before the zeros.
    const Bytes tail = Concat(Bytes(40, 0), Bytes(16, 0x55));
    const Carved stopped = CarveEveryWay(Mpg(), Concat(mpeg1, tail), "zeros, then no start code");
    EXPECT_EQ(stopped.result, kComplete);
    EXPECT_EQ(stopped.length, mpeg1.size());
}

// The payload of an audio or video packet is coded sound or pictures: a header inside it is no file
// of the stream's own, whatever the walk goes on to vouch for.
TEST(MpegPsSamples, TheStreamsPayloadsAreSamples) {
    const Bytes mpeg1 = VideoSample("mpg_mpeg1.mpg");
    if (mpeg1.empty()) VELMORA_SKIP_OR_FAIL("video samples missing");
    ASSERT_EQ(mpeg1[2048 + 3], 0xC0);  // an audio packet without a pack header in front
    auto parser = Mpg().CreateParser(engine::carve::HeaderMatch{0, "mpg"});
    std::uint64_t length = 0;
    ASSERT_EQ(parser->Feed(mpeg1.data(), 3000, &length), kMore);
    const engine::carve::UncheckedStretch in = parser->Unchecked();
    EXPECT_TRUE(in.samples);
    EXPECT_EQ(in.from, 2048u + 6);
    EXPECT_LE(in.until, 4096u);
    EXPECT_EQ(parser->Holds(2560, 1000, engine::carve::FormatCategory::image), engine::carve::Holding::no);
}

TEST(MpegPsHeader, Checks) {
    const Bytes m1v = VideoSample("mpg_raw.m1v");
    const Bytes mpeg1 = VideoSample("mpg_mpeg1.mpg");
    if (m1v.empty() || mpeg1.empty()) VELMORA_SKIP_OR_FAIL("video samples missing");
    Bytes rate9 = m1v;
    rate9[7] = static_cast<std::uint8_t>((rate9[7] & 0xF0) | 9);
    Bytes noPicture(m1v.begin(), m1v.begin() + 12);
    noPicture = Concat(noPicture, {0, 0, 1, 0xB8, 1, 2, 3, 4});
    noPicture.resize(64, 0x11);
    Bytes foreign(m1v.begin(), m1v.begin() + 12);
    foreign = Concat(foreign, {0, 0, 1, 0xBA, 1, 2, 3, 4});
    foreign.resize(64, 0x11);
    Bytes badMarker = mpeg1;
    badMarker[6] &= 0xFE;
    Bytes onePack(mpeg1.begin(), mpeg1.begin() + 12);
    onePack = Concat(onePack, Bytes(20, 0));
    struct Case {
        const char* what;
        Bytes window;
        bool match;
        std::uint8_t score;
    };
    const Case cases[] = {
        {"frame rate code 9", rate9, false, 0},
        {"sequence header with a GOP but no picture", noPicture, true, 45},
        {"sequence header, then a pack start code", foreign, false, 0},
        {"pack without its marker bit", badMarker, false, 0},
        {"a single pack", onePack, false, 0},
    };
    for (const Case& c : cases) {
        engine::carve::HeaderMatch match;
        EXPECT_EQ(Mpg().CheckHeader(c.window.data(), std::min<std::size_t>(c.window.size(), 8192), match), c.match)
            << c.what;
        if (c.match) {
            EXPECT_EQ(match.score, c.score) << c.what;
        }
    }
}

}  // namespace
}  // namespace velmora::test
