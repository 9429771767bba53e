/*
 * Answers questions about paths, folders and the current process through Win32 calls and hands the
 * results back as plain C++ types. Functions that look up a path on disk first pass it through
 * win32::LongPathForm. Those returning std::uint32_t give win32err::kSuccess or a Win32 error code
 * and clear their output before anything can fail; those returning a wstring report failure as an
 * empty string. The functions share no state, so no order of calls is needed between them.
 */
#include <windows.h>
// Before shlobj.h, as in shell_win32.cpp: its ShellExecute macro then names IShellDispatch2's
// method the same way wherever the two files are compiled together.
#include <shellapi.h>
#include <shlobj.h>

#include <string>
#include <vector>

#include "platform/folders.h"
#include "platform/protected_fs.h"
#include "platform/win32/long_path_win32.h"
#include "platform/win32/unique_find_handle.h"
#include "platform/win32_errors.h"
#include "platform/win32/handle_win32.h"

namespace velmora::platform {
namespace {

// Yields an empty string when the shell cannot name the folder, which LocalAppDataFolder takes as
// its cue to try the environment instead.
std::wstring KnownFolder(const KNOWNFOLDERID& id) {
    PWSTR raw = nullptr;
    std::wstring result;
    if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &raw)) && raw != nullptr) result = raw;
    // The shell allocates the text with the COM task allocator, so it has to be released here,
    // after the copy into result.
    if (raw != nullptr) ::CoTaskMemFree(raw);
    return result;
}

using win32::FromFileTime;

}  // namespace

wchar_t NativeSeparator() { return L'\\'; }
bool PathNamesIgnoreCase() { return true; }
// "C:\" is three characters. Cutting the separator off would leave "C:", which Windows reads as
// the current directory of that drive.
std::size_t RootLengthKeepingSeparator() { return 3; }

bool SamePathName(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    // An empty view may carry a null data pointer, which CompareStringOrdinal refuses; two empty
    // names are settled as equal before the call.
    if (a.empty()) return true;
    // TRUE ignores case by the system's own uppercase table, independent of the user's locale, so
    // "C:\Temp" equals "c:\TEMP". Slashes are not unified: "a/b" and "a\b" differ.
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

PathAttributes QueryPathAttributes(std::wstring_view path) {
    PathAttributes attributes;
    if (path.empty()) return attributes;
    const DWORD value = ::GetFileAttributesW(win32::LongPathForm(path).c_str());
    // Every failure, a denied access included, returns the default attributes. A caller that needs
    // the reason uses PathPresence.
    if (value == INVALID_FILE_ATTRIBUTES) return attributes;
    attributes.exists = true;
    attributes.directory = (value & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // The attributes are those of the last component itself, not of a link's target, so a link to
    // a folder can have both flags set.
    attributes.reparsePoint = (value & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    return attributes;
}

// Success means that something is there, file or folder alike. Otherwise the system's error code
// lets the caller tell a missing path from one it may not look at.
std::uint32_t PathPresence(std::wstring_view path) {
    if (path.empty()) return win32err::kPathNotFound;
    if (::GetFileAttributesW(win32::LongPathForm(path).c_str()) != INVALID_FILE_ATTRIBUTES) return win32err::kSuccess;
    return ::GetLastError();
}

std::uint32_t MakeDirectory(std::wstring_view path) {
    if (path.empty()) return win32err::kPathNotFound;
    // Only the last component is created: a missing parent is an error, and so is a folder that
    // already exists. The null security argument gives the new folder inherited permissions.
    if (::CreateDirectoryW(win32::LongPathForm(path).c_str(), nullptr)) return win32err::kSuccess;
    return ::GetLastError();
}

// Expands short 8.3 components such as "PROGRA~1" by looking them up on disk, so the path has to
// exist. The answer is stored as Windows returns it, without the PlainPathForm step that
// ResolveFinalPath takes.
std::uint32_t ResolveLongPathName(std::wstring_view path, std::wstring& longPath) {
    longPath.clear();
    if (path.empty()) return win32err::kPathNotFound;
    constexpr DWORD kBuffer = 32768;
    std::vector<wchar_t> buffer(kBuffer);
    const DWORD n = ::GetLongPathNameW(win32::LongPathForm(path).c_str(), buffer.data(), kBuffer);
    if (n == 0) return ::GetLastError();
    // On success n leaves out the terminator and stays below the buffer size. A larger n is the
    // size needed, and the buffer then holds no usable path.
    if (n >= kBuffer) return win32err::kInsufficientBuffer;
    longPath.assign(buffer.data(), n);
    return win32err::kSuccess;
}

std::uint32_t ResolveFinalPath(std::wstring_view path, std::wstring& finalPath) {
    finalPath.clear();
    if (path.empty()) return win32err::kPathNotFound;
    // Backup semantics open folders too; without FILE_FLAG_OPEN_REPARSE_POINT links are followed.
    HANDLE handle = ::CreateFileW(win32::LongPathForm(path).c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return ::GetLastError();
    const std::uint32_t status = FinalPathOfHandle(reinterpret_cast<NativeHandle>(handle), finalPath);
    finalPath = win32::PlainPathForm(std::move(finalPath));
    ::CloseHandle(handle);
    return status;
}

std::wstring ExecutablePath() {
    // A name that fills the buffer was cut: double it while below 32,768 characters.
    for (DWORD size = MAX_PATH;; size *= 2) {
        std::vector<wchar_t> buffer(size);
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), size);
        if (n == 0) return {};
        // A cut name reports n equal to size, so only a smaller n proves that the whole path
        // arrived.
        if (n < size) return std::wstring(buffer.data(), n);
        // The sizes run 260, 520, 1040 and on to 33,280, the first at or above the limit, so the
        // loop ends after eight tries at the latest.
        if (size >= 32768) return {};
    }
}

std::wstring LocalAppDataFolder() {
    std::wstring folder = KnownFolder(FOLDERID_LocalAppData);
    if (!folder.empty()) return folder;
    wchar_t buffer[32768];
    const DWORD n = ::ExpandEnvironmentStringsW(L"%LOCALAPPDATA%", buffer, 32768);
    // The count includes the terminator, so exactly 32768 still fits; anything above it is the
    // size that would have been needed.
    if (n == 0 || n > 32768) return {};
    folder.assign(buffer);
    // An unset variable stays unexpanded.
    if (folder.find(L'%') != std::wstring::npos) return {};
    return folder;
}

std::wstring MachineDataFolder() { return KnownFolder(FOLDERID_ProgramData); }

// Failing to open or query the token also gives false, so false means "not known to be elevated".
bool IsProcessElevated() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const bool ok = ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) != 0;
    ::CloseHandle(token);
    return ok && elevation.TokenIsElevated != 0;
}

