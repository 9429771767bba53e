#include <pwd.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell.h"
#include "platform/unicode/utf.h"

extern char** environ;

namespace velmora::platform {
namespace {

std::mutex& LauncherMutex() {
    static std::mutex mutex;
    return mutex;
}
Launcher& LauncherSlot() {
    static Launcher launcher;
    return launcher;
}

// The real launcher: fork and exec with an argument vector (no shell ever parses a path), the
// child dropping to the requested user first and never running the program when that fails.
}  // namespace

int RunProgram(const LaunchRequest& request) {
    if (request.argv.empty()) return -1;
    std::vector<char*> argv;
    for (const std::string& arg : request.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // The environment is built before the fork: the child of a threaded process may only make
    // async-signal-safe calls.
    std::vector<std::string> environment;
    for (char** item = environ; item != nullptr && *item != nullptr; ++item) {
        const std::string entry = *item;
        bool replaced = false;
        for (const std::string& wanted : request.environment) {
            const std::size_t eq = wanted.find('=');
            if (eq != std::string::npos && entry.compare(0, eq + 1, wanted, 0, eq + 1) == 0) replaced = true;
        }
        if (!replaced) environment.push_back(entry);
    }
    for (const std::string& wanted : request.environment) environment.push_back(wanted);
    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (request.runAsUser) {
            const gid_t gid = static_cast<gid_t>(request.gid);
            if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(static_cast<uid_t>(request.uid)) != 0) {
                ::_exit(126);
            }
            if (::getuid() == 0 && request.uid != 0) ::_exit(126);
        }
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

int Launch(const LaunchRequest& request) {
    Launcher launcher;
    {
        std::lock_guard lock(LauncherMutex());
        launcher = LauncherSlot();
    }
    return launcher ? launcher(request) : RunProgram(request);
}

// Parses a decimal user or group id from the environment; false when absent or malformed.
bool ReadIdVariable(const char* name, std::uint32_t& value) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return false;
    std::uint64_t parsed = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
        parsed = parsed * 10 + static_cast<std::uint64_t>(*c - '0');
        if (parsed > 0xFFFFFFFEull) return false;
    }
    value = static_cast<std::uint32_t>(parsed);
    return true;
}

// A request that runs as the user who started this process through sudo or pkexec, so that the
// file manager never runs as root; otherwise as this process.
LaunchRequest RequestFor(std::vector<std::string> argv) {
    LaunchRequest request;
    request.argv = std::move(argv);
    if (::geteuid() != 0) return request;
    std::uint32_t uid = 0;
    if (!ReadIdVariable("PKEXEC_UID", uid) && !ReadIdVariable("SUDO_UID", uid)) return request;
    if (uid == 0) return request;
    request.runAsUser = true;
    request.uid = uid;
    std::uint32_t gid = 0;
    const passwd* account = ::getpwuid(static_cast<uid_t>(uid));
    if (account != nullptr) {
        gid = static_cast<std::uint32_t>(account->pw_gid);
        request.environment.push_back(std::string("HOME=") + account->pw_dir);
        request.environment.push_back(std::string("USER=") + account->pw_name);
        request.environment.push_back(std::string("LOGNAME=") + account->pw_name);
    } else if (!ReadIdVariable("SUDO_GID", gid)) {
        gid = uid;
    }
    request.gid = gid;
    // The user's own session bus and runtime folder, where the desktop's file manager listens.
    const std::string runtime = "/run/user/" + std::to_string(uid);
    request.environment.push_back("XDG_RUNTIME_DIR=" + runtime);
    request.environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
    return request;
}

// file:// URI of an absolute path; everything but unreserved characters and '/' is escaped, so a
// comma (dbus-send's array separator) or a blank never splits the argument.
std::string FileUri(std::wstring_view path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const unsigned char c : platform::WideToUtf8(path)) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            uri.push_back(static_cast<char>(c));
        } else {
            uri.push_back('%');
            uri.push_back(kHex[c >> 4]);
            uri.push_back(kHex[c & 15]);
        }
    }
    return uri;
}

}  // namespace

void SetShellRecorder(ShellRecorder) {}

void SetLauncher(Launcher launcher) {
    std::lock_guard lock(LauncherMutex());
    LauncherSlot() = std::move(launcher);
}

bool ShellOpenUnelevated(std::wstring_view path) {
    if (path.empty() || path.front() != L'/') return false;
    // "--" is not understood by xdg-open; a path starting with '-' is made harmless by the URI form.
    return Launch(RequestFor({"xdg-open", FileUri(path)})) == 0;
}

bool ShellOpenDirect(std::wstring_view path) {
    // xdg-open already runs with the invoking user's rights; there is no second way to try.
    (void)path;
    return false;
}

bool ShellRevealItem(std::wstring_view path) {
    if (path.empty() || path.front() != L'/') return false;
    return Launch(RequestFor({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                              "--type=method_call", "/org/freedesktop/FileManager1",
                              "org.freedesktop.FileManager1.ShowItems", "array:string:" + FileUri(path),
                              "string:"})) == 0;
}

}  // namespace velmora::platform
