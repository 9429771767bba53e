// PSD and PSB module: the five sections walked to the exact end of raw and RLE image data, the
// zero tail for ZIP image data, names from the EXIF and XMP resources.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/carve/segment.h"
#include "engine/formats/image/picture_probe.h"

namespace velmora::test {
namespace psd_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kReject;

const engine::carve::IFormatModule& Psd() { return *ModuleNamed("psd"); }

struct Doc {
    std::uint16_t version = 1;
    std::uint16_t channels = 3;
    std::uint32_t height = 50;
    std::uint32_t width = 100;
    std::uint16_t depth = 8;
    std::uint16_t mode = 3;
    Bytes colour;
    Bytes resources;
    Bytes layers;
    std::uint16_t compression = 0;
    Bytes image;  // compression 0: filled to the raw size when empty
};

Bytes Build(const Doc& d) {
    Bytes b = B("8BPS");
    AppendBe(b, d.version, 2);
    b.resize(12, 0);
    AppendBe(b, d.channels, 2);
    AppendBe(b, d.height, 4);
    AppendBe(b, d.width, 4);
    AppendBe(b, d.depth, 2);
    AppendBe(b, d.mode, 2);
    AppendBe(b, d.colour.size(), 4);
    b = Cat(b, d.colour);
    AppendBe(b, d.resources.size(), 4);
    b = Cat(b, d.resources);
    AppendBe(b, d.layers.size(), d.version == 2 ? 8 : 4);
    b = Cat(b, d.layers);
    AppendBe(b, d.compression, 2);
    if (d.compression == 0 && d.image.empty()) {
        const std::size_t raw = (std::size_t{d.depth} * d.width + 7) / 8 * d.height * d.channels;
        b.resize(b.size() + raw, 0x7E);
        return b;
    }
    return Cat(b, d.image);
}

Bytes Resource(std::uint16_t id, const Bytes& data) {
    Bytes b = B("8BIM");
    AppendBe(b, id, 2);
    b.push_back(0);
    b.push_back(0);  // empty Pascal name, padded
    AppendBe(b, data.size(), 4);
    b = Cat(b, data);
    if (data.size() % 2 == 1) b.push_back(0);
    return b;
}

// RLE data of every row: a count per row, then as many bytes.
Bytes RleData(std::uint64_t rows, std::uint32_t perRow, bool psb) {
    Bytes b;
    for (std::uint64_t r = 0; r < rows; ++r) AppendBe(b, perRow, psb ? 4 : 2);
    b.resize(b.size() + rows * perRow, 0x81);
    return b;
}

TEST(PsdHeader, Rules) {
    struct Case {
        const char* what;
        Doc doc;
        std::uint64_t window;  // 0: all, at most 4096
        bool accepted;
        std::uint8_t score;
    };
    Doc indexed{.mode = 2, .colour = Bytes(768, 1)};
    Doc indexed767{.mode = 2, .colour = Bytes(767, 1)};
    Doc badResource{.resources = B("XXXX0000000000000000")};
    Doc withResource{.resources = Resource(0x03ED, Bytes(16, 0))};
    const std::vector<Case> cases = {
        {"RGB", Doc{}, 0, true, 92},
        {"indexed with its palette", indexed, 0, true, 92},
        {"indexed with 767 colour bytes", indexed767, 0, false, 0},
        {"resources starting 8BIM", withResource, 0, true, 92},
        {"resources starting otherwise", badResource, 0, false, 0},
        {"window of 37 bytes", withResource, 37, true, 90},
        {"window of 33 bytes", Doc{}, 33, false, 0},
        {"56 channels", Doc{.channels = 56}, 0, true, 92},
        {"57 channels", Doc{.channels = 57}, 0, false, 0},
        {"PSD 30001 wide", Doc{.width = 30001}, 0, false, 0},
        {"PSB 300000 wide", Doc{.version = 2, .width = 300000}, 0, true, 92},
        {"depth 4", Doc{.depth = 4}, 0, false, 0},
        {"colour mode 5", Doc{.mode = 5}, 0, false, 0},
        {"RGB with colour data", Doc{.colour = Bytes(4, 0)}, 0, false, 0},
        {"version 3", Doc{.version = 3}, 0, false, 0},
    };
    for (const Case& c : cases) {
        const Bytes b = Build(c.doc);
        engine::carve::HeaderMatch match;
        const std::uint64_t window = c.window == 0 ? std::min<std::size_t>(b.size(), 4096) : c.window;
        EXPECT_EQ(Psd().CheckHeader(b.data(), window, match), c.accepted) << c.what;
        if (!c.accepted) continue;
        EXPECT_EQ(match.score, c.score) << c.what;
        EXPECT_EQ(match.extension, c.doc.version == 2 ? "psb" : "") << c.what;
    }
}

TEST(PsdParser, SectionsToTheExactEnd) {
    struct Case {
        const char* what;
        Doc doc;
        std::uint8_t result;
        std::uint64_t length;  // 0: the built size
    };
    Bytes bigResources = Resource(0x0424, B("xmp:CreateDate=\"2019-07-01T10:20:30\""));
    bigResources.resize(4 * 1024 * 1024 + 2, 0);
    // 100 bytes a row: PackBits' worst case is 101, the bound allows a header's worth more and 2.
    Bytes overWorst = RleData(150, 101, false);
    overWorst[0] = 0;
    overWorst[1] = 105;
    const std::vector<Case> cases = {
        {"raw 100 x 50 RGB", Doc{}, kComplete, 15040},
        {"RLE rows", Doc{.compression = 1, .image = RleData(150, 101, false)}, kComplete, 0},
        {"RLE row above the worst case", Doc{.compression = 1, .image = overWorst}, kReject, 0},
        {"RLE row of ImageMagick's worst case", Doc{.compression = 1, .image = RleData(150, 103, false)}, kComplete, 0},
        {"RLE row at the bound", Doc{.compression = 1, .image = RleData(150, 104, false)}, kComplete, 0},
        {"PSB with 4-byte row counts", Doc{.version = 2, .layers = Bytes(10, 3), .compression = 1,
                                           .image = RleData(150, 40, true)}, kComplete, 0},
        {"resources above 4 MiB are skipped", Doc{.resources = bigResources}, kComplete, 0},
        {"layer data", Doc{.layers = Bytes(1000, 9)}, kComplete, 0},
        {"compression 4", Doc{.compression = 4, .image = Bytes(100, 1)}, kReject, 0},
    };
    for (const Case& c : cases) {
        const Bytes file = Build(c.doc);
        const Bytes carved = Cat(file, Random(2000, 4));
        const ParseOutcome out = ParseWhole(Psd(), carved, 0);
        ASSERT_TRUE(out.header) << c.what;
        EXPECT_EQ(out.result, c.result) << c.what;
        if (c.result != kComplete) continue;
        EXPECT_EQ(out.length, c.length == 0 ? file.size() : c.length) << c.what;
        EXPECT_EQ(out.parser->EndConfidence(), engine::carve::EndConfidence::kExact) << c.what;
        EXPECT_EQ(out.parser->DeclaredSize(), out.length) << c.what;
        EXPECT_EQ(out.match.extension, c.doc.version == 2 ? "psb" : "") << c.what;
        EXPECT_EQ(out.match.name, L"") << c.what;
        if (file.size() < 100000) {
            EXPECT_EQ(SplitMismatch(Psd(), carved), "") << c.what;
        }
    }
}

// ImageMagick's PackBits spends up to 3 bytes more than the worst case on a row of noise (648 on
// its 640-byte rows of a grainy photograph): its document ends exactly, as any other.
TEST(PsdParser, ImageMagicksRowsOfNoisyPicturesEndExactly) {
    const Bytes file = ReadFixture(L"data_overwritten/psd_layer.psd");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("data_overwritten/psd_layer.psd missing (tests/fixtures/make_all.sh)");
    const ParseOutcome out = ParseWhole(Psd(), Cat(file, Random(2000, 4)), 3);
    ASSERT_EQ(out.result, kComplete);
    EXPECT_EQ(out.length, file.size());
}

TEST(PsdParser, ZipDataEndsAtTheZeroTail) {
    Bytes zip = Random(3000, 5);
    zip.back() = 0x42;
    const Bytes file = Build(Doc{.compression = 2, .image = zip});
    // Zeros behind the file: the end is its last non-zero byte.
    const Bytes onZeros = Cat(file, Bytes(4096, 0));
    const ParseOutcome out = ParseWhole(Psd(), onZeros, 0);
    EXPECT_EQ(out.result, kComplete);
    EXPECT_EQ(out.length, file.size());
    EXPECT_EQ(out.parser->EndConfidence(), engine::carve::EndConfidence::kApproximate);
    EXPECT_EQ(SplitMismatch(Psd(), onZeros), "");

    // Random data behind it: only the end of the input (another file's header) stops it, and a
    // nested header must end it rather than be taken as embedded content.
    const Bytes onRandom = Cat(file, Random(700, 6));
    const ParseOutcome open = ParseWhole(Psd(), onRandom, 0);
    EXPECT_EQ(open.result, 0);
    EXPECT_EQ(open.length, LastNonZeroEnd(onRandom));
    EXPECT_FALSE(open.parser->AcceptsNestedHeader(engine::carve::detail::ScanHit{}));

    // Zeros right after the compression field: nothing beyond the image data start.
    const Bytes empty = Cat(Build(Doc{.compression = 2, .image = {}}), Bytes(2048, 0));
    EXPECT_EQ(ParseWhole(Psd(), empty, 0).result, kReject);
}

// The layer section and the image data are passed over by their stated lengths. Resource blocks
// that fill their section vouch for what is before them; RLE row counts that fit their rows vouch
// for the layer section before them (zeros do not). Image data and a palette hold no file; the
// layer section may (a smart object's placed file).
TEST(PsdParser, SectionsPassedOverVouchedAndHeld) {
    using engine::carve::Holding;
    const auto category = engine::carve::FormatCategory::image;
    const auto parse = [](const Bytes& file, std::uint64_t count) {
        engine::carve::HeaderMatch match;
        EXPECT_TRUE(Psd().CheckHeader(file.data(), file.size(), match));
        auto parser = Psd().CreateParser(match);
        std::uint64_t length = 0;
        parser->Feed(file.data(), count, &length);
        return parser;
    };
    Doc rle;
    rle.resources = Resource(0x040C, Bytes(300, 0x22));
    rle.layers = Bytes(1000, 0x33);
    rle.compression = 1;
    rle.image = RleData(150, 20, false);
    const Bytes file = Build(rle);
    const std::uint64_t layersAt = 26 + 4 + 4 + rle.resources.size() + 4;
    const std::uint64_t countsAt = layersAt + 1000 + 2;
    {
        const auto parser = parse(file, layersAt + 500);
        EXPECT_EQ(parser->Unchecked().from, layersAt);
        EXPECT_EQ(parser->Unchecked().until, layersAt + 1000);
        EXPECT_EQ(parser->VouchedUntil(), layersAt - 4);
        EXPECT_EQ(parser->Holds(layersAt + 100, 50, category), Holding::maybe);
    }
    {
        const auto parser = parse(file, countsAt + 300 + 20);
        EXPECT_EQ(parser->VouchedUntil(), countsAt + 300);
        EXPECT_EQ(parser->Unchecked().until, file.size());
        EXPECT_EQ(parser->Holds(countsAt + 310, 50, category), Holding::no);
    }
    {
        Doc zeros = rle;
        zeros.image = Bytes(300, 0);
        const Bytes cleared = Build(zeros);
        const auto parser = parse(cleared, cleared.size());
        EXPECT_EQ(parser->VouchedUntil(), layersAt - 4);
    }
    {
        Doc raw;
        raw.layers = Bytes(100, 0x33);
        const Bytes plain = Build(raw);
        const std::uint64_t imageAt = 26 + 4 + 4 + 4 + 100 + 2;
        const auto parser = parse(plain, imageAt + 1000);
        EXPECT_EQ(parser->Unchecked().from, imageAt);
        EXPECT_EQ(parser->Unchecked().until, plain.size());
        EXPECT_EQ(parser->Holds(imageAt + 2000, 500, category), Holding::no);
        EXPECT_EQ(parser->VouchedUntil(), 0u);
    }
}

// The layer section is passed over as the document's samples; its records, read once it has
// passed, name the channels whose image data follows them: pixels, which hold no file even where
// the row counts behind vouch for the section. The records and what follows the channels may (a
// smart object's placed file). ImageMagick's document of a photograph, its layer's channels from
// before 128 KiB on.
TEST(PsdParser, ALayersChannelsAreSamplesThatHoldNoFile) {
    using engine::carve::Holding;
    const auto category = engine::carve::FormatCategory::image;
    const Bytes file = ReadFixture(L"data_overwritten/psd_layer.psd");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("data_overwritten/psd_layer.psd missing (tests/fixtures/make_all.sh)");
    engine::carve::HeaderMatch match;
    ASSERT_TRUE(Psd().CheckHeader(file.data(), file.size(), match));
    const auto parser = Psd().CreateParser(match);
    std::uint64_t length = 0;
    ASSERT_EQ(parser->Feed(file.data(), 131072, &length), engine::carve::FeedResult::kMore);
    const engine::carve::UncheckedStretch u = parser->Unchecked();
    EXPECT_TRUE(u.samples);
    const std::uint64_t layers = u.from;  // the layer info's length, then its records
    ASSERT_EQ(parser->Feed(file.data() + 131072, file.size() - 131072, &length), engine::carve::FeedResult::kComplete);
    EXPECT_GT(parser->VouchedUntil(), 131072u);
    EXPECT_EQ(parser->Holds(131072, 15000, category), Holding::no);
    EXPECT_EQ(parser->Holds(layers + 10, 100, category), Holding::maybe);
}

TEST(PsdNames, ExifWinsOverXmp) {
    const Bytes xmp = Resource(0x0424, B("<x:xmpmeta xmp:CreateDate='bad' xmp:CreateDate=\"2019-07-01T10:20:30+02:00\"/>"));
    const Bytes exif = Resource(0x0422, TinyExif("2018:02:03 04:05:06"));
    Bytes cutExif = Resource(0x0422, Cat(TinyExif("2018:02:03 04:05:06"), Bytes(10, 0)));
    cutExif.resize(cutExif.size() - 10);
    struct Case {
        const char* what;
        Bytes resources;
        const wchar_t* name;
    };
    for (const Case& c : {Case{"XMP", xmp, L"IMG_20190701_102030"}, Case{"EXIF and XMP", Cat(xmp, exif), L"IMG_20180203_040506"},
                          Case{"a block past the section", cutExif, L"IMG_20180203_040506"}}) {
        const Bytes file = Build(Doc{.resources = c.resources});
        const ParseOutcome out = ParseWhole(Psd(), file, 0);
        EXPECT_EQ(out.result, kComplete) << c.what;
        EXPECT_EQ(out.match.name, c.name) << c.what;
    }
}

class PsdSamples : public testing::TestWithParam<const char*> {};

TEST_P(PsdSamples, EndsWithTheImageData) {
    const std::string name = GetParam();
    const Bytes file = PictureSample(name);
    if (file.empty()) VELMORA_SKIP_OR_FAIL("picture samples missing (tests/fixtures/gen/picture_samples.sh)");
    const bool zip = name == "psd_zip.psd";
    ParseOutcome out;
    if (zip) {
        out = ParseWhole(Psd(), Cat(file, Bytes(8192, 0)), 7);
        EXPECT_EQ(out.result, kComplete);
        EXPECT_EQ(out.length, LastNonZeroEnd(file));
    } else {
        out = ExpectExactEnd(Psd(), file, name);
    }
    EXPECT_GE(out.match.score, 90);
    EXPECT_EQ(out.match.extension, name.ends_with(".psb") ? "psb" : "");
    const wchar_t* expected = name == "psd_exif.psd"  ? L"IMG_20180203_040506"
                              : name == "psd_xmp.psd" ? L"IMG_20190701_102030"
                                                      : L"";
    EXPECT_EQ(out.match.name, expected);

    const Bytes shorter(file.begin(), file.end() - 1);
    const ParseOutcome cut = ParseWhole(Psd(), shorter, 0);
    EXPECT_EQ(cut.result, 0);
    EXPECT_EQ(cut.length, zip ? LastNonZeroEnd(shorter) : 0u);
    Bytes damaged = file;
    damaged[13] = 0;  // channels 0
    engine::carve::HeaderMatch match;
    EXPECT_FALSE(Psd().CheckHeader(damaged.data(), 4096, match));
}

INSTANTIATE_TEST_SUITE_P(Tools, PsdSamples,
                         testing::Values("psd_rle.psd", "psd_raw.psd", "psd_large.psb", "psd_layered.psd",
                                         "psd_16bit.psd", "psd_palette.psd", "psd_exif.psd", "psd_xmp.psd",
                                         "psd_zip.psd"));

}  // namespace
}  // namespace velmora::test
