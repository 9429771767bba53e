/*
 * Runs the page that reads a disk's partition table, searches for lost partitions, lets the user
 * choose what to write, and writes or undoes a table. State lives in a TableModel and in opState,
 * and the Refresh methods redraw the widgets from both. Slow work goes to workers, which get
 * copies or shared pointers and post their results back; the alive token drops results for a
 * destroyed page, and generation or revision numbers drop those overtaken by a newer source,
 * search or edit. A write goes through StartWrite, OnPrepared, Commit and OnCommitted, and an undo
 * joins that path at OnPrepared. While a write is under way a source chosen elsewhere only sets
 * stale, and it is applied once the write has ended.
 */
#include "pages/partitions/partitions_page.h"

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <iterator>
#include <utility>

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "core/settings.h"
#include "core/task_runner.h"
#include "core/ui_dispatcher.h"
#include "engine/base/guid_text.h"
#include "engine/io/disk/volume_paths.h"
#include "engine/io/open_source.h"
#include "ui/formatters.h"
#include "engine/part/table_reader.h"
#include "engine/safety/backups_list.h"
#include "engine/safety/safety_errors.h"
#include "engine/safety/write_gate.h"
#include "pages/partitions/files_hand_off.h"
#include "pages/partitions/partition_texts.h"
#include "pages/pick_app_source.h"
#include "pages/undo_question.h"
#include "pages/write_confirm_dialog.h"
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

// Gives 0 for no device, 2 for a volume or a partition, and 1 for the rest, disks, images and
// memory devices alike. Only mode 1 gets its table loaded; mode 2 makes the page offer the whole
// disk.
std::uint8_t SourceModeOf(const std::shared_ptr<BlockDevice>& device) {
    if (!device) return 0;
    const SourceKind kind = device->Info().kind;
    return kind == SourceKind::Volume || kind == SourceKind::Slice ? 2 : 1;
}

// Compares without regard to case, one character at a time, after a cheap length test that also
// keeps the index valid for both strings.
bool SameText(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    }
    return true;
}

// A volume or partition source that lies on the disk the page shows keeps the page on that disk.
// A disk number is only a place in a listing, which the next disk attached takes once a disk has
// gone: it counts only for a partition of the same disk (its identity, sector-size views aside),
// and loop devices over images of one size are told apart by their backing files alone.
bool LiesOn(const engine::io::SourceInfo& n, const engine::io::SourceInfo& d) {
    if (n.kind != SourceKind::Volume && n.kind != SourceKind::Slice) return false;
    if (n.backingFile != d.backingFile) return false;
    // A partition's id is its disk's id followed by '@' and more. Testing the character after the
    // prefix matters: with a disk id of "ab", "ab@1" matches but "abc@1" does not, although both
    // begin with "ab".
    if (!d.id.empty() && n.id.size() > d.id.size() && n.id.compare(0, d.id.size(), d.id) == 0 &&
        n.id[d.id.size()] == '@') {
        return true;
    }
    if (d.kind == SourceKind::Disk && d.diskNumber != engine::io::kNoDiskNumber &&
        n.parentKind == static_cast<std::uint32_t>(SourceKind::Disk) && n.diskNumber == d.diskNumber) {
        // Two sources without an identity would compare as equal, so an empty disk id counts as no
        // match.
        const std::string disk = engine::safety::WholeDiskId(d.id);
        return !disk.empty() && engine::safety::WholeDiskId(n.id) == disk;
    }
    const bool image = d.kind == SourceKind::RawImage || d.kind == SourceKind::Vhd || d.kind == SourceKind::Vhdx;
    // For image files the parent's kind and path must both agree; the path is compared without
    // case.
    return image && !d.path.empty() && n.parentKind == static_cast<std::uint32_t>(d.kind) && SameText(n.parentPath, d.path);
}

// Leaves a widget alone when nothing changes and accepts null. The Refresh methods run often, on
// progress reports too, and can call this freely.
void SetEnabledIfChanged(ui::Widget* widget, bool value) {
    if (widget != nullptr && widget->enabled != value) widget->SetEnabled(value);
}
void SetVisibleIfChanged(ui::Widget* widget, bool value) {
    if (widget != nullptr && widget->visible != value) widget->SetVisible(value);
}

}  // namespace

// searchJob is built from the services member, since the parameter has already been moved from.
// The widgets are built before the listeners are added because both listeners lead to methods that
// use them.
PartitionsPage::PartitionsPage(PartitionsPageServices pageServices)
    : services(std::move(pageServices)), searchJob(services.runner) {
    Build();
    // Callbacks hold this weak pointer beside the raw this. The destructor drops the token, so a
    // callback must test it before touching any member.
    std::weak_ptr<int> weak = alive;
    sourceListener = app::SourceHub::Get().Subscribe([this, weak] {
        if (weak.lock()) OnSourceChanged();
    });
    settingsListener = app::SubscribeSettings([this, weak](const app::SettingsData& before, const app::SettingsData& after) {
        if (!weak.lock() || before.expertMode == after.expertMode || demo) return;
        // Settings may change on another thread; the page is touched on the UI thread only.
        const bool expert = after.expertMode;
        PostIfAlive(weak, [this, expert] { OnSettingsChanged(expert); });
    });
    RefreshHeader();
}

// Ends the subscriptions first so that no new notification arrives, then the search, and drops the
// token last, after which results still on their way find it gone and do nothing.
PartitionsPage::~PartitionsPage() {
    app::SourceHub::Get().Unsubscribe(sourceListener);
    app::UnsubscribeSettings(settingsListener);
    searchJob.Cancel();
    alive.reset();
}

// Creates the widgets once and wires their handlers; texts and states that change are filled in
// later by the Refresh methods. The kind combo's items are in the order that ChangeWriteKindIndex
// and RefreshHeader count on: MBR 0, GPT 1, none 2.
void PartitionsPage::Build() {
    scroll_ = ui::Add<ui::ScrollView>(this);
    root_ = scroll_->SetContent<ui::VStack>();
    root_->SetPadding(24);
    root_->SetSpacing(12);

    auto* header = ui::Add<SplitRow>(root_);
    header->left->SetSpacing(8);
    header->right->SetSpacing(8);
    ui::Add<ui::Label>(header->left, ui::UiText("partitions.title"), TextStyle::Title, ColorId::TextPrimary);
    header->left->AddSpacer(4);
    sourceButton = ui::Add<ui::Button>(header->left, ui::UiText("partitions.source.choose"), ui::ButtonStyle::Secondary,
                                       ui::IconId::Drive);
    sourceButton->onClick = [this] { PickSource(); };
    ui::Add<ui::Label>(header->right, ui::UiText("partitions.kind.label"), TextStyle::Body, ColorId::TextSecondary);
    kindCombo = ui::Add<ui::ComboBox>(
        header->right, std::vector<ui::UiText>{"partitions.kind.mbr", "partitions.kind.gpt", "partitions.kind.none"}, -1);
    kindCombo->SetMinWidth(110);
    kindCombo->onChange = [this](int index) { ChangeWriteKindIndex(index); };

    sourceBar = ui::Add<ui::InfoBar>(root_, ui::InfoKind::Info, ui::UiText("partitions.source.none.title"),
                                     ui::UiText("partitions.source.none.message"));
    sourceBar->SetVisible(false);
    beforeWriteBar = ui::Add<ui::InfoBar>(root_, ui::InfoKind::Warning, ui::UiText("partitions.before_write.title"),
                                          ui::UiText("partitions.before_write.message"));
    beforeWriteBar->SetAction(ui::UiText("partitions.source.choose"), [this] { PickSource(); });
    beforeWriteBar->SetVisible(false);

    auto* current = ui::Add<ui::VStack>(root_);
    current->SetSpacing(4);
    auto* currentRow = ui::Add<ui::HStack>(current);
    currentRow->SetSpacing(8);
    ui::Add<ui::Label>(currentRow, ui::UiText("partitions.current.title"), TextStyle::BodyStrong, ColorId::TextPrimary);
    summaryLabel = ui::Add<ui::Label>(currentRow, ui::UiText(std::wstring()), TextStyle::Body, ColorId::TextSecondary,
                                      ChildLayout::Flex(1));
    currentBar = ui::Add<ui::PartitionBar>(current);
    currentBar->SetBarHeight(34);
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
    searchRow->AddSpacer(8);
    progressBar = ui::Add<ui::ProgressBar>(searchRow, ChildLayout::Fixed(120));
    statusLabel = ui::Add<ui::Label>(searchRow, ui::UiText(std::wstring()), TextStyle::Body, ColorId::TextSecondary,
                                     ChildLayout::Flex(1));
    stopButton = ui::Add<ui::Button>(searchRow, ui::UiText("common.stop"), ui::ButtonStyle::Secondary, ui::IconId::Stop);
    stopButton->onClick = [this] { StopSearch(); };

    viewBar = ui::Add<ui::InfoBar>(root_, ui::InfoKind::Info, ui::UiText(std::wstring()), ui::UiText(std::wstring()));
    viewBar->SetVisible(false);

    resultsTable = ui::Add<ResultsTable>(root_, ChildLayout::Flex(1));
    resultsTable->SetEmptyText(ui::UiText("partitions.table.empty"));
    std::weak_ptr<int> weak = alive;
    resultsTable->OnStatusChange = [this, weak](std::uint32_t id, engine::part::PartStatus status) {
        if (weak.lock()) ChangeStatus(id, status);
    };
    // Only the buttons and the write note depend on the selection, so the rows are not rebuilt
    // while the table is still handling the click.
    resultsTable->OnSelect = [this](std::uint32_t id) {
        selectedRowId = id;
        RefreshWriteState();
    };
    // The row is stored before browsing because BrowseSelectedRow works on the selected row and
    // takes no id of its own.
    resultsTable->OnActivate = [this](std::uint32_t id) {
        selectedRowId = id;
        BrowseSelectedRow();
    };

    auto* preview = ui::Add<ui::VStack>(root_);
    preview->SetSpacing(4);
    auto* previewRow = ui::Add<ui::HStack>(preview);
    previewRow->SetSpacing(8);
    ui::Add<ui::Label>(previewRow, ui::UiText("partitions.preview.title"), TextStyle::BodyStrong, ColorId::TextPrimary);
    previewSummary = ui::Add<ui::Label>(previewRow, ui::UiText(std::wstring()), TextStyle::Body, ColorId::TextSecondary,
                                        ChildLayout::Flex(1));
    previewBar = ui::Add<ui::PartitionBar>(preview);
    previewBar->SetBarHeight(34);
    previewNotes = ui::Add<ui::Label>(preview, ui::UiText(std::wstring()), TextStyle::Caption, ColorId::TextSecondary);
    previewNotes->SetWrap();

    // The order of the Add calls is the order on the page, so the editor panel sits between the
    // preview and the action buttons.
    BuildEditor();

    auto* actions = ui::Add<SplitRow>(root_);
    actions->left->SetSpacing(8);
    actions->right->SetSpacing(8);
    browseButton = ui::Add<ui::Button>(actions->left, ui::UiText("partitions.action.browse"), ui::ButtonStyle::Secondary,
                                       ui::IconId::FolderOpen);
    browseButton->onClick = [this] { BrowseSelectedRow(); };
    recoverButton = ui::Add<ui::Button>(actions->left, ui::UiText("partitions.action.recover"),
                                        ui::ButtonStyle::Secondary, ui::IconId::File);
    recoverButton->onClick = [this] { RecoverSelectedRow(); };
    addButton = ui::Add<ui::Button>(actions->left, ui::UiText("partitions.action.add"), ui::ButtonStyle::Subtle);
    addButton->onClick = [this] { OpenEditor(true); };
    editButton = ui::Add<ui::Button>(actions->left, ui::UiText("partitions.action.edit"), ui::ButtonStyle::Subtle);
    editButton->onClick = [this] { OpenEditor(false); };
    removeButton = ui::Add<ui::Button>(actions->left, ui::UiText("common.remove"), ui::ButtonStyle::Subtle,
                                       ui::IconId::Delete);
    removeButton->onClick = [this] { RemoveSelectedRow(); };
    undoButton = ui::Add<ui::Button>(actions->right, ui::UiText("partitions.action.undo"), ui::ButtonStyle::Secondary,
                                     ui::IconId::Undo);
    undoButton->onClick = [this] { StartUndo(); };
    writeButton = ui::Add<ui::Button>(actions->right, ui::UiText("partitions.action.write"), ui::ButtonStyle::Primary,
                                      ui::IconId::PieChart);
    writeButton->onClick = [this] { StartWrite(); };
    writeNote = ui::Add<ui::Label>(root_, ui::UiText(std::wstring()), TextStyle::Caption, ColorId::TextSecondary,
                                   ChildLayout::Aligned(ui::CrossAlign::End));
    writeNote->SetWrap();
}

