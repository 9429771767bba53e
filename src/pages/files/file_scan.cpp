/*
 * Scans a device for files in resumable phases: it opens the volumes, imports what their file
 * systems list into the index, then carves the raw data for more. Run drives RunPhases, which
 * calls OpenVolumes, ImportAll, PrepareCarve and Carve in that order and, by the flags they leave,
 * skips what an earlier run completed. The flags, the volumes, the carving plan and the opener
 * records are shared with status queries and session saves under stateMutex_, which is let go
 * during long work. SaveSession writes that state with the index to a store, once the folder has
 * been judged not to endanger the source. The functions at the end work out the ranges to carve.
 */
#include "pages/files/file_scan.h"

#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include "core/log.h"
#include "core/path.h"
#include "core/text.h"
#include "engine/carve/free_ranges.h"
#include "engine/fs/fs_kind.h"
#include "engine/index/import_file_system.h"
#include "engine/index/open_file_system.h"
#include "engine/io/slice_device.h"
#include "engine/part/table_reader.h"
#include "platform/folders.h"

namespace velmora::pages::files {
namespace {

using engine::ByteRange;
using engine::ErrorCode;
namespace carve = engine::carve;
namespace fs = engine::fs;
namespace index = engine::index;
namespace part = engine::part;
namespace session = engine::session;

// E3C9E316-0B5C-4DB8-817D-F92DF00215AE in GPT byte order.
constexpr engine::GuidBytes kMicrosoftReserved = {0x16, 0xE3, 0xC9, 0xE3, 0x5C, 0x0B, 0xB8, 0x4D,
                                                0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE};

// Every call into one reader through one gate (see ReaderGate). The import's own opener already
// guards what goes through the index, but the scan also walks a volume's free space and reads its
// geometry while previews and recovery read entries through that opener; with this wrapper both
// paths pass the same gate. Entries are read side by side where the reader allows it; a call from
// inside another on the same thread (a reader calling back into the sink, which asks the reader
// again) passes through.
class SerialFileSystem final : public fs::IFileSystem {
public:
    // gate_ is declared before inner_ and so is built first, while `inner` still holds the reader;
    // the other way round it would ask a pointer already moved from.
    explicit SerialFileSystem(std::unique_ptr<fs::IFileSystem> inner)
        : gate_(inner->ServesReadsConcurrently()), inner_(std::move(inner)) {}

    fs::FsKind Kind() const override { return inner_->Kind(); }
    // Asked without a pass, as Kind is, so neither waits for a running enumeration.
    bool ServesReadsConcurrently() const override { return inner_->ServesReadsConcurrently(); }
    fs::FsInfo Info() const override {
        const fs::ReaderGate::Pass pass = gate_.Alone();
        return inner_->Info();
    }
    fs::FileId RootId() const override {
        const fs::ReaderGate::Pass pass = gate_.Alone();
        return inner_->RootId();
    }
    // The pass lasts for the whole enumeration, the sink and progress calls made from it included.
    Result Enumerate(fs::IFsEntrySink& sink, const core::CancelToken& cancel,
                     const fs::FsProgressCallback& progress) override {
        const fs::ReaderGate::Pass pass = gate_.Alone();
        return inner_->Enumerate(sink, cancel, progress);
    }
    void SetDeepPass(bool deep) override {
        const fs::ReaderGate::Pass pass = gate_.Alone();
        inner_->SetDeepPass(deep);
    }
    std::unique_ptr<engine::recover::ByteSource> Open(fs::FileId id) override {
        const fs::ReaderGate::Pass pass = gate_.ForEntry();
        return inner_->Open(id);
    }
    std::vector<fs::FileExtent> Extents(fs::FileId id) override {
        const fs::ReaderGate::Pass pass = gate_.ForEntry();
        return inner_->Extents(id);
    }
    fs::Recoverability Assess(fs::FileId id) override {
        const fs::ReaderGate::Pass pass = gate_.ForEntry();
        return inner_->Assess(id);
    }
    bool AllocationBitmap(engine::Bitmap& out) override {
        const fs::ReaderGate::Pass pass = gate_.Alone();
        return inner_->AllocationBitmap(out);
    }
    // The callback runs inside the pass, so what it does adds to the time other callers wait.
    bool ForEachFreeRun(const fs::FreeRunCallback& fn, const core::CancelToken& cancel) override {
        const fs::ReaderGate::Pass pass = gate_.Alone();
        return inner_->ForEachFreeRun(fn, cancel);
    }

private:
    mutable fs::ReaderGate gate_;
    std::unique_ptr<fs::IFileSystem> inner_;
};

// ~a is the room left above `a`: for a = 2^64 - 10 it is 9, so adding 20 gives the highest value
// instead of wrapping to 10.
std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) { return b > ~a ? ~std::uint64_t{0} : a + b; }

// Goes through unsigned char so that a byte above 127 is not sign-extended into a wrong wide
// character. Null gives an empty text.
std::wstring Ascii(const char* text) {
    std::wstring out;
    for (; text != nullptr && *text != '\0'; ++text) out += static_cast<wchar_t>(static_cast<unsigned char>(*text));
    return out;
}

// The type GUID is compared for GPT entries alone; an entry of another status is not taken as
// reserved whatever the field holds.
bool IsReservedPartition(const part::PartitionEntry& entry) {
    return entry.status == part::PartStatus::GptEntry && entry.typeGuid == kMicrosoftReserved;
}

}  // namespace

