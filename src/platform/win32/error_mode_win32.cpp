/*
 * Keeps critical-error and open-file boxes from appearing on the calling thread during the scope,
 * then restores the earlier mode if it was changed.
 */
#include <windows.h>

#include "platform/error_mode.h"

namespace velmora::platform {

ThreadErrorModeScope::ThreadErrorModeScope() {
    DWORD previous = 0;
    changed_ = ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous) ? 1 : 0;
    previousMode_ = previous;
}

ThreadErrorModeScope::~ThreadErrorModeScope() {
    if (changed_) ::SetThreadErrorMode(previousMode_, nullptr);
}

}  // namespace velmora::platform
