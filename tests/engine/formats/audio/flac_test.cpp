// FLAC module and frame scanner: files of flac and ffmpeg end exactly (by the sample total, or at
// the last frame whose subframes fit when the total is 0); hand-built streams of constant
// subframes cover variable blocking, broken numbering and the header rules.
#include <gtest/gtest.h>

#include "engine/formats/audio/flac_frame_scanner.h"
#include "stream_samples.h"

namespace velmora::test::audio {
namespace flac_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kMore;
using engine::carve::FeedResult::kReject;
using engine::formats::audio::FlacCrc16;
using engine::formats::audio::FlacCrc8;

// Samples per frame in the hand-built streams. It goes with the block-size code 8 in the third
// byte FlacFrame writes, which means 256 samples: changed here alone, STREAMINFO and the sample
// totals would no longer agree with the frame headers.
constexpr std::uint32_t kBlock = 256;

// Writes the number in the UTF-8 style FLAC uses for frame and sample numbers: a lead byte that
// tells the length, then continuation bytes of six bits each. 300 (0x12C) becomes C4 AC. Three
// bytes are the longest form here, so the number must stay below 0x10000.
void AppendCodedNumber(Bytes& out, std::uint64_t v) {
    if (v < 0x80) {
        out.push_back(static_cast<std::uint8_t>(v));
    } else if (v < 0x800) {
        out.push_back(static_cast<std::uint8_t>(0xC0 | (v >> 6)));
        out.push_back(static_cast<std::uint8_t>(0x80 | (v & 0x3F)));
    } else {
        out.push_back(static_cast<std::uint8_t>(0xE0 | (v >> 12)));
        out.push_back(static_cast<std::uint8_t>(0x80 | ((v >> 6) & 0x3F)));
        out.push_back(static_cast<std::uint8_t>(0x80 | (v & 0x3F)));
    }
}

// One frame of 256 samples, mono 16-bit, holding one constant subframe.
Bytes FlacFrame(std::uint64_t number, bool variable, std::uint16_t value) {
    // The third byte holds block-size code 8 and rate code 0, which refers to the rate in
    // STREAMINFO. The fourth holds channel code 0 (mono), sample-size code 4 (16 bits) and a
    // reserved bit of zero. The low bit of the second byte chooses between sample and frame
    // numbering.
    Bytes f{0xFF, static_cast<std::uint8_t>(variable ? 0xF9 : 0xF8), 0x80, 0x08};
    AppendCodedNumber(f, number);
    // The order matters: CRC-8 covers the header bytes before it, and CRC-16 covers the whole
    // frame so far, CRC-8 included. A number below 128 gives 4 + 1 + 1 + 1 + 2 + 2 = 11 bytes, one
    // from 128 to 2047 gives 12.
    f.push_back(FlacCrc8(f.data(), f.size()));
    f.push_back(0x00);  // zero bit, type 0 (constant), no wasted bits
    AppendBe(f, value, 2);
    AppendBe(f, FlacCrc16(f.data(), f.size()), 2);
    return f;
}

// The "fLaC" marker and one metadata block of 34 bytes, 42 bytes in all. The block's header byte
// joins the last-block flag 0x80 with the type, where 0 is STREAMINFO. A total of 0 stands for an
// unknown length.
Bytes FlacHead(std::uint64_t totalSamples, std::uint8_t firstBlockType = 0) {
    Bytes s;
    Append(s, "fLaC");
    s.push_back(static_cast<std::uint8_t>(0x80 | firstBlockType));
    AppendBe(s, 34, 3);
    // Smallest and largest block size are equal; the two frame sizes after them are 0, meaning
    // unknown.
    AppendBe(s, kBlock, 2);
    AppendBe(s, kBlock, 2);
    AppendBe(s, 0, 3);
    AppendBe(s, 0, 3);
    // Eight bytes packed from the top: 20 bits of sample rate, 3 of channels less one (0, mono), 5
    // of bits per sample less one (15, so 16) and 36 of total samples.
    AppendBe(s, (std::uint64_t{44100} << 44) | (std::uint64_t{15} << 36) | totalSamples, 8);
    s.resize(s.size() + 16, 0);  // MD5
    return s;
}

// A stream of frames with the given numbers (frame numbers, or first samples when variable).
Bytes FlacStream(std::uint64_t totalSamples, const std::vector<std::uint64_t>& numbers, bool variable) {
    Bytes s = FlacHead(totalSamples);
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        // The constant value differs from frame to frame, so the frames differ in their bodies and
        // CRC-16 too, not just in their numbers.
        Append(s, FlacFrame(numbers[i], variable, static_cast<std::uint16_t>(0x1234 + i)));
    }
    return s;
}

