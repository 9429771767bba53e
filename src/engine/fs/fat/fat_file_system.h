#pragma once
// The read-only FAT12/16/32 reader: the boot sector (or a FAT32 backup of it), the cached FAT,
// the walk of live and deleted directories with the search for lost ones, and the placement of
// deleted files' data.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/fs/deleted_claims.h"
#include "engine/fs/fat/cluster_runs.h"
#include "engine/fs/fat/fat_boot.h"
#include "engine/fs/fat/fat_signatures.h"
#include "engine/fs/fat/fat_table.h"
#include "engine/fs/file_system.h"
#include "engine/io/block_device.h"

namespace velmora::engine::fs::fat {

struct FatOptions {
    std::uint8_t scanOrphans = 1;                 // the search for lost directories may run
    std::uint32_t orphanClusterBudget = 0x400000;  // free clusters that search examines at most
};

class FatFileSystem final : public IFileSystem {
public:
    // One entry's data as placed: by its chain for live files, by an informed guess for deleted ones.
    struct Resolved {
        std::uint8_t valid = 0;  // the id names a readable short slot
        std::uint8_t isDirectory = 0;
        std::uint8_t deleted = 0;  // 0xE5, or found inside a deleted directory
        // A live file whose chain broke (a free, bad or out-of-range entry, or a loop) or began at
        // a free entry while clusters were still wanted: the clusters after the break are a guess.
        std::uint8_t guessed = 0;
        // Some of the data's clusters lie past the end of the device (a volume larger than the
        // disk or image holding it): those bytes are nowhere to be read.
        std::uint8_t pastDevice = 0;
        std::uint64_t size = 0;
        std::uint64_t dataBytes = 0;  // min(runs' total x clusterSize, size)
        std::vector<ClusterRun> runs;
    };

    // 14 no device; 13 the device went away; 2 a FAT boot sector was recognised but read damaged;
    // 6 no acceptable boot sector; 7 the device ends before the data area.
    [[nodiscard]] static std::unique_ptr<FatFileSystem> Open(std::shared_ptr<io::BlockDevice> device,
                                                             const FatOptions& options, Result& result);

    [[nodiscard]] FsKind Kind() const override;
    [[nodiscard]] FsInfo Info() const override;
    [[nodiscard]] FileId RootId() const override { return 0; }
    [[nodiscard]] Result Enumerate(IFsEntrySink& sink, const core::CancelToken& cancel,
                                   const FsProgressCallback& progress) override;
    void SetDeepPass(bool deep) override;
    [[nodiscard]] std::unique_ptr<recover::ByteSource> Open(FileId id) override;
    [[nodiscard]] std::vector<FileExtent> Extents(FileId id) override;
    [[nodiscard]] Recoverability Assess(FileId id) override;
    [[nodiscard]] bool AllocationBitmap(Bitmap& out) override;
    [[nodiscard]] bool ForEachFreeRun(const FreeRunCallback& fn, const core::CancelToken& cancel) override;

    [[nodiscard]] const FatBootParams& Params() const { return params_; }
    [[nodiscard]] FatTable& Table() { return *fat_; }

    [[nodiscard]] Resolved Resolve(FileId id);
    // A live file's data by its chain from `first`, as Open serves it, and the verdict on it.
    [[nodiscard]] Resolved ResolveLive(std::uint32_t first, std::uint64_t size);
    [[nodiscard]] static Recoverability LiveVerdict(const Resolved& r);
    // Whether the chain from `first` gives the clusters of `size` bytes, each a cluster past the
    // one before, and ends on the device: such a chain neither loops nor breaks, and is the whole
    // file. Most files are one; for the others it says nothing.
    [[nodiscard]] bool ChainClimbsWhole(std::uint32_t first, std::uint64_t size);
    // Whether the first `bytes` of the data the runs place reach past the device's end.
    [[nodiscard]] bool PastDevice(const std::vector<ClusterRun>& runs, std::uint64_t bytes) const;
    // The clusters of the runs whose FAT entry is not free; with stopAtFirst the answer is 0 or 1.
    [[nodiscard]] std::uint64_t CountUsed(const std::vector<ClusterRun>& runs, bool stopAtFirst);
    // The pieces of the first `bytes` the runs place; those past the device's end are missing.
    [[nodiscard]] std::vector<FileExtent> RunsToExtents(const std::vector<ClusterRun>& runs, std::uint64_t bytes) const;
    [[nodiscard]] std::wstring ExtensionOf(FileId id, const std::wstring& shortName) const;
    // Up to `wanted` free clusters from `first` on, skipping used ones (at most 4 x wanted + 4,096).
    [[nodiscard]] std::vector<ClusterRun> NextFreeRuns(std::uint32_t first, std::uint64_t wanted);
    [[nodiscard]] SignatureResult ReadTailAndCheck(const std::vector<ClusterRun>& runs, std::uint64_t size,
                                                   const std::wstring& extension);
    // What the head and tail marks that a file's extension promises say of the clusters it is
    // placed on: 2 they are there, 0 one is not, 1 the extension promises none. `name` gives the
    // extension.
    [[nodiscard]] std::uint8_t OwnContentCheck(FileId id, const std::wstring& name);
    // Whether a deleted file's own content tells that it lies in `around` rather than `contiguous`.
    [[nodiscard]] bool ContentPrefers(const std::vector<ClusterRun>& around, const std::vector<ClusterRun>& contiguous,
                                      std::uint64_t size);

private:
    class Walker;

