/*
 * Wraps the Win32 and shell calls a top-level window needs behind an opaque handle: scale, work
 * areas, placement, showing, closing, picture requests and the open-file dialog. The free
 * functions keep no state; those that return an optional turn a failed call into nullopt.
 * PictureRequests does keep state: Install hooks the window's messages and hands its own address
 * to the subclass procedure, which reads it back to reach the stored callback, until Remove
 * unhooks it. While hooked, the object must therefore stay alive.
 */
#include "ui/win32/window_system.h"

#include <windows.h>
#include <commctrl.h>
#include <shobjidl.h>
#include <wrl/client.h>

#include <cwchar>
#include <utility>

#include "core/language_manager.h"

namespace velmora::ui::win32 {

struct PictureRequestsAccess {
    static LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR data) {
        if (message == WM_COPYDATA) {
            const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
            // The length must be a whole number of wchar_t units, from one unit up to 65536 bytes:
            // 8 bytes are four units, 7 bytes are refused. A refused request goes on to the
            // default handling.
            if (copy != nullptr && copy->dwData == kPictureRequest && copy->lpData != nullptr &&
                copy->cbData >= sizeof(wchar_t) && copy->cbData % sizeof(wchar_t) == 0 && copy->cbData <= 65536) {
                std::wstring path(static_cast<const wchar_t*>(copy->lpData), copy->cbData / sizeof(wchar_t));
                // The sender's text need not end in a null: the string's own terminator stops
                // wcslen. Ten bytes holding "a.b" and two nulls give five units, cut here to
                // three.
                path.resize(std::wcslen(path.c_str()));
                const auto* requests = reinterpret_cast<const PictureRequests*>(data);
                return requests->render_ && requests->render_(path) ? TRUE : FALSE;
            }
        }
        return DefSubclassProc(hwnd, message, wParam, lParam);
    }
};

namespace {

HWND AsHwnd(NativeWindowHandle window) { return static_cast<HWND>(window); }

ScreenRect FromWin32Rect(const RECT& r) { return ScreenRect{r.left, r.top, r.right, r.bottom}; }

}  // namespace

float WindowDpiScale(NativeWindowHandle window) {
    const UINT dpi = GetDpiForWindow(AsHwnd(window));
    return dpi == 0 ? 1.0f : static_cast<float>(dpi) / 96.0f;
}

float SystemDpiScale() { return static_cast<float>(GetDpiForSystem()) / 96.0f; }

std::optional<ScreenRect> WorkAreaNearest(const ScreenRect& rect) {
    const RECT r{rect.left, rect.top, rect.right, rect.bottom};
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    if (!GetMonitorInfoW(MonitorFromRect(&r, MONITOR_DEFAULTTONEAREST), &info)) return std::nullopt;
    return FromWin32Rect(info.rcWork);
}

std::optional<ScreenRect> WindowRect(NativeWindowHandle window) {
    RECT actual{};
    if (!GetWindowRect(AsHwnd(window), &actual)) return std::nullopt;
    return FromWin32Rect(actual);
}

void MoveWindowTo(NativeWindowHandle window, const ScreenRect& rect) {
    // Subtracted in 64 bits, since right - left can overflow 32 bits when the two are far apart,
    // such as 2000000000 and -2000000000.
    SetWindowPos(AsHwnd(window), nullptr, rect.left, rect.top, static_cast<int>(std::int64_t{rect.right} - rect.left),
                 static_cast<int>(std::int64_t{rect.bottom} - rect.top), SWP_NOZORDER | SWP_NOACTIVATE);
}

void MoveWindowOrigin(NativeWindowHandle window, std::int32_t left, std::int32_t top) {
    SetWindowPos(AsHwnd(window), nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

std::optional<WindowPlacementState> ReadWindowPlacement(NativeWindowHandle window) {
    const HWND hwnd = AsHwnd(window);
    WINDOWPLACEMENT placement{};
    placement.length = sizeof(placement);
    if (hwnd == nullptr || !GetWindowPlacement(hwnd, &placement)) return std::nullopt;
    WindowPlacementState state;
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    if (GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &info)) {
        // With a bar 48 pixels high docked at the monitor's top, workOffsetY is 48. If the monitor
        // query fails, both offsets stay 0 and the rest is still filled in.
        state.workOffsetX = info.rcWork.left - info.rcMonitor.left;
        state.workOffsetY = info.rcWork.top - info.rcMonitor.top;
    }
    state.normal = FromWin32Rect(placement.rcNormalPosition);
    state.showCommand = placement.showCmd;
    state.flags = placement.flags;
    state.scale = WindowDpiScale(window);
    return state;
}

void ShowWindowNow(NativeWindowHandle window, int showCommand) {
    ShowWindow(AsHwnd(window), showCommand);
    UpdateWindow(AsHwnd(window));
}

void PostCloseRequest(NativeWindowHandle window) { PostMessageW(AsHwnd(window), WM_CLOSE, 0, 0); }

void PictureRequests::Install(NativeWindowHandle window, Render render) {
    Remove();
    render_ = std::move(render);
    if (window == nullptr) return;
    window_ = window;
    // The procedure and the id 1 together identify the subclass, so Remove must pass the same
    // pair. The window holds a raw pointer to this object, which the destructor takes back through
    // Remove.
    SetWindowSubclass(AsHwnd(window), PictureRequestsAccess::Proc, 1, reinterpret_cast<DWORD_PTR>(this));
}

void PictureRequests::Remove() {
    // A window already destroyed took its subclasses with it.
    if (window_ != nullptr && IsWindow(AsHwnd(window_))) {
        RemoveWindowSubclass(AsHwnd(window_), PictureRequestsAccess::Proc, 1);
    }
    window_ = nullptr;
}

std::optional<std::wstring> PickImageFile(NativeWindowHandle owner) {
    Microsoft::WRL::ComPtr<IFileOpenDialog> dialog;
    // Needs COM initialised on this thread; otherwise the creation fails and the caller sees the
    // same nullopt as for a cancelled dialog.
    if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog)))) {
        return std::nullopt;
    }
    const std::wstring images = app::Tr("home.open_image.filter_images");
    const std::wstring all = app::Tr("home.open_image.filter_all");
    // The entries point into images and all, so both strings must live through SetFileTypes.
    const COMDLG_FILTERSPEC filters[] = {{images.c_str(), L"*.img;*.dd;*.raw;*.bin;*.iso;*.vhd;*.vhdx;*.001"},
                                         {all.c_str(), L"*.*"}};
    dialog->SetFileTypes(2, filters);
    const std::wstring title = app::Tr("home.open_image.dialog_title");
    dialog->SetTitle(title.c_str());
    FILEOPENDIALOGOPTIONS flags = 0;
    if (SUCCEEDED(dialog->GetOptions(&flags))) {
        dialog->SetOptions(flags | FOS_FORCEFILESYSTEM | FOS_FILEMUSTEXIST | FOS_PATHMUSTEXIST | FOS_NOCHANGEDIR);
    }
    if (FAILED(dialog->Show(AsHwnd(owner)))) return std::nullopt;  // cancelled, or no dialog
    Microsoft::WRL::ComPtr<IShellItem> item;
    if (FAILED(dialog->GetResult(&item))) return std::nullopt;
    PWSTR path = nullptr;
    if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) || path == nullptr) return std::nullopt;
    std::wstring chosen(path);
    CoTaskMemFree(path);
    return chosen;
}

}  // namespace velmora::ui::win32