// Uses the runner handed in with the services when there is one, else the application's shared
// one. Tasks run away from the UI thread, so they must capture what they need and not read the
// page's fields.
void PartitionsPage::PostWork(std::function<void()> task) {
    (services.runner != nullptr ? *services.runner : app::TaskRunner::Instance()).Post(std::move(task));
}

void PartitionsPage::Arrange() {
    scroll_->bounds = bounds;
    scroll_->Arrange();
}

// Most texts are rebuilt by RefreshHeader. The view bar keeps its finished title and action while
// its mode and size stay the same, so its mode is set to -1, which matches no real mode and forces
// a rebuild.
void PartitionsPage::OnLanguageChanged() {
    Widget::OnLanguageChanged();
    viewBarMode = -1;
    if (editorOpen) {
        // The type items hold finished texts; rebuilt in the new language, the choice stays.
        const int selected = editorType->Selected();
        editorType->SetItems(EditorTypeItems(editorProposal, model.writeKind).items);
        editorType->SetSelected(selected);
    }
    RefreshHeader();
}

// True during a search and from preparing to committing; loading a table does not count as such.
// The range test depends on the order in which the state constants are declared, so a new state
// must be placed with that in mind.
bool PartitionsPage::IsBusy() { return searching || (opState >= kPreparing && opState <= kCommitting); }

// Blocks until a running commit has let go of the guard, so that the program does not end in the
// middle of a disk write. The search is only cancelled.
void PartitionsPage::Shutdown() {
    searchJob.Cancel();
    commitGuard->WaitIdle();
}

// Catches up with what happened while the page was hidden: a changed expert mode and a source that
// was put off.
void PartitionsPage::OnShow() {
    shown = true;
    const bool before = expertMode;
    if (!demo) expertMode = app::GetSettings().expertMode;
    // A source chosen elsewhere waits while a write is prepared, confirmed or committed: applying
    // it would return the page to idle under a running commit and let a second write start.
    const bool writing = opState >= kPreparing && opState <= kCommitting;
    if (stale && !writing) {
        // ApplySource closes the editor and refreshes the page itself, so nothing below is needed
        // after it.
        ApplySource(app::SourceHub::Get().source);
        return;
    }
    // The editor belongs to expert mode; if that was switched off meanwhile, an open editor would
    // otherwise stay on screen.
    if (before && !expertMode) CloseEditor();
    RefreshHeader();
}

void PartitionsPage::OnSettingsChanged(bool expert) {
    if (demo || expert == expertMode) return;
    expertMode = expert;
    if (!expert) CloseEditor();
    RefreshHeader();
}

// Sorts a new app-wide source into one of three cases: it belongs to the disk already shown and
// changes nothing, it is applied now, or it is marked stale for OnShow or the end of a write to
// pick up.
void PartitionsPage::OnSourceChanged() {
    const auto next = app::SourceHub::Get().source;
    const auto& view = model.view;
    if (next && view) {
        // After a write whose disk could not be opened again, a partition of that disk opened
        // afresh is taken like any other source: what the page shows of the disk is out of date.
        if (next == view || next == model.base || (!tableBeforeWrite && LiesOn(next->Info(), view->Info()))) {
            // Going back to the shown disk also cancels an earlier choice that was still waiting.
            stale = false;
            return;
        }
    }
    const bool writing = opState >= kPreparing && opState <= kCommitting;
    // Needs both a page that has been shown and no write under way; otherwise only the mark is set
    // and the source is read from the hub again later, so the latest choice wins.
    if (shown && !writing) {
        ApplySource(next);
    } else {
        stale = true;
    }
}

// Resets the page for a new device, null included. Search, plan, selection, editor and status text
// all belong to the old device and are dropped before the model gets the new one.
void PartitionsPage::ApplySource(std::shared_ptr<BlockDevice> device) {
    stale = false;
    tableBeforeWrite = false;
    if (searching) {
        searchJob.Cancel();
        searching = false;
    }
    // Results of loads, probes and searches carry the number they started with. Raising both
    // numbers makes results for the old device fail the comparison when they arrive.
    ++tableGeneration;
    ++searchGeneration;
    CloseEditor();
    source = std::move(device);
    sourceMode = SourceModeOf(source);
    statusText = nullptr;
    statusIsError = false;
    foundList.clear();
    searchAfterReload = false;
    planResult = {};
    planPending = false;
    selectedRowId = 0;
    resultsTable->SetEmptyText(ui::UiText("partitions.table.empty"));
    // Only a whole disk or image has a table to read. For a partition or no source the model is
    // emptied and the state set to idle at once, since no load will do so later.
    if (sourceMode == 1) {
        model.SetDevice(source);
        LoadTable();
    } else {
        model.SetDevice(nullptr);
        opState = kIdle;
    }
    RefreshHeader();
}

// Reads the table on a worker and hands it to the model on the UI thread. The task holds its own
// shared pointer to the device, so the read stays valid even if the page moves on to another
// source.
void PartitionsPage::LoadTable() {
    if (!model.view) return;
    opState = kLoading;
    const std::uint64_t generation = tableGeneration;
    std::weak_ptr<int> weak = alive;
    PostWork([this, weak, device = model.view, generation] {
        auto table = engine::part::ReadPartitionTable(*device);
        PostIfAlive(weak, [this, generation, table = std::move(table)]() mutable {
            // An outdated result must leave opState alone as well: by now it may belong to the
            // load of a newer source.
            if (generation != tableGeneration) return;
            opState = kIdle;
            model.SetTable(std::move(table));
            RefreshHeader();
            RequestPlan();
            // Set by SwitchSectorSize. The search can start only here, because StartSearch refuses
            // to run until the state is idle and the model is loaded.
            if (searchAfterReload) {
                searchAfterReload = false;
                StartSearch(lastSearchDeep);
            }
        });
    });
}

