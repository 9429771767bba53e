/*
 * Takes the disk, image or volume chosen in the source hub, narrows it to one volume, has its
 * primary and backup copies analysed and compared, and writes a repair or an undo once the user
 * confirms it. Slow work is posted to a task runner and comes back to the page through
 * PostIfAlive; partition lists and analyses also carry the generation they began with and are
 * dropped when it has moved on. `op` is the shared state that keeps two operations from
 * overlapping, and a write passes through Preparing, Confirming and Committing. RefreshHeader
 * redraws the page from this state, so the fields are set first and the refresh follows.
 */
#include "pages/repair/repair_page.h"

#include <algorithm>
#include <new>
#include <utility>

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/task_runner.h"
#include "core/text.h"
#include "engine/io/slice_device.h"
#include "engine/repair/repair.h"
#include "engine/repair/repair_keys.h"
#include "engine/safety/safety_errors.h"
#include "engine/safety/write_gate.h"
#include "pages/partitions/table_write.h"
#include "pages/pick_app_source.h"
#include "pages/repair/two_side_row.h"
#include "pages/undo_question.h"
#include "pages/write_confirm_dialog.h"
#include "platform/unicode/utf.h"
#include "shell/source_hub.h"
#include "ui/builders.h"
#include "ui/formatters.h"
#include "ui/widgets/button.h"
#include "ui/widgets/combo_box.h"
#include "ui/widgets/compare_table.h"
#include "ui/widgets/hex_view.h"
#include "ui/widgets/info_bar.h"
#include "ui/widgets/label.h"
#include "ui/widgets/scroll_view.h"
#include "ui/widgets/segmented.h"
#include "ui/widgets/stack.h"

