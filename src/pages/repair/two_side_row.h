#pragma once
// A row with a part at its start and a part at its end, side by side while both fit at their
// natural widths with a gap of 16, stacked (the start part first) when the page is narrow.
#include "ui/widgets/stack.h"

namespace velmora::pages::repair {

class TwoSideRow : public ui::Widget {
public:
    TwoSideRow();

    ui::SizeF Measure(float availableWidth) override;
    void Arrange() override;

    [[nodiscard]] ui::HStack* Left() const { return left_; }
    [[nodiscard]] ui::HStack* Right() const { return right_; }

private:
    // Natural widths of the visible parts (0 for a hidden one).
    [[nodiscard]] float NaturalWidth(ui::HStack* part) const;
    [[nodiscard]] static float HeightAt(ui::HStack* part, float width);

    ui::HStack* left_ = nullptr;
    ui::HStack* right_ = nullptr;
};

}  // namespace velmora::pages::repair