// Redraws the whole page from the model and the state fields. It may be called at any time, with
// or without a source, and is the usual last step after a change; RequestPlan is separate and has
// to be called where the table to write has changed.
void PartitionsPage::RefreshHeader() {
    const bool idle = !searching && opState == kIdle;
    // The source button names the source.
    if (source) {
        const auto& info = source->Info();
        // The path stands in when a source has no display name.
        std::wstring name = info.displayName.empty() ? info.path : info.displayName;
        if (info.kind == SourceKind::Disk && info.diskNumber != engine::io::kNoDiskNumber) {
            name = app::TrFormat("partitions.source.disk", {std::to_wstring(info.diskNumber), name});
        }
        sourceButton->SetText(ui::UiText(name + L" \u00B7 " + app::FormatSize(source->Size())));
    } else {
        sourceButton->SetText(ui::UiText("partitions.source.choose"));
    }
    SetEnabledIfChanged(sourceButton, idle);

    // The kind combo follows the write kind.
    int kindIndex = -1;
    if (model.view && model.loaded) {
        // Stays at -1, nothing selected, until a table has been loaded.
        kindIndex = model.writeKind == kKindMbr ? 0 : model.writeKind == kKindGpt ? 1 : model.writeKind == kKindNone ? 2 : -1;
    }
    if (kindCombo->Selected() != kindIndex) kindCombo->SetSelected(kindIndex);
    const bool readTableKnown =
        model.table.scheme == engine::part::TableScheme::Mbr || model.table.scheme == engine::part::TableScheme::Gpt;
    // A readable MBR or GPT table fixes the kind for ordinary users; outside expert mode it can be
    // changed only when no such table was found.
    SetEnabledIfChanged(kindCombo,
                        idle && !tableBeforeWrite && model.view && model.loaded && (expertMode || !readTableKnown));

    // The source bar: nothing chosen, or a partition where the whole disk is needed.
    if (sourceMode == 0) {
        // The kind, title and action are set only when the mode changes. The message for a
        // partition is set each time below, because one partition may follow another without a
        // change of mode.
        if (shownSourceMode != 0) {
            sourceBar->SetKind(ui::InfoKind::Info);
            sourceBar->SetTitle(ui::UiText("partitions.source.none.title"));
            sourceBar->SetMessage(ui::UiText("partitions.source.none.message"));
            sourceBar->SetAction(ui::UiText("partitions.source.choose"), [this] { PickSource(); });
        }
        SetVisibleIfChanged(sourceBar, true);
    } else if (sourceMode == 1) {
        SetVisibleIfChanged(sourceBar, false);
    } else {
        if (shownSourceMode != 2) {
            sourceBar->SetKind(ui::InfoKind::Warning);
            sourceBar->SetTitle(ui::UiText("partitions.source.partition.title"));
            sourceBar->SetAction(ui::UiText("partitions.source.use_disk"), [this] { UseWholeDisk(); });
        }
        const auto& info = source->Info();
        sourceBar->SetMessage(ui::UiText(app::TrFormat("partitions.source.partition.message",
                                                       {info.displayName.empty() ? info.path : info.displayName})));
        SetVisibleIfChanged(sourceBar, true);
    }
    shownSourceMode = sourceMode;
    SetVisibleIfChanged(beforeWriteBar, tableBeforeWrite);

    RefreshViewBar();

    // The current structure: summary, bar and the table's issues.
    std::vector<ui::PartitionSegment> segments;
    if (model.view && model.loaded) {
        const auto& table = model.table;
        std::uint64_t count = 0;
        // An extended partition is a container for logical ones, so it is left out of the count:
        // three primaries and one extended with two logicals count as five.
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
        const std::uint32_t ss = model.SectorSize();
        // Containers, unwritten entries and empty ones get no block of their own; the space they
        // cover is drawn by the other blocks and the gaps between them.
        for (const auto& entry : table.entries) {
            if (entry.status == engine::part::PartStatus::Extended ||
                entry.status == engine::part::PartStatus::NotWritten || entry.length == 0) {
                continue;
            }
            segments.push_back(SegmentForEntry(entry, ss));
        }
        const std::uint64_t sectors = model.view->Size() / ss;
        // With nothing to draw, one hatched block covers the disk and cannot be selected.
        // Otherwise the gaps are filled in between the real blocks.
        if (segments.empty() && sectors > 0) {
            ui::PartitionSegment whole;
            whole.start = 0;
            whole.length = sectors;
            whole.color = ColorId::Chart7;
            whole.label = app::Tr("partitions.current.unallocated");
            whole.detail = app::FormatSize(model.view->Size());
            whole.tooltip = whole.label;
            whole.hatched = true;
            whole.selectable = false;
            segments.push_back(std::move(whole));
        } else if (!segments.empty()) {
            segments = SegmentsWithGaps(std::move(segments), model.view->Size(), ss);
        }
        std::wstring issues;
        for (const auto& issue : table.issues) {
            std::wstring line = L"\u26A0 " + app::Tr(engine::part::IssueKey(issue.code));
            // An index outside the entries, as with an issue about the whole table, leaves the
            // line without a row. The cast to size_t comes after the test for a negative value.
            if (issue.index >= 0 && static_cast<std::size_t>(issue.index) < table.entries.size()) {
                const auto& entry = table.entries[static_cast<std::size_t>(issue.index)];
                line = app::TrFormat("partitions.issue.with_row",
                                     {line, FsKindText(entry.fsKind), app::FormatCount(entry.start / ss)});
            }
            // Several issues can give the same text; a line already contained in the collected
            // text is not added again.
            if (issues.find(line) != std::wstring::npos) continue;
            if (!issues.empty()) issues += L"\n";
            issues += line;
        }
        issuesLabel->SetText(ui::UiText(issues));
    } else if (model.view) {
        summaryLabel->SetText(ui::UiText("partitions.current.loading"));
        issuesLabel->SetText(ui::UiText(std::wstring()));
    } else {
        summaryLabel->SetText(ui::UiText(std::wstring()));
        issuesLabel->SetText(ui::UiText(std::wstring()));
    }
    // Without a loaded table the list is empty, which clears the blocks of the previous disk.
    currentBar->SetSegments(std::move(segments));
    RefreshProgress();
    // Comes before RefreshWriteState, because rebuilding the rows also takes the selected id back
    // from the table, and the button states depend on it.
    RebuildRows();
    RefreshPreview();
    RefreshWriteState();
    RequestLayout();
    Invalidate();
}

// Keeps the search row in step with the state. What the status line shows is chosen in order: a
// running search, then a table load, then the stored result text.
void PartitionsPage::RefreshProgress() {
    const bool canSearch = model.view && model.loaded && !searching && opState == kIdle && !tableBeforeWrite;
    SetEnabledIfChanged(quickButton, canSearch);
    SetEnabledIfChanged(deepButton, canSearch);
    SetVisibleIfChanged(stopButton, searching);
    SetVisibleIfChanged(progressBar, searching);
    if (searching) {
        // A negative fraction means the progress is not known; the bar then runs without a value
        // and the text shows 0 percent.
        if (searchFraction >= 0) {
            progressBar->SetValue(static_cast<float>(searchFraction));
        } else if (!progressBar->indeterminate) {
            progressBar->indeterminate = true;
            progressBar->Invalidate();
        }
        const std::wstring percent = ui::FormatPercent(searchFraction < 0 ? 0 : searchFraction);
        statusLabel->SetText(ui::UiText(app::TrFormat(lastSearchDeep ? "partitions.search.progress_deep"
                                                                     : "partitions.search.progress",
                                                      {percent, app::FormatCount(searchCount)})));
        statusLabel->SetColor(ColorId::TextSecondary);
    } else if (opState == kLoading) {
        statusLabel->SetText(ui::UiText("partitions.current.loading"));
        statusLabel->SetColor(ColorId::TextSecondary);
    } else {
        // The status is kept as a function and not as a string, so that this call gives it in the
        // current language.
        statusLabel->SetText(ui::UiText(statusText ? statusText() : std::wstring()));
        statusLabel->SetColor(statusIsError ? ColorId::Danger : ColorId::TextSecondary);
    }
}

// Starts a quick or deep search of the shown view. The test repeats the one that enables the
// buttons, since LoadTable calls this without a click.
void PartitionsPage::StartSearch(bool deep) {
    if (!model.view || !model.loaded || searching || opState != kIdle || tableBeforeWrite) return;
    CloseEditor();
    // The three callbacks below compare this number, so a report from an earlier search cannot
    // reach the new one.
    const std::uint64_t generation = ++searchGeneration;
    searching = true;
    lastSearchDeep = deep;
    searchFraction = 0;
    searchCount = 0;
    foundList.clear();
    statusText = nullptr;
    statusIsError = false;
    engine::part::SearchOptions options;
    options.deep = deep ? 1 : 0;
    options.tableEntries = model.table.entries;
    // The search is told a scheme only when the user has chosen the kind and it is MBR or GPT;
    // otherwise 0 is passed.
    options.scheme = model.kindChosen && (model.writeKind == kKindMbr || model.writeKind == kKindGpt) ? model.writeKind : 0;
    std::weak_ptr<int> weak = alive;
    auto found = [this, weak, generation](const engine::part::FoundPartition& f) {
        // The partition is captured by value, as the reference given to the callback need not
        // outlive the call.
        PostIfAlive(weak, [this, generation, f] {
            if (generation == searchGeneration && searching) OnFound(f);
        });
    };
    auto progress = [this, weak, generation](const core::Progress& p) {
        PostIfAlive(weak, [this, generation, fraction = p.fraction, count = p.itemsDone] {
            if (generation != searchGeneration || !searching) return;
            searchFraction = fraction;
            searchCount = count;
            SetEnabledIfChanged(stopButton, true);
            RefreshProgress();
        });
    };
    auto finish = [this, weak, generation](std::vector<engine::part::FoundPartition> list,
                                           engine::part::SearchOutcome outcome) {
        // Unlike the two callbacks above, this one tests the number alone. Its handler is what
        // ends the searching state, after a stop by the user as well.
        PostIfAlive(weak, [this, generation, list = std::move(list), outcome]() mutable {
            if (generation == searchGeneration) OnSearchFinished(std::move(list), outcome);
        });
    };
    // When the job does not start, no finish call can be relied on to clear the flag, so it is
    // cleared here.
    if (!searchJob.Start(model.view, std::move(options), std::move(found), std::move(progress), std::move(finish))) {
        searching = false;
    }
    SetEnabledIfChanged(stopButton, true);
    // Takes the bar back to a plain zero, since the last search may have left it running without a
    // value.
    progressBar->indeterminate = false;
    progressBar->SetValue(0);
    RefreshHeader();
}

// Only asks the job to stop. searching stays true until the finish callback arrives, so no second
// search can start in between, and the button is disabled while the request is pending.
void PartitionsPage::StopSearch() {
    if (!searching) return;
    searchJob.Cancel();
    statusLabel->SetText(ui::UiText("common.cancelling"));
    SetEnabledIfChanged(stopButton, false);
}

// Called for single finds while the search runs. The model gets the whole list so far with the
// flag true, marking it as unfinished; OnSearchFinished replaces it with the final list and the
// flag false.
void PartitionsPage::OnFound(const engine::part::FoundPartition& found) {
    foundList.push_back(found);
    model.SetFound(foundList, true);
    RebuildRows();
    RefreshPreview();
    RefreshWriteState();
}

// Takes the final list over from the single finds. Stopping is not a failure: what was found is
// kept with an ordinary status, while a lost device or an error is shown in the danger colour.
void PartitionsPage::OnSearchFinished(std::vector<engine::part::FoundPartition> list,
                                      const engine::part::SearchOutcome& outcome) {
    searching = false;
    const bool failed = outcome.end == engine::part::SearchEnd::DeviceLost ||
                        outcome.end == engine::part::SearchEnd::Failed;
    // Read before the list is moved into the model; afterwards its size could not be relied on.
    const std::uint64_t count = list.size();
    if (failed) {
        // The lambda keeps copies of the outcome and the count, so the line can be made again
        // after a language change.
        statusText = [outcome, count] { return SearchFailedText(outcome, count); };
        statusIsError = true;
    } else {
        statusText = [cancelled = outcome.end == engine::part::SearchEnd::Cancelled, count] {
            return SearchResultText(cancelled, count);
        };
        statusIsError = false;
    }
    // An empty table now means that the search found nothing, which reads differently from a table
    // that has not been searched yet.
    resultsTable->SetEmptyText(ui::UiText(count == 0 ? "partitions.table.none_found" : "partitions.table.empty"));
    model.SetFound(std::move(list), false);
    // Set after SetFound. It records that the search ended early by failure; a search stopped by
    // the user leaves it at 0.
    model.incomplete = failed ? 1 : 0;
    RefreshHeader();
    // Selecting the first row gives the buttons something to act on. It has to follow
    // RefreshHeader, which puts the new rows into the table.
    if (!model.rows.empty()) {
        resultsTable->SelectRow(model.rows.front().id, false);
        selectedRowId = model.rows.front().id;
    }
    RefreshWriteState();
    RequestPlan();
}

// Translates the combo's position into a write kind, in the order of the items set in Build. An
// index outside 0 to 2, such as -1 for no selection, is ignored.
void PartitionsPage::ChangeWriteKindIndex(int index) {
    if (index < 0 || index > 2) return;
    ChangeWriteKind(index == 0 ? kKindMbr : index == 1 ? kKindGpt : kKindNone);
}

