#pragma once
// Locking the volumes a write touches, and choosing them: every volume with an extent that a
// written range overlaps, and every volume of the disk when a range lies outside all of them.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/engine_result.h"
#include "engine/io/byte_range.h"
#include "engine/io/disk/volume_location.h"
#include "platform/write_target.h"

namespace velmora::engine::safety {

// A volume opened and locked for one commit; releasing unlocks it, then closes it.
class VolumeLock {
public:
    VolumeLock() = default;
    ~VolumeLock() { Release(); }
    VolumeLock(const VolumeLock&) = delete;
    VolumeLock& operator=(const VolumeLock&) = delete;
    void Release();

    platform::TargetHandle handle;
    bool locked = false;
};

// The locks one commit holds; released in the order they were taken.
class VolumeLocks {
public:
    VolumeLocks() = default;
    ~VolumeLocks() { Release(); }
    VolumeLocks(const VolumeLocks&) = delete;
    VolumeLocks& operator=(const VolumeLocks&) = delete;
    VolumeLock& Add();
    void Release();

private:
    std::vector<std::unique_ptr<VolumeLock>> locks_;
};

// Up to 5 lock attempts 200 ms apart; a locked volume is then dismounted, and unlocked again
// when that fails. {locked, Win32 error} on failure.
[[nodiscard]] Result LockAndDismount(platform::TargetHandle& volume);
// Windows takes volume GUID paths ("\\?\Volume{...}", trailing backslashes dropped), Linux /dev
// nodes; anything else is {internal, 123}.
[[nodiscard]] Result LockVolume(VolumeLock& lock, const std::wstring& path);

using VolumeExtents = io::VolumePlace;
struct VolumeListing {
    std::vector<VolumeExtents> volumes;
    bool complete = false;
    std::uint32_t error = 0;
};
[[nodiscard]] VolumeListing ListVolumesWithExtents();

struct VolumeChoice {
    bool outside = false;  // some range lies inside no single extent of the disk
    std::vector<std::wstring> names;
};
// `ranges` are absolute byte ranges on disk `disk`.
[[nodiscard]] VolumeChoice VolumesToLock(std::uint32_t disk, const std::vector<ByteRange>& ranges,
                                         const std::vector<VolumeExtents>& volumes);

}  // namespace velmora::engine::safety
