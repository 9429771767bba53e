/*
 * Opens an ext volume and serves reads of its inodes, block mappings and inline data. Open picks a
 * superblock, primary or backup, then loads the group descriptors, which fixes the inode tables
 * and the highest usable inode number; the inode readers depend on that state. Inode reads go
 * through a small cache of 64 KiB windows under its own mutex, while block reads go straight to
 * the device. A lost device is remembered in a flag that the loading steps check between reads.
 */
#include "engine/fs/ext/ext_volume.h"

#include <algorithm>

#include "engine/base/byte_view.h"
#include "engine/fs/ext/ext_dir_block.h"

namespace velmora::engine::fs::ext {

namespace {

// ReadInodeBytes finds a window by shifting an offset right by 16, so the size must stay 1 << 16.
constexpr std::uint64_t kWindowBytes = 0x10000;
constexpr std::size_t kMaxWindows = 32;  // 2 MiB, least recently used out first
constexpr std::uint64_t kMaxDescriptorTable = 0x4000000;
constexpr std::uint64_t kInlineCap = 0x100000;

bool AllZero(const std::vector<std::uint8_t>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

struct SuperblockRead {
    io::ReadResult read;
    bool clean = false;
};

SuperblockRead ReadRaw(io::BlockDevice& device, std::uint64_t offset, std::vector<std::uint8_t>& buffer) {
    SuperblockRead out;
    buffer.assign(kSuperblockBytes, 0);
    out.read = device.Read(offset, buffer.data(), buffer.size());
    // Running past the end of the data is accepted, a sector replaced by zeros is not: Open must
    // tell real zeros from bytes that could not be read.
    out.clean = out.read.zeroFilledSectors == 0 && (out.read.status == 0 || out.read.status == io::kStatusEndOfData);
    return out;
}

// Offsets where a backup superblock may lie: the copies the primary names, then the first
// backup of a default layout for each block size.
std::vector<std::pair<std::uint64_t, std::uint64_t>> BackupCandidates(const ExtSuperblock* primary) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;  // {offset, expected group}
    if (primary != nullptr) {
        for (std::uint64_t g : BackupGroups(*primary, 8)) {
            out.emplace_back((g * primary->blocksPerGroup + primary->firstDataBlock) * primary->BlockSize(), g);
        }
    }
    // For j = 0 this is block 8193 of 1 KiB, byte 8389632; for j = 2 it is block 32768 of 4 KiB,
    // byte 134217728. Only 1 KiB blocks add one, as their first group begins at block 1.
    for (unsigned j = 0; j <= 6; ++j) {
        out.emplace_back(((j == 0 ? 1ull : 0ull) + (0x2000ull << j)) * (0x400ull << j), 1);
    }
    return out;
}

// The copy must name the expected group, pass its checksum, and have a geometry that leads back to
// the very offset it was read from. A leftover of an earlier format with another layout fails that
// last test.
bool TakeBackup(const ExtSuperblock& sb, std::uint64_t offset, std::uint64_t expectedGroup) {
    return sb.blockGroupNumber == expectedGroup && sb.superblockChecksumOk &&
           offset == (std::uint64_t{sb.blockGroupNumber} * sb.blocksPerGroup + sb.firstDataBlock) * sb.BlockSize();
}

}  // namespace

ExtVolume::ExtVolume(std::shared_ptr<io::BlockDevice> device, const ExtOptions& options, ExtSuperblock sb)
    : device_(std::move(device)), options_(options), sb_(std::move(sb)) {
    // Whole blocks present on the device, which can be fewer than sb_.blocksCount on a truncated
    // image.
    deviceBlocks_ = device_->Size() / sb_.BlockSize();
}

ExtVolume::~ExtVolume() = default;

// Returns null with the reason in `result` on failure. A valid primary whose checksum matches wins
// at once; otherwise backups are tried if the options allow it, and a primary with a bad checksum
// is the last resort unless strictChecksums is set. The feature and size limits then apply to
// whichever copy was chosen.
std::unique_ptr<ExtVolume> ExtVolume::Open(std::shared_ptr<io::BlockDevice> device, const ExtOptions& options,
                                           Result& result) {
    result = Result::Ok();
    if (!device) {
        result = Result::Error(ErrorCode::internal);
        return nullptr;
    }
    std::vector<std::uint8_t> buffer;
    const SuperblockRead primaryRead = ReadRaw(*device, kSuperblockOffset, buffer);
    if (io::IsDeviceLostError(primaryRead.read.status)) {
        result = Result::Error(ErrorCode::device_removed, primaryRead.read.status);
        return nullptr;
    }
    ExtSuperblock primary;
    const std::uint8_t primaryState = ParseSuperblock(buffer.data(), buffer.size(), primary);
    // Taken now because the backup loop reuses the buffer.
    const bool primaryAllZero = AllZero(buffer);

    ExtSuperblock chosen;
    bool haveChosen = false;
    bool fromBackup = false;
    if (primaryState == kSuperblockValid && primary.superblockChecksumOk) {
        chosen = primary;
        haveChosen = true;
    } else if (options.searchBackups) {
        // Bytes without the magic at the superblock's place are another format's, not a wiped ext
        // superblock: do not go looking for ext backups inside some other file system. Bytes
        // that could not be read say nothing either way, so then the backups are searched.
        if (primaryState == kNoSuperblock && !primaryAllZero && primaryRead.clean) {
            result = Result::Error(ErrorCode::unsupported);
            return nullptr;
        }
        const auto candidates = BackupCandidates(primaryState == kSuperblockValid ? &primary : nullptr);
        for (const auto& [offset, group] : candidates) {
            // The size test comes first so that the subtraction cannot wrap on a tiny device.
            if (device->Size() < kSuperblockBytes || offset > device->Size() - kSuperblockBytes) continue;
            const SuperblockRead read = ReadRaw(*device, offset, buffer);
            if (io::IsDeviceLostError(read.read.status)) {
                result = Result::Error(ErrorCode::device_removed, read.read.status);
                return nullptr;
            }
            ExtSuperblock backup;
            if (!read.clean || ParseSuperblock(buffer.data(), buffer.size(), backup) != kSuperblockValid) continue;
            if (!TakeBackup(backup, offset, group)) continue;
            chosen = std::move(backup);
            haveChosen = fromBackup = true;
            break;
        }
    }
    if (!haveChosen) {
        if (primaryState == kSuperblockValid && !options.strictChecksums) {
            chosen = primary;
        } else if (primaryState != kNoSuperblock) {
            result = Result::Error(ErrorCode::corrupt);
            return nullptr;
        } else {
            // Not recognised: another kind may still open this volume, even after a failed read.
            result = Result::Error(ErrorCode::unsupported);
            return nullptr;
        }
    }
    if (chosen.Incompat(feature::kIncompatRefused) ||
        ((chosen.incompatFeatures & ~feature::kIncompatKnown) != 0 && !options.allowUnknownFeatures)) {
        result = Result::Error(ErrorCode::unsupported);
        return nullptr;
    }
    if (chosen.GroupCount() * chosen.descSize > kMaxDescriptorTable) {
        result = Result::Error(ErrorCode::too_large);
        return nullptr;
    }
    // Both values are taken before `chosen` is moved into the volume. The block tells
    // DescriptorBlock which superblock to start from, and sourceGroup keeps a repair from going
    // back to the same copy.
    const std::uint64_t superblockBlock =
        fromBackup ? std::uint64_t{chosen.blockGroupNumber} * chosen.blocksPerGroup + chosen.firstDataBlock
                   : chosen.PrimarySuperblockBlock();
    const std::uint16_t sourceGroup = fromBackup ? chosen.blockGroupNumber : 0;
    std::unique_ptr<ExtVolume> volume(new ExtVolume(std::move(device), options, std::move(chosen)));
    result = volume->LoadGroupDescriptors(superblockBlock, sourceGroup);
    if (!result.ok()) return nullptr;
    return volume;
}

Result ExtVolume::LoadGroupDescriptors(std::uint64_t superblockBlock, std::uint16_t sourceGroup) {
    const std::uint64_t perGroup = sb_.blocksPerGroup;
    // Groups that can start on the device. With 100000 device blocks, 32768 per group and first
    // block 0 this is 3 + 1 = 4, so a truncated image loads no more than 4 even if the superblock
    // claims more.
    const std::uint64_t deviceGroups =
        deviceBlocks_ > sb_.firstDataBlock ? (deviceBlocks_ - sb_.firstDataBlock) / perGroup + 1 : 1;
    const std::uint64_t count = std::min(deviceGroups, sb_.GroupCount());
    if (count * 66 > kMaxDescriptorTable) return Result::Error(ErrorCode::too_large);
    groups_.assign(count, GroupDescriptor{});
    groupValid_.assign(count, 0);
    std::vector<std::uint8_t> failed(count, 0);

    const std::uint64_t perBlock = DescriptorsPerBlock(sb_);
    const std::uint64_t blockSize = sb_.BlockSize();
    std::vector<std::uint8_t> block(blockSize);
    bool readFailed = false;
    for (std::uint64_t i = 0; i * perBlock < count; ++i) {
        const std::uint64_t where = DescriptorBlock(sb_, superblockBlock, i);
        const bool read = where < sb_.blocksCount && ReadBlock(where, block.data());
        // A block number outside the volume is damage in the contents, so it does not count as a
        // failed read. The difference picks the error code at the end.
        readFailed = readFailed || (where < sb_.blocksCount && !read);
        if (DeviceLost()) return Result::Error(ErrorCode::device_removed, 0);
        for (std::uint64_t k = 0; k < perBlock && i * perBlock + k < count; ++k) {
            const std::uint64_t g = i * perBlock + k;
            const std::uint8_t* bytes = block.data() + k * sb_.descSize;
            groups_[g] = ParseGroupDescriptor(bytes, sb_.descSize, sb_);
            const bool sumOk = !sb_.GroupChecksums() ||
                               GroupDescriptorChecksum(sb_, static_cast<std::uint32_t>(g), bytes, sb_.descSize) ==
                                   groups_[g].checksum;
            // Kept apart from groupValid_: without strictChecksums the group can stay usable, yet
            // RepairFromBackup still looks for a copy that matches its checksum.
            if (read && !sumOk) failed[g] = 1;
            groupValid_[g] = read && DescriptorInRange(groups_[g], sb_) && groups_[g].inodeTable < deviceBlocks_ &&
                                     (sumOk || !options_.strictChecksums)
                                 ? 1
                                 : 0;
        }
    }
    RepairFromBackup(sourceGroup, failed);
    if (DeviceLost()) return Result::Error(ErrorCode::device_removed, 0);

    const std::uint64_t tableBlocks = sb_.InodeTableBlocks();
    for (std::uint64_t g = 0; g < count; ++g) {
        if (!groupValid_[g]) continue;
        // Half-open block ranges, sorted below for the binary search in InodeTableHolds.
        inodeTables_.emplace_back(groups_[g].inodeTable, groups_[g].inodeTable + tableBlocks);
    }
    std::sort(inodeTables_.begin(), inodeTables_.end());
    const std::uint64_t inodeBytes = std::max<std::uint64_t>(sb_.inodeSize, 128);
    // The smallest of what the superblock claims, what the loaded groups can hold and what could
    // physically fit on the device.
    maxInode_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        {sb_.inodesCount, count * sb_.inodesPerGroup, device_->Size() / inodeBytes, 0xFFFFFFFFull}));
    // A recognised volume whose descriptor table could not be read failed on the device, not on
    // its contents: read_error tells the kind chain to stop here instead of trying other kinds.
    if (inodeTables_.empty()) return Result::Error(readFailed ? ErrorCode::read_error : ErrorCode::corrupt);
    return Result::Ok();
}

