#pragma once
// The middle of the partitions page: one row per partition the page knows (read from the table,
// found by the search or added by hand), with a status drop-down that decides what the new table
// holds, the file system, first and last sector, size, label and a confidence pill; the row's
// tooltip carries the evidence behind it. Also the two-sided row the page uses for its header and
// its actions. UI thread only.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/part/partition_table.h"
#include "ui/text.h"
#include "ui/widget.h"
#include "ui/widgets/stack.h"

namespace velmora::ui {
class ComboBox;
class ScrollView;
}  // namespace velmora::ui

namespace velmora::pages::partitions {

// What one row paints: texts made when the rows were rebuilt, in the language of that moment.
struct RowView {
    std::uint32_t id = 0;
    std::vector<engine::part::PartStatus> choices;
    std::vector<ui::UiText> choiceTexts;
    int choiceIndex = -1;
    std::uint8_t editable = 0;
    std::uint8_t notWritten = 0;
    std::wstring fsText;
    std::wstring startText;
    std::wstring endText;
    std::wstring startChs;
    std::wstring endChs;
    std::wstring sizeText;
    std::wstring label;
    std::uint8_t confidenceLevel = 0;  // 0 no search result, 1 high, 2 medium, 3 low
    std::wstring confidenceText;
    std::wstring evidence;
};

class ResultRow;

class ResultsTable : public ui::Widget {
public:
    static constexpr int kColumns = 7;
    static constexpr float kHeaderHeight = 32;

    ResultsTable();
    ~ResultsTable() override;

    ui::SizeF Measure(float availableWidth) override;
    void Arrange() override;
    bool IsFocusable() override { return false; }
    void Paint(ui::RenderContext& ctx) override;

    void SelectRow(std::uint32_t id, bool notify);
    // Brings the selected row into view after the next layout pass: the table may have shrunk
    // under it (the editor opening below it, say).
    void RevealSelected();
    void SetEmptyText(ui::UiText text);
    // Shows the views: keeps the row widgets while the ids run in the same order, else makes them
    // anew; a drop-down gets new items only when their texts changed (an open list stays open).
    void ShowRows(std::vector<RowView> views, bool showChs);

    [[nodiscard]] float RowHeight() const { return showChs ? 46.0F : 40.0F; }
    [[nodiscard]] const std::vector<ResultRow*>& Rows() const { return rows; }
    [[nodiscard]] ui::ScrollView* Scroll() const { return scroll_; }

    std::function<void(std::uint32_t, engine::part::PartStatus)> OnStatusChange;
    std::function<void(std::uint32_t)> OnSelect;
    std::function<void(std::uint32_t)> OnActivate;
    std::vector<ResultRow*> rows;
    std::array<float, kColumns> columnX{};
    std::array<float, kColumns> columnWidth{};
    std::uint32_t selectedId = 0;
    bool showChs = false;
    ui::UiText emptyText;

private:
    void ScrollIntoView(const ResultRow& row);
    // Per column, the width that its header and the cells of the rows shown need, at most the
    // natural width.
    [[nodiscard]] std::array<float, kColumns> ContentWidths(const std::array<float, kColumns>& header,
                                                          const std::array<float, kColumns>& natural) const;

    ui::ScrollView* scroll_ = nullptr;
    ui::VStack* content_ = nullptr;
    bool revealSelected_ = false;
};

class ResultRow : public ui::Widget {
public:
    explicit ResultRow(ResultsTable* table);

    ui::SizeF Measure(float availableWidth) override;
    void Arrange() override;
    bool IsFocusable() override { return true; }
    void Paint(ui::RenderContext& ctx) override;
    bool OnMouseDown(const ui::MouseEvent& event) override;
    bool OnMouseUp(const ui::MouseEvent& event) override;
    bool OnDoubleClick(const ui::MouseEvent& event) override;
    void OnMouseEnter() override { Invalidate(); }
    void OnMouseLeave() override { Invalidate(); }
    bool OnKeyDown(const ui::KeyEvent& event) override;
    void OnFocusChanged(bool gained) override;
    std::wstring TooltipText() override { return view.evidence; }

    void TakeView(RowView next);
    [[nodiscard]] ui::ComboBox* Status() const { return status_; }

    RowView view;

private:
    void OnStatusPicked(int index);

    ResultsTable* table_;
    ui::ComboBox* status_ = nullptr;
};

// Two groups of controls on one line, the right one pushed to the end; when they do not fit side
// by side the right one ends the left one's last line where it fits there, else moves below it.
class SplitRow : public ui::Widget {
public:
    SplitRow();
    ui::SizeF Measure(float availableWidth) override;
    void Arrange() override;

    ui::HStack* left = nullptr;
    ui::HStack* right = nullptr;

private:
    [[nodiscard]] static float NaturalWidth(ui::Widget* stack);
    [[nodiscard]] bool SharesLastLine(float width, float lw, float rw);
};

}  // namespace velmora::pages::partitions
