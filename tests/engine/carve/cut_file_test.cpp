// Files cut short, as deleted files whose clusters were given to others are: a file whose stated
// length runs over the next file's bytes, which it only passes over unchecked, no longer swallows
// a whole file found there. The whole file gets its entry; the one around it ends where it
// begins, or, where its format can hold such a file, keeps its length marked as possibly cut.
// Images of random bytes on a 4 KiB grid, laid with installed files and the tests' fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "carve_test_support.h"
#include "engine/index/index_entry.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"

namespace velmora::test::carve {
namespace cut_file_test {

using Bytes = std::vector<std::uint8_t>;
namespace Hint = engine::index::EntryHint;

constexpr std::uint64_t kCluster = 4096;
constexpr std::uint64_t kOuterAt = 16384;
constexpr std::uint8_t kSound = 0;
constexpr std::uint8_t kDoubtful = 2;

// What becomes of the file around the whole one.
enum class Around {
    cut,     // it ends where the whole file begins, as a file cut short
    held,    // its format may hold the whole file: it keeps its length, marked as possibly cut
    broken,  // its structure broke before the whole file: it ends there, its end not vouched for
};

struct Laid {
    std::string outer;   // fixture path of the file cut short
    std::uint64_t cut;   // how much of it is left, a whole number of clusters
    std::string inner;   // fixture path of the whole file laid behind it
    std::vector<std::string> formats;
    Around around;
    std::uint64_t zeroClusters = 0;  // freed clusters between the two, read as zeros
};

class CutFile : public testing::Test {
protected:
    // The cut file at kOuterAt and the whole one right behind it, in 256 KiB of random bytes (more
    // when the two need it).
    void Lay(const Laid& laid) {
        const Bytes outer = ReadFixture(platform::Utf8ToWide(laid.outer));
        inner_ = ReadFixture(platform::Utf8ToWide(laid.inner));
        if (outer.empty() || inner_.empty()) {
            missing_ = "fixture " + laid.outer + " or " + laid.inner + " missing (tests/fixtures/make_all.sh)";
            return;
        }
        ASSERT_LT(laid.cut, outer.size()) << laid.outer;
        innerAt_ = kOuterAt + laid.cut + laid.zeroClusters * kCluster;
        const std::uint64_t needed = (innerAt_ + inner_.size() + outer.size()) / kCluster * kCluster + 2 * kCluster;
        const std::uint64_t size = std::max<std::uint64_t>(256 * 1024, needed);
        image_ = NoiseBytes(size, 41);
        Put(image_, kOuterAt, Bytes(outer.begin(), outer.begin() + static_cast<std::ptrdiff_t>(laid.cut)));
        Put(image_, kOuterAt + laid.cut, Bytes(laid.zeroClusters * kCluster, 0));
        Put(image_, innerAt_, inner_);
    }

    // The whole file behind is found at its offset, sound, byte for byte; the cut one is not
    // called sound.
    void Check(const Laid& laid) {
        CarveSession session(MemoryDevice(image_));
        ASSERT_TRUE(session.Run(RequestFor(laid.formats, kCluster)).ok());
        const std::vector<CarvedFile> files = session.Files();
        const CarvedFile* inner = nullptr;
        const CarvedFile* outer = nullptr;
        for (const CarvedFile& f : files) {
            if (f.key == innerAt_) inner = &f;
            if (f.key == kOuterAt) outer = &f;
        }
        const std::string what = laid.outer + " cut at " + std::to_string(laid.cut) + ", then " +
                                 std::to_string(laid.zeroClusters) + " zeroed clusters and " + laid.inner;
        ASSERT_NE(inner, nullptr) << what;
        EXPECT_EQ(inner->size, inner_.size()) << what;
        EXPECT_EQ(inner->kind, kSound) << what;
        EXPECT_EQ(inner->hints & (Hint::kPartialStructure | Hint::kMayBeCut), 0) << what;
        EXPECT_TRUE(session.Read(*inner) == inner_) << what;
        ASSERT_NE(outer, nullptr) << what;
        EXPECT_EQ(outer->kind, kDoubtful) << what;
        if (laid.around == Around::cut) {
            EXPECT_EQ(outer->size, laid.cut) << what;
            EXPECT_NE(outer->hints & Hint::kPartialStructure, 0) << what;
        } else if (laid.around == Around::broken) {
            EXPECT_LE(outer->size, innerAt_ - kOuterAt) << what;
            EXPECT_NE(outer->hints & Hint::kUnverifiedEnd, 0) << what;
        } else {
            EXPECT_GE(outer->key + outer->size, innerAt_ + inner_.size()) << what;
            EXPECT_NE(outer->hints & Hint::kMayBeCut, 0) << what;
        }
    }

    void LayAndCheckEach(const std::vector<Laid>& cases) {
        for (const Laid& laid : cases) {
            Lay(laid);
            if (!missing_.empty()) VELMORA_SKIP_OR_FAIL(missing_);
            Check(laid);
        }
    }

