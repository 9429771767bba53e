/*
 * Runs a top-level window with a caption of its own: it turns Win32 messages into calls on
 * WindowCore and paints the result through Direct2D. StaticWndProc finds the Window object behind
 * a handle, and WndProc converts pixels to DIPs and passes input on. Paint draws into a kept frame
 * where it can and copies that to the window, so small changes redraw small areas. RenderToPng
 * draws the same contents into a separate bitmap. The handle, the core and the device resources
 * have different lifetimes, so the methods check for them before use.
 */
#include "ui/win32/window.h"

#include <dwmapi.h>
#include <windowsx.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/native_handle.h"
#include "platform/protected_fs.h"
#include "ui/native_child.h"
#include "ui/theme.h"
#include "ui/win32/d2d_render_context.h"
#include "ui/win32/theme_system_win32.h"
#include "ui/win32/wic.h"

namespace velmora::ui::win32 {

namespace {

// Values of the Windows 11 SDK that the mingw headers do not carry.
constexpr DWORD kDwmUseImmersiveDarkMode = 20;
constexpr DWORD kDwmWindowCornerPreference = 33;
constexpr DWORD kDwmSystemBackdropType = 38;
constexpr int kCornerRound = 2;
constexpr int kBackdropNone = 1;
constexpr int kBackdropTransient = 3;
// The EndDraw result that means the device behind the target is lost; Paint answers it by dropping
// everything made on that device.
constexpr HRESULT kRecreateTarget = static_cast<HRESULT>(0x8899000C);

// Writes the bytes beside `path` under a name of this process's own, then renames that file over
// `path`: a picture already there is replaced whole or kept as it was, a half-written file never
// takes its name, and neither name is followed through a link planted there.
bool ReplaceFileWith(const std::wstring& path, const std::vector<std::uint8_t>& bytes) {
    // The first call returns the room needed including the terminator, the second the length
    // without it: "C:\a.png" gives 9, then 8. A second result that is not smaller means the path
    // no longer fits, and nothing is written.
    const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0 || bytes.size() > MAXDWORD) return false;
    std::wstring full(needed, L'\0');
    const DWORD length = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed) return false;
    full.resize(length);
    // The file sits in the target's own folder, so the rename stays on one volume. For process
    // 1234, a.png is written as a.png.1234.tmp.
    const std::wstring aside = full + L"." + std::to_wstring(GetCurrentProcessId()) + L".tmp";
    // CREATE_NEW refuses a name that already exists instead of opening it. DELETE access is needed
    // because the file is renamed or removed through this same handle.
    HANDLE file = CreateFileW(aside.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const auto handle = reinterpret_cast<platform::NativeHandle>(file);
    DWORD written = 0;
    // The data is flushed before the rename, so the final name is not given to bytes that are
    // still only in the cache.
    bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
              written == bytes.size() && FlushFileBuffers(file);
    ok = ok && platform::RenameOpenFile(handle, platform::EmptyNativeHandle(), {}, full) == 0;
    // Reached after a failed write, flush or rename; the file at the final path has not been
    // replaced by then.
    if (!ok) (void)platform::DeleteOpenFile(handle, platform::EmptyNativeHandle(), {});
    CloseHandle(file);
    return ok;
}

bool TransparencyEnabled() {
    DWORD value = 0;
    DWORD size = sizeof value;
    const LSTATUS status =
        RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                     L"EnableTransparency", RRF_RT_REG_DWORD, nullptr, &value, &size);
    return status != ERROR_SUCCESS || value != 0;  // unreadable counts as on
}

LPCWSTR CursorResource(CursorKind kind) {
    switch (kind) {
        case CursorKind::IBeam: return IDC_IBEAM;
        case CursorKind::Hand: return IDC_HAND;
        case CursorKind::SizeWE: return IDC_SIZEWE;
        case CursorKind::SizeNS: return IDC_SIZENS;
        case CursorKind::Wait: return IDC_WAIT;
        default: return IDC_ARROW;
    }
}

// GetKeyState reports the keys as they stood for the message being handled, not at this instant,
// so a modifier matches its click even when the queue lags. The high bit means held down.
bool KeyDown(int vk) { return (GetKeyState(vk) & 0x8000) != 0; }

// Hits other than the three buttons give None, which the callers take as leave to let the system
// act.
CaptionButton ButtonOfHit(WPARAM hit) {
    switch (hit) {
        case HTMINBUTTON: return CaptionButton::Minimize;
        case HTMAXBUTTON: return CaptionButton::Maximize;
        case HTCLOSE: return CaptionButton::Close;
        default: return CaptionButton::None;
    }
}

}  // namespace

// The core keeps calling back through WindowPort, and may do so before Create or after the window
// is gone; that is why the port methods test hwnd_.
Window::Window() : core_(std::make_unique<WindowCore>(static_cast<WindowPort&>(*this))) {}

Window::~Window() {
    core_.reset();  // widgets first, while the window can still answer them
    if (hwnd_ != nullptr) {
        KillTimer(hwnd_, kAnimationTimer);
        KillTimer(hwnd_, kTooltipTimer);
        // With the pointer cleared, the messages sent by DestroyWindow go to DefWindowProcW. The
        // WM_DESTROY case does not run for this path, so the timers are stopped here and no quit
        // message is posted.
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
        HWND hwnd = hwnd_;
        // A null handle marks the window as gone before the destruction starts.
        hwnd_ = nullptr;
        DestroyWindow(hwnd);
    }
}

