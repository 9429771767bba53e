#include "engine/fs/exfat/exfat_directory_walk.h"

#include <algorithm>
#include <deque>
#include <unordered_set>

#include "engine/fs/exfat/exfat_chain_reader.h"
#include "engine/fs/exfat/exfat_chain_resolver.h"
#include "engine/fs/exfat/exfat_entry_set.h"
#include "platform/system.h"

namespace velmora::engine::fs::exfat {
namespace {

constexpr std::uint64_t kCancelPollSteps = 1000;
constexpr std::uint64_t kProgressIntervalMs = 50;
constexpr std::uint64_t kSetWindowBytes = kMaxEntriesPerSet * kDirectoryEntryBytes;
constexpr std::uint16_t kKeptAttributes = 0x37;  // read-only, hidden, system, directory, archive
constexpr std::uint16_t kAttributeDirectory = 0x10;

// A directory waiting to be walked. Its clusters are resolved only when its turn comes, so that
// the queue holds a few bytes per directory however fragmented their chains are.
struct DirectoryItem {
    FileId id = 0;
    bool deleted = false;
    bool root = false;
    ExfatEntryInfo info;
};

class DirectoryWalk {
public:
    DirectoryWalk(const ExfatMount& mount, const PublishEntries& publish, IFsEntrySink* sink,
                  const core::CancelToken& cancel, const FsProgressCallback* progress)
        : mount_(mount), publish_(publish), sink_(sink), cancel_(cancel), progress_(progress) {}

    Result Run() {
        DirectoryItem root;
        root.root = true;
        root.info.firstCluster = mount_.boot.FirstClusterOfRootDirectory;
        live_.push_back(root);
        claimed_.insert(root.info.firstCluster);
        lastReportMs_ = platform::TickCount64();
        while ((!live_.empty() || !deleted_.empty()) && !cancel_.IsCancelled()) {
            DirectoryItem item = TakeNext();
            bool lost = false;
            if (Claim(item)) lost = WalkDirectory(item);
            if (lost) {
                Flush();
                return Result::Error(ErrorCode::device_removed);
            }
            ++directoriesDone_;
            ReportProgress();
        }
        Flush();
        return cancel_.IsCancelled() ? Result::Cancelled() : Result::Ok();
    }

private:
    DirectoryItem TakeNext() {
        auto& queue = live_.empty() ? deleted_ : live_;
        DirectoryItem item = std::move(queue.front());
        queue.pop_front();
        return item;
    }

    // Live directories claim their first cluster when queued; a deleted one only when its turn
    // comes, after every live directory was walked, so that an old entry pointing at a cluster a
    // live directory now owns cannot hide that directory (which matters when no bitmap says so).
    bool Claim(const DirectoryItem& item) {
        if (!item.deleted) return true;
        return claimed_.insert(item.info.firstCluster).second;
    }

    // True when the device went away while reading the directory.
    bool WalkDirectory(const DirectoryItem& item) {
        std::vector<ClusterRun> runs;
        std::uint64_t length = 0;
        if (item.root) {
            runs = mount_.rootRuns;
            length = mount_.rootLength;
        } else {
            ClusterChain chain = ResolveChain(item.info, mount_.geometry, *mount_.fat, mount_.InUse());
            if (!chain.ok || chain.runs.empty()) return mount_.fat->DeviceLost();
            length = std::min({item.info.dataLength, chain.coveredClusters * mount_.geometry.clusterBytes,
                               kMaxDirectoryBytes});
            runs = std::move(chain.runs);
        }
        ChainReader reader(mount_.device, mount_.geometry, std::move(runs), length);
        std::uint64_t offset = 0;
        while (offset + kDirectoryEntryBytes <= reader.Length()) {
            if (++steps_ % kCancelPollSteps == 0 && cancel_.IsCancelled()) break;
            const ByteView window = reader.View(offset, kSetWindowBytes);
            if (window.LoadU8(0) == 0) break;
            ExfatEntrySet set;
            const EntrySetStatus status = ParseExfatEntrySet(window.data, window.length / kDirectoryEntryBytes,
                                                             mount_.Upcase(), set);
            if (status != EntrySetStatus::Ok) {
                offset += kDirectoryEntryBytes;
                continue;
            }
            Report(item, reader.DeviceOffset(offset), set);
            offset += set.entryCount * kDirectoryEntryBytes;
        }
        return reader.DeviceLost() || mount_.fat->DeviceLost();
    }

