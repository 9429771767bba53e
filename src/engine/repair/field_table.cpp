/*
 * Turns a field's offset and length into one compare-table row. AddRow appends the row and decides
 * whether the copies differ; the number, text and bytes variants call it first and then fill in a
 * text for each copy that covers the field, so a copy that is too short keeps an empty text. Rows
 * go straight into the caller's vector, so a returned reference must be used before the next row
 * is added, as that may move them.
 */
#include "engine/repair/field_table.h"

#include <algorithm>
#include <cstring>

#include "core/hex_number.h"

namespace velmora::engine::repair {

std::wstring HexBytesText(const std::uint8_t* bytes, std::uint64_t length) {
    static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
    std::wstring text;
    for (std::uint64_t i = 0; i < length; ++i) {
        if (i != 0) text += L' ';
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0xF];
    }
    return text;
}

// A double quote or full stop in the data looks the same as the added ones, so this text is for
// display and cannot be turned back into bytes.
std::wstring QuotedText(const std::uint8_t* bytes, std::uint64_t length) {
    std::wstring text = L"\"";
    for (std::uint64_t i = 0; i < length; ++i)
        text += bytes[i] >= 32 && bytes[i] <= 126 ? static_cast<wchar_t>(bytes[i]) : L'.';
    return text + L"\"";
}

std::uint64_t LittleEndianValue(const std::uint8_t* bytes, std::uint32_t length) {
    std::uint64_t value = 0;
    // Runs from the highest byte used down to the first, so 00 02 becomes (0x02 << 8) | 0x00 =
    // 512.
    for (std::uint32_t i = std::min<std::uint32_t>(length, 8); i-- > 0;) value = (value << 8) | bytes[i];
    return value;
}

FieldRow& FieldTable::AddRow(const char* key, std::uint32_t offset, std::uint32_t length) {
    FieldRow row;
    row.key = key;
    row.offset = offset;
    row.length = length;
    const bool inPrimary = Covers(primary_, offset, length);
    const bool inBackup = Covers(backup_, offset, length);
    if (inPrimary && inBackup) {
        row.differs = std::memcmp(primary_.data() + offset, backup_.data() + offset, length) != 0;
    } else if (inPrimary || inBackup) {
        // A copy too short for the field counts as different; a missing copy does not.
        row.differs = !primary_.empty() && !backup_.empty();
    }
    rows_.push_back(std::move(row));
    return rows_.back();
}

FieldRow& FieldTable::AddNumberRow(const char* key, std::uint32_t offset, std::uint32_t length, bool hex) {
    FieldRow& row = AddRow(key, offset, length);
    // Only decimal rows get this kind; a hexadecimal row keeps the one AddRow left.
    if (!hex) row.valueKind = kValueCount;
    auto fill = [&](const std::vector<std::uint8_t>& copy, std::wstring& text, std::uint64_t& value) {
        // Leaves text and value untouched, so an absent number is not shown as 0.
        if (!Covers(copy, offset, length)) return;
        value = LittleEndianValue(copy.data() + offset, length);
        text = hex ? core::HexNumberText(value, 2 * length) : std::to_wstring(value);
    };
    fill(primary_, row.primary, row.primaryValue);
    fill(backup_, row.backup, row.backupValue);
    return row;
}

FieldRow& FieldTable::AddTextRow(const char* key, std::uint32_t offset, std::uint32_t length) {
    FieldRow& row = AddRow(key, offset, length);
    if (Covers(primary_, offset, length)) row.primary = QuotedText(primary_.data() + offset, length);
    if (Covers(backup_, offset, length)) row.backup = QuotedText(backup_.data() + offset, length);
    return row;
}

FieldRow& FieldTable::AddBytesRow(const char* key, std::uint32_t offset, std::uint32_t length) {
    FieldRow& row = AddRow(key, offset, length);
    if (Covers(primary_, offset, length)) row.primary = HexBytesText(primary_.data() + offset, length);
    if (Covers(backup_, offset, length)) row.backup = HexBytesText(backup_.data() + offset, length);
    return row;
}

}  // namespace velmora::engine::repair
