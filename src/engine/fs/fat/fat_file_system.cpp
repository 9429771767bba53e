/*
 * Opens a FAT volume and answers for its label, size and free clusters. Open tries the sector at
 * offset 0, then likely backup places, and passes the accepted parameters to the constructor;
 * Initialise then fills the label and free-byte figure that Info reports. The free-space methods
 * walk the FAT through fat_ and stop at the last cluster the device holds. The Note methods store
 * what the directory walk learns, under locks, and the two that alter how an entry resolves also
 * drop its cached resolution.
 */
#include "engine/fs/fat/fat_file_system.h"

#include <algorithm>
#include <array>
#include <new>

#include "core/text.h"
#include "engine/base/byte_view.h"
#include "engine/fs/fat/fat_directory.h"
#include "platform/codepage.h"

namespace velmora::engine::fs::fat {
namespace {

constexpr std::uint64_t kMaxRootBytes = 2ull << 20;
// Also what ends a root chain that loops through several clusters, since the label search keeps no
// record of clusters it has visited.
constexpr std::uint32_t kMaxRootClustersForLabel = 16;
// At four bytes an entry, 64 MiB of FAT covers 16,777,216 clusters; a larger table is not walked
// just to get the free figure.
constexpr std::uint64_t kMaxCountedFatBytes = 64ull << 20;
constexpr std::uint32_t kBootReadBytes = 512;
// Sector 6 for each sector size: where FAT32 keeps its backup boot sector by convention.
constexpr std::array<std::uint64_t, 4> kBackupBootOffsets = {3072, 6144, 12288, 24576};

bool IsUsableLabel(const std::wstring& label) {
    if (label.empty()) return false;
    return std::none_of(label.begin(), label.end(), [](wchar_t c) {
        return c < 0x20 || std::wstring_view(L"<>:\"/\\|?*").find(c) != std::wstring_view::npos;
    });
}

// With all fields at their defaults the sector is simply not an acceptable boot sector, and the
// search goes on. A nonzero lostStatus ends the search at once.
struct BootCandidate {
    bool accepted = false;
    bool recognisedButDamaged = false;
    std::uint32_t lostStatus = 0;
};

// Reads 512 bytes at `offset` and judges them as the boot sector to use. `backupAt` is the offset
// a FAT32 backup must name itself at (its own backup field), or 0 for the primary at offset 0.
BootCandidate TryBootSector(io::BlockDevice& device, std::uint64_t offset, bool backup, FatBootParams& params,
                            std::array<std::uint8_t, kBootReadBytes>& sector) {
    BootCandidate candidate;
    // The buffer is shared by successive attempts, so it is cleared to keep an earlier sector's
    // bytes from being parsed after a failed read.
    sector.fill(0);
    const io::ReadResult read = device.Read(offset, sector.data(), sector.size());
    if (io::IsDeviceLostError(read.status)) {
        candidate.lostStatus = read.status;
        return candidate;
    }
    FatBootParams parsed;
    if (!ParseFatBoot(sector.data(), sector.size(), parsed)) return candidate;
    // Only a FAT32 boot sector that names the very place it was found at is taken as a backup.
    if (backup && (parsed.fatType != kFat32 ||
                   static_cast<std::uint64_t>(parsed.backupBootSector) * parsed.bytesPerSector != offset)) {
        return candidate;
    }
    // Tested after parsing on purpose: only a sector that still reads as FAT counts as damaged
    // FAT. Its values are not used, as part of the sector may be filler zeros.
    if (read.zeroFilledSectors != 0) {
        candidate.recognisedButDamaged = true;
        return candidate;
    }
    // Written on acceptance alone, so a rejected candidate leaves the caller's parameters
    // untouched.
    params = parsed;
    candidate.accepted = true;
    return candidate;
}

// Lists the places to look for a backup, the one the primary names first, even though that primary
// was rejected. With 512 bytes per sector and backup sector 6 the first offset is 3072; the
// conventional 3072 is then skipped as a duplicate, leaving four offsets.
std::vector<std::uint64_t> BackupOffsets(const std::array<std::uint8_t, kBootReadBytes>& primary) {
    const ByteView view(primary.data(), primary.size());
    std::vector<std::uint64_t> offsets;
    const std::uint32_t bytesPerSector = view.LoadU16Le(11);
    const std::uint32_t backupSector = view.LoadU16Le(50);
    if ((bytesPerSector == 512 || bytesPerSector == 1024 || bytesPerSector == 2048 || bytesPerSector == 4096) &&
        backupSector >= 1 && backupSector <= 63) {
        offsets.push_back(static_cast<std::uint64_t>(backupSector) * bytesPerSector);
    }
    for (std::uint64_t offset : kBackupBootOffsets) {
        if (std::find(offsets.begin(), offsets.end(), offset) == offsets.end()) offsets.push_back(offset);
    }
    return offsets;
}

}  // namespace

// The table is built from the members, not the arguments, because device has been moved from by
// then. This relies on device_ and params_ being declared before fat_.
FatFileSystem::FatFileSystem(std::shared_ptr<io::BlockDevice> device, const FatBootParams& params,
                             const FatOptions& options)
    : device_(std::move(device)), params_(params), options_(options),
      fat_(std::make_unique<FatTable>(device_, params_)) {}

std::unique_ptr<FatFileSystem> FatFileSystem::Open(std::shared_ptr<io::BlockDevice> device, const FatOptions& options,
                                                   Result& result) {
    result = Result::Ok();
    if (!device) {
        result = Result::Error(ErrorCode::internal);
        return nullptr;
    }
    try {
        FatBootParams params;
        std::array<std::uint8_t, kBootReadBytes> sector{};
        BootCandidate found = TryBootSector(*device, 0, false, params, sector);
        if (found.lostStatus != 0) {
            result = Result::Error(ErrorCode::device_removed, found.lostStatus);
            return nullptr;
        }
        bool recognisedButDamaged = found.recognisedButDamaged;
        if (!found.accepted) {
            const std::array<std::uint8_t, kBootReadBytes> primary = sector;
            for (std::uint64_t offset : BackupOffsets(primary)) {
                found = TryBootSector(*device, offset, true, params, sector);
                if (found.lostStatus != 0) {
                    result = Result::Error(ErrorCode::device_removed, found.lostStatus);
                    return nullptr;
                }
                recognisedButDamaged = recognisedButDamaged || found.recognisedButDamaged;
                if (found.accepted) break;
            }
        }
        if (!found.accepted) {
            // An unreadable sector that shows no FAT boot sector is no proof of FAT: another
            // reader may still recognise the volume, so only a recognised one reports the damage.
            result = Result::Error(recognisedButDamaged ? ErrorCode::read_error : ErrorCode::unsupported);
            return nullptr;
        }
        // Only a device that ends before the data area is refused. One cut off inside it still
        // opens, and LastClusterOnDevice keeps the free-space walks within what is there.
        if (device->Size() < params.DataStartByte()) {
            result = Result::Error(ErrorCode::corrupt);
            return nullptr;
        }
        // The constructor is private, so std::make_unique cannot call it. Ownership of the device
        // moves here, after its last use in this function.
        std::unique_ptr<FatFileSystem> reader(new FatFileSystem(std::move(device), params, options));
        reader->Initialise();
        return reader;
    } catch (const std::bad_alloc&) {
        result = Result::Error(ErrorCode::too_large);
    } catch (...) {
        result = Result::Error(ErrorCode::internal);
    }
    return nullptr;
}

std::unique_ptr<IFileSystem> OpenFatFileSystem(std::shared_ptr<io::BlockDevice> device, Result& result) {
    return FatFileSystem::Open(std::move(device), FatOptions{1, 0x400000}, result);
}

void FatFileSystem::Initialise() {
    ReadLabel();
    CountFreeSpace();
}

// Takes the first live, usable label entry in the root directory, and falls back on the boot
// sector's label field. If neither serves, label_ stays empty.
void FatFileSystem::ReadLabel() {
    std::vector<std::uint8_t> root;
    if (params_.fatType == kFat32) {
        std::uint32_t cluster = params_.rootCluster;
        for (std::uint32_t taken = 0; params_.IsCluster(cluster) && taken < kMaxRootClustersForLabel; ++taken) {
            const std::size_t at = root.size();
            root.resize(at + params_.clusterSize);
            (void)device_->Read(params_.ClusterByte(cluster), root.data() + at, params_.clusterSize);
            const std::uint32_t next = fat_->Entry(cluster);
            // A cluster that links to itself would only add the same entries again, up to the
            // cluster limit.
            if (next == cluster) break;
            cluster = next;
        }
    } else {
        root.resize(std::min<std::uint64_t>(static_cast<std::uint64_t>(params_.rootDirSectors) * params_.bytesPerSector,
                                            kMaxRootBytes));
        (void)device_->Read(params_.RootDirByte(), root.data(), root.size());
    }
    for (const DirEntry& entry : ParseDirectory(root.data(), root.size())) {
        if (entry.kind == DirEntryKind::VolumeLabel && !entry.deleted && IsUsableLabel(entry.name)) {
            label_ = entry.name;
            return;
        }
    }
    // The placeholder that formatting tools write when no label was given; it is compared over all
    // 11 bytes, padding included.
    static constexpr std::uint8_t kNoName[11] = {'N', 'O', ' ', 'N', 'A', 'M', 'E', ' ', ' ', ' ', ' '};
    if (params_.hasExtendedSignature == 0 || std::equal(std::begin(kNoName), std::end(kNoName), params_.volumeLabel.begin())) {
        return;
    }
    // The field is padded with spaces: "DATA" is stored with seven after it and comes down to
    // length 4.
    std::size_t length = params_.volumeLabel.size();
    while (length > 0 && params_.volumeLabel[length - 1] == ' ') --length;
    std::wstring label = core::CodePageToWide(params_.volumeLabel.data(), length, platform::kCodePageOem);
    if (IsUsableLabel(label)) label_ = std::move(label);
}

// Cluster numbers start at 2, hence the +1. If ten whole clusters fit after the data start, they
// are 2 to 11 and the result is 11, unless clusterCount is smaller. With none on the device the
// result is 1, below the first real cluster.
std::uint32_t FatFileSystem::LastClusterOnDevice() const {
    const std::uint64_t dataStart = params_.DataStartByte();
    const std::uint64_t size = device_->Size();
    const std::uint64_t onDevice = size > dataStart ? (size - dataStart) / params_.clusterSize : 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(params_.clusterCount, onDevice) + 1);
}

