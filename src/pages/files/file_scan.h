#pragma once
// One file-recovery scan of one source, run by the files page on a worker: the source becomes
// volumes (one per usable partition, or the whole device), each file system that opens is
// imported into the scan's index, then the chosen byte ranges are carved. Every finished phase
// is remembered, so a second Run after a pause or a stop continues where the first one stopped,
// and the scan describes itself as a session header so that it can be saved and continued in a
// later run of the program.
//
// Locking: stateMutex_ guards every member below it except carvePosition_ (atomic) and is held
// only for copies and flag changes, never across an engine call. saveMutex_ is taken before
// stateMutex_ and keeps two saves (the page's periodic one and its final one) from overlapping.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/cancel_token.h"
#include "core/engine_result.h"
#include "engine/carve/carve_driver.h"
#include "engine/carve/carve_request.h"
#include "engine/fs/file_system.h"
#include "engine/fs/reader_gate.h"
#include "engine/index/file_index.h"
#include "engine/io/block_device.h"
#include "engine/safety/target_check.h"
#include "engine/session/session_header.h"
#include "engine/session/session_store.h"

namespace velmora::pages::files {

using engine::Result;

enum class ScanMode : std::uint8_t {
    Quick = 0,  // file systems only
    Deep = 1,   // carving only
    Full = 2,   // file systems, then carving
};

enum class ScanPhase : std::uint8_t {
    Preparing = 0,
    FileSystems = 1,
    KnownFiles = 2,
    Carving = 3,
    Finishing = 4,
};

struct FileScanOptions {
    ScanMode mode = ScanMode::Quick;
    std::vector<std::string> formats;  // format names; empty: those enabled by default
    bool freeSpaceOnly = false;  // carve only the free space of volumes that can list it
    bool keepCorrupt = false;
    bool bruteForce = false;
    // {0} the volume number, {1} the file system and label; the page passes its translated text.
    std::wstring volumeFolderFormat = L"Partition {0} ({1})";
};

struct ScanVolume {
    std::uint32_t number = 0;  // 1, 2, ... in table order; 0 for the whole device
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint8_t tableKind = 0;  // what the table's probe saw; the opened kind when it saw nothing
    std::uint8_t fsKind = 0;     // 0: no file system opened
    std::wstring label;
    std::uint8_t status = 0;  // ErrorCode of opening, or of a failed import
    bool reservedPartition = false;  // a GPT Microsoft reserved partition, which never holds a volume

    bool operator==(const ScanVolume&) const = default;
};

// Copied whole into every report. Fields outside the phase that sets them are 0.
struct ScanProgress {
    ScanPhase phase = ScanPhase::Preparing;
    double fraction = -1.0;  // of the current phase (of the current volume while importing); -1 unknown
    std::uint64_t bytesDone = 0;   // carving only
    std::uint64_t bytesTotal = 0;  // carving only
    double bytesPerSecond = 0.0;   // carving only
    std::uint64_t filesFound = 0;  // file entries of the index at the time of the report
    std::uint64_t badSectors = 0;
    std::uint32_t volumeNumber = 0;  // import only: 1-based position in the import order
    std::uint32_t volumeCount = 0;
};

using ScanProgressFn = std::function<void(const ScanProgress&)>;

// An opener id the scan registered, in registration order, as the session file keeps it.
using OpenerRecord = engine::session::SessionOpener;
// The cluster grid of one volume: its range on the device and a device offset of one of its
// cluster boundaries.
using VolumeGeometry = engine::carve::GeometryRange;

// Why a scan keeps its session off the disk: the target check's verdict on the sessions folder.
struct SessionPlace {
    bool checked = false;
    // The check did not clear the folder: it lies on the source disk or inside the source volume,
    // where it lies cannot be told (so it may lie there), or no folder above it exists (`check`
    // then says not found). A folder on the volume that holds the
    // source image is cleared: the image file's own bytes are allocated, and a save beside it
    // overwrites none of them.
    bool refused = false;
    engine::safety::TargetCheckResult check;
};

// The target check (source, folder); the engine's CheckTarget unless a caller gives another.
using PlaceCheckFn =
    std::function<engine::safety::TargetCheckResult(const engine::io::SourceInfo& source, const std::wstring& folder)>;

// Whether a session may be written to a folder with this verdict of the target check.
[[nodiscard]] bool SessionPlaceCleared(const engine::safety::TargetCheckResult& check);

class FileScan {
public:
    struct VolumeEntry : ScanVolume {
        std::shared_ptr<engine::fs::IFileSystem> fs;
    };

