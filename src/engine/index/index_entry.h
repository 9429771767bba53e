#pragma once
// The records of the file index: what a producer hands in (NewEntry), what the index stores
// (IndexEntry) and what a reader gets back (EntryInfo).
#include <cstdint>
#include <string>

namespace velmora::engine::index {

inline constexpr std::uint32_t kNoEntry = 0xFFFFFFFFu;
// Entry 0 is the nameless top folder; entry 1 the root folder of found files, shown under the
// index's root name.
inline constexpr std::uint32_t kTopEntry = 0;
inline constexpr std::uint32_t kRootEntry = 1;
// Entries stop being taken at this count; the indices above it are never used.
inline constexpr std::uint32_t kEntryLimit = 0xFFFFFFF0u;
inline constexpr std::uint8_t kNoOpener = 255;
// Longest stored name in UTF-16 units.
inline constexpr std::uint32_t kMaxNameUnits = 65535;

namespace EntryState {
inline constexpr std::uint8_t kLive = 0;
inline constexpr std::uint8_t kDeleted = 1;
inline constexpr std::uint8_t kOrphan = 2;  // placed under the root: its folder was not found
inline constexpr std::uint8_t kCarved = 3;
}  // namespace EntryState

// Kind of a file: for imported files the reader's verdict (0 not assessed, 1 recoverable,
// 2 partly overwritten or, for a live file, not served whole, 3 overwritten; live files are 1 or
// 2); for carved files below 2 when carving had no doubt about the data.
namespace EntryKind {
inline constexpr std::uint8_t kUnknown = 0;
inline constexpr std::uint8_t kIntact = 1;
inline constexpr std::uint8_t kPartial = 2;
inline constexpr std::uint8_t kOverwritten = 3;
}  // namespace EntryKind

namespace EntryHint {
inline constexpr std::uint16_t kFirstCharReplaced = 0x0001;
inline constexpr std::uint16_t kUncertainParent = 0x0002;
inline constexpr std::uint16_t kRawCompressed = 0x0004;
inline constexpr std::uint16_t kEncrypted = 0x0008;
inline constexpr std::uint16_t kStream = 0x0010;
inline constexpr std::uint16_t kPartialStructure = 0x0020;
inline constexpr std::uint16_t kProtectedByFormat = 0x0040;
inline constexpr std::uint16_t kApproximateEnd = 0x0080;
inline constexpr std::uint16_t kUnverifiedEnd = 0x0100;
inline constexpr std::uint16_t kReassembled = 0x0200;
inline constexpr std::uint16_t kNameOnly = 0x0400;
// The size reaches past the last stored data, and nothing tells a file ending in zeros the disk
// does not store from a damaged size: the file may be longer than what is served.
inline constexpr std::uint16_t kMayBeShort = 0x0800;
// A carved file inside which another was found whole where it only passed over its bytes: its
// format may hold such a file, but it may as well have been cut short there.
inline constexpr std::uint16_t kMayBeCut = 0x1000;
}  // namespace EntryHint

// Flags byte: bit 0 folder, bits 1-2 state, bits 3-4 kind; bits 5-7 are always 0.
[[nodiscard]] constexpr std::uint8_t PackEntryFlags(bool folder, std::uint8_t state, std::uint8_t kind) {
    return static_cast<std::uint8_t>((folder ? 1 : 0) | (state & 3) << 1 | (kind & 3) << 3);
}

struct IndexEntry {
    std::uint64_t size = 0;
    std::uint64_t modified = 0;  // FILETIME, 0 = unknown
    std::uint64_t created = 0;
    std::uint64_t key = 0;  // handed to the entry's opener (a reader's FileId, a carved file's offset)
    std::uint32_t parent = kNoEntry;
    std::uint32_t nameRef = 0;  // pool chunk << 20 | offset in the chunk
    std::uint16_t nameLength = 0;
    std::uint16_t formatId = 0;
    std::uint8_t openerId = kNoOpener;
    std::uint8_t flags = 0;
    std::uint32_t attributes = 0;
    std::uint16_t hintFlags = 0;
    std::uint8_t categoryHint = 0;

    [[nodiscard]] bool IsFolder() const { return (flags & 1) != 0; }
    [[nodiscard]] std::uint8_t State() const { return (flags >> 1) & 3; }
    [[nodiscard]] std::uint8_t Kind() const { return (flags >> 3) & 3; }
    [[nodiscard]] bool IsCarvedFile() const { return !IsFolder() && State() == EntryState::kCarved; }
};

struct NewEntry {
    std::uint32_t parent = kRootEntry;
    std::wstring name;
    std::uint8_t folder = 0;
    std::uint8_t state = EntryState::kLive;
    std::uint8_t kind = EntryKind::kUnknown;
    std::uint64_t size = 0;
    std::uint64_t modified = 0;
    std::uint64_t created = 0;
    std::uint16_t formatId = 0;
    std::uint8_t openerId = kNoOpener;
    std::uint64_t key = 0;
    std::uint32_t attributes = 0;
    std::uint16_t hintFlags = 0;
    std::uint8_t categoryHint = 0;
};

struct EntryInfo {
    std::uint32_t index = kNoEntry;  // kNoEntry: no such entry (every field then empty)
    std::uint32_t parent = kNoEntry;
    std::wstring name;
    std::uint8_t folder = 0;
    std::uint8_t state = 0;
    std::uint8_t kind = 0;
    std::uint64_t size = 0;
    std::uint64_t modified = 0;
    std::uint64_t created = 0;
    std::uint16_t formatId = 0;
    std::uint8_t openerId = 0;
    std::uint64_t key = 0;
    std::uint32_t attributes = 0;
    std::uint16_t hintFlags = 0;
    std::uint8_t categoryHint = 0;

    [[nodiscard]] bool Exists() const { return index != kNoEntry; }
};

struct IndexTotals {
    std::uint64_t entries = 0;  // entries other than 0 and 1
    std::uint64_t files = 0;
    std::uint64_t folders = 0;
    std::uint64_t deletedFiles = 0;  // deleted and orphan files
    std::uint64_t carvedFiles = 0;
    std::uint64_t bytes = 0;  // sizes of all files

    bool operator==(const IndexTotals&) const = default;
};

enum class GroupBy : std::uint8_t {
    Format,         // key: format id
    FormatAndHint,  // key: format id << 8 | category hint
};

struct GroupInfo {
    std::uint32_t key = 0;
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;

    bool operator==(const GroupInfo&) const = default;
};

// What AddEntries took: the index of the first entry added and how many followed it in order.
struct AddedEntries {
    std::uint32_t first = kNoEntry;
    std::uint32_t count = 0;
};

}  // namespace velmora::engine::index
