#pragma once
// $ATTRIBUTE_LIST entries: which records hold the attributes of a file too large for one record.
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::engine::fs::ntfs {

struct AttributeListEntry {
    std::uint32_t type = 0;
    std::wstring name;
    std::uint64_t startVcn = 0;
    std::uint64_t reference = 0;  // record number in bits 0-47, sequence in 48-63
    std::uint16_t id = 0;
};

struct AttributeList {
    std::vector<AttributeListEntry> entries;
    bool broken = false;  // a bad entry stopped the parse
};

inline constexpr std::size_t kMaxAttributeListEntries = 65536;

[[nodiscard]] AttributeList ParseAttributeList(const std::uint8_t* bytes, std::uint64_t length);

// The distinct record numbers the entries name other than `own`, in order of first appearance,
// at most `limit`; one more sets `broken`.
[[nodiscard]] std::vector<std::uint64_t> ListedRecords(const AttributeList& list, std::uint64_t own,
                                                       std::size_t limit, bool& broken);

}  // namespace velmora::engine::fs::ntfs
