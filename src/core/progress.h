#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace velmora::core {

// Built on the worker's stack and valid only during the callback; callers copy what they keep.
struct Progress {
    double fraction = 0;  // 0..1, or -1 when no total is known
    std::wstring label;
    std::uint64_t bytesDone = 0;
    std::uint64_t itemsDone = 0;
    std::uint64_t bytesTotal = 0;  // what bytesDone counts towards, where the job tells it; else 0
};

using ProgressCallback = std::function<void(const Progress&)>;

// Progress callbacks fire at most once per this interval (measured with TickCount64).
inline constexpr std::uint64_t kProgressIntervalMs = 50;

// Lets a loop report at most every kProgressIntervalMs: Due() answers true when a report may go
// out now, and then starts the next interval.
class ProgressThrottle {
public:
    [[nodiscard]] bool Due(std::uint64_t nowMs) {
        if (started_ && nowMs - lastMs_ < kProgressIntervalMs) return false;
        started_ = true;
        lastMs_ = nowMs;
        return true;
    }

private:
    bool started_ = false;
    std::uint64_t lastMs_ = 0;
};

}  // namespace velmora::core
