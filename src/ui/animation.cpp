/*
 * Eases a float towards a target against a replaceable clock. AnimateTo records the start value
 * and time and registers the widget with its host; Step then derives the value from the elapsed
 * time, so uneven ticks do not change the curve. The time given to Step must come from the same
 * clock as NowMs.
 */
#include "ui/animation.h"

#include <algorithm>
#include <chrono>

#include "ui/widget.h"

namespace velmora::ui {

namespace {

std::function<double()>& ClockOverride() {
    static std::function<double()> clock;
    return clock;
}

}  // namespace

double NowMs() {
    if (ClockOverride()) return ClockOverride()();
    using Clock = std::chrono::steady_clock;
    return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

void SetAnimationClock(std::function<double()> clock) { ClockOverride() = std::move(clock); }

bool Tween::Step(double now) {
    if (!running) return false;
    if (duration <= 0) {  // a jump; also keeps 0 / 0 out of the easing
        current = target;
        running = false;
        return false;
    }
    const auto t = static_cast<float>((now - startTime) / static_cast<double>(duration));
    if (t >= 1.0f) {
        current = target;
        running = false;
        return false;
    }
    // A time before startTime gives a negative t, which is held at the start value.
    const float u = std::clamp(t, 0.0f, 1.0f);
    const float rest = 1.0f - u;
    // At half the duration rest is 0.5, so 1 - 0.125 = 87.5 % of the way is done.
    current = start + (target - start) * (1.0f - rest * rest * rest);
    return true;
}

void AnimateTo(Widget* widget, Tween& tween, float target) {
    WidgetHost* host = widget != nullptr ? widget->Host() : nullptr;
    if (host == nullptr) {
        tween.start = tween.target = tween.current = target;
        tween.running = false;
        return;
    }
    const double now = NowMs();
    // Repeating the target of a running tween must not restart it, or frequent calls would keep
    // pushing the end away. A stopped tween whose value is off the target does start again.
    const bool newRun = tween.target != target || (!tween.running && tween.current != target);
    if (newRun) {
        tween.start = tween.current;
        tween.target = target;
        tween.startTime = now;
        tween.running = tween.duration > 0;
        if (tween.duration <= 0) tween.current = target;
    }
    if (tween.running) host->StartAnimation(widget);
    host->Invalidate();
}

}  // namespace velmora::ui
