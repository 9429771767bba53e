// FileId resolution and the data side of the reader: Open, Extents and Assess, with the journal
// fallback for deleted inodes whose mapping was wiped.
#include <algorithm>
#include <bit>

#include "engine/fs/ext/ext_volume.h"
#include "engine/fs/extent_list.h"
#include "engine/recover/byte_source.h"
#include "engine/recover/extent_source.h"

namespace velmora::engine::fs::ext {

namespace {

constexpr std::uint64_t kFileDataDirectoryCap = 0x4000000;  // directories are served up to 64 MiB

// Deleted data of size 0 on ext4 or a journalled volume is what a delete leaves, not an empty file.
bool EmptyMeansGone(const ExtSuperblock& sb, const Inode& inode) {
    return inode.Has(inode_flag::kExtents) || sb.Compat(feature::kCompatHasJournal);
}

// Where the last mapped block of a file ends, in bytes.
std::uint64_t MappedEnd(const BlockMap& map, std::uint64_t blockSize) {
    if (map.runs.empty()) return 0;
    const std::uint64_t max = ~std::uint64_t{0};
    const BlockRun& last = map.runs.back();
    if (last.count > max - last.logical) return max;
    const std::uint64_t blocks = last.logical + last.count;
    return blocks > max / blockSize ? max : blocks * blockSize;
}

// The bytes of a file of `size` whose blocks are `map` on a volume of `volumeBytes`. Past its
// blocks a file reads as zeros: a size within the volume is served as it stands (a file may end
// in a hole), but one beyond the whole volume that no block reaches (one damaged byte of its upper
// half claims gigabytes) would have gigabytes of zeros written, so it ends with the last block.
// Where blocks lie past the volume's end the file is sparse and its size may be right: it is cut
// there all the same, and said to be perhaps short.
ServedSize HeldSize(std::uint64_t size, const BlockMap& map, std::uint64_t volumeBytes, std::uint64_t blockSize) {
    if (size <= volumeBytes) return {size, false, false, false};
    const std::uint64_t end = MappedEnd(map, blockSize);
    if (end >= size) return {size, false, false, false};
    return end > volumeBytes ? ServedSize{end, false, true, false} : ServedSize{end, true, false, false};
}

// Whether any of the first `bytes` of a file mapped as `map` are blocks the map lost.
bool LosesBytes(const BlockMap& map, std::uint64_t bytes, std::uint32_t blockSize) {
    return !map.missing.empty() && MissingBytes(RunsToExtents(map, bytes, blockSize), bytes) != 0;
}

std::uint64_t VolumeBytes(const ExtSuperblock& sb) {
    const std::uint64_t blockSize = sb.BlockSize();
    const std::uint64_t max = ~std::uint64_t{0};
    return sb.blocksCount > max / blockSize ? max : sb.blocksCount * blockSize;
}

}  // namespace

ServedSize ExtVolume::ServedFileSize(const Inode& inode, const std::vector<std::uint8_t>& rawInode) {
    const std::uint64_t volumeBytes = VolumeBytes(sb_);
    if (inode.IsDirectory() || (!inode.IsRegular() && !inode.IsSymlink())) return {inode.size, false, false, false};
    if (inode.Has(inode_flag::kInlineData)) {
        // Beyond the inode's own 60 bytes the data lies in an attribute; a file it cannot fill
        // gives what it holds.
        if (inode.size <= kInodeBlockBytes) return {inode.size, false, false, false};
        std::vector<std::uint8_t> data;
        (void)ReadInlineData(inode, rawInode, data);
        const std::uint64_t bytes = std::min<std::uint64_t>({inode.size, volumeBytes, data.size()});
        return {bytes, bytes < inode.size, false, false};
    }
    if (inode.IsFastSymlink()) return {inode.size, false, false, false};
    const bool beyond = inode.size > volumeBytes;
    const BlockMap map = MapData(inode, ~std::uint64_t{0}, beyond || inode.Has(inode_flag::kExtents));
    ServedSize served = beyond ? HeldSize(inode.size, map, volumeBytes, sb_.BlockSize())
                               : ServedSize{inode.size, false, false, false};
    served.missing = LosesBytes(map, served.bytes, sb_.BlockSize());
    return served;
}

void ExtVolume::MapState(FileState& state) {
    state.map = BlockMap{};
    state.isInline = false;
    state.inlineData.clear();
    state.sizeHeld = false;
    state.mayBeShort = false;
    const Inode& inode = state.inode;
    state.dataSize = inode.IsDirectory() ? std::min(inode.size, kFileDataDirectoryCap) : inode.size;
    if (!inode.IsDirectory() && !inode.IsRegular() && !inode.IsSymlink()) {
        state.dataSize = 0;
        return;
    }
    if (!inode.IsDirectory()) {
        state.dataSize = std::min(inode.size, VolumeBytes(sb_));
        state.sizeHeld = state.dataSize < inode.size;
    }
    if (inode.Has(inode_flag::kInlineData)) {
        state.isInline = ReadInlineData(inode, state.rawInode, state.inlineData);
        state.dataSize = std::min<std::uint64_t>(state.dataSize, state.inlineData.size());
        return;
    }
    if (inode.IsFastSymlink()) {
        state.isInline = true;
        state.inlineData.assign(inode.block.begin(), inode.block.begin() + inode.size);
        return;
    }
    state.map = MapData(inode, inode.IsDirectory() ? kFileDataDirectoryCap : ~std::uint64_t{0});
    if (state.sizeHeld) {
        const ServedSize served = HeldSize(inode.size, state.map, VolumeBytes(sb_), sb_.BlockSize());
        state.dataSize = served.bytes;
        state.sizeHeld = served.held;
        state.mayBeShort = served.mayBeShort;
    }
}

FileState ExtVolume::LoadFile(FileId id, const core::CancelToken* cancel) {
    FileState state;
    const std::uint64_t kind = file_id::KindOf(id);
    const std::uint64_t number = file_id::LowOf(id);
    if ((kind != file_id::kLive && kind != file_id::kDeletedInode) || number == 0 || number > 0xFFFFFFFFull) {
        return state;
    }
    if (!ReadInode(static_cast<std::uint32_t>(number), state.inode, &state.rawInode) || state.inode.mode == 0) {
        state.inode = Inode{};
        return state;
    }
    state.found = true;
    state.deleted = kind == file_id::kDeletedInode;
    MapState(state);
    if (state.deleted && !state.isInline && state.map.runs.empty() && MappingWiped(state.inode)) {
        UseJournalCopy(state, cancel);
    }
    return state;
}

void ExtVolume::UseJournalCopy(FileState& state, const core::CancelToken* cancel) {
    if (!EnsureJournal(cancel)) return;
    std::vector<std::uint8_t> bytes;
    {
        std::lock_guard lock(journalMutex_);
        auto it = inodeCopies_.find(state.inode.number);
        if (it == inodeCopies_.end()) {
            it = inodeCopies_.emplace(state.inode.number, std::vector<std::uint8_t>{}).first;
            std::vector<std::uint8_t> found;
            if (FindJournalCopy(state.inode, found)) it->second = std::move(found);
        }
        bytes = it->second;
    }
    Inode copy;
    if (bytes.empty() || !ParseInode(bytes.data(), bytes.size(), sb_, state.inode.number, copy)) return;
    state.inode = copy;
    state.rawInode = std::move(bytes);
    MapState(state);
}

std::unique_ptr<recover::ByteSource> ExtVolume::Open(FileId id) {
    try {
        FileState state = LoadFile(id, nullptr);
        if (!state.found) return nullptr;
        const Inode& inode = state.inode;
        if (inode.IsDirectory()) return nullptr;
        if (inode.IsRegular() && inode.Has(inode_flag::kEncrypt)) return nullptr;
        if (!inode.IsRegular() && !inode.IsSymlink()) return recover::MakeMemorySource({});
        if (state.isInline) {
            state.inlineData.resize(state.dataSize, 0);
            return recover::MakeMemorySource(std::move(state.inlineData));
        }
        if (state.dataSize > 0) {
            if (state.deleted && state.map.runs.empty()) return nullptr;
            return recover::MakeExtentSource(device_, RunsToExtents(state.map, state.dataSize, sb_.BlockSize()),
                                             state.dataSize);
        }
        if (state.deleted && EmptyMeansGone(sb_, inode)) return nullptr;
        return recover::MakeMemorySource({});
    } catch (...) {
        return nullptr;
    }
}

std::vector<FileExtent> ExtVolume::Extents(FileId id) {
    try {
        const FileState state = LoadFile(id, nullptr);
        if (!state.found || state.isInline) return {};
        return RunsToExtents(state.map, state.dataSize, sb_.BlockSize());
    } catch (...) {
        return {};
    }
}

std::uint64_t ExtVolume::CountUsed(PagedClusterMap& map, std::uint64_t first, std::uint64_t count) {
    const std::uint64_t total = map.TotalClusters();
    if (first >= total) return 0;
    const std::uint64_t end = first + std::min(count, total - first);
    const std::uint64_t perPage = map.ClustersPerPage();
    std::uint64_t used = 0;
    for (std::uint64_t c = first; c < end;) {
        const std::uint64_t page = c / perPage;
        const std::uint64_t pageStart = page * perPage;
        const std::uint64_t stop = std::min(end, pageStart + perPage);
        const PagedClusterMap::PageState state = map.PageBits(page);
        if (!state.bits) {
            if (state.used != 0) used += stop - c;  // a uniform page: all used or all free
        } else {
            const auto& words = *state.bits;
            for (std::uint64_t k = c - pageStart; k < stop - pageStart;) {
                const std::uint64_t word = k / 64;
                const std::uint64_t bit = k % 64;
                const std::uint64_t take = std::min<std::uint64_t>(64 - bit, stop - pageStart - k);
                std::uint64_t w = word < words.size() ? words[word] >> bit : 0;
                if (take < 64) w &= (std::uint64_t{1} << take) - 1;
                used += static_cast<std::uint64_t>(std::popcount(w));
                k += take;
            }
        }
        c = stop;
    }
    return used;
}

Recoverability ExtVolume::Assess(FileId id) {
    try {
        const std::uint64_t kind = file_id::KindOf(id);
        if (kind == file_id::kLive) {
            // Judged as the walk judges it while listing.
            Inode inode;
            std::vector<std::uint8_t> raw;
            const std::uint64_t number = file_id::LowOf(id);
            const bool whole = number == 0 || number > 0xFFFFFFFFull ||
                               !ReadInode(static_cast<std::uint32_t>(number), inode, &raw) ||
                               ServedFileSize(inode, raw).Whole();
            return whole ? Recoverability::Recoverable : Recoverability::Partial;
        }
        if (kind != file_id::kDeletedInode) return Recoverability::Overwritten;
        const FileState state = LoadFile(id, nullptr);
        if (!state.found) return Recoverability::Unknown;
        const Recoverability verdict = DeletedVerdict(state);
        return state.sizeHeld && verdict == Recoverability::Recoverable ? Recoverability::Partial : verdict;
    } catch (...) {
        return Recoverability::Unknown;
    }
}

Recoverability ExtVolume::DeletedVerdict(const FileState& state) {
    if (state.inode.IsDirectory() || state.isInline) return Recoverability::Recoverable;
    if (state.dataSize == 0) {
        return EmptyMeansGone(sb_, state.inode) ? Recoverability::Overwritten : Recoverability::Recoverable;
    }
    if (state.map.runs.empty()) return Recoverability::Overwritten;
    const std::shared_ptr<PagedClusterMap> map = UsedClusters();
    if (!map) return Recoverability::Unknown;
    const std::uint32_t cs = sb_.ClusterShift();
    std::uint64_t total = 0;
    std::uint64_t used = 0;
    for (const BlockRun& run : state.map.runs) {
        const std::uint64_t first = run.physical >> cs;
        const std::uint64_t clusters = ((run.physical + run.count - 1) >> cs) - first + 1;
        total += clusters;
        if (map->Valid()) used += CountUsed(*map, first, clusters);
    }
    if (used > 0) return used >= total ? Recoverability::Overwritten : Recoverability::Partial;
    return state.map.complete ? Recoverability::Recoverable : Recoverability::Partial;
}

}  // namespace velmora::engine::fs::ext
