#pragma once
// The program's top-level window and the system, beyond what the toolkit's Window does itself:
// its DPI, the monitors' work areas, its placement, showing and closing it, pictures of it on
// request, and the open-file dialog for a disk image. Everything speaks the opaque window
// handle, so that the program above the toolkit never sees a system type. UI thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ui/widget.h"

namespace velmora::ui::win32 {

// The WM_COPYDATA tag of a request for a PNG picture of the main window.
inline constexpr std::uintptr_t kPictureRequest = 0x56504E47;  // "VPNG"

// A rectangle on the virtual screen, in pixels.
struct ScreenRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
};

// GetDpiForWindow / 96; 1 when the window reports no DPI.
[[nodiscard]] float WindowDpiScale(NativeWindowHandle window);
// GetDpiForSystem / 96.
[[nodiscard]] float SystemDpiScale();
// The work area of the monitor nearest to the rectangle; none when the monitor cannot be asked.
[[nodiscard]] std::optional<ScreenRect> WorkAreaNearest(const ScreenRect& rect);
// The window's outer rectangle; none when the system cannot tell.
[[nodiscard]] std::optional<ScreenRect> WindowRect(NativeWindowHandle window);
// Moves and sizes the window (not activated, z-order kept).
void MoveWindowTo(NativeWindowHandle window, const ScreenRect& rect);
// Moves the window, its size kept (not activated, z-order kept).
void MoveWindowOrigin(NativeWindowHandle window, std::int32_t left, std::int32_t top);

// What GetWindowPlacement tells of a window, with its monitor's work area offset.
struct WindowPlacementState {
    ScreenRect normal;              // the restored rectangle, in workspace coordinates
    std::int32_t workOffsetX = 0;  // work area left/top minus monitor left/top; 0 when unknown
    std::int32_t workOffsetY = 0;
    std::uint32_t showCommand = 1;
    std::uint32_t flags = 0;
    float scale = 1;  // the window's DPI / 96
};
// None for no window, or when the system cannot tell.
[[nodiscard]] std::optional<WindowPlacementState> ReadWindowPlacement(NativeWindowHandle window);

// ShowWindow with the given show command, then a paint at once (UpdateWindow).
void ShowWindowNow(NativeWindowHandle window, int showCommand);
// Posts WM_CLOSE: the window closes as if its user had asked.
void PostCloseRequest(NativeWindowHandle window);

// Pictures of a window on request of a program of the same session (scripts/run uses it on a
// machine whose virtual screen cannot show Direct2D's output): WM_COPYDATA tagged
// kPictureRequest with a UTF-16 file path, at most 64 KiB; the answer is TRUE when `render`
// answered true for the path (cut at its first null).
class PictureRequests {
public:
    using Render = std::function<bool(const std::wstring& path)>;
    PictureRequests() = default;
    ~PictureRequests() { Remove(); }
    PictureRequests(const PictureRequests&) = delete;
    PictureRequests& operator=(const PictureRequests&) = delete;

    void Install(NativeWindowHandle window, Render render);
    // Stops answering; nothing when not installed.
    void Remove();

private:
    friend struct PictureRequestsAccess;
    NativeWindowHandle window_ = nullptr;
    Render render_;
};

// The system's open-file dialog for a disk image; none when the user cancelled.
[[nodiscard]] std::optional<std::wstring> PickImageFile(NativeWindowHandle owner);

}  // namespace velmora::ui::win32
