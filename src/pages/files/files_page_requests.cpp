// The scans the partitions page asks for ("Recover files" on a partition). A request is taken out
// of its slot whenever the page is shown and kept in the page's account (FilesAccount) beside the
// partition handed over with it; it is answered at once, or, while other work is under way on the
// page, waits for that work in sight (a notice that names it; closed, it cancels the request, the
// partition handed over with it included) and is answered when the work ends. It never waits for a
// later showing: results the user made after asking would otherwise be replaced by a request long
// forgotten, and work the user begins meanwhile ends it. Nor does a request replace a deep or full
// scan of its source that is on the page or kept in the sessions folder; the hours of carving such
// a scan holds are for the user to give up, by starting a scan themselves. A request for the very
// scan that has run on the page to its end (asked for while it ran) says so instead of running it
// again, unless its disk was written since.
#include <utility>

#include "core/language_manager.h"
#include "engine/safety/written_sources.h"
#include "pages/files/files_page.h"

namespace velmora::pages::files {
namespace {

std::uint8_t AskedMode(std::uint8_t mode) { return mode == 1 || mode == 2 ? mode : 0; }

// A write to the scan's disk since the scan began (a boot repair, a new table; in this run or, for a
// saved scan, an earlier one) leaves its results from before that write, though the disk is the
// same one: they are no answer to a scan asked for now. A write at the very time the scan began
// counts, since which came first cannot be told. Reads the gate's backups: on a worker.
bool WrittenSinceItStarted(const FileScan& scan) {
    const std::uint64_t written = engine::safety::LastWriteTo(scan.Device()->Info());
    return written != 0 && written >= scan.StartTime();
}

}  // namespace

void FilesPage::TakePendingScan() {
    std::optional<FilesScanRequest>& pending = PendingFilesScan();
    if (pending && !demo) {
        FilesScanRequest request = std::move(*pending);
        pending.reset();
        account.TakeRequest(std::move(request));
    }
    AnswerAskedScan();
}

void FilesPage::AnswerAskedScan() {
    std::optional<AskedScan>& asked = account.Asked();
    if (!asked || asked->checking) return;
    // A scan, a session load or a recovery under way, a recovery's result still shown, or a scan
    // paused: the request waits until that work is over.
    if (RunsAJob() || HoldsWork()) {
        if (!asked->waiting) {
            asked->waiting = true;
            ShowRequestNote();
        }
        return;
    }
    asked->waiting = false;
    const FilesScanRequest request = asked->request;
    // A request for another device than the page's source is stale: the user has moved on.
    if (demo || !request.source || request.source != source) {
        DropAskedScan();
        return;
    }
    // The page's source keeps its scan when it is the same disk opened again. Where that is the very
    // scan asked for, run to its end (asked for while it ran, say), whether its disk was written
    // since it began is looked up with the saved session.
    const std::shared_ptr<FileScan> ran =
        scan && scan->Finished() && static_cast<std::uint8_t>(scan->Mode()) == AskedMode(request.mode) ? scan : nullptr;
    if (!ran && scan && scan->Mode() != ScanMode::Quick) {
        // That scan is what a new one would replace, on the page and in its saved session.
        account.EndRequest();
        RefuseAskedScan(request, static_cast<std::uint8_t>(scan->Mode()));
        return;
    }
    const std::string id = source->Info().id;
    if (!ran && id.empty()) {
        // Never saved: there is no kept scan to replace.
        account.EndRequest();
        ShowRequestNote();
        StartAskedScan(request);
        return;
    }
    asked->checking = true;
    ShowRequestNote();
    std::weak_ptr<int> weak = alive;
    PostWork([this, weak, store = sessions, id, ran, number = asked->number, run = generation] {
        AskedScanLookup lookup;
        if (!id.empty()) lookup.header = store->Peek(id);
        lookup.ran = ran;
        lookup.writtenSince = ran && WrittenSinceItStarted(*ran);
        PostIfAlive(weak, [this, number, run, lookup = std::move(lookup)]() mutable {
            OnAskedScanChecked(number, run, std::move(lookup));
        });
    });
}

void FilesPage::OnAskedScanChecked(std::uint64_t number, std::uint64_t runGeneration, AskedScanLookup lookup) {
    std::optional<AskedScan>& asked = account.Asked();
    if (!asked || asked->number != number) return;
    asked->checking = false;
    // Work begun while the saved session was looked up (a recovery being sized, say): the request
    // waits for it, in sight, as it would have had it been made then; another source chosen
    // meanwhile drops it. Either is AnswerAskedScan's to decide, with a lookup afresh once the page
    // is idle again.
    if (generation != runGeneration || !MayStartJob() || demo || asked->request.source != source) {
        AnswerAskedScan();
        return;
    }
    const FilesScanRequest request = std::move(asked->request);
    account.EndRequest();
    ShowRequestNote();
    if (lookup.ran && lookup.ran == scan && !lookup.writtenSince) {
        // The very scan asked for has run to its end, its disk not written since: its results are
        // on the page, and running it again would only repeat them.
        RefuseAskedScan(request, 0, true);
        return;
    }
    const std::optional<engine::session::SessionHeader>& header = lookup.header;
    if (scan && scan->Mode() != ScanMode::Quick) {
        RefuseAskedScan(request, static_cast<std::uint8_t>(scan->Mode()));
        return;
    }
    if (header && (header->mode == 1 || header->mode == 2)) {
        RefuseAskedScan(request, header->mode);
        return;
    }
    StartAskedScan(request);
}

void FilesPage::StartAskedScan(const FilesScanRequest& request) {
    modeSwitch->SetSelected(request.mode == 1 ? 1 : request.mode == 2 ? 2 : 0);
    UpdateToolbar();
    StartNewScan(true);
}

void FilesPage::RefuseAskedScan(const FilesScanRequest& request, std::uint8_t keptMode, bool alreadyRun) {
    AskedScanRefusal refusal;
    refusal.askedMode = AskedMode(request.mode);
    refusal.keptMode = keptMode;
    refusal.sourceName = SourceName(request.source->Info());
    refusal.alreadyRun = alreadyRun;
    account.NoteRefusal(std::move(refusal));
    ShowRequestNote();
}

void FilesPage::DropAskedScan() {
    if (!account.Asked()) return;
    account.EndRequest();
    ShowRequestNote();
}

void FilesPage::DismissAskedScan() {
    if (!account.Asked()) return;
    account.DismissRequest();
    ShowRequestNote();
}

void FilesPage::BeginOwnWork() {
    account.OwnWork();
    ShowRequestNote();
}

void FilesPage::ShowRequestNote() {
    bool shown = false;
    const std::optional<AskedScan>& asked = account.Asked();
    const std::optional<AskedScanRefusal>& refusal = account.Refusal();
    if (asked && asked->waiting) {
        const std::wstring name = asked->request.source ? SourceName(asked->request.source->Info()) : std::wstring();
        requestBar->SetKind(ui::InfoKind::Info);
        requestBar->SetTitle(ui::UiText("files.request.waiting_title"));
        requestBar->SetMessage(
            ui::UiText(app::TrFormat("files.request.waiting_message", {ScanModeText(asked->request.mode), name})));
        shown = true;
    } else if (!asked && refusal && refusal->alreadyRun) {
        requestBar->SetKind(ui::InfoKind::Info);
        requestBar->SetTitle(ui::UiText("files.request.done_title"));
        requestBar->SetMessage(ui::UiText(app::TrFormat(
            "files.request.done_message",
            {ScanModeText(refusal->askedMode), refusal->sourceName, app::Tr("files.scan.again")})));
        shown = true;
    } else if (!asked && refusal) {
        requestBar->SetKind(ui::InfoKind::Warning);
        requestBar->SetTitle(ui::UiText("files.request.kept_title"));
        requestBar->SetMessage(ui::UiText(app::TrFormat(
            "files.request.kept_message",
            {ScanModeText(refusal->askedMode), refusal->sourceName, ScanModeText(refusal->keptMode)})));
        shown = true;
    }
    if (requestBar->visible != shown) requestBar->SetVisible(shown);
    RequestLayout();
}

}  // namespace velmora::pages::files
