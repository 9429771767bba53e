/*
 * Offers the carvable formats as a searchable list of categories with their formats below.
 * FormatTreeSource filters and groups the formats into rows_ and answers the list's questions
 * through node numbers that encode a position in those rows. The numbers therefore change meaning
 * with each Rebuild, and the chooser refreshes the list right after one. Checks and the bulk
 * buttons write to the selection at once, then the summary is renewed and onChange is called; the
 * done button only calls onDone.
 */
#include "pages/files/format_chooser.h"

#include <algorithm>
#include <utility>

#include "core/language_manager.h"
#include "engine/carve/format_registry.h"
#include "engine/index/upper_case_table.h"
#include "pages/files/file_texts.h"
#include "ui/builders.h"
#include "ui/widgets/button.h"
#include "ui/widgets/label.h"
#include "ui/widgets/text_box.h"
#include "ui/widgets/tree_list.h"

namespace velmora::pages::files {
namespace {

constexpr float kChooserListHeight = 248;
constexpr float kChooserButtonMinWidth = 96;

// A node number holds the row plus one in its upper 32 bits and the format's position plus one in
// its lower 32. Zero is the root, and a zero lower half means the category itself: the first
// category is 0x100000000, and the third format of the second category is 0x200000003.
std::uint64_t CategoryNode(std::uint64_t row) { return (row + 1) << 32; }

ui::IconId CategoryIcon(std::uint8_t category) {
    using engine::carve::FormatCategory;
    switch (static_cast<FormatCategory>(category)) {
        case FormatCategory::image:
        case FormatCategory::camera_raw: return ui::IconId::Image;
        case FormatCategory::audio:
        case FormatCategory::video: return ui::IconId::Video;
        case FormatCategory::archive: return ui::IconId::Archive;
        case FormatCategory::database: return ui::IconId::Database;
        case FormatCategory::executable: return ui::IconId::Package;
        default: return ui::IconId::File;
    }
}

// Folding maps one unit to one unit, so a match is always as long as the text searched for.
char16_t FoldUnit(wchar_t c) { return engine::UpperCaseUnit(static_cast<char16_t>(c)); }

// Tab, line feed, carriage return, space and the byte order mark; other Unicode spaces are kept as
// part of the search.
bool SearchBlank(wchar_t c) { return c == 9 || c == 10 || c == 13 || c == 32 || c == 0xFEFF; }

}  // namespace

bool ContainsIgnoringCase(std::wstring_view text, std::wstring_view part) {
    if (part.empty()) return true;
    if (part.size() > text.size()) return false;
    // The last start leaves exactly part.size() units, so text[at + i] stays in range: 5 units
    // searched for 3 give starts 0 to 2.
    for (std::size_t at = 0; at + part.size() <= text.size(); ++at) {
        std::size_t i = 0;
        while (i < part.size() && FoldUnit(text[at + i]) == FoldUnit(part[i])) ++i;
        if (i == part.size()) return true;
    }
    return false;
}

// Text made only of blanks comes back empty, which Rebuild treats as no filter.
std::wstring TrimSearch(std::wstring_view text) {
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && SearchBlank(text[first])) ++first;
    while (last > first && SearchBlank(text[last - 1])) --last;
    return std::wstring(text.substr(first, last - first));
}

void FormatTreeSource::Rebuild(std::wstring search) {
    // The text is kept untrimmed for Reload to run again. Taking it by value lets the stored text
    // itself be passed in.
    search_ = std::move(search);
    rows_.clear();
    const std::wstring needle = TrimSearch(search_);
    const std::vector<FormatOption>& formats = selection_.Formats();
    std::vector<std::uint64_t> matches;
    for (std::size_t i = 0; i < formats.size(); ++i) {
        const FormatOption& f = formats[i];
        const std::wstring id(f.id.begin(), f.id.end());  // format names are ASCII
        if (needle.empty() || ContainsIgnoringCase(f.label, needle) || ContainsIgnoringCase(id, needle) ||
            ContainsIgnoringCase(f.extensions, needle)) {
            matches.push_back(i);
        }
    }
    // The category rank comes first because the loop below opens a new row whenever the category
    // changes. Labels are compared by character value, so capitals sort before small letters, and
    // equal labels keep the order of Formats().
    std::stable_sort(matches.begin(), matches.end(), [&](std::uint64_t a, std::uint64_t b) {
        const auto rankA = engine::carve::CategoryOrder(static_cast<engine::carve::FormatCategory>(formats[a].category));
        const auto rankB = engine::carve::CategoryOrder(static_cast<engine::carve::FormatCategory>(formats[b].category));
        if (rankA != rankB) return rankA < rankB;
        return formats[a].label < formats[b].label;
    });
    for (const std::uint64_t index : matches) {
        // Rows are made only from matches, so a category without any does not appear.
        if (rows_.empty() || rows_.back().category != formats[index].category) {
            rows_.push_back(Row{formats[index].category, {}});
        }
        rows_.back().formats.push_back(index);
    }
}

