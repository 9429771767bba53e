#include "engine/formats/ogg_crc.h"

#include <array>

namespace velmora::engine::formats {
namespace {

// Entry i of table k is the byte i followed by 32 + 8 * k zero bits, reduced: eight bytes fold
// into the register with eight independent lookups instead of a chain of eight.
using OggTables = std::array<std::array<std::uint32_t, 256>, 8>;

const OggTables& Tables() {
    static const OggTables tables = [] {
        OggTables t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t r = i << 24;
            for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) != 0 ? (r << 1) ^ 0x04C11DB7u : r << 1;
            t[0][i] = r;
        }
        for (std::size_t k = 1; k < t.size(); ++k) {
            for (std::uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
        }
        return t;
    }();
    return tables;
}

}  // namespace

std::uint32_t OggCrc32(std::uint32_t crc, const std::uint8_t* bytes, std::uint64_t count) {
    if (bytes == nullptr) return crc;
    const OggTables& t = Tables();
    std::uint64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const std::uint8_t* b = bytes + i;
        const std::uint32_t c = crc ^ ((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                       (std::uint32_t{b[2]} << 8) | b[3]);
        crc = t[7][c >> 24] ^ t[6][(c >> 16) & 0xFF] ^ t[5][(c >> 8) & 0xFF] ^ t[4][c & 0xFF] ^ t[3][b[4]] ^
              t[2][b[5]] ^ t[1][b[6]] ^ t[0][b[7]];
    }
    for (; i < count; ++i) crc = (crc << 8) ^ t[0][(crc >> 24) ^ bytes[i]];
    return crc;
}

}  // namespace velmora::engine::formats
