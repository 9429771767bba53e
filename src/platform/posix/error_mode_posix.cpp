#include "platform/error_mode.h"

namespace velmora::platform {

// POSIX shows no dialog boxes for missing media.
ThreadErrorModeScope::ThreadErrorModeScope() = default;
ThreadErrorModeScope::~ThreadErrorModeScope() = default;

}  // namespace velmora::platform
