// Pictures and camera raws, whole and cut short. A whole TIFF, raw, Photoshop document, WebP,
// icon or bitmap keeps the pictures it holds (a thumbnail, a preview, the JPEG a bitmap is coded
// as) as its own: one sound entry, on the 512-byte and on the 4 KiB grid. A cut one, whose stated
// strips, pixels or chunks run over the next file's bytes, no longer swallows a whole file found
// there: that file gets its entry, and the cut one ends where it begins, or keeps its length
// marked as possibly cut where its structure may hold such a file (inside a preview).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "carve_test_support.h"
#include "engine/index/index_entry.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"
#include "whole_holders.h"

namespace velmora::test::carve {
namespace cut_images_test {

using Bytes = std::vector<std::uint8_t>;
namespace Hint = engine::index::EntryHint;

constexpr std::uint64_t kCluster = 4096;
constexpr std::uint64_t kOuterAt = 16384;
constexpr std::uint8_t kSound = 0;
constexpr std::uint8_t kDoubtful = 2;

// The formats a pass looks for when a picture or raw of `module` is laid: its own, plain TIFF
// (which every TIFF raw also matches) and the pictures they hold.
std::vector<std::string> FormatsFor(const std::string& module) {
    std::vector<std::string> formats = {module, "jpg", "png"};
    if (module != "tif") formats.push_back("tif");
    return formats;
}

struct Holder {
    std::string fixture;
    std::string module;
};

// Made by exiftool, ImageMagick, cwebp and webpmux (tests/fixtures/gen/image_pictures.sh), each
// with its picture on the 4 KiB grid: a TIFF's IFD1 thumbnail with the directories first and last,
// the same thumbnail in each TIFF raw, a preview strip in a sub-directory, a Photoshop thumbnail, a
// WebP's EXIF thumbnail.
TEST(InnerImages, AWholePictureOrRawKeepsThePicturesItHoldsOnEitherGrid) {
    const std::vector<Holder> holders = {
        {"image_inner/tif_thumb.tif", "tif"},      {"image_inner/tif_thumb_last.tif", "tif"},
        {"image_inner/raw_thumb.dng", "dng"},      {"image_inner/raw_thumb.nef", "nef"},
        {"image_inner/raw_thumb.arw", "arw"},      {"image_inner/raw_thumb.pef", "pef"},
        {"image_inner/raw_thumb.srw", "srw"},      {"image_inner/raw_thumb.orf", "orf"},
        {"image_inner/raw_preview.dng", "dng"},    {"image_inner/raw_preview.nef", "nef"},
        {"image_inner/psd_thumb.psd", "psd"},      {"image_inner/webp_exif_thumb.webp", "webp"},
    };
    for (const Holder& holder : holders) {
        const Bytes file = ReadFixture(platform::Utf8ToWide(holder.fixture));
        const std::vector<std::uint64_t> inner = InnerOffsets(holder.fixture);
        if (file.empty() || inner.empty()) {
            VELMORA_SKIP_OR_FAIL(holder.fixture + " or its list of inner files missing (tests/fixtures/make_all.sh)");
        }
        ASSERT_TRUE(AnyOnGrid(inner, 4096)) << holder.fixture << ": no inner picture on the grid";
        for (const std::uint32_t grid : {512u, 4096u}) {
            ExpectOneSoundEntry(holder.fixture + " on the " + std::to_string(grid) + "-byte grid", file,
                                FormatsFor(holder.module), grid, 79);
        }
    }
}

// The pictures and raws of the picture fixtures (ImageMagick, libtiff, exiftool, cwebp, ...), none
// holding a picture of its own: each stays one sound file of its whole length.
TEST(InnerImages, EveryPictureAndRawFixtureStaysOneSoundFile) {
    const std::vector<Holder> files = {
        {"picture/tif_plain.tif", "tif"},     {"picture/tif_bigendian.tif", "tif"}, {"picture/tif_bigtiff.tif", "tif"},
        {"picture/tif_dated.tif", "tif"},     {"picture/tif_jpeg.tif", "tif"},      {"picture/tif_lzw.tif", "tif"},
        {"picture/tif_pages.tif", "tif"},     {"picture/tif_rows.tif", "tif"},      {"picture/tif_tiled.tif", "tif"},
        {"picture/tif_large.tif", "tif"},     {"picture/raw_arw.arw", "arw"},       {"picture/raw_dng.dng", "dng"},
        {"picture/raw_nef.nef", "nef"},       {"picture/raw_nrw.nrw", "nef"},       {"picture/raw_orf.orf", "orf"},
        {"picture/raw_pef.pef", "pef"},       {"picture/raw_srw.srw", "srw"},       {"picture/psd_16bit.psd", "psd"},
        {"picture/psd_exif.psd", "psd"},      {"picture/psd_layered.psd", "psd"},   {"picture/psd_palette.psd", "psd"},
        {"picture/psd_raw.psd", "psd"},       {"picture/psd_rle.psd", "psd"},       {"picture/psd_xmp.psd", "psd"},
        {"picture/psd_large.psb", "psd"},     {"picture/webp_alpha.webp", "webp"},  {"picture/webp_anim.webp", "webp"},
        {"picture/webp_exif.webp", "webp"},   {"picture/webp_large.webp", "webp"},  {"picture/webp_lossless.webp", "webp"},
        {"picture/webp_lossy.webp", "webp"},  {"picture/ico_multi.ico", "ico"},     {"picture/ico_small.ico", "ico"},
        {"picture/tif_jpeg_pages.tif", "tif"},
    };
    for (const Holder& holder : files) {
        const Bytes file = ReadFixture(platform::Utf8ToWide(holder.fixture));
        if (file.empty()) VELMORA_SKIP_OR_FAIL(holder.fixture + " missing (tests/fixtures/make_all.sh)");
        ExpectOneSoundEntry(holder.fixture, file, FormatsFor(holder.module), 512, 79);
    }
}

// A bitmap coded as JPEG (BI_JPEG) holds exactly one JPEG as its pixel data, here starting on
// the 512-byte and on the 4 KiB grid: that JPEG is the bitmap's own.
TEST(InnerImages, ABitmapCodedAsJpegKeepsItsJpeg) {
    const Bytes jpeg = ReadFixture(L"carve_inner/jpeg_behind.jpg");
    if (jpeg.empty()) VELMORA_SKIP_OR_FAIL("fixture carve_inner/jpeg_behind.jpg missing (tests/fixtures/make_all.sh)");
    for (const std::uint32_t pixelsAt : {512u, 4096u}) {
        Bytes bmp(pixelsAt, 0);
        const auto put32 = [&bmp](std::size_t at, std::uint32_t v) {
            for (int k = 0; k < 4; ++k) bmp[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
        };
        bmp[0] = 'B';
        bmp[1] = 'M';
        put32(2, static_cast<std::uint32_t>(pixelsAt + jpeg.size()));
        put32(10, pixelsAt);
        put32(14, 40);
        put32(18, 320);  // width
        put32(22, 240);  // height
        bmp[26] = 1;     // planes
        bmp[28] = 24;    // bits
        put32(30, 4);    // BI_JPEG
        put32(34, static_cast<std::uint32_t>(jpeg.size()));
        bmp.insert(bmp.end(), jpeg.begin(), jpeg.end());
        ExpectOneSoundEntry("a BI_JPEG bitmap, its JPEG at " + std::to_string(pixelsAt), bmp, {"bmp", "jpg"},
                            pixelsAt == 512 ? 512u : 4096u, 79);
    }
}

// What becomes of the file around the whole one.
enum class Around {
    cut,   // it ends where the whole file begins, as a file cut short
    held,  // its structure may hold the whole file there: it keeps its length, marked as possibly cut
    gone,  // its structure broke on the other file's bytes: no file of it (or, kept partial, one
           // that ends before the whole file)
    before,  // what its structure shows ends before the whole file, where it is kept, and a
             // directory points on past it: not sound
};

struct Laid {
    std::string outer;  // fixture path of the file cut short
    std::uint64_t cut;  // how much of it is left, a whole number of clusters
    std::string inner;  // fixture path of the whole file laid behind it
    std::string module;
    std::string innerModule;
    Around around;
};

// The cut file at kOuterAt and the whole one right behind it, in random bytes that reach past the
// cut file's stated end; carved on the 4 KiB grid, with or without partial files.
void LayAndCheck(const Laid& laid, bool keepPartial) {
    const Bytes outer = ReadFixture(platform::Utf8ToWide(laid.outer));
    const Bytes inner = ReadFixture(platform::Utf8ToWide(laid.inner));
    if (outer.empty() || inner.empty()) {
        VELMORA_SKIP_OR_FAIL("fixture " + laid.outer + " or " + laid.inner + " missing (tests/fixtures/make_all.sh)");
    }
    ASSERT_LT(laid.cut, outer.size()) << laid.outer;
    const std::uint64_t innerAt = kOuterAt + laid.cut;
    const std::uint64_t needed = (innerAt + inner.size() + outer.size()) / kCluster * kCluster + 2 * kCluster;
    Bytes image = NoiseBytes(std::max<std::uint64_t>(256 * 1024, needed), 47);
    Put(image, kOuterAt, Bytes(outer.begin(), outer.begin() + static_cast<std::ptrdiff_t>(laid.cut)));
    Put(image, innerAt, inner);
    std::vector<std::string> formats = FormatsFor(laid.module);
    formats.push_back(laid.innerModule);
    engine::carve::CarveRequest request = RequestFor(formats, kCluster);
    request.keepPartial = keepPartial;
    CarveSession session(MemoryDevice(image));
    ASSERT_TRUE(session.Run(request).ok());
    const std::string what = laid.outer + " cut at " + std::to_string(laid.cut) + ", then " + laid.inner +
                             (keepPartial ? ", partial files kept" : "");
    const CarvedFile* found = session.FileAt(innerAt);
    ASSERT_NE(found, nullptr) << what;
    EXPECT_EQ(found->size, inner.size()) << what;
    EXPECT_EQ(found->kind, kSound) << what;
    EXPECT_EQ(found->hints & (Hint::kPartialStructure | Hint::kMayBeCut), 0) << what;
    EXPECT_TRUE(session.Read(*found) == inner) << what;
    const CarvedFile* around = session.FileAt(kOuterAt);

    if (laid.around == Around::gone) {
        if (around != nullptr) {
            EXPECT_TRUE(keepPartial) << what << ": kept, " << around->size << " bytes";
            EXPECT_LE(around->size, laid.cut) << what;
            EXPECT_NE(around->kind, kSound) << what;
        }
        return;
    }
    ASSERT_NE(around, nullptr) << what;
    if (laid.around == Around::before) {
        EXPECT_LE(around->size, laid.cut) << what;
        EXPECT_EQ(around->kind, kDoubtful) << what << ": " << around->size << " bytes, hints " << around->hints;
        return;
    }
    EXPECT_EQ(around->kind, kDoubtful) << what;
    if (laid.around == Around::cut) {
        EXPECT_EQ(around->size, laid.cut) << what;
        EXPECT_NE(around->hints & Hint::kPartialStructure, 0) << what;
    } else {
        EXPECT_EQ(around->size, outer.size()) << what;
        EXPECT_NE(around->hints & Hint::kMayBeCut, 0) << what;
    }
}

// Each camera raw and TIFF written with its directories first (exiftool), a Photoshop document
// with raw and RLE image data, a lossless WebP, an icon cut inside its PNG image, a TIFF of two
// pages cut in its second: what follows the directories, pixels and chunks is passed over by
// their stated lengths, and an OpenDocument text or a JPEG there is not the file's own.
const std::vector<Laid>& CutCases() {
    static const std::string odt = "carve_cut/idxexample.odt";
    static const std::string jpg = "picture/undated.jpg";
    static const std::vector<Laid> cases = {
        // Raws are kept from 64 KiB on: cut shorter, only the whole file behind is left.
        {"picture/raw_arw.arw", 69632, odt, "arw", "zip", Around::cut},
        {"picture/raw_dng.dng", 69632, odt, "dng", "zip", Around::cut},
        {"picture/raw_nef.nef", 69632, odt, "nef", "zip", Around::cut},
        {"picture/raw_nrw.nrw", 69632, jpg, "nef", "jpg", Around::cut},
        {"picture/raw_orf.orf", 69632, odt, "orf", "zip", Around::cut},
        {"picture/raw_pef.pef", 73728, odt, "pef", "zip", Around::cut},
        {"picture/raw_srw.srw", 69632, jpg, "srw", "jpg", Around::cut},
        {"picture/raw_nef.nef", 8192, odt, "nef", "zip", Around::gone},
        {"picture/tif_dated.tif", 8192, odt, "tif", "zip", Around::cut},
        {"image_inner/tif_thumb.tif", 12288, odt, "tif", "zip", Around::cut},
        // Inside the preview the sub-directory names: a JPEG may hold a picture of its own.
        {"image_inner/raw_preview.dng", 8192, jpg, "dng", "jpg", Around::held},
        // In the second page's pixels, named by a directory after them that is lost: the first
        // page is what its structure shows, and ends before the text.
        {"picture/tif_pages.tif", 163840, odt, "tif", "zip", Around::before},
        // JPEG pages, cut in the third page's strips: the second page's directory points at the
        // third's, past the cut, where other bytes stand. The first two pages are kept, not sound.
        {"picture/tif_jpeg_pages.tif", 24576, jpg, "tif", "jpg", Around::before},
        {"picture/psd_raw.psd", 24576, odt, "psd", "zip", Around::cut},
        {"picture/psd_16bit.psd", 8192, jpg, "psd", "jpg", Around::cut},
        {"picture/webp_large.webp", 8192, odt, "webp", "zip", Around::cut},
        {"picture/ico_multi.ico", 32768, odt, "ico", "zip", Around::cut},
        // Its directory stands after the pixels, where the text now lies: no TIFF at all.
        {"picture/tif_plain.tif", 8192, odt, "tif", "zip", Around::gone},
    };
    return cases;
}

TEST(CutImages, ACutPictureOrRawGivesUpTheWholeFileBehindIt) {
    for (const Laid& laid : CutCases()) LayAndCheck(laid, false);
}

// With partial files kept, the same: a cut file keeps what its structure vouches for (the first
// page of the two) and ends where the whole file begins.
TEST(CutImages, KeptPartialACutPictureOrRawEndsWhereTheWholeFileBegins) {
    for (const Laid& laid : CutCases()) LayAndCheck(laid, true);
}

}  // namespace cut_images_test
}  // namespace velmora::test::carve
