#include "engine/io/block_device.h"

#include <algorithm>

#include "platform/win32_errors.h"

namespace velmora::engine::io {

std::vector<ByteRange> ClipRanges(const std::vector<ByteRange>& ranges, std::uint64_t offset, std::uint64_t length) {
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

std::vector<ByteRange> BlockDevice::BadRangesIn(std::uint64_t offset, std::uint64_t length) const {
    return ClipRanges(BadRanges(), offset, length);
}

bool IsFatalReadStatus(std::uint32_t status) {
    namespace e = platform::win32err;
    // 995 ERROR_OPERATION_ABORTED: the handle's I/O was cancelled; retrying cannot help.
    return status == e::kAccessDenied || status == e::kInvalidHandle || status == 995u || IsDeviceLostError(status);
}

}  // namespace velmora::engine::io
