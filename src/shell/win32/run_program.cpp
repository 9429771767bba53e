// The program's entry: one instance per session, COM, the core services, the language and
// theme, the main window, and the orderly stop once it has closed.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "core/app_paths.h"
#include "shell/core_startup.h"
#include "shell/launch_options.h"
#include "shell/launch_theme.h"
#include "shell/win32/main_window_win32.h"
#include "ui/win32/theme_system_win32.h"
#include "ui/win32/window.h"

namespace {

velmora::LaunchOptions ReadCommandLine() {
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr) return {};
    std::vector<std::wstring> arguments;
    for (int i = 1; i < count; ++i) arguments.emplace_back(argv[i]);
    LocalFree(argv);
    return velmora::ParseLaunchArguments(arguments);
}

void BringFirstInstanceForward() {
    const HWND first = FindWindowW(velmora::ui::win32::kWindowClassName, nullptr);
    if (first == nullptr) return;
    if (IsIconic(first)) ShowWindow(first, SW_RESTORE);
    SetForegroundWindow(first);
}

class OwnedHandle {
public:
    explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
    ~OwnedHandle() {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;

private:
    HANDLE handle_;
};

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int showCommand) {
    // Libraries come from the system folder only, never from the current or a planted folder.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    SetDllDirectoryW(L"");

    velmora::LaunchOptions options = ReadCommandLine();
    velmora::ResetInactiveOptions(options);

    const OwnedHandle instanceMutex(CreateMutexW(nullptr, TRUE, L"Local\\Velmora.SingleInstance"));
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        BringFirstInstanceForward();
        return 0;
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) return 1;

    velmora::shell::StartCoreServices({velmora::app::SystemAppPathInputs(), options.language});
    // The theme reads the system's dark mode, accent and fonts through the Windows backend.
    velmora::ui::win32::InstallBackend();
    velmora::shell::ApplyLaunchTheme(options);
    const int exitCode = velmora::shell::RunMainWindow(options, showCommand);
    velmora::shell::StopCoreServices();
    CoUninitialize();
    return exitCode;
}
