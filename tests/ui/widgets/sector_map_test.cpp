#include "ui/widgets/sector_map.h"

#include <gtest/gtest.h>

#include <random>

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "support/ui/fixed_text_engine.h"
#include "support/ui/recording_render_context.h"
#include "ui/builders.h"

namespace velmora::ui {
namespace {

using test::DrawCall;

// A map whose grid is exactly columns x rows cells (legend hidden, cell size 9, pitch 11).
void Grid(SectorMap& map, int columns, int rows) {
    map.SetShowLegend(false);
    map.bounds = RectF{0, 0, static_cast<float>(columns * 11 - 2), static_cast<float>(rows * 11 - 2)};
    map.Arrange();
}

// The worst state over each cell's sectors, sector by sector.
std::vector<SectorState> BruteForce(std::uint64_t first, std::uint64_t count, const std::vector<SectorRun>& runs,
                                    std::uint64_t cells) {
    std::vector<SectorState> sectors(count, SectorState::NotRead);
    for (const SectorRun& run : runs) {
        for (std::uint64_t s = run.first; s < run.first + run.count; ++s) {
            if (s < first || s >= first + count) continue;
            auto& state = sectors[s - first];
            state = std::max(state, run.state);
        }
    }
    std::vector<SectorState> out(cells, SectorState::NotRead);
    for (std::uint64_t c = 0; c < cells; ++c) {
        for (std::uint64_t s = c * count / cells; s < (c + 1) * count / cells; ++s) out[c] = std::max(out[c], sectors[s]);
    }
    return out;
}

TEST(SectorMapTest, CellsMatchABruteForceCount) {
    std::mt19937_64 random(36);
    for (int round = 0; round < 40; ++round) {
        const std::uint64_t first = random() % 50;
        const std::uint64_t count = 1 + random() % 3000;
        std::vector<SectorRun> runs;
        for (int i = 0, n = static_cast<int>(random() % 12); i < n; ++i) {
            runs.push_back(SectorRun{random() % (first + count + 20), 1 + random() % 400,
                                     static_cast<SectorState>(random() % 4)});
        }
        SectorMap map;
        Grid(map, 1 + static_cast<int>(random() % 40), 1 + static_cast<int>(random() % 12));
        map.SetExtent(first, count);
        map.SetRuns(runs);
        const std::uint64_t cells = std::min<std::uint64_t>(count, map.Columns() * map.Rows());
        EXPECT_EQ(map.Cells(), BruteForce(first, count, runs, cells)) << "round " << round;
    }
}

// Runs made for a grid elsewhere draw on a map of that grid exactly what the runs they stand for
// draw, with the same counts, from no more runs than cells.
TEST(SectorMapTest, APictureDrawsWhatItsRunsDraw) {
    std::mt19937_64 random(71);
    for (int round = 0; round < 40; ++round) {
        const std::uint64_t first = random() % 50;
        const std::uint64_t count = 1 + random() % 30000;
        std::vector<SectorRun> runs;
        for (int i = 0, n = static_cast<int>(random() % 3000); i < n; ++i) {
            runs.push_back(SectorRun{random() % (first + count + 20), 1 + random() % 40,
                                     static_cast<SectorState>(random() % 4)});
        }
        SectorMap reference;
        Grid(reference, 1 + static_cast<int>(random() % 40), 1 + static_cast<int>(random() % 12));
        reference.SetExtent(first, count);
        reference.SetRuns(runs);
        SectorCells cells(first, count, reference.CellCount());
        for (const SectorRun& run : runs) cells.Add(run);
        SectorPicture picture = cells.Picture();
        EXPECT_EQ(picture.cells, reference.CellCount());
        EXPECT_LE(picture.runs.size(), picture.cells);
        SectorMap shown;
        shown.bounds = reference.bounds;
        shown.SetShowLegend(false);
        shown.Arrange();
        shown.SetExtent(first, count);
        shown.SetPicture(std::move(picture));
        EXPECT_EQ(shown.Cells(), reference.Cells()) << "round " << round;
        const SectorTotals want = reference.Totals();
        const SectorTotals got = shown.Totals();
        EXPECT_EQ(got.good, want.good) << "round " << round;
        EXPECT_EQ(got.skipped, want.skipped);
        EXPECT_EQ(got.bad, want.bad);
        EXPECT_EQ(got.notRead, want.notRead);
    }
    // Without a grid a picture has no runs but still every count; new runs or a new range count
    // their own.
    SectorCells unlaid(0, 100, 0);
    unlaid.Add({10, 5, SectorState::Bad});
    SectorMap map;
    map.SetExtent(0, 100);
    map.SetPicture(unlaid.Picture());
    EXPECT_EQ(map.RunCount(), 0u);
    EXPECT_EQ(map.Totals().bad, 5u);
    EXPECT_EQ(map.Totals().notRead, 95u);
    map.SetRuns({{0, 3, SectorState::Good}});
    EXPECT_EQ(map.Totals().bad, 0u);
    EXPECT_EQ(map.Totals().good, 3u);
    map.SetPicture(unlaid.Picture());
    map.SetExtent(0, 100);
    EXPECT_EQ(map.Totals().bad, 0u);
    EXPECT_EQ(map.Totals().notRead, 100u);
}

TEST(SectorMapTest, EdgeCases) {
    test::FixedTextEngine text;
    SectorMap map;
    Grid(map, 10, 10);
    map.SetExtent(1000, 1'000'000);  // 10,000 sectors a cell
    map.SetRuns({{1000, 1'000'000, SectorState::Good}, {501'234, 1, SectorState::Bad},
                 {0, 5000, SectorState::Skipped}, {999'000, 3000, SectorState::Skipped}});
    const auto& cells = map.Cells();
    EXPECT_EQ(cells[50], SectorState::Bad);  // one bad sector among thousands
    EXPECT_EQ(cells[0], SectorState::Skipped);
    EXPECT_EQ(cells[49], SectorState::Good);
    EXPECT_EQ(cells[99], SectorState::Skipped);
    const SectorTotals totals = map.Totals();
    EXPECT_EQ(totals.good, 1'000'000u);
    EXPECT_EQ(totals.bad, 1u);
    EXPECT_EQ(totals.skipped, 4000u + 2000u);  // clipped to the range
    EXPECT_EQ(totals.notRead, 0u);

    map.SetExtent(0, 7);  // new range: runs dropped; fewer sectors than cells
    EXPECT_EQ(map.Cells(), std::vector<SectorState>(7, SectorState::NotRead));
    EXPECT_EQ(map.Totals().notRead, 7u);
    map.SetExtent(0, 0);
    EXPECT_TRUE(map.Cells().empty());

    // Sums that would pass 2^64 saturate.
    map.SetExtent(0, ~0ULL);
    map.SetRuns({{0, ~0ULL, SectorState::Good}, {5, ~0ULL, SectorState::Bad}});
    EXPECT_EQ(map.Totals().notRead, 0u);
    EXPECT_EQ(map.Cells().front(), SectorState::Bad);

    // A cell size of -2 or less would leave no pitch to divide by.
    map.SetCellSize(-5);
    EXPECT_GE(map.CellSize(), 1);
    map.Arrange();
    EXPECT_EQ(map.Columns(), static_cast<std::uint64_t>((map.bounds.width + 2) / 3));
}

TEST(SectorMapTest, LegendTooltipAndHover) {
    test::FixedTextEngine text;
    SectorMap map;
    EXPECT_EQ(map.Measure(kUnbounded).width, 480);
    // Caption lines of 15: one legend line of 19 plus 10, and ten rows of 11 less the last gap.
    EXPECT_EQ(map.Measure(2000).height, 29 + 108);
    EXPECT_GT(map.Measure(150).height, 29 + 108);  // narrow: the items flow onto more lines
    map.SetShowLegend(false);
    EXPECT_EQ(map.Measure(2000).height, 108);

    Grid(map, 10, 10);
    map.SetExtent(100, 1000);
    map.SetRuns({{1090, 10, SectorState::Bad}});
    map.OnMouseMove(MouseEvent{PointF{10, 5}});  // the gap after a cell belongs to it
    EXPECT_EQ(map.HoverCell(), 0);
    EXPECT_EQ(map.TooltipText(), app::TrFormat("ui.sectormap.tip", {app::FormatCount(100), app::FormatCount(109),
                                                                     app::Tr("ui.sectormap.not_read")}));
    map.OnMouseMove(MouseEvent{PointF{9 * 11 + 1, 9 * 11 + 1}});  // the last cell ends at the last sector
    EXPECT_EQ(map.TooltipText(), app::TrFormat("ui.sectormap.tip", {app::FormatCount(1090), app::FormatCount(1099),
                                                                     app::Tr("ui.sectormap.bad")}));
    test::RecordingRenderContext ctx;
    map.Paint(ctx);
    EXPECT_EQ(ctx.Find(DrawCall::Op::FillRect).size(), 100u);
    EXPECT_EQ(ctx.Find(DrawCall::Op::StrokeRect).size(), 1u);
    map.OnMouseLeave();
    EXPECT_EQ(map.HoverCell(), -1);
}

}  // namespace
}  // namespace velmora::ui
