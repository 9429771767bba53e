// Enumerate: the live tree from the root, deleted names found in directory blocks (with their
// inodes while those are still usable, else as names without data), the contents of deleted
// directories whose blocks are still free, and the optional deep pass over the inode tables for
// live inodes no directory reaches (orphans) and deleted inodes no directory names.
#include <algorithm>
#include <chrono>
#include <deque>
#include <string>
#include <unordered_set>

#include "engine/fs/ext/ext_dir_block.h"
#include "engine/fs/ext/ext_volume.h"
#include "engine/fs/ext/sparse_bitmap.h"
#include "platform/unicode/utf.h"

namespace velmora::engine::fs::ext {

namespace {

constexpr std::size_t kBatchEntries = 4096;
constexpr std::uint64_t kChunkBytes = 0x100000;
constexpr std::uint64_t kDirectoryCap = 0x4000000;
constexpr auto kProgressInterval = std::chrono::nanoseconds(50'000'000);

// A directory waiting to be walked. Its id becomes the parent of what is found inside. Live ones
// are mapped when their turn comes; deleted ones bring the map LoadFile gave, and mapReady keeps
// ReadBlockDirectory from replacing it.
struct DirTask {
    FileId id = 0;
    bool deleted = false;
    Inode inode;
    std::vector<std::uint8_t> rawInode;
    bool mapReady = false;
    BlockMap map;
};

struct Fnv1a {
    std::size_t operator()(const std::string& text) const {
        std::uint64_t h = 0xcbf29ce484222325ull;
        for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
        return static_cast<std::size_t>(h);
    }
};

std::wstring OrphanName(std::uint32_t number) { return L"ext_inode_" + std::to_wstring(number); }

// The directory entry's type byte agrees with the inode (0: the volume records no types).
bool TypeMatches(std::uint8_t fileType, const Inode& inode) {
    static constexpr std::uint16_t kTypes[8] = {0,
                                                mode_type::kRegular,
                                                mode_type::kDirectory,
                                                mode_type::kCharDevice,
                                                mode_type::kBlockDevice,
                                                mode_type::kFifo,
                                                mode_type::kSocket,
                                                mode_type::kSymlink};
    if (fileType == 0) return true;
    return fileType < 8 && kTypes[fileType] == inode.Type();
}

// entry.name has to be set before this call, because a leading dot decides the hidden attribute.
void FillEntryFromInode(FsEntry& entry, const Inode& inode, std::uint64_t size) {
    entry.isDirectory = inode.IsDirectory() ? 1 : 0;
    entry.size = (inode.IsRegular() || inode.IsSymlink()) ? size : 0;
    const bool extra = inode.hasExtraTimes != 0;
    entry.modified = InodeTimeToFileTime(static_cast<std::int32_t>(inode.mtime), inode.mtimeExtra, extra);
    entry.accessed = InodeTimeToFileTime(static_cast<std::int32_t>(inode.atime), inode.atimeExtra, extra);
    entry.created = inode.hasCrtime
                        ? InodeTimeToFileTime(static_cast<std::int32_t>(inode.crtime), inode.crtimeExtra, true)
                        : 0;
    if (entry.created == 0) entry.created = InodeTimeToFileTime(static_cast<std::int32_t>(inode.ctime), inode.ctimeExtra, extra);
    std::uint32_t attributes = 0;
    if (inode.IsDirectory()) attributes |= 0x10;
    // 0x92 is octal 222, the three write bits: mode 0444 becomes read-only, 0644 does not. The
    // attribute values are the Windows file attributes.
    if ((inode.mode & 0x92) == 0) attributes |= 0x1;
    if (inode.Has(inode_flag::kEncrypt)) attributes |= 0x4000;
    if (!entry.name.empty() && entry.name[0] == L'.') attributes |= 0x2;
    entry.attributes = attributes;
}

// A live file's entry at the size it is served: not whole where that size was held or blocks of
// it are lost.
void FillLiveEntry(FsEntry& entry, const Inode& inode, const ServedSize& served) {
    FillEntryFromInode(entry, inode, served.bytes);
    if (!served.Whole()) entry.verdict = Recoverability::Partial;
    if (served.mayBeShort) entry.hints |= FsEntryHint::kMayBeShort;
}

// One enumeration from start to end. Directories pass through two queues, live and deleted, and
// walking one emits its entries and may queue more. The live tree goes first, so that seen_ can
// tell the later table scan which inodes already have a name. Table candidates are then emitted as
// orphan directories, orphan files and deleted inodes, with the queues drained after each
// directory so its contents are named before the next candidate is considered. The volume, sink,
// token and callback are held by reference and must outlive the walker.
class EnumWalker {
public:
    EnumWalker(ExtVolume& volume, IFsEntrySink& sink, const core::CancelToken& cancel,
               const FsProgressCallback& progress)
        : volume_(volume), sb_(volume.Superblock()), sink_(sink), cancel_(cancel), progress_(progress),
          seen_(std::uint64_t{volume.MaxInode()} + 1), queued_(std::uint64_t{volume.MaxInode()} + 1),
          queuedDeleted_(std::uint64_t{volume.MaxInode()} + 1), lastReport_(std::chrono::steady_clock::now()) {
        scale_ = DeepPossible() ? 0.8 : 1.0;
        batch_.reserve(kBatchEntries);
    }

