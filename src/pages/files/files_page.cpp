#include "pages/files/files_page.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/app_paths.h"
#include "core/language_manager.h"
#include "core/locale_format.h"
#include "core/log.h"
#include "core/path.h"
#include "pages/partitions/files_hand_off.h"
#include "pages/pick_app_source.h"
#include "platform/system.h"
#include "shell/source_hub.h"
#include "ui/builders.h"
#include "ui/dialog_types.h"
#include "ui/render_context.h"
#include "ui/theme.h"
#include "ui/widgets/preview_pane.h"
#include "ui/widgets/segmented.h"

namespace velmora::pages::files {

using ui::ChildLayout;
using ui::ColorId;
using ui::TextStyle;

namespace {

void SetShown(ui::Widget* widget, bool value) {
    if (widget != nullptr && widget->visible != value) widget->SetVisible(value);
}
void SetUsable(ui::Widget* widget, bool value) {
    if (widget != nullptr && widget->enabled != value) widget->SetEnabled(value);
}

std::wstring SessionsFolderOf(const FilesPageServices& services) {
    if (!services.sessionsFolder.empty()) return services.sessionsFolder;
    const std::wstring& work = app::AppPaths::Get().workRoot;
    return work.empty() ? std::wstring() : core::JoinPath(work, app::kSessionsFolderName);
}

const char* SourceKindKey(engine::io::SourceKind kind) {
    switch (kind) {
        case engine::io::SourceKind::Disk: return "files.source.kind.disk";
        case engine::io::SourceKind::Volume: return "files.source.kind.volume";
        case engine::io::SourceKind::Slice: return "files.source.kind.partition";
        default: return "files.source.kind.image";
    }
}

std::wstring FileNamePart(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

}  // namespace

FilesPage::FilesPage(FilesPageServices pageServices) : services(std::move(pageServices)) {
    sessions = std::make_shared<engine::session::SessionStore>(SessionsFolderOf(services));
    // Finished sessions older than a week go, in the background.
    PostWork([store = sessions] { (void)store->Prune(7); });
    Build();
    ApplySavedChoices();
    std::weak_ptr<int> weak = alive;
    sourceListenerId = app::SourceHub::Get().Subscribe([this, weak] {
        if (weak.lock()) PeekCurrentSource();
    });
    InstallFilesPageParts(*this);
    UpdateFormatsButton();
    PeekSession(app::SourceHub::Get().source);
}

FilesPage::~FilesPage() {
    app::SourceHub::Get().Unsubscribe(sourceListenerId);
    alive.reset();
    if (cancel) cancel->Cancel();
    if (previewCancel) previewCancel->Cancel();
    if (parts.shutdown) parts.shutdown(*this);
    if (previewPane != nullptr) previewPane->SetSource(nullptr);
}

void FilesPage::PostWork(std::function<void()> task) {
    (services.runner != nullptr ? *services.runner : app::TaskRunner::Instance()).Post(std::move(task));
}

void FilesPage::Build() {
    root = ui::Add<ui::VStack>(this);
    root->SetPadding(24);
    root->SetSpacing(12);

    auto* header = ui::Add<ui::VStack>(root);
    header->SetSpacing(4);
    auto* titleRow = ui::Add<ui::HStack>(header);
    titleRow->SetSpacing(8);
    ui::Add<ui::Label>(titleRow, ui::UiText("files.title"), TextStyle::Title, ColorId::TextPrimary);
    ui::Add<ui::Label>(titleRow, ui::UiText(std::wstring(L"\u00B7")), TextStyle::Title, ColorId::TextTertiary);
    sourceButton = ui::Add<ui::Button>(titleRow, ui::UiText(std::wstring()), ui::ButtonStyle::Subtle, ui::IconId::Drive);
    sourceButton->dropDown = true;
    sourceButton->onClick = [this] { PickSource(); };
    auto* subtitle = ui::Add<ui::Label>(header, ui::UiText("files.subtitle"), TextStyle::Body, ColorId::TextSecondary);
    subtitle->SetWrap();

    sessionBar = ui::Add<ui::InfoBar>(root, ui::InfoKind::Info, ui::UiText("files.session.title"), ui::UiText(std::wstring()));
    sessionBar->SetClosable();
    sessionBar->onClose = [this] { offer = SessionOffer::None; };
    sessionBar->visible = false;

    requestBar = ui::Add<ui::InfoBar>(root, ui::InfoKind::Info, ui::UiText("files.request.waiting_title"),
                                      ui::UiText(std::wstring()));
    requestBar->SetClosable();
    requestBar->onClose = [this] {
        // Closing the notice of a scan that waits is the user's word on the whole request: neither
        // the scan nor the source handed over with it moves the page later. A refusal's note just
        // goes.
        account.DropRefusal();
        DismissAskedScan();
    };
    requestBar->visible = false;

    noticeRow = ui::Add<NoticeRow>(root);
    noticeRow->Notice()->SetAction(ui::UiText("files.nofs.deep"), [this] {
        // A refused scan leaves the mode and the notice as they were.
        if (!source || !MayStartJob()) return;
        modeSwitch->SetSelected(1);
        SetShown(noticeRow, false);
        UpdateToolbar();
        StartScan();
    });
    noticeRow->RepairButton()->onClick = [this] { RepairFailedVolume(); };
    noticeRow->visible = false;

    errorBar = ui::Add<ui::InfoBar>(root, ui::InfoKind::Error, ui::UiText("files.error.title"), ui::UiText(std::wstring()));
    errorBar->SetClosable();
    errorBar->visible = false;

    toolbar = ui::Add<ScanToolbar>(root);
    auto mode = std::make_unique<ui::Segmented>(
        std::vector<ui::UiText>{ui::UiText("files.mode.quick"), ui::UiText("files.mode.deep"), ui::UiText("files.mode.full")}, 0);
    modeSwitch = mode.get();
    toolbar->SetLead(std::move(mode));
    auto formats = std::make_unique<ui::Button>(ui::UiText("files.formats.button"), ui::ButtonStyle::Secondary, ui::IconId::Filter);
    formatsButton = formats.get();
    formatsButton->dropDown = true;
    toolbar->AddMiddle(std::move(formats));
    auto freeOnly = std::make_unique<ui::CheckBox>(ui::UiText("files.scan.free_only"));
    freeSpaceOnlyBox = freeOnly.get();
    toolbar->AddMiddle(std::move(freeOnly));
    auto start = std::make_unique<ui::Button>(ui::UiText("files.scan.start"), ui::ButtonStyle::Primary, ui::IconId::Search);
    startButton = start.get();
    startButton->minWidth = 120;
    toolbar->SetTrailing(std::move(start));

    modeSwitch->onChange = [this](int value) {
        if (formatSlot->visible && value != 1 && value != 2) SetShown(formatSlot, false);
        UpdateToolbar();
    };
    formatsButton->onClick = [this] {
        if (parts.toggleFormats) {
            parts.toggleFormats(*this);
        } else {
            SetShown(formatSlot, !formatSlot->visible);
        }
        RequestLayout();
    };
    freeSpaceOnlyBox->onChange = [this](ui::CheckState value) {
        const bool on = value == ui::CheckState::Checked;
        SaveScanChoices([on](app::SettingsData& s) { s.freeSpaceOnly = on; });
    };
    startButton->onClick = [this] { StartScan(); };

    formatSlot = ui::Add<ui::VStack>(root);
    formatSlot->visible = false;

    BuildProgress(root);

    viewRow = ui::Add<ui::HStack>(root);
    viewRow->SetSpacing(12);
    viewRow->crossAlign = ui::CrossAlign::Start;
    viewSwitch = ui::Add<ui::Segmented>(viewRow, std::vector<ui::UiText>{ui::UiText("files.view.path"), ui::UiText("files.view.type")}, 0);
    viewSwitch->onChange = [this](int value) { SetViewMode(value); };
    filterBar = ui::Add<ui::FilterBar>(viewRow, ChildLayout::Flex(1));
    filterBar->SetCompact(true);
    filterBar->onChange = [this](const ui::FilterState& value) { ApplyFilter(value); };

    emptyState = ui::Add<FilesEmptyState>(root, ChildLayout::Flex(1));
    emptyState->onChoose = [this] { PickSource(); };

    split = ui::Add<ui::SplitPane>(root, ChildLayout::Flex(1));
    split->minFirst = kListMinimum;
    split->minSecond = kPreviewMinimum;
    split->SetRatio(0.74f);
    list = split->SetFirst<ui::TreeList>();
    list->SetEmptyText(ui::UiText("files.list.empty_path"));
    list->onCheckChanged = [this] { UpdateSelectionSummary(); };
    list->onSelect = [this](std::int64_t, std::uint64_t node) {
        SelectEntry(node >= 1 && node <= 0x100000000ull ? static_cast<std::uint32_t>(node - 1) : kNoEntry);
    };
    list->onExpandChanged = [this] { SetupColumns(); };
    previewPane = split->SetSecond<ui::PreviewPane>();
    previewPane->SetAsyncDecode(true);
    split->onRatioChanged = [this](float ratio) {
        SaveScanChoices([ratio](app::SettingsData& s) { s.previewRatio = ratio; });
    };
    split->onCollapseChanged = [this](bool collapsed) {
        SaveScanChoices([collapsed](app::SettingsData& s) { s.previewCollapsed = collapsed; });
    };

    resultSlot = ui::Add<ui::VStack>(root, ChildLayout::Flex(1));
    resultSlot->visible = false;

    // The selected file's path, its hints and the preview's note: wrapped, since the notes at its
    // end say what the list and the preview cannot (data that was made up, a file that may be cut).
    detailLine = ui::Add<ui::Label>(root, ui::UiText(std::wstring()), TextStyle::Caption, ColorId::TextSecondary);
    detailLine->SetWrap();

    selectionRow = ui::Add<ui::HStack>(root);
    selectionRow->SetSpacing(12);
    selectAllBox = ui::Add<ui::CheckBox>(selectionRow, ui::UiText("common.select_all"));
    selectAllBox->onChange = [this](ui::CheckState value) { SelectAll(value == ui::CheckState::Checked); };
    selectionSummary = ui::Add<ui::Label>(selectionRow, ui::UiText("files.selected.none"), TextStyle::BodyStrong,
                                          ColorId::TextPrimary, ChildLayout::Flex(1));
    recoverButton = ui::Add<ui::Button>(selectionRow, ui::UiText("files.recover"), ui::ButtonStyle::Primary, ui::IconId::Undo);
    recoverButton->minWidth = 120;
    recoverButton->onClick = [this] {
        if (IsBusy() || demo || tree.CheckedEntryCount() == 0) return;
        if (parts.recover) parts.recover(*this);
    };

    SetupColumns();
    list->SetSource(&treeAdapter);
}

void FilesPage::ApplySavedChoices() {
    const app::SettingsData settings = app::GetSettings();
    formatChoice.ids = settings.deepScanFormats;
    freeSpaceOnlyBox->SetState(settings.freeSpaceOnly ? ui::CheckState::Checked : ui::CheckState::Unchecked);
    split->SetRatio(std::clamp(settings.previewRatio, 0.3f, 0.9f));
    split->SetCollapsed(settings.previewCollapsed);
}

void FilesPage::Arrange() {
    root->bounds = bounds;
    root->Arrange();
    // The list takes the preview's room for what its rows need whole: once an entry is selected
    // down to the preview's minimum (or what its mode switch needs to keep its words whole), while
    // nothing is selected and the preview stands empty further; a wider window keeps the ratio the
    // user chose.
    const float preview = selectedEntry != kNoEntry
                              ? std::max(kPreviewMinimum, previewPane->ModeSwitch()->LeastWidth())
                              : kEmptyPreviewMinimum;
    const auto [first, second] = split->Widths(split->bounds.width);
    const float claim = std::clamp(listWant_, kListMinimum, std::max(kListMinimum, first + second - preview));
    if (claim != split->minFirst || preview != split->minSecond) {
        split->minFirst = claim;
        split->minSecond = preview;
        if (split->visible) split->Arrange();
    }
}

void FilesPage::Paint(ui::RenderContext& ctx) {
    ctx.FillRect(bounds, ui::Theme::Get().Color(ColorId::PageBackground), 0);
}

void FilesPage::ShowToast(const std::wstring& text, ui::ToastKind kind) {
    if (ui::WidgetHost* host = Host()) host->ShowToast(text, static_cast<int>(kind));
}

bool FilesPage::RunsAJob() const {
    return state == PageState::Resuming || state == PageState::Scanning || state == PageState::Recovering;
}

// A demo state that shows a scan running runs nothing: it never holds up the window's close.
bool FilesPage::IsBusy() { return !demo && RunsAJob(); }

bool FilesPage::IdleForJob() const {
    return state == PageState::Idle || state == PageState::Stopped || state == PageState::RecoveryFinished;
}

bool FilesPage::RecoveryUnderWay() const { return parts.recoveryUnderWay && parts.recoveryUnderWay(*this); }

bool FilesPage::MayStartJob() const {
    // One job at a time: a job started under a recovery would leave its token to nobody.
    return IdleForJob() && !demo && !RecoveryUnderWay();
}

bool FilesPage::PausedScanWouldBeLost() const {
    return !demo && scan && sessionUnsaved && (state == PageState::Stopped || account.HoldsPause(scan));
}

bool FilesPage::WouldLoseWorkOnClose() { return IsBusy() || PausedScanWouldBeLost(); }

std::wstring FilesPage::BusyCloseMessage() {
    // A scan whose session could not be saved is lost on closing: say so instead of promising
    // that it can be continued.
    if (state == PageState::Scanning && sessionUnsaved) return app::Tr("files.close.unsaved");
    if (!RunsAJob() && PausedScanWouldBeLost()) return app::Tr("files.close.paused_unsaved");
    return {};
}

void FilesPage::Shutdown() {
    if (cancel) cancel->Cancel();
    if (previewCancel) previewCancel->Cancel();
    if (parts.shutdown) parts.shutdown(*this);
}

void FilesPage::OnShow() {
    if (demo) return;
    // The listener claims every change of the app-wide source; one the page has neither taken nor
    // set aside and that does not wait was set where the listener did not see it (before the page
    // listened, or under a demo state), and is claimed now as a change would be. One that waits is
    // taken now if it may be.
    const std::shared_ptr<engine::io::BlockDevice>& current = app::SourceHub::Get().source;
    if (!account.WaitingSource() && current != source && !account.SetAside(current)) {
        PeekCurrentSource();
    } else {
        TakeWaitingSource();
    }
    // Also while a job runs: the request then waits in sight for that job, not in the slot for
    // some later showing.
    TakePendingScan();
}

void FilesPage::OnLanguageChanged() {
    if (index) index->SetRootName(app::Tr("files.lost"));
    if (parts.formatsLanguageChanged) parts.formatsLanguageChanged(*this);
    Widget::OnLanguageChanged();
    SetupColumns();
    UpdateSourceButton();
    ShowSessionOffer(offer);
    ShowRequestNote();
    if (noticeRow->visible) ShowNoFileSystemNotice();
    UpdateProgressTexts();
    UpdateSelectionSummary();
    UpdateDetailLine();
    UpdateFormatsButton();
    tree.Sync();
    list->Refresh();
}

ScanMode FilesPage::SelectedMode() const {
    const int value = modeSwitch->Selected();
    return value == 1 ? ScanMode::Deep : value == 2 ? ScanMode::Full : ScanMode::Quick;
}

bool FilesPage::HasEntries() const {
    // Entries 0 and 1 are the top and the lost-files root; anything beyond was found.
    return index && index->EntryCount() > 2;
}

void FilesPage::UpdateToolbar() {
    const bool busy = RunsAJob();
    const bool hasSource = source != nullptr || demo;
    const ScanMode mode = SelectedMode();
    const bool entries = HasEntries();
    const bool result = state == PageState::RecoveryFinished;

    SetUsable(modeSwitch, !busy && !demo && state != PageState::Stopped);
    SetShown(formatsButton, mode != ScanMode::Quick);
    SetUsable(formatsButton, !busy && !demo);
    SetShown(freeSpaceOnlyBox, mode == ScanMode::Deep);
    SetUsable(freeSpaceOnlyBox, !busy && !demo);
    SetShown(startButton, state == PageState::Idle || state == PageState::Resuming || result);
    SetUsable(startButton, hasSource && !busy && !demo && !RecoveryUnderWay());
    const char* startKey = scanFinishedOnce || index ? "files.scan.again" : "files.scan.start";
    if (startButton->Label().key != startKey) startButton->SetText(ui::UiText(startKey));
    if (formatSlot->visible && (mode == ScanMode::Quick || busy)) SetShown(formatSlot, false);

    const bool jobShown = state == PageState::Resuming || state == PageState::Scanning || state == PageState::Stopped ||
                          state == PageState::Recovering;
    SetShown(progressArea, jobShown);
    const bool stopped = state == PageState::Stopped;
    SetShown(pauseButton, (state == PageState::Scanning && progress.phase == ScanPhase::Carving) || stopped);
    const char* pauseKey = stopped ? "files.scan.resume" : "files.scan.pause";
    if (pauseButton->Label().key != pauseKey) pauseButton->SetText(ui::UiText(pauseKey));
    pauseButton->icon = stopped ? ui::IconId::Play : ui::IconId::Pause;
    SetShown(stopButton, state == PageState::Scanning || stopped || state == PageState::Recovering);
    // What would start a job is off while none may start (a recovery being sized or asked for):
    // Resume, the notices' actions.
    const bool mayStart = MayStartJob();
    if (stopped) SetUsable(pauseButton, mayStart);
    SetUsable(sessionBar->Action(), mayStart);
    SetUsable(noticeRow->Notice()->Action(), mayStart && source != nullptr);

    const bool listShown = entries && !result;
    SetShown(viewRow, listShown);
    SetShown(split, listShown);
    SetShown(detailLine, listShown);
    SetShown(selectionRow, listShown);
    SetShown(resultSlot, result);
    SetShown(emptyState, !entries && !result);
    EmptyStateKind kind = EmptyStateKind::Start;
    if (!hasSource) {
        kind = EmptyStateKind::NoSource;
    } else if (state == PageState::Resuming) {
        kind = EmptyStateKind::Loading;
    } else if (state == PageState::Scanning) {
        kind = EmptyStateKind::Scanning;
    } else if (scanFinishedOnce) {
        kind = EmptyStateKind::NothingFound;
    }
    emptyState->SetState(kind);
    if (jobShown) UpdateProgressTexts();
    UpdateSourceButton();
    UpdateSelectionSummary();
    RequestLayout();
    Invalidate();
}

void FilesPage::UpdateSourceButton() {
    std::wstring text;
    if (demo) {
        text = demoSourceName;
    } else {
        const std::shared_ptr<engine::io::BlockDevice>& device = scan ? scan->Device() : source;
        if (device) {
            const engine::io::SourceInfo& info = device->Info();
            text = app::TrFormat("files.source.label",
                                 {SourceName(info), app::Tr(SourceKindKey(info.kind)), app::FormatSize(device->Size())});
        } else {
            text = app::Tr("files.source.none");
        }
    }
    sourceButton->SetText(ui::UiText(text));
    SetUsable(sourceButton, !IsBusy() && !demo);
}

void FilesPage::PickSource() {
    if (IsBusy() || demo) return;
    if (services.pickSource) {
        services.pickSource(*this);
        return;
    }
    // The choice becomes the current source; this page follows through its source listener.
    if (ui::WidgetHost* host = Host()) PickAppSource(*host, alive, services.pickerDisks);
}

void FilesPage::PeekCurrentSource() {
    if (demo) return;
    const std::shared_ptr<engine::io::BlockDevice>& current = app::SourceHub::Get().source;
    // Who asked is told now, while the request is still there to tell it: closing the request's
    // notice later leaves a source that was handed over.
    account.ClaimSource(current, ComesWithARequest(current) ? Asker::HandOver : Asker::User);
    TakeWaitingSource(true);
}

void FilesPage::TakeWaitingSource(bool justChosen) {
    const std::optional<SourceClaim>& claim = account.WaitingSource();
    if (!claim || IsBusy()) return;
    // The page's own source chosen again lets nothing go, nor does the disk of the scan on the page
    // opened afresh: the page keeps that scan as it is, paused or not (PeekSession).
    const bool another = claim->device != source && !ShowsScanOf(claim->device);
    // A source that came with a scan asked for ("Recover files" on a partition) waits, as the
    // request does, for the work the page holds without running it: the paused scan is let go, and
    // a recovery's result closed, only by the user; a recovery being sized or asked for is not cut
    // short.
    if (another && claim->asker == Asker::HandOver && HoldsWork()) return;
    // A source the user chose is taken at once, and one chosen while a job ran when the job ends;
    // but a run the user paused meanwhile holds it back until the user's word, the pause being
    // the later of the two.
    if (another && !justChosen && state == PageState::Stopped) return;
    // A paused scan that cannot be continued from its session exists nowhere else: the user says
    // first whether to let it go. (No source at all comes only as the program ends.)
    if (another && claim->device && PausedScanWouldBeLost()) {
        AskToLetPauseGo(claim->device);
        return;
    }
    PeekSession(account.TakeSource()->device, !justChosen);
}

void FilesPage::AskToLetPauseGo(const std::shared_ptr<engine::io::BlockDevice>& chosen) {
    if (askingToLetGo_) return;
    ui::WidgetHost* host = Host();
    // Nobody to ask: the source waits, as one chosen while the scan ran does, for the user's Stop.
    if (host == nullptr) return;
    askingToLetGo_ = true;
    ui::DialogSpec spec;
    spec.title = app::Tr("files.pause_lost.title");
    spec.message =
        app::TrFormat("files.pause_lost.message", {SourceName(scan->Device()->Info()), SourceName(chosen->Info())});
    spec.buttons = {app::Tr("files.pause_lost.let_go"), app::Tr("files.pause_lost.keep")};
    spec.defaultButton = 1;
    spec.cancelButton = 1;
    spec.dangerDefault = false;
    spec.dangerButton = 0;
    std::weak_ptr<int> weak = alive;
    std::weak_ptr<engine::io::BlockDevice> asked = chosen;
    host->ShowDialog(spec, [this, weak, asked](const ui::DialogResult& result) {
        if (!weak.lock()) return;
        askingToLetGo_ = false;
        OnLetPauseGoAnswered(asked.lock(), result.button == 0);
    });
}

void FilesPage::OnLetPauseGoAnswered(const std::shared_ptr<engine::io::BlockDevice>& asked, bool letGo) {
    const std::optional<SourceClaim>& claim = account.WaitingSource();
    if (!claim) return;
    if (!asked || claim->device != asked) {
        // Another source was chosen while the question was open: the answer was not about it.
        TakeWaitingSource(true);
        return;
    }
    if (!letGo) {
        // The user keeps the scan: the source chosen waits no more, neither for Stop nor for a
        // later showing.
        account.SetAsideWaitingSource();
        return;
    }
    if (IsBusy()) return;
    PeekSession(account.TakeSource()->device);
}

bool FilesPage::HoldsWork() const {
    return state == PageState::Stopped || state == PageState::RecoveryFinished || RecoveryUnderWay() ||
           account.HoldsPause(scan);
}

bool FilesPage::ShowsScanOf(const std::shared_ptr<engine::io::BlockDevice>& device) const {
    if (!device || !scan) return false;
    const std::string& id = device->Info().id;
    return !id.empty() && id == scan->Device()->Info().id;
}

bool FilesPage::ComesWithARequest(const std::shared_ptr<engine::io::BlockDevice>& device) const {
    if (!device) return false;
    const std::optional<FilesScanRequest>& pending = PendingFilesScan();
    const std::optional<AskedScan>& asked = account.Asked();
    return (pending && pending->source == device) || (asked && asked->request.source == device);
}

void FilesPage::SaveScanChoices(const std::function<void(app::SettingsData&)>& change) {
    if (demo) return;
    app::SettingsData copy = app::GetSettings();
    change(copy);
    app::UpdateSettings(copy);
    if (!app::SaveSettings()) app::Log(app::LogLevel::Warn, L"files: saving the scan choices failed");
}

void FilesPage::ShowError(const std::wstring& text, const char* titleKey) {
    lastError = text;
    errorBar->SetTitle(ui::UiText(titleKey));
    errorBar->SetMessage(ui::UiText(text));
    SetShown(errorBar, true);
    RequestLayout();
}

void FilesPage::UpdateFormatsButton() {
    const std::wstring label =
        formatChoice.summary.empty() ? app::Tr("files.formats.button") : formatChoice.summary;
    formatsButton->SetText(ui::UiText(label));
    RequestLayout();
}

void FilesPage::ApplyDemoState(const FilesDemoState& d) {
    demo = true;
    demoSourceName = d.sourceName;
    demoElapsedSeconds = d.elapsedSeconds;
    ShowSessionOffer(SessionOffer::None);
    if (d.formatLookup) tree.SetFormatInfo(d.formatLookup);
    if (!d.formatChoices.empty() && parts.replaceFormats) parts.replaceFormats(*this, d.formatChoices);
    InstallScan(d.index, nullptr);
    scanFinishedOnce = !d.scanning;
    modeSwitch->SetSelected(d.mode == 1 ? 1 : d.mode == 2 ? 2 : 0);
    viewSwitch->SetSelected(d.view == 1 ? 1 : 0);
    if (d.view != 2) tree.SetView(d.view == 1 ? IndexTreeSource::View::Type : IndexTreeSource::View::Path);
    tree.Sync();
    list->Refresh();
    state = d.scanning ? PageState::Scanning : PageState::Idle;
    if (d.scanning) progress = d.progress;
    ui::TreeRowModel& model = list->Model();
    for (const std::uint8_t category : d.expandedCategories) model.InsertExpanded(CategoryGroupNode(category));
    for (const std::uint16_t format : d.expandedFormats) model.InsertExpanded(FormatGroupNode(format, 0));
    for (const std::uint32_t entry : d.expandedEntries) model.InsertExpanded(EntryNode(entry));
    if (d.expandCarvedGroup) model.InsertExpanded(kCarvedGroupNode);
    for (const std::uint32_t entry : d.checkedEntries) tree.SetChecked(EntryNode(entry), true);
    list->Refresh();
    SetupColumns();  // after the opened rows: their names
    if (d.selectedEntry != kNoEntry) {
        const std::int64_t row = model.RowOfNode(EntryNode(d.selectedEntry));
        if (row >= 0) {
            model.SelectRow(row);
            SelectEntry(d.selectedEntry);
        }
    }
    account.Clear();
    if (d.waitingScan) {
        account.TakeRequest(*d.waitingScan);
        account.Asked()->waiting = true;
    }
    if (d.refusedScan) account.NoteRefusal(*d.refusedScan);
    ShowRequestNote();
    UpdateToolbar();
    UpdateProgressTexts();
}

void FilesPage::CloseResult() {
    if (state != PageState::RecoveryFinished) return;
    if (account.HoldsPause(scan)) {
        // Recovered from a paused scan: the recovery did not touch it, and it stays paused until the
        // user stops it or goes on with it.
        state = PageState::Stopped;
    } else {
        state = PageState::Idle;
        if (scan && scan->CanContinue()) ShowSessionOffer(SessionOffer::Stopped);
    }
    UpdateToolbar();
    AnswerWhatWaits();
}

std::uint64_t FilesPage::BeginJob(PageState jobState) {
    ++generation;
    cancel = std::make_shared<core::CancelToken>();
    state = jobState;
    jobStartTick = platform::TickCount64();
    return generation;
}

std::shared_ptr<engine::index::FileIndex> MakeFileIndex() { return std::make_shared<engine::index::FileIndex>(); }

std::wstring SourceName(const engine::io::SourceInfo& info) {
    std::wstring name = info.displayName;
    if (name.empty()) name = FileNamePart(info.path);
    if (name.empty()) name = app::Tr("files.source.unnamed");
    return name;
}

std::wstring ScanModeText(std::uint8_t mode) {
    return app::Tr(mode == 1 ? "files.mode.deep" : mode == 2 ? "files.mode.full" : "files.mode.quick");
}

}  // namespace velmora::pages::files
