#pragma once
// Named fields with two values side by side, one row per field, the rows whose values differ
// marked. Three columns sized from the texts; long values are cut and shown whole in a tooltip.
// The table does not scroll by itself: pages put it in a scroll view.
#include <functional>
#include <string>
#include <vector>

#include "ui/text.h"
#include "ui/widget.h"

namespace velmora::ui {

struct CompareRow {
    std::wstring field;
    std::wstring first;
    std::wstring second;
    bool differs = false;  // set by the owner
};

class CompareTable : public Widget {
public:
    SizeF Measure(float availableWidth) override;
    void Arrange() override;
    bool IsFocusable() override { return IsEnabledInTree() && !rows_.empty(); }
    void Paint(RenderContext& ctx) override;
    bool OnMouseDown(const MouseEvent& event) override;
    bool OnMouseMove(const MouseEvent& event) override;
    void OnMouseLeave() override;
    bool OnKeyDown(const KeyEvent& event) override;
    std::wstring TooltipText() override;

    void SetHeaders(UiText field, UiText first, UiText second);
    // A selection past the new end is dropped; the hover always is.
    void SetRows(std::vector<CompareRow> rows);
    // Silent; -1 outside the rows.
    void SetSelected(int index);

    struct Columns {
        float field = 0;   // width of the field column
        float value = 0;   // width of each value column
        float header = 32; // height of the header band
    };
    [[nodiscard]] Columns ColumnsFor(float width) const;
    [[nodiscard]] const std::vector<CompareRow>& Rows() const { return rows_; }
    [[nodiscard]] int Selected() const { return selected_; }
    [[nodiscard]] int HoverRow() const { return hoverRow_; }
    [[nodiscard]] float HeaderHeight() const { return headerHeight_; }
    [[nodiscard]] int RowAt(PointF point) const;
    // Whether an ellipsis cuts a text of the row at the current width.
    [[nodiscard]] bool RowCut(int row) const;

    std::function<void(int)> onSelect;

private:
    void Select(int index);

    UiText fieldHeader_;
    UiText firstHeader_;
    UiText secondHeader_;
    std::vector<CompareRow> rows_;
    int selected_ = -1;
    int hoverRow_ = -1;
    float headerHeight_ = 32;
};

}  // namespace velmora::ui
