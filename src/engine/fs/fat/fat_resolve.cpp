// Where an entry's data lies: the FAT chain for live files, an informed guess for deleted ones
// (contiguous from the first cluster; on FAT32 a lost upper half of that cluster found again by
// the file's leading signature; the next free clusters when the contiguous guess runs into used
// ones and its tail does not end as the extension promises).
#include <algorithm>
#include <array>
#include <map>
#include <new>

#include "engine/base/byte_view.h"
#include "engine/fs/extent_list.h"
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
constexpr std::uint64_t kCancelStride = 65536;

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

// Text as text files hold it: no NUL or control bytes but tab, line and page breaks; bytes from
// 0x80 up are letters of some code page or UTF-8.
bool LooksLikeText(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) return false;
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) {
        return b >= 0x20 ? b != 0x7F : b == '\t' || b == '\n' || b == '\r' || b == '\f';
    });
}

constexpr std::uint8_t kCompoundSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr std::uint32_t kCompoundEntryBytes = 128;

// The first directory entry of a compound document: the root storage, named "Root Entry".
bool IsCompoundRootEntry(const std::vector<std::uint8_t>& entry) {
    static const char kName[] = "Root Entry";
    if (entry.size() < kCompoundEntryBytes) return false;
    for (std::size_t i = 0; i < sizeof(kName) - 1; ++i) {
        if (entry[2 * i] != static_cast<std::uint8_t>(kName[i]) || entry[2 * i + 1] != 0) return false;
    }
    return entry[66] == 5;  // root storage
}

}  // namespace

std::vector<std::uint8_t> FatFileSystem::ReadThroughLayout(const std::vector<ClusterRun>& runs, std::uint64_t size,
                                                          std::uint64_t offset, std::uint64_t length) {
    if (offset >= size) return {};
    length = std::min(length, size - offset);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    const std::uint64_t available = std::min<std::uint64_t>(size, TotalClusters(runs) * params_.clusterSize);
    std::unique_ptr<recover::ByteSource> source = recover::MakeExtentSource(device_, RunsToExtents(runs, available), available);
    (void)source->ReadAt(offset, bytes.data(), bytes.size());
    return bytes;
}

// Whether the file's own content says `around` (used clusters skipped) rather than `contiguous`:
// a text file whose contiguous guess runs into bytes no text holds, while the other layout goes
// on in text; a compound document whose directory is where the other layout puts it.
bool FatFileSystem::ContentPrefers(const std::vector<ClusterRun>& around, const std::vector<ClusterRun>& contiguous,
                                   std::uint64_t size) {
    const std::uint64_t cluster = params_.clusterSize;
    if (around.empty() || contiguous.empty() || around.front().first != contiguous.front().first) return false;
    // Both begin with the free clusters up to the first used one; they part there.
    const std::uint64_t split = std::min(around.front().count, contiguous.front().count);
    const std::uint64_t at = split * cluster;
    if (at >= size) return false;
    const std::vector<std::uint8_t> head = ReadThroughLayout(contiguous, size, 0, std::min<std::uint64_t>(cluster, at));
    if (LooksLikeText(head)) {
        return LooksLikeText(ReadThroughLayout(around, size, at, cluster)) &&
               !LooksLikeText(ReadThroughLayout(contiguous, size, at, cluster));
    }
    if (head.size() >= 512 && std::equal(std::begin(kCompoundSignature), std::end(kCompoundSignature), head.begin())) {
        const ByteView header(head.data(), head.size());
        const std::uint32_t shift = header.LoadU16Le(30);
        if (shift != 9 && shift != 12) return false;
        const std::uint64_t directory = (std::uint64_t{header.LoadU32Le(48)} + 1) << shift;
        if (directory < at || directory >= size) return false;
        return IsCompoundRootEntry(ReadThroughLayout(around, size, directory, kCompoundEntryBytes)) &&
               !IsCompoundRootEntry(ReadThroughLayout(contiguous, size, directory, kCompoundEntryBytes));
    }
    return false;
}

std::uint8_t FatFileSystem::OwnContentCheck(FileId id, const std::wstring& name) {
    const std::shared_ptr<const Resolved> r = ResolveShared(id);
    const std::wstring extension = LowerExtension(name);
    if (!r->valid || r->runs.empty() || r->size == 0) return 1;
    bool matched = false;
    if (HasHeadCheck(extension)) {
        std::array<std::uint8_t, kHeadProbeBytes> head{};
        (void)device_->Read(params_.ClusterByte(r->runs.front().first), head.data(), head.size());
        const std::uint64_t length = std::min<std::uint64_t>(head.size(), r->size);
        const SignatureResult result = HeadSignatureCheck(extension, head.data(), length);
        if (result == SignatureResult::Mismatch) return 0;
        matched = result == SignatureResult::Match;
    }
    if (HasTailCheck(extension)) {
        const SignatureResult result = ReadTailAndCheck(r->runs, r->size, extension);
        if (result == SignatureResult::Mismatch) return 0;
        matched = matched || result == SignatureResult::Match;
    }
    return matched ? 2 : 1;
}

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

