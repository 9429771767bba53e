// The walk of one Enumerate call: live directories breadth first, then deleted ones (read as
// contiguous clusters, since their chains are gone), then, with the deep pass, a search of the
// free clusters for directories that nothing leads to any more.
#include <algorithm>
#include <atomic>
#include <deque>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "engine/base/byte_view.h"
#include "engine/fs/deleted_claims.h"
#include "engine/fs/fat/fat_directory.h"
#include "engine/fs/fat/fat_file_system.h"
#include "platform/system.h"

namespace velmora::engine::fs::fat {
namespace {

constexpr std::uint64_t kMaxDirectoryBytes = 2ull << 20;
constexpr std::size_t kBatchLimit = 4096;
constexpr std::uint64_t kCancelCheckEntries = 1000;
constexpr std::uint32_t kHighWordProbes = 8192;
constexpr std::uint64_t kOrphanReadBytes = 1ull << 20;
constexpr std::uint32_t kOrphanHeadOnlyClusterSize = 16384;
constexpr std::size_t kMaxOrphanRecords = 262144;
constexpr std::uint64_t kProgressPauseMs = 49;
constexpr std::size_t kMaxHeldDeleted = 262144;

}  // namespace

class FatFileSystem::Walker {
public:
    Walker(FatFileSystem& fs, IFsEntrySink& sink, const core::CancelToken& cancel, const FsProgressCallback& progress)
        : fs_(fs), params_(fs.params_), sink_(sink), cancel_(cancel), progress_(progress) {
        visited_.Reset(static_cast<std::uint64_t>(params_.clusterCount) + 2);
        lastReport_ = platform::TickCount64();
    }

    Result Run();

private:
    struct DirectoryRef {
        std::uint32_t firstCluster = 0;  // 0 for the FAT12/16 fixed root
        FileId id = 0;
        bool deleted = false;
        bool isRoot = false;
    };
    struct DirectoryBytes {
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint64_t> pieceOffsets;  // device offset of each piece
        std::uint64_t pieceSize = 0;
        bool contiguous = false;  // read as following clusters, not by the chain
    };

    [[nodiscard]] bool Fat32() const { return params_.fatType == kFat32; }
    [[nodiscard]] bool IsFixedRoot(const DirectoryRef& ref) const { return ref.isRoot && !Fat32(); }
    [[nodiscard]] bool Visited(std::uint32_t cluster) const { return visited_.Test(cluster); }
    void MarkVisited(std::uint32_t cluster) { visited_.SetRange(cluster, 1); }

    void WalkQueue(std::deque<DirectoryRef>& queue, bool reportProgress);
    void WalkDirectory(DirectoryRef ref);
    [[nodiscard]] std::uint32_t FindLostHighHalf(std::uint32_t low);
    [[nodiscard]] DirectoryBytes ReadDirectory(const DirectoryRef& ref);
    void ReadChain(std::uint32_t first, std::uint64_t limit, DirectoryBytes& out);
    void ReadContiguous(std::uint32_t first, std::uint64_t limit, DirectoryBytes& out);
    [[nodiscard]] bool ReadBytes(std::uint64_t offset, std::uint8_t* buffer, std::uint64_t length);
    [[nodiscard]] bool IsDirectoryStart(std::uint32_t cluster);
    void EmitDirectoryEntries(const DirectoryRef& ref, const DirectoryBytes& dir);
    [[nodiscard]] bool Plausible(const DirEntry& e) const;
    void JudgeLive(const DirEntry& e, FsEntry& entry);
    void ScanOrphans();
    void PlaceOrphans(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& found);
    void WalkOrphan(std::uint32_t cluster, FileId parent);
    // `slot`: where a file's short slot lies in its folder's bytes (for deleted files).
    void Emit(FsEntry entry, std::uint64_t slot = 0);
    void Flush();
    void ReleaseDeleted(bool judge);
    void ReportProgress(double fraction, bool force);

