// GIF module: the header check walks the first blocks inside its window, the parser walks the
// whole block chain to the trailer; tool-made GIFs end exactly after their trailer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/formats/image/picture_probe.h"

namespace velmora::test {
namespace gif_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kReject;

// Builds GIF files byte by byte and checks the GIF module's two judgements on them. Small builders
// each return one piece (screen header, image, extension, trailer), and the tests chain these with
// Cat in file order. One table runs CheckHeader over windows of chosen size and compares
// acceptance and score; another feeds the parser directly through ParseOnly, with no header check
// before it. The sample test then joins both stages on real files, and on copies cut by one byte
// or given a zero width.
const engine::carve::IFormatModule& Gif() { return *ModuleNamed("gif"); }

// Logical screen of 4 x 3, with a global colour table of 2^(n+1) entries when `gct` is n + 1.
Bytes Header(std::uint8_t packed = 0, std::uint16_t width = 4, std::uint16_t height = 3) {
    Bytes b = B("GIF89a");
    b.resize(13, 0);
    U16(b, 6, width);
    U16(b, 8, height);
    b[10] = packed;
    // Bit 7 turns the table on and the low three bits n give 2^(n+1) entries of three bytes. 0x81
    // adds 3 << 2 = 12 bytes, so the blocks start at offset 25; without a table they start at 13.
    if (packed & 0x80) b.resize(13 + (3u << ((packed & 7) + 1)), 0x11);
    return b;
}

// The descriptor takes 10 bytes, with the width at 5 and the packed byte last, followed by an
// optional local table, the code size and the data. With no table an image is 18 bytes long.
Bytes Image(std::uint8_t codeSize = 2, std::uint16_t width = 4, std::uint8_t packed = 0) {
    Bytes b = {0x2C, 0, 0, 0, 0, 0, 0, 3, 0, packed};
    U16(b, 5, width);
    if (packed & 0x80) b.resize(b.size() + (3u << ((packed & 7) + 1)), 0x22);
    b.push_back(codeSize);
    // One sub-block of five bytes behind its length, then the zero length that closes the chain.
    // The parser finds the next block only by stepping over these lengths.
    const Bytes data = {5, 0x8C, 0x2D, 0x99, 0x87, 0x2A, 0};
    return Cat(b, data);
}

// The block is blockSize + 4 bytes long: introducer, label, size, payload and the closing zero.
// The payload is filler, so a refusal in the tables comes from the label or the size.
Bytes Extension(std::uint8_t label, std::uint8_t blockSize) {
    Bytes b = {0x21, label, blockSize};
    b.resize(b.size() + blockSize, 0x33);
    b.push_back(0);
    return b;
}

const Bytes kTrailer = {0x3B};

TEST(GifHeader, ScoresAndRefusals) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::uint64_t window;  // 0: all
        bool accepted;
        std::uint8_t score;
    };
    const Bytes plain = Cat(Cat(Header(), Image()), kTrailer);
    const Bytes withGct = Cat(Cat(Header(0x81), Image()), kTrailer);
    const Bytes gce = Cat(Cat(Cat(Header(), Extension(0xF9, 4)), Image()), kTrailer);
    // A full 85 needs the first image's code size in view. The window rows cut earlier: 13 + 8 =
    // 21 leaves 8 of the descriptor's 10 bytes, and 13 + 10 = 23 stops just before the code size,
    // both scoring 75. Ending before a block's label can be read gives 60.
    const std::vector<Case> cases = {
        {"one image", plain, 0, true, 85},
        {"after a graphic control extension", gce, 0, true, 85},
        {"after comment and application extensions",
         Cat(Cat(Cat(Cat(Header(), Extension(0xFE, 7)), Extension(0xFF, 11)), Image()), kTrailer), 0, true, 85},
        {"plain text extension", Cat(Cat(Cat(Header(), Extension(0x01, 12)), Image()), kTrailer), 0, true, 85},
        {"local colour table", Cat(Cat(Header(), Image(8, 4, 0x82)), kTrailer), 0, true, 85},
        {"screen width 0", Cat(Cat(Header(0, 0, 3), Image()), kTrailer), 0, false, 0},
        {"screen height 0", Cat(Cat(Header(0, 4, 0), Image()), kTrailer), 0, false, 0},
        {"window ends after the colour table", withGct, 13 + 12, true, 60},
        {"window of 13 bytes", plain, 13, false, 0},
        {"window ends before label and size", gce, 14, true, 60},
        {"graphic control block size 5", Cat(Cat(Cat(Header(), Extension(0xF9, 5)), Image()), kTrailer), 0, false, 0},
        {"application block size 10", Cat(Cat(Cat(Header(), Extension(0xFF, 10)), Image()), kTrailer), 0, false, 0},
        {"unknown extension label", Cat(Cat(Cat(Header(), Extension(0x99, 4)), Image()), kTrailer), 0, false, 0},
        {"neither extension nor image", Cat(Header(), Bytes{0x3B}), 0, false, 0},
        {"descriptor cut by the window", plain, 13 + 8, true, 75},
        {"code size beyond the window", plain, 13 + 10, true, 75},
        {"extension data beyond the window", gce, 13 + 5, true, 75},
        {"image width 0", Cat(Cat(Header(), Image(2, 0)), kTrailer), 0, false, 0},
        {"code size 9", Cat(Cat(Header(), Image(9)), kTrailer), 0, false, 0},
        {"code size 1", Cat(Cat(Header(), Image(1)), kTrailer), 0, false, 0},
        {"extensions then the trailer", Cat(Cat(Header(), Extension(0xFE, 3)), kTrailer), 0, false, 0},
    };
    for (const Case& c : cases) {
        engine::carve::HeaderMatch match;
        const std::uint64_t window = c.window == 0 ? c.bytes.size() : c.window;
        EXPECT_EQ(Gif().CheckHeader(c.bytes.data(), window, match), c.accepted) << c.what;
        if (c.accepted) {
            EXPECT_EQ(match.score, c.score) << c.what;
        }
        // Checked for refused rows too: the header check must never announce a length, since only
        // the walk to the trailer can tell it.
        EXPECT_EQ(match.size, 0u) << c.what;
    }
}

