/*
 * Turns a first cluster into the runs of clusters its FAT chain visits. Follow takes the mutex,
 * steps from entry to entry through ReadEntry and lets Append fold neighbouring clusters into
 * runs. ReadEntry fetches 64 KiB pages from the device and keeps them for later walks. A failed
 * read does not stop a walk with an error, so callers ask DeviceLost afterwards.
 */
#include "engine/fs/exfat/exfat_fat_table.h"

#include "core/engine_result.h"
#include "engine/base/byte_view.h"

namespace velmora::engine::fs::exfat {
namespace {

constexpr std::uint32_t kEndOfChain = 0xFFFFFFFFu;

// Extends the last run when the cluster follows it directly: clusters 5, 6, 9 become the runs {5,
// 2} and {9, 1}. A run whose 32-bit count is full is not extended.
void Append(ClusterChain& chain, std::uint32_t cluster) {
    if (!chain.runs.empty()) {
        ClusterRun& last = chain.runs.back();
        if (last.count != 0xFFFFFFFFu && std::uint64_t{last.first} + last.count == cluster) {
            ++last.count;
            return;
        }
    }
    chain.runs.push_back({cluster, 1});
}

}  // namespace

FatTable::FatTable(std::shared_ptr<io::BlockDevice> device, std::uint64_t fatStart, std::uint64_t fatBytes,
                   std::uint32_t clusterCount)
    : device_(std::move(device)), fatStart_(fatStart), fatBytes_(fatBytes), clusterCount_(clusterCount) {}

bool FatTable::DeviceLost() const {
    std::lock_guard lock(mutex_);
    return deviceLost_;
}

bool FatTable::ReadEntry(std::uint32_t n, std::uint32_t& value) {
    if (fatBytes_ < 4ull * n + 4) return false;
    const std::uint64_t position = fatStart_ + 4ull * n;
    // Pages are numbered by device position, not by offset in the FAT, so the device reads are 64
    // KiB aligned wherever the FAT starts.
    const std::uint64_t page = position >> 16;
    auto it = pages_.find(page);
    if (it == pages_.end()) {
        // The cache is emptied as a whole once it holds 64 pages, which bounds it to 4 MiB.
        if (pages_.size() >= kMaxPages) pages_.clear();
        std::vector<std::uint8_t> bytes(kPageBytes);
        // An unreadable page reads as zeros (free clusters): chains through it simply end.
        const io::ReadResult read = device_->Read(page << 16, bytes.data(), bytes.size());
        if (read.status != 0 && io::IsDeviceLostError(read.status)) deviceLost_ = true;
        it = pages_.emplace(page, std::move(bytes)).first;
    }
    const ByteView view(it->second.data(), it->second.size());
    value = view.LoadU32Le(position & 0xFFFF);
    return true;
}

ClusterChain FatTable::Follow(std::uint32_t first, std::uint64_t max) {
    ClusterChain chain;
    if (first < 2 || first > std::uint64_t{clusterCount_} + 1 || max == 0) return chain;
    std::lock_guard lock(mutex_);
    // Brent's cycle check: `saved` jumps to the current cluster after 1, 2, 4, 8, ... steps, so a
    // loop in a damaged FAT is met again within twice its length.
    std::uint32_t saved = first;
    std::uint64_t power = 1;
    std::uint64_t steps = 0;
    std::uint32_t current = first;
    for (;;) {
        Append(chain, current);
        ++chain.coveredClusters;
        if (chain.runs.size() > kMaxRuns) {
            chain.runs.clear();
            chain.coveredClusters = 0;
            return chain;
        }
        std::uint32_t next = 0;
        if (!ReadEntry(current, next)) break;
        // Tested before the limit below, so a chain exactly `max` clusters long still reports
        // endOfChain.
        if (next == kEndOfChain) {
            chain.endOfChain = true;
            break;
        }
        // A loop may be partly recorded twice before it is noticed: 5 -> 6 -> 5 yields 5, 6, 5 and
        // stops when 6 comes up again as `saved`.
        if (chain.coveredClusters >= max || next < 2 || next > std::uint64_t{clusterCount_} + 1 || next == saved) {
            break;
        }
        current = next;
        if (++steps == power) {
            saved = current;
            power *= 2;
            steps = 0;
        }
    }
    return chain;
}

}  // namespace velmora::engine::fs::exfat
