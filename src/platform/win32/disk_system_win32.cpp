/*
 * Lists disks through SetupAPI and volumes through the volume search calls, and answers questions
 * about a volume's mount paths, label, file system and GUID name. A volume name from
 * ListVolumeNames can be passed on to VolumeMountPaths and VolumeLabelAndFileSystem. Functions
 * return 0 or a Win32 error and clear their outputs first, so a failed call leaves no stale
 * values. Listing may still keep the entries found before an error. The block device and link
 * queries at the end answer kNotSupported.
 */
#include <windows.h>
#include <setupapi.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/disk_system.h"
#include "platform/win32/long_path_win32.h"
#include "platform/win32_errors.h"
#include "platform/win32/handle_win32.h"

namespace velmora::platform {
namespace {

// GUID_DEVINTERFACE_DISK, spelled out so that no translation unit has to instantiate it.
constexpr GUID kDiskInterfaceClass = {0x53f56307, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}};
constexpr DWORD kRemovableCapability = 0x00000004;  // CM_DEVCAP_REMOVABLE
// An interface whose detail record would exceed this many bytes is skipped.
constexpr DWORD kDetailSizeLimit = 65536;
// In wide units; a mount path list that needs this much or more is reported as the error of the
// first call.
constexpr DWORD kMountPathsLimit = 65536;

using win32::H;

// Owns a device information set and destroys it once; copying is disabled because two owners would
// destroy it twice. The failure value of SetupDiGetClassDevsW is INVALID_HANDLE_VALUE, not null.
class DeviceInfoSet {
public:
    explicit DeviceInfoSet(HDEVINFO set) : set_(set) {}
    ~DeviceInfoSet() {
        if (set_ != INVALID_HANDLE_VALUE) ::SetupDiDestroyDeviceInfoList(set_);
    }
    DeviceInfoSet(const DeviceInfoSet&) = delete;
    DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;
    [[nodiscard]] HDEVINFO get() const { return set_; }
    [[nodiscard]] bool valid() const { return set_ != INVALID_HANDLE_VALUE; }

private:
    HDEVINFO set_;
};

// Owns a volume search, which must be ended with FindVolumeClose and not with CloseHandle.
class VolumeSearch {
public:
    explicit VolumeSearch(HANDLE handle) : handle_(handle) {}
    ~VolumeSearch() {
        if (handle_ != INVALID_HANDLE_VALUE) ::FindVolumeClose(handle_);
    }
    VolumeSearch(const VolumeSearch&) = delete;
    VolumeSearch& operator=(const VolumeSearch&) = delete;
    [[nodiscard]] HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

// A registry string property (REG_SZ or REG_MULTI_SZ) up to its first NUL, from a 1022-byte buffer.
std::wstring FriendlyNameOf(HDEVINFO set, SP_DEVINFO_DATA& device) {
    // A name that does not fit makes the query fail, so the result is empty rather than cut.
    wchar_t buffer[511] = {};
    DWORD type = 0;
    DWORD required = 0;
    if (!::SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_FRIENDLYNAME, &type,
                                             reinterpret_cast<PBYTE>(buffer), sizeof(buffer), &required)) {
        return {};
    }
    if (type != REG_SZ && type != REG_MULTI_SZ) return {};
    const std::size_t units = sizeof(buffer) / sizeof(buffer[0]);
    // The search is bounded by the buffer because registry text need not end in a NUL.
    const std::size_t length = std::find(buffer, buffer + units, L'\0') - buffer;
    return std::wstring(buffer, length);
}

// A failed query also answers false, so false does not prove that the disk is fixed.
bool RemovableCapability(HDEVINFO set, SP_DEVINFO_DATA& device) {
    DWORD capabilities = 0;
    DWORD type = 0;
    DWORD required = 0;
    if (!::SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_CAPABILITIES, &type,
                                             reinterpret_cast<PBYTE>(&capabilities), sizeof(capabilities),
                                             &required)) {
        return false;
    }
    // The size must be exactly four bytes before the bits are trusted as a DWORD.
    return required == sizeof(capabilities) && (capabilities & kRemovableCapability) != 0;
}

