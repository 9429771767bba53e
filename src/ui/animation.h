#pragma once
// One float eased from a start to a target over a duration, and the call that (re)targets it
// and keeps the widget on its window's animation timer until the run ends. UI thread.
#include <functional>

namespace velmora::ui {

class Widget;

// Milliseconds of a monotonic clock.
[[nodiscard]] double NowMs();
// Replaces the clock (tests drive tweens with their own time); an empty function restores it.
void SetAnimationClock(std::function<double()> clock);

struct Tween {
    float duration = 0;  // ms; 0 or less jumps
    float start = 0;
    float target = 0;
    float current = 0;
    double startTime = 0;
    bool running = false;

    // Moves `current` to the time `now` (ease-out cubic); whether the run goes on.
    bool Step(double now);
};

[[nodiscard]] inline Tween MakeTween(float durationMs, float value) {
    return Tween{durationMs, value, value, value, 0, false};
}

// Starts or retargets the tween; a widget outside any window jumps to the target.
void AnimateTo(Widget* widget, Tween& tween, float target);

}  // namespace velmora::ui
