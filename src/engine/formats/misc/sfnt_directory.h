#pragma once
// The sfnt table directory shared by TrueType and OpenType fonts, collections and WOFF: the
// directory check and the full font name of a "name" table. All fields are big-endian.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/byte_view.h"

namespace velmora::engine::formats::misc {

inline constexpr std::uint64_t kFontTableLimit = 0x10000000;  // no font table reaches past 256 MiB
inline constexpr std::uint32_t kMaxFontTables = 100;

struct SfntRecord {
    std::uint32_t tag = 0;
    std::uint32_t checksum = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct SfntDirectory {
    std::vector<SfntRecord> records;  // directory order
    bool sorted = true;               // tags in ascending order
};

[[nodiscard]] constexpr std::uint32_t FontTag(const char (&t)[5]) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(t[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(t[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(t[2])) << 8 | static_cast<std::uint8_t>(t[3]);
}

// 0x00010000, "OTTO" or "true".
[[nodiscard]] bool IsSfntVersion(std::uint32_t version);
[[nodiscard]] bool IsPrintableTag(std::uint32_t tag);
// The directory of the font whose offset table starts at `base` in `bytes` (the file's first
// bytes); empty when it is incomplete there or fails the checks. A single font's tables follow
// its directory; in a collection (`collectionHeader` = the size of the TTC header) tables that
// the fonts share may precede a later font's directory, so they need only follow the header.
[[nodiscard]] std::optional<SfntDirectory> ReadSfntDirectory(ByteView bytes, std::uint64_t base,
                                                             std::uint64_t collectionHeader = 0);
// The full font name (name id 4) of a "name" table, Windows English first; empty when none.
[[nodiscard]] std::wstring FontFullName(ByteView table);

}  // namespace velmora::engine::formats::misc
