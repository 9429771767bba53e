// The picture and camera-raw modules inside the carving engine: tool-made files laid into images
// on zero and random backgrounds at 4 KiB boundaries are each found at their offset with their
// exact size, extension and name and read back byte for byte; data without a length ends at its
// zero tail, or where the next file begins; random data gives nothing.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "carve_test_support.h"
#include "engine/index/index_entry.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"

namespace velmora::test::carve {
namespace picture_carve_test {

using Bytes = std::vector<std::uint8_t>;

const std::vector<std::string> kFormats = {"gif", "webp", "ico", "psd", "svg", "jxl", "tif", "arw",
                                           "cr2", "dng", "nef", "orf", "pef", "srw", "heic", "avif"};

Bytes Sample(const std::string& name) { return ReadFixture(L"picture/" + platform::Utf8ToWide(name)); }

struct Placed {
    std::string file;
    std::string name;  // expected name with extension; empty: only the extension is checked
    std::string extension;
    bool zeroTail = false;  // no length of its own: ends after its last non-zero byte
};

const std::vector<Placed> kPlaced = {
    {"gif_89a.gif", "", "gif"},
    {"gif_anim.gif", "", "gif"},
    {"webp_exif.webp", "IMG_20190607_080910.webp", "webp"},
    {"webp_lossless.webp", "", "webp"},
    {"ico_multi.ico", "", "ico"},
    {"psd_exif.psd", "IMG_20180203_040506.psd", "psd"},
    {"psd_large.psb", "", "psb"},
    // A header scoring under 50 (as SVG's do) cannot end a running candidate: the zero-tail files
    // are followed by files of stronger headers.
    {"psd_zip.psd", "", "psd", true},
    {"psd_rle.psd", "", "psd"},
    {"svg_dot.svg", "", "svg"},
    {"svg_utf16.svg", "", "svg"},
    {"jxl_exif.jxl", "IMG_20170405_060708.jxl", "jxl"},
    {"jxl_fromjpeg.jxl", "", "jxl"},
    {"jxl_bare.jxl", "", "jxl", true},
    {"tif_dated.tif", "IMG_20160506_070809.tif", "tif"},
    {"tif_bigtiff.tif", "", "tif"},
    {"tif_large.tif", "", "tif"},
    {"raw_dng.dng", "IMG_20150102_030405.dng", "dng"},
    {"raw_nrw.nrw", "", "nrw"},
    {"raw_arw.arw", "", "arw"},
    {"raw_orf.orf", "", "orf"},
    {"raw_pef.pef", "", "pef"},
    {"heic_dated.heic", "IMG_20190607_080910.heic", "heic"},
    {"heic_thumb.heic", "", "heic"},
    {"avif_sequence.avif", "IMG_20190607_080910.avif", "avif"},
};

std::string Extension(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::uint64_t LastNonZeroEnd(const Bytes& bytes, std::uint64_t from, std::uint64_t to) {
    while (to > from && bytes[to - 1] == 0) --to;
    return to - from;
}

class PictureCarve : public testing::TestWithParam<bool> {};

TEST_P(PictureCarve, EveryFileAtItsOffsetWithItsSizeAndName) {
    const bool randomBackground = GetParam();
    LaidImage laid({.randomBackground = randomBackground});
    struct Expected {
        Placed placed;
        Bytes bytes;
        std::uint64_t size = 0;
    };
    std::map<std::uint64_t, Expected> expected;
    std::vector<std::uint64_t> offsets;
    for (const Placed& p : kPlaced) {
        const Bytes file = Sample(p.file);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("picture samples missing (tests/fixtures/gen/picture_samples.sh)");
        const std::uint64_t offset = laid.Lay(file);
        expected[offset] = {p, file, file.size()};
        offsets.push_back(offset);
    }
    offsets.push_back(laid.bytes.size());
    laid.EndWithZeros();
    const Bytes& image = laid.bytes;
    for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
        Expected& e = expected[offsets[i]];
        if (!e.placed.zeroTail) continue;
        // On zeros the data ends at its last non-zero byte; on noise, where the next file begins.
        e.size = LastNonZeroEnd(image, offsets[i], randomBackground ? offsets[i + 1] : offsets[i] + e.bytes.size());
    }

    CarveSession session(MemoryDevice(image));
    ASSERT_TRUE(session.Run(RequestFor(kFormats, 4096)).ok());
    std::map<std::uint64_t, CarvedFile> found;
    for (const CarvedFile& f : session.Files()) found[f.key] = f;
    for (const auto& [offset, e] : expected) {
        const auto it = found.find(offset);
        ASSERT_NE(it, found.end()) << e.placed.file;
        EXPECT_EQ(it->second.size, e.size) << e.placed.file;
        const std::string name = Narrow(it->second.name);
        EXPECT_EQ(Extension(name), e.placed.extension) << e.placed.file << ": " << name;
        if (!e.placed.name.empty()) {
            EXPECT_EQ(name, e.placed.name) << e.placed.file;
        }
        if (!e.placed.zeroTail) {
            EXPECT_TRUE(session.Read(it->second) == e.bytes) << e.placed.file;
        }
    }
    for (const auto& [offset, f] : found) {
        EXPECT_TRUE(expected.contains(offset)) << "unexpected " << Narrow(f.name) << " at " << offset;
    }
    EXPECT_EQ(found.size(), expected.size());
}

INSTANTIATE_TEST_SUITE_P(Backgrounds, PictureCarve, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Random" : "Zero"; });

// An icon's directory gives where its images end, not where the file does: followed by a whole
// zero sector it may go on in zeros, so the pass keeps it at its images' end as approximate;
// followed by other bytes it is sound.
TEST(PictureCarve, AnIconFollowedByAZeroSectorHasAnApproximateEnd) {
    for (const char* name : {"ico_small.ico", "ico_multi.ico"}) {
        const Bytes file = Sample(name);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("picture samples missing (tests/fixtures/gen/picture_samples.sh)");
        for (const bool zeros : {false, true}) {
            const std::string what = std::string(name) + (zeros ? ", zeros behind" : ", noise behind");
            Bytes image = NoiseBytes(2 * 1024 * 1024, 13);
            const std::uint64_t at = 64 * 1024;
            std::copy(file.begin(), file.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
            const std::uint64_t end = at + file.size();
            const std::uint64_t sectorEnd = (end + 511) / 512 * 512;
            std::fill(image.begin() + static_cast<std::ptrdiff_t>(end),
                      image.begin() + static_cast<std::ptrdiff_t>(sectorEnd + (zeros ? 4096 : 0)), std::uint8_t{0});
            CarveSession session(MemoryDevice(image));
            ASSERT_TRUE(session.Run(RequestFor({"ico"}, 4096)).ok()) << what;
            const CarvedFile* f = session.FileAt(at);
            ASSERT_NE(f, nullptr) << what;
            EXPECT_EQ(f->size, file.size()) << what;
            EXPECT_EQ(f->kind, zeros ? 2 : 0) << what;
            EXPECT_EQ((f->hints & engine::index::EntryHint::kApproximateEnd) != 0, zeros) << what;
        }
    }
}

TEST(PictureCarve, RandomDataGivesNothing) {
    CarveSession session(MemoryDevice(NoiseBytes(16 * 1024 * 1024, 77)));
    ASSERT_TRUE(session.Run(RequestFor(kFormats, 512)).ok());
    EXPECT_TRUE(session.Files().empty());
}

}  // namespace
}  // namespace velmora::test::carve