// Refused while a search or other work runs. The new kind changes which statuses the rows may
// have, so both the rows and the plan are made anew.
void PartitionsPage::ChangeWriteKind(std::uint8_t kind) {
    if (kind != kKindNone && kind != kKindMbr && kind != kKindGpt) return;
    if (searching || opState != kIdle || tableBeforeWrite) return;
    model.ChangeWriteKind(kind);
    RefreshHeader();
    RequestPlan();
}

void PartitionsPage::ChangeStatus(std::uint32_t rowId, engine::part::PartStatus status) {
    // Unknown rows and unfinished result lists are refused, as is a change while other work runs:
    // entries copied for a write being prepared would no longer match the rows on screen.
    if (model.IndexOfRow(rowId) < 0 || model.partial || opState != kIdle || tableBeforeWrite) {
        // Puts the drop-down back on the row's status.
        RebuildRows();
        return;
    }
    model.ChangeStatus(rowId, status);
    RefreshHeader();
    RequestPlan();
}

// An id that no row has becomes 0, which stands for no selection.
void PartitionsPage::SelectRow(std::uint32_t rowId) {
    selectedRowId = model.IndexOfRow(rowId) >= 0 ? rowId : 0;
    resultsTable->SelectRow(selectedRowId, false);
    RefreshWriteState();
}

void PartitionsPage::RemoveSelectedRow() {
    const int index = SelectedRowIndex();
    if (searching || (opState >= kPreparing && opState <= kCommitting) || tableBeforeWrite) return;
    // Only a row entered by hand can be removed; a false return means nothing was removed, so
    // neither the page nor the plan needs renewing.
    if (!model.RemoveManualRow(index)) return;
    RefreshHeader();
    RequestPlan();
}

// Opens the selected row as a device of its own, makes it the app-wide source and goes to the
// files page. This page stays on its disk, because OnSourceChanged recognises a partition that
// lies on it.
void PartitionsPage::BrowseSelectedRow() {
    if (tableBeforeWrite) return;
    auto device = model.OpenRow(SelectedRowIndex());
    // With no row selected, or one that cannot be opened, the source and the current page stay as
    // they are.
    if (!device) return;
    app::SourceHub::Get().SetSource(device);
    ui::RequestNavigate("files");
}

void PartitionsPage::RecoverSelectedRow() {
    if (tableBeforeWrite) return;
    auto device = model.OpenRow(SelectedRowIndex());
    if (!device) return;
    // The request is left before the source changes and the files page opens, so it is already in
    // place whichever of the two is noticed first.
    PendingFilesScan() = FilesScanRequest{device, 0};
    app::SourceHub::Get().SetSource(device);
    ui::RequestNavigate("files");
}

// Has to follow any change to the rows, the write kind or the device. It drops the old plan first,
// so Write stays disabled until a plan for the present state exists.
void PartitionsPage::RequestPlan() {
    planRevision = model.revision;
    planResult = {};
    planPending = false;
    // Where the model already has a reason against writing, no plan is made; CurrentWriteStatus
    // gives that reason.
    if (!model.view || tableBeforeWrite || model.WriteIssueText().code != 0) {
        RefreshWriteState();
        return;
    }
    if (demo) {
        // The demo disk is in memory: planned at once, so a picture never shows a pending plan.
        planResult = PlanTableWrite(model.view, model.writeKind, model.Entries());
        RefreshWriteState();
        return;
    }
    planPending = true;
    std::weak_ptr<int> weak = alive;
    // Entries and kind are copied now, so edits made while the worker plans cannot change its
    // input.
    PostWork([this, weak, device = model.view, kind = model.writeKind, entries = model.Entries(),
              revision = planRevision] {
        PlanResult result = PlanTableWrite(device, kind, entries);
        PostIfAlive(weak, [this, revision, result = std::move(result)]() mutable {
            // Both tests are needed: the first fails when the rows changed after the request, the
            // second when a newer request has replaced this one.
            if (revision != model.revision || revision != planRevision) return;
            planResult = std::move(result);
            planPending = false;
            RefreshWriteState();
        });
    });
    RefreshWriteState();
}

// Gives code 0 only when a write may start. The first reason that applies wins: running work, then
// an outdated table, then the model's own objection, then the result of the plan. StartWrite and
// the Write button both use it, so they cannot disagree.
WriteStatus PartitionsPage::CurrentWriteStatus() const {
    if (searching) return {2, "partitions.write.wait_search"};
    if (opState != kIdle) return {2, "partitions.write.busy"};
    if (tableBeforeWrite) return {1, "partitions.write.choose_again"};
    WriteStatus issue = model.WriteIssueText();
    if (issue.code != 0) return issue;
    // A plan counts only for the revision it was made for. After an edit that has not been planned
    // yet the status falls through to "checking".
    if (!planPending && planRevision == model.revision) {
        if (planResult.code != 0) return {planResult.code, planResult.key};
        if (planResult.plan) return {};
    }
    return {2, "partitions.write.checking"};
}

// Works out the enabled state of the row, editor, undo and write buttons and the note below them.
// It leaves the rows alone, so it is cheap enough for a mere change of selection.
void PartitionsPage::RefreshWriteState() {
    const bool idle = !searching && opState == kIdle;
    const int sel = SelectedRowIndex();
    // Points into the model's rows and is valid only until they change, so it must not be kept
    // beyond this call.
    const TableRow* selected = sel >= 0 ? &model.rows[static_cast<std::size_t>(sel)] : nullptr;
    const bool rowWithLength = selected != nullptr && selected->entry.length != 0;
    // A partition handed on would be read through the device the disk was written with.
    const bool openable = rowWithLength && opState != kCommitting && !tableBeforeWrite;
    SetEnabledIfChanged(browseButton, openable);
    SetEnabledIfChanged(recoverButton, openable);
    // Rows can be edited only when the list is complete and the kind to write is MBR or GPT.
    const bool editable = idle && !tableBeforeWrite && model.view && model.loaded && model.partial == 0 &&
                          (model.writeKind == kKindMbr || model.writeKind == kKindGpt);
    for (ui::Button* button : {addButton, editButton, removeButton}) SetVisibleIfChanged(button, expertMode);
    SetEnabledIfChanged(addButton, editable);
    SetEnabledIfChanged(editButton, editable && rowWithLength);
    SetEnabledIfChanged(removeButton, editable && selected != nullptr && selected->origin == RowOrigin::Manual);
    // Undo works on the device as it was opened. With a sector-size view in use, view and base
    // differ and the button is off; StartUndo makes the same test.
    const bool sameView = !model.base || model.base == model.view;
    SetEnabledIfChanged(undoButton, idle && !tableBeforeWrite && model.view && sameView &&
                                        model.view->Info().isSystemDisk == 0);
    const WriteStatus status = CurrentWriteStatus();
    SetEnabledIfChanged(writeButton, status.code == 0);
    if (!model.view) {
        writeNote->SetText(ui::UiText(std::wstring()));
    } else if (status.code == 0) {
        writeNote->SetText(ui::UiText("partitions.write.ready"));
    } else {
        writeNote->SetText(ui::UiText(app::Tr(status.key)));
    }
    writeNote->SetColor(status.code >= 5 && status.code <= 9 ? ColorId::Warning : ColorId::TextSecondary);
    Invalidate();
}

// First step of a write: prepares it on a worker, without touching the disk's table yet. The state
// becomes kPreparing before the task is posted, so a second click fails the status test.
void PartitionsPage::StartWrite() {
    if (CurrentWriteStatus().code != 0) return;
    opState = kPreparing;
    RefreshHeader();
    std::weak_ptr<int> weak = alive;
    PostWork([this, weak, device = model.view, kind = model.writeKind, entries = model.Entries()] {
        PrepareResult result = PrepareTableWriteWork(device, kind, entries);
        // The device goes along with the result so that OnPrepared can tell whether the page still
        // shows it.
        PostIfAlive(weak, [this, device, result = std::move(result)]() mutable {
            OnPrepared(std::move(result), false, device);
        });
    });
}

// A page without a host drops the message.
void PartitionsPage::ShowToast(const std::wstring& text, ToastKind kind) {
    if (ui::WidgetHost* host = Host()) host->ShowToast(text, static_cast<int>(kind));
}

// Shared end of preparing a write and an undo. With a usable result it asks for confirmation;
// otherwise it reports why and returns to idle.
void PartitionsPage::OnPrepared(PrepareResult result, bool undo, const std::shared_ptr<BlockDevice>& device) {
    opState = kIdle;
    ui::WidgetHost* host = Host();
    // The prepared bytes belong to one device. If the page shows another by now, they are dropped
    // and nothing is asked.
    if (result.write && device && device == model.view && host != nullptr) {
        // Held by the page and by the callback together, so the data stays alive as long as the
        // dialog or the commit needs it, even if the page is destroyed.
        inFlight = std::make_shared<const PreparedWrite>(std::move(*result.write));
        opState = kConfirming;
        RefreshHeader();
        std::weak_ptr<int> weak = alive;
        // The same callback serves the built-in dialog and a replacement from the services. An
        // empty confirmation means the user declined, and Commit deals with that too.
        auto done = [this, weak, write = inFlight, device, undo](std::optional<WriteConfirmation> confirmation) {
            if (weak.lock()) Commit(write, device, undo, confirmation);
        };
        if (services.confirmWrite) {
            services.confirmWrite(*host, inFlight, std::move(done));
        } else {
            // The write-confirmation dialog: the target, every changed range with its bytes, the
            // backup, and the user's acknowledgement before the gate issues its token.
            ShowWriteConfirmation(*host, *inFlight, *device, std::move(done));
        }
        return;
    }
    // This result code is shown as plain information and not as an error.
    if (result.code == 10) {
        ShowToast(app::Tr(result.key), ToastKind::Info);
    } else if (!result.key.empty()) {
        ShowToast(app::TrFormat("partitions.write.prepare_failed", {app::Tr(result.key)}), ToastKind::Error);
    }
    // A source chosen during the preparation has been waiting; it replaces the disk now, and
    // ApplySource then does the refreshing.
    if (stale) {
        ApplySource(app::SourceHub::Get().source);
    } else {
        RefreshHeader();
        RequestPlan();
    }
}

