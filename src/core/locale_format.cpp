/*
 * Formats sizes, counts and file times from one immutable FormatState. MakeFormatState reads the
 * locale's settings once, and PublishFormatState swaps the shared pointer under a mutex.
 * FormatSize, FormatCount and FormatFileTime each fetch the pointer once through
 * CurrentFormatState and keep it to the end of the call, so a language switch in between cannot
 * mix two locales in one text. Where the platform cannot supply a setting or a formatted text, a
 * fixed fallback is used.
 */
#include "core/locale_format.h"

#include <cmath>
#include <cstdarg>
#include <cwchar>
#include <mutex>

#include "platform/locale.h"

namespace velmora::app {
namespace {

// A static inside the function is built on first use, so formatting works even when it is called
// during the start-up of another file's globals.
std::mutex& StateMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const FormatState>& StateSlot() {
    static std::shared_ptr<const FormatState> state;
    return state;
}

std::wstring LocaleText(const std::wstring& locale, platform::LocaleTextItem item, const wchar_t* fallback) {
    auto text = platform::GetLocaleText(locale, item);
    // Windows' call answers the length with the NUL: below 2 there is no text.
    return text && !text->empty() ? *text : std::wstring(fallback);
}

// The exponent must not exceed 19, as 10^20 no longer fits in 64 bits. FormatFixedPoint keeps to
// this.
std::uint64_t PowerOfTen(int exponent) {
    std::uint64_t result = 1;
    for (int i = 0; i < exponent; ++i) result *= 10;
    return result;
}

// Halves away from zero; values are never negative here.
std::uint64_t RoundToInteger(double value) { return static_cast<std::uint64_t>(std::llround(value)); }

}  // namespace

// Joins the digits into one number and skips the separators, so "3;2;0" is read as 320. The limit
// on digits also keeps the result within 32 bits.
std::uint32_t GroupingFromText(std::wstring_view text) {
    std::uint64_t number = 0;
    std::size_t digits = 0;
    wchar_t lastDigit = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') continue;
        number = number * 10 + static_cast<std::uint64_t>(c - L'0');
        lastDigit = c;
        // Real locales have at most three group sizes; a longer text is not a grouping.
        if (++digits > 8) return 3;
    }
    // The two notations mark repetition in opposite ways: the text ends in 0 when the last group
    // repeats, the number ends in 0 when it does not. So 320 becomes 32, and 3 from "3" becomes
    // 30. Text without digits gives 0, which means no grouping.
    if (lastDigit == L'0' && number % 10 == 0) return static_cast<std::uint32_t>(number / 10);
    return static_cast<std::uint32_t>(number * 10);
}

std::shared_ptr<const FormatState> MakeFormatState(const std::wstring& localeName,
                                                   std::array<std::wstring, 5> units) {
    auto state = std::make_shared<FormatState>();
    state->localeName = localeName;
    state->decimalSeparator = LocaleText(localeName, platform::LocaleTextItem::DecimalSeparator, L".");
    state->thousandSeparator = LocaleText(localeName, platform::LocaleTextItem::ThousandSeparator, L",");
    state->grouping = GroupingFromText(LocaleText(localeName, platform::LocaleTextItem::Grouping, L"3;0"));
    state->leadingZero = platform::GetLocaleNumber(localeName, platform::LocaleNumberItem::LeadingZero).value_or(1);
    state->negativeOrder =
        platform::GetLocaleNumber(localeName, platform::LocaleNumberItem::NegativeOrder).value_or(1);
    state->units = std::move(units);
    return state;
}

std::shared_ptr<const FormatState> CurrentFormatState() {
    std::lock_guard lock(StateMutex());
    auto& slot = StateSlot();
    // Runs with StateMutex held, so MakeFormatState must not call CurrentFormatState or
    // PublishFormatState: the mutex is not recursive.
    if (!slot) slot = MakeFormatState(L"en-US", {L"B", L"KB", L"MB", L"GB", L"TB"});
    return slot;
}

void PublishFormatState(std::shared_ptr<const FormatState> state) {
    // Ignoring null keeps the promise that CurrentFormatState never returns null.
    if (!state) return;
    std::lock_guard lock(StateMutex());
    StateSlot() = std::move(state);
}

