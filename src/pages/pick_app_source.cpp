/*
 * Hands the picker's choice to the shared SourceHub through a callback that holds its owner only
 * weakly.
 */
#include "pages/pick_app_source.h"

#include <utility>

#include "pages/source_picker_dialog.h"
#include "shell/source_hub.h"

namespace velmora::pages {

void PickAppSource(ui::WidgetHost& host, std::weak_ptr<void> owner, DiskLoaderFns disks) {
    auto chosen = [owner = std::move(owner)](std::shared_ptr<engine::io::BlockDevice> device) {
        if (!device || owner.expired()) return;
        app::SourceHub::Get().SetSource(std::move(device));
    };
    // ListDisks alone decides: when it is empty, nothing else in `disks` reaches the picker.
    if (disks.ListDisks) {
        ShowSourcePicker(host, std::move(disks), std::move(chosen));
    } else {
        ShowSourcePicker(host, std::move(chosen));
    }
}

}  // namespace velmora::pages
