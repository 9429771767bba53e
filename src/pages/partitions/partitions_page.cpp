#include "pages/partitions/partitions_page.h"

#include <cwctype>
#include <utility>

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "core/task_runner.h"
#include "engine/part/table_reader.h"
#include "engine/safety/safety_errors.h"
#include "engine/safety/write_gate.h"
#include "pages/partitions/files_hand_off.h"
#include "pages/partitions/partition_texts.h"
#include "shell/source_hub.h"

namespace velmora::pages::partitions {

using engine::io::BlockDevice;
using engine::io::SourceKind;
using engine::safety::PreparedWrite;
using engine::safety::WriteConfirmation;
using ui::ChildLayout;
using ui::ColorId;
using ui::TextStyle;
using ui::ToastKind;

namespace {

std::uint8_t SourceModeOf(const std::shared_ptr<BlockDevice>& device) {
    if (!device) return 0;
    const SourceKind kind = device->Info().kind;
    return kind == SourceKind::Volume || kind == SourceKind::Slice ? 2 : 1;
}

bool SameText(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    }
    return true;
}

// A volume or partition source that lies on the disk the page shows keeps the page on that disk.
bool LiesOn(const engine::io::SourceInfo& n, const engine::io::SourceInfo& d) {
    if (n.kind != SourceKind::Volume && n.kind != SourceKind::Slice) return false;
    if (!d.id.empty() && n.id.size() > d.id.size() && n.id.compare(0, d.id.size(), d.id) == 0 &&
        n.id[d.id.size()] == '@') {
        return true;
    }
    if (d.kind == SourceKind::Disk && d.diskNumber != engine::io::kNoDiskNumber &&
        n.parentKind == static_cast<std::uint32_t>(SourceKind::Disk) && n.diskNumber == d.diskNumber) {
        return true;
    }
    const bool image = d.kind == SourceKind::RawImage || d.kind == SourceKind::Vhd || d.kind == SourceKind::Vhdx;
    return image && !d.path.empty() && n.parentKind == static_cast<std::uint32_t>(d.kind) && SameText(n.parentPath, d.path);
}

void SetEnabledIfChanged(ui::Widget* widget, bool value) {
    if (widget != nullptr && widget->enabled != value) widget->SetEnabled(value);
}
void SetVisibleIfChanged(ui::Widget* widget, bool value) {
    if (widget != nullptr && widget->visible != value) widget->SetVisible(value);
}

// The confirmation used when the shell gives none: a message dialog naming the write, whose
// Write button asks the gate for the one-time confirmation.
void ConfirmWithDialog(ui::WidgetHost& host, std::shared_ptr<const PreparedWrite> write,
                       std::function<void(std::optional<WriteConfirmation>)> done) {
    ui::DialogSpec spec;
    spec.title = app::Tr("partitions.confirm.title");
    spec.message = app::TrFormat("partitions.confirm.message",
                                 {app::Tr(write->purpose), app::FormatCount(write->items.size())});
    spec.buttons = {app::Tr("partitions.action.write"), app::Tr("common.cancel")};
    spec.defaultButton = 1;
    spec.cancelButton = 1;
    spec.dangerButton = 0;
    host.ShowDialog(spec, [write, done = std::move(done)](const ui::DialogResult& result) {
        if (result.button != 0) {
            done(std::nullopt);
            return;
        }
        const WriteConfirmation confirmation = engine::safety::WriteGate::Confirm(write->planId);
        done(confirmation.planId == 0 ? std::nullopt : std::optional<WriteConfirmation>(confirmation));
    });
}

}  // namespace

PartitionsPage::PartitionsPage(PartitionsPageServices pageServices)
    : services(std::move(pageServices)), searchJob(services.runner) {
    Build();
    std::weak_ptr<int> weak = alive;
    sourceListener = app::SourceHub::Get().Subscribe([this, weak] {
        if (weak.lock()) OnSourceChanged();
    });
    RefreshHeader();
}

