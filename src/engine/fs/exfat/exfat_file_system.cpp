/*
 * Serves a mounted exFAT volume through the IFileSystem interface. A directory walk publishes
 * every entry's record into a map keyed by FileId, and Open, Extents and Assess answer from that
 * map, starting a silent walk themselves when an id is unknown and no complete walk has been made.
 * From a record they resolve the cluster chain and turn it into a byte source, extents or a
 * verdict. Free space and the allocation bitmap come straight from the mount and need no walk.
 */
#include "engine/fs/exfat/exfat_file_system.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <unordered_map>

#include "engine/fs/exfat/exfat_chain_resolver.h"
#include "engine/fs/exfat/exfat_directory_walk.h"
#include "engine/fs/exfat/exfat_mount.h"
#include "engine/recover/byte_source.h"
#include "engine/recover/extent_source.h"

namespace velmora::engine::fs::exfat {
namespace {

// The bitmap is scanned for free runs this many clusters at a time, which lets the loop notice a
// stop between chunks.
constexpr std::uint64_t kFreeRunChunkBits = 65536;
constexpr std::uint64_t kCancelPollRuns = 1000;

// Locks: enumerateMutex_ is held for a whole walk, mapMutex_ guards entries_ and
// catalogueComplete_; when both are held enumerateMutex_ comes first. Neither is held while the
// sink or the progress callback runs, so Open, Extents and Assess may be called from inside
// OnEntries. The mount is only written while opening.
class ExfatVolume final : public IFileSystem {
public:
    explicit ExfatVolume(std::unique_ptr<ExfatMount> mount) : mount_(std::move(mount)) {}

    FsKind Kind() const override { return kFsExFat; }

    FsInfo Info() const override {
        const ExfatGeometry& g = mount_->geometry;
        FsInfo info;
        info.kind = kFsExFat;
        info.totalBytes = mount_->boot.VolumeLength << mount_->boot.BytesPerSectorShift;
        info.clusterSize = g.clusterBytes;
        info.clusterCount = g.clusterCount;
        // The offset cluster 0 would have if the grid reached back that far. With the heap at
        // 1,048,576 and 32,768-byte clusters it is 983,040, and adding two clusters gives the heap
        // start again, where cluster 2 lies.
        info.clusterZeroOffset = HasClusterGrid() ? g.heapOffset - 2ull * g.clusterBytes : 0;
        info.label = mount_->label;
        info.serial = mount_->boot.VolumeSerialNumber;
        // Without a bitmap the used count is unknown, so freeBytes keeps its default.
        if (mount_->bitmapLoaded) {
            info.freeBytes = (std::uint64_t{g.clusterCount} - mount_->usedClusters) * g.clusterBytes;
        }
        return info;
    }

    FileId RootId() const override { return 0; }

    Result Enumerate(IFsEntrySink& sink, const core::CancelToken& cancel, const FsProgressCallback& progress) override {
        std::lock_guard walkLock(enumerateMutex_);
        return RunWalk(&sink, cancel, &progress);
    }

    void SetDeepPass(bool) override {}

    std::unique_ptr<recover::ByteSource> Open(FileId id) override {
        try {
            ExfatEntryInfo info;
            // Directories get no byte source, but Extents does report where their data lies.
            if (!Lookup(id, info) || info.isDirectory) return nullptr;
            if (info.dataLength == 0) return recover::MakeMemorySource({});
            // Asked before the chain is resolved: with the first cluster lost there is nothing to
            // follow, and the extents are built from the record alone.
            if (FirstClusterLost(info, mount_->geometry)) {
                return recover::MakeExtentSource(mount_->device, LostDataExtents(info), info.dataLength);
            }
            const ClusterChain chain = Resolve(info);
            // A chain that is not ok gives no source, rather than one with arbitrary content.
            if (!chain.ok) return nullptr;
            return recover::MakeExtentSource(mount_->device, RunsToExtents(chain, info, mount_->geometry),
                                             ServedLength(chain, info, mount_->geometry));
        } catch (...) {
            return nullptr;
        }
    }

    std::vector<FileExtent> Extents(FileId id) override {
        try {
            ExfatEntryInfo info;
            if (!Lookup(id, info) || info.dataLength == 0) return {};
            if (FirstClusterLost(info, mount_->geometry)) return LostDataExtents(info);
            const ClusterChain chain = Resolve(info);
            if (!chain.ok) return {};
            return RunsToExtents(chain, info, mount_->geometry);
        } catch (...) {
            return {};
        }
    }