void ExtVolume::RepairFromBackup(std::uint16_t sourceGroup, std::vector<std::uint8_t>& failed) {
    // With META_BG the descriptors are not one table repeated after each superblock copy, so the
    // walk below does not apply.
    if (sb_.Incompat(feature::kIncompatMetaBg)) return;
    bool needed = false;
    for (std::uint64_t g = 0; g < groups_.size(); ++g) needed = needed || !groupValid_[g] || failed[g];
    if (!needed) return;
    std::uint64_t backup = 0;
    // Picks the lowest backup group that is not the one the current descriptors came from;
    // rereading that one would bring nothing new.
    for (std::uint64_t candidate : BackupGroups(sb_, 4)) {
        if (candidate != sourceGroup) {
            backup = candidate;
            break;
        }
    }
    if (backup == 0) return;
    const std::uint64_t backupFirst = backup * sb_.blocksPerGroup + sb_.firstDataBlock;
    const std::uint64_t perBlock = DescriptorsPerBlock(sb_);
    std::vector<std::uint8_t> block(sb_.BlockSize());
    // Neighbouring groups share a descriptor block, so the last one tried is remembered, whether
    // it could be read or not. The all-ones start value stands for none yet.
    std::uint64_t loaded = ~std::uint64_t{0};
    bool loadedOk = false;
    for (std::uint64_t g = 0; g < groups_.size() && !DeviceLost(); ++g) {
        if (groupValid_[g] && !failed[g]) continue;
        const std::uint64_t where = DescriptorBlock(sb_, backupFirst, g / perBlock);
        if (where != loaded) {
            loaded = where;
            loadedOk = where < sb_.blocksCount && ReadBlock(where, block.data());
        }
        if (!loadedOk) continue;
        const std::uint8_t* bytes = block.data() + (g % perBlock) * sb_.descSize;
        const GroupDescriptor copy = ParseGroupDescriptor(bytes, sb_.descSize, sb_);
        const bool sumOk = !sb_.GroupChecksums() ||
                           GroupDescriptorChecksum(sb_, static_cast<std::uint32_t>(g), bytes, sb_.descSize) == copy.checksum;
        // Stricter than the first load: the checksum must match even without strictChecksums. A
        // group whose backup copy fails keeps the state it had.
        if (sumOk && DescriptorInRange(copy, sb_) && copy.inodeTable < deviceBlocks_) {
            groups_[g] = copy;
            groupValid_[g] = 1;
            failed[g] = 0;
        }
    }
}