// Keeps the first error of a series: 5 followed by 31 leaves 5, and a 0 changes nothing.
void Remember(std::uint32_t& firstError, DWORD error) {
    if (firstError == 0 && error != 0) firstError = error;
}

}  // namespace

bool UsesSysfsDisks() { return false; }

// The result is an error only when the device set cannot be had. Trouble with a single disk goes
// into firstError and the listing carries on, so callers need to look at both.
std::uint32_t ListDiskInterfaces(std::vector<DiskInterface>& out, std::uint32_t& firstError) {
    out.clear();
    firstError = 0;
    const DeviceInfoSet set(::SetupDiGetClassDevsW(&kDiskInterfaceClass, nullptr, nullptr,
                                                   DIGCF_DEVICEINTERFACE | DIGCF_PRESENT));
    if (!set.valid()) return ::GetLastError();
    // The count is not known beforehand; the loop ends when the enumeration fails, and
    // ERROR_NO_MORE_ITEMS is its normal end.
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA iface{};
        iface.cbSize = sizeof(iface);
        if (!::SetupDiEnumDeviceInterfaces(set.get(), nullptr, &kDiskInterfaceClass, index, &iface)) {
            const DWORD error = ::GetLastError();
            if (error != ERROR_NO_MORE_ITEMS) Remember(firstError, error);
            break;
        }
        // The first detail call has no buffer and is expected to fail; it is made for the size it
        // stores here.
        DWORD needed = 0;
        ::SetupDiGetDeviceInterfaceDetailW(set.get(), &iface, nullptr, 0, &needed, nullptr);
        // Also covers a size query that left needed at 0. Such entries are skipped without a note
        // in firstError.
        if (needed < 8 || needed > kDetailSizeLimit) continue;
        // DWORD elements keep the detail record aligned for its cbSize field.
        std::vector<DWORD> storage((needed + sizeof(DWORD) - 1) / sizeof(DWORD) + 1, 0);
        // The size is rounded up with one DWORD to spare: needed = 201 gives (201 + 3) / 4 + 1 =
        // 52 elements, or 208 bytes.
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
        // SetupAPI wants the size of the fixed structure here, not that of the whole buffer, and
        // rejects the call otherwise.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof(device);
        // Besides the path this call fills device, which the two property queries below need.
        if (!::SetupDiGetDeviceInterfaceDetailW(set.get(), &iface, detail, needed, nullptr, &device)) {
            Remember(firstError, ::GetLastError());
            continue;
        }
        const std::size_t pathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
        // Bounds the search for the NUL to the record: needed = 204 with the path at offset 4
        // leaves 100 units. The min keeps the unsigned subtraction from wrapping.
        const std::size_t maxUnits = (needed - std::min<std::size_t>(needed, pathOffset)) / sizeof(wchar_t);
        const wchar_t* path = detail->DevicePath;
        const std::size_t length = std::find(path, path + maxUnits, L'\0') - path;
        DiskInterface entry;
        entry.path.assign(path, length);
        // A missing name or capability does not drop the disk; the entry is listed with an empty
        // name or as not removable.
        entry.friendlyName = FriendlyNameOf(set.get(), device);
        entry.removable = RemovableCapability(set.get(), device);
        out.push_back(std::move(entry));
    }
    return win32err::kSuccess;
}

// complete turns true only when the search reached its regular end. After an error midway the
// names found so far stay in the list, with complete still false.
std::uint32_t ListVolumeNames(std::vector<std::wstring>& names, bool& complete) {
    names.clear();
    complete = false;
    wchar_t buffer[MAX_PATH + 1] = {};
    const VolumeSearch search(::FindFirstVolumeW(buffer, MAX_PATH));
    if (search.get() == INVALID_HANDLE_VALUE) return ::GetLastError();
    for (;;) {
        // The calls are told of MAX_PATH units, so this extra last element is free to end the
        // text.
        buffer[MAX_PATH] = L'\0';
        names.emplace_back(buffer);
        if (!::FindNextVolumeW(search.get(), buffer, MAX_PATH)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_NO_MORE_FILES) {
                complete = true;
                return win32err::kSuccess;
            }
            return error;
        }
    }
}