// Clears a folder on the volume that holds the scanned image file too. Any other answer, one that
// could not place the folder included, means no saving.
bool SessionPlaceCleared(const engine::safety::TargetCheckResult& check) {
    return check.code == engine::safety::TargetCode::kOk || check.code == engine::safety::TargetCode::kSameVolumeAsImage;
}

FileScan::FileScan(std::shared_ptr<engine::io::BlockDevice> device, std::shared_ptr<index::FileIndex> index,
                   FileScanOptions options)
    : device_(std::move(device)),
      index_(std::move(index)),
      mode_(options.mode),
      formats_(std::move(options.formats)),
      freeSpaceOnly_(options.freeSpaceOnly),
      keepCorrupt_(options.keepCorrupt),
      bruteForce_(options.bruteForce),
      volumeFolderFormat_(std::move(options.volumeFolderFormat)),
      startTime_(NowFileTime()) {}

FileScan::~FileScan() = default;

std::shared_ptr<FileScan> MakeFileScan(std::shared_ptr<engine::io::BlockDevice> device,
                                       std::shared_ptr<index::FileIndex> index, FileScanOptions options) {
    return std::make_shared<FileScan>(std::move(device), std::move(index), std::move(options));
}

// Can be called again after a cancel or an error and goes on from the phases already done; once
// finished it returns Ok without work. Exceptions end here as error codes, so none reaches the
// caller.
Result FileScan::Run(const core::CancelToken& cancel, ScanProgressFn progress) {
    // Lets the phases call `progress` without testing it.
    if (!progress) progress = [](const ScanProgress&) {};
    if (!device_ || !index_) return Result::Error(ErrorCode::internal);
    bool restart = false;
    {
        std::lock_guard guard(stateMutex_);
        if (finished_) return Result::Ok();
        if (restartNeeded_) {
            // Volumes are opened again as well, and the plan is dropped, since both feed the
            // import and carving that start over.
            restartNeeded_ = importDone_ = carvePrepared_ = knownExtentsReady_ = nothingToCarve_ = volumesOpened_ = false;
            plan_ = carve::CarveRequest{};
            restart = true;
            // The index is cleared below, and with it every carved entry: carving must start over
            // too, or the files before the old resume position would never come back.
            carvePosition_.store(0);
            if (carveContext_) carveContext_->position.store(0);
        }
    }
    try {
        if (restart) index_->Clear();
        return RunPhases(cancel, progress);
    } catch (const std::bad_alloc&) {
        return Result::Error(ErrorCode::too_large);
    } catch (...) {
        return Result::Error(ErrorCode::internal);
    }
}

// Deep mode skips the import and Quick mode skips carving; Full does both. PrepareCarve and Carve
// are entered on every run that carves and decide for themselves what is left to do.
Result FileScan::RunPhases(const core::CancelToken& cancel, const ScanProgressFn& progress) {
    bool opened = false;
    bool imported = false;
    {
        std::lock_guard guard(stateMutex_);
        opened = volumesOpened_;
        imported = importDone_;
    }
    if (!opened) {
        OpenVolumes(cancel, progress);
        // OpenVolumes returned early without storing its list, so volumesOpened_ is still false
        // and the next run opens the volumes again.
        if (cancel.IsCancelled()) return Result::Cancelled();
    }
    if (mode_ != ScanMode::Deep && !imported) {
        Result result;
        try {
            result = ImportAll(cancel, progress);
        } catch (...) {
            // Half an import is never continued: the next run clears the index and imports again.
            std::lock_guard guard(stateMutex_);
            restartNeeded_ = true;
            throw;
        }
        // A cancel counts here too: the index holds part of a volume by now, and importing over it
        // would add the same files twice.
        if (!result.ok()) {
            std::lock_guard guard(stateMutex_);
            restartNeeded_ = true;
            return result;
        }
    }
    if (mode_ != ScanMode::Quick) {
        Result result = PrepareCarve(cancel, progress);
        // Unlike the import, a stopped carve asks for no restart: its position is kept and the
        // next run continues there.
        if (!result.ok()) return result;
        result = Carve(cancel, progress);
        if (!result.ok()) return result;
    }
    {
        std::lock_guard guard(stateMutex_);
        finished_ = true;
    }
    ScanProgress done;
    done.phase = ScanPhase::Finishing;
    done.fraction = 1.0;
    Report(progress, done);
    return Result::Ok();
}