// Returns null for the root and for a number beyond the present rows, such as one kept from before
// a narrower search. The pointer holds only until the next Rebuild.
const FormatTreeSource::Row* FormatTreeSource::RowOf(std::uint64_t node) const {
    const std::uint64_t high = node >> 32;
    if (high == 0 || high > rows_.size()) return nullptr;
    return &rows_[high - 1];
}

// Fails for the root and for categories, whose lower half is zero. format may have been written
// even when the result is false, since the last check guards against a selection that now has
// fewer formats than at the last Rebuild.
bool FormatTreeSource::FormatOf(std::uint64_t node, std::uint64_t& format) const {
    const Row* row = RowOf(node);
    const std::uint64_t low = node & 0xFFFFFFFFull;
    if (row == nullptr || low == 0 || low > row->formats.size()) return false;
    format = row->formats[low - 1];
    return format < selection_.Formats().size();
}

std::uint64_t FormatTreeSource::ChildCount(std::uint64_t node) {
    if (node == 0) return rows_.size();
    // Formats are leaves.
    if ((node & 0xFFFFFFFFull) != 0) return 0;
    const Row* row = RowOf(node);
    return row != nullptr ? row->formats.size() : 0;
}

// The index is not checked here; it must be below ChildCount(node).
std::uint64_t FormatTreeSource::ChildAt(std::uint64_t node, std::uint64_t index) {
    if (node == 0) return CategoryNode(index);
    return (node & 0xFFFFFFFF00000000ull) | (index + 1);
}

std::wstring FormatTreeSource::CellText(std::uint64_t node, std::uint64_t column) {
    if (node == 0) return {};
    if ((node & 0xFFFFFFFFull) == 0) {
        const Row* row = RowOf(node);
        return row != nullptr && column == 0 ? CategoryText(row->category) : std::wstring();
    }
    std::uint64_t format = 0;
    if (!FormatOf(node, format)) return {};
    const FormatOption& f = selection_.Formats()[format];
    return column == 0 ? f.label : f.extensions;
}

ui::IconId FormatTreeSource::Icon(std::uint64_t node) {
    if (node == 0 || (node & 0xFFFFFFFFull) != 0) return ui::IconId::None;
    const Row* row = RowOf(node);
    return row != nullptr ? CategoryIcon(row->category) : ui::IconId::None;
}

ui::TextStyle FormatTreeSource::CellStyle(std::uint64_t node, std::uint64_t column) {
    const bool category = node != 0 && (node & 0xFFFFFFFFull) == 0;
    return category && column == 0 ? ui::TextStyle::BodyStrong : ui::TextStyle::Body;
}

ui::ColorId FormatTreeSource::CellColor(std::uint64_t node, std::uint64_t column) {
    const bool category = node != 0 && (node & 0xFFFFFFFFull) == 0;
    return category || column == 0 ? ui::ColorId::TextPrimary : ui::ColorId::TextSecondary;
}

// False for the root and categories, as FormatOf accepts only formats; SetChecked ignores them for
// the same reason.
bool FormatTreeSource::IsChecked(std::uint64_t node) {
    std::uint64_t format = 0;
    return FormatOf(node, format) && selection_.IsSelected(format);
}

void FormatTreeSource::SetChecked(std::uint64_t node, bool checked) {
    std::uint64_t format = 0;
    if (FormatOf(node, format)) selection_.Set(format, checked);
}

// Build comes first because it creates list_ and summary_, and the rows are filled before the list
// is given its source.
FormatChooser::FormatChooser(FormatSelection& selection) : selection_(selection), source_(selection) {
    Build();
    source_.Rebuild(std::wstring());
    list_->SetSource(&source_);
    UpdateSummary();
}

FormatChooser::~FormatChooser() {
    // The list holds a plain pointer to the source, a member that goes before the children.
    if (list_ != nullptr) list_->SetSource(nullptr);
}