// Counts free entries where the FAT is small enough, else takes the stored FAT32 figure. When
// neither route gives a number, freeBytes_ keeps its initial 0.
void FatFileSystem::CountFreeSpace() {
    if (params_.FatEntryBytes() <= kMaxCountedFatBytes) {
        std::uint64_t free = 0;
        fat_->ForEachEntry(2, LastClusterOnDevice(), [&](std::uint32_t, std::uint32_t value) {
            if (value == kFatFree) ++free;
            return true;
        });
        freeBytes_ = free * params_.clusterSize;
        return;
    }
    // A FAT too large to count: FAT32's FSInfo sector keeps a figure, when it is believable.
    if (params_.fatType != kFat32 || params_.fsInfoSector == 0 || params_.fsInfoSector >= params_.reservedSectors) return;
    std::array<std::uint8_t, 512> info{};
    (void)device_->Read(static_cast<std::uint64_t>(params_.fsInfoSector) * params_.bytesPerSector, info.data(),
                        info.size());
    const ByteView view(info.data(), info.size());
    const std::uint32_t freeClusters = view.LoadU32Le(488);
    // Both signatures must match and the figure must fit the volume. The bound also turns away
    // 0xFFFFFFFF, which FSInfo uses for an unknown count.
    if (view.LoadU32Le(0) == 0x41615252 && view.LoadU32Le(484) == 0x61417272 && freeClusters <= params_.clusterCount) {
        freeBytes_ = static_cast<std::uint64_t>(freeClusters) * params_.clusterSize;
    }
}