// Creates the window hidden, gives it the wanted client size, centres it and sets its backdrop;
// showing it is left to the caller. False means that the class or the window could not be made.
bool Window::Create(const WindowOptions& options) {
    InstallBackend();
    creationTitle_ = options.title;
    core_->SetTitle(options.title);
    width_ = options.width;
    height_ = options.height;
    minWidth_ = options.minWidth;
    minHeight_ = options.minHeight;

    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW existing{sizeof existing};
    // The class is registered by the first window, and later ones find it here.
    if (!GetClassInfoExW(instance, kWindowClassName, &existing)) {
        WNDCLASSEXW wc{sizeof wc};
        wc.style = CS_DBLCLKS;
        wc.lpfnWndProc = &Window::StaticWndProc;
        wc.hInstance = instance;
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(kAppIconResource));
        wc.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kAppIconResource), IMAGE_ICON,
                                                   GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
        wc.lpszClassName = kWindowClassName;
        if (RegisterClassExW(&wc) == 0) return false;
    }
    // The window has no DPI of its own yet, so the system's serves as a first guess: 800 DIPs at
    // 144 DPI ask for 1200 pixels. SetClientSize corrects the size afterwards.
    const UINT systemDpi = GetDpiForSystem();
    const float scale = systemDpi == 0 ? 1.0f : static_cast<float>(systemDpi) / 96.0f;
    // The handle is not taken from the return value: StaticWndProc stores it in hwnd_ during
    // WM_NCCREATE, because messages sent within this call already need it. If creation fails
    // later, WM_NCDESTROY clears it again.
    CreateWindowExW(0, kWindowClassName, options.title.c_str(), WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, CW_USEDEFAULT,
                    CW_USEDEFAULT, lroundf(scale * options.width), lroundf(scale * options.height), nullptr, nullptr,
                    instance, this);
    if (hwnd_ == nullptr) return false;
    // SWP_FRAMECHANGED makes the system ask for the client area again through WM_NCCALCSIZE, which
    // removes the standard caption. This comes first because SetClientSize measures the remaining
    // frame.
    SetWindowPos(hwnd_, nullptr, 0, 0, 0, 0, SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER);
    SetClientSize(options.width, options.height);

    MONITORINFO monitor{sizeof monitor};
    RECT rect{};
    if (GetMonitorInfoW(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTOPRIMARY), &monitor) && GetWindowRect(hwnd_, &rect)) {
        const RECT& work = monitor.rcWork;
        // Centred in the work area, which leaves out the taskbar: in 1920 by 1040, a window of
        // 1200 by 800 is moved in by 360 and 120. A window that is too large gives a negative
        // offset and is placed at the left or top edge instead.
        const int dx = ((work.right - work.left) - (rect.right - rect.left)) / 2;
        const int dy = ((work.bottom - work.top) - (rect.bottom - rect.top)) / 2;
        SetWindowPos(hwnd_, nullptr, dx >= 1 ? work.left + dx : work.left, dy >= 1 ? work.top + dy : work.top, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    ApplyBackdrop();
    core_->Subscribe();
    return true;
}

void Window::SetTitle(const std::wstring& title) {
    core_->SetTitle(title);
    if (hwnd_ != nullptr) SetWindowTextW(hwnd_, title.c_str());
}

// Sizes are in DIPs. Without a window they are only remembered. Otherwise the current difference
// between window and client area is added: at 120 DPI, 400 DIPs become 500 pixels plus the frame.
void Window::SetClientSize(float width, float height) {
    if (hwnd_ == nullptr) {
        width_ = width;
        height_ = height;
        return;
    }
    RECT window{};
    RECT client{};
    GetWindowRect(hwnd_, &window);
    GetClientRect(hwnd_, &client);
    const float dpi = Dpi();
    const int extraX = (window.right - window.left) - (client.right - client.left);
    const int extraY = (window.bottom - window.top) - (client.bottom - client.top);
    SetWindowPos(hwnd_, nullptr, 0, 0, lroundf(width * dpi / 96.0f) + extraX, lroundf(height * dpi / 96.0f) + extraY,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    core_->MarkLayoutDirty();
}

// Answers in DIPs, and with the remembered size while there is no window.
SizeF Window::ClientSize() {
    if (hwnd_ == nullptr) return SizeF{width_, height_};
    RECT client{};
    GetClientRect(hwnd_, &client);
    const float scale = DpiScale();
    return SizeF{static_cast<float>(client.right - client.left) / scale,
                 static_cast<float>(client.bottom - client.top) / scale};
}

// Pixels per DIP, 1.5 at 144 DPI. It falls back to 1 when no DPI is known, so the divisions by it
// are never by zero.
float Window::DpiScale() const {
    if (hwnd_ == nullptr) return 1.0f;
    const UINT dpi = GetDpiForWindow(hwnd_);
    return dpi == 0 ? 1.0f : static_cast<float>(dpi) / 96.0f;
}

// These macros keep the sign. While the mouse is captured, a pointer left of the window has
// negative coordinates, and LOWORD would turn -5 into 65531.
PointF Window::PointToDips(LPARAM lParam) const {
    const float scale = DpiScale();
    return PointF{static_cast<float>(GET_X_LPARAM(lParam)) / scale, static_cast<float>(GET_Y_LPARAM(lParam)) / scale};
}

float Window::Dpi() {
    if (hwnd_ == nullptr) return 96.0f;
    const UINT dpi = GetDpiForWindow(hwnd_);
    return dpi == 0 ? 96.0f : static_cast<float>(dpi);
}

void Window::InvalidateAll() {
    if (hwnd_ != nullptr) InvalidateRect(hwnd_, nullptr, FALSE);
}

void Window::InvalidateArea(const RectF& area) {
    if (hwnd_ == nullptr) return;
    // Written as negations so that a NaN size is rejected together with zero and negative ones.
    if (!(area.width > 0) || !(area.height > 0)) return;
    // Whole pixels around the area, and one more: antialiased edges reach into the next pixel.
    const float scale = DpiScale();
    // At scale 1.5, an area from x 10 to 15 covers pixels 15 to 22.5 and is widened to 14 to 24.
    // The result reaches Paint as part of the dirty rectangle.
    const RECT pixels{static_cast<LONG>(std::floor(area.x * scale)) - 1, static_cast<LONG>(std::floor(area.y * scale)) - 1,
                      static_cast<LONG>(std::ceil(area.Right() * scale)) + 1,
                      static_cast<LONG>(std::ceil(area.Bottom() * scale)) + 1};
    InvalidateRect(hwnd_, &pixels, FALSE);
}

// Starting an id that is already running replaces its interval instead of adding a second timer.
// The ticks arrive as WM_TIMER and go to the core.
void Window::StartTimer(int id, unsigned intervalMs) {
    if (hwnd_ != nullptr) SetTimer(hwnd_, static_cast<UINT_PTR>(id), intervalMs, nullptr);
}

void Window::StopTimer(int id) {
    if (hwnd_ != nullptr) KillTimer(hwnd_, static_cast<UINT_PTR>(id));
}

void Window::CaptureMouse() {
    if (hwnd_ != nullptr) ::SetCapture(hwnd_);
}

// The check matters because ReleaseCapture would also end a capture held by another window of the
// same thread.
void Window::ReleaseMouseIfHeld() {
    if (hwnd_ != nullptr && GetCapture() == hwnd_) ::ReleaseCapture();
}

// Posted instead of done at once, so the overlays are destroyed in a later message and not while
// one of their own handlers may still be on the stack.
void Window::PostDeleteClosedOverlays() {
    if (hwnd_ != nullptr) PostMessageW(hwnd_, kDeleteClosedOverlaysMessage, 0, 0);
}

// Called on creation and when the system's colour set changes. It pushes the theme's dark flag to
// DWM, then works out whether the system backdrop is really showing and tells the theme.
void Window::ApplyBackdrop() {
    if (hwnd_ == nullptr) return;
    Theme& theme = Theme::Get();
    const BOOL dark = theme.Dark() ? TRUE : FALSE;
    DwmSetWindowAttribute(hwnd_, kDwmUseImmersiveDarkMode, &dark, sizeof dark);
    const int corner = kCornerRound;
    DwmSetWindowAttribute(hwnd_, kDwmWindowCornerPreference, &corner, sizeof corner);
    const bool transparency = TransparencyEnabled();
    const int backdrop = transparency ? kBackdropTransient : kBackdropNone;
    const bool set = SUCCEEDED(DwmSetWindowAttribute(hwnd_, kDwmSystemBackdropType, &backdrop, sizeof backdrop));
    // Systems that do not know the backdrop attribute reject it, so both DWM's acceptance and the
    // user's transparency setting are needed.
    const bool active = set && transparency;
    // The fields are left, right, top, bottom. The huge bottom margin stretches the frame behind
    // the whole client area so the backdrop can show through; otherwise a single pixel row at the
    // top is extended.
    const MARGINS margins = active ? MARGINS{0, 0, 0, 32767} : MARGINS{0, 0, 1, 0};
    DwmExtendFrameIntoClientArea(hwnd_, &margins);
    // Listeners hear only of a real change, so applying the same backdrop twice is silent.
    if (active != theme.BackdropActive()) {
        theme.SetBackdropActive(active);
        theme.NotifyListeners();
    }
}

bool Window::Maximized() const { return hwnd_ != nullptr && IsZoomed(hwnd_); }

// In pixels for the window's DPI. It serves both as the strip at the top that resizes the window
// and as the inset of a maximised one; the two uses belong together.
int Window::ResizeBand() const {
    const UINT dpi = hwnd_ != nullptr ? GetDpiForWindow(hwnd_) : 96;
    return GetSystemMetricsForDpi(SM_CXPADDEDBORDER, dpi) + GetSystemMetricsForDpi(SM_CYFRAME, dpi);
}

LRESULT CALLBACK Window::StaticWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // The object's address travels as the creation parameter and is stored here. Messages that
    // arrive before this one find no pointer and get default handling.
    if (message == WM_NCCREATE) {
        auto* window = static_cast<Window*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        window->hwnd_ = hwnd;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(window));
    }
    auto* window = reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // While ~Window tears the core down, a native child that gives the focus back to this window
    // sends WM_SETFOCUS (and the window WM_KILLFOCUS) synchronously: there is no core to ask.
    if (window == nullptr || !window->core_) return DefWindowProcW(hwnd, message, wParam, lParam);
    // The last message a window receives. The render target is bound to the handle and goes with
    // it, and the cleared hwnd_ keeps ~Window from destroying the window a second time.
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        window->hwnd_ = nullptr;
        window->captionIcon_.Reset();
        window->frame_.Reset();
        window->fills_.reset();
        window->dc_.Reset();
        window->target_.Reset();
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
    return window->WndProc(message, wParam, lParam);
}

