#pragma once
// The on-disk pieces of a new table: MBR slots with their CHS addresses, GPT headers, the type
// bytes and type GUIDs chosen by file-system kind, and new random identifiers.
#include <cstdint>
#include <set>
#include <vector>

#include "engine/part/partition_table.h"

namespace velmora::engine::part {

// A cylinder of the 255-head, 63-sector geometry that MBR CHS addresses use.
inline constexpr std::uint64_t kChsSectorsPerCylinder = 255 * 63;

// One 16-byte MBR slot: boot flag, CHS of `chsBase`, type, CHS of the last sector, LBA, count.
// CHS uses 255 heads and 63 sectors per track; from cylinder 1024 on it reads FE FF FF.
void EncodeMbrEntry(std::uint8_t* slot, bool active, std::uint8_t type, std::uint32_t lbaField, std::uint32_t count,
                    std::uint64_t chsBase);

// One sector holding a GPT header with 128 entries of 128 bytes and its header CRC.
[[nodiscard]] std::vector<std::uint8_t> BuildGptHeader(std::uint32_t sectorSize, std::uint64_t firstUsableLba,
                                                       std::uint64_t lastUsableLba, const GuidBytes& diskGuid,
                                                       std::uint32_t arrayCrc, std::uint64_t myLba,
                                                       std::uint64_t otherLba, std::uint64_t arrayLba);

// The entry's own type byte unless it is empty, extended or protective; else one for its kind.
[[nodiscard]] std::uint8_t MbrTypeForEntry(const PartitionEntry& entry);

// The GPT partition type of a file-system kind (Microsoft basic data for the Windows kinds and
// for unknown ones).
[[nodiscard]] GuidBytes GptTypeForKind(fs::FsKind kind);

// A version-4 GUID from the system's random source; when that fails, a time counter and a
// process-wide sequence number, so that two draws never repeat.
[[nodiscard]] GuidBytes NewRandomGuid();

// A new GUID that is not all zero and not in `used`; it joins `used`.
[[nodiscard]] GuidBytes NewUniqueGuid(std::set<GuidBytes>& used);

// A new MBR disk signature, never 0.
[[nodiscard]] std::uint32_t NewDiskSignature();

[[nodiscard]] bool IsZeroGuid(const GuidBytes& guid);

}  // namespace velmora::engine::part