// fatType serves as an offset from kFsFat12, so the FAT kinds must stay consecutive and in the
// same order as the fatType values.
FsKind FatFileSystem::Kind() const { return static_cast<FsKind>(kFsFat12 + params_.fatType); }

FsInfo FatFileSystem::Info() const {
    FsInfo info;
    info.kind = Kind();
    info.totalBytes = params_.totalSectors * params_.bytesPerSector;
    info.clusterSize = params_.clusterSize;
    info.clusterCount = params_.clusterCount;
    const std::uint64_t dataStart = params_.DataStartByte();
    const std::uint64_t twoClusters = 2ull * params_.clusterSize;
    // The offset from which cluster n lies at n x clusterSize. With data at 1,048,576 and
    // 4,096-byte clusters it is 1,040,384, and cluster 2 lands on the data start. It would be
    // negative if the data began less than two clusters in; 0 is given then, and the two
    // free-space methods below return false.
    info.clusterZeroOffset = dataStart >= twoClusters ? dataStart - twoClusters : 0;
    info.label = label_;
    info.serial = params_.volumeSerial;
    info.freeBytes = freeBytes_;
    return info;
}

// The flag is stored inverted: a deep pass clears it, any other sets it.
void FatFileSystem::SetDeepPass(bool deep) { orphanScanOff_.exchange(!deep); }

