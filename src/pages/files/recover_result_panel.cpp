/*
 * Turns a recovery report into a verdict glyph, counters, a line for each kind of trouble and a
 * tree of the files behind it. Fill stores the report, detaches the tree, lets the source build
 * its groups and rows, then attaches the tree again, which from there on asks the source by node
 * id. An id holds the one-based group number in its upper 32 bits and the one-based row number in
 * its lower 32; a zero low half is the group itself, and 0 is the root. Texts are translated while
 * filling, so a language change fills the panel again from the stored report.
 */
#include "pages/files/recover_result_panel.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "core/path.h"
#include "ui/builders.h"
#include "ui/dialog_types.h"
#include "ui/events.h"
#include "ui/render_context.h"
#include "ui/widgets/button.h"
#include "ui/widgets/label.h"
#include "ui/widgets/stack.h"

namespace velmora::pages::files {
namespace {

using engine::ErrorCode;
using engine::recover::RecoverItem;
using engine::recover::RecoverStatus;

constexpr std::uint32_t kOwnDetailBit = 1u << 29;  // the write-safety layer's own details
constexpr float kGlyphSize = 40;
constexpr float kPanelButtonMinWidth = 96;

// The switches below test these bare numbers, so they depend on the numeric values of
// RecoverStatus. 0 gets no group, and 3 is the one outcome that carries a reason.
std::uint8_t Outcome(RecoverStatus status) { return static_cast<std::uint8_t>(status); }

// Failed first, then not whole, with unreadable sectors, perhaps short, skipped, stopped.
std::uint8_t RankOf(std::uint8_t outcome) {
    // The rank is part of the grouping key, so two outcomes with the same rank would end up in one
    // group. A new status needs a rank of its own.
    switch (outcome) {
        case 3: return 0;
        case 5: return 1;
        case 1: return 2;
        case 6: return 3;
        case 2: return 4;
        default: return 5;
    }
}

const char* ExplainKey(const ResultGroup& group) {
    switch (group.outcome) {
        case 1: return "files.result.explain.bad_sectors";
        case 2: return "files.result.explain.skipped";
        case 5: return "files.result.explain.partial";
        case 6: return "files.result.explain.may_be_short";
        case 4: return "files.result.explain.cancelled";
        default: break;
    }
    // Reached by outcome 3. Write errors and denied access share one explanation but still form
    // separate groups, because the grouping goes by the error code.
    switch (static_cast<ErrorCode>(group.reason)) {
        case ErrorCode::write_error:
        case ErrorCode::access_denied: return "files.result.explain.write_error";
        case ErrorCode::not_found: return "files.result.explain.not_found";
        case ErrorCode::out_of_space: return "files.result.explain.out_of_space";
        case ErrorCode::device_removed: return "files.result.explain.device_removed";
        case ErrorCode::target_on_source: return "files.result.explain.target_on_source";
        default: return "files.result.explain.failed";
    }
}

ui::ColorId GroupColor(std::uint8_t outcome) {
    if (outcome == 1 || outcome == 5 || outcome == 6) return ui::ColorId::Warning;
    if (outcome == 3) return ui::ColorId::Danger;
    return ui::ColorId::TextSecondary;
}

// A detail with the own-detail bit set is not a system error number and reads as 0, which shows no
// code: 5 stays 5, while 0x20000005 gives 0.
std::uint32_t SystemError(const RecoverItem& item) {
    return (item.result.detail & kOwnDetailBit) != 0 ? 0 : item.result.detail;
}

// Accepts a drive with a separator after the colon, two leading separators, or a single leading
// "/" where that is the preferred separator. "C:name" does not count, since it depends on the
// current folder of the drive.
bool IsAbsolutePath(std::wstring_view path) {
    if (path.size() >= 3 && path[1] == L':' && core::IsPathSeparator(path[2])) return true;
    if (path.size() >= 2 && core::IsPathSeparator(path[0]) && core::IsPathSeparator(path[1])) return true;
    return core::PreferredSeparator() == L'/' && !path.empty() && path[0] == L'/';
}

}  // namespace

// The map sorts by rank and then by error code, which gives the display order. With statuses 2, 3,
// 0, 3 and the same code on both failures, the result is a failed group holding items 1 and 3,
// then a skipped group holding item 0.
std::vector<ResultGroup> GroupByOutcome(const std::vector<RecoverItem>& items) {
    std::map<std::pair<std::uint8_t, std::uint8_t>, ResultGroup> keyed;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::uint8_t outcome = Outcome(items[i].status);
        // Outcome 0 is left out, so a run without trouble yields no groups and the panel hides
        // both the group lines and the tree.
        if (outcome == 0) continue;
        // Only failures are split by error code; for other outcomes the reason stays 0 so that
        // each forms a single group.
        const std::uint8_t reason = outcome == 3 ? static_cast<std::uint8_t>(items[i].result.code) : 0;
        ResultGroup& group = keyed[{RankOf(outcome), reason}];
        group.outcome = outcome;
        group.reason = reason;
        group.byteTotal += items[i].bytes;
        group.items.push_back(i);
    }
    std::vector<ResultGroup> groups;
    groups.reserve(keyed.size());
    for (auto& [key, group] : keyed) groups.push_back(std::move(group));
    return groups;
}