LRESULT Window::NonClientHitTest(WPARAM wParam, LPARAM lParam) {
    // The system is asked first and settles the left, right and bottom borders. The top border and
    // caption lie inside the client area after WM_NCCALCSIZE, so their hits are worked out below.
    const LRESULT system = DefWindowProcW(hwnd_, WM_NCHITTEST, wParam, lParam);
    if (system != HTCLIENT) return system;
    POINT point{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    ScreenToClient(hwnd_, &point);
    // Tested before the caption buttons, so the topmost pixels resize the window even above a
    // button. A maximised window has no such strip.
    if (!Maximized() && point.y < ResizeBand()) return HTTOP;
    const float scale = DpiScale();
    const PointF dips{static_cast<float>(point.x) / scale, static_cast<float>(point.y) / scale};
    switch (CaptionHitTest(dips, ClientSize().width)) {
        case CaptionHit::Minimize: return HTMINBUTTON;
        case CaptionHit::Maximize: return HTMAXBUTTON;
        case CaptionHit::Close: return HTCLOSE;
        case CaptionHit::Caption: return HTCAPTION;
        default: return HTCLIENT;
    }
}

void Window::OnMouseButton(LPARAM lParam, MouseButton button, bool down, bool doubleClick) {
    core_->HandleMouseButton(PointToDips(lParam), button, down, doubleClick, KeyDown(VK_CONTROL), KeyDown(VK_SHIFT));
}

// On a button-up message, wParam tells which buttons are still held. With left and right both
// down, releasing one keeps the capture and releasing the second ends it.
void Window::ReleaseCaptureAfterButtons(WPARAM wParam) {
    if ((wParam & (MK_LBUTTON | MK_RBUTTON | MK_MBUTTON)) == 0 && GetCapture() == hwnd_) ::ReleaseCapture();
}

// Cases that return have dealt with the message completely; those that break still get the
// system's default handling at the end. The mouse positions given to the core are in DIPs.
LRESULT Window::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
    WindowCore& core = *core_;
    switch (message) {
        // Reached when the user closes the window. The quit message ends RunMessageLoop.
        case WM_DESTROY:
            KillTimer(hwnd_, kAnimationTimer);
            KillTimer(hwnd_, kTooltipTimer);
            PostQuitMessage(0);
            return 0;
        case WM_SIZE:
            // The target takes its new pixel size first, so that the immediate Paint below fills
            // all of it. That Paint gets no dirty rectangle and draws everything, which keeps the
            // contents in step with an edge being dragged.
            if (target_) target_->Resize(D2D1::SizeU(LOWORD(lParam), HIWORD(lParam)));
            core.OnResized();
            if (wParam != SIZE_MINIMIZED && IsWindowVisible(hwnd_)) Paint();
            return 0;
        case WM_ACTIVATE:
            if (LOWORD(wParam) == WA_INACTIVE) core.OnDeactivated();
            break;
        case WM_KILLFOCUS:
            core.HideTooltip();
            break;
        case WM_SETFOCUS:
            // The keyboard focus belongs in the native control of the focused widget, if it has one.
            FocusNativeChildOf(core.FocusedWidget());
            break;
        case WM_PAINT: {
            PAINTSTRUCT ps;
            // BeginPaint marks the area as valid, without which WM_PAINT would keep coming, and
            // supplies the rectangle that limits the drawing.
            BeginPaint(hwnd_, &ps);
            Paint(&ps.rcPaint);
            EndPaint(hwnd_, &ps);
            return 0;
        }
        case WM_CLOSE:
            if (onCloseRequest) {
                // Called through a copy, so the function stays alive even if it replaces or clears
                // onCloseRequest while it runs. An answer of false keeps the window open.
                auto ask = onCloseRequest;
                if (!ask()) return 0;
            }
            DestroyWindow(hwnd_);
            return 0;
        case WM_ERASEBKGND:
            // Reports the background as erased. Paint lays down the background itself, and an
            // extra erase in between would flicker.
            return 1;
        case WM_SETTINGCHANGE:
            // The parameter names the setting that changed and may be null; settings other than
            // the colour set need no work here.
            if (lParam != 0 && lstrcmpW(reinterpret_cast<LPCWSTR>(lParam), L"ImmersiveColorSet") == 0) {
                Theme::Get().Refresh();
                ApplyBackdrop();
                InvalidateAll();
            }
            break;
        case WM_SETCURSOR:
            // Outside the client area the default handling picks the cursor, such as the resize
            // arrows on the borders.
            if (LOWORD(lParam) == HTCLIENT) {
                SetCursor(LoadCursorW(nullptr, CursorResource(core.CursorAtPointer())));
                return TRUE;
            }
            break;
        case WM_GETMINMAXINFO: {
            if (hwnd_ == nullptr) break;
            auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
            RECT window{};
            RECT client{};
            GetWindowRect(hwnd_, &window);
            GetClientRect(hwnd_, &client);
            const float scale = DpiScale();
            // The limit applies to the whole window, so the frame is added to the scaled client
            // minimum: 400 DIPs at scale 1.5 with 16 pixels of frame give 616. client.right is the
            // client width, as that rectangle starts at 0.
            info->ptMinTrackSize.x = static_cast<LONG>(scale * minWidth_) + (window.right - window.left) - client.right;
            info->ptMinTrackSize.y = static_cast<LONG>(scale * minHeight_) + (window.bottom - window.top) - client.bottom;
            // Until the window is shown its greatest size is raised, since the default limit would
            // cut a requested size larger than the desktop.
            if (!IsWindowVisible(hwnd_)) info->ptMaxTrackSize = POINT{16000, 16000};
            return 0;
        }
        case WM_NCCALCSIZE:
            if (wParam == TRUE) {
                auto* params = reinterpret_cast<NCCALCSIZE_PARAMS*>(lParam);
                // The default handling shrinks the rectangle by all borders and the caption. The
                // old top is saved first and put back afterwards, so only the sides and the bottom
                // keep their frame.
                const LONG top = params->rgrc[0].top;
                const LRESULT result = DefWindowProcW(hwnd_, message, wParam, lParam);
                if (result != 0) return result;
                // A maximised window reaches past the monitor by its border, and the inset makes
                // up for it: with a band of 8, a top of -8 becomes 0.
                params->rgrc[0].top = top + (Maximized() ? ResizeBand() : 0);
                return 0;
            }
            break;
        case WM_NCHITTEST:
            return NonClientHitTest(wParam, lParam);
        case WM_NCACTIVATE:
            core.SetActive(wParam != 0);
            // The -1 tells the default handling not to repaint the standard caption, which would
            // otherwise appear over the drawn one.
            return DefWindowProcW(hwnd_, message, wParam, -1);
        case WM_NCMOUSEMOVE: {
            const CaptionButton hovered = ButtonOfHit(wParam);
            if (core.SetHoveredCaptionButton(hovered)) InvalidateAll();
            // A pointer on the caption is over no widget, so a hover left from the client area is
            // ended here.
            if (!core.HoverChain().empty()) core.ClearHover();
            // Such a request is used up by one leave message, so each move renews it. It brings
            // WM_NCMOUSELEAVE, which clears the button's highlight.
            TRACKMOUSEEVENT track{sizeof track, TME_LEAVE | TME_NONCLIENT, hwnd_, 0};
            TrackMouseEvent(&track);
            if (hovered != CaptionButton::None) return 0;
            break;
        }
        case WM_NCLBUTTONDOWN:
        case WM_NCLBUTTONDBLCLK: {
            core.ClosePopups();
            core.HideTooltip();
            const CaptionButton button = ButtonOfHit(wParam);
            // A press on a button is only noted, and the default handling, which would track the
            // standard button itself, is skipped. Elsewhere that handling starts the move, the
            // resize or the double-click action.
            if (button != CaptionButton::None) {
                core.SetPressedCaptionButton(button);
                InvalidateAll();
                return 0;
            }
            break;
        }
        case WM_NCLBUTTONUP: {
            const CaptionButton button = ButtonOfHit(wParam);
            const CaptionButton pressed = core.PressedCaptionButton();
            // The press is forgotten wherever the release lands. A command follows only when both
            // fell on the same button, so sliding off a button before letting go cancels it.
            core.SetPressedCaptionButton(CaptionButton::None);
            if (button == CaptionButton::None) break;
            InvalidateAll();
            if (button == pressed) {
                WPARAM command = SC_CLOSE;
                if (button == CaptionButton::Minimize) command = SC_MINIMIZE;
                if (button == CaptionButton::Maximize) command = Maximized() ? SC_RESTORE : SC_MAXIMIZE;
                // Sent as a system command, so Close passes through WM_CLOSE and its
                // onCloseRequest question like a close from the system menu.
                PostMessageW(hwnd_, WM_SYSCOMMAND, command, 0);
            }
            return 0;
        }
        case WM_NCRBUTTONDOWN:
            core.ClosePopups();
            break;
        case WM_KEYDOWN:
            core.HandleKeyDown(KeyEvent{static_cast<int>(wParam), KeyDown(VK_CONTROL), KeyDown(VK_SHIFT), false});
            return 0;
        case WM_SYSKEYDOWN:
            // Shift+F10 asks for the context menu like the menu key, but F10 arrives as a
            // system key: hand it to the widgets instead of the (absent) menu bar.
            if (wParam == VK_F10 && KeyDown(VK_SHIFT)) {
                core.HandleKeyDown(KeyEvent{VK_F10, KeyDown(VK_CONTROL), true, false});
                return 0;
            }
            break;
        case WM_CHAR:
            core.HandleChar(static_cast<wchar_t>(wParam));
            return 0;
        case WM_COMMAND:
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORSTATIC:
            // An EDIT control reports to its parent, so the message is sent back to it under a
            // shifted number for its subclass to answer. A nonzero answer, such as a brush for the
            // colours, is final, and zero falls through to the default. A menu command has no
            // control handle and is not reflected.
            if (lParam != 0 && IsWindow(reinterpret_cast<HWND>(lParam))) {
                const LRESULT answer = SendMessageW(reinterpret_cast<HWND>(lParam), message + kReflectOffset, wParam, lParam);
                if (answer != 0) return answer;
            }
            break;
        case WM_TIMER:
            core.HandleTimer(static_cast<int>(wParam));
            return 0;
        case WM_MOUSEMOVE: {
            // Windows sends WM_MOUSELEAVE once per request. The flag saves a request for each
            // move, and WM_MOUSELEAVE resets it so that the next entry asks again.
            if (!trackingLeave_) {
                TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, hwnd_, 0};
                TrackMouseEvent(&track);
                trackingLeave_ = true;
            }
            if (core.SetHoveredCaptionButton(CaptionButton::None)) InvalidateAll();
            core.HandleMouseMove(PointToDips(lParam), KeyDown(VK_CONTROL), KeyDown(VK_SHIFT));
            return 0;
        }
        // Every button press takes the capture before the core sees it, so moves and the release
        // still arrive when the pointer leaves the window. The class style CS_DBLCLKS is what
        // makes double clicks arrive at all.
        case WM_LBUTTONDOWN:
        case WM_LBUTTONDBLCLK:
            ::SetCapture(hwnd_);
            OnMouseButton(lParam, MouseButton::Left, true, message == WM_LBUTTONDBLCLK);
            return 0;
        case WM_RBUTTONDOWN:
            ::SetCapture(hwnd_);
            OnMouseButton(lParam, MouseButton::Right, true, false);
            return 0;
        case WM_MBUTTONDOWN:
            ::SetCapture(hwnd_);
            OnMouseButton(lParam, MouseButton::Middle, true, false);
            return 0;
        case WM_LBUTTONUP:
        case WM_RBUTTONUP:
        case WM_MBUTTONUP: {
            const MouseButton button = message == WM_LBUTTONUP   ? MouseButton::Left
                                       : message == WM_RBUTTONUP ? MouseButton::Right
                                                                 : MouseButton::Middle;
            // The core sees the release before the capture is dropped. Dropping it sends
            // WM_CAPTURECHANGED at once, and in the reverse order the core would hear of a lost
            // capture in the middle of a click.
            OnMouseButton(lParam, button, false, false);
            ReleaseCaptureAfterButtons(wParam);
            return 0;
        }
        case WM_MOUSEWHEEL: {
            // Unlike the other mouse messages, this one carries screen coordinates.
            POINT point{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
            ScreenToClient(hwnd_, &point);
            const float scale = DpiScale();
            // A full wheel step is 120 and gives 1; a finer device sending 30 gives 0.25. Negative
            // values mean a turn towards the user.
            const float notches = static_cast<float>(GET_WHEEL_DELTA_WPARAM(wParam)) / WHEEL_DELTA;
            core.HandleWheel(PointF{static_cast<float>(point.x) / scale, static_cast<float>(point.y) / scale}, notches);
            return 0;
        }
        case WM_CAPTURECHANGED:
            // The parameter names the window that gains the capture; taking it again for this same
            // window is no loss.
            if (reinterpret_cast<HWND>(lParam) != hwnd_) core.HandleCaptureLost();
            return 0;
        case WM_NCMOUSELEAVE: {
            // Both calls must run. Joined in one condition, the second would be skipped whenever
            // the first returned true, leaving a button pressed.
            const bool hovered = core.SetHoveredCaptionButton(CaptionButton::None);
            const bool pressed = core.SetPressedCaptionButton(CaptionButton::None);
            if (hovered || pressed) InvalidateAll();
            break;
        }
        case WM_MOUSELEAVE:
            trackingLeave_ = false;
            core.HandleMouseLeave();
            return 0;
        case WM_DPICHANGED: {
            const RECT* suggested = reinterpret_cast<RECT*>(lParam);
            // The suggested rectangle is used as it stands, since Windows has already scaled and
            // placed it for the new monitor.
            SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                         suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
            // The icon was loaded for the old pixel size. The kept frame needs no reset here,
            // because KeepFrame compares its DPI.
            captionIcon_.Reset();
            core.OnDpiChanged();
            return 0;
        }
        case WM_THEMECHANGED:
        case WM_DWMCOLORIZATIONCOLORCHANGED:
            Theme::Get().Refresh();
            break;
        case kDeleteClosedOverlaysMessage:
            core.DestroyClosedOverlays();
            return 0;
        default:
            break;
    }
    return DefWindowProcW(hwnd_, message, wParam, lParam);
}

