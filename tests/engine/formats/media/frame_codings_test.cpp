// What a video's frames are by the compression its BITMAPINFOHEADER names, whatever its case:
// Motion JPEG under its makers' and cameras' names and PNG are pictures; H.264, MPEG-4 Visual,
// Windows Media Video and bare pixels are no pictures; a name not known, or too few bytes, is
// not known.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/formats/media/frame_codings.h"

namespace velmora::engine::formats::media {
namespace frame_codings_test {

TEST(FrameCodings, TheCompressionTellsWhatTheFramesAre) {
    struct Case {
        std::string fourcc;
        SampleCoding coding;
    };
    const std::vector<Case> cases = {
        {"MJPG", SampleCoding::pictures},  {"mjpg", SampleCoding::pictures}, {"AVI1", SampleCoding::pictures},
        {"CJPG", SampleCoding::pictures},  {"MPNG", SampleCoding::pictures}, {"H264", SampleCoding::other},
        {"xvid", SampleCoding::other},     {"WMV2", SampleCoding::other},    {"VP80", SampleCoding::other},
        {std::string(4, '\0'), SampleCoding::other},                         {"ABCD", SampleCoding::unknown},
        {"MJP", SampleCoding::unknown},
    };
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> bytes(c.fourcc.begin(), c.fourcc.end());
        EXPECT_EQ(CompressionCoding(ByteView(bytes.data(), bytes.size())), c.coding) << c.fourcc;
    }
}

}  // namespace frame_codings_test
}  // namespace velmora::engine::formats::media
