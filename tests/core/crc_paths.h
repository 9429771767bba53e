#pragma once
// Every way of computing CRC-32 and CRC-32C, so that one table of cases runs over each of them,
// and a bit-at-a-time reference that shares nothing with the code under test.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/checksums.h"
#include "core/checksums_paths.h"

namespace velmora::test {

enum class CrcKind { crc32, crc32c };

struct CrcPath {
    std::string name;
    CrcKind kind;
    std::uint32_t (*compute)(const void*, std::uint64_t, std::uint32_t);
    bool (*available)();
};

inline bool Always() { return true; }

inline std::vector<CrcPath> AllCrcPaths() {
    using namespace velmora::core;
    return {
        {"Crc32", CrcKind::crc32, [](const void* d, std::uint64_t n, std::uint32_t p) { return Crc32(d, n, p); },
         &Always},
        {"Crc32ByTables", CrcKind::crc32, &detail::Crc32ByTables, &Always},
        {"Crc32ByCarrylessMultiply", CrcKind::crc32, &detail::Crc32ByCarrylessMultiply,
         &detail::CpuHasCarrylessMultiply},
        {"Crc32c", CrcKind::crc32c, [](const void* d, std::uint64_t n, std::uint32_t p) { return Crc32c(d, n, p); },
         &Always},
        {"Crc32cByTables", CrcKind::crc32c, &detail::Crc32cByTables, &Always},
        {"Crc32cByInstruction", CrcKind::crc32c, &detail::Crc32cByInstruction, &detail::CpuHasCrc32cInstruction},
    };
}

inline std::ostream& operator<<(std::ostream& out, const CrcPath& path) { return out << path.name; }

inline std::uint32_t ReflectedPolynomial(CrcKind kind) {
    return kind == CrcKind::crc32 ? 0xEDB88320u : 0x82F63B78u;
}

// The raw register advanced one bit at a time.
inline std::uint32_t BitwiseRegister(std::uint32_t poly, std::uint32_t reg, const std::uint8_t* data,
                                     std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        reg ^= data[i];
        for (int bit = 0; bit < 8; ++bit) reg = (reg & 1u) != 0 ? (reg >> 1) ^ poly : reg >> 1;
    }
    return reg;
}

inline std::uint32_t BitwiseCrc(CrcKind kind, const std::uint8_t* data, std::size_t length, std::uint32_t previous) {
    return ~BitwiseRegister(ReflectedPolynomial(kind), ~previous, data, length);
}

}  // namespace velmora::test
