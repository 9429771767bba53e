/*
 * Stages a named demo state on the home page. LoadCommonDemo checks the name, marks the page as a
 * demo, gives it the fixture disks and then, for the dialog states, opens one modal over it. Each
 * dialog helper builds its own set of demo disks, because the first set has been moved into the
 * page. The dialogs get callbacks that do nothing, so closing them has no effect here.
 */
#include "pages/demo/shared_demo.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <utility>

#include "pages/demo/demo_fixtures.h"
#include "pages/home_page.h"
#include "pages/modal_layer.h"
#include "pages/recover_dialog.h"
#include "pages/source_picker_dialog.h"
#include "pages/write_confirm_dialog.h"
#include "ui/widgets/scroll_view.h"

namespace velmora::pages {

namespace {

// A name added here also needs a branch in LoadCommonDemo, or it ends up in ShowWriteDemo. The
// count must match the names: a spare element would be an empty string and accept an empty
// scenario.
constexpr std::array<std::string_view, 8> kSharedScenarios = {
    "home",       "home-noadmin",       "write-confirm", "write-confirm-hex", "write-confirm-end",
    "write-confirm-undo", "source-picker", "recover"};

// Turns loaded disks into what a refused open leaves: the description stays, while device, table
// and session go. 5 is the Win32 access-denied code.
void MakeUnopenable(DiskLoadResult& list) {
    for (DiskSnapshot& snapshot : list.disks) {
        snapshot.device.reset();
        snapshot.hasTable = false;
        snapshot.hasSession = false;
        snapshot.openResult = engine::Result::Error(engine::ErrorCode::access_denied, 5);
    }
    list.accessDenied = true;
}

void ShowWriteDemo(std::string_view scenario, ui::WindowCore& window) {
    DiskLoadResult disks = MakeDemoDisks();
    const bool undo = scenario == "write-confirm-undo";
    // The undo fixture is not marked as a system disk, so it is shown against disk 1; the plain
    // write uses disk 0, the system disk.
    const std::size_t target = undo && disks.disks.size() > 1 ? 1 : 0;
    const std::shared_ptr<engine::io::BlockDevice> device = disks.disks[target].device;
    const WriteTargetGeometry geometry{device->Size(), device->SectorSize()};
    auto dialog = std::make_unique<WriteConfirmDialog>(undo ? MakeDemoUndoWrite() : MakeDemoMbrWrite(), device->Info(),
                                                       geometry, [](bool) {});
    // Kept because ownership moves into ShowModal. When that returns false the pointer must not be
    // used again, hence the early return.
    WriteConfirmDialog* shown = dialog.get();
    if ((scenario == "write-confirm-hex" || scenario == "write-confirm-end") && !shown->Rows().empty()) {
        shown->Rows().front()->SetExpanded(true);
    }
    if (!ShowModal(window, std::move(dialog))) return;
    if (scenario == "write-confirm-end" && shown->Scroll() != nullptr) {
        // Layout runs first so the heights read below reflect the expanded row. Content of 1200 in
        // a view of 500 scrolls to 700; content of 300 gives 0, not a negative offset.
        window.Layout();
        ui::ScrollView* scroll = shown->Scroll();
        scroll->ScrollTo(std::max(scroll->ContentHeight() - static_cast<double>(scroll->bounds.height), 0.0), false);
    }
}

// The picker over the demo disks, handed over as listed already: it lists no real disk, and the
// SD card's partition is chosen as a user would before pressing Select.
void ShowSourcePickerDemo(ui::WindowCore& window) {
    auto dialog = std::make_unique<SourcePickerDialog>(DefaultDiskLoader(), MakeDemoDisks(),
                                                       [](std::shared_ptr<engine::io::BlockDevice>) {});
    (void)dialog->Select(2, 0);
    ShowModal(window, std::move(dialog));
}

void ShowRecoverDemo(ui::WindowCore& window) {
    RecoverCheckFns checks;
    // Fixed answers replace the real checks, so the dialog looks the same on every machine and the
    // target folder need not exist.
    checks.CheckTarget = [](const engine::io::SourceInfo&, const std::wstring&) { return engine::safety::TargetCheckResult{}; };
    checks.FreeSpace = [](const std::wstring&, std::uint64_t& free) {
        free = 442381631488ULL;  // 412 GiB
        return true;
    };
    checks.synchronous = true;
    const DiskLoadResult disks = MakeDemoDisks();
    const engine::io::SourceInfo source = disks.disks[2].device->Info();
    ShowModal(window, std::make_unique<RecoverDialog>(source, 3865470566ULL, std::move(checks),
                                                      L"D:\\Recovered\\SD card", [](auto, auto) {}));
}

}  // namespace

// Returns true for a known name even if a dialog could not be shown, as the helpers report nothing
// back.
bool LoadCommonDemo(HomePage& home, std::string_view scenario, ui::WindowCore& window) {
    if (std::find(kSharedScenarios.begin(), kSharedScenarios.end(), scenario) == kSharedScenarios.end()) return false;
    // The demo mark counts the process as elevated and keeps the page from listing real disks.
    home.demo = true;
    home.loadedOnce = true;
    DiskLoadResult disks = MakeDemoDisks();
    if (scenario == "home-noadmin") {
        MakeUnopenable(disks);
        home.ShowDisks(std::move(disks));
        return true;
    }
    home.ShowDisks(std::move(disks));
    if (home.models.size() > 1) {
        // Row 1 is selected only when it exists; -1 means no row, and -1 for both means no disk
        // either.
        home.SetSelection(1, home.models[1].rows.size() > 1 ? 1 : -1);
    } else {
        home.SetSelection(-1, -1);
    }
    if (scenario == "home") return true;
    if (scenario == "recover") {
        ShowRecoverDemo(window);
    } else if (scenario == "source-picker") {
        ShowSourcePickerDemo(window);
    } else {
        ShowWriteDemo(scenario, window);
    }
    return true;
}

}  // namespace velmora::pages
