// Where an entry's data lies: the FAT chain for live files, an informed guess for deleted ones
// (contiguous from the first cluster; on FAT32 a lost upper half of that cluster found again by
// the file's leading signature; the next free clusters when the contiguous guess runs into used
// ones and its tail does not end as the extension promises).
#include <algorithm>
#include <array>
#include <map>
#include <new>

#include "engine/base/byte_view.h"
#include "engine/fs/fat/fat_directory.h"
#include "engine/fs/fat/fat_file_system.h"
#include "engine/recover/byte_source.h"
#include "engine/recover/extent_source.h"

namespace velmora::engine::fs::fat {
namespace {

constexpr std::size_t kMaxChainRuns = 4194304;
constexpr std::size_t kMaxVisitedMapRuns = 65536;
constexpr std::size_t kMaxCachedRecordRuns = 1048576;
constexpr std::size_t kMaxCachedRecords = 199999;
constexpr std::uint64_t kMaxCachedRuns = 4194304;
constexpr std::uint64_t kMaxTailBytes = 67584;
constexpr std::uint32_t kHeadProbeBytes = 16;
constexpr std::uint32_t kMaxHighHalf = 4095;

// Clusters a chain has already passed: a sorted map of runs while the chain is short, a bitmap
// over the whole volume once it has many runs.
class VisitedClusters {
public:
    explicit VisitedClusters(std::uint64_t clusterLimit) : limit_(clusterLimit) {}

    void Add(std::uint32_t cluster) {
        if (!bits_.empty()) {
            bits_[cluster >> 6] |= std::uint64_t{1} << (cluster & 63);
            return;
        }
        if (!runs_.empty()) {
            auto last = std::prev(runs_.end());
            if (static_cast<std::uint64_t>(last->first) + last->second == cluster) {
                ++last->second;
                return;
            }
        }
        runs_.emplace(cluster, 1);
        if (runs_.size() > kMaxVisitedMapRuns) SwitchToBits();
    }

    [[nodiscard]] bool Contains(std::uint32_t cluster) const {
        if (!bits_.empty()) return cluster < limit_ && ((bits_[cluster >> 6] >> (cluster & 63)) & 1u) != 0;
        auto it = runs_.upper_bound(cluster);
        if (it == runs_.begin()) return false;
        --it;
        return cluster < static_cast<std::uint64_t>(it->first) + it->second;
    }

private:
    void SwitchToBits() {
        bits_.assign((limit_ + 63) / 64, 0);
        for (const auto& [first, count] : runs_) {
            for (std::uint64_t c = first; c < static_cast<std::uint64_t>(first) + count && c < limit_; ++c) {
                bits_[c >> 6] |= std::uint64_t{1} << (c & 63);
            }
        }
        runs_.clear();
    }

