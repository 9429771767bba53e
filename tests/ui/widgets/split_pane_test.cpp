/*
 * Drives a SplitPane inside a test window, through its setters and through simulated mouse and key
 * input, and checks the resulting widths. The fixture's callbacks append each report to a vector,
 * so a test can tell a silent change from a reported one. Input steps build on each other: the
 * width, collapsed state and report counts left by one step are the starting point of the next.
 */
#include "ui/widgets/split_pane.h"

#include <gtest/gtest.h>

#include "support/ui/probe_widget.h"
#include "support/ui/test_window.h"

namespace velmora::ui {
namespace {

using test::ProbeWidget;

class SplitPaneTest : public ::testing::Test {
protected:
    void SetUp() override {
        pane = window.SetRoot(std::make_unique<SplitPane>());  // 808 wide: a room of 800
        window.port.size = {808, 600};
        window.core.OnResized();
        first = pane->SetFirst<ProbeWidget>("first");
        second = pane->SetSecond<ProbeWidget>("second");
        window.core.Layout();
        pane->onRatioChanged = [this](float r) { ratios.push_back(r); };
        pane->onCollapseChanged = [this](bool c) { collapses.push_back(c); };
    }
    // Reads the handle's bounds on each call, so the point follows the splitter after a drag or
    // collapse; 4 is the middle of its 8 DIPs.
    PointF OnSplitter() const { return {pane->Handle()->bounds.x + 4, 300}; }

    test::TestWindow window;
    // Not owned: the window holds the root, and the pane its children.
    SplitPane* pane = nullptr;
    ProbeWidget* first = nullptr;
    ProbeWidget* second = nullptr;
    std::vector<float> ratios;
    std::vector<bool> collapses;
};

TEST_F(SplitPaneTest, WidthRules) {
    EXPECT_EQ(pane->Widths(808), (std::pair<float, float>{480, 320}));
    EXPECT_EQ(first->bounds.width, 480);
    EXPECT_EQ(second->bounds.x, 488);
    // The room is 300; a ratio of 0.6 would give 180 and 120, but the equal minimums split it
    // evenly.
    EXPECT_EQ(pane->Widths(308), (std::pair<float, float>{150, 150}));  // under both minimums: their proportion
    // 0.95 of 800 is 760, cut to 640 to leave the second pane 160.
    pane->SetRatio(0.95f);
    EXPECT_EQ(pane->Widths(808).first, 800 - 160);
    pane->SetRatio(0.01f);
    EXPECT_EQ(pane->Widths(808).first, 160);
    EXPECT_TRUE(ratios.empty());  // setters never report
    pane->SetCollapsed(true);
    EXPECT_FALSE(second->visible);
    EXPECT_EQ(pane->Widths(808), (std::pair<float, float>{800, 0}));
    EXPECT_TRUE(collapses.empty());
}

TEST_F(SplitPaneTest, DraggingClickingAndKeys) {
    window.Click(OnSplitter());  // a press and release without moving: no callback
    EXPECT_TRUE(ratios.empty());
    window.Press(OnSplitter());
    window.Move({2000, 300});  // past the right edge: stops at room - 160
    window.Release({2000, 300});
    EXPECT_EQ(first->bounds.width, 640);
    // The whole drag reports once.
    ASSERT_EQ(ratios.size(), 1u);
    EXPECT_FLOAT_EQ(ratios[0], 640.0f / 800);

    // One key step takes 24 DIPs from the first pane and reports at once.
    window.Key(keys::Left);
    EXPECT_EQ(first->bounds.width, 616);
    EXPECT_EQ(ratios.size(), 2u);

    window.DoubleClick(OnSplitter());
    EXPECT_TRUE(pane->Collapsed());
    EXPECT_EQ(collapses, std::vector<bool>{true});
    window.Key(keys::Left);  // collapsed: taken, nothing moves
    EXPECT_EQ(ratios.size(), 2u);
    // Sent straight to the core so the pane can be checked before the button is released.
    window.core.HandleMouseButton(OnSplitter(), MouseButton::Left, true, true, false, false);  // a double click does nothing
    EXPECT_TRUE(pane->Collapsed());
    window.Release(OnSplitter());  // but the release of a click restores
    EXPECT_FALSE(pane->Collapsed());
    EXPECT_EQ(collapses, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace velmora::ui
