// A picture written over the frames or the sound of an AVI, a MOV or a recording of the other
// containers at any place of the grid, the recording's later structure intact
// (tests/fixtures/gen/avi_overwritten.sh, container_overwritten.sh): the picture gets its
// entry wherever it lies, however much of the recording follows it and however the pass cuts the
// stream, and the recording keeps its length but is not sound. Motion-JPEG AVIs under the names
// cameras and capture cards write keep their frames as their own: one sound entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "carve_test_support.h"
#include "engine/carve/carve_driver.h"
#include "engine/index/index_entry.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"
#include "whole_holders.h"

namespace velmora::test::carve {
namespace overwritten_places_test {

using Bytes = std::vector<std::uint8_t>;
using engine::carve::detail::CarveTuning;
namespace Hint = engine::index::EntryHint;

constexpr std::uint64_t kGrid = 4096;
// The tables of the containers try every fourth place and all those PlacesToTry keeps besides: the
// rest of the grid differs from them only in which frame's bytes the picture lies over.
constexpr std::uint64_t kEveryFourth = 4;
constexpr std::uint8_t kSound = 0;
constexpr std::uint8_t kDoubtful = 2;

Bytes Fixture(const std::string& path) { return ReadFixture(platform::Utf8ToWide(path)); }

// NAME.places: the stretch its generator gives to frames and sound ("start end"); on a second line
// the places of the grid in it where a structure the recording's walk checks begins or lies; on a
// third, "start end" pairs of structure inside the stretch that no picture is written over.
struct Places {
    std::uint64_t from = 0;
    std::uint64_t until = 0;
    std::vector<std::uint64_t> checked;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> apart;
};

Places ReadPlaces(const std::string& fixture) {
    const Bytes text = Fixture(fixture + ".places");
    std::istringstream lines(std::string(text.begin(), text.end()));
    std::string stretch;
    std::string checked;
    std::string apart;
    std::getline(lines, stretch);
    std::getline(lines, checked);
    std::getline(lines, apart);
    Places places;
    std::istringstream(stretch) >> places.from >> places.until;
    std::istringstream at(checked);
    for (std::uint64_t p = 0; at >> p;) places.checked.push_back(p);
    std::istringstream spans(apart);
    for (std::uint64_t a = 0, b = 0; spans >> a >> b;) places.apart.emplace_back(a, b);
    return places;
}

// How a pass runs: its grid, whether it keeps partial files or repairs, its threads and reads.
struct Pass {
    std::uint32_t grid = 4096;
    int mode = 0;  // 0 plain, 1 partial files kept, 2 repairing
    CarveTuning tuning;
};

std::string Describe(const Pass& pass) {
    const CarveTuning& t = pass.tuning;
    std::string text = std::to_string(pass.grid) + "-byte grid";
    if (pass.mode == 1) text += ", partial files kept";
    if (pass.mode == 2) text += ", repairing";
    if (t.pipeline.parsers == 1) {
        text += ", on one thread";
    } else if (t.pipeline.parsers != 0 || t.segmentLength != 0) {
        text += ", " + std::to_string(t.pipeline.scanners) + " scanners, " + std::to_string(t.pipeline.parsers) +
                " parsers, segment " + std::to_string(t.segmentLength) + ", block " + std::to_string(t.blockSize);
    }
    return text;
}

// Where the recording's walk goes on past a picture written over it: to the structure behind it,
// which keeps the recording whole; or nowhere, where nothing behind the picture says where the
// recording goes on, so that it ends at the picture at the latest, as where it was cut.
enum class Walk : std::uint8_t { goesOn, endsAtPicture };

class Recording {
public:
    Recording(std::string fixture, std::vector<std::string> formats, Walk walk = Walk::goesOn)
        : fixture_(std::move(fixture)), formats_(std::move(formats)), walk_(walk) {
        picture_ = Fixture(fixture_.substr(0, fixture_.find('/')) + "/picture.jpg");
        original_ = Fixture(fixture_);
        places_ = ReadPlaces(fixture_);
        laid_ = NoiseBytes(kHolderAt + original_.size() + 2 * kGrid, 67);
        Put(laid_, kHolderAt, original_);
    }

    [[nodiscard]] bool Missing() const { return picture_.empty() || original_.empty() || places_.until == 0; }
    [[nodiscard]] const std::string& Name() const { return fixture_; }
    [[nodiscard]] const Places& Stretch() const { return places_; }

