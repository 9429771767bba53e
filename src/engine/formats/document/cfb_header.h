#pragma once
// The 512-byte header of a Compound File Binary file (OLE2 structured storage), decoded and
// checked; shared by the header check and the parser.
#include <array>
#include <cstdint>
#include <optional>

#include "engine/base/byte_view.h"

namespace velmora::engine::formats::cfb {

inline constexpr std::uint32_t kMaxRegularSector = 0xFFFFFFFA;  // this and above are markers
inline constexpr std::uint32_t kDifatSector = 0xFFFFFFFC;
inline constexpr std::uint32_t kFatSector = 0xFFFFFFFD;
inline constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
inline constexpr std::uint32_t kFreeSector = 0xFFFFFFFF;
inline constexpr std::size_t kHeaderDifat = 109;

struct CfbHeader {
    bool minorVersion3E = false;
    std::uint32_t sectorSize = 0;
    std::uint32_t headerArea = 0;       // bytes before sector 0
    std::uint32_t entriesPerSector = 0; // FAT entries in one sector
    std::uint32_t fatSectors = 0;
    std::uint64_t fatEntries = 0;       // sectors the FAT can describe
    std::uint32_t firstDirectory = 0;
    std::uint32_t firstMiniFat = kEndOfChain;  // kEndOfChain or above: no mini FAT
    std::uint32_t miniFatSectors = 0;
    std::uint32_t firstDifat = 0;
    std::uint32_t difatSectors = 0;
    std::array<std::uint32_t, kHeaderDifat> difat = {};

    // A FAT entry that names a sector the FAT describes, or one of the markers from DIFAT up.
    [[nodiscard]] bool ValidEntry(std::uint32_t entry) const { return entry < fatEntries || entry >= kDifatSector; }
    [[nodiscard]] bool RegularSector(std::uint32_t s) const { return s < fatEntries && s < kMaxRegularSector; }
};

// The header's fields when every requirement holds; empty otherwise.
[[nodiscard]] std::optional<CfbHeader> ParseCfbHeader(ByteView header);

}  // namespace velmora::engine::formats::cfb
