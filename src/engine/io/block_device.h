#pragma once
// The one readable-device interface of the engine: disks, image files, virtual disks and slices
// of any of them. Readers hold devices through std::shared_ptr and read only through this.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/engine_result.h"
#include "engine/io/byte_range.h"
#include "engine/io/source_info.h"
#include "platform/native_handle.h"

namespace velmora::engine::io {

// Outcome of a device read. The whole buffer is always written; what could not be read is zeros.
struct ReadResult {
    // Sectors inside the device returned as zeros because they could not be read; 0xFFFFFFFF when
    // the count does not fit. Bytes past the device end are not counted.
    std::uint32_t zeroFilledSectors = 0;
    // Win32 code: 0 all read; 38 part of the range lay past the end; else the last failure.
    std::uint32_t status = 0;

    bool operator==(const ReadResult&) const = default;
};

inline constexpr std::uint32_t kStatusEndOfData = 38;  // ERROR_HANDLE_EOF
inline constexpr std::uint32_t kCountOverflow = 0xFFFFFFFFu;
// CopyOut: no in-kernel copy works between this source and that target (ERROR_NOT_SUPPORTED).
inline constexpr std::uint32_t kStatusCopyNotSupported = 50;

// The parts of `ranges` that lie in [offset, offset + length), in the order of `ranges`.
[[nodiscard]] std::vector<ByteRange> ClipRanges(const std::vector<ByteRange>& ranges, std::uint64_t offset,
                                                std::uint64_t length);

// True for statuses that end a read at once: access denied, invalid handle, operation aborted and
// every device-lost code. Other failures mean damaged data and are salvaged or skipped.
[[nodiscard]] bool IsFatalReadStatus(std::uint32_t status);

class BlockDevice {
public:
    virtual ~BlockDevice() = default;
    BlockDevice() = default;
    BlockDevice(const BlockDevice&) = delete;
    BlockDevice& operator=(const BlockDevice&) = delete;

    // Bytes readable from offset 0.
    [[nodiscard]] virtual std::uint64_t Size() const = 0;
    // Logical sector size; never 0 (512 when the source does not say).
    [[nodiscard]] virtual std::uint32_t SectorSize() const = 0;
    // Never smaller than SectorSize().
    [[nodiscard]] virtual std::uint32_t PhysicalSectorSize() const = 0;
    [[nodiscard]] virtual const SourceInfo& Info() const = 0;
    // The salvaging read: unreadable sectors are zero-filled, counted and remembered.
    [[nodiscard]] virtual ReadResult Read(std::uint64_t offset, void* buffer, std::uint64_t length) = 0;
    // Byte ranges found unreadable so far: sorted, merged, whole sectors clipped to the end.
    [[nodiscard]] virtual std::vector<ByteRange> BadRanges() const = 0;
    // The parts of those ranges that lie in [offset, offset + length), in order. A badly damaged
    // disk keeps many ranges; devices that hold the list answer this without copying all of it.
    [[nodiscard]] virtual std::vector<ByteRange> BadRangesIn(std::uint64_t offset, std::uint64_t length) const;
    // Read, also telling which byte ranges failed in this very read (zero-filled, device offsets,
    // in order); BadRanges keeps every range found so far, also weak sectors that read now.
    // Devices without a read engine of their own answer the listed ranges that came back as zeros.
    [[nodiscard]] virtual ReadResult ReadNotingFailures(std::uint64_t offset, void* buffer, std::uint64_t length,
                                                        std::vector<ByteRange>& failed);
    // The quick read: gives up at the first failing piece and zero-fills the whole in-range part.
    // Devices without a read engine of their own simply read.
    [[nodiscard]] virtual ReadResult ReadTolerant(std::uint64_t offset, void* buffer, std::uint64_t length) {
        return Read(offset, buffer, length);
    }
    // Copies [offset, offset + length) into the open file `target` at its position inside the
    // OS, where these bytes are a plain file's bytes exactly as Read would deliver them (an image
    // read through the cache, inside the device, no range known bad); `copied` tells how many
    // arrived. 0 when all did; kStatusCopyNotSupported when the OS copies nothing between this
    // source and that target; any other code when this range cannot be copied so (a device that
    // transforms its bytes, a known bad range, a read failure): the caller then reads the rest
    // through Read, which salvages and reports as always.
    [[nodiscard]] virtual std::uint32_t CopyOut(std::uint64_t offset, std::uint64_t length,
                                                platform::NativeHandle target, std::uint64_t& copied);
    // Reads by several threads at once are served sooner than one after another: an image file read
    // through the OS cache, not a disk whose head would move between them.
    [[nodiscard]] virtual bool PrefersParallelReads() const { return false; }
    // The same source as a device of its own whose reads bypass the OS cache, for a reader that
    // narrows a failing source down to single sectors: through the cache a read of one sector
    // fails with the whole page or read-ahead window around a bad one, and readable sectors beside
    // it pass for bad. Null where reads bypass the cache already, or cannot.
    [[nodiscard]] virtual std::shared_ptr<BlockDevice> ReopenUncached() { return nullptr; }
};

// What the openers return: a device and {0, 0}, or no device and the error (Win32 code as detail).
struct OpenResult {
    std::shared_ptr<BlockDevice> device;
    Result result;
};

}  // namespace velmora::engine::io