    Recoverability Assess(FileId id) override {
        try {
            ExfatEntryInfo info;
            if (!Lookup(id, info)) return Recoverability::Unknown;
            return Verdict(info);
        } catch (...) {
            return Recoverability::Unknown;
        }
    }

    bool AllocationBitmap(Bitmap& out) override {
        out = Bitmap{};
        if (!mount_->bitmapLoaded || !HasClusterGrid()) return false;
        try {
            // Bits are indexed by cluster number here, while the mount's bitmap starts at cluster
            // 2; hence two bits more, and bit 0 of the mount's bitmap becomes bit 2.
            out.Reset(std::uint64_t{mount_->geometry.clusterCount} + 2);
            // Numbers 0 and 1 are no clusters; marking them in use keeps them from passing for
            // free space.
            out.SetRange(0, 2);
            mount_->inUse.ForEachRun(
                true, [&out](std::uint64_t first, std::uint64_t count) { out.SetRange(first + 2, count); }, 0,
                mount_->inUse.bitCount);
            return true;
        } catch (...) {
            out = Bitmap{};
            return false;
        }
    }

    bool ForEachFreeRun(const FreeRunCallback& fn, const core::CancelToken& cancel) override {
        if (!mount_->bitmapLoaded || !HasClusterGrid()) return false;
        try {
            // The walk polls the token only once per 1000 runs, so a cancel during a shorter walk
            // is caught by the check after it.
            return WalkFreeRuns(fn, cancel) && !cancel.IsCancelled();
        } catch (...) {
            return false;
        }
    }

private:
    // Carving places cluster n at clusterZeroOffset + n * clusterSize; with a heap that starts
    // less than two clusters into the volume that offset would wrap, so there is no usable grid.
    bool HasClusterGrid() const {
        return mount_->geometry.heapOffset >= 2ull * mount_->geometry.clusterBytes;
    }

    // A live entry is judged by LiveVerdict, with an empty chain where none needs resolving. A
    // deleted one is judged by how many of its clusters the bitmap now shows in use.
    Recoverability Verdict(const ExfatEntryInfo& info) const {
        if (!info.deleted) {
            if (info.dataLength == 0 || info.isDirectory || FirstClusterLost(info, mount_->geometry)) {
                return LiveVerdict(info, ClusterChain{}, mount_->geometry);
            }
            return LiveVerdict(info, Resolve(info), mount_->geometry);
        }
        const Bitmap* inUse = mount_->InUse();
        if (inUse == nullptr) return Recoverability::Unknown;
        // An empty deleted file has no clusters to lose.
        if (info.dataLength == 0) return Recoverability::Recoverable;
        const ClusterChain chain = Resolve(info);
        if (!chain.ok) return Recoverability::Unknown;
        // Clusters past the end of the heap are as lost as clusters now in use.
        const std::uint64_t lost = CountAllocated(chain.runs, *inUse) + (chain.neededClusters - chain.coveredClusters);
        if (lost == 0) {
            // Even with no cluster reused, data that lies past the device's end cannot be read
            // back.
            return PastDevice(chain, info, mount_->geometry) ? Recoverability::Partial : Recoverability::Recoverable;
        }
        return lost >= chain.neededClusters ? Recoverability::Overwritten : Recoverability::Partial;
    }

    ClusterChain Resolve(const ExfatEntryInfo& info) const {
        return ResolveChain(info, mount_->geometry, *mount_->fat, mount_->InUse());
    }

    // Free runs in cluster numbers, joined across the chunks the bitmap is walked in.
    bool WalkFreeRuns(const FreeRunCallback& fn, const core::CancelToken& cancel) {
        const Bitmap& inUse = mount_->inUse;
        std::uint64_t pendingFirst = 0, pendingCount = 0, runs = 0;
        bool stopped = false;
        // Hands one run to the callback in cluster numbers, bit 0 being cluster 2. Once `stopped`
        // is set, later runs of the same chunk are swallowed, since the scan of a chunk goes on to
        // its end.
        auto emit = [&](std::uint64_t first, std::uint64_t count) {
            if (stopped) return;
            if (++runs % kCancelPollRuns == 0 && cancel.IsCancelled()) {
                stopped = true;
                return;
            }
            if (!fn(first + 2, count)) stopped = true;
        };
        for (std::uint64_t from = 0; from < inUse.bitCount && !stopped; from += kFreeRunChunkBits) {
            inUse.ForEachRun(
                false,
                [&](std::uint64_t first, std::uint64_t count) {
                    // A free run that crosses a chunk border arrives in two parts. Bits 65000 to
                    // 65535 are held back as {65000, 536}, and a part starting at 65536 is added
                    // to it, so the callback sees one run.
                    if (pendingCount != 0 && pendingFirst + pendingCount == first) {
                        pendingCount += count;
                        return;
                    }
                    if (pendingCount != 0) emit(pendingFirst, pendingCount);
                    pendingFirst = first;
                    pendingCount = count;
                },
                from, from + kFreeRunChunkBits);
        }
        // The last run is still held back when the scan ends.
        if (pendingCount != 0) emit(pendingFirst, pendingCount);
        return !stopped;
    }

