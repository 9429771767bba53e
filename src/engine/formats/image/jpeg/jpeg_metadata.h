#pragma once
// JPEG metadata segments that move where a file ends: the XMP packet of a motion photo (media
// items stored after the picture, or an older video offset from the end of the file) and the
// multi-picture index (APP2 "MPF": further pictures after the first). Malformed segments leave
// the results empty; they never reject a file.
#include <cstdint>
#include <vector>

namespace velmora::engine::formats::image {

struct MotionItem {
    char kind = '?';  // 'v' video, 'j' JPEG picture, '?' anything else
    std::uint64_t length = 0;
    std::uint64_t padding = 0;
};
inline constexpr std::size_t kMaxMotionItems = 16;

struct JpegXmpInfo {
    std::vector<MotionItem> items;  // in document order; item 0 is the primary picture
    std::uint64_t microVideoOffset = 0;  // distance from the file's end to a video, 0 none
};

struct JpegMpfInfo {
    std::vector<std::uint64_t> starts;  // positions of the further pictures in the file
    std::uint64_t end = 0;              // largest end of a further picture, 0 none
};

[[nodiscard]] JpegXmpInfo ParseJpegXmp(const std::uint8_t* packet, std::uint64_t length);
// `bytes` begins at the index's TIFF header, which lies at `tiffPosition` in the file; an end
// beyond `maximumSize` abandons the whole index.
[[nodiscard]] JpegMpfInfo ParseJpegMpf(const std::uint8_t* bytes, std::uint64_t length, std::uint64_t tiffPosition,
                                       std::uint64_t maximumSize);

}  // namespace velmora::engine::formats::image