PartitionsPage::~PartitionsPage() {
    app::SourceHub::Get().Unsubscribe(sourceListener);
    searchJob.Cancel();
    alive.reset();
}

void PartitionsPage::Build() {
    root_ = ui::Add<ui::VStack>(this);
    root_->SetPadding(24);
    root_->SetSpacing(12);
    ui::Add<ui::Label>(root_, ui::UiText("partitions.title"), TextStyle::Title, ColorId::TextPrimary);
    auto* current = ui::Add<ui::VStack>(root_);
    current->SetSpacing(4);
    auto* currentRow = ui::Add<ui::HStack>(current);
    currentRow->SetSpacing(8);
    ui::Add<ui::Label>(currentRow, ui::UiText("partitions.current.title"), TextStyle::BodyStrong, ColorId::TextPrimary);
    summaryLabel = ui::Add<ui::Label>(currentRow, ui::UiText(std::wstring()), TextStyle::Body, ColorId::TextSecondary,
                                      ChildLayout::Flex(1));
    issuesLabel = ui::Add<ui::Label>(current, ui::UiText(std::wstring()), TextStyle::Caption, ColorId::Warning);
    issuesLabel->SetWrap();
    auto* searchRow = ui::Add<ui::HStack>(root_);
    searchRow->SetSpacing(8);
    quickButton = ui::Add<ui::Button>(searchRow, ui::UiText("partitions.search.quick"), ui::ButtonStyle::Primary,
                                      ui::IconId::Search);
    quickButton->onClick = [this] { StartSearch(false); };
    deepButton = ui::Add<ui::Button>(searchRow, ui::UiText("partitions.search.deep"), ui::ButtonStyle::Secondary,
                                     ui::IconId::Search);
    deepButton->onClick = [this] { StartSearch(true); };
    statusLabel = ui::Add<ui::Label>(searchRow, ui::UiText(std::wstring()), TextStyle::Body, ColorId::TextSecondary,
                                     ChildLayout::Flex(1));
    stopButton = ui::Add<ui::Button>(searchRow, ui::UiText("common.stop"), ui::ButtonStyle::Secondary, ui::IconId::Stop);
    stopButton->onClick = [this] { StopSearch(); };
    auto* actions = ui::Add<ui::HStack>(root_);
    actions->SetSpacing(8);
    browseButton = ui::Add<ui::Button>(actions, ui::UiText("partitions.action.browse"), ui::ButtonStyle::Secondary,
                                       ui::IconId::FolderOpen);
    browseButton->onClick = [this] { BrowseSelectedRow(); };
    recoverButton = ui::Add<ui::Button>(actions, ui::UiText("partitions.action.recover"), ui::ButtonStyle::Secondary,
                                        ui::IconId::Search);
    recoverButton->onClick = [this] { RecoverSelectedRow(); };
    ui::Add<ui::Label>(actions, ui::UiText(std::wstring()), TextStyle::Body, ColorId::TextSecondary, ChildLayout::Flex(1));
    undoButton = ui::Add<ui::Button>(actions, ui::UiText("partitions.action.undo"), ui::ButtonStyle::Secondary,
                                     ui::IconId::Undo);
    undoButton->onClick = [this] { StartUndo(); };
    writeButton = ui::Add<ui::Button>(actions, ui::UiText("partitions.action.write"), ui::ButtonStyle::Primary,
                                      ui::IconId::Disc);
    writeButton->onClick = [this] { StartWrite(); };
    writeNote = ui::Add<ui::Label>(root_, ui::UiText(std::wstring()), TextStyle::Caption, ColorId::TextSecondary);
    writeNote->SetWrap();
}

void PartitionsPage::PostWork(std::function<void()> task) {
    (services.runner != nullptr ? *services.runner : app::TaskRunner::Instance()).Post(std::move(task));
}