    // Every place of the 4 KiB grid whose picture lies wholly in the recording's frames and sound,
    // clear of the structure kept apart, from the `first` on, every `step`-th.
    [[nodiscard]] std::vector<std::uint64_t> GridPlaces(std::uint64_t first = 0, std::uint64_t step = 1) const {
        std::vector<std::uint64_t> at;
        std::uint64_t n = 0;
        for (std::uint64_t p = (places_.from + kGrid - 1) / kGrid * kGrid; p + picture_.size() <= places_.until;
             p += kGrid) {
            const std::uint64_t end = p + picture_.size();
            if (std::any_of(places_.apart.begin(), places_.apart.end(),
                            [p, end](const auto& span) { return p < span.second && span.first < end; })) {
                continue;
            }
            if (n >= first && (n - first) % step == 0) at.push_back(p);
            ++n;
        }
        return at;
    }

    // One carve of the recording with the picture written over it at `at`: empty when the picture
    // has its entry, whole and sound, and the recording its own, not sound, at full length (or,
    // where its walk ends at the picture, up to the picture at most), with nothing else starting
    // inside it; else what was wrong.
    [[nodiscard]] std::string Verdict(std::uint64_t at, const Pass& pass) const {
        Bytes file = original_;
        std::copy(picture_.begin(), picture_.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
        Bytes image = laid_;
        Put(image, kHolderAt, file);
        CarveSession session(MemoryDevice(std::move(image)));
        engine::carve::CarveRequest request = RequestFor(formats_, pass.grid);
        request.keepPartial = pass.mode == 1;
        request.tryRepair = pass.mode == 2;
        if (!session.Run(request, pass.tuning).ok()) return " the pass failed;";
        std::string wrong;
        const CarvedFile* over = session.FileAt(kHolderAt + at);
        if (over == nullptr) {
            wrong += " no picture;";
        } else if (over->size != picture_.size() || over->kind != kSound || session.Read(*over) != picture_) {
            wrong += " picture of " + std::to_string(over->size) + " bytes, kind " + std::to_string(over->kind) + ";";
        }
        const CarvedFile* outer = session.FileAt(kHolderAt);
        const auto kept = [&](const CarvedFile& f) {
            if (f.size == file.size() && (f.hints & Hint::kPartialStructure) != 0) return session.Read(f) == file;
            return walk_ == Walk::endsAtPicture && f.size <= at &&
                   session.Read(f) == Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(f.size));
        };
        if (outer == nullptr) {
            wrong += " no recording;";
        } else if (outer->kind != kDoubtful || !kept(*outer)) {
            wrong += " recording of " + std::to_string(outer->size) + " bytes, kind " + std::to_string(outer->kind) +
                     ", hints " + std::to_string(outer->hints) + ";";
        }
        for (const CarvedFile& f : session.Files()) {
            if (f.key > kHolderAt && f.key < kHolderAt + file.size() && f.key != kHolderAt + at) {
                wrong += " " + Narrow(f.name) + " at +" + std::to_string(f.key - kHolderAt) + ";";
            }
        }
        return wrong;
    }

private:
    std::string fixture_;
    std::vector<std::string> formats_;
    Walk walk_;
    Bytes picture_;
    Bytes original_;
    Places places_;
    Bytes laid_;
};

// The places whose verdicts were not empty, a line each, and how many of how many.
class Tally {
public:
    void Add(std::uint64_t at, const std::string& verdict) {
        ++tried_;
        if (verdict.empty()) return;
        ++wrong_;
        lines_ += "\n  +" + std::to_string(at) + ":" + verdict;
    }
    [[nodiscard]] std::uint64_t Wrong() const { return wrong_; }
    [[nodiscard]] std::string Text() const {
        return "wrong at " + std::to_string(wrong_) + " of " + std::to_string(tried_) + " places" + lines_;
    }

private:
    std::uint64_t tried_ = 0;
    std::uint64_t wrong_ = 0;
    std::string lines_;
};

// A pass on the assembly's own thread, its segments and reads as by default: the runs cut the
// stream as the pass's own would (how parse workers cut it is the next test's).
Pass OnOneThread(std::uint32_t grid, int mode) {
    Pass pass{grid, mode, {}};
    pass.tuning.pipeline.scanners = 1;
    pass.tuning.pipeline.parsers = 1;
    pass.tuning.pipeline.readHelpers = 0;
    pass.tuning.pipeline.parseHelpers = 0;
    return pass;
}

// The places of the grid a table tries: with `step` 1 every one; else every `step`-th, those where
// a structure the walk checks lies, and the last few, where least of the recording follows.
std::vector<std::uint64_t> PlacesToTry(const Recording& recording, std::uint64_t step) {
    std::vector<std::uint64_t> places = recording.GridPlaces();
    if (step <= 1) return places;
    constexpr std::size_t kLast = 4;
    std::vector<std::uint64_t> tried;
    for (std::size_t i = 0; i < places.size(); ++i) {
        const auto& checked = recording.Stretch().checked;
        if (i % step == 0 || i + kLast >= places.size() ||
            std::find(checked.begin(), checked.end(), places[i]) != checked.end()) {
            tried.push_back(places[i]);
        }
    }
    return tried;
}

// Every place (or every `step`-th and those PlacesToTry keeps), on the 512-byte grid, and on the
// 4 KiB grid with every third place carved by a pass that keeps partial files and every third by
// one that repairs.
void ExpectEntryAtEveryPlace(const Recording& recording, std::uint64_t step = 1) {
    if (recording.Missing()) VELMORA_SKIP_OR_FAIL(recording.Name() + " missing (tests/fixtures/make_all.sh)");
    const std::vector<std::uint64_t> places = PlacesToTry(recording, step);
    ASSERT_GT(places.size(), 5u) << recording.Name();
    Tally sectors;
    Tally clusters;
    for (std::size_t i = 0; i < places.size(); ++i) {
        sectors.Add(places[i], recording.Verdict(places[i], OnOneThread(512, 0)));
        clusters.Add(places[i], recording.Verdict(places[i], OnOneThread(4096, static_cast<int>(i % 3))));
    }
    EXPECT_EQ(sectors.Wrong(), 0u) << recording.Name() << " on the 512-byte grid: " << sectors.Text();
    EXPECT_EQ(clusters.Wrong(), 0u) << recording.Name() << " on the 4096-byte grid: " << clusters.Text();
}

TEST(OverwrittenPlaces, APictureOverAShortAviGetsItsEntryAtEveryPlace) {
    ExpectEntryAtEveryPlace(Recording("avi_overwritten/short_mpeg4_pcm.avi", {"avi", "jpg"}));
}

TEST(OverwrittenPlaces, APictureOverALongAviGetsItsEntryAtEveryPlace) {
    ExpectEntryAtEveryPlace(Recording("avi_overwritten/long_h264_mp3.avi", {"avi", "jpg"}));
}

TEST(OverwrittenPlaces, APictureOverTheMediaDataOfAFaststartMovGetsItsEntryAtEveryPlace) {
    const Recording mov("avi_overwritten/faststart.mov", {"mp4", "jpg"});
    EXPECT_FALSE(mov.Stretch().checked.empty()) << "no frame's start on the grid";
    ExpectEntryAtEveryPlace(mov);
}

// Bytes of no file written over a frame's start in the media data of that MOV (4 KiB of noise, or
// of zeros as a freed cluster holds), its later frames intact: the walk goes on past the frame,
// and the frames behind it that start as they should tell that the MOV was not cut there but is
// damaged: one entry of its full length, not sound.
TEST(OverwrittenPlaces, BytesOfNoFileOverAFrameOfAFaststartMovLeaveItWholeButNotSound) {
    const Bytes mov = Fixture("avi_overwritten/faststart.mov");
    const Places places = ReadPlaces("avi_overwritten/faststart.mov");
    if (mov.empty() || places.checked.empty()) VELMORA_SKIP_OR_FAIL("avi_overwritten/faststart.mov missing (tests/fixtures/make_all.sh)");
    const std::uint64_t at = places.checked.front();
    for (const Bytes& over : {NoiseBytes(kGrid, 71), Bytes(kGrid, 0)}) {
        Bytes file = mov;
        std::copy(over.begin(), over.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
        for (const std::uint32_t grid : {512u, 4096u}) {
            const std::string what = std::string(over.front() == 0 ? "zeros" : "noise") + " at +" + std::to_string(at) +
                                     " on the " + std::to_string(grid) + "-byte grid";
            Bytes image = NoiseBytes(kHolderAt + file.size() + 2 * kGrid, 67);
            Put(image, kHolderAt, file);
            CarveSession session(MemoryDevice(std::move(image)));
            ASSERT_TRUE(session.Run(RequestFor({"mp4", "jpg"}, grid)).ok()) << what;
            const std::vector<CarvedFile> files = session.Files();
            const CarvedFile* outer = session.FileAt(kHolderAt);
            ASSERT_NE(outer, nullptr) << what << Listing(files);
            EXPECT_EQ(outer->size, file.size()) << what << Listing(files);
            EXPECT_EQ(outer->kind, kDoubtful) << what << Listing(files);
            EXPECT_TRUE(session.Read(*outer) == file) << what;
            for (const CarvedFile& f : files) {
                EXPECT_FALSE(f.key > kHolderAt && f.key < kHolderAt + file.size()) << what << Listing(files);
            }
        }
    }
}

// Short recordings of the formats whose samples the same rule applies to, their structure behind
// the samples: a WAV and an AIFF (sox, mutagen's ID3 chunk), an MP4 and a 3GP of H.264 and AAC and
// an M4A (ffmpeg, the movie box behind the media data).
TEST(OverwrittenPlaces, APictureOverShortRecordingsOfOtherFormatsGetsItsEntryAtEveryPlace) {
    for (const Recording& recording : {Recording("avi_overwritten/short.wav", {"wav", "jpg"}),
                                       Recording("avi_overwritten/short.aiff", {"aiff", "jpg"}),
                                       Recording("avi_overwritten/short_h264_aac.mp4", {"mp4", "jpg"}),
                                       Recording("avi_overwritten/short_h264_aac.3gp", {"mp4", "jpg"}),
                                       Recording("avi_overwritten/short_aac.m4a", {"m4a", "mp4", "jpg"})}) {
        ExpectEntryAtEveryPlace(recording);
    }
}

// Matroska and WebM as ffmpeg writes them (H.264 and Opus, VP9 and Vorbis), short and long, a
// block's header on the grid in each (tests/fixtures/gen/container_overwritten.sh). A picture over
// a cluster's own header is left out: the Segment states its size, and a top-level element there
// that does not fit refuses the recording as a whole, as where it was cut (nothing is passed over
// to the next one), so that only the picture is found.
TEST(OverwrittenPlaces, APictureOverMatroskaAndWebMGetsItsEntryAtEveryPlace) {
    for (const Recording& recording : {Recording("container_overwritten/places_h264_opus.mkv", {"mkv", "jpg"}),
                                       Recording("container_overwritten/places_h264_opus_long.mkv", {"mkv", "jpg"}),
                                       Recording("container_overwritten/places_vp9_vorbis.webm", {"mkv", "jpg"}),
                                       Recording("container_overwritten/places_vp9_vorbis_long.webm", {"mkv", "jpg"})}) {
        ExpectEntryAtEveryPlace(recording, kEveryFourth);
    }
}

// ASF (Windows Media Video 8 and Audio 2, its index behind the data), short and long, a packet's
// start on the grid.
TEST(OverwrittenPlaces, APictureOverAsfGetsItsEntryAtEveryPlace) {
    for (const Recording& recording : {Recording("container_overwritten/places_wmv2_wma2.wmv", {"asf", "jpg"}),
                                       Recording("container_overwritten/places_wmv2_wma2_long.wmv", {"asf", "jpg"})}) {
        ExpectEntryAtEveryPlace(recording, kEveryFourth);
    }
}

// Flash Video, RealMedia and MXF as ffmpeg writes them, short, a tag's or a packet's header or a
// key on the grid. Nothing behind the picture tells where the walk goes on: a Flash Video's chain
// of tags and an MXF's keys end where the picture stands (a Flash Video's stated size only tells
// that it went on), and behind ffmpeg's RealMedia packets, which the walk passes over to the end
// of their chunk once one did not fit, stands nothing to vouch for them. The recording was as well
// cut there: it is kept up to the picture at most, not sound.
TEST(OverwrittenPlaces, APictureOverFlashVideoRealMediaAndMxfGetsItsEntryAtEveryPlace) {
    for (const Recording& recording :
         {Recording("container_overwritten/places_flv1_mp3.flv", {"flv", "jpg"}, Walk::endsAtPicture),
          Recording("container_overwritten/places_rv20_ac3.rm", {"rm", "jpg"}, Walk::endsAtPicture),
          Recording("container_overwritten/places_mpeg2_pcm.mxf", {"mxf", "jpg"}, Walk::endsAtPicture)}) {
        ExpectEntryAtEveryPlace(recording, kEveryFourth);
    }
}

// The same outcome with the pass's parse workers as by default and as many or few, with segments
// (and so the bytes each parser is fed at a time) cut short or long: at places across the
// recordings, those where a structure the walk checks begins among them.
TEST(OverwrittenPlaces, TheOutcomeIsTheSameWhateverTheWorkersOrTheSegments) {
    struct Threads {
        unsigned scanners;
        unsigned parsers;
        std::uint64_t segment;
        std::uint64_t block;
    };
    std::vector<Pass> passes;
    for (const Threads t : {Threads{0, 0, 0, 0}, Threads{3, 2, 64 * 1024, 4096}, Threads{2, 8, 40000, 1024 * 1024}}) {
        Pass pass;
        pass.tuning.pipeline.scanners = t.scanners;
        pass.tuning.pipeline.parsers = t.parsers;
        pass.tuning.segmentLength = t.segment;
        pass.tuning.blockSize = t.block;
        passes.push_back(pass);
    }
    for (const Recording& recording :
         {Recording("avi_overwritten/long_h264_mp3.avi", {"avi", "jpg"}),
          Recording("avi_overwritten/short_msmpeg4_mp3.avi", {"avi", "jpg"}),
          Recording("avi_overwritten/faststart.mov", {"mp4", "jpg"}),
          Recording("container_overwritten/places_h264_opus_long.mkv", {"mkv", "jpg"}),
          Recording("container_overwritten/places_vp9_vorbis.webm", {"mkv", "jpg"}),
          Recording("container_overwritten/places_wmv2_wma2_long.wmv", {"asf", "jpg"}),
          Recording("container_overwritten/places_flv1_mp3.flv", {"flv", "jpg"}, Walk::endsAtPicture),
          Recording("container_overwritten/places_rv20_ac3.rm", {"rm", "jpg"}, Walk::endsAtPicture),
          Recording("container_overwritten/places_mpeg2_pcm.mxf", {"mxf", "jpg"}, Walk::endsAtPicture)}) {
        if (recording.Missing()) VELMORA_SKIP_OR_FAIL(recording.Name() + " missing (tests/fixtures/make_all.sh)");
        std::vector<std::uint64_t> places = recording.GridPlaces(5, 24);
        places.insert(places.end(), recording.Stretch().checked.begin(), recording.Stretch().checked.end());
        for (const Pass& pass : passes) {
            Tally tally;
            for (const std::uint64_t at : places) tally.Add(at, recording.Verdict(at, pass));
            EXPECT_EQ(tally.Wrong(), 0u) << recording.Name() << ", " << Describe(pass) << ": " << tally.Text();
        }
    }
}

// ffmpeg's Motion-JPEG under the stream tags of cameras and capture cards, under a tag no maker
// writes (a frame that fills its chunk is the recording's own whatever its coding's name), and
// JPEG-LS: a frame on the grid with more than 1 MiB of the file behind it is the recording's own.
TEST(OverwrittenPlaces, MotionJpegUnderItsMakersNamesStaysOneSoundEntry) {
    for (const char* name : {"mjpeg_mjpg", "mjpeg_avi1", "mjpeg_cjpg", "mjpeg_slmj", "mjpeg_mmjp", "mjpeg_acdv",
                             "mjpeg_zzzz", "jpegls_mjls"}) {
        const std::string fixture = std::string("avi_overwritten/") + name + ".avi";
        const Bytes file = Fixture(fixture);
        if (file.empty()) VELMORA_SKIP_OR_FAIL(fixture + " missing (tests/fixtures/make_all.sh)");
        for (const std::uint32_t grid : {512u, 4096u}) {
            ExpectOneSoundEntry(fixture + " on the " + std::to_string(grid) + "-byte grid", file, {"avi", "jpg"},
                                grid, 67);
        }
    }
}

}  // namespace overwritten_places_test
}  // namespace velmora::test::carve
