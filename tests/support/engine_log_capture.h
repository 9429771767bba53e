#pragma once
// Collects engine log lines while it lives; the sink slot is cleared again when it goes.
#include <mutex>
#include <string>
#include <vector>

#include "core/engine_log.h"

namespace velmora::test {

class EngineLogCapture {
public:
    EngineLogCapture();
    ~EngineLogCapture();
    EngineLogCapture(const EngineLogCapture&) = delete;
    EngineLogCapture& operator=(const EngineLogCapture&) = delete;

    [[nodiscard]] std::vector<std::wstring> Lines() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::wstring> lines_;
};

}  // namespace velmora::test
