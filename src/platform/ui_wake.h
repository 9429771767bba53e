#pragma once
// The UI thread's wake-up channel for the dispatcher: on Windows a message-only window (class
// "Velmora.UiDispatcher") that receives message 0x84C1; on POSIX, until a UI toolkit exists, a
// counter of pending wake-ups that the UI thread (or a test) delivers with PumpUiWakeups.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace velmora::platform {

inline constexpr std::uint32_t kUiWakeMessage = 0x84C1;  // WM_APP + 0x4C1

class UiWakeTarget {
public:
    virtual ~UiWakeTarget() = default;
    // Posts one wake-up (PostMessageW, both parameters 0); false when it could not.
    [[nodiscard]] virtual bool PostWake() = 0;
    // Ends the target: destroyed at once on its own thread, else asked to close (WM_CLOSE).
    virtual void Close(bool onOwnerThread) = 0;
};

// Made on the calling thread, which becomes the one that runs `onWake` for each wake-up.
// 0 or the Win32 error of the failed step, whose name `failedStep` then tells.
[[nodiscard]] std::uint32_t CreateUiWakeTarget(std::function<void()> onWake, std::unique_ptr<UiWakeTarget>& target,
                                               const char*& failedStep);

// Delivers the wake-ups waiting for the calling thread (Windows: dispatches its queued messages;
// POSIX: runs onWake once per pending wake-up) and answers how many it delivered.
std::size_t PumpUiWakeups();

}  // namespace velmora::platform
