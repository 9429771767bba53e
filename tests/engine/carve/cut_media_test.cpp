// Recordings and pictures whose containers hold pictures of their own (a cover in a tag or an
// attachment, Motion-JPEG frames, an EXIF thumbnail, a camera raw's previews), whole and cut short.
// A whole file keeps what it holds: one entry, sound, whether the pass tests every 512-byte sector
// or every 4 KiB cluster. A cut one gives up the whole file found behind the cut: that file gets
// its entry, and the cut one ends where it begins, or keeps its length marked as possibly cut where
// its format may hold such a file there. With partial files kept, a cut recording keeps its own
// frames up to the cut.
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
namespace cut_media_test {

using Bytes = std::vector<std::uint8_t>;
namespace Hint = engine::index::EntryHint;

constexpr std::uint64_t kCluster = 4096;
constexpr std::uint64_t kAt = 64 * 1024;
constexpr std::uint8_t kSound = 0;
constexpr std::uint8_t kDoubtful = 2;

Bytes Fixture(const std::string& path) { return ReadFixture(platform::Utf8ToWide(path)); }

struct Holder {
    std::string fixture;
    std::vector<std::string> formats;
};

// Each file's inner picture lies on the grid counted from its first byte.
TEST(MediaPictures, AWholeFileKeepsThePictureItHoldsOnEitherGrid) {
    const std::vector<Holder> holders = {
        {"media_pictures/mkv_cover.mkv", {"mkv", "jpg"}},
        {"media_pictures/mkv_mjpeg.mkv", {"mkv", "jpg"}},
        {"media_pictures/wma_picture.wma", {"asf", "jpg", "png"}},
        {"media_pictures/m4a_covr.m4a", {"m4a", "mp4", "jpg"}},
        {"media_pictures/m4a_covr_faststart.m4a", {"m4a", "mp4", "jpg"}},
        {"media_pictures/mp4_attached_pic.m4a", {"m4a", "mp4", "jpg"}},
        {"media_pictures/ape_cover.ape", {"ape", "jpg"}},
        {"media_pictures/mp3_cover.mp3", {"mp3", "jpg"}},
        {"media_pictures/heic_exif_thumb.heic", {"heic", "jpg"}},
        {"media_pictures/avif_exif_thumb.avif", {"avif", "jpg"}},
        {"media_pictures/cr3_previews.cr3", {"cr3", "jpg"}},
    };
    for (const Holder& holder : holders) {
        const Bytes file = Fixture(holder.fixture);
        const std::vector<std::uint64_t> inner = InnerOffsets(holder.fixture);
        if (file.empty() || inner.empty()) {
            VELMORA_SKIP_OR_FAIL(holder.fixture + " or its list of inner files missing (tests/fixtures/make_all.sh)");
        }
        for (const std::uint32_t grid : {512u, 4096u}) {
            EXPECT_TRUE(AnyOnGrid(inner, grid)) << holder.fixture << ": no inner picture on the " << grid << "-byte grid";
            ExpectOneSoundEntry(holder.fixture + " on the " + std::to_string(grid) + "-byte grid", file, holder.formats,
                                grid, 73);
        }
    }
}

// What becomes of the file cut short.
enum class Around {
    cut,      // it ends where the whole file begins, as a file cut short
    held,     // its format may hold the whole file there: it keeps its length, marked as possibly cut
    ended,    // its own structure ends it at the cut or before, its end not vouched for
    dropped,  // its structure broke at the cut, which it cannot end at: no entry without partial files
};

struct Laid {
    std::string outer;  // fixture path of the file cut short
    std::uint64_t cut;  // how much of it is left, a whole number of clusters
    std::string inner;  // fixture path of the whole file laid right behind it
    std::vector<std::string> formats;
    Around around;
};

class CutMedia : public testing::Test {
protected:
    // The cut file at kAt and the whole one right behind it, in random bytes. False (the test
    // skipped) when a fixture is missing.
    bool Lay(const Laid& laid) {
        const Bytes outer = Fixture(laid.outer);
        inner_ = Fixture(laid.inner);
        if (outer.empty() || inner_.empty()) return false;
        innerAt_ = kAt + laid.cut;
        image_ = NoiseBytes(innerAt_ + inner_.size() + outer.size() + 4 * kCluster, 47);
        Put(image_, kAt, Bytes(outer.begin(), outer.begin() + static_cast<std::ptrdiff_t>(std::min(laid.cut, outer.size()))));
        Put(image_, innerAt_, inner_);
        what_ = laid.outer + " cut at " + std::to_string(laid.cut) + ", then " + laid.inner;
        return true;
    }

