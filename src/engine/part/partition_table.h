#pragma once
// A disk's partition layout as read (PartitionTable) and as edited for writing (a list of
// PartitionEntry), with the issues found in it. Shared by the reader, the layout checks, the
// table writer, the search and the pages.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/guid_text.h"
#include "engine/fs/fs_kind.h"

namespace velmora::engine::part {

enum class TableScheme : std::uint8_t {
    None = 0,
    WholeDisk = 1,  // sector 0 is a volume boot sector; no table
    Mbr = 2,
    Gpt = 3,
};

enum class PartStatus : std::uint8_t {
    Primary = 0,
    Logical = 1,
    Extended = 2,    // the container of logical partitions
    GptEntry = 3,    // an entry of a GPT
    NotWritten = 4,  // kept out of the table to be written; the reader never makes it
};

struct PartitionEntry {
    std::uint64_t start = 0;   // bytes
    std::uint64_t length = 0;  // bytes
    PartStatus status = PartStatus::Primary;
    std::uint8_t mbrType = 0;  // 0 for GPT entries
    GuidBytes typeGuid{};      // on-disk byte order; zero for MBR entries
    GuidBytes uniqueGuid{};
    std::wstring name;  // GPT partition name
    std::uint64_t gptAttributes = 0;
    bool active = false;  // MBR boot indicator
    fs::FsKind fsKind = fs::kFsUnknown;
    std::wstring label;
    std::uint32_t clusterSize = 0;

    bool operator==(const PartitionEntry&) const = default;
};

enum class IssueCode : std::uint8_t {
    overlap = 0,
    beyond_disk = 1,
    bad_signature = 2,
    bad_crc = 3,
    primary_backup_mismatch = 4,
    multiple_bootable = 5,
    extended_chain_loop = 6,
    misaligned = 7,
    fs_size_mismatch = 8,
    too_many_primaries = 9,
    no_room_for_ebr = 10,
};

inline constexpr std::int32_t kWholeTable = -1;

struct PartitionIssue {
    IssueCode code = IssueCode::overlap;
    std::int32_t index = kWholeTable;  // entry position, or -1 for the whole table

    bool operator==(const PartitionIssue&) const = default;
};

struct PartitionTable {
    TableScheme scheme = TableScheme::None;
    std::vector<PartitionEntry> entries;  // sorted by start
    std::vector<PartitionIssue> issues;   // in the order found; never one pair twice
    std::uint32_t diskSignature = 0;      // MBR
    GuidBytes diskGuid{};                 // GPT, on-disk byte order
    bool fromBackupGpt = false;           // entries taken from the backup GPT header

    bool operator==(const PartitionTable&) const = default;
};

// "engine.part.issue." + the code's name; any value beyond 10 gives the key of 10.
[[nodiscard]] const char* IssueKey(IssueCode code);

// A power of two from 512 to 65536.
[[nodiscard]] constexpr bool IsValidSectorSize(std::uint64_t size) {
    return size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
}

// a + b, or the largest value when the sum does not fit.
[[nodiscard]] constexpr std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
    return b > ~std::uint64_t{0} - a ? ~std::uint64_t{0} : a + b;
}

// a × b, or the largest value when the product does not fit.
[[nodiscard]] constexpr std::uint64_t SaturatingMul(std::uint64_t a, std::uint64_t b) {
    return a != 0 && b > ~std::uint64_t{0} / a ? ~std::uint64_t{0} : a * b;
}

// `value` rounded up to a multiple of `unit`; unchanged when it is on one already, or when the
// rounding would pass the largest value.
[[nodiscard]] constexpr std::uint64_t RoundUpTo(std::uint64_t value, std::uint64_t unit) {
    const std::uint64_t rest = value % unit;
    if (rest == 0 || value > ~std::uint64_t{0} - (unit - rest)) return value;
    return value + (unit - rest);
}

// The byte after the entry, saturating.
[[nodiscard]] constexpr std::uint64_t EndOf(const PartitionEntry& entry) {
    return SaturatingAdd(entry.start, entry.length);
}

[[nodiscard]] constexpr bool IsExtendedType(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

}  // namespace velmora::engine::part