std::shared_ptr<const Bitmap> FatFileSystem::UsedClusterBits() {
    std::lock_guard<std::mutex> guard(usedBitsLock_);
    if (usedBits_) return usedBits_;
    auto bits = std::make_shared<Bitmap>();
    if (!bits->Reset(static_cast<std::uint64_t>(params_.clusterCount) + 2)) return nullptr;
    bits->SetRange(0, 2);
    bool stopped = false;
    std::uint64_t seen = 0;
    fat_->ForEachEntry(2, params_.clusterCount + 1, [&](std::uint32_t cluster, std::uint32_t value) {
        if (++seen % kCancelStride == 0 && EnumerationCancelled()) {
            stopped = true;
            return false;
        }
        if (value != kFatFree) bits->words[cluster >> 6] |= std::uint64_t{1} << (cluster & 63);
        return true;
    });
    if (stopped) return nullptr;  // built again when next asked
    usedBits_ = std::move(bits);
    return usedBits_;
}

bool FatFileSystem::EnumerationCancelled() const {
    const core::CancelToken* cancel = enumerationCancel_.load();
    return cancel != nullptr && cancel->IsCancelled();
}

// Every candidate costs a probe from the reader's budget, used or free; whether it is free comes
// from one walk of the FAT for the whole volume, never from a FAT page per candidate (a FAT
// larger than its page cache would be read again for every entry).
std::uint32_t FatFileSystem::SearchHighHalf(FileId id, std::uint32_t first, const std::wstring& extension) {
    {
        std::lock_guard<std::mutex> guard(highHalfLock_);
        if (const auto known = highHalves_.find(id); known != highHalves_.end()) return known->second;
    }
    std::array<std::uint8_t, kHeadProbeBytes> head{};
    if (params_.IsCluster(first)) {
        (void)device_->Read(params_.ClusterByte(first), head.data(), head.size());
        if (HeadSignatureCheck(extension, head.data(), head.size()) != SignatureResult::Mismatch) return first;
    }
    std::uint32_t found = first;
    bool complete = true;
    const std::shared_ptr<const Bitmap> used = headProbeBudget_.load() > 0 ? UsedClusterBits() : nullptr;
    if (used) {
        for (std::uint64_t high = 1; high <= kMaxHighHalf; ++high) {
            const std::uint64_t candidate = (high << 16) + first;
            if (!params_.IsCluster(candidate)) break;
            if (headProbeBudget_.fetch_sub(1) < 1 || EnumerationCancelled()) {
                complete = false;
                break;
            }
            if (used->Test(candidate)) continue;
            head.fill(0);
            (void)device_->Read(params_.ClusterByte(candidate), head.data(), head.size());
            if (HeadSignatureCheck(extension, head.data(), head.size()) == SignatureResult::Match) {
                found = static_cast<std::uint32_t>(candidate);
                break;
            }
        }
    } else {
        complete = false;
    }
    // Kept per entry, so that its verdict, extents and data never search again; a search cut
    // short by the budget stays cut short.
    if (complete || headProbeBudget_.load() <= 0) {
        std::lock_guard<std::mutex> guard(highHalfLock_);
        highHalves_[id] = found;
    }
    return found;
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

    if (!r.deleted) return ResolveLive(first, r.size);
    const std::uint64_t wanted = (r.size + params_.clusterSize - 1) / params_.clusterSize;
    const std::wstring extension = ExtensionOf(id, ShortName(slot.data(), slot[12]));
    if (params_.fatType == kFat32 && first < 65536 && params_.clusterCount >= 65535 && HasHeadCheck(extension)) {
        first = SearchHighHalf(id, first, extension);
    }
    if (params_.IsCluster(first)) {
        const std::uint64_t count = std::min<std::uint64_t>(wanted, std::uint64_t{params_.clusterCount} + 2 - first);
        r.runs = {{first, static_cast<std::uint32_t>(count)}};
        // The contiguous guess ran into used clusters: the file may have been laid around
        // them. Its tail decides where the extension promises one; else its own content,
        // where that can tell the two layouts apart; else the contiguous guess stands.
        if (fat_->Entry(first) == kFatFree && CountUsed(r.runs, true) != 0) {
            if (HasTailCheck(extension)) {
                if (ReadTailAndCheck(r.runs, r.size, extension) == SignatureResult::Mismatch) {
                    std::vector<ClusterRun> around = NextFreeRuns(first, wanted);
                    if (TotalClusters(around) == wanted &&
                        ReadTailAndCheck(around, r.size, extension) == SignatureResult::Match) {
                        r.runs = std::move(around);
                    }
                }
            } else {
                std::vector<ClusterRun> around = NextFreeRuns(first, wanted);
                if (TotalClusters(around) == wanted && ContentPrefers(around, r.runs, r.size)) r.runs = std::move(around);
            }
        }
    }
    r.dataBytes = std::min<std::uint64_t>(TotalClusters(r.runs) * params_.clusterSize, r.size);
    r.pastDevice = PastDevice(r.runs, r.dataBytes) ? 1 : 0;
    return r;
}

