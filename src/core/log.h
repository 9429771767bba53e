#pragma once
// The application log and the operations log (daily files in the logs folder).
#include <cstdint>
#include <string_view>

namespace velmora::app {

enum class LogLevel : std::uint8_t { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// One application line; dropped below the minimum level.
void Log(LogLevel level, std::wstring_view text);
// One operations line (disk writes and their undo), written out at once whatever the level.
void LogOperation(std::wstring_view text);
// The minimum level of application lines, from the settings.
void SetLogLevel(std::uint8_t level);

}  // namespace velmora::app
