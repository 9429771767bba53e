#pragma once
// Labels as the detectors report them: the one cleaning every label goes through, the FAT-style
// 11-byte label, and the decoding of the text fields the Linux formats store.
#include <cstdint>
#include <string>

#include "engine/base/byte_view.h"

namespace velmora::engine::fs {

// Drops trailing U+0020 and U+0000 units, then turns every remaining unit below U+0020 and U+007F
// into U+FFFD. Nothing is trimmed at the front.
[[nodiscard]] std::wstring CleanLabel(std::wstring text);

// The 11-byte label of a FAT boot sector or directory entry (OEM code page), cleaned; empty for a
// null pointer, for a label holding a control byte or a character FAT forbids before the first
// NUL, and for "NO NAME".
[[nodiscard]] std::wstring FatLabelText(const std::uint8_t* label11);

}  // namespace velmora::engine::fs

namespace velmora::engine::fs::detect {

// UTF-8 text of the field [offset, offset + maxBytes) up to its first NUL, cleaned. The part of
// the field past the view's end is left out.
[[nodiscard]] std::wstring Utf8Label(ByteView view, std::uint64_t offset, std::uint64_t maxBytes);
// UTF-16LE text of the field up to its first NUL unit, cleaned.
[[nodiscard]] std::wstring Utf16LeLabel(ByteView view, std::uint64_t offset, std::uint64_t maxBytes);
// The field's bytes up to the first NUL (or the field's end) are all 0x20..0x7E and there is at
// least one. A field that does not lie wholly in the view is not printable.
[[nodiscard]] bool IsPrintableField(ByteView view, std::uint64_t offset, std::uint64_t size);
// 64-bit FNV-1a over the field's bytes up to its first NUL or its end (what lies in the view).
[[nodiscard]] std::uint64_t Fnv1a64Field(ByteView view, std::uint64_t offset, std::uint64_t size);

}  // namespace velmora::engine::fs::detect