    Result Run() {
        bool rootUsable = false;
        DirTask root;
        // A readable root is not emitted; its number only serves as the parent id of its entries.
        if (volume_.ReadInode(kRootInode, root.inode, &root.rawInode) && root.inode.IsDirectory()) {
            rootUsable = true;
            seen_.Set(kRootInode);
            queued_.Set(kRootInode);
            root.id = kRootInode;
            live_.push_back(std::move(root));
        }
        DrainDirectories();
        // An unusable root forces the table scan even when the deep pass is off, since nothing
        // else would lead to the files.
        if (!Stopped() && (DeepPossible() || !rootUsable)) ScanInodeTables();
        // Also runs after a stop, so entries already batched reach the sink; a lost device is then
        // reported ahead of a cancel.
        Flush();
        if (volume_.DeviceLost()) return Result::Error(ErrorCode::device_removed, 0);
        if (cancel_.IsCancelled()) return Result::Cancelled();
        return Result::Ok();
    }

private:
    bool DeepPossible() const { return !volume_.QuickOnly() && volume_.Options().deepPass; }
    bool Stopped() const { return volume_.DeviceLost() || cancel_.IsCancelled(); }
    // Asks for a stop on every 1000th call only, which keeps it cheap in per-entry loops; a false
    // answer does not mean that no stop is pending.
    bool PollStop() { return ++examined_ % 1000 == 0 && Stopped(); }

    void Emit(FsEntry&& entry) {
        batch_.push_back(std::move(entry));
        ++handedOver_;
        if (batch_.size() >= kBatchEntries) Flush();
    }

    void Flush() {
        if (batch_.empty()) return;
        sink_.TakeEntries(batch_);
        batch_.clear();
    }

    void Report(double value) {
        if (!progress_) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - lastReport_ < kProgressInterval) return;
        Flush();
        core::Progress report;
        report.fraction = std::clamp(value, 0.0, 1.0);
        report.itemsDone = handedOver_;
        progress_(report);
        lastReport_ = now;
    }

    void DrainDirectories() {
        while (!Stopped() && (!live_.empty() || !deletedQueue_.empty())) {
            // Deleted directories wait until no live one is left. The task is moved out before its
            // slot is popped, as walking it may add to the same queue.
            std::deque<DirTask>& queue = !live_.empty() ? live_ : deletedQueue_;
            DirTask task = std::move(queue.front());
            queue.pop_front();
            if (task.inode.Has(inode_flag::kInlineData)) {
                ReadInlineDirectory(task);
            } else {
                ReadBlockDirectory(task);
            }
            ++directoriesDone_;
            const double pending = static_cast<double>(live_.size() + deletedQueue_.size());
            // With scale_ at 0.8, 3 directories done and 1 pending give 0.6, but 3 done and 9
            // pending give 0.2, so the fraction can fall as directories are found.
            Report(directoriesDone_ * scale_ / (directoriesDone_ + pending));
        }
    }

    void ReadInlineDirectory(const DirTask& task) {
        // i_block starts at byte 40 of the inode, so its entries begin at 44 and end at 100, the
        // base then used for the attribute part. These positions keep the name-only ids of the two
        // parts apart; 100 is not where the attribute value lies.
        const std::uint64_t p = volume_.InodeOffset(task.inode.number);
        // i_block: the parent's inode number, then 56 bytes of entries.
        ProcessDirBlock(task, task.inode.block.data() + 4, kInodeBlockBytes - 4, false, p + 44);
        std::vector<std::uint8_t> value;
        if (FindInodeXattr(task.rawInode, "data", value) && value.size() > 11) {
            ProcessDirBlock(task, value.data(), value.size(), false, p + 100);
        }
    }

