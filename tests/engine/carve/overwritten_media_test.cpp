// Recordings whose samples a whole picture was written over, their own structure intact behind it
// (tests/fixtures/gen/media_overwritten.sh): what follows the samples vouches only that the
// recording was not cut there. The samples of sound, of H.264 or MPEG-4 frames, cannot hold a
// picture: the picture gets its entry, and the recording keeps its length but is not sound. The
// same picture as a recording's own cover, or as its Motion-JPEG frames, stays the recording's own:
// one sound entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "carve_test_support.h"
#include "engine/index/index_entry.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"
#include "whole_holders.h"

namespace velmora::test::carve {
namespace overwritten_media_test {

using Bytes = std::vector<std::uint8_t>;
namespace Hint = engine::index::EntryHint;

// Where the picture is written over a recording, on the 4 KiB grid of the image (kHolderAt is).
constexpr std::uint64_t kOverAt = 128 * 1024;
constexpr std::uint8_t kSound = 0;
constexpr std::uint8_t kDoubtful = 2;

Bytes Fixture(const std::string& path) { return ReadFixture(platform::Utf8ToWide(path)); }

struct Recording {
    std::string fixture;
    std::vector<std::string> formats;
};

TEST(OverwrittenMedia, APictureWrittenOverTheSamplesGetsItsEntryAndTheRecordingIsNotSound) {
    const Bytes picture = Fixture("media_overwritten/picture.jpg");
    // A cover of its own (the same picture) stays the recording's own beside the one written over.
    const std::vector<Recording> recordings = {
        {"media_overwritten/wav_id3.wav", {"wav", "jpg"}},
        {"media_overwritten/aiff_id3.aiff", {"aiff", "jpg"}},
        {"media_overwritten/mp4_h264.mp4", {"mp4", "jpg"}},
        {"media_overwritten/m4a_aac.m4a", {"m4a", "mp4", "jpg"}},
        {"media_overwritten/avi_mpeg4.avi", {"avi", "jpg"}},
        {"media_overwritten/wav_cover.wav", {"wav", "jpg"}},
        {"media_overwritten/mp4_cover.mp4", {"mp4", "jpg"}},
        {"media_overwritten/m4a_cover.m4a", {"m4a", "mp4", "jpg"}},
    };
    if (picture.empty()) VELMORA_SKIP_OR_FAIL("media_overwritten/picture.jpg missing (tests/fixtures/make_all.sh)");
    for (const Recording& recording : recordings) {
        Bytes file = Fixture(recording.fixture);
        if (file.empty()) VELMORA_SKIP_OR_FAIL(recording.fixture + " missing (tests/fixtures/make_all.sh)");
        ASSERT_GT(file.size(), kOverAt + picture.size()) << recording.fixture;
        std::copy(picture.begin(), picture.end(), file.begin() + static_cast<std::ptrdiff_t>(kOverAt));
        Bytes image = NoiseBytes(kHolderAt + file.size() + 3 * 4096, 59);
        Put(image, kHolderAt, file);
        // On either grid, and whether the pass keeps partial files or repairs broken ones.
        for (const auto& [grid, mode] : {std::pair{512u, 0}, std::pair{4096u, 0}, std::pair{4096u, 1},
                                         std::pair{4096u, 2}}) {
            const std::string what = recording.fixture + " on the " + std::to_string(grid) + "-byte grid" +
                                     (mode == 1 ? ", partial files kept" : mode == 2 ? ", repairing" : "");
            engine::carve::CarveRequest request = RequestFor(recording.formats, grid);
            request.keepPartial = mode == 1;
            request.tryRepair = mode == 2;
            CarveSession session(MemoryDevice(image));
            ASSERT_TRUE(session.Run(request).ok()) << what;
            ExpectPictureOverItsHolder(what, session, file, file.size(), picture, kHolderAt + kOverAt);
        }
    }
}

// The recordings as their programs wrote them, and the picture as a cover in a tag or the movie
// box, or as every frame of a Motion-JPEG AVI and MOV, a frame on the grid.
TEST(OverwrittenMedia, TheSamePictureAsItsOwnCoverOrFrameStaysOneSoundEntry) {
    struct Holder {
        Recording recording;
        bool picture;  // holds the picture on the grid
    };
    const std::vector<Holder> holders = {
        {{"media_overwritten/wav_id3.wav", {"wav", "jpg"}}, false},
        {{"media_overwritten/aiff_id3.aiff", {"aiff", "jpg"}}, false},
        {{"media_overwritten/mp4_h264.mp4", {"mp4", "jpg"}}, false},
        {{"media_overwritten/m4a_aac.m4a", {"m4a", "mp4", "jpg"}}, false},
        {{"media_overwritten/avi_mpeg4.avi", {"avi", "jpg"}}, false},
        {{"media_overwritten/wav_cover.wav", {"wav", "jpg"}}, true},
        {{"media_overwritten/mp4_cover.mp4", {"mp4", "jpg"}}, true},
        {{"media_overwritten/m4a_cover.m4a", {"m4a", "mp4", "jpg"}}, true},
        {{"media_overwritten/avi_mjpeg.avi", {"avi", "jpg"}}, true},
        {{"media_overwritten/mov_mjpeg.mov", {"mp4", "jpg"}}, true},
    };
    for (const Holder& holder : holders) {
        const std::string& fixture = holder.recording.fixture;
        const Bytes file = Fixture(fixture);
        if (file.empty()) VELMORA_SKIP_OR_FAIL(fixture + " missing (tests/fixtures/make_all.sh)");
        if (holder.picture) EXPECT_TRUE(AnyOnGrid(InnerOffsets(fixture), 4096)) << fixture << ": no picture on grid";
        for (const std::uint32_t grid : {512u, 4096u}) {
            ExpectOneSoundEntry(fixture + " on the " + std::to_string(grid) + "-byte grid", file,
                                holder.recording.formats, grid, 59);
        }
    }
}

// A RIFF chunk: its id, its little-endian size, its data and a pad byte to an even length.
Bytes RiffChunk(const char* id, const Bytes& data) {
    Bytes b(id, id + 4);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(data.size() >> (8 * i)));
    b.insert(b.end(), data.begin(), data.end());
    if ((data.size() & 1) != 0) b.push_back(0);
    return b;
}

Bytes Text(const char* text) { return Bytes(text, text + std::char_traits<char>::length(text)); }

// An AVI of more frames than a run keeps headers for, each frame's data on a sector beginning as a
// picture does (headers inside samples its walk vouches for, one by one), cut short: a whole JPEG
// behind the cut, inside what its movi list states, still gets its entry.
TEST(OverwrittenMedia, HeadersInsideVouchedSamplesLeaveRoomForAFileBehindACut) {
    const Bytes picture = Fixture("media_overwritten/picture.jpg");
    if (picture.empty()) VELMORA_SKIP_OR_FAIL("media_overwritten/picture.jpg missing (tests/fixtures/make_all.sh)");
    constexpr std::uint64_t kSector = 512;
    constexpr std::uint64_t kFrames = 4200;
    Bytes avih(56, 0);
    avih[24] = 1;  // one stream
    avih[32] = 160;
    avih[36] = 120;
    Bytes head = Text("AVI ");
    Bytes header = Text("hdrl");
    const Bytes mainHeader = RiffChunk("avih", avih);
    header.insert(header.end(), mainHeader.begin(), mainHeader.end());
    const Bytes hdrl = RiffChunk("LIST", header);
    head.insert(head.end(), hdrl.begin(), hdrl.end());
    // Padding that puts every frame's data on a sector: the RIFF's header, what it holds so far,
    // this padding's header, the movi list's header and the first frame's.
    const std::uint64_t before = 8 + head.size() + 8 + 12 + 8;
    const Bytes junk = RiffChunk("JUNK", Bytes((kSector - before % kSector) % kSector + kSector, 0));
    head.insert(head.end(), junk.begin(), junk.end());
    const std::uint64_t framesAt = 8 + head.size() + 12 + 8;  // the first frame's data
    ASSERT_EQ(framesAt % kSector, 0u);
    Bytes movi = Text("movi");
    // Each frame's data a picture's start: SOI, a JFIF segment and a comment running past the
    // header check's window, so that no picture ends there.
    Bytes start = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0,
                   0,    1,    0,    1,    0, 0,  0xFF, 0xFE, 0xFF, 0xF0};
    start.resize(kSector - 8, 0x20);
    const Bytes frame = RiffChunk("00dc", start);
    for (std::uint64_t i = 0; i < kFrames; ++i) movi.insert(movi.end(), frame.begin(), frame.end());
    const std::uint64_t moviAt = 8 + head.size();
    const Bytes moviList = RiffChunk("LIST", movi);
    head.insert(head.end(), moviList.begin(), moviList.end());
    Bytes avi = RiffChunk("RIFF", head);
    const std::uint64_t pictureAt = kHolderAt + avi.size() + 8;  // where the next frame's data would be
    ASSERT_EQ(pictureAt % kSector, 0u);
    // The movi list and the RIFF state that the frames go on past the picture, to 32 KiB behind it.
    const std::uint64_t end = pictureAt - kHolderAt + picture.size() + 32 * 1024;
    for (int i = 0; i < 4; ++i) {
        avi[4 + i] = static_cast<std::uint8_t>((end - 8) >> (8 * i));
        avi[moviAt + 4 + i] = static_cast<std::uint8_t>((end - moviAt - 8) >> (8 * i));
    }
    Bytes image = NoiseBytes(pictureAt + picture.size() + 64 * 1024, 61);
    Put(image, kHolderAt, avi);
    Put(image, pictureAt, picture);
    CarveSession session(MemoryDevice(image));
    ASSERT_TRUE(session.Run(RequestFor({"avi", "jpg"}, kSector)).ok());
    const std::vector<CarvedFile> files = session.Files();
    const CarvedFile* behind = session.FileAt(pictureAt);
    ASSERT_NE(behind, nullptr) << Listing(files);
    EXPECT_EQ(behind->size, picture.size()) << Listing(files);
    EXPECT_EQ(behind->kind, kSound) << Listing(files);
}

}  // namespace overwritten_media_test
}  // namespace velmora::test::carve
