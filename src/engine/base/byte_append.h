/*
 * Appends integers to the end of a byte vector, lowest byte first, taking each byte by a shift so
 * that the result does not depend on the host's byte order.
 */
#pragma once
// Little-endian appends for files this program writes (session files, image maps).
#include <cstdint>
#include <vector>

namespace velmora::engine {

inline void AppendU8(std::vector<std::uint8_t>& out, std::uint8_t value) { out.push_back(value); }
inline void AppendU16Le(std::vector<std::uint8_t>& out, std::uint16_t value) {
    for (int i = 0; i < 2; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
inline void AppendU32Le(std::vector<std::uint8_t>& out, std::uint32_t value) {
    // 0x11223344 is appended as 44 33 22 11.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
inline void AppendU64Le(std::vector<std::uint8_t>& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace velmora::engine