    void ReadBlockDirectory(DirTask& task) {
        if (!task.mapReady) task.map = volume_.MapData(task.inode, kDirectoryCap);
        const std::uint64_t blockSize = sb_.BlockSize();
        const std::uint64_t chunkBlocks = std::max<std::uint64_t>(1, kChunkBytes / blockSize);
        std::vector<std::uint8_t> chunk;
        for (const BlockRun& run : task.map.runs) {
            if (run.uninitialized || run.count == 0) continue;
            for (std::uint64_t done = 0; done < run.count; done += chunkBlocks) {
                if (Stopped()) return;
                const std::uint64_t n = std::min(chunkBlocks, run.count - done);
                chunk.assign(n * blockSize, 0);
                const std::uint64_t offset = (run.physical + done) * blockSize;
                const bool clean = volume_.ReadBytes(offset, chunk.data(), chunk.size());
                for (std::uint64_t k = 0; k < n; ++k) {
                    if (Stopped()) return;
                    const std::uint8_t* block = chunk.data() + k * blockSize;
                    // The buffer was zeroed before the read, so after a failed one a block that is
                    // still all zeros is passed over, while blocks with content are parsed all the
                    // same.
                    if (!clean && std::all_of(block, block + blockSize, [](std::uint8_t b) { return b == 0; })) continue;
                    // Only file block 0 of an indexed directory holds the tree root, so the flag
                    // follows the logical number, not the place in the run.
                    const bool htreeRoot = task.inode.Has(inode_flag::kIndex) && run.logical + done + k == 0;
                    // A bad sum drops the block only under strictChecksums. Blocks without the
                    // tail, such as inner nodes of the hash tree, are not tested here.
                    if (sb_.metadataChecksums && HasDirChecksumTail(block, blockSize) &&
                        !DirBlockChecksumOk(sb_, block, blockSize, task.inode.number, task.inode.generation) &&
                        volume_.Options().strictChecksums) {
                        continue;
                    }
                    ProcessDirBlock(task, block, blockSize, htreeRoot, offset + k * blockSize);
                }
            }
        }
    }

    void ProcessDirBlock(const DirTask& task, const std::uint8_t* bytes, std::uint64_t length, bool htreeRoot,
                         std::uint64_t devicePosition) {
        DirParseOptions options;
        options.fileType = sb_.Incompat(feature::kIncompatFiletype) ? 1 : 0;
        options.maxInode = volume_.MaxInode();
        // Inline pieces differ in length from a block and get 4096, so that DecodeRecLen takes
        // their record lengths unchanged even on a volume with 64 KiB blocks.
        options.blockSize = length == sb_.BlockSize() ? sb_.BlockSize() : 4096;
        options.scanSlack = 1;
        options.skipSecondSlack = htreeRoot ? 1 : 0;
        std::vector<DirEntry> entries;
        (void)ParseDirBlock(bytes, length, options, entries);
        for (const DirEntry& e : entries) {
            if (PollStop()) return;
            if (e.name == "." || e.name == "..") continue;
            if (e.deleted || task.deleted) {
                ProcessDeletedEntry(task, e, devicePosition);
            } else {
                ProcessLiveEntry(task, e);
            }
        }
    }

    void ProcessLiveEntry(const DirTask& task, const DirEntry& e) {
        FsEntry entry;
        entry.id = e.inode;
        entry.parent = task.id;
        entry.name = platform::Utf8ToWide(e.name);
        DirTask child;
        if (volume_.ReadInode(e.inode, child.inode, &child.rawInode) && child.inode.mode != 0) {
            FillLiveEntry(entry, child.inode, volume_.ServedFileSize(child.inode, child.rawInode));
            seen_.Set(e.inode);
            // queued_ lets a directory in once, so an entry pointing back at an ancestor cannot
            // make the walk loop. The entry itself is still emitted for each name.
            if (child.inode.IsDirectory() && !queued_.Test(e.inode)) {
                queued_.Set(e.inode);
                child.id = e.inode;
                live_.push_back(std::move(child));
            }
        } else {
            // The name is kept though its inode gives nothing, and type byte 2 still tells a
            // directory. Marking the number seen stops the table scan from listing it again under
            // a made-up name.
            entry.isDirectory = e.fileType == 2 ? 1 : 0;
            seen_.Set(e.inode);
        }
        Emit(std::move(entry));
    }