// The parser on its own, as the engine drives it after any header check.
SplitAnswer ParseOnly(const Bytes& bytes) {
    auto parser = Gif().CreateParser(engine::carve::HeaderMatch{});
    SplitAnswer out;
    std::uint64_t length = 0;
    out.result = parser->Feed(bytes.data(), bytes.size(), &length);
    // The length is copied only on completion, so a value left behind by a rejected or unfinished
    // Feed cannot pass for an end.
    if (out.result == kComplete) out.length = length;
    // Result 0 means the parser still wants data, so Finish is told that the input ended at
    // bytes.size() and gives the length to keep.
    if (out.result == 0) out.length = parser->Finish(bytes.size(), out.match);
    return out;
}

TEST(GifParser, WalksTheBlockChain) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::uint8_t result;
        std::uint64_t length;
    };
    // The pieces add up to 19 + 8 + 18 + 786 + 1 = 832 bytes; the second image's 0x87 alone brings
    // a local table of 768 bytes. The random bytes after it in the first row must not move the
    // end.
    const Bytes two = Cat(Cat(Cat(Cat(Header(0x80), Extension(0xF9, 4)), Image()), Image(8, 4, 0x87)), kTrailer);
    // The parser takes code sizes that the header check refuses: 9 and 11 pass here, while 0 and
    // 12 are rejected. Narrowing this range to the header check's would break these rows.
    const std::vector<Case> cases = {
        {"two images and colour tables", Cat(two, Random(300, 1)), kComplete, two.size()},
        {"code size 9 is still a GIF to the parser", Cat(Cat(Header(), Image(9)), kTrailer), kComplete, 0},
        {"code size 11", Cat(Cat(Header(), Image(11)), kTrailer), kComplete, 0},
        {"code size 12", Cat(Cat(Header(), Image(12)), kTrailer), kReject, 0},
        {"code size 0", Cat(Cat(Header(), Image(0)), kTrailer), kReject, 0},
        {"no image before the trailer", Cat(Cat(Header(), Extension(0xFE, 3)), kTrailer), kReject, 0},
        {"a stray block introducer", Cat(Cat(Header(), Image()), Bytes{0x00, 0x3B}), kReject, 0},
        {"not a GIF signature", Cat(Cat(B("GIF90a"), Bytes(7, 1)), Cat(Image(), kTrailer)), kReject, 0},
        {"no trailer: nothing kept", Cat(Header(), Image()), 0, 0},
    };
    for (const Case& c : cases) {
        const SplitAnswer a = ParseOnly(c.bytes);
        EXPECT_EQ(a.result, c.result) << c.what;
        // A complete row with length 0 means the whole input. The row with bytes after the trailer
        // therefore has to state its length.
        const std::uint64_t expected = c.result == kComplete && c.length == 0 ? c.bytes.size() : c.length;
        EXPECT_EQ(a.length, expected) << c.what;
    }
}

class GifSamples : public testing::TestWithParam<const char*> {};

TEST_P(GifSamples, EndsAfterTheTrailer) {
    const Bytes file = PictureSample(GetParam());
    if (file.empty()) VELMORA_SKIP_OR_FAIL("picture samples missing (tests/fixtures/gen/picture_samples.sh)");
    const ParseOutcome out = ExpectExactEnd(Gif(), file, GetParam());
    // 75 is what the header table gives when the window ends inside a block, so a sample whose
    // first code size lies further on still passes.
    EXPECT_GE(out.match.score, 75);
    EXPECT_EQ(out.match.name, L"");

    // Cut short: nothing is kept. A damaged screen size: refused by the header check.
    const ParseOutcome cut = ParseWhole(Gif(), Bytes(file.begin(), file.end() - 1), 0);
    // The byte cut off is the trailer itself. The parser must go on waiting (0) instead of
    // rejecting, and still keep nothing.
    EXPECT_EQ(cut.result, 0) << GetParam();
    EXPECT_EQ(cut.length, 0u) << GetParam();
    Bytes damaged = file;
    U16(damaged, 6, 0);
    engine::carve::HeaderMatch match;
    EXPECT_FALSE(Gif().CheckHeader(damaged.data(), std::min<std::size_t>(damaged.size(), 4096), match));
}

INSTANTIATE_TEST_SUITE_P(Tools, GifSamples,
                         testing::Values("gif_87a.gif", "gif_89a.gif", "gif_anim.gif", "gif_interlaced.gif",
                                         "gif_comment.gif", "gif_large.gif"));

}  // namespace
}  // namespace velmora::test
