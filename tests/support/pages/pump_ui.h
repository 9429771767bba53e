#pragma once
// The page tests run the UI queue by hand: the worker pool works meanwhile, and the test goes on
// once what it waits for holds.
#include <chrono>
#include <functional>
#include <thread>

#include "core/ui_dispatcher.h"

namespace velmora::test {

// Runs the UI queue until `done` holds; false after `limitMs`. The limit only ends a hung test:
// a deep search or scan under the sanitizers or under wine on a loaded machine may take minutes.
inline bool PumpUi(const std::function<bool()>& done, int limitMs = 600000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < until) {
        app::UiDispatcher::Instance().OnWake();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Runs `drain` (a test host's own queue) until `done` holds; false after `limitMs`, which, as
// above, only ends a hung test.
inline bool DrainUntil(const std::function<void()>& drain, const std::function<bool()>& done, int limitMs = 600000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < until) {
        drain();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace velmora::test
