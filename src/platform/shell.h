#pragma once
// Handing folders and files to the desktop's file manager.
//   Windows: the desktop shell's own process (COM: ShellWindows -> IShellDispatch2::ShellExecute),
//            ShellExecuteExW, SHOpenFolderAndSelectItems.
//   POSIX:   xdg-open and the freedesktop FileManager1 interface (dbus-send), started with an
//            argument vector (never through a shell) and, when this process was started through
//            sudo or pkexec, as the invoking user rather than root.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform {

// Opens a plain path with the shell's ordinary rights (not this process's elevated ones).
[[nodiscard]] bool ShellOpenUnelevated(std::wstring_view path);
// Opens a path the plain way (ShellExecuteExW "open", no UI, waits until accepted).
[[nodiscard]] bool ShellOpenDirect(std::wstring_view path);
// Shows the item selected in its folder. False when the shell cannot.
[[nodiscard]] bool ShellRevealItem(std::wstring_view path);

// A program to start on POSIX: argument vector (argv[0] looked up in PATH), the user to run it
// as (runAsUser false = as this process), and variables to set in its environment.
struct LaunchRequest {
    std::vector<std::string> argv;
    bool runAsUser = false;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::vector<std::string> environment;  // "NAME=value"
};
// Starts the program, waits for it and answers its exit status (or -1 when it could not start).
using Launcher = std::function<int(const LaunchRequest&)>;
// The real launcher: fork and exec with the argument vector, dropping to the requested user in
// the child (which never runs the program when that fails). -1 on Windows.
[[nodiscard]] int RunProgram(const LaunchRequest& request);
// Replaces the launcher (tests record the calls); an empty function restores the real one.
void SetLauncher(Launcher launcher);

// Windows: stands in for the desktop shell in the three calls above (tests record them: under
// wine the file manager never returns without a display). It gets the call ("open-unelevated",
// "open" or "reveal") and the path, and answers for the call. POSIX records through SetLauncher
// and ignores it. An empty function restores the real calls.
using ShellRecorder = std::function<bool(std::string_view call, std::wstring_view path)>;
void SetShellRecorder(ShellRecorder recorder);

}  // namespace velmora::platform
