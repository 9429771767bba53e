#pragma once
// A read-only handle on a disk, volume or image file for the engine's block devices: reads at
// explicit offsets that many threads may issue at once (overlapped I/O on Windows, pread on
// POSIX). Every function answers a Win32 error code (0 = success).
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::platform {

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

    [[nodiscard]] bool IsOpen() const;
    void Close();

    // Reads exactly `length` bytes at `offset` in transfers of at most 16 MiB: 0 when all arrived;
    // 38 (end of file) when a transfer delivers no bytes; else the failure's Win32 code.
    [[nodiscard]] std::uint32_t ReadAt(std::uint64_t offset, void* buffer, std::uint64_t length) const;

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
    // POSIX only: a cached descriptor beside an O_DIRECT one, for reads the direct path refuses.
    std::intptr_t cachedHandle_ = kInvalid;
};

}  // namespace velmora::platform
