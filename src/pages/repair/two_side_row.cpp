/*
 * Lays two wrapping stacks side by side or one above the other, depending on the width offered.
 * Measure and Arrange apply the same test to the natural widths, so for one width the reported
 * height and the placement follow the same layout. Both ask the parts through NaturalWidth and
 * HeightAt, which count a hidden part as 0.
 */
#include "pages/repair/two_side_row.h"

#include <algorithm>
#include <limits>

#include "ui/builders.h"

namespace velmora::pages::repair {

namespace {
constexpr float kGap = 16;
constexpr float kStackGap = 8;
}  // namespace

TwoSideRow::TwoSideRow() {
    left_ = ui::Add<ui::HStack>(this);
    right_ = ui::Add<ui::HStack>(this);
    for (ui::HStack* part : {left_, right_}) {
        part->SetSpacing(8);
        part->wrap = true;
    }
    right_->justify = ui::Justify::End;
}

float TwoSideRow::NaturalWidth(ui::HStack* part) const {
    if (!part->visible) return 0;
    // Unlimited width gives the stack no reason to wrap, so this is its one-line width.
    return part->Measure(std::numeric_limits<float>::infinity()).width;
}

float TwoSideRow::HeightAt(ui::HStack* part, float width) {
    if (!part->visible) return 0;
    return part->Measure(width).height;
}

ui::SizeF TwoSideRow::Measure(float w) {
    const float l = NaturalWidth(left_);
    const float r = NaturalWidth(right_);
    // Parts of 100 and 80 need 196 with the gap: at 196 they share a line, at 195 they stack.
    if (w >= l + kGap + r) return {w, std::max(HeightAt(left_, l), HeightAt(right_, r))};
    const float a = HeightAt(left_, w);
    const float b = HeightAt(right_, w);
    return {w, a + b + (a > 0 && b > 0 ? kStackGap : 0)};
}

void TwoSideRow::Arrange() {
    const float x = bounds.x;
    const float y = bounds.y;
    const float w = bounds.width;
    const float h = bounds.height;
    const float l = NaturalWidth(left_);
    const float r = NaturalWidth(right_);
    if (w >= l + kGap + r) {
        const float lh = HeightAt(left_, l);
        const float rh = HeightAt(right_, r);
        // The start part gets all the width left over, and each part is centred vertically.
        left_->bounds = {x, y + (h - lh) / 2, std::max(w - r - kGap, 0.0f), lh};
        right_->bounds = {x + w - r, y + (h - rh) / 2, r, rh};
    } else {
        const float a = HeightAt(left_, w);
        left_->bounds = {x, y, w, a};
        const float t = y + a + (a > 0 ? kStackGap : 0);
        right_->bounds = {x, t, w, std::max(y + h - t, 0.0f)};
    }
    left_->Arrange();
    right_->Arrange();
}

}  // namespace velmora::pages::repair
