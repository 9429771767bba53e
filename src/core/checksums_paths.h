#pragma once
// The interchangeable ways of computing the two CRCs. Crc32 and Crc32c pick the fastest one the
// processor supports, once; tests and benchmarks call each way directly to prove they agree.
#include <array>
#include <cstdint>

namespace velmora::core::detail {

using SlicingTables = std::array<std::uint32_t, 2048>;

inline constexpr std::uint32_t kCrc32Polynomial = 0xEDB88320u;   // reflected 0x04C11DB7
inline constexpr std::uint32_t kCrc32cPolynomial = 0x82F63B78u;  // reflected 0x1EDC6F41

// Built on first use, once per process, read-only afterwards.
[[nodiscard]] const SlicingTables& Crc32Tables();
[[nodiscard]] const SlicingTables& Crc32cTables();

// Advances a raw CRC register (no inversions) over `length` bytes with slicing-by-8.
[[nodiscard]] std::uint32_t UpdateSlicing8(const SlicingTables& tables, std::uint32_t reg, const std::uint8_t* data,
                                           std::uint64_t length);

// Portable table paths, same contract as Crc32 / Crc32c.
[[nodiscard]] std::uint32_t Crc32ByTables(const void* data, std::uint64_t length, std::uint32_t previous);
[[nodiscard]] std::uint32_t Crc32cByTables(const void* data, std::uint64_t length, std::uint32_t previous);

// x86-64 paths. Call them only when the matching Cpu* check is true; on other processors the
// checks are false.
[[nodiscard]] bool CpuHasCarrylessMultiply();
[[nodiscard]] std::uint32_t Crc32ByCarrylessMultiply(const void* data, std::uint64_t length, std::uint32_t previous);
[[nodiscard]] bool CpuHasCrc32cInstruction();
[[nodiscard]] std::uint32_t Crc32cByInstruction(const void* data, std::uint64_t length, std::uint32_t previous);

}  // namespace velmora::core::detail
