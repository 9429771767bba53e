#include "engine/formats/ogg_crc.h"

#include <array>

namespace velmora::engine::formats {
namespace {

const std::array<std::uint32_t, 256>& OggTable() {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t r = i << 24;
            for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) != 0 ? (r << 1) ^ 0x04C11DB7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    return table;
}

}  // namespace

std::uint32_t OggCrc32(std::uint32_t crc, const std::uint8_t* bytes, std::uint64_t count) {
    if (bytes == nullptr) return crc;
    const auto& table = OggTable();
    for (std::uint64_t i = 0; i < count; ++i) crc = (crc << 8) ^ table[(crc >> 24) ^ bytes[i]];
    return crc;
}

}  // namespace velmora::engine::formats
