#pragma once
// How the pages that work on one source let the user choose it: the source picker over the
// page's window, whose choice becomes the app-wide source. Each page then takes the device
// through its own source listener, so a choice made here and one made on the home page travel
// the same road. UI thread only.
#include <memory>

#include "pages/disk_loader.h"

namespace velmora::ui {
class WidgetHost;
}

namespace velmora::pages {

// Opens the picker over `host`'s window, listing the disks of `disks` (the machine's when they
// are left empty). A chosen device is set as the source only while `owner` lives: a page closed
// while its picker was open leaves the source as it was. Cancel changes nothing.
void PickAppSource(ui::WidgetHost& host, std::weak_ptr<void> owner, DiskLoaderFns disks = {});

}  // namespace velmora::pages