// A volume without any mount path is a success with an empty list.
std::uint32_t VolumeMountPaths(const std::wstring& volumeName, std::vector<std::wstring>& paths) {
    paths.clear();
    std::vector<wchar_t> buffer(512, L'\0');
    DWORD needed = 0;
    if (!::GetVolumePathNamesForVolumeNameW(volumeName.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                            &needed)) {
        const DWORD error = ::GetLastError();
        // Only a buffer that was too small is worth a retry. There is just one: if the list grows
        // again in between, the second call's error goes back.
        if (error != ERROR_MORE_DATA || needed == 0 || needed >= kMountPathsLimit) return error;
        buffer.assign(needed, L'\0');
        if (!::GetVolumePathNamesForVolumeNameW(volumeName.c_str(), buffer.data(),
                                                static_cast<DWORD>(buffer.size()), &needed)) {
            return ::GetLastError();
        }
    }
    // A list of NUL-ended texts closed by an empty one; never read past the buffer.
    std::size_t at = 0;
    // With "C:\", NUL, "D:\m\", NUL, NUL the first text ends at 3 and the second runs from 4 to 9;
    // at 10 the empty text stops the loop. If no NUL is found, end is the buffer size and the loop
    // ends too.
    while (at < buffer.size() && buffer[at] != L'\0') {
        const std::size_t end = std::find(buffer.begin() + static_cast<std::ptrdiff_t>(at), buffer.end(), L'\0') -
                                buffer.begin();
        paths.emplace_back(buffer.data() + at, end - at);
        at = end + 1;
    }
    return win32err::kSuccess;
}

// The name must keep its trailing backslash, which GetVolumeInformationW requires of a root. Both
// texts are assigned only after success.
std::uint32_t VolumeLabelAndFileSystem(const std::wstring& volumeName, std::wstring& label, std::wstring& fileSystem) {
    label.clear();
    fileSystem.clear();
    wchar_t labelBuffer[MAX_PATH + 1] = {};
    wchar_t fsBuffer[MAX_PATH + 1] = {};
    if (!::GetVolumeInformationW(volumeName.c_str(), labelBuffer, MAX_PATH, nullptr, nullptr, nullptr, fsBuffer,
                                 MAX_PATH)) {
        return ::GetLastError();
    }
    label = labelBuffer;
    fileSystem = fsBuffer;
    return win32err::kSuccess;
}

// The mount point must end in a backslash, as the system call demands.
std::uint32_t VolumeNameOfMountPoint(const std::wstring& mountPoint, std::wstring& volumeName) {
    volumeName.clear();
    wchar_t buffer[MAX_PATH + 1] = {};
    if (!::GetVolumeNameForVolumeMountPointW(mountPoint.c_str(), buffer, MAX_PATH)) return ::GetLastError();
    volumeName = buffer;
    return win32err::kSuccess;
}

// Goes from the Windows folder to the mount path of its volume and from there to the volume's GUID
// name.
std::uint32_t SystemVolumeGuidPath(std::wstring& volumeName) {
    volumeName.clear();
    wchar_t windowsDir[MAX_PATH + 1] = {};
    const UINT length = ::GetSystemWindowsDirectoryW(windowsDir, MAX_PATH);
    if (length == 0) return ::GetLastError();
    // For a buffer that is too small the call returns the needed size instead of 0, so this case
    // has no last error to read.
    if (length > MAX_PATH) return win32err::kInsufficientBuffer;
    wchar_t mountPoint[MAX_PATH + 1] = {};
    if (!::GetVolumePathNameW(windowsDir, mountPoint, MAX_PATH)) return ::GetLastError();
    // GetVolumePathNameW ends its result with the backslash that this step needs.
    return VolumeNameOfMountPoint(mountPoint, volumeName);
}

