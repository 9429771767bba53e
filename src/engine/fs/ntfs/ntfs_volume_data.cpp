// File data (byte sources and extents), verdicts on deleted files, and the allocation map from
// $Bitmap.
#include <algorithm>
#include <bit>

#include "engine/fs/extent_list.h"
#include "engine/fs/ntfs/compressed_source.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "engine/recover/extent_source.h"

namespace velmora::engine::fs::ntfs {
namespace {

// Calls `fn` for each piece of `runs` over file bytes [0, limit) in order, as RunsToExtents
// lists them (neighbours not yet joined), until it returns false.
template <typename Fn>
void ForEachRunPiece(const std::vector<DataRun>& runs, std::uint32_t clusterSize, std::uint64_t limit, Fn&& fn) {
    // Bytes placed so far; the pieces tile [0, limit) without overlap. With 4096-byte clusters, a
    // limit of 10000 and one run at VCN 1 of one cluster, `fn` gets 4096 missing, 4096 stored,
    // then 1808 missing from the tail after the loop.
    std::uint64_t covered = 0;
    for (const DataRun& run : runs) {
        if (covered >= limit) return;
        const std::uint64_t start = run.vcn * clusterSize;
        if (start < covered) continue;  // overlaps what is placed already
        if (start > covered) {
            const std::uint64_t gapEnd = std::min(start, limit);
            if (!fn(MissingPiece(gapEnd - covered))) return;
            covered = gapEnd;
            if (covered >= limit) return;
        }
        // The last run is cut at the limit, so cluster slack beyond the file's bytes is not handed
        // on.
        const std::uint64_t length = std::min(limit - covered, run.length * clusterSize);
        if (!fn(run.sparse ? HolePiece(length) : StoredPiece(run.lcn * clusterSize, length))) return;
        covered += length;
    }
    if (covered < limit) fn(MissingPiece(limit - covered));
}

constexpr std::uint32_t kBitmapRecord = 6;
constexpr std::uint64_t kClustersPerPage = 0x80000;
// One bit per cluster, so a page of the map is 64 KiB of $Bitmap and covers 2 GiB at 4 KiB
// clusters.
constexpr std::uint64_t kBitmapBytesPerPage = kClustersPerPage / 8;
// Enough bits for 2^29 clusters, which is 2 TiB at 4 KiB clusters.
constexpr std::uint64_t kMaxBitmapBytes = 0x4000000;  // 64 MiB of bits in one Bitmap
constexpr std::uint32_t kMaxCompressionExponent = 16;
constexpr std::uint32_t kAttributeEncrypted = 0x4000;

// Clusters in [first, first + count) that the map marks in use; clusters past the map count as
// not in use.
std::uint64_t CountUsed(PagedClusterMap& map, std::uint64_t first, std::uint64_t count) {
    const std::uint64_t total = map.TotalClusters();
    // The zero count has to leave here: with `first` at 0, `end - 1` below would wrap around.
    if (first >= total || count == 0) return 0;
    // Clamping the count before adding keeps `first + count` from overflowing on a corrupt run.
    const std::uint64_t end = first + std::min(count, total - first);
    const std::uint64_t perPage = map.ClustersPerPage();
    std::uint64_t used = 0;
    for (std::uint64_t page = first / perPage; page <= (end - 1) / perPage; ++page) {
        const std::uint64_t pageStart = page * perPage;
        const std::uint64_t from = std::max(first, pageStart) - pageStart;
        const std::uint64_t to = std::min(end, pageStart + perPage) - pageStart;
        const PagedClusterMap::PageState state = map.PageBits(page);
        // A page without a bit array is uniform: a nonzero `used` means the whole part asked for
        // is in use, zero means none of it.
        if (!state.bits) {
            if (state.used != 0) used += to - from;
            continue;
        }
        const auto& words = *state.bits;
        // Steps to the next word boundary, then word by word. Bits 100 to 159 take 28 bits from
        // word 1, shifted down by 36, then the low 32 bits of word 2.
        for (std::uint64_t bit = from; bit < to;) {
            const std::uint64_t word = words[bit / 64] >> (bit % 64);
            const std::uint64_t take = std::min<std::uint64_t>(64 - bit % 64, to - bit);
            // Shifting a 64-bit value by 64 is undefined, so a full word gets its mask separately.
            const std::uint64_t mask = take == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << take) - 1;
            used += static_cast<std::uint64_t>(std::popcount(word & mask));
            bit += take;
        }
    }
    return used;
}

}  // namespace

