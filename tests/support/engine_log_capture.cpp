/*
 * Routes engine log lines into a locked list, each stored as its level number, a space and the
 * text.
 */
#include "support/engine_log_capture.h"

namespace velmora::test {

EngineLogCapture::EngineLogCapture() {
    engine::SetEngineLogSink([this](engine::EngineLogLevel level, std::wstring_view text) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::to_wstring(static_cast<int>(level)) + L" " + std::wstring(text));
    });
}

EngineLogCapture::~EngineLogCapture() { engine::SetEngineLogSink({}); }

// Returns a copy, so lines logged later do not change it.
std::vector<std::wstring> EngineLogCapture::Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

}  // namespace velmora::test