void FileScan::OpenVolumes(const core::CancelToken& cancel, const ScanProgressFn& progress) {
    ScanProgress preparing;
    Report(progress, preparing);

    // Filled locally and stored in one step at the end, so that Volumes() does not show a list
    // half opened.
    std::vector<VolumeEntry> volumes;
    const part::PartitionTable table = part::ReadPartitionTable(*device_);
    for (const part::PartitionEntry& entry : table.entries) {
        // Skipped entries take no number: in a table of a partition, an extended entry and another
        // partition, the last is volume 2.
        if (entry.status == part::PartStatus::Extended || entry.status == part::PartStatus::NotWritten ||
            entry.length == 0) {
            continue;
        }
        VolumeEntry volume;
        volume.number = static_cast<std::uint32_t>(volumes.size() + 1);
        volume.offset = entry.start;
        volume.length = entry.length;
        volume.tableKind = entry.fsKind;
        volume.label = entry.label;
        volume.reservedPartition = IsReservedPartition(entry);
        volumes.push_back(std::move(volume));
    }
    const bool fromTable = !volumes.empty();
    // Without a usable partition entry the whole device is treated as one volume from offset 0, as
    // with a card formatted whole.
    if (!fromTable) {
        VolumeEntry whole;
        whole.length = device_->Size();
        volumes.push_back(std::move(whole));
    }
    for (VolumeEntry& volume : volumes) {
        if (cancel.IsCancelled()) return;
        // A volume that does not open stays in the list with its status: the import passes it by,
        // but carving still covers its range.
        volume.fs = OpenFileSystemAt(device_, volume.offset, volume.length, volume.tableKind, volume.status);
        if (!volume.fs) continue;
        volume.fsKind = volume.fs->Kind();
        const fs::FsInfo info = volume.fs->Info();
        // The label in the file system itself goes before the one from the partition table.
        if (!info.label.empty()) volume.label = info.label;
        if (volume.tableKind == 0) volume.tableKind = volume.fsKind;
    }
    std::lock_guard guard(stateMutex_);
    volumes_ = std::move(volumes);
    fromPartitionTable_ = fromTable;
    volumesOpened_ = true;
}

