#include "ui/widgets/scroll_view.h"

#include <gtest/gtest.h>

#include "support/ui/probe_widget.h"
#include "support/ui/test_window.h"
#include "ui/widgets/stack.h"

namespace velmora::ui {
namespace {

using test::ProbeWidget;

// A page: a scroll view filling the content area (800 x 560 at y 40) over a column of blocks.
class ScrollViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        view = window.SetRoot(std::make_unique<ScrollView>());
        column = view->SetContent<VStack>();
    }
    ProbeWidget* AddBlock(float height) {
        ProbeWidget* block = Add<ProbeWidget>(column, std::string("block"));
        block->natural = SizeF{100, height};
        window.core.Layout();
        return block;
    }
    void SetHeight(ProbeWidget* block, float height) {
        block->natural.height = height;
        block->RequestLayout();
        window.core.Layout();
    }

    test::TestWindow window;
    ScrollView* view = nullptr;
    VStack* column = nullptr;
};

TEST_F(ScrollViewTest, ShortContentNeitherScrollsNorShowsABar) {
    AddBlock(300);
    EXPECT_EQ(view->ContentHeight(), 560);
    EXPECT_FALSE(view->Bar()->Scrollable());
    EXPECT_EQ(view->Bar()->HitTest({795, 100}), nullptr);
    EXPECT_FALSE(view->OnWheel({400, 300}, -1));
    EXPECT_TRUE(window.Paint().Find([&](const test::DrawCall& c) {
        return c.op == test::DrawCall::Op::FillRect && c.rect.x >= 786;
    }).empty());
}

TEST_F(ScrollViewTest, WheelIsPassedOnAtTheEndsAndSettlesOnItsTarget) {
    AddBlock(2000);
    EXPECT_FALSE(view->OnWheel({400, 300}, 1));  // at the top, scrolling up: for an outer view
    window.Wheel({400, 300}, -3);
    EXPECT_EQ(view->Target(), 240);
    EXPECT_EQ(view->Offset(), 0);  // animated
    EXPECT_GT(window.SettleAnimations(), 1);
    EXPECT_EQ(view->Offset(), 240);
    EXPECT_EQ(column->bounds.y, 40 - 240);
    EXPECT_EQ(view->Bar()->position, 240);

    view->ScrollTo(5000, false);
    EXPECT_EQ(view->Offset(), 2000 - 560);
    EXPECT_FALSE(view->OnWheel({400, 300}, -1));  // at the bottom, scrolling down
    EXPECT_TRUE(view->OnWheel({400, 300}, 1));
}

TEST_F(ScrollViewTest, OffsetIsClampedWhenTheContentShrinks) {
    ProbeWidget* block = AddBlock(3000);
    view->ScrollTo(2400, false);
    SetHeight(block, 1000);
    EXPECT_EQ(view->Offset(), 440);
    EXPECT_EQ(view->Target(), 440);
    SetHeight(block, 100);
    EXPECT_EQ(view->Offset(), 0);
}

// With the offset kept in float the eased steps near 30 million DIPs fall below half a unit in
// the last place and the view would ask for frames forever.
TEST_F(ScrollViewTest, SmoothScrollEndsOnVeryTallContent) {
    AddBlock(40'000'000);
    view->ScrollTo(30'000'000, false);
    window.Wheel({400, 300}, -1);
    const int ticks = window.SettleAnimations(2000);
    EXPECT_GT(ticks, 0);
    EXPECT_EQ(view->Offset(), view->Target());
}

TEST_F(ScrollViewTest, BarGeometryPagingAndDragging) {
    AddBlock(5'600'000);  // 10,000 pages: the thumb keeps its 24 DIPs
    ScrollBar* bar = view->Bar();
    EXPECT_EQ(bar->bounds, (RectF{786, 40, 14, 560}));
    RectF thumb = bar->ThumbRect();
    EXPECT_EQ(thumb.height, 24);
    EXPECT_EQ(thumb.y, 43);

    view->ScrollTo(100'000, false);
    window.Click({797, 560});  // on the track below the thumb: a page of 90 %
    EXPECT_DOUBLE_EQ(view->Offset(), 100'000 + 0.9 * 560);
    window.Click({797, 41});  // above it
    EXPECT_DOUBLE_EQ(view->Offset(), 100'000);

    view->ScrollTo(0, false);
    thumb = bar->ThumbRect();
    window.Press({797, thumb.y + 5});
    EXPECT_TRUE(bar->dragging);
    window.Move({797, thumb.y + 5 + (560 - 6 - 24) / 2.0f});  // half the travel
    EXPECT_NEAR(view->Offset(), (5'600'000 - 560) / 2.0, 1);
    window.Release({100, 300});
    EXPECT_FALSE(bar->dragging);
}

TEST_F(ScrollViewTest, SetContentTwiceKeepsOneContentAndTheBarLast) {
    AddBlock(2000);
    view->ScrollTo(300, false);
    VStack* second = view->SetContent<VStack>();
    ASSERT_EQ(view->children.size(), 2u);
    EXPECT_EQ(view->children[0].get(), second);
    EXPECT_EQ(view->children[1].get(), view->Bar());
    EXPECT_EQ(view->Content(), second);
    EXPECT_EQ(view->Offset(), 0);
    EXPECT_EQ(view->Target(), 0);
}

TEST_F(ScrollViewTest, TabBringsAWidgetIntoView) {
    AddBlock(1000);
    ProbeWidget* below = AddBlock(40);
    below->focusable = true;
    AddBlock(500);
    window.Key(keys::Tab);
    EXPECT_EQ(window.core.FocusedWidget(), below);
    EXPECT_EQ(below->bounds.Bottom(), 600 - 8);  // 8 DIPs above the view's bottom edge
}

}  // namespace
}  // namespace velmora::ui
