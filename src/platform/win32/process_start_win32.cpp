/*
 * Helpers for the start and end of a process: library search, arguments, a one-per-session check,
 * COM and the environment. A caller pairs EnterComApartment with LeaveComApartment on the same
 * thread, and keeps the SingleInstance object alive for as long as its name must stay taken.
 */
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include "platform/process_start.h"

namespace velmora::platform {

void RestrictLibrarySearchToSystem() {
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    SetDllDirectoryW(L"");
}

std::vector<std::wstring> ProgramArguments() {
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr) return {};
    std::vector<std::wstring> arguments;
    // Starts at 1 to leave out the program name.
    for (int i = 1; i < count; ++i) arguments.emplace_back(argv[i]);
    LocalFree(argv);
    return arguments;
}

SingleInstance::SingleInstance(const std::wstring& name) {
    const std::wstring sessionName = L"Local\\" + name;
    const HANDLE mutex = CreateMutexW(nullptr, TRUE, sessionName.c_str());
    // Read straight after CreateMutexW, before another call can change the error. The existence of
    // the name decides, not who owns the mutex.
    heldElsewhere_ = GetLastError() == ERROR_ALREADY_EXISTS;
    handle_ = reinterpret_cast<NativeHandle>(mutex);
}

SingleInstance::~SingleInstance() {
    const auto mutex = reinterpret_cast<HANDLE>(handle_);
    if (mutex != nullptr && mutex != INVALID_HANDLE_VALUE) CloseHandle(mutex);
}

void BringWindowForward(const std::wstring& windowClass) {
    const HWND first = FindWindowW(windowClass.c_str(), nullptr);
    if (first == nullptr) return;
    if (IsIconic(first)) ShowWindow(first, SW_RESTORE);
    SetForegroundWindow(first);
}

std::uint32_t EnterComApartment() {
    // S_FALSE, for a thread already initialised this way, counts as success and still needs its
    // LeaveComApartment; after an error there must be none.
    const HRESULT result = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    return FAILED(result) ? static_cast<std::uint32_t>(result) : 0;
}

void LeaveComApartment() { CoUninitialize(); }

void EndProcessNow(int code) {
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    for (;;) {
    }  // TerminateProcess on the own process does not return; the loop tells the compiler so
}

std::optional<std::wstring> EnvironmentVariable(const std::wstring& name) {
    SetLastError(ERROR_SUCCESS);
    const DWORD needed = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (needed == 0) {
        // An empty value and an unset variable both report 0; only the error tells them apart.
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::wstring();
    }
    // `needed` counts the terminator, the length from the second call does not: for "abc" they are
    // 4 and 3.
    std::wstring value(needed, L'\0');
    const DWORD length = GetEnvironmentVariableW(name.c_str(), value.data(), needed);
    if (length == 0 || length >= needed) return std::wstring();
    value.resize(length);
    return value;
}

}  // namespace velmora::platform