    // Callers hold enumerateMutex_.
    Result RunWalk(IFsEntrySink* sink, const core::CancelToken& cancel, const FsProgressCallback* progress) {
        // The destructor clears the flag even when the walk throws; left set, it would make every
        // later Lookup of an unknown id fail at once.
        struct BusyScope {
            std::atomic<bool>& flag;
            explicit BusyScope(std::atomic<bool>& f) : flag(f) { flag = true; }
            ~BusyScope() { flag = false; }
        } busy(busy_);
        // Runs before the sink sees a batch, so the sink can already look up the ids it is given.
        // An id seen in an earlier walk has its record overwritten.
        const PublishEntries publish = [this](const std::vector<EntryRecord>& records) {
            std::lock_guard lock(mapMutex_);
            for (const auto& [id, info] : records) entries_[id] = info;
        };
        const Result result = WalkDirectories(*mount_, publish, sink, cancel, progress);
        // A cancelled or failed walk keeps what it published but does not count as complete, so a
        // later unknown id starts another walk.
        if (result.ok()) {
            std::lock_guard lock(mapMutex_);
            catalogueComplete_ = true;
        }
        return result;
    }

    // An id the walk has not reported yet starts one silent walk, unless a walk is running (the
    // caller may be that walk's own sink): then it is simply not found.
    bool Lookup(FileId id, ExfatEntryInfo& out) {
        if (id == kNoFileId) return false;
        if (Find(id, out)) return true;
        {
            std::lock_guard lock(mapMutex_);
            if (catalogueComplete_) return false;
        }
        // Must come before enumerateMutex_ is taken: a sink calling back from inside Enumerate
        // runs while that mutex is held, and waiting for it would block forever.
        if (busy_) return false;
        {
            std::lock_guard walkLock(enumerateMutex_);
            bool complete = false;
            {
                std::lock_guard lock(mapMutex_);
                // Asked again under enumerateMutex_, because another thread may have finished a
                // walk while this one waited.
                complete = catalogueComplete_;
            }
            if (!complete) {
                const core::CancelToken never;
                (void)RunWalk(nullptr, never, nullptr);
            }
        }
        // The walk's result is ignored: even a walk that ended early may have published this id.
        return Find(id, out);
    }

    bool Find(FileId id, ExfatEntryInfo& out) const {
        std::lock_guard lock(mapMutex_);
        const auto it = entries_.find(id);
        if (it == entries_.end()) return false;
        // Copied out under the lock, since a walk on another thread may replace the record at any
        // time.
        out = it->second;
        return true;
    }

    std::unique_ptr<ExfatMount> mount_;
    std::mutex enumerateMutex_;
    mutable std::mutex mapMutex_;
    std::unordered_map<FileId, ExfatEntryInfo> entries_;
    bool catalogueComplete_ = false;
    // Atomic because Lookup reads it without holding either mutex.
    std::atomic<bool> busy_{false};
};

}  // namespace

// Exceptions end here and become a null reader with an error code; memory exhaustion is caught
// first so that it keeps a code of its own.
std::unique_ptr<IFileSystem> ExFatFileSystem::Open(std::shared_ptr<io::BlockDevice> device, Result& result) {
    try {
        auto mount = MountExfat(std::move(device), result);
        if (!mount) return nullptr;
        return std::make_unique<ExfatVolume>(std::move(mount));
    } catch (const std::bad_alloc&) {
        result = Result::Error(ErrorCode::too_large);
    } catch (...) {
        result = Result::Error(ErrorCode::internal);
    }
    return nullptr;
}

}  // namespace velmora::engine::fs::exfat
