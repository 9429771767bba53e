#pragma once
// The demo states that the pages share, staged over the home page with the demo fixtures: the
// home page with the demo disks (also as disks that cannot be opened), and the write
// confirmation, the source picker and the recovery-target dialog over it. Only the --demo option
// reaches them; the dialogs' answers change nothing. UI thread only.
#include <string_view>

#include "ui/window_core.h"

namespace velmora::pages {

class HomePage;

// True when the name is one of the shared states and it has been staged; false, with nothing
// changed, for any other name (the shell then offers it to the next page).
bool LoadCommonDemo(HomePage& home, std::string_view scenario, ui::WindowCore& window);

}  // namespace velmora::pages
