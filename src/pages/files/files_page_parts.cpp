// The preview, the format chooser and the recovery flow join the page here: the preview follows
// the list's selection into the preview pane, the chooser opens in the format slot and keeps the
// page's format choice and its setting, and the recover button sizes the selection, asks for a
// target and runs the recovery, whose report the result panel shows.
#include <memory>

#include "core/language_manager.h"
#include "core/settings.h"
#include "core/ui_dispatcher.h"
#include "pages/files/file_preview.h"
#include "pages/files/files_page.h"
#include "pages/files/format_chooser.h"
#include "pages/files/recover_result_panel.h"
#include "pages/files/recovery_flow.h"
#include "shell/source_hub.h"
#include "ui/builders.h"
#include "ui/widgets/tree_list.h"

namespace velmora::pages::files {
namespace {

// The page's worker pool (its own in tests) and the UI dispatcher.
PageScheduler SchedulerOf(FilesPage& page) {
    PageScheduler scheduler;
    scheduler.runTask = [&page](std::function<void()> task) { page.PostWork(std::move(task)); };
    scheduler.postToUi = [](std::function<void()> task) { app::PostToUiThread(std::move(task)); };
    return scheduler;
}

// The engine's checks, or those the page's services put in their place.
RecoveryHooks HooksOf(const FilesPageServices& services) {
    RecoveryHooks hooks = RecoveryHooks::Default();
    if (services.checkRecoverTarget) {
        hooks.checkTarget = services.checkRecoverTarget;
        hooks.dialogChecks.CheckTarget = services.checkRecoverTarget;
    }
    if (services.recoverFreeSpace) {
        hooks.freeSpace = services.recoverFreeSpace;
        hooks.dialogChecks.FreeSpace = services.recoverFreeSpace;
    }
    return hooks;
}

class RecoveryParts {
public:
    explicit RecoveryParts(FilesPage& page) : page_(page), preview_(page.previewPane, SchedulerOf(page)) {
        selection_.SetChoices(LoadFormatChoices());
        ApplyPageChoice();
        chooser_ = ui::Add<FormatChooser>(page.formatSlot, selection_);
        chooser_->onChange = [this] { StoreChoice(); };
        chooser_->onDone = [this] {
            page_.formatSlot->SetVisible(false);
            page_.RequestLayout();
        };
        panel_ = ui::Add<RecoverResultPanel>(page.resultSlot, ui::ChildLayout::Flex(1));
        panel_->onDone = [this] { page_.CloseResult(); };
        preview_.onNote = [this](const std::wstring& note) {
            page_.previewNote = note;
            page_.UpdateDetailLine();
        };
        ShowChoice();
        flow_ = std::make_unique<RecoveryFlow>(FlowCallbacks(), HooksOf(page.services), SchedulerOf(page));
    }
    ~RecoveryParts() {
        // The chooser's list outlives this object by a moment (a child of the page).
        if (chooser_ != nullptr) chooser_->List()->SetSource(nullptr);
    }
    RecoveryParts(const RecoveryParts&) = delete;
    RecoveryParts& operator=(const RecoveryParts&) = delete;

    void Select(std::uint32_t entry) {
        if (preview_.Index() != page_.index) preview_.SetIndex(page_.index);
        preview_.demo = page_.demo;
        preview_.Start(entry);
    }
    void DropPreview() { preview_.SetIndex(nullptr); }

    void ToggleFormats() {
        const bool open = !page_.formatSlot->visible;
        if (open) {
            ApplyPageChoice();
            chooser_->Reload();
        }
        page_.formatSlot->SetVisible(open);
        page_.RequestLayout();
    }

    void LanguageChanged() {
        // A demo's own formats are not the registry's: they keep their names and choice. Otherwise
        // the page's choice is the one kept, whatever the chooser last showed.
        if (!page_.demo) {
            ApplyPageChoice();
            ReloadFormatLabels(selection_);
        }
        chooser_->Reload();
        ShowChoice();
    }

    void FormatsApplied() {
        ApplyPageChoice();
        chooser_->Reload();
        ShowChoice();
    }

    void ReplaceFormats(std::vector<FormatOption> options) {
        selection_.SetChoices(std::move(options));
        chooser_->Reload();
        ShowChoice();
    }

    void Recover() {
        if (page_.demo || page_.IsBusy() || !page_.index || flow_->Busy()) return;
        const std::shared_ptr<engine::io::BlockDevice>& device = page_.scan ? page_.scan->Device() : page_.source;
        if (!device) return;
        FilesPage* page = &page_;
        const bool started = flow_->Request([page]() { return page->Host(); }, page_.index,
                                            page_.tree.CheckedEntries(), device->Info(), app::GetSettings().recoverDir);
        // The recover and start buttons stay off until the request ends (one click, one dialog).
        if (started) page_.UpdateToolbar();
    }

