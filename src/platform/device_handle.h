#pragma once
// A read-only handle on a disk, volume or image file for the engine's block devices: reads at
// explicit offsets that many threads may issue at once (overlapped I/O on Windows, pread on
// POSIX). Every function answers a Win32 error code (0 = success).
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/native_handle.h"

namespace velmora::platform {

// What an opened path turned out to be.
enum class SourceNodeKind : std::uint8_t {
    File,         // a regular file
    BlockDevice,  // a disk, partition or loop device (Windows: a device answering the disk length query)
    Directory,
    Link,         // a symbolic link or other reparse point, met while not following links
    Other,        // a FIFO, socket, terminal, pipe or character device
};

struct SourceNodeFacts {
    SourceNodeKind kind = SourceNodeKind::Other;
    std::uint64_t size = 0;           // the file's size, or the device's
    std::uint64_t lastWriteTime = 0;  // FILETIME (100 ns units since 1601)
    std::uint64_t volumeSerial = 0;   // with fileIndex: the same values mean the same file
    std::uint64_t fileIndex = 0;
    bool onLocalDrive = false;        // not on a network file system or drive
    // A block device's own numbers (Linux: the major and minor of its node); 0 elsewhere.
    std::uint32_t deviceMajor = 0;
    std::uint32_t deviceMinor = 0;
};

struct SourceOpenOptions {
    // The last step of the path is not followed when it is a link: the link itself is judged
    // (FILE_FLAG_OPEN_REPARSE_POINT; O_NOFOLLOW).
    bool noFollow = false;
};

class DeviceHandle {
public:
    DeviceHandle() = default;
    ~DeviceHandle();
    DeviceHandle(DeviceHandle&& other) noexcept;
    DeviceHandle& operator=(DeviceHandle&& other) noexcept;
    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;

    // Opens for reading, sharing read and write with others. `unbuffered` bypasses the OS cache
    // (FILE_FLAG_NO_BUFFERING; O_DIRECT where the file system accepts it, else a cached read);
    // reads must then be sector aligned in offset, length and buffer address.
    [[nodiscard]] static std::uint32_t Open(std::wstring_view path, bool unbuffered, DeviceHandle& out);
    // Opens a disk or volume only to ask it questions (control codes), without overlapped or
    // unbuffered flags; with readAccess false no access rights are asked for at all. Never for
    // writing.
    [[nodiscard]] static std::uint32_t OpenForQuery(std::wstring_view path, bool readAccess, DeviceHandle& out);

    // Opens a source once and tells what it is, never blocking on what it finds (a FIFO, a
    // terminal, a drive without medium answer at once): everything later (identity, size, final
    // path, reads) goes through this one handle, so a file replaced by path meanwhile is never
    // read under the old one's identity. Only a regular file or block device stays open for
    // reading; any other kind answers 50 (not supported) with `facts.kind` telling what it was.
    // Reads are buffered; UseUnbufferedReads switches a device to direct reads.
    [[nodiscard]] static std::uint32_t OpenSource(std::wstring_view path, const SourceOpenOptions& options,
                                                  DeviceHandle& out, SourceNodeFacts& facts);
    // Reads bypass the OS cache from now on, on the same open file (a second open of that file,
    // never of the path; Windows: ReOpenFile with FILE_FLAG_NO_BUFFERING). Reads must then be
    // sector aligned. On failure the buffered reads stay.
    [[nodiscard]] std::uint32_t UseUnbufferedReads();
    // The same open file opened once more (never by its path) for reads that bypass the OS cache,
    // into `out`: reads through the cache fail with the whole page or read-ahead window around a
    // bad byte, so a reader that wants single sectors of a failing file needs this. Reads must be
    // sector aligned; one the direct path refuses as misaligned (POSIX EINVAL, Windows 87) is read
    // through the cache instead. The file's own handle stays as it is.
    [[nodiscard]] std::uint32_t ReopenUncached(DeviceHandle& out) const;
    // The path the open handle reaches, links resolved, without a long-path prefix.
    [[nodiscard]] std::uint32_t FinalPath(std::wstring& path) const;

    [[nodiscard]] bool IsOpen() const;
    void Close();

    // Reads exactly `length` bytes at `offset` in transfers of at most 16 MiB: 0 when all arrived;
    // 38 (end of file) when a transfer delivers no bytes; else the failure's Win32 code.
    [[nodiscard]] std::uint32_t ReadAt(std::uint64_t offset, void* buffer, std::uint64_t length) const;

    // Copies `length` bytes from `offset` into the open file `target` at its current position
    // without passing them through the caller (Linux: copy_file_range, or sendfile where the
    // pair of file systems refuses it); `copied` tells how many arrived, and the target's
    // position moved by as many. 0 when all arrived; 50 (not supported) when no in-kernel copy
    // works between this source and that target and nothing was copied (the caller reads and
    // writes); 38 when the source ends early; else the failure's
    // Win32 code. Windows always answers 50: its reads and writes stay as they are.
    [[nodiscard]] std::uint32_t CopyToFile(std::uint64_t offset, std::uint64_t length,
                                           ::velmora::platform::NativeHandle target,
                                           std::uint64_t& copied) const;

    // Size in bytes of the file, or of the device behind it.
    [[nodiscard]] std::uint32_t GetSize(std::uint64_t& size) const;

    // A device I/O control (overlapped DeviceIoControl) on Windows; stores the returned byte count
    // when `bytesReturned` is not null. POSIX has no such calls: 50 (not supported) there.
    [[nodiscard]] std::uint32_t Control(std::uint32_t controlCode, const void* in, std::uint32_t inBytes, void* out,
                                        std::uint32_t outBytes, std::uint32_t* bytesReturned) const;

    // Opaque OS handle for code inside src/platform/.
    [[nodiscard]] std::intptr_t NativeHandle() const { return handle_; }

private:
    static constexpr std::intptr_t kInvalid = -1;
    std::intptr_t handle_ = kInvalid;
    // A cached handle beside an uncached one, for reads the direct path refuses as misaligned
    // (POSIX: after UseUnbufferedReads or ReopenUncached; Windows: after ReopenUncached).
    std::intptr_t cachedHandle_ = kInvalid;
    // POSIX only: the in-kernel copy to try first (0 copy_file_range, 1 sendfile once the former
    // was refused).
    mutable std::atomic<std::uint8_t> copyMethod_{0};
};

}  // namespace velmora::platform
