// The scans the partitions page asks for ("Recover files" on a partition). A request is taken out
// of its slot whenever the page is shown and answered at once, or, while other work is under way
// on the page, waits for that work in sight (a notice that names it and cancels it when closed)
// and is answered when the work ends. It never waits for a later showing: results the user made
// after asking would otherwise be replaced by a request long forgotten. Nor does a request replace
// a deep or full scan of its source that is on the page or kept in the sessions folder; the hours
// of carving such a scan holds are for the user to give up, by starting a scan themselves. A
// request for the very scan that has run on the page to its end (asked for while it ran) says so
// instead of running it again.
#include <utility>

#include "core/language_manager.h"
#include "pages/files/files_page.h"

namespace velmora::pages::files {
namespace {

std::uint8_t AskedMode(std::uint8_t mode) { return mode == 1 || mode == 2 ? mode : 0; }

}  // namespace

void FilesPage::TakePendingScan() {
    std::optional<FilesScanRequest>& pending = PendingFilesScan();
    if (pending && !demo) {
        AskedScan asked;
        asked.request = std::move(*pending);
        asked.number = ++askedScans;
        pending.reset();
        // Only the last request counts, as in the slot.
        askedScan = std::move(asked);
        askedScanRefusal.reset();
    }
    AnswerAskedScan();
}

void FilesPage::AnswerAskedScan() {
    if (!askedScan || askedScan->checking) return;
    // A scan, a session load or a recovery under way, a recovery's result still shown, or a scan
    // paused: the request waits until that work is over.
    if (RunsAJob() || RecoveryUnderWay() || state == PageState::RecoveryFinished || state == PageState::Stopped) {
        if (!askedScan->waiting) {
            askedScan->waiting = true;
            ShowRequestNote();
        }
        return;
    }
    askedScan->waiting = false;
    const FilesScanRequest request = askedScan->request;
    // A request for another device than the page's source is stale: the user has moved on.
    if (demo || !request.source || request.source != source) {
        DropAskedScan();
        return;
    }
    // The page's source keeps its scan when it is the same disk opened again.
    if (scan && scan->Finished() && static_cast<std::uint8_t>(scan->Mode()) == AskedMode(request.mode)) {
        // The very scan asked for has run to its end (asked for while it ran, say): its results
        // are on the page, and running it again would only repeat them.
        askedScan.reset();
        RefuseAskedScan(request, 0, true);
        return;
    }
    if (scan && scan->Mode() != ScanMode::Quick) {
        // That scan is what a new one would replace, on the page and in its saved session.
        askedScan.reset();
        RefuseAskedScan(request, static_cast<std::uint8_t>(scan->Mode()));
        return;
    }
    const std::string id = source->Info().id;
    if (id.empty()) {
        // Never saved: there is no kept scan to replace.
        askedScan.reset();
        ShowRequestNote();
        StartAskedScan(request);
        return;
    }
    askedScan->checking = true;
    ShowRequestNote();
    std::weak_ptr<int> weak = alive;
    PostWork([this, weak, store = sessions, id, number = askedScan->number, run = generation] {
        std::optional<engine::session::SessionHeader> header = store->Peek(id);
        PostIfAlive(weak, [this, number, run, header = std::move(header)]() mutable {
            OnAskedScanChecked(number, run, std::move(header));
        });
    });
}

void FilesPage::OnAskedScanChecked(std::uint64_t number, std::uint64_t runGeneration,
                                   std::optional<engine::session::SessionHeader> header) {
    if (!askedScan || askedScan->number != number) return;
    askedScan->checking = false;
    // Work begun while the saved session was looked up (a recovery being sized, say): the request
    // waits for it, in sight, as it would have had it been made then; another source chosen
    // meanwhile drops it. Either is AnswerAskedScan's to decide, with a lookup afresh once the page
    // is idle again.
    if (generation != runGeneration || !MayStartJob() || demo || askedScan->request.source != source) {
        AnswerAskedScan();
        return;
    }
    const FilesScanRequest request = std::move(askedScan->request);
    askedScan.reset();
    ShowRequestNote();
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
    StartScan();
}

void FilesPage::RefuseAskedScan(const FilesScanRequest& request, std::uint8_t keptMode, bool alreadyRun) {
    AskedScanRefusal refusal;
    refusal.askedMode = AskedMode(request.mode);
    refusal.keptMode = keptMode;
    refusal.sourceName = SourceName(request.source->Info());
    refusal.alreadyRun = alreadyRun;
    askedScanRefusal = std::move(refusal);
    ShowRequestNote();
}

void FilesPage::DropAskedScan() {
    if (!askedScan) return;
    askedScan.reset();
    ShowRequestNote();
}

void FilesPage::ShowRequestNote() {
    bool shown = false;
    if (askedScan && askedScan->waiting) {
        const std::wstring name = askedScan->request.source ? SourceName(askedScan->request.source->Info()) : std::wstring();
        requestBar->SetKind(ui::InfoKind::Info);
        requestBar->SetTitle(ui::UiText("files.request.waiting_title"));
        requestBar->SetMessage(
            ui::UiText(app::TrFormat("files.request.waiting_message", {ScanModeText(askedScan->request.mode), name})));
        shown = true;
    } else if (!askedScan && askedScanRefusal && askedScanRefusal->alreadyRun) {
        requestBar->SetKind(ui::InfoKind::Info);
        requestBar->SetTitle(ui::UiText("files.request.done_title"));
        requestBar->SetMessage(ui::UiText(app::TrFormat(
            "files.request.done_message",
            {ScanModeText(askedScanRefusal->askedMode), askedScanRefusal->sourceName, app::Tr("files.scan.again")})));
        shown = true;
    } else if (!askedScan && askedScanRefusal) {
        requestBar->SetKind(ui::InfoKind::Warning);
        requestBar->SetTitle(ui::UiText("files.request.kept_title"));
        requestBar->SetMessage(ui::UiText(app::TrFormat(
            "files.request.kept_message",
            {ScanModeText(askedScanRefusal->askedMode), askedScanRefusal->sourceName, ScanModeText(askedScanRefusal->keptMode)})));
        shown = true;
    }
    if (requestBar->visible != shown) requestBar->SetVisible(shown);
    RequestLayout();
}

}  // namespace velmora::pages::files
