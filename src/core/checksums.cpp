#include "core/checksums.h"

namespace velmora::core {
namespace {

// Bit-wise placeholder, replaced by the slicing-by-8 tables.
std::uint32_t Reflected(const void* data, std::uint64_t length, std::uint32_t previous, std::uint32_t poly) {
    if (length == 0) return previous;
    std::uint32_t c = ~previous;
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::uint64_t i = 0; i < length; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? poly : 0);
    }
    return ~c;
}

}  // namespace

std::uint32_t Crc32(const void* data, std::uint64_t length, std::uint32_t previous) {
    return Reflected(data, length, previous, 0xEDB88320u);
}

std::uint32_t Crc32c(const void* data, std::uint64_t length, std::uint32_t previous) {
    return Reflected(data, length, previous, 0x82F63B78u);
}

std::uint32_t ExfatBootChecksum(const std::uint8_t* sectors, std::uint32_t bytesPerSector) {
    std::uint32_t sum = 0;
    const std::uint64_t total = 11ull * bytesPerSector;
    for (std::uint64_t i = 0; i < total; ++i) {
        if (i == 106 || i == 107 || i == 112) continue;
        sum = ((sum >> 1) | (sum << 31)) + sectors[i];
    }
    return sum;
}

}  // namespace velmora::core