Result FileScan::ImportAll(const core::CancelToken& cancel, const ScanProgressFn& progress) {
    std::vector<std::size_t> order;
    std::vector<VolumeEntry> volumes;
    bool fromTable = false;
    {
        std::lock_guard guard(stateMutex_);
        // The copies share their file system readers with volumes_, so the import works on the
        // same readers without holding the lock.
        volumes = volumes_;
        fromTable = fromPartitionTable_;
    }
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        // The import walks positions in the list, so a failure can be noted later on the right
        // entry of volumes_.
        if (volumes[i].fs) order.push_back(i);
    }
    const auto count = static_cast<std::uint32_t>(order.size());
    // No file system opened is no error: the import counts as done, and in Full mode carving
    // follows.
    if (count == 0) {
        std::lock_guard guard(stateMutex_);
        importDone_ = true;
        return Result::Ok();
    }
    // Folders are made when at least two volumes of a partition table open. With three partitions
    // of which one opens, its files go straight to the top.
    const bool folders = fromTable && count >= 2;
    for (std::uint32_t pos = 0; pos < count; ++pos) {
        const std::size_t at = order[pos];
        const VolumeEntry& volume = volumes[at];
        if (cancel.IsCancelled()) return Result::Cancelled();
        volume.fs->SetDeepPass(mode_ == ScanMode::Full);

        std::uint32_t parent = index::kTopEntry;
        if (folders) {
            std::wstring description = Ascii(engine::io::FsKindName(volume.fsKind));
            if (!volume.label.empty()) description += L", " + volume.label;
            index::NewEntry folder;
            folder.parent = index::kTopEntry;
            // Uses the volume's own number, not its place in the import: if volumes 1 and 3 open,
            // the folders say 1 and 3 while the progress says 1 of 2 and 2 of 2.
            folder.name = core::FormatText(volumeFolderFormat_, {std::to_wstring(volume.number), description});
            folder.folder = 1;
            const index::AddedEntries added = index_->AddEntries({folder});
            // Without its folder the volume's files would have no parent to go under, so the
            // import ends here.
            if (added.count == 0) return Result::Error(ErrorCode::too_large);
            parent = added.first;
        }

        // Taken before the import so that RecordOpeners can tell which ids it added: those from
        // here up to the next free one.
        const std::uint8_t firstId = NextOpenerId(*index_);
        ScanProgress importing;
        importing.phase = ScanPhase::FileSystems;
        importing.fraction = 0.0;
        importing.volumeNumber = pos + 1;
        importing.volumeCount = count;
        Report(progress, importing);
        const Result result = index::ImportFileSystem(
            volume.fs, *index_, cancel,
            [&](const core::Progress& p) {
                ScanProgress report = importing;
                report.fraction = p.fraction;
                Report(progress, report);
            },
            parent);
        // Done before the result is looked at, as an import that failed or was cancelled may have
        // left an opener and entries in the index.
        RecordOpeners(firstId, {session::OpenerKind::kFileSystem, volume.fsKind, volume.offset, volume.length});

        if (cancel.IsCancelled() || result.code == ErrorCode::cancelled) return Result::Cancelled();
        if (!result.ok()) {
            {
                std::lock_guard guard(stateMutex_);
                if (at < volumes_.size()) volumes_[at].status = static_cast<std::uint8_t>(result.code);
            }
            // Other errors stay with their volume and the next one is imported; with the device
            // gone there is nothing more to read.
            if (result.code == ErrorCode::device_removed) return result;
        }
    }
    std::lock_guard guard(stateMutex_);
    importDone_ = true;
    return Result::Ok();
}

// Records the openers registered since `firstId` was taken. With firstId 2 and 3 now the next free
// id, opener 2 gets a record; if none was added, the loop does not run.
void FileScan::RecordOpeners(std::uint8_t firstId, const OpenerRecord& record) {
    const std::uint8_t next = NextOpenerId(*index_);
    std::lock_guard guard(stateMutex_);
    for (unsigned id = firstId; id < next; ++id) {
        openerRecords_.push_back(record);
        // Only file system openers get an offset here. CollectExtents is given these to find where
        // on the device a volume's extents lie.
        if (record.kind == session::OpenerKind::kFileSystem) {
            openerOffsets_[static_cast<std::uint8_t>(id)] = record.volumeOffset;
        }
    }
}