    void Report(const DirectoryItem& item, FileId id, const ExfatEntrySet& set) {
        if (!seen_.insert(id).second) return;
        if (set.dataLength > mount_.geometry.HeapBytes()) return;
        const bool isDirectory = (set.attributes & kAttributeDirectory) != 0;
        ExfatEntryInfo info;
        info.parent = item.id;
        info.dataLength = set.dataLength;
        info.validLength = isDirectory ? set.dataLength : set.validDataLength;
        info.firstCluster = set.firstCluster;
        info.flags = set.secondaryFlags;
        info.isDirectory = isDirectory ? 1 : 0;
        info.deleted = (set.deleted || item.deleted) ? 1 : 0;
        pending_.emplace_back(id, info);

        FsEntry entry;
        entry.id = id;
        entry.parent = item.id;
        entry.name = set.name;
        entry.isDirectory = info.isDirectory;
        entry.deleted = info.deleted;
        entry.size = isDirectory ? 0 : set.dataLength;
        entry.modified = static_cast<std::uint64_t>(set.modified);
        entry.created = static_cast<std::uint64_t>(set.created);
        entry.accessed = static_cast<std::uint64_t>(set.accessed);
        entry.attributes = set.attributes & kKeptAttributes;
        if (!isDirectory) ListAsServed(info, entry);
        batch_.push_back(std::move(entry));
        if (isDirectory) Queue(id, info);
        if (batch_.size() >= kBatchEntries) Flush();
    }

    // A file is listed at what Open serves, which differs only where the heap's end cuts its data.
    // A live file is judged as Assess judges it: only files whose run the heap's end may cut or
    // that have a FAT chain are resolved (contiguous data needs no FAT read to be whole). A
    // deleted one is judged when asked.
    void ListAsServed(const ExfatEntryInfo& info, FsEntry& entry) {
        if (FirstClusterLost(info, mount_.geometry)) {
            entry.verdict = Recoverability::Partial;
            return;
        }
        const bool live = info.deleted == 0;
        if (!(live ? NeedsResolving(info, mount_.geometry) : MayBeCutAtHeapEnd(info, mount_.geometry))) return;
        const ClusterChain chain = ResolveChain(info, mount_.geometry, *mount_.fat, mount_.InUse());
        if (chain.ok && chain.coveredClusters < chain.neededClusters) entry.size = ServedLength(chain, info, mount_.geometry);
        if (live) entry.verdict = LiveVerdict(info, chain, mount_.geometry);
    }

    void Queue(FileId id, const ExfatEntryInfo& info) {
        if (info.dataLength == 0 || !mount_.geometry.IsCluster(info.firstCluster)) return;
        const Bitmap* inUse = mount_.InUse();
        if (info.deleted) {
            if (inUse != nullptr && inUse->Test(info.firstCluster - 2)) return;
            deleted_.push_back({id, true, false, info});
            return;
        }
        if (!claimed_.insert(info.firstCluster).second) return;
        live_.push_back({id, false, false, info});
    }

    void Flush() {
        if (!pending_.empty()) publish_(pending_);
        pending_.clear();
        if (sink_ != nullptr && !batch_.empty()) sink_->TakeEntries(batch_);
        batch_.clear();
    }

    void ReportProgress() {
        if (progress_ == nullptr || !*progress_) return;
        const std::uint64_t now = platform::TickCount64();
        if (now - lastReportMs_ < kProgressIntervalMs) return;
        lastReportMs_ = now;
        Flush();
        core::Progress report;
        const std::uint64_t queued = live_.size() + deleted_.size();
        report.fraction = static_cast<double>(directoriesDone_) / static_cast<double>(directoriesDone_ + queued);
        report.itemsDone = seen_.size();
        (*progress_)(report);
    }

    const ExfatMount& mount_;
    const PublishEntries& publish_;
    IFsEntrySink* sink_;
    const core::CancelToken& cancel_;
    const FsProgressCallback* progress_;

    std::deque<DirectoryItem> live_;
    std::deque<DirectoryItem> deleted_;
    std::unordered_set<std::uint32_t> claimed_;  // first clusters of directories walked or queued live
    std::unordered_set<FileId> seen_;            // device positions of entry sets reported
    std::vector<EntryRecord> pending_;
    std::vector<FsEntry> batch_;
    std::uint64_t steps_ = 0;
    std::uint64_t directoriesDone_ = 0;
    std::uint64_t lastReportMs_ = 0;
};

}  // namespace

Result WalkDirectories(const ExfatMount& mount, const PublishEntries& publish, IFsEntrySink* sink,
                       const core::CancelToken& cancel, const FsProgressCallback* progress) {
    return DirectoryWalk(mount, publish, sink, cancel, progress).Run();
}

}  // namespace velmora::engine::fs::exfat
