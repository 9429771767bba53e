// The used-cluster map of an ext volume: pages of the group block bitmaps, plus the metadata the
// bitmaps may not show reliably (superblock copies, descriptor tables, bitmaps, inode tables),
// built once and lazily for AllocationBitmap, ForEachFreeRun, the verdicts and Info's free space.
#include <algorithm>

#include "engine/fs/ext/ext_volume.h"

namespace velmora::engine::fs::ext {

namespace {

// One bit per cluster makes this a page of 65,536 bytes. It applies when the options give no page
// size of their own.
constexpr std::uint64_t kDefaultClustersPerPage = 0x80000;
// 64 MiB of bits, or 536,870,912 clusters, is the most AllocationBitmap will lay out in one piece.
constexpr std::uint64_t kMaxBitmapBytes = 0x4000000;

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Sets bits [first, first + count) of a byte buffer, least significant bit first.
void SetBitRange(std::uint8_t* buffer, std::uint64_t first, std::uint64_t count) {
    // Single bits up to a byte boundary, then whole bytes, then the rest: first 5 and count 14 set
    // bits 5 to 7 singly, byte 1 at once, and bits 16 to 18 singly.
    std::uint64_t bit = first;
    const std::uint64_t end = first + count;
    while (bit < end && bit % 8 != 0) {
        buffer[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
        ++bit;
    }
    if (end - bit >= 8) {
        const std::uint64_t whole = (end - bit) / 8;
        std::fill(buffer + bit / 8, buffer + bit / 8 + whole, 0xFF);
        bit += whole * 8;
    }
    while (bit < end) {
        buffer[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
        ++bit;
    }
}

// Gathers block ranges in any order and hands them back as half-open cluster ranges, sorted and
// disjoint.
class RangeCollector {
public:
    RangeCollector(const ExtSuperblock& sb, std::uint64_t totalClusters) : sb_(sb), total_(totalClusters) {}

    void Add(std::uint64_t first, std::uint64_t count) {
        // Dropping a start past the volume here also keeps the subtraction below from wrapping.
        if (first >= sb_.blocksCount || count == 0) return;
        count = std::min(count, sb_.blocksCount - first);
        const std::uint32_t cs = sb_.ClusterShift();
        const std::uint64_t a = first >> cs;
        // A cluster counts as used when any block of it is: with 16 blocks per cluster, blocks 30
        // to 33 give clusters 1 and 2, stored as [1, 3).
        const std::uint64_t z = std::min(((first + count - 1) >> cs) + 1, total_);
        if (a < z) ranges_.emplace_back(a, z);
    }

    Ranges Merged() {
        std::sort(ranges_.begin(), ranges_.end());
        Ranges out;
        for (const auto& r : ranges_) {
            // Ranges that merely touch are joined too, so the ends ascend along with the starts;
            // FillPage's binary search by range end depends on that.
            if (!out.empty() && r.first <= out.back().second) {
                out.back().second = std::max(out.back().second, r.second);
            } else {
                out.push_back(r);
            }
        }
        return out;
    }

private:
    const ExtSuperblock& sb_;
    std::uint64_t total_;
    Ranges ranges_;
};

}  // namespace

// Works from the superblock and the group descriptors alone, reading no bitmap, so these clusters
// show as used even where a group's bitmap is skipped.
Ranges ExtVolume::MetadataRanges() const {
    const std::uint32_t cs = sb_.ClusterShift();
    const std::uint64_t total = (sb_.blocksCount + (std::uint64_t{1} << cs) - 1) >> cs;
    RangeCollector ranges(sb_, total);
    ranges.Add(0, std::uint64_t{sb_.firstDataBlock} + 1);
    const std::uint64_t perBlock = DescriptorsPerBlock(sb_);
    const std::uint64_t tableBlocks = (sb_.GroupCount() + perBlock - 1) / perBlock;
    const bool metaBg = sb_.Incompat(feature::kIncompatMetaBg);
    // With meta block groups only the first firstMetaBg descriptor blocks follow the superblock
    // copies; the others are spread over the volume and added in the last loop.
    const std::uint64_t d = metaBg ? std::min<std::uint64_t>(tableBlocks, sb_.firstMetaBg) : tableBlocks;
    for (std::uint64_t g = 0; g < groups_.size(); ++g) {
        const std::uint64_t start = g == 0 ? 0 : g * sb_.blocksPerGroup + sb_.firstDataBlock;
        if (HasSuperblock(sb_, g)) ranges.Add(start, (g == 0 ? sb_.PrimarySuperblockBlock() : 0) + d + sb_.reservedGdtBlocks + 1);
        // The superblock copy's place follows from the group number alone, so it is added even
        // when the descriptor is not usable; the three places below come from the descriptor.
        if (!groupValid_[g]) continue;
        const GroupDescriptor& gd = groups_[g];
        ranges.Add(gd.blockBitmap, 1);
        ranges.Add(gd.inodeBitmap, 1);
        ranges.Add(gd.inodeTable, std::min(sb_.blocksCount - gd.inodeTable, sb_.InodeTableBlocks()));
    }
    if (metaBg) {
        for (std::uint64_t f = sb_.firstMetaBg; f < tableBlocks; ++f) {
            // Each descriptor block of a meta group is kept in its first, second and last group:
            // with 64 descriptors per block, block 2 lies in groups 128, 129 and 191. It moves up
            // one block where a superblock copy comes first.
            for (std::uint64_t g : {f * perBlock, f * perBlock + 1, f * perBlock + perBlock - 1}) {
                if (g >= groups_.size()) continue;
                const std::uint64_t start = g * sb_.blocksPerGroup + sb_.firstDataBlock;
                ranges.Add(start + (HasSuperblock(sb_, g) ? 1 : 0), 1);
            }
        }
    }
    return ranges.Merged();
}

// Fills one page, whose bit 0 stands for cluster page * perPage. Bits are only set here, never
// cleared, so bitmaps and metadata can overlap in any order.
void ExtVolume::FillPage(const Ranges& metadata, std::uint64_t page, std::uint64_t perPage, std::uint8_t* bytes,
                         std::uint64_t count) {
    const std::uint32_t cs = sb_.ClusterShift();
    const std::uint64_t a = page * perPage;
    const std::uint64_t z = a + 8 * count;
    const std::uint64_t firstCluster = std::uint64_t{sb_.firstDataBlock} >> cs;
    const std::uint64_t groupClusters = sb_.clustersPerGroup;
    // A group bitmap is one block, so it describes at most 8 * BlockSize() clusters, even if the
    // group claims more.
    const std::uint64_t bitmapClusters = std::min<std::uint64_t>(8ull * sb_.BlockSize(), groupClusters);
    std::vector<std::uint8_t> bitmap(sb_.BlockSize());
    // Starts at the group that holds the page's first cluster; groups ascend, so the first one
    // starting at or past the page's end stops the loop.
    for (std::uint64_t g = a > firstCluster ? (a - firstCluster) / groupClusters : 0; g < groups_.size(); ++g) {
        const std::uint64_t h = (g * sb_.blocksPerGroup + sb_.firstDataBlock) >> cs;
        if (h >= z) break;
        if (!groupValid_[g]) continue;
        const GroupDescriptor& gd = groups_[g];
        // With group checksums, this flag says the bitmap on disk was never initialised, so its
        // bits mean nothing. The group adds only its metadata ranges, below.
        if (sb_.GroupChecksums() && (gd.flags & kGroupBlockUninit)) continue;
        if (gd.blockBitmap >= sb_.blocksCount || !ReadBlock(gd.blockBitmap, bitmap.data())) continue;
        const std::uint64_t from = std::max(h, a);
        const std::uint64_t to = std::min(z, h + bitmapClusters);
        for (std::uint64_t j = from; j < to;) {
            const std::uint64_t bit = j - h;
            // Whole 64-bit words of the group bitmap at once where they line up.
            if (bit % 64 == 0 && to - j >= 64) {
                std::uint64_t word = 0;
                for (int b = 7; b >= 0; --b) word = (word << 8) | bitmap[bit / 8 + b];
                if (word == 0) {
                    j += 64;
                    continue;
                }
                if (word == ~std::uint64_t{0}) {
                    SetBitRange(bytes, j - a, 64);
                    j += 64;
                    continue;
                }
            }
            // A word with mixed bits also lands here; j then leaves the 64-bit boundary, so the
            // rest of that word goes bit by bit.
            if ((bitmap[bit / 8] >> (bit % 8)) & 1u) bytes[(j - a) / 8] |= static_cast<std::uint8_t>(1u << ((j - a) % 8));
            ++j;
        }
    }
    // Finds the first range that ends past the page's start, which may have begun on an earlier
    // page; hence the clipping at both ends.
    auto it = std::upper_bound(metadata.begin(), metadata.end(), a,
                               [](std::uint64_t value, const auto& range) { return value < range.second; });
    for (; it != metadata.end() && it->first < z; ++it) {
        const std::uint64_t from = std::max(it->first, a);
        const std::uint64_t to = std::min(it->second, z);
        if (from < to) SetBitRange(bytes, from - a, to - from);
    }
}

std::shared_ptr<PagedClusterMap> ExtVolume::UsedClusters() {
    std::lock_guard lock(usedMapMutex_);
    if (usedMapBuilt_) return usedMap_;
    // Set before the work, so a refused map is not tried again on later calls.
    usedMapBuilt_ = true;
    const std::uint32_t cs = sb_.ClusterShift();
    // Rounds up so that a partly filled last cluster counts: 1,001 blocks at 16 per cluster make
    // 63 clusters.
    const std::uint64_t total = (sb_.blocksCount + (std::uint64_t{1} << cs) - 1) >> cs;
    // A volume that claims far more than the device holds gets no map rather than a made-up one.
    if ((deviceBlocks_ >> cs) * 2 + 0x100000 < total) return nullptr;
    // On a truncated image the clusters past the device's end are neither free nor used space:
    // the map ends with the device.
    const std::uint64_t mapped = std::min(total, deviceBlocks_ >> cs);
    auto metadata = std::make_shared<const Ranges>(MetadataRanges());
    const std::uint64_t perPage = options_.clustersPerPage != 0 ? options_.clustersPerPage : kDefaultClustersPerPage;
    // The page callback shares ownership of the metadata ranges but holds a plain pointer to this
    // volume, so pages must not be filled once the volume is gone.
    auto map = std::make_shared<PagedClusterMap>(
        mapped, perPage, [this, metadata, perPage](std::uint64_t page, std::uint8_t* bytes, std::uint64_t count) {
            FillPage(*metadata, page, perPage, bytes, count);
        });
    if (map->Valid()) usedMap_ = std::move(map);
    return usedMap_;
}

bool ExtVolume::AllocationBitmap(Bitmap& out) {
    // Emptied first, so that each false return leaves no bits behind.
    out.Reset(0);
    try {
        const auto map = UsedClusters();
        if (!map) return false;
        const std::uint64_t total = map->TotalClusters();
        if ((total + 7) / 8 > kMaxBitmapBytes) return false;
        out.Reset(total);
        (void)map->WalkRuns(true, [&out](std::uint64_t first, std::uint64_t count) {
            out.SetRange(first, count);
            return true;
        }, nullptr);
        return true;
    } catch (...) {
        out.Reset(0);
        return false;
    }
}

bool ExtVolume::ForEachFreeRun(const FreeRunCallback& fn, const core::CancelToken& cancel) {
    try {
        const auto map = UsedClusters();
        if (!map) return false;
        // Cancellation is asked about again after the walk, so true means that the walk finished
        // and no cancel was seen. A missing map or an exception also gives false.
        return map->WalkRuns(false, fn, &cancel) && !cancel.IsCancelled();
    } catch (...) {
        return false;
    }
}

}  // namespace velmora::engine::fs::ext
