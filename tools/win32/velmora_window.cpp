// A helper for scripts/run on a machine without a screen: waits until the program's main window
// is shown ("wait SECONDS"), asks it for a PNG picture of itself ("picture PATH"), or asks it to
// close and waits until it is gone ("close SECONDS"). Exit code 0 on success, 1 on time-out or
// refusal, 2 on misuse.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "ui/win32/window.h"

constexpr ULONG_PTR kPictureRequest = 0x56504E47;  // as the main window expects it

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
        if (const HWND window = MainWindow()) PostMessageW(window, WM_CLOSE, 0, 0);
        return WaitFor(Gone, seconds) ? 0 : 1;
    }
    return 2;
}