// Works in two steps with a flag of its own for each: the plan, then the extents of known files. A
// cancel in the second step keeps the plan, and the next run collects the extents alone.
Result FileScan::PrepareCarve(const core::CancelToken& cancel, const ScanProgressFn& progress) {
    bool prepared = false;
    bool knownReady = false;
    std::vector<VolumeEntry> volumes;
    bool fromTable = false;
    {
        std::lock_guard guard(stateMutex_);
        prepared = carvePrepared_;
        knownReady = knownExtentsReady_;
        if (!prepared) volumes = volumes_;
        fromTable = fromPartitionTable_;
    }
    if (!prepared) {
        ScanProgress preparing;
        Report(progress, preparing);
        carve::CarveRequest plan;
        plan.formats = formats_;
        plan.keepPartial = keepCorrupt_;
        plan.tryRepair = bruteForce_;
        std::vector<ByteRange> volumeRanges;
        std::vector<std::vector<ByteRange>> freeLists;
        std::vector<bool> freeListed;
        for (const VolumeEntry& volume : volumes) {
            if (cancel.IsCancelled()) return Result::Cancelled();
            // The three lists grow together before any `continue`, because BuildCarveRanges
            // matches them by index.
            volumeRanges.push_back({volume.offset, volume.length});
            freeLists.emplace_back();
            freeListed.push_back(false);
            if (!volume.fs) continue;
            const fs::FsInfo info = volume.fs->Info();
            // Without a cluster size there is no grid to record, and the modulo below would divide
            // by zero. Its free space is not listed either, so the volume is carved whole.
            if (info.clusterSize == 0) continue;
            // Unsigned wrap-around keeps the phase right for a cluster zero before the volume start
            // (FAT counts its clusters from 2), since cluster sizes are powers of two.
            plan.geometry.push_back({volume.offset, volume.length, info.clusterSize,
                                     (volume.offset + info.clusterZeroOffset) % info.clusterSize});
            if (!freeSpaceOnly_) continue;
            // If the free space cannot be listed, the flag stays false and the whole volume is
            // carved: more work, but nothing is left out.
            if (carve::FreeRanges(*volume.fs, volume.offset, cancel, freeLists.back())) {
                freeListed.back() = true;
            } else if (cancel.IsCancelled()) {
                return Result::Cancelled();
            }
        }
        const std::uint32_t sector = device_->SectorSize();
        // With at least one known volume grid the plan's own cluster size is the sector size,
        // where that is valid. Otherwise it stays 0, which Carve takes as a grid still to be
        // detected.
        if (!plan.geometry.empty() && carve::IsValidClusterSize(sector, sector)) plan.clusterSize = sector;
        bool nothing = false;
        if (freeSpaceOnly_) {
            plan.ranges = BuildCarveRanges(device_->Size(), fromTable, volumeRanges, freeLists, freeListed);
            // Kept as a flag of its own, since a scan that is not limited to free space leaves
            // plan.ranges empty too.
            nothing = plan.ranges.empty();
        }
        std::lock_guard guard(stateMutex_);
        plan_ = std::move(plan);
        carvePrepared_ = true;
        // The extents of known files matter in Full mode, where an import came before; in other
        // modes, or with nothing to carve, this step counts as done.
        knownExtentsReady_ = mode_ != ScanMode::Full || nothing;
        knownReady = knownExtentsReady_;
        nothingToCarve_ = nothing;
    }
    if (knownReady) return Result::Ok();

    std::map<std::uint8_t, std::uint64_t> offsets;
    {
        std::lock_guard guard(stateMutex_);
        offsets = openerOffsets_;
    }
    std::vector<ByteRange> intact;
    std::vector<ByteRange> damaged;
    const Result collected = index_->CollectExtents(
        offsets, cancel,
        [&](double fraction) {
            ScanProgress report;
            report.phase = ScanPhase::KnownFiles;
            report.fraction = fraction;
            Report(progress, report);
        },
        intact, damaged);
    // Leaves knownExtentsReady_ false, so the next run collects them again from the start into new
    // lists.
    if (!collected.ok()) return collected;
    std::lock_guard guard(stateMutex_);
    // The carving engine names these two lists the other way round: its skip ranges are the data
    // of intact files (no candidate may start there), its known extents the deleted files whose
    // data may be overwritten (a carved file there of that length is a duplicate).
    plan_.skipRanges = std::move(intact);
    plan_.knownExtents = std::move(damaged);
    knownExtentsReady_ = true;
    return Result::Ok();
}

// Works on a copy of the plan, so stateMutex_ is free while the pass runs and a session can be
// saved meanwhile.
Result FileScan::Carve(const core::CancelToken& cancel, const ScanProgressFn& progress) {
    carve::CarveRequest request;
    bool haveContext = false;
    {
        std::lock_guard guard(stateMutex_);
        if (nothingToCarve_) return Result::Ok();
        request = plan_;
        haveContext = carveContext_ != nullptr;
    }
    // The context is made once and kept for later runs, so a continued scan does not register a
    // second carving opener.
    if (!haveContext) {
        const std::uint8_t firstId = NextOpenerId(*index_);
        std::unique_ptr<carve::CarveContext> context = carve::MakeCarveContext(device_, *index_);
        {
            std::lock_guard guard(stateMutex_);
            carveContext_ = std::move(context);
        }
        // Called after the block above has released stateMutex_, which RecordOpeners locks itself.
        RecordOpeners(firstId, {session::OpenerKind::kCarved, fs::kFsUnknown, 0, 0});
    }
    request.resumeOffset = carvePosition_.load();
    // The pass counts from where it resumes; the scan tells the whole plan: the bytes before that
    // point are done, so a continued scan goes on from the fraction it stopped at.
    const carve::CarveStreamStart start = carve::CarveStartOf(request, device_->Size());
    // Turns the bytes of this pass into the progress of the whole plan. With 40 of 100 GiB done
    // before and 10 GiB in this pass, it reports 50 GiB and 0.5; a total of 0 gives -1.0 in place
    // of a division by zero.
    const auto carving = [&start](std::uint64_t passDone) {
        ScanProgress report;
        report.phase = ScanPhase::Carving;
        report.bytesTotal = start.total;
        report.bytesDone = std::min(start.total, start.before + passDone);
        report.fraction =
            start.total == 0 ? -1.0 : static_cast<double>(report.bytesDone) / static_cast<double>(start.total);
        return report;
    };
    // Said before the first read: the carving pass reports only once it has run a while, and a
    // read that stalls at once (a failing disk) would leave the phase before on show meanwhile,
    // or, said without figures, "0 bytes of 0 bytes" for as long as the stall.
    Report(progress, carving(0));
    // Decided before the pass starts: a grid that came from the plan is not replaced by one the
    // pass reports.
    const bool geometryUnknown = request.clusterSize == 0;
    const Result result = carve::RunCarve(carveContext_, request, cancel, [&](const carve::CarveStatus& status) {
        if (geometryUnknown && status.clusterSize != 0) {
            // Kept in the plan so that a saved session resumes on the grid this pass detected.
            std::lock_guard guard(stateMutex_);
            plan_.clusterSize = status.clusterSize;
            plan_.clusterOffset = status.clusterOffset;
        }
        ScanProgress report = carving(status.bytesDone);
        report.bytesPerSecond = status.bytesPerSecond;
        Report(progress, report, status.zeroFilled);
    });
    // Stored after a cancel or an error as well, since the next run takes its resume offset from
    // here.
    carvePosition_.store(carveContext_->position.load());
    // A pass that ends without error after a cancel must not count as complete, or RunPhases would
    // mark the scan finished.
    if (cancel.IsCancelled() && result.ok()) return Result::Cancelled();
    return result;
}