// Drops everything tied to the device. The next Paint finds no target and builds it all again.
void Window::DiscardDeviceResources() {
    captionIcon_.Reset();
    frame_.Reset();
    fills_.reset();
    dc_.Reset();
    target_.Reset();
}

// Creates the target when there is none, lays the widgets out, draws them and brings the native
// children into place. With a kept frame, drawing goes into that bitmap, limited to the dirty
// rectangle, and ShowFrame then brings it to the window. Without one, everything goes into the
// window's own buffer. A null dirty rectangle means the whole window.
void Window::Paint(const RECT* dirty) {
    if (hwnd_ == nullptr) return;
    if (!target_) {
        ID2D1Factory1* factory = D2DFactory();
        if (factory == nullptr) return;
        RECT client{};
        GetClientRect(hwnd_, &client);
        // The client area of a minimised window is empty, so each side is raised to at least one
        // pixel.
        const D2D1_SIZE_U size = D2D1::SizeU(static_cast<UINT32>(std::max<LONG>(client.right - client.left, 1)),
                                             static_cast<UINT32>(std::max<LONG>(client.bottom - client.top, 1)));
        const D2D1_RENDER_TARGET_PROPERTIES props = D2D1::RenderTargetProperties(
            D2D1_RENDER_TARGET_TYPE_DEFAULT, D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED));
        if (FAILED(factory->CreateHwndRenderTarget(
                props, D2D1::HwndRenderTargetProperties(hwnd_, size, D2D1_PRESENT_OPTIONS_IMMEDIATELY), &target_))) {
            return;
        }
        // Both pointers refer to one object: target_ is used for size and DPI, and dc_ for drawing
        // and for switching to the kept frame.
        if (FAILED(target_.As(&dc_))) {
            target_.Reset();
            return;
        }
        fills_ = std::make_unique<SolidFills>(dc_);
    }
    const float dpi = Dpi();
    target_->SetDpi(dpi, dpi);
    core_->Layout();
    ComPtr<ID2D1Image> buffer;
    // Remembers the window's own buffer, which must become the target again before the frame can
    // be shown.
    dc_->GetTarget(&buffer);
    bool kept = keepsFrames_ && buffer && KeepFrame(dpi);
    dc_->BeginDraw();
    if (kept) {
        dc_->SetTarget(frame_.Get());
        // A device context that will not draw into another bitmap draws as before, everything
        // into the swap chain's buffer each time.
        ComPtr<ID2D1Image> now;
        dc_->GetTarget(&now);
        if (now.Get() != static_cast<ID2D1Image*>(frame_.Get())) {
            kept = false;
            keepsFrames_ = false;
            frame_.Reset();
            dc_->SetTarget(buffer.Get());
        }
        target_->SetDpi(dpi, dpi);
    }
    dc_->SetTransform(D2D1::Matrix3x2F::Identity());
    dc_->SetTextAntialiasMode(D2D1_TEXT_ANTIALIAS_MODE_GRAYSCALE);
    // Drawing is clipped to the changed part; the kept frame holds the rest. Without a kept
    // frame (or when it was just made) everything is drawn.
    const D2D1_SIZE_U size = target_->GetPixelSize();
    RECT area{0, 0, static_cast<LONG>(size.width), static_cast<LONG>(size.height)};
    if (kept && dirty != nullptr && !freshFrame_) IntersectRect(&area, &area, dirty);
    freshFrame_ = false;
    const float scale = dpi / 96.0f;
    // Marks this context as the one being painted, which lets DrawCaptionIcon use and fill its
    // cache. It is cleared as soon as the contents are drawn.
    paintingInto_ = dc_.Get();
    {
        D2DRenderContext ctx(dc_.Get(), dpi);
        ctx.UseSolidFills(fills_.get());
        // The context's own clip: what it copies rather than draws (kept list rows, fills) stays
        // inside.
        ctx.PushClip(RectF{static_cast<float>(area.left) / scale, static_cast<float>(area.top) / scale,
                           static_cast<float>(area.right - area.left) / scale,
                           static_cast<float>(area.bottom - area.top) / scale});
        const ColorF clear = Theme::Get().Color(ColorId::WindowBackground);
        ComPtr<ID2D1Image> drawn;
        dc_->GetTarget(&drawn);
        ComPtr<ID2D1Bitmap> drawnBitmap;
        const D2D1_RECT_U pixels = D2D1::RectU(static_cast<UINT32>(area.left), static_cast<UINT32>(area.top),
                                               static_cast<UINT32>(area.right), static_cast<UINT32>(area.bottom));
        // The background is filled in whole pixels when the target is a bitmap and the fill
        // succeeds. Otherwise Clear does it, replacing the old pixels together with their alpha
        // instead of blending over them.
        if (!drawn || FAILED(drawn.As(&drawnBitmap)) || !fills_ || !fills_->Fill(drawnBitmap.Get(), pixels, clear)) {
            dc_->Clear(D2D1::ColorF(clear.r, clear.g, clear.b, clear.a));
        }
        core_->PaintContents(ctx, core_->LastLayoutSize());
        ctx.PopClip();
    }
    paintingInto_ = nullptr;
    // Still between BeginDraw and EndDraw, as the fallback inside ShowFrame draws.
    if (kept) ShowFrame(buffer.Get());
    // After a lost device nothing of this frame can be relied on, so the window is invalidated and
    // the next WM_PAINT starts from new resources.
    if (dc_->EndDraw() == kRecreateTarget) {
        DiscardDeviceResources();
        InvalidateAll();
    }
    PositionNativeChildren(core_.get());
}

