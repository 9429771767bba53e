/*
 * Decides which clusters hold an entry's data and what can be said of them. ResolveChain builds
 * the cluster list, from the FAT or by assuming contiguous data, and the other functions turn that
 * list into a served length, device extents or a verdict. A chain can be ok and still cover fewer
 * clusters than needed, so callers compare coveredClusters with neededClusters. MayBeCutAtHeapEnd
 * and NeedsResolving answer from the entry alone, which spares a FAT read where the outcome is
 * already clear.
 */
#include "engine/fs/exfat/exfat_chain_resolver.h"

#include <algorithm>
#include <iterator>
#include <map>

#include "engine/fs/exfat/exfat_entry_set.h"
#include "engine/fs/extent_list.h"

namespace velmora::engine::fs::exfat {
namespace {

// Takes the runs by value because sorting must not disturb the caller's chain order. Once sorted,
// comparing neighbours is enough; runs that merely touch, such as 10-14 and 15-16, do not overlap.
bool RunsOverlap(std::vector<ClusterRun> runs) {
    std::sort(runs.begin(), runs.end(), [](const ClusterRun& a, const ClusterRun& b) { return a.first < b.first; });
    for (std::size_t i = 1; i < runs.size(); ++i) {
        if (std::uint64_t{runs[i - 1].first} + runs[i - 1].count > runs[i].first) return true;
    }
    return false;
}

// A chain is trusted when it has exactly the clusters the data needs and never crosses itself;
// a deleted file's chain also has to end properly and lie wholly in clusters that are free now,
// since a later file may have rewritten those FAT entries.
bool ChainUsable(const ClusterChain& chain, std::uint64_t needed, const ExfatEntryInfo& info, const Bitmap* inUse) {
    if (chain.coveredClusters != needed || RunsOverlap(chain.runs)) return false;
    if (!info.deleted) return true;
    if (!chain.endOfChain) return false;
    // Without a bitmap, a deleted file's chain is accepted on its length, its proper end and its
    // lack of overlaps.
    return inUse == nullptr || CountAllocated(chain.runs, *inUse) == 0;
}

void AppendRun(ClusterChain& chain, std::uint32_t first, std::uint32_t count) {
    // A run that continues the last one is merged into it: after 3 clusters from 5, adding 4 from
    // 8 gives 7 from 5.
    if (!chain.runs.empty() && std::uint64_t{chain.runs.back().first} + chain.runs.back().count == first) {
        chain.runs.back().count += count;
    } else {
        chain.runs.push_back({first, count});
    }
    chain.coveredClusters += count;
}

// The chain up to its first cluster that repeats one before it (a loop, or a chain running into
// itself), in chain order.
std::vector<ClusterRun> UpToFirstRepeat(const std::vector<ClusterRun>& runs) {
    std::vector<ClusterRun> kept;
    std::map<std::uint64_t, std::uint64_t> taken;  // first cluster -> end, of the runs kept
    for (const ClusterRun& run : runs) {
        const std::uint64_t end = std::uint64_t{run.first} + run.count;
        // The kept runs are disjoint, so just two of them matter: the nearest one starting before
        // this run, which may reach into it, and the first one starting at or after it, which this
        // run may reach.
        const auto next = taken.lower_bound(run.first);
        if (next != taken.begin() && std::prev(next)->second > run.first) return kept;
        if (next != taken.end() && next->first < end) {
            // Keeps the part before the collision: with 10-14 taken, a run of 6 from cluster 8 is
            // cut to clusters 8 and 9.
            if (next->first > run.first) kept.push_back({run.first, static_cast<std::uint32_t>(next->first - run.first)});
            return kept;
        }
        kept.push_back(run);
        taken.emplace(run.first, end);
    }
    return kept;
}

}  // namespace

ClusterChain ResolveChain(const ExfatEntryInfo& info, const ExfatGeometry& geometry, FatTable& fat,
                          const Bitmap* inUse) {
    ClusterChain result;
    if (info.dataLength == 0) {
        result.ok = true;
        return result;
    }
    if (geometry.clusterBytes == 0) return result;
    // Rounds up without the overflow that adding clusterBytes first could cause: with 4096-byte
    // clusters, 4096 bytes need 1 cluster and 4097 need 2. The zero length that would wrap here
    // has already returned.
    const std::uint64_t needed = (info.dataLength - 1) / geometry.clusterBytes + 1;
    if (needed > geometry.clusterCount || !geometry.IsCluster(info.firstCluster)) return result;

    result.ok = true;
    result.neededClusters = needed;
    std::uint64_t from = info.firstCluster;
    if ((info.flags & kFlagNoFatChain) == 0) {
        ClusterChain chain = fat.Follow(info.firstCluster, needed);
        if (ChainUsable(chain, needed, info, inUse)) {
            chain.ok = true;
            chain.coveredClusters = needed;
            chain.neededClusters = needed;
            return chain;
        }
        // Stays set even if the run added below supplies every cluster needed, and LiveVerdict
        // then reports the file as Partial.
        result.guessed = true;
        // A live file's chain holds as far as it goes: the rest is taken on from the cluster after
        // the last one it names, as FAT files mostly go on. A deleted file's chain may have been
        // rewritten by others since, so its data is taken from its first cluster on.
        if (info.deleted == 0) {
            result.runs = UpToFirstRepeat(chain.runs);
            for (const ClusterRun& run : result.runs) result.coveredClusters += run.count;
            if (!result.runs.empty()) from = std::uint64_t{result.runs.back().first} + result.runs.back().count;
        }
    }
    // The last cluster is clusterCount + 1, so with 100 clusters a start at 98 leaves room for 4
    // (98 to 101). When the chain ended on the last cluster there is no room, and the result stays
    // short but ok.
    const std::uint64_t room = geometry.IsCluster(from) ? std::uint64_t{geometry.clusterCount} + 2 - from : 0;
    const auto count = static_cast<std::uint32_t>(std::min(needed - result.coveredClusters, room));
    if (count != 0) AppendRun(result, static_cast<std::uint32_t>(from), count);
    return result;
}

std::uint64_t ServedLength(const ClusterChain& chain, const ExfatEntryInfo& info, const ExfatGeometry& geometry) {
    if (chain.coveredClusters >= chain.neededClusters) return info.dataLength;
    // With 3 of 5 needed 4096-byte clusters covered, a file of 20000 bytes serves 12288.
    return std::min(info.dataLength, chain.coveredClusters * geometry.clusterBytes);
}

bool MayBeCutAtHeapEnd(const ExfatEntryInfo& info, const ExfatGeometry& geometry) {
    if (info.dataLength == 0) return false;
    // An unusable geometry or first cluster counts as a possible cut, so that the caller resolves
    // the entry instead of taking its length as it stands.
    if (geometry.clusterBytes == 0 || !geometry.IsCluster(info.firstCluster)) return true;
    const std::uint64_t needed = (info.dataLength - 1) / geometry.clusterBytes + 1;
    return needed > std::uint64_t{geometry.clusterCount} + 2 - info.firstCluster;
}

std::vector<FileExtent> RunsToExtents(const ClusterChain& chain, const ExfatEntryInfo& info,
                                      const ExfatGeometry& geometry) {
    std::vector<FileExtent> extents;
    std::uint64_t remaining = info.validLength;
    for (const ClusterRun& run : chain.runs) {
        if (remaining == 0) break;
        // The last run is trimmed to the valid bytes: with validLength 5000, dataLength 9000 and
        // one run of 3 clusters of 4096, 5000 bytes come from the device and a hole of 4000
        // follows.
        const std::uint64_t length = std::min(std::uint64_t{run.count} * geometry.clusterBytes, remaining);
        remaining -= length;
        AppendStoredOnDevice(extents, geometry.ClusterOffset(run.first), length, geometry.deviceBytes);
    }
    if (remaining == 0 && info.validLength < info.dataLength) {
        AppendPiece(extents, HolePiece(info.dataLength - info.validLength));
    }
    return extents;
}

bool PastDevice(const ClusterChain& chain, const ExfatEntryInfo& info, const ExfatGeometry& geometry) {
    std::uint64_t remaining = std::min(info.validLength, info.dataLength);
    for (const ClusterRun& run : chain.runs) {
        if (remaining == 0) break;
        const std::uint64_t length = std::min(std::uint64_t{run.count} * geometry.clusterBytes, remaining);
        const std::uint64_t start = geometry.ClusterOffset(run.first);
        // Testing the start first keeps the subtraction from wrapping.
        if (start > geometry.deviceBytes || length > geometry.deviceBytes - start) return true;
        remaining -= length;
    }
    return false;
}

bool FirstClusterLost(const ExfatEntryInfo& info, const ExfatGeometry& geometry) {
    return info.deleted == 0 && info.isDirectory == 0 && info.dataLength != 0 && !geometry.IsCluster(info.firstCluster);
}

std::vector<FileExtent> LostDataExtents(const ExfatEntryInfo& info) {
    std::vector<FileExtent> extents;
    // Capped so that the hole's length below cannot wrap and the two pieces add up to dataLength.
    const std::uint64_t valid = std::min(info.validLength, info.dataLength);
    AppendPiece(extents, MissingPiece(valid));
    AppendPiece(extents, HolePiece(info.dataLength - valid));
    return extents;
}

Recoverability LiveVerdict(const ExfatEntryInfo& info, const ClusterChain& chain, const ExfatGeometry& geometry) {
    // Directories pass whatever their chain looks like; this verdict concerns file contents.
    if (info.dataLength == 0 || info.isDirectory != 0) return Recoverability::Recoverable;
    if (FirstClusterLost(info, geometry)) return Recoverability::Partial;
    const bool whole = chain.ok && chain.coveredClusters >= chain.neededClusters && !chain.guessed &&
                       !PastDevice(chain, info, geometry);
    return whole ? Recoverability::Recoverable : Recoverability::Partial;
}

bool NeedsResolving(const ExfatEntryInfo& info, const ExfatGeometry& geometry) {
    if (info.dataLength == 0) return false;
    // MayBeCutAtHeapEnd is also true for a first cluster outside the heap, so the offset computed
    // below belongs to a real cluster.
    if ((info.flags & kFlagNoFatChain) == 0 || MayBeCutAtHeapEnd(info, geometry)) return true;
    // Contiguous data that reaches past the device's end.
    const std::uint64_t start = geometry.ClusterOffset(info.firstCluster);
    const std::uint64_t stored = std::min(info.validLength, info.dataLength);
    return start > geometry.deviceBytes || stored > geometry.deviceBytes - start;
}

std::uint64_t CountAllocated(const std::vector<ClusterRun>& runs, const Bitmap& inUse) {
    std::uint64_t total = 0;
    for (const ClusterRun& run : runs) {
        // Clusters below 2 have no bit, and subtracting 2 would wrap. Otherwise a run of 3 from
        // cluster 5 is looked up from bit 3 up to bit 6.
        if (run.first < 2) continue;
        const std::uint64_t from = std::uint64_t{run.first} - 2;
        inUse.ForEachRun(
            true, [&total](std::uint64_t, std::uint64_t count) { total += count; }, from, from + run.count);
    }
    return total;
}

}  // namespace velmora::engine::fs::exfat
