// Monkey's Audio module: files laid out by the fixture generator and tagged by mutagen and id3v2
// end exactly behind their tags; hand-built headers and tags cover the layout rules.
#include <gtest/gtest.h>

#include "stream_samples.h"

namespace velmora::test::audio {
namespace ape_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kMore;
using engine::carve::FeedResult::kReject;

Bytes ApeSample(const std::string& name) { return ReadFixture(L"audio_ape/" + platform::Utf8ToWide(name)); }

// Newer layout (version 3990): descriptor and header block, then `total` bytes in all.
Bytes ApeFile(std::uint64_t total, std::uint64_t frameDataField = 0) {
    Bytes f;
    Append(f, "MAC ");
    AppendLe(f, 3990, 2);
    AppendLe(f, 0, 2);
    AppendLe(f, 52, 4);
    AppendLe(f, 24, 4);
    AppendLe(f, 0, 4);  // seek table
    AppendLe(f, 0, 4);  // header data
    AppendLe(f, frameDataField != 0 ? frameDataField : total - 76, 8);
    AppendLe(f, 0, 4);  // terminating data
    f.resize(52, 0);    // MD5
    AppendLe(f, 2000, 2);
    AppendLe(f, 0, 2);
    AppendLe(f, 73728, 4);
    AppendLe(f, 1000, 4);
    AppendLe(f, 10, 4);
    AppendLe(f, 16, 2);
    AppendLe(f, 2, 2);
    AppendLe(f, 44100, 4);
    f.resize(total, 0x5A);
    return f;
}

Bytes ApeItem(const std::string& key, const std::string& value, std::uint32_t flags = 0) {
    Bytes item;
    AppendLe(item, value.size(), 4);
    AppendLe(item, flags, 4);
    Append(item, key);
    item.push_back(0);
    Append(item, value);
    return item;
}

Bytes ApeTagFrame(std::uint32_t size, bool header) {
    Bytes f;
    Append(f, "APETAGEX");
    AppendLe(f, 2000, 4);
    AppendLe(f, size, 4);
    AppendLe(f, 2, 4);
    AppendLe(f, header ? 0xA0000000u : 0x80000000u, 4);
    f.resize(32, 0);
    return f;
}

// Items padded to `itemBytes` with a filler item, then the footer; with `header` the header first.
Bytes ApeTag(const std::vector<Bytes>& items, bool header, std::uint32_t sizeField = 0) {
    Bytes body;
    for (const Bytes& i : items) Append(body, i);
    const std::uint32_t size = sizeField != 0 ? sizeField : static_cast<std::uint32_t>(body.size() + 32);
    Bytes tag;
    if (header) tag = ApeTagFrame(size, true);
    Append(tag, body);
    Append(tag, ApeTagFrame(size, false));
    return tag;
}

TEST(ApeSamples, EndBehindTheirTagsWithTheirNames) {
    struct Case {
        const char* file;
        const char* name;
        std::uint8_t score;
        std::uint8_t confidence;
    };
    const Case cases[] = {
        {"ape_plain.ape", "", 90, 0},           {"ape_apev2.ape", "Band - Song", 90, 0},
        {"ape_footer_only.ape", "Band - Song", 90, 0}, {"ape_id3v1.ape", "Band - Song", 90, 0},
        {"ape_both.ape", "Band - Song", 90, 0},
    };
    const Bytes neighbour = StreamSample("flac_16.flac");
    for (const Case& c : cases) {
        const Bytes file = ApeSample(c.file);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("APE samples missing (tests/fixtures/gen/audio_ape.py)");
        const std::vector<std::pair<const char*, Bytes>> tails = {
            {"alone", {}}, {"zeros", Bytes(4096, 0)}, {"noise", Noise(4096, 5)}, {"neighbour", neighbour}};
        for (const auto& [tailName, tail] : tails) {
            const std::string what = std::string(c.file) + " + " + tailName;
            const SplitAnswer out = CarveAllWays(Module("ape"), Concat(file, tail), what, tail.empty());
            EXPECT_TRUE(out.header) << what;
            EXPECT_EQ(out.match.score, c.score) << what;
            EXPECT_EQ(out.length, file.size()) << what;
            EXPECT_EQ(out.endConfidence, c.confidence) << what;
            EXPECT_EQ(Narrow(out.match.name), c.name) << what;
        }
        // A copy cut inside the audio is not vouched for.
        const Bytes cut(file.begin(), file.begin() + file.size() / 2);
        EXPECT_EQ(CarveAllWays(Module("ape"), cut, std::string(c.file) + " cut").length, 0u) << c.file;
    }
    // The older layout has no size: it runs to the end of what it is given, approximately.
    const Bytes old = ApeSample("ape_old.ape");
    ASSERT_FALSE(old.empty());
    const SplitAnswer out = CarveAllWays(Module("ape"), Concat(old, Bytes(1000, 0)), "ape_old.ape");
    EXPECT_EQ(out.match.score, 45);
    EXPECT_EQ(out.length, old.size() + 1000);
    EXPECT_EQ(out.endConfidence, 1);
}

TEST(ApeParser, TakesInTagsBehindTheAudio) {
    const std::uint64_t audio = 5000000;
    const Bytes file = ApeFile(audio);
    const Bytes title = ApeItem("Title", "Song");
    const Bytes artist = ApeItem("ARTIST", "Band");
    // Tags of size field 1000: items padded by a filler item to 968 bytes.
    auto filled = [&](std::vector<Bytes> items) {
        std::size_t n = 0;
        for (const Bytes& i : items) n += i.size();
        items.push_back(ApeItem("Comment", std::string(968 - n - 8 - 8, 'x')));
        return items;
    };
    const std::vector<Bytes> items = filled({title, artist});
    Bytes longKey = ApeItem(std::string(255, 'K'), "v");
    struct Case {
        const char* what;
        Bytes tail;
        std::uint8_t result;
        std::uint64_t length;
        const char* name;
    };
    const std::vector<Case> cases = {
        {"header and footer", Concat(ApeTag(items, true), Bytes(64, 0)), kComplete, audio + 1032, "Band - Song"},
        {"footer only", Concat(ApeTag(items, false), Bytes(64, 0)), kComplete, audio + 1000, "Band - Song"},
        {"footer of a wrong size", Concat(ApeTag(items, false, 1004), Bytes(64, 0)), kComplete, audio, "Band - Song"},
        {"ID3v1 behind the audio", Concat(Id3v1Tag("V1 Band", "V1 Song"), Bytes(64, 0)), kComplete, audio + 128,
         "V1 Band - V1 Song"},
        {"ID3v1 behind a tag", Concat(Concat(ApeTag(items, true), Id3v1Tag("V1 Band", "V1 Song")), Bytes(64, 0)),
         kComplete, audio + 1032 + 128, "Band - Song"},
        {"255-character key", Concat(ApeTag({title, longKey}, false), Bytes(64, 0)), kComplete, audio, "Song"},
        {"nothing behind the audio", Bytes(64, 0), kComplete, audio, ""},
        {"data ends with the audio", {}, kMore, audio, ""},
    };
    for (const Case& c : cases) {
        const SplitAnswer out = CarveAllWays(Module("ape"), Concat(file, c.tail), c.what, false);
        EXPECT_EQ(out.result, c.result) << c.what;
        EXPECT_EQ(out.length, c.length) << c.what;
        EXPECT_EQ(Narrow(out.match.name), c.name) << c.what;
    }
    // Small files, with every way of splitting the input.
    const Bytes small = Concat(Concat(ApeFile(4000), ApeTag({title, artist}, true)), Bytes(64, 0));
    const SplitAnswer out = CarveAllWays(Module("ape"), small, "small tagged");
    EXPECT_EQ(out.length, small.size() - 64);
    EXPECT_EQ(Narrow(out.match.name), "Band - Song");
}

// The audio is passed over by its stated length: what follows it where it says vouches for it, a
// tag header or an ID3v1 tag there, and a footer stating its tag's size for the tag too. Nothing
// behind it, or a footer of another size, vouches for nothing.
TEST(ApeParser, TagsBehindTheAudioVouchForIt) {
    const std::uint64_t audio = 40000;
    const Bytes file = ApeFile(audio);
    const std::vector<Bytes> items = {ApeItem("Title", "Song"), ApeItem("Artist", "Band")};
    const std::uint64_t footerOnly = ApeTag(items, false).size();
    struct Case {
        const char* what;
        Bytes tail;
        std::uint64_t vouched;
    };
    const std::vector<Case> cases = {
        {"header and footer", ApeTag(items, true), audio + ApeTag(items, true).size()},
        {"footer only", ApeTag(items, false), audio + footerOnly},
        {"ID3v1 behind the audio", Id3v1Tag("V1 Band", "V1 Song"), audio},
        {"a footer of another size", ApeTag(items, false, footerOnly + 4), 0},
        {"nothing behind the audio", {}, 0},
    };
    for (const Case& c : cases) {
        const ParseOutcome out = ParseWhole(Module("ape"), Concat(Concat(file, c.tail), Bytes(64, 0)));
        EXPECT_EQ(out.result, kComplete) << c.what;
        EXPECT_EQ(out.parser->VouchedUntil(), c.vouched) << c.what;
    }
}

// A tag item's value (cover art) is passed over unchecked until the footer states the tag's size,
// and may hold a file of another kind; the audio, passed over as samples, holds none.
TEST(ApeParser, ATagItemsValueIsPassedOverAndMayHoldAFile) {
    using engine::carve::FormatCategory;
    using engine::carve::Holding;
    const std::uint64_t audio = 40000;
    const std::string key = "Cover Art (Front)";
    const Bytes file = Concat(ApeFile(audio), ApeTag({ApeItem(key, std::string(5000, 'c'))}, true));
    const std::uint64_t value = audio + 32 + 8 + key.size() + 1;
    const ParseOutcome part = ParseWhole(Module("ape"), Bytes(file.begin(), file.begin() + value + 100));
    const engine::carve::UncheckedStretch stretch = part.parser->Unchecked();
    EXPECT_EQ(stretch.from, value);
    EXPECT_EQ(stretch.until, value + 5000);
    EXPECT_FALSE(stretch.samples);
    EXPECT_TRUE(ParseWhole(Module("ape"), Bytes(file.begin(), file.begin() + 1100)).parser->Unchecked().samples);
    const ParseOutcome whole = ParseWhole(Module("ape"), Concat(file, Bytes(64, 0)));
    ASSERT_EQ(whole.result, kComplete);
    EXPECT_EQ(whole.parser->Holds(value, 4000, FormatCategory::image), Holding::maybe);
    EXPECT_EQ(whole.parser->Holds(1000, 4000, FormatCategory::image), Holding::no);
}

TEST(ApeHeader, ScoresAndRefusesLayouts) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::size_t window;
        bool accepted;
        std::uint8_t score;
    };
    const Bytes good = ApeFile(4000);
    auto patched = [&](std::size_t at, std::uint64_t value, int bytes) {
        Bytes b = good;
        for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
        return b;
    };
    Bytes old;
    Append(old, "MAC ");
    for (const std::uint64_t v : {3950ull, 2000ull, 0ull, 2ull}) AppendLe(old, v, 2);
    AppendLe(old, 44100, 4);
    AppendLe(old, 0, 4);
    AppendLe(old, 0, 4);
    AppendLe(old, 12, 4);
    AppendLe(old, 100, 4);
    old.resize(64, 0);
    const std::vector<Case> cases = {
        {"whole header in the window", good, 1024, true, 90},
        {"60-byte window", good, 60, true, 60},
        {"older layout", old, 64, true, 45},
        {"35 bytes", good, 35, false, 0},
        {"version 3979 needs the older fields", patched(4, 3979, 2), 1024, false, 0},
        {"version 5001", patched(4, 5001, 2), 1024, false, 0},
        {"descriptor of 51 bytes", patched(8, 51, 4), 1024, false, 0},
        {"header of 23 bytes", patched(12, 23, 4), 1024, false, 0},
        {"seek table not of whole entries", patched(16, 6, 4), 1024, false, 0},
        // frameDataBytes whose high half wraps the sum of the parts back to a few bytes
        {"frame data past 4 GiB", patched(24, 0xFFFFFFFFFFFFFF00ull, 8), 1024, false, 0},
        {"total past 4 GiB", patched(24, 0x100000000ull, 8), 1024, false, 0},
        {"compression level 1500", patched(52, 1500, 2), 1024, false, 0},
        {"no blocks per frame", patched(56, 0, 4), 1024, false, 0},
        {"final frame larger", patched(60, 80000, 4), 1024, false, 0},
        {"no frames", patched(64, 0, 4), 1024, false, 0},
        {"12 bits", patched(68, 12, 2), 1024, false, 0},
        {"33 channels", patched(70, 33, 2), 1024, false, 0},
        {"999 Hz", patched(72, 999, 4), 1024, false, 0},
        {"60-byte window ignores a bad header block", patched(68, 12, 2), 60, true, 60},
    };
    for (const Case& c : cases) {
        engine::carve::HeaderMatch match;
        const std::size_t window = std::min(c.window, c.bytes.size());
        const Bytes copy(c.bytes.begin(), c.bytes.begin() + window);
        EXPECT_EQ(Module("ape").CheckHeader(copy.data(), copy.size(), match), c.accepted) << c.what;
        if (c.accepted) {
            EXPECT_EQ(match.score, c.score) << c.what;
        }
    }
    // A header the check refuses is refused by the parser too.
    EXPECT_EQ(CarveAllWays(Module("ape"), patched(24, 0xFFFFFFFFFFFFFF00ull, 8), "wrapping").result, kReject);
}

}  // namespace
}  // namespace velmora::test::audio
