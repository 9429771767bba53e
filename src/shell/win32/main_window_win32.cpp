#include "shell/win32/main_window_win32.h"

#include <commctrl.h>
#include <shobjidl.h>
#include <wrl/client.h>

#include <cwchar>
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

// A picture of the window on request of a program of the same session (scripts/run uses it on a
// machine whose virtual screen cannot show Direct2D's output): WM_COPYDATA tagged kPictureRequest
// with a UTF-16 file path; the answer is TRUE when the PNG was written.
LRESULT CALLBACK PictureRequests(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR data) {
    if (message == WM_COPYDATA) {
        const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        if (copy != nullptr && copy->dwData == kPictureRequest && copy->lpData != nullptr &&
            copy->cbData >= sizeof(wchar_t) && copy->cbData % sizeof(wchar_t) == 0 && copy->cbData <= 65536) {
            std::wstring path(static_cast<const wchar_t*>(copy->lpData), copy->cbData / sizeof(wchar_t));
            path.resize(std::wcslen(path.c_str()));
            auto* main = reinterpret_cast<MainWindow*>(data);
            main->LayOut();
            return !path.empty() && main->window.RenderToPng(path, 1.0f) ? TRUE : FALSE;
        }
    }
    return DefSubclassProc(hwnd, message, wParam, lParam);
}

PixelRect FromRect(const RECT& r) { return PixelRect{r.left, r.top, r.right, r.bottom}; }

std::optional<PixelRect> WorkAreaNearest(const PixelRect& rect) {
    const RECT r{rect.left, rect.top, rect.right, rect.bottom};
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    if (!GetMonitorInfoW(MonitorFromRect(&r, MONITOR_DEFAULTTONEAREST), &info)) return std::nullopt;
    return FromRect(info.rcWork);
}

void MoveTo(HWND window, const PixelRect& rect) {
    SetWindowPos(window, nullptr, rect.left, rect.top, static_cast<int>(rect.Width()), static_cast<int>(rect.Height()),
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

float WindowDpiScale(HWND window) {
    const UINT dpi = GetDpiForWindow(window);
    return dpi == 0 ? 1.0f : static_cast<float>(dpi) / 96.0f;
}

bool RestoreWindowPlacement(HWND window, const app::SettingsData& settings) {
    if (window == nullptr || settings.windowWidth <= 0 || settings.windowHeight <= 0) return false;
    const float systemScale = static_cast<float>(GetDpiForSystem()) / 96.0f;
    PixelRect wanted = ScaledWindowRect(settings, systemScale);
    std::optional<PixelRect> work = WorkAreaNearest(wanted);
    if (!work) return false;
    MoveTo(window, FitIntoWorkArea(wanted, *work));
    // On a monitor of another DPI the window now has that monitor's scale: size it again.
    const float windowScale = WindowDpiScale(window);
    if (windowScale - systemScale > 0.01f || systemScale - windowScale > 0.01f) {
        wanted = ScaledWindowRect(settings, windowScale);
        work = WorkAreaNearest(wanted);
        if (!work) return true;
        MoveTo(window, FitIntoWorkArea(wanted, *work));
    }
    RECT actual{};
    if (GetWindowRect(window, &actual)) {
        const PixelRect fitted = FitPositionIntoWorkArea(FromRect(actual), *work);
        if (fitted.left != actual.left || fitted.top != actual.top) {
            SetWindowPos(window, nullptr, fitted.left, fitted.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        }
    }
    return true;
}

void SaveWindowPlacement(HWND window) {
    app::SettingsData settings = app::GetSettings();
    WINDOWPLACEMENT placement{};
    placement.length = sizeof(placement);
    if (window != nullptr && GetWindowPlacement(window, &placement)) {
        PlacementReading reading;
        MONITORINFO info{};
        info.cbSize = sizeof(info);
        if (GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &info)) {
            reading.workOffsetX = info.rcWork.left - info.rcMonitor.left;
            reading.workOffsetY = info.rcWork.top - info.rcMonitor.top;
        }
        reading.normal = FromRect(placement.rcNormalPosition);
        reading.showCommand = placement.showCmd;
        reading.flags = placement.flags;
        reading.scale = WindowDpiScale(window);
        StorePlacement(reading, settings);
    }
    app::UpdateSettings(settings);
    if (!app::SaveSettings()) app::Log(app::LogLevel::Warn, L"shell: could not save the window placement");
}

std::optional<std::wstring> PickImageFile(HWND owner) {
    Microsoft::WRL::ComPtr<IFileOpenDialog> dialog;
    if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog)))) {
        return std::nullopt;
    }
    const std::wstring images = app::Tr("home.open_image.filter_images");
    const std::wstring all = app::Tr("home.open_image.filter_all");
    const COMDLG_FILTERSPEC filters[] = {{images.c_str(), L"*.img;*.dd;*.raw;*.bin;*.iso;*.vhd;*.vhdx;*.001"},
                                         {all.c_str(), L"*.*"}};
    dialog->SetFileTypes(2, filters);
    const std::wstring title = app::Tr("home.open_image.dialog_title");
    dialog->SetTitle(title.c_str());
    FILEOPENDIALOGOPTIONS flags = 0;
    if (SUCCEEDED(dialog->GetOptions(&flags))) {
        dialog->SetOptions(flags | FOS_FORCEFILESYSTEM | FOS_FILEMUSTEXIST | FOS_PATHMUSTEXIST | FOS_NOCHANGEDIR);
    }
    if (FAILED(dialog->Show(owner))) return std::nullopt;  // cancelled, or no dialog
    Microsoft::WRL::ComPtr<IShellItem> item;
    if (FAILED(dialog->GetResult(&item))) return std::nullopt;
    PWSTR path = nullptr;
    if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) || path == nullptr) return std::nullopt;
    std::wstring chosen(path);
    CoTaskMemFree(path);
    return chosen;
}