    FatFileSystem(std::shared_ptr<io::BlockDevice> device, const FatBootParams& params, const FatOptions& options);
    void Initialise();
    void ReadLabel();
    void CountFreeSpace();
    // The highest cluster whose bytes the device holds (clusterCount + 1 unless truncated).
    [[nodiscard]] std::uint32_t LastClusterOnDevice() const;
    [[nodiscard]] std::shared_ptr<const Resolved> ResolveShared(FileId id);
    [[nodiscard]] Resolved ResolveUncached(FileId id);
    [[nodiscard]] std::vector<ClusterRun> FollowChain(std::uint32_t first, std::uint64_t wanted, bool& guessed);
    [[nodiscard]] std::uint32_t SearchHighHalf(FileId id, std::uint32_t first, const std::wstring& extension);
    // One bit per cluster the FAT marks in use, from one walk of the FAT, kept for the volume;
    // null when it cannot be made (or the enumeration was cancelled meanwhile).
    [[nodiscard]] std::shared_ptr<const Bitmap> UsedClusterBits();
    [[nodiscard]] bool EnumerationCancelled() const;
    [[nodiscard]] std::vector<std::uint8_t> ReadThroughLayout(const std::vector<ClusterRun>& runs, std::uint64_t size,
                                                              std::uint64_t offset, std::uint64_t length);
    void CacheResolved(FileId id, std::shared_ptr<const Resolved> record);
    // Called by the walk when it learns something that changes an entry's resolution.
    void NoteInDeletedDirectory(FileId id);
    void NoteLongExtension(FileId id, std::wstring extension);
    void ForgetResolved(FileId id);
    // What the walk judged of deleted files whose clusters a later deleted file names too.
    void NoteClaimOutcomes(std::unordered_map<FileId, DeletedClaims::Outcome> outcomes);

    std::shared_ptr<io::BlockDevice> device_;
    FatBootParams params_;
    FatOptions options_;
    std::atomic<bool> orphanScanOff_{false};
    std::unique_ptr<FatTable> fat_;
    std::wstring label_;
    std::uint64_t freeBytes_ = 0;

    mutable std::shared_mutex tablesLock_;  // guards the two tables the walk fills
    std::unordered_set<FileId> deletedByParent_;
    std::unordered_map<FileId, std::wstring> longExtensions_;

    std::atomic<std::int64_t> headProbeBudget_{65536};
    std::mutex highHalfLock_;
    std::unordered_map<FileId, std::uint32_t> highHalves_;  // the first cluster each search found
    std::mutex usedBitsLock_;
    std::shared_ptr<const Bitmap> usedBits_;
    // The token of the enumeration under way, so that work done for it stops with it.
    std::atomic<const core::CancelToken*> enumerationCancel_{nullptr};

    std::mutex resolvedLock_;  // guards the resolution cache
    std::unordered_map<FileId, std::shared_ptr<const Resolved>> resolved_;
    std::uint64_t cachedRuns_ = 0;

    std::mutex claimsLock_;
    std::unordered_map<FileId, DeletedClaims::Outcome> claimOutcomes_;
};

// The opener for kinds 2-4 (and the unknown-kind chain): FatFileSystem::Open with the defaults.
[[nodiscard]] std::unique_ptr<IFileSystem> OpenFatFileSystem(std::shared_ptr<io::BlockDevice> device, Result& result);

}  // namespace velmora::engine::fs::fat
