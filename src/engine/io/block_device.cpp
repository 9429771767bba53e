/*
 * Clips byte ranges and supplies the default behaviour of devices that do not override it. The
 * default for noting failures reads first, then compares the device's list of bad ranges with the
 * zeros in the buffer, so it depends on the read having updated that list.
 */
#include "engine/io/block_device.h"

#include <algorithm>

#include "platform/win32_errors.h"

namespace velmora::engine::io {

std::vector<ByteRange> ClipRanges(const std::vector<ByteRange>& ranges, std::uint64_t offset, std::uint64_t length) {
    // Both ends saturate at UINT64_MAX instead of wrapping. Clipping {100, 50} to offset 120 and
    // length 100 gives from 120 and to 150, so {120, 30}; ranges that merely touch the window are
    // dropped.
    const std::uint64_t end = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
    std::vector<ByteRange> clipped;
    for (const ByteRange& range : ranges) {
        const std::uint64_t rangeEnd = range.length > UINT64_MAX - range.offset ? UINT64_MAX : range.offset + range.length;
        const std::uint64_t from = std::max(range.offset, offset);
        const std::uint64_t to = std::min(rangeEnd, end);
        if (from < to) clipped.push_back({from, to - from});
    }
    return clipped;
}

std::uint32_t BlockDevice::CopyOut(std::uint64_t, std::uint64_t, platform::NativeHandle, std::uint64_t& copied) {
    copied = 0;
    return 1;  // ERROR_INVALID_FUNCTION: only devices over a plain file copy
}

std::vector<ByteRange> BlockDevice::BadRangesIn(std::uint64_t offset, std::uint64_t length) const {
    return ClipRanges(BadRanges(), offset, length);
}

ReadResult BlockDevice::ReadNotingFailures(std::uint64_t offset, void* buffer, std::uint64_t length,
                                           std::vector<ByteRange>& failed) {
    failed.clear();
    const ReadResult result = Read(offset, buffer, length);
    if (result.zeroFilledSectors == 0) return result;
    // A listed sector holding anything but zeros was read this time.
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    const std::uint64_t sector = SectorSize() == 0 ? 512 : SectorSize();
    for (const ByteRange& listed : BadRangesIn(offset, length)) {
        const std::uint64_t end = listed.offset + listed.length;
        for (std::uint64_t at = listed.offset; at < end;) {
            // Steps to the next sector boundary of the device, cut to the range: with 512-byte
            // sectors, 700 goes to 1024. Each sector is judged alone, so one that read well splits
            // the range.
            const std::uint64_t next = std::min(at - at % sector + sector, end);
            const std::uint8_t* first = bytes + (at - offset);
            if (std::all_of(first, first + (next - at), [](std::uint8_t b) { return b == 0; })) {
                // Failed pieces that touch are merged, so neighbouring bad sectors come out as one
                // range.
                if (!failed.empty() && failed.back().offset + failed.back().length == at) {
                    failed.back().length += next - at;
                } else {
                    failed.push_back({at, next - at});
                }
            }
            at = next;
        }
    }
    return result;
}

bool IsFatalReadStatus(std::uint32_t status) {
    namespace e = platform::win32err;
    // 995 ERROR_OPERATION_ABORTED: the handle's I/O was cancelled; retrying cannot help.
    return status == e::kAccessDenied || status == e::kInvalidHandle || status == 995u || IsDeviceLostError(status);
}

}  // namespace velmora::engine::io
