#pragma once
// One WARN line of the application log, for pages that report what they could not do.
#include <string_view>

#include "core/log.h"

namespace velmora::app {

inline void LogWarning(std::wstring_view text) { Log(LogLevel::Warn, text); }

}  // namespace velmora::app
