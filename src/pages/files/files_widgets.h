#pragma once
// The files page's own small widgets: the scan toolbar that wraps its groups onto further lines
// when the page is narrow, the empty-state panel in the list's place, the row of the notice for
// unreadable file systems, and the adapter through which the toolkit's tree list reads the
// result tree. UI thread only.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pages/files/index_tree_source.h"
#include "ui/widgets/button.h"
#include "ui/widgets/info_bar.h"
#include "ui/widgets/stack.h"
#include "ui/widgets/tree_data_source.h"

namespace velmora::pages::files {

// A lead widget at the left, a group of middle widgets after it and a trailing widget at the
// right edge; when one line is too narrow the middle group moves to a second line, then the
// trailing widget to whichever line still has room for it.
class ScanToolbar : public ui::Widget {
public:
    static constexpr float kGap = 12;
    static constexpr float kLineGap = 8;

    void SetLead(std::unique_ptr<ui::Widget> widget);
    void AddMiddle(std::unique_ptr<ui::Widget> widget);
    void SetTrailing(std::unique_ptr<ui::Widget> widget);

    ui::SizeF Measure(float availableWidth) override;
    void Arrange() override;

    // The line of each slot after the last Measure or Arrange: lead, middle, trailing (-1 hidden).
    [[nodiscard]] int LineOfMiddle() const { return middleLine_; }
    [[nodiscard]] int LineOfTrailing() const { return trailingLine_; }

private:
    struct Plan {
        int middleLine = 0;
        int trailingLine = 0;
        std::vector<float> lineHeights;
    };
    [[nodiscard]] Plan Lay(float width);

    ui::Widget* lead_ = nullptr;
    std::vector<ui::Widget*> middle_;
    ui::Widget* trailing_ = nullptr;
    int middleLine_ = 0;
    int trailingLine_ = 0;
    float natural_ = 0;
};

enum class EmptyStateKind : std::uint8_t { NoSource = 0, Start = 1, Scanning = 2, Loading = 3, NothingFound = 4 };

// A centred picture, title and hint where the result list would be; without a source it offers
// the choose button.
class FilesEmptyState : public ui::Widget {
public:
    FilesEmptyState();

    ui::SizeF Measure(float availableWidth) override;
    void Arrange() override;
    void Paint(ui::RenderContext& ctx) override;

    void SetState(EmptyStateKind kind);
    [[nodiscard]] EmptyStateKind Kind() const { return kind_; }
    [[nodiscard]] ui::Button* ChooseButton() const { return choose_; }

    std::function<void()> onChoose;

private:
    struct Geometry {
        float textWidth = 0;
        float titleHeight = 0;
        float hintHeight = 0;
        float top = 0;
        float centreX = 0;
    };
    [[nodiscard]] Geometry Measured() const;

    EmptyStateKind kind_ = EmptyStateKind::Start;
    ui::Button* choose_ = nullptr;
};

// The notice for volumes whose file system could not be read, with a button that takes the user
// to the boot-sector repair. Closing the notice hides the whole row.
class NoticeRow : public ui::HStack {
public:
    NoticeRow();
    [[nodiscard]] ui::InfoBar* Notice() const { return notice_; }
    [[nodiscard]] ui::Button* RepairButton() const { return repair_; }

private:
    ui::InfoBar* notice_ = nullptr;
    ui::Button* repair_ = nullptr;
};

// The tree list's view of the result tree.
class IndexTreeAdapter final : public ui::TreeDataSource {
public:
    explicit IndexTreeAdapter(IndexTreeSource& tree) : tree_(tree) {}
    std::uint64_t ChildCount(std::uint64_t node) override { return tree_.ChildCount(node); }
    std::uint64_t ChildAt(std::uint64_t node, std::uint64_t index) override { return tree_.ChildAt(node, index); }
    std::wstring CellText(std::uint64_t node, std::uint64_t column) override { return tree_.CellText(node, column); }
    ui::IconId Icon(std::uint64_t node) override { return tree_.Icon(node); }
    ui::RiskLevel Risk(std::uint64_t node) override { return static_cast<ui::RiskLevel>(tree_.Risk(node)); }
    bool HasRisk(std::uint64_t node) override { return tree_.HasRisk(node); }
    ui::TextStyle CellStyle(std::uint64_t node, std::uint64_t column) override { return tree_.CellStyle(node, column); }
    ui::ColorId CellColor(std::uint64_t node, std::uint64_t column) override { return tree_.CellColor(node, column); }
    bool IsCheckable(std::uint64_t node) override { return tree_.IsCheckable(node); }
    bool IsChecked(std::uint64_t node) override { return tree_.IsChecked(node); }
    void SetChecked(std::uint64_t node, bool checked) override { tree_.SetChecked(node, checked); }
    bool Totals(std::uint64_t node, std::uint64_t& checkable, std::uint64_t& checked) override {
        return tree_.Totals(node, checkable, checked);
    }
    std::wstring Tooltip(std::uint64_t node) override { return tree_.Tooltip(node); }

private:
    IndexTreeSource& tree_;
};

}  // namespace velmora::pages::files