bool ExtVolume::ReadBytes(std::uint64_t offset, void* buffer, std::uint64_t length) {
    const io::ReadResult r = device_->Read(offset, buffer, length);
    // A later successful read does not reset the flag, so callers can test it after several reads.
    if (io::IsDeviceLostError(r.status)) deviceLost_.store(1);
    return r.zeroFilledSectors == 0 && (r.status == 0 || r.status == io::kStatusEndOfData);
}

bool ExtVolume::ReadBlock(std::uint64_t block, std::uint8_t* buffer) {
    const std::uint64_t blockSize = sb_.BlockSize();
    if (block >= sb_.blocksCount) {
        // Zeroed so that a caller reusing its buffer cannot take an earlier block's bytes for this
        // one.
        std::fill(buffer, buffer + blockSize, 0);
        return false;
    }
    return ReadBytes(block * blockSize, buffer, blockSize);
}

std::uint64_t ExtVolume::InodeOffset(std::uint32_t number) const {
    // An offset of 0 stands for no location; FindJournalCopy relies on it.
    if (number == 0 || number > maxInode_) return 0;
    const std::uint64_t g = (number - 1) / sb_.inodesPerGroup;
    if (!GroupValid(g)) return 0;
    // Inode numbers start at 1: with 8192 per group, number 8193 is index 0 of group 1, and with
    // 256-byte inodes number 12 lies 11 * 256 = 2816 bytes into its table.
    const std::uint64_t index = (number - 1) % sb_.inodesPerGroup;
    return groups_[g].inodeTable * sb_.BlockSize() + index * sb_.inodeSize;
}

