#pragma once
// A range of sectors drawn as a grid of small square cells, each an equal share of the range,
// coloured by the worst state of the sectors it holds (bad, then skipped, then read, then not
// read yet), with a legend of the four states and their sector counts. It only draws: the
// imaging page feeds it the spans of its image map, reduced to its grid. Rebuilding the cells
// costs O(runs + cells) however long the runs are.
#include <array>
#include <cstdint>
#include <optional>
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

// The runs that a grid of a given number of cells shows of many runs: one run per stretch of cells
// of one state, so never more runs than cells, with the totals of the runs they stand for. A map
// of a damaged disk holds hundreds of thousands of runs; this is made away from the window's
// thread and handed to `SectorMap::SetPicture`.
struct SectorPicture {
    std::vector<SectorRun> runs;
    SectorTotals totals;
    std::uint64_t cells = 0;  // the cell count it was made for (`SectorMap::CellCount`)
};

// The cells of a range split into `cells` equal shares (never more than its sectors), each the
// worst state of the runs that touch it, and the totals of those runs as `SectorMap::Totals`
// counts them. Each run costs O(1), the result O(cells); usable on any thread.
class SectorCells {
public:
    SectorCells(std::uint64_t firstSector, std::uint64_t sectorCount, std::uint64_t cells);

    void Add(const SectorRun& run);
    [[nodiscard]] SectorTotals Totals() const;
    [[nodiscard]] std::vector<SectorState> States() const;
    // A map of the same range and as many cells draws exactly these cells from it.
    [[nodiscard]] SectorPicture Picture() const;

private:
    [[nodiscard]] std::uint64_t CellOf(std::uint64_t offset) const;

    std::uint64_t firstSector_;
    std::uint64_t sectorCount_;
    std::uint64_t count_;
    // Per state (good, skipped, bad) a difference array: +1 at a run's first cell, -1 after its last.
    std::array<std::vector<std::int64_t>, 3> touches_;
    SectorTotals totals_;
};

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
    // Runs made for this grid elsewhere; the legend counts the picture's totals, not its runs.
    void SetPicture(SectorPicture picture);
    // At least 1 DIP (a size of -2 or less would give no pitch at all).
    void SetCellSize(float size);
    void SetShowLegend(bool show);
    // Runs clipped to the range, each counted once per run; sums saturate. After `SetPicture`, the
    // picture's totals.
    [[nodiscard]] SectorTotals Totals() const;
    // The cells as painted (rebuilt first when stale).
    [[nodiscard]] const std::vector<SectorState>& Cells();
    [[nodiscard]] std::uint64_t Columns() const { return columns_; }
    [[nodiscard]] std::uint64_t Rows() const { return rows_; }
    [[nodiscard]] float CellSize() const { return cellSize_; }
    [[nodiscard]] int HoverCell() const { return hoverCell_; }
    [[nodiscard]] float LegendHeight(float width) const;
    // Cells of the grid as laid out: min(columns x rows, sector count).
    [[nodiscard]] std::uint64_t CellCount() const;
    [[nodiscard]] std::size_t RunCount() const { return runs_.size(); }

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
    [[nodiscard]] float Pitch() const { return cellSize_ + 2; }
    void RebuildCells();

    std::uint64_t firstSector_ = 0;
    std::uint64_t sectorCount_ = 0;
    std::vector<SectorRun> runs_;
    std::optional<SectorTotals> pictureTotals_;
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