// Second half of a write or an undo, once the dialog has been answered. With a confirmation for
// the device still shown, the work goes to a worker; in any other case the write is dropped and
// the user told that it was cancelled.
void PartitionsPage::Commit(const std::shared_ptr<const PreparedWrite>& write, const std::shared_ptr<BlockDevice>& device,
                            bool undo, std::optional<WriteConfirmation> confirmation) {
    if (confirmation && device && model.view == device) {
        if (!write) {
            opState = kIdle;
            RefreshHeader();
            return;
        }
        opState = kCommitting;
        // Set here on the UI thread and not in the task, so that Shutdown already waits while the
        // task is still queued.
        commitGuard->SetBusy();
        RefreshHeader();
        std::weak_ptr<int> weak = alive;
        // The task owns the busy scope: run or dropped unrun, busy is cleared and shut-down ends.
        // A task dropped unrun (or one whose commit function threw) never reports, so the page
        // learns of it from the scope's own report: nothing was written.
        auto report = std::make_shared<std::function<void(CommitOutcome)>>(
            [this, weak](CommitOutcome outcome) {
                PostIfAlive(weak, [this, outcome = std::move(outcome)]() mutable { OnCommitted(std::move(outcome)); });
            });
        // Reports from its destructor unless the task got as far as delivering its own outcome.
        // Without it, a task that is thrown away would leave the page in kCommitting for good.
        struct DroppedReport {
            std::shared_ptr<std::function<void(CommitOutcome)>> report;
            bool undo = false;
            bool delivered = false;
            ~DroppedReport() {
                if (!delivered && report) {
                    CommitOutcome outcome;
                    outcome.result = {engine::ErrorCode::internal, 0};
                    outcome.undo = undo;
                    // Tells OnCommitted that the commit did not run, so that it keeps the shown
                    // source and does not look for a reopened device.
                    outcome.ran = false;
                    (*report)(std::move(outcome));
                }
            }
        };
        // Shared because the task is kept in a std::function, which has to be copyable; the report
        // is sent when the last copy goes.
        auto dropped = std::make_shared<DroppedReport>();
        dropped->report = report;
        dropped->undo = undo;
        PostWork([busy = CommitBusyScope(commitGuard), dropped, device, write, undo, confirmation = *confirmation,
                  commit = services.commit, reopen = services.reopen] {
            CommitOutcome outcome = CommitWork(*device, *write, confirmation, undo, busy, commit, reopen);
            // Set before the outcome is handed over, so that the destructor does not report a
            // second time.
            dropped->delivered = true;
            (*dropped->report)(std::move(outcome));
        });
        return;
    }
    // Reached when the user declined or the shown device changed. The entries and the plan still
    // match the rows, so a refresh is enough unless another source is waiting.
    inFlight.reset();
    opState = kIdle;
    ShowToast(app::Tr("partitions.write.cancelled"), ToastKind::Info);
    if (stale) {
        ApplySource(app::SourceHub::Get().source);
    } else {
        RefreshHeader();
    }
}

// Ends a commit. There are four cases, tested in this order: the task did not run, the disk was
// opened again, the device is in memory, and the disk was written but could not be reopened.
void PartitionsPage::OnCommitted(CommitOutcome outcome) {
    opState = kIdle;
    inFlight.reset();
    // Made once for all cases; the last one puts it inside a longer message, which is why the
    // plain message is held back there.
    const std::wstring written =
        outcome.result.ok() ? app::Tr(outcome.undo ? "partitions.undo.done" : "partitions.write.done")
                            : app::TrFormat(outcome.undo ? "partitions.undo.failed" : "partitions.write.failed",
                                            {app::Tr(engine::safety::SafetyResultKey(outcome.result))});
    // Memory disks are never opened again: their table is planned anew on the same device.
    const bool inMemory = model.view && model.view->Info().kind == SourceKind::None;
    if (!outcome.ran || outcome.reopened.device || inMemory) {
        ShowToast(written, outcome.result.ok() ? ToastKind::Success : ToastKind::Error);
    }
    if (!outcome.ran) {
        // Nothing reached the disk: the page keeps the source it shows.
        if (stale) {
            // Even when nothing was written, a source chosen in the meantime has to be taken up
            // now that the state is idle again.
            ApplySource(app::SourceHub::Get().source);
        } else {
            RefreshHeader();
            RequestPlan();
        }
        return;
    }
    if (outcome.reopened.device) {
        // The reopened disk takes the place of a source that was still waiting. The flag is
        // cleared first, so that it is not applied later over the fresh device.
        stale = false;
        app::SourceHub::Get().SetSource(outcome.reopened.device);
        // Changing the app-wide source may already have reached this page through its listener;
        // the comparison avoids loading the same device twice.
        if (model.view != outcome.reopened.device) ApplySource(outcome.reopened.device);
        return;
    }
    if (inMemory) {
        RefreshHeader();
        RequestPlan();
        return;
    }
    // The disk was written but cannot be read back (it is gone, or another disk now sits at its
    // place): one message says what was written and that the disk could not be opened again, and
    // the page keeps the table, the search results and the rows it showed, marked as from before
    // the write, until the disk is chosen again. The app-wide source is left as it is; a source
    // chosen there while the write ran is taken, as at the other ends of the write road: the
    // written disk cannot be shown in its place.
    ShowToast(app::TrFormat("partitions.write.not_reopened",
                            {written, app::Tr(ReopenFailureKey(outcome.reopened.result))}),
              outcome.result.ok() ? ToastKind::Warning : ToastKind::Error);
    // From here on search, edits, writes and row opening are refused, and the bar asks for the
    // disk to be chosen again. ApplySource clears the mark.
    tableBeforeWrite = true;
    if (stale) {
        ApplySource(app::SourceHub::Get().source);
        return;
    }
    RefreshHeader();
    RequestPlan();
}

