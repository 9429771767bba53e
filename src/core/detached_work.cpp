#include "core/detached_work.h"

#include <atomic>

namespace velmora::app {

namespace {
// Trivially destructible: it stays readable while static objects are torn down.
std::atomic<std::uint64_t> gRunning{0};
}  // namespace

void DetachedWorkStarted() { gRunning.fetch_add(1, std::memory_order_acq_rel); }

void DetachedWorkEnded() { gRunning.fetch_sub(1, std::memory_order_acq_rel); }

std::uint64_t RunningDetachedWork() { return gRunning.load(std::memory_order_acquire); }

}  // namespace velmora::app
