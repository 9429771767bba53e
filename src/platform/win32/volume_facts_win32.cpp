/*
 * Finds out what volume a path lies on: its resolved path, GUID path, serial number and mount
 * root, whether it is remote, and which volumes host a virtual disk. The functions that return a
 * code reset their output first, then answer 0 or a Win32 error. Handles are opened for attributes
 * only, with full sharing, and closed when the function ends. The volume functions work on roots,
 * which VolumePathOfPath can supply for an ordinary path.
 */
#include <windows.h>
#include <virtdisk.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/volume_facts.h"
#include "platform/win32_errors.h"

namespace velmora::platform {
namespace {

constexpr DWORD kFirstDependencyBuffer = 16384;
// A reported size of 4 MiB or more ends the retry in VirtualDiskHostVolumes instead of being
// allocated.
constexpr DWORD kDependencyBufferLimit = 4 * 1024 * 1024;

// Closes its handle at scope end. It is neither copyable nor movable, so a handle has one owner
// and is closed once.
class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() {
        if (h_ != INVALID_HANDLE_VALUE && h_ != nullptr) ::CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    [[nodiscard]] HANDLE get() const { return h_; }
    [[nodiscard]] bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }

private:
    HANDLE h_;
};

// Returns an empty string with `error` set on failure, or the path with `error` cleared. The loop
// retries because a rename between two calls can make the path longer than the size just reported.
std::wstring FinalPath(HANDLE h, DWORD flags, DWORD& error) {
    std::vector<wchar_t> buffer(1024, L'\0');
    for (int attempt = 0; attempt < 3; ++attempt) {
        const DWORD length = ::GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), flags);
        if (length == 0) {
            error = ::GetLastError();
            return {};
        }
        // On success the call returns the length without the terminator, otherwise the size needed
        // with it. A path of 1500 characters first answers 1501 against 1024; the buffer grows to
        // 1502, and the second call answers 1500, which fits.
        if (length < buffer.size()) {
            error = ERROR_SUCCESS;
            return std::wstring(buffer.data(), length);
        }
        buffer.assign(static_cast<std::size_t>(length) + 1, L'\0');
    }
    error = ERROR_INSUFFICIENT_BUFFER;
    return {};
}

// "\\?\Volume{...}\rest" -> "\\?\Volume{...}\".
std::wstring VolumePartOf(const std::wstring& guidPath) {
    const std::size_t close = guidPath.find(L"}\\");
    // Other forms, such as a network path, have no volume GUID and give an empty string. With a
    // 36-character GUID the closing brace is at index 47, so 49 characters are kept, including the
    // final backslash that root functions need.
    if (guidPath.rfind(L"\\\\?\\Volume{", 0) != 0 || close == std::wstring::npos) return {};
    return guidPath.substr(0, close + 2);
}

using GetDependencyFn = DWORD(WINAPI*)(HANDLE, GET_STORAGE_DEPENDENCY_FLAG, ULONG, PSTORAGE_DEPENDENCY_INFO, PULONG);

// Loaded from the system folder on first use: machines without the virtual-disk service lack it.
GetDependencyFn DependencyFunction() {
    // The static is initialised once, even with several threads calling, and a failed load is
    // remembered as null. The module is never freed, so the pointer stays valid.
    static const GetDependencyFn function = [] {
        HMODULE module = ::LoadLibraryExW(L"virtdisk.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (module == nullptr) return GetDependencyFn{nullptr};
        return reinterpret_cast<GetDependencyFn>(
            reinterpret_cast<void*>(::GetProcAddress(module, "GetStorageDependencyInformation")));
    }();
    return function;
}

}  // namespace

