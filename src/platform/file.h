#pragma once
// Files and devices, opened by path and read or written at explicit offsets.
// Every function answers a Win32 error code (0 = success) on both platforms.
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::platform {

enum class FileAccess : std::uint8_t { ReadOnly, ReadWrite };

enum class FileDisposition : std::uint8_t {
    OpenExisting,  // fails with 2/3 when missing
    CreateNew,     // fails with 80 when the file exists
    CreateAlways,  // truncates an existing file
};

struct FileOpenOptions {
    FileAccess access = FileAccess::ReadOnly;
    FileDisposition disposition = FileDisposition::OpenExisting;
    // Bypass the OS cache (FILE_FLAG_NO_BUFFERING / O_DIRECT). Offsets, lengths and buffer
    // addresses must then be sector aligned; callers use AlignedBuffer.
    bool unbuffered = false;
};

// Identity of an open file: equal values mean the same file, however it was reached.
struct FileIdentity {
    std::uint64_t volumeSerial = 0;  // GetFileInformationByHandle volume serial / st_dev
    std::uint64_t fileIndex = 0;     // nFileIndexHigh:Low / st_ino
    bool operator==(const FileIdentity&) const = default;
};

class File {
public:
    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Write access to a disk, volume or partition is refused with 5: those are written only
    // through the write gate (platform/write_target.h).
    [[nodiscard]] static std::uint32_t Open(std::wstring_view path, const FileOpenOptions& options, File& out);

    [[nodiscard]] bool IsOpen() const { return handle_ != kInvalid; }
    void Close();

    // Reads until `length` bytes arrived or the end of the file; `got` tells how many did.
    // Reading at or past the end answers 0 with got = 0 (the caller decides what that means).
    [[nodiscard]] std::uint32_t ReadAt(std::uint64_t offset, void* buffer, std::uint64_t length,
                                       std::uint64_t& got) const;
    [[nodiscard]] std::uint32_t WriteAt(std::uint64_t offset, const void* buffer, std::uint64_t length);
    // Size in bytes; for a block device, the device's size.
    [[nodiscard]] std::uint32_t GetSize(std::uint64_t& size) const;
    [[nodiscard]] std::uint32_t SetSize(std::uint64_t size);
    [[nodiscard]] std::uint32_t Flush();
    [[nodiscard]] std::uint32_t GetIdentity(FileIdentity& identity) const;
    // The path the handle really points to, links resolved; no long-path prefix.
    [[nodiscard]] std::uint32_t GetFinalPath(std::wstring& path) const;
    // True when the handle is a block device (a disk or partition) rather than a file.
    [[nodiscard]] bool IsBlockDevice() const;

    // Opaque OS handle (HANDLE or file descriptor) for code inside src/platform/.
    [[nodiscard]] std::intptr_t NativeHandle() const { return handle_; }

private:
    static constexpr std::intptr_t kInvalid = -1;
    explicit File(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = kInvalid;
};

// Removes a file; 0 or a Win32 error.
[[nodiscard]] std::uint32_t DeleteFilePath(std::wstring_view path);

}  // namespace velmora::platform