// Unbroken numbering for either kind of stream: 0, 1, 2 for fixed blocking, 0, 256, 512 for
// variable blocking, where each number is the frame's first sample.
std::vector<std::uint64_t> Numbers(int count, bool variable) {
    std::vector<std::uint64_t> n;
    for (int i = 0; i < count; ++i) n.push_back(variable ? std::uint64_t{kBlock} * i : i);
    return n;
}

TEST(FlacSamples, EndExactlyWithTheirNames) {
    struct Case {
        const char* file;
        const char* name;
    };
    const Case cases[] = {
        {"flac_16.flac", ""},          {"flac_8.flac", ""},          {"flac_24.flac", ""},
        {"flac_32.flac", ""},          {"flac_b1152.flac", ""},      {"flac_no_padding.flac", ""},
        {"flac_titled.flac", "Band - Song"}, {"flac_pipe.flac", ""}, {"flac_id3.flac", "Band - Song"},
    };
    // A real MP3 right behind the file: unlike zeros or noise, it goes on with genuine audio data
    // that must not be taken in.
    const Bytes neighbour = StreamSample("mp3_cbr_tagged.mp3");
    for (const Case& c : cases) {
        const Bytes file = StreamSample(c.file);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("audio stream samples missing (tests/fixtures/gen/audio_streams.sh)");
        const std::vector<std::pair<const char*, Bytes>> tails = {
            {"alone", {}}, {"zeros", Bytes(4096, 0)}, {"noise", Noise(65536, 5)}, {"neighbour", neighbour}};
        for (const auto& [tailName, tail] : tails) {
            const std::string what = std::string(c.file) + " + " + tailName;
            const SplitAnswer out = CarveAllWays(Module("flac"), Concat(file, tail), what, tail.empty());
            EXPECT_TRUE(out.header) << what;
            EXPECT_EQ(out.match.score, 90) << what;
            EXPECT_EQ(out.length, file.size()) << what;
            EXPECT_EQ(out.match.extension, "flac") << what;
            EXPECT_EQ(Narrow(out.match.name), c.name) << what;
        }
        // Not a file of the other two stream modules.
        engine::carve::HeaderMatch match;
        // The other modules see at most 64 KiB, and the limit follows the file's size so that a
        // small sample is not read past its end.
        const std::uint64_t window = std::min<std::size_t>(file.size(), 65536);
        EXPECT_FALSE(Module("mp3").CheckHeader(file.data(), window, match)) << c.file;
        EXPECT_FALSE(Module("aac").CheckHeader(file.data(), window, match)) << c.file;
    }
}

TEST(FlacSamples, CutAndDamagedCopies) {
    const Bytes sized = StreamSample("flac_16.flac");
    const Bytes open = StreamSample("flac_pipe.flac");
    if (sized.empty() || open.empty()) VELMORA_SKIP_OR_FAIL("audio stream samples missing");
    // A cut copy of a stream with a sample total cannot reach the total: nothing is vouched for.
    EXPECT_EQ(CarveAllWays(Module("flac"), Bytes(sized.begin(), sized.end() - 3000), "sized cut").length, 0u);
    Bytes flipped = sized;
    // One bit flipped halfway. With a total declared, the frames before the damage are not enough,
    // so the whole file is turned down, while the open stream below keeps what came before its
    // broken end.
    flipped[sized.size() / 2] ^= 0x10;
    EXPECT_EQ(CarveAllWays(Module("flac"), Concat(flipped, Noise(65536, 3)), "sized flipped").result, kReject);
    // Without a total the stream ends before the frame that does not check out.
    const SplitAnswer cut = CarveAllWays(Module("flac"), Bytes(open.begin(), open.end() - 3000), "open cut");
    // The length must fall between half the file and the cut itself: the parser has to keep the
    // good frames, yet drop the one the cut went through.
    EXPECT_GT(cut.length, open.size() / 2);
    EXPECT_LT(cut.length, open.size() - 3000);
}