    void ProcessDeletedEntry(const DirTask& task, const DirEntry& e, std::uint64_t devicePosition) {
        // The same old name can survive at several places in a directory; it is taken once per
        // parent, inode number and name, as in 12:57:a.txt. The name comes last so that a colon in
        // it cannot blur the fields.
        std::string key = std::to_string(task.id) + ":" + std::to_string(e.inode) + ":" + e.name;
        if (!dedupe_.insert(std::move(key)).second) return;
        FsEntry entry;
        entry.parent = task.id;
        entry.name = platform::Utf8ToWide(e.name);
        Inode inode;
        // The inode is used only while it still looks like the deleted file: no links, a deletion
        // time and a matching type. A number now held by a live file fails this, and the name is
        // listed without data.
        if (e.inode != 0 && e.inode <= volume_.MaxInode() && volume_.ReadInode(e.inode, inode, nullptr) &&
            inode.mode != 0 && inode.linksCount == 0 && inode.dtime != 0 && TypeMatches(e.fileType, inode)) {
            EmitDeletedInode(std::move(entry), e.inode, inode, nullptr);
            return;
        }
        // With no inode to go by, the entry's byte position on the device tells name-only entries
        // apart.
        entry.id = file_id::Make(file_id::kNameOnly, devicePosition + e.offset);
        entry.deleted = 1;
        entry.isDirectory = e.fileType == 2 ? 1 : 0;
        if (!entry.isDirectory) entry.hints = FsEntryHint::kNameOnly;
        Emit(std::move(entry));
    }

    // `resolved`, when given, is the LoadFile state the caller already has.
    void EmitDeletedInode(FsEntry entry, std::uint32_t number, const Inode& inode, FileState* resolved) {
        const FileId id = file_id::Make(file_id::kDeletedInode, number);
        FileState state;
        if (resolved != nullptr) {
            state = std::move(*resolved);
        } else {
            // The journal is fetched only when the inode's own mapping is gone, and before
            // LoadFile so that it is there for the lookup.
            if (MappingWiped(inode)) (void)volume_.EnsureJournal(&cancel_);
            state = volume_.LoadFile(id, &cancel_);
        }
        // If nothing was resolved, the inode as the caller read it still supplies times and type,
        // with size 0.
        if (!state.found) {
            state.inode = inode;
            state.dataSize = 0;
        }
        entry.id = id;
        entry.deleted = 1;
        FillEntryFromInode(entry, state.inode, state.dataSize);
        if (state.mayBeShort) entry.hints |= FsEntryHint::kMayBeShort;
        seen_.Set(number);
        const Inode& resolvedInode = state.inode;
        // A regular file without any blocks counts as lost when there is a sign it had data: a
        // size, the extents flag, or a journal, since ext3 and ext4 clear size and pointers on
        // deletion. An empty file without these signs stays an ordinary entry.
        const bool gone = state.found && resolvedInode.IsRegular() && !state.isInline && state.map.runs.empty() &&
                          (state.dataSize > 0 || resolvedInode.Has(inode_flag::kExtents) ||
                           sb_.Compat(feature::kCompatHasJournal));
        if (gone) {
            entry.hints |= FsEntryHint::kNameOnly;
            Emit(std::move(entry));
            return;
        }
        const bool directory = resolvedInode.IsDirectory();
        Emit(std::move(entry));
        if (!directory || queuedDeleted_.Test(number)) return;
        // Set before the checks below, so a directory reached by several names is judged and
        // queued once.
        queuedDeleted_.Set(number);
        if (!resolvedInode.Has(inode_flag::kInlineData) && (state.map.runs.empty() || FirstBlockReused(state.map))) {
            return;
        }
        DirTask task;
        task.id = id;
        task.deleted = true;
        task.inode = state.inode;
        task.rawInode = std::move(state.rawInode);
        task.mapReady = true;
        task.map = std::move(state.map);
        deletedQueue_.push_back(std::move(task));
    }

    // A deleted directory whose first block is in use again holds someone else's data now.
    bool FirstBlockReused(const BlockMap& map) {
        // Without a valid usage bitmap the block is taken as free and the directory is walked. Use
        // is counted in clusters: with a shift of 4, block 1000 lies in cluster 62.
        const auto used = volume_.UsedClusters();
        if (!used || !used->Valid() || map.runs.empty()) return false;
        return ExtVolume::CountUsed(*used, map.runs.front().physical >> sb_.ClusterShift(), 1) != 0;
    }