bool ExtVolume::ReadInodeBytes(std::uint64_t offset, std::uint8_t* out, std::uint64_t length) {
    const std::uint64_t window = offset >> 16;
    // A range that crosses a window edge bypasses the cache. `length` must be at least 1, or the
    // computed end falls before the offset.
    if (window != (offset + length - 1) >> 16) return ReadBytes(offset, out, length);
    {
        // Held through the read and the copy, since another thread could otherwise evict the
        // window and reuse its memory during the copy.
        std::lock_guard lock(windowMutex_);
        auto it = std::find_if(windows_.begin(), windows_.end(), [window](const auto& w) { return w.first == window; });
        if (it == windows_.end()) {
            // The least recently used window's memory takes the new one: memory new to the process
            // costs far more to touch than memory used before, and a listing reads every window.
            std::unique_ptr<std::uint8_t[]> bytes;
            if (windows_.size() >= kMaxWindows) {
                bytes = std::move(windows_.front().second);
                windows_.erase(windows_.begin());
            } else {
                // The extra byte past the data records whether the whole window was read.
                bytes.reset(new std::uint8_t[kWindowBytes + 1]);
            }
            // Not zeroed first: the read writes every byte, zeros for what it could not read.
            bytes[kWindowBytes] = ReadBytes(window << 16, bytes.get(), kWindowBytes) ? 1 : 0;
            windows_.emplace_back(window, std::move(bytes));
            it = windows_.end() - 1;
        } else if (it + 1 != windows_.end()) {
            // Moves the hit to the back, so windows_ stays ordered from least to most recently
            // used and eviction can take the front.
            std::rotate(it, it + 1, windows_.end());
            it = windows_.end() - 1;
        }
        const std::uint8_t* bytes = it->second.get();
        // A window that was not read in full is not served from. The direct read after the lock
        // tries just the bytes asked for, so one bad sector does not hide the other inodes of the
        // same 64 KiB.
        if (bytes[kWindowBytes]) {
            std::copy_n(bytes + (offset & (kWindowBytes - 1)), length, out);
            return true;
        }
    }
    return ReadBytes(offset, out, length);
}