std::wstring ResultGroupTitle(const ResultGroup& group) {
    switch (group.outcome) {
        case 1: return app::Tr("files.result.group.bad_sectors");
        case 2: return app::Tr("files.result.group.skipped");
        case 5: return app::Tr("files.result.group.partial");
        case 6: return app::Tr("files.result.group.may_be_short");
        case 3:
            return app::TrFormat("files.result.group.failed",
                                 {app::Tr(engine::ErrorKey(static_cast<ErrorCode>(group.reason)))});
        default: return app::Tr("files.result.group.cancelled");
    }
}

// True for a path strictly below the folder; the folder itself is not inside. With "D:\Out\" the
// base becomes "D:\Out": "D:\Out\a.txt" passes, while "D:\Output\a.txt" fails because the
// character after the base is "p" and not a separator.
bool PathInsideFolder(std::wstring_view path, std::wstring_view folder) {
    // Without trailing separators, except the one of a drive root or of "/".
    std::wstring base(folder);
    // A drive root keeps three characters, because "D:" without its separator would no longer pass
    // as absolute. Other bases keep at least one, so "/" survives.
    const std::size_t keep = base.size() >= 3 && base[1] == L':' ? 3 : 1;
    while (base.size() > keep && core::IsPathSeparator(base.back())) base.pop_back();
    if (base.empty() || !IsAbsolutePath(path) || !IsAbsolutePath(base)) return false;
    const bool endsInSeparator = core::IsPathSeparator(base.back());
    // Index of the first character below the folder: 3 for "D:\", 7 for "D:\Out".
    const std::size_t start = endsInSeparator ? base.size() : base.size() + 1;
    // The length test rejects the folder itself, with or without a trailing separator, and keeps
    // the access to path[base.size()] below in range.
    if (path.size() <= start || !core::PathTextStartsWith(path, base)) return false;
    if (!endsInSeparator && !core::IsPathSeparator(path[base.size()])) return false;
    // No step out of the folder through a ".." part.
    for (std::size_t at = start; at <= path.size();) {
        // After a trailing separator, at equals the path's length and the last part is empty,
        // which passes. Only a part that is exactly ".." is refused; a name such as "..a" is fine.
        std::size_t end = at;
        while (end < path.size() && !core::IsPathSeparator(path[end])) ++end;
        if (path.substr(at, end - at) == L"..") return false;
        at = end + 1;
    }
    return true;
}

