/*
 * Builds translated texts for numbers with units and reads typed numbers back. The formatters
 * reduce a value to digit strings, put them into a language pattern and mostly pass the result
 * through KeepUnits, which glues number and unit. Patterns and the decimal separator come from the
 * current language and format state, so the same value can read differently after that changes.
 * ParseNumber uses neither and works on characters alone.
 */
#include "ui/formatters.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/hex_number.h"
#include "core/language_manager.h"
#include "core/locale_format.h"

namespace velmora::ui {

namespace {

std::wstring Decimal(std::uint64_t value) { return std::to_wstring(value); }

// A blank right after a number becomes a no-break space, whatever the pack's pattern puts there:
// "32 min" never wraps as "32" and "min" (a blank after a unit, as in "3 min 20 s", stays).
std::wstring KeepUnits(std::wstring text) {
    // Starts at 1 because each blank is judged by the character before it.
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (text[i] == L' ' && text[i - 1] >= L'0' && text[i - 1] <= L'9') text[i] = 0x00A0;
    }
    return text;
}

std::wstring DecimalSeparator() {
    const std::wstring& separator = app::CurrentFormatState()->decimalSeparator;
    // An empty separator or one longer than 7 characters is replaced by a point.
    return separator.empty() || separator.size() > 7 ? std::wstring(L".") : separator;
}

std::wstring DurationText(std::uint64_t seconds) {
    if (seconds < 60) return app::TrFormat("ui.format.duration.s", {Decimal(seconds)});
    const std::uint64_t minutes = seconds / 60;
    // Precision falls as the time grows, and the smaller units are cut off, not rounded: 200 s
    // gives 3 min 20 s, 3,700 s gives 1 h 1 min, and 90,061 s gives 1 day 1 h. A second unit of
    // zero is left out by using the shorter pattern.
    if (minutes < 10) {
        if (seconds % 60 == 0) return app::TrFormat("ui.format.duration.m", {Decimal(minutes)});
        return app::TrFormat("ui.format.duration.m_s", {Decimal(minutes), Decimal(seconds % 60)});
    }
    if (minutes < 60) return app::TrFormat("ui.format.duration.m", {Decimal(minutes)});
    const std::uint64_t hours = minutes / 60;
    if (hours < 24) {
        if (minutes % 60 == 0) return app::TrFormat("ui.format.duration.h", {Decimal(hours)});
        return app::TrFormat("ui.format.duration.h_m", {Decimal(hours), Decimal(minutes % 60)});
    }
    const std::uint64_t days = hours / 24;
    if (hours % 24 == 0) return app::TrFormat("ui.format.duration.d", {app::FormatCount(days)});
    return app::TrFormat("ui.format.duration.d_h", {app::FormatCount(days), Decimal(hours % 24)});
}

}  // namespace

std::wstring FormatOffset(std::uint64_t value, bool hex, int minDigits) {
    if (!hex) return app::FormatCount(value);
    // An offset never needs more than the sixteen digits of its value.
    return core::HexNumberText(value, static_cast<unsigned>(std::clamp(minDigits, 0, 16)));
}

std::wstring FormatBytes(std::uint64_t bytes) {
    return KeepUnits(app::TrFormat(bytes == 1 ? "ui.format.bytes.one" : "ui.format.bytes", {app::FormatCount(bytes)}));
}

std::wstring FormatSizeAndBytes(std::uint64_t bytes) {
    if (bytes < 1024) return FormatBytes(bytes);
    return app::TrFormat("ui.format.size_and_bytes", {app::FormatSize(bytes), FormatBytes(bytes)});
}

std::wstring FormatSpeed(double bytesPerSecond) {
    std::uint64_t whole = 0;
    if (std::isfinite(bytesPerSecond) && bytesPerSecond > 0) {
        // Casting a double beyond the 64-bit range is undefined. The limit lies a little below
        // 2^64 (about 1.845e19), so anything from there on becomes the maximum. NaN, infinities
        // and negative rates stay at 0.
        whole = bytesPerSecond >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max()
                                         : static_cast<std::uint64_t>(std::nearbyint(bytesPerSecond));
    }
    return KeepUnits(app::TrFormat("ui.format.speed", {app::FormatSize(whole)}));
}

std::wstring FormatDuration(std::uint64_t seconds) { return KeepUnits(DurationText(seconds)); }

std::wstring FormatPercent(double fraction) {
    const double clamped = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
    const double p = clamped * 100.0;
    std::wstring number;
    // From 9.95 on, one decimal would round to 10.0, so whole numbers take over there. A fraction
    // of 0.0723 gives 72 tenths, shown as 7.2; 0.0004 shows 0.0, while exactly 0 shows a plain 0.
    if (p > 0 && p < 9.95) {
        const auto tenths = static_cast<std::uint64_t>(std::llround(p * 10));
        number = Decimal(tenths / 10) + DecimalSeparator() + Decimal(tenths % 10);
    } else {
        number = Decimal(static_cast<std::uint64_t>(std::llround(p)));
    }
    return KeepUnits(app::TrFormat("ui.format.percent", {number}));
}

bool ParseNumber(std::wstring_view text, std::uint64_t* value) {
    auto blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    bool hex = false;
    // Only one marker is taken off: after a 0x prefix a trailing h is left in the text and makes
    // it malformed.
    if (text.size() >= 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
        text.remove_prefix(2);
        hex = true;
    } else if (!text.empty() && (text.back() == L'h' || text.back() == L'H')) {
        text.remove_suffix(1);
        hex = true;
    }
    std::wstring digits;
    for (wchar_t c : text) {
        // Separators are dropped wherever they stand, with no check of the grouping. Comma and
        // point are treated alike, so 1,536 and 1.536 both read as 1536; no fractions are read.
        if (c == L' ' || c == L'\'' || c == L',' || c == L'.' || c == L'_' || c == 0x00A0 || c == 0x2009 ||
            c == 0x202F) {
            continue;
        }
        if (c >= L'0' && c <= L'9') {
            digits.push_back(c);
        } else if ((c >= L'A' && c <= L'F') || (c >= L'a' && c <= L'f')) {
            digits.push_back(c);
            // A letter may come after plain digits and still changes the base of them all, so the
            // digits are collected first and converted later: 12A is 0x12A, or 298.
            hex = true;
        } else {
            return false;
        }
    }
    // Catches blank text, a marker without digits such as 0x, and separators alone.
    if (digits.empty()) return false;
    const std::uint64_t base = hex ? 16 : 10;
    std::uint64_t result = 0;
    for (wchar_t c : digits) {
        std::uint64_t digit = 0;
        if (c <= L'9') digit = static_cast<std::uint64_t>(c - L'0');
        else if (c <= L'F') digit = static_cast<std::uint64_t>(c - L'A' + 10);
        else digit = static_cast<std::uint64_t>(c - L'a' + 10);
        // Tested before multiplying, as the product itself could wrap. With 1844674407370955161
        // read so far in decimal, a next digit of 5 just reaches the maximum and 6 is refused.
        if (result > (std::numeric_limits<std::uint64_t>::max() - digit) / base) return false;
        result = result * base + digit;
    }
    // With a null pointer the call only checks the text.
    if (value != nullptr) *value = result;
    return true;
}

}  // namespace velmora::ui