bool FatFileSystem::AllocationBitmap(Bitmap& out) {
    try {
        out = Bitmap{};
        if (params_.DataStartByte() < 2ull * params_.clusterSize) return false;
        // A truncated image: the clusters past the device's end are no space at all.
        const std::uint32_t last = LastClusterOnDevice();
        // One bit more than the last cluster number, so that a bit's index is the cluster number
        // itself.
        out.Reset(static_cast<std::uint64_t>(last) + 1);
        out.SetRange(0, 2);  // clusters 0 and 1 do not exist and count as used
        fat_->ForEachEntry(2, last, [&](std::uint32_t cluster, std::uint32_t value) {
            // Cluster 70, for example, is bit 6 of word 1.
            if (value != kFatFree) out.words[cluster >> 6] |= std::uint64_t{1} << (cluster & 63);
            return true;
        });
        return true;
    } catch (...) {
        // Drops a half-filled map, in which clusters not yet walked would pass for free.
        out = Bitmap{};
        return false;
    }
}

// Joins neighbouring free clusters into runs and hands each to fn. With 2, 3, 4 and 7 free, fn
// gets (2, 3) when the walk reaches 7, and (7, 1) after the walk. False means the clusters could
// not be placed, fn declined, the token was cancelled or something threw; runs may already have
// been delivered by then.
bool FatFileSystem::ForEachFreeRun(const FreeRunCallback& fn, const core::CancelToken& cancel) {
    try {
        if (params_.DataStartByte() < 2ull * params_.clusterSize) return false;
        std::uint64_t runFirst = 0;
        std::uint64_t runCount = 0;
        bool answer = true;
        bool stopped = false;
        fat_->ForEachEntry(2, LastClusterOnDevice(), [&](std::uint32_t cluster, std::uint32_t value) {
            if (cluster % 1024 == 0 && cancel.IsCancelled()) {
                stopped = true;
                return false;
            }
            if (value != kFatFree) return true;
            if (runCount != 0 && runFirst + runCount == cluster) {
                ++runCount;
                return true;
            }
            if (runCount != 0 && !fn(runFirst, runCount)) {
                stopped = true;
                return false;
            }
            runFirst = cluster;
            runCount = 1;
            return true;
        });
        if (stopped) return false;
        // The last run has no later free cluster to push it out, so it is delivered here.
        if (runCount != 0) answer = fn(runFirst, runCount);
        return answer && !cancel.IsCancelled();
    } catch (...) {
        return false;
    }
}

std::uint64_t FatFileSystem::CountUsed(const std::vector<ClusterRun>& runs, bool stopAtFirst) {
    std::uint64_t used = 0;
    for (const ClusterRun& run : runs) {
        if (run.count == 0) continue;
        // The inclusive last cluster, worked out in 64 bits so that first + count cannot wrap,
        // then capped to fit the 32-bit argument. The skip of empty runs above matters here, since
        // a count of 0 would put last before first.
        const std::uint64_t last = std::min<std::uint64_t>(static_cast<std::uint64_t>(run.first) + run.count - 1, 0xFFFFFFFFull);
        used += fat_->CountNonFree(run.first, static_cast<std::uint32_t>(last), stopAtFirst);
        if (stopAtFirst && used != 0) return 1;
    }
    return used;
}

// Marks an entry as deleted because of its parent, though its own slot lacks the deleted mark. The
// note goes in before the cached record is dropped, so that a later resolution finds it. The table
// lock is released first, so the two locks are never held together here.
void FatFileSystem::NoteInDeletedDirectory(FileId id) {
    {
        std::unique_lock<std::shared_mutex> guard(tablesLock_);
        deletedByParent_.insert(id);
    }
    ForgetResolved(id);
}

// ExtensionOf prefers this extension to the short name's, and it decides which signature checks
// apply to a deleted file. A placement cached under the old extension may therefore be wrong and
// is dropped.
void FatFileSystem::NoteLongExtension(FileId id, std::wstring extension) {
    {
        std::unique_lock<std::shared_mutex> guard(tablesLock_);
        longExtensions_[id] = std::move(extension);
    }
    ForgetResolved(id);
}

// Merges into earlier outcomes, a newer one replacing the old for the same id. No cached
// resolution is dropped, because Assess applies the outcome on each call, after resolving.
void FatFileSystem::NoteClaimOutcomes(std::unordered_map<FileId, DeletedClaims::Outcome> outcomes) {
    std::lock_guard<std::mutex> guard(claimsLock_);
    for (auto& [id, outcome] : outcomes) claimOutcomes_[id] = outcome;
}

void FatFileSystem::ForgetResolved(FileId id) {
    std::lock_guard<std::mutex> guard(resolvedLock_);
    const auto it = resolved_.find(id);
    if (it == resolved_.end()) return;
    // Must come before the erase, which invalidates the iterator. The min keeps the unsigned total
    // from wrapping below zero. Callers that already share the record keep it alive through their
    // own pointer.
    cachedRuns_ -= std::min<std::uint64_t>(cachedRuns_, it->second->runs.size());
    resolved_.erase(it);
}

}  // namespace velmora::engine::fs::fat
