// The files page's result list, filter and selection, its notices about unreadable volumes, and
// its progress area.
#include <algorithm>
#include <cmath>
#include <utility>

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "engine/fs/fs_kind.h"
#include "engine/io/slice_device.h"
#include "pages/files/file_texts.h"
#include "pages/files/files_page.h"
#include "platform/system.h"
#include "platform/unicode/utf.h"
#include "shell/source_hub.h"
#include "ui/builders.h"
#include "ui/formatters.h"
#include "ui/widgets/label.h"

namespace velmora::pages::files {

using ui::TextStyle;

namespace {

constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
// 28 December 2026, 22:58: a date whose digits are about as wide as any.
constexpr std::uint64_t kSampleTime = 134429722800000000ull;

// The name column's least room, whatever its rows: a name like "IMG_0005.JPG" two folders deep
// (indent, expander, check box and icon take 126 DIPs of it).
constexpr float kNameMinimum = 240;
// The names' claim is measured on the list's first rows (what the user sees first and opens
// first; a million rows are not measured) and ends at a width past which a name may be cut.
constexpr std::size_t kNameRowsMeasured = 256;
constexpr float kNameMostRoom = 420;
// The state column's narrowest (or its header's width): a pill's dot and an ellipsis.
constexpr float kStateFloor = 64;

const char* const kStateKeys[] = {
    "files.state.encrypted", "files.state.name_only", "files.state.corrupt",   "files.state.unfinalised",
    "files.state.approx_end", "files.state.reassembled", "files.state.bad_sectors", "files.state.protected",
    "files.state.carved",    "files.state.recoverable", "files.state.partial",  "files.state.overwritten",
    "files.state.unknown",   "files.state.incomplete", "files.state.may_be_short", "files.state.may_be_cut",
};

float OneLineWidth(const std::wstring& text) {
    ui::TextSpec spec;
    spec.style = TextStyle::Caption;
    spec.valign = 1;
    return ui::MeasureText(text, spec, ui::kUnbounded).width;
}

bool IsTrimmed(wchar_t c) { return c == L'\t' || c == L'\n' || c == L'\r' || c == L' ' || c == 0xFEFF; }

std::vector<ScanVolume> FailedVolumes(const FileScan& scan) {
    std::vector<ScanVolume> failed;
    for (const ScanVolume& v : scan.Volumes()) {
        if (!v.reservedPartition && v.fsKind == 0) failed.push_back(v);
    }
    return failed;
}

}  // namespace

engine::index::FileFilter MakeFileFilter(const ui::FilterState& state, std::uint64_t now) {
    engine::index::FileFilter f;
    std::size_t begin = 0;
    std::size_t end = state.search.size();
    while (begin < end && IsTrimmed(state.search[begin])) ++begin;
    while (end > begin && IsTrimmed(state.search[end - 1])) --end;
    f.pattern = state.search.substr(begin, end - begin);
    if (!f.pattern.empty() && f.pattern[0] == L'.' && f.pattern.find_first_of(L"*?") == std::wstring::npos) {
        f.pattern.insert(f.pattern.begin(), L'*');
    }
    f.deletedOnly = state.deletedOnly ? 1 : 0;
    f.filesOnly = 1;
    switch (state.sizeBucket) {
        case 1: f.minimumSize = 0; f.maximumSize = 0xFFFFF; break;
        case 2: f.minimumSize = 0x100000; f.maximumSize = 0x63FFFFF; break;
        case 3: f.minimumSize = 0x6400000; f.maximumSize = 0x3FFFFFFF; break;
        case 4: f.minimumSize = 0x40000000; f.maximumSize = kAllOnes; break;
        default: break;
    }
    std::uint64_t span = 0;
    switch (state.dateBucket) {
        case 1: span = 86400; break;
        case 2: span = 604800; break;
        case 3: span = 2592000; break;
        case 4:
        case 5: span = 31536000; break;
        default: break;
    }
    if (span != 0) {
        const std::uint64_t ticks = span * 10000000ull;
        const auto cut = static_cast<std::int64_t>(ticks < now ? now - ticks : 1);
        if (state.dateBucket == 5) {
            f.timeFrom = 1;
            f.timeTo = cut;
        } else {
            f.timeFrom = cut;
        }
    }
    return f;
}

std::wstring VolumeName(const ScanVolume& volume) {
    const std::wstring fs = volume.tableKind != 0 ? platform::Utf8ToWide(engine::io::FsKindName(volume.tableKind))
                                                  : app::Tr("files.volume.raw");
    if (volume.number != 0) return app::TrFormat("files.volume.name", {std::to_wstring(volume.number), fs});
    return app::TrFormat("files.volume.whole", {fs});
}

void FilesPage::InstallScan(std::shared_ptr<engine::index::FileIndex> newIndex, std::shared_ptr<FileScan> newScan) {
    if (previewCancel) previewCancel->Cancel();
    if (parts.dropPreview) parts.dropPreview(*this);
    selectedEntry = kNoEntry;
    previewNote.clear();
    // A pause is held for the scan it paused only.
    if (!account.HoldsPause(newScan)) account.LetPauseGo();
    index = std::move(newIndex);
    scan = std::move(newScan);
    scanFinishedOnce = false;
    // Whether a scan is kept is told anew for each scan.
    sessionUnsaved = false;
    sessionSaveError.clear();
    tree.SetIndex(index);
    if (index) {
        const engine::index::FileFilter f = MakeFileFilter(filterBar->State(), NowFileTime());
        tree.SetFilter(f);
    }
    list->SetSource(&treeAdapter);
    listedChangeCount = index ? index->ChangeCount() : 0;
    nextListRefresh = 0;
    UpdateSelectionSummary();
    UpdateDetailLine();
}

void FilesPage::RefreshList(bool force) {
    if (!index) return;
    const std::uint64_t changes = index->ChangeCount();
    const std::uint64_t t0 = platform::TickCount64();
    if (!force && (changes == listedChangeCount || t0 < nextListRefresh)) return;
    const bool hadRows = list->Model().RowCount() > 0;
    tree.Sync();
    list->Refresh();
    SetupColumns();  // the new rows' names
    listedChangeCount = changes;
    const std::uint64_t took = platform::TickCount64() - t0;
    // A slow rebuild spaces the next ones out, so a huge catalogue never starves the UI thread.
    nextListRefresh = platform::TickCount64() + std::max<std::uint64_t>(500, 4 * took);
    UpdateSelectionSummary();
    if (hadRows != (list->Model().RowCount() > 0) || HasEntries() != viewRow->visible) UpdateToolbar();
}

void FilesPage::SetupColumns() {
    const int m = tree.Filtered() ? 2 : static_cast<int>(tree.GetView());
    const float modifiedWidth = std::clamp(
        std::ceil(std::max(OneLineWidth(app::FormatFileTime(kSampleTime)), OneLineWidth(app::Tr("files.col.modified")))) + 28,
        112.0f, 180.0f);
    // Sizes take the room of the widest text a size can give (four digits and a unit) or of their
    // header, whichever is wider, and no more.
    float widestSize = OneLineWidth(app::Tr("files.col.size"));
    for (unsigned unit = 0; unit < 5; ++unit) {
        widestSize = std::max(widestSize, OneLineWidth(app::FormatSize(std::uint64_t{1000} << (10 * unit))));
    }
    const float sizeWidth = std::max(std::ceil(widestSize) + 24, 56.0f);
    float widest = 0;
    for (const char* key : kStateKeys) widest = std::max(widest, OneLineWidth(app::Tr(key)) + 32);
    widest = std::max(widest, OneLineWidth(app::Tr("files.col.state")));
    const RowsNeed rows = MeasureRows();
    // A state the rows show is never cut for want of the column's usual width; states no row shows
    // are what a narrow window cuts first.
    const float stateWidth =
        std::max(std::clamp(std::ceil(widest) + 28, 112.0f, m == 1 ? 224.0f : 188.0f), rows.state);
    // The name comes first: the state column gives its room down to its floor (its pills are then
    // cut and say themselves in the tooltip) before a name is cut. Not so for a group's label (the
    // files found by signature, a type): the program's own words stay readable cut short, a state
    // cut to its dot says nothing. Where a label claims more than any name, the states the rows
    // show keep their room and the label gives way first. Sizes and dates keep their measured width.
    const float stateFloor = std::max(kStateFloor, std::ceil(OneLineWidth(app::Tr("files.col.state"))) + 28);
    const float stateMinimum =
        std::min(rows.label > rows.name ? std::max(stateFloor, rows.state) : stateFloor, stateWidth);
    const float nameMinimum = std::max(rows.name, rows.label);
    // What the rows need whole; the split gives the list that much of the preview's room.
    listWant_ = nameMinimum + sizeWidth + (m != 1 ? modifiedWidth : 0) + rows.state + ui::TreeList::kRightGutter;

    std::vector<ui::TreeColumn> columns;
    std::vector<std::uint64_t> kinds;
    columns.push_back({ui::UiText("files.col.name"), 1.0f, true, nameMinimum, 0, 0, false});
    kinds.push_back(IndexTreeSource::kName);
    columns.push_back({ui::UiText("files.col.size"), sizeWidth, false, sizeWidth, 2, 0, false});
    kinds.push_back(IndexTreeSource::kSize);
    if (m != 1) {
        columns.push_back({ui::UiText("files.col.modified"), modifiedWidth, false, modifiedWidth, 0, 0, false});
        kinds.push_back(IndexTreeSource::kModified);
    }
    columns.push_back({ui::UiText("files.col.state"), stateWidth, false, stateMinimum, 0, 1, false});
    kinds.push_back(IndexTreeSource::kState);
    const std::array<float, 5> widths{sizeWidth, modifiedWidth, stateWidth, stateMinimum, nameMinimum};
    if (kinds == tree.Columns() && list->ColumnWidths().size() == columns.size() && columnsSet_ &&
        lastColumnWidths_ == widths) {
        return;
    }
    columnsSet_ = true;
    lastColumnWidths_ = widths;
    RequestLayout();
    tree.SetColumns(kinds);
    list->SetColumns(std::move(columns));
}

FilesPage::RowsNeed FilesPage::MeasureRows() const {
    float name = kNameMinimum;
    float label = 0;
    float pill = OneLineWidth(app::Tr("files.col.state"));
    const std::int64_t rows = std::min<std::int64_t>(list->Model().RowCount(), kNameRowsMeasured);
    for (std::int64_t row = 0; row < rows; ++row) {
        const std::uint64_t node = list->Model().Rows()[static_cast<std::size_t>(row)].node;
        const bool entry = node >= 1 && node <= 0x100000000ull;
        float& need = entry ? name : label;
        need = std::max(need, list->FirstColumnNeed(row));
        if (!index || !entry) continue;
        const FileState state = FileStateText(index->Entry(static_cast<std::uint32_t>(node - 1)));
        if (state.shown) pill = std::max(pill, ui::MeasureBadge(app::Tr(state.key)).width);
    }
    // A cell keeps 12 DIPs clear on either side.
    return RowsNeed{std::min(std::ceil(name), kNameMostRoom), std::min(std::ceil(label), kNameMostRoom),
                    std::ceil(pill) + 24};
}

void FilesPage::FollowListSelection() {
    const std::uint64_t node = list->Model().SelectedRow() < 0 ? 0 : list->Model().SelectedNode();
    SelectEntry(node >= 1 && node <= 0x100000000ull ? static_cast<std::uint32_t>(node - 1) : kNoEntry);
}

void FilesPage::SetViewMode(int view) {
    tree.SetView(view == 1 ? IndexTreeSource::View::Type : IndexTreeSource::View::Path);
    tree.Sync();
    list->Refresh();
    SetupColumns();  // after the rows: the names of the view's rows
    // The other view may not show the selected entry: the detail line and preview follow the list.
    FollowListSelection();
    list->SetEmptyText(ui::UiText(tree.Filtered() ? "files.list.empty_filter"
                                  : view == 1    ? "files.list.empty_type"
                                                 : "files.list.empty_path"));
    UpdateSelectionSummary();
}

void FilesPage::ApplyFilter(const ui::FilterState& value) {
    tree.SetFilter(MakeFileFilter(value, NowFileTime()));
    list->Refresh();
    SetupColumns();  // after the rows: the names of the filtered rows
    FollowListSelection();
    list->SetEmptyText(ui::UiText(tree.Filtered() ? "files.list.empty_filter"
                                  : tree.GetView() == IndexTreeSource::View::Type ? "files.list.empty_type"
                                                                                  : "files.list.empty_path"));
    if (viewSwitch->enabled == tree.Filtered()) viewSwitch->SetEnabled(!tree.Filtered());
    UpdateSelectionSummary();
}

void FilesPage::SelectEntry(std::uint32_t entry) {
    if (entry == selectedEntry) return;
    // The preview's least width follows whether anything is selected (Arrange).
    if ((entry == kNoEntry) != (selectedEntry == kNoEntry)) RequestLayout();
    selectedEntry = entry;
    previewNote.clear();
    UpdateDetailLine();
    if (parts.selectEntry) parts.selectEntry(*this, entry);
}

void FilesPage::UpdateDetailLine() {
    std::wstring text;
    if (index && selectedEntry != kNoEntry) {
        const engine::index::EntryInfo entry = index->Entry(selectedEntry);
        if (entry.Exists()) {
            text = index->PathOf(selectedEntry);
            const std::wstring separator = L"  \u00B7  ";
            for (const std::wstring& hint : FileHintText(*index, entry)) text += separator + hint;
            if (!previewNote.empty()) text += separator + previewNote;
        }
    }
    detailLine->SetText(ui::UiText(text));
}

void FilesPage::UpdateSelectionSummary() {
    if (tree.CheckedEntryCount() != 0) {
        const std::uint64_t files = tree.CheckedFileCount();
        const std::wstring bytes = app::FormatSize(tree.CheckedByteCount());
        selectionSummary->SetText(ui::UiText(files == 1 ? app::TrFormat("files.selected.one", {bytes})
                                                        : app::TrFormat("files.selected", {app::FormatCount(files), bytes})));
    } else {
        selectionSummary->SetText(ui::UiText("files.selected.none"));
    }
    const ui::TreeTotals totals = list->Model().Source() != nullptr ? list->Model().RootTotals() : ui::TreeTotals{};
    const ui::CheckState boxState = totals.checked == 0                 ? ui::CheckState::Unchecked
                                    : totals.checked < totals.checkable ? ui::CheckState::Partial
                                                                        : ui::CheckState::Checked;
    selectAllBox->SetState(boxState);
    if (selectAllBox->enabled != (totals.checkable != 0)) selectAllBox->SetEnabled(totals.checkable != 0);
    const bool recoverable = tree.CheckedEntryCount() != 0 && !IsBusy() && !demo && !RecoveryUnderWay();
    if (recoverButton->enabled != recoverable) recoverButton->SetEnabled(recoverable);
}

void FilesPage::SelectAll(bool checked) {
    if (list->Model().Source() == nullptr) return;
    list->CheckAll(checked);
    UpdateSelectionSummary();
}

void FilesPage::ShowNoFileSystemNotice() {
    if (!scan) return;
    std::uint64_t counted = 0;
    for (const ScanVolume& v : scan->Volumes()) counted += v.reservedPartition ? 0 : 1;
    const std::vector<ScanVolume> failed = FailedVolumes(*scan);
    if (failed.empty()) {
        if (noticeRow->visible) noticeRow->SetVisible(false);
        return;
    }
    std::wstring names;
    for (std::size_t i = 0; i < failed.size() && i < 4; ++i) names += (i > 0 ? L", " : L"") + VolumeName(failed[i]);
    if (failed.size() > 4) names += L", \u2026";
    const bool all = failed.size() == counted;
    noticeRow->Notice()->SetTitle(ui::UiText(all ? "files.nofs.title" : "files.nofs.some_title"));
    noticeRow->Notice()->SetMessage(ui::UiText(app::TrFormat(all ? "files.nofs.message" : "files.nofs.some_message", {names})));
    if (!noticeRow->visible) noticeRow->SetVisible(true);
    RequestLayout();
}

void FilesPage::RepairFailedVolume() {
    if (IsBusy() || demo || !scan) return;
    const std::vector<ScanVolume> failed = FailedVolumes(*scan);
    if (failed.empty()) return;
    const ScanVolume& first = failed.front();
    if (first.number != 0 && first.length != 0) {
        auto slice = engine::io::MakeSlice(scan->Device(), first.offset, first.length, VolumeName(first));
        if (slice) app::SourceHub::Get().SetSource(slice);
    }
    ui::RequestNavigate("repair");
}

void FilesPage::BuildProgress(ui::VStack* parent) {
    progressArea = ui::Add<ui::VStack>(parent);
    progressArea->SetSpacing(8);
    progressArea->visible = false;
    auto* row = ui::Add<ui::HStack>(progressArea);
    row->SetSpacing(12);
    progressRing = ui::Add<ui::ProgressRing>(row, 36.0f);
    auto* texts = ui::Add<ui::VStack>(row, ui::ChildLayout::Flex(1));
    texts->SetSpacing(2);
    progressText = ui::Add<ui::Label>(texts, ui::UiText(std::wstring()), TextStyle::BodyStrong, ui::ColorId::TextPrimary);
    progressDetail = ui::Add<ui::Label>(texts, ui::UiText(std::wstring()), TextStyle::Caption, ui::ColorId::TextSecondary);
    // The carving line carries five values: on a narrow page it takes a second line rather than
    // losing the time left.
    progressText->SetWrap();
    progressDetail->SetWrap();
    pauseButton = ui::Add<ui::Button>(row, ui::UiText("files.scan.pause"), ui::ButtonStyle::Secondary, ui::IconId::Pause);
    pauseButton->minWidth = 104;
    pauseButton->onClick = [this] { PauseScan(); };
    stopButton = ui::Add<ui::Button>(row, ui::UiText("common.stop"), ui::ButtonStyle::Secondary, ui::IconId::Stop);
    stopButton->minWidth = 104;
    stopButton->onClick = [this] { StopJob(); };
    progressBar = ui::Add<ui::ProgressBar>(progressArea);
}

void FilesPage::UpdateProgressTexts() {
    std::uint64_t elapsed = 0;
    if (demo) {
        elapsed = demoElapsedSeconds;
    } else if (jobStartTick != 0) {
        elapsed = (platform::TickCount64() - jobStartTick) / 1000;
    }
    auto percent = [](double f) { return f < 0 ? std::wstring() : ui::FormatPercent(f); };
    std::wstring main;
    std::wstring detail;
    double fraction = -1;
    if (state == PageState::Resuming) {
        main = app::Tr("files.progress.loading");
    } else if (state == PageState::Recovering) {
        fraction = recoverProgress.fraction;
        main = app::TrFormat("files.progress.recovering", {percent(fraction), app::FormatSize(recoverProgress.bytesWritten),
                                                           app::FormatSize(recoverProgress.totalBytes)});
        detail = app::TrFormat("files.progress.recovering_file",
                               {app::FormatCount(recoverProgress.filesDone), recoverProgress.currentFile});
    } else {
        fraction = progress.fraction;
        const std::wstring p = percent(fraction);
        if (cancel && cancel->IsCancelled()) {
            main = app::Tr(pauseRequested ? "files.progress.pausing" : "files.progress.stopping");
        } else if (state == PageState::Stopped) {
            main = app::TrFormat("files.progress.paused", {p});
        } else {
            switch (progress.phase) {
                case ScanPhase::Preparing: main = app::Tr("files.progress.preparing"); break;
                case ScanPhase::FileSystems:
                    main = app::TrFormat("files.progress.file_systems",
                                         {p, std::to_wstring(progress.volumeNumber), std::to_wstring(progress.volumeCount)});
                    break;
                case ScanPhase::KnownFiles: main = app::TrFormat("files.progress.known_files", {p}); break;
                case ScanPhase::Carving:
                    if (progress.bytesPerSecond > 0 && progress.bytesDone < progress.bytesTotal) {
                        const auto remaining = static_cast<std::uint64_t>(
                            static_cast<double>(progress.bytesTotal - progress.bytesDone) / progress.bytesPerSecond);
                        main = app::TrFormat("files.progress.carving",
                                             {p, app::FormatSize(progress.bytesDone), app::FormatSize(progress.bytesTotal),
                                              ui::FormatSpeed(progress.bytesPerSecond), ui::FormatDuration(remaining)});
                    } else {
                        main = app::TrFormat("files.progress.carving_short",
                                             {p, app::FormatSize(progress.bytesDone), app::FormatSize(progress.bytesTotal)});
                    }
                    break;
                case ScanPhase::Finishing: main = app::Tr("files.progress.finishing"); break;
            }
        }
        detail = app::TrFormat("files.progress.found", {app::FormatCount(progress.filesFound),
                                                        app::FormatCount(progress.badSectors), ui::FormatDuration(elapsed)});
    }
    progressText->SetText(ui::UiText(main));
    progressDetail->SetText(ui::UiText(detail));
    const bool stopped = state == PageState::Stopped;
    if (fraction < 0) {
        if (!stopped) {
            progressRing->indeterminate = true;
            progressBar->indeterminate = true;
            if (ui::WidgetHost* host = Host()) {
                host->StartAnimation(progressRing);
                host->StartAnimation(progressBar);
            }
        } else {
            // A paused scan does nothing: its indicators keep their last value and stand still,
            // also when they were spinning while it ran.
            progressRing->indeterminate = false;
            progressBar->indeterminate = false;
        }
    } else {
        progressRing->indeterminate = false;
        progressRing->SetValue(static_cast<float>(std::clamp(fraction, 0.0, 1.0)));
        progressBar->SetValue(static_cast<float>(fraction));
    }
    progressBar->tone = stopped ? ui::ProgressTone::Warning : ui::ProgressTone::Normal;
    progressRing->Invalidate();
    progressBar->Invalidate();
}

}  // namespace velmora::pages::files