// Adds the totals that every report carries. The larger of the two bad sector counts is taken, not
// their sum, as both may cover the same sectors.
void FileScan::Report(const ScanProgressFn& progress, ScanProgress report, std::uint64_t badSectorsSeen) const {
    report.filesFound = index_->Totals().files;
    report.badSectors = std::max(CountBadSectors(), badSectorsSeen);
    progress(report);
}

// Can run while the scan does. The options above the lock do not change after construction; what
// the phases change is read under it, so position, plan and openers belong to one moment.
session::SessionHeader FileScan::BuildSessionHeader() const {
    session::SessionHeader header;
    header.sourceId = device_ ? device_->Info().id : std::string();
    header.mode = static_cast<std::uint8_t>(mode_);
    header.saveTime = NowFileTime();
    // The scan's own choice, not the plan's copy: the plan is empty until carving is prepared.
    header.formats = formats_;
    header.keepCorrupt = keepCorrupt_;
    header.freeSpaceOnly = freeSpaceOnly_;
    header.bruteForce = bruteForce_;
    std::lock_guard guard(stateMutex_);
    header.startTime = startTime_;
    header.finished = finished_;
    // While a context exists its position is the live one; carvePosition_ is brought up to date
    // when a pass ends.
    header.carvePosition = carveContext_ ? carveContext_->position.load() : carvePosition_.load();
    header.carveRanges = plan_.ranges;
    header.clusterSize = plan_.clusterSize;
    header.clusterOffset = plan_.clusterOffset;
    header.openers = openerRecords_;
    header.geometryRanges = plan_.geometry;
    if (carveContext_ && carveContext_->opener) header.carvedExtents = carveContext_->opener->CarvedExtents();
    return header;
}

// Gives the verdict before the first save is due. If the check throws, the verdict returned is
// still unchecked.
SessionPlace FileScan::JudgeSessionPlace(const session::SessionStore& store, const PlaceCheckFn& check) {
    try {
        std::lock_guard serialised(saveMutex_);
        JudgePlaceLocked(store, check);
    } catch (...) {
        // Judged again by the next save, which refuses on the same exception.
    }
    return SessionPlaceVerdict();
}

