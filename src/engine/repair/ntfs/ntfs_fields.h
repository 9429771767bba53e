#pragma once
// The value texts of the two NTFS boot-sector fields that are not plain numbers.
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::engine::repair {

// Sectors-per-cluster byte: "8", or "247 (2^9)" for the shift form from 240 on.
[[nodiscard]] std::wstring NtfsClusterSizeText(std::uint8_t value);
// The record-size byte at `offset` of `sector` (clusters when positive, 2^-v bytes when negative).
[[nodiscard]] std::wstring NtfsRecordSizeText(const std::vector<std::uint8_t>& sector, std::uint32_t offset);

}  // namespace velmora::engine::repair