// First step of an undo: lists this device's backups on a worker. Only the source's description is
// copied for that, as the list does not need the open device.
void PartitionsPage::StartUndo() {
    if (!model.view || searching || opState != kIdle || tableBeforeWrite) return;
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

// Goes back to idle before anything else, so every way out of here leaves the page usable. The ids
// are compared because the source may have changed while the list was made.
void PartitionsPage::OnBackupsListed(const std::string& sourceId, std::vector<engine::safety::BackupInfo> backups) {
    opState = kIdle;
    RefreshHeader();
    // A list made for a device the page no longer shows is of no use.
    if (!model.view || model.view->Info().id != sourceId || Host() == nullptr) return;
    if (backups.empty()) {
        ShowToast(app::Tr("partitions.undo.none"), ToastKind::Info);
        return;
    }
    // Only the first backup of the list is offered.
    ShowUndoChooser(backups.front());
}

// Asks whether to restore the given backup and on yes prepares the undo, which then takes the same
// confirmation and commit road as a write.
void PartitionsPage::ShowUndoChooser(const engine::safety::BackupInfo& backup) {
    ui::DialogSpec spec = UndoQuestionSpec(backup, "partitions.undo.title", "partitions.undo.message");
    std::weak_ptr<int> weak = alive;
    Host()->ShowDialog(spec, [this, weak, device = model.view, path = backup.path](const ui::DialogResult& result) {
        // Button 0 is the one that goes ahead; any other way of closing the dialog changes
        // nothing.
        if (!weak.lock() || result.button != 0) return;
        // The page may have moved on while the question was open, so the state and the device are
        // tested again before work starts.
        if (opState != kIdle || model.view != device) return;
        opState = kPreparing;
        RefreshHeader();
        PostWork([this, weak, device, path] {
            PrepareResult prepared = PrepareUndoWork(*device, path);
            PostIfAlive(weak, [this, device, prepared = std::move(prepared)]() mutable {
                // The true marks the result as an undo; it is carried through to OnCommitted,
                // where it picks the messages.
                OnPrepared(std::move(prepared), true, device);
            });
        });
    });
}


namespace {

struct GptTypeChoice {
    const char* key;
    const wchar_t* guid;  // empty: no type given
};
// The position in this list is the position in the editor's combo, and GptChoiceGuid turns it back
// into a GUID. The first entry must stay the one without a type, because a selection of 0 is taken
// as "no match yet".
constexpr GptTypeChoice kGptTypeChoices[] = {
    {"partitions.type.auto", L""},
    {"partitions.type.basic_data", L"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"},
    {"partitions.type.efi", L"C12A7328-F81F-11D2-BA4B-00A0C93EC93B"},
    {"partitions.type.msr", L"E3C9E316-0B5C-4DB8-817D-F92DF00215AE"},
    {"partitions.type.recovery", L"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC"},
    {"partitions.type.linux", L"0FC63DAF-8483-4772-8E79-3D69D8477DE4"},
    {"partitions.type.linux_swap", L"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F"},
};
// Names that need no translation are held as literals; the others go through their key.
struct MbrTypeChoice {
    std::uint8_t type;
    const char* key;         // null: the literal
    const wchar_t* literal;
};
// As in the GPT list, the position is the combo index and the first entry, type 0, has to stay
// first.
constexpr MbrTypeChoice kMbrTypeChoices[] = {
    {0x00, "partitions.type.auto", nullptr},       {0x07, nullptr, L"NTFS / exFAT"},
    {0x0C, nullptr, L"FAT32 (LBA)"},               {0x0E, nullptr, L"FAT16 (LBA)"},
    {0x83, "partitions.type.linux", nullptr},      {0x82, "partitions.type.linux_swap", nullptr},
    {0x8E, "partitions.type.linux_lvm", nullptr},  {0xEF, "partitions.type.efi", nullptr},
    {0x27, "partitions.type.recovery", nullptr},
};

// Gives an all-zero GUID for the automatic choice and for an index past the list, which the rest
// of the editor reads as no type given.
engine::GuidBytes GptChoiceGuid(std::size_t index) {
    engine::GuidBytes guid{};
    if (index < std::size(kGptTypeChoices) && kGptTypeChoices[index].guid[0] != 0) {
        (void)engine::ParseGuid(kGptTypeChoices[index].guid, guid);
    }
    return guid;
}

bool IsZeroGuid(const engine::GuidBytes& guid) {
    return std::all_of(std::begin(guid), std::end(guid), [](std::uint8_t b) { return b == 0; });
}

// Collects the reasons why a row is listed, one per line. found may be null, as for a row entered
// by hand; then only the origin and the cluster size are told.
std::wstring RowEvidence(const TableRow& row, const engine::part::FoundPartition* found, std::uint32_t ss) {
    std::vector<std::wstring> lines;
    if (row.origin == RowOrigin::Manual) lines.push_back(app::Tr("partitions.evidence.manual"));
    if (row.origin == RowOrigin::Table) lines.push_back(app::Tr("partitions.evidence.table"));
    if (found != nullptr) {
        lines.push_back(app::TrFormat("partitions.evidence.confidence", {std::to_wstring(found->confidence)}));
        // The source of the evidence is one of three, tested in order: the backup copy alone, the
        // primary confirmed by its backup, or the primary alone.
        if (found->backupOnly != 0) {
            lines.push_back(app::Tr("partitions.evidence.backup"));
        } else if (found->backupAgrees != 0) {
            lines.push_back(app::Tr("partitions.evidence.primary_backup"));
        } else {
            lines.push_back(app::Tr("partitions.evidence.primary"));
        }
        if (found->metadataChecked != 0) lines.push_back(app::Tr("partitions.evidence.second_level"));
        if (found->lengthInferred != 0) lines.push_back(app::Tr("partitions.evidence.length_inferred"));
        if (found->overlapsBetter != 0) lines.push_back(app::Tr("partitions.evidence.overlaps"));
        if (found->nested != 0) lines.push_back(app::Tr("partitions.evidence.nested"));
        if (found->beyondDisk != 0) lines.push_back(app::Tr("partitions.evidence.beyond_disk"));
        if (found->sectorSizeDiffers != 0) {
            lines.push_back(app::TrFormat("partitions.evidence.sector_size",
                                          {app::FormatCount(found->fsSectorSize), app::FormatCount(ss)}));
        }
        if (found->serial != 0) {
            wchar_t serial[32];
            // Pads to at least eight hex digits and lets longer numbers run on: 0xABC becomes
            // 00000ABC, while a 64-bit serial takes up to 16 digits, which fits the buffer with
            // room to spare.
            std::swprintf(serial, std::size(serial), L"%08llX", static_cast<unsigned long long>(found->serial));
            lines.push_back(app::TrFormat("partitions.evidence.serial", {serial}));
        }
    }
    if (row.entry.clusterSize != 0) {
        lines.push_back(app::TrFormat("partitions.evidence.cluster", {app::FormatSize(row.entry.clusterSize)}));
    }
    std::wstring text;
    for (const auto& line : lines) {
        if (!text.empty()) text += L"\n";
        text += line;
    }
    return text;
}

}  // namespace

// Makes the displayed rows afresh from the model, with texts in the current language. It never
// changes the model's rows, so it also serves to undo a drop-down choice that the page refused.
void PartitionsPage::RebuildRows() {
    using engine::part::PartStatus;
    const bool gpt = model.writeKind == kKindGpt;
    const bool editable =
        model.partial == 0 && opState == kIdle && !tableBeforeWrite && (model.writeKind == kKindMbr || gpt);
    // The choices are the same for all rows, and the texts are built in the same order, so one
    // index serves both lists.
    const std::vector<PartStatus> choices = model.StatusChoices();
    std::vector<ui::UiText> texts;
    for (const PartStatus status : choices) {
        const char* key = "partitions.status.not_written";
        if (status == PartStatus::Primary || status == PartStatus::GptEntry) {
            key = gpt ? "partitions.status.write" : "partitions.status.primary";
        } else if (status == PartStatus::Logical) {
            key = "partitions.status.logical";
        } else if (status == PartStatus::Extended) {
            key = "partitions.status.extended";
        }
        texts.emplace_back(app::Tr(key));
    }
    const std::uint32_t ss = model.SectorSize();
    std::vector<RowView> views;
    views.reserve(model.rows.size());
    for (const TableRow& row : model.rows) {
        RowView view;
        view.id = row.id;
        view.choices = choices;
        view.choiceTexts = texts;
        // Works on a copy: a row can keep a status from the other table kind, and only its display
        // is adapted.
        PartStatus shown = row.entry.status;
        // GPT has neither logical nor extended partitions. Logical and primary rows are shown as
        // GPT entries, and an extended container as not written. In the other direction a GPT
        // entry is shown as primary.
        if (gpt) {
            if (shown == PartStatus::Primary || shown == PartStatus::Logical) shown = PartStatus::GptEntry;
            if (shown == PartStatus::Extended) shown = PartStatus::NotWritten;
        } else if (shown == PartStatus::GptEntry) {
            shown = PartStatus::Primary;
        }
        const auto at = std::find(choices.begin(), choices.end(), shown);
        // A status that is not on offer gives -1, no selection.
        view.choiceIndex = at == choices.end() ? -1 : static_cast<int>(at - choices.begin());
        view.editable = editable ? 1 : 0;
        view.notWritten = shown == PartStatus::NotWritten ? 1 : 0;
        view.fsText = FsKindText(row.entry.fsKind);
        const std::uint64_t first = row.entry.start / ss;
        // The last sector is inclusive: a start of 1,048,576 and the same length with 512-byte
        // sectors give first 2048 and last 4095. A row shorter than one sector shows its first
        // sector as the last too, which avoids an end before the start.
        const std::uint64_t last = row.entry.length < ss ? first : (row.entry.start + row.entry.length) / ss - 1;
        view.startText = app::FormatCount(first);
        view.endText = app::FormatCount(last);
        view.startChs = ChsText(first);
        view.endChs = ChsText(last);
        view.sizeText = app::FormatSize(row.entry.length);
        view.label = row.entry.label;
        const engine::part::FoundPartition* found = model.FoundOf(row);
        if (found != nullptr) {
            // From 75 on the confidence is high (level 1), from 50 on medium (level 2), below that
            // low (level 3): 95 is high, 50 medium and 35 low. Level 0 is for rows without a
            // search result.
            const unsigned c = found->confidence;
            const char* key = c >= 75 ? "partitions.conf.high" : c >= 50 ? "partitions.conf.medium" : "partitions.conf.low";
            view.confidenceLevel = c >= 75 ? 1 : c >= 50 ? 2 : 3;
            view.confidenceText = app::TrFormat(key, {std::to_wstring(c)});
        } else {
            view.confidenceLevel = 0;
            view.confidenceText =
                app::Tr(row.origin == RowOrigin::Manual ? "partitions.conf.manual" : "partitions.conf.table");
        }
        view.evidence = RowEvidence(row, found, ss);
        views.push_back(std::move(view));
    }
    resultsTable->ShowRows(std::move(views), expertMode);
    // Taken back from the table, because the row selected before may no longer exist among the new
    // ones.
    selectedRowId = resultsTable->selectedId;
}

// Describes the table that the present rows would give: a count, a bar and a list of notes.
// Without a loaded table all three are cleared.
void PartitionsPage::RefreshPreview() {
    if (!model.view || model.loaded == 0) {
        previewSummary->SetText(ui::UiText(std::wstring()));
        previewNotes->SetText(ui::UiText(std::wstring()));
        previewBar->SetSegments({});
        return;
    }
    std::uint64_t written = 0;
    std::uint64_t logical = 0;
    std::uint64_t viaBackup = 0;
    for (const TableRow& row : model.rows) {
        // Only rows that would be written are counted; the ones left out are covered by the two
        // CountNotWritten notes below.
        if (!model.IsWritten(row)) continue;
        ++written;
        if (model.writeKind == kKindMbr && row.entry.status == engine::part::PartStatus::Logical) ++logical;
        const auto* found = model.FoundOf(row);
        if (found != nullptr && found->backupOnly != 0) ++viaBackup;
    }
    previewSummary->SetText(ui::UiText(app::TrFormat(written == 1 ? "partitions.preview.summary_one"
                                                                   : "partitions.preview.summary",
                                                     {TableKindText(model.writeKind), app::FormatCount(written)})));
    previewBar->SetSegments(PreviewSegments(model));
    std::wstring notes;
    // Skips empty lines and lines already contained in the text, so issues with the same wording
    // appear once.
    const auto add = [&notes](const std::wstring& line) {
        if (line.empty() || notes.find(line) != std::wstring::npos) return;
        if (!notes.empty()) notes += L"\n";
        notes += line;
    };
    bool blocking = false;
    for (const auto& issue : model.LayoutIssues()) {
        using engine::part::IssueCode;
        // These issues get the stop sign and the others a warning sign; the note's colour changes
        // for both.
        const bool stops = issue.code == IssueCode::overlap || issue.code == IssueCode::beyond_disk ||
                           issue.code == IssueCode::multiple_bootable || issue.code == IssueCode::extended_chain_loop ||
                           issue.code == IssueCode::too_many_primaries || issue.code == IssueCode::no_room_for_ebr;
        add((stops ? L"\u26D4 " : L"\u26A0 ") + IssueRowText(issue, model));
        blocking = true;
    }
    const auto counted = [&](std::uint64_t n, const char* one, const char* many) {
        if (n > 0) add(app::TrFormat(n == 1 ? one : many, {app::FormatCount(n)}));
    };
    // The two predicates exclude each other: a partition that overlaps a better one and also ends
    // beyond the disk is counted only in the second note.
    counted(model.CountNotWritten(OverlapsOnly), "partitions.note.overlap_one", "partitions.note.overlap");
    counted(model.CountNotWritten(EndsBeyondDisk), "partitions.note.beyond_one", "partitions.note.beyond");
    counted(viaBackup, "partitions.note.backup_one", "partitions.note.backup");
    if (logical > 0) add(app::Tr("partitions.note.extended"));
    // "No problems" only for a table the page lets the user write: a table it refuses (the system
    // disk, a sector-size view, partitions made with other sectors) says why beside Write instead.
    if (notes.empty() && written > 0 && model.WriteIssueText().code == 0) add(app::Tr("partitions.preview.ok"));
    previewNotes->SetText(ui::UiText(notes));
    previewNotes->SetColor(blocking ? ColorId::Warning : ColorId::TextSecondary);
}

// Decides between no bar (0), an offer to read the disk with another sector size (1) and a note
// that such a view is active with a way back (2).
void PartitionsPage::RefreshViewBar() {
    // The disk's own sector size, taken from the base device because the view may report another
    // one; 512 stands in when there is no base or it reports 0.
    const std::uint32_t own = model.base ? (model.base->SectorSize() == 0 ? 512 : model.base->SectorSize()) : 512;
    int mode = 0;
    std::uint32_t size = 0;
    // Tested first, so the bar for an active view stays in place even while a search runs; only
    // the offer is held back during other work.
    if (model.view && model.base && model.view != model.base) {
        mode = 2;
        size = model.SectorSize();
    } else if (searching || opState != kIdle || model.partial != 0 || tableBeforeWrite) {
        mode = 0;
    } else if (!model.found.empty()) {
        // The sector size most found file systems were made with; ties go to the more certain
        // ones, then to the smaller size.
        std::vector<std::pair<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>>> tally;
        for (const auto& found : model.found) {
            // Only partitions marked as differing from the disk count, and only where their sector
            // size is known.
            if (found.sectorSizeDiffers == 0 || found.fsSectorSize == 0) continue;
            auto at = std::find_if(tally.begin(), tally.end(), [&](const auto& t) { return t.first == found.fsSectorSize; });
            if (at == tally.end()) at = tally.insert(tally.end(), {found.fsSectorSize, {0, 0}});
            ++at->second.first;
            at->second.second += found.confidence;
        }
        std::uint32_t best = 0;
        std::pair<std::uint64_t, std::uint64_t> bestScore{0, 0};
        for (const auto& [candidate, score] : tally) {
            // Pairs compare by count first and by confidence second. Two finds at 4,096 with 92
            // and 88 score (2, 180) and beat one find at 2,048 with 95, which scores (1, 95).
            if (best == 0 || score > bestScore || (score == bestScore && candidate < best)) {
                best = candidate;
                bestScore = score;
            }
        }
        if (best != 0 && best != own) {
            mode = 1;
            size = best;
        }
    }
    // The title and action are rebuilt only when the mode or size changes; OnLanguageChanged sets
    // the mode to -1 to force it.
    if (mode != viewBarMode || size != viewBarSize) {
        viewBarMode = mode;
        viewBarSize = size;
        std::weak_ptr<int> weak = alive;
        // An offer switches to the proposed size, while 0 asks for the disk's own size again.
        const std::uint32_t target = mode == 1 ? size : 0;
        auto click = [this, weak, target] {
            // After the click handler: the switch rebuilds the bar whose button was clicked.
            app::PostToUiThread([this, weak, target] {
                if (weak.lock()) SwitchSectorSize(target);
            });
        };
        if (mode == 1) {
            viewBar->SetKind(ui::InfoKind::Info);
            viewBar->SetTitle(ui::UiText(app::TrFormat("partitions.view.offer.title", {app::FormatCount(size)})));
            viewBar->SetAction(ui::UiText(app::TrFormat("partitions.view.use", {app::FormatCount(size)})), click);
        } else if (mode == 2) {
            viewBar->SetKind(ui::InfoKind::Warning);
            viewBar->SetTitle(ui::UiText(app::TrFormat("partitions.view.active.title", {app::FormatCount(size)})));
            viewBar->SetAction(ui::UiText(app::TrFormat("partitions.view.back", {app::FormatCount(own)})), click);
        }
    }
    if (mode == 1) {
        // Set outside the block above, since the disk's own sector size can change while the mode
        // and the offered size stay the same.
        viewBar->SetMessage(ui::UiText(
            app::TrFormat("partitions.view.offer.message", {app::FormatCount(size), app::FormatCount(own)})));
    } else if (mode == 2) {
        viewBar->SetMessage(ui::UiText(app::TrFormat("partitions.view.active.message", {app::FormatCount(own)})));
    }
    SetVisibleIfChanged(viewBar, mode != 0);
}

// Reads the same disk with another sector size, 0 meaning its own. Sector positions in the table
// mean other byte offsets then, so the table is loaded again and the last search repeated.
void PartitionsPage::SwitchSectorSize(std::uint32_t sectorSize) {
    if (searching || opState != kIdle || !model.base || tableBeforeWrite) return;
    CloseEditor();
    // Raised before the view changes, so that probes and searches started on the old view are not
    // applied to the new one.
    ++tableGeneration;
    ++searchGeneration;
    if (!model.SetViewSectorSize(sectorSize)) {
        ShowToast(app::Tr("partitions.view.failed"), ToastKind::Error);
        return;
    }
    statusText = nullptr;
    statusIsError = false;
    foundList.clear();
    planResult = {};
    planPending = false;
    resultsTable->SetEmptyText(ui::UiText("partitions.table.empty"));
    // Set before LoadTable, whose result handler looks at it; the repeated search is quick or deep
    // as the last one was.
    searchAfterReload = true;
    LoadTable();
    RefreshHeader();
}

void PartitionsPage::PickSource() {
    // Not offered during a search or a write, which both depend on the present source; a table
    // load does not stand in the way.
    if (Host() == nullptr || searching || (opState >= kPreparing && opState <= kCommitting)) return;
    // The choice becomes the app-wide source; the page takes it through its source listener.
    PickAppSource(*Host(), alive, services.pickerDisks);
}

namespace {

// Whether `volume` of a listing is the mounted volume at `path`: by its drive letter where the path
// names one ("\\.\E:", "E:\"), else by its name (a volume GUID path, a Linux /dev node).
bool IsVolumeAt(const engine::io::VolumeInfo& volume, const std::wstring& path) {
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        if (std::iswalpha(path[i]) != 0 && path[i + 1] == L':') {
            return std::towupper(volume.driveLetter) == std::towupper(path[i]);
        }
    }
    // An empty path matches no volume, not even one whose name is empty as well.
    return !path.empty() && engine::io::NormaliseVolumeKey(volume.volumeName) == engine::io::NormaliseVolumeKey(path);
}

// The whole disk or image file a volume or partition source lies on. A disk is found again in one
// listing of the machine's disks and opened as listed, and is kept only when it is the disk the
// source was cut from: a number or a device path names whatever disk sits there by now.
engine::io::OpenResult OpenWholeSourceOf(const engine::io::SourceInfo& info) {
    const bool volume = info.kind == SourceKind::Volume || info.kind == SourceKind::Slice;
    const auto parent = static_cast<SourceKind>(info.parentKind);
    if (!volume) return {nullptr, {engine::ErrorCode::unsupported, 0}};
    // A partition cut from a numbered disk: a description of that disk is put together from the
    // parent's path and number and opened through ReopenSource.
    if (info.kind == SourceKind::Slice && parent == SourceKind::Disk && info.diskNumber != engine::io::kNoDiskNumber) {
        engine::io::SourceInfo disk;
        disk.kind = SourceKind::Disk;
        disk.path = info.parentPath;
        disk.diskNumber = info.diskNumber;
        engine::io::OpenResult opened = ReopenSource(disk);
        // A partition's identity is its disk's, followed by where it lies.
        if (opened.device && !IsWrittenSource(info, opened.device->Info())) {
            return {nullptr, {engine::ErrorCode::not_found, kDetailOtherDiskInPlace}};
        }
        return opened;
    }
    // The parent's disk number is preferred, with the source's own number in its place where the
    // parent has none.
    const std::uint32_t number =
        info.parentDiskNumber != engine::io::kNoDiskNumber ? info.parentDiskNumber : info.diskNumber;
    if ((parent == SourceKind::Disk || parent == SourceKind::Volume) && number != engine::io::kNoDiskNumber) {
        // A mounted volume: the disk its number names, only while that disk holds the volume.
        const std::wstring& path = parent == SourceKind::Volume && !info.parentPath.empty() ? info.parentPath : info.path;
        const auto isTheVolume = [&](const engine::io::VolumeInfo& v) { return IsVolumeAt(v, path); };
        return OpenDiskOfVolume(number, isTheVolume, SystemDiskReopenCalls()).disk;
    }
    // An image file needs no such identity test: it is simply opened by its path.
    if ((parent == SourceKind::RawImage || parent == SourceKind::Vhd || parent == SourceKind::Vhdx) &&
        !info.parentPath.empty()) {
        return engine::io::OpenPath(info.parentPath);
    }
    return {nullptr, {engine::ErrorCode::unsupported, 0}};
}

}  // namespace