// Needs saveMutex_ held, as both callers do. sessionPlace_ is written here alone, so reading it
// under that mutex is enough. A verdict once reached is kept for the life of the scan.
void FileScan::JudgePlaceLocked(const session::SessionStore& store, const PlaceCheckFn& check) {
    if (store.Folder().empty() || sessionPlace_.checked) return;
    const auto judge = [this, &check](const std::wstring& folder) {
        return check ? check(device_->Info(), folder) : engine::safety::CheckTarget(device_->Info(), folder);
    };
    SessionPlace place;
    place.checked = true;
    place.check = judge(store.Folder());
    // The check judges a missing folder by its parent. A parent missing too is no reason to
    // refuse: the store makes the missing levels below the nearest folder that exists, so that
    // folder is where the session would go, and the one judged. The walk ends at the root of the
    // folder's drive or network share: a share that cannot be reached, or a drive that is gone,
    // is not found. Walking on by text would reach "\", the current drive's root, which says
    // nothing of where the folder lies.
    std::wstring at = store.Folder();
    // If D:\a exists but not D:\a\b\sessions, the first check finds no parent; the step up to
    // D:\a\b is judged by D:\a and gives an answer. The level limit bounds the walk on a very deep
    // path.
    for (int level = 0; place.check.code == engine::safety::TargetCode::kNotFound && level < kMaxMissingLevels &&
                        !core::IsPathRoot(at);
         ++level) {
        std::wstring parent = core::ParentPath(at);
        if (parent.empty() || parent == at) break;
        at = std::move(parent);
        place.check = judge(at);
    }
    // An uncertain answer refuses as well: writing a session onto the source could overwrite the
    // deleted data being looked for.
    place.refused = !SessionPlaceCleared(place.check);
    if (place.refused) {
        const std::uint8_t code = place.check.code;
        const bool onSource = code == engine::safety::TargetCode::kSameDisk || code == engine::safety::TargetCode::kInsideSource;
        std::wstring why;
        if (onSource) {
            why = L" lies on the source being scanned";
        } else if (code == engine::safety::TargetCode::kNotFound) {
            why = L" cannot be made: no folder above it exists";
        } else {
            why = L" may lie on the source being scanned (the target check could not place it: " +
                  std::to_wstring(code) + L")";
        }
        app::Log(app::LogLevel::Warn, L"files: the sessions folder " + store.Folder() + why +
                                          L"; this scan is not saved and cannot be continued after closing");
    }
    // saveMutex_ keeps other savers out, but SessionPlaceVerdict reads under stateMutex_, so the
    // write needs that one too.
    std::lock_guard guard(stateMutex_);
    sessionPlace_ = place;
}

Result FileScan::SaveSession(const session::SessionStore& store, const PlaceCheckFn& check) {
    try {
        std::lock_guard serialised(saveMutex_);
        // Built before the index is written, so the carving position in the header is not newer
        // than the entries saved with it.
        const session::SessionHeader header = BuildSessionHeader();
        if (header.sourceId.empty()) return Result::Error(ErrorCode::unsupported);
        JudgePlaceLocked(store, check);
        // The target check's code goes along as the detail, so the caller can tell why the place
        // was refused.
        if (sessionPlace_.refused) return Result::Error(ErrorCode::target_on_source, sessionPlace_.check.code);
        return store.Save(header, *index_);
    } catch (...) {
        return Result::Error(ErrorCode::internal);
    }
}

// A scan can be continued from its carving position alone: Quick mode has none, and Full mode must
// have its import complete, as half an import is started over.
bool FileScan::CanContinue() const {
    std::lock_guard guard(stateMutex_);
    return !finished_ && !restartNeeded_ && mode_ != ScanMode::Quick && (mode_ == ScanMode::Deep || importDone_);
}

std::vector<ScanVolume> FileScan::Volumes() const {
    std::lock_guard guard(stateMutex_);
    return {volumes_.begin(), volumes_.end()};
}

bool FileScan::Finished() const {
    std::lock_guard guard(stateMutex_);
    return finished_;
}

std::uint64_t FileScan::StartTime() const {
    std::lock_guard guard(stateMutex_);
    return startTime_;
}

SessionPlace FileScan::SessionPlaceVerdict() const {
    std::lock_guard guard(stateMutex_);
    return sessionPlace_;
}

std::uint64_t FileScan::CarvePosition() const {
    std::lock_guard guard(stateMutex_);
    // Follows a running pass through the context; before carving has begun it gives the stored
    // resume position.
    return carveContext_ ? carveContext_->position.load() : carvePosition_.load();
}

// Adds up the bad bytes and rounds up once at the end: 700 bad bytes with 512-byte sectors count
// as 2. A sector size of 0 is taken as 1 to keep the division valid.
std::uint64_t FileScan::CountBadSectors() const {
    if (!device_) return 0;
    std::uint64_t bytes = 0;
    for (const ByteRange& range : device_->BadRanges()) bytes = SaturatingAdd(bytes, range.length);
    const std::uint64_t sector = std::max<std::uint32_t>(device_->SectorSize(), 1);
    return bytes / sector + (bytes % sector != 0 ? 1 : 0);
}

// Returns the reader behind a SerialFileSystem with `status` 0, or null with the reason in
// `status`.
std::shared_ptr<fs::IFileSystem> OpenFileSystemAt(const std::shared_ptr<engine::io::BlockDevice>& device,
                                                  std::uint64_t offset, std::uint64_t length, std::uint8_t kind,
                                                  std::uint8_t& status) {
    const std::shared_ptr<engine::io::BlockDevice> slice = engine::io::MakeSlice(device, offset, length, L"");
    if (!slice) {
        status = static_cast<std::uint8_t>(ErrorCode::internal);
        return nullptr;
    }
    Result first;
    std::unique_ptr<fs::IFileSystem> opened = index::OpenFileSystemOfKind(slice, kind, first);
    // The kind from the table is a hint and may be wrong, so a failed open is tried again with the
    // kind left open.
    if (!opened && kind != fs::kFsUnknown) {
        Result any;
        opened = index::OpenFileSystemOfKind(slice, fs::kFsUnknown, any);
    }
    if (!opened) {
        // Reports the error of the first attempt, the one for the expected kind; the second
        // attempt's is dropped.
        status = static_cast<std::uint8_t>(first.ok() ? ErrorCode::unsupported : first.code);
        return nullptr;
    }
    status = 0;
    return std::make_shared<SerialFileSystem>(std::move(opened));
}

