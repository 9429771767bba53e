// WAV module: sox-, ffmpeg- and libsndfile-made files (sample formats, RIFX, RF64, INFO and bext
// names, a pipe, a recorder killed mid-write) and hand-built RIFF structures for the size rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "container_probe.h"
#include "engine/carve/segment.h"

namespace velmora::test {
namespace wav_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kMore;
using engine::carve::FeedResult::kReject;

// Carves WAV bytes with the registered module and checks the header verdict, feed result, length,
// end confidence and name. Small builders make chunks, Riff or Rf64 wraps them, and the tests then
// overwrite size fields or ids in place and append a tail. CarveAllWays also compares the answers
// for differently split input, while ParseWhole hands back the parser so that its state can be
// questioned. Many patched offsets rest on one layout: fmt chunk at 12, data header at 36, data
// size at 40, samples at 44.
const engine::carve::IFormatModule& Wav() { return *ModuleNamed("wav"); }

Bytes Chunk(const std::string& id, const Bytes& payload) { return ChunkOf(id, payload, false); }

// An `align` of 0 derives the block align from whole bytes per sample times channels: 16-bit
// stereo gives (16 + 7) / 8 * 2 = 4, and 44100 Hz then makes a byte rate of 176400. A given
// `align` is written as it is, which lets a test build a header that contradicts itself.
Bytes Fmt(std::uint16_t channels = 1, std::uint32_t rate = 8000, std::uint16_t bits = 16, std::uint16_t align = 0) {
    Bytes f(16, 0);
    if (align == 0) align = static_cast<std::uint16_t>((bits + 7) / 8 * channels);
    U16(f, 0, 1);
    U16(f, 2, channels);
    U32(f, 4, rate);
    U32(f, 8, rate * align);
    U16(f, 12, align);
    U16(f, 14, bits);
    return Chunk("fmt ", f);
}

// A RIFF "WAVE" holding the chunks, its size field counting them all.
Bytes Riff(const Bytes& chunks, const char* id = "RIFF") {
    Bytes b = Cat(B(id), Bytes(4, 0));
    b = Cat(Cat(b, B("WAVE")), chunks);
    // The size field leaves out the id and itself, so it must be set after the chunks are in. One
    // default fmt chunk and 1000 data bytes make 1044 bytes and a field of 1036.
    U32(b, 4, static_cast<std::uint32_t>(b.size() - 8));
    return b;
}

// The title is stored with a closing NUL, yet the tests expect the name without it.
Bytes Info(const std::string& title) { return Chunk("LIST", Cat(B("INFO"), Chunk("INAM", B(title + '\0')))); }

// The date sits behind the 256-, 32- and 32-byte text fields of a bext chunk, at 320, and takes 10
// bytes, so the time starts at 330. "2019-07-04" and "13:05:09" come out as the name
// REC_20190704_130509.
Bytes Bext(const std::string& date, const std::string& time) {
    Bytes b(602, 0);
    std::copy(date.begin(), date.end(), b.begin() + 320);
    std::copy(time.begin(), time.end(), b.begin() + 330);
    return Chunk("bext", b);
}

// RF64: "ds64" first with the 64-bit RIFF and data sizes; both 32-bit sizes all ones.
Bytes Rf64(std::uint64_t riffSize, std::uint64_t dataSize, const Bytes& data, const Bytes& after = {}) {
    Bytes ds64(28, 0);
    U64(ds64, 0, riffSize);
    U64(ds64, 8, dataSize);
    // Riff writes a real 32-bit size first; it is overwritten below, so the 64-bit values in ds64
    // are what remains to go by.
    Bytes b = Riff(Cat(Cat(Cat(Chunk("ds64", ds64), Fmt()), Chunk("data", data)), after), "RF64");
    U32(b, 4, 0xFFFFFFFFu);
    // The data size field at 76: 12 bytes of RIFF header, 8 + 28 of ds64, 24 of fmt and the 4-byte
    // "data" id.
    U32(b, 12 + 8 + 28 + 24 + 4, 0xFFFFFFFFu);
    return b;
}

const Bytes kData(1000, 0x11);
const Bytes kZeros(4096, 0);

TEST(WavSamples, EndExactlyWithTheirNames) {
    struct Case {
        const char* file;
        const char* name;
        std::uint8_t score;
    };
    const Case cases[] = {
        {"wav_u8.wav", "", 90},   {"wav_s16.wav", "", 90},    {"wav_s24.wav", "", 90},
        {"wav_s32.wav", "", 90},  {"wav_float.wav", "", 90},  {"wav_6ch.wav", "", 90},
        {"wav_rifx.wav", "", 90}, {"wav_rf64.wav", "", 90},   {"wav_info.wav", "Band - Song", 90},
        {"wav_bext.wav", "REC_20190704_130509", 90},
    };
    for (const Case& c : cases) {
        const Bytes file = ContainerSample(c.file);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("audio samples missing (tests/fixtures/gen/audio_containers.sh)");
        // The end must come from the file's own sizes, so it may not move whether nothing, zeros
        // or another complete WAV follows.
        for (const Bytes& tail : {Bytes{}, kZeros, ContainerSample("wav_s16.wav")}) {
            const SplitAnswer out = CarveAllWays(Wav(), Cat(file, tail), c.file);
            EXPECT_TRUE(out.header) << c.file;
            EXPECT_EQ(out.match.score, c.score) << c.file;
            EXPECT_EQ(out.length, file.size()) << c.file;
            EXPECT_EQ(out.endConfidence, 0) << c.file;
            EXPECT_EQ(Narrow(out.match.name), c.name) << c.file;
            EXPECT_EQ(out.match.extension, "") << c.file;
        }
        // Cut at a sample, a byte short of the end: a WAV of known size gives nothing.
        const SplitAnswer cut = FeedSplit(Wav(), Cut(file, file.size() - 1), file.size());
        EXPECT_EQ(cut.result, kMore) << c.file;
        EXPECT_EQ(cut.length, 0u) << c.file;
    }
}

TEST(WavSamples, Bw64IsRf64UnderAnotherName) {
    Bytes file = ContainerSample("wav_rf64.wav");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("audio samples missing");
    // Replaces just the id; the sizes and ds64 stay, so the expected length is still that of the
    // file.
    std::copy_n("BW64", 4, file.begin());
    const SplitAnswer out = CarveAllWays(Wav(), Cat(file, kZeros), "bw64");
    EXPECT_EQ(out.result, kComplete);
    EXPECT_EQ(out.length, file.size());
}

// ffmpeg writing to a pipe leaves both sizes all ones; libsndfile killed before it finalised
// leaves RIFF size 8 and data size 0. Both run to the end of the input, unverified, and refuse to
// be cut by headers met inside.
TEST(WavSamples, UnwrittenSizesRunToTheEndOfTheInput) {
    for (const char* name : {"wav_pipe.wav", "wav_killed.wav"}) {
        const Bytes file = ContainerSample(name);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("audio samples missing");
        const SplitAnswer out = CarveAllWays(Wav(), file, name);
        EXPECT_TRUE(out.header) << name;
        // The header match reports size 0 when the end is not known up front; the length comes
        // from Finish instead, with confidence 2 where an exact end has 0.
        EXPECT_EQ(out.match.size, 0u) << name;
        EXPECT_EQ(out.result, kMore) << name;
        EXPECT_EQ(out.length, file.size()) << name;
        EXPECT_EQ(out.endConfidence, 2) << name;
        ParseOutcome parsed = ParseWhole(Wav(), file);
        EXPECT_FALSE(parsed.parser->AcceptsNestedHeader({})) << name;
        EXPECT_EQ(parsed.parser->DeclaredSize(), 0u) << name;
    }
}

TEST(WavStructure, EndRules) {
    const Bytes plain = Riff(Cat(Fmt(), Chunk("data", kData)));
    const Bytes listBehind = Riff(Cat(Cat(Fmt(), Chunk("data", kData)), Info("Behind")));
    const Bytes bext = Riff(Cat(Cat(Bext("2019-07-04", "13:05:09"), Fmt()), Chunk("data", kData)));
    const Bytes infoOverBext = Riff(Cat(Cat(Cat(Bext("2019-07-04", "13:05:09"), Fmt()), Chunk("data", kData)),
                                        Info("Titled")));
    Bytes riff20 = Riff(Cat(Cat(Fmt(), Chunk("data", kData)), Chunk("JUNK", Bytes(10, 0))));
    // This RIFF would end at 20 + 8 = 28, inside the fmt chunk. The header check refuses it, and
    // the parser instead walks on through JUNK to the zeros, ending at 1044 + 18 = 1062.
    U32(riff20, 4, 20);
    Bytes allOnes = plain;
    U32(allOnes, 4, 0xFFFFFFFFu);
    U32(allOnes, 40, 0xFFFFFFFFu);
    // 16-bit stereo needs a block align of 4. The byte rate follows the wrong 2, so the align
    // against the channels is the one contradiction in the header.
    Bytes badPcm = Riff(Cat(Fmt(2, 8000, 16, 2), Chunk("data", kData)));
    Bytes rf64FmtFirst = Riff(Cat(Fmt(), Chunk("data", kData)), "RF64");
    // A RIFF size of 0 in ds64 leaves the data size as the way to the end: 80 + 1000 = 1080 bytes.
    const Bytes rf64 = Rf64(0, kData.size(), kData);
    Bytes rf64Sized = rf64;
    // Offset 20 is the RIFF size in ds64, behind the 12-byte RIFF header and the 8-byte chunk
    // header.
    U64(rf64Sized, 20, rf64.size() - 8);
    // Damage: a flipped byte in a chunk id before the data and in the list behind it.
    Bytes flippedFmt = plain;
    flippedFmt[12] = 0x01;
    Bytes flippedList = listBehind;
    // Both files are equal up to plain.size() apart from the RIFF size, so this hits the first
    // letter of "LIST". The RIFF size still gives the end, and the damaged list stays inside the
    // length.
    flippedList[plain.size()] = 0x01;
    // A chunk behind the data that overruns a RIFF size ending inside its header: the walk goes
    // back to the RIFF end instead of skipping a negative distance.
    Bytes riffInsideHeader = Cat(plain, Chunk("JUNK", Bytes(30, 0)));
    // The RIFF end becomes 1040 + 8 = 1048, four bytes into the JUNK header at 1044, and that is
    // the expected length.
    U32(riffInsideHeader, 4, static_cast<std::uint32_t>(plain.size() + 4 - 8));

    struct Case {
        const char* what;
        Bytes bytes;
        bool header;
        std::uint8_t result;
        std::uint64_t length;
        std::uint8_t confidence;
        const char* name;
    };
    // `header` and `result` are separate answers: the probe feeds the parser even after a refused
    // header, so a row can expect false together with kComplete.
    const std::vector<Case> cases = {
        {"plain, then zeros", Cat(plain, kZeros), true, kComplete, plain.size(), 0, ""},
        {"plain, then another WAV", Cat(plain, plain), true, kComplete, plain.size(), 0, ""},
        {"an INFO list behind the data names it", Cat(listBehind, kZeros), true, kComplete, listBehind.size(), 0,
         "Behind"},
        {"bext origination", Cat(bext, kZeros), true, kComplete, bext.size(), 0, "REC_20190704_130509"},
        {"INFO title before bext date", Cat(infoOverBext, kZeros), true, kComplete, infoOverBext.size(), 0, "Titled"},
        {"RIFF size 20: no container end, the walk breaks behind the data", Cat(riff20, kZeros), false, kComplete,
         riff20.size(), 0, ""},
        {"RIFF and data sizes all ones", Cat(allOnes, kZeros), true, kMore, allOnes.size() + kZeros.size(), 2, ""},
        {"PCM stereo with block align 2", Cat(badPcm, kZeros), false, kReject, 0, 0, ""},
        {"RF64 with fmt first", Cat(rf64FmtFirst, kZeros), false, kReject, 0, 0, ""},
        {"RF64 data size from ds64, no RIFF size", Cat(rf64, kZeros), false, kComplete, rf64.size(), 0, ""},
        {"RF64 sized by ds64", Cat(rf64Sized, kData), true, kComplete, rf64Sized.size(), 0, ""},
        {"a flipped fmt id", Cat(flippedFmt, kZeros), false, kReject, 0, 0, ""},
        {"a flipped list id behind the data", Cat(flippedList, kZeros), true, kComplete, listBehind.size(), 0, ""},
        {"RIFF end inside a chunk header", Cat(riffInsideHeader, kZeros), true, kComplete, plain.size() + 4, 0, ""},
        {"cut in the data", Cut(plain, plain.size() - 100), true, kMore, 0, 0, ""},
    };
    for (const Case& c : cases) {
        const SplitAnswer out = CarveAllWays(Wav(), c.bytes, c.what);
        EXPECT_EQ(out.header, c.header) << c.what;
        EXPECT_EQ(out.result, c.result) << c.what;
        EXPECT_EQ(out.length, c.length) << c.what;
        EXPECT_EQ(out.endConfidence, c.confidence) << c.what;
        EXPECT_EQ(Narrow(out.match.name), c.name) << c.what;
    }
}

// RIFF sizes of recordings whose header was never finalised: the RIFF ends at or before the end
// of the "data" header and the data size is 0 or all ones. The data is open, not a stub.
TEST(WavStructure, NeverFinalisedHeadersAreOpenData) {
    struct Case {
        const char* what;
        std::uint32_t riffSize;
        std::uint32_t dataSize;
        bool header;
        std::uint8_t result;
        std::uint64_t length;  // of the recording followed by 4 KiB of zeros
        std::uint8_t confidence;
    };
    const Bytes body = Cat(Fmt(), Chunk("data", {}));  // 24 + 8 bytes of header, then samples
    // 12 + 32 + 1000 + 4096 = 5140: open data takes the zeros too, since nothing in the input
    // marks where the samples stop.
    const std::uint64_t whole = 12 + body.size() + kData.size() + kZeros.size();
    // The data size decides how a short RIFF is read. RIFF 36 ends at 44, right behind the data
    // header: with data 0 the samples are open, with data 1000 that end is believed. RIFF 4 with
    // data 1000 ends before the fmt chunk, so the header is refused and the parser ends on the
    // data size, at 1044.
    const Case cases[] = {
        {"RIFF 8, data 0", 8, 0, true, kMore, whole, 2},
        {"RIFF 20, data all ones", 20, 0xFFFFFFFFu, true, kMore, whole, 2},
        {"RIFF 28 (the fmt chunk only), data 0", 28, 0, true, kMore, whole, 2},
        {"RIFF 36 (the data header), data 0", 36, 0, true, kMore, whole, 2},
        {"RIFF 36, data 1000", 36, 1000, true, kComplete, 44, 0},
        {"RIFF 4, data 1000", 4, 1000, false, kComplete, 44 + kData.size(), 0},
        {"RIFF 4, data 0", 4, 0, true, kMore, whole, 2},
    };
    for (const Case& c : cases) {
        // The samples are appended outside the data chunk, as a recorder leaves them before it
        // writes its sizes.
        Bytes b = Cat(Riff(body), kData);
        U32(b, 4, c.riffSize);
        U32(b, 40, c.dataSize);
        const SplitAnswer out = CarveAllWays(Wav(), Cat(b, kZeros), c.what);
        EXPECT_EQ(out.header, c.header) << c.what;
        if (c.header) {
            // A size promised by the header check must equal the length the parser finds; open
            // data promises 0.
            EXPECT_EQ(out.match.size, c.result == kComplete ? c.length : 0u) << c.what;
        }
        EXPECT_EQ(out.result, c.result) << c.what;
        EXPECT_EQ(out.length, c.length) << c.what;
        EXPECT_EQ(out.endConfidence, c.confidence) << c.what;
    }
    // The header check sees no data header within 20 bytes: a RIFF size below 28 is refused.
    Bytes b = Cat(Riff(body), kData);
    U32(b, 4, 8);
    engine::carve::HeaderMatch match;
    // 30 bytes stop short of the data header at 36, so the zero data size that excuses a RIFF size
    // of 8 in the first row cannot be seen here.
    EXPECT_FALSE(Wav().CheckHeader(b.data(), 30, match));
}

// RF64 sizes near 2^64 must not wrap into small ends; a data size past 64 GiB is open.
TEST(WavStructure, Rf64SizesAreCheckedBeforeAdding) {
    // Adding the 8 header bytes to this size would wrap to 4.
    const Bytes wraps = Rf64(0xFFFFFFFFFFFFFFFCull, kData.size(), kData);
    // With the 8 header bytes this is 64 GiB + 1, one byte past the limit; `atLimit` below is
    // exactly 64 GiB and is accepted.
    const Bytes tooBig = Rf64(0x1000000000ull - 7, kData.size(), kData);
    const Bytes hugeData = Rf64(0, 0x1000000001ull, kData);
    engine::carve::HeaderMatch match;
    EXPECT_FALSE(Wav().CheckHeader(wraps.data(), wraps.size(), match));
    EXPECT_FALSE(Wav().CheckHeader(tooBig.data(), tooBig.size(), match));
    const Bytes atLimit = Rf64(0x1000000000ull - 8, kData.size(), kData);
    ASSERT_TRUE(Wav().CheckHeader(atLimit.data(), atLimit.size(), match));
    EXPECT_EQ(match.size, 0x1000000000ull);

    for (const Bytes* b : {&wraps, &tooBig}) {
        const SplitAnswer out = CarveAllWays(Wav(), Cat(*b, kZeros), "ds64 RIFF size ignored");
        EXPECT_EQ(out.result, kComplete);
        // The refused ds64 RIFF size is set aside and the data size of 1000 gives the end, at
        // 1080.
        EXPECT_EQ(out.length, b->size());
    }
    // The RIFF size is 0 and the data size is over the limit, so no end is left to trust and the
    // parser takes the whole input.
    const SplitAnswer open = CarveAllWays(Wav(), Cat(hugeData, kZeros), "ds64 data size past 64 GiB");
    EXPECT_EQ(open.result, kMore);
    EXPECT_EQ(open.length, hugeData.size() + kZeros.size());
    EXPECT_EQ(open.endConfidence, 2);
}

// The data chunk is samples, which the chunk behind it vouches for only as being there; a tag
// chunk is no samples, and the RIFF's end vouches for what it holds.
TEST(WavStructure, ItsDataChunkIsSamples) {
    const Bytes tag = Chunk("id3 ", Bytes(600, 0x33));
    const Bytes file = Riff(Cat(Cat(Fmt(), Chunk("data", kData)), tag));
    const std::uint64_t data = 12 + 24 + 8;
    struct Case {
        const char* what;
        std::uint64_t fed;
        std::uint64_t from;
        std::uint64_t until;
        bool samples;
    };
    // The samples run from 44 to 1044, the tag's payload from 1052 to 1652. A stretch begins
    // behind the chunk header and reaches to the chunk's end, however little of it was fed.
    const std::vector<Case> cases = {
        {"inside the samples", data + 500, data, data + kData.size(), true},
        {"inside the tag", data + kData.size() + 8 + 100, data + kData.size() + 8, file.size(), false},
    };
    for (const Case& c : cases) {
        // The input stops in the middle of a chunk, so the parser is asked while that chunk is
        // still unfinished.
        const Bytes head(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(c.fed));
        const ParseOutcome part = ParseWhole(Wav(), head);
        ASSERT_NE(part.parser, nullptr) << c.what;
        const engine::carve::UncheckedStretch stretch = part.parser->Unchecked();
        EXPECT_EQ(stretch.from, c.from) << c.what;
        EXPECT_EQ(stretch.until, c.until) << c.what;
        EXPECT_EQ(stretch.samples, c.samples) << c.what;
    }
    const ParseOutcome whole = ParseWhole(Wav(), Cat(file, kZeros));
    ASSERT_EQ(whole.result, kComplete);
    EXPECT_EQ(whole.parser->VouchedUntil(), file.size());
    // Bytes 144 to 544 lie within the samples: a finished WAV vouches for its whole length and
    // still does not claim to hold an image there.
    EXPECT_EQ(whole.parser->Holds(data + 100, 400, engine::carve::FormatCategory::image), engine::carve::Holding::no);
}

TEST(WavHeader, Checks) {
    const Bytes plain = Riff(Cat(Fmt(2, 44100, 16), Chunk("data", kData)));
    // The 40-byte extensible form: 18 bytes, then the 22 announced at offset 16. Its byte rate is
    // left 0, and the header is still accepted below.
    Bytes extensible = Riff(Cat(Chunk("fmt ", [] {
        Bytes f(40, 0);
        U16(f, 0, 0xFFFE);
        U16(f, 2, 2);
        U32(f, 4, 48000);
        U16(f, 12, 4);
        U16(f, 14, 16);
        U16(f, 16, 22);
        return f;
    }()), Chunk("data", kData)));
    struct Case {
        const char* what;
        std::size_t at;
        std::uint32_t value;
        int width;  // 2 or 4 bytes patched; 0 none
        std::size_t window;
        bool match;
        std::uint8_t score;
    };
    // Offsets are into `plain`: 4 is the RIFF size, 16 the fmt size, 20 the format tag, 22
    // channels, 24 rate, 28 byte rate and 36 the "data" id. RIFF size 27 is one short of "WAVE"
    // plus the 24-byte fmt chunk, while 0 passes as not yet written. A window of 28 cuts the fmt
    // payload after 8 bytes, which lowers the score to 70.
    const Case cases[] = {
        {"intact", 0, 0, 0, 4096, true, 90},
        {"fmt beyond the window", 0, 0, 0, 28, true, 70},
        {"RIFF size 27", 4, 27, 4, 4096, false, 0},
        {"RIFF size 0", 4, 0, 4, 4096, true, 90},
        {"format tag 0", 20, 0, 2, 4096, false, 0},
        {"33 channels", 22, 33, 2, 4096, false, 0},
        {"rate 999", 24, 999, 4, 4096, false, 0},
        {"rate 768001", 24, 768001, 4, 4096, false, 0},
        {"byte rate off by one", 28, 176399, 4, 4096, false, 0},
        {"fmt of 14 bytes", 16, 14, 4, 4096, false, 0},
        {"an unprintable chunk id", 36, 0x01, 2, 4096, false, 0},
    };
    for (const Case& c : cases) {
        // A fresh copy for each row, so patches do not add up.
        Bytes b = plain;
        if (c.width == 2) U16(b, c.at, c.value);
        if (c.width == 4) U32(b, c.at, c.value);
        engine::carve::HeaderMatch match;
        EXPECT_EQ(Wav().CheckHeader(b.data(), std::min(c.window, b.size()), match), c.match) << c.what;
        if (c.match) {
            EXPECT_EQ(match.score, c.score) << c.what;
        }
    }
    engine::carve::HeaderMatch match;
    Bytes pastRiff = Riff(Cat(Cat(Fmt(), Chunk("JUNK", Bytes(100, 0))), Chunk("data", kData)));
    // The RIFF now ends at 48, but JUNK starts at 36 and runs to 144.
    U32(pastRiff, 4, 40);
    EXPECT_FALSE(Wav().CheckHeader(pastRiff.data(), pastRiff.size(), match)) << "a chunk past the RIFF size";
    EXPECT_TRUE(Wav().CheckHeader(extensible.data(), extensible.size(), match));
    // Offset 36 is the extension size here, 12 + 8 + 16; 21 is one byte less than the extensible
    // form needs.
    U16(extensible, 36, 21);
    EXPECT_FALSE(Wav().CheckHeader(extensible.data(), extensible.size(), match));
}

}  // namespace
}  // namespace velmora::test
