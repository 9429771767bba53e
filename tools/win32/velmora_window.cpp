// A helper for scripts/run on a machine without a screen:
//   velmora_window PICTURE PROGRAM [ARGUMENT...]
// starts PROGRAM with the arguments, waits until its main window (or its gallery window) shows,
// asks that window for a PNG picture of itself into PICTURE, closes it and waits for the program's
// end. It speaks only to the windows of the program it started: every toolkit window has the same
// class, and other programs of the toolkit (a test beside it) may have theirs open.
// Prints "picture: saved" or "picture: failed" and "exit: N" (the program's exit code); exit code
// 0 when the picture was saved and the program ended with 0, 1 otherwise, 2 on misuse.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "ui/win32/window.h"

constexpr ULONG_PTR kPictureRequest = 0x56504E47;  // as the main window expects it
// Limits for a program that went astray, far beyond what a busy machine needs.
constexpr ULONGLONG kShowLimitMs = 600000;
constexpr DWORD kAnswerLimitMs = 600000;
// How long a closed window may take to go before it counts as asking the user first.
constexpr DWORD kCloseAnswerMs = 10000;
// The first frames after the window shows: the home page lists the disks on a worker.
constexpr DWORD kSettleMs = 2000;

namespace {

struct Search {
    DWORD process = 0;
    HWND found = nullptr;
};

BOOL CALLBACK TakeProgramWindow(HWND window, LPARAM data) {
    auto* search = reinterpret_cast<Search*>(data);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    wchar_t name[64] = {};
    if (owner != search->process || !IsWindowVisible(window) || GetClassNameW(window, name, 64) == 0 ||
        std::wcscmp(name, velmora::ui::win32::kWindowClassName) != 0) {
        return TRUE;
    }
    search->found = window;
    return FALSE;
}

// The shown toolkit window of the process, or null.
HWND WindowOf(DWORD process) {
    Search search{process, nullptr};
    EnumWindows(TakeProgramWindow, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// The program's command line: every part quoted so that the C runtime reads it back whole (a
// quote inside escaped, and the backslashes before a quote or the closing quote doubled).
std::wstring CommandLine(int argc, wchar_t** argv, int first) {
    std::wstring line;
    for (int i = first; i < argc; ++i) {
        if (!line.empty()) line += L' ';
        line += L'"';
        std::size_t backslashes = 0;
        for (const wchar_t* c = argv[i]; *c != 0; ++c) {
            if (*c == L'\\') {
                ++backslashes;
                continue;
            }
            line.append(*c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
            backslashes = 0;
            line += *c;
        }
        line.append(backslashes * 2, L'\\');
        line += L'"';
    }
    return line;
}

bool SavePicture(HWND window, std::wstring path) {
    COPYDATASTRUCT copy{kPictureRequest, static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)), path.data()};
    DWORD_PTR answer = FALSE;
    // A busy program is waited for, not taken for hung.
    return SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy), SMTO_NORMAL, kAnswerLimitMs,
                               &answer) != 0 &&
           answer == TRUE;
}

// Closes the window as its user does. A busy page (a scan running) makes the window ask before it
// closes, and no one answers here: its message loop is ended instead, after which the program
// shuts its pages down and leaves as it does after a close.
DWORD CloseAndWait(const PROCESS_INFORMATION& program, HWND window) {
    PostMessageW(window, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(program.hProcess, kCloseAnswerMs) != WAIT_OBJECT_0) {
        PostThreadMessageW(GetWindowThreadProcessId(window, nullptr), WM_QUIT, 0, 0);
        if (WaitForSingleObject(program.hProcess, kAnswerLimitMs) != WAIT_OBJECT_0) {
            TerminateProcess(program.hProcess, 1);
            WaitForSingleObject(program.hProcess, INFINITE);
        }
    }
    DWORD code = 1;
    GetExitCodeProcess(program.hProcess, &code);
    return code;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::fputs("usage: velmora_window PICTURE PROGRAM [ARGUMENT...]\n", stderr);
        return 2;
    }
    std::wstring line = CommandLine(argc, argv, 2);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION program{};
    if (!CreateProcessW(argv[2], line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &program)) {
        std::printf("picture: failed\nexit: the program could not be started (error %lu)\n", GetLastError());
        return 1;
    }
    HWND window = nullptr;
    for (const ULONGLONG until = GetTickCount64() + kShowLimitMs; window == nullptr && GetTickCount64() < until;) {
        if (WaitForSingleObject(program.hProcess, 100) == WAIT_OBJECT_0) break;
        window = WindowOf(program.dwProcessId);
    }
    bool saved = false;
    DWORD code = 1;
    if (window != nullptr) {
        WaitForInputIdle(program.hProcess, kAnswerLimitMs);
        Sleep(kSettleMs);
        saved = SavePicture(window, argv[1]);
        code = CloseAndWait(program, window);
    } else if (WaitForSingleObject(program.hProcess, 0) != WAIT_OBJECT_0) {
        TerminateProcess(program.hProcess, 1);
        WaitForSingleObject(program.hProcess, INFINITE);
    } else {
        GetExitCodeProcess(program.hProcess, &code);
    }
    CloseHandle(program.hThread);
    CloseHandle(program.hProcess);
    std::printf("picture: %s\nexit: %lu\n", saved ? "saved" : window == nullptr ? "no window showed" : "failed", code);
    return saved && code == 0 ? 0 : 1;
}
