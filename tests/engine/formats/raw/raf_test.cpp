// RAF module: the header's three parts give the file's length; the JPEG preview must start as a
// JPEG and its EXIF names the file. The preview is a tool-made JPEG (ImageMagick, exiftool).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/formats/image/picture_probe.h"

namespace velmora::test {
namespace raf_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kReject;

// Tests a raw format whose header states where its parts lie, so the file's length is known from
// the first bytes alone. Raf(preview, parts) builds such a file around a JPEG; the tests pass it
// to CheckHeader, which puts the length in a HeaderMatch, and then to a parser created from that
// match, which must agree with it. The preview supplies the file's name, and the parser also tells
// which stretch it is passing over and what a given range may hold.
const engine::carve::IFormatModule& Raf() { return *ModuleNamed("raf"); }

// Offsets and lengths as the header will state them. A jpegLength set here changes only the stated
// number, since the whole preview is still written.
struct Parts {
    std::uint32_t jpegOffset = 256;
    std::uint32_t jpegLength = 0;  // 0: the preview's size
    std::uint32_t cfaHeaderOffset = 0;
    std::uint32_t cfaHeaderLength = 0;
    std::uint32_t cfaOffset = 0;  // 0: after the preview
    std::uint32_t cfaLength = 70000;
    std::string model = "X-T3";
};

// A non-zero `modelNulAt` puts a printable byte that far into the model field: 10 writes to offset
// 38, behind the NULs that follow "X-T3". The default 0 writes none.
Bytes Raf(const Bytes& preview, const Parts& p, std::size_t modelNulAt = 0) {
    Bytes b = B("FUJIFILMCCD-RAW 0201FF383501");
    b.resize(108, 0);
    // The signature text above is exactly 28 bytes long, so the model follows it directly. Its
    // field runs to 59, and a 32-letter model fills it with no NUL left.
    std::copy(p.model.begin(), p.model.end(), b.begin() + 28);
    if (modelNulAt != 0) b[28 + modelNulAt] = 'Z';
    std::copy_n("0100", 4, b.begin() + 60);
    const std::uint32_t jpegLength = p.jpegLength != 0 ? p.jpegLength : static_cast<std::uint32_t>(preview.size());
    // With a preview of 1000 bytes the CFA data starts at 256 + 1000 + 64 = 1320 and the file ends
    // at 71,320.
    const std::uint32_t cfaOffset = p.cfaOffset != 0 ? p.cfaOffset : p.jpegOffset + jpegLength + 64;
    Be32(b, 84, p.jpegOffset);
    Be32(b, 88, jpegLength);
    Be32(b, 92, p.cfaHeaderOffset);
    Be32(b, 96, p.cfaHeaderLength);
    Be32(b, 100, cfaOffset);
    Be32(b, 104, p.cfaLength);
    // Pads up to the preview. A jpegOffset below 108 would cut off header fields just written.
    b.resize(p.jpegOffset, 0);
    b = Cat(b, preview);
    // Taking the larger size keeps the preview whole if the CFA data is placed before its end, and
    // the sum is made in size_t so that it can't wrap at 32 bits.
    b.resize(std::max<std::size_t>(b.size(), std::size_t{cfaOffset} + p.cfaLength), 0x3C);
    return b;
}

TEST(RafHeader, Checks) {
    const Bytes jpeg = PictureSample("dated.jpg");
    if (jpeg.empty()) VELMORA_SKIP_OR_FAIL("picture samples missing (tests/fixtures/gen/picture_samples.sh)");
    struct Case {
        const char* what;
        Bytes bytes;
        bool accepted;
    };
    // The 512 MiB row starts below the limit of 0x20000000 but ends at 0x20000100, so the end of a
    // part has to be checked, not just its offset. The last row's offset of 100 lies within the
    // 108 header bytes.
    const std::vector<Case> cases = {
        {"plain", Raf(jpeg, {}), true},
        {"a model filling 32 bytes", Raf(jpeg, {.model = std::string(32, 'M')}), true},
        {"a printable byte after the model's NUL", Raf(jpeg, {}, 10), false},
        {"an empty model", Raf(jpeg, {.model = ""}), false},
        {"CFA header offset 0 with a length", Raf(jpeg, {.cfaHeaderOffset = 0, .cfaHeaderLength = 10}), false},
        {"a part past 512 MiB", Raf(jpeg, {.cfaOffset = 0x1FFFFF00, .cfaLength = 0x200}), false},
        {"CFA header inside the header", Raf(jpeg, {.cfaHeaderOffset = 100, .cfaHeaderLength = 10}), false},
    };
    for (const Case& c : cases) {
        engine::carve::HeaderMatch match;
        EXPECT_EQ(Raf().CheckHeader(c.bytes.data(), 512, match), c.accepted) << c.what;
        if (c.accepted) {
            EXPECT_EQ(match.score, 95) << c.what;
            // Only 512 bytes were shown to the check, so this size can come from nothing but the
            // header's offsets and lengths.
            EXPECT_EQ(match.size, c.bytes.size()) << c.what;
        }
    }
}

TEST(RafParser, PreviewNamesTheFile) {
    const Bytes dated = PictureSample("dated.jpg");
    const Bytes undated = PictureSample("undated.jpg");
    if (dated.empty() || undated.empty()) VELMORA_SKIP_OR_FAIL("picture samples missing");
    Bytes notJpeg = dated;
    // The first two bytes stay those of a JPEG and only the third is changed, so a test of the
    // first two alone would miss it.
    notJpeg[2] = 0x00;
    struct Case {
        const char* what;
        Bytes file;
        std::uint8_t result;
        const wchar_t* name;
    };
    const std::vector<Case> cases = {
        {"dated preview", Raf(dated, {}), kComplete, L"IMG_20190607_080910"},
        {"preview without EXIF", Raf(undated, {}), kComplete, L""},
        {"preview not a JPEG", Raf(notJpeg, {}), kReject, L""},
        {"a CFA header after the preview", Raf(dated, {.cfaHeaderOffset = 7000, .cfaHeaderLength = 100, .cfaOffset = 8000}),
         kComplete, L"IMG_20190607_080910"},
    };
    for (const Case& c : cases) {
        const Bytes bytes = Cat(c.file, Random(300, 5));
        const ParseOutcome out = ParseWhole(Raf(), bytes, 0);
        EXPECT_EQ(out.result, c.result) << c.what;
        if (c.result != kComplete) continue;
        EXPECT_EQ(out.length, c.file.size()) << c.what;
        EXPECT_EQ(out.match.name, c.name) << c.what;
        EXPECT_EQ(SplitMismatch(Raf(), bytes), "") << c.what;
    }
    // Cut short: the size is the header's, nothing is kept.
    const Bytes file = Raf(dated, {});
    EXPECT_EQ(ParseWhole(Raf(), Bytes(file.begin(), file.end() - 1), 0).length, 0u);
}

// Every part the header names is passed over: the preview is exactly a JPEG, the raw's own; the CFA
// data holds only sensor values.
TEST(RafParser, PartsPassedOverAndWhatTheyHold) {
    using engine::carve::Holding;
    const Bytes jpeg = PictureSample("dated.jpg");
    if (jpeg.empty()) VELMORA_SKIP_OR_FAIL("picture samples missing");
    const Bytes file = Raf(jpeg, {});
    const std::uint64_t previewEnd = 256 + jpeg.size();
    const std::uint64_t cfaAt = previewEnd + 64;
    engine::carve::HeaderMatch match;
    ASSERT_TRUE(Raf().CheckHeader(file.data(), 512, match));
    const auto parser = Raf().CreateParser(match);
    std::uint64_t length = 0;
    // 300 bytes reach 44 bytes into the preview, so the stretch being passed over is the preview,
    // from its start and not from where the input stopped.
    ASSERT_EQ(parser->Feed(file.data(), 300, &length), engine::carve::FeedResult::kMore);
    EXPECT_EQ(parser->Unchecked().from, 256u);
    EXPECT_EQ(parser->Unchecked().until, previewEnd);
    const auto category = engine::carve::FormatCategory::image;
    EXPECT_EQ(parser->Holds(256, jpeg.size(), category), Holding::yes);
    EXPECT_EQ(parser->Holds(cfaAt + 100, 500, category), Holding::no);
    // This range lies in the 64-byte gap between the preview and the CFA data, which no part
    // covers, so the answer stays open.
    EXPECT_EQ(parser->Holds(previewEnd + 10, 20, category), Holding::maybe);
    // Goes on from byte 300, where the last call stopped, and ends 10 bytes into the CFA data.
    ASSERT_EQ(parser->Feed(file.data() + 300, cfaAt + 10 - 300, &length), engine::carve::FeedResult::kMore);
    EXPECT_EQ(parser->Unchecked().from, cfaAt);
    EXPECT_EQ(parser->Unchecked().until, file.size());
}

TEST(RafParser, HeaderChangedAfterTheCheckIsRefused) {
    const Bytes dated = PictureSample("dated.jpg");
    if (dated.empty()) VELMORA_SKIP_OR_FAIL("picture samples missing");
    const Bytes file = Raf(dated, {});
    engine::carve::HeaderMatch match;
    ASSERT_TRUE(Raf().CheckHeader(file.data(), 512, match));
    // Must come before CreateParser, so that the parser starts with a size one byte larger than
    // the one the header bytes give, and refuses them.
    match.size += 1;
    auto parser = Raf().CreateParser(match);
    std::uint64_t length = 0;
    EXPECT_EQ(parser->Feed(file.data(), file.size(), &length), kReject);
}

}  // namespace
}  // namespace velmora::test
