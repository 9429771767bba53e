#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/disk_system.h"
#include "platform/posix/errno_map.h"
#include "platform/unicode/utf.h"
#include "platform/win32_errors.h"

namespace velmora::platform {
namespace {

// Read-only and non-blocking: a removable drive without medium or a FIFO standing in for a node
// must never keep the caller waiting, and nothing here may ever open a disk for writing.
constexpr int kQueryFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

class OwnedFd {
public:
    explicit OwnedFd(int fd) : fd_(fd) {}
    ~OwnedFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

std::uint32_t SectorSizes(int fd, std::uint32_t& logical, std::uint32_t& physical) {
    int logicalSize = 0;
    unsigned int physicalSize = 0;
    if (::ioctl(fd, BLKSSZGET, &logicalSize) != 0) return posix::LastWin32Error();
    if (::ioctl(fd, BLKPBSZGET, &physicalSize) != 0) physicalSize = 0;
    logical = logicalSize > 0 ? static_cast<std::uint32_t>(logicalSize) : 0;
    physical = physicalSize;
    return win32err::kSuccess;
}

}  // namespace

bool UsesSysfsDisks() { return true; }

std::uint32_t ListDiskInterfaces(std::vector<DiskInterface>& out, std::uint32_t& firstError) {
    out.clear();
    firstError = 0;
    return win32err::kNotSupported;
}

std::uint32_t ListVolumeNames(std::vector<std::wstring>& names, bool& complete) {
    names.clear();
    complete = false;
    return win32err::kNotSupported;
}

std::uint32_t VolumeMountPaths(const std::wstring&, std::vector<std::wstring>& paths) {
    paths.clear();
    return win32err::kNotSupported;
}

std::uint32_t VolumeLabelAndFileSystem(const std::wstring&, std::wstring& label, std::wstring& fileSystem) {
    label.clear();
    fileSystem.clear();
    return win32err::kNotSupported;
}

std::uint32_t VolumeNameOfMountPoint(const std::wstring&, std::wstring& volumeName) {
    volumeName.clear();
    return win32err::kNotSupported;
}

std::uint32_t SystemVolumeGuidPath(std::wstring& volumeName) {
    volumeName.clear();
    return win32err::kNotSupported;
}

std::uint32_t FinalPathOfDeviceHandle(const DeviceHandle&, std::uint32_t, std::wstring& path) {
    path.clear();
    return win32err::kNotSupported;
}

std::uint32_t FolderVolumeGuidPath(std::wstring_view, std::wstring& path) {
    path.clear();
    return win32err::kNotSupported;
}

std::uint32_t ReadFileSystemControlValue(const wchar_t*, std::uint32_t& value) {
    value = 0;
    return win32err::kNotSupported;
}

std::uint32_t DeviceHandle::OpenForQuery(std::wstring_view path, bool, DeviceHandle& out) {
    out.Close();
    if (path.empty()) return win32err::kPathNotFound;
    const std::string native = platform::WideToUtf8(path);
    const int fd = ::open(native.c_str(), kQueryFlags);
    if (fd < 0) return posix::LastWin32Error();
    out.handle_ = fd;
    return win32err::kSuccess;
}

std::uint32_t ProbeBlockDevice(std::wstring_view devicePath, BlockDeviceFacts& facts) {
    facts = {};
    if (devicePath.empty()) return win32err::kPathNotFound;
    const std::string native = platform::WideToUtf8(devicePath);
    const OwnedFd fd(::open(native.c_str(), kQueryFlags));
    if (fd.get() < 0) return posix::LastWin32Error();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return posix::LastWin32Error();
    if (!S_ISBLK(st.st_mode)) return win32err::kNotSupported;
    std::uint64_t size = 0;
    if (::ioctl(fd.get(), BLKGETSIZE64, &size) != 0) return posix::LastWin32Error();
    const std::uint32_t status = SectorSizes(fd.get(), facts.logicalSectorSize, facts.physicalSectorSize);
    if (status != win32err::kSuccess) return status;
    facts.size = size;
    return win32err::kSuccess;
}

std::uint32_t QueryBlockSectorSizes(const DeviceHandle& handle, std::uint32_t& logical, std::uint32_t& physical) {
    logical = 0;
    physical = 0;
    if (!handle.IsOpen()) return win32err::kInvalidHandle;
    const int fd = static_cast<int>(handle.NativeHandle());
    struct stat st {};
    if (::fstat(fd, &st) != 0) return posix::LastWin32Error();
    if (!S_ISBLK(st.st_mode)) return win32err::kNotSupported;
    return SectorSizes(fd, logical, physical);
}

std::uint32_t QueryBlockNodeNumbers(std::wstring_view path, std::uint32_t& devMajor, std::uint32_t& devMinor) {
    devMajor = 0;
    devMinor = 0;
    if (path.empty()) return win32err::kPathNotFound;
    struct stat st {};
    if (::stat(platform::WideToUtf8(path).c_str(), &st) != 0) return posix::LastWin32Error();
    if (!S_ISBLK(st.st_mode)) return win32err::kNotSupported;
    devMajor = major(st.st_rdev);
    devMinor = minor(st.st_rdev);
    return win32err::kSuccess;
}

std::uint32_t ReadLinkTarget(std::wstring_view path, std::wstring& target) {
    target.clear();
    const std::string native = platform::WideToUtf8(path);
    std::string buffer(4096, '\0');
    const ssize_t n = ::readlink(native.c_str(), buffer.data(), buffer.size());
    if (n < 0) return posix::LastWin32Error();
    if (static_cast<std::size_t>(n) >= buffer.size()) return win32err::kFilenameExcedRange;
    buffer.resize(static_cast<std::size_t>(n));
    target = platform::Utf8ToWide(buffer);
    return win32err::kSuccess;
}

}  // namespace velmora::platform