// Handler for the bar shown in mode 2. The opened disk becomes the app-wide source and comes back
// to this page through the source listener; on failure the present source stays and a message
// gives the reason.
void PartitionsPage::UseWholeDisk() {
    if (!source || sourceMode != 2) return;
    std::weak_ptr<int> weak = alive;
    PostWork([this, weak, info = source->Info()] {
        engine::io::OpenResult opened = OpenWholeSourceOf(info);
        PostIfAlive(weak, [this, opened = std::move(opened)] {
            if (opened.device) {
                app::SourceHub::Get().SetSource(opened.device);
                return;
            }
            ShowToast(app::TrFormat("partitions.source.open_failed", {app::Tr(ReopenFailureKey(opened.result))}),
                      ToastKind::Error);
        });
    });
}

// Creates the editor panel once and hides it; OpenEditor fills it. Pressing Enter in either number
// box does the same as Apply.
void PartitionsPage::BuildEditor() {
    editorPanel = ui::Add<ui::HStack>(root_);
    editorPanel->SetSpacing(8);
    editorPanel->wrap = true;
    ui::Add<ui::Label>(editorPanel, ui::UiText("partitions.edit.start"), TextStyle::Body, ColorId::TextSecondary);
    editorStart = ui::Add<ui::TextBox>(editorPanel, ui::UiText(std::wstring()), std::wstring());
    editorStart->SetDigitsOnly();
    editorStart->SetMinWidth(130);
    ui::Add<ui::Label>(editorPanel, ui::UiText("partitions.edit.end"), TextStyle::Body, ColorId::TextSecondary);
    editorEnd = ui::Add<ui::TextBox>(editorPanel, ui::UiText(std::wstring()), std::wstring());
    editorEnd->SetDigitsOnly();
    editorEnd->SetMinWidth(130);
    ui::Add<ui::Label>(editorPanel, ui::UiText("partitions.edit.type"), TextStyle::Body, ColorId::TextSecondary);
    editorType = ui::Add<ui::ComboBox>(editorPanel);
    editorType->SetMinWidth(160);
    editorBootable = ui::Add<ui::CheckBox>(editorPanel, ui::UiText("partitions.edit.bootable"));
    auto* apply = ui::Add<ui::Button>(editorPanel, ui::UiText("common.apply"), ui::ButtonStyle::Primary);
    apply->onClick = [this] { ApplyEditor(); };
    auto* cancel = ui::Add<ui::Button>(editorPanel, ui::UiText("common.cancel"), ui::ButtonStyle::Secondary);
    cancel->onClick = [this] { CloseEditor(); };
    editorError = ui::Add<ui::Label>(editorPanel, ui::UiText(std::wstring()), TextStyle::Caption, ColorId::Danger);
    editorStart->onSubmit = [this](const std::wstring&) { ApplyEditor(); };
    editorEnd->onSubmit = [this](const std::wstring&) { ApplyEditor(); };
    editorPanel->SetVisible(false);
}

