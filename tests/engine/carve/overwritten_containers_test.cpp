// Recordings in containers whose coded frames a whole picture was written over, their own structure
// intact behind it (tests/fixtures/gen/container_overwritten.sh): what follows the frames vouches
// only that the recording was not cut there. Frames of sound, of a video coding whose frames are
// no pictures (H.264, VP9, Windows Media Video, MPEG-2, RealVideo, Sorenson Spark) or a MIDI
// track's events cannot hold a picture: the picture gets its entry, and the recording keeps its
// length but is not sound. The same picture as the recording's own Motion-JPEG frames stays its
// own: one sound entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "carve_test_support.h"
#include "engine/index/index_entry.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"
#include "whole_holders.h"

namespace velmora::test::carve {
namespace overwritten_containers_test {

using Bytes = std::vector<std::uint8_t>;
namespace Hint = engine::index::EntryHint;

constexpr std::uint8_t kSound = 0;
constexpr std::uint8_t kDoubtful = 2;

Bytes Fixture(const std::string& path) { return ReadFixture(platform::Utf8ToWide(path)); }

struct Place {
    std::uint64_t offset = 0;
    std::string what;  // the frames it lies in
};

struct Recording {
    std::string fixture;
    std::vector<std::string> formats;
    bool png = false;           // the PNG is written over it too (it runs on over later frames)
    std::vector<Place> places;  // none: those its generator checked
};

// The places the generator checked (NAME.over, "offset what" a line) inside frames, or over a
// block's header with `headers`.
std::vector<Place> PlacesOf(const Recording& recording, bool headers = false) {
    if (!recording.places.empty()) return headers ? std::vector<Place>{} : recording.places;
    const Bytes text = Fixture(recording.fixture + ".over");
    std::istringstream lines(std::string(text.begin(), text.end()));
    std::vector<Place> places;
    Place place;
    while (lines >> place.offset >> place.what) {
        if ((place.what == "header") == headers) places.push_back(place);
    }
    return places;
}

enum class Pass : std::uint8_t { plain, partial, repair };

struct Case {
    Place place;
    const Bytes* picture = nullptr;
    std::string name;  // the picture's
    std::uint32_t grid = 4096;
    Pass pass = Pass::plain;
};

// The picture written over the recording at the place, the recording laid whole at kHolderAt in
// random bytes: the picture's entry, whole and sound, and the recording at its full length, kind 2,
// partial structure; nothing else inside it.
void ExpectWrittenOver(const Recording& recording, Bytes file, const Case& c) {
    const Bytes& picture = *c.picture;
    ASSERT_GT(file.size(), c.place.offset + picture.size()) << recording.fixture;
    std::copy(picture.begin(), picture.end(), file.begin() + static_cast<std::ptrdiff_t>(c.place.offset));
    Bytes image = NoiseBytes(kHolderAt + file.size() + 3 * 4096, 67);
    Put(image, kHolderAt, file);
    const std::string what = recording.fixture + ", " + c.name + " over its " + c.place.what + " frames at " +
                             std::to_string(c.place.offset) + " on the " + std::to_string(c.grid) + "-byte grid" +
                             (c.pass == Pass::partial ? ", partial files kept" : c.pass == Pass::repair ? ", repairing" : "");
    engine::carve::CarveRequest request = RequestFor(recording.formats, c.grid);
    request.keepPartial = c.pass == Pass::partial;
    request.tryRepair = c.pass == Pass::repair;
    CarveSession session(MemoryDevice(image));
    ASSERT_TRUE(session.Run(request).ok()) << what;
    ExpectPictureOverItsHolder(what, session, file, file.size(), picture, kHolderAt + c.place.offset);
}

const std::vector<Recording>& WrittenOver() {
    static const std::vector<Recording> recordings = {
        {"container_overwritten/mkv_h264_opus.mkv", {"mkv", "jpg", "png"}, true},
        {"container_overwritten/mkvmerge_h264_opus.mkv", {"mkv", "jpg", "png"}, true},
        {"container_overwritten/webm_vp9_vorbis.webm", {"mkv", "jpg", "png"}, true},
        {"container_overwritten/mkv_mjpeg_pcm.mkv", {"mkv", "jpg", "png"}},
        {"container_overwritten/asf_wmv2_wma2.wmv", {"asf", "jpg", "png"}, true},
        {"container_overwritten/flv_flv1_mp3.flv", {"flv", "jpg"}},
        {"container_overwritten/rm_rv20_ac3.rm", {"rm", "jpg"}},
        {"container_overwritten/mxf_mpeg2_pcm.mxf", {"mxf", "jpg"}},
        {"container_overwritten/mid_tracks.mid", {"mid", "jpg"}},
        // Its audio runs from 96 to 30,448, its APEv2 tag behind.
        {"audio_ape/ape_apev2.ape", {"ape", "jpg"}, false, {{8192, "audio"}}},
    };
    return recordings;
}

// At each place on either grid; at the first, the passes that keep partial files and that repair,
// and a PNG too where it runs on over later frames as the JPEG does.
TEST(OverwrittenContainers, APictureWrittenOverTheFramesGetsItsEntryAndTheRecordingIsNotSound) {
    const Bytes jpg = Fixture("container_overwritten/picture.jpg");
    const Bytes png = Fixture("container_overwritten/picture.png");
    if (jpg.empty() || png.empty()) VELMORA_SKIP_OR_FAIL("container_overwritten/picture.* missing (tests/fixtures/make_all.sh)");
    for (const Recording& recording : WrittenOver()) {
        const Bytes file = Fixture(recording.fixture);
        const std::vector<Place> places = PlacesOf(recording);
        if (file.empty() || places.empty()) {
            VELMORA_SKIP_OR_FAIL(recording.fixture + " or its places missing (tests/fixtures/make_all.sh)");
        }
        std::vector<Case> cases;
        for (const Place& place : places) {
            cases.push_back({place, &jpg, "a JPEG", 512});
            cases.push_back({place, &jpg, "a JPEG", 4096});
        }
        if (recording.png) {
            cases.push_back({places.front(), &png, "a PNG", 512});
            cases.push_back({places.front(), &png, "a PNG", 4096});
        }
        cases.push_back({places.front(), &jpg, "a JPEG", 4096, Pass::partial});
        cases.push_back({places.front(), &jpg, "a JPEG", 4096, Pass::repair});
        for (const Case& c : cases) ExpectWrittenOver(recording, file, c);
    }
}

// The recordings as their programs wrote them, and those whose Motion-JPEG frames are the picture,
// a frame on the grid.
TEST(OverwrittenContainers, TheRecordingsWholeOrWithThePictureAsTheirFramesStayOneSoundEntry) {
    std::vector<Recording> recordings = WrittenOver();
    recordings.push_back({"container_overwritten/asf_mjpeg.wmv", {"asf", "jpg", "png"}});
    for (const Recording& recording : recordings) {
        // ffmpeg's RealMedia states its data 10 bytes longer than it writes: its end is approximate.
        if (recording.fixture.ends_with(".rm")) continue;
        const Bytes file = Fixture(recording.fixture);
        if (file.empty()) VELMORA_SKIP_OR_FAIL(recording.fixture + " missing (tests/fixtures/make_all.sh)");
        const std::vector<std::uint64_t> inner = InnerOffsets(recording.fixture);
        if (recording.fixture.find("mjpeg") != std::string::npos) {
            EXPECT_TRUE(AnyOnGrid(inner, 4096)) << recording.fixture << ": no frame on the grid";
        }
        for (const std::uint32_t grid : {512u, 4096u}) {
            ExpectOneSoundEntry(recording.fixture + " on the " + std::to_string(grid) + "-byte grid", file,
                                recording.formats, grid, 67);
        }
    }
}

// A picture written over a block's header (the walk reads it as a header, not passing over it):
// the walk breaks there and the rest of the cluster is passed over, which no writer leaves. The
// recording keeps its length but is not sound, and the picture, met while a header is read, gets
// its entry: the frames passed over begin at that header.
TEST(OverwrittenContainers, APictureOverABlocksHeaderLeavesTheRecordingNotSound) {
    const Bytes jpg = Fixture("container_overwritten/picture.jpg");
    const Recording recording = WrittenOver().front();
    Bytes file = Fixture(recording.fixture);
    const std::vector<Place> places = PlacesOf(recording, true);
    if (jpg.empty() || file.empty() || places.empty()) {
        VELMORA_SKIP_OR_FAIL(recording.fixture + " or its places missing (tests/fixtures/make_all.sh)");
    }
    std::copy(jpg.begin(), jpg.end(), file.begin() + static_cast<std::ptrdiff_t>(places.front().offset));
    for (const std::uint32_t grid : {512u, 4096u}) {
        const std::string what = recording.fixture + ", a JPEG over a block's header at " +
                                 std::to_string(places.front().offset) + " on the " + std::to_string(grid) + "-byte grid";
        Bytes image = NoiseBytes(kHolderAt + file.size() + 3 * 4096, 67);
        Put(image, kHolderAt, file);
        CarveSession session(MemoryDevice(image));
        ASSERT_TRUE(session.Run(RequestFor(recording.formats, grid)).ok()) << what;
        const std::vector<CarvedFile> files = session.Files();
        const CarvedFile* outer = session.FileAt(kHolderAt);
        ASSERT_NE(outer, nullptr) << what << Listing(files);
        EXPECT_EQ(outer->size, file.size()) << what << Listing(files);
        EXPECT_EQ(outer->kind, kDoubtful) << what << Listing(files);
        const CarvedFile* over = session.FileAt(kHolderAt + places.front().offset);
        ASSERT_NE(over, nullptr) << what << Listing(files);
        EXPECT_EQ(over->size, jpg.size()) << what << Listing(files);
        EXPECT_EQ(over->kind, kSound) << what << Listing(files);
    }
}

// Formats whose every page or frame is checked (an Ogg page's CRC, a FLAC frame's header and CRC,
// an MP3 frame's header where the one before ended) break where the picture stands, as at a cut:
// the picture gets its entry, and nothing sound runs over it.
TEST(OverwrittenContainers, FormatsThatCheckEveryFrameBreakWhereThePictureStands) {
    const Bytes jpg = Fixture("container_overwritten/picture.jpg");
    struct Checked {
        std::string fixture;
        std::vector<std::string> formats;
        std::uint64_t at;
    };
    const std::vector<Checked> recordings = {
        {"audio_containers/ogg_opus.opus", {"ogg", "jpg"}, 8192},
        {"audio_containers/ogg_flac.oga", {"ogg", "jpg"}, 32768},
        {"audio_streams/flac_16.flac", {"flac", "jpg"}, 32768},
        // Its ID3 tag with the cover first, then its frames.
        {"media_pictures/mp3_cover.mp3", {"mp3", "jpg"}, 401408},
    };
    for (const Checked& r : recordings) {
        Bytes file = Fixture(r.fixture);
        if (jpg.empty() || file.empty()) VELMORA_SKIP_OR_FAIL(r.fixture + " missing (tests/fixtures/make_all.sh)");
        ASSERT_GT(file.size(), r.at + jpg.size()) << r.fixture;
        std::copy(jpg.begin(), jpg.end(), file.begin() + static_cast<std::ptrdiff_t>(r.at));
        for (const std::uint32_t grid : {512u, 4096u}) {
            const std::string what = r.fixture + ", a JPEG over it at " + std::to_string(r.at) + " on the " +
                                     std::to_string(grid) + "-byte grid";
            Bytes image = NoiseBytes(kHolderAt + file.size() + 3 * 4096, 67);
            Put(image, kHolderAt, file);
            CarveSession session(MemoryDevice(image));
            ASSERT_TRUE(session.Run(RequestFor(r.formats, grid)).ok()) << what;
            const std::vector<CarvedFile> files = session.Files();
            const CarvedFile* over = session.FileAt(kHolderAt + r.at);
            ASSERT_NE(over, nullptr) << what << Listing(files);
            EXPECT_EQ(over->size, jpg.size()) << what << Listing(files);
            EXPECT_EQ(over->kind, kSound) << what << Listing(files);
            for (const CarvedFile& f : files) {
                EXPECT_FALSE(f.kind == kSound && f.key < kHolderAt + r.at && f.key + f.size > kHolderAt + r.at)
                    << what << ": " << Narrow(f.name) << " runs over the picture" << Listing(files);
            }
        }
    }
}

}  // namespace overwritten_containers_test
}  // namespace velmora::test::carve