void PartitionsPage::Arrange() {
    root_->bounds = bounds;
    root_->Arrange();
}

void PartitionsPage::OnLanguageChanged() {
    Widget::OnLanguageChanged();
    RefreshHeader();
}

bool PartitionsPage::IsBusy() { return searching || (opState >= kPreparing && opState <= kCommitting); }

void PartitionsPage::Shutdown() {
    searchJob.Cancel();
    commitGuard->WaitIdle();
}

void PartitionsPage::OnShow() {
    shown = true;
    // A source chosen elsewhere waits while a write is prepared, confirmed or committed: applying
    // it would return the page to idle under a running commit and let a second write start.
    const bool writing = opState >= kPreparing && opState <= kCommitting;
    if (stale && !writing) {
        ApplySource(app::SourceHub::Get().source);
        return;
    }
    RefreshHeader();
}

void PartitionsPage::OnSourceChanged() {
    const auto next = app::SourceHub::Get().source;
    const auto& view = model.view;
    if (next && view) {
        if (next == view || next == model.base || LiesOn(next->Info(), view->Info())) {
            stale = false;
            return;
        }
    }
    const bool writing = opState >= kPreparing && opState <= kCommitting;
    if (shown && !writing) {
        ApplySource(next);
    } else {
        stale = true;
    }
}

void PartitionsPage::ApplySource(std::shared_ptr<BlockDevice> device) {
    stale = false;
    if (searching) {
        searchJob.Cancel();
        searching = false;
    }
    ++tableGeneration;
    ++searchGeneration;
    source = std::move(device);
    sourceMode = SourceModeOf(source);
    statusText.clear();
    statusIsError = false;
    foundList.clear();
    planResult = {};
    planPending = false;
    selectedRowId = 0;
    if (sourceMode == 1) {
        model.SetDevice(source);
        LoadTable();
    } else {
        model.SetDevice(nullptr);
        opState = kIdle;
    }
    RefreshHeader();
}

void PartitionsPage::LoadTable() {
    if (!model.view) return;
    opState = kLoading;
    const std::uint64_t generation = tableGeneration;
    std::weak_ptr<int> weak = alive;
    PostWork([this, weak, device = model.view, generation] {
        auto table = engine::part::ReadPartitionTable(*device);
        PostIfAlive(weak, [this, generation, table = std::move(table)]() mutable {
            if (generation != tableGeneration) return;
            opState = kIdle;
            model.SetTable(std::move(table));
            RefreshHeader();
            RequestPlan();
        });
    });
}

void PartitionsPage::RefreshHeader() {
    const bool idle = !searching && opState == kIdle;
    if (model.view && model.loaded) {
        const auto& table = model.table;
        std::uint64_t count = 0;
        for (const auto& entry : table.entries) {
            if (entry.status != engine::part::PartStatus::Extended) ++count;
        }
        std::wstring summary;
        if (table.scheme == engine::part::TableScheme::Mbr || table.scheme == engine::part::TableScheme::Gpt) {
            summary = app::TrFormat(count == 1 ? "partitions.current.summary_one" : "partitions.current.summary",
                                    {TableKindText(static_cast<std::uint8_t>(table.scheme)), app::FormatCount(count)});
        } else if (table.scheme == engine::part::TableScheme::WholeDisk) {
            summary = app::Tr("partitions.current.superfloppy");
        } else {
            summary = app::Tr("partitions.current.none");
        }
        summaryLabel->SetText(ui::UiText(summary));
        std::wstring issues;
        for (const auto& issue : table.issues) {
            const std::wstring line = IssueRowText(issue, model);
            if (issues.find(line) != std::wstring::npos) continue;
            if (!issues.empty()) issues += L"\n";
            issues += line;
        }
        issuesLabel->SetText(ui::UiText(issues));
    } else if (model.view) {
        summaryLabel->SetText(ui::UiText("partitions.current.loading"));
        issuesLabel->SetText(ui::UiText(std::wstring()));
    } else {
        summaryLabel->SetText(ui::UiText(sourceMode == 2 ? "partitions.source.partition.title"
                                                         : "partitions.source.none.title"));
        issuesLabel->SetText(ui::UiText(std::wstring()));
    }
    (void)idle;
    RefreshProgress();
    RefreshWriteState();
}