    void EmitOrphanDirectory(std::uint32_t number) {
        DirTask task;
        if (!volume_.ReadInode(number, task.inode, &task.rawInode) || !task.inode.IsDirectory()) return;
        FsEntry entry;
        entry.id = number;
        entry.parent = kNoFileId;
        entry.name = OrphanName(number);
        FillEntryFromInode(entry, task.inode, 0);
        seen_.Set(number);
        Emit(std::move(entry));
        if (queued_.Test(number)) return;
        queued_.Set(number);
        task.id = number;
        live_.push_back(std::move(task));
        // Drained at once, so that what is found below this directory is marked seen before the
        // caller looks at the next one.
        DrainDirectories();
    }

    // Candidates are gathered over all groups before any is emitted, because placing an orphan
    // directory needs the full set of them.
    struct DeepLists {
        std::vector<std::uint32_t> orphanDirectories;
        std::vector<std::uint32_t> orphanFiles;
        std::vector<std::uint32_t> deleted;
    };

    void ScanGroup(std::uint64_t g, DeepLists& lists) {
        if (!volume_.GroupValid(g)) return;
        const GroupDescriptor& gd = volume_.Group(g);
        const std::uint64_t perGroup = sb_.inodesPerGroup;
        std::uint64_t count = perGroup;
        // Only with group checksums are the uninitialised flag and the unused count relied on:
        // 8192 inodes with 8000 unused leave 192 to read. std::min keeps a too large count from
        // wrapping below zero.
        if (sb_.GroupChecksums()) {
            if (gd.flags & kGroupInodeUninit) return;
            count = perGroup - std::min<std::uint64_t>(perGroup, gd.itableUnused);
        }
        const std::uint64_t blockSize = sb_.BlockSize();
        const std::uint64_t deviceBytes = volume_.DeviceBlocks() * blockSize;
        const std::uint64_t tableOffset = gd.inodeTable * blockSize;
        // Limits the count to inodes that lie on the device; a table that starts past its end
        // gives 0.
        const std::uint64_t fit = tableOffset < deviceBytes ? (deviceBytes - tableOffset) / sb_.inodeSize : 0;
        count = std::min(count, fit);
        std::vector<std::uint8_t> bitmap(blockSize);
        const bool bitmapOk = volume_.ReadBlock(gd.inodeBitmap, bitmap.data());
        const std::uint64_t per = std::max<std::uint64_t>(1, kChunkBytes / sb_.inodeSize);
        std::vector<std::uint8_t> batch;
        for (std::uint64_t start = 0; start < count; start += per) {
            const std::uint64_t n = std::min(per, count - start);
            batch.assign(n * sb_.inodeSize, 0);
            if (!volume_.ReadBytes(tableOffset + start * sb_.inodeSize, batch.data(), batch.size())) continue;
            for (std::uint64_t i = 0; i < n; ++i) {
                if (PollStop()) return;
                const std::uint64_t index = start + i;
                // Numbers start at 1: index 5 of group 2 with 8192 per group is 16390.
                const std::uint64_t number = g * perGroup + index + 1;
                if (number > volume_.MaxInode()) return;
                // Reserved inodes below firstInode are passed over, except the root, which gets
                // here unseen when it could not be walked.
                if (seen_.Test(number) || (number < sb_.firstInode && number != kRootInode)) continue;
                const std::uint8_t* raw = batch.data() + i * sb_.inodeSize;
                Inode inode;
                if (!ParseInode(raw, sb_.inodeSize, sb_, static_cast<std::uint32_t>(number), inode) || inode.mode == 0) {
                    continue;
                }
                if (volume_.Options().strictChecksums &&
                    !InodeChecksumOk(raw, sb_.inodeSize, sb_, static_cast<std::uint32_t>(number))) {
                    continue;
                }
                const auto n32 = static_cast<std::uint32_t>(number);
                if (inode.linksCount > 0) {
                    // An unreadable bitmap counts every inode as in use, so live files are not
                    // dropped for it. Index 13 is bit 5 of byte 1.
                    const bool inUse = !bitmapOk || ((bitmap[index / 8] >> (index % 8)) & 1u) != 0;
                    if (inode.dtime == 0 && inUse) {
                        (inode.IsDirectory() ? lists.orphanDirectories : lists.orphanFiles).push_back(n32);
                    }
                } else if (inode.dtime != 0) {
                    // An inode with no links and no deletion time goes in none of the lists.
                    lists.deleted.push_back(n32);
                }
            }
        }
    }

