#pragma once
// Icon and cursor files (ICO, CUR): a 6-byte header and 16-byte directory entries, each pointing
// at a PNG stream or a DIB (a bitmap without its file header). The furthest image end is where the
// file's images end; nothing in the file states its own length.
#include <cstdint>
#include <vector>

namespace velmora::engine::formats::image {

struct IconEntry {
    std::uint32_t width = 0;   // 1..256
    std::uint32_t height = 0;  // 1..256
    std::uint32_t imageSize = 0;
    std::uint32_t imageOffset = 0;
};

struct IconDirectory {
    bool cursor = false;
    std::vector<IconEntry> entries;
    std::uint64_t fileSize = 0;  // the largest image end, at least the directory itself
};

// Icons and cursors are small: no image may end past 16 MiB.
inline constexpr std::uint64_t kMaxIconFileSize = 16ull * 1024 * 1024;

// The header and every entry from `bytes`; false when they do not make a plausible directory.
[[nodiscard]] bool ParseIconDirectory(const std::uint8_t* bytes, std::uint64_t length, IconDirectory& directory);
// The first 16 bytes of one image: a PNG signature with its IHDR chunk, or a DIB header.
[[nodiscard]] bool CheckIconImage(const std::uint8_t* bytes, std::uint64_t length);

}  // namespace velmora::engine::formats::image