namespace velmora::pages::repair {

using engine::io::BlockDevice;
using engine::io::SourceKind;
using engine::repair::RepairAction;
using engine::safety::PreparedWrite;
using engine::safety::WriteConfirmation;
using ui::ChildLayout;
using ui::ColorId;
using ui::IconId;
using ui::TextStyle;
using ui::ToastKind;

namespace {

// RefreshHeader applies the enablement of the whole page each time it runs, so this and the next
// helper call the widget's setter only on a real change. A null widget is accepted and ignored.
void SetEnabledIfChanged(ui::Widget* widget, bool value) {
    if (widget != nullptr && widget->enabled != value) widget->SetEnabled(value);
}
void SetVisibleIfChanged(ui::Widget* widget, bool value) {
    if (widget != nullptr && widget->visible != value) widget->SetVisible(value);
}

// The order of the tests matters. A slice cut from a mounted volume has kind Slice but parentKind
// Volume, so the first test must catch it; the second would class it as a plain Volume, which
// ApplySource analyses at once. What neither test takes counts as a Disk and has its partitions
// listed.
SourceClass ClassOf(const std::shared_ptr<BlockDevice>& device) {
    if (!device) return SourceClass::None;
    const auto& info = device->Info();
    if (info.kind == SourceKind::Volume || info.parentKind == static_cast<std::uint32_t>(SourceKind::Volume)) {
        return SourceClass::MountedVolume;
    }
    if (info.kind == SourceKind::Slice || info.kind == SourceKind::None) return SourceClass::Volume;
    return SourceClass::Disk;
}

// A device that reports sector size 0 is taken as 512, because the callers divide by this value to
// turn byte offsets into sector numbers.
std::uint32_t SectorSizeOf(const BlockDevice& device) {
    const std::uint32_t s = device.SectorSize();
    return s == 0 ? 512 : s;
}

// The repairs whose written sectors can depend on the hidden-sectors option. RefreshActions uses
// this to decide whether the option belongs on the page, HiddenSectorsMatter to pick the
// candidates worth comparing.
bool SetsHiddenSectors(RepairAction action) {
    return action == RepairAction::restore_from_backup || action == RepairAction::rebuild ||
           action == RepairAction::recompute_checksum;
}

// Whether setting the hidden sectors (exFAT: the partition offset) to the partition's start would
// change what an offered repair writes: the proven repairs know it (their two plans differ);
// without them (the demo's analysis) the copies tell, and where neither copy differs from the
// start the option would only set what is already there.
bool HiddenSectorsMatter(const engine::repair::RepairAnalysis& analysis, const std::vector<RepairAction>& offered,
                         std::uint64_t startSector) {
    // With candidates at hand they settle the answer alone: if no offered one differs between its
    // two plans the result is false, and the rows below are not consulted.
    if (analysis.state && !analysis.state->candidates.empty()) {
        for (const engine::repair::RepairCandidate& candidate : analysis.state->candidates) {
            if (!SetsHiddenSectors(candidate.action) ||
                std::find(offered.begin(), offered.end(), candidate.action) == offered.end()) {
                continue;
            }
            // `plan` and `planAsIs` are the same repair with and without the option; equal items
            // mean that ticking the box would write the same sectors either way.
            if (candidate.plan.items != candidate.planAsIs.items) return true;
        }
        return false;
    }
    bool known = false;
    for (const engine::repair::FieldRow& row : analysis.rows) {
        if (row.key != "engine.repair.field.hidden_sectors" && row.key != "engine.repair.field.partition_offset") {
            continue;
        }
        known = true;
        // An empty text means that copy has no value for the field, so its number is not compared.
        // For a partition starting at sector 2048, a primary of 2048 with a backup of 63 gives
        // true, while 2048 in both copies goes on to the next row.
        if ((!row.primary.empty() && row.primaryValue != startSector) ||
            (!row.backup.empty() && row.backupValue != startSector)) {
            return true;
        }
    }
    // When neither field is among the rows nothing shows the option to be pointless, so it stays
    // on offer. When one was seen and matched the start, the answer is false.
    return !known;
}

// The refusal the gate gave, never read as success when it left no code.
std::string GateRefusalKey(engine::Result result) {
    if (result.ok()) result = {engine::ErrorCode::internal, 0};
    return engine::safety::SafetyResultKey(result);
}

// Runs on a worker in two stages: the repair engine turns the action into a plan, then the write
// gate turns the plan into a prepared write. The result holds either the write or an error key. An
// empty key from the engine becomes the internal error, since OnPrepared reads an empty error as
// nothing to report.
RepairPrepareResult PrepareRepairWork(BlockDevice& device, const engine::repair::RepairAnalysis& analysis,
                                      RepairAction action, bool hidden) {
    RepairPrepareResult out;
    std::string errorKey;
    auto plan = engine::repair::Prepare(device, analysis, action, hidden, errorKey);
    if (!plan) {
        out.error = errorKey.empty() ? engine::repair::keys::kErrInternal : errorKey;
        return out;
    }
    engine::Result result = engine::Result::Ok();
    out.write = engine::safety::WriteGate::Prepare(device, *plan, result);
    if (!out.write) out.error = GateRefusalKey(result);
    return out;
}

// Runs on a worker and ends in one of three ways: a write to confirm, an error key from the gate,
// or a notice. The notice is kept apart from the error so that OnPrepared can show it as plain
// information.
RepairPrepareResult PrepareUndoWork(BlockDevice& device, const std::wstring& path) {
    RepairPrepareResult out;
    engine::Result result = engine::Result::Ok();
    out.write = engine::safety::WriteGate::PrepareUndo(device, path, result);
    if (!out.write) {
        out.error = GateRefusalKey(result);
    } else if (out.write->items.empty()) {
        // The volume already holds every saved sector: there is nothing to confirm or write.
        out.write.reset();
        // The write was reset just above, so OnPrepared opens no confirmation and shows this text
        // instead.
        out.notice = "repair.undo.nothing";
    }
    return out;
}

// The confirmation used when the shell gives none: the write confirmation dialog.
void ConfirmWithDialog(ui::WidgetHost& host, std::shared_ptr<const PreparedWrite> write,
                       const std::shared_ptr<BlockDevice>& device,
                       std::function<void(std::optional<WriteConfirmation>)> done) {
    ShowWriteConfirmation(host, *write, *device, std::move(done));
}

}  // namespace

// Build comes before the subscriptions because their callbacks reach the widgets it makes. Both
// byte sources exist from the start, empty, so RefreshHex can ask either for its size without a
// null test.
RepairPage::RepairPage(RepairPageServices pageServices) : services(std::move(pageServices)) {
    primaryBytes_ = std::make_unique<ui::MemoryHexSource>(std::vector<std::uint8_t>{});
    backupBytes_ = std::make_unique<ui::MemoryHexSource>(std::vector<std::uint8_t>{});
    Build();
    std::weak_ptr<int> weak = alive;
    hubSubscription = app::SourceHub::Get().Subscribe([this, weak] {
        if (weak.lock()) OnHubChanged();
    });
    settingsSubscription = app::SubscribeSettings([this, weak](const app::SettingsData& before,
                                                               const app::SettingsData& after) {
        // Of all the settings just a changed expert mode matters here, and a demo that has set its
        // own expert view ignores even that.
        if (!weak.lock() || before.expertMode == after.expertMode || demoExpert) return;
        // Settings may change off the UI thread; the page is touched only there.
        PostIfAlive(weak, [this, expert = after.expertMode] {
            // OnShow reads the same setting, so by the time this runs on the UI thread the page
            // may already be up to date and needs no second refresh.
            if (expert == expertView) return;
            expertView = expert;
            RefreshHeader();
        });
    });
    RefreshHeader();
}

// Unsubscribing first stops new callbacks from the hub and the settings. A running analysis is
// then asked to stop, and dropping `alive` lets the weak tokens held by posted work expire, so
// late results find no page to touch.
RepairPage::~RepairPage() {
    app::SourceHub::Get().Unsubscribe(hubSubscription);
    app::UnsubscribeSettings(settingsSubscription);
    if (cancel) cancel->Cancel();
    alive.reset();
    // The hex view keeps plain pointers to the byte sources: it goes first.
    ClearChildren();
}

// Makes the widgets once, in the order they appear on the page, and wires their handlers. Texts
// that depend on the source or the analysis start empty and the state bars start hidden;
// RefreshHeader and the refreshes it calls fill and show them.
void RepairPage::Build() {
    scroll = ui::Add<ui::ScrollView>(this);
    content = scroll->SetContent<ui::VStack>();
    content->SetPadding(24);
    content->SetSpacing(12);

    auto* header = ui::Add<TwoSideRow>(content);
    ui::Add<ui::Label>(header->Left(), ui::UiText("repair.title"), TextStyle::Title, ColorId::TextPrimary);
    header->Left()->AddSpacer(4);
    sourceButton = ui::Add<ui::Button>(header->Left(), ui::UiText("repair.source.choose"), ui::ButtonStyle::Secondary,
                                       IconId::Drive);
    sourceButton->onClick = [this] { PickSource(); };
    ui::Add<ui::Label>(header->Right(), ui::UiText("repair.fs.label"), TextStyle::Body, ColorId::TextSecondary);
    // The position of each entry is its meaning: AnalysisKind looks the selected index up in
    // kBoxKinds and checks it against the last index. A new entry has to be added at the same
    // place in both, and the upper bound there raised with it.
    fsBox = ui::Add<ui::ComboBox>(header->Right(),
                                  std::vector<ui::UiText>{ui::UiText("repair.fs.auto"), ui::UiText(L"NTFS"),
                                                          ui::UiText(L"FAT32"), ui::UiText("repair.fs.fat16"),
                                                          ui::UiText(L"exFAT"), ui::UiText(L"ext2/3/4")},
                                  0);
    fsBox->SetMinWidth(150);
    fsBox->onChange = [this](int) { Analyse(); };
    analyseButton = ui::Add<ui::Button>(header->Right(), ui::UiText("repair.analyse"), ui::ButtonStyle::Secondary,
                                        IconId::Refresh);
    analyseButton->onClick = [this] { Analyse(); };

    auto* subtitle = ui::Add<ui::Label>(content, ui::UiText("repair.subtitle"), TextStyle::Body, ColorId::TextSecondary);
    subtitle->SetWrap();

    sourceBar = ui::Add<ui::InfoBar>(content, ui::InfoKind::Info, ui::UiText("repair.source.none.title"),
                                     ui::UiText("repair.source.none.message"));
    sourceBar->SetVisible(false);
    blockedBar = ui::Add<ui::InfoBar>(content, ui::InfoKind::Warning, ui::UiText("repair.write.blocked.title"),
                                      ui::UiText());
    blockedBar->SetVisible(false);
    // After a write whose volume could not be opened again: what the page shows is from before.
    staleBar = ui::Add<ui::InfoBar>(content, ui::InfoKind::Warning, ui::UiText("repair.stale.title"),
                                    ui::UiText("repair.stale.message"));
    staleBar->SetAction(ui::UiText("repair.source.choose"), [this] { PickSource(); });
    staleBar->SetVisible(false);

    partitionRow = ui::Add<ui::HStack>(content);
    partitionRow->SetSpacing(8);
    partitionRow->wrap = true;
    partitionRow->SetVisible(false);
    ui::Add<ui::Label>(partitionRow, ui::UiText("repair.part.label"), TextStyle::Body, ColorId::TextSecondary);
    partitionBox = ui::Add<ui::ComboBox>(partitionRow);
    partitionBox->SetMinWidth(380);
    partitionBox->onChange = [this](int index) { SelectPartition(index); };

    progressRow = ui::Add<ui::HStack>(content);
    progressRow->SetSpacing(8);
    progressBar = ui::Add<ui::ProgressBar>(progressRow, ChildLayout::Fixed(120));
    progressBar->indeterminate = true;
    statusLabel = ui::Add<ui::Label>(progressRow, ui::UiText(std::wstring()), TextStyle::Body, ColorId::TextSecondary,
                                     ChildLayout::Flex(1));
    stopButton = ui::Add<ui::Button>(progressRow, ui::UiText("common.stop"), ui::ButtonStyle::Secondary, IconId::Stop);
    stopButton->onClick = [this] { StopAnalysis(); };

    BuildSummary(content);

    compareSection = ui::Add<ui::VStack>(content);
    compareSection->SetSpacing(8);
    auto* compareHead = ui::Add<ui::HStack>(compareSection);
    compareHead->SetSpacing(8);
    ui::Add<ui::Label>(compareHead, ui::UiText("repair.compare.title"), TextStyle::Subtitle, ColorId::TextPrimary);
    compareSummary = ui::Add<ui::Label>(compareHead, ui::UiText(std::wstring()), TextStyle::Body,
                                        ColorId::TextSecondary, ChildLayout::Flex(1));
    compareTable = ui::Add<ui::CompareTable>(compareSection);
    compareTable->SetHeaders(ui::UiText("repair.col.field"), ui::UiText("repair.col.primary"),
                             ui::UiText("repair.col.backup"));
    // The table rows are built from `analysis.rows` in the same order, so the row index serves for
    // both; the range test covers a cleared selection and rows of an earlier analysis. A field of
    // length 0 occupies no bytes, so there is nothing to select in the hex view.
    compareTable->onSelect = [this](int row) {
        if (hexView == nullptr || row < 0 || static_cast<std::size_t>(row) >= analysis.rows.size()) return;
        const auto& field = analysis.rows[static_cast<std::size_t>(row)];
        if (field.length != 0) hexView->SelectOffset(field.offset);
    };

    hexSection = ui::Add<ui::VStack>(content);
    hexSection->SetSpacing(8);
    hexSection->SetVisible(false);
    auto* hexHead = ui::Add<ui::HStack>(hexSection);
    hexHead->SetSpacing(8);
    ui::Add<ui::Label>(hexHead, ui::UiText("repair.hex.title"), TextStyle::Subtitle, ColorId::TextPrimary);
    hexSwitch = ui::Add<ui::Segmented>(hexHead,
                                       std::vector<ui::UiText>{ui::UiText("repair.hex.primary"),
                                                               ui::UiText("repair.hex.backup")},
                                       0);
    // `hexSide` keeps what the user asked for. RefreshHex may still show the primary when the
    // volume has no backup bytes, and returns to the backup once an analysis brings some.
    hexSwitch->onChange = [this](int index) {
        hexSide = index;
        RefreshHex();
    };
    placeLabel = ui::Add<ui::Label>(hexHead, ui::UiText(std::wstring()), TextStyle::Caption, ColorId::TextSecondary,
                                    ChildLayout::Flex(1));
    hexView = ui::Add<ui::HexView>(hexSection, ChildLayout::Fixed(330));
}

// Called by Build to make the card for the analysis result. The action row is left empty here
// because its buttons depend on the repairs offered, and RefreshActions fills it.
void RepairPage::BuildSummary(ui::VStack* parent) {
    summaryCard = ui::Add<ui::Card>(parent);
    summaryCard->SetPadding(16);
    summaryCard->SetSpacing(8);
    auto* lines = ui::Add<ui::HStack>(summaryCard);
    lines->SetSpacing(12);
    lines->wrap = true;
    fsLine = ui::Add<ui::Label>(lines, ui::UiText(std::wstring()), TextStyle::Subtitle, ColorId::TextPrimary);
    placesLine = ui::Add<ui::Label>(lines, ui::UiText(std::wstring()), TextStyle::Caption, ColorId::TextSecondary,
                                    ChildLayout::Flex(1));

    auto* primaryRow = ui::Add<ui::HStack>(summaryCard);
    primaryRow->SetSpacing(8);
    primaryRow_ = primaryRow;
    primaryTitle_ = ui::Add<ui::Label>(primaryRow, ui::UiText("repair.copy.primary"), TextStyle::BodyStrong,
                                       ColorId::TextPrimary, ChildLayout::Fixed(150));
    primaryBadge = ui::Add<ui::Badge>(primaryRow, ui::RiskLevel::None, ui::UiText("repair.state.unknown"));
    primaryReason = ui::Add<ui::Label>(primaryRow, ui::UiText(std::wstring()), TextStyle::Body, ColorId::TextSecondary,
                                       ChildLayout::Flex(1));
    backupRow = ui::Add<ui::HStack>(summaryCard);
    backupRow->SetSpacing(8);
    backupTitle_ = ui::Add<ui::Label>(backupRow, ui::UiText("repair.copy.backup"), TextStyle::BodyStrong,
                                      ColorId::TextPrimary, ChildLayout::Fixed(150));
    backupBadge = ui::Add<ui::Badge>(backupRow, ui::RiskLevel::None, ui::UiText("repair.state.unknown"));
    backupReason = ui::Add<ui::Label>(backupRow, ui::UiText(std::wstring()), TextStyle::Body, ColorId::TextSecondary,
                                      ChildLayout::Flex(1));

    adviceBar = ui::Add<ui::InfoBar>(summaryCard, ui::InfoKind::Info, ui::UiText("repair.advice.title.ok"),
                                     ui::UiText());
    notesLabel = ui::Add<ui::Label>(summaryCard, ui::UiText(std::wstring()), TextStyle::Caption, ColorId::Warning);
    notesLabel->SetWrap();
    actionRow = ui::Add<ui::HStack>(summaryCard);
    actionRow->SetSpacing(8);
    actionRow->wrap = true;
    actionHelp = ui::Add<ui::Label>(summaryCard, ui::UiText(std::wstring()), TextStyle::Caption, ColorId::TextSecondary);
    actionHelp->SetWrap();
    hiddenOption = ui::Add<ui::CheckBox>(summaryCard, ui::UiText("repair.option.hidden"), ui::CheckState::Checked);

    auto* bottom = ui::Add<TwoSideRow>(summaryCard);
    browseButton = ui::Add<ui::Button>(bottom->Left(), ui::UiText("repair.action.browse"), ui::ButtonStyle::Subtle,
                                       IconId::FolderOpen);
    browseButton->onClick = [this] { Browse(); };
    undoButton = ui::Add<ui::Button>(bottom->Right(), ui::UiText("repair.action.undo"), ui::ButtonStyle::Subtle,
                                     IconId::Undo);
    undoButton->onClick = [this] { StartUndo(); };
}

// The two copies' titles share one column, as wide as the longer title in the language shown
// (150 DIPs at least, so the badges line up with the English layout).
void RepairPage::FitCopyTitles() {
    const float width = std::max({150.0F, primaryTitle_->Measure(ui::kUnbounded).width,
                                  backupTitle_->Measure(ui::kUnbounded).width});
    // RefreshHeader calls this whenever the card is shown, so an unchanged width leaves both rows'
    // layouts alone. Titles measuring 130 and 182 give both columns 182; titles of 130 and 140
    // stay at 150.
    if (width == copyTitleWidth_) return;
    copyTitleWidth_ = width;
    primaryRow_->SetChildLayout(primaryTitle_, ChildLayout::Fixed(width));
    backupRow->SetChildLayout(backupTitle_, ChildLayout::Fixed(width));
}

// The task runs away from the UI thread, so it has to own what it uses, as copies or shared
// pointers, and return to the page through PostIfAlive. The pool may also drop a task unrun when
// it stops, which Commit provides for.
void RepairPage::PostWork(std::function<void()> task) {
    (services.runner != nullptr ? *services.runner : app::TaskRunner::Instance()).Post(std::move(task));
}

// A page without a host has nowhere to show a message, so the text is dropped.
void RepairPage::ShowToast(const std::wstring& text, int kind) {
    if (ui::WidgetHost* h = Host()) h->ShowToast(text, kind);
}

// `revealHex` is a one-time request to scroll to the hex section. It is met after the scroll view
// has arranged its content, since the section's bounds are not up to date before that, and it
// stays set until the section is visible and has a height.
void RepairPage::Arrange() {
    scroll->bounds = bounds;
    scroll->Arrange();
    if (!revealHex || !hexSection->visible || hexSection->bounds.height <= 0) return;
    revealHex = false;
    scroll->RevealNow(hexSection->bounds, 8);
}

// Many texts were formatted in the old language and stored as finished strings, so they have to be
// made again. Clearing `builtValid` makes RefreshActions rebuild the action buttons too, although
// the list of actions is unchanged.
void RepairPage::OnLanguageChanged() {
    Widget::OnLanguageChanged();
    builtValid = false;
    RefreshHeader();
}

// The open confirmation counts as busy as well, although no worker runs while the user decides.
bool RepairPage::IsBusy() { return op != RepairOp::Idle; }

// The token stops an analysis, whose result is no longer needed. A commit is not cancelled:
// WaitIdle holds shut-down until the guard is released, which the commit task does as soon as the
// gate has returned.
void RepairPage::Shutdown() {
    if (cancel) cancel->Cancel();
    commitGuard->WaitIdle();
}

// Catches up with what changed while the page was not shown: the expert setting and a source
// marked as waiting. ApplySource refreshes the page itself, hence the early return after it.
void RepairPage::OnShow() {
    shown_ = true;
    const bool before = expertView;
    const bool e = app::GetSettings().expertMode;
    // In the demo an expert view that was already on stays on whatever the setting says.
    expertView = e || (demo && before);
    // A source that waits is taken only outside the write road: applying it would return the page
    // to idle under a running prepare, confirmation or commit and let a second write start.
    if (sourcePending && !demo && !Writing()) {
        ApplySource(app::SourceHub::Get().source);
        return;
    }
    if (expertView != before) RefreshHeader();
}

// Takes a new source at once when the page is shown and no write is under way; otherwise it just
// marks it as waiting. The mark is picked up by OnShow, by OnPrepared, or at the end of a
// cancelled or finished write. A null source passes through too and empties the page.
void RepairPage::OnHubChanged() {
    if (demo) return;
    const auto current = app::SourceHub::Get().source;
    // The page's own announcements come back through here. Browse publishes the volume already
    // being shown, and reloading for it would throw away the partition choice and the analysis.
    if (current && (current == source || current == volume)) return;
    if (shown_ && !Writing()) {
        ApplySource(current);
    } else {
        sourcePending = true;
    }
}

// Drops everything learned from the previous source, then goes one of three ways. A plain volume
// is analysed at once, a disk or image has its partitions listed first, and a mounted volume or no
// source leaves `volume` empty so that the source bar can offer the next step. Raising the
// generation makes results still under way for the old source count as stale.
void RepairPage::ApplySource(std::shared_ptr<BlockDevice> next) {
    sourcePending = false;
    analysisBeforeWrite = false;
    if (cancel) cancel->Cancel();
    ++generation;
    // Has to be worked out before `disk` is reset below. A disk opened again after a commit has
    // the same path and kind, so `chosenStart` survives and OnSourceLoaded returns to the repaired
    // partition. For another disk it becomes the largest 64-bit value, which stands for no earlier
    // choice.
    const bool sameDisk = disk && next && next->Info().path == disk->Info().path && next->Info().kind == disk->Info().kind;
    if (!sameDisk) chosenStart = ~0ull;
    source = std::move(next);
    sourceClass = ClassOf(source);
    disk.reset();
    choices.clear();
    chosen = -1;
    volume.reset();
    analysis = {};
    analysisShown = false;
    analysisStopped = false;
    op = RepairOp::Idle;
    partitionBox->SetItems({});
    // Analyse refuses to run without a volume, during a write, or while the shown analysis dates
    // from before one; the assignments above have cleared the last two and the next line sets the
    // volume.
    if (sourceClass == SourceClass::Volume) {
        volume = source;
        Analyse();
        return;
    }
    if (sourceClass == SourceClass::Disk) {
        disk = source;
        op = RepairOp::LoadingSource;
        std::weak_ptr<int> weak = alive;
        // The worker holds its own shared pointer to the disk, so the device outlives the listing
        // even if another source replaces it meanwhile.
        PostWork([this, weak, device = disk, carried = generation] {
            auto list = ListPartitionChoices(*device);
            PostIfAlive(weak, [this, carried, list = std::move(list)]() mutable {
                OnSourceLoaded(carried, std::move(list));
            });
        });
    }
    RefreshHeader();
}

// Receives the partition list on the UI thread. A list whose generation is out of date belongs to
// a replaced source and is ignored, `op` included, since that now belongs to the newer work.
void RepairPage::OnSourceLoaded(std::uint64_t carried, std::vector<PartitionChoice> list) {
    if (carried != generation) return;
    op = RepairOp::Idle;
    choices = std::move(list);
    // A disk with no listed partition is analysed as one volume from its first byte, which covers
    // a medium formatted without a partition table. An unreadable table ends here as well, because
    // it gives an empty list.
    if (choices.empty()) {
        volume = disk;
        Analyse();
        return;
    }
    const std::uint32_t sectorSize = SectorSizeOf(*disk);
    std::vector<ui::UiText> items;
    items.reserve(choices.size());
    for (const auto& choice : choices) items.emplace_back(PartitionItemText(choice, sectorSize));
    int pick = -1;
    for (std::size_t i = 0; i < choices.size(); ++i) {
        if (choices[i].start == chosenStart) pick = static_cast<int>(i);
    }
    // With no earlier choice to return to, the first partition with a suggested kind wins. Type
    // 0x07 is named separately because FsKind gives 0 for it when the probe found nothing. For an
    // unknown type, then 0x07, then FAT32, the pick is index 1; if nothing qualifies it is index
    // 0.
    if (pick < 0) {
        for (std::size_t i = 0; i < choices.size(); ++i) {
            if (choices[i].FsKind() != 0 || choices[i].mbrType == 0x07) {
                pick = static_cast<int>(i);
                break;
            }
        }
    }
    if (pick < 0) pick = 0;
    partitionBox->SetItems(std::move(items));
    partitionBox->SetSelected(pick);
    Invalidate();
    SelectPartition(pick);
}

// The user's explicit choice in the box wins, then the chosen partition's suggestion, and 0 asks
// the engine to detect. Box positions and kinds run in different orders: index 2, FAT32, gives 4,
// while index 3, FAT16, gives 3.
std::uint8_t RepairPage::AnalysisKind() const {
    static constexpr std::uint8_t kBoxKinds[] = {0, 1, 4, 3, 5, 8};
    const int box = fsBox->Selected();
    if (box >= 1 && box <= 5) return kBoxKinds[box];
    if (chosen >= 0 && static_cast<std::size_t>(chosen) < choices.size()) {
        return choices[static_cast<std::size_t>(chosen)].FsKind();
    }
    return 0;
}

void RepairPage::Analyse() {
    // After a write that could not be read back the volume is read only through a device opened
    // afresh: the source is chosen again.
    if (demo || !volume || Writing() || analysisBeforeWrite) return;
    // An earlier run is cancelled and gets no say any more: the new run has its own token and a
    // higher generation. Both must be in place before StartAnalysisWorker, which captures them.
    // The previous result stays on screen meanwhile, but StartAction refuses it until `op` is Idle
    // again.
    if (cancel) cancel->Cancel();
    cancel = std::make_shared<core::CancelToken>();
    ++generation;
    op = RepairOp::Analysing;
    analysisStopped = false;
    StartAnalysisWorker();
    RefreshHeader();
}

void RepairPage::StartAnalysisWorker() {
    std::weak_ptr<int> weak = alive;
    // The captures are evaluated here on the UI thread, so AnalysisKind reads the box before the
    // task is handed over and the worker touches no widget. The shared token lives as long as the
    // task even after Analyse has replaced it.
    PostWork([this, weak, device = volume, token = cancel, kind = AnalysisKind(), carried = generation] {
        auto result = engine::repair::Analyse(*device, kind, token.get());
        PostIfAlive(weak, [this, carried, result = std::move(result)]() mutable { OnAnalysed(carried, std::move(result)); });
    });
}

// A stopped analysis is incomplete, so it is stored but not shown, and the page says it was
// stopped. `builtValid` is cleared so that the buttons are made anew for the new result.
void RepairPage::OnAnalysed(std::uint64_t carried, engine::repair::RepairAnalysis result) {
    if (carried != generation) return;
    op = RepairOp::Idle;
    analysisStopped = result.cancelled != 0;
    analysis = std::move(result);
    analysisShown = !analysisStopped;
    builtValid = false;
    RefreshHeader();
}

// This just asks the worker to stop. `op` stays Analysing and the generation is not raised, so the
// worker's cancelled result is still accepted by OnAnalysed, which returns the page to Idle.
void RepairPage::StopAnalysis() {
    if (op != RepairOp::Analysing || !cancel) return;
    cancel->Cancel();
    statusLabel->SetText(ui::UiText("common.cancelling"));
    SetEnabledIfChanged(stopButton, false);
}

// Makes the chosen partition the volume and analyses it. The slice reads through the open disk,
// from the partition's start and for its length, both in bytes. `chosenStart` is remembered
// because the index may mean another partition after the table is listed again.
void RepairPage::SelectPartition(int index) {
    if (disk && index >= 0 && static_cast<std::size_t>(index) < choices.size() && !Writing() && !analysisBeforeWrite) {
        chosen = index;
        const auto& choice = choices[static_cast<std::size_t>(index)];
        chosenStart = choice.start;
        volume = engine::io::MakeSlice(disk, choice.start, choice.length,
                                       app::TrFormat("repair.part.name", {std::to_wstring(choice.number)}));
        Analyse();
        return;
    }
    // The choice was refused, for instance during a write, so the box is put back to the partition
    // the page really works on, or to no selection when that index is not in the box.
    if (chosen >= 0) {
        partitionBox->SetSelected(static_cast<std::size_t>(chosen) < partitionBox->Items().size() ? chosen : -1);
    }
}

void RepairPage::PickSource() {
    ui::WidgetHost* h = Host();
    if (h == nullptr || op != RepairOp::Idle) return;
    if (!services.pickSource) {
        // The choice comes back through the hub, to ApplySource, which also sorts a whole disk
        // into its volumes.
        PickAppSource(*h, alive, services.pickerDisks);
        return;
    }
    std::weak_ptr<int> weak = alive;
    // The picker may answer after the page is gone, and a null device means nothing was chosen;
    // both leave the source alone. A chosen device goes through the hub, so it reaches the page
    // the same way as one chosen elsewhere.
    services.pickSource(*h, [weak](std::shared_ptr<BlockDevice> device) {
        if (!weak.lock() || !device) return;
        app::SourceHub::Get().SetSource(std::move(device));
    });
}

// Swaps a mounted volume for the same volume read as a slice of its physical disk, which ClassOf
// counts as a Volume and ApplySource therefore analyses. Finding the disk means listing and
// opening devices, so it runs on a worker.
void RepairPage::UseDiskSlice() {
    if (!source || sourceClass != SourceClass::MountedVolume || op != RepairOp::Idle) return;
    std::weak_ptr<int> weak = alive;
    PostWork([this, weak, info = source->Info()] {
        auto opened = OpenVolumeOnDisk(info);
        PostIfAlive(weak, [this, opened = std::move(opened)] {
            if (opened.device) {
                app::SourceHub::Get().SetSource(opened.device);
                return;
            }
            ShowToast(app::TrFormat("repair.source.open_failed", {app::Tr(engine::ErrorKey(opened.result.code))}),
                      static_cast<int>(ToastKind::Error));
        });
    });
}

// Publishes the single volume instead of the whole disk, so that the files page opens this
// partition. OnHubChanged recognises the volume as the page's own and keeps the current state.
void RepairPage::Browse() {
    if (!volume || Busy() || demo || analysisBeforeWrite) return;
    app::SourceHub::Get().SetSource(volume);
    ui::RequestNavigate("files");
}

// Brings the widgets into line with the state without changing `op`, the source or the analysis.
// Whoever changes one of those calls this afterwards, on the UI thread.
void RepairPage::RefreshHeader() {
    const bool busy = Busy();
    // 1. The source button.
    if (!source) {
        sourceButton->SetText(ui::UiText("repair.source.choose"));
    } else {
        const auto& info = source->Info();
        // The name falls back from the display name to the path and, for a slice with neither, to
        // its first sector: a slice at byte 1048576 with 512-byte sectors is named by sector 2048.
        // A disk with a known number gets that number as well.
        std::wstring name = info.displayName.empty() ? info.path : info.displayName;
        if (name.empty() && info.kind == SourceKind::Slice) {
            name = app::TrFormat("repair.source.slice", {app::FormatCount(info.absoluteOffset / SectorSizeOf(*source))});
        }
        if (info.kind == SourceKind::Disk && info.diskNumber != engine::io::kNoDiskNumber) {
            name = app::TrFormat("repair.source.disk", {std::to_wstring(info.diskNumber), name});
        }
        sourceButton->SetText(ui::UiText(name + L" \u00B7 " + app::FormatSize(source->Size())));
    }
    // 2. Enablement. What would read the written volume through the device it was written with
    // is off until the source is chosen again.
    const bool readable = !busy && !analysisBeforeWrite;
    SetEnabledIfChanged(sourceButton, !busy);
    SetEnabledIfChanged(fsBox, readable && volume != nullptr);
    SetEnabledIfChanged(analyseButton, readable && volume != nullptr);
    SetEnabledIfChanged(partitionBox, readable);
    SetVisibleIfChanged(staleBar, analysisBeforeWrite);
    SetVisibleIfChanged(partitionRow, sourceClass == SourceClass::Disk && !choices.empty());
    // 3. The source bar.
    const SourceClass c = sourceClass;
    if (c == SourceClass::None) {
        if (c != shownClass) {
            sourceBar->SetKind(ui::InfoKind::Info);
            sourceBar->SetTitle(ui::UiText("repair.source.none.title"));
            sourceBar->SetMessage(ui::UiText("repair.source.none.message"));
            sourceBar->SetAction(ui::UiText("repair.source.choose"), [this] { PickSource(); });
        }
        SetVisibleIfChanged(sourceBar, !demo);
    } else if (c == SourceClass::MountedVolume) {
        if (c != shownClass) {
            sourceBar->SetKind(ui::InfoKind::Warning);
            sourceBar->SetTitle(ui::UiText("repair.source.mounted.title"));
            sourceBar->SetAction(ui::UiText("repair.source.use_disk"), [this] { UseDiskSlice(); });
        }
        // Set on each refresh, unlike the title and the action, because a second mounted volume
        // has the same class but another name.
        sourceBar->SetMessage(
            ui::UiText(app::TrFormat("repair.source.mounted.message", {source ? source->Info().displayName : L""})));
        SetVisibleIfChanged(sourceBar, true);
    } else {
        SetVisibleIfChanged(sourceBar, false);
    }
    shownClass = c;
    // 4. Progress.
    const bool running = op == RepairOp::LoadingSource || op == RepairOp::Analysing || op == RepairOp::Preparing ||
                         op == RepairOp::Committing;
    // After a stopped analysis the row stays visible for its text alone; the bar and the stop
    // button are hidden.
    SetVisibleIfChanged(progressRow, running || analysisStopped);
    SetVisibleIfChanged(progressBar, running);
    SetVisibleIfChanged(stopButton, op == RepairOp::Analysing);
    SetEnabledIfChanged(stopButton, cancel && !cancel->IsCancelled());
    switch (op) {
        case RepairOp::LoadingSource: statusLabel->SetText(ui::UiText("repair.status.listing")); break;
        case RepairOp::Analysing:
            // Once a stop was asked for, the text set by StopAnalysis is left in place, so a
            // refresh before the worker returns does not claim that the analysis is going on as
            // before.
            if (!cancel || !cancel->IsCancelled()) statusLabel->SetText(ui::UiText("repair.status.analysing"));
            break;
        case RepairOp::Preparing: statusLabel->SetText(ui::UiText("repair.status.preparing")); break;
        case RepairOp::Committing: statusLabel->SetText(ui::UiText("repair.status.writing")); break;
        default:
            statusLabel->SetText(analysisStopped ? ui::UiText("repair.status.stopped") : ui::UiText(std::wstring()));
            break;
    }
    // 5. The summary card.
    const bool showSummary = analysisShown && volume != nullptr;
    SetVisibleIfChanged(summaryCard, showSummary);
    if (showSummary) {
        FitCopyTitles();
        const auto& a = analysis;
        const std::uint64_t s = a.sectorSize == 0 ? 512 : a.sectorSize;
        fsLine->SetText(ui::UiText(app::TrFormat("repair.summary.fs", {FsKindText(a.kind)})));
        // Both places are shown as sector numbers: a primary at byte 0 and a backup at byte 3072
        // with 512-byte sectors read as 0 and 6. A backup offset of 0 is taken as no known place
        // and leaves the line empty.
        if (a.hasBackup != 0 && a.backupOffset != 0) {
            placesLine->SetText(ui::UiText(app::TrFormat(
                "repair.summary.places", {app::FormatCount(a.primaryOffset / s), app::FormatCount(a.backupOffset / s)})));
        } else {
            placesLine->SetText(ui::UiText(std::wstring()));
        }
        // Without a recognised file system the copies cannot be judged, so the primary reads as
        // unknown whatever its flag says, and the backup row is hidden.
        if (a.kind == 0) {
            primaryBadge->SetLevel(ui::RiskLevel::None);
            primaryBadge->SetText(ui::UiText("repair.state.unknown"));
        } else {
            primaryBadge->SetLevel(a.primaryOk != 0 ? ui::RiskLevel::Low : ui::RiskLevel::High);
            primaryBadge->SetText(ui::UiText(a.primaryOk != 0 ? "repair.state.valid" : "repair.state.damaged"));
        }
        primaryReason->SetText(a.primaryReason.empty() ? ui::UiText(std::wstring()) : ui::UiText(a.primaryReason));
        SetVisibleIfChanged(backupRow, a.kind != 0);
        if (a.hasBackup == 0) {
            backupBadge->SetLevel(ui::RiskLevel::None);
            backupBadge->SetText(ui::UiText("repair.state.none"));
        } else {
            backupBadge->SetLevel(a.backupOk != 0 ? ui::RiskLevel::Low : ui::RiskLevel::High);
            backupBadge->SetText(ui::UiText(a.backupOk != 0 ? "repair.state.valid" : "repair.state.damaged"));
        }
        backupReason->SetText(a.backupReason.empty() ? ui::UiText(std::wstring()) : ui::UiText(a.backupReason));
        // The bar's colour follows from the offered actions and the two copies. Nothing to do with
        // a valid primary and a backup that is valid or absent is a success, and an offered repair
        // is a warning.
        if (a.actions.empty() && a.primaryOk != 0 && (a.backupOk != 0 || a.hasBackup == 0)) {
            adviceBar->SetKind(ui::InfoKind::Success);
            adviceBar->SetTitle(ui::UiText("repair.advice.title.ok"));
        } else if (a.actions.empty()) {
            // No repair is on offer although something is wrong. A valid primary with a damaged
            // backup is plain information, while a damaged primary is an error.
            adviceBar->SetKind(a.primaryOk != 0 ? ui::InfoKind::Info : ui::InfoKind::Error);
            adviceBar->SetTitle(ui::UiText(a.primaryOk != 0 ? "repair.advice.title.info" : "repair.advice.title.none"));
        } else {
            adviceBar->SetKind(ui::InfoKind::Warning);
            adviceBar->SetTitle(ui::UiText("repair.advice.title.action"));
        }
        if (a.advice.empty()) {
            adviceBar->SetMessage(ui::UiText(std::wstring()));
        } else {
            const std::wstring none;
            // The advice text takes up to three parameters, and one the engine did not supply
            // becomes an empty string. The lambda returns a reference, so `none` has to outlive
            // the calls.
            const auto arg = [&](std::size_t i) -> const std::wstring& {
                return i < a.adviceArgs.size() ? a.adviceArgs[i] : none;
            };
            adviceBar->SetMessage(ui::UiText(core::FormatText(app::Tr(a.advice), {arg(0), arg(1), arg(2)})));
        }
        std::wstring notes;
        for (const auto& key : a.notes) {
            if (!notes.empty()) notes += L"\n";
            notes += L"\u26A0 " + app::Tr(key);
        }
        notesLabel->SetText(ui::UiText(notes));
        SetVisibleIfChanged(notesLabel, !notes.empty());
    }
    // 6.
    RefreshActions();
    RefreshCompare();
    RefreshHex();
    RequestLayout();
    Invalidate();
}

void RepairPage::RefreshActions() {
    const std::vector<RepairAction> list =
        analysisShown && volume ? analysis.actions : std::vector<RepairAction>{};
    // The buttons are rebuilt just when the list changed or `builtValid` was cleared. StartAction
    // refreshes the page from inside a button's own click handler, and rebuilding there would
    // destroy the button whose handler is still running.
    if (!builtValid || builtActions != list) {
        actionRow->ClearChildren();
        actionButtons.clear();
        for (std::size_t i = 0; i < list.size(); ++i) {
            const RepairAction action = list[i];
            // The first action in the engine's order gets the prominent style, so that order
            // decides which repair the page recommends.
            auto* button = ui::Add<ui::Button>(actionRow, ui::UiText(engine::repair::ActionKey(action)),
                                               i == 0 ? ui::ButtonStyle::Primary : ui::ButtonStyle::Secondary,
                                               action == RepairAction::rebuild ? IconId::Wrench : IconId::ShieldCheck);
            button->onClick = [this, action] { StartAction(action); };
            actionButtons.push_back(button);
        }
        builtActions = list;
        builtValid = true;
    }
    // A write, or its undo, is judged on an analysis of what the volume holds now.
    const bool idle = op == RepairOp::Idle && !analysisBeforeWrite;
    const std::string viewError = volume ? ReinterpretedViewError(volume->Info()) : std::string();
    // A view read with another sector size blocks repairs here and undo further down, while
    // browsing and analysing stay available; the bar below shows the reason.
    for (ui::Button* button : actionButtons) SetEnabledIfChanged(button, idle && viewError.empty());
    SetVisibleIfChanged(actionRow, !list.empty());
    if (!viewError.empty()) blockedBar->SetMessage(ui::UiText(viewError));
    SetVisibleIfChanged(blockedBar, !viewError.empty());

    std::wstring help;
    bool touchesHidden = false;
    for (const RepairAction action : list) {
        if (!help.empty()) help += L"\n";
        help += app::TrFormat("repair.action.help", {app::Tr(engine::repair::ActionKey(action)),
                                                    app::Tr(engine::repair::ActionDescriptionKey(action))});
        touchesHidden = touchesHidden || SetsHiddenSectors(action);
    }
    actionHelp->SetText(ui::UiText(help));
    SetVisibleIfChanged(actionHelp, !help.empty());

    bool applies = demo;
    // Setting the hidden sectors needs a known partition start, so outside the demo the volume
    // must be a slice that begins beyond offset 0 of its parent, and that parent must not be a
    // mounted volume.
    if (volume) {
        const auto& info = volume->Info();
        applies = applies || (info.kind == SourceKind::Slice &&
                              info.parentKind != static_cast<std::uint32_t>(SourceKind::Volume) &&
                              info.parentKind <= 4 && info.absoluteOffset != 0);
    }
    // The start is counted in the volume's own sectors: byte 1048576 is sector 2048 with 512-byte
    // sectors and sector 256 with 4096-byte ones. The same number is compared with the copies and
    // shown in the option's label.
    const std::uint64_t startSector = volume ? volume->Info().absoluteOffset / SectorSizeOf(*volume) : 0;
    SetVisibleIfChanged(hiddenOption, applies && touchesHidden && HiddenSectorsMatter(analysis, list, startSector));
    if (applies && volume) {
        const std::wstring label = app::TrFormat("repair.option.hidden", {app::FormatCount(startSector)});
        // The label is assigned directly, so the layout has to be requested by hand, and just when
        // the text differs. The test for a key catches the first refresh, when the label still
        // holds the one given in BuildSummary.
        if (hiddenOption->label.literal != label || !hiddenOption->label.key.empty()) {
            hiddenOption->label = ui::UiText(label);
            hiddenOption->RequestLayout();
        }
    }
    SetEnabledIfChanged(hiddenOption, idle);
    SetEnabledIfChanged(browseButton, idle && volume != nullptr);
    SetEnabledIfChanged(undoButton, idle && volume != nullptr && viewError.empty());
}

void RepairPage::RefreshCompare() {
    const bool show = analysisShown && !analysis.rows.empty();
    SetVisibleIfChanged(compareSection, show);
    if (!show) return;
    std::vector<ui::CompareRow> rows;
    rows.reserve(analysis.rows.size());
    std::uint64_t differing = 0;
    const auto value = [](const std::wstring& text, std::uint8_t kind, std::uint64_t number) -> std::wstring {
        // A copy without a value shows a dash, even for the numeric kinds, where the number would
        // otherwise read as a real 0. Counts and byte sizes are formatted from the number so that
        // they follow the user's language; other kinds use the engine's text.
        if (text.empty()) return L"\u2014";
        if (kind == engine::repair::kValueCount) return app::FormatCount(number);
        if (kind == engine::repair::kValueByteSize) return ui::FormatBytes(number);
        return text;
    };
    for (const auto& row : analysis.rows) {
        rows.push_back({FieldLabel(row), value(row.primary, row.valueKind, row.primaryValue),
                        value(row.backup, row.valueKind, row.backupValue), row.differs != 0});
        if (row.differs != 0) ++differing;
    }
    // The selection is read before the rows are replaced and put back by index afterwards,
    // provided the new analysis still has that row.
    const int selected = compareTable->Selected();
    compareTable->SetRows(std::move(rows));
    if (selected >= 0 && static_cast<std::size_t>(selected) < analysis.rows.size()) {
        compareTable->SetSelected(selected);
        compareTable->Invalidate();
    }
    if (differing == 0) {
        compareSummary->SetText(ui::UiText("repair.compare.same"));
    } else {
        compareSummary->SetText(ui::UiText(app::TrFormat(differing == 1 ? "repair.compare.differ_one"
                                                                        : "repair.compare.differ",
                                                         {app::FormatCount(differing)})));
    }
}

// Shows the raw bytes of one copy against the other, in expert view and when at least one copy was
// read. A wish for the backup falls back to the primary when there are no backup bytes, and the
// switch is disabled then.
void RepairPage::RefreshHex() {
    const bool show = expertView && analysisShown && (!analysis.primaryBytes.empty() || !analysis.backupBytes.empty());
    SetVisibleIfChanged(hexSection, show);
    if (!show) return;
    const bool haveBackup = !analysis.backupBytes.empty();
    const bool showBackup = hexSide == 1 && haveBackup;
    hexSwitch->SetSelected(showBackup ? 1 : 0);
    SetEnabledIfChanged(hexSwitch, haveBackup);
    // The sources are replaced only when their bytes changed, so the view keeps its place.
    bool replaced = false;
    if (primaryCopy_ != analysis.primaryBytes) {
        primaryCopy_ = analysis.primaryBytes;
        replaced = true;
    }
    if (backupCopy_ != analysis.backupBytes) {
        backupCopy_ = analysis.backupBytes;
        replaced = true;
    }
    if (replaced) {
        // The view lets go of both sources before the assignments below destroy them. `shownHex_`
        // is cleared too, because a new source could be allocated at the old address and would
        // then pass for the one already set.
        hexView->SetSource(nullptr);
        hexView->SetCompareSource(nullptr);
        shownHex_ = nullptr;
        primaryBytes_ = std::make_unique<ui::MemoryHexSource>(primaryCopy_);
        backupBytes_ = std::make_unique<ui::MemoryHexSource>(backupCopy_);
    }
    ui::MemoryHexSource* shownSource = showBackup ? backupBytes_.get() : primaryBytes_.get();
    ui::MemoryHexSource* other = showBackup ? primaryBytes_.get() : backupBytes_.get();
    if (shownHex_ != shownSource) {
        hexView->SetSource(shownSource);
        shownHex_ = shownSource;
    }
    // A copy that is missing has an empty source, and the view is given none in its place.
    hexView->SetCompareSource(other->Size() != 0 ? other : nullptr);
    const std::uint64_t base = showBackup ? analysis.backupOffset : analysis.primaryOffset;
    // Row offsets count from the start of a copy, so the same highlights serve both sides; this
    // base makes the view show where the copy lies in the volume.
    hexView->SetBaseOffset(base);
    static constexpr ColorId kCycle[] = {ColorId::Chart1, ColorId::Chart2, ColorId::Chart3,
                                         ColorId::Chart6, ColorId::Chart8, ColorId::Chart4};
    std::vector<ui::HexHighlight> highlights;
    // Counts the highlighted fields only, so neighbouring ones take different colours, and
    // differing fields advance it too, which keeps the others' colours stable. The seventh field
    // has k = 6 and 6 % 6 = 0, so it starts again at the first colour. The divisor must match the
    // length of kCycle.
    std::size_t k = 0;
    for (const auto& row : analysis.rows) {
        if (row.length == 0) continue;
        // The table marks fields whose meaning differs; the hex view marks bytes, so a field whose
        // bytes are equal in both copies takes its ordinary colour here.
        const bool bytesDiffer = FieldBytesDiffer(analysis.primaryBytes, analysis.backupBytes, row);
        highlights.push_back({row.offset, row.length, bytesDiffer ? ColorId::Chart5 : kCycle[k % 6], FieldLabel(row)});
        ++k;
    }
    hexView->SetHighlights(std::move(highlights));
    hexView->Reload();
    hexView->Invalidate();
    const std::uint64_t s = analysis.sectorSize == 0 ? 512 : analysis.sectorSize;
    placeLabel->SetText(ui::UiText(
        app::TrFormat("repair.hex.place", {app::FormatCount(base / s), ui::FormatOffset(base, true, 0)})));
}

// Repeats the conditions that RefreshActions applies to the buttons, so a click that comes late
// cannot start a write in the wrong state, and the action must still be among those the current
// analysis offers.
void RepairPage::StartAction(RepairAction action) {
    if (!volume || op != RepairOp::Idle || !analysisShown || analysisBeforeWrite ||
        !ReinterpretedViewError(volume->Info()).empty()) {
        return;
    }
    if (std::find(analysis.actions.begin(), analysis.actions.end(), action) == analysis.actions.end()) return;
    if (demo) {
        ShowToast(app::Tr("repair.demo.no_write"), static_cast<int>(ToastKind::Info));
        return;
    }
    op = RepairOp::Preparing;
    RefreshHeader();
    // Read here because the worker may not touch widgets; the analysis is copied into the task for
    // the same reason, as the page's own may change.
    const bool hidden = hiddenOption->State() == ui::CheckState::Checked;
    std::weak_ptr<int> weak = alive;
    PostWork([this, weak, device = volume, copy = analysis, action, hidden] {
        RepairPrepareResult result = PrepareRepairWork(*device, copy, action, hidden);
        PostIfAlive(weak, [this, device, result = std::move(result)]() mutable {
            OnPrepared(std::move(result), false, device);
        });
    });
}

// The common end of preparing a repair and an undo. A prepared write goes on to the confirmation
// just when its device is still the page's volume and there is a host to ask through; otherwise
// the write is dropped and an error or a notice, if there is one, is shown.
void RepairPage::OnPrepared(RepairPrepareResult result, bool undo, const std::shared_ptr<BlockDevice>& device) {
    op = RepairOp::Idle;
    ui::WidgetHost* h = Host();
    if (result.write && device && device == volume && h != nullptr) {
        // The same immutable object is shown to the user and later committed, so what is written
        // is exactly what was confirmed.
        inFlight = std::make_shared<const PreparedWrite>(std::move(*result.write));
        op = RepairOp::Confirming;
        RefreshHeader();
        std::weak_ptr<int> weak = alive;
        auto done = [this, weak, write = inFlight, device, undo](std::optional<WriteConfirmation> confirmation) {
            if (weak.lock()) Commit(write, device, undo, confirmation);
        };
        // A confirmation supplied by the services replaces the dialog. Either one answers through
        // `done`, with an empty value when the user declines.
        if (services.confirmWrite) {
            services.confirmWrite(*h, inFlight, std::move(done));
        } else {
            ConfirmWithDialog(*h, inFlight, device, std::move(done));
        }
        return;
    }
    if (!result.error.empty()) {
        ShowToast(app::TrFormat("repair.write.prepare_failed", {app::Tr(result.error)}),
                  static_cast<int>(ToastKind::Error));
    } else if (!result.notice.empty()) {
        ShowToast(app::Tr(result.notice), static_cast<int>(ToastKind::Info));
    }
    // A source chosen during the preparation can be taken now that `op` is Idle. It makes a new
    // analysis of the old volume pointless, so this comes before that step.
    if (sourcePending) {
        ApplySource(app::SourceHub::Get().source);
        return;
    }
    // The sectors changed under the analysis: the user sees them as they are now and chooses again.
    if (result.error == engine::repair::keys::kErrChanged) Analyse();
    RefreshHeader();
}

// Runs on the UI thread when the confirmation is answered. It marks the page and the guard as
// busy, copies what the worker needs, and posts a task that writes, opens the volume afresh and
// reports to OnCommitted.
void RepairPage::Commit(const std::shared_ptr<const PreparedWrite>& write, const std::shared_ptr<BlockDevice>& device,
                        bool undo, std::optional<WriteConfirmation> confirmation) {
    // A declined confirmation and a volume replaced in the meantime end alike: nothing is written,
    // the page goes back to Idle and a waiting source gets its turn.
    if (!confirmation || !device || device != volume) {
        inFlight.reset();
        op = RepairOp::Idle;
        ShowToast(app::Tr("repair.write.cancelled"), static_cast<int>(ToastKind::Info));
        TakeWaitingSourceOrRefresh();
        return;
    }
    if (!write) {
        op = RepairOp::Idle;
        RefreshHeader();
        return;
    }
    op = RepairOp::Committing;
    // Set before the task is posted, so a shut-down that begins while the task is still queued
    // already waits for it.
    commitGuard->SetBusy();
    RefreshHeader();
    // Decides what the page gets back. A partition chosen from a disk returns the whole disk, so
    // the partition list is read again; a slice that was itself the source has to be cut anew from
    // the reopened parent.
    const bool throughDisk = sourceClass == SourceClass::Disk && disk != nullptr;
    const engine::io::SourceInfo info = device->Info();
    const std::uint64_t size = device->Size();
    std::weak_ptr<int> weak = alive;
    // The task owns the busy scope: run or dropped unrun by a stopped pool, busy is cleared and
    // shut-down ends. A dropped task reports a failed commit, so the page leaves Committing.
    auto report = std::make_shared<std::function<void(RepairCommitOutcome)>>([this, weak](RepairCommitOutcome outcome) {
        PostIfAlive(weak, [this, outcome = std::move(outcome)]() mutable { OnCommitted(std::move(outcome)); });
    });
    // Reports from its destructor, which runs when the last holder lets go, so a task destroyed
    // unrun still answers. `ran` = false tells OnCommitted to leave the page's analysis as it is,
    // and `delivered` prevents a second report after a normal end.
    struct DroppedReport {
        std::shared_ptr<std::function<void(RepairCommitOutcome)>> report;
        bool undo = false;
        bool delivered = false;
        ~DroppedReport() {
            if (delivered || !report) return;
            RepairCommitOutcome outcome;
            outcome.result = {engine::ErrorCode::internal, 0};
            outcome.undo = undo;
            outcome.ran = false;
            (*report)(std::move(outcome));
        }
    };
    auto dropped = std::make_shared<DroppedReport>();
    dropped->report = report;
    dropped->undo = undo;
    // The services, the volume's description and its size are copied in, so the task does not read
    // the page. It reaches the page just through the report, which checks the weak token first.
    PostWork([busy = CommitBusyScope(commitGuard), dropped, device, write, undo, confirmation = *confirmation,
              commit = services.commit, reopen = services.reopen, throughDisk, info, size] {
        RepairCommitOutcome outcome;
        outcome.undo = undo;
        outcome.result = commit ? commit(*device, *write, confirmation)
                                : engine::safety::WriteGate::Commit(*device, *write, confirmation);
        // Released right after the write, so shut-down waits for the sectors to be written but not
        // for the log line or the reopening.
        busy.Release();
        // From here on the volume holds what the gate reported: nothing that follows may throw
        // that report away and leave the page saying the repair was not written.
        try {
            app::Log(app::LogLevel::Info,
                     core::FormatText(L"repair: commit {0} -> {1}",
                                      {platform::Utf8ToWide(write->purpose),
                                       platform::Utf8ToWide(engine::ErrorKey(outcome.result.code))}));
        } catch (...) {
            // A line the log could not take costs the line, not the reopening.
        }
        // The written volume is read through a device opened afresh, never the one written.
        try {
            // Only the disk or image file the volume was read from is the written one.
            outcome.reopened = partitions::KeepOnlyWrittenSource(info, reopen ? reopen(info) : ReopenParent(info),
                                                                 *write, outcome.result);
            // A slice that started at byte 1048576 of its parent is cut again at that offset with
            // the size noted before the write, and keeps its display name.
            if (!throughDisk && outcome.reopened.device && info.kind == SourceKind::Slice) {
                const std::uint64_t parentOffset = info.absoluteOffset;
                outcome.reopened.device =
                    engine::io::MakeSlice(outcome.reopened.device, parentOffset, size, info.displayName);
            }
        } catch (const std::bad_alloc&) {
            // An exception here becomes an open result without a device. The commit's own result
            // stays untouched, so OnCommitted can still say whether the write succeeded.
            outcome.reopened = {nullptr, {engine::ErrorCode::too_large, 0}};
        } catch (...) {
            outcome.reopened = {nullptr, {engine::ErrorCode::internal, 0}};
        }
        // Set before the report is sent, so the destructor stays silent from here on.
        dropped->delivered = true;
        (*dropped->report)(std::move(outcome));
    });
}

// Tells three endings apart: the task did not run, the volume was written and opened again, or it
// was written and could not be opened. The first keeps the page as it is, the second loads the
// fresh device, the third marks what is shown as out of date.
void RepairPage::OnCommitted(RepairCommitOutcome outcome) {
    op = RepairOp::Idle;
    inFlight.reset();
    const std::wstring failure =
        outcome.result.ok() ? std::wstring()
                            : app::TrFormat(outcome.undo ? "repair.undo.failed" : "repair.write.failed",
                                            {app::Tr(engine::safety::SafetyResultKey(outcome.result))});
    // The third ending is left out because it has a message of its own further down, and two
    // messages would compete.
    if (!outcome.ran || outcome.reopened.device) {
        if (!outcome.result.ok()) {
            ShowToast(failure, static_cast<int>(ToastKind::Error));
        } else {
            ShowToast(app::Tr(outcome.undo ? "repair.undo.done" : "repair.write.done"),
                      static_cast<int>(ToastKind::Success));
        }
    }
    if (!outcome.ran) {
        // Nothing reached the disk: the page keeps what it shows.
        RefreshHeader();
        return;
    }
    if (outcome.reopened.device) {
        // The written volume replaces a source chosen while the write ran.
        sourcePending = false;
        app::SourceHub::Get().SetSource(outcome.reopened.device);
        // If the page is shown, announcing the device has already applied it through OnHubChanged.
        // If it is hidden, the hub call just marked a waiting source, so it is applied here, which
        // also clears the mark.
        if (source != outcome.reopened.device) ApplySource(outcome.reopened.device);
        return;
    }
    // The volume was written but cannot be read back (its disk is gone, or another disk now sits at
    // its place): one message says what was written and that it could not be analysed again, and
    // the page keeps its source and what it showed, marked as from before the write, until the
    // source is chosen again. A source chosen while the write ran is taken: the written volume
    // cannot be shown in its place.
    const std::wstring written = outcome.result.ok() ? app::Tr(outcome.undo ? "repair.undo.done" : "repair.write.written")
                                                     : failure;
    ShowToast(app::TrFormat("repair.write.not_reopened",
                            {written, app::Tr(partitions::ReopenFailureKey(outcome.reopened.result))}),
              static_cast<int>(outcome.result.ok() ? ToastKind::Warning : ToastKind::Error));
    // Set before the next call on purpose: a waiting source clears it in ApplySource, while
    // without one the refresh shows the stale bar and turns off analysing, repairing, undo and
    // browsing.
    analysisBeforeWrite = true;
    TakeWaitingSourceOrRefresh();
}

// Used where a write has ended without a device to show. ApplySource refreshes the page on its own
// paths, so one of the two branches is enough.
void RepairPage::TakeWaitingSourceOrRefresh() {
    if (sourcePending) {
        ApplySource(app::SourceHub::Get().source);
    } else {
        RefreshHeader();
    }
}

// An undo passes two questions: which backup to go back to, then the usual write confirmation. It
// needs no finished analysis, just a volume, so it also works when nothing was recognised. The
// backups are listed on a worker, with `op` at Preparing to keep other actions out.
void RepairPage::StartUndo() {
    if (!volume || op != RepairOp::Idle || demo || analysisBeforeWrite || !ReinterpretedViewError(volume->Info()).empty()) {
        return;
    }
    op = RepairOp::Preparing;
    RefreshHeader();
    std::weak_ptr<int> weak = alive;
    PostWork([this, weak, info = volume->Info()] {
        auto backups = BackupsOfVolume(info);
        PostIfAlive(weak, [this, backups = std::move(backups)]() mutable { OnBackupsListed(std::move(backups)); });
    });
}

// BackupsOfVolume returns the newest first, so the front one is offered. The host is tested here
// because ShowUndoQuestion uses it without asking.
void RepairPage::OnBackupsListed(std::vector<engine::safety::BackupInfo> backups) {
    op = RepairOp::Idle;
    RefreshHeader();
    if (!volume || Host() == nullptr) return;
    if (backups.empty()) {
        ShowToast(app::Tr("repair.undo.none"), static_cast<int>(ToastKind::Info));
        return;
    }
    ShowUndoQuestion(backups.front());
}

void RepairPage::ShowUndoQuestion(const engine::safety::BackupInfo& backup) {
    ui::DialogSpec spec = UndoQuestionSpec(backup, "repair.undo.title", "repair.undo.message");
    std::weak_ptr<int> weak = alive;
    // Button 0 is the one that goes ahead; any other answer ends the undo with nothing changed.
    // The volume and the backup's path are captured now, so the answer applies to what the
    // question was about.
    Host()->ShowDialog(spec, [this, weak, device = volume, path = backup.path](const ui::DialogResult& result) {
        if (!weak.lock() || result.button != 0) return;
        // The page is Idle while the question is open, so another operation may have begun or the
        // source may have changed. Going on then could prepare one volume's backup against
        // another.
        if (op != RepairOp::Idle || volume != device) return;
        op = RepairOp::Preparing;
        RefreshHeader();
        PostWork([this, weak, device, path] {
            RepairPrepareResult prepared = PrepareUndoWork(*device, path);
            PostIfAlive(weak, [this, device, prepared = std::move(prepared)]() mutable {
                OnPrepared(std::move(prepared), true, device);
            });
        });
    });
}

}  // namespace velmora::pages::repair
