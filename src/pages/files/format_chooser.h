#pragma once
// The card in which the user picks the carving formats of a deep scan: a search, the formats
// grouped by category with check boxes, select all / none / defaults, and a summary of the
// choice. It opens inside the files page, below its toolbar, edits the page's FormatSelection in
// place and says so through onChange. UI thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pages/files/format_selection.h"
#include "ui/widgets/stack.h"
#include "ui/widgets/tree_data_source.h"

namespace velmora::ui {
class Button;
class Label;
class TextBox;
class TreeList;
}  // namespace velmora::ui

namespace velmora::pages::files {

// Node ids: 0 the root; category row c is (c + 1) << 32; format j of row c adds j + 1.
class FormatTreeSource final : public ui::TreeDataSource {
public:
    struct Row {
        std::uint8_t category = 8;
        std::vector<std::uint64_t> formats;  // indices into the selection's formats
    };

    explicit FormatTreeSource(FormatSelection& selection) : selection_(selection) {}

    // Keeps the formats whose label, id or extensions hold the search (case ignored, blanks
    // around it dropped), grouped by category in display order, by label within a category.
    void Rebuild(std::wstring search);
    [[nodiscard]] const std::wstring& Search() const { return search_; }
    [[nodiscard]] const std::vector<Row>& Rows() const { return rows_; }

    std::uint64_t ChildCount(std::uint64_t node) override;
    std::uint64_t ChildAt(std::uint64_t node, std::uint64_t index) override;
    std::wstring CellText(std::uint64_t node, std::uint64_t column) override;
    ui::IconId Icon(std::uint64_t node) override;
    ui::RiskLevel Risk(std::uint64_t) override { return ui::RiskLevel{}; }
    bool HasRisk(std::uint64_t) override { return true; }
    ui::TextStyle CellStyle(std::uint64_t node, std::uint64_t column) override;
    ui::ColorId CellColor(std::uint64_t node, std::uint64_t column) override;
    bool IsCheckable(std::uint64_t) override { return true; }
    bool IsChecked(std::uint64_t node) override;
    void SetChecked(std::uint64_t node, bool checked) override;
    bool Totals(std::uint64_t, std::uint64_t&, std::uint64_t&) override { return false; }
    std::wstring Tooltip(std::uint64_t) override { return {}; }

private:
    // The category row of a node, or null; `format` the index into formats for a format row.
    const Row* RowOf(std::uint64_t node) const;
    bool FormatOf(std::uint64_t node, std::uint64_t& format) const;

    FormatSelection& selection_;
    std::wstring search_;
    std::vector<Row> rows_;
};

// Whether `text` holds `part`, UTF-16 units compared with case ignored (ordinal, as the file
// systems compare names).
[[nodiscard]] bool ContainsIgnoringCase(std::wstring_view text, std::wstring_view part);
// Without leading and trailing tabs, line breaks, blanks and byte-order marks.
[[nodiscard]] std::wstring TrimSearch(std::wstring_view text);

class FormatChooser : public ui::Card {
public:
    explicit FormatChooser(FormatSelection& selection);
    ~FormatChooser() override;

    void UpdateSummary();
    // After the selection changed outside the chooser (a language change, the settings).
    void Reload();
    void OnLanguageChanged() override;

    std::function<void()> onChange;
    std::function<void()> onDone;

    [[nodiscard]] FormatTreeSource& Source() { return source_; }
    [[nodiscard]] ui::TextBox* SearchBox() const { return search_; }
    [[nodiscard]] ui::TreeList* List() const { return list_; }
    [[nodiscard]] ui::Label* Summary() const { return summary_; }
    [[nodiscard]] ui::Button* SelectAllButton() const { return allButton_; }
    [[nodiscard]] ui::Button* SelectNoneButton() const { return noneButton_; }
    [[nodiscard]] ui::Button* DefaultsButton() const { return defaultsButton_; }
    [[nodiscard]] ui::Button* DoneButton() const { return doneButton_; }

    // The search box's edit handler: rebuilds and opens every category while a search is set.
    void ApplySearch(const std::wstring& text);

private:
    void Build();
    void AfterBulkChange();
    void Changed();

    FormatSelection& selection_;
    FormatTreeSource source_;
    ui::TextBox* search_ = nullptr;
    ui::TreeList* list_ = nullptr;
    ui::Label* summary_ = nullptr;
    ui::Button* allButton_ = nullptr;
    ui::Button* noneButton_ = nullptr;
    ui::Button* defaultsButton_ = nullptr;
    ui::Button* doneButton_ = nullptr;
};

}  // namespace velmora::pages::files
