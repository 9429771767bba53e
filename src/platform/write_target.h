#pragma once
// Raw access to the object a disk write changes: a disk, a volume or an image file, opened with
// handles of its own for reading, writing, flushing and locking. This is the only place where the
// program can open a disk or volume for writing, and only the write gate (src/engine/safety/)
// includes it; every other reader opens devices read-only (DeviceHandle), and File refuses to
// open a block device for writing.
//   Windows: CreateFileW with FILE_FLAG_NO_BUFFERING and FILE_FLAG_WRITE_THROUGH, positioned
//            ReadFile/WriteFile, FlushFileBuffers, DeviceIoControl (disk, storage and volume
//            codes), FSCTL_LOCK_VOLUME / FSCTL_DISMOUNT_VOLUME / FSCTL_UNLOCK_VOLUME.
//   Linux:   open with O_DIRECT (data reaches the disk at the fsync that follows the last write,
//            before anything is read back); a volume is locked by an O_EXCL open (EBUSY: in use,
//            reported as ERROR_SHARING_VIOLATION); there is no dismount, so a volume that
//            mountinfo lists as mounted stays locked out; fsync; BLKRRPART.
// Every function answers a Win32 error code (0 = success).
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/output_files.h"  // FlushFolder, which the gate uses for its backups

namespace velmora::platform {

enum class TargetAccess : std::uint8_t {
    DeviceQuery,     // disk or volume: read, buffered, sharing read and write (describing it)
    DeviceRead,      // disk or volume: read, unbuffered
    DeviceWrite,     // disk: read and write, unbuffered, written through
    VolumeWrite,     // volume: as DeviceWrite; on Linux also exclusive (the volume's lock)
    VolumeLock,      // a volume opened only to be locked (Linux: exclusive, read-only)
    FileQuery,       // image file: read, buffered, sharing read and write
    FileReadDirect,  // image file: read, unbuffered; may fail where the file system refuses it
    FileRead,        // image file: read, buffered
    FileWrite,       // image file: write, sharing read only, written through
};

// What GetFileInformationByHandle (fstat) tells of an opened image file.
struct TargetFileFacts {
    std::uint64_t volumeSerial = 0;  // dwVolumeSerialNumber / st_dev
    std::uint64_t fileIndex = 0;     // nFileIndexHigh:Low / st_ino
    std::uint64_t size = 0;
    bool directory = false;
};

// What the kernel tells of an opened Linux block device (Windows answers 50).
struct TargetBlockFacts {
    std::uint64_t size = 0;          // BLKGETSIZE64
    std::uint32_t sectorSize = 0;    // BLKSSZGET
    std::uint32_t major = 0;         // of st_rdev
    std::uint32_t minor = 0;
    bool readOnly = false;           // BLKROGET
};

class TargetHandle {
public:
    TargetHandle() = default;
    ~TargetHandle();
    TargetHandle(TargetHandle&& other) noexcept;
    TargetHandle& operator=(TargetHandle&& other) noexcept;
    TargetHandle(const TargetHandle&) = delete;
    TargetHandle& operator=(const TargetHandle&) = delete;

    // Device modes need a disk or volume (Linux: a block device), file modes a regular file;
    // anything else is refused with 5 before a byte moves.
    [[nodiscard]] static std::uint32_t Open(std::wstring_view path, TargetAccess access, TargetHandle& out);

    [[nodiscard]] bool IsOpen() const { return handle_ != kInvalid; }
    void Close();

    // One positioned transfer; `done` tells how many bytes moved (fewer is the caller's concern).
    [[nodiscard]] std::uint32_t ReadAt(std::uint64_t offset, void* buffer, std::uint64_t length,
                                       std::uint64_t& done) const;
    [[nodiscard]] std::uint32_t WriteAt(std::uint64_t offset, const void* buffer, std::uint64_t length,
                                        std::uint64_t& done);
    [[nodiscard]] std::uint32_t Flush();

    // A synchronous device I/O control without overlapped I/O (Windows); 50 on POSIX.
    [[nodiscard]] std::uint32_t Control(std::uint32_t code, const void* in, std::uint32_t inBytes, void* out,
                                        std::uint32_t outBytes, std::uint32_t* returned) const;

    [[nodiscard]] std::uint32_t FileFacts(TargetFileFacts& facts) const;
    // The storage's logical and physical bytes per sector under an image file
    // (FileStorageInfo); 50 where the system cannot tell.
    [[nodiscard]] std::uint32_t FileSectorSizes(std::uint32_t& logical, std::uint32_t& physical) const;
    [[nodiscard]] std::uint32_t BlockFacts(TargetBlockFacts& facts) const;

    // The volume this handle opened: lock (Linux: not mounted, the exclusive open being the lock
    // itself; 32 when mounted), dismount (Linux: nothing to do) and unlock.
    [[nodiscard]] std::uint32_t LockVolume();
    [[nodiscard]] std::uint32_t DismountVolume();
    [[nodiscard]] std::uint32_t UnlockVolume();
    // Makes the system read the disk's partition table again (IOCTL_DISK_UPDATE_PROPERTIES /
    // BLKRRPART).
    [[nodiscard]] std::uint32_t RefreshPartitions();
    // Linux rereads a table only while no partition of the disk is held open (EBUSY otherwise),
    // so the partitions' handles go before the refresh; Windows updates the disk's properties
    // with its volumes still locked.
    [[nodiscard]] static bool RefreshNeedsPartitionsReleased();

private:
    static constexpr std::intptr_t kInvalid = -1;
    std::intptr_t handle_ = kInvalid;
};

// Linux: whether a block device (by its device numbers) is mounted, by /proc/self/mountinfo,
// also through a FUSE file system whose source names the device. Windows answers false.
[[nodiscard]] bool IsBlockDeviceMounted(std::uint32_t major, std::uint32_t minor);

}  // namespace velmora::platform