TEST(FlacParser, EndsByTotalNumberingAndTrailingTags) {
    const Bytes variable8 = FlacStream(8 * kBlock, Numbers(8, true), true);
    const Bytes fixed8 = FlacStream(8 * kBlock, Numbers(8, false), false);
    const Bytes open8 = FlacStream(0, Numbers(8, false), false);
    const Bytes v1 = Id3v1Tag("Band", "Song");
    const Bytes plusV1 = Id3v1Tag("Band", "Song", true);
    // Frame 4 is left out. Each frame is valid by itself, so only the jump from 3 to 5 can end the
    // stream, after four frames. With a total of 2,560 samples declared, the 1,024 before the gap
    // do not reach it and the stream is refused.
    const Bytes gap = FlacStream(0, {0, 1, 2, 3, 5, 6}, false);
    const Bytes gapKnown = FlacStream(10 * kBlock, {0, 1, 2, 3, 5, 6}, false);
    const std::size_t frameBytes = FlacFrame(0, false, 0).size();
    const std::size_t head = FlacHead(0).size();
    Bytes flipped = open8;
    flipped[head + 3 * frameBytes + 7] ^= 0x01;  // the constant sample value of frame 3
    // 4,096 metadata blocks in all are allowed, one more is not.
    auto manyBlocks = [&](int padding) {
        // Needs a padding count of at least 1, since the last-block flag moves from STREAMINFO to
        // the final padding block. Each padding block is just its 4-byte header with a length of
        // 0. With STREAMINFO counted in, 4,095 of them make exactly 4,096 blocks.
        Bytes s = FlacHead(8 * kBlock);
        s[4] = 0x00;  // STREAMINFO not last
        for (int i = 0; i < padding; ++i) {
            s.push_back(i + 1 == padding ? 0x81 : 0x01);
            AppendBe(s, 0, 3);
        }
        for (int i = 0; i < 8; ++i) Append(s, FlacFrame(i, false, 7));
        return s;
    };
    struct Case {
        const char* what;
        Bytes bytes;
        std::uint8_t result;
        std::uint64_t length;
    };
    // kMore with a length means that the stream could end there but the data did not settle it;
    // kMore with 0 means no end is vouched for yet. So fixed8 alone gives kMore, while the same
    // bytes with 64 zeros behind give kComplete. The lengths added for tags are 128 for ID3v1 and
    // 227 + 128 = 355 with TAG+ before it.
    const std::vector<Case> cases = {
        {"variable blocking, total", Concat(variable8, Bytes(64, 0)), kComplete, variable8.size()},
        {"fixed blocking, total", Concat(fixed8, Bytes(64, 0)), kComplete, fixed8.size()},
        {"total, data ends at the end", fixed8, kMore, fixed8.size()},
        {"total and ID3v1", Concat(Concat(fixed8, v1), Bytes(64, 0)), kComplete, fixed8.size() + 128},
        {"total and TAG+ with ID3v1", Concat(Concat(fixed8, plusV1), Bytes(64, 0)), kComplete, fixed8.size() + 355},
        {"no total", Concat(open8, Bytes(64, 0)), kMore, open8.size()},
        {"no total and ID3v1", Concat(Concat(open8, v1), Bytes(64, 0)), kMore, open8.size() + 128},
        {"numbering gap, no total", Concat(gap, Noise(8000, 9)), kComplete, head + 4 * frameBytes},
        {"numbering gap, total not reached", Concat(gapKnown, Noise(8000, 9)), kReject, 0},
        {"first frame numbered 7", FlacStream(0, {7, 8, 9}, false), kReject, 0},
        {"flipped sample, no total", flipped, kMore, head + 3 * frameBytes},
        {"cut inside a frame, total", Bytes(fixed8.begin(), fixed8.end() - 5), kMore, 0},
        {"first block not STREAMINFO", FlacHead(0, 1), kReject, 0},
        {"4096 metadata blocks", Concat(manyBlocks(4095), Bytes(64, 0)), kComplete, manyBlocks(4095).size()},
        {"4097 metadata blocks", manyBlocks(4096), kReject, 0},
    };
    for (const Case& c : cases) {
        const SplitAnswer out = CarveAllWays(Module("flac"), c.bytes, c.what);
        EXPECT_EQ(out.result, c.result) << c.what;
        EXPECT_EQ(out.length, c.length) << c.what;
    }
}