void PartitionsPage::RefreshProgress() {
    const bool canSearch = model.view && model.loaded && !searching && opState == kIdle;
    SetEnabledIfChanged(quickButton, canSearch);
    SetEnabledIfChanged(deepButton, canSearch);
    SetVisibleIfChanged(stopButton, searching);
    if (searching) {
        const std::wstring percent = app::FormatCount(static_cast<std::uint64_t>(searchFraction * 100)) + L" %";
        statusLabel->SetText(ui::UiText(app::TrFormat(lastSearchDeep ? "partitions.search.progress_deep"
                                                                     : "partitions.search.progress",
                                                      {percent, app::FormatCount(searchCount)})));
        statusLabel->SetColor(ColorId::TextSecondary);
    } else {
        statusLabel->SetText(ui::UiText(statusText));
        statusLabel->SetColor(statusIsError ? ColorId::Danger : ColorId::TextSecondary);
    }
}

void PartitionsPage::StartSearch(bool deep) {
    if (!model.view || !model.loaded || searching || opState != kIdle) return;
    const std::uint64_t generation = ++searchGeneration;
    searching = true;
    lastSearchDeep = deep;
    searchFraction = 0;
    searchCount = 0;
    foundList.clear();
    statusText.clear();
    statusIsError = false;
    engine::part::SearchOptions options;
    options.deep = deep ? 1 : 0;
    options.tableEntries = model.table.entries;
    options.scheme = model.kindChosen && (model.writeKind == kKindMbr || model.writeKind == kKindGpt) ? model.writeKind : 0;
    std::weak_ptr<int> weak = alive;
    auto found = [this, weak, generation](const engine::part::FoundPartition& f) {
        PostIfAlive(weak, [this, generation, f] {
            if (generation == searchGeneration && searching) OnFound(f);
        });
    };
    auto progress = [this, weak, generation](const core::Progress& p) {
        PostIfAlive(weak, [this, generation, fraction = p.fraction, count = p.itemsDone] {
            if (generation != searchGeneration || !searching) return;
            searchFraction = fraction < 0 ? 0 : fraction;
            searchCount = count;
            SetEnabledIfChanged(stopButton, true);
            RefreshProgress();
        });
    };
    auto finish = [this, weak, generation](std::vector<engine::part::FoundPartition> list,
                                           engine::part::SearchOutcome outcome) {
        PostIfAlive(weak, [this, generation, list = std::move(list), outcome]() mutable {
            if (generation == searchGeneration) OnSearchFinished(std::move(list), outcome);
        });
    };
    if (!searchJob.Start(model.view, std::move(options), std::move(found), std::move(progress), std::move(finish))) {
        searching = false;
    }
    RefreshHeader();
}

void PartitionsPage::StopSearch() {
    if (!searching) return;
    searchJob.Cancel();
    statusLabel->SetText(ui::UiText("common.cancelling"));
    SetEnabledIfChanged(stopButton, false);
}

void PartitionsPage::OnFound(const engine::part::FoundPartition& found) {
    foundList.push_back(found);
    model.SetFound(foundList, true);
    RefreshWriteState();
}

