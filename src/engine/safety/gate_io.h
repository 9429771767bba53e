#pragma once
// Every step by which the write gate touches the machine: describing, opening, reading, writing,
// flushing and locking the target, asking where volumes and folders lie, and creating, writing
// and flushing the backup file. The gate makes all of them through one object, so that a test
// can fail any single step and watch what the gate does about it. The base class is the real
// thing; a double overrides what it fails and calls the base for the rest.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine_result.h"
#include "core/unique_handle.h"
#include "engine/io/disk/volume_location.h"
#include "engine/io/source_info.h"
#include "engine/safety/target_access.h"
#include "engine/safety/volume_locks.h"

namespace velmora::engine::safety {

class GateIo {
public:
    GateIo() = default;
    virtual ~GateIo() = default;
    GateIo(const GateIo&) = delete;
    GateIo& operator=(const GateIo&) = delete;

    virtual Result Describe(const io::SourceInfo& info, WriteTargetInfo& target);
    virtual Result Open(WriteTargetHandle& handle, const WriteTargetInfo& target, bool forWriting);
    virtual Result Confirm(WriteTargetHandle& handle, const WriteTargetInfo& target);
    virtual Result Read(WriteTargetHandle& handle, std::uint64_t offset, void* buffer, std::uint64_t length);
    virtual Result Write(WriteTargetHandle& handle, std::uint64_t offset, const void* bytes, std::uint64_t length);
    virtual std::uint32_t Flush(WriteTargetHandle& handle);
    virtual std::uint32_t Refresh(WriteTargetHandle& handle);
    virtual Result LockVolume(VolumeLock& lock, const std::wstring& name);
    virtual Result LockAndDismount(WriteTargetHandle& handle);

    virtual VolumeListing ListVolumes();
    virtual std::uint32_t DiskNumberOf(const WriteTargetInfo& target);
    virtual std::vector<std::uint32_t> SystemDisks();
    virtual bool VolumeExtentsOf(std::wstring_view volumeKey, std::vector<io::DiskExtent>& extents);
    virtual io::FolderPlace LocateFolder(std::wstring_view folder);
    // A folder that cannot be placed on this machine's disks may still hold backups when it lies on
    // another machine's share that the target check clears for this source.
    virtual bool RemoteFolderClearOf(const io::SourceInfo& info, const std::wstring& folder);

    // The backup file: created new (never replacing a file) in `folder` through the protected
    // file rules; written; flushed together with its folder's entry.
    virtual std::uint32_t CreateBackup(const std::wstring& path, const std::wstring& folder, core::UniqueHandle& file);
    virtual std::uint32_t WriteBackup(const core::UniqueHandle& file, const std::uint8_t* bytes, std::uint64_t size);
    virtual std::uint32_t FlushBackup(const core::UniqueHandle& file, const std::wstring& folder);
};

// The real one, shared by every caller that does not pass its own.
[[nodiscard]] GateIo& SystemGateIo();

}  // namespace velmora::engine::safety
