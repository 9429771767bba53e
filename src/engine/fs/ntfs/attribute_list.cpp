/*
 * Decodes the variable-length entries of an NTFS attribute list, then reduces them to the other
 * records they point to. ParseAttributeList keeps the entries that precede any damage, and
 * ListedRecords works on whatever was kept.
 */
#include "engine/fs/ntfs/attribute_list.h"

#include <algorithm>
#include <unordered_set>

#include "core/text.h"
#include "engine/base/byte_view.h"
#include "engine/fs/ntfs/mft_record.h"

namespace velmora::engine::fs::ntfs {
namespace {

constexpr std::uint64_t kMinEntry = 26;

}  // namespace

AttributeList ParseAttributeList(const std::uint8_t* bytes, std::uint64_t length) {
    AttributeList list;
    const ByteView view(bytes, length);
    std::uint64_t at = 0;
    // An entry never reaches past the end, so the subtraction cannot wrap. A tail under 26 bytes
    // is ignored without setting `broken`.
    while (view.length - at >= kMinEntry) {
        const std::uint32_t type = view.LoadU32Le(at);
        if (type == 0 || type == 0xFFFFFFFF) return list;
        const std::uint64_t entryLength = view.LoadU16Le(at + 4);
        const std::uint64_t nameLength = view.LoadU8(at + 6);
        const std::uint64_t nameOffset = view.LoadU8(at + 7);
        // In a 32-byte entry with its name at 26, three characters end at 32 and pass; four end at
        // 34 and fail.
        if (entryLength < kMinEntry || entryLength > view.length - at || nameOffset + 2 * nameLength > entryLength ||
            list.entries.size() >= kMaxAttributeListEntries) {
            list.broken = true;
            return list;
        }
        AttributeListEntry entry;
        entry.type = type;
        if (nameLength != 0) entry.name = core::Utf16LeToWide(view.data + at + nameOffset, nameLength, false);
        entry.startVcn = view.LoadU64Le(at + 8);
        entry.reference = view.LoadU64Le(at + 16);
        entry.id = view.LoadU16Le(at + 24);
        list.entries.push_back(std::move(entry));
        at += entryLength;
    }
    return list;
}

std::vector<std::uint64_t> ListedRecords(const AttributeList& list, std::uint64_t own, std::size_t limit,
                                         bool& broken) {
    std::vector<std::uint64_t> records;
    std::unordered_set<std::uint64_t> seen;
    for (const auto& entry : list.entries) {
        const std::uint64_t number = ReferenceRecord(entry.reference);
        // Repeats are skipped before the limit test: with limit 2, records 5, 7, 5 pass and a
        // following 9 sets `broken`, which is never cleared here.
        if (number == own || !seen.insert(number).second) continue;
        if (records.size() >= limit) {
            broken = true;
            break;
        }
        records.push_back(number);
    }
    return records;
}

}  // namespace velmora::engine::fs::ntfs