std::size_t NtfsVolume::IdHash::operator()(FileId id) const {
    std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a over the little-endian bytes
    for (int i = 0; i < 8; ++i) {
        hash ^= (id >> (8 * i)) & 0xFF;
        hash *= 0x100000001b3ull;
    }
    return static_cast<std::size_t>(hash);
}

FsInfo NtfsVolume::Info() const {
    FsInfo info;
    info.kind = kFsNtfs;
    info.totalBytes = std::uint64_t{boot_.bytesPerSector} * boot_.totalSectors;
    info.clusterSize = boot_.clusterSize;
    info.clusterCount = boot_.clusterCount;
    info.clusterZeroOffset = 0;
    info.label = label_;
    info.serial = boot_.serial;
    // The count starts to mean something after UpdateFreeClusters has run; a negative value is
    // reported as zero free bytes.
    const std::int64_t free = freeClusters_.load();
    info.freeBytes = free < 0 ? 0 : static_cast<std::uint64_t>(free) * boot_.clusterSize;
    return info;
}

FileId NtfsVolume::RootId() const { return MakeFileId(5, rootSequence_, 0); }

// Finds the stream an id names, or null. The sequence must match, since a record reused for
// another file keeps its number but not its sequence. `record` goes back to the caller to keep the
// record alive while the stream is in use. Stream 0 of a directory is refused, but its named
// streams are not.
const DataStream* NtfsVolume::CheckedStream(FileId id, std::shared_ptr<const MftRecord>& record) const {
    if (id == kNoFileId) return nullptr;
    record = LoadedRecord(RecordOf(id));
    if (!record || record->header.sequence != SequenceOf(id)) return nullptr;
    if (StreamOf(id) == 0 && record->IsDirectory()) return nullptr;
    return SelectDataStream(*record, StreamOf(id));
}

// With 6000 bytes initialised out of 10000, the runs supply the first 6000 and one hole supplies
// the other 4000, even where clusters are allocated for them.
std::vector<FileExtent> NtfsVolume::StreamExtents(const DataStream& stream) const {
    // Up to the initialised size from the runs, then zeros up to the data size: what Open serves.
    std::vector<FileExtent> pieces = RunsToExtents(stream.runs, boot_.clusterSize, stream.initializedSize);
    if (stream.dataSize > stream.initializedSize) AppendPiece(pieces, HolePiece(stream.dataSize - stream.initializedSize));
    return pieces;
}

Recoverability NtfsVolume::LiveVerdict(const MftRecord& record, const DataStream& stream) const {
    if (stream.sizeHeld) return Recoverability::Partial;
    // A skipped attribute list can leave runs unread, so gaps in such a record are not held
    // against the file.
    if (stream.resident || !stream.valid || record.attributeListSkipped) return Recoverability::Recoverable;
    // Judged for every live file while listing: the pieces are looked at, not kept.
    bool loses = false;
    ForEachRunPiece(stream.runs, boot_.clusterSize, stream.initializedSize, [&loses](const FileExtent& piece) {
        // The walk ends at the first missing piece, so a later stored piece cannot reset the flag.
        loses = piece.missing != 0;
        return !loses;
    });
    return loses ? Recoverability::Partial : Recoverability::Recoverable;
}

