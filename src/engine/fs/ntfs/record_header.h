#pragma once
// FILE records of the MFT: the update-sequence fixups that guard each 512-byte stride of a record,
// and the record header. Boot-sector repair uses both to judge $MFT and $MFTMirr records.
#include <cstdint>

namespace velmora::engine::fs::ntfs {

// ApplyFixups results. Applied and torn records are usable (the reader parses torn records; repair
// demands a clean one); the other two are not.
namespace FixupStatus {
inline constexpr std::uint8_t kApplied = 0;
inline constexpr std::uint8_t kTorn = 1;        // some stride's check value did not match
inline constexpr std::uint8_t kNoSignature = 2; // not "FILE"
inline constexpr std::uint8_t kMalformed = 3;
}  // namespace FixupStatus

[[nodiscard]] inline bool IsUsableFixupStatus(std::uint8_t status) {
    return status == FixupStatus::kApplied || status == FixupStatus::kTorn;
}

namespace RecordFlag {
inline constexpr std::uint16_t kInUse = 0x1;
inline constexpr std::uint16_t kDirectory = 0x2;
}  // namespace RecordFlag

struct MftRecordHeader {
    std::uint16_t sequence = 0;
    std::uint16_t linkCount = 0;
    std::uint16_t flags = 0;            // RecordFlag bits
    std::uint16_t firstAttributeOffset = 0;
    std::uint32_t usedSize = 0;         // already limited to the buffer length
    std::uint64_t baseReference = 0;    // 0 for a base record
    bool hasRecordNumber = false;
    std::uint32_t recordNumber = 0;     // valid only with hasRecordNumber
};

// Restores the last two bytes of every 512-byte stride (whatever the sector size) from the update
// sequence array, in place; every stride is restored even after a mismatch.
[[nodiscard]] std::uint8_t ApplyFixups(std::uint8_t* record, std::uint64_t length);

// The update-sequence array's place is sound for a record of `length` bytes: the count (u16 at 6)
// is length / 512 + 1 and the offset (u16 at 4) is at least 40, even, and leaves the array inside
// the first stride.
[[nodiscard]] bool HasSoundUpdateSequence(const std::uint8_t* record, std::uint64_t length);

// Reads the header; true when it is usable (first attribute at 40 or later on an 8-byte boundary,
// used size reaching past it).
[[nodiscard]] bool ParseRecordHeader(const std::uint8_t* record, std::uint64_t length, MftRecordHeader& header);

}  // namespace velmora::engine::fs::ntfs
