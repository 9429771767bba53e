#pragma once
// The native side of a window, faked: a WindowCore on this port runs every portable behaviour of
// a window (hover, presses, focus, overlays, popups, dialogs, timers) without an operating system.
// It records what the core asked for: timers, capture, repaints, posted deletions.
#include <map>
#include <vector>

#include "ui/render_context.h"
#include "ui/window_core.h"

namespace velmora::test {

class FakeWindowPort : public ui::WindowPort {
public:
    ui::NativeWindowHandle Handle() override { return this; }
    float Dpi() override { return 96; }
    ui::SizeF ClientSize() override { return size; }
    void InvalidateAll() override { ++invalidates; }
    void InvalidateArea(const ui::RectF& area) override { areas.push_back(area); }
    void StartTimer(int id, unsigned ms) override { timers[id] = ms; }
    void StopTimer(int id) override { timers.erase(id); }
    void CaptureMouse() override { holdsCapture = true; }
    void ReleaseMouseIfHeld() override { holdsCapture = false; }
    void PostDeleteClosedOverlays() override { ++posts; }
    void DrawCaptionIcon(ui::RenderContext& ctx, const ui::RectF& rect) override {
        ctx.FillRect(rect, ui::ColorF{1, 0, 1, 1}, 0);
    }
    void ApplyBackdrop() override { ++backdrops; }

    ui::SizeF size{400, 300};
    int invalidates = 0;           // the whole window
    std::vector<ui::RectF> areas;  // parts of it
    std::map<int, unsigned> timers;
    bool holdsCapture = false;
    int posts = 0;
    int backdrops = 0;
};

}  // namespace velmora::test