// Picks the reader for a stream, or null when its content cannot be served. Encryption is tested
// first, so it also rules out resident streams. The record's encrypted attribute counts for the
// unnamed stream; a named one is judged by its own flag.
std::unique_ptr<recover::ByteSource> NtfsVolume::StreamSource(const MftRecord& record, const DataStream& stream) const {
    if (stream.Encrypted() || (stream.name.empty() && (record.fileAttributes & kAttributeEncrypted) != 0)) return nullptr;
    // The bytes are copied because the record may be released once the caller returns, while the
    // source lives on.
    if (stream.resident) return recover::MakeMemorySource(std::vector<std::uint8_t>(stream.residentBytes));
    if (!stream.valid) return nullptr;
    if (!stream.Compressed()) return recover::MakeExtentSource(device_, StreamExtents(stream), stream.dataSize);
    // Bounds the shift below, which gives the clusters per compression unit: an exponent of 4
    // means 16.
    if (stream.compressionUnitExponent > kMaxCompressionExponent) return nullptr;
    return MakeCompressedSource(device_, stream.runs, boot_.clusterSize,
                                std::uint32_t{1} << stream.compressionUnitExponent, stream.dataSize,
                                stream.initializedSize);
}

std::unique_ptr<recover::ByteSource> NtfsVolume::Open(FileId id) {
    try {
        std::shared_ptr<const MftRecord> record;
        const DataStream* stream = CheckedStream(id, record);
        return stream != nullptr ? StreamSource(*record, *stream) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

std::vector<FileExtent> NtfsVolume::Extents(FileId id) {
    try {
        std::shared_ptr<const MftRecord> record;
        const DataStream* stream = CheckedStream(id, record);
        // Resident bytes lie inside the MFT record and compressed clusters do not map one to one
        // to file bytes, so neither can be given as extents.
        if (stream == nullptr || stream->resident || !stream->valid || stream->Compressed()) return {};
        return StreamExtents(*stream);
    } catch (...) {
        return {};
    }
}

Recoverability NtfsVolume::Assess(FileId id) {
    try {
        if (id == kNoFileId) return Recoverability::Unknown;
        {
            // A stored verdict goes first: the enumeration may have lowered it after comparing
            // deleted files with each other, which VerdictOf cannot see. The lock is dropped
            // before any record or map is loaded, and a verdict computed below is not stored.
            std::lock_guard lock(verdictMutex_);
            if (auto found = verdicts_.find(id); found != verdicts_.end()) return found->second;
        }
        std::shared_ptr<const MftRecord> record;
        const DataStream* stream = CheckedStream(id, record);
        if (stream == nullptr) return Recoverability::Unknown;
        if (record->InUse()) return LiveVerdict(*record, *stream);
        const std::shared_ptr<PagedClusterMap> map = ClusterMap();
        return VerdictOf(*stream, map.get());
    } catch (...) {
        return Recoverability::Unknown;
    }
}

// Replaces any earlier verdict for the id. ReleaseDeleted lowers only verdicts it finds here, so
// this has to come before it.
void NtfsVolume::StoreVerdict(FileId id, Recoverability verdict) {
    std::lock_guard lock(verdictMutex_);
    verdicts_[id] = verdict;
}

// Compares the clusters the runs name with the allocation map. Take 10000 bytes at 4096 per
// cluster, so 3 clusters, and one run of 2: the third is missing. If both named clusters are free
// the verdict is Partial; if both are in use it is Overwritten. A size of zero leaves every count
// at zero and passes as Recoverable.
Recoverability NtfsVolume::VerdictOf(const DataStream& stream, PagedClusterMap* map) const {
    if (stream.resident) return Recoverability::Recoverable;
    if (map == nullptr || !stream.valid) return Recoverability::Unknown;
    const std::uint64_t cluster = boot_.clusterSize;
    // A compressed stream's clusters cover its allocation (units keep their place), not its size.
    const std::uint64_t size = stream.Compressed() ? stream.allocatedSize : stream.dataSize;
    const std::uint64_t clusters = size / cluster + (size % cluster != 0 ? 1 : 0);
    std::uint64_t used = 0, missing = 0, counted = 0, previousEnd = 0;
    for (const DataRun& run : stream.runs) {
        if (run.vcn >= clusters) break;
        if (run.vcn > previousEnd) missing += run.vcn - previousEnd;
        const std::uint64_t d = std::min(clusters - run.vcn, run.length);
        if (!run.sparse) used += CountUsed(*map, run.lcn, d);
        // Sparse runs count here but not in `used`, so a stream with a hole inside its size does
        // not reach Overwritten.
        counted += d;
        previousEnd = run.vcn + run.length;
    }
    if (previousEnd < clusters) missing += clusters - previousEnd;
    // A held size: the record claims more than its clusters give, whatever they still hold.
    if (used + missing == 0) return stream.sizeHeld ? Recoverability::Partial : Recoverability::Recoverable;
    if (used >= counted) return Recoverability::Overwritten;
    return Recoverability::Partial;
}

// Loads the map once and shares it. The lock is held throughout, so concurrent callers wait for
// the first attempt instead of repeating it.
std::shared_ptr<PagedClusterMap> NtfsVolume::ClusterMap() {
    std::lock_guard lock(mapMutex_);
    if (mapTried_) return map_;
    // Set before loading, so a failed attempt is remembered and later calls return null at once.
    mapTried_ = true;
    MftRecord record;
    if (!LoadRecord(kBitmapRecord, record)) return nullptr;
    const DataStream* stream = SelectDataStream(record, 0);
    if (stream == nullptr || !stream->valid) return nullptr;
    std::shared_ptr<recover::ByteSource> bitmap = StreamSource(record, *stream);
    if (!bitmap) return nullptr;
    const std::uint64_t clusters = StoredClusters();
    const std::uint64_t size = bitmap->Size();
    // The callback shares ownership of the $Bitmap source, which therefore lives as long as the
    // map that reads through it.
    auto map = std::make_shared<PagedClusterMap>(
        clusters, kClustersPerPage, [bitmap, size](std::uint64_t page, std::uint8_t* bytes, std::uint64_t count) {
            const std::uint64_t at = page * kBitmapBytesPerPage;
            // Also keeps `size - at` from wrapping for a page beyond the end of $Bitmap.
            if (at >= size) return;
            (void)bitmap->ReadAt(at, bytes, std::min(count, size - at));
        });
    if (!map->Valid()) return nullptr;
    map_ = std::move(map);
    return map_;
}

void NtfsVolume::UpdateFreeClusters(const PagedClusterMap& map) {
    std::uint64_t free = 0;
    // When the map cannot give a total, the previous figure stays. Both callers below come here
    // after walking the map.
    if (map.FreeClusters(free)) freeClusters_.exchange(static_cast<std::int64_t>(free));
}

bool NtfsVolume::AllocationBitmap(Bitmap& out) {
    try {
        out.Reset(0);
        const std::shared_ptr<PagedClusterMap> map = ClusterMap();
        if (!map) return false;
        const std::uint64_t clusters = map->TotalClusters();
        // Checked before the bitmap is sized, so an oversized volume fails without the allocation;
        // `out` is already empty by then.
        if ((clusters + 7) / 8 > kMaxBitmapBytes) return false;
        out.Reset(clusters);
        (void)map->WalkRuns(
            true,
            [&out](std::uint64_t first, std::uint64_t count) {
                out.SetRange(first, count);
                return true;
            },
            nullptr);
        UpdateFreeClusters(*map);
        return true;
    } catch (...) {
        out = Bitmap{};
        return false;
    }
}

// Hands free runs to `fn`. False means the runs may be incomplete: no map, a walk that stopped
// early, an exception or a cancellation, even one that arrives after the last run. The free count
// is updated only after a completed walk.
bool NtfsVolume::ForEachFreeRun(const FreeRunCallback& fn, const core::CancelToken& cancel) {
    try {
        const std::shared_ptr<PagedClusterMap> map = ClusterMap();
        if (!map) return false;
        if (!map->WalkRuns(false, fn, &cancel)) return false;
        UpdateFreeClusters(*map);
        return !cancel.IsCancelled();
    } catch (...) {
        return false;
    }
}

// The pieces add up to exactly `limit`, with gaps as missing pieces, because the callback lets the
// walk run to its end. AppendPiece builds the list in file order.
std::vector<FileExtent> RunsToExtents(const std::vector<DataRun>& runs, std::uint32_t clusterSize, std::uint64_t limit) {
    std::vector<FileExtent> pieces;
    ForEachRunPiece(runs, clusterSize, limit, [&pieces](const FileExtent& piece) {
        AppendPiece(pieces, piece);
        return true;
    });
    return pieces;
}

}  // namespace velmora::engine::fs::ntfs
