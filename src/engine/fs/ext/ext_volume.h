#pragma once
// The read-only ext2/ext3/ext4 reader behind IFileSystem. Made for damaged and partly overwritten
// volumes: every on-disk value is range-tested before use, a structure that fails its tests is
// set aside rather than trusted, and a checksum mismatch is tolerated unless the caller asked
// for strict checking. Deleted ext3/ext4 files whose mapping was wiped are served from older
// copies of their inodes found in the JBD2 journal.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/cancel_token.h"
#include "core/engine_result.h"
#include "engine/fs/ext/ext_block_map.h"
#include "engine/fs/ext/ext_group_desc.h"
#include "engine/fs/ext/ext_inode.h"
#include "engine/fs/ext/ext_superblock.h"
#include "engine/fs/file_system.h"
#include "engine/fs/paged_cluster_map.h"
#include "engine/io/block_device.h"

namespace velmora::engine::fs::ext {

struct ExtOptions {
    std::uint8_t strictChecksums = 0;       // a checksum mismatch makes the structure unusable
    std::uint8_t useJournal = 1;            // allow the journal scan for wiped inodes
    std::uint8_t deepPass = 1;              // allow the inode-table scan after the directory walk
    std::uint8_t allowUnknownFeatures = 0;  // open volumes with incompatible features we do not know
    std::uint8_t searchBackups = 1;         // look for a backup superblock when the primary is unusable
    std::uint64_t clustersPerPage = 0;      // page size of the used-cluster map; 0 = 0x80000
};

// FileId composition: the top byte says what the low 56 bits name.
namespace file_id {
inline constexpr std::uint64_t kLive = 0;         // inode number; the root is 2
inline constexpr std::uint64_t kDeletedInode = 1; // inode number of a deleted inode whose data we try
inline constexpr std::uint64_t kNameOnly = 2;     // device offset of a deleted directory entry
inline constexpr std::uint64_t kLowMask = (std::uint64_t{1} << 56) - 1;
[[nodiscard]] inline std::uint64_t Make(std::uint64_t kind, std::uint64_t low) { return (kind << 56) | (low & kLowMask); }
[[nodiscard]] inline std::uint64_t KindOf(FileId id) { return id >> 56; }
[[nodiscard]] inline std::uint64_t LowOf(FileId id) { return id & kLowMask; }
}  // namespace file_id

// One logged copy of a file-system block inside the journal.
struct JournalCopy {
    std::uint64_t deviceOffset = 0;
    std::uint32_t sequence = 0;
    std::uint8_t escaped = 0;
};

// The resolved inode and data of one FileId.
struct FileState {
    bool found = false;
    bool deleted = false;
    Inode inode;
    std::vector<std::uint8_t> rawInode;
    BlockMap map;
    bool isInline = false;
    std::vector<std::uint8_t> inlineData;
    std::uint64_t dataSize = 0;
    // The inode's size was more than the whole volume holds and than its blocks reach, and
    // dataSize is held to where its last block ends: held where no block lies past the volume's
    // end (the size is damaged), perhaps short where blocks do (a sparse file that may end in a
    // hole, or a damaged size).
    bool sizeHeld = false;
    bool mayBeShort = false;
};

// What a file serves of the size its inode states.
struct ServedSize {
    std::uint64_t bytes = 0;
    bool held = false;        // cut by damage: the file is not served whole
    bool mayBeShort = false;  // cut where a hole and damage look alike
    bool missing = false;     // some of its blocks cannot be found: served as zeros, not whole
    [[nodiscard]] bool Whole() const { return !held && !missing; }
};

class ExtVolume final : public IFileSystem {
public:
    [[nodiscard]] static std::unique_ptr<ExtVolume> Open(std::shared_ptr<io::BlockDevice> device,
                                                         const ExtOptions& options, Result& result);
    ~ExtVolume() override;

    // IFileSystem
    [[nodiscard]] FsKind Kind() const override;
    [[nodiscard]] FsInfo Info() const override;
    [[nodiscard]] FileId RootId() const override { return kRootInode; }
    [[nodiscard]] Result Enumerate(IFsEntrySink& sink, const core::CancelToken& cancel,
                                   const FsProgressCallback& progress) override;
    void SetDeepPass(bool deep) override { quickOnly_.exchange(deep ? 0 : 1); }
    [[nodiscard]] std::unique_ptr<recover::ByteSource> Open(FileId id) override;
    [[nodiscard]] std::vector<FileExtent> Extents(FileId id) override;
    [[nodiscard]] Recoverability Assess(FileId id) override;
    [[nodiscard]] bool AllocationBitmap(Bitmap& out) override;
    [[nodiscard]] bool ForEachFreeRun(const FreeRunCallback& fn, const core::CancelToken& cancel) override;