    FatFileSystem& fs_;
    const FatBootParams& params_;
    IFsEntrySink& sink_;
    const core::CancelToken& cancel_;
    const FsProgressCallback& progress_;
    std::deque<DirectoryRef> liveQueue_;
    std::deque<DirectoryRef> deletedQueue_;
    std::unordered_map<std::uint32_t, FileId> walkedDirs_;  // first cluster -> id; the first stays
    Bitmap visited_;  // every cluster read as directory contents
    std::vector<FsEntry> batch_;
    // Deleted files wait until the walk is done: only then is known which of them a later file,
    // deleted too, has written over.
    std::vector<FsEntry> heldDeleted_;
    std::vector<std::uint64_t> heldSlots_;  // of each held file
    std::uint64_t entriesFound_ = 0;
    std::uint64_t dirsWalked_ = 0;
    std::uint32_t highWordBudget_ = kHighWordProbes;
    bool stopped_ = false;
    std::uint32_t deviceError_ = 0;
    std::uint64_t lastReport_ = 0;
    double lastFraction_ = 0;
    double scale_ = 1;
};

Result FatFileSystem::Enumerate(IFsEntrySink& sink, const core::CancelToken& cancel,
                                const FsProgressCallback& progress) {
    // Work done for this walk on the reader's own (the FAT32 search for lost upper halves) stops
    // with it.
    struct CancelScope {
        std::atomic<const core::CancelToken*>& slot;
        ~CancelScope() { slot.store(nullptr); }
    } scope{enumerationCancel_};
    enumerationCancel_.store(&cancel);
    try {
        Walker walker(*this, sink, cancel, progress);
        return walker.Run();
    } catch (const std::bad_alloc&) {
        return Result::Error(ErrorCode::too_large);
    } catch (...) {
        return Result::Error(ErrorCode::internal);
    }
}

Result FatFileSystem::Walker::Run() {
    const bool searchOrphans = fs_.options_.scanOrphans != 0 && !fs_.orphanScanOff_.load();
    scale_ = searchOrphans ? 0.5 : 1.0;
    liveQueue_.push_back({Fat32() ? params_.rootCluster : 0u, 0, false, true});
    WalkQueue(liveQueue_, true);
    WalkQueue(deletedQueue_, true);
    if (searchOrphans && !stopped_) ScanOrphans();
    ReleaseDeleted(!stopped_);
    Flush();
    if (cancel_.IsCancelled()) return Result::Cancelled();
    if (deviceError_ != 0) return Result::Error(ErrorCode::device_removed, deviceError_);
    if (const std::uint32_t lost = fs_.fat_->LastDeviceError(); lost != 0) {
        return Result::Error(ErrorCode::device_removed, lost);
    }
    ReportProgress(1.0, true);
    return Result::Ok();
}

void FatFileSystem::Walker::WalkQueue(std::deque<DirectoryRef>& queue, bool reportProgress) {
    while (!queue.empty() && !stopped_) {
        const DirectoryRef ref = queue.front();
        queue.pop_front();
        WalkDirectory(ref);
        ++dirsWalked_;
        if (reportProgress) {
            const double waiting = static_cast<double>(liveQueue_.size() + deletedQueue_.size());
            const double done = static_cast<double>(dirsWalked_);
            ReportProgress(done * scale_ / (done + waiting), false);
        }
    }
}

bool FatFileSystem::Walker::ReadBytes(std::uint64_t offset, std::uint8_t* buffer, std::uint64_t length) {
    const io::ReadResult read = fs_.device_->Read(offset, buffer, length);
    if (io::IsDeviceLostError(read.status)) {
        stopped_ = true;
        deviceError_ = read.status;
        return false;
    }
    return true;
}

bool FatFileSystem::Walker::IsDirectoryStart(std::uint32_t cluster) {
    std::uint8_t head[kDirectoryStartBytes] = {};
    if (!ReadBytes(params_.ClusterByte(cluster), head, sizeof(head))) return false;
    std::uint32_t parent = 0;
    return LooksLikeDirectoryStart(head, sizeof(head), cluster, params_, parent);
}

// Windows clears the upper half of a deleted FAT32 entry's first cluster: a free cluster with the
// same lower half that starts a directory is the most likely place of the lost one.
// Every candidate costs a probe, used or free, and whether it is free comes from the volume's one
// walk of the FAT.
std::uint32_t FatFileSystem::Walker::FindLostHighHalf(std::uint32_t low) {
    if (!Fat32() || low >= 65536 || params_.clusterCount < 65535 || highWordBudget_ == 0) return 0;
    const std::shared_ptr<const Bitmap> used = fs_.UsedClusterBits();
    if (!used) return 0;
    for (std::uint64_t high = 1; high <= 4095 && highWordBudget_ != 0 && !stopped_; ++high) {
        const std::uint64_t candidate = (high << 16) + low;
        if (!params_.IsCluster(candidate)) break;
        --highWordBudget_;
        if (cancel_.IsCancelled()) {
            stopped_ = true;
            return 0;
        }
        const auto cluster = static_cast<std::uint32_t>(candidate);
        if (Visited(cluster) || used->Test(cluster)) continue;
        if (IsDirectoryStart(cluster)) return cluster;
    }
    return 0;
}

void FatFileSystem::Walker::WalkDirectory(DirectoryRef ref) {
    if (cancel_.IsCancelled()) stopped_ = true;
    if (stopped_) return;
    if (!IsFixedRoot(ref)) {
        if (!params_.IsCluster(ref.firstCluster) || Visited(ref.firstCluster)) return;
        if (ref.deleted && !IsDirectoryStart(ref.firstCluster)) {
            // Listed, but not entered, unless its lost upper half turns up.
            const std::uint32_t found = FindLostHighHalf(ref.firstCluster);
            if (found == 0 || Visited(found)) return;
            ref.firstCluster = found;
        }
        walkedDirs_.emplace(ref.firstCluster, ref.id);
    }
    const DirectoryBytes dir = ReadDirectory(ref);
    if (stopped_ || dir.pieceOffsets.empty() || dir.pieceSize == 0) return;
    EmitDirectoryEntries(ref, dir);
}

void FatFileSystem::Walker::EmitDirectoryEntries(const DirectoryRef& ref, const DirectoryBytes& dir) {
    for (const DirEntry& e : ParseDirectory(dir.bytes.data(), dir.bytes.size())) {
        if (stopped_) return;
        if (e.kind == DirEntryKind::Dot || e.kind == DirEntryKind::DotDot || e.kind == DirEntryKind::VolumeLabel) {
            continue;
        }
        if (!Plausible(e)) continue;
        const std::uint64_t piece = e.position / dir.pieceSize;
        if (piece >= dir.pieceOffsets.size()) return;
        FsEntry entry;
        entry.id = dir.pieceOffsets[piece] + e.position % dir.pieceSize;
        entry.parent = ref.id;
        entry.name = e.name;
        entry.isDirectory = e.kind == DirEntryKind::Directory ? 1 : 0;
        entry.deleted = (e.deleted || ref.deleted) ? 1 : 0;
        entry.size = entry.isDirectory ? 0 : e.size;
        entry.modified = DosDateTimeToFileTime(e.writeDate, e.writeTime, 0);
        entry.created = DosDateTimeToFileTime(e.createDate, e.createTime, e.createTenths);
        entry.accessed = DosDateTimeToFileTime(e.accessDate, 0, 0);
        entry.attributes = e.attributes & 0x37u;  // the volume bit and the reserved bits dropped
        if (!e.firstCharKnown) entry.hints |= FsEntryHint::kFirstCharReplaced;
        if (dir.contiguous && piece > 0) entry.hints |= FsEntryHint::kUncertainParent;
        if (entry.deleted) {
            if (!e.deleted) fs_.NoteInDeletedDirectory(entry.id);
            if (!entry.isDirectory && e.hasLongName) {
                std::wstring extension = LowerExtension(e.name);
                if (extension.size() > 3) fs_.NoteLongExtension(entry.id, std::move(extension));
            }
        }
        if (entry.deleted == 0 && entry.isDirectory == 0 && entry.size != 0) JudgeLive(e, entry);
        if (entry.isDirectory) {
            const std::uint32_t first = e.FirstCluster(Fat32());
            if (params_.IsCluster(first)) {
                (entry.deleted ? deletedQueue_ : liveQueue_).push_back({first, entry.id, entry.deleted != 0, false});
            }
        }
        Emit(std::move(entry), e.position);
    }
}

// A live file is listed at what its chain gives, as Open serves it. A chain that climbs cluster by
// cluster to the size is whole; only the others are followed as Open follows them.
void FatFileSystem::Walker::JudgeLive(const DirEntry& e, FsEntry& entry) {
    const std::uint32_t first = e.FirstCluster(Fat32());
    if (fs_.ChainClimbsWhole(first, entry.size)) return;
    const Resolved served = fs_.ResolveLive(first, entry.size);
    entry.verdict = LiveVerdict(served);
    if (!served.runs.empty()) entry.size = served.dataBytes;
}

// A slot whose data cannot lie in this volume is garbage (a damaged directory cluster), not a
// file: a size beyond the data area, or a live file or folder whose first cluster is outside it.
// Deleted files keep theirs: FAT32 may have lost its upper half.
bool FatFileSystem::Walker::Plausible(const DirEntry& e) const {
    const std::uint64_t dataBytes = static_cast<std::uint64_t>(params_.clusterCount) * params_.clusterSize;
    if (e.size > dataBytes) return false;
    if (e.deleted) return true;
    const std::uint32_t first = e.FirstCluster(Fat32());
    if (e.kind == DirEntryKind::Directory) return first == 0 || params_.IsCluster(first);
    return e.size == 0 || params_.IsCluster(first);
}

FatFileSystem::Walker::DirectoryBytes FatFileSystem::Walker::ReadDirectory(const DirectoryRef& ref) {
    DirectoryBytes out;
    if (IsFixedRoot(ref)) {
        const std::uint64_t size = std::min<std::uint64_t>(
            static_cast<std::uint64_t>(params_.rootDirSectors) * params_.bytesPerSector, kMaxDirectoryBytes);
        out.bytes.resize(size);
        if (!ReadBytes(params_.RootDirByte(), out.bytes.data(), size)) return out;
        out.pieceOffsets.push_back(params_.RootDirByte());
        out.pieceSize = size;
        return out;
    }
    out.pieceSize = params_.clusterSize;
    const std::uint64_t limit = std::max<std::uint64_t>(1, kMaxDirectoryBytes / params_.clusterSize);
    if (!ref.deleted && fs_.fat_->Entry(ref.firstCluster) != kFatFree) {
        ReadChain(ref.firstCluster, limit, out);
    } else {
        ReadContiguous(ref.firstCluster, limit, out);
    }
    return out;
}

void FatFileSystem::Walker::ReadChain(std::uint32_t first, std::uint64_t limit, DirectoryBytes& out) {
    std::vector<std::uint32_t> chain = {first};
    std::unordered_set<std::uint32_t> inChain = {first};
    for (std::uint32_t current = first; chain.size() < limit;) {
        const std::uint32_t next = fs_.fat_->Entry(current);
        if (!params_.IsCluster(next) || inChain.count(next) != 0 || Visited(next)) break;
        chain.push_back(next);
        inChain.insert(next);
        current = next;
    }
    for (std::uint32_t cluster : chain) {
        if (stopped_) return;
        MarkVisited(cluster);
        const std::size_t at = out.bytes.size();
        out.bytes.resize(at + params_.clusterSize);
        out.pieceOffsets.push_back(params_.ClusterByte(cluster));
        if (!ReadBytes(params_.ClusterByte(cluster), out.bytes.data() + at, params_.clusterSize)) return;
    }
}

void FatFileSystem::Walker::ReadContiguous(std::uint32_t first, std::uint64_t limit, DirectoryBytes& out) {
    out.contiguous = true;
    std::vector<std::uint8_t> cluster(params_.clusterSize);
    std::uint32_t current = first;
    for (std::uint64_t index = 0; index < limit && !stopped_; ++index) {
        if (index > 0) {
            // The directory is assumed to go on in the following cluster while that one is free,
            // unread, and not the start of another directory.
            if (!params_.IsCluster(current) || fs_.fat_->Entry(current) != kFatFree || Visited(current)) return;
        }
        if (!ReadBytes(params_.ClusterByte(current), cluster.data(), cluster.size())) return;
        bool ended = false;
        if (index > 0) {
            std::uint32_t parent = 0;
            if (LooksLikeDirectoryStart(cluster.data(), cluster.size(), current, params_, parent)) return;
            if (cluster[0] == 0) return;
            for (std::size_t at = 0; at + kSlotBytes <= cluster.size(); at += kSlotBytes) {
                if (cluster[at] == 0) break;
                if (!IsPlausibleSlot(cluster.data() + at)) return;
            }
        }
        for (std::size_t at = 0; at + kSlotBytes <= cluster.size() && !ended; at += kSlotBytes) {
            ended = cluster[at] == 0;
        }
        MarkVisited(current);
        out.pieceOffsets.push_back(params_.ClusterByte(current));
        out.bytes.insert(out.bytes.end(), cluster.begin(), cluster.end());
        if (ended) return;
        ++current;
    }
}

void FatFileSystem::Walker::ScanOrphans() {
    const std::uint64_t dataStart = params_.DataStartByte();
    const std::uint64_t deviceSize = fs_.device_->Size();
    if (deviceSize < dataStart) return;
    const std::uint64_t onDevice = (deviceSize - dataStart) / params_.clusterSize;
    const std::uint64_t last = std::min<std::uint64_t>(params_.clusterCount, onDevice) + 1;
    if (last < 2) return;

    std::vector<ClusterRun> runs;
    std::uint64_t counted = 0;
    fs_.fat_->ForEachEntry(2, static_cast<std::uint32_t>(last), [&](std::uint32_t cluster, std::uint32_t value) {
        if (value != kFatFree || Visited(cluster)) return true;
        if (++counted > fs_.options_.orphanClusterBudget) return false;
        AppendClusters(runs, cluster, 1);
        return true;
    });
    counted = std::min<std::uint64_t>(counted, fs_.options_.orphanClusterBudget);

    std::vector<std::pair<std::uint32_t, std::uint32_t>> found;  // {cluster, parent cluster}
    const bool headsOnly = params_.clusterSize >= kOrphanHeadOnlyClusterSize;
    const std::uint64_t perRead = headsOnly ? 1 : std::max<std::uint64_t>(1, kOrphanReadBytes / params_.clusterSize);
    std::vector<std::uint8_t> buffer(headsOnly ? kDirectoryStartBytes : perRead * params_.clusterSize);
    std::uint64_t scanned = 0;
    for (const ClusterRun& run : runs) {
        for (std::uint64_t done = 0; done < run.count;) {
            const std::uint64_t count = std::min<std::uint64_t>(perRead, run.count - done);
            const auto cluster = static_cast<std::uint32_t>(run.first + done);
            const std::uint64_t bytes = headsOnly ? kDirectoryStartBytes : count * params_.clusterSize;
            if (!ReadBytes(params_.ClusterByte(cluster), buffer.data(), bytes)) return;
            for (std::uint64_t i = 0; i < count; ++i) {
                const std::uint64_t at = headsOnly ? 0 : i * params_.clusterSize;
                std::uint32_t parent = 0;
                const auto candidate = static_cast<std::uint32_t>(cluster + i);
                if (found.size() < kMaxOrphanRecords &&
                    LooksLikeDirectoryStart(buffer.data() + at, kDirectoryStartBytes, candidate, params_, parent)) {
                    found.emplace_back(candidate, parent);
                }
            }
            done += count;
            scanned += count;
            if (cancel_.IsCancelled()) {
                stopped_ = true;
                return;
            }
            ReportProgress(0.5 + 0.5 * static_cast<double>(scanned) / static_cast<double>(counted + 1), false);
        }
    }
    if (!stopped_ && !found.empty()) PlaceOrphans(found);
}

void FatFileSystem::Walker::PlaceOrphans(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& found) {
    const auto isFound = [&](std::uint32_t cluster) {
        return std::binary_search(found.begin(), found.end(), std::make_pair(cluster, std::uint32_t{0}),
                                  [](const auto& a, const auto& b) { return a.first < b.first; });
    };
    // Tops first, so that a lost tree is listed under its own top directory.
    for (const auto& [cluster, parent] : found) {
        if (stopped_) return;
        if ((parent == 0 || !isFound(parent)) && walkedDirs_.count(cluster) == 0) WalkOrphan(cluster, kNoFileId);
    }
    for (const auto& [cluster, parent] : found) {
        if (stopped_) return;
        if (walkedDirs_.count(cluster) != 0) continue;
        FileId parentId = kNoFileId;
        if (parent != 0) {
            if (const auto it = walkedDirs_.find(parent); it != walkedDirs_.end()) parentId = it->second;
        }
        WalkOrphan(cluster, parentId);
    }
}

void FatFileSystem::Walker::WalkOrphan(std::uint32_t cluster, FileId parent) {
    std::uint8_t dot[kSlotBytes] = {};
    const FileId id = params_.ClusterByte(cluster);
    if (!ReadBytes(id, dot, sizeof(dot))) return;
    const ByteView view(dot, sizeof(dot));
    FsEntry entry;
    entry.id = id;
    entry.parent = parent;
    entry.name = L"fat_cluster_" + std::to_wstring(cluster);
    entry.isDirectory = 1;
    entry.deleted = 1;
    entry.modified = DosDateTimeToFileTime(view.LoadU16Le(24), view.LoadU16Le(22), 0);
    entry.created = DosDateTimeToFileTime(view.LoadU16Le(16), view.LoadU16Le(14), dot[13]);
    entry.accessed = DosDateTimeToFileTime(view.LoadU16Le(18), 0, 0);
    entry.attributes = kAttrDirectory;
    entry.hints = FsEntryHint::kUncertainParent;
    Emit(std::move(entry));
    deletedQueue_.push_back({cluster, id, true, false});
    WalkQueue(deletedQueue_, false);
}

void FatFileSystem::Walker::Emit(FsEntry entry, std::uint64_t slot) {
    ++entriesFound_;
    if (entry.deleted != 0 && entry.isDirectory == 0) {
        heldDeleted_.push_back(std::move(entry));
        heldSlots_.push_back(slot);
        // Memory stays bounded on a volume of countless deleted files: those held so far are
        // judged among themselves.
        if (heldDeleted_.size() >= kMaxHeldDeleted) ReleaseDeleted(true);
    } else {
        batch_.push_back(std::move(entry));
        if (batch_.size() >= kBatchLimit) Flush();
    }
    if (entriesFound_ % kCancelCheckEntries == 0 && cancel_.IsCancelled()) stopped_ = true;
}

// The clusters each held file's placement names, judged against each other; a stopped walk hands
// them over unjudged. Where files of one age name the same clusters (times are kept to two
// seconds), their own content checks, and else the order of their slots in one folder, tell
// which of them was written there last.
void FatFileSystem::Walker::ReleaseDeleted(bool judge) {
    if (judge) {
        DeletedClaims claims;
        for (std::size_t i = 0; i < heldDeleted_.size() && !stopped_; ++i) {
            if (i % kCancelCheckEntries == 0 && cancel_.IsCancelled()) stopped_ = true;
            FsEntry& entry = heldDeleted_[i];
            const std::shared_ptr<const Resolved> resolved = fs_.ResolveShared(entry.id);
            // Listed at what Open serves: a placement cut by the volume's end gives less.
            if (!resolved->runs.empty()) entry.size = std::min<std::uint64_t>(entry.size, resolved->dataBytes);
            const std::uint64_t age = std::max(entry.modified, entry.created);
            for (const ClusterRun& run : resolved->runs) {
                claims.Claim(entry.id, age, run.first, run.count, {entry.parent, heldSlots_[i]});
            }
        }
        std::unordered_map<FileId, std::size_t> held;  // made when first asked: most walks have no ties
        const auto content = [&](FileId id) {
            if (held.empty()) {
                for (std::size_t i = 0; i < heldDeleted_.size(); ++i) held.emplace(heldDeleted_[i].id, i);
            }
            const auto at = held.find(id);
            return at == held.end() ? std::uint8_t{1} : fs_.OwnContentCheck(id, heldDeleted_[at->second].name);
        };
        if (!stopped_) fs_.NoteClaimOutcomes(claims.Judge(content));
    }
    for (FsEntry& entry : heldDeleted_) {
        batch_.push_back(std::move(entry));
        if (batch_.size() >= kBatchLimit) Flush();
    }
    heldDeleted_.clear();
    heldSlots_.clear();
}

void FatFileSystem::Walker::Flush() {
    if (batch_.empty()) return;
    sink_.TakeEntries(batch_);
    batch_.clear();
}

void FatFileSystem::Walker::ReportProgress(double fraction, bool force) {
    if (!progress_) return;
    const std::uint64_t now = platform::TickCount64();
    if (!force && now - lastReport_ <= kProgressPauseMs) return;
    fraction = std::clamp(std::max(fraction, lastFraction_), 0.0, 1.0);
    lastFraction_ = fraction;
    lastReport_ = now;
    core::Progress report;
    report.fraction = fraction;
    report.itemsDone = entriesFound_;
    progress_(report);
}

}  // namespace velmora::engine::fs::fat
