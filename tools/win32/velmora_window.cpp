// A helper for scripts/run on a machine without a screen: waits until the program's main window
// is shown and prints its rectangle on the desktop ("wait SECONDS"), or asks it to close and
// waits until it is gone ("close SECONDS"). Exit code 0 on success, 1 on time-out, 2 on misuse.
#include <windows.h>

#include <cstdio>
#include <cwchar>

#include "ui/win32/window.h"

namespace {

HWND MainWindow() { return FindWindowW(velmora::ui::win32::kWindowClassName, nullptr); }

bool WaitFor(bool (*done)(), unsigned seconds) {
    const ULONGLONG until = GetTickCount64() + ULONGLONG{seconds} * 1000;
    while (!done()) {
        if (GetTickCount64() >= until) return false;
        Sleep(100);
    }
    return true;
}

bool Shown() {
    const HWND window = MainWindow();
    return window != nullptr && IsWindowVisible(window);
}

bool Gone() { return MainWindow() == nullptr; }

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fputs("usage: velmora_window wait|close SECONDS\n", stderr);
        return 2;
    }
    const unsigned seconds = static_cast<unsigned>(std::wcstoul(argv[2], nullptr, 10));
    if (std::wcscmp(argv[1], L"wait") == 0) {
        if (!WaitFor(Shown, seconds)) return 1;
        Sleep(1500);  // the first frames: the disk list loads on a worker
        RECT rect{};
        GetWindowRect(MainWindow(), &rect);
        std::printf("%ld %ld %ld %ld\n", rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
        return 0;
    }
    if (std::wcscmp(argv[1], L"close") == 0) {
        if (const HWND window = MainWindow()) PostMessageW(window, WM_CLOSE, 0, 0);
        return WaitFor(Gone, seconds) ? 0 : 1;
    }
    return 2;
}