    // What the enumeration and the data paths share.
    [[nodiscard]] const ExtSuperblock& Superblock() const { return sb_; }
    // A file's size as served: a size beyond the volume ends where the file's last block does,
    // whatever its inode says (a sparse file may rightly be larger than its volume, so blocks past
    // the volume's end are served). Data kept in the inode (`rawInode`, as read with it) gives
    // what it holds. Whether blocks of it are lost is told from what the walk can afford: an
    // extent tree is followed (files of more than four extents have nodes to read), block
    // pointers only as far as the inode holds them (indirect blocks are left to Open).
    [[nodiscard]] ServedSize ServedFileSize(const Inode& inode, const std::vector<std::uint8_t>& rawInode);
    [[nodiscard]] const ExtOptions& Options() const { return options_; }
    [[nodiscard]] std::uint32_t MaxInode() const { return maxInode_; }
    [[nodiscard]] std::uint64_t GroupCount() const { return groups_.size(); }
    [[nodiscard]] const GroupDescriptor& Group(std::uint64_t g) const { return groups_[g]; }
    [[nodiscard]] bool GroupValid(std::uint64_t g) const { return g < groupValid_.size() && groupValid_[g] != 0; }
    [[nodiscard]] std::uint64_t DeviceBlocks() const { return deviceBlocks_; }
    [[nodiscard]] bool DeviceLost() const { return deviceLost_.load() != 0; }
    [[nodiscard]] bool QuickOnly() const { return quickOnly_.load() != 0; }

    // One device read; true only when nothing was zero-filled and the status is 0 or 38.
    bool ReadBytes(std::uint64_t offset, void* buffer, std::uint64_t length);
    // False (and a zeroed buffer) for a block at or past blocksCount.
    bool ReadBlock(std::uint64_t block, std::uint8_t* buffer);
    bool ReadInode(std::uint32_t number, Inode& out, std::vector<std::uint8_t>* raw);
    // Device byte offset of an inode; 0 when its group is invalid or the number out of range.
    [[nodiscard]] std::uint64_t InodeOffset(std::uint32_t number) const;
    // `readBelowInode` false: no tree node or indirect block is read (see BlockMapLimits).
    [[nodiscard]] BlockMap MapData(const Inode& inode, std::uint64_t maxBytes, bool readBelowInode = true);
    bool ReadInlineData(const Inode& inode, const std::vector<std::uint8_t>& rawInode, std::vector<std::uint8_t>& out);
    [[nodiscard]] std::uint32_t ParentOfDirectory(std::uint32_t directory);
    // Scans the journal once; true when an index of inode-table copies exists afterwards.
    bool EnsureJournal(const core::CancelToken* cancel);
    [[nodiscard]] FileState LoadFile(FileId id, const core::CancelToken* cancel);
    [[nodiscard]] std::shared_ptr<PagedClusterMap> UsedClusters();
    // Clusters in use among [first, first + count) by the map (counted below its cluster count).
    [[nodiscard]] static std::uint64_t CountUsed(PagedClusterMap& map, std::uint64_t first, std::uint64_t count);

private:
    ExtVolume(std::shared_ptr<io::BlockDevice> device, const ExtOptions& options, ExtSuperblock sb);
    // A deleted file's verdict against the blocks in use now.
    [[nodiscard]] Recoverability DeletedVerdict(const FileState& state);

    Result LoadGroupDescriptors(std::uint64_t superblockBlock, std::uint16_t sourceGroup);
    void RepairFromBackup(std::uint16_t sourceGroup, std::vector<std::uint8_t>& failed);
    bool InodeTableHolds(std::uint64_t block) const;
    bool ReadInodeBytes(std::uint64_t offset, std::uint8_t* out, std::uint64_t length);
    void MapState(FileState& state);
    void UseJournalCopy(FileState& state, const core::CancelToken* cancel);
    bool FindJournalCopy(const Inode& deleted, std::vector<std::uint8_t>& out);
    void ScanJournal(const BlockMap& map, const core::CancelToken* cancel);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> MetadataRanges() const;
    void FillPage(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& metadata, std::uint64_t page,
                  std::uint64_t perPage, std::uint8_t* bytes, std::uint64_t count);

    std::shared_ptr<io::BlockDevice> device_;
    ExtOptions options_;
    ExtSuperblock sb_;
    std::uint64_t deviceBlocks_ = 0;
    std::vector<GroupDescriptor> groups_;
    std::vector<std::uint8_t> groupValid_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> inodeTables_;  // [first, end), sorted
    std::uint32_t maxInode_ = 0;
    std::atomic<std::uint8_t> deviceLost_{0};
    std::atomic<std::uint8_t> quickOnly_{0};

    // Inode windows of 64 KiB (65,536 data bytes and a trailing clean flag).
    std::mutex windowMutex_;
    // Window number and 64 KiB of the inode tables, with a last byte telling whether they were
    // read; most recently used last.
    std::vector<std::pair<std::uint64_t, std::unique_ptr<std::uint8_t[]>>> windows_;

    // Journal index and the accepted journal copies of deleted inodes.
    std::mutex journalMutex_;
    bool journalScanned_ = false;
    bool journalCancelled_ = false;
    std::unique_ptr<std::unordered_map<std::uint64_t, std::vector<JournalCopy>>> journalIndex_;
    std::unordered_map<std::uint32_t, std::vector<std::uint8_t>> inodeCopies_;

    mutable std::mutex usedMapMutex_;
    bool usedMapBuilt_ = false;
    std::shared_ptr<PagedClusterMap> usedMap_;

    std::mutex enumerateMutex_;
};

// The opener of kinds 6, 7 and 8: ExtVolume::Open with the default options.
[[nodiscard]] std::unique_ptr<IFileSystem> OpenExtFileSystem(std::shared_ptr<io::BlockDevice> device, Result& result);

}  // namespace velmora::engine::fs::ext
