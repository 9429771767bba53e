#pragma once
// The engine's one route to the application log: a process-wide sink slot.
#include <cstdint>
#include <functional>
#include <string_view>

namespace velmora::engine {

enum class EngineLogLevel : std::uint8_t { Debug = 0, Info = 1, Warn = 2, Error = 3 };

using EngineLogSink = std::function<void(EngineLogLevel, std::wstring_view)>;

// Replaces the sink; an empty function clears it. Calls already running keep their copy.
void SetEngineLogSink(EngineLogSink sink);

// Hands the line to the sink on the caller's thread, outside the slot's mutex; dropped when no
// sink is installed. Texts are English and begin with the component name ("io: ...").
void EngineLog(EngineLogLevel level, std::wstring_view text);

}  // namespace velmora::engine
