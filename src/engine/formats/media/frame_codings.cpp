#include "engine/formats/media/frame_codings.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace velmora::engine::formats::media {
namespace {

// Motion JPEG under the names of its makers and of the cameras and capture cards that write it,
// JPEG-LS, PNG: each frame a picture of its own.
constexpr std::string_view kPictureCompressions[] = {
    "MJPG", "AVRN", "AVDJ", "LJPG", "JPGL", "DMB1", "JPEG", "MJPA", "MJPB", "IJPG", "SJPG", "AVI1",
    "CJPG", "SLMJ", "MMJP", "ACDV", "MJLS", "MPNG", "PNG ", "PNG1"};

// Codings whose frames are no pictures: H.264, H.265, MPEG-4 Visual and its Microsoft forebears,
// Windows Media Video, VP8, VP9, AV1, H.263, Sorenson Spark, Theora, MPEG-1 and 2, DV, and bare
// pixels.
constexpr std::string_view kFrameCompressions[] = {
    "H264", "X264", "AVC1", "DAVC", "H265", "HEVC", "HVC1", "XVID", "DIVX", "DX50", "FMP4", "MP4V",
    "MP4S", "M4S2", "MP41", "MP42", "MP43", "DIV3", "DIV4", "WMV1", "WMV2", "WMV3", "WMVA", "WVC1",
    "WVP2", "VP80", "VP90", "AV01", "H263", "I263", "FLV1", "THEO", "MPG1", "MPG2", "DVSD", "DV25",
    "DV50", "CDVC", "I420", "YV12", "YUY2", "UYVY"};

template <std::size_t N>
bool Listed(const std::string_view (&list)[N], std::string_view name) {
    return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

}  // namespace

SampleCoding CompressionCoding(ByteView fourcc) {
    if (!fourcc.Fits(0, 4)) return SampleCoding::unknown;
    const std::uint32_t raw = fourcc.LoadU32Le(0);
    if (raw == 0 || raw == 3) return SampleCoding::other;
    char upper[4];
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<char>(fourcc.LoadU8(static_cast<std::uint64_t>(i)));
        upper[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    const std::string_view name(upper, 4);
    if (Listed(kPictureCompressions, name)) return SampleCoding::pictures;
    if (Listed(kFrameCompressions, name)) return SampleCoding::other;
    return SampleCoding::unknown;
}

}  // namespace velmora::engine::formats::media