TEST(FlacParser, StreamBehindALargeTagIsFollowedByTheMp3Module) {
    const Bytes stream = FlacStream(8 * kBlock, Numbers(8, false), false);
    // The 70,000 bytes of padding push the "fLaC" marker past the 65,536-byte window. The FLAC
    // module therefore cannot see it and declines, and the MP3 module claims the tag with the
    // lower score of 60, then settles the extension once it reaches the stream.
    const Bytes bytes = Concat(Concat(SimpleId3v23("Band", "Song", 70000), stream), Bytes(64, 0));
    engine::carve::HeaderMatch match;
    EXPECT_FALSE(Module("flac").CheckHeader(bytes.data(), 65536, match));
    const SplitAnswer out = CarveAllWays(Module("mp3"), bytes, "flac behind a tag");
    EXPECT_EQ(out.match.score, 60);
    EXPECT_EQ(out.result, kComplete);
    EXPECT_EQ(out.length, bytes.size() - 64);
    EXPECT_EQ(out.match.extension, "flac");
    EXPECT_EQ(Narrow(out.match.name), "Band - Song");
}

TEST(FlacFrameHeader, RefusesReservedCodesAndShortBuffers) {
    // Matches what FlacFrame writes: mono and 16 bits must agree with the frame header, and 256
    // samples lie within the block-size bounds.
    engine::formats::audio::FlacStreamInfo info;
    info.channels = 1;
    info.bitsPerSample = 16;
    info.sampleRate = 44100;
    info.maxBlockSize = 4608;
    info.minBlockSize = 16;
    // 300 needs two coded bytes, so the header is 4 + 2 + 1 = 7 bytes long and the prefixes below
    // also cut between the two.
    const Bytes good = FlacFrame(300, false, 1);
    engine::formats::audio::FlacFrameHeader header;
    ASSERT_TRUE(engine::formats::audio::ParseFlacFrameHeader(good.data(), good.size(), info, header));
    EXPECT_EQ(header.number, 300u);
    EXPECT_EQ(header.blockSize, kBlock);
    EXPECT_EQ(header.headerLength, 7u);
    // Every prefix shorter than the header with the byte behind the coded number is refused,
    // reading nothing past its end (each prefix is a buffer of its own size).
    for (std::size_t n = 0; n < header.headerLength; ++n) {
        const Bytes prefix(good.begin(), good.begin() + n);
        EXPECT_FALSE(engine::formats::audio::ParseFlacFrameHeader(prefix.empty() ? nullptr : prefix.data(), n, info, header))
            << n;
    }
    struct Case {
        const char* what;
        std::size_t at;
        std::uint8_t value;
    };
    const Case cases[] = {
        {"sample-size code 3", 3, 0x06},
        {"sample-rate code 15", 2, 0x8F},
        {"block-size code 0", 2, 0x00},
        {"reserved bit", 3, 0x09},
        {"two channels", 3, 0x18},
        {"continuation byte as lead", 4, 0x80},
    };
    for (const Case& c : cases) {
        Bytes b = FlacFrame(3, false, 1);
        b[c.at] = c.value;
        // Frame number 3 takes one byte, so the CRC-8 sits at offset 5. It is computed anew after
        // the change: otherwise the checksum would refuse each header and the field under test
        // would prove nothing.
        b[5] = FlacCrc8(b.data(), 5);
        EXPECT_FALSE(engine::formats::audio::ParseFlacFrameHeader(b.data(), b.size(), info, header)) << c.what;
    }
    // Block size and sample rate stored behind the number must be there too.
    Bytes explicitSize = {0xFF, 0xF8, 0x7D, 0x08, 0x00, 0x00, 0xFF, 0xAC, 0x44};
    explicitSize.push_back(FlacCrc8(explicitSize.data(), explicitSize.size()));
    ASSERT_TRUE(engine::formats::audio::ParseFlacFrameHeader(explicitSize.data(), explicitSize.size(), info, header));
    EXPECT_EQ(header.blockSize, 256u);
    EXPECT_EQ(header.headerLength, 10u);
    // Starting at 6 cuts inside the stored block size, then before and inside the rate, and at 9
    // just before the CRC-8.
    for (std::size_t n = 6; n < explicitSize.size(); ++n) {
        const Bytes prefix(explicitSize.begin(), explicitSize.begin() + n);
        EXPECT_FALSE(engine::formats::audio::ParseFlacFrameHeader(prefix.data(), n, info, header)) << n;
    }
}

}  // namespace
}  // namespace velmora::test::audio
