#pragma once
// The on-disk structures of the VHDX format (headers, region table, metadata table and items,
// BAT entries), decoded field by field. All numbers are little-endian; GUIDs are compared as
// their 16 bytes on disk.
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velmora::engine::io::vdisk {

using GuidBytes16 = std::array<std::uint8_t, 16>;

inline constexpr std::uint64_t kVhdxHeader1Offset = 0x10000;
inline constexpr std::uint64_t kVhdxHeader2Offset = 0x20000;
inline constexpr std::uint64_t kVhdxHeaderBytes = 4096;
inline constexpr std::uint64_t kVhdxRegionTable1Offset = 0x30000;
inline constexpr std::uint64_t kVhdxRegionTable2Offset = 0x40000;
inline constexpr std::uint64_t kVhdxRegionTableBytes = 65536;
inline constexpr std::uint64_t kVhdxMiB = 1048576;
inline constexpr std::uint64_t kVhdxMaxMetadataRegion = 64 * kVhdxMiB;
inline constexpr std::uint64_t kVhdxMaxBatEntries = 0x800000;
inline constexpr std::uint64_t kVhdxSectorsPerChunk = std::uint64_t{1} << 23;
inline constexpr std::uint64_t kVhdxChunkBitmapBytes = kVhdxMiB;  // 2^23 bits

// Payload block states (low 3 bits of a BAT entry).
inline constexpr std::uint8_t kBlockNotPresent = 0;
inline constexpr std::uint8_t kBlockUndefined = 1;
inline constexpr std::uint8_t kBlockZero = 2;
inline constexpr std::uint8_t kBlockUnmapped = 3;
inline constexpr std::uint8_t kBlockFullyPresent = 6;
inline constexpr std::uint8_t kBlockPartiallyPresent = 7;

[[nodiscard]] inline std::uint8_t BatState(std::uint64_t entry) { return static_cast<std::uint8_t>(entry & 7); }
[[nodiscard]] inline std::uint64_t BatFileOffset(std::uint64_t entry) { return entry & ~std::uint64_t{0xFFFFF}; }

// The fixed GUIDs of the format, parsed from their text once per process.
struct VhdxGuids {
    GuidBytes16 batRegion{};
    GuidBytes16 metadataRegion{};
    GuidBytes16 fileParameters{};
    GuidBytes16 virtualDiskSize{};
    GuidBytes16 page83Data{};
    GuidBytes16 logicalSectorSize{};
    GuidBytes16 physicalSectorSize{};
    GuidBytes16 parentLocator{};
    GuidBytes16 parentLocatorType{};
};
[[nodiscard]] const VhdxGuids& KnownVhdxGuids();

struct VhdxHeader {
    std::uint64_t sequenceNumber = 0;
    GuidBytes16 fileWriteGuid{};
    GuidBytes16 dataWriteGuid{};
    GuidBytes16 logGuid{};
    std::uint16_t logVersion = 0;
    std::uint16_t version = 0;
    std::uint32_t logLength = 0;
    std::uint64_t logOffset = 0;
};

struct VhdxRegion {
    GuidBytes16 guid{};
    std::uint64_t fileOffset = 0;
    std::uint32_t length = 0;
    bool required = false;
};

struct VhdxMetadata {
    std::uint32_t blockSize = 0;
    bool leaveBlockAllocated = false;
    bool hasParent = false;
    std::uint64_t virtualDiskSize = 0;
    std::uint32_t logicalSectorSize = 0;
    std::uint32_t physicalSectorSize = 0;
    GuidBytes16 page83Data{};
    bool parentLocatorPresent = false;
    std::vector<std::pair<std::wstring, std::wstring>> locatorPairs;
};

// Clears out; true only for a "head" signature, a matching CRC-32C and version 1.
[[nodiscard]] bool ParseVhdxHeader(const std::uint8_t* bytes, std::uint64_t length, VhdxHeader& out);

// Empties out; false on a wrong signature or CRC-32C, more than 2047 entries, an entry whose
// offset or length is not a whole number of MiB (offset at least 1 MiB, length not 0), or a GUID
// that repeats.
[[nodiscard]] bool ParseVhdxRegionTable(const std::uint8_t* bytes, std::uint64_t length,
                                        std::vector<VhdxRegion>& out);

// Clears out. On false `failureCode` is 7 (corrupt) or 6 (unsupported: a required item of an
// unknown kind, a parent locator of another type or shorter than 20 bytes).
[[nodiscard]] bool ParseVhdxMetadata(const std::uint8_t* region, std::uint64_t length, VhdxMetadata& out,
                                     std::uint8_t& failureCode);

// The value of the first pair whose key equals `key` exactly; empty when there is none.
[[nodiscard]] std::wstring LocatorValue(const VhdxMetadata& metadata, std::wstring_view key);

}  // namespace velmora::engine::io::vdisk
