/*
 * Builds each read in layers: the inner device's bytes, then the zeroed ranges, then the plan's
 * items, so that a later layer wins. When the inner read reports trouble, ReadOutsidePlan repeats
 * it in runs of sectors, using CoveredByPlan to leave out those the plan replaces. The plan is
 * consulted through its pointer on every read, and nothing is written to the inner device.
 */
#include "engine/repair/overlay_device.h"

#include <algorithm>
#include <cstring>

namespace velmora::engine::repair {
namespace {

// Stops at the largest 64-bit value where the sum would wrap, so range comparisons stay in order.
std::uint64_t EndOf(std::uint64_t offset, std::uint64_t length) {
    return length > ~std::uint64_t{0} - offset ? ~std::uint64_t{0} : offset + length;
}

void AddCount(std::uint32_t& total, std::uint32_t more) {
    total = more > io::kCountOverflow - total ? io::kCountOverflow : total + more;
}

}  // namespace

// Items may be in any order and may cover the range jointly. For 0..1024 with items at 512 and
// then 0, each 512 bytes long, the first pass reaches 512 and the second 1024.
bool OverlayDevice::CoveredByPlan(std::uint64_t offset, std::uint64_t length) const {
    const std::uint64_t end = EndOf(offset, length);
    std::uint64_t at = offset;
    while (at < end) {
        bool advanced = false;
        for (const safety::WriteItem& item : plan_->items) {
            const std::uint64_t itemEnd = EndOf(item.offset, item.bytes.size());
            if (item.offset <= at && at < itemEnd) {
                at = itemEnd;
                advanced = true;
            }
        }
        // A whole pass without progress means no item holds byte `at`, which is a gap.
        if (!advanced) return false;
    }
    return true;
}

io::ReadResult OverlayDevice::ReadOutsidePlan(std::uint64_t offset, std::uint8_t* buffer, std::uint64_t length) {
    const std::uint64_t sector = std::max<std::uint32_t>(inner_->SectorSize(), 1);
    const std::uint64_t end = EndOf(offset, length);
    io::ReadResult total;
    std::uint32_t endStatus = 0;
    auto readRun = [&](std::uint64_t from, std::uint64_t to) {
        const io::ReadResult part = inner_->Read(from, buffer + (from - offset), to - from);
        AddCount(total.zeroFilledSectors, part.zeroFilledSectors);
        // End of data is kept aside so that a real error from any run takes precedence, whatever
        // the order.
        if (part.status == io::kStatusEndOfData) {
            endStatus = part.status;
        } else if (part.status != 0) {
            total.status = part.status;
        }
    };
    std::uint64_t runStart = offset;
    bool inRun = false;
    for (std::uint64_t at = offset; at < end;) {
        // Pieces end at sector boundaries: with 512-byte sectors, a read from 700 starts with
        // 700..1024.
        const std::uint64_t next = std::min(end, (at / sector + 1) * sector);
        if (CoveredByPlan(at, next - at)) {
            if (inRun) readRun(runStart, at);
            inRun = false;
        } else if (!inRun) {
            runStart = at;
            inRun = true;
        }
        at = next;
    }
    if (inRun) readRun(runStart, end);
    if (total.status == 0) total.status = endStatus;
    return total;
}

io::ReadResult OverlayDevice::Read(std::uint64_t offset, void* buffer, std::uint64_t length) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    io::ReadResult result = inner_->Read(offset, bytes, length);
    if (result.zeroFilledSectors != 0 || (result.status != 0 && result.status != io::kStatusEndOfData))
        result = ReadOutsidePlan(offset, bytes, length);
    const std::uint64_t end = EndOf(offset, length);
    for (const ByteRange& range : zeroed_) {
        const std::uint64_t from = std::max(offset, range.offset);
        const std::uint64_t to = std::min(end, EndOf(range.offset, range.length));
        if (from < to) std::memset(bytes + (from - offset), 0, to - from);
    }
    // This has to follow the zeroing, or a planned sector inside a zeroed range would read as
    // zeros.
    for (const safety::WriteItem& item : plan_->items) {
        const std::uint64_t from = std::max(offset, item.offset);
        const std::uint64_t to = std::min(end, EndOf(item.offset, item.bytes.size()));
        if (from < to) std::memcpy(bytes + (from - offset), item.bytes.data() + (from - item.offset), to - from);
    }
    return result;
}

}  // namespace velmora::engine::repair
