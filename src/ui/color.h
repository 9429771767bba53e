#pragma once
// Colours as four floats 0..1 (the Direct2D layout) and the numbers that compare them.
#include <cstdint>

namespace velmora::ui {

struct ColorF {
    float r = 0;
    float g = 0;
    float b = 0;
    float a = 0;
    friend bool operator==(const ColorF&, const ColorF&) = default;
};

// 0xRRGGBB with the given alpha.
[[nodiscard]] constexpr ColorF ColorFromRgb(std::uint32_t rgb, float alpha = 1.0f) {
    return ColorF{static_cast<float>((rgb >> 16) & 0xFF) / 255.0f, static_cast<float>((rgb >> 8) & 0xFF) / 255.0f,
                  static_cast<float>(rgb & 0xFF) / 255.0f, alpha};
}

// a + (b - a) * t on all four channels.
[[nodiscard]] constexpr ColorF MixColor(const ColorF& a, const ColorF& b, float t) {
    return ColorF{a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t};
}

// The WCAG 2 contrast ratio of two colours, 1..21; alpha is ignored.
[[nodiscard]] float ContrastRatio(const ColorF& first, const ColorF& second);

}  // namespace velmora::ui
