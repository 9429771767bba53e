// Start of Velmora.exe under wine up to its first painted frame of the home page: from
// CreateProcess until the main window is visible and answers a message (the window paints once,
// synchronously, before its message loop runs), median of 5 starts of a portable copy. Beside it
// as the reference: the start of a console program that exits at once (wine's own process start).
//   wine startup_benchmark.exe
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/unicode/utf.h"
#include "ui/win32/window.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

fs::path ProgramDir() {
    std::wstring path = L"Z:" + velmora::platform::Utf8ToWide(VELMORA_PROGRAM_DIR);
    std::replace(path.begin(), path.end(), L'/', L'\\');
    return path;
}

bool Start(const fs::path& exe, std::wstring line, PROCESS_INFORMATION& info) {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    return CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, exe.parent_path().c_str(),
                          &startup, &info) != 0;
}

void Release(PROCESS_INFORMATION& info) {
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
}

// Milliseconds to the first frame; negative when the window did not come within 60 s.
double TimeToFirstFrame(const fs::path& exe) {
    PROCESS_INFORMATION info{};
    const auto start = Clock::now();
    if (!Start(exe, L"\"" + exe.wstring() + L"\"", info)) return -1;
    HWND window = nullptr;
    while (Clock::now() - start < std::chrono::seconds(60)) {
        window = FindWindowW(velmora::ui::win32::kWindowClassName, nullptr);
        DWORD_PTR answer = 0;
        if (window != nullptr && IsWindowVisible(window) &&
            SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, 5000, &answer)) {
            break;
        }
        window = nullptr;
        Sleep(1);
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (window != nullptr) PostMessageW(window, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(info.hProcess, 30000) != WAIT_OBJECT_0) TerminateProcess(info.hProcess, 9);
    Release(info);
    return window != nullptr ? ms : -1;
}

double TimeOfEmptyProcess() {
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    const fs::path cmd = fs::path(system) / L"cmd.exe";
    PROCESS_INFORMATION info{};
    const auto start = Clock::now();
    if (!Start(cmd, L"cmd.exe /c exit", info)) return -1;
    WaitForSingleObject(info.hProcess, 30000);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    Release(info);
    return ms;
}

}  // namespace

int main() {
    const fs::path built = ProgramDir() / L"Velmora.exe";
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const fs::path folder = fs::path(temp) / L"velmora-startup-benchmark";
    std::error_code error;
    fs::remove_all(folder, error);
    fs::create_directories(folder, error);
    const fs::path exe = folder / L"Velmora.exe";
    if (!fs::copy_file(built, exe, error)) {
        std::printf("startup_benchmark: %s cannot be copied; build Velmora first\n", built.string().c_str());
        return 1;
    }
    CloseHandle(CreateFileW((folder / L"portable.ini").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    std::vector<double> program;
    std::vector<double> reference;
    for (int i = 0; i < 5; ++i) {
        reference.push_back(TimeOfEmptyProcess());
        const double ms = TimeToFirstFrame(exe);
        if (ms < 0) {
            std::printf("startup_benchmark: the main window did not appear\n");
            return 1;
        }
        program.push_back(ms);
    }
    std::printf("start to first painted frame of the home page: %.0f ms (median of 5)\n", Median(program));
    std::printf("reference, start and exit of cmd.exe:          %.0f ms (median of 5)\n", Median(reference));
    fs::remove_all(folder, error);
    return 0;
}