// Entries come in the order the file system delivers them, without sorting, and subfolders are not
// entered.
std::uint32_t ListDirectory(std::wstring_view folder, std::vector<DirectoryEntry>& entries) {
    entries.clear();
    std::wstring pattern = win32::LongPathForm(folder);
    // "C:\Data" becomes "\\?\C:\Data\*". The separator is added only where none is present, so a
    // drive root does not end up with two.
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern.push_back(L'\\');
    pattern.push_back(L'*');
    WIN32_FIND_DATAW data{};
    // FindExInfoBasic leaves out the short 8.3 names, which nothing below reads.
    core::UniqueFindHandle find(
        ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0));
    if (!find.IsValid()) {
        const DWORD error = ::GetLastError();
        // An empty drive root has no "." entry to match, so Windows answers "file not found"
        // there; that is an empty list and not an error. A missing folder gives a different code,
        // which is passed on.
        return error == ERROR_FILE_NOT_FOUND ? win32err::kSuccess : error;
    }
    do {
        const std::wstring name = data.cFileName;
        // In a do-while loop continue jumps to the condition, so FindNextFileW still runs and the
        // search moves on.
        if (name == L"." || name == L"..") continue;
        DirectoryEntry entry;
        entry.name = name;
        entry.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // A folder link sets both flags. Code that descends into subfolders has to look at this
        // one first, or a link to a parent could lead it in circles.
        entry.reparsePoint = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        entry.lastWriteTime = FromFileTime(data.ftLastWriteTime);
        entries.push_back(std::move(entry));
    } while (::FindNextFileW(find.Get(), &data));
    return win32err::kSuccess;
}

// Gives UTC in 100-nanosecond ticks since 1601, the same scale as DirectoryEntry::lastWriteTime,
// so the two can be compared directly.
std::uint64_t CurrentFileTime() {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    return FromFileTime(now);
}

}  // namespace velmora::platform
