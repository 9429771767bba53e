/*
 * Turns label bytes into clean text and offers the detectors a printability test and a hash for
 * text fields. The three label decoders finish in CleanLabel, so their results follow the same
 * trimming and replacement rules. The byte-oriented field functions share TextField, which ends a
 * field at the view's end or its first NUL.
 */
#include "engine/fs/detect/probe_text.h"

#include "core/text.h"
#include "platform/codepage.h"

namespace velmora::engine::fs {

std::wstring CleanLabel(std::wstring text) {
    while (!text.empty() && (text.back() == L' ' || text.back() == L'\0')) text.pop_back();
    // Trimming has to come first; otherwise NUL padding would become U+FFFD here and stay in the
    // label.
    for (auto& unit : text) {
        if (static_cast<std::uint32_t>(unit) < 0x20 || unit == 0x7F) unit = static_cast<wchar_t>(0xFFFD);
    }
    return text;
}

std::wstring FatLabelText(const std::uint8_t* label11) {
    if (label11 == nullptr) return {};
    constexpr std::wstring_view kForbidden = L"<>:\"/\\|?*";
    for (int i = 0; i < 11 && label11[i] != 0; ++i) {
        if (label11[i] < 0x20 || kForbidden.find(static_cast<wchar_t>(label11[i])) != std::wstring_view::npos) {
            return {};
        }
    }
    std::wstring text = CleanLabel(core::CodePageToWide(label11, 11, platform::kCodePageOem));
    // The trailing spaces are already gone, so the name padded to 11 bytes matches as well.
    if (text == L"NO NAME") return {};
    return text;
}

}  // namespace velmora::engine::fs

namespace velmora::engine::fs::detect {

namespace {

// The field cut to the view, then to its first NUL byte.
ByteView TextField(ByteView view, std::uint64_t offset, std::uint64_t maxBytes) {
    ByteView field = view.Sub(offset, maxBytes);
    std::uint64_t n = 0;
    while (n < field.length && field.data[n] != 0) ++n;
    return ByteView(field.data, n);
}

}  // namespace

std::wstring Utf8Label(ByteView view, std::uint64_t offset, std::uint64_t maxBytes) {
    const ByteView text = TextField(view, offset, maxBytes);
    if (text.length == 0) return {};
    return CleanLabel(core::Utf8BytesToWide(text.data, static_cast<std::size_t>(text.length), false));
}

std::wstring Utf16LeLabel(ByteView view, std::uint64_t offset, std::uint64_t maxBytes) {
    // TextField would not do here: ASCII text in UTF-16LE has a zero in every second byte and
    // would be cut after one character.
    const ByteView field = view.Sub(offset, maxBytes);
    // One byte holds no whole unit. The division below drops an odd last byte, so 13 bytes give 6
    // units.
    if (field.length < 2) return {};
    return CleanLabel(core::Utf16LeToWide(field.data, static_cast<std::size_t>(field.length / 2), true));
}

bool IsPrintableField(ByteView view, std::uint64_t offset, std::uint64_t size) {
    // TextField would quietly shorten a field that runs past the view, so this is tested before
    // it.
    if (!view.Fits(offset, size)) return false;
    const ByteView text = TextField(view, offset, size);
    if (text.length == 0) return false;
    for (std::uint64_t i = 0; i < text.length; ++i) {
        if (text.data[i] < 0x20 || text.data[i] > 0x7E) return false;
    }
    return true;
}

std::uint64_t Fnv1a64Field(ByteView view, std::uint64_t offset, std::uint64_t size) {
    const ByteView text = TextField(view, offset, size);
    // An empty field returns this starting value, not 0.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (std::uint64_t i = 0; i < text.length; ++i) {
        hash ^= text.data[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

}  // namespace velmora::engine::fs::detect
