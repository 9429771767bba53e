#pragma once
// The floating list of rows behind context menus, combo-box lists and the filter bar's menu:
// rows of text, separators and section headers, a highlight moved by pointer and arrow keys,
// and a choice reported on release or Enter. Shown as a popup overlay, which gives it the focus.
#include <functional>
#include <string>
#include <vector>

#include "ui/overlay_widgets.h"

namespace velmora::ui {

struct ListPopupItem {
    std::wstring text;
    bool enabled = true;
    bool separator = false;
    bool header = false;  // a section title
};

class ListPopup : public MenuPopupWidget {
public:
    // `current` is painted as marked and starts highlighted; outside the rows it means none.
    ListPopup(std::vector<ListPopupItem> items, int current);
    ~ListPopup() override;

    void Arrange() override;
    bool IsFocusable() override { return true; }
    void Paint(RenderContext& ctx) override;
    bool OnMouseDown(const MouseEvent& event) override;
    bool OnMouseUp(const MouseEvent& event) override;
    bool OnMouseMove(const MouseEvent& event) override;
    bool OnWheel(PointF position, float notches) override;
    void OnMouseLeave() override;
    bool OnKeyDown(const KeyEvent& event) override;

    // The widest row text plus 40, by the content height.
    SizeF PreferredSize() override;
    [[nodiscard]] float ContentHeight() const;
    // To the next selectable row in the step's direction; no wrap-around.
    void MoveHighlight(int step);
    [[nodiscard]] bool Selectable(int row) const;
    // The row under a window point, -1 for none.
    [[nodiscard]] int RowAt(PointF point) const;

    [[nodiscard]] const std::vector<ListPopupItem>& Items() const { return items_; }
    [[nodiscard]] int Current() const { return current_; }
    [[nodiscard]] int Highlight() const { return highlight_; }
    [[nodiscard]] float Scroll() const { return scroll_; }

    std::vector<int> marked;  // further rows painted as marked
    // Called from the destructor, so an owner that keeps the popup's address can forget it.
    std::function<void()> onDestroyed;

private:
    [[nodiscard]] float RowHeight(std::size_t row) const;
    void KeepVisible(int row);
    void ClampScroll();
    [[nodiscard]] bool Marked(int row) const;
    void Choose(int row);

    std::vector<ListPopupItem> items_;
    std::vector<float> tops_;  // content offsets, the 4-DIP top margin included
    int current_;
    int highlight_;
    float scroll_ = 0;
};

}  // namespace velmora::ui
