#pragma once
// A range of sectors drawn as a grid of small square cells, each an equal share of the range,
// coloured by the worst state of the sectors it holds (bad, then skipped, then read, then not
// read yet), with a legend of the four states and their sector counts. It only draws: the
// imaging page feeds it the spans of its image map. Rebuilding the cells costs O(runs + cells)
// however long the runs are.
#include <array>
#include <cstdint>
#include <vector>

#include "ui/widget.h"

namespace velmora::ui {

enum class SectorState : std::uint8_t { NotRead = 0, Good = 1, Skipped = 2, Bad = 3 };

struct SectorRun {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    SectorState state = SectorState::NotRead;  // not-read runs are ignored
};

struct SectorTotals {
    std::uint64_t good = 0;
    std::uint64_t skipped = 0;
    std::uint64_t bad = 0;
    std::uint64_t notRead = 0;
};

[[nodiscard]] const char* SectorStateKey(SectorState state);

class SectorMap : public Widget {
public:
    SizeF Measure(float availableWidth) override;
    void Arrange() override;
    void Paint(RenderContext& ctx) override;
    bool OnMouseMove(const MouseEvent& event) override;
    void OnMouseLeave() override;
    std::wstring TooltipText() override;
    void OnLanguageChanged() override;

    // A new range drops the runs: everything is not read yet.
    void SetExtent(std::uint64_t firstSector, std::uint64_t sectorCount);
    void SetRuns(std::vector<SectorRun> runs);
    // At least 1 DIP (a size of -2 or less would give no pitch at all).
    void SetCellSize(float size);
    void SetShowLegend(bool show);
    // Runs clipped to the range, each counted once per run; sums saturate.
    [[nodiscard]] SectorTotals Totals() const;
    // The cells as painted (rebuilt first when stale).
    [[nodiscard]] const std::vector<SectorState>& Cells();
    [[nodiscard]] std::uint64_t Columns() const { return columns_; }
    [[nodiscard]] std::uint64_t Rows() const { return rows_; }
    [[nodiscard]] float CellSize() const { return cellSize_; }
    [[nodiscard]] int HoverCell() const { return hoverCell_; }
    [[nodiscard]] float LegendHeight(float width) const;

private:
    struct LegendItem {
        SectorState state;
        std::wstring label;
        std::wstring count;
        float labelWidth;
        float countWidth;
        float x;     // from the left edge
        int line;
    };
    [[nodiscard]] std::vector<LegendItem> LegendLayout(float width, int& lines) const;
    [[nodiscard]] std::uint64_t CellCount() const;
    [[nodiscard]] float Pitch() const { return cellSize_ + 2; }
    void RebuildCells();

    std::uint64_t firstSector_ = 0;
    std::uint64_t sectorCount_ = 0;
    std::vector<SectorRun> runs_;
    std::vector<SectorState> cells_;
    bool cellsDirty_ = true;
    bool showLegend_ = true;
    float cellSize_ = 9;
    std::uint64_t columns_ = 0;
    std::uint64_t rows_ = 0;
    PointF origin_;
    int hoverCell_ = -1;
};

}  // namespace velmora::ui