// Makes sure that a frame of the target's exact pixel size and DPI exists. Growing from 800 by 600
// to 801 by 600 replaces it, and freshFrame_ then tells Paint to draw everything once, since the
// new bitmap holds nothing yet. On false, Paint draws into the window's buffer.
bool Window::KeepFrame(float dpi) {
    const D2D1_SIZE_U size = target_->GetPixelSize();
    if (frame_) {
        const D2D1_SIZE_U kept = frame_->GetPixelSize();
        if (kept.width == size.width && kept.height == size.height && frameDpi_ == dpi) return true;
        frame_.Reset();
    }
    const D2D1_BITMAP_PROPERTIES1 props = D2D1::BitmapProperties1(
        D2D1_BITMAP_OPTIONS_TARGET, D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED), dpi, dpi);
    if (FAILED(dc_->CreateBitmap(size, nullptr, 0, &props, &frame_))) {
        frame_.Reset();
        return false;
    }
    frameDpi_ = dpi;
    freshFrame_ = true;
    return true;
}

void Window::ShowFrame(ID2D1Image* buffer) {
    // The frame has to stop being the target before it can be the source of a copy or a drawing.
    dc_->SetTarget(buffer);
    ComPtr<ID2D1Bitmap> shown;
    const D2D1_POINT_2U origin = D2D1::Point2U(0, 0);
    if (buffer != nullptr && SUCCEEDED(buffer->QueryInterface(IID_PPV_ARGS(&shown))) &&
        SUCCEEDED(shown->CopyFromBitmap(&origin, frame_.Get(), nullptr))) {
        return;
    }
    // A copy is what wine does fastest; drawing the frame gives the same pixels.
    dc_->SetTransform(D2D1::Matrix3x2F::Identity());
    // The extent is in DIPs at the same DPI as the target, so each frame pixel falls on one window
    // pixel and nearest-neighbour sampling changes nothing.
    const D2D1_SIZE_F extent = frame_->GetSize();
    dc_->DrawBitmap(frame_.Get(), D2D1::RectF(0, 0, extent.width, extent.height), 1.0f,
                    D2D1_INTERPOLATION_MODE_NEAREST_NEIGHBOR, nullptr, nullptr);
}

