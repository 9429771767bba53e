/*
 * Lets a test script a widget's answers and watch the calls it gets. Input, hover and focus
 * handlers go through Handle, which logs "name:event", runs the hook and returns the chosen
 * answer. Arrange and Animate stay out of the log and have a counter, a last time and hooks of
 * their own. Children made by Add write to the parent's log, so one list shows the order of events
 * across the tree.
 */
#pragma once
// A widget for toolkit tests: each handler records its call in a shared log and answers what
// the test chose; an optional hook runs inside the handler (to destroy widgets, close overlays).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/widget.h"

namespace velmora::test {

class ProbeWidget : public ui::Widget {
public:
    explicit ProbeWidget(std::string name, std::vector<std::string>* log = nullptr, ui::RectF rect = {})
        : name(std::move(name)), log(log) {
        bounds = rect;
    }

    ui::SizeF Measure(float /*availableWidth*/) override { return natural; }
    bool IsFocusable() override { return focusable; }
    bool ClipsChildren() override { return clips; }
    void Paint(ui::RenderContext& ctx) override;
    bool OnMouseDown(const ui::MouseEvent&) override { return Handle("down", handlesMouse); }
    bool OnMouseUp(const ui::MouseEvent&) override { return Handle("up", handlesMouse); }
    bool OnMouseMove(const ui::MouseEvent&) override { return Handle("move", handlesMove); }
    bool OnDoubleClick(const ui::MouseEvent&) override { return Handle("double", handlesDouble); }
    bool OnWheel(ui::PointF, float) override { return Handle("wheel", handlesWheel); }
    // Enter, leave and focus changes have no answer to give, so the false passed here is
    // discarded.
    void OnMouseEnter() override { Handle("enter", false); }
    void OnMouseLeave() override { Handle("leave", false); }
    bool OnKeyDown(const ui::KeyEvent&) override { return Handle("key", handlesKeys); }
    bool OnChar(wchar_t) override { return Handle("char", handlesKeys); }
    void OnFocusChanged(bool now) override { Handle(now ? "focus" : "blur", false); }
    ui::CursorKind Cursor() override { return cursor; }
    std::wstring TooltipText() override { return tooltip; }
    void Arrange() override {
        ++arranged;
        // Runs in place, not from a copy as in Handle, so this hook must leave the widget alive;
        // the same holds for animateHook.
        if (arrangeHook) arrangeHook();
    }
    bool RepaintsOwnAnimation() override { return repaintsOwnAnimation; }
    bool Animate(double now) override {
        lastAnimate = now;
        return animateHook ? animateHook(now) : false;
    }

    // Adds a child probe and answers it.
    ProbeWidget* Add(std::string childName, ui::RectF rect) {
        // The tree owns the child; the returned pointer is only borrowed. The cast relies on
        // AddChild returning the widget it was handed.
        return static_cast<ProbeWidget*>(AddChild(std::make_unique<ProbeWidget>(std::move(childName), log, rect)));
    }

    std::string name;
    // Not owned and may be null; otherwise it must outlive each probe that writes to it.
    std::vector<std::string>* log;
    ui::SizeF natural;  // what Measure answers
    bool focusable = false;
    bool clips = false;
    bool handlesMouse = false;
    bool handlesMove = false;
    bool handlesDouble = false;
    bool handlesWheel = false;
    bool handlesKeys = false;
    ui::CursorKind cursor = ui::CursorKind::None;
    std::wstring tooltip;
    int arranged = 0;
    // Stays -1 until the first Animate call.
    double lastAnimate = -1;
    // Gets the bare event, such as "down", without the widget's name.
    std::function<void(const std::string& event)> hook;
    std::function<void()> arrangeHook;
    std::function<bool(double)> animateHook;
    bool repaintsOwnAnimation = false;

private:
    // The answer arrives by value, so nothing is read from the widget after the hook, and a hook
    // that changes handlesMouse affects only later events.
    bool Handle(const char* event, bool answer) {
        if (log != nullptr) log->push_back(name + ":" + event);
        if (hook) {
            auto copy = hook;  // the hook may destroy this widget
            copy(event);
        }
        return answer;
    }
};

}  // namespace velmora::test
