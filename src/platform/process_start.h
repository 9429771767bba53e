#pragma once
// What the program sets up before anything else on its UI thread and tears down last: where
// libraries may load from, its own arguments, the one instance of a session, and COM.
//   Windows: SetDefaultDllDirectories / SetDllDirectoryW, CommandLineToArgvW, a named mutex in
//            the session's namespace, FindWindowW / SetForegroundWindow, CoInitializeEx.
//   POSIX:   /proc/self/cmdline, an advisory lock on a file of the user's runtime folder; the
//            rest has nothing to do there (the loader never searches the current folder, there
//            is no COM and no window of another instance to bring forward).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/native_handle.h"

namespace velmora::platform {

// Libraries come from the system folder only, never from the current or a planted folder.
void RestrictLibrarySearchToSystem();

// The arguments the process was started with, its own name left out; empty when they cannot be
// read.
[[nodiscard]] std::vector<std::wstring> ProgramArguments();

// One holder of `name` per session (Windows: the mutex "Local\<name>", held until destruction;
// POSIX: an exclusive lock on "<name>.lock" in $XDG_RUNTIME_DIR, else the temporary folder). A
// claim that fails for any other reason than an earlier holder counts as first: a program that
// cannot tell must still start.
class SingleInstance {
public:
    explicit SingleInstance(const std::wstring& name);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // True when another holder had the name first.
    [[nodiscard]] bool HeldElsewhere() const { return heldElsewhere_; }

private:
    NativeHandle handle_;
    bool heldElsewhere_ = false;
};

// Restores the first top-level window of the class from its minimized state and brings it to
// the foreground; nothing when there is none.
void BringWindowForward(const std::wstring& windowClass);

// The value of an environment variable of this process; nothing when it is not set.
[[nodiscard]] std::optional<std::wstring> EnvironmentVariable(const std::wstring& name);

// Ends the process with `code` at once: no static object is destroyed and no other thread runs
// on. For an exit that must not tear down what a thread it could not stop still reads.
//   Windows: TerminateProcess on the current process. POSIX: _exit.
[[noreturn]] void EndProcessNow(int code);

// COM for the calling (UI) thread: apartment-threaded, without OLE1 DDE. 0 or the failing
// HRESULT; each success is paired with LeaveComApartment.
[[nodiscard]] std::uint32_t EnterComApartment();
void LeaveComApartment();

}  // namespace velmora::platform
