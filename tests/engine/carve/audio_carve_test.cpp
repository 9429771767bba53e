// The WAV, AIFF, Ogg, AMR, MIDI and M4A modules inside the carving engine: tool-made recordings
// laid into images on zero and random backgrounds, on 4 KiB clusters and on odd 512-byte sectors,
// are each found at their offset with their exact bytes, extension and name; a recording whose
// header was never finalised runs to the next file; an MP4 of sound only and random data give
// nothing.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "carve_test_support.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"

namespace velmora::test::carve {
namespace audio_carve_test {

using Bytes = std::vector<std::uint8_t>;

Bytes Sample(const std::string& name) { return ReadFixture(L"audio_containers/" + platform::Utf8ToWide(name)); }

struct Placed {
    std::string file;
    std::string name;  // expected name with extension; empty: only the extension is checked
    std::string extension;
    bool untilNext = false;  // open data: ends where the next file begins
    bool found = true;       // false: no module of these formats may claim it
};

const std::vector<Placed> kPlaced = {
    {"wav_s16.wav", "", "wav"},
    {"wav_rifx.wav", "", "wav"},
    {"wav_rf64.wav", "", "wav"},
    {"wav_info.wav", "Band - Song.wav", "wav"},
    {"wav_bext.wav", "REC_20190704_130509.wav", "wav"},
    {"aiff_s16.aiff", "", "aif"},
    {"aiff_aifc.aifc", "", "aifc"},
    {"aiff_tagged.aiff", "Band - Song.aif", "aif"},
    {"ogg_vorbis.ogg", "Band - Song.ogg", "ogg"},
    {"ogg_opus.opus", "Band - Song.opus", "opus"},
    {"ogg_speex.spx", "", "spx"},
    {"ogg_flac.oga", "Band - Song.oga", "oga"},
    {"ogg_theora.ogv", "Film.ogv", "ogv"},
    {"ogg_chained.ogg", "First.ogg", "ogg"},
    {"amr_mode7.amr", "", "amr"},
    {"amr_mode0.amr", "", "amr"},
    {"mid_format0.mid", "Piano.mid", "mid"},
    {"mid_format1.mid", "Piano.mid", "mid"},
    {"mid_format2.mid", "Verse.mid", "mid"},
    {"m4a_aac.m4a", "Band - Song.m4a", "m4a"},
    {"m4a_alac.m4a", "REC_20210304_050607.m4a", "m4a"},
    {"m4a_book.m4b", "Band - Song.m4b", "m4b"},
    {"m4a_isom.mp4", "", "", false, false},
    {"wav_killed.wav", "", "wav", true},
    {"m4a_faststart.m4a", "Band - Song.m4a", "m4a"},
};

const std::vector<std::string> kFormats = {"wav", "aiff", "ogg", "amr", "mid", "m4a"};

std::string Extension(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// Background (random or zero) and cluster (4096 aligned, or 512 with files on odd sectors).
class AudioCarve : public testing::TestWithParam<std::tuple<bool, std::uint32_t>> {};

TEST_P(AudioCarve, EveryFileAtItsOffsetWithItsBytesAndName) {
    const auto [randomBackground, cluster] = GetParam();
    // Some background behind each file, then the next cluster (an odd sector for 512).
    LaidImage laid({.randomBackground = randomBackground,
                    .align = cluster,
                    .margin = 2 * cluster,
                    .oddSectors = cluster == 512});
    struct Expected {
        Placed placed;
        Bytes bytes;
        std::uint64_t size = 0;
    };
    std::map<std::uint64_t, Expected> expected;
    std::vector<std::uint64_t> offsets;
    for (const Placed& p : kPlaced) {
        const Bytes file = Sample(p.file);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("audio samples missing (tests/fixtures/gen/audio_containers.sh)");
        const std::uint64_t offset = laid.Lay(file);
        offsets.push_back(offset);
        if (p.found) expected[offset] = {p, file, file.size()};
    }
    laid.EndWithZeros();
    const Bytes& image = laid.bytes;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        const auto it = expected.find(offsets[i]);
        if (it == expected.end() || !it->second.placed.untilNext) continue;
        it->second.size = offsets[i + 1] - offsets[i];
        it->second.bytes.assign(image.begin() + offsets[i], image.begin() + offsets[i + 1]);
    }

    CarveSession session(MemoryDevice(image));
    ASSERT_TRUE(session.Run(RequestFor(kFormats, cluster)).ok());
    std::map<std::uint64_t, CarvedFile> found;
    for (const CarvedFile& f : session.Files()) found[f.key] = f;
    for (const auto& [offset, e] : expected) {
        const auto it = found.find(offset);
        ASSERT_NE(it, found.end()) << e.placed.file;
        EXPECT_EQ(it->second.size, e.size) << e.placed.file;
        EXPECT_EQ(Sha256Hex(session.Read(it->second)), Sha256Hex(e.bytes)) << e.placed.file;
        const std::string name = Narrow(it->second.name);
        EXPECT_EQ(Extension(name), e.placed.extension) << e.placed.file << ": " << name;
        if (!e.placed.name.empty()) {
            EXPECT_EQ(name, e.placed.name) << e.placed.file;
        }
    }
    for (const auto& [offset, f] : found) {
        EXPECT_TRUE(expected.count(offset) != 0) << "unexpected " << Narrow(f.name) << " at " << offset;
    }
}

INSTANTIATE_TEST_SUITE_P(Backgrounds, AudioCarve,
                         testing::Combine(testing::Values(false, true), testing::Values(4096u, 512u)),
                         [](const testing::TestParamInfo<std::tuple<bool, std::uint32_t>>& info) {
                             return std::string(std::get<0>(info.param) ? "Random" : "Zero") +
                                    (std::get<1>(info.param) == 4096 ? "Clusters" : "OddSectors");
                         });

TEST(AudioCarve, RandomAndZeroDataGiveNoEntry) {
    for (const bool random : {false, true}) {
        const Bytes image = random ? NoiseBytes(8 * 1024 * 1024, 5) : Bytes(8 * 1024 * 1024, 0);
        CarveSession session(MemoryDevice(image));
        ASSERT_TRUE(session.Run(RequestFor(kFormats, 512)).ok());
        EXPECT_TRUE(session.Files().empty()) << (random ? "random" : "zero");
    }
}

// The video samples and the frame-stream audio samples hold no file of these six formats, except
// the iPod-branded sound-only MP4, which is an M4A file.
TEST(AudioCarve, OtherFormatsFilesGiveNoEntry) {
    const char* const kOthers[] = {
        "video/asf_audio.wma",        "video/asf_video.wmv",     "video/avi_dated.avi",
        "video/avi_pipe.avi",         "video/avi_raw.avi",       "video/flv_h264.flv",
        "video/flv_titled.flv",       "video/mkv_audio.mka",     "video/mkv_pipe.mkv",
        "video/mkv_titled.mkv",       "video/mkv_webm.webm",     "video/mov_titled.mov",
        "video/mp4_audio.mp4",        "video/mp4_audio_brand.m4a", "video/mp4_faststart.mp4",
        "video/mp4_fragmented.mp4",   "video/mp4_h263.3gp",      "video/mp4_ipod.m4v",
        "video/mp4_flash.f4v",        "video/mpg_mpeg1.mpg",     "video/mxf_op1a.mxf",
        "video/rm_audio.rm",          "video/ts_plain.ts",       "audio_streams/mp3_cbr_tagged.mp3",
        "audio_streams/mp3_vbr.mp3",  "audio_streams/mp2_layer2.mp2", "audio_streams/aac_tagged.aac",
        "audio_streams/flac_titled.flac", "audio_streams/flac_id3.flac",   "audio_streams/mp3_apev2.mp3",
    };
    LaidImage laid({.margin = 4096});
    std::uint64_t m4aOffset = 0;
    for (const char* name : kOthers) {
        const Bytes file = ReadFixture(platform::Utf8ToWide(name));
        if (file.empty()) VELMORA_SKIP_OR_FAIL(std::string("sample missing (tests/fixtures/make_all.sh): ") + name);
        const std::uint64_t offset = laid.Lay(file);
        if (std::string(name) == "video/mp4_audio_brand.m4a") m4aOffset = offset;
    }
    CarveSession session(MemoryDevice(laid.bytes));
    ASSERT_TRUE(session.Run(RequestFor(kFormats, 4096)).ok());
    ASSERT_EQ(session.Files().size(), 1u);
    EXPECT_EQ(session.Files()[0].key, m4aOffset);
    EXPECT_EQ(Extension(Narrow(session.Files()[0].name)), "m4a");
}

// An AMR recording states no length: behind it, other bytes may parse as a frame. The pass keeps
// it sound only where the zeros of its last sector follow it.
TEST(AudioCarveAmr, SoundOnlyBeforeTheZerosOfItsLastSector) {
    const Bytes file = Sample("amr_mode7.amr");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("audio samples missing (tests/fixtures/gen/audio_containers.sh)");
    Bytes image = NoiseBytes(1024 * 1024, 21);
    const std::uint64_t slackAt = 64 * 1024;
    const std::uint64_t noiseAt = 256 * 1024;
    for (const std::uint64_t at : {slackAt, noiseAt}) {
        std::copy(file.begin(), file.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
    }
    const std::uint64_t slackEnd = slackAt + (file.size() + 511) / 512 * 512;
    std::fill(image.begin() + static_cast<std::ptrdiff_t>(slackAt + file.size()),
              image.begin() + static_cast<std::ptrdiff_t>(slackEnd), std::uint8_t{0});
    // Behind the second copy, bytes that make one more frame.
    const std::uint64_t behind = noiseAt + file.size();
    image[behind] = 0x3C;
    image[behind + 32] = 0x83;
    CarveSession session(MemoryDevice(image));
    ASSERT_TRUE(session.Run(RequestFor({"amr"}, 4096)).ok());
    const CarvedFile* sound = session.FileAt(slackAt);
    ASSERT_NE(sound, nullptr);
    EXPECT_EQ(sound->size, file.size());
    EXPECT_EQ(sound->kind, 0);
    const CarvedFile* approximate = session.FileAt(noiseAt);
    ASSERT_NE(approximate, nullptr);
    EXPECT_EQ(approximate->size, file.size() + 32);
    EXPECT_EQ(approximate->kind, 2);
}

}  // namespace
}  // namespace velmora::test::carve
