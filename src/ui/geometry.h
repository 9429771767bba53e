#pragma once
// Float geometry in device-independent pixels (96 per inch), absolute window coordinates.
#include <algorithm>

namespace velmora::ui {

struct PointF {
    float x = 0;
    float y = 0;
    friend bool operator==(const PointF&, const PointF&) = default;
};

struct SizeF {
    float width = 0;
    float height = 0;
    friend bool operator==(const SizeF&, const SizeF&) = default;
};

struct RectF {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;

    // Left and top edges inside, right and bottom edges outside.
    [[nodiscard]] bool Contains(PointF p) const {
        return x <= p.x && p.x < x + width && y <= p.y && p.y < y + height;
    }
    [[nodiscard]] float Right() const { return x + width; }
    [[nodiscard]] float Bottom() const { return y + height; }
    friend bool operator==(const RectF&, const RectF&) = default;
};

// The overlap of two rectangles; width and height never below 0.
[[nodiscard]] inline RectF Intersect(const RectF& a, const RectF& b) {
    const float left = std::max(a.x, b.x);
    const float top = std::max(a.y, b.y);
    const float right = std::min(a.Right(), b.Right());
    const float bottom = std::min(a.Bottom(), b.Bottom());
    return RectF{left, top, std::max(right - left, 0.0f), std::max(bottom - top, 0.0f)};
}

}  // namespace velmora::ui
