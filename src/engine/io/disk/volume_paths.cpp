/*
 * Turns volume paths and open handles into device names, comparable keys and lists of disk
 * extents. Path text is accepted in two forms, a volume GUID path or a bare drive letter, and
 * anything else ends in an empty result or an invalid name error. Both extent queries share one
 * helper and grow its buffer until the answer fits or their tries run out. The system disks are
 * found by feeding the system volume's name through the same query. No state is kept between
 * calls.
 */
#include "engine/io/disk/volume_paths.h"

#include <algorithm>

#include "core/text.h"
#include "engine/io/disk/volume_location.h"
#include "platform/disk_system.h"
#include "platform/win32_errors.h"

namespace velmora::engine::io {
namespace {

namespace err = platform::win32err;

constexpr std::uint32_t kVolumeNameGuid = 0x1;  // VOLUME_NAME_GUID
constexpr std::uint32_t kPathsMoreData = 234;        // ERROR_MORE_DATA
constexpr std::uint32_t kPathsInvalidData = 13;      // ERROR_INVALID_DATA

bool StartsWithIgnoringCase(std::wstring_view text, std::wstring_view prefix) {
    return text.size() >= prefix.size() &&
           core::ToLowerInvariant(text.substr(0, prefix.size())) == core::ToLowerInvariant(prefix);
}

// The prefix has 11 characters, so the size test admits anything at least that long. Neither the
// GUID nor its closing brace is checked, and a path to a file below the volume passes too.
bool IsVolumeGuidPath(std::wstring_view path) {
    return path.size() > 10 && StartsWithIgnoringCase(path, L"\\\\?\\Volume{");
}

std::wstring_view WithoutTrailingBackslashes(std::wstring_view path) {
    while (!path.empty() && path.back() == L'\\') path.remove_suffix(1);
    return path;
}

// Either code means the answer did not fit, so the extent loops retry with a larger buffer; other
// failures end them.
bool IsTooSmall(std::uint32_t status) { return status == err::kInsufficientBuffer || status == kPathsMoreData; }

// One extents query into a fresh zeroed buffer for `count` extents.
std::uint32_t AskExtents(const DeviceControlFn& control, std::uint32_t count, std::vector<std::uint8_t>& buffer,
                         std::uint32_t& returned) {
    // Zeroing on every try keeps a count left by the previous query from being taken for this
    // one's claim.
    buffer.assign(ExtentsBufferBytes(count), 0);
    returned = 0;
    return control(kIoctlVolumeGetVolumeDiskExtents, nullptr, 0, buffer.data(),
                          static_cast<std::uint32_t>(buffer.size()), &returned);
}

}  // namespace

wchar_t DriveLetterOfPath(std::wstring_view path) {
    if (path.starts_with(L"\\\\.\\") || path.starts_with(L"\\\\?\\")) path.remove_prefix(4);
    // One backslash is dropped, so "\\.\c:\" shrinks to "c:" and gives 'C', while "c:\\" with two
    // keeps three characters and gives 0.
    if (!path.empty() && path.back() == L'\\') path.remove_suffix(1);
    // A longer path such as "C:\Windows" is refused, not cut down to its drive.
    if (path.size() != 2 || path[1] != L':') return 0;
    const wchar_t letter = path[0];
    if (letter >= L'a' && letter <= L'z') return static_cast<wchar_t>(letter - L'a' + L'A');
    if (letter >= L'A' && letter <= L'Z') return letter;
    return 0;
}

std::wstring VolumeDevicePath(std::wstring_view path) {
    // With a trailing backslash Windows would open the root directory of the volume instead of the
    // volume device.
    if (IsVolumeGuidPath(path)) return std::wstring(WithoutTrailingBackslashes(path));
    const wchar_t letter = DriveLetterOfPath(path);
    if (letter == 0) return {};
    return std::wstring(L"\\\\.\\") + letter + L":";
}

std::wstring NormaliseVolumeKey(std::wstring_view path) {
    if (path.empty()) return {};
    std::wstring key = core::ToLowerInvariant(path);
    // This adds a backslash but never removes one; a caller whose path may end in several has to
    // trim it first, as VolumeKeyOfPath does.
    if (key.back() != L'\\') key += L'\\';
    return key;
}

std::wstring VolumeKeyOfPath(std::wstring_view path) {
    if (IsVolumeGuidPath(path)) return NormaliseVolumeKey(WithoutTrailingBackslashes(path));
    const wchar_t letter = DriveLetterOfPath(path);
    if (letter == 0) return {};
    std::wstring volumeName;
    // The Windows mount point lookup wants the root form "C:\" with its backslash. Going through
    // the GUID name gives a drive letter and the GUID path of one volume the same key.
    if (platform::VolumeNameOfMountPoint(std::wstring(1, letter) + L":\\", volumeName) != err::kSuccess) return {};
    return NormaliseVolumeKey(volumeName);
}

std::wstring FinalPathOfHandle(const platform::DeviceHandle& handle, std::uint32_t flags, std::uint32_t& error) {
    std::wstring path;
    error = platform::FinalPathOfDeviceHandle(handle, flags, path);
    if (error != err::kSuccess) return {};
    return path;
}

std::wstring VolumeKeyOfHandle(const platform::DeviceHandle& handle, std::uint32_t& error) {
    error = 0;
    const std::wstring path = FinalPathOfHandle(handle, kVolumeNameGuid, error);
    // A failed lookup leaves the path empty and ends here with its error. A path that was read but
    // is not a volume GUID path also ends here, with an empty key and error 0, so callers must
    // test the key and not only the error.
    if (!StartsWithIgnoringCase(path, L"\\\\?\\Volume{")) return {};
    const std::size_t brace = path.find(L'}');
    if (brace == std::wstring::npos) return {};
    // The part after the brace is the file's own path: "\\?\Volume{g}\dir\a.bin" becomes
    // "\\?\volume{g}\".
    return NormaliseVolumeKey(std::wstring_view(path).substr(0, brace + 1));
}

bool VolumeDiskExtents(std::wstring_view path, std::vector<DiskExtent>& out, std::uint32_t& error) {
    out.clear();
    error = 0;
    const std::wstring device = VolumeDevicePath(path);
    if (device.empty()) {
        error = err::kInvalidName;
        return false;
    }
    platform::DeviceHandle handle;
    error = platform::DeviceHandle::OpenForQuery(device, false, handle);
    if (error != err::kSuccess) return false;
    std::vector<std::uint8_t> buffer;
    std::uint32_t count = 16;
    for (int query = 0; query < 3; ++query) {
        std::uint32_t returned = 0;
        const std::uint32_t status = AskExtents(ControlOf(handle), count, buffer, returned);
        if (status == err::kSuccess) {
            out = ParseVolumeDiskExtents(ByteView(buffer), returned);
            return true;
        }
        if (!IsTooSmall(status)) {
            error = status;
            return false;
        }
        // The next try uses the driver's claimed count, but at least 64: a claim of 0 or 20 asks
        // for 64, a claim of 100 for 100. A claim above the limit stops the loop, which keeps a
        // bad count from sizing a huge buffer.
        count = std::max<std::uint32_t>(ClaimedExtentCount(ByteView(buffer), static_cast<std::uint32_t>(buffer.size())),
                                        64);
        if (count > kMaxVolumeExtents) break;
    }
    error = kPathsMoreData;
    return false;
}

std::uint32_t VolumeHandleExtents(const platform::DeviceHandle& handle, std::vector<DiskExtent>& out) {
    return VolumeHandleExtents(ControlOf(handle), out);
}

std::uint32_t VolumeHandleExtents(const DeviceControlFn& control, std::vector<DiskExtent>& out) {
    out.clear();
    std::vector<std::uint8_t> buffer;
    std::uint32_t count = 9;
    for (int query = 0; query < 4; ++query) {
        std::uint32_t returned = 0;
        const std::uint32_t status = AskExtents(control, count, buffer, returned);
        if (status == err::kSuccess) {
            // Without a full header there is no extent count to read, so a short success is
            // reported as a failure rather than as a volume without extents.
            if (returned < kExtentsHeaderBytes) return kPathsInvalidData;
            // The claimed count is trusted only as far as the returned bytes hold entries.
            out = ParseVolumeDiskExtents(ByteView(buffer), returned);
            return err::kSuccess;
        }
        if (!IsTooSmall(status)) return status;
        // The buffer was zeroed before the query: a count of 0 means the driver did not say.
        const std::uint32_t claimed = ClaimedExtentCount(ByteView(buffer), static_cast<std::uint32_t>(buffer.size()));
        // A claim of 12 is raised to 16, while 20 is taken as it stands.
        count = claimed == 0 ? 64 : std::max<std::uint32_t>(claimed, 16);
        if (count > kMaxVolumeExtents) return kPathsMoreData;
    }
    return kPathsMoreData;
}

std::wstring SystemVolumeName() {
    std::wstring name;
    if (platform::SystemVolumeGuidPath(name) != err::kSuccess) return {};
    return name;
}

std::vector<std::uint32_t> SystemDiskNumbers() {
    std::vector<std::uint32_t> disks;
    std::vector<DiskExtent> extents;
    if (platform::UsesSysfsDisks()) {
        // Linux has no Windows directory: the system disk is the disk under "/".
        extents = LocateFolder(L"/").extents;
    } else {
        const std::wstring volume = SystemVolumeName();
        if (volume.empty()) return disks;
        std::uint32_t error = 0;
        if (!VolumeDiskExtents(volume, extents, error)) return disks;
    }
    for (const DiskExtent& extent : extents) {
        // Extents on disks 2, 0 and 2 give {2, 0}, as a volume may have several pieces on one
        // disk.
        if (std::find(disks.begin(), disks.end(), extent.diskNumber) == disks.end()) disks.push_back(extent.diskNumber);
    }
    return disks;
}

std::vector<std::wstring> ListVolumeNames(bool& complete, std::uint32_t& error) {
    std::vector<std::wstring> names;
    error = platform::ListVolumeNames(names, complete);
    // Names gathered before a failure are returned as well, so a volume missing from the list
    // proves nothing unless `complete` is set.
    return names;
}

std::uint32_t DeviceNumberOf(const platform::DeviceHandle& handle) {
    std::uint8_t answer[12] = {};  // STORAGE_DEVICE_NUMBER {DeviceType, DeviceNumber, PartitionNumber}
    std::uint32_t returned = 0;
    // Eight bytes are enough: the device number fills bytes 4 to 7, and the partition number after
    // it is not used.
    if (handle.Control(kIoctlStorageGetDeviceNumber, nullptr, 0, answer, sizeof(answer), &returned) != err::kSuccess ||
        returned < 8) {
        return kNoDiskNumber;
    }
    return ByteView(answer, sizeof(answer)).LoadU32Le(4);
}

}  // namespace velmora::engine::io
