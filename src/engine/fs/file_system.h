#pragma once
// The contract every file-system reader meets (NTFS, FAT12/16/32, exFAT, ext2/3/4): one read-only
// object per volume, opened on a device whose byte 0 is the volume's byte 0. The catalogue
// enumerates it, opens entries' data and asks verdicts on deleted files; carving asks for the
// free space; boot repair enumerates a candidate to see whether it mounts.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/cancel_token.h"
#include "core/engine_result.h"
#include "core/progress.h"
#include "engine/fs/fs_kind.h"
#include "engine/io/bitmap.h"

namespace velmora::engine::recover {
class ByteSource;
}

namespace velmora::engine::fs {

// Names one entry (a file, a directory, or for NTFS one data stream) within one opened volume.
// Opaque to callers: stored, compared and handed back. Each reader composes its own.
using FileId = std::uint64_t;
inline constexpr FileId kNoFileId = ~FileId{0};

enum class Recoverability : std::uint8_t {
    Unknown = 0,
    Recoverable = 1,
    Partial = 2,
    Overwritten = 3,
};

// FsEntry::hints bits; each is set only by the readers named.
namespace FsEntryHint {
inline constexpr std::uint16_t kFirstCharReplaced = 1;  // FAT: first character of a deleted short name lost
inline constexpr std::uint16_t kUncertainParent = 2;    // FAT: parent is a best guess
inline constexpr std::uint16_t kRawCompressed = 4;      // NTFS: data served is a WOF-compressed stream
inline constexpr std::uint16_t kEncrypted = 8;          // NTFS: data encrypted on disk
inline constexpr std::uint16_t kStream = 16;            // NTFS: alternate data stream ("file:stream")
inline constexpr std::uint16_t kNameOnly = 0x400;       // ext: a name without recoverable data
// ext: the size reaches past the last stored block of a file whose blocks lie past the volume's
// end: a sparse file ending in a hole and a damaged size look alike, and what is served ends at
// that block.
inline constexpr std::uint16_t kMayBeShort = 0x800;
}  // namespace FsEntryHint

struct FsEntry {
    FileId id = kNoFileId;
    FileId parent = kNoFileId;  // kNoFileId: the reader could not place it (an orphan)
    std::wstring name;          // within the parent; never a path
    std::uint8_t isDirectory = 0;
    std::uint8_t deleted = 0;
    std::uint64_t size = 0;     // 0 for directories
    std::uint64_t modified = 0; // FILETIME ticks, 0 when unknown
    std::uint64_t created = 0;
    std::uint64_t accessed = 0;
    std::uint32_t attributes = 0;  // FILE_ATTRIBUTE_* bits
    std::uint16_t hints = 0;       // FsEntryHint bits
    // A live file's verdict, given by the walk from what it read anyway, so that a volume of
    // millions of files is not assessed file by file: Partial where the reader cannot serve the
    // file whole (its size held to what is served, zeros in place of data it cannot find, or data
    // taken on a guess), else Recoverable. Deleted entries are judged through Assess.
    Recoverability verdict = Recoverability::Recoverable;
};

struct FsInfo {
    FsKind kind = kFsUnknown;
    std::uint64_t totalBytes = 0;
    std::uint32_t clusterSize = 0;  // 0: no cluster grid (carving then carves nothing from it)
    std::uint64_t clusterCount = 0;
    // Cluster n starts at clusterZeroOffset + n * clusterSize (FAT and exFAT: data area less two
    // clusters, since their first data cluster is number 2).
    std::uint64_t clusterZeroOffset = 0;
    std::wstring label;
    std::uint64_t serial = 0;
    std::uint64_t freeBytes = 0;  // 0 while not known
};

// One piece of an entry's data in file order; a sparse piece has no device bytes (offset 0).
struct FileExtent {
    std::uint64_t deviceOffset = 0;
    std::uint64_t length = 0;
    std::uint8_t sparse = 0;
    // Bytes the reader knows belong to the data but cannot find on the volume (a run or extent
    // off the volume, a damaged map, a run list ending early). They read as zeros as a sparse
    // piece does, and `sparse` is set with it so that whoever wants only stored pieces passes
    // them by; but those zeros are made up, not zeros the format declares, so the byte source
    // counts them as zero-filled and the file is not whole.
    std::uint8_t missing = 0;

    bool operator==(const FileExtent&) const = default;
};

class IFsEntrySink {
public:
    virtual ~IFsEntrySink() = default;
    // One batch, valid only during the call. The reader may be asked Assess and Extents from here.
    virtual void OnEntries(const std::vector<FsEntry>& batch) = 0;
    // The same, from a reader that clears the batch after: the sink may move what it keeps out
    // of the entries instead of copying it.
    virtual void TakeEntries(std::vector<FsEntry>& batch) { OnEntries(batch); }
};

using FsProgressCallback = std::function<void(const core::Progress&)>;
// Called for each maximal free run (first cluster, cluster count); false stops the walk.
using FreeRunCallback = std::function<bool(std::uint64_t first, std::uint64_t count)>;

class IFileSystem {
public:
    virtual ~IFileSystem() = default;

    [[nodiscard]] virtual FsKind Kind() const = 0;
    [[nodiscard]] virtual FsInfo Info() const = 0;
    [[nodiscard]] virtual FileId RootId() const = 0;
    // Walks the whole volume once, handing every entry it can name to the sink in batches.
    // 0 done, 1 cancelled, 13 device removed; damage is skipped, not failed.
    [[nodiscard]] virtual Result Enumerate(IFsEntrySink& sink, const core::CancelToken& cancel,
                                           const FsProgressCallback& progress) = 0;
    // The optional slower search for lost directories, for the next Enumerate.
    virtual void SetDeepPass(bool deep) = 0;
    // True where Open, Extents and Assess may run on several threads at once (never beside
    // Enumerate, ForEachFreeRun or SetDeepPass): the reader guards what it caches itself.
    [[nodiscard]] virtual bool ServesReadsConcurrently() const { return false; }
    // Null when the id no longer names an entry with data. Never throws.
    [[nodiscard]] virtual std::unique_ptr<recover::ByteSource> Open(FileId id) = 0;
    // Device pieces in file order; empty for resident or decoded data or when unresolvable.
    [[nodiscard]] virtual std::vector<FileExtent> Extents(FileId id) = 0;
    [[nodiscard]] virtual Recoverability Assess(FileId id) = 0;
    // Resets `out` and sets a bit per cluster in use; false (out empty) without a usable map.
    [[nodiscard]] virtual bool AllocationBitmap(Bitmap& out) = 0;
    // Maximal free runs in ascending order; true only when the whole volume was walked.
    [[nodiscard]] virtual bool ForEachFreeRun(const FreeRunCallback& fn, const core::CancelToken& cancel) = 0;
};

}  // namespace velmora::engine::fs