// Replaces all groups and rows, so no tree may be reading them meanwhile. Without an index, rows
// show only what the items carry themselves.
void ResultSource::Build(const std::vector<RecoverItem>& items, const engine::index::FileIndex* index,
                         const std::wstring& target) {
    groups_ = GroupByOutcome(items);
    rows_.assign(groups_.size(), {});
    for (std::size_t g = 0; g < groups_.size(); ++g) {
        ResultGroup& group = groups_[g];
        // Counted anew, because the grouping summed the written bytes only, while here an item
        // with none counts with its size from the index.
        group.byteTotal = 0;
        for (std::size_t p = 0; p < group.items.size(); ++p) {
            const RecoverItem& item = items[group.items[p]];
            engine::index::EntryInfo entry;
            // The index is asked only when the item lacks a byte count or an output path, which
            // spares a locked lookup for the others.
            if (index != nullptr && (item.bytes == 0 || item.outputPath.empty())) entry = index->Entry(item.entry);
            const std::uint64_t size = item.bytes != 0 ? item.bytes : entry.size;
            // Stops at the largest value instead of wrapping around to a small total.
            group.byteTotal = group.byteTotal > UINT64_MAX - size ? UINT64_MAX : group.byteTotal + size;
            // Items past the row limit still count in the group's size. The group's count comes
            // from its item list too, so it can exceed the rows shown below it.
            if (p >= kResultRowsPerGroup) continue;
            ResultRow row;
            row.size = size;
            if (!item.outputPath.empty()) {
                row.path = item.outputPath;
                // OpenRow acts on this flag alone, so an output path outside the target folder is
                // shown but cannot be opened.
                row.openable = PathInsideFolder(item.outputPath, target);
            } else if (index != nullptr && entry.Exists()) {
                // No output file was named, so the row shows the entry's path from the index.
                row.path = index->PathOf(item.entry);
            }
            // One detail per row: zero-filled sectors take precedence over a system error code,
            // and with neither the cell stays empty.
            if (item.zeroFilled != 0) {
                row.detail = app::TrFormat("files.result.item_bad_sectors", {app::FormatCount(item.zeroFilled)});
            } else if (const std::uint32_t error = SystemError(item); error != 0) {
                row.detail = app::TrFormat("files.result.error_code", {std::to_wstring(error)});
            }
            rows_[g].push_back(std::move(row));
        }
    }
}

// Looks at the upper half only, so a row's id gives the group it belongs to: (2 << 32) | 5 leads
// to groups_[1]. The root and numbers past the end give null.
const ResultGroup* ResultSource::GroupOf(std::uint64_t node) const {
    const std::uint64_t high = node >> 32;
    if (high == 0 || high > groups_.size()) return nullptr;
    return &groups_[high - 1];
}

// Null for the root, for a group and for ids out of range, so callers can pass any node and test
// the result.
const ResultRow* ResultSource::RowOf(std::uint64_t node) const {
    const std::uint64_t high = node >> 32;
    const std::uint64_t low = node & 0xFFFFFFFFull;
    if (high == 0 || high > rows_.size() || low == 0 || low > rows_[high - 1].size()) return nullptr;
    return &rows_[high - 1][low - 1];
}

std::uint64_t ResultSource::ChildCount(std::uint64_t node) {
    if (node == 0) return groups_.size();
    if ((node & 0xFFFFFFFFull) != 0) return 0;
    // Cannot be 0 here: the root and every id with a low half have already returned, so high - 1
    // does not wrap.
    const std::uint64_t high = node >> 32;
    return high <= rows_.size() ? rows_[high - 1].size() : 0;
}

// Turns a zero-based position into a one-based id: position 0 of the root is 1 << 32, and position
// 4 below that is (1 << 32) | 5. Nothing is checked here, so the position must be below
// ChildCount.
std::uint64_t ResultSource::ChildAt(std::uint64_t node, std::uint64_t index) {
    if (node == 0) return (index + 1) << 32;
    return (node & 0xFFFFFFFF00000000ull) | (index + 1);
}

// The columns mean different things per level: title, file count and total size for a group, but
// path, detail and size for a row. The order must match the columns set in
// RecoverResultPanel::Build.
std::wstring ResultSource::CellText(std::uint64_t node, std::uint64_t column) {
    if (node == 0) return {};
    if ((node & 0xFFFFFFFFull) == 0) {
        const ResultGroup* group = GroupOf(node);
        if (group == nullptr) return {};
        if (column == 0) return ResultGroupTitle(*group);
        if (column == 1) return app::FormatCount(group->items.size());
        if (column == 2) return app::FormatSize(group->byteTotal);
        return {};
    }
    const ResultRow* row = RowOf(node);
    if (row == nullptr) return {};
    if (column == 0) return row->path;
    if (column == 1) return row->detail;
    if (column == 2) return app::FormatSize(row->size);
    return {};
}

ui::IconId ResultSource::Icon(std::uint64_t node) {
    if (node == 0 || (node & 0xFFFFFFFFull) != 0) return ui::IconId::File;
    const ResultGroup* group = GroupOf(node);
    if (group == nullptr) return ui::IconId::File;
    switch (group->outcome) {
        case 1:
        case 5:
        case 6: return ui::IconId::WarningTriangle;
        case 2: return ui::IconId::InfoCircle;
        case 3: return ui::IconId::ErrorCircle;
        default: return ui::IconId::Stop;
    }
}

