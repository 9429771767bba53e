#pragma once
// A virtualised tree table over a TreeDataSource: a header of columns, then one 36-DIP row per
// visible node with expander, tri-state check box, icon, text cells and risk badges, a single
// selection and its own scroll bar. Only the rows in the viewport are painted and hit-tested,
// so a million rows scroll as fast as ten. It reports what the user does through callbacks and
// leaves every decision about the data to its owner (sorting included). The files page's result
// panel derives from it and calls the input handlers of this class. UI thread only.
#include <cstdint>
#include <functional>
#include <vector>

#include "ui/row_surface.h"
#include "ui/text.h"
#include "ui/widget.h"
#include "ui/widgets/tree_row_model.h"

namespace velmora::ui {

class ScrollBar;

struct TreeColumn {
    UiText header;
    float width = 100;  // DIPs, or the weight of a flexible column
    bool flexible = false;
    float minWidth = 0;
    std::uint8_t align = 0;  // 0 leading, 1 centre, 2 trailing
    std::uint8_t kind = 0;   // 0 text, 1 risk badge
    bool sortable = false;
};

class TreeList : public Widget, private RowPainter {
public:
    static constexpr float kHeaderHeight = 32;
    static constexpr float kRowHeight = 36;
    static constexpr float kIndent = 20;
    static constexpr float kWheelStep = 108;
    static constexpr float kScrollBarWidth = 14;
    // Room right of the last column that no column takes.
    static constexpr float kRightGutter = 7;

    TreeList();

    std::function<void()> onCheckChanged;
    std::function<void(std::int64_t row, std::uint64_t node)> onSelect;
    std::function<void(std::int64_t row, std::uint64_t node)> onActivate;
    std::function<void(std::uint64_t row, std::uint64_t node, PointF point)> onContextMenu;
    std::function<void(int column, bool ascending)> onSort;
    // A row was opened or closed by the user (its rows came or went).
    std::function<void()> onExpandChanged;

    void SetColumns(std::vector<TreeColumn> columns);
    void SetSource(TreeDataSource* source);
    // After the owner changed the source's data: recount, rebuild, clamp the scroll.
    void Refresh();
    void SetEmptyText(UiText text);
    void SetShowChecks(bool show);
    void UpdateScroll(double position);
    // Asks for the list's own area to be painted anew (not the whole window); RepaintRows only
    // for its rows and scroll bar, below the header.
    void Repaint();
    void RepaintRows();
    void EnsureRowVisible(std::int64_t row);
    void NotifySelection();
    void NotifyChecks();
    void CheckAll(bool checked);

    [[nodiscard]] TreeRowModel& Model() { return model_; }
    [[nodiscard]] double ScrollPosition() const { return position_; }
    [[nodiscard]] double ScrollTarget() const { return target_; }
    [[nodiscard]] double MaxScroll() const;
    [[nodiscard]] float HeaderHeight() const { return showHeader_ ? kHeaderHeight : 0.0f; }
    [[nodiscard]] float BodyHeight() const;
    [[nodiscard]] int SortColumn() const { return sortColumn_; }
    [[nodiscard]] bool SortAscending() const { return sortAscending_; }
    [[nodiscard]] const std::vector<float>& ColumnX() const { return columnX_; }
    [[nodiscard]] const std::vector<float>& ColumnWidths() const { return columnW_; }
    // The first column's width that shows the row's text whole, with its indent, expander,
    // check box and icon; 0 for a row that does not exist.
    [[nodiscard]] float FirstColumnNeed(std::int64_t row) const;
    // The row under a point, or -1.
    [[nodiscard]] std::int64_t RowAt(PointF point) const;
    // The top of a row as painted.
    [[nodiscard]] float RowTop(std::int64_t row) const override;
    [[nodiscard]] ScrollBar* Bar() const { return bar_; }
    // The rows kept between frames where the backend keeps pictures.
    [[nodiscard]] const RowSurface& Surface() const { return surface_; }
    // The scroll bar's requested position.
    void OnBarScroll(double value);

    SizeF Measure(float availableWidth) override;
    void Arrange() override;
    bool IsFocusable() override { return IsEnabledInTree(); }
    void Paint(RenderContext& ctx) override;
    bool ClipsChildren() override { return true; }
    bool OnMouseDown(const MouseEvent& event) override;
    bool OnMouseUp(const MouseEvent& event) override;
    bool OnMouseMove(const MouseEvent& event) override;
    bool OnDoubleClick(const MouseEvent& event) override;
    bool OnWheel(PointF position, float notches) override;
    void OnMouseLeave() override;
    bool OnKeyDown(const KeyEvent& event) override;
    std::wstring TooltipText() override;
    bool Animate(double nowMs) override;
    // Its scroll steps repaint its rows.
    bool RepaintsOwnAnimation() override { return true; }

protected:
    enum class Part : std::uint8_t { None = 0, Expander = 1, CheckBox = 2, Body = 3 };
    [[nodiscard]] Part PartAt(std::int64_t row, PointF point) const;
    [[nodiscard]] RectF FirstColumnTextRect(std::int64_t row) const;
    void ToggleExpansion(std::int64_t row);

private:
    struct RowGeometry {
        float left;    // l: the expander's reference edge
        float centre;  // cy
        float top;
    };
    [[nodiscard]] RowGeometry GeometryOf(std::int64_t row) const;
    // The columns' positions and widths for the list's width (the first half of Arrange).
    void LayOutColumns();
    [[nodiscard]] double RoundedPosition() const;
    [[nodiscard]] int ColumnAtX(float x) const;
    [[nodiscard]] int HeaderColumnAt(PointF point) const;
    void SelectIndex(std::int64_t index);
    void PaintHeader(RenderContext& ctx);
    // A frame paints the visible rows in three passes (rows never overlap): backgrounds, the
    // glyphs that repeat down the list (one call per kind), then each row's texts.
    void PaintRowBackground(RenderContext& ctx, std::int64_t row);
    void PaintRowGlyphs(RenderContext& ctx, std::int64_t from, std::int64_t to);
    void PaintRowTexts(RenderContext& ctx, std::int64_t row);
    // The rows' three passes over [from, to); the surface calls it for what it draws again.
    void PaintRows(RenderContext& ctx, std::int64_t from, std::int64_t to) override;

    TreeRowModel model_;
    std::vector<TreeColumn> columns_;
    std::vector<float> columnX_;
    std::vector<float> columnW_;
    ScrollBar* bar_ = nullptr;
    // Positions in double: a float at millions of DIPs cannot take the animation's last small
    // steps and would never reach its target.
    double position_ = 0;
    double target_ = 0;
    double lastStep_ = 0;
    std::int64_t hoverRow_ = -1;
    int hoverColumn_ = -1;
    int hoverHeader_ = -1;
    std::int64_t pressedRow_ = -1;
    Part pressedPart_ = Part::None;
    int pressedHeader_ = -1;
    int sortColumn_ = -1;
    bool sortAscending_ = true;
    bool showChecks_ = true;
    bool showHeader_ = true;
    UiText emptyText_{"ui.tree.empty"};
    RowSurface surface_;
};

}  // namespace velmora::ui
