#include "core/log.h"

// Placeholder until the logger with its daily files lands: lines are dropped.
namespace velmora::app {

void Log(LogLevel, std::wstring_view) {}
void LogOperation(std::wstring_view) {}
void SetLogLevel(std::uint8_t) {}

}  // namespace velmora::app
