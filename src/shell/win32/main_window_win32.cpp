/*
 * Joins the page tree, the source hub, the settings and the native window, and drives a run from
 * creation to exit code. The constructor builds the pages into pendingRoot_, Create hands them to
 * the window and registers the callbacks, and the destructor takes those back. RunMainWindow
 * restores the placement, opens the source and navigates, then either renders one picture or shows
 * the window and runs the message loop. Placement is saved through the close guard, which a
 * screenshot run never sets up.
 */
#include "shell/win32/main_window_win32.h"

#include <optional>
#include <string>
#include <utility>

#include "core/language_manager.h"
#include "core/log.h"
#include "pages/page_registry.h"
#include "shell/main_window_logic.h"
#include "shell/source_hub.h"
#include "shell/window_placement.h"
#include "ui/overlay_widgets.h"
#include "ui/widgets/dialog_overlay.h"

namespace velmora::shell {
namespace {

constexpr float kMainWidth = 1100;
constexpr float kMainHeight = 720;
constexpr float kMainMinWidth = 900;
constexpr float kMainMinHeight = 600;

PixelRect FromScreenRect(const ui::win32::ScreenRect& r) { return PixelRect{r.left, r.top, r.right, r.bottom}; }
ui::win32::ScreenRect ToScreenRect(const PixelRect& r) { return {r.left, r.top, r.right, r.bottom}; }

std::optional<PixelRect> WorkAreaNearest(const PixelRect& rect) {
    const std::optional<ui::win32::ScreenRect> work = ui::win32::WorkAreaNearest(ToScreenRect(rect));
    if (!work) return std::nullopt;
    return FromScreenRect(*work);
}

void MoveTo(ui::NativeWindowHandle window, const PixelRect& rect) { ui::win32::MoveWindowTo(window, ToScreenRect(rect)); }

}  // namespace

bool RestoreWindowPlacement(ui::NativeWindowHandle window, const app::SettingsData& settings) {
    if (window == nullptr || settings.windowWidth <= 0 || settings.windowHeight <= 0) return false;
    const float systemScale = ui::win32::SystemDpiScale();
    // The window's final monitor is not known yet, so the first try uses the system's scale.
    PixelRect wanted = ScaledWindowRect(settings, systemScale);
    std::optional<PixelRect> work = WorkAreaNearest(wanted);
    if (!work) return false;
    MoveTo(window, FitIntoWorkArea(wanted, *work));
    // On a monitor of another DPI the window now has that monitor's scale: size it again.
    const float windowScale = ui::win32::WindowDpiScale(window);
    // The scales are floats, so a difference up to 0.01 counts as equal; going from 1.0 to 1.5
    // sizes the window again.
    if (windowScale - systemScale > 0.01f || systemScale - windowScale > 0.01f) {
        wanted = ScaledWindowRect(settings, windowScale);
        work = WorkAreaNearest(wanted);
        // Still true: the first move has already been made.
        if (!work) return true;
        MoveTo(window, FitIntoWorkArea(wanted, *work));
    }
    if (const std::optional<ui::win32::ScreenRect> actual = ui::win32::WindowRect(window)) {
        // The rectangle the window really took can differ from the one asked for, so its position
        // is checked once more; the size is left alone.
        const PixelRect fitted = FitPositionIntoWorkArea(FromScreenRect(*actual), *work);
        if (fitted.left != actual->left || fitted.top != actual->top) {
            ui::win32::MoveWindowOrigin(window, fitted.left, fitted.top);
        }
    }
    return true;
}

void SaveWindowPlacement(ui::NativeWindowHandle window) {
    // Starts from the current settings, so the other values survive the write, and the placement
    // keeps its old value when it cannot be read.
    app::SettingsData settings = app::GetSettings();
    if (const std::optional<ui::win32::WindowPlacementState> state = ui::win32::ReadWindowPlacement(window)) {
        PlacementReading reading;
        reading.workOffsetX = state->workOffsetX;
        reading.workOffsetY = state->workOffsetY;
        reading.normal = FromScreenRect(state->normal);
        reading.showCommand = state->showCommand;
        reading.flags = state->flags;
        reading.scale = state->scale;
        StorePlacement(reading, settings);
    }
    app::UpdateSettings(settings);
    if (!app::SaveSettings()) app::Log(app::LogLevel::Warn, L"shell: could not save the window placement");
}

pages::HomePageServices ProgramHomeServices() {
    pages::HomePageServices services = pages::DefaultHomePageServices();
    services.pickImage = [](ui::NativeWindowHandle owner) { return ui::win32::PickImageFile(owner); };
    return services;
}

MainWindow::MainWindow(pages::HomePageServices homeServices) : pendingRoot_(std::make_unique<ShellRoot>()) {
    for (PageEntry& entry : BuildPages(std::move(homeServices))) pendingRoot_->AddPage(std::move(entry));
}

MainWindow::~MainWindow() {
    if (window.NativeWindow() != nullptr) pictureRequests_.Remove();
    // The callbacks registered in Create hold pointers to this object or its root, so they go
    // before the members are destroyed.
    ui::SetNavigateHook({});
    // Hub ids start at 1, so 0 means Create never got as far as subscribing.
    if (titleListener_ != 0) app::SourceHub::Get().Unsubscribe(titleListener_);
}

bool MainWindow::Create() {
    ui::RegisterOverlayWidgets();
    if (!window.Create(ui::win32::WindowOptions{app::Tr("shell.app.title"), kMainWidth, kMainHeight, kMainMinWidth,
                                                kMainMinHeight})) {
        return false;
    }
    // Read before the move below leaves pendingRoot_ empty.
    root = pendingRoot_.get();
    window.SetRoot(std::move(pendingRoot_));
    ShellRoot* shell = root;
    ui::SetNavigateHook([shell](std::string_view pageId) { shell->Navigate(pageId); });
    titleListener_ = app::SourceHub::Get().Subscribe([this] { ApplyTitle(); });
    root->onLanguageChanged = [this] { ApplyTitle(); };
    // A picture on request (scripts/run), laid out first as the window's next paint would be.
    pictureRequests_.Install(window.Core().NativeHandle(), [this](const std::wstring& path) {
        LayOut();
        return !path.empty() && window.RenderToPng(path, 1.0f);
    });
    return true;
}

void MainWindow::ApplyTitle() {
    window.SetTitle(WindowTitleFor(app::SourceHub::Get().source.get()));
    window.Core().Invalidate();  // nothing while there is no native window
}

void MainWindow::LayOut() { window.Core().Layout(); }

int RunMainWindow(const LaunchOptions& options, int showCommand) {
    MainWindow main;
    if (!main.Create()) return 1;
    const ui::NativeWindowHandle handle = main.window.Core().NativeHandle();
    const app::SettingsData settings = app::GetSettings();
    // A screenshot skips the saved placement and keeps the size asked for in Create, so pictures
    // do not depend on the user's last window size.
    const bool placementApplied = options.screenshot.empty() && RestoreWindowPlacement(handle, settings);

    // Comes before the first navigation, so the launch source has been dealt with when the start
    // page's OnShow runs.
    const std::string failedKey = OpenLaunchSource(options.source);
    if (!failedKey.empty()) {
        main.window.Core().ShowToast(LaunchSourceFailedText(options.source, failedKey),
                                     static_cast<int>(ui::ToastKind::Error));
    }
    const std::string startPage = StartPageId(options);
    ui::RequestNavigate(startPage);
    if (!options.demo.empty()) OfferDemo(*main.root, main.window.Core(), options.demo, startPage, [&] { main.LayOut(); });

    if (!options.screenshot.empty()) {
        main.LayOut();
        main.window.Core().SettleAnimations();
        // Laid out again, because settling the animations can change what the first pass worked
        // from.
        main.LayOut();
        return main.window.RenderToPng(options.screenshot, options.scale > 0 ? options.scale : 1.0f) ? 0 : 2;
    }

    CloseGuard guard(
        main.root->pages, main.window.Core(), [handle] { ui::win32::PostCloseRequest(handle); },
        [handle] { SaveWindowPlacement(handle); });
    main.window.onCloseRequest = [&guard] { return guard.OnCloseRequest(); };
    ui::win32::ShowWindowNow(handle, ShowCommandFor(showCommand, placementApplied, settings.windowMaximized));
    const int result = ui::win32::RunMessageLoop();
    // The handler refers to guard, which is destroyed before main; it must not stay behind in the
    // window.
    main.window.onCloseRequest = nullptr;
    // The pages outlive the native window (the toolkit window object owns them): a second Shutdown
    // after the close handler's is harmless by contract.
    ShutDownPages(main.root->pages);
    // After the pages were asked to stop: this drops the hub's share of the device, which lives on
    // while a page or task holds a copy. The title listener is still subscribed and runs here once
    // more.
    app::SourceHub::Get().SetSource(nullptr);
    return result;
}

}  // namespace velmora::shell
