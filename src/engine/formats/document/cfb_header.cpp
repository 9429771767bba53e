/*
 * Decodes the fixed header of a compound file into a CfbHeader, giving up at the first field that
 * breaks a rule. Order matters: the sector size and FAT size are settled first, because
 * RegularSector judges the later sector numbers against fatEntries.
 */
#include "engine/formats/document/cfb_header.h"

namespace velmora::engine::formats::cfb {
namespace {
constexpr std::uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr std::uint64_t kFatBytesLimit = 0x4000000;
}  // namespace

std::optional<CfbHeader> ParseCfbHeader(ByteView h) {
    // The last DIFAT slot ends at 76 + 4 * 109 = 512, so this one test covers the reads below.
    if (h.length < 512) return std::nullopt;
    for (int i = 0; i < 8; ++i) {
        if (h.data[i] != kSignature[i]) return std::nullopt;
    }
    for (int i = 8; i < 24; ++i) {
        if (h.data[i] != 0) return std::nullopt;
    }
    CfbHeader c;
    c.minorVersion3E = h.LoadU16Le(24) == 0x003E;
    const std::uint32_t major = h.LoadU16Le(26);
    const std::uint32_t shift = h.LoadU16Le(30);
    if (!((major == 3 && shift == 9) || (major == 4 && shift == 12))) return std::nullopt;
    if (h.LoadU16Le(28) != 0xFFFE || h.LoadU16Le(32) != 6) return std::nullopt;
    for (int i = 34; i < 40; ++i) {
        if (h.data[i] != 0) return std::nullopt;
    }
    if (major == 3 && h.LoadU32Le(40) != 0) return std::nullopt;
    c.sectorSize = 1u << shift;
    // The header takes up a whole sector, so with 4096-byte sectors sector 0 starts at offset
    // 4096.
    c.headerArea = c.sectorSize;
    c.entriesPerSector = c.sectorSize / 4;
    c.fatSectors = h.LoadU32Le(44);
    // The product is formed in 64 bits, since a large count would wrap in 32 and slip under the
    // limit.
    if (c.fatSectors == 0 || std::uint64_t{c.fatSectors} * c.sectorSize > kFatBytesLimit) return std::nullopt;
    c.fatEntries = std::uint64_t{c.entriesPerSector} * c.fatSectors;
    c.firstDirectory = h.LoadU32Le(48);
    if (!c.RegularSector(c.firstDirectory) || h.LoadU32Le(56) != 4096) return std::nullopt;
    const std::uint32_t firstMiniFat = h.LoadU32Le(60);
    const std::uint32_t miniFatSectors = h.LoadU32Le(64);
    const bool miniFat = c.RegularSector(firstMiniFat) && miniFatSectors >= 1 && miniFatSectors <= c.fatEntries;
    // Start and count must agree: either a regular sector with a plausible count, or an end marker
    // with zero.
    if (!miniFat && !(firstMiniFat >= kEndOfChain && miniFatSectors == 0)) return std::nullopt;
    c.firstMiniFat = miniFat ? firstMiniFat : kEndOfChain;
    c.miniFatSectors = miniFat ? miniFatSectors : 0;
    c.firstDifat = h.LoadU32Le(68);
    c.difatSectors = h.LoadU32Le(72);
    if (c.difatSectors == 0 ? c.firstDifat < kEndOfChain
                            : (!c.RegularSector(c.firstDifat) || c.difatSectors > c.fatEntries)) {
        return std::nullopt;
    }
    for (std::size_t k = 0; k < kHeaderDifat; ++k) {
        c.difat[k] = h.LoadU32Le(76 + 4 * k);
        // Slots past the last FAT sector must be marked free.
        if (k < c.fatSectors ? !c.RegularSector(c.difat[k]) : c.difat[k] != kFreeSector) return std::nullopt;
    }
    // The DIFAT sectors must hold every FAT sector past the header's 109, and no more than needed.
    const std::uint64_t perDifat = c.entriesPerSector - 1;
    // One entry per DIFAT sector is not counted as a FAT slot, so a 512-byte sector names 127: 236
    // FAT sectors fit with one DIFAT sector, 237 need two.
    if (perDifat * c.difatSectors + kHeaderDifat < c.fatSectors) return std::nullopt;
    if (c.fatSectors < 110 ? c.difatSectors != 0 : perDifat * c.difatSectors < c.fatSectors - kHeaderDifat) {
        return std::nullopt;
    }
    return c;
}

}  // namespace velmora::engine::formats::cfb
