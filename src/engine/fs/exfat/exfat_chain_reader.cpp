/*
 * Presents cluster runs scattered over the device as one continuous range of bytes, served from a
 * single cached window. The constructor gives each run its start within that range; View answers
 * from the window and calls Load when the window does not cover the request. Load and DeviceOffset
 * both find their run through RunAt. The two failure flags are never cleared, so they speak for
 * all reads so far.
 */
#include "engine/fs/exfat/exfat_chain_reader.h"

#include <algorithm>

#include "core/engine_result.h"

namespace velmora::engine::fs::exfat {

ChainReader::ChainReader(std::shared_ptr<io::BlockDevice> device, const ExfatGeometry& geometry,
                         std::vector<ClusterRun> runs, std::uint64_t length)
    : device_(std::move(device)), geometry_(geometry), runs_(std::move(runs)) {
    std::uint64_t total = 0;
    runStarts_.reserve(runs_.size());
    for (const ClusterRun& run : runs_) {
        // Starts ascend, as RunAt's binary search needs: runs of 2 and 3 clusters of 4096 bytes
        // start at 0 and 8192, with a total of 20480.
        runStarts_.push_back(total);
        total += std::uint64_t{run.count} * geometry_.clusterBytes;
    }
    length_ = std::min(length, total);
}

ByteView ChainReader::View(std::uint64_t offset, std::uint64_t want) {
    if (offset >= length_) return {};
    const std::uint64_t n = std::min(want, length_ - offset);
    if (!windowValid_ || offset < windowStart_ || offset + n > windowStart_ + window_.size()) {
        // Rounding down loses less than 64 KiB of the 128 KiB window, so a request of up to 64 KiB
        // still fits: offset 70000 loads from 65536 and can reach 196608.
        Load(offset & ~(kWindowAlign - 1));
    }
    return ByteView(window_.data() + (offset - windowStart_), n);
}

std::size_t ChainReader::RunAt(std::uint64_t offset) const {
    // Finds the first run starting past the offset, then steps back one; an offset equal to a
    // run's start thus belongs to that run.
    const auto it = std::upper_bound(runStarts_.begin(), runStarts_.end(), offset);
    return it == runStarts_.begin() ? 0 : static_cast<std::size_t>(it - runStarts_.begin()) - 1;
}

std::uint64_t ChainReader::DeviceOffset(std::uint64_t offset) const {
    const std::size_t index = RunAt(offset);
    if (index >= runs_.size()) return 0;
    return geometry_.ClusterOffset(runs_[index].first) + (offset - runStarts_[index]);
}

void ChainReader::Load(std::uint64_t start) {
    const std::uint64_t size = std::min(kWindowBytes, length_ - start);
    window_.assign(static_cast<std::size_t>(size), 0);
    windowStart_ = start;
    // Set before the reads, so a window with unreadable parts is kept and served like any other
    // instead of being read again on each View.
    windowValid_ = true;
    const std::uint64_t end = start + size;
    for (std::size_t index = RunAt(start); index < runs_.size() && runStarts_[index] < end; ++index) {
        const std::uint64_t runStart = runStarts_[index];
        const std::uint64_t runEnd = runStart + std::uint64_t{runs_[index].count} * geometry_.clusterBytes;
        const std::uint64_t from = std::max(start, runStart);
        const std::uint64_t to = std::min(end, runEnd);
        if (from >= to) continue;
        const std::uint64_t deviceOffset = geometry_.ClusterOffset(runs_[index].first) + (from - runStart);
        const io::ReadResult read = device_->Read(deviceOffset, window_.data() + (from - start), to - from);
        if (read.zeroFilledSectors != 0 || (read.status != 0 && read.status != io::kStatusEndOfData)) {
            readFailed_ = true;
        }
        if (read.status != 0 && io::IsDeviceLostError(read.status)) deviceLost_ = true;
    }
}

}  // namespace velmora::engine::fs::exfat
