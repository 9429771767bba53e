// AIFF module: sox- and ffmpeg-made AIFF and AIFF-C files (NAME, AUTH and ID3 chunks, sowt) and
// hand-built FORM structures for the COMM checks, the end rules and the salvage length.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "container_probe.h"

namespace velmora::test {
namespace aiff_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kMore;
using engine::carve::FeedResult::kReject;

const engine::carve::IFormatModule& Aiff() { return *ModuleNamed("aiff"); }

// The id and size take 8 bytes ahead of the payload; the offsets written out in the tests below
// rely on that.
Bytes Chunk(const std::string& id, const Bytes& payload) { return ChunkOf(id, payload, true); }

// COMM: channels, frames, sample size, the rate as an 80-bit extended float.
Bytes Comm(std::uint16_t exponent = 0x400E, std::uint64_t mantissa = 0xAC44000000000000ull, bool aifc = false) {
    // An AIFF-C COMM is 6 bytes longer: a 4-byte compression type at offset 18, then two zero
    // bytes that stand for an empty compression name and its pad.
    Bytes c(aifc ? 24 : 18, 0);
    Be16(c, 0, 2);
    Be32(c, 2, 100);
    Be16(c, 6, 16);
    Be16(c, 8, exponent);
    // The mantissa goes in big-endian, top byte first. With the default exponent, 0x400E - 16383 =
    // 15, so the value is the mantissa shifted right by 63 - 15 = 48 bits: 0xAC44, or 44,100 Hz.
    for (int i = 0; i < 8; ++i) c[10 + i] = static_cast<std::uint8_t>(mantissa >> (56 - 8 * i));
    if (aifc) std::copy_n("NONE", 4, c.begin() + 18);
    return Chunk("COMM", c);
}

Bytes Form(const Bytes& chunks, const char* type = "AIFF") {
    Bytes b = Cat(B("FORM"), Bytes(4, 0));
    b = Cat(Cat(b, B(type)), chunks);
    // The size can only be set once the chunks are in place. It leaves out the FORM id and the
    // size field itself, hence the 8, so a reader gets the file's end as size + 8.
    Be32(b, 4, static_cast<std::uint32_t>(b.size() - 8));
    return b;
}

// Matches the default COMM: 100 frames of 2 channels at 16 bits are 400 bytes, after 8 bytes for
// the offset and block size fields.
const Bytes kSound = Chunk("SSND", Bytes(408, 0x22));
const Bytes kZeros(4096, 0);

TEST(AiffSamples, EndExactlyWithTheirNamesAndExtensions) {
    struct Case {
        const char* file;
        const char* extension;
        const char* name;
    };
    const Case cases[] = {
        {"aiff_s16.aiff", "aif", ""},
        {"aiff_aifc.aifc", "aifc", ""},
        {"aiff_sowt.aifc", "aifc", ""},
        {"aiff_tagged.aiff", "aif", "Band - Song"},
    };
    for (const Case& c : cases) {
        const Bytes file = ContainerSample(c.file);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("audio samples missing (tests/fixtures/gen/audio_containers.sh)");
        // The end has to be the same with nothing after the file, with zeros, and with a second
        // AIFF whose own valid FORM header follows directly.
        for (const Bytes& tail : {Bytes{}, kZeros, ContainerSample("aiff_s16.aiff")}) {
            const SplitAnswer out = CarveAllWays(Aiff(), Cat(file, tail), c.file);
            EXPECT_TRUE(out.header) << c.file;
            EXPECT_EQ(out.match.score, 88) << c.file;
            EXPECT_EQ(out.match.size, file.size()) << c.file;
            EXPECT_EQ(out.result, kComplete) << c.file;
            EXPECT_EQ(out.length, file.size()) << c.file;
            EXPECT_EQ(out.match.extension, c.extension) << c.file;
            EXPECT_EQ(Narrow(out.match.name), c.name) << c.file;
        }
        // A file cut at half or 100 bytes short has not reached its FORM end, so the parser still
        // wants data and reports no length.
        for (const std::size_t cut : {file.size() / 2, file.size() - 100}) {
            const SplitAnswer out = FeedSplit(Aiff(), Cut(file, cut), cut);
            EXPECT_EQ(out.result, kMore) << c.file;
            EXPECT_EQ(out.length, 0u) << c.file;
        }
    }
}

TEST(AiffStructure, EndRulesAndSalvage) {
    const Bytes plain = Form(Cat(Comm(), kSound));
    // NAME comes before AUTH in the file, yet the expected name puts the author first: "Ann -
    // Tune".
    const Bytes named = Form(Cat(Cat(Cat(Chunk("NAME", B("Tune")), Chunk("AUTH", B("Ann"))), Comm()), kSound));
    const Bytes aifc = Form(Cat(Comm(0x400E, 0xAC44000000000000ull, true), kSound), "AIFC");
    const Bytes noComm = Form(kSound);
    // Exponent 0x4007 is 2^8, so the mantissa is shifted right by 55 bits: 0xFA00 / 128 = 500 Hz.
    const Bytes slowRate = Form(Cat(Comm(0x4007, 0xFA00000000000000ull), kSound));
    // An ID3 chunk names the file before NAME and AUTH do.
    const Bytes id3 = Form(Cat(Cat(Cat(Chunk("NAME", B("Tune")), Comm()), kSound),
                               Chunk("ID3 ", audio::Id3Tag(3, 0, audio::Id3Frame(3, "TIT2", audio::TextData(0, "Tag title"))))));
    // Five payload bytes need a pad byte that the chunk's own size does not count. A parser that
    // missed it would look for the SSND id one byte early.
    const Bytes oddChunk = Form(Cat(Cat(Comm(), Chunk("APPL", Bytes(5, 1))), kSound));
    Bytes flipped = plain;
    // 12 bytes of FORM header and type, then 8 + 18 bytes of COMM, put the SSND id at 38. Spoiling
    // its first byte leaves a good COMM before it, so 38 bytes are salvageable, against 12 when
    // the first chunk is already refused.
    const std::size_t soundAt = 12 + 26;
    flipped[soundAt] = 0x01;
    struct Case {
        const char* what;
        Bytes bytes;
        std::uint8_t result;
        std::uint64_t length;
        // Expected SalvageLength(); nonzero only in the rejected cases, as a complete or merely
        // cut file gives 0.
        std::uint64_t salvage;
        const char* name;
    };
    const std::vector<Case> cases = {
        {"plain, then zeros", Cat(plain, kZeros), kComplete, plain.size(), 0, ""},
        {"NAME and AUTH", Cat(named, kZeros), kComplete, named.size(), 0, "Ann - Tune"},
        {"an ID3 chunk", Cat(id3, kZeros), kComplete, id3.size(), 0, "Tag title"},
        {"AIFC", Cat(aifc, kZeros), kComplete, aifc.size(), 0, ""},
        {"an odd chunk with its pad byte", Cat(oddChunk, kZeros), kComplete, oddChunk.size(), 0, ""},
        {"no COMM", Cat(noComm, kZeros), kReject, 0, 12, ""},
        {"500 Hz", Cat(slowRate, kZeros), kReject, 0, 12, ""},
        {"an unprintable chunk id", Cat(flipped, kZeros), kReject, 0, soundAt, ""},
        {"cut in the sound", Cut(plain, plain.size() - 100), kMore, 0, 0, ""},
    };
    for (const Case& c : cases) {
        const SplitAnswer out = CarveAllWays(Aiff(), c.bytes, c.what);
        EXPECT_EQ(out.result, c.result) << c.what;
        EXPECT_EQ(out.length, c.length) << c.what;
        if (c.result == kComplete) {
            EXPECT_EQ(Narrow(out.match.name), c.name) << c.what;
        }
        EXPECT_EQ(ParseWhole(Aiff(), c.bytes).parser->SalvageLength(), c.salvage) << c.what;
    }
}

TEST(AiffHeader, Checks) {
    const Bytes plain = Form(Cat(Comm(), kSound));
    const Bytes aifc = Form(Cat(Comm(0x400E, 0xAC44000000000000ull, true), kSound), "AIFC");
    struct Case {
        const char* what;
        Bytes bytes;
        // How many bytes CheckHeader may see, capped below at the size of the case.
        std::size_t window;
        bool match;
        std::uint8_t score;
    };
    Bytes smallForm = plain;
    // 30 is the least a FORM can declare with a COMM inside: 4 bytes of type and 26 of chunk. 29
    // is just under it.
    Be32(smallForm, 4, 29);
    Bytes slowRate = Form(Cat(Comm(0x4007, 0xFA00000000000000ull), kSound));
    // 0xC00E is 0x400E with the sign bit set, which makes the rate -44,100 Hz.
    Bytes signedRate = Form(Cat(Comm(0xC00E, 0xAC44000000000000ull), kSound));
    Bytes noChannels = plain;
    // The COMM payload starts at 20, after the 12-byte FORM start and the 8-byte chunk header, and
    // the channel count is its first field.
    Be16(noChannels, 20, 0);
    Bytes badCompression = aifc;
    badCompression[20 + 18] = 0x01;
    // COMM ends at 38, so a 30-byte window cuts it inside the rate. The header still matches, but
    // scores 65 instead of 88.
    const std::vector<Case> cases = {
        {"AIFF with COMM", plain, 4096, true, 88},
        {"AIFC with COMM", aifc, 4096, true, 88},
        {"COMM beyond the window", plain, 30, true, 65},
        {"FORM size below 30", smallForm, 4096, false, 0},
        {"44,100 Hz accepted, 500 Hz not", slowRate, 4096, false, 0},
        {"a negative rate", signedRate, 4096, false, 0},
        {"no channels", noChannels, 4096, false, 0},
        {"an unprintable compression type", badCompression, 4096, false, 0},
    };
    for (const Case& c : cases) {
        engine::carve::HeaderMatch match;
        EXPECT_EQ(Aiff().CheckHeader(c.bytes.data(), std::min(c.window, c.bytes.size()), match), c.match) << c.what;
        if (c.match) {
            EXPECT_EQ(match.score, c.score) << c.what;
            // The size comes from the FORM field, so even the 30-byte window must report the full
            // 454 bytes.
            EXPECT_EQ(match.size, c.bytes.size()) << c.what;
        }
    }
}

}  // namespace
}  // namespace velmora::test