    void ScanInodeTables() {
        DeepLists lists;
        const std::uint64_t groups = volume_.GroupCount();
        for (std::uint64_t g = 0; g < groups && !Stopped(); ++g) {
            // The scan of the tables takes the first half of what scale_ leaves: with 0.8, group
            // 50 of 100 reports 0.85.
            Report(scale_ + (1 - scale_) * 0.5 * static_cast<double>(g) / static_cast<double>(groups));
            ScanGroup(g, lists);
        }
        if (Stopped()) return;
        EmitOrphanDirectories(lists.orphanDirectories);
        for (std::uint32_t number : lists.orphanFiles) {
            if (Stopped()) return;
            if (seen_.Test(number)) continue;
            Inode inode;
            std::vector<std::uint8_t> raw;
            if (!volume_.ReadInode(number, inode, &raw)) continue;
            FsEntry entry;
            entry.id = number;
            entry.parent = kNoFileId;
            entry.name = OrphanName(number);
            FillLiveEntry(entry, inode, volume_.ServedFileSize(inode, raw));
            seen_.Set(number);
            Emit(std::move(entry));
        }
        EmitDeletedInodes(lists.deleted);
    }

    void EmitOrphanDirectories(const std::vector<std::uint32_t>& directories) {
        const std::unordered_set<std::uint32_t> orphans(directories.begin(), directories.end());
        for (std::uint32_t number : directories) {
            if (Stopped()) return;
            if (seen_.Test(number)) continue;
            const std::uint32_t parent = volume_.ParentOfDirectory(number);
            // A directory under another lost directory waits for it: walking the ancestor names it.
            if (parent == number || orphans.count(parent) == 0 || seen_.Test(parent)) EmitOrphanDirectory(number);
        }
        // What is left was not reached from the parent it waited for, or sits in a ring of
        // directories naming one another as parent.
        for (std::uint32_t number : directories) {
            if (Stopped()) return;
            if (!seen_.Test(number)) EmitOrphanDirectory(number);
        }
    }

    void EmitDeletedInodes(const std::vector<std::uint32_t>& deleted) {
        for (std::size_t k = 0; k < deleted.size(); ++k) {
            if (Stopped()) return;
            const std::uint32_t number = deleted[k];
            if (seen_.Test(number)) continue;
            Report(scale_ + (1 - scale_) * (0.5 + 0.5 * static_cast<double>(k) / static_cast<double>(deleted.size())));
            Inode inode;
            if (!volume_.ReadInode(number, inode, nullptr)) continue;
            if (!inode.Has(inode_flag::kInlineData) && !CarriesMapping(inode)) (void)volume_.EnsureJournal(&cancel_);
            FileState state = volume_.LoadFile(file_id::Make(file_id::kDeletedInode, number), &cancel_);
            // With neither a name nor data there is nothing to show, so the inode is dropped.
            if (!state.found || (!state.isInline && state.map.runs.empty())) continue;
            FsEntry entry;
            entry.parent = kNoFileId;
            entry.name = OrphanName(number);
            // The call moves the contents out of state. Draining right after it lets a deleted
            // directory name its children before their own numbers come up later in the list.
            EmitDeletedInode(std::move(entry), number, inode, &state);
            DrainDirectories();
        }
    }

    ExtVolume& volume_;
    const ExtSuperblock& sb_;
    IFsEntrySink& sink_;
    const core::CancelToken& cancel_;
    const FsProgressCallback& progress_;
    // Inodes already emitted, and a walked root; the table passes skip them.
    SparseBitmap seen_;
    SparseBitmap queued_;
    SparseBitmap queuedDeleted_;
    std::deque<DirTask> live_;
    std::deque<DirTask> deletedQueue_;
    std::unordered_set<std::string, Fnv1a> dedupe_;
    std::vector<FsEntry> batch_;
    std::uint64_t handedOver_ = 0;
    std::uint64_t directoriesDone_ = 0;
    std::uint64_t examined_ = 0;
    double scale_ = 1.0;
    std::chrono::steady_clock::time_point lastReport_;
};

}  // namespace

Result ExtVolume::Enumerate(IFsEntrySink& sink, const core::CancelToken& cancel, const FsProgressCallback& progress) {
    // One enumeration at a time per volume; each call gets a fresh walker and so its own bitmaps
    // and queues.
    std::lock_guard lock(enumerateMutex_);
    EnumWalker walker(*this, sink, cancel, progress);
    return walker.Run();
}

}  // namespace velmora::engine::fs::ext
