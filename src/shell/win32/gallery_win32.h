#pragma once
// The widget gallery's own window (only the --gallery option starts it): shown with a message
// loop, or, with a screenshot path, sized to its content and rendered once to a PNG file.
// UI thread only.
#include "shell/launch_options.h"

namespace velmora::shell {

// The process's exit code: 1 when the window cannot be made; with a screenshot path 0 when the
// PNG was written and 2 when it was not; else the message loop's quit code.
int RunGallery(const LaunchOptions& options, int showCommand);

}  // namespace velmora::shell
