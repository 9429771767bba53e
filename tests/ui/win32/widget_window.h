#pragma once
// Helpers of the data widgets' window tests: a shown toolkit window holding one widget tree,
// message pumping, clicks by message, and PNG exports into the screens folder.
#include <windows.h>

#include <cmath>
#include <string>

#include "screen_pixels.h"
#include "support/fixtures.h"
#include "support/ui/real_window.h"
#include "ui/theme.h"
#include "ui/win32/d2d_render_context.h"
#include "ui/win32/dwrite_text.h"
#include "ui/win32/window.h"

namespace velmora::test {

// Lets running animations (sliding indicators, hover fades) reach their ends, at most 1.5 s.
inline void SettleAnimations(ui::win32::Window& window) {
    const ULONGLONG start = GetTickCount64();
    while (window.Core().AnimationTimerRunning() && GetTickCount64() - start < 1500) {
        PumpMessages();
        Sleep(10);
    }
}

inline void ClickAt(ui::win32::Window& window, ui::PointF dips) {
    HWND hwnd = window.NativeWindow();
    SendMessageW(hwnd, WM_MOUSEMOVE, 0, ClientPointOf(window, dips));
    SendMessageW(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, ClientPointOf(window, dips));
    SendMessageW(hwnd, WM_LBUTTONUP, 0, ClientPointOf(window, dips));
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

}  // namespace velmora::test
