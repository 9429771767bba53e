// MP3 and AAC modules over the files of lame, twolame, ffmpeg and the taggers, and over hand-built
// streams for what no tool here writes (layer I, ID3v2.2, Lyrics3v2, damaged frames).
#include <gtest/gtest.h>

#include "engine/formats/audio/audio_frames.h"
#include "stream_samples.h"

namespace velmora::test::audio {
namespace mp3_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kMore;
using engine::carve::FeedResult::kReject;

// Where the frames of a sample begin (past a leading ID3v2 tag), from the frame headers
// themselves; `lastSize` is the last one's length.
std::vector<std::size_t> FrameStarts(const Bytes& file, bool adts, std::size_t* lastSize = nullptr) {
    std::size_t at = 0;
    if (file.size() >= 10 && file[0] == 'I' && file[1] == 'D' && file[2] == '3') {
        at = 10 + ((file[6] << 21) | (file[7] << 14) | (file[8] << 7) | file[9]);
        while (at < file.size() && file[at] == 0) ++at;
    }
    std::vector<std::size_t> starts;
    while (at + 7 <= file.size()) {
        std::uint32_t size = 0;
        engine::formats::audio::MpegFrameInfo m;
        engine::formats::audio::AdtsFrameInfo a;
        if (adts && engine::formats::audio::ParseAdtsHeader(file.data() + at, a)) size = a.frameLength;
        if (!adts && engine::formats::audio::ParseMpegAudioHeader(file.data() + at, m)) size = m.frameLength;
        if (size == 0 || at + size > file.size()) break;
        starts.push_back(at);
        if (lastSize != nullptr) *lastSize = size;
        at += size;
    }
    return starts;
}

// Whether the frame at [start, end) of a candidate lies within one sector: its header, where the
// frame before it ended, shows the whole of it.
bool WithinOneSector(std::size_t start, std::size_t end) { return start / 512 == (end - 1) / 512; }

struct SampleCase {
    const char* file;
    const char* module;
    std::uint8_t score;
    const char* extension;
    const char* name;
    // By a trailing tag, by the stream length LAME's header states, or by the last frame's coding
    // (an AAC raw data block's END element, layer II's coded samples).
    bool endShown;
};

// Behind a sample: nothing, zeros (a written file's last sector), noise, or the start of another
// stream. Noise shows nothing: a stream whose end nothing of its own shows ends before its last
// frame there, unless that frame lies within the sector of its own header.
void CheckSamples(const std::vector<SampleCase>& cases, const Bytes& neighbour) {
    for (const SampleCase& c : cases) {
        const Bytes file = StreamSample(c.file);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("audio stream samples missing (tests/fixtures/gen/audio_streams.sh)");
        const std::size_t last = FrameStarts(file, std::string(c.module) == "aac").back();
        const bool lastShownInNoise = c.endShown || WithinOneSector(last, file.size());
        const std::vector<std::pair<const char*, Bytes>> tails = {
            {"alone", {}}, {"zeros", Bytes(4096, 0)}, {"noise", Noise(4096, 5)}, {"neighbour", neighbour}};
        for (const auto& [tailName, tail] : tails) {
            const std::string what = std::string(c.file) + " + " + tailName;
            const bool cut = tail.size() == 4096 && tail[0] != 0 && !lastShownInNoise;
            const SplitAnswer out = CarveAllWays(Module(c.module), Concat(file, tail), what, tail.empty());
            EXPECT_TRUE(out.header) << what;
            EXPECT_EQ(out.match.score, c.score) << what;
            EXPECT_EQ(out.length, cut ? last : file.size()) << what;
            EXPECT_EQ(out.match.extension, c.extension) << what;
            EXPECT_EQ(Narrow(out.match.name), c.name) << what;
            EXPECT_EQ(out.endConfidence, cut ? engine::carve::EndConfidence::kApproximate : engine::carve::EndConfidence::kExact)
                << what;
        }
    }
}

TEST(Mp3Samples, EndAtTheLastFrameOrTagWithTheirNames) {
    CheckSamples(
        {
            {"mp3_cbr_tagged.mp3", "mp3", 85, "mp3", "Band - Song", true},
            {"mp3_vbr.mp3", "mp3", 85, "mp3", "", true},
            {"mp3_48k.mp3", "mp3", 85, "mp3", "", true},
            {"mp3_no_xing.mp3", "mp3", 30, "mp3", "", false},
            {"mp3_mpeg2.mp3", "mp3", 30, "mp3", "", false},
            {"mp3_mpeg25.mp3", "mp3", 30, "mp3", "", false},
            {"mp3_id3v1.mp3", "mp3", 30, "mp3", "Band - Song", true},
            {"mp2_layer2.mp2", "mp3", 30, "mp2", "", true},
            {"mp3_id3v2_tool.mp3", "mp3", 85, "mp3", "Band - Song", true},  // and an ID3v1 tag
            {"mp3_eyed3_v24.mp3", "mp3", 85, "mp3", "Band - Song", false},
            {"mp3_apev2.mp3", "mp3", 30, "mp3", "", true},
        },
        StreamSample("flac_16.flac"));
}

TEST(AacSamples, EndAtTheLastFrameOrTagWithTheirNames) {
    CheckSamples(
        {
            {"aac_stereo.aac", "aac", 35, "aac", "", true},
            {"aac_mono.aac", "aac", 35, "aac", "", true},
            {"aac_mpeg2.aac", "aac", 35, "aac", "", true},
            {"aac_tagged.aac", "aac", 85, "aac", "Band - Song", true},
        },
        StreamSample("flac_16.flac"));
}

// Cut copies end at the last whole frame; a flipped header byte ends the file before the frame,
// unless the stream declared a longer length (a VBR header's byte count): then it breaks there.
TEST(Mp3Samples, CutAndDamagedCopiesEndAtTheLastWholeFrame) {
    for (const char* name : {"mp3_no_xing.mp3", "mp3_vbr.mp3", "aac_stereo.aac", "mp2_layer2.mp2"}) {
        const Bytes file = StreamSample(name);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("audio stream samples missing");
        const bool adts = std::string(name).ends_with(".aac");
        const auto& module = Module(adts ? "aac" : "mp3");
        std::size_t lastSize = 0;
        const std::vector<std::size_t> starts = FrameStarts(file, adts, &lastSize);
        ASSERT_GT(starts.size(), 10u) << name;
        const std::size_t last = starts.back();
        const std::size_t into = std::min<std::size_t>(100, lastSize - 1);
        const std::size_t middle = starts[starts.size() / 2];
        Bytes flipped = file;
        flipped[middle + 1] ^= 0x06;  // the layer (MPEG) or layer and sync bits (ADTS)
        engine::formats::audio::MpegFrameInfo first;
        const bool declared = !adts && engine::formats::audio::ParseMpegAudioHeader(file.data() + starts[0], first) &&
                              engine::formats::audio::ReadVbrHeader(file.data() + starts[0], file.size() - starts[0], first)
                                      .streamBytes != 0;
        struct Case {
            const char* what;
            Bytes bytes;
            std::uint64_t length;
            bool broken;
        };
        const std::vector<Case> cases = {
            {"cut at a frame start", Bytes(file.begin(), file.begin() + last), last, false},
            {"cut 100 bytes into the last frame", Bytes(file.begin(), file.begin() + last + into), last, false},
            {"header byte flipped", flipped, declared ? 0 : middle, declared},
        };
        for (const Case& c : cases) {
            const SplitAnswer out = CarveAllWays(module, c.bytes, std::string(name) + ": " + c.what);
            EXPECT_EQ(out.length, c.length) << name << ": " << c.what;
            EXPECT_EQ(out.result == kReject, c.broken) << name << ": " << c.what;
        }
    }
}

TEST(Mp3Header, ScoresByFramesTagsAndVbrHeader) {
    struct Case {
        const char* what;
        const char* module;
        Bytes bytes;
        bool accepted;
        std::uint8_t score;
        const char* extension;
    };
    const Bytes tag = SimpleId3v23("Band", "Song");
    const Bytes bigTag = SimpleId3v23("Band", "Song", 70000);
    Bytes freeFormat = MpegFrames(10);
    for (std::size_t at = 0; at < freeFormat.size(); at += 417) freeFormat[at + 2] &= 0x0F;
    const std::vector<Case> cases = {
        {"ten frames", "mp3", MpegFrames(10), true, 30, "mp3"},
        {"ten frames with Xing", "mp3", MpegFrames(10, true), true, 85, "mp3"},
        {"three frames", "mp3", MpegFrames(3), false, 0, ""},
        {"tag and frames", "mp3", Concat(tag, MpegFrames(3)), true, 85, "mp3"},
        {"tag and one frame", "mp3", Concat(tag, MpegFrames(1)), true, 85, "mp3"},
        {"tag, one frame and junk", "mp3", Concat(Concat(tag, MpegFrames(1)), Bytes(600, 0x55)), false, 0, ""},
        {"tag and ADTS, as MP3", "mp3", Concat(tag, AdtsFrames(8)), false, 0, ""},
        {"tag and ADTS, as AAC", "aac", Concat(tag, AdtsFrames(8)), true, 85, "aac"},
        {"tag past the window", "mp3", Concat(bigTag, MpegFrames(4)), true, 60, ""},
        {"tag past the window, as AAC", "aac", Concat(bigTag, AdtsFrames(8)), false, 0, ""},
        {"free format", "mp3", freeFormat, false, 0, ""},
        {"six ADTS frames", "aac", AdtsFrames(6), true, 35, "aac"},
        {"five ADTS frames", "aac", AdtsFrames(5), false, 0, ""},
        {"MPEG frames as AAC", "aac", MpegFrames(10), false, 0, ""},
    };
    for (const Case& c : cases) {
        engine::carve::HeaderMatch match;
        const auto& module = Module(c.module);
        const std::uint64_t window = std::min<std::uint64_t>(c.bytes.size(), module.Descriptor().headerWindow);
        EXPECT_EQ(module.CheckHeader(c.bytes.data(), window, match), c.accepted) << c.what;
        if (!c.accepted) continue;
        EXPECT_EQ(match.score, c.score) << c.what;
        EXPECT_EQ(match.extension, c.extension) << c.what;
    }
}

// Streams as the parser sees them, with the tags that may trail the frames.
TEST(Mp3Parser, TakesInTrailingTagsAndEndsAtTheLastFrame) {
    const Bytes frames = MpegFrames(6);
    const Bytes v1 = Id3v1Tag("Band", "Song");
    const Bytes plusV1 = Id3v1Tag("Band", "Song", true);
    Bytes apeWithHeader;
    Bytes apeFooterOnly;
    {
        // APEv2: header (flags bits 31 and 29), one item, footer (bit 31 only); size counts
        // items and footer.
        Bytes item;
        AppendLe(item, 4, 4);
        AppendLe(item, 0, 4);
        Append(item, "Title");
        item.push_back(0);
        Append(item, "Song");
        auto frame = [&](std::uint32_t flags) {
            Bytes f;
            Append(f, "APETAGEX");
            AppendLe(f, 2000, 4);
            AppendLe(f, item.size() + 32, 4);
            AppendLe(f, 1, 4);
            AppendLe(f, flags, 4);
            f.resize(32, 0);
            return f;
        };
        apeWithHeader = Concat(Concat(frame(0xA0000000), item), frame(0x80000000));
        apeFooterOnly = Concat(item, frame(0x80000000));
    }
    Bytes lyrics;
    Append(lyrics, "LYRICSBEGIN");
    Append(lyrics, "IND00002");
    Append(lyrics, "10");
    Append(lyrics, "LYR00005");
    Append(lyrics, "hello");
    Append(lyrics, "000034LYRICS200");
    Bytes badLyrics = lyrics;
    badLyrics[badLyrics.size() - 12] = '5';
    Bytes zeroPadded = SimpleId3v23("Band", "Song");
    zeroPadded.resize(zeroPadded.size() + 65536, 0);
    Bytes overPadded = zeroPadded;
    overPadded.push_back(0);
    Bytes layer1;
    for (int i = 0; i < 5; ++i) {
        Bytes f{0xFF, 0xFF, 0x90, 0x00};  // MPEG-1 layer I, 288 kbit/s, 44.1 kHz: 312 bytes
        f.resize(312, 0x11);
        Append(layer1, f);
    }
    Bytes v22;
    {
        Bytes body = Id3Frame(2, "TP1", TextData(0, "Band"));
        Append(body, Id3Frame(2, "TT2", TextData(0, "Song")));
        v22 = Id3Tag(2, 0, body);
    }
    const std::size_t f = frames.size();
    const std::size_t t = SimpleId3v23("Band", "Song").size();
    struct Case {
        const char* what;
        Bytes bytes;
        std::uint8_t result;
        std::uint64_t length;
        const char* extension;
        const char* name;
    };
    const std::vector<Case> cases = {
        {"frames alone", frames, kMore, f, "mp3", ""},
        {"ID3v1", Concat(Concat(frames, v1), Bytes(10, 0)), kComplete, f + 128, "mp3", "Band - Song"},
        {"TAG+ and ID3v1", Concat(Concat(frames, plusV1), Bytes(10, 0)), kComplete, f + 355, "mp3", "Band - Song"},
        {"APEv2 with header", Concat(Concat(frames, apeWithHeader), Bytes(10, 0)), kComplete, f + apeWithHeader.size(), "mp3", ""},
        {"APEv2 footer only", Concat(Concat(frames, apeFooterOnly), Bytes(10, 0)), kComplete, f, "mp3", ""},
        {"Lyrics3v2 and ID3v1", Concat(Concat(Concat(frames, lyrics), v1), Bytes(10, 0)), kComplete,
         f + lyrics.size() + 128, "mp3", "Band - Song"},
        {"Lyrics3v2 of a wrong size", Concat(Concat(frames, badLyrics), Bytes(10, 0)), kComplete, f, "mp3", ""},
        {"sample rate changes", Concat(Concat(frames, MpegFrames(2, false, 0x94)), Bytes(10, 0)), kComplete, f, "mp3", ""},
        {"65536 zeros after the tag", Concat(zeroPadded, frames), kMore, zeroPadded.size() + f, "mp3", "Band - Song"},
        {"65537 zeros after the tag", Concat(overPadded, frames), kReject, 0, "", ""},
        {"tag larger than the window", Concat(SimpleId3v23("Band", "Song", 70000), frames), kMore, 70000 + t + f, "mp3",
         "Band - Song"},
        {"layer I behind a tag", Concat(SimpleId3v23("Band", "Song"), layer1), kMore, t + layer1.size(), "mp1", "Band - Song"},
        {"ID3v2.2 tag", Concat(v22, frames), kMore, v22.size() + f, "mp3", "Band - Song"},
        {"junk after the tag", Concat(SimpleId3v23("Band", "Song"), Bytes(500, 0x55)), kReject, 0, "", ""},
    };
    for (const Case& c : cases) {
        const auto& module = Module("mp3");
        const SplitAnswer out = CarveAllWays(module, c.bytes, c.what);
        EXPECT_EQ(out.result, c.result) << c.what;
        EXPECT_EQ(out.length, c.length) << c.what;
        if (c.result == kReject) continue;
        EXPECT_EQ(out.match.extension, c.extension) << c.what;
        EXPECT_EQ(Narrow(out.match.name), c.name) << c.what;
    }
}

// Six frames whose first carries a Xing header declaring `declared` bytes of stream.
Bytes DeclaringFrames(std::uint32_t declared) {
    Bytes frames = MpegFrames(6, true);
    const std::uint8_t fields[] = {0, 0, 0, 3, 0, 0, 0, 6, static_cast<std::uint8_t>(declared >> 24),
                                   static_cast<std::uint8_t>(declared >> 16), static_cast<std::uint8_t>(declared >> 8),
                                   static_cast<std::uint8_t>(declared)};
    std::copy(std::begin(fields), std::end(fields), frames.begin() + 40);
    return frames;
}

// A stream that declares its length in a VBR header ends only there: frames that stop short of
// it, followed by no tag, are a break (a file carved through foreign clusters), which names where
// the frames stopped, keeps them as the usable start (without the last, where nothing shows its
// body to be the file's), and lets repair try each continuation from a copy of the parser.
TEST(Mp3Parser, FramesThatStopShortOfTheDeclaredLengthBreak) {
    const std::uint32_t whole = 6 * 417;
    const Bytes v1 = Id3v1Tag("Band", "Song");
    const Bytes tag = SimpleId3v23("Band", "Song");
    const Bytes declaringWhole = DeclaringFrames(whole);
    const Bytes fromFileStart = DeclaringFrames(static_cast<std::uint32_t>(tag.size()) + whole);
    const auto firstFrames = [](const Bytes& frames, int count) { return Bytes(frames.begin(), frames.begin() + count * 417); };
    // The fifth frame behind the tag, when it lies within one sector, is shown by its header.
    const std::uint64_t fifth = tag.size() + 4 * 417;
    struct Case {
        const char* what;
        Bytes bytes;
        std::uint8_t result;
        std::uint64_t length;  // or the break offset
        std::uint64_t salvage;
    };
    const std::vector<Case> cases = {
        {"declared length reached", Concat(declaringWhole, Noise(600, 1)), kComplete, whole, 0},
        {"four frames of six, then foreign bytes", Concat(firstFrames(declaringWhole, 4), Noise(900, 2)), kReject, 4 * 417,
         3 * 417},
        {"four frames of six, then an ID3v1 tag", Concat(Concat(firstFrames(declaringWhole, 4), v1), Noise(10, 3)), kComplete,
         4 * 417 + 128, 0},
        {"frames run on past the declared length", Concat(DeclaringFrames(3 * 417), Noise(600, 4)), kComplete, whole, 0},
        {"length counted from the file start", Concat(Concat(tag, fromFileStart), Noise(600, 5)), kComplete, tag.size() + whole,
         0},
        {"length counted from the file start, stopping short", Concat(Concat(tag, firstFrames(fromFileStart, 5)), Noise(600, 6)),
         kReject, fifth + 417, WithinOneSector(fifth, fifth + 417) ? fifth + 417 : fifth},
    };
    for (const Case& c : cases) {
        const SplitAnswer out = CarveAllWays(Module("mp3"), c.bytes, c.what);
        EXPECT_EQ(out.result, c.result) << c.what;
        auto parser = Module("mp3").CreateParser({});
        std::uint64_t length = 0;
        const std::uint8_t r = parser->Feed(c.bytes.data(), c.bytes.size(), &length);
        if (c.result == kReject) {
            EXPECT_EQ(parser->BreakOffset(), c.length) << c.what;
            EXPECT_EQ(parser->SalvageLength(), c.salvage) << c.what;
        } else {
            EXPECT_EQ(r, kComplete) << c.what;
            EXPECT_EQ(length, c.length) << c.what;
            EXPECT_EQ(parser->BreakOffset(), engine::carve::kNoBreakOffset) << c.what;
        }
    }

    // A copy taken before the break goes on by itself: fed the rest of the file it completes,
    // while the original breaks in foreign bytes.
    const Bytes file = DeclaringFrames(whole);
    auto parser = Module("mp3").CreateParser({});
    std::uint64_t length = 0;
    ASSERT_EQ(parser->Feed(file.data(), 2 * 417, &length), kMore);
    const std::unique_ptr<engine::carve::IFormatParser> copy = parser->Clone();
    ASSERT_NE(copy, nullptr);
    const Bytes foreign = Noise(2000, 7);
    EXPECT_EQ(parser->Feed(foreign.data(), foreign.size(), &length), kReject);
    const Bytes rest = Concat(Bytes(file.begin() + 2 * 417, file.end()), v1);
    EXPECT_EQ(copy->Feed(rest.data(), rest.size(), &length), kMore);
    const Bytes after = Noise(10, 8);
    EXPECT_EQ(copy->Feed(after.data(), after.size(), &length), kComplete);
    EXPECT_EQ(length, whole + 128u);
}

// LAME's files carry a CRC of their music in the encoder's tag behind the "Info" or "Xing" header.
// Frames that chain on as they should while holding other bytes (a foreign cluster whose frame
// headers happen to line up) fail it: the file is kept, but as damaged, never as sound. A stream
// that runs on past the length the tag gives (another recording right behind it) has no end the
// tag vouches for.
TEST(Mp3Parser, MusicThatFailsTheEncoderTagsCrcIsNotSound) {
    for (const char* name : {"mp3_vbr.mp3", "mp3_cbr_tagged.mp3"}) {
        const Bytes file = StreamSample(name);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("audio stream samples missing");
        // The first frame past the middle of the file, found by walking the frames.
        std::size_t at = file[0] == 'I' ? 10 + ((file[6] << 21) | (file[7] << 14) | (file[8] << 7) | file[9]) : 0;
        engine::formats::audio::MpegFrameInfo frame;
        while (engine::formats::audio::ParseMpegAudioHeader(file.data() + at, frame) && at < file.size() / 2) {
            at += frame.frameLength;
        }
        ASSERT_TRUE(engine::formats::audio::ParseMpegAudioHeader(file.data() + at, frame)) << name;
        Bytes changed = file;
        changed[at + frame.frameLength / 2] ^= 0x5A;
        struct Case {
            std::string what;
            Bytes bytes;
            std::uint64_t length;
            std::uint8_t confidence;
            bool suspect;
        };
        std::vector<Case> cases = {
            {"intact", Concat(file, Noise(700, 1)), file.size(), engine::carve::EndConfidence::kExact, false},
            {"one byte of a frame's body changed", Concat(changed, Noise(700, 2)), file.size(),
             engine::carve::EndConfidence::kUnverified, true},
        };
        if (file[0] != 'I') {
            // The second recording's last frame, with noise behind it, ends the stream only where
            // it lies within one sector.
            const std::size_t last = file.size() + FrameStarts(file, false).back();
            cases.push_back({"another recording right behind it", Concat(Concat(file, file), Noise(700, 3)),
                             WithinOneSector(last, 2 * file.size()) ? 2 * file.size() : last,
                             engine::carve::EndConfidence::kApproximate, false});
        }
        for (const Case& c : cases) {
            const std::string what = std::string(name) + ": " + c.what;
            const SplitAnswer out = CarveAllWays(Module("mp3"), c.bytes, what);
            EXPECT_EQ(out.result, kComplete) << what;
            EXPECT_EQ(out.length, c.length) << what;
            EXPECT_EQ(out.endConfidence, c.confidence) << what;
            const ParseOutcome whole = ParseWhole(Module("mp3"), c.bytes);
            ASSERT_NE(whole.parser, nullptr) << what;
            EXPECT_EQ(whole.parser->SuspectsForeignData(), c.suspect) << what;
        }
    }
}

TEST(Mp3Parser, DeclaresItsSizeOnlyBetweenFrames) {
    const Bytes frames = MpegFrames(6);
    auto parser = Module("mp3").CreateParser({});
    std::uint64_t length = 0;
    ASSERT_EQ(parser->Feed(frames.data(), frames.size(), &length), kMore);
    EXPECT_EQ(parser->DeclaredSize(), frames.size());
    const Bytes next = MpegFrames(1);
    ASSERT_EQ(parser->Feed(next.data(), 100, &length), kMore);
    EXPECT_EQ(parser->DeclaredSize(), 0u);
}

TEST(Mp3Frames, HeaderTables) {
    struct Case {
        std::uint8_t b1, b2, b3;
        bool ok;
        std::uint8_t version, layer;
        std::uint32_t rate, length;
    };
    const Case cases[] = {
        {0xFB, 0x90, 0x64, true, 1, 3, 44100, 417},
        {0xFB, 0x92, 0x64, true, 1, 3, 44100, 418},
        {0xF3, 0x80, 0xC4, true, 2, 3, 22050, 208},   // 64 kbit/s
        {0xE3, 0x40, 0xC4, true, 25, 3, 11025, 208},  // 32 kbit/s at 11.025 kHz
        {0xFD, 0xA0, 0x04, true, 1, 2, 44100, 626},   // 192 kbit/s layer II
        {0xFF, 0x90, 0x00, true, 1, 1, 44100, 312},
        {0xEB, 0x90, 0x64, false, 0, 0, 0, 0},  // reserved version
        {0xF9, 0x90, 0x64, false, 0, 0, 0, 0},  // reserved layer
        {0xFB, 0x00, 0x64, false, 0, 0, 0, 0},  // free format
        {0xFB, 0xF0, 0x64, false, 0, 0, 0, 0},  // bit-rate index 15
        {0xFB, 0x9C, 0x64, false, 0, 0, 0, 0},  // sample-rate index 3
        {0xFB, 0x90, 0x66, false, 0, 0, 0, 0},  // emphasis 2
    };
    for (const Case& c : cases) {
        const std::uint8_t b[4] = {0xFF, c.b1, c.b2, c.b3};
        engine::formats::audio::MpegFrameInfo info;
        EXPECT_EQ(engine::formats::audio::ParseMpegAudioHeader(b, info), c.ok) << int(c.b1) << " " << int(c.b2);
        if (!c.ok) continue;
        EXPECT_EQ(info.version, c.version);
        EXPECT_EQ(info.layer, c.layer);
        EXPECT_EQ(info.sampleRate, c.rate);
        EXPECT_EQ(info.frameLength, c.length) << int(c.b1) << " " << int(c.b2);
    }
}

// Every frame of the layer II streams of ffmpeg and twolame codes its sound within its length with
// codes its quantization has, under each bit allocation table (48 and 32 kHz stereo at 64 kbit/s,
// 32 kHz mono, 44.1 kHz at 192 kbit/s, MPEG-2 at 22.05 kHz, joint stereo with CRCs). A scale
// factor of 63, an all-ones sample code and a frame cut short do not.
TEST(Mp3Frames, LayerTwoSoundFitsTheFramesOfTheEncoders) {
    using engine::formats::audio::LayerTwoSoundBits;
    for (const char* name : {"small_carve/l2_narrow8.mp2", "small_carve/l2_narrow12.mp2", "small_carve/l2_wide27.mp2",
                             "small_carve/frames.mp2", "small_carve/l2_half_rate.mp2", "small_carve/l2_joint_crc.mp2",
                             "audio_streams/mp2_layer2.mp2"}) {
        const Bytes file = ReadFixture(platform::Utf8ToWide(name));
        if (file.empty()) VELMORA_SKIP_OR_FAIL(std::string(name) + " missing (tests/fixtures/make_all.sh)");
        const std::vector<std::size_t> starts = FrameStarts(file, false);
        ASSERT_GT(starts.size(), 30u) << name;
        for (std::size_t i = 0; i < starts.size(); ++i) {
            const std::size_t length = (i + 1 < starts.size() ? starts[i + 1] : file.size()) - starts[i];
            const std::uint64_t bits = LayerTwoSoundBits(file.data() + starts[i], length);
            EXPECT_GT(bits, 32u) << name << ", frame " << i;
            EXPECT_LE(bits, length * 8) << name << ", frame " << i;
            EXPECT_EQ(LayerTwoSoundBits(file.data() + starts[i], bits / 8 - 1), 0u) << name << ", frame " << i;
        }
    }
    // 48 kHz stereo at 64 kbit/s, no CRC: the narrow table of 8 subbands, allocations of 4 bits
    // for the first two and 3 bits for the others, each channel in turn.
    Bytes frame(192, 0);
    frame[0] = 0xFF;
    frame[1] = 0xFD;
    frame[2] = 0x44;
    frame[3] = 0x00;
    frame[4] = 0x10;  // subband 0, first channel: 3 steps (grouped 5-bit codes); all else none
    // 32 bits of header, 52 of allocations, 2 of selection, 18 of scale factors, 12 grouped codes.
    EXPECT_EQ(LayerTwoSoundBits(frame.data(), frame.size()), 32u + 52u + 2u + 18u + 60u);
    Bytes badScale = frame;
    badScale[10] = 0x03;  // the first scale factor (bits 86 to 91) all ones
    badScale[11] = 0xF0;
    EXPECT_EQ(LayerTwoSoundBits(badScale.data(), badScale.size()), 0u);
    Bytes badCode = frame;
    badCode[13] = 0xD8;  // the first grouped code (bits 104 to 108) 27: beyond 3 x 3 x 3
    EXPECT_EQ(LayerTwoSoundBits(badCode.data(), badCode.size()), 0u);
    Bytes lastCode = frame;
    lastCode[13] = 0xD0;  // 26, the last there is
    EXPECT_EQ(LayerTwoSoundBits(lastCode.data(), lastCode.size()), 164u);
    frame[1] = 0xFB;  // layer III
    EXPECT_EQ(LayerTwoSoundBits(frame.data(), frame.size()), 0u);
}

// An AAC raw data block ends with the END element (three one bits) and zero bits to its byte, as
// every frame of ffmpeg's ADTS streams does.
TEST(AacFrames, ARawDataBlockEndsWithTheEndElement) {
    using engine::formats::audio::EndsWithEndElement;
    struct Case {
        std::uint8_t beforeLast, last;
        bool ends;
    };
    const Case cases[] = {
        {0x00, 0xE0, true},  {0x00, 0x07, true},  {0x00, 0x1C, true},  {0x12, 0x3C, true},
        {0x01, 0xC0, true},  {0x03, 0x80, true},  {0x00, 0x00, false}, {0x00, 0x60, false},
        {0x00, 0xC0, false}, {0x01, 0x80, false}, {0xFF, 0x05, false}, {0xFF, 0xA8, false},
    };
    for (const Case& c : cases) {
        const std::uint8_t bytes[2] = {c.beforeLast, c.last};
        EXPECT_EQ(EndsWithEndElement(bytes, 2), c.ends) << int(c.beforeLast) << " " << int(c.last);
    }
    const std::uint8_t alone = 0xC0;
    EXPECT_FALSE(EndsWithEndElement(&alone, 1));
    for (const char* name : {"aac_stereo.aac", "aac_mono.aac", "aac_mpeg2.aac", "aac_tagged.aac"}) {
        const Bytes file = StreamSample(name);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("audio stream samples missing (tests/fixtures/gen/audio_streams.sh)");
        const std::vector<std::size_t> starts = FrameStarts(file, true);
        ASSERT_GT(starts.size(), 30u) << name;
        for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
            EXPECT_TRUE(EndsWithEndElement(file.data() + starts[i + 1] - 2, 2)) << name << ", frame " << i;
        }
    }
}

}  // namespace
}  // namespace velmora::test::audio