FatFileSystem::Resolved FatFileSystem::ResolveLive(std::uint32_t first, std::uint64_t size) {
    Resolved r;
    r.valid = 1;
    r.size = size;
    if (size == 0 || !params_.IsCluster(first)) return r;
    const std::uint64_t wanted = (size + params_.clusterSize - 1) / params_.clusterSize;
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
    r.dataBytes = std::min<std::uint64_t>(TotalClusters(r.runs) * params_.clusterSize, size);
    r.pastDevice = PastDevice(r.runs, r.dataBytes) ? 1 : 0;
    return r;
}

// A live entry is only as good as its chain: clusters taken on a guess past a broken chain may
// belong to anything, a chain that ends before the size does gives only part of it, clusters past
// the device's end give nothing, and an entry whose first cluster lies outside the volume has no
// data.
Recoverability FatFileSystem::LiveVerdict(const Resolved& r) {
    if (r.size == 0) return Recoverability::Recoverable;
    if (r.runs.empty()) return Recoverability::Overwritten;
    return r.guessed || r.pastDevice || r.dataBytes < r.size ? Recoverability::Partial : Recoverability::Recoverable;
}

bool FatFileSystem::PastDevice(const std::vector<ClusterRun>& runs, std::uint64_t bytes) const {
    const std::uint64_t deviceSize = device_->Size();
    for (const ClusterRun& run : runs) {
        if (bytes == 0) break;
        if (!params_.IsCluster(run.first) || run.count == 0) continue;
        const std::uint64_t length = std::min<std::uint64_t>(std::uint64_t{run.count} * params_.clusterSize, bytes);
        const std::uint64_t start = params_.ClusterByte(run.first);
        if (start > deviceSize || length > deviceSize - start) return true;
        bytes -= length;
    }
    return false;
}

bool FatFileSystem::ChainClimbsWhole(std::uint32_t first, std::uint64_t size) {
    const std::uint64_t wanted = (size + params_.clusterSize - 1) / params_.clusterSize;
    if (wanted == 0 || !params_.IsCluster(first)) return false;
    // The first entry decides a file of one cluster too: a free one means no chain at all.
    std::uint32_t next = fat_->Entry(first);
    if (next == kFatFree) return false;
    std::uint64_t runs = 1;
    std::uint32_t current = first;
    for (std::uint32_t taken = 1; taken < wanted; ++taken) {
        if (!params_.IsCluster(next) || next <= current) return false;
        if (next != current + 1 && ++runs >= kMaxChainRuns) return false;
        current = next;
        if (taken + 1 < wanted) next = fat_->Entry(current);
    }
    // The chain climbs, so its last cluster holds the data's end.
    const std::uint64_t end = params_.ClusterByte(current) + (size - (wanted - 1) * params_.clusterSize);
    return end <= device_->Size();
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
    const std::uint64_t deviceSize = device_->Size();
    for (const ClusterRun& run : runs) {
        if (bytes == 0) break;
        if (!params_.IsCluster(run.first) || run.count == 0) continue;
        const std::uint64_t length = std::min<std::uint64_t>(static_cast<std::uint64_t>(run.count) * params_.clusterSize, bytes);
        AppendStoredOnDevice(extents, params_.ClusterByte(run.first), length, deviceSize);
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
        if (!r->deleted) return LiveVerdict(*r);
        if (r->runs.empty()) return Recoverability::Overwritten;
        const std::uint64_t used = CountUsed(r->runs, false);
        Recoverability verdict = Recoverability::Overwritten;
        if (used == 0) {
            verdict = r->dataBytes < r->size || r->pastDevice ? Recoverability::Partial : Recoverability::Recoverable;
        } else if (fat_->Entry(r->runs.front().first) == kFatFree && TotalClusters(r->runs) >= 2 * used) {
            verdict = Recoverability::Partial;
        }
        std::lock_guard<std::mutex> guard(claimsLock_);
        const auto claim = claimOutcomes_.find(id);
        return claim == claimOutcomes_.end() ? verdict : LowerVerdict(verdict, claim->second);
    } catch (...) {
        return Recoverability::Unknown;
    }
}

}  // namespace velmora::engine::fs::fat
