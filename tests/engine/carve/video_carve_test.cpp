// The video container modules inside the carving engine: ffmpeg- and mkvmerge-made files laid
// into images on zero and random backgrounds, 4 KiB aligned and back to back, are each found at
// their offset with their size, extension and name, and read back through the opener; an
// open-ended MP4 and an unfinished Matroska recording end where the next file begins; noise gives
// nothing.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "carve_test_support.h"
#include "engine/index/index_entry.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"

namespace velmora::test::carve {
namespace video_carve_test {

using Bytes = std::vector<std::uint8_t>;

Bytes Sample(const std::string& name) { return ReadFixture(L"video/" + platform::Utf8ToWide(name)); }

struct Placed {
    std::string file;
    std::int64_t sizeDelta = 0;  // the carved size minus the file's
    std::string name;           // expected name with extension; empty: only the extension is checked;
                                // "VID_" or "REC_" alone: a name dated when the file was made
    std::string extension;
    bool untilNext = false;  // ends where the next file begins
    // On noise, ends where the next file begins: an elementary stream stops only at 4096 zero
    // bytes, a foreign start code or another format's signature.
    bool untilNextOnNoise = false;
    // Its end is not one the format vouches for (ffmpeg's RealMedia files state a DATA chunk 10
    // bytes longer than their packets and end marker): kept as approximate, never as sound.
    bool approximate = false;
};

// Every tool-made sample but the M4A-branded audio file, which the video module leaves to the
// audio modules.
const std::vector<Placed> kPlaced = {
    {"mp4_dated.mp4", 0, "VID_20210304_050607.mp4", "mp4"},
    {"mov_titled.mov", 0, "Garden.mov", "mov"},
    {"avi_titled.avi", 0, "Birthday.avi", "avi"},
    {"mkv_titled.mkv", 0, "Harbour.mkv", "mkv"},
    {"mpg_mpeg1.mpg", 0, "", "mpg"},
    {"ts_plain.ts", 0, "", "ts"},
    {"flv_titled.flv", 0, "Lighthouse.flv", "flv"},
    {"asf_video.wmv", 0, "Meadow.wmv", "wmv"},
    {"mxf_op1a.mxf", 0, "", "mxf"},
    {"rm_titled.rm", 0, "Jo - Canal.rm", "rm", false, false, true},
    {"mkv_pipe.mkv", 0, "", "mkv"},
    {"open.mp4", 0, "", "mp4", true},
    {"avi_dated.avi", 0, "VID_20190506_070809.avi", "avi"},
    {"mxf_d10.mxf", 0, "", "mxf"},
    {"mkvmerge_webm.webm", 0, "VID_", "webm"},
    {"mp4_plain.mp4", 0, "", "mp4"},
    {"mp4_titled.mp4", 0, "Beach day.mp4", "mp4"},
    {"mp4_faststart.mp4", 0, "VID_20210304_050607.mp4", "mp4"},
    {"mp4_fragmented.mp4", 0, "", "mp4"},
    {"mp4_h263.3gp", 0, "", "3gp"},
    {"mp4_h263.3g2", 0, "", "3g2"},
    {"mp4_ipod.m4v", 0, "", "m4v"},
    {"mp4_flash.f4v", 0, "", "f4v"},
    {"mp4_audio.mp4", 0, "REC_20210304_050607.m4a", "m4a"},
    {"avi_raw.avi", 0, "", "avi"},
    {"avi_pipe.avi", 0, "", "avi"},
    {"mkv_plain.mkv", 0, "", "mkv"},
    {"mkv_webm.webm", 0, "", "webm"},
    {"mkv_audio.mka", 0, "", "mka"},
    {"mkvmerge_titled.mkv", 0, "Quay.mkv", "mkv"},
    {"mkvmerge_audio.mka", 0, "REC_", "mka"},
    {"mpg_vob.vob", 0, "", "mpg"},
    {"mpg_dvd.vob", 0, "", "vob"},
    // A transport stream that opens with its SDT has no signature: it is not looked for inside a
    // running elementary stream, so it goes before them.
    {"ts_m2ts.m2ts", 0, "", "m2ts"},
    {"mpg_raw.m1v", 0, "", "m1v", false, true},
    {"mpg_raw.m2v", 0, "", "m2v", false, true},
    {"flv_h264.flv", 0, "", "flv"},
    {"flv_dated.flv", 0, "VID_20080310_150443.flv", "flv"},
    {"flv_bigmeta.flv", 0, "", "flv"},
    {"flv_pipe.flv", 0, "", "flv"},
    {"asf_audio.wma", 0, "Band - Song.wma", "wma"},
    {"asf_dated.wmv", 0, "VID_20210304_050607.wmv", "wmv"},
    {"asf_pipe.wmv", -12, "", "wmv"},  // ffmpeg's 12-byte streaming marker is not part of it
    {"mxf_opatom.mxf", 0, "", "mxf"},
    {"mxf_pipe.mxf", 0, "", "mxf"},
    {"rm_rv20.rm", 0, "", "rm", false, false, true},
    {"rm_audio.rm", 0, "", "rm", false, false, true},
};

// mp4_plain.mp4 with its mdat of size 0: open-ended, it runs until another file's header.
Bytes OpenEndedMp4() {
    Bytes b = Sample("mp4_plain.mp4");
    for (std::size_t at = 0; at + 8 <= b.size();) {
        const std::size_t size = (std::size_t(b[at]) << 24) | (std::size_t(b[at + 1]) << 16) |
                                 (std::size_t(b[at + 2]) << 8) | b[at + 3];
        if (b[at + 4] == 'm' && b[at + 5] == 'd' && b[at + 6] == 'a' && b[at + 7] == 't') {
            b[at] = b[at + 1] = b[at + 2] = b[at + 3] = 0;
            break;
        }
        if (size < 8) break;
        at += size;
    }
    return b;
}

std::string Extension(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

class VideoCarve : public testing::TestWithParam<bool> {};

TEST_P(VideoCarve, EveryFileAtItsOffsetWithItsSizeAndName) {
    const bool randomBackground = GetParam();
    // Back to back on 4 KiB boundaries, with some background between the files.
    LaidImage laid({.randomBackground = randomBackground, .seed = 11});
    std::map<std::uint64_t, std::pair<Placed, std::uint64_t>> expected;  // offset -> file, size
    std::vector<std::uint64_t> offsets;
    for (const Placed& p : kPlaced) {
        const Bytes file = p.file == "open.mp4" ? OpenEndedMp4() : Sample(p.file);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("video samples missing (tests/fixtures/gen/video_samples.sh)");
        const std::uint64_t offset = laid.Lay(file);
        expected[offset] = {p, static_cast<std::uint64_t>(static_cast<std::int64_t>(file.size()) + p.sizeDelta)};
        offsets.push_back(offset);
    }
    laid.EndWithZeros();
    const Bytes& image = laid.bytes;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        auto& [p, size] = expected[offsets[i]];
        if (p.untilNext || (p.untilNextOnNoise && randomBackground)) size = offsets[i + 1] - offsets[i];
    }

    CarveSession session(MemoryDevice(image));
    ASSERT_TRUE(session.Run(RequestFor({"mp4", "avi", "mkv", "mpg", "ts", "flv", "asf", "mxf", "rm"}, 4096)).ok());
    std::map<std::uint64_t, CarvedFile> found;
    for (const CarvedFile& f : session.Files()) found[f.key] = f;
    for (const auto& [offset, entry] : expected) {
        const auto& [p, size] = entry;
        const auto it = found.find(offset);
        ASSERT_NE(it, found.end()) << p.file;
        EXPECT_EQ(it->second.size, size) << p.file;
        const Bytes carved(image.begin() + static_cast<std::ptrdiff_t>(offset),
                           image.begin() + static_cast<std::ptrdiff_t>(offset + size));
        EXPECT_EQ(Sha256Hex(session.Read(it->second)), Sha256Hex(carved)) << p.file << ": read through the opener";
        if (p.approximate) {
            EXPECT_EQ(it->second.kind, 2) << p.file;
            EXPECT_NE(it->second.hints & engine::index::EntryHint::kApproximateEnd, 0) << p.file;
        }
        const std::string name = Narrow(it->second.name);
        EXPECT_EQ(Extension(name), p.extension) << p.file << ": " << name;
        if (p.name == "VID_" || p.name == "REC_") {
            EXPECT_EQ(name.substr(0, 4), p.name) << p.file << ": " << name;
        } else if (!p.name.empty()) {
            EXPECT_EQ(name, p.name) << p.file;
        }
    }
    EXPECT_EQ(found.size(), expected.size());
}

INSTANTIATE_TEST_SUITE_P(Backgrounds, VideoCarve, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Random" : "Zero"; });

TEST(VideoCarveNoise, SixtyFourMiBOfSeededRandomDataGiveNothing) {
    CarveSession session(MemoryDevice(NoiseBytes(64ull << 20, 2027)));
    ASSERT_TRUE(session.Run(RequestFor({"mp4", "avi", "mkv", "mpg", "ts", "flv", "asf", "mxf", "rm"}, 512)).ok());
    for (const CarvedFile& f : session.Files()) {
        ADD_FAILURE() << Narrow(f.name) << " at " << f.key << ", " << f.size << " bytes";
    }
}

}  // namespace
}  // namespace velmora::test::carve