// Gives the lowest id without an opener, or kNoOpener when all are taken. Callers compare it
// before and after a step, which relies on ids being handed out upwards without gaps.
std::uint8_t NextOpenerId(const index::FileIndex& index) {
    for (unsigned id = 0; id < index::kNoOpener; ++id) {
        if (index.Opener(static_cast<std::uint8_t>(id)) == nullptr) return static_cast<std::uint8_t>(id);
    }
    return index::kNoOpener;
}

std::uint64_t NowFileTime() { return platform::CurrentFileTime(); }

// Returns the ranges sorted, without empty ones, and with those that overlap or touch joined: {20,
// 5}, {0, 10}, {10, 5} become {0, 15}, {20, 5}.
std::vector<ByteRange> NormalizeRanges(std::vector<ByteRange> ranges) {
    std::erase_if(ranges, [](const ByteRange& r) { return r.length == 0; });
    std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
    std::vector<ByteRange> merged;
    for (const ByteRange& range : ranges) {
        // The end is capped here and merged lengths are taken from it, so adding offset and length
        // of a merged range cannot overflow below.
        const std::uint64_t end = SaturatingAdd(range.offset, range.length);
        if (!merged.empty() && range.offset <= merged.back().offset + merged.back().length) {
            ByteRange& last = merged.back();
            last.length = std::max(last.offset + last.length, end) - last.offset;
        } else {
            merged.push_back({range.offset, end - range.offset});
        }
    }
    return merged;
}

std::vector<ByteRange> BuildCarveRanges(std::uint64_t deviceSize, bool includeGaps, const std::vector<ByteRange>& volumes,
                                        const std::vector<std::vector<ByteRange>>& freeLists,
                                        const std::vector<bool>& freeListed) {
    std::vector<ByteRange> ranges;
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        // A volume whose free space was not listed goes in whole. One that was listed with no free
        // range adds nothing, which is why the flag is needed beside the list.
        if (i < freeListed.size() && freeListed[i] && i < freeLists.size()) {
            ranges.insert(ranges.end(), freeLists[i].begin(), freeLists[i].end());
        } else {
            ranges.push_back(volumes[i]);
        }
    }
    if (includeGaps) {
        // Finds the space outside the volumes: on a device of 100 with volumes {10, 30} and {50,
        // 20}, the gaps are {0, 10}, {40, 10} and {70, 30}.
        std::vector<ByteRange> sorted = volumes;
        std::sort(sorted.begin(), sorted.end(), [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
        std::uint64_t end = 0;
        for (const ByteRange& range : sorted) {
            if (end < range.offset) ranges.push_back({end, range.offset - end});
            // The highest end so far is kept, so a volume lying inside an earlier one does not
            // open a false gap.
            end = std::max(end, SaturatingAdd(range.offset, range.length));
        }
        if (end < deviceSize) ranges.push_back({end, deviceSize - end});
    }
    for (ByteRange& range : ranges) {
        // Cuts the ranges to the device: of 100 bytes, {90, 20} becomes {90, 10}, and {120, 5}
        // gets length 0, which NormalizeRanges then removes.
        range.length = range.offset >= deviceSize ? 0 : std::min(range.length, deviceSize - range.offset);
    }
    return NormalizeRanges(std::move(ranges));
}

// Takes the same kind of pass as SerialFileSystem does for entries. Without a file system it gives
// no source, and Extents gives an empty list.
std::unique_ptr<engine::recover::ByteSource> FsEntryOpener::Open(std::uint64_t key) {
    const fs::ReaderGate::Pass pass = gate_.ForEntry();
    return fs_ ? fs_->Open(key) : nullptr;
}

std::vector<index::EntryExtent> FsEntryOpener::Extents(std::uint64_t key) {
    const fs::ReaderGate::Pass pass = gate_.ForEntry();
    return fs_ ? fs_->Extents(key) : std::vector<index::EntryExtent>{};
}

}  // namespace velmora::pages::files
