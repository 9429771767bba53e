#include "core/engine_log.h"

#include <mutex>
#include <utility>

namespace velmora::engine {
namespace {

std::mutex& SinkMutex() {
    static std::mutex mutex;
    return mutex;
}

EngineLogSink& SinkSlot() {
    static EngineLogSink sink;
    return sink;
}

}  // namespace

void SetEngineLogSink(EngineLogSink sink) {
    EngineLogSink old;
    {
        std::lock_guard lock(SinkMutex());
        old = std::exchange(SinkSlot(), std::move(sink));
    }
    // The old sink is destroyed outside the lock: its captures may log or take locks.
}

void EngineLog(EngineLogLevel level, std::wstring_view text) {
    EngineLogSink sink;
    {
        std::lock_guard lock(SinkMutex());
        sink = SinkSlot();
    }
    if (sink) sink(level, text);
}

}  // namespace velmora::engine
