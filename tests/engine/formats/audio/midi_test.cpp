// MIDI module: mido-made files of formats 0, 1 and 2 with track names, and hand-built chunk lists
// for the header rules, the end-of-track check and the declared track count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "container_probe.h"

namespace velmora::test {
namespace midi_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kMore;
using engine::carve::FeedResult::kReject;

const engine::carve::IFormatModule& Midi() { return *ModuleNamed("mid"); }

// MIDI sizes are big-endian and its chunks are not padded: a payload of 7 bytes makes a chunk of
// 15, and the next one starts at an odd offset.
Bytes Chunk(const std::string& id, const Bytes& payload) { return ChunkOf(id, payload, true, false); }

// Always 14 bytes, which the offsets 15 and 18 used below rely on. A division with its top bit
// clear counts ticks per quarter note.
Bytes Header(std::uint16_t format, std::uint16_t tracks, std::uint16_t division = 96) {
    Bytes b(6, 0);
    Be16(b, 0, format);
    Be16(b, 2, tracks);
    Be16(b, 4, division);
    return Chunk("MThd", b);
}

// A track: an optional name, a few notes in running status, the end-of-track event.
Bytes Track(const std::string& name = "", bool ended = true) {
    Bytes e;
    if (!name.empty()) {
        // A meta event 0x03 at delta time 0. Its length is written as one byte, so a name must
        // stay below 128 characters.
        e = Cat(e, Bytes{0x00, 0xFF, 0x03, static_cast<std::uint8_t>(name.size())});
        e = Cat(e, B(name));
    }
    // Program change, note on, then after 48 ticks 0x40 0x00 without a status byte: running status
    // repeats 0x90, and velocity 0 ends the note. With the end event, an unnamed track is 8 + 10 +
    // 4 = 22 bytes.
    e = Cat(e, Bytes{0x00, 0xC0, 0x05, 0x00, 0x90, 0x40, 0x60, 0x30, 0x40, 0x00});
    if (ended) e = Cat(e, Bytes{0x00, 0xFF, 0x2F, 0x00});
    return Chunk("MTrk", e);
}

const Bytes kZeros(1024, 0);

TEST(MidiSamples, EndExactlyWithTheFirstTrackName) {
    struct Case {
        const char* file;
        const char* name;
    };
    for (const Case c : {Case{"mid_format0.mid", "Piano"}, Case{"mid_format1.mid", "Piano"},
                         Case{"mid_format2.mid", "Verse"}}) {
        const Bytes file = ContainerSample(c.file);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("audio samples missing (tests/fixtures/gen/audio_containers.sh)");
        for (const Bytes& tail : {Bytes{}, kZeros, ContainerSample("mid_format1.mid")}) {
            const SplitAnswer out = CarveAllWays(Midi(), Cat(file, tail), c.file);
            EXPECT_TRUE(out.header) << c.file;
            EXPECT_EQ(out.match.score, 90) << c.file;
            EXPECT_EQ(out.result, kComplete) << c.file;
            EXPECT_EQ(out.length, file.size()) << c.file;
            EXPECT_EQ(Narrow(out.match.name), c.name) << c.file;
        }
        // Even one missing byte leaves the last declared track without its end, so no length at
        // all is reported.
        for (const std::size_t cut : {file.size() - 1, file.size() / 2}) {
            const SplitAnswer out = CarveAllWays(Midi(), Cut(file, cut), c.file);
            EXPECT_EQ(out.length, 0u) << c.file;
        }
        Bytes flipped = file;
        // Byte 15 is the "T" of "MTrk", right behind the 14-byte header; with its top bit set the
        // id is no longer printable text.
        flipped[15] ^= 0x80;  // the first track's id
        EXPECT_EQ(CarveAllWays(Midi(), Cat(flipped, kZeros), c.file).result, kReject) << c.file;
    }
}

TEST(MidiStructure, Tracks) {
    const Bytes three = Cat(Cat(Cat(Header(1, 3), Track("Piano")), Track("Bass")), Track());
    const Bytes secondNamed = Cat(Cat(Header(1, 2), Track()), Track("Second"));
    // The header declares two tracks and three chunks follow. The foreign chunk must not count as
    // a track, or the file would end before its real second one.
    const Bytes withOther = Cat(Cat(Cat(Header(1, 2), Track("Lead")), Chunk("XFIH", Bytes(7, 1))), Track());
    const Bytes unended = Cat(Header(0, 1), Track("Open", false));
    const Bytes emptyTrack = Cat(Header(0, 1), Chunk("MTrk", {}));
    // 0xE728 is SMPTE time: the high byte is -25 for the frame rate, the low byte 40 ticks per
    // frame.
    const Bytes smpte = Cat(Header(0, 1, 0xE728), Track("Clock"));
    struct Case {
        const char* what;
        Bytes bytes;
        std::uint8_t result;
        std::uint64_t length;
        const char* name;
    };
    const std::vector<Case> cases = {
        {"three tracks, more chunks behind", Cat(three, Track("Extra")), kComplete, three.size(), "Piano"},
        {"the third track cut off", Cut(three, three.size() - 5), kMore, 0, "Piano"},
        {"a name in the second track is not read", Cat(secondNamed, kZeros), kComplete, secondNamed.size(), ""},
        {"another chunk between the tracks", Cat(withOther, kZeros), kComplete, withOther.size(), "Lead"},
        {"a track without end-of-track", Cat(unended, kZeros), kReject, 0, ""},
        {"an empty track", Cat(emptyTrack, kZeros), kReject, 0, ""},
        {"SMPTE division, 25 frames", Cat(smpte, kZeros), kComplete, smpte.size(), "Clock"},
    };
    for (const Case& c : cases) {
        const SplitAnswer out = CarveAllWays(Midi(), c.bytes, c.what);
        EXPECT_EQ(out.result, c.result) << c.what;
        EXPECT_EQ(out.length, c.length) << c.what;
        EXPECT_EQ(Narrow(out.match.name), c.name) << c.what;
    }
}

// Each track closing with its end-of-track event at its stated end vouches for itself, and a
// track's header where the chunk before it ended for that chunk: a track cut short is not. A
// track's events are its samples, another chunk's bytes are not.
TEST(MidiStructure, ClosedTracksVouchForThemselves) {
    const Bytes two = Cat(Cat(Header(1, 2), Track("Piano")), Chunk("XFIH", Bytes(7, 1)));
    const Bytes three = Cat(Cat(Cat(Header(1, 3), Track("Piano")), Track("Bass")), Track());
    const ParseOutcome whole = ParseWhole(Midi(), Cat(Cat(two, Track()), kZeros));
    EXPECT_EQ(whole.result, kComplete);
    // 14 + 31 + 15 + 22 = 82: the vouched range runs through the foreign chunk because a closed
    // track follows it.
    EXPECT_EQ(whole.parser->VouchedUntil(), two.size() + Track().size());
    const ParseOutcome cut = ParseWhole(Midi(), Cut(three, three.size() - 5));
    // The cut leaves 92 of 97 bytes and takes the last track's end event with it, so the range
    // stops at 75, where that track begins.
    EXPECT_EQ(cut.parser->VouchedUntil(), three.size() - Track().size());
    const std::size_t bass = Cat(Header(1, 3), Track("Piano")).size() + 8;
    // Both offsets are 14 + 31 + 8 = 53, the first payload byte of the chunk behind "Piano".
    // Cutting two bytes further leaves the data ending inside track events in one file and inside
    // a foreign chunk in the other.
    EXPECT_TRUE(ParseWhole(Midi(), Cut(three, bass + 2)).parser->Unchecked().samples);
    const std::size_t other = Cat(Header(1, 2), Track("Piano")).size() + 8;
    EXPECT_FALSE(ParseWhole(Midi(), Cut(two, other + 2)).parser->Unchecked().samples);
}

TEST(MidiHeader, Checks) {
    struct Case {
        const char* what;
        std::uint16_t format;
        std::uint16_t tracks;
        std::uint16_t division;
        bool match;
    };
    // Format 0 allows a single track only. For SMPTE divisions the high byte is the negated frame
    // rate (0xE8 is -24, 0xE3 is -29 for 29.97) and the low byte the ticks per frame, which must
    // not be 0.
    const Case cases[] = {
        {"format 1, 96 ticks", 1, 2, 96, true},
        {"format 0 declaring 2 tracks", 0, 2, 96, false},
        {"format 3", 3, 1, 96, false},
        {"no tracks", 1, 0, 96, false},
        {"division 0", 1, 1, 0, false},
        {"SMPTE 24, 25, 29.97, 30", 1, 1, 0xE850, true},
        {"SMPTE 25", 1, 1, 0xE728, true},
        {"SMPTE 29.97", 1, 1, 0xE304, true},
        {"SMPTE 30", 1, 1, 0xE250, true},
        {"SMPTE 26 frames", 1, 1, 0xE628, false},
        {"SMPTE without ticks", 1, 1, 0xE700, false},
    };
    for (const Case& c : cases) {
        const Bytes b = Cat(Header(c.format, c.tracks, c.division), Track());
        engine::carve::HeaderMatch match;
        EXPECT_EQ(Midi().CheckHeader(b.data(), b.size(), match), c.match) << c.what;
    }
    const Bytes other = Cat(Header(0, 1), Chunk("ABCD", {}));
    // The literal is split because a hex escape takes in as many hex digits as follow: unsplit,
    // "\x01D" would be the single character 0x1D and the id only three bytes long.
    const Bytes bad = Cat(Header(0, 1), Chunk("AB\x01" "D", {}));
    Bytes huge = Cat(Header(0, 1), Track());
    // Offset 18 is the first track's size field, behind the 14-byte header and the 4-byte id. The
    // value is 64 MiB plus one byte.
    Be32(huge, 18, 0x4000001);
    engine::carve::HeaderMatch match;
    EXPECT_TRUE(Midi().CheckHeader(other.data(), other.size(), match));
    // A first chunk that is not a track is still accepted, but scores 80 instead of the 90 the
    // samples get.
    EXPECT_EQ(match.score, 80);
    EXPECT_FALSE(Midi().CheckHeader(bad.data(), bad.size(), match));
    EXPECT_FALSE(Midi().CheckHeader(huge.data(), huge.size(), match));
    // The same bytes pass when the window ends with the header: the track size that caused the
    // refusal is out of sight, and a short window alone is no reason to refuse.
    EXPECT_TRUE(Midi().CheckHeader(huge.data(), 14, match));
}

}  // namespace
}  // namespace velmora::test