void FormatChooser::Build() {
    SetSpacing(8);
    auto* header = ui::Add<ui::HStack>(this);
    header->SetSpacing(8);
    header->wrap = true;
    ui::Add<ui::Label>(header, "files.formats.title", ui::TextStyle::Subtitle, ui::ColorId::TextPrimary);
    header->AddStretch(1);
    search_ = ui::Add<ui::TextBox>(header, ui::UiText("files.formats.search"), std::wstring());
    search_->SetIcon(ui::IconId::Search);
    search_->SetClearButton(true);
    search_->SetMinWidth(200);
    search_->onChange = [this](const std::wstring& text) { ApplySearch(text); };
    allButton_ = ui::Add<ui::Button>(header, "common.select_all", ui::ButtonStyle::Subtle);
    // The three bulk buttons change the selection without going through the list, so each must end
    // in AfterBulkChange to bring the list's counts up to date.
    allButton_->onClick = [this] {
        selection_.SelectAll();
        AfterBulkChange();
    };
    noneButton_ = ui::Add<ui::Button>(header, "common.select_none", ui::ButtonStyle::Subtle);
    noneButton_->onClick = [this] {
        selection_.SelectNone();
        AfterBulkChange();
    };
    defaultsButton_ = ui::Add<ui::Button>(header, "files.formats.defaults", ui::ButtonStyle::Subtle);
    defaultsButton_->onClick = [this] {
        selection_.ApplyDefaults();
        AfterBulkChange();
    };

    list_ = ui::Add<ui::TreeList>(this, ui::ChildLayout::Fixed(kChooserListHeight));
    ui::TreeColumn name;
    name.header = ui::UiText("files.formats.col.name");
    name.width = 1;
    name.flexible = true;
    name.minWidth = 200;
    ui::TreeColumn extensions;
    extensions.header = ui::UiText("files.formats.col.extensions");
    extensions.width = 180;
    extensions.minWidth = 80;
    list_->SetColumns({name, extensions});
    list_->SetEmptyText(ui::UiText("files.formats.none_available"));
    // A check made in the list itself needs only the summary and the callback, not the recount.
    list_->onCheckChanged = [this] { Changed(); };

    auto* footer = ui::Add<ui::HStack>(this);
    footer->SetSpacing(12);
    summary_ = ui::Add<ui::Label>(footer, std::wstring(), ui::TextStyle::Body, ui::ColorId::TextSecondary,
                                  ui::ChildLayout::Flex(1));
    doneButton_ = ui::Add<ui::Button>(footer, "common.done", ui::ButtonStyle::Primary);
    doneButton_->minWidth = kChooserButtonMinWidth;
    doneButton_->onClick = [this] {
        auto done = onDone;  // the callback may destroy the chooser
        if (done) done();
    };
}

void FormatChooser::ApplySearch(const std::wstring& text) {
    source_.Rebuild(text);
    list_->Refresh();
    // A search opens every category left, so that matches are not hidden in closed ones. The
    // expansions have to be entered before model.Rebuild(), and the scroll position is applied
    // again because the number of rows has changed.
    if (!text.empty()) {
        ui::TreeRowModel& model = list_->Model();
        for (std::uint64_t row = 0; row < source_.Rows().size(); ++row) model.InsertExpanded(CategoryNode(row));
        model.Rebuild();
        list_->UpdateScroll(list_->ScrollPosition());
    }
    RequestLayout();
}

void FormatChooser::AfterBulkChange() {
    // The old totals are dropped before the recount, as they describe the marks from before the
    // bulk change.
    list_->Model().ClearTotals();
    list_->Model().RecountChecks();
    list_->Invalidate();
    Changed();
}

void FormatChooser::Changed() {
    UpdateSummary();
    // The copy keeps the function alive if the callback replaces onChange or destroys the chooser.
    // For the same reason the summary is updated beforehand and no member is touched afterwards.
    auto change = onChange;
    if (change) change();
}

void FormatChooser::UpdateSummary() {
    summary_->SetText(ui::UiText(FormatSelectionSummary(selection_)));
    RequestLayout();
}

// Reads the formats again under the current search. Unlike ApplySearch it opens no categories, and
// it does not call onChange.
void FormatChooser::Reload() {
    source_.Rebuild(source_.Search());
    list_->Refresh();
    UpdateSummary();
}

void FormatChooser::OnLanguageChanged() {
    ui::Card::OnLanguageChanged();
    // The summary is set as composed text, so it has to be composed again in the new language.
    UpdateSummary();
}

}  // namespace velmora::pages::files