    FileScan(std::shared_ptr<engine::io::BlockDevice> device, std::shared_ptr<engine::index::FileIndex> index,
             FileScanOptions options);
    ~FileScan();
    FileScan(const FileScan&) = delete;
    FileScan& operator=(const FileScan&) = delete;

    // Runs the phases not done yet; 0 done (also at once, without a report, when finished before),
    // 1 cancelled, 8 out of memory or a full index, 13 device removed during the import, 14
    // internal, or what carving returned. Never throws. One worker thread at a time.
    Result Run(const core::CancelToken& cancel, ScanProgressFn progress);

    // Writes the scan and its index into the store. 6 for a source without id; 10 (detail: the
    // target-check code) when the check does not clear the store's folder (SessionPlaceCleared):
    // on the source a save would overwrite the free space being recovered, and a folder whose
    // disk cannot be told may be there. This is judged once, by JudgeSessionPlace or else before
    // the first save, with `check` (the engine's CheckTarget when empty), logged once, and every later save is refused the same way
    // (SessionPlace tells the page, which then says that the scan cannot be continued after
    // closing); else the store's result, 14 for any exception. Any thread, also while Run runs.
    Result SaveSession(const engine::session::SessionStore& store, const PlaceCheckFn& check = {});
    // Judges where the store would save this scan, as its first save does, so that the page can
    // tell at the start of a run whether the scan will be kept. A missing sessions folder is
    // judged by its nearest existing ancestor (the store makes the levels below it); the verdict
    // holds for the scan's life. Any thread.
    SessionPlace JudgeSessionPlace(const engine::session::SessionStore& store, const PlaceCheckFn& check = {});

    // Whether the page may offer to continue: not finished, no restart pending, and carving left.
    [[nodiscard]] bool CanContinue() const;
    [[nodiscard]] std::vector<ScanVolume> Volumes() const;
    [[nodiscard]] bool Finished() const;
    // When the scan was first started (FILETIME): a scan continued from a saved session keeps the
    // start of its first run.
    [[nodiscard]] std::uint64_t StartTime() const;
    [[nodiscard]] SessionPlace SessionPlaceVerdict() const;
    // The device's unreadable bytes in sectors, rounded up.
    [[nodiscard]] std::uint64_t CountBadSectors() const;

    [[nodiscard]] ScanMode Mode() const { return mode_; }
    [[nodiscard]] const std::vector<std::string>& Formats() const { return formats_; }
    [[nodiscard]] bool FreeSpaceOnly() const { return freeSpaceOnly_; }
    [[nodiscard]] const std::shared_ptr<engine::io::BlockDevice>& Device() const { return device_; }
    [[nodiscard]] const std::shared_ptr<engine::index::FileIndex>& Index() const { return index_; }
    // The device offset up to which carving is complete.
    [[nodiscard]] std::uint64_t CarvePosition() const;
    // The session header as a save would write it now (without the save time).
    [[nodiscard]] engine::session::SessionHeader BuildSessionHeader() const;

private:
    friend struct ScanRestorer;

    void OpenVolumes(const core::CancelToken& cancel, const ScanProgressFn& progress);
    Result ImportAll(const core::CancelToken& cancel, const ScanProgressFn& progress);
    Result PrepareCarve(const core::CancelToken& cancel, const ScanProgressFn& progress);
    Result Carve(const core::CancelToken& cancel, const ScanProgressFn& progress);
    Result RunPhases(const core::CancelToken& cancel, const ScanProgressFn& progress);
    void RecordOpeners(std::uint8_t firstId, const OpenerRecord& record);
    void Report(const ScanProgressFn& progress, ScanProgress report, std::uint64_t badSectorsSeen = 0) const;
    // With saveMutex_ held: judges the place once, logging a refusal.
    void JudgePlaceLocked(const engine::session::SessionStore& store, const PlaceCheckFn& check);

    // How many missing folder levels above the sessions folder are walked to find where it would go.
    static constexpr int kMaxMissingLevels = 32;

