/*
 * Checks the 32 bytes that open a 7z archive and hands back the fields that give its length,
 * filling a local copy first so that `out` stays untouched on failure.
 */
#include "engine/formats/archive/seven_zip/seven_zip_start_header.h"

#include "core/checksums.h"
#include "engine/base/byte_view.h"

namespace velmora::engine::formats {

bool CheckSevenZipStartHeader(const std::uint8_t* bytes, std::uint64_t available, std::uint64_t limit,
                              SevenZipStartHeader& out) {
    const ByteView h(bytes, available);
    if (!h.Fits(0, kSevenZipStartHeaderSize)) return false;
    if (!h.Matches(0, "7z\xBC\xAF\x27\x1C") || h.LoadU8(6) != 0 || h.LoadU8(7) > 9) return false;
    // The CRC at 8 covers bytes 12 to 31 alone, so signature and version are tested on their own.
    if (core::Crc32(bytes + 12, 20, 0) != h.LoadU32Le(8)) return false;
    SevenZipStartHeader header;
    header.nextHeaderOffset = h.LoadU64Le(12);
    header.nextHeaderSize = h.LoadU64Le(20);
    header.nextHeaderCrc = h.LoadU32Le(28);
    header.minorVersion = h.LoadU8(7);
    if (header.nextHeaderSize > kSevenZipMaxNextHeader) return false;
    if (header.nextHeaderSize == 0) {
        if (header.nextHeaderOffset != 0 || header.nextHeaderCrc != 0) return false;
    }
    // 32 + offset + size <= limit, taken apart so that no sum can wrap.
    if (limit < kSevenZipStartHeaderSize) return false;
    const std::uint64_t room = limit - kSevenZipStartHeaderSize;
    // With a limit of 100 the room is 68: an offset of 60 leaves at most 8 for the size.
    if (header.nextHeaderOffset > room || header.nextHeaderSize > room - header.nextHeaderOffset) return false;
    out = header;
    return true;
}

}  // namespace velmora::engine::formats