void PartitionsPage::OnSearchFinished(std::vector<engine::part::FoundPartition> list,
                                      const engine::part::SearchOutcome& outcome) {
    searching = false;
    const bool failed = outcome.end == engine::part::SearchEnd::DeviceLost ||
                        outcome.end == engine::part::SearchEnd::Failed;
    const std::uint64_t count = list.size();
    if (failed) {
        statusText = SearchFailedText(outcome, count);
        statusIsError = true;
    } else {
        statusText = SearchResultText(outcome.end == engine::part::SearchEnd::Cancelled, count);
        statusIsError = false;
    }
    model.SetFound(std::move(list), false);
    model.incomplete = failed ? 1 : 0;
    RefreshHeader();
    if (!model.rows.empty()) selectedRowId = model.rows.front().id;
    RefreshWriteState();
    RequestPlan();
}

void PartitionsPage::ChangeWriteKind(std::uint8_t kind) {
    if (kind != kKindNone && kind != kKindMbr && kind != kKindGpt) return;
    if (searching || opState != kIdle) return;
    model.ChangeWriteKind(kind);
    RefreshHeader();
    RequestPlan();
}

void PartitionsPage::ChangeStatus(std::uint32_t rowId, engine::part::PartStatus status) {
    if (model.IndexOfRow(rowId) < 0 || model.partial || opState != kIdle) return;
    model.ChangeStatus(rowId, status);
    RefreshHeader();
    RequestPlan();
}

void PartitionsPage::SelectRow(std::uint32_t rowId) {
    selectedRowId = model.IndexOfRow(rowId) >= 0 ? rowId : 0;
    RefreshWriteState();
}

void PartitionsPage::BrowseSelectedRow() {
    auto device = model.OpenRow(SelectedRowIndex());
    if (!device) return;
    app::SourceHub::Get().SetSource(device);
    ui::RequestNavigate("files");
}

void PartitionsPage::RecoverSelectedRow() {
    auto device = model.OpenRow(SelectedRowIndex());
    if (!device) return;
    PendingFilesScan() = FilesScanRequest{device, 0};
    app::SourceHub::Get().SetSource(device);
    ui::RequestNavigate("files");
}

void PartitionsPage::RequestPlan() {
    planRevision = model.revision;
    planResult = {};
    planPending = false;
    if (!model.view || model.WriteIssueText().code != 0) {
        RefreshWriteState();
        return;
    }
    planPending = true;
    std::weak_ptr<int> weak = alive;
    PostWork([this, weak, device = model.view, kind = model.writeKind, entries = model.Entries(),
              revision = planRevision] {
        PlanResult result = PlanTableWrite(device, kind, entries);
        PostIfAlive(weak, [this, revision, result = std::move(result)]() mutable {
            if (revision != model.revision || revision != planRevision) return;
            planResult = std::move(result);
            planPending = false;
            RefreshWriteState();
        });
    });
    RefreshWriteState();
}

WriteStatus PartitionsPage::CurrentWriteStatus() const {
    if (searching) return {2, "partitions.write.wait_search"};
    if (opState != kIdle) return {2, "partitions.write.busy"};
    WriteStatus issue = model.WriteIssueText();
    if (issue.code != 0) return issue;
    if (!planPending && planRevision == model.revision) {
        if (planResult.code != 0) return {planResult.code, planResult.key};
        if (planResult.plan) return {};
    }
    return {2, "partitions.write.checking"};
}

void PartitionsPage::RefreshWriteState() {
    const bool idle = !searching && opState == kIdle;
    const int sel = SelectedRowIndex();
    const bool rowWithLength = sel >= 0 && model.rows[static_cast<std::size_t>(sel)].entry.length != 0;
    SetEnabledIfChanged(browseButton, rowWithLength && opState != kCommitting);
    SetEnabledIfChanged(recoverButton, rowWithLength && opState != kCommitting);
    const bool sameView = !model.base || model.base == model.view;
    SetEnabledIfChanged(undoButton, idle && model.view && sameView && model.view->Info().isSystemDisk == 0);
    const WriteStatus status = CurrentWriteStatus();
    SetEnabledIfChanged(writeButton, status.code == 0);
    if (!model.view) {
        writeNote->SetText(ui::UiText(std::wstring()));
    } else if (status.code == 0) {
        writeNote->SetText(ui::UiText("partitions.write.ready"));
    } else {
        writeNote->SetText(ui::UiText(app::Tr(status.key)));
    }
    writeNote->SetColor(status.code >= 5 && status.code <= 9 ? ColorId::Danger : ColorId::TextSecondary);
    Invalidate();
}

