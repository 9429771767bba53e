#pragma once
// Builds compare-table rows from two raw copies of a boot structure: each analyser only lists its
// fields (key, offset, length, how to show the value), and every file system gets the same texts.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/repair/repair_analysis.h"

namespace velmora::engine::repair {

class FieldTable {
public:
    // Either copy may be empty (not read, or no backup).
    FieldTable(const std::vector<std::uint8_t>& primary, const std::vector<std::uint8_t>& backup,
               std::vector<FieldRow>& rows)
        : primary_(primary), backup_(backup), rows_(rows) {}

    // A row with `differs` set when the copies disagree in the field; the caller fills the texts.
    FieldRow& AddRow(const char* key, std::uint32_t offset, std::uint32_t length);
    // The field as a little-endian number (first 8 bytes at most): decimal, or hexadecimal with
    // two digits per byte.
    FieldRow& AddNumberRow(const char* key, std::uint32_t offset, std::uint32_t length, bool hex);
    // The field as ASCII between double quotes, other bytes as full stops.
    FieldRow& AddTextRow(const char* key, std::uint32_t offset, std::uint32_t length);
    // The field as hexadecimal bytes separated by blanks.
    FieldRow& AddBytesRow(const char* key, std::uint32_t offset, std::uint32_t length);

    [[nodiscard]] static bool Covers(const std::vector<std::uint8_t>& copy, std::uint32_t offset, std::uint32_t length) {
        return length != 0 && std::uint64_t{offset} + length <= copy.size();
    }

private:
    const std::vector<std::uint8_t>& primary_;
    const std::vector<std::uint8_t>& backup_;
    std::vector<FieldRow>& rows_;
};

// "EB 52 90"; empty for no bytes.
[[nodiscard]] std::wstring HexBytesText(const std::uint8_t* bytes, std::uint64_t length);
// "\"NTFS    \"": bytes 32-126 as characters, any other byte as a full stop.
[[nodiscard]] std::wstring QuotedText(const std::uint8_t* bytes, std::uint64_t length);
// The little-endian number of the first min(length, 8) bytes.
[[nodiscard]] std::uint64_t LittleEndianValue(const std::uint8_t* bytes, std::uint32_t length);

}  // namespace velmora::engine::repair
