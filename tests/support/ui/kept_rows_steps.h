#pragma once
// Steps a widget that keeps its rows in a RowSurface beside a twin that draws every row (its
// context keeps no surfaces), and checks after each step that both leave the same screen and
// that the kept one drew some rows again, but no more than the step may change.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "support/ui/raster_render_context.h"

namespace velmora::test {

template <class View>
struct KeptRowsStep {
    const char* what;
    std::function<void(View&)> act;
    std::int64_t mostRows;  // rows the kept view may draw again
};

template <class View>
void ExpectKeptRowsShowWhatDrawingShows(View& kept, View& drawn, const std::vector<KeptRowsStep<View>>& steps, int width,
                                        int height) {
    RasterRenderContext screen(width, height);
    RasterRenderContext reference(width, height);
    reference.SetKeepsSurfaces(false);
    for (const KeptRowsStep<View>& step : steps) {
        SCOPED_TRACE(step.what);
        step.act(kept);
        step.act(drawn);
        screen.ClearPixels();
        reference.ClearPixels();
        kept.Paint(screen);
        drawn.Paint(reference);
        EXPECT_EQ(drawn.Surface().RowsDrawn(), 0);
        EXPECT_GT(kept.Surface().RowsDrawn(), 0);
        EXPECT_LE(kept.Surface().RowsDrawn(), step.mostRows);
        ASSERT_TRUE(screen.Pixels() == reference.Pixels());
    }
}

}  // namespace velmora::test