void PartitionsPage::StartWrite() {
    if (CurrentWriteStatus().code != 0) return;
    opState = kPreparing;
    RefreshHeader();
    std::weak_ptr<int> weak = alive;
    PostWork([this, weak, device = model.view, kind = model.writeKind, entries = model.Entries()] {
        PrepareResult result = PrepareTableWriteWork(device, kind, entries);
        PostIfAlive(weak, [this, device, result = std::move(result)]() mutable {
            OnPrepared(std::move(result), false, device);
        });
    });
}

void PartitionsPage::ShowToast(const std::wstring& text, ToastKind kind) {
    if (ui::WidgetHost* host = Host()) host->ShowToast(text, static_cast<int>(kind));
}

void PartitionsPage::OnPrepared(PrepareResult result, bool undo, const std::shared_ptr<BlockDevice>& device) {
    opState = kIdle;
    ui::WidgetHost* host = Host();
    if (result.write && device && device == model.view && host != nullptr) {
        inFlight = std::make_shared<const PreparedWrite>(std::move(*result.write));
        opState = kConfirming;
        RefreshHeader();
        std::weak_ptr<int> weak = alive;
        auto done = [this, weak, write = inFlight, device, undo](std::optional<WriteConfirmation> confirmation) {
            if (weak.lock()) Commit(write, device, undo, confirmation);
        };
        if (services.confirmWrite) {
            services.confirmWrite(*host, inFlight, std::move(done));
        } else {
            ConfirmWithDialog(*host, inFlight, std::move(done));
        }
        return;
    }
    if (result.code == 10) {
        ShowToast(app::Tr(result.key), ToastKind::Info);
    } else if (!result.key.empty()) {
        ShowToast(app::TrFormat("partitions.write.prepare_failed", {app::Tr(result.key)}), ToastKind::Error);
    }
    if (stale) {
        ApplySource(app::SourceHub::Get().source);
    } else {
        RefreshHeader();
        RequestPlan();
    }
}

void PartitionsPage::Commit(const std::shared_ptr<const PreparedWrite>& write, const std::shared_ptr<BlockDevice>& device,
                            bool undo, std::optional<WriteConfirmation> confirmation) {
    if (confirmation && device && model.view == device) {
        if (!write) {
            opState = kIdle;
            RefreshHeader();
            return;
        }
        opState = kCommitting;
        commitGuard->SetBusy();
        RefreshHeader();
        std::weak_ptr<int> weak = alive;
        // The task owns the busy scope: run or dropped unrun, busy is cleared and shut-down ends.
        // A dropped task never reports, so the page learns of it from the scope's own report.
        auto report = std::make_shared<std::function<void(CommitOutcome)>>(
            [this, weak](CommitOutcome outcome) {
                PostIfAlive(weak, [this, outcome = std::move(outcome)]() mutable { OnCommitted(std::move(outcome)); });
            });
        struct DroppedReport {
            std::shared_ptr<std::function<void(CommitOutcome)>> report;
            bool undo = false;
            bool delivered = false;
            ~DroppedReport() {
                if (!delivered && report) {
                    CommitOutcome outcome;
                    outcome.result = {engine::ErrorCode::internal, 0};
                    outcome.undo = undo;
                    (*report)(std::move(outcome));
                }
            }
        };
        auto dropped = std::make_shared<DroppedReport>();
        dropped->report = report;
        dropped->undo = undo;
        PostWork([busy = CommitBusyScope(commitGuard), dropped, device, write, undo, confirmation = *confirmation,
                  commit = services.commit] {
            CommitOutcome outcome = CommitWork(*device, *write, confirmation, undo, busy, commit);
            dropped->delivered = true;
            (*dropped->report)(std::move(outcome));
        });
        return;
    }
    inFlight.reset();
    opState = kIdle;
    ShowToast(app::Tr("partitions.write.cancelled"), ToastKind::Info);
    if (stale) {
        ApplySource(app::SourceHub::Get().source);
    } else {
        RefreshHeader();
    }
}