    std::uint64_t limit_;
    std::map<std::uint32_t, std::uint32_t> runs_;  // first cluster -> count; chains add in order
    std::vector<std::uint64_t> bits_;
};

}  // namespace

std::vector<ClusterRun> FatFileSystem::FollowChain(std::uint32_t first, std::uint64_t wanted, bool& guessed) {
    std::vector<ClusterRun> runs;
    VisitedClusters visited(static_cast<std::uint64_t>(params_.clusterCount) + 2);
    std::uint32_t current = first;
    std::uint64_t taken = 0;
    while (runs.size() < kMaxChainRuns) {
        AppendClusters(runs, current, 1);
        visited.Add(current);
        if (++taken >= wanted) break;
        const std::uint32_t next = fat_->Entry(current);
        if (next == kFatEndOfChain) break;
        if (!params_.IsCluster(next) || visited.Contains(next)) {
            // A broken chain (free, bad, out of range, or a loop): the rest most likely follows
            // on, as FAT files are mostly contiguous. It is a guess, and said so.
            const std::uint64_t available = static_cast<std::uint64_t>(params_.clusterCount) + 1 - current;
            const std::uint64_t count = std::min(wanted - taken, available);
            AppendClusters(runs, current + 1, static_cast<std::uint32_t>(count));
            guessed = true;
            break;
        }
        current = next;
    }
    return runs;
}

std::uint32_t FatFileSystem::SearchHighHalf(std::uint32_t first, const std::wstring& extension) {
    std::array<std::uint8_t, kHeadProbeBytes> head{};
    if (params_.IsCluster(first)) {
        (void)device_->Read(params_.ClusterByte(first), head.data(), head.size());
        if (HeadSignatureCheck(extension, head.data(), head.size()) != SignatureResult::Mismatch) return first;
    }
    for (std::uint64_t high = 1; high <= kMaxHighHalf; ++high) {
        const std::uint64_t candidate = (high << 16) + first;
        if (!params_.IsCluster(candidate)) break;
        const auto cluster = static_cast<std::uint32_t>(candidate);
        if (fat_->Entry(cluster) != kFatFree) continue;
        if (headProbeBudget_.fetch_sub(1) < 1) break;
        head.fill(0);
        (void)device_->Read(params_.ClusterByte(cluster), head.data(), head.size());
        if (HeadSignatureCheck(extension, head.data(), head.size()) == SignatureResult::Match) return cluster;
    }
    return first;
}

FatFileSystem::Resolved FatFileSystem::ResolveUncached(FileId id) {
    Resolved r;
    const std::uint64_t rootStart = params_.RootDirByte();
    const std::uint64_t rootEnd = rootStart + static_cast<std::uint64_t>(params_.rootDirSectors) * params_.bytesPerSector;
    const std::uint64_t dataStart = params_.DataStartByte();
    const std::uint64_t dataEnd = dataStart + static_cast<std::uint64_t>(params_.clusterCount) * params_.clusterSize;
    const bool inRoot = params_.fatType != kFat32 && id >= rootStart && id < rootEnd && rootEnd - id >= kSlotBytes;
    const bool inData = id >= dataStart && id < dataEnd && dataEnd - id >= kSlotBytes;
    if (id % kSlotBytes != 0 || !(inRoot || inData)) return r;

    std::array<std::uint8_t, kSlotBytes> slot{};
    const io::ReadResult read = device_->Read(id, slot.data(), slot.size());
    if (read.zeroFilledSectors != 0 || io::IsDeviceLostError(read.status)) return r;
    if (slot[0] == 0 || (slot[11] & 0x3F) == 0x0F) return r;

    const ByteView view(slot.data(), slot.size());
    r.valid = 1;
    r.isDirectory = (slot[11] & kAttrDirectory) != 0 ? 1 : 0;
    if (slot[0] == kDeletedMark) {
        r.deleted = 1;
    } else {
        std::shared_lock<std::shared_mutex> guard(tablesLock_);
        r.deleted = deletedByParent_.count(id) != 0 ? 1 : 0;
    }
    r.size = view.LoadU32Le(28);
    std::uint32_t first = view.LoadU16Le(26);
    if (params_.fatType == kFat32) first += static_cast<std::uint32_t>(view.LoadU16Le(20)) << 16;
    if (r.isDirectory || r.size == 0) return r;

    const std::uint64_t wanted = (r.size + params_.clusterSize - 1) / params_.clusterSize;
    if (!r.deleted) {
        if (!params_.IsCluster(first)) return r;
        if (fat_->Entry(first) == kFatFree) {
            // A live file whose first entry is free: its clusters are no longer chained at all.
            r.runs = {{first, static_cast<std::uint32_t>(
                                  std::min<std::uint64_t>(wanted, std::uint64_t{params_.clusterCount} + 2 - first))}};
            r.guessed = 1;
        } else {
            bool guessed = false;
            r.runs = FollowChain(first, wanted, guessed);
            r.guessed = guessed ? 1 : 0;
        }
    } else {
        const std::wstring extension = ExtensionOf(id, ShortName(slot.data(), slot[12]));
        if (params_.fatType == kFat32 && first < 65536 && params_.clusterCount >= 65535 && HasHeadCheck(extension)) {
            first = SearchHighHalf(first, extension);
        }
        if (params_.IsCluster(first)) {
            const std::uint64_t count = std::min<std::uint64_t>(wanted, std::uint64_t{params_.clusterCount} + 2 - first);
            r.runs = {{first, static_cast<std::uint32_t>(count)}};
            // The contiguous guess ran into used clusters: when its tail is not what the
            // extension promises, the file may have been laid around them.
            if (fat_->Entry(first) == kFatFree && HasTailCheck(extension) && CountUsed(r.runs, true) != 0 &&
                ReadTailAndCheck(r.runs, r.size, extension) == SignatureResult::Mismatch) {
                std::vector<ClusterRun> around = NextFreeRuns(first, wanted);
                if (TotalClusters(around) == wanted &&
                    ReadTailAndCheck(around, r.size, extension) == SignatureResult::Match) {
                    r.runs = std::move(around);
                }
            }
        }
    }
    r.dataBytes = std::min<std::uint64_t>(TotalClusters(r.runs) * params_.clusterSize, r.size);
    return r;
}

void FatFileSystem::CacheResolved(FileId id, std::shared_ptr<const Resolved> record) {
    if (record->runs.size() > kMaxCachedRecordRuns) return;
    std::lock_guard<std::mutex> guard(resolvedLock_);
    if (resolved_.size() > kMaxCachedRecords - 1 || cachedRuns_ + record->runs.size() > kMaxCachedRuns) {
        resolved_.clear();
        cachedRuns_ = 0;
    }
    if (const auto it = resolved_.find(id); it != resolved_.end()) {
        cachedRuns_ -= std::min<std::uint64_t>(cachedRuns_, it->second->runs.size());
    }
    cachedRuns_ += record->runs.size();
    resolved_[id] = std::move(record);
}

std::shared_ptr<const FatFileSystem::Resolved> FatFileSystem::ResolveShared(FileId id) {
    {
        std::lock_guard<std::mutex> guard(resolvedLock_);
        if (const auto it = resolved_.find(id); it != resolved_.end()) return it->second;
    }
    auto record = std::make_shared<const Resolved>(ResolveUncached(id));
    CacheResolved(id, record);
    return record;
}

FatFileSystem::Resolved FatFileSystem::Resolve(FileId id) { return *ResolveShared(id); }

std::wstring FatFileSystem::ExtensionOf(FileId id, const std::wstring& shortName) const {
    {
        std::shared_lock<std::shared_mutex> guard(tablesLock_);
        if (const auto it = longExtensions_.find(id); it != longExtensions_.end()) return it->second;
    }
    return LowerExtension(shortName);
}

std::vector<ClusterRun> FatFileSystem::NextFreeRuns(std::uint32_t first, std::uint64_t wanted) {
    std::vector<ClusterRun> runs;
    if (wanted == 0) return runs;
    const std::uint64_t maxSkipped = 4 * wanted + 4096;
    std::uint64_t skipped = 0;
    std::uint64_t collected = 0;
    fat_->ForEachEntry(first, params_.clusterCount + 1, [&](std::uint32_t cluster, std::uint32_t value) {
        if (value != kFatFree) return ++skipped <= maxSkipped;
        AppendClusters(runs, cluster, 1);
        return ++collected < wanted;
    });
    return runs;
}

std::vector<FileExtent> FatFileSystem::RunsToExtents(const std::vector<ClusterRun>& runs, std::uint64_t bytes) const {
    std::vector<FileExtent> extents;
    for (const ClusterRun& run : runs) {
        if (bytes == 0) break;
        if (!params_.IsCluster(run.first) || run.count == 0) continue;
        const std::uint64_t length = std::min<std::uint64_t>(static_cast<std::uint64_t>(run.count) * params_.clusterSize, bytes);
        extents.push_back({params_.ClusterByte(run.first), length, 0});
        bytes -= length;
    }
    return extents;
}

SignatureResult FatFileSystem::ReadTailAndCheck(const std::vector<ClusterRun>& runs, std::uint64_t size,
                                                const std::wstring& extension) {
    const std::uint64_t available = std::min<std::uint64_t>(size, TotalClusters(runs) * params_.clusterSize);
    const std::uint64_t tail = std::min(available, kMaxTailBytes);
    if (tail == 0) return SignatureResult::NoCheck;
    std::unique_ptr<recover::ByteSource> source =
        recover::MakeExtentSource(device_, RunsToExtents(runs, available), available);
    std::vector<std::uint8_t> bytes(tail);
    (void)source->ReadAt(available - tail, bytes.data(), bytes.size());
    return TailSignatureCheck(extension, bytes.data(), bytes.size());
}

std::unique_ptr<recover::ByteSource> FatFileSystem::Open(FileId id) {
    try {
        const std::shared_ptr<const Resolved> r = ResolveShared(id);
        if (!r->valid || r->isDirectory) return nullptr;
        if (r->size == 0) return recover::MakeMemorySource({});
        if (r->runs.empty()) return nullptr;
        return recover::MakeExtentSource(device_, RunsToExtents(r->runs, r->dataBytes), r->dataBytes);
    } catch (...) {
        return nullptr;
    }
}

std::vector<FileExtent> FatFileSystem::Extents(FileId id) {
    try {
        const std::shared_ptr<const Resolved> r = ResolveShared(id);
        if (!r->valid || r->isDirectory) return {};
        return RunsToExtents(r->runs, r->dataBytes);
    } catch (...) {
        return {};
    }
}

Recoverability FatFileSystem::Assess(FileId id) {
    try {
        const std::shared_ptr<const Resolved> r = ResolveShared(id);
        if (!r->valid || r->isDirectory) return Recoverability::Unknown;
        if (r->size == 0) return Recoverability::Recoverable;
        if (!r->deleted) {
            // A live entry is only as good as its chain: clusters taken on a guess past a broken
            // chain may belong to anything, and an entry whose first cluster lies outside the
            // volume has no data at all.
            if (r->runs.empty()) return Recoverability::Overwritten;
            return r->guessed ? Recoverability::Partial : Recoverability::Recoverable;
        }
        if (r->runs.empty()) return Recoverability::Overwritten;
        const std::uint64_t used = CountUsed(r->runs, false);
        if (used == 0) return r->dataBytes < r->size ? Recoverability::Partial : Recoverability::Recoverable;
        if (fat_->Entry(r->runs.front().first) == kFatFree && TotalClusters(r->runs) >= 2 * used) {
            return Recoverability::Partial;
        }
        return Recoverability::Overwritten;
    } catch (...) {
        return Recoverability::Unknown;
    }
}

}  // namespace velmora::engine::fs::fat
