#pragma once
// Helpers of the data widgets' window tests: a shown toolkit window holding one widget tree,
// message pumping, clicks by message, and PNG exports into the screens folder.
#include <windows.h>

#include <cmath>
#include <string>

#include "screen_pixels.h"
#include "support/fixtures.h"
#include "ui/theme.h"
#include "ui/win32/d2d_render_context.h"
#include "ui/win32/dwrite_text.h"
#include "ui/win32/window.h"

namespace velmora::test {

inline void PumpMessages() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

// Lets running animations (sliding indicators, hover fades) reach their ends, at most 1.5 s.
inline void SettleAnimations(ui::win32::Window& window) {
    const ULONGLONG start = GetTickCount64();
    while (window.Core().AnimationTimerRunning() && GetTickCount64() - start < 1500) {
        PumpMessages();
        Sleep(10);
    }
}

inline LPARAM ClientPointOf(ui::win32::Window& window, ui::PointF dips) {
    const float s = window.DpiScale();
    return MAKELPARAM(lroundf(dips.x * s), lroundf(dips.y * s));
}

inline void ClickAt(ui::win32::Window& window, ui::PointF dips) {
    HWND hwnd = window.NativeWindow();
    SendMessageW(hwnd, WM_MOUSEMOVE, 0, ClientPointOf(window, dips));
    SendMessageW(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, ClientPointOf(window, dips));
    SendMessageW(hwnd, WM_LBUTTONUP, 0, ClientPointOf(window, dips));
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

// Exports the window at scale 1 and 2 in the current theme as NAME-light|dark-1x|2x.png and
// answers the 1x pixels.
inline Pixels ExportBothScales(ui::win32::Window& window, const std::wstring& name) {
    SettleAnimations(window);
    window.Core().HideTooltip();  // the real pointer of the virtual display may rest anywhere
    const std::wstring theme = ui::Theme::Get().Dark() ? L"dark" : L"light";
    Pixels one;
    for (float scale : {1.0f, 2.0f}) {
        const std::wstring path = ScreenFile(name + L"-" + theme + (scale == 1 ? L"-1x.png" : L"-2x.png"));
        if (!window.RenderToPng(path, scale)) return {};
        if (scale == 1) one = ReadPng(path);
    }
    return one;
}

// A slot's colour as an export shows it (opaque even while the window has a system backdrop).
inline ui::ColorF ExportedSlot(ui::ColorId id) {
    ui::Theme& theme = ui::Theme::Get();
    theme.BeginPngRender();
    const ui::ColorF color = theme.Color(id);
    theme.EndPngRender();
    return color;
}

}  // namespace velmora::test