    const std::shared_ptr<engine::io::BlockDevice> device_;
    const std::shared_ptr<engine::index::FileIndex> index_;
    const ScanMode mode_;
    const std::vector<std::string> formats_;
    const bool freeSpaceOnly_;
    const bool keepCorrupt_;
    const bool bruteForce_;
    const std::wstring volumeFolderFormat_;

    mutable std::mutex stateMutex_;
    std::mutex saveMutex_;
    std::vector<VolumeEntry> volumes_;
    bool fromPartitionTable_ = false;
    bool volumesOpened_ = false;
    bool restartNeeded_ = false;
    bool importDone_ = false;
    bool carvePrepared_ = false;
    bool knownExtentsReady_ = false;
    bool nothingToCarve_ = false;
    bool finished_ = false;
    std::uint64_t startTime_ = 0;
    std::vector<OpenerRecord> openerRecords_;
    std::map<std::uint8_t, std::uint64_t> openerOffsets_;  // file-system openers: id -> volume offset
    engine::carve::CarveRequest plan_;
    std::unique_ptr<engine::carve::CarveContext> carveContext_;
    SessionPlace sessionPlace_;  // guarded by saveMutex_ for writing, stateMutex_ for reading
    std::atomic<std::uint64_t> carvePosition_{0};
};

[[nodiscard]] std::shared_ptr<FileScan> MakeFileScan(std::shared_ptr<engine::io::BlockDevice> device,
                                                     std::shared_ptr<engine::index::FileIndex> index,
                                                     FileScanOptions options);

// Opens a file system of `kind` on [offset, offset + length) of the device, trying every reader
// when that kind does not open. `status`: 0, or the code of the first attempt (6 when it had none).
[[nodiscard]] std::shared_ptr<engine::fs::IFileSystem> OpenFileSystemAt(
    const std::shared_ptr<engine::io::BlockDevice>& device, std::uint64_t offset, std::uint64_t length,
    std::uint8_t kind, std::uint8_t& status);

// The lowest opener id the index has not handed out; 255 when all are taken.
[[nodiscard]] std::uint8_t NextOpenerId(const engine::index::FileIndex& index);

// The current system time as a FILETIME (UTC, 100 ns units).
[[nodiscard]] std::uint64_t NowFileTime();

// The device ranges a free-space-only carve reads: each volume's free list where it could be
// listed (its flag set), else the whole volume; with `includeGaps` also the space outside every
// volume; clamped to the device and normalised.
[[nodiscard]] std::vector<engine::ByteRange> BuildCarveRanges(std::uint64_t deviceSize, bool includeGaps,
                                                              const std::vector<engine::ByteRange>& volumes,
                                                              const std::vector<std::vector<engine::ByteRange>>& freeLists,
                                                              const std::vector<bool>& freeListed);

// Without empty ranges, sorted by offset, overlapping and touching ranges merged.
[[nodiscard]] std::vector<engine::ByteRange> NormalizeRanges(std::vector<engine::ByteRange> ranges);

// Passes every call into one file system through one gate: readers are not safe for overlapping
// calls unless they say so, and previews, recovery and carving's known-extent walk read the same
// volume at once.
class FsEntryOpener final : public engine::index::IEntryOpener {
public:
    explicit FsEntryOpener(std::shared_ptr<engine::fs::IFileSystem> fileSystem)
        : gate_(fileSystem && fileSystem->ServesReadsConcurrently()), fs_(std::move(fileSystem)) {}
    [[nodiscard]] std::unique_ptr<engine::recover::ByteSource> Open(std::uint64_t key) override;
    [[nodiscard]] std::vector<engine::index::EntryExtent> Extents(std::uint64_t key) override;

private:
    engine::fs::ReaderGate gate_;
    std::shared_ptr<engine::fs::IFileSystem> fs_;
};

// Holds an opener id for a volume that no longer opens: its entries stay listed and open nothing.
class NullOpener final : public engine::index::IEntryOpener {
public:
    [[nodiscard]] std::unique_ptr<engine::recover::ByteSource> Open(std::uint64_t) override { return nullptr; }
    [[nodiscard]] std::vector<engine::index::EntryExtent> Extents(std::uint64_t) override { return {}; }
};

}  // namespace velmora::pages::files
