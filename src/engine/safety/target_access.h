#pragma once
// The physical object a write changes (its root: a disk, a volume or an image file), how to
// recognise it again, and raw reading and writing through handles of the write gate's own. The
// gate never writes through the BlockDevice the pages read from.
#include <array>
#include <cstdint>
#include <string>

#include "core/engine_result.h"
#include "engine/io/source_info.h"
#include "platform/system.h"
#include "platform/write_target.h"

namespace velmora::engine::safety {

// The root of a source: a partition names the disk or image under it; a whole disk, volume or
// image is its own root. Kind None with an empty path for a source held in memory.
struct SourceRoot {
    io::SourceKind kind = io::SourceKind::None;
    std::wstring path;
};
[[nodiscard]] SourceRoot RootOf(const io::SourceInfo& info);
// A root path and a root kind other than slice and none.
[[nodiscard]] bool HasWritableRoot(const io::SourceInfo& info);
// The id carries "#ss" and a digit: a disk read with another sector size than it reports.
[[nodiscard]] bool IsReinterpretedView(const io::SourceInfo& info);

inline constexpr std::uint32_t kMaxTargetSectorSize = 1u << 20;
inline constexpr std::uint64_t kTransferBytes = 1u << 20;

struct WriteTargetInfo {
    io::SourceKind kind = io::SourceKind::None;
    std::wstring path;
    std::uint64_t size = 0;        // writable bytes (a VHD file without its footer)
    std::uint32_t sectorSize = 1;  // disks and volumes; 1 for image files
    std::int32_t diskNumber = -1;
    // Disk identity: the storage descriptor's texts and bus, and the partition layout.
    std::string vendor;
    std::string product;
    std::string serial;
    std::uint32_t busType = 0;
    bool layoutKnown = false;
    std::uint32_t partitionStyle = 0;  // 0 MBR, 1 GPT, 2 raw
    std::uint32_t mbrSignature = 0;
    std::array<std::uint8_t, 16> gptDiskId{};
    std::wstring volumeKey;  // volumes
    // Linux block devices: the device numbers (major << 32 | minor), which stay with the device
    // while disk numbers, places in a listing, shift when other devices come and go.
    std::uint64_t deviceId = 0;
    // Image files: the file's identity on its volume.
    std::uint64_t volumeSerial = 0;
    std::uint64_t fileIndex = 0;
};

// An opened root. Closing (also by destruction) unlocks a volume locked through it first.
class WriteTargetHandle {
public:
    WriteTargetHandle() = default;
    ~WriteTargetHandle() { Close(); }
    WriteTargetHandle(const WriteTargetHandle&) = delete;
    WriteTargetHandle& operator=(const WriteTargetHandle&) = delete;

    void Close();
    [[nodiscard]] bool IsOpen() const { return handle.IsOpen(); }

    platform::TargetHandle handle;
    io::SourceKind kind = io::SourceKind::None;
    // Unbuffered: every transfer goes through `buffer` in whole units of `alignment`.
    bool aligned = false;
    bool locked = false;
    std::uint32_t alignment = 1;
    platform::AlignedBuffer buffer;
};

[[nodiscard]] Result DescribeWriteTarget(const io::SourceInfo& info, WriteTargetInfo& target);
[[nodiscard]] Result OpenWriteTarget(WriteTargetHandle& handle, const WriteTargetInfo& target, bool forWriting);
// Ok only when the handle reaches the described object: same size, and for a disk the same
// number and identity, for a volume the same key, for a file the same file.
[[nodiscard]] Result ConfirmWriteTarget(WriteTargetHandle& handle, const WriteTargetInfo& target);
// The disk number the target has now: on Linux looked up by its device numbers (another device
// attached or detached may have moved it), elsewhere the described one. kNoDiskNumber when the
// disk is gone.
[[nodiscard]] std::uint32_t CurrentDiskNumber(const WriteTargetInfo& target);
// Offsets are bytes on the root.
[[nodiscard]] Result ReadTargetRange(WriteTargetHandle& handle, std::uint64_t offset, void* buffer,
                                     std::uint64_t length);
[[nodiscard]] Result WriteTargetRange(WriteTargetHandle& handle, std::uint64_t offset, const void* bytes,
                                      std::uint64_t length);
// FlushFileBuffers / fsync: 0 or the Win32 error; ERROR_INVALID_FUNCTION from an unbuffered
// handle (nothing cached to flush) counts as success.
[[nodiscard]] std::uint32_t FlushWriteTarget(WriteTargetHandle& handle);
// The partition-table refresh of a disk: 0, the Win32 error, or 1 without an open handle.
[[nodiscard]] std::uint32_t RefreshWriteTarget(WriteTargetHandle& handle);

}  // namespace velmora::engine::safety
