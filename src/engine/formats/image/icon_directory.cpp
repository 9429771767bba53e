/*
 * Turns the table at the front of an icon or cursor file into entries with checked offsets, and
 * judges a single image by its first 16 bytes. The two functions share no state: the parser bounds
 * where the images lie but never reads them, so a caller fetches each image's head and passes it
 * to the second check.
 */
#include "engine/formats/image/icon_directory.h"

#include <algorithm>

#include "engine/base/byte_view.h"

namespace velmora::engine::formats::image {
namespace {

constexpr std::uint64_t kIconHeaderSize = 6;
constexpr std::uint64_t kEntrySize = 16;

// 0 passes here but not in a DIB header, so a directory may leave the depth open while the image
// itself must state it.
bool IsIconBitCount(std::uint32_t bits) {
    return bits == 0 || bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

bool IsDibBitCount(std::uint32_t bits) {
    return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

}  // namespace

bool ParseIconDirectory(const std::uint8_t* bytes, std::uint64_t length, IconDirectory& directory) {
    // Cleared first, so a reused object carries over no entries. After a false return it may hold
    // the entries read before the bad one.
    directory = IconDirectory{};
    const ByteView v(bytes, length);
    if (length < kIconHeaderSize || v.LoadU16Le(0) != 0) return false;
    const std::uint32_t type = v.LoadU16Le(2);
    const std::uint64_t count = v.LoadU16Le(4);
    if ((type != 1 && type != 2) || count == 0 || count > 255) return false;
    // One entry gives 6 + 16 = 22, the lowest offset an image may then have.
    const std::uint64_t directoryEnd = kIconHeaderSize + kEntrySize * count;
    if (!v.Fits(0, directoryEnd)) return false;
    directory.cursor = type == 2;
    directory.fileSize = directoryEnd;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t at = kIconHeaderSize + kEntrySize * i;
        const std::uint8_t reserved = v.LoadU8(at + 3);
        if (reserved != 0 && reserved != 255) return false;
        // Cursors keep their hotspot where icons keep planes and bit count.
        if (!directory.cursor && (v.LoadU16Le(at + 4) > 1 || !IsIconBitCount(v.LoadU16Le(at + 6)))) return false;
        IconEntry e;
        // The size is one byte, so 256 is stored as 0.
        e.width = v.LoadU8(at) == 0 ? 256 : v.LoadU8(at);
        e.height = v.LoadU8(at + 1) == 0 ? 256 : v.LoadU8(at + 1);
        e.imageSize = v.LoadU32Le(at + 8);
        e.imageOffset = v.LoadU32Le(at + 12);
        // Added in 64 bits: offset 22 with size 0xFFFFFFF0 would wrap to 6 in 32 bits and pass the
        // limit.
        const std::uint64_t end = std::uint64_t{e.imageOffset} + e.imageSize;
        if (e.imageSize == 0 || e.imageOffset < directoryEnd || e.imageOffset > kMaxIconFileSize ||
            end > kMaxIconFileSize) {
            return false;
        }
        directory.fileSize = std::max(directory.fileSize, end);
        directory.entries.push_back(e);
    }
    return true;
}

bool CheckIconImage(const std::uint8_t* bytes, std::uint64_t length) {
    const ByteView v(bytes, length);
    if (length < 16) return false;
    if (v.Matches(0, "\x89PNG\r\n\x1A\n")) return v.LoadU32Be(8) == 13 && v.Matches(12, "IHDR");
    const std::uint32_t header = v.LoadU32Le(0);
    // The sizes of the BITMAPINFOHEADER, V4 and V5 headers.
    if (header != 40 && header != 108 && header != 124) return false;
    const auto width = static_cast<std::int32_t>(v.LoadU32Le(4));
    // DIBs in icons store twice the image height: the colour rows and the mask rows.
    const auto height = static_cast<std::int32_t>(v.LoadU32Le(8));
    // A negative height marks rows stored top-down, so both signs pass; 8192 is twice the 4096
    // allowed for the width, because of the mask rows.
    return v.LoadU16Le(12) == 1 && IsDibBitCount(v.LoadU16Le(14)) && width >= 1 && width <= 4096 && height != 0 &&
           height >= -8192 && height <= 8192;
}

}  // namespace velmora::engine::formats::image
