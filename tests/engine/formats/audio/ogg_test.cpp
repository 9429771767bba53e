// Ogg module: oggenc, opusenc, speexenc, flac and ffmpeg files (titles, a Theora video, two
// chained streams) and hand-built pages for the chain rules, the breaks and the codec table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "container_probe.h"
#include "engine/formats/ogg_crc.h"

namespace velmora::test {
namespace ogg_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kMore;
using engine::carve::FeedResult::kReject;

// Looks the module up by name and dereferences the result at once, so each test here depends on a
// module being registered as "ogg".
const engine::carve::IFormatModule& Ogg() { return *ModuleNamed("ogg"); }

// Bits of the flags byte at offset 5 of a page: kBos marks the first page of a logical stream,
// kEos its last.
constexpr std::uint8_t kBos = 0x02;
constexpr std::uint8_t kEos = 0x04;

// One page holding whole packets, with its CRC.
Bytes Page(std::uint8_t flags, std::uint32_t serial, std::uint32_t sequence, std::uint64_t granule,
           const std::vector<Bytes>& packets) {
    // The fixed header is 27 bytes. Resizing fills it with zeros, which leaves the version at
    // offset 4 as 0 and the CRC field at 22 as zero, as it must be while the CRC is computed.
    Bytes page = B("OggS");
    page.resize(27, 0);
    page[5] = flags;
    U64(page, 6, granule);
    U32(page, 14, serial);
    U32(page, 18, sequence);
    Bytes lacing;
    Bytes body;
    for (const Bytes& p : packets) {
        std::size_t left = p.size();
        // A packet's length is a run of 255s closed by a value below 255, so 300 bytes become 255,
        // 45. The final push is made even when nothing is left: a 255-byte packet needs 255, 0, or
        // it would read as continuing on the next page.
        while (left >= 255) {
            lacing.push_back(255);
            left -= 255;
        }
        lacing.push_back(static_cast<std::uint8_t>(left));
        body = Cat(body, p);
    }
    // The segment count is one byte, so the packets passed in must need no more than 255 lacing
    // values together. An empty packet list gives a count of 0 and a page of just 27 bytes.
    page[26] = static_cast<std::uint8_t>(lacing.size());
    page = Cat(Cat(page, lacing), body);
    // This has to come last, because the CRC covers the header, the lacing and the body. A test
    // that edits a byte afterwards leaves the stored CRC as it was.
    U32(page, 22, engine::formats::OggCrc32(0, page.data(), page.size()));
    return page;
}

// Builds a comment packet: the prefix, a vendor string "abc" behind its 4-byte little-endian
// length, the number of fields, then each field behind its own length. Nothing follows the last
// field.
Bytes Comments(const std::string& prefix, const std::vector<std::string>& fields) {
    Bytes b = B(prefix);
    b = Cat(b, Bytes{3, 0, 0, 0});
    b = Cat(b, B("abc"));
    Bytes count(4, 0);
    U32(count, 0, static_cast<std::uint32_t>(fields.size()));
    b = Cat(b, count);
    for (const std::string& f : fields) {
        Bytes n(4, 0);
        U32(n, 0, static_cast<std::uint32_t>(f.size()));
        b = Cat(Cat(b, n), B(f));
    }
    return b;
}

// An Opus stream: head, tags, then `dataPages` audio pages, the last one ending the stream.
Bytes Opus(std::uint32_t serial, int dataPages, bool ended = true, const std::string& title = "Take") {
    // Sequence numbers run on without a gap: 0 for the head, 1 for the tags, 2 + i for audio. With
    // the default title the sizes are 47 and 76 bytes, then 329 for each audio page (27 + 2 lacing
    // values + 300), so Opus(7, 3) is 1110 bytes long.
    Bytes b = Page(kBos, serial, 0, 0, {Cat(B("OpusHead"), Bytes(11, 1))});
    b = Cat(b, Page(0, serial, 1, 0, {Comments("OpusTags", {"TITLE=" + title, "ARTIST=Band"})}));
    for (int i = 0; i < dataPages; ++i) {
        // With `ended` false no page carries kEos, and the stream stays open after its last audio
        // page.
        const bool last = ended && i == dataPages - 1;
        b = Cat(b, Page(last ? kEos : 0, serial, 2 + i, 960u * (i + 1), {Bytes(300, static_cast<std::uint8_t>(i + 1))}));
    }
    return b;
}

// Filler placed after a stream, so that the parser sees bytes that are not a page instead of
// running out of input.
const Bytes kZeros(4096, 0);

TEST(OggSamples, EndExactlyWithTheirNamesAndExtensions) {
    struct Case {
        const char* file;
        const char* extension;
        const char* name;
    };
    const Case cases[] = {
        {"ogg_vorbis.ogg", "ogg", "Band - Song"}, {"ogg_opus.opus", "opus", "Band - Song"},
        {"ogg_speex.spx", "spx", "Song"},         {"ogg_flac.oga", "oga", "Band - Song"},
        {"ogg_theora.ogv", "ogv", "Film"},        {"ogg_chained.ogg", "ogg", "First"},
    };
    for (const Case& c : cases) {
        const Bytes file = ContainerSample(c.file);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("audio samples missing (tests/fixtures/gen/audio_containers.sh)");
        // The same length must come out whether the input stops at the end of the file, goes on
        // with zeros, or runs straight into a different audio file.
        for (const Bytes& tail : {Bytes{}, kZeros, ContainerSample("wav_s16.wav")}) {
            const SplitAnswer out = CarveAllWays(Ogg(), Cat(file, tail), c.file);
            EXPECT_TRUE(out.header) << c.file;
            EXPECT_EQ(out.match.score, 98) << c.file;
            EXPECT_EQ(out.length, file.size()) << c.file;
            EXPECT_EQ(out.endConfidence, 0) << c.file;
            EXPECT_EQ(out.match.extension, c.extension) << c.file;
            EXPECT_EQ(Narrow(out.match.name), c.name) << c.file;
        }
    }
}

// Cut 100 bytes into the last page: the file ends after the last good page, its end unverified.
// With a byte of that page flipped the stream is broken there, not ended: the candidate is
// rejected with the page's start as its break, so that repair can look for the rest.
TEST(OggSamples, CutCopiesEndAfterTheLastGoodPageAndDamagedOnesBreak) {
    for (const char* name : {"ogg_vorbis.ogg", "ogg_opus.opus"}) {
        const Bytes file = ContainerSample(name);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("audio samples missing");
        std::vector<std::size_t> pages;
        // Walks the pages by their own sizes: 27 bytes, plus one per lacing value, plus the sum of
        // those values. The loop condition keeps the segment count at offset 26 within the file.
        for (std::size_t at = 0; at + 27 <= file.size();) {
            pages.push_back(at);
            std::size_t size = 27 + file[at + 26];
            for (int i = 0; i < file[at + 26]; ++i) size += file[at + 27 + i];
            at += size;
        }
        ASSERT_GE(pages.size(), 4u) << name;
        const std::size_t lastPage = pages.back();
        const SplitAnswer cut = CarveAllWays(Ogg(), Cut(file, lastPage + 100), name);
        EXPECT_EQ(cut.result, kMore) << name;
        EXPECT_EQ(cut.length, lastPage) << name;
        EXPECT_EQ(cut.endConfidence, 2) << name;
        EXPECT_EQ(Narrow(cut.match.name), "Band - Song") << name;

        Bytes flipped = file;
        // Offset 40 lies past the 27-byte fixed header, so the page still starts with a readable
        // header, and its stored CRC no longer fits its contents.
        flipped[lastPage + 40] ^= 0x10;
        const SplitAnswer damaged = CarveAllWays(Ogg(), Cat(flipped, kZeros), name);
        EXPECT_EQ(damaged.result, kReject) << name;
        // Parsed once more in one go, because the break offset and the salvage length are asked of
        // the parser object itself. Both must be the start of the damaged page, which means that
        // everything before it is kept.
        const ParseOutcome broken = ParseWhole(Ogg(), Cat(flipped, kZeros));
        EXPECT_EQ(broken.parser->BreakOffset(), lastPage) << name;
        EXPECT_EQ(broken.parser->SalvageLength(), lastPage) << name;
    }
}

TEST(OggStructure, ChainsAndBreaks) {
    const Bytes one = Opus(7, 3);
    const Bytes two = Opus(8, 2, true, "Second");
    const Bytes open = Opus(7, 3, false);
    // The explicit length of 8 keeps the zero byte that ends the "fishead" signature; built from
    // the bare literal, the string would stop before it.
    const Bytes skeleton = Cat(Page(kBos, 1, 0, 0, {Cat(B(std::string("fishead\0", 8)), Bytes(56, 0))}),
                               Page(kEos, 1, 1, 0, {}));
    // The Skeleton stream opens first and closes last, with the whole Opus stream between. The
    // file therefore ends only at the empty kEos page of serial 1, not at the kEos page of serial
    // 9.
    const Bytes skeletonOpus = Cat(Cat(Page(kBos, 1, 0, 0, {Cat(B(std::string("fishead\0", 8)), Bytes(56, 0))}),
                                       Opus(9, 2)),
                                   Page(kEos, 1, 1, 0, {}));
    (void)skeleton;
    // Two streams side by side: both opening pages come before any data page, and each stream has
    // its own kEos. The end is reached only when the second of them has closed.
    const Bytes theoraVorbis =
        Cat(Cat(Page(kBos, 3, 0, 0, {Cat(B("\x80theora"), Bytes(35, 1))}),
                Page(kBos, 4, 0, 0, {Cat(B("\x01vorbis"), Bytes(23, 1))})),
            Cat(Page(kEos, 3, 1, 5, {Bytes(50, 2)}), Page(kEos, 4, 1, 5, {Bytes(50, 3)})));
    Bytes gap = Cat(one, kZeros);
    // Opus(7, 2, false) uses sequence numbers 0 to 3, so 4 would be next and 9 leaves a gap. The
    // page's CRC is right; only its number is off.
    const Bytes sequenceGap = Cat(Cat(Opus(7, 2, false), Page(0, 7, 9, 5000, {Bytes(20, 1)})), kZeros);
    // Here the sequence number 4 would fit, but serial 70 belongs to no open stream and the page
    // does not carry kBos.
    const Bytes stranger = Cat(Cat(Opus(7, 2, false), Page(0, 70, 4, 5000, {Bytes(20, 1)})), kZeros);
    Bytes brokenHeader = Cat(Opus(7, 2, false), Page(0, 7, 4, 5000, {Bytes(20, 1)}));
    brokenHeader[Opus(7, 2, false).size() + 5] = 0x40;  // a flag bit no page has
    const Bytes endedThenBroken = Cat(Cat(one, Page(0, 7, 9, 5000, {Bytes(20, 1)})), kZeros);
    Bytes endedThenBad = endedThenBroken;
    // The extra page has one lacing value, so its body starts at offset 28 and this flips a body
    // byte. Stream 7 has already ended in `one`, so the expected result is a complete file of
    // one.size() bytes.
    endedThenBad[one.size() + 30] ^= 1;
    Bytes firstCrc = one;
    firstCrc[30] ^= 1;
    const Bytes headersOnly = Cat(Page(kBos, 5, 0, 0, {Cat(B("OpusHead"), Bytes(11, 1))}), kZeros);
    Bytes many;
    // Serials 100 to 164 open 65 streams at once, since each page begins a stream and none ends
    // one.
    for (std::uint32_t s = 0; s < 65; ++s) many = Cat(many, Page(kBos, 100 + s, 0, 0, {Cat(B("OpusHead"), Bytes(11, 1))}));

    struct Case {
        const char* what;
        Bytes bytes;
        bool header;
        std::uint8_t result;
        std::uint64_t length;
        std::uint8_t confidence;
        const char* extension;
        const char* name;
    };
    const std::vector<Case> cases = {
        {"ended, then zeros", gap, true, kComplete, one.size(), 0, "opus", "Band - Take"},
        {"two chained streams are one file", Cat(Cat(one, two), kZeros), true, kComplete, one.size() + two.size(), 0,
         "opus", "Band - Take"},
        {"a new stream while the first is open", Cat(Cat(open, two), kZeros), true, kComplete, open.size(), 2, "opus",
         "Band - Take"},
        {"cut without end-of-stream", open, true, kMore, open.size(), 2, "opus", "Band - Take"},
        {"Theora with Vorbis", Cat(theoraVorbis, kZeros), true, kComplete, theoraVorbis.size(), 0, "ogv", ""},
        {"Skeleton first, then Opus", Cat(skeletonOpus, kZeros), true, kComplete, skeletonOpus.size(), 0, "opus",
         "Band - Take"},
        {"a sequence gap breaks an open stream", sequenceGap, true, kReject, 0, 0, "", ""},
        {"a stranger's page breaks an open stream", stranger, true, kReject, 0, 0, "", ""},
        {"a damaged page header breaks an open stream", Cat(brokenHeader, kZeros), true, kReject, 0, 0, "", ""},
        {"a bad page after every stream ended is past the end", Cat(endedThenBad, kZeros), true, kComplete,
         one.size(), 0, "opus", "Band - Take"},
        {"a wrong CRC on the first page", Cat(firstCrc, kZeros), false, kReject, 0, 0, "", ""},
        {"headers only, then zeros", headersOnly, true, kReject, 0, 0, "opus", ""},
        {"a 65th stream", Cat(many, kZeros), true, kReject, 0, 0, "opus", ""},
    };
    for (const Case& c : cases) {
        const SplitAnswer out = CarveAllWays(Ogg(), c.bytes, c.what);
        EXPECT_EQ(out.header, c.header) << c.what;
        EXPECT_EQ(out.result, c.result) << c.what;
        EXPECT_EQ(out.length, c.length) << c.what;
        EXPECT_EQ(out.endConfidence, c.confidence) << c.what;
        // A rejected candidate has no extension or name to compare, so those two columns have no
        // effect in the kReject rows.
        if (c.result != kReject) {
            EXPECT_EQ(out.match.extension, c.extension) << c.what;
            EXPECT_EQ(Narrow(out.match.name), c.name) << c.what;
        }
    }
    ParseOutcome rejected = ParseWhole(Ogg(), Cat(firstCrc, kZeros));
    EXPECT_EQ(rejected.parser->BreakOffset(), 0u);
    ParseOutcome cut = ParseWhole(Ogg(), open);
    EXPECT_EQ(cut.parser->SalvageLength(), open.size());
    ParseOutcome gapped = ParseWhole(Ogg(), sequenceGap);
    // The break is where the page numbered 9 starts, after 47 + 76 + 2 * 329 = 781 good bytes.
    EXPECT_EQ(gapped.parser->BreakOffset(), Opus(7, 2, false).size());
    // Repair tries continuations from copies of the parser as it stood.
    ParseOutcome partway = ParseWhole(Ogg(), Cut(one, one.size() - 100));
    std::unique_ptr<engine::carve::IFormatParser> copy = partway.parser->Clone();
    ASSERT_NE(copy, nullptr);
    std::uint64_t length = 0;
    const Bytes rest = Cat(Bytes(one.end() - 100, one.end()), kZeros);
    // The clone is fed only the missing 100 bytes and the zeros, so it must carry the half-read
    // page and the stream state over from the original. The length it reports counts from the
    // start of the file, not from this feed.
    EXPECT_EQ(copy->Feed(rest.data(), rest.size(), &length), kComplete);
    EXPECT_EQ(length, one.size());
}

TEST(OggHeader, Checks) {
    const Bytes one = Opus(7, 3);
    struct Case {
        const char* what;
        std::size_t at;
        std::uint8_t value;
        std::size_t window;
        bool match;
        std::uint8_t score;
    };
    const Case cases[] = {
        {"intact", 0, 0, 8192, true, 98},
        {"first page beyond the window", 0, 0, 40, true, 70},
        {"version 1", 4, 1, 8192, false, 0},
        {"a flag bit above the lowest three", 5, 0x0A, 8192, false, 0},
        {"not beginning a stream", 5, 0x00, 8192, false, 0},
        {"sequence 1", 18, 1, 8192, false, 0},
        {"granule 5", 6, 5, 8192, false, 0},
        {"no segments", 26, 0, 8192, false, 0},
        {"a flipped body byte", 30, 'X', 8192, false, 0},
    };
    for (const Case& c : cases) {
        Bytes b = one;
        // Offset 0 stands for "change nothing", which lets the first two rows use the stream as
        // built.
        if (c.at != 0) b[c.at] = c.value;
        engine::carve::HeaderMatch match;
        // The window is capped at the buffer because 8192 is more than the 1110 bytes there are. A
        // window of 40 cuts into the 47-byte first page, whose CRC can then not be checked; it
        // still matches, but scores 70 instead of 98.
        EXPECT_EQ(Ogg().CheckHeader(b.data(), std::min(c.window, b.size()), match), c.match) << c.what;
        if (c.match) {
            EXPECT_EQ(match.score, c.score) << c.what;
        }
    }
    // Pairs the start of a first packet with the extension it must lead to. Where the signature's
    // next letter is also a hex digit, as in "\x7F" "FLAC", the literal is split so that the
    // escape does not swallow it.
    struct Codec {
        Bytes packet;
        const char* extension;
    };
    const Codec codecs[] = {
        {Cat(B("\x01vorbis"), Bytes(23, 1)), "ogg"}, {Cat(B("OpusHead"), Bytes(11, 1)), "opus"},
        {Cat(B("\x7F" "FLAC"), Bytes(46, 1)), "oga"}, {Cat(B("Speex   "), Bytes(72, 1)), "spx"},
        {Cat(B("\x80theora"), Bytes(35, 1)), "ogv"}, {Cat(B("OVP80"), Bytes(21, 1)), "ogv"},
        {Cat(B("\x80" "daala"), Bytes(21, 1)), "ogv"}, {Cat(B("BBCD"), Bytes(21, 1)), "ogv"},
        {Cat(B("PCM     "), Bytes(21, 1)), "ogg"},
    };
    for (const Codec& c : codecs) {
        // A single opening page is enough here, as the extension is settled by the header check
        // without any later page.
        const Bytes b = Page(kBos, 1, 0, 0, {c.packet});
        engine::carve::HeaderMatch match;
        ASSERT_TRUE(Ogg().CheckHeader(b.data(), b.size(), match)) << c.extension;
        EXPECT_EQ(match.extension, c.extension);
    }
}

}  // namespace
}  // namespace velmora::test