// The size is in pixels, and the returned bitmap belongs to the device of the given context. Null
// means that some step failed.
ComPtr<ID2D1Bitmap> Window::LoadCaptionIcon(ID2D1DeviceContext* dc, int size) {
    HICON icon = static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kAppIconResource), IMAGE_ICON, size, size, 0));
    if (icon == nullptr) return nullptr;
    ComPtr<ID2D1Bitmap> bitmap;
    if (ComPtr<IWICImagingFactory> wic = CreateWicFactory()) {
        ComPtr<IWICBitmap> source;
        ComPtr<IWICFormatConverter> converter;
        // Icons come with straight alpha, while Direct2D takes premultiplied pixels here, hence
        // the converter.
        if (SUCCEEDED(wic->CreateBitmapFromHICON(icon, &source)) && SUCCEEDED(wic->CreateFormatConverter(&converter)) &&
            SUCCEEDED(converter->Initialize(source.Get(), GUID_WICPixelFormat32bppPBGRA, WICBitmapDitherTypeNone,
                                            nullptr, 0.0, WICBitmapPaletteTypeMedianCut))) {
            dc->CreateBitmapFromWicBitmap(converter.Get(), nullptr, &bitmap);
        }
    }
    // The icon was loaded without sharing, so it belongs to this function. It is released whether
    // or not the conversion worked.
    DestroyIcon(icon);
    return bitmap;
}

