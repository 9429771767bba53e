#pragma once
// Disks on Linux, from /sys/class/block: whole disks (sd*, nvme*n*, vd*, mmcblk*, and loop devices
// with a backing file) numbered in a stable order, their facts from sysfs and from the /dev nodes
// opened read-only, their partitions, and the mounted file systems from mountinfo. The roots are
// parameters so that tests can run the enumeration against a tree of their own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine_result.h"
#include "engine/io/disk/disk_info.h"

namespace velmora::engine::io {

struct SysfsRoots {
    std::wstring sysfs = L"/sys";
    std::wstring mountInfo = L"/proc/self/mountinfo";
    std::wstring dev = L"/dev";
    std::wstring udevData = L"/run/udev/data";
};

// While one lives on a thread, EnumerateSysfsDisks of the standard roots answers with one listing
// taken at its first use there, so that every question asked in one step (which disk a device
// is, where a folder lies, which volumes a disk has) sees the same disk numbers, even while
// other programs attach or detach devices and the numbers of later disks shift. Scopes nest.
class SysfsSnapshot {
public:
    SysfsSnapshot();
    ~SysfsSnapshot();
    SysfsSnapshot(const SysfsSnapshot&) = delete;
    SysfsSnapshot& operator=(const SysfsSnapshot&) = delete;
};

// The disks in the stable order their numbers follow. `error` (may be null) receives the first
// failure met (a disk that vanished while being read, an unreadable /dev node); a disk whose size
// cannot be read any more is left out, any other failure leaves what sysfs told.
[[nodiscard]] std::vector<DiskInfo> EnumerateSysfsDisks(const SysfsRoots& roots, Result* error);

// What tells a whole disk of the listing (sda, loop7) from another that has taken its name since:
// its device numbers ("7:3") and the model, serial and loop backing file the listing reads, as sysfs
// tells them now. nullopt when sysfs has no disk of that name (any more).
struct SysfsDiskIdentity {
    std::wstring majorMinor;
    std::wstring model;
    std::wstring serial;
    std::wstring backingFile;
};
[[nodiscard]] std::optional<SysfsDiskIdentity> ReadSysfsDiskIdentity(const SysfsRoots& roots, std::wstring_view name);

// One line of /proc/self/mountinfo, escapes decoded.
struct MountEntry {
    std::wstring majorMinor;  // "8:1"
    std::wstring root;        // the folder of the file system mounted here ("/" for its root)
    std::wstring mountPoint;
    std::wstring fileSystem;
    std::wstring source;  // "/dev/sda1", a FUSE device, "tmpfs", "server:/export", ...
};
[[nodiscard]] std::vector<MountEntry> ReadMountInfo(const std::wstring& path);

// A small sysfs text file, trimmed; nullopt when it cannot be read.
[[nodiscard]] std::optional<std::wstring> ReadSysfsValue(const std::wstring& path);

// sda, sdab, nvme0n1, vdb, mmcblk0 and loop7 are whole disks; sda1, nvme0n1p2, mmcblk0boot0,
// mmcblk0rpmb, dm-0, sr0 and zram0 are not.
[[nodiscard]] bool IsWholeDiskName(std::wstring_view name);
// The order of disk numbers: digit runs compare as numbers, letter runs by length and then text
// (so sdz comes before sdaa, and loop2 before loop10).
[[nodiscard]] bool DiskNameLess(std::wstring_view a, std::wstring_view b);
// A mountinfo or udev text with \NNN octal or \xNN escapes decoded.
[[nodiscard]] std::wstring DecodeEscapes(std::wstring_view text);

}  // namespace velmora::engine::io