std::wstring FormatFixedPoint(std::uint64_t value, int decimals, std::wstring_view separator) {
    if (decimals <= 0) return std::to_wstring(value);
    // No u64 has more than 20 digits; a larger count only adds leading zeros, so it is capped.
    const std::size_t width = static_cast<std::size_t>(decimals > 64 ? 64 : decimals);
    // 10^19 is the largest power of ten in 64 bits; with more decimals the integer part is 0.
    const std::uint64_t whole = width > 19 ? 0 : value / PowerOfTen(static_cast<int>(width));
    std::wstring fraction = std::to_wstring(width > 19 ? value : value % PowerOfTen(static_cast<int>(width)));
    // Restores the zeros the number lost: 105 with two decimals splits into 1 and 5, and the 5
    // becomes "05", giving "1.05". The subtraction cannot go below zero, since the remainder never
    // has more digits than width.
    fraction.insert(0, width - fraction.size(), L'0');
    return std::to_wstring(whole) + std::wstring(separator) + fraction;
}

std::wstring FormatSize(std::uint64_t bytes) {
    const auto state = CurrentFormatState();
    // A no-break space: where a label wraps, the number never ends a line without its unit.
    constexpr wchar_t kUnitSpace[] = L"\u00A0";
    if (bytes < 1024) return std::to_wstring(bytes) + kUnitSpace + state->units[0];
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // Dividing by 1,024 only changes the exponent of a double, so no rounding error builds up. TB
    // is the last unit, and larger values simply get more digits.
    while (value >= 1024.0 && unit < 4) {
        value *= 1.0 / 1024.0;
        ++unit;
    }
    std::wstring number;
    // The limits are tested on the rounded value, not the raw one. 9.996 rounds to 1000
    // hundredths, so it falls through to tenths and reads "10.0", not "10.00". 1,048,575 bytes are
    // 1023.999 KB, which rounds to 1024, so the unit moves up to MB and the next pass gives
    // "1.00". After such a step the value is close to 1, so the loop ends there.
    for (;;) {
        if (const std::uint64_t hundredths = RoundToInteger(value * 100); hundredths < 1000) {
            number = FormatFixedPoint(hundredths, 2, state->decimalSeparator);
            break;
        }
        if (const std::uint64_t tenths = RoundToInteger(value * 10); tenths < 1000) {
            number = FormatFixedPoint(tenths, 1, state->decimalSeparator);
            break;
        }
        const std::uint64_t whole = RoundToInteger(value);
        if (whole >= 1024 && unit < 4) {
            ++unit;
            value *= 1.0 / 1024.0;
            continue;
        }
        number = std::to_wstring(whole);
        break;
    }
    return number + kUnitSpace + state->units[unit];
}

std::wstring FormatCount(std::uint64_t count) {
    const auto state = CurrentFormatState();
    const std::wstring digits = std::to_wstring(count);
    platform::NumberLayout layout;
    layout.decimals = 0;
    layout.leadingZero = state->leadingZero;
    layout.grouping = state->grouping;
    layout.decimalSeparator = state->decimalSeparator;
    layout.thousandSeparator = state->thousandSeparator;
    layout.negativeOrder = state->negativeOrder;
    // If the platform cannot format the number, the plain digits are returned without separators.
    return platform::FormatNumber(state->localeName, digits, layout).value_or(digits);
}

std::wstring FormatFileTime(std::uint64_t fileTimeUtc) {
    const auto local = platform::FileTimeToLocalTime(fileTimeUtc);
    if (!local) return {};
    const auto state = CurrentFormatState();
    wchar_t buffer[128];
    std::wstring time;
    // Time and date fall back separately, so one failing leaves the other in the locale's form.
    // The fallback time looks like "09:05", the fallback date like "2024-03-07".
    if (auto text = platform::FormatShortTime(state->localeName, *local)) {
        time = std::move(*text);
    } else if (FormatWide(buffer, L"%02u:%02u", unsigned{local->hour}, unsigned{local->minute}) > 0) {
        time = buffer;
    }
    std::wstring date;
    if (auto text = platform::FormatShortDate(state->localeName, *local)) {
        date = std::move(*text);
    } else if (FormatWide(buffer, L"%04u-%02u-%02u", unsigned{local->year}, unsigned{local->month},
                          unsigned{local->day}) > 0) {
        date = buffer;
    }
    return date + L" " + time;
}

int FormatWide(wchar_t (&buffer)[128], const wchar_t* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int written = std::vswprintf(buffer, 128, format, arguments);
    va_end(arguments);
    // Emptying the buffer means a caller that ignores the result reads an empty string, not a
    // cut-off one.
    if (written < 0 || written >= 128) {
        buffer[0] = L'\0';
        return -1;
    }
    return written;
}

}  // namespace velmora::app
