#pragma once
// The real program under wine (Windows builds only): Velmora.exe from the build started as a
// process of its own, its main window found, messages pumped while waiting for it.
#include <windows.h>

#include <cwchar>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/unicode/utf.h"
#include "support/build_paths.h"
#include "ui/win32/window.h"

namespace velmora::test {

// Handles messages until `done` answers true or `ms` have passed. The queue is never empty while
// an animation runs (a scan's progress ring asks for the next frame as it paints one), so it is
// handled in slices of 50 ms between the looks at `done` and the clock. The limit only ends a
// program that went astray: a busy machine may take minutes where a quiet one takes seconds.
inline bool PumpUntil(const std::function<bool()>& done, unsigned ms = 600000) {
    const ULONGLONG until = GetTickCount64() + ms;
    MSG message;
    for (;;) {
        const ULONGLONG sliceEnd = GetTickCount64() + 50;
        while (GetTickCount64() < sliceEnd && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (done()) return true;
        if (GetTickCount64() >= until) return false;
        Sleep(10);
    }
}

// The token a user without administrator rights runs programs with: the limited token linked to
// this process's elevated one (wine, like Windows under UAC, gives an administrator both). Null
// when there is none.
inline HANDLE StandardUserToken() {
    HANDLE own = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own)) return nullptr;
    TOKEN_LINKED_TOKEN linked{};
    DWORD size = 0;
    const bool found = GetTokenInformation(own, TokenLinkedToken, &linked, sizeof linked, &size) != 0;
    CloseHandle(own);
    if (!found) return nullptr;
    TOKEN_ELEVATION elevation{};
    HANDLE primary = nullptr;
    if (GetTokenInformation(linked.LinkedToken, TokenElevation, &elevation, sizeof elevation, &size) &&
        elevation.TokenIsElevated == 0) {
        (void)DuplicateTokenEx(linked.LinkedToken, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary,
                               &primary);
    }
    CloseHandle(linked.LinkedToken);
    return primary;
}

// A started copy of the program; its exit code once it has ended.
struct ProgramProcess {
    PROCESS_INFORMATION info{};
    bool Start(const std::filesystem::path& exe, const std::wstring& arguments = {}) {
        std::wstring line = L"\"" + exe.wstring() + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        return CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                              exe.parent_path().c_str(), &startup, &info) != 0;
    }
    // Started as a user without administrator rights starts it: not elevated.
    bool StartAsStandardUser(const std::filesystem::path& exe) {
        HANDLE token = StandardUserToken();
        if (token == nullptr) return false;
        std::wstring line = L"\"" + exe.wstring() + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        const bool started = CreateProcessAsUserW(token, exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                                  exe.parent_path().c_str(), &startup, &info) != 0;
        CloseHandle(token);
        return started;
    }
    DWORD Wait(DWORD ms) {
        if (WaitForSingleObject(info.hProcess, ms) != WAIT_OBJECT_0) return STILL_ACTIVE;
        DWORD code = 0;
        GetExitCodeProcess(info.hProcess, &code);
        return code;
    }
    ProgramProcess() = default;
    ProgramProcess(const ProgramProcess&) = delete;
    ProgramProcess& operator=(const ProgramProcess&) = delete;
    ~ProgramProcess() {
        if (info.hProcess != nullptr) {
            if (WaitForSingleObject(info.hProcess, 0) != WAIT_OBJECT_0) TerminateProcess(info.hProcess, 9);
            CloseHandle(info.hProcess);
            CloseHandle(info.hThread);
        }
    }
};

// A Linux path as wine sees it (drive Z: is the root).
inline std::wstring WinePathOf(const std::string& unixPath) {
    std::wstring path = L"Z:" + platform::Utf8ToWide(unixPath);
    for (wchar_t& c : path) {
        if (c == L'/') c = L'\\';
    }
    return path;
}

// The build folder of the program, as wine sees it.
inline std::filesystem::path ProgramDir() { return WinePathOf(ProgramBuildDir()); }

// The first top-level window of that process with the class `className` (only a visible one
// where `visibleOnly`), or null.
inline HWND WindowOfProcess(DWORD processId, const wchar_t* className, bool visibleOnly = false) {
    struct Search {
        DWORD processId;
        const wchar_t* className;
        bool visibleOnly;
        HWND found;
    } search{processId, className, visibleOnly, nullptr};
    EnumWindows(
        [](HWND window, LPARAM context) -> BOOL {
            auto* s = reinterpret_cast<Search*>(context);
            wchar_t name[64] = {};
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            if (owner != s->processId || (s->visibleOnly && !IsWindowVisible(window)) ||
                GetClassNameW(window, name, 64) == 0 || std::wcscmp(name, s->className) != 0) {
                return TRUE;
            }
            s->found = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// The main window of that process (other test processes may show toolkit windows of the same
// class meanwhile).
inline HWND ProgramWindow(DWORD processId) { return WindowOfProcess(processId, ui::win32::kWindowClassName); }

}  // namespace velmora::test
