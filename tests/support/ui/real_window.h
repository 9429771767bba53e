#pragma once
// The set-up the window tests under wine share (Windows builds only): a toolkit window made,
// given its root and shown without taking the focus; the message pump; points for mouse messages; the screens folder that
// the PNG exports go to; and a colour slot as an export shows it.
#include <windows.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/ui_dispatcher.h"
#include "support/fixtures.h"
#include "ui/theme.h"
#include "ui/win32/window.h"

namespace velmora::test {

// Creates the window, then gives it the root that `makeRoot` builds (after the window exists)
// and shows it without activating it; false when the window cannot be made.
template <class MakeRoot>
bool OpenShownWindow(ui::win32::Window& window, const ui::win32::WindowOptions& options, MakeRoot&& makeRoot) {
    if (!window.Create(options)) return false;
    window.SetRoot(std::forward<MakeRoot>(makeRoot)());
    ShowWindow(window.NativeWindow(), SW_SHOWNOACTIVATE);
    return true;
}

// Handles whatever is queued, then returns.
inline void PumpMessages() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

// Handles messages for `ms`, waiting for more when the queue runs dry, so that the animation
// timer's ticks (a switch's sliding indicator) come in.
inline void PumpFor(ULONGLONG ms) {
    const ULONGLONG until = GetTickCount64() + ms;
    MSG message;
    while (GetTickCount64() < until) {
        if (!PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            Sleep(5);
            continue;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

// Handles window messages and what the worker pool posted to the UI thread until `done` holds;
// false after `limitMs`, which only ends a hung test.
inline bool PumpWindowUntil(const std::function<bool()>& done, ULONGLONG limitMs) {
    const ULONGLONG until = GetTickCount64() + limitMs;
    MSG message;
    while (GetTickCount64() < until) {
        app::UiDispatcher::Instance().OnWake();
        if (done()) return true;
        if (!PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            Sleep(5);
            continue;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return false;
}

// A window point in DIPs as the mouse messages carry it: client pixels at the window's scale.
inline LPARAM ClientPointOf(ui::win32::Window& window, ui::PointF dips) {
    const float s = window.DpiScale();
    return MAKELPARAM(lroundf(dips.x * s), lroundf(dips.y * s));
}

// A fresh path in the screens folder (build/fixtures/ui-screens), any old file removed.
inline std::wstring ScreenFile(const std::wstring& name) {
    std::wstring folder = FixtureDir();
    if (folder.empty()) {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        folder = temp;
    }
    folder += L"\\ui-screens";
    CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring path = folder + L"\\" + name;
    DeleteFileW(path.c_str());
    return path;
}

// A slot's colour as an export shows it: opaque even while the window has a system backdrop
// (wine's DWM accepts the backdrop attribute).
inline ui::ColorF ExportedSlot(ui::ColorId id) {
    ui::Theme& theme = ui::Theme::Get();
    theme.BeginPngRender();
    const ui::ColorF color = theme.Color(id);
    theme.EndPngRender();
    return color;
}

}  // namespace velmora::test