// `raw`, when given, receives the on-disk inode bytes, the form in which ReadInlineData takes
// them. Success does not mean the inode is in use: one with mode 0 also returns true, so callers
// such as EnsureJournal test the mode.
bool ExtVolume::ReadInode(std::uint32_t number, Inode& out, std::vector<std::uint8_t>* raw) {
    out = Inode{};
    if (number == 0 || number > maxInode_) return false;
    const std::uint64_t g = (number - 1) / sb_.inodesPerGroup;
    if (!GroupValid(g)) return false;
    const std::uint64_t index = (number - 1) % sb_.inodesPerGroup;
    std::vector<std::uint8_t> local;
    std::vector<std::uint8_t>& bytes = raw != nullptr ? *raw : local;
    bytes.assign(sb_.inodeSize, 0);
    const GroupDescriptor& gd = groups_[g];
    // With group checksums, inodes marked uninitialised are taken as zeros and stale disk contents
    // are not read. With 8192 per group and 8000 unused, that covers index 192 onwards; the min
    // stops an oversized itableUnused from wrapping the subtraction.
    const bool unused = sb_.GroupChecksums() &&
                        ((gd.flags & kGroupInodeUninit) ||
                         index >= sb_.inodesPerGroup - std::min<std::uint64_t>(sb_.inodesPerGroup, gd.itableUnused));
    if (!unused) {
        const std::uint64_t offset = gd.inodeTable * sb_.BlockSize() + index * sb_.inodeSize;
        if (!ReadInodeBytes(offset, bytes.data(), bytes.size())) return false;
    }
    if (!ParseInode(bytes.data(), bytes.size(), sb_, number, out)) return false;
    // Inodes with mode 0 are exempt, so the strict check applies to those in use.
    if (out.mode != 0 && sb_.metadataChecksums && options_.strictChecksums &&
        !InodeChecksumOk(bytes.data(), bytes.size(), sb_, number)) {
        return false;
    }
    return true;
}

BlockMap ExtVolume::MapData(const Inode& inode, std::uint64_t maxBytes, bool readBelowInode) {
    const std::uint64_t blockSize = sb_.BlockSize();
    const std::uint64_t bytes = std::min(maxBytes, inode.size);
    BlockMapLimits limits;
    // Rounded up without an addition that could overflow: 10000 bytes at 4 KiB give 2 + 1 = 3
    // blocks.
    limits.logicalBlocks = bytes / blockSize + (bytes % blockSize != 0 ? 1 : 0);
    // Block numbers in a damaged mapping can repeat or form a loop, so metadata reads are bounded
    // by the volume, the device and a fixed cap.
    limits.maxMetadataReads = std::min<std::uint64_t>({sb_.blocksCount, deviceBlocks_, 0x100000}) + 8;
    limits.deviceBlocks = deviceBlocks_;
    limits.maxRuns = 0x100000;
    limits.readBelowInode = readBelowInode;
    return BuildBlockMap(sb_, inode, [this](std::uint64_t block, std::uint8_t* buffer) { return ReadBlock(block, buffer); },
                         limits);
}

// The first 60 bytes come from i_block and the rest from the "data" attribute: size 100 takes 60 +
// 40. The result is true even when the attribute is not found or is short, so `out` can be smaller
// than the inode's size.
bool ExtVolume::ReadInlineData(const Inode& inode, const std::vector<std::uint8_t>& rawInode,
                               std::vector<std::uint8_t>& out) {
    static const std::string kData = "data";
    const std::uint64_t cap = std::min(inode.size, kInlineCap);
    out.assign(inode.block.begin(), inode.block.begin() + std::min<std::uint64_t>(cap, kInodeBlockBytes));
    if (cap <= kInodeBlockBytes) return true;
    std::vector<std::uint8_t> value;
    bool found = FindInodeXattr(rawInode, kData, value);
    // The external attribute block is searched only after the inode's own space. The range test
    // also excludes 0, which means no such block.
    if (!found && inode.fileAcl > sb_.firstDataBlock && inode.fileAcl < sb_.blocksCount) {
        std::vector<std::uint8_t> block(sb_.BlockSize());
        if (ReadBlock(inode.fileAcl, block.data()) && block.size() > 31 &&
            ByteView(block.data(), block.size()).LoadU32Le(0) == 0xEA020000) {
            found = FindXattr(block.data(), block.size(), 32, 0, kData, value);
        }
    }
    if (found) {
        const std::uint64_t take = std::min<std::uint64_t>(value.size(), cap - kInodeBlockBytes);
        out.insert(out.end(), value.begin(), value.begin() + take);
    }
    return true;
}