void Window::DrawCaptionIcon(RenderContext& ctx, const RectF& rect) {
    auto* dc = static_cast<ID2D1DeviceContext*>(ctx.NativeTarget());
    if (dc == nullptr) return;
    const float dpi = ctx.Dpi();
    // The icon is 16 DIPs wide: 16 pixels at 96 DPI and 24 at 144.
    const int pixels = static_cast<int>(lroundf(16.0f * (dpi > 0 ? dpi / 96.0f : 1.0f)));
    // The cache is valid only for the window's own context during Paint. A PNG rendering uses
    // another context, where a bitmap from this device could not be drawn, so it loads an icon for
    // itself and leaves the cache alone.
    const bool own = dc == dc_.Get() && paintingInto_ == dc;
    ComPtr<ID2D1Bitmap> icon = own ? captionIcon_ : nullptr;
    if (!icon) {
        icon = LoadCaptionIcon(dc, pixels);
        if (own) captionIcon_ = icon;
    }
    if (!icon) return;
    dc->DrawBitmap(icon.Get(), D2D1::RectF(rect.x, rect.y, rect.x + rect.width, rect.y + rect.height), 1.0f,
                   D2D1_BITMAP_INTERPOLATION_MODE_LINEAR);
}

// Draws the current contents at any scale into a bitmap in memory, apart from the window's target
// and kept frame. The layout uses the window's client size in DIPs; the scale changes only the
// number of pixels.
ComPtr<IWICBitmap> Window::RenderToBitmap(IWICImagingFactory* wic, float scale) {
    const SizeF client = ClientSize();
    core_->LayoutAt(client);
    // A side beyond what UINT takes would make the casts below undefined; callers cap the scale
    // long before that.
    constexpr double kLongestSide = 1 << 20;
    // Rounded up so that a partly covered last pixel is included: 801 DIPs at scale 1.5 give
    // 1201.5 and so 1202 pixels.
    const double wide = std::ceil(static_cast<double>(scale) * client.width);
    const double high = std::ceil(static_cast<double>(scale) * client.height);
    // The negated comparisons also turn away NaN, which would pass a plain test for being too
    // large.
    if (!(scale > 0) || !(wide <= kLongestSide) || !(high <= kLongestSide)) return nullptr;
    const auto width = static_cast<UINT>(wide);
    const auto height = static_cast<UINT>(high);
    ID2D1Factory1* factory = D2DFactory();
    if (width == 0 || height == 0 || factory == nullptr || wic == nullptr) return nullptr;
    ComPtr<IWICBitmap> bitmap;
    if (FAILED(wic->CreateBitmap(width, height, GUID_WICPixelFormat32bppPBGRA, WICBitmapCacheOnLoad, &bitmap))) {
        return nullptr;
    }
    // The DPI carries the scale, so the widgets keep drawing in DIPs: scale 1.5 means 144.
    const float dpi = 96.0f * scale;
    const D2D1_RENDER_TARGET_PROPERTIES props = D2D1::RenderTargetProperties(
        D2D1_RENDER_TARGET_TYPE_DEFAULT, D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED),
        dpi, dpi);
    ComPtr<ID2D1RenderTarget> target;
    ComPtr<ID2D1DeviceContext> dc;
    if (FAILED(factory->CreateWicBitmapRenderTarget(bitmap.Get(), props, &target)) || FAILED(target.As(&dc))) {
        return nullptr;
    }
    dc->BeginDraw();
    dc->SetTransform(D2D1::Matrix3x2F::Identity());
    dc->SetTextAntialiasMode(D2D1_TEXT_ANTIALIAS_MODE_GRAYSCALE);
    const ColorF clear = Theme::Get().Color(ColorId::WindowBackground);
    dc->Clear(D2D1::ColorF(clear.r, clear.g, clear.b, clear.a));
    {
        D2DRenderContext ctx(dc.Get(), dpi);
        // The flag is on just for this drawing; left on, it would also affect the next paint of
        // the window.
        core_->SetRenderingToPng(true);
        core_->PaintContents(ctx, client);
        core_->SetRenderingToPng(false);
    }
    // Direct2D reports drawing errors only here, so the bitmap is not handed out before this
    // succeeds.
    if (FAILED(dc->EndDraw())) return nullptr;
    return bitmap;
}

