/*
 * Measures text by simple arithmetic on the font size, so results do not depend on installed
 * fonts. The constructor puts the object in place as the current text engine and the destructor
 * restores the one before it, so nested instances must end in reverse order.
 */
#include "support/ui/fixed_text_engine.h"

#include <algorithm>
#include <vector>

#include "ui/theme.h"

namespace velmora::test {

FixedTextEngine::FixedTextEngine() : previous_(ui::CurrentTextEngine()) { ui::SetTextEngine(this); }

FixedTextEngine::~FixedTextEngine() { ui::SetTextEngine(previous_); }

float FixedTextEngine::Advance(wchar_t ch, ui::TextStyle style) {
    const float size = ui::Theme::FontSize(static_cast<std::uint8_t>(style));
    if (ch == 0x2060) return 0;  // word joiner
    const bool wide = (ch >= 0x1100 && ch <= 0x11FF) || (ch >= 0x2E80 && ch <= 0xD7FF) || (ch >= 0xF900 && ch <= 0xFAFF);
    return wide ? size : size / 2;
}

std::optional<ui::TextMetrics> FixedTextEngine::Layout(std::wstring_view text, const ui::TextSpec& spec, float maxWidth) {
    ++calls_;
    const float lineHeight = ui::Theme::FontSize(static_cast<std::uint8_t>(spec.style)) * 1.25f;
    // Lines of (width without trailing blanks, width with them).
    std::vector<std::pair<float, float>> lines(1, {0.0f, 0.0f});
    float word = 0;  // the current word's width, not yet placed
    // Wraps only when the line already holds something, so a word wider than maxWidth stays whole
    // on its own line. At font size 10 and maxWidth 20, "ab cd" has 15 placed before "cd"; 15 + 10
    // > 20 starts a second line, giving width 10 and height 25.
    auto placeWord = [&] {
        auto& line = lines.back();
        if (spec.wrap && line.second > 0 && line.second + word > maxWidth) lines.push_back({0.0f, 0.0f});
        // Asks for back() again because push_back may have moved the lines and left the reference
        // dangling.
        lines.back().second += word;
        lines.back().first = lines.back().second;
        word = 0;
    };
    for (wchar_t ch : text) {
        if (ch == L'\n') {
            placeWord();
            lines.push_back({0.0f, 0.0f});
            continue;
        }
        if (ch == L' ' || ch == L'\t') {
            placeWord();
            lines.back().second += Advance(ch, spec.style);
            continue;
        }
        word += Advance(ch, spec.style);
    }
    placeWord();
    ui::TextMetrics metrics;
    for (const auto& line : lines) {
        metrics.width = std::max(metrics.width, line.first);
        metrics.widthIncludingTrailingWhitespace = std::max(metrics.widthIncludingTrailingWhitespace, line.second);
    }
    metrics.height = lineHeight * static_cast<float>(lines.size());
    return metrics;
}

}  // namespace velmora::test
