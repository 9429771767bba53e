#pragma once
// exFAT directory entry sets: a File entry (0x85, deleted 0x05), a Stream Extension entry (0xC0)
// and the File Name entries (0xC1) that carry the name, 15 UTF-16 units each, followed by any
// further benign secondary entries the set counts.
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::engine::fs::exfat {

inline constexpr std::uint64_t kDirectoryEntryBytes = 32;
// A set holds at most 1 + 18 entries (SecondaryCount 2..18).
inline constexpr std::uint64_t kMaxEntriesPerSet = 19;

enum class EntrySetStatus : std::uint8_t {
    NotFileSet = 0,  // the first entry is neither a File entry in use (0x85) nor a deleted one (0x05)
    Broken = 1,      // a File entry whose set fails a check
    Ok = 2,
};

struct ExfatEntrySet {
    std::uint64_t entryCount = 0;  // SecondaryCount + 1
    std::uint8_t deleted = 0;      // the in-use bit (0x80) of the set's entry types is clear
    std::uint8_t checksumOk = 0;   // SetChecksum matched (else the NameHash vouched for the set)
    std::uint16_t attributes = 0;  // FileAttributes
    std::int64_t created = 0;      // FILETIME, 0 when invalid
    std::int64_t modified = 0;
    std::int64_t accessed = 0;
    std::uint8_t secondaryFlags = 0;  // GeneralSecondaryFlags: bit 0 AllocationPossible, bit 1 NoFatChain
    std::uint64_t validDataLength = 0;
    std::uint64_t dataLength = 0;
    std::uint32_t firstCluster = 0;
    std::uint16_t nameHash = 0;
    std::vector<std::uint16_t> nameUnits;  // as stored
    std::wstring name;                     // decoded; NUL units and unpaired surrogates become U+FFFD
};

inline constexpr std::uint8_t kFlagAllocationPossible = 0x01;
inline constexpr std::uint8_t kFlagNoFatChain = 0x02;

// `entries` holds `available` 32-byte directory entries. `upcase` is null, empty, or the full
// 65,536-entry up-case table; only with a table can a set whose SetChecksum fails be accepted,
// and then only when its NameHash matches. `out` is reset first and filled only on Ok.
[[nodiscard]] EntrySetStatus ParseExfatEntrySet(const std::uint8_t* entries, std::uint64_t available,
                                                const std::vector<std::uint16_t>* upcase, ExfatEntrySet& out);

// The Stream Extension NameHash of a name: each unit up-cased through the table, hashed low byte
// first. The table must hold 65,536 entries.
[[nodiscard]] std::uint16_t ExfatNameHash(const std::vector<std::uint16_t>& nameUnits,
                                          const std::vector<std::uint16_t>& upcase);

// The SetChecksum of `count` entries; in a deleted set each type byte counts with its in-use bit
// set again, as it was when the checksum was written.
[[nodiscard]] std::uint16_t ExfatSetChecksum(const std::uint8_t* entries, std::uint64_t count, bool deleted);

}  // namespace velmora::engine::fs::exfat