std::uint32_t ExtVolume::ParentOfDirectory(std::uint32_t directory) {
    Inode inode;
    if (!ReadInode(directory, inode, nullptr)) return 0;
    // An inline directory stores no ".." entry; its first four bytes are the parent's inode
    // number.
    if (inode.Has(inode_flag::kInlineData)) return ByteView(inode.block.data(), 4).LoadU32Le(0);
    // Mapping one block is enough, because ".." lies in a directory's first block.
    const BlockMap map = MapData(inode, sb_.BlockSize());
    if (map.runs.empty() || map.runs.front().logical != 0) return 0;
    std::vector<std::uint8_t> block(sb_.BlockSize());
    if (!ReadBlock(map.runs.front().physical, block.data())) return 0;
    DirParseOptions options;
    options.fileType = sb_.Incompat(feature::kIncompatFiletype) ? 1 : 0;
    options.blockSize = sb_.BlockSize();
    std::vector<DirEntry> entries;
    (void)ParseDirBlock(block.data(), block.size(), options, entries);
    for (const DirEntry& e : entries) {
        if (!e.deleted && e.name == "..") return e.inode;
    }
    return 0;
}

FsKind ExtVolume::Kind() const {
    // Tested before the journal bit, because an ext4 volume normally has a journal as well. The
    // masks take in extents, 64-bit and inline data among the incompatible bits, and bigalloc and
    // metadata checksums among the read-only ones.
    if ((sb_.roCompatFeatures & 0x678) != 0 || (sb_.incompatFeatures & 0x83C0) != 0) return kFsExt4;
    if (sb_.Compat(feature::kCompatHasJournal)) return kFsExt3;
    return kFsExt2;
}

FsInfo ExtVolume::Info() const {
    FsInfo info;
    info.kind = Kind();
    const std::uint64_t blockSize = sb_.BlockSize();
    const std::uint32_t cs = sb_.ClusterShift();
    info.totalBytes = blockSize * sb_.blocksCount;
    info.clusterSize = static_cast<std::uint32_t>(blockSize << cs);
    // Rounded up: 100 blocks at shift 4 are (100 + 15) >> 4 = 7 clusters.
    info.clusterCount = (sb_.blocksCount + (std::uint64_t{1} << cs) - 1) >> cs;
    info.clusterZeroOffset = 0;
    info.label = sb_.label;
    // Takes the first eight UUID bytes as a little-endian number, with uuid[0] lowest.
    for (int i = 7; i >= 0; --i) info.serial = (info.serial << 8) | sb_.uuid[i];
    std::shared_ptr<PagedClusterMap> map;
    {
        // Only the pointer is copied under the mutex; the copy keeps the map alive while it is
        // counted afterwards.
        std::lock_guard lock(usedMapMutex_);
        map = usedMap_;
    }
    std::uint64_t free = 0;
    if (map && map->Valid() && map->FreeClusters(free)) {
        // Counted over the map, which ends with the device on a truncated image.
        const auto counts = map->GetCounts();
        const std::uint64_t mapped = map->TotalClusters();
        info.freeBytes = (mapped - std::min(counts.usedTotal, mapped)) * info.clusterSize;
    } else {
        // The superblock's free count is only a claim, so it is capped by the volume's and the
        // device's size.
        info.freeBytes = blockSize * std::min({sb_.freeBlocks, sb_.blocksCount, deviceBlocks_});
    }
    return info;
}

std::unique_ptr<IFileSystem> OpenExtFileSystem(std::shared_ptr<io::BlockDevice> device, Result& result) {
    return ExtVolume::Open(std::move(device), ExtOptions{}, result);
}

}  // namespace velmora::engine::fs::ext
