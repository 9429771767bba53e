/*
 * Chooses the volumes a write to a disk touches, and locks and dismounts volumes by name.
 * VolumesToLock works on plain data, such as the listing from ListVolumesWithExtents, and yields
 * names; LockVolume takes one name and keeps the lock in the handle of its VolumeLock. VolumeLocks
 * owns a set of such locks and gives them up together.
 */
#include "engine/safety/volume_locks.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/text.h"
#include "platform/disk_system.h"
#include "platform/win32_errors.h"

namespace velmora::engine::safety {
namespace {

namespace err = platform::win32err;

constexpr int kLockAttempts = 5;
constexpr std::chrono::milliseconds kLockPause{200};

bool IsLockablePath(const std::wstring& path) {
    if (platform::UsesSysfsDisks()) return path.size() > 5 && path.starts_with(L"/dev/");
    // The prefix has 11 characters, hence the size test. Letter case is dropped first, so
    // \\?\Volume{ passes, while \\.\C: does not.
    return path.size() > 10 && core::ToLowerInvariant(std::wstring_view(path).substr(0, 11)) == L"\\\\?\\volume{";
}

// Extents on disk `disk` only; a wrapped end counts as the end of the address space.
std::uint64_t EndOf(std::uint64_t offset, std::uint64_t length) {
    // Compares before adding: offset 10 with length UINT64_MAX would wrap to 9, an end before the
    // start.
    return length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
}

// Errors of volumes that simply have no extents to read (no medium, not a disk volume).
bool IsHarmlessExtentsError(std::uint32_t error) {
    return error == err::kInvalidFunction || error == err::kNotReady || error == err::kNotSupported ||
           error == err::kNoMediaInDrive;
}

}  // namespace

void VolumeLock::Release() {
    if (locked) {
        (void)handle.UnlockVolume();
        locked = false;
    }
    handle.Close();
}

VolumeLock& VolumeLocks::Add() {
    // Each lock has its own allocation, so a reference returned earlier stays valid when the
    // vector grows, until Release clears it.
    locks_.push_back(std::make_unique<VolumeLock>());
    return *locks_.back();
}

void VolumeLocks::Release() {
    for (auto& lock : locks_) lock->Release();
    locks_.clear();
}

Result LockAndDismount(platform::TargetHandle& volume) {
    Result result{ErrorCode::locked, err::kInvalidHandle};
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        const std::uint32_t error = volume.LockVolume();
        if (error == err::kSuccess) {
            // A refused dismount is not retried: the lock is given back and the dismount's error
            // returned. Only a refused lock is repeated, up to five tries with 200 ms after each,
            // about a second of waiting.
            const std::uint32_t dismount = volume.DismountVolume();
            if (dismount == err::kSuccess) return Result::Ok();
            (void)volume.UnlockVolume();
            return Result{ErrorCode::locked, dismount};
        }
        result = Result{ErrorCode::locked, error};
        std::this_thread::sleep_for(kLockPause);
    }
    return result;
}

Result LockVolume(VolumeLock& lock, const std::wstring& path) {
    lock.Release();
    // With a trailing backslash the name would mean the volume's root folder instead of the volume
    // itself.
    std::wstring name = path;
    while (!name.empty() && name.back() == L'\\') name.pop_back();
    if (!IsLockablePath(name)) return Result{ErrorCode::internal, err::kInvalidName};
    const std::uint32_t opened = platform::TargetHandle::Open(name, platform::TargetAccess::VolumeLock, lock.handle);
    if (opened != err::kSuccess) return Result{ErrorCode::locked, opened};
    const Result locked = LockAndDismount(lock.handle);
    if (!locked.ok()) {
        lock.handle.Close();
        return locked;
    }
    lock.locked = true;
    return Result::Ok();
}

VolumeListing ListVolumesWithExtents() {
    VolumeListing listing;
    listing.volumes = io::ListVolumePlaces(listing.complete, listing.error);
    return listing;
}

VolumeChoice VolumesToLock(std::uint32_t disk, const std::vector<ByteRange>& ranges,
                           const std::vector<VolumeExtents>& volumes) {
    VolumeChoice choice;
    for (const ByteRange& range : ranges) {
        const std::uint64_t end = EndOf(range.offset, range.length);
        bool inside = false;
        for (const VolumeExtents& volume : volumes) {
            if (!volume.extentsRead) continue;
            for (const io::DiskExtent& extent : volume.extents) {
                // One extent must hold the whole range. With an extent at 100 of length 50, a
                // range at 140 of length 20 ends at 160, past 150, and so does not lie inside it.
                if (extent.diskNumber == disk && extent.offset <= range.offset &&
                    end <= EndOf(extent.offset, extent.length)) {
                    inside = true;
                }
            }
        }
        if (!inside) choice.outside = true;
    }
    for (const VolumeExtents& volume : volumes) {
        bool listed = false;
        if (volume.extentsRead) {
            for (const io::DiskExtent& extent : volume.extents) {
                if (extent.diskNumber != disk) continue;
                // One outside range lists every volume with a read extent on this disk, so the
                // loop above must have judged all ranges first.
                if (choice.outside) listed = true;
                for (const ByteRange& range : ranges) {
                    if (range.offset < EndOf(extent.offset, extent.length) &&
                        extent.offset < EndOf(range.offset, range.length)) {
                        listed = true;
                    }
                }
            }
        } else {
            // With unread extents the volume may lie on this disk, so it is listed unless the
            // error is one that means it has none.
            listed = !IsHarmlessExtentsError(volume.error);
        }
        if (listed && std::find(choice.names.begin(), choice.names.end(), volume.name) == choice.names.end()) {
            choice.names.push_back(volume.name);
        }
    }
    return choice;
}

}  // namespace velmora::engine::safety