// The flags go unchanged to GetFinalPathNameByHandleW and choose the form of the name, such as
// drive letter or volume GUID.
std::uint32_t FinalPathOfDeviceHandle(const DeviceHandle& handle, std::uint32_t flags, std::wstring& path) {
    path.clear();
    if (!handle.IsOpen()) return win32err::kInvalidHandle;
    std::vector<wchar_t> buffer(512, L'\0');
    for (int attempt = 0; attempt < 3; ++attempt) {
        const DWORD length = ::GetFinalPathNameByHandleW(H(handle.NativeHandle()), buffer.data(),
                                                         static_cast<DWORD>(buffer.size()), flags);
        if (length == 0) return ::GetLastError();
        // Success returns the length without the NUL, a short buffer the size with it. A path of
        // 600 units first returns 601; the buffer grows to 602 and the next call returns 600.
        // Further attempts allow for a path that changes in between.
        if (length < buffer.size()) {
            path.assign(buffer.data(), length);
            return win32err::kSuccess;
        }
        buffer.assign(static_cast<std::size_t>(length) + 1, L'\0');
    }
    return win32err::kInsufficientBuffer;
}

std::uint32_t FolderVolumeGuidPath(std::wstring_view folder, std::wstring& path) {
    path.clear();
    if (folder.empty()) return win32err::kPathNotFound;
    const std::wstring native = win32::LongPathForm(folder);
    // Backup semantics are needed to open a folder. Asking for attributes alone and sharing
    // everything, delete included, keeps the handle out of the way of other users of the folder.
    HANDLE h = ::CreateFileW(native.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
    std::uint32_t error = win32err::kSuccess;
    std::vector<wchar_t> buffer(512, L'\0');
    for (int attempt = 0; attempt < 3; ++attempt) {
        const DWORD length = ::GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                         VOLUME_NAME_GUID);
        if (length == 0) {
            error = ::GetLastError();
            break;
        }
        if (length < buffer.size()) {
            path.assign(buffer.data(), length);
            break;
        }
        buffer.assign(static_cast<std::size_t>(length) + 1, L'\0');
        // Stands only if the attempts run out; when a later one succeeds, path is filled and is
        // tested first below.
        error = win32err::kInsufficientBuffer;
    }
    ::CloseHandle(h);
    if (!path.empty()) return win32err::kSuccess;
    // An empty path must not come back as success, so an error code of 0 is replaced here.
    return error != win32err::kSuccess ? error : win32err::kInsufficientBuffer;
}

// Only a REG_DWORD is accepted; a missing value or one of another type returns an error and leaves
// 0. The registry call returns its error directly, not through GetLastError.
std::uint32_t ReadFileSystemControlValue(const wchar_t* valueName, std::uint32_t& value) {
    value = 0;
    DWORD data = 0;
    DWORD size = sizeof(data);
    const LSTATUS status = ::RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\FileSystem",
                                          valueName, RRF_RT_REG_DWORD, nullptr, &data, &size);
    if (status != ERROR_SUCCESS) return static_cast<std::uint32_t>(status);
    value = data;
    return win32err::kSuccess;
}

// Without readAccess the handle asks for no rights, which is enough for queries that need none but
// not for reading data. The path is used exactly as given, and the handle is not overlapped,
// unlike that of Open.
std::uint32_t DeviceHandle::OpenForQuery(std::wstring_view path, bool readAccess, DeviceHandle& out) {
    out.Close();
    if (path.empty()) return win32err::kPathNotFound;
    const std::wstring native(path);
    HANDLE h = ::CreateFileW(native.c_str(), readAccess ? GENERIC_READ : 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
    out.handle_ = reinterpret_cast<std::intptr_t>(h);
    return win32err::kSuccess;
}

// This and the queries below reset their outputs before refusing, so a caller finds zeros or empty
// text beside the error.
std::uint32_t ProbeBlockDevice(std::wstring_view, BlockDeviceFacts& facts) {
    facts = {};
    return win32err::kNotSupported;
}

std::uint32_t QueryBlockSectorSizes(const DeviceHandle&, std::uint32_t& logical, std::uint32_t& physical) {
    logical = 0;
    physical = 0;
    return win32err::kNotSupported;
}

std::uint32_t QueryBlockNodeNumbers(std::wstring_view, std::uint32_t& major, std::uint32_t& minor) {
    major = 0;
    minor = 0;
    return win32err::kNotSupported;
}

std::uint32_t ReadLinkTarget(std::wstring_view, std::wstring& target) {
    target.clear();
    return win32err::kNotSupported;
}

}  // namespace velmora::platform
