#pragma once
// What the page tests need to drive the source picker a page opens: a machine of one disk, the
// picker found over the window, and a choice made in it as the user makes one.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "engine/io/block_device.h"
#include "pages/disk_loader.h"
#include "pages/source_picker_dialog.h"
#include "support/fault_device.h"
#include "ui/widget.h"
#include "ui/window_core.h"

namespace velmora::test {

// A zero-filled 4 MiB disk, "disk:0", with no partition table.
inline std::shared_ptr<FaultDevice> BlankPickerDisk() {
    engine::io::SourceInfo info;
    info.kind = engine::io::SourceKind::Disk;
    info.id = "disk:0";
    info.displayName = L"Test disk";
    return std::make_shared<FaultDevice>(FaultDeviceGeometry{4ull << 20}, info);
}

// Lists one disk, number 0, which opens as `disk` and holds no partition table.
inline pages::DiskLoaderFns OneDiskMachine(std::shared_ptr<engine::io::BlockDevice> disk) {
    pages::DiskLoaderFns fns;
    fns.ListDisks = [disk](engine::Result* status) {
        *status = {};
        engine::io::DiskInfo info;
        info.number = 0;
        info.model = L"Test disk";
        info.size = disk->Size();
        return std::vector<engine::io::DiskInfo>{info};
    };
    fns.OpenDisk = [disk](const engine::io::DiskInfo& listed) {
        engine::io::OpenResult opened;
        if (listed.number == 0) {
            opened.device = disk;
        } else {
            opened.result = engine::Result::Error(engine::ErrorCode::not_found, 2);
        }
        return opened;
    };
    return fns;
}

// The source picker that lies over the window's content, or null when none is open.
inline pages::SourcePickerDialog* OpenSourcePicker(ui::WindowCore& core) {
    ui::Widget* root = core.Root();
    if (root == nullptr || root->children.empty()) return nullptr;
    return dynamic_cast<pages::SourcePickerDialog*>(root->children.back().get());
}

// Waits for the picker's disk list, chooses the whole first disk and waits until the picker has
// closed with it. `pump` runs the UI queue until its condition holds (false when it never does).
inline void ChooseFirstDisk(pages::SourcePickerDialog& picker, ui::WindowCore& core,
                            const std::function<bool(const std::function<bool()>&)>& pump) {
    ASSERT_TRUE(pump([&picker] { return !picker.Loading(); }));
    ASSERT_TRUE(picker.Select(0, -1));
    picker.ChooseSelected();
    ASSERT_TRUE(pump([&core] { return OpenSourcePicker(core) == nullptr; }));
}

}  // namespace velmora::test