ui::TextStyle ResultSource::CellStyle(std::uint64_t node, std::uint64_t column) {
    const bool group = node != 0 && (node & 0xFFFFFFFFull) == 0;
    return group && column == 0 ? ui::TextStyle::BodyStrong : ui::TextStyle::Body;
}

ui::ColorId ResultSource::CellColor(std::uint64_t node, std::uint64_t column) {
    const bool group = node != 0 && (node & 0xFFFFFFFFull) == 0;
    return group || column == 0 ? ui::ColorId::TextPrimary : ui::ColorId::TextSecondary;
}

ui::SizeF ResultGlyph::Measure(float) { return {kGlyphSize, kGlyphSize}; }

// Draws a disc in a faint tint of the icon's own colour, fitted to the shorter side and centred.
// At 40 by 40 the radius is 20 and the icon is 22 wide.
void ResultGlyph::Paint(ui::RenderContext& ctx) {
    const ui::Theme& theme = ui::Theme::Get();
    const float side = std::min(bounds.width, bounds.height);
    const ui::PointF centre{bounds.x + bounds.width / 2, bounds.y + bounds.height / 2};
    ui::ColorF tint = theme.Color(color_);
    tint.a *= 0.16f;
    ctx.FillEllipse(centre, side / 2, side / 2, tint);
    const float icon = side * 0.55f;
    ctx.Icon(icon_, ui::RectF{centre.x - icon / 2, centre.y - icon / 2, icon, icon}, theme.Color(color_));
}

void ResultGlyph::Set(ui::IconId icon, ui::ColorId color) {
    if (icon == icon_ && color == color_) return;
    icon_ = icon;
    color_ = color;
    Invalidate();
}

ResultTree::ResultTree() { SetShowChecks(false); }

// Asks for a height of one to eight rows plus the header: an empty tree still takes one row, and
// 20 visible rows ask for eight.
ui::SizeF ResultTree::Measure(float availableWidth) {
    const float width = availableWidth >= ui::kUnbounded ? 480.0f : availableWidth;
    const std::int64_t rows = std::clamp<std::int64_t>(Model().RowCount(), 1, 8);
    return {width, static_cast<float>(rows) * kRowHeight + kHeaderHeight + 2};
}

// The measured height follows the row count, so opening or closing a group needs a new layout. The
// input handlers below call this after the base class has handled the event, when the model
// already has its new count.
void ResultTree::RelayoutIfRowsChanged() {
    if (Model().RowCount() == lastRows_) return;
    lastRows_ = Model().RowCount();
    RequestLayout();
}

bool ResultTree::OnMouseUp(const ui::MouseEvent& event) {
    const bool handled = ui::TreeList::OnMouseUp(event);
    RelayoutIfRowsChanged();
    return handled;
}

bool ResultTree::OnDoubleClick(const ui::MouseEvent& event) {
    const bool handled = ui::TreeList::OnDoubleClick(event);
    RelayoutIfRowsChanged();
    return handled;
}

bool ResultTree::OnKeyDown(const ui::KeyEvent& event) {
    const bool handled = ui::TreeList::OnKeyDown(event);
    RelayoutIfRowsChanged();
    return handled;
}

RecoverResultPanel::RecoverResultPanel() { Build(); }

RecoverResultPanel::~RecoverResultPanel() {
    // The tree holds a pointer to source_, a member destroyed before the base class is, so it must
    // let go first.
    if (tree_ != nullptr) tree_->SetSource(nullptr);
}

