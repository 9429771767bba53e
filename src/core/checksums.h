#pragma once
// CRC-32 (zlib, ISO-HDLC), CRC-32C (Castagnoli), Adler-32 and the exFAT boot-region checksum.
#include <array>
#include <cstddef>
#include <cstdint>

namespace velmora::core {

// `previous` is the finished CRC of the bytes before (0 to start); chaining equals one call.
// A length of 0 returns `previous` unchanged. The data needs no alignment.
[[nodiscard]] std::uint32_t Crc32(const void* data, std::uint64_t length, std::uint32_t previous = 0);
[[nodiscard]] std::uint32_t Crc32c(const void* data, std::uint64_t length, std::uint32_t previous = 0);

// Adler-32 (RFC 1950, the checksum of zlib streams); `previous` is that of the bytes before (1 to
// start).
[[nodiscard]] std::uint32_t Adler32(const void* data, std::uint64_t length, std::uint32_t previous = 1);

// The eight slicing-by-8 tables of a reflected polynomial, table k at entries [256k, 256k + 256):
// table 0 is the ordinary byte table, table k advances table k-1 by one more zero byte.
[[nodiscard]] std::array<std::uint32_t, 2048> Crc32TableSlicing8(std::uint32_t reflectedPolynomial);

// The exFAT checksum over the first 11 sectors of a boot region, skipping VolumeFlags (bytes
// 106, 107) and PercentInUse (112). The caller compares it with the values of sector 12.
[[nodiscard]] std::uint32_t ExfatBootChecksum(const std::uint8_t* sectors, std::uint32_t bytesPerSector);

}  // namespace velmora::core
