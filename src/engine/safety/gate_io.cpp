/*
 * Forwards each step of the write gate to the function that carries it out. A target passes
 * through as a WriteTargetInfo that Describe fills and Open uses to set up a handle, which the
 * read, write, flush and lock calls then work on. A backup file is created, written and flushed
 * through a handle the caller owns. Some steps answer with a Result and others with a plain error
 * number, so a caller has to test each in its own way.
 */
#include "engine/safety/gate_io.h"

#include "core/protected_files.h"
#include "engine/io/disk/volume_paths.h"
#include "engine/safety/target_check.h"
#include "platform/access_rights.h"
#include "platform/native_handle.h"
#include "platform/win32_errors.h"
#include "platform/write_target.h"

namespace velmora::engine::safety {

namespace acc = platform::access;
namespace err = platform::win32err;

Result GateIo::Describe(const io::SourceInfo& info, WriteTargetInfo& target) { return DescribeWriteTarget(info, target); }

Result GateIo::Open(WriteTargetHandle& handle, const WriteTargetInfo& target, bool forWriting) {
    return OpenWriteTarget(handle, target, forWriting);
}

Result GateIo::Confirm(WriteTargetHandle& handle, const WriteTargetInfo& target) {
    return ConfirmWriteTarget(handle, target);
}

Result GateIo::Read(WriteTargetHandle& handle, std::uint64_t offset, void* buffer, std::uint64_t length) {
    return ReadTargetRange(handle, offset, buffer, length);
}

Result GateIo::Write(WriteTargetHandle& handle, std::uint64_t offset, const void* bytes, std::uint64_t length) {
    return WriteTargetRange(handle, offset, bytes, length);
}

std::uint32_t GateIo::Flush(WriteTargetHandle& handle) { return FlushWriteTarget(handle); }

std::uint32_t GateIo::Refresh(WriteTargetHandle& handle) { return RefreshWriteTarget(handle); }

// The `safety::` is needed: inside the class the bare name finds this member, which hides the free
// function.
Result GateIo::LockVolume(VolumeLock& lock, const std::wstring& name) { return safety::LockVolume(lock, name); }

Result GateIo::LockAndDismount(WriteTargetHandle& handle) { return safety::LockAndDismount(handle.handle); }

VolumeListing GateIo::ListVolumes() { return ListVolumesWithExtents(); }

std::uint32_t GateIo::DiskNumberOf(const WriteTargetInfo& target) { return CurrentDiskNumber(target); }

std::vector<std::uint32_t> GateIo::SystemDisks() { return io::SystemDiskNumbers(); }

// The error number is dropped, so a caller learns only that the lookup failed, not why.
bool GateIo::VolumeExtentsOf(std::wstring_view volumeKey, std::vector<io::DiskExtent>& extents) {
    std::uint32_t error = 0;
    return io::VolumeExtentsOfKey(volumeKey, extents, error);
}

io::FolderPlace GateIo::LocateFolder(std::wstring_view folder) { return io::LocateFolder(folder); }

bool GateIo::RemoteFolderClearOf(const io::SourceInfo& info, const std::wstring& folder) {
    return IsRemoteFolderClearOf(info, folder);
}

std::uint32_t GateIo::CreateBackup(const std::wstring& path, const std::wstring& folder, core::UniqueHandle& file) {
    // kCreateNew makes an existing file a failure instead of overwriting it. Delete access is
    // requested here because an open handle cannot gain rights later.
    file = core::CreateProtectedFile(path, folder, acc::kGenericWrite | acc::kDelete, 0, acc::kCreateNew);
    if (file.IsValid()) return err::kSuccess;
    const std::uint32_t error = core::LastProtectedError();
    // A failure with no recorded error must not come back as kSuccess, or the caller would go on
    // with an invalid handle as if the backup existed.
    return error == err::kSuccess ? err::kInvalidHandle : error;
}

std::uint32_t GateIo::WriteBackup(const core::UniqueHandle& file, const std::uint8_t* bytes, std::uint64_t size) {
    return platform::WriteNativeHandle(file.Get(), bytes, size);
}

std::uint32_t GateIo::FlushBackup(const core::UniqueHandle& file, const std::wstring& folder) {
    // The file goes first; if its flush fails, that error is returned and the folder is not
    // flushed. Success therefore means that both flushes succeeded.
    if (const std::uint32_t error = platform::FlushNativeHandle(file.Get()); error != err::kSuccess) return error;
    return platform::FlushFolder(folder);
}

GateIo& SystemGateIo() {
    // Built on the first call, which C++ makes thread-safe. The class has no data members, so
    // callers share no state through it.
    static GateIo io;
    return io;
}

}  // namespace velmora::engine::safety
