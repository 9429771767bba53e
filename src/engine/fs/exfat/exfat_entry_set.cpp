/*
 * Checks one exFAT directory entry set in a buffer and turns it into an ExfatEntrySet.
 * ParseExfatEntrySet tests the counts first, then the entry types, then reads the fields and the
 * name, and tests the checksum last, so no later step reads beyond the entries the earlier ones
 * have vouched for. The set checksum and the name hash share one rotate-and-add step. The name
 * hash is a second opinion, consulted only for a live set whose checksum fails.
 */
#include "engine/fs/exfat/exfat_entry_set.h"

#include "core/text.h"
#include "engine/base/byte_view.h"
#include "engine/fs/exfat/exfat_time.h"

namespace velmora::engine::fs::exfat {
namespace {

constexpr std::uint8_t kTypeFile = 0x85;
constexpr std::uint8_t kTypeStream = 0xC0;
constexpr std::uint8_t kTypeFileName = 0xC1;
constexpr std::uint8_t kInUse = 0x80;
constexpr std::uint8_t kSecondary = 0x40;
constexpr std::uint64_t kUnitsPerNameEntry = 15;
constexpr std::size_t kUpcaseEntries = 65536;

// Rotates the 16-bit sum right by one and adds the byte: sum 0x0001 with byte 0x02 gives 0x8000 +
// 0x02 = 0x8002.
std::uint16_t RotateAdd(std::uint16_t sum, std::uint8_t byte) {
    // In unsigned arithmetic: promoted to int, a high sum rotated and added overflows.
    const std::uint32_t wide = sum;
    // The shift by 15 also leaves bits above the low 16, and the cast drops them together with the
    // carry of the addition.
    return static_cast<std::uint16_t>(((wide << 15) | (wide >> 1)) + byte);
}

std::uint8_t TypeAt(const ByteView& v, std::uint64_t index) {
    return v.LoadU8(index * kDirectoryEntryBytes);
}

// Entry types 1..n-1 as the set's layout demands: the stream extension, the name entries, then
// benign secondaries (bit 0x40 set; in a deleted set the in-use bit clear).
bool SecondariesValid(const ByteView& v, std::uint64_t count, std::uint64_t nameEntries, bool deleted) {
    // A deleted set keeps its types with bit 0x80 cleared, so 0xC0 is expected as 0x40 and 0xC1 as
    // 0x41.
    const std::uint8_t stream = deleted ? (kTypeStream & ~kInUse) : kTypeStream;
    const std::uint8_t fileName = deleted ? (kTypeFileName & ~kInUse) : kTypeFileName;
    if (TypeAt(v, 1) != stream) return false;
    for (std::uint64_t i = 2; i < nameEntries + 2; ++i) {
        if (TypeAt(v, i) != fileName) return false;
    }
    // In a live set only bit 0x40 is demanded of these entries; the in-use bit is tested for
    // deleted sets alone.
    for (std::uint64_t i = nameEntries + 2; i < count; ++i) {
        const std::uint8_t type = TypeAt(v, i);
        if ((type & kSecondary) == 0) return false;
        if (deleted && (type & kInUse) != 0) return false;
    }
    return true;
}

void DecodeName(const ByteView& v, std::uint64_t nameLength, ExfatEntrySet& out) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(nameLength * 2);
    out.nameUnits.reserve(nameLength);
    for (std::uint64_t k = 0; k < nameLength; ++k) {
        // Name entries start at index 2 and each holds 15 units after two leading bytes. Unit 14
        // lies at 64 + 2 + 28 = 94, the last two bytes of entry 2; unit 15 lies at 96 + 2 = 98, in
        // entry 3.
        const std::uint64_t entry = 2 + k / kUnitsPerNameEntry;
        const std::uint64_t at = entry * kDirectoryEntryBytes + 2 + (k % kUnitsPerNameEntry) * 2;
        const std::uint16_t unit = v.LoadU16Le(at);
        out.nameUnits.push_back(unit);
        bytes.push_back(static_cast<std::uint8_t>(unit));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    out.name = core::Utf16LeToWide(bytes.data(), static_cast<std::size_t>(nameLength), false);
    for (auto& c : out.name) {
        if (c == L'\0') c = static_cast<wchar_t>(0xFFFD);
    }
}

}  // namespace

std::uint16_t ExfatSetChecksum(const std::uint8_t* entries, std::uint64_t count, bool deleted) {
    std::uint16_t sum = 0;
    const std::uint64_t total = count * kDirectoryEntryBytes;
    for (std::uint64_t i = 0; i < total; ++i) {
        // Bytes 2 and 3 hold the stored checksum itself, which cannot be part of its own sum.
        if (i == 2 || i == 3) continue;
        std::uint8_t byte = entries[i];
        if (deleted && i % kDirectoryEntryBytes == 0) byte |= kInUse;
        sum = RotateAdd(sum, byte);
    }
    return sum;
}

std::uint16_t ExfatNameHash(const std::vector<std::uint16_t>& nameUnits, const std::vector<std::uint16_t>& upcase) {
    std::uint16_t hash = 0;
    for (const std::uint16_t unit : nameUnits) {
        // A full table has a slot for every 16-bit unit, so the index needs no check; with a table
        // of another size the units are hashed as they stand.
        const std::uint16_t up = upcase.size() == kUpcaseEntries ? upcase[unit] : unit;
        hash = RotateAdd(hash, static_cast<std::uint8_t>(up));
        hash = RotateAdd(hash, static_cast<std::uint8_t>(up >> 8));
    }
    return hash;
}

EntrySetStatus ParseExfatEntrySet(const std::uint8_t* entries, std::uint64_t available,
                                  const std::vector<std::uint16_t>* upcase, ExfatEntrySet& out) {
    out = ExfatEntrySet{};
    if (entries == nullptr || available == 0) return EntrySetStatus::NotFileSet;
    const std::uint8_t first = entries[0];
    if (first != kTypeFile && first != (kTypeFile & ~kInUse)) return EntrySetStatus::NotFileSet;
    const bool deleted = first != kTypeFile;

    const std::uint64_t secondaryCount = entries[1];
    // Two secondaries are the least possible: the stream extension and one name entry.
    if (secondaryCount < 2 || secondaryCount > kMaxEntriesPerSet - 1) return EntrySetStatus::Broken;
    const std::uint64_t count = secondaryCount + 1;
    // The count comes from the disk, so it must fit in the caller's buffer before the view is made
    // that long.
    if (available < count) return EntrySetStatus::Broken;
    const ByteView v(entries, count * kDirectoryEntryBytes);

    const std::uint64_t stream = kDirectoryEntryBytes;
    const std::uint64_t nameLength = v.LoadU8(stream + 3);
    if (nameLength == 0) return EntrySetStatus::Broken;
    // Rounds up: 15 units need one name entry, 16 need two, and the largest length, 255, needs 17.
    const std::uint64_t nameEntries = (nameLength + kUnitsPerNameEntry - 1) / kUnitsPerNameEntry;
    // The extra one is the stream extension. This also keeps the last name entry, at index
    // nameEntries + 1, inside the view for SecondariesValid and DecodeName.
    if (secondaryCount < nameEntries + 1) return EntrySetStatus::Broken;
    if (!SecondariesValid(v, count, nameEntries, deleted)) return EntrySetStatus::Broken;

    ExfatEntrySet set;
    set.entryCount = count;
    set.deleted = deleted ? 1 : 0;
    set.attributes = v.LoadU16Le(4);
    set.created = ExfatTimeToFileTime(v.LoadU32Le(8), v.LoadU8(20), v.LoadU8(22));
    set.modified = ExfatTimeToFileTime(v.LoadU32Le(12), v.LoadU8(21), v.LoadU8(23));
    set.accessed = ExfatTimeToFileTime(v.LoadU32Le(16), 0, v.LoadU8(24));
    set.secondaryFlags = v.LoadU8(stream + 1);
    set.nameHash = v.LoadU16Le(stream + 4);
    // Without this flag the cluster and both lengths stay 0, whatever the entry stores there.
    if (set.secondaryFlags & kFlagAllocationPossible) {
        set.validDataLength = v.LoadU64Le(stream + 8);
        set.firstCluster = v.LoadU32Le(stream + 20);
        set.dataLength = v.LoadU64Le(stream + 24);
        if (set.dataLength < set.validDataLength) return EntrySetStatus::Broken;
    }
    DecodeName(v, nameLength, set);

    set.checksumOk = ExfatSetChecksum(entries, count, deleted) == v.LoadU16Le(2) ? 1 : 0;
    if (!set.checksumOk) {
        // Some writers leave a stale SetChecksum; a live set whose name still hashes right is kept.
        const bool haveTable = upcase != nullptr && upcase->size() == kUpcaseEntries;
        if (deleted || !haveTable) return EntrySetStatus::Broken;
        if (ExfatNameHash(set.nameUnits, *upcase) != set.nameHash) return EntrySetStatus::Broken;
    }
    // The result is built in a local, so every Broken return above leaves `out` in its reset
    // state.
    out = std::move(set);
    return EntrySetStatus::Ok;
}

}  // namespace velmora::engine::fs::exfat
