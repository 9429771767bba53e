#pragma once
// A window core on a fake port with a root widget, driven the way the window drives it: presses,
// releases, moves, keys and the wheel at window DIPs, and a paint into a recording context. The
// animation clock is the test's own (`now`), advanced with Tick.
#include <memory>
#include <utility>

#include "support/ui/fake_window_port.h"
#include "support/ui/recording_render_context.h"
#include "ui/animation.h"
#include "ui/window_core.h"

namespace velmora::test {

class TestWindow {
public:
    explicit TestWindow(ui::SizeF size = {800, 600}) {
        port.size = size;
        ui::SetAnimationClock([this] { return now; });
    }
    ~TestWindow() { ui::SetAnimationClock({}); }
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    // Installs the root and lays the window out.
    template <class T>
    T* SetRoot(std::unique_ptr<T> root) {
        T* raw = root.get();
        core.SetRoot(std::move(root));
        core.Layout();
        return raw;
    }

    void Press(ui::PointF p, ui::MouseButton b = ui::MouseButton::Left) {
        core.HandleMouseButton(p, b, true, false, false, false);
    }
    void Release(ui::PointF p, ui::MouseButton b = ui::MouseButton::Left) {
        core.HandleMouseButton(p, b, false, false, false, false);
    }
    void Click(ui::PointF p) {
        Press(p);
        Release(p);
    }
    void DoubleClick(ui::PointF p) {
        Click(p);
        core.HandleMouseButton(p, ui::MouseButton::Left, true, true, false, false);
        Release(p);
    }
    void Move(ui::PointF p) { core.HandleMouseMove(p, false, false); }
    void Wheel(ui::PointF p, float notches) { core.HandleWheel(p, notches); }
    void Key(int key, bool ctrl = false, bool shift = false) { core.HandleKeyDown(ui::KeyEvent{key, ctrl, shift, false}); }
    // Advances the clock and runs one animation tick.
    void Tick(double ms = 15) {
        now += ms;
        core.HandleTimer(ui::kAnimationTimer);
    }
    // Ticks until nothing animates; the number of ticks, or -1 when `limit` ticks did not suffice.
    int SettleAnimations(int limit = 1000) {
        for (int i = 0; i < limit; ++i) {
            if (!core.AnimationTimerRunning()) return i;
            Tick();
        }
        return core.AnimationTimerRunning() ? -1 : limit;
    }
    // What the private message does: deletes the closed overlays.
    void DeliverPosted() { core.DestroyClosedOverlays(); }
    RecordingRenderContext& Paint() {
        core.Layout();
        painted.Clear();
        core.PaintContents(painted, port.size);
        return painted;
    }

    double now = 1000;
    FakeWindowPort port;
    ui::WindowCore core{port};
    RecordingRenderContext painted;
};

}  // namespace velmora::test