    [[nodiscard]] bool UnderWay() const { return flow_->Busy(); }

    void Shutdown() {
        flow_->Stop();
        preview_.Shutdown();
    }

    [[nodiscard]] RecoverResultPanel* Panel() const { return panel_; }
    [[nodiscard]] RecoveryFlow& Flow() { return *flow_; }

private:
    RecoveryFlow::Callbacks FlowCallbacks() {
        RecoveryFlow::Callbacks c;
        c.mayStart = [this](const std::shared_ptr<engine::index::FileIndex>& index) {
            return !page_.demo && page_.IdleForJob() && page_.index == index;
        };
        c.currentSelection = [this] { return page_.tree.CheckedEntries(); };
        c.onSized = [this](std::uint64_t) { page_.UpdateSelectionSummary(); };
        c.onCancelled = [this] {
            page_.UpdateToolbar();
            page_.AnswerWhatWaits();
        };
        c.makeCancel = [this] {
            page_.BeginJob(PageState::Recovering);
            page_.stopButton->SetEnabled(true);
            return page_.cancel;
        };
        c.onStarted = [this](const engine::recover::RecoverOptions&) { page_.UpdateToolbar(); };
        c.onProgress = [this](const RecoveryProgress& p) {
            page_.recoverProgress.fraction = p.fraction;
            page_.recoverProgress.currentFile = p.label;
            page_.recoverProgress.bytesWritten = p.bytesDone;
            page_.recoverProgress.filesDone = p.filesDone;
            page_.recoverProgress.totalBytes = p.bytesTotal;
            if (page_.state == PageState::Recovering) page_.UpdateProgressTexts();
        };
        c.onFinished = [this](std::shared_ptr<const engine::recover::RecoverReport> report, const std::wstring& target) {
            page_.cancel.reset();
            page_.stopButton->SetEnabled(true);
            page_.state = PageState::RecoveryFinished;
            panel_->Fill(*report, page_.index, target);
            page_.UpdateToolbar();
            // A source the user chose while it ran is taken now; one handed over with a scan asked
            // for waits, with the scan, until the user closes the result.
            page_.AnswerWhatWaits();
        };
        return c;
    }

    // The chooser's bits from the page's choice (the settings, or a loaded session's formats).
    void ApplyPageChoice() {
        if (page_.formatChoice.chosenNone) {
            selection_.SelectNone();
        } else {
            selection_.ApplyIds(page_.formatChoice.ids);
        }
    }

    void ShowChoice() {
        page_.formatChoice.anyListed = !selection_.Formats().empty();
        page_.formatChoice.chosenNone = page_.formatChoice.anyListed && selection_.CountSelected() == 0;
        page_.formatChoice.ids = selection_.SelectedIds();
        page_.formatChoice.summary = FormatSelectionSummary(selection_);
        page_.UpdateFormatsButton();
    }

    void StoreChoice() {
        ShowChoice();
        const std::vector<std::string> ids = page_.formatChoice.ids;
        page_.SaveScanChoices([ids](app::SettingsData& s) { s.deepScanFormats = ids; });
    }

    FilesPage& page_;
    FormatSelection selection_;
    FilePreview preview_;
    FormatChooser* chooser_ = nullptr;
    RecoverResultPanel* panel_ = nullptr;
    std::unique_ptr<RecoveryFlow> flow_;
};

}  // namespace

void InstallFilesPageParts(FilesPage& page) {
    auto parts = std::make_shared<RecoveryParts>(page);
    page.parts.selectEntry = [parts](FilesPage&, std::uint32_t entry) { parts->Select(entry); };
    page.parts.dropPreview = [parts](FilesPage&) { parts->DropPreview(); };
    page.parts.toggleFormats = [parts](FilesPage&) { parts->ToggleFormats(); };
    page.parts.formatsLanguageChanged = [parts](FilesPage&) { parts->LanguageChanged(); };
    page.parts.formatsApplied = [parts](FilesPage&) { parts->FormatsApplied(); };
    page.parts.replaceFormats = [parts](FilesPage&, std::vector<FormatOption> options) {
        parts->ReplaceFormats(std::move(options));
    };
    page.parts.recover = [parts](FilesPage&) { parts->Recover(); };
    page.parts.recoveryUnderWay = [parts](const FilesPage&) { return parts->UnderWay(); };
    page.parts.shutdown = [parts](FilesPage&) { parts->Shutdown(); };
}

}  // namespace velmora::pages::files
