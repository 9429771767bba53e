// The scan flow and the saved sessions of the files page.
#include <utility>

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "core/log.h"
#include "pages/files/files_page.h"
#include "pages/files/scan_save_slot.h"
#include "pages/files/scan_session.h"
#include "platform/system.h"
#include "ui/formatters.h"

namespace velmora::pages::files {

using engine::ErrorCode;
using engine::Result;

namespace {

// The sentence under a failed save: a folder the target check did not clear is refused outright
// (its detail is the check's code: on the source, no folder to make it in, or where it lies cannot
// be told); otherwise the store's own reason.
std::wstring SaveFailureText(const Result& result) {
    if (result.code == ErrorCode::target_on_source) {
        switch (result.detail) {
            case engine::safety::TargetCode::kSameDisk:
            case engine::safety::TargetCode::kInsideSource: return app::Tr("files.session.not_saved_message");
            case engine::safety::TargetCode::kNotFound: return app::Tr("files.session.not_saved_missing");
            default: return app::Tr("files.session.not_saved_unknown");
        }
    }
    return app::TrFormat("files.session.save_failed", {app::Tr(engine::ErrorKey(result.code))});
}

}  // namespace

void FilesPage::StartScan() { StartNewScan(false); }

void FilesPage::StartNewScan(bool asked) {
    if (!source || !MayStartJob()) return;
    FileScanOptions options;
    options.mode = SelectedMode();
    if (options.mode != ScanMode::Quick) {
        if (formatChoice.anyListed && formatChoice.chosenNone) {
            ShowToast(app::Tr("files.formats.choose_one"), ui::ToastKind::Warning);
            return;
        }
        options.formats = formatChoice.ids;
        options.freeSpaceOnly = options.mode == ScanMode::Deep && freeSpaceOnlyBox->State() == ui::CheckState::Checked;
        const app::SettingsData settings = app::GetSettings();
        options.keepCorrupt = settings.keepCorrupt;
        options.bruteForce = settings.bruteForce;
    }
    // The user's own scan: nothing asked before it waits on. The one asked for was taken out of
    // the account before it started; either way an earlier answer's note goes.
    if (!asked) BeginOwnWork();
    if (account.Refusal()) {
        account.DropRefusal();
        ShowRequestNote();
    }
    options.volumeFolderFormat = app::Tr("files.volume.folder");
    auto newIndex = MakeFileIndex();
    newIndex->SetRootName(app::Tr("files.lost"));
    auto newScan = MakeFileScan(source, newIndex, options);
    InstallScan(newIndex, newScan);
    if (formatSlot->visible) formatSlot->SetVisible(false);
    if (!asked) errorBar->SetVisible(false);
    noticeRow->SetVisible(false);
    ShowSessionOffer(SessionOffer::None);
    viewSwitch->SetSelected(0);
    tree.SetView(IndexTreeSource::View::Path);
    SetupColumns();
    RunInstalledScan(asked);
}

void FilesPage::RunScan() {
    if (!scan || !MayStartJob()) return;
    BeginOwnWork();
    RunInstalledScan();
}

void FilesPage::RunInstalledScan(bool keepError) {
    if (!scan || !MayStartJob()) return;
    const std::uint64_t run = BeginJob(PageState::Scanning);
    // A paused scan going on is paused no more; a pause at the end of this run holds it again.
    account.LetPauseGo();
    pauseRequested = false;
    progress = ScanProgress{};
    ShowSessionOffer(SessionOffer::None);
    if (!keepError) errorBar->SetVisible(false);
    // A scan known not to be kept says so again on every run of it.
    if (sessionUnsaved) ShowError(sessionSaveError, "files.session.not_saved_title");
    pauseButton->SetEnabled(true);
    stopButton->SetEnabled(true);

    auto gate = std::make_shared<PostGate>();
    auto slot = std::make_shared<SaveSlot>(platform::TickCount64(), services.sessionSavePeriodMs);
    std::weak_ptr<int> weak = alive;
    app::TaskRunner* runner = services.runner != nullptr ? services.runner : &app::TaskRunner::Instance();
    PostWork([this, weak, runner, run, gate, slot, theScan = scan, token = cancel, store = sessions,
              placeCheck = services.checkSessionPlace] {
        ScanProgressFn report = [this, weak, runner, run, gate, slot, theScan, store,
                                 placeCheck](const ScanProgress& record) {
            const std::uint64_t now = platform::TickCount64();
            if (auto claim = SaveSlot::TryClaim(slot, now)) {
                // The claim travels with the task: kept until it ran, or until the pool dropped it.
                runner->Post([this, weak, run, claim, theScan, store, placeCheck] {
                    const Result saved = theScan->SaveSession(*store, placeCheck);
                    if (!saved.ok()) app::Log(app::LogLevel::Warn, L"files: periodic session save failed");
                    PostIfAlive(weak, [this, run, saved] {
                        // After the run the final save, which followed this one, has the last word.
                        if (generation != run || state != PageState::Scanning) return;
                        NoteSessionSave(saved);
                    });
                });
            }
            if (!gate->Pass(now, record.phase)) return;
            PostIfAlive(weak, [this, run, record] { OnProgress(run, record); });
        };
        // Where the session would go is judged before anything is scanned, so that a scan that
        // will not be kept says so from its start, not at its first save half a minute in. A
        // source without an identity is never saved and has nothing to tell.
        if (!theScan->Device()->Info().id.empty()) {
            const SessionPlace place = theScan->JudgeSessionPlace(*store, placeCheck);
            if (place.refused) {
                const Result refused = Result::Error(ErrorCode::target_on_source, place.check.code);
                PostIfAlive(weak, [this, run, refused] {
                    if (generation != run || state != PageState::Scanning) return;
                    NoteSessionSave(refused);
                });
            }
        }
        const Result result = theScan->Run(*token, report);
        // A periodic save that is running holds the scan's save lock, so this one follows it.
        const Result saved = theScan->SaveSession(*store, placeCheck);
        if (!saved.ok()) app::Log(app::LogLevel::Warn, L"files: could not save the scan session");
        PostIfAlive(weak, [this, run, result, saved] { OnScanDone(run, result, saved); });
    });
    UpdateToolbar();
}

void FilesPage::OnProgress(std::uint64_t runGeneration, const ScanProgress& record) {
    if (generation != runGeneration || state != PageState::Scanning) return;
    const ScanPhase old = progress.phase;
    progress = record;
    UpdateProgressTexts();
    RefreshList(false);
    if (record.phase != old) UpdateToolbar();
}

void FilesPage::OnScanDone(std::uint64_t runGeneration, Result result, Result saved) {
    if (generation != runGeneration) return;
    cancel.reset();
    const bool canContinue = scan && scan->CanContinue();
    const bool paused = pauseRequested && result.code == ErrorCode::cancelled && canContinue;
    pauseRequested = false;
    scanFinishedOnce = true;
    state = paused ? PageState::Stopped : PageState::Idle;
    if (paused) account.HoldPause(scan);
    stopButton->SetEnabled(true);
    pauseButton->SetEnabled(true);
    RefreshList(true);
    // A source without an identity is never saved, and has nothing to report. The save is noted
    // before the scan's own outcome, whose error text then stays in the bar.
    if (scan && !scan->Device()->Info().id.empty()) NoteSessionSave(saved);
    if (result.code == ErrorCode::cancelled) {
        if (!paused && canContinue) ShowSessionOffer(SessionOffer::Stopped);
    } else if (!result.ok()) {
        ShowError(app::Tr(engine::ErrorKey(result.code)));
        if (canContinue) ShowSessionOffer(SessionOffer::Stopped);
    }
    if (scan && scan->Mode() != ScanMode::Deep) ShowNoFileSystemNotice();
    if (scan && ResultsByType(scan->Mode()) && tree.GetView() == IndexTreeSource::View::Path && !tree.Filtered()) {
        viewSwitch->SetSelected(1);
        SetViewMode(1);
    }
    UpdateProgressTexts();
    UpdateToolbar();
    AnswerWhatWaits();
}

void FilesPage::NoteSessionSave(const Result& saved) {
    if (saved.ok()) {
        // Kept after all (a save that failed for a passing reason went through later).
        if (sessionUnsaved && errorBar->visible && lastError == sessionSaveError) errorBar->SetVisible(false);
        sessionUnsaved = false;
        sessionSaveError.clear();
        return;
    }
    // Nothing saved means nothing to continue or show after closing: say so once, and stop
    // promising it. A bar the user closed stays closed for the same reason.
    const std::wstring text = SaveFailureText(saved);
    const bool news = !sessionUnsaved || text != sessionSaveError;
    sessionUnsaved = true;
    sessionSaveError = text;
    if (news) ShowError(text, "files.session.not_saved_title");
}

bool FilesPage::ResultsByType(ScanMode mode) const {
    // A full scan that read no file system found its files by their content only: they open by
    // type, as a deep scan's do, rather than as one group below an empty path view.
    return mode == ScanMode::Deep || (mode == ScanMode::Full && !tree.HasPathEntries() && !tree.Groups().empty());
}

void FilesPage::PauseScan() {
    if (state == PageState::Stopped) {
        // Resume goes on with the same work, which a scan asked for meanwhile still waits for;
        // refused (and disabled) while a recovery is under way.
        RunInstalledScan();
        return;
    }
    if (state != PageState::Scanning || !cancel) return;
    pauseRequested = true;
    cancel->Cancel();
    UpdateProgressTexts();
    pauseButton->SetEnabled(false);
}

void FilesPage::StopJob() {
    if (state == PageState::Stopped) {
        // The user's word: the paused scan is let go, as at the end of a run. A source chosen while
        // it ran (or handed over while it was paused) is taken now, and a scan asked for that waited
        // for it is answered.
        account.LetPauseGo();
        state = PageState::Idle;
        ShowSessionOffer(scan && scan->CanContinue() ? SessionOffer::Stopped : SessionOffer::None);
        UpdateToolbar();
        AnswerWhatWaits();
        return;
    }
    if (!cancel) return;
    pauseRequested = false;
    cancel->Cancel();
    stopButton->SetEnabled(false);
    UpdateProgressTexts();
}

void FilesPage::PeekSession(std::shared_ptr<engine::io::BlockDevice> newSource, bool keepError) {
    // The page takes a source now: one that waited is settled by it.
    (void)account.TakeSource();
    if (newSource != source && ShowsScanOf(newSource)) {
        // The disk the scan on the page reads, opened afresh (another page wrote to it and opened
        // it again, say): the same disk, by its identity. The page follows the new device and keeps
        // the scan with all it holds for it: its pause, its offer to continue, its notes.
        source = std::move(newSource);
        UpdateToolbar();
        AnswerAskedScan();
        return;
    }
    if (newSource != source || (!index && newSource)) {
        source = newSource;
        if (!newSource) {
            InstallScan(nullptr, nullptr);
        } else if (scan && scan->Device()->Info().id != newSource->Info().id) {
            InstallScan(nullptr, nullptr);
        }
        // Whatever the page held for the source it leaves goes with it: the user chose another, or
        // let the work go that a source handed over waited for.
        account.LetPauseGo();
        state = PageState::Idle;
        if (!keepError) errorBar->SetVisible(false);
        noticeRow->SetVisible(false);
        ShowSessionOffer(SessionOffer::None);
        if (account.Refusal()) {
            account.DropRefusal();
            ShowRequestNote();
        }
        UpdateSourceButton();
        if (newSource && !demo && !newSource->Info().id.empty()) {
            std::weak_ptr<int> weak = alive;
            PostWork([this, weak, store = sessions, id = newSource->Info().id] {
                std::optional<engine::session::SessionHeader> header = store->Peek(id);
                PostIfAlive(weak, [this, id, header = std::move(header)]() mutable { OnPeeked(id, std::move(header)); });
            });
        }
    } else {
        UpdateSourceButton();
    }
    UpdateToolbar();
    // The work a scan asked for waited for may have ended with this change of source (a
    // recovery's result left), or the request was for another device.
    AnswerAskedScan();
}

void FilesPage::OnPeeked(const std::string& id, std::optional<engine::session::SessionHeader> header) {
    if (!source || source->Info().id != id) return;
    if (!IdleForJob() || demo) return;
    if (scan && scan->Device()->Info().id == id) return;
    savedSession = std::move(header);
    ShowSessionOffer(savedSession ? SessionOffer::Saved : SessionOffer::None);
    UpdateToolbar();
}

void FilesPage::ShowSessionOffer(SessionOffer value) {
    offer = value;
    if (value == SessionOffer::Stopped) {
        const std::wstring percent = progress.fraction < 0 ? std::wstring() : ui::FormatPercent(progress.fraction);
        sessionBar->SetTitle(ui::UiText("files.session.stopped_title"));
        // Without a saved session the scan goes on only while the program stays open.
        sessionBar->SetMessage(ui::UiText(app::TrFormat(
            sessionUnsaved ? "files.session.stopped_message_unsaved" : "files.session.stopped_message", {percent})));
        sessionBar->SetAction(ui::UiText("files.session.continue_scan"), [this] { RunScan(); });
    } else if (value == SessionOffer::Saved && savedSession) {
        const std::wstring date = app::FormatFileTime(savedSession->saveTime);
        const std::wstring modeText = ScanModeText(savedSession->mode);
        if (savedSession->finished) {
            sessionBar->SetTitle(ui::UiText("files.session.saved_title"));
            sessionBar->SetMessage(ui::UiText(app::TrFormat("files.session.saved_message", {modeText, date})));
            sessionBar->SetAction(ui::UiText("files.session.show"), [this] { ResumeSession(); });
        } else {
            sessionBar->SetTitle(ui::UiText("files.session.title"));
            sessionBar->SetMessage(ui::UiText(app::TrFormat("files.session.message", {modeText, date})));
            sessionBar->SetAction(ui::UiText("files.session.continue"), [this] { ResumeSession(); });
        }
    }
    const bool shown = value == SessionOffer::Stopped || (value == SessionOffer::Saved && savedSession);
    if (sessionBar->visible != shown) sessionBar->SetVisible(shown);
    RequestLayout();
}

void FilesPage::ResumeSession() {
    if (!source || !MayStartJob()) return;
    BeginOwnWork();
    const std::uint64_t run = BeginJob(PageState::Resuming);
    ShowSessionOffer(SessionOffer::None);
    errorBar->SetVisible(false);
    InstallScan(nullptr, nullptr);
    std::weak_ptr<int> weak = alive;
    PostWork([this, weak, run, device = source, store = sessions, lost = app::Tr("files.lost"),
              folder = app::Tr("files.volume.folder")] {
        LoadedScan loaded = LoadScanSession(device, store.get(), lost, folder);
        PostIfAlive(weak, [this, run, loaded = std::move(loaded)]() mutable {
            OnSessionLoaded(run, loaded.result, std::move(loaded.index), std::move(loaded.scan));
        });
    });
    UpdateToolbar();
}

void FilesPage::OnSessionLoaded(std::uint64_t runGeneration, Result result,
                                std::shared_ptr<engine::index::FileIndex> loadedIndex, std::shared_ptr<FileScan> loadedScan) {
    if (generation != runGeneration) return;
    state = PageState::Idle;
    cancel.reset();
    if (!result.ok() || !loadedScan) {
        ShowError(app::TrFormat("files.session.load_failed", {app::Tr(engine::ErrorKey(result.code))}));
        UpdateToolbar();
        AnswerWhatWaits();
        return;
    }
    InstallScan(std::move(loadedIndex), loadedScan);
    const ScanMode mode = loadedScan->Mode();
    modeSwitch->SetSelected(static_cast<int>(mode));
    formatChoice.ids = loadedScan->Formats();
    formatChoice.chosenNone = false;
    if (parts.formatsApplied) {
        parts.formatsApplied(*this);
    } else {
        UpdateFormatsButton();
    }
    freeSpaceOnlyBox->SetState(loadedScan->FreeSpaceOnly() ? ui::CheckState::Checked : ui::CheckState::Unchecked);
    RefreshList(true);
    const int view = ResultsByType(mode) ? 1 : 0;
    viewSwitch->SetSelected(view);
    SetViewMode(view);
    if (loadedScan->Finished()) {
        scanFinishedOnce = true;
        UpdateToolbar();
    } else {
        RunInstalledScan();
    }
    AnswerWhatWaits();
}

void FilesPage::AnswerWhatWaits() {
    // A source chosen while the work ran, or handed over while the page held a paused scan or a
    // recovery's result, is taken once that work is over, and only then is what was asked answered:
    // its device is the page's source by now. What the work's end said stays in sight.
    TakeWaitingSource();
    AnswerAskedScan();
}

}  // namespace velmora::pages::files
