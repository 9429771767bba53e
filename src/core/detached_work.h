#pragma once
// Work on threads of its own, outside the worker pool (the imaging job). The program's exit waits
// for the pool's tasks, but such a thread may stay stuck in a read of a dying disk beyond what
// the exit waits for; the exit must then not tear down the objects that thread still reads
// (static registries, the logger), so it asks here whether any is still running.
#include <cstdint>

namespace velmora::app {

// Counted from before the thread is made until its last statement.
void DetachedWorkStarted();
void DetachedWorkEnded();
[[nodiscard]] std::uint64_t RunningDetachedWork();

}  // namespace velmora::app