    // The whole file behind is found at its offset, sound, byte for byte.
    std::vector<CarvedFile> Carve(const Laid& laid, bool partial) {
        CarveSession session(MemoryDevice(image_));
        engine::carve::CarveRequest request = RequestFor(laid.formats, kCluster);
        request.keepPartial = partial;
        EXPECT_TRUE(session.Run(request).ok()) << what_;
        const std::vector<CarvedFile> files = session.Files();
        const CarvedFile* inner = session.FileAt(innerAt_);
        EXPECT_NE(inner, nullptr) << what_ << Listing(files);
        if (inner != nullptr) {
            EXPECT_EQ(inner->size, inner_.size()) << what_ << Listing(files);
            EXPECT_EQ(inner->kind, kSound) << what_ << Listing(files);
            EXPECT_TRUE(session.Read(*inner) == inner_) << what_;
        }
        return files;
    }

    const CarvedFile* At(const std::vector<CarvedFile>& files, std::uint64_t key) const {
        for (const CarvedFile& f : files) {
            if (f.key == key) return &f;
        }
        return nullptr;
    }

    Bytes image_;
    Bytes inner_;
    std::uint64_t innerAt_ = 0;
    std::string what_;
};

// Cut inside the media data, the sample data or an element's payload, right where a whole
// OpenDocument text or JPEG begins. A file whose structure says nothing of the bytes it passes over
// there (samples, tiles, a raw's data) ends where the text begins; one whose data may hold a
// picture there keeps its length, marked as possibly cut; one whose next structure is checked
// where it says breaks at the cut and is not kept without partial files.
TEST_F(CutMedia, ACutFileGivesUpTheWholeFileBehindIt) {
    const std::string odt = "carve_cut/idxexample.odt";
    const std::string jpg = "carve_inner/jpeg_behind.jpg";
    const std::string small = "picture/undated.jpg";
    const std::vector<Laid> cases = {
        {"carve_inner/mjpeg_faststart.mov", 65536, odt, {"mp4", "zip"}, Around::cut},
        // Its frames are checked where the sample tables place them: the first one over the cut is no
        // JPEG, so the one there was written over the movie.
        {"carve_inner/mjpeg_faststart.mov", 65536, jpg, {"mp4", "jpg"}, Around::cut},
        {"carve_inner/mjpeg.mov", 65536, odt, {"mp4", "zip"}, Around::dropped},
        {"media_pictures/mkv_mjpeg.mkv", 65536, odt, {"mkv", "zip"}, Around::dropped},
        {"media_pictures/mkv_cover.mkv", 65536, jpg, {"mkv", "jpg"}, Around::dropped},
        {"media_pictures/heic_exif_thumb.heic", 8192, odt, {"heic", "zip"}, Around::cut},
        {"media_pictures/heic_exif_thumb.heic", 8192, jpg, {"heic", "jpg"}, Around::cut},
        {"media_pictures/avif_exif_thumb.avif", 8192, odt, {"avif", "zip"}, Around::cut},
        {"media_pictures/cr3_previews.cr3", 65536, odt, {"cr3", "zip"}, Around::cut},
        {"media_pictures/cr3_previews.cr3", 65536, jpg, {"cr3", "jpg"}, Around::held},
        {"media_pictures/m4a_covr.m4a", 8192, jpg, {"m4a", "jpg"}, Around::dropped},
        {"media_pictures/m4a_covr_faststart.m4a", 40960, small, {"m4a", "jpg"}, Around::cut},
        {"media_pictures/ape_cover.ape", 8192, jpg, {"ape", "jpg"}, Around::cut},
        {"video/mpg_mpeg1.mpg", 8192, odt, {"mpg", "zip"}, Around::ended},
    };
    for (const Laid& laid : cases) {
        if (!Lay(laid)) VELMORA_SKIP_OR_FAIL(laid.outer + " or " + laid.inner + " missing (tests/fixtures/make_all.sh)");
        const std::vector<CarvedFile> files = Carve(laid, false);
        const CarvedFile* outer = At(files, kAt);
        if (laid.around == Around::dropped) {
            EXPECT_EQ(outer, nullptr) << what_ << Listing(files);
            continue;
        }
        ASSERT_NE(outer, nullptr) << what_ << Listing(files);
        EXPECT_EQ(outer->kind, kDoubtful) << what_ << Listing(files);
        if (laid.around == Around::cut) {
            EXPECT_EQ(outer->size, laid.cut) << what_ << Listing(files);
            EXPECT_NE(outer->hints & Hint::kPartialStructure, 0) << what_ << Listing(files);
        } else if (laid.around == Around::ended) {
            EXPECT_LE(outer->size, laid.cut) << what_ << Listing(files);
            EXPECT_NE(outer->hints & (Hint::kApproximateEnd | Hint::kUnverifiedEnd), 0) << what_ << Listing(files);
        } else {
            EXPECT_GE(outer->key + outer->size, innerAt_ + inner_.size()) << what_ << Listing(files);
            EXPECT_NE(outer->hints & Hint::kMayBeCut, 0) << what_ << Listing(files);
        }
    }
}

// Partial files kept: a Motion-JPEG recording cut short keeps its frames, its own, up to the cut,
// where the whole text behind it begins; none of its frames before the cut gets an entry.
TEST_F(CutMedia, APartialRecordingKeepsItsFramesUpToTheCut) {
    const std::string odt = "carve_cut/idxexample.odt";
    const std::vector<Laid> cases = {
        {"media_pictures/mkv_mjpeg.mkv", 602112, odt, {"mkv", "jpg", "zip"}, Around::cut},
        {"carve_inner/mjpeg_faststart.mov", 655360, odt, {"mp4", "jpg", "zip"}, Around::cut},
    };
    for (const Laid& laid : cases) {
        if (!Lay(laid)) VELMORA_SKIP_OR_FAIL(laid.outer + " or " + laid.inner + " missing (tests/fixtures/make_all.sh)");
        const std::vector<CarvedFile> files = Carve(laid, true);
        const CarvedFile* outer = At(files, kAt);
        ASSERT_NE(outer, nullptr) << what_ << Listing(files);
        EXPECT_EQ(outer->size, laid.cut) << what_ << Listing(files);
        EXPECT_EQ(outer->kind, kDoubtful) << what_ << Listing(files);
        for (const CarvedFile& f : files) {
            EXPECT_FALSE(f.key > kAt && f.key < innerAt_)
                << what_ << ": an entry of its own for " << Narrow(f.name) << " at +" << f.key - kAt;
        }
    }
}

// Partial files kept: a Motion-JPEG movie whose sample tables come first, cut where the disk ends
// inside its media data, keeps its frames, each checked where the tables place it, up to the end.
TEST(CutMediaAtTheEnd, APartialMovieKeepsTheFramesItsTablesPlace) {
    const Bytes movie = Fixture("carve_inner/mjpeg_faststart.mov");
    if (movie.empty()) VELMORA_SKIP_OR_FAIL("carve_inner/mjpeg_faststart.mov missing (tests/fixtures/make_all.sh)");
    const std::uint64_t cut = 655360;
    Bytes image = NoiseBytes(kAt, 47);
    image.insert(image.end(), movie.begin(), movie.begin() + static_cast<std::ptrdiff_t>(cut));
    CarveSession session(MemoryDevice(image));
    engine::carve::CarveRequest request = RequestFor({"mp4", "jpg"}, kCluster);
    request.keepPartial = true;
    ASSERT_TRUE(session.Run(request).ok());
    const std::vector<CarvedFile> files = session.Files();
    const CarvedFile* outer = session.FileAt(kAt);
    ASSERT_NE(outer, nullptr) << Listing(files);
    EXPECT_EQ(outer->size, cut) << Listing(files);
    EXPECT_EQ(outer->kind, kDoubtful) << Listing(files);
    EXPECT_EQ(files.size(), 1u) << Listing(files);
}

}  // namespace cut_media_test
}  // namespace velmora::test::carve
