// A helper for scripts/run on a machine without a screen: waits until the program's main window
// (or its gallery window) is shown ("wait SECONDS"), asks it for a PNG picture of itself
// ("picture PATH"), or asks it to close and waits until it is gone ("close SECONDS"; a window
// that asks before closing has its message loop ended). Exit code 0 on success, 1 on time-out or
// refusal, 2 on misuse.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>

#include "ui/win32/window.h"

constexpr ULONG_PTR kPictureRequest = 0x56504E47;  // as the main window expects it
// How long a closed window may take to go before it counts as asking the user first.
constexpr unsigned kCloseAnswerSeconds = 10;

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
        std::fputs("usage: velmora_window wait|close SECONDS, or velmora_window picture PATH\n", stderr);
        return 2;
    }
    const unsigned seconds = static_cast<unsigned>(std::wcstoul(argv[2], nullptr, 10));
    if (std::wcscmp(argv[1], L"wait") == 0) {
        if (!WaitFor(Shown, seconds)) return 1;
        Sleep(4000);  // the first frames: the disk list loads on a worker
        return 0;
    }
    if (std::wcscmp(argv[1], L"picture") == 0) {
        std::wstring path(argv[2]);
        COPYDATASTRUCT copy{kPictureRequest, static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)), path.data()};
        DWORD_PTR answer = FALSE;
        const HWND window = MainWindow();
        if (window == nullptr || !SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy),
                                                      SMTO_ABORTIFHUNG, 30000, &answer)) {
            return 1;
        }
        return answer == TRUE ? 0 : 1;
    }
    if (std::wcscmp(argv[1], L"close") == 0) {
        const HWND window = MainWindow();
        if (window == nullptr) return 0;
        PostMessageW(window, WM_CLOSE, 0, 0);
        if (WaitFor(Gone, std::min(seconds, kCloseAnswerSeconds))) return 0;
        // A busy page (a demo state shows a scan running) makes the window ask before it closes,
        // and no one answers here: its message loop is ended instead, after which the program
        // shuts its pages down and leaves as it does after a close.
        if (const DWORD thread = GetWindowThreadProcessId(window, nullptr); thread != 0) {
            PostThreadMessageW(thread, WM_QUIT, 0, 0);
        }
        return WaitFor(Gone, seconds) ? 0 : 1;
    }
    return 2;
}