// Creates the widgets once, with the report's labels empty and the group box, tree and folder
// button hidden; Fill supplies the content and can then run repeatedly on the same widgets.
void RecoverResultPanel::Build() {
    root_ = ui::Add<ui::VStack>(this);
    root_->SetSpacing(16);

    auto* header = ui::Add<ui::HStack>(root_);
    header->SetSpacing(12);
    glyph_ = ui::Add<ResultGlyph>(header);
    auto* titles = ui::Add<ui::VStack>(header, ui::ChildLayout::Flex(1));
    titles->SetSpacing(2);
    title_ = ui::Add<ui::Label>(titles, std::wstring(), ui::TextStyle::Subtitle, ui::ColorId::TextPrimary);
    recovered_ = ui::Add<ui::Label>(titles, std::wstring(), ui::TextStyle::Title, ui::ColorId::Accent);

    counts_ = ui::Add<ui::Label>(root_, std::wstring(), ui::TextStyle::Body, ui::ColorId::TextSecondary);
    counts_->SetWrap();
    error_ = ui::Add<ui::Label>(root_, std::wstring(), ui::TextStyle::BodyStrong, ui::ColorId::Danger);
    error_->SetWrap();
    error_->SetVisible(false);

    groupsBox_ = ui::Add<ui::VStack>(root_);
    groupsBox_->SetSpacing(8);
    groupsBox_->SetVisible(false);

    tree_ = ui::Add<ResultTree>(root_, ui::ChildLayout::Flex(1));
    ui::TreeColumn item;
    item.header = ui::UiText("files.result.col.item");
    item.width = 1;
    item.flexible = true;
    item.minWidth = 200;
    ui::TreeColumn details;
    details.header = ui::UiText("files.result.col.details");
    details.width = 160;
    details.minWidth = 64;
    ui::TreeColumn size;
    size.header = ui::UiText("files.result.col.size");
    size.width = 104;
    size.minWidth = 72;
    size.align = 2;
    tree_->SetColumns({item, details, size});
    tree_->onActivate = [this](std::int64_t, std::uint64_t node) { OpenRow(node); };
    tree_->SetVisible(false);

    auto* footer = ui::Add<ui::HStack>(root_);
    footer->SetSpacing(8);
    footer->crossAlign = ui::CrossAlign::End;
    auto* extra = ui::Add<ui::HStack>(footer, ui::ChildLayout::Flex(1));
    extra->SetSpacing(8);
    extra->wrap = true;
    openTarget_ = ui::Add<ui::Button>(extra, "files.result.open_target", ui::ButtonStyle::Secondary,
                                      ui::IconId::FolderOpen);
    openTarget_->onClick = [this] { OpenTarget(); };
    openTarget_->SetVisible(false);
    done_ = ui::Add<ui::Button>(footer, "common.done", ui::ButtonStyle::Primary);
    done_->minWidth = kPanelButtonMinWidth;
    done_->onClick = [this] {
        auto done = onDone;  // the callback may destroy the panel
        if (done) done();
    };
}