pages::HomePageServices ProgramHomeServices() {
    pages::HomePageServices services = pages::DefaultHomePageServices();
    services.pickImage = [](ui::NativeWindowHandle owner) { return PickImageFile(static_cast<HWND>(owner)); };
    return services;
}

MainWindow::MainWindow(pages::HomePageServices homeServices) : pendingRoot_(std::make_unique<ShellRoot>()) {
    for (PageEntry& entry : BuildPages(std::move(homeServices))) pendingRoot_->AddPage(std::move(entry));
}

MainWindow::~MainWindow() {
    if (window.NativeWindow() != nullptr) RemoveWindowSubclass(window.NativeWindow(), PictureRequests, 1);
    ui::SetNavigateHook({});
    if (titleListener_ != 0) app::SourceHub::Get().Unsubscribe(titleListener_);
}

bool MainWindow::Create() {
    ui::RegisterOverlayWidgets();
    if (!window.Create(ui::win32::WindowOptions{app::Tr("shell.app.title"), kMainWidth, kMainHeight, kMainMinWidth,
                                                kMainMinHeight})) {
        return false;
    }
    root = pendingRoot_.get();
    window.SetRoot(std::move(pendingRoot_));
    ShellRoot* shell = root;
    ui::SetNavigateHook([shell](std::string_view pageId) { shell->Navigate(pageId); });
    titleListener_ = app::SourceHub::Get().Subscribe([this] { ApplyTitle(); });
    root->onLanguageChanged = [this] { ApplyTitle(); };
    SetWindowSubclass(window.NativeWindow(), PictureRequests, 1, reinterpret_cast<DWORD_PTR>(this));
    return true;
}

void MainWindow::ApplyTitle() {
    window.SetTitle(WindowTitleFor(app::SourceHub::Get().source.get()));
    if (window.NativeWindow() != nullptr) InvalidateRect(window.NativeWindow(), nullptr, FALSE);
}

void MainWindow::LayOut() { window.Core().Layout(); }

int RunMainWindow(const LaunchOptions& options, int showCommand) {
    MainWindow main;
    if (!main.Create()) return 1;
    const HWND hwnd = main.window.NativeWindow();
    const app::SettingsData settings = app::GetSettings();
    const bool placementApplied = options.screenshot.empty() && RestoreWindowPlacement(hwnd, settings);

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
        return main.window.RenderToPng(options.screenshot, options.scale > 0 ? options.scale : 1.0f) ? 0 : 2;
    }

    CloseGuard guard(
        main.root->pages, main.window.Core(), [hwnd] { PostMessageW(hwnd, WM_CLOSE, 0, 0); },
        [hwnd] { SaveWindowPlacement(hwnd); });
    main.window.onCloseRequest = [&guard] { return guard.OnCloseRequest(); };
    ShowWindow(hwnd, ShowCommandFor(showCommand, placementApplied, settings.windowMaximized));
    UpdateWindow(hwnd);
    const int result = ui::win32::RunMessageLoop();
    main.window.onCloseRequest = nullptr;
    // The pages outlive the native window (the toolkit window object owns them): a second Shutdown
    // after the close handler's is harmless by contract.
    ShutDownPages(main.root->pages);
    app::SourceHub::Get().SetSource(nullptr);
    return result;
}

}  // namespace velmora::shell
