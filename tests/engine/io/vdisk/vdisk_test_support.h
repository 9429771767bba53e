#pragma once
// Helpers of the virtual-disk tests: whole-device reads and a collector of engine log lines.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine_log.h"
#include "engine/io/block_device.h"

namespace velmora::engine::io::test {

// Reads the whole device in pieces of `piece` bytes.
inline std::vector<std::uint8_t> ReadAll(BlockDevice& device, std::uint64_t piece = 4u << 20) {
    std::vector<std::uint8_t> bytes(device.Size());
    for (std::uint64_t at = 0; at < bytes.size(); at += piece) {
        const std::uint64_t n = std::min<std::uint64_t>(piece, bytes.size() - at);
        (void)device.Read(at, bytes.data() + at, n);
    }
    return bytes;
}

// Installs an engine log sink for its lifetime and keeps the lines.
class LogCapture {
public:
    LogCapture() {
        SetEngineLogSink([this](EngineLogLevel, std::wstring_view text) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(text);
        });
    }
    ~LogCapture() { SetEngineLogSink({}); }
    [[nodiscard]] int Count(std::wstring_view needle) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& line : lines_) n += line.find(needle) != std::wstring::npos ? 1 : 0;
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::wstring> lines_;
};

}  // namespace velmora::engine::io::test
