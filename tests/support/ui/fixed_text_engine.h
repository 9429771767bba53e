#pragma once
// A deterministic text measurer for tests: every character advances half the style's font size
// (CJK and Hangul a whole one), lines are 1.25 font sizes high, and wrapping breaks at blanks
// greedily. Installed for the lifetime of the object.
#include "ui/text.h"

namespace velmora::test {

class FixedTextEngine final : public ui::TextEngine {
public:
    FixedTextEngine();
    ~FixedTextEngine() override;
    FixedTextEngine(const FixedTextEngine&) = delete;
    FixedTextEngine& operator=(const FixedTextEngine&) = delete;

    std::optional<ui::TextMetrics> Layout(std::wstring_view text, const ui::TextSpec& spec, float maxWidth) override;
    [[nodiscard]] int LayoutCalls() const { return calls_; }
    [[nodiscard]] static float Advance(wchar_t ch, ui::TextStyle style);

private:
    ui::TextEngine* previous_;
    int calls_ = 0;
};

}  // namespace velmora::test
