// RIFF INFO walker and undeclared-encoding metadata text.
#include "engine/formats/media/riff_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::engine::formats::media {
namespace riff_info_test {

using Bytes = std::vector<std::uint8_t>;

// The size field counts the payload alone: 5 bytes write a 5, then a pad byte that the size leaves
// out. The id needs at least four characters, since four are copied.
void SubChunk(Bytes& b, const char* id, const Bytes& payload, bool bigEndian = false) {
    b.insert(b.end(), id, id + 4);
    const auto n = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(n >> (8 * (bigEndian ? 3 - i : i))));
    b.insert(b.end(), payload.begin(), payload.end());
    if ((n & 1u) != 0) b.push_back(0);
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

InfoTags Walk(const Bytes& b, bool bigEndian = false) {
    InfoTags tags;
    ReadInfoChunks(b.data(), b.size(), bigEndian, tags);
    return tags;
}

TEST(RiffInfoText, UndeclaredEncodings) {
    struct Case {
        Bytes bytes;
        std::wstring text;
    };
    const Case cases[] = {
        {{}, L""},
        {{0, 'a'}, L""},
        {Text("Caf\xC3\xA9"), L"Caf\u00E9"},
        {{0x43, 0x61, 0x66, 0xE9}, L"Caf\u00E9"},  // not UTF-8: Latin-1
        {Text("\xED\xB2\xBFx"), L"\u00ED\u00B2\u00BFx"},  // an encoded surrogate is not well-formed
        {Text("\xC0\xAF"), L"\u00C0\u00AF"},            // nor is an overlong form
        {Text("  two\tlines\nhere \0tail"), L"two lines here"},
    };
    // A zero byte ends the text, so {0, 'a'} gives nothing. In the last case the outer blanks go,
    // and the tab and the line break each become a space.
    for (const Case& c : cases) EXPECT_EQ(DecodeMetadataText(c.bytes.data(), c.bytes.size()), c.text);
}

TEST(RiffInfoWalk, FirstOfEachKindWinsAndPadsAreSkipped) {
    Bytes b;
    SubChunk(b, "INAM", Text("Title"));  // 5 bytes + pad: the next header is at 14
    SubChunk(b, "IART", Text("Artist"));
    // Seven bytes, so a pad follows here too. The date is kept as raw bytes up to the first zero:
    // 0xFF stays undecoded and 'x' is dropped.
    SubChunk(b, "ICRD", {'2', '0', '2', '0', 0xFF, 0, 'x'});
    SubChunk(b, "INAM", Text("Second"));
    const InfoTags tags = Walk(b);
    EXPECT_EQ(tags.title, L"Title");
    EXPECT_EQ(tags.artist, L"Artist");
    EXPECT_EQ(tags.date, std::string("2020\xFF"));
}

// A title that decodes to nothing does not count as the first of its kind.
TEST(RiffInfoWalk, EmptyFirstTitleLetsTheSecondFill) {
    Bytes b;
    SubChunk(b, "INAM", {0, 0});
    SubChunk(b, "INAM", Text("Later"));
    EXPECT_EQ(Walk(b).title, L"Later");
}

TEST(RiffInfoWalk, MalformedListsEndTheWalk) {
    Bytes zeroId;
    SubChunk(zeroId, "IART", Text("A"));
    // An id of zeros ends the walk even though its size of 4 fits; what was read before it stays.
    zeroId.insert(zeroId.end(), {0, 0, 0, 0, 4, 0, 0, 0, 'x', 'x', 'x', 'x'});
    SubChunk(zeroId, "INAM", Text("unseen"));
    EXPECT_EQ(Walk(zeroId).artist, L"A");
    EXPECT_EQ(Walk(zeroId).title, L"");

    Bytes overrun;
    SubChunk(overrun, "INAM", Text("abc"));
    // Byte 4 is the low byte of the size: 3 becomes 200 with only 4 bytes left, and the payload is
    // refused, not cut short.
    overrun[4] = 200;
    EXPECT_EQ(Walk(overrun).title, L"");

    Bytes shortHeader = Text("INAM\x01");
    EXPECT_EQ(Walk(shortHeader).title, L"");
}

TEST(RiffInfoWalk, ByteOrderFollowsTheFlag) {
    Bytes b;
    SubChunk(b, "INAM", Text("Hello"), true);  // 00 00 00 05
    EXPECT_EQ(Walk(b, true).title, L"Hello");
    EXPECT_EQ(Walk(b, false).title, L"");  // 83,886,080 runs past the list
}

TEST(RiffInfoWalk, StopsAfterTheTwoHundredFiftySixthSubChunk) {
    Bytes b;
    // Empty sub-chunks count toward the limit too, so the title comes 257th.
    for (int i = 0; i < 256; ++i) SubChunk(b, "ISFT", {});
    Bytes withTitle = b;
    SubChunk(withTitle, "INAM", Text("late"));
    EXPECT_EQ(Walk(withTitle).title, L"");
    // Dropping 8 bytes, one empty sub-chunk, leaves 255: the title is the 256th and is still read.
    Bytes earlier(b.begin(), b.end() - 8);
    SubChunk(earlier, "INAM", Text("last"));
    EXPECT_EQ(Walk(earlier).title, L"last");
}

// The range runs from space (0x20) to tilde (0x7E); 0x1F and 0x7F lie just outside it, one tried
// in the last place and one in the first.
TEST(RiffInfoFourCc, PrintableRange) {
    const std::uint8_t good[4] = {' ', '~', 'A', '0'};
    const std::uint8_t low[4] = {'A', 'B', 'C', 0x1F};
    const std::uint8_t high[4] = {0x7F, 'B', 'C', 'D'};
    EXPECT_TRUE(IsPrintableFourCc(good));
    EXPECT_FALSE(IsPrintableFourCc(low));
    EXPECT_FALSE(IsPrintableFourCc(high));
}

}  // namespace
}  // namespace velmora::engine::formats::media
