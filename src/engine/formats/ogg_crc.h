#pragma once
#include <cstdint>

namespace velmora::engine::formats {

// The CRC-32 of Ogg pages: polynomial 0x04C11DB7 most significant bit first, no reflection, no
// final inversion. Continues `crc` over the bytes, so a page can be checked in pieces.
[[nodiscard]] std::uint32_t OggCrc32(std::uint32_t crc, const std::uint8_t* bytes, std::uint64_t count);

}  // namespace velmora::engine::formats