    Bytes image_;
    Bytes inner_;
    std::uint64_t innerAt_ = 0;
    std::string missing_;
};

// Installed files: a WAV sound cut after two clusters, then an OpenDocument text; a library cut
// after 15 clusters, then an OpenDocument template. The WAV's
// samples hold no document: it ends where the text begins. A program may hold an archive: the
// library keeps its length, marked as possibly cut.
TEST_F(CutFile, AWholeFileBehindACutOneGetsItsEntry) {
    const std::vector<Laid> cases = {
        {"carve_cut/ups.wav", 8192, "carve_cut/idxexample.odt", {"wav", "zip"}, Around::cut},
        {"carve_cut/cryptsp.dll", 61440, "carve_cut/bus-modern_f.ott", {"exe", "zip"}, Around::held},
    };
    LayAndCheckEach(cases);
}

// Every format whose parser passes over a length its file states (samples, frames, sections,
// members, pages, pixels, font tables) and that completes over the next file's bytes: the whole
// file inside gets its entry; the cut file ends where it begins unless its format can hold such a
// file (anything in a program or an archive's member; not a movie's samples, whose tables name an
// MPEG-4 Visual and an AAC track, whose frames are no pictures).
TEST_F(CutFile, EveryFormatPassingOverDataGivesUpTheWholeFileInside) {
    const std::string odt = "carve_cut/idxexample.odt";
    const std::vector<Laid> cases = {
        {"audio_containers/wav_s16.wav", 8192, odt, {"wav", "zip"}, Around::cut},
        {"video/mp4_faststart.mp4", 8192, odt, {"mp4", "zip"}, Around::cut},
        {"video/mp4_faststart.mp4", 8192, "picture/undated.jpg", {"mp4", "jpg"}, Around::cut},
        {"video/asf_video.wmv", 8192, odt, {"asf", "zip"}, Around::cut},
        {"video/rm_rv20.rm", 8192, odt, {"rm", "zip"}, Around::cut},
        {"video/mxf_op1a.mxf", 8192, odt, {"mxf", "zip"}, Around::cut},
        {"tar/ustar.tar", 8192, odt, {"tar", "zip"}, Around::held},
        {"tar/ustar.tar", 61440, odt, {"tar", "zip"}, Around::cut},  // the text runs past the member
        {"pe/tool_unstripped.exe", 8192, odt, {"exe", "zip"}, Around::held},
        {"pe/sfx_7z.exe", 4096, odt, {"exe", "zip"}, Around::cut},  // past the sections
        {"pe/sfx_7z.exe", 20480, odt, {"exe", "zip"}, Around::held},  // inside the archive behind
        // Formats that count out the length they state: samples, pages, pixels, font tables.
        {"audio_containers/aiff_s16.aiff", 8192, odt, {"aiff", "zip"}, Around::cut},
        {"audio_ape/ape_plain.ape", 8192, odt, {"ape", "zip"}, Around::cut},
        {"database/sqlite/p4096.db", 8192, odt, {"sqlite", "zip"}, Around::cut},
        {"bmp/clouds.bmp", 8192, odt, {"bmp", "zip"}, Around::cut},
        // Cut inside its glyph locations: enough of its table sums still come out right to complete it.
        {"carve_cut/LiberationMono-Regular.ttf", 16384, odt, {"ttf", "zip"}, Around::cut},
    };
    LayAndCheckEach(cases);
}

// A Flash video cut inside a tag: the size that should follow the tag's data is another file's
// bytes, or the zeros of freed clusters where the sizes before it were filled in. The video ends
// before that tag, or after its data, but is not called whole.
TEST_F(CutFile, AFlashVideoCutInsideATagIsNotCalledWhole) {
    const std::string odt = "carve_cut/idxexample.odt";
    const std::vector<Laid> cases = {
        {"video/flv_titled.flv", 8192, odt, {"flv", "zip"}, Around::broken},
        {"video/flv_titled.flv", 8192, odt, {"flv", "zip"}, Around::broken, 2},
    };
    LayAndCheckEach(cases);
}

// A tar whose member is an OpenDocument text placed on the grid: the archive's own structure states
// that file exactly, so the archive stays sound and the text, its member, gets no entry of its own.
TEST_F(CutFile, AnArchiveStatingTheWholeFileExactlyKeepsItAsItsOwn) {
    const Bytes tar = ReadFixture(L"carve_cut/odt_member.tar");
    const Bytes odt = ReadFixture(L"carve_cut/idxexample.odt");
    if (tar.empty() || odt.empty()) {
        VELMORA_SKIP_OR_FAIL("fixture carve_cut/odt_member.tar missing (tests/fixtures/make_all.sh)");
    }
    Bytes image = NoiseBytes(256 * 1024, 43);
    Put(image, kOuterAt, tar);
    CarveSession session(MemoryDevice(image));
    ASSERT_TRUE(session.Run(RequestFor({"tar", "zip"}, kCluster)).ok());
    const std::vector<CarvedFile> files = session.Files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].key, kOuterAt);
    EXPECT_EQ(files[0].size, tar.size());
    EXPECT_EQ(files[0].kind, kSound);
    EXPECT_EQ(files[0].hints, 0);
}

}  // namespace cut_file_test
}  // namespace velmora::test::carve
