#pragma once
// One GPT header as read from a disk, with its partition entry array.
#include <cstdint>
#include <vector>

#include "engine/base/guid_text.h"
#include "engine/io/block_device.h"

namespace velmora::engine::part {

// The entry array this program writes: 128 entries of 128 bytes.
inline constexpr std::uint64_t kGptArrayBytes = 16384;
inline constexpr std::uint32_t kGptEntryBytes = 128;
inline constexpr std::uint32_t kGptWrittenEntries = 128;

// kGptArrayBytes in whole sectors.
[[nodiscard]] constexpr std::uint64_t GptArraySectors(std::uint32_t sectorSize) {
    return (kGptArrayBytes + sectorSize - 1) / sectorSize;
}

enum class GptHeaderState : std::uint8_t {
    Absent = 0,   // no "EFI PART", or the position lies beyond the device
    Damaged = 1,  // present but unreadable, malformed or failing a check
    Valid = 2,
};

struct GptHeaderInfo {
    GptHeaderState state = GptHeaderState::Absent;
    std::uint64_t myLba = 0;
    std::uint64_t alternateLba = 0;
    std::uint64_t firstUsableLba = 0;
    std::uint64_t lastUsableLba = 0;
    std::uint64_t entriesLba = 0;
    GuidBytes diskGuid{};
    std::uint32_t entryCount = 0;
    std::uint32_t entrySize = 0;
    std::uint32_t entriesCrc = 0;
    bool entriesCrcOk = false;
    std::vector<std::uint8_t> entries;  // the partition entry array as read

    [[nodiscard]] bool Valid() const { return state == GptHeaderState::Valid; }
    // Valid, with an entry array that read cleanly and matches its CRC.
    [[nodiscard]] bool Sound() const { return Valid() && entriesCrcOk; }
};

// The header at `lba`; its entry array is read only when the header is valid.
[[nodiscard]] GptHeaderInfo ReadGptHeader(io::BlockDevice& device, std::uint64_t lba, std::uint32_t sectorSize);

// The backup header: where a valid primary says (its AlternateLBA), else the last sector.
[[nodiscard]] GptHeaderInfo ReadBackupGptHeader(io::BlockDevice& device, const GptHeaderInfo& primary,
                                                std::uint32_t sectorSize);

}  // namespace velmora::engine::part