// Reads back what the window last drew, without laying out or drawing again. It gives null when no
// frame is kept, as before the first Paint or when the device refused one.
ComPtr<IWICBitmap> Window::ShownFrame(IWICImagingFactory* wic) {
    if (!frame_ || !dc_ || wic == nullptr) return nullptr;
    const D2D1_SIZE_U size = frame_->GetPixelSize();
    const D2D1_BITMAP_PROPERTIES1 props = D2D1::BitmapProperties1(
        D2D1_BITMAP_OPTIONS_CPU_READ | D2D1_BITMAP_OPTIONS_CANNOT_DRAW,
        D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED), frameDpi_, frameDpi_);
    ComPtr<ID2D1Bitmap1> readable;
    D2D1_MAPPED_RECT mapped{};
    if (FAILED(dc_->CreateBitmap(size, nullptr, 0, &props, &readable)) ||
        FAILED(readable->CopyFromBitmap(nullptr, frame_.Get(), nullptr)) ||
        FAILED(readable->Map(D2D1_MAP_OPTIONS_READ, &mapped))) {
        return nullptr;
    }
    ComPtr<IWICBitmap> bitmap;
    // Mapped rows may be longer than width times four, so the pitch is passed as the stride. WIC
    // takes its own copy, which lets the mapping end right after.
    const HRESULT made = wic->CreateBitmapFromMemory(size.width, size.height, GUID_WICPixelFormat32bppPBGRA, mapped.pitch,
                                                     mapped.pitch * size.height, mapped.bits, &bitmap);
    readable->Unmap();
    return SUCCEEDED(made) ? bitmap : nullptr;
}

bool Window::RenderToPng(const std::wstring& path, float scale) {
    // The window background is opaque in the file even while the system backdrop is active.
    struct PngRenderScope {
        PngRenderScope() { Theme::Get().BeginPngRender(); }
        ~PngRenderScope() { Theme::Get().EndPngRender(); }
    } scope;
    // The scope object above is already in force here and ends on every return, so a failed
    // rendering cannot leave the theme in its PNG state.
    ComPtr<IWICImagingFactory> wic = CreateWicFactory();
    ComPtr<IWICBitmap> bitmap = RenderToBitmap(wic.Get(), scale);
    if (!bitmap) return false;
    const std::vector<std::uint8_t> png = EncodePng(wic.Get(), bitmap.Get());
    // An empty encoding leaves the file at the path untouched.
    return !png.empty() && ReplaceFileWith(path, png);
}

// Runs until WM_QUIT or an error of GetMessageW and returns the exit code in the message, 0 for
// the quit that WM_DESTROY posts. TranslateMessage is what turns key presses into the WM_CHAR
// messages used for typing.
int RunMessageLoop() {
    MSG message{};
    while (true) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0 || got == -1) break;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return static_cast<int>(message.wParam);
}

}  // namespace velmora::ui::win32