// Builds the type list for a table kind and finds the entry that fits the proposal. It holds
// finished, translated texts, so OnLanguageChanged calls it again with the stored proposal.
PartitionsPage::TypeItems PartitionsPage::EditorTypeItems(const engine::part::PartitionEntry& proposal,
                                                          std::uint8_t writeKind) {
    std::vector<ui::UiText> choices;
    int selected = 0;
    if (writeKind == kKindGpt) {
        for (std::size_t i = 0; i < std::size(kGptTypeChoices); ++i) {
            choices.emplace_back(app::Tr(kGptTypeChoices[i].key));
            // Skips the first entry, whose GUID is zero and stands for the automatic choice.
            if (i > 0 && !IsZeroGuid(proposal.typeGuid) && GptChoiceGuid(i) == proposal.typeGuid) {
                selected = static_cast<int>(i);
            }
        }
        // A type missing from the list is added at the end as its own text and selected. Its index
        // lies past the fixed list, which is how ApplyEditor knows to leave the entry's type as it
        // is.
        if (!IsZeroGuid(proposal.typeGuid) && selected == 0) {
            choices.emplace_back(engine::GuidToText(proposal.typeGuid));
            selected = static_cast<int>(choices.size()) - 1;
        }
    } else {
        for (std::size_t i = 0; i < std::size(kMbrTypeChoices); ++i) {
            const auto& choice = kMbrTypeChoices[i];
            const std::wstring label = choice.key != nullptr ? app::Tr(choice.key) : std::wstring(choice.literal);
            choices.emplace_back(choice.type == 0 ? label : HexByteText(choice.type) + L"  " + label);
            if (choice.type == proposal.mbrType) selected = static_cast<int>(i);
        }
        if (proposal.mbrType != 0 && selected == 0) {
            choices.emplace_back(HexByteText(proposal.mbrType));
            selected = static_cast<int>(choices.size()) - 1;
        }
    }
    return {std::move(choices), selected};
}

// Opens the editor on a proposed new partition or on the selected row. Nothing reaches the model
// before ApplyEditor.
void PartitionsPage::OpenEditor(bool add) {
    if (!expertMode || !model.view || searching || (opState >= kPreparing && opState <= kCommitting) ||
        tableBeforeWrite) {
        return;
    }
    const std::uint64_t ss = model.SectorSize();
    const std::uint64_t sectors = model.view->Size() / ss;
    engine::part::PartitionEntry proposal;
    std::uint32_t edited = 0;
    if (add) {
        constexpr std::uint64_t kMiB = 1u << 20;
        // A new partition starts at 1 MiB at the earliest: sector 2048 with 512-byte sectors,
        // sector 256 with 4,096-byte ones.
        std::uint64_t start = kMiB / ss;
        for (const TableRow& row : model.rows) {
            if (row.entry.status == engine::part::PartStatus::NotWritten) continue;
            // The proposal goes behind the written row that ends last, rounded up to a full MiB. A
            // row ending at byte 1,500,000 gives 2,097,152, which is sector 4096 with 512-byte
            // sectors.
            const std::uint64_t end = row.entry.start + row.entry.length;
            // Saturates on an end read from a damaged table instead of wrapping to a small start.
            const std::uint64_t rounded = end > UINT64_MAX - kMiB ? UINT64_MAX / ss : ((end + kMiB - 1) / kMiB * kMiB) / ss;
            start = std::max(start, rounded);
        }
        // The proposal stops 34 sectors before the end of the disk where the disk is larger than
        // that: with 120,127,488 sectors the limit is 120,127,454.
        const std::uint64_t limit = sectors > 34 ? sectors - 34 : sectors;
        proposal.start = start * ss;
        // When no room is left behind the last partition, one sector is proposed instead of
        // letting the unsigned subtraction wrap; ApplyEditor then checks what the user enters.
        proposal.length = (limit > start ? limit - start : 1) * ss;
    } else {
        const int index = SelectedRowIndex();
        if (index < 0) return;
        const TableRow& row = model.rows[static_cast<std::size_t>(index)];
        proposal = row.entry;
        edited = row.id;
    }
    // Zero stands for a new partition; ApplyEditor adds a row in that case.
    editedRowId = edited;
    const std::uint64_t first = proposal.start / ss;
    // The box shows the last sector inclusively. For a length under one sector nothing is
    // subtracted, so the end does not fall below the start.
    const std::uint64_t last = proposal.length < ss ? (proposal.start + proposal.length) / ss
                                                    : (proposal.start + proposal.length) / ss - 1;
    editorStart->SetText(std::to_wstring(first));
    editorEnd->SetText(std::to_wstring(last));

    // Kept so that the type list can be built again after a language change.
    editorProposal = proposal;
    TypeItems type = EditorTypeItems(proposal, model.writeKind);
    editorType->SetItems(std::move(type.items));
    editorType->SetSelected(type.selected);
    editorBootable->SetState(proposal.active ? ui::CheckState::Checked : ui::CheckState::Unchecked);
    // The bootable mark is an MBR matter, so the box is hidden for GPT.
    SetVisibleIfChanged(editorBootable, model.writeKind != kKindGpt);
    editorError->SetText(ui::UiText(std::wstring()));
    editorOpen = true;
    SetVisibleIfChanged(editorPanel, true);
    if (!add) resultsTable->RevealSelected();
    RequestLayout();
    // A demo state is a picture: a focused box would show a blinking caret in it.
    if (ui::WidgetHost* host = Host(); host != nullptr && !demo) host->SetFocus(editorStart);
    RefreshWriteState();
}

// May be called at any time, also when the editor is closed already; the layout is requested only
// if the panel was visible.
void PartitionsPage::CloseEditor() {
    editorOpen = false;
    editedRowId = 0;
    if (editorPanel != nullptr && editorPanel->visible) {
        editorPanel->SetVisible(false);
        RequestLayout();
    }
}

// Checks the entered sectors, writes them into the edited row or a new one, and renews the rows
// and the plan. With bad input the editor stays open with an error and the model is untouched.
void PartitionsPage::ApplyEditor() {
    if (!editorOpen || !model.view || searching || (opState >= kPreparing && opState <= kCommitting) ||
        tableBeforeWrite) {
        return;
    }
    const std::uint64_t ss = model.SectorSize();
    const std::uint64_t sectors = model.view->Size() / ss;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (!ui::ParseNumber(editorStart->Text(), &first) || !ui::ParseNumber(editorEnd->Text(), &last)) {
        editorError->SetText(ui::UiText("partitions.edit.err.number"));
        return;
    }
    // Both ends are inclusive and the first must be smaller, so the shortest partition is two
    // sectors. As the last sector lies on the disk, the byte values computed below stay within the
    // disk's size and cannot overflow.
    if (!(first < last) || sectors == 0 || last >= sectors) {
        editorError->SetText(ui::UiText(
            app::TrFormat("partitions.edit.err.range", {app::FormatCount(sectors == 0 ? 0 : sectors - 1)})));
        return;
    }
    const std::uint64_t start = first * ss;
    // Both ends count: first 2048 and last 4095 are 2,048 sectors, or 1,048,576 bytes at 512 bytes
    // a sector.
    const std::uint64_t length = (last - first + 1) * ss;
    const bool gpt = model.writeKind == kKindGpt;
    // Rows are looked up again by id, since their positions may have changed while the editor was
    // open. If the edited row is gone, the entry is added as a new one.
    const int index = editedRowId != 0 ? model.IndexOfRow(editedRowId) : -1;
    engine::part::PartitionEntry entry;
    bool moved = true;
    if (index >= 0) {
        // Starts from the existing entry, so whatever the editor does not show is kept.
        entry = model.rows[static_cast<std::size_t>(index)].entry;
        // A change of length alone keeps the file system's details; only a new start calls for
        // another probe.
        moved = entry.start != start;
    } else {
        entry.status = gpt ? engine::part::PartStatus::GptEntry : engine::part::PartStatus::Primary;
    }
    entry.length = length;
    if (moved) {
        // A partition that starts elsewhere holds another file system, if any: the probe tells.
        entry.start = start;
        entry.fsKind = engine::fs::kFsUnknown;
        entry.label.clear();
        entry.clusterSize = 0;
    }
    const int choice = editorType->Selected();
    // An index past the fixed list belongs to the extra item for an unlisted type, and neither
    // branch then touches the type.
    if (gpt && choice >= 0 && choice < static_cast<int>(std::size(kGptTypeChoices))) {
        entry.typeGuid = GptChoiceGuid(static_cast<std::size_t>(choice));
    } else if (!gpt && choice >= 0 && choice < static_cast<int>(std::size(kMbrTypeChoices))) {
        entry.mbrType = kMbrTypeChoices[choice].type;
        entry.active = editorBootable->State() == ui::CheckState::Checked;
    }
    // A row set to be left out stays so; editing its position does not put it into the table.
    if (gpt && entry.status != engine::part::PartStatus::NotWritten) entry.status = engine::part::PartStatus::GptEntry;
    std::uint32_t rowId = 0;
    if (index >= 0) {
        TableRow& row = model.rows[static_cast<std::size_t>(index)];
        row.entry = entry;
        // The values now come from the user, so the link to a search result is cut; its confidence
        // and evidence would describe another position.
        row.origin = RowOrigin::Manual;
        row.foundIndex = -1;
        rowId = row.id;
    } else {
        TableRow row;
        row.id = model.nextRowId++;
        row.entry = entry;
        row.origin = RowOrigin::Manual;
        row.foundIndex = -1;
        rowId = row.id;
        model.rows.push_back(std::move(row));
    }
    // Rows are kept in disk order. Sorting moves them, so from here on the row is named by its id
    // and not by its index; rows with the same start keep their order.
    std::stable_sort(model.rows.begin(), model.rows.end(),
                     [](const TableRow& a, const TableRow& b) { return a.entry.start < b.entry.start; });
    // The rows were changed directly and not through a model method, so the revision has to be
    // raised by hand; it makes plans made for the old rows invalid.
    ++model.revision;
    CloseEditor();
    // Puts the new row into the table first; selecting it before that would find no such id.
    RefreshHeader();
    resultsTable->SelectRow(rowId, false);
    selectedRowId = rowId;
    RefreshWriteState();
    RequestPlan();
    if (!moved) return;
    std::weak_ptr<int> weak = alive;
    // The probe reads the device and so runs on a worker. The edit is already in place and shows
    // an unknown file system until the answer comes.
    PostWork([this, weak, device = model.view, start, rowId, generation = tableGeneration] {
        ProbedFileSystem probed = ProbeFileSystemAt(*device, start);
        PostIfAlive(weak, [this, rowId, generation, probed = std::move(probed)]() mutable {
            OnProbed(rowId, generation, std::move(probed));
        });
    });
}

// Fills in what the probe found. A result for an earlier device or view is dropped, as is one
// where nothing was recognised or whose row has been removed.
void PartitionsPage::OnProbed(std::uint32_t rowId, std::uint64_t generation, ProbedFileSystem probed) {
    if (generation != tableGeneration || probed.kind == 0) return;
    const int index = model.IndexOfRow(rowId);
    if (index < 0) return;
    auto& entry = model.rows[static_cast<std::size_t>(index)].entry;
    entry.fsKind = probed.kind;
    entry.label = std::move(probed.label);
    entry.clusterSize = probed.clusterSize;
    // The entry changed, so plans made without the file system's details must not be used; a new
    // one is requested below.
    ++model.revision;
    RefreshHeader();
    RequestPlan();
}

}  // namespace velmora::pages::partitions