void PartitionsPage::OnCommitted(CommitOutcome outcome) {
    opState = kIdle;
    inFlight.reset();
    const std::wstring reason = app::Tr(engine::safety::SafetyResultKey(outcome.result));
    if (outcome.result.ok()) {
        ShowToast(app::Tr(outcome.undo ? "partitions.undo.done" : "partitions.write.done"), ToastKind::Success);
    } else {
        ShowToast(app::TrFormat(outcome.undo ? "partitions.undo.failed" : "partitions.write.failed", {reason}),
                  ToastKind::Error);
    }
    if (outcome.reopened.device) {
        stale = false;
        app::SourceHub::Get().SetSource(outcome.reopened.device);
        if (model.view != outcome.reopened.device) ApplySource(outcome.reopened.device);
        return;
    }
    if (model.view && model.view->Info().kind == SourceKind::None) {
        RefreshHeader();
        RequestPlan();
        return;
    }
    ShowToast(app::TrFormat("partitions.write.reopen_failed", {app::Tr(engine::ErrorKey(outcome.reopened.result.code))}),
              ToastKind::Error);
    app::SourceHub::Get().SetSource(nullptr);
    if (model.view) ApplySource(nullptr);
}

void PartitionsPage::StartUndo() {
    if (!model.view || searching || opState != kIdle) return;
    if (model.base && model.base != model.view) return;
    opState = kPreparing;
    RefreshHeader();
    std::weak_ptr<int> weak = alive;
    PostWork([this, weak, info = model.view->Info()] {
        auto backups = BackupsForDevice(info);
        PostIfAlive(weak, [this, id = info.id, backups = std::move(backups)]() mutable {
            OnBackupsListed(id, std::move(backups));
        });
    });
}

void PartitionsPage::OnBackupsListed(const std::string& sourceId, std::vector<engine::safety::BackupInfo> backups) {
    opState = kIdle;
    RefreshHeader();
    // A list made for a device the page no longer shows is of no use.
    if (!model.view || model.view->Info().id != sourceId || Host() == nullptr) return;
    if (backups.empty()) {
        ShowToast(app::Tr("partitions.undo.none"), ToastKind::Info);
        return;
    }
    ShowUndoChooser(backups.front());
}

void PartitionsPage::ShowUndoChooser(const engine::safety::BackupInfo& backup) {
    ui::DialogSpec spec;
    spec.title = app::Tr("partitions.undo.title");
    spec.message = app::TrFormat("partitions.undo.message",
                                 {app::FormatFileTime(backup.created), app::Tr(backup.purpose),
                                  app::FormatCount(backup.itemCount), app::FormatSize(backup.itemBytes)});
    spec.buttons = {app::Tr("common.continue"), app::Tr("common.cancel")};
    spec.defaultButton = 1;
    spec.cancelButton = 1;
    std::weak_ptr<int> weak = alive;
    Host()->ShowDialog(spec, [this, weak, device = model.view, path = backup.path](const ui::DialogResult& result) {
        if (!weak.lock() || result.button != 0) return;
        if (opState != kIdle || model.view != device) return;
        opState = kPreparing;
        RefreshHeader();
        PostWork([this, weak, device, path] {
            PrepareResult prepared = PrepareUndoWork(*device, path);
            PostIfAlive(weak, [this, device, prepared = std::move(prepared)]() mutable {
                OnPrepared(std::move(prepared), true, device);
            });
        });
    });
}

}  // namespace velmora::pages::partitions
