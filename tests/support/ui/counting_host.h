/*
 * Stands in for a window by counting repaint, layout and animation requests and answering the rest
 * with fixed or empty values. Nothing is carried out: SetFocus leaves FocusedWidget null, and a
 * layout request only raises a counter.
 */
#pragma once
// A WidgetHost that only counts what a tree asks of it, for widget tests without a window.
#include <vector>

#include "ui/widget.h"

namespace velmora::test {

class CountingHost : public ui::WidgetHost {
public:
    ui::NativeWindowHandle NativeHandle() override { return nullptr; }
    float Dpi() override { return 96; }
    void Invalidate() override { ++invalidates; }
    void RequestLayout() override { ++layouts; }
    void StartAnimation(ui::Widget*) override { ++animationStarts; }
    void SetCapture(ui::Widget*) override {}
    void ReleaseCapture() override {}
    void SetFocus(ui::Widget*) override {}
    ui::Widget* FocusedWidget() override { return nullptr; }
    // The callback is dropped uncalled, so code that waits for a dialog's result gets none.
    void ShowDialog(const ui::DialogSpec&, std::function<void(const ui::DialogResult&)>) override {}
    void ShowToast(const std::wstring&, int) override {}
    void ShowContextMenu(ui::PointF, const std::vector<ui::MenuItem>&, std::function<void(int)>) override {}
    void OnWidgetDestroyed(ui::Widget* w) override { destroyed.push_back(w); }
    ui::SizeF ClientSize() override { return clientSize; }

    int invalidates = 0;
    int layouts = 0;
    int animationStarts = 0;
    // Compare these pointers by address only; the widgets may already be gone.
    std::vector<ui::Widget*> destroyed;
    ui::SizeF clientSize{800, 600};
};

}  // namespace velmora::test