// Only a failure to open is returned. If a later query fails, its fields keep their defaults and
// the function still answers success, so callers must look at volumeError and serialKnown.
std::uint32_t OpenPathFacts(std::wstring_view openForm, OpenedPathFacts& facts) {
    facts = {};
    const std::wstring path(openForm);
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory as well as a file.
    const Handle h(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return ::GetLastError();
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(h.get(), &info)) facts.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    DWORD error = 0;
    facts.finalPath = FinalPath(h.get(), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS, error);
    // This call overwrites `error`, so volumeError speaks of the GUID path only; a failed DOS path
    // shows as an empty finalPath.
    facts.volumeGuidPath = VolumePartOf(FinalPath(h.get(), FILE_NAME_NORMALIZED | VOLUME_NAME_GUID, error));
    // A path that was read but holds no volume GUID leaves `error` at 0, so ERROR_PATH_NOT_FOUND
    // stands in for it.
    facts.volumeError = facts.volumeGuidPath.empty() ? (error != 0 ? error : ERROR_PATH_NOT_FOUND) : 0;
    DWORD serial = 0;
    if (::GetVolumeInformationByHandleW(h.get(), nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) {
        facts.serialKnown = true;
        facts.serial = serial;
    }
    return win32err::kSuccess;
}

// A format that fails or is empty is skipped, and the same name can appear more than once, since
// formats often agree.
std::vector<std::wstring> LocalComputerNames() {
    const COMPUTER_NAME_FORMAT formats[] = {ComputerNameNetBIOS,         ComputerNameDnsHostname,
                                            ComputerNameDnsFullyQualified, ComputerNamePhysicalNetBIOS,
                                            ComputerNamePhysicalDnsHostname, ComputerNamePhysicalDnsFullyQualified};
    std::vector<std::wstring> names;
    for (const COMPUTER_NAME_FORMAT format : formats) {
        wchar_t buffer[256] = {};
        // Goes in as the capacity and comes back as the length without the terminator, so it must
        // be set again for each format.
        DWORD size = 256;
        if (::GetComputerNameExW(format, buffer, &size) && size > 0) names.emplace_back(buffer, size);
    }
    return names;
}

std::uint32_t VolumePathOfPath(std::wstring_view path, std::wstring& volumePath) {
    volumePath.clear();
    std::vector<wchar_t> buffer(32768, L'\0');
    const std::wstring text(path);
    if (!::GetVolumePathNameW(text.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()))) return ::GetLastError();
    // Assigning from the pointer stops at the first null and leaves out the rest of the
    // 32768-character buffer.
    volumePath = buffer.data();
    return win32err::kSuccess;
}

bool IsRemoteDrive(std::wstring_view volumePath) {
    const std::wstring text(volumePath);
    return ::GetDriveTypeW(text.c_str()) == DRIVE_REMOTE;
}

std::uint32_t VolumeSerialOfRoot(std::wstring_view root, std::uint32_t& serial) {
    serial = 0;
    const std::wstring text(root);
    DWORD value = 0;
    // GetVolumeInformationW needs the root's trailing backslash.
    if (!::GetVolumeInformationW(text.c_str(), nullptr, 0, &value, nullptr, nullptr, nullptr, 0)) return ::GetLastError();
    serial = value;
    return win32err::kSuccess;
}

// Asks which volumes hold the files behind a virtual disk. ERROR_NOT_FOUND means that the query
// worked but named no host.
std::uint32_t VirtualDiskHostVolumes(std::wstring_view volumeRoot, std::vector<std::wstring>& hosts) {
    hosts.clear();
    const GetDependencyFn query = DependencyFunction();
    if (query == nullptr) return ERROR_PROC_NOT_FOUND;
    const std::wstring root(volumeRoot);
    const Handle h(::CreateFileW(root.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return ::GetLastError();
    std::vector<std::uint8_t> buffer(kFirstDependencyBuffer, 0);
    DWORD status = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto* info = reinterpret_cast<STORAGE_DEPENDENCY_INFO*>(buffer.data());
        // Selects the entry layout read below. It is set on each pass because growing the buffer
        // zeroes it.
        info->Version = STORAGE_DEPENDENCY_INFO_VERSION_2;
        ULONG used = 0;
        status = query(h.get(), GET_STORAGE_DEPENDENCY_FLAG_HOST_VOLUMES, static_cast<ULONG>(buffer.size()), info, &used);
        if (status != ERROR_INSUFFICIENT_BUFFER) break;
        // Retrying helps only if the reported size exceeds the buffer: 20000 against 16384 leads
        // to a second call with 20000 bytes, while 16384 or less would repeat the same failure.
        if (used <= buffer.size() || used >= kDependencyBufferLimit) return status;
        buffer.assign(used, 0);
    }
    if (status != ERROR_SUCCESS) return status;
    const auto* info = reinterpret_cast<const STORAGE_DEPENDENCY_INFO*>(buffer.data());
    const std::size_t header = offsetof(STORAGE_DEPENDENCY_INFO, Version2Entries);
    const std::size_t fit = (buffer.size() - header) / sizeof(STORAGE_DEPENDENCY_INFO_TYPE_2);
    // The entry count is capped by what the buffer can hold, so the loop never reads past its end.
    const std::size_t count = std::min<std::size_t>(info->NumberEntries, fit);
    for (std::size_t i = 0; i < count; ++i) {
        const STORAGE_DEPENDENCY_INFO_TYPE_2& entry = info->Version2Entries[i];
        if (entry.HostVolumeName != nullptr && entry.HostVolumeName[0] != L'\0') hosts.emplace_back(entry.HostVolumeName);
    }
    return hosts.empty() ? ERROR_NOT_FOUND : win32err::kSuccess;
}

}  // namespace velmora::platform
