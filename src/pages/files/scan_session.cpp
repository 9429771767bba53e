/*
 * Turns a saved session into a FileScan that can be shown or run again. LoadScanSession has the
 * store fill a header and an index, builds the scan from the header's options, then hands both to
 * ScanRestorer, which registers the openers and writes the scan's private state. The index must be
 * filled first, because its entries refer to openers by id and those ids come from the order of
 * registration. The header is moved into the result last, after the restorer has read it.
 */
#include "pages/files/scan_session.h"

#include <new>
#include <utility>

#include "engine/carve/carve_driver.h"

namespace velmora::pages::files {

namespace index = engine::index;
namespace session = engine::session;
using engine::ErrorCode;

// The loader's access to the scan's state, which nothing else sets from outside.
struct ScanRestorer {
    static void Restore(FileScan& scan, const session::SessionHeader& header) {
        index::FileIndex& idx = *scan.index_;
        std::unique_ptr<engine::carve::CarveContext> context;
        std::vector<OpenerRecord> records;
        std::map<std::uint8_t, std::uint64_t> offsets;
        for (const OpenerRecord& record : header.openers) {
            // The id the next registration would get; comparing it again at the end of the round
            // shows whether this record took one.
            const std::uint8_t before = NextOpenerId(idx);
            // The registry holds 255 openers: the records past it cannot take an id, so their
            // volumes are not even opened (a damaged header may list many thousands).
            if (before == index::kNoOpener) break;
            if (record.kind == session::OpenerKind::kFileSystem) {
                std::uint8_t status = 0;
                std::shared_ptr<engine::fs::IFileSystem> fs =
                    OpenFileSystemAt(scan.device_, record.volumeOffset, record.volumeLength, record.fsKind, status);
                std::shared_ptr<index::IEntryOpener> opener;
                if (fs) {
                    opener = std::make_shared<FsEntryOpener>(std::move(fs));
                } else {
                    // A volume that no longer opens still uses up its id. With records A, B, C and
                    // B failing, C would otherwise get B's id and B's entries would be read
                    // through C.
                    opener = std::make_shared<NullOpener>();
                }
                const std::uint8_t id = idx.AddOpener(std::move(opener));
                // Only file system openers get an offset here; carve records and their
                // placeholders have none.
                if (id != index::kNoOpener) offsets[id] = record.volumeOffset;
            } else if (!context) {
                context = engine::carve::MakeCarveContext(scan.device_, idx);
                engine::carve::RestoreCarvedLayouts(*context, header.carveRanges, header.carvedExtents);
                // A save before the next pass reads the position from the context: left at 0, it
                // would send that pass back over everything carved already, adding it twice.
                context->position.store(header.carvePosition);
            } else {
                // One carve context serves the whole scan, so a further carve record only gets a
                // placeholder that keeps the later ids in step.
                static_cast<void>(idx.AddOpener(std::make_shared<NullOpener>()));
            }
            if (NextOpenerId(idx) > before) records.push_back(record);
        }

        // Noted before the context is moved into the scan, since the pointer is null from then on.
        const bool restored = context != nullptr;
        const auto mode = scan.mode_;
        // The volumes are open by now, so the lock is held only while the gathered values are put
        // in place.
        std::lock_guard guard(scan.stateMutex_);
        scan.startTime_ = header.startTime != 0 ? header.startTime : NowFileTime();
        scan.openerRecords_ = std::move(records);
        scan.openerOffsets_ = std::move(offsets);
        scan.carveContext_ = std::move(context);
        scan.plan_.ranges = header.carveRanges;
        scan.plan_.clusterSize = header.clusterSize;
        scan.plan_.clusterOffset = header.clusterOffset;
        // Appended to the geometry the plan already holds, while the carve ranges and formats
        // replace theirs.
        scan.plan_.geometry.insert(scan.plan_.geometry.end(), header.geometryRanges.begin(),
                                   header.geometryRanges.end());
        scan.plan_.formats = header.formats;
        scan.plan_.keepPartial = header.keepCorrupt;
        scan.plan_.tryRepair = header.bruteForce;
        scan.carvePosition_.store(header.carvePosition);
        if (header.finished) {
            scan.volumesOpened_ = scan.importDone_ = scan.carvePrepared_ = scan.knownExtentsReady_ = true;
            scan.finished_ = true;
        } else if (mode != ScanMode::Quick && restored) {
            scan.volumesOpened_ = scan.importDone_ = scan.carvePrepared_ = true;
            // A full scan collects the known files' extents again: they are not saved.
            scan.knownExtentsReady_ = mode == ScanMode::Deep;
        } else {
            // Reached by an unfinished quick scan, and by a deep or full one whose records held no
            // carve opener and so have no context to go on from.
            scan.restartNeeded_ = true;
        }
    }
};

LoadedScan LoadScanSession(const std::shared_ptr<engine::io::BlockDevice>& source, const session::SessionStore* store,
                           const std::wstring& lostFilesName, const std::wstring& volumeFolderFormat) {
    LoadedScan loaded;
    if (!source || store == nullptr) {
        loaded.result = Result::Error(ErrorCode::internal);
        return loaded;
    }
    try {
        auto idx = std::make_shared<index::FileIndex>();
        if (!lostFilesName.empty()) idx->SetRootName(lostFilesName);
        session::SessionHeader header;
        loaded.result = store->Load(source->Info().id, header, *idx);
        // Set before the result is checked, so a failed load still hands back the index; the
        // result, not the index, tells whether there is a scan.
        loaded.index = idx;
        if (!loaded.result.ok()) return loaded;

        FileScanOptions options;
        // 1 is deep and 2 is full; 0 and every other value fall back to quick.
        options.mode = header.mode == 1 ? ScanMode::Deep : header.mode == 2 ? ScanMode::Full : ScanMode::Quick;
        options.formats = header.formats;
        options.freeSpaceOnly = header.freeSpaceOnly;
        options.keepCorrupt = header.keepCorrupt;
        options.bruteForce = header.bruteForce;
        if (!volumeFolderFormat.empty()) options.volumeFolderFormat = volumeFolderFormat;
        auto scan = MakeFileScan(source, idx, std::move(options));
        ScanRestorer::Restore(*scan, header);
        loaded.scan = std::move(scan);
        loaded.header = std::move(header);
    } catch (const std::bad_alloc&) {
        // Running out of memory, while loading or restoring, is reported as a session that is too
        // large instead of ending the worker's task with an exception.
        loaded.result = Result::Error(ErrorCode::too_large);
        loaded.scan.reset();
    } catch (...) {
        loaded.result = Result::Error(ErrorCode::internal);
        loaded.scan.reset();
    }
    return loaded;
}

}  // namespace velmora::pages::files