void RecoverResultPanel::Fill(const engine::recover::RecoverReport& report,
                              std::shared_ptr<engine::index::FileIndex> index, std::wstring target) {
    report_ = report;
    index_ = std::move(index);
    target_ = std::move(target);
    // Detached before the source is rebuilt, since Build replaces the groups and rows the tree
    // would otherwise still be reading.
    tree_->SetSource(nullptr);
    source_.Build(report_.items, index_.get(), target_);

    // The panel reads the run's code in three steps: 0 finished, 1 stopped, 2 and above failed as
    // a whole. The glyph, the title and the error line all follow this split.
    const auto code = static_cast<std::uint8_t>(report_.result.code);
    const bool anyFailed = std::any_of(source_.Groups().begin(), source_.Groups().end(),
                                       [](const ResultGroup& g) { return g.outcome == 3; });
    const bool anyNotWhole = std::any_of(source_.Groups().begin(), source_.Groups().end(), [](const ResultGroup& g) {
        return g.outcome == static_cast<std::uint8_t>(RecoverStatus::RecoveredPartial) ||
               g.outcome == static_cast<std::uint8_t>(RecoverStatus::RecoveredMayBeShort);
    });
    // Danger also covers a run that reported items but recovered none, so three skipped files and
    // nothing else show the error glyph even with code 0.
    if (code >= 2 || (report_.recovered == 0 && (anyFailed || !report_.items.empty()))) {
        glyph_->Set(ui::IconId::ErrorCircle, ui::ColorId::Danger);
    } else if (anyFailed || anyNotWhole || code == 1 || report_.zeroFilled > 0) {
        // Skipped files alone do not lead here: if something was recovered and nothing else went
        // wrong, the glyph stays at success.
        glyph_->Set(ui::IconId::WarningTriangle, ui::ColorId::Warning);
    } else {
        glyph_->Set(ui::IconId::CheckCircle, ui::ColorId::Success);
    }
    title_->SetText(code == 0   ? ui::UiText("files.result.title")
                    : code == 1 ? ui::UiText("files.result.title_stopped")
                                : ui::UiText("files.result.title_failed"));
    recovered_->SetText(ui::UiText(app::TrFormat(
        "files.result.recovered", {app::FormatCount(report_.recovered), app::FormatSize(report_.bytesWritten)})));
    std::wstring counts = app::TrFormat("files.result.counts", {app::FormatCount(report_.recovered),
                                                                app::FormatCount(report_.failed),
                                                                app::FormatCount(report_.skipped)});
    if (report_.zeroFilled > 0) {
        counts += L"\n";
        counts += app::TrFormat("files.result.bad_sectors", {app::FormatCount(report_.zeroFilled)});
    }
    counts_->SetText(ui::UiText(std::move(counts)));
    if (code >= 2) {
        error_->SetText(ui::UiText(app::Tr(engine::ErrorKey(report_.result.code))));
        error_->SetVisible(true);
    } else {
        // Cleared as well as hidden, because an earlier Fill may have left an error here.
        error_->SetText(ui::UiText(std::wstring()));
        error_->SetVisible(false);
    }

    // The lines are made anew each time; without clearing, a second Fill would append to the old
    // ones.
    groupsBox_->ClearChildren();
    for (const ResultGroup& group : source_.Groups()) {
        auto* row = ui::Add<ui::HStack>(groupsBox_);
        row->SetSpacing(8);
        row->crossAlign = ui::CrossAlign::Start;
        ui::Add<ui::Label>(row,
                           ui::UiText(app::TrFormat("files.result.group_label",
                                                    {ResultGroupTitle(group), app::FormatCount(group.items.size())})),
                           ui::TextStyle::BodyStrong, GroupColor(group.outcome));
        auto* explain = ui::Add<ui::Label>(row, ui::UiText(ExplainKey(group)), ui::TextStyle::Body,
                                           ui::ColorId::TextSecondary, ui::ChildLayout::Flex(1));
        explain->SetWrap();
    }
    const bool anyGroup = !source_.Groups().empty();
    groupsBox_->SetVisible(anyGroup);

    tree_->SetSource(&source_);
    tree_->SetVisible(anyGroup);
    // A single group is opened at once, as there is nothing to choose between; 1 << 32 is the id
    // of the first group.
    if (source_.Groups().size() == 1) tree_->Model().SetExpanded(1ull << 32, true);
    tree_->Refresh();

    openTarget_->SetVisible(!target_.empty() && report_.recovered > 0);
    RequestLayout();
    Invalidate();
}

ui::SizeF RecoverResultPanel::Measure(float availableWidth) { return root_->Measure(availableWidth); }

void RecoverResultPanel::Arrange() {
    root_->bounds = bounds;
    root_->Arrange();
}

void RecoverResultPanel::OnLanguageChanged() {
    // Fill detaches the source and rebuilds the tree, so the open groups are noted first. Their
    // ids are positions, which still fit afterwards because the same report gives the same groups,
    // ordered by rank and code and not by translated title.
    std::vector<std::uint64_t> open;
    for (std::uint64_t g = 0; g < source_.Groups().size(); ++g) {
        if (tree_->Model().IsExpanded((g + 1) << 32)) open.push_back((g + 1) << 32);
    }
    // Fill takes the report by reference and assigns it to report_, so it gets a separate copy
    // instead of the member it overwrites.
    const engine::recover::RecoverReport copy = report_;
    Fill(copy, index_, target_);
    for (const std::uint64_t node : open) tree_->Model().InsertExpanded(node);
    tree_->Model().Rebuild();
    tree_->Refresh();
    ui::Widget::OnLanguageChanged();
    RequestLayout();
}

// Returns false without doing anything for a group, an unknown id or a row that is not openable;
// otherwise the result is that of the reveal call.
bool RecoverResultPanel::OpenRow(std::uint64_t node) {
    const ResultRow* row = source_.RowOf(node);
    if (row == nullptr || !row->openable) return false;
    return core::RevealInExplorer(row->path);
}

void RecoverResultPanel::OpenTarget() {
    // An empty target and a failed open both end in the same toast; without a host to show it,
    // nothing happens.
    if (!target_.empty() && core::ShellOpen(target_)) return;
    if (ui::WidgetHost* host = Host()) {
        host->ShowToast(app::Tr("files.result.target_missing"), static_cast<int>(ui::ToastKind::Warning));
    }
}

}  // namespace velmora::pages::files
