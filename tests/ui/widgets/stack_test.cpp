#include "ui/widgets/stack.h"

#include <gtest/gtest.h>

#include "support/ui/counting_host.h"
#include "support/ui/probe_widget.h"
#include "support/ui/recording_render_context.h"
#include "support/ui/test_window.h"
#include "ui/theme.h"

namespace velmora::ui {
namespace {

using test::ProbeWidget;

ProbeWidget* Block(Stack& stack, float w, float h, ChildLayout layout = {}) {
    ProbeWidget* child = Add<ProbeWidget>(&stack, std::string("block"), layout);
    child->natural = SizeF{w, h};
    return child;
}

void ArrangeAt(Widget& w, RectF rect) {
    w.bounds = rect;
    w.Arrange();
}

TEST(StackLayout, LinearRules) {
    {  // flex 1:3 of 100 free gives 25 and 75; a fixed child keeps its size
        HStack row;
        ProbeWidget* a = Block(row, 10, 10, ChildLayout::Flex(1));
        ProbeWidget* fixed = Block(row, 10, 10, ChildLayout::Fixed(40));
        ProbeWidget* b = Block(row, 10, 10, ChildLayout::Flex(3));
        row.spacing = 5;
        ArrangeAt(row, {0, 0, 150, 20});
        EXPECT_EQ(a->bounds, (RectF{0, 5, 25, 10}));  // centred across by default
        EXPECT_EQ(fixed->bounds.x, 30);
        EXPECT_EQ(fixed->bounds.width, 40);
        EXPECT_EQ(b->bounds, (RectF{75, 5, 75, 10}));
    }
    {  // invisible children take neither room nor spacing
        VStack column;
        column.spacing = 10;
        ProbeWidget* a = Block(column, 50, 20);
        Block(column, 50, 20)->visible = false;
        ProbeWidget* c = Block(column, 50, 20);
        EXPECT_EQ(column.Measure(200), (SizeF{50, 50}));
        ArrangeAt(column, {0, 0, 200, 300});
        EXPECT_EQ(a->bounds, (RectF{0, 0, 200, 20}));  // stretched across
        EXPECT_EQ(c->bounds.y, 30);
    }
    {  // a vertical flex child measures natural, arranges to its share; justify then does nothing
        VStack column;
        column.SetPadding(4);
        column.justify = Justify::End;
        Block(column, 10, 30);
        ProbeWidget* grow = Block(column, 10, 10, ChildLayout::Flex(1));
        EXPECT_EQ(column.Measure(100), (SizeF{18, 48}));
        ArrangeAt(column, {0, 0, 100, 108});
        EXPECT_EQ(grow->bounds, (RectF{4, 34, 92, 70}));
    }
    {  // without flex, justify places the run; an aligned child keeps its own width
        VStack column;
        column.justify = Justify::Centre;
        ProbeWidget* a = Block(column, 30, 20, ChildLayout::Aligned(CrossAlign::End));
        ArrangeAt(column, {0, 0, 100, 100});
        EXPECT_EQ(a->bounds, (RectF{70, 40, 30, 20}));
    }
    {  // no visible children: the padding alone
        HStack row;
        row.SetPadding(3, 4, 5, 6);
        Block(row, 10, 10)->visible = false;
        EXPECT_EQ(row.Measure(kUnbounded), (SizeF{8, 10}));
    }
}

TEST(StackLayout, WrapBreaksOnlyPastHalfADip) {
    HStack row;
    row.wrap = true;
    row.spacing = 10;
    row.lineGap = 4;
    ProbeWidget* a = Block(row, 45, 10);
    ProbeWidget* b = Block(row, 45.4f, 20);  // 45 + 10 + 45.4 = 100.4: still on the line of 100
    ProbeWidget* wide = Block(row, 300, 5);  // clamped to the limit, alone on its line
    ProbeWidget* d = Block(row, 20, 10);
    EXPECT_EQ(row.Measure(100), (SizeF{100.4f, 20 + 4 + 5 + 4 + 10}));
    ArrangeAt(row, {0, 0, 100, 100});
    EXPECT_EQ(a->bounds.y, 5);  // centred in its line of 20
    EXPECT_EQ(b->bounds.x, 55);
    EXPECT_EQ(wide->bounds, (RectF{0, 24, 100, 5}));
    EXPECT_EQ(d->bounds, (RectF{0, 33, 20, 10}));
}

// A layout entry is keyed by the child: after the child left, a widget at the same address must
// not inherit it.
TEST(StackLayout, RemovedChildLeavesNoLayoutBehind) {
    VStack column;
    ProbeWidget* child = Block(column, 10, 10, ChildLayout::Fixed(70));
    std::unique_ptr<Widget> taken = column.RemoveChild(child);
    column.AddChild(std::move(taken));  // the same address again, before any layout pass
    EXPECT_EQ(column.ChildLayoutOf(child), ChildLayout{});

    column.SetChildLayout(child, ChildLayout::Flex(2));
    column.ClearChildren();
    ProbeWidget stranger("stranger");
    column.SetChildLayout(&stranger, ChildLayout::Fixed(5));  // not a child: nothing stored
    EXPECT_EQ(column.ChildLayoutOf(&stranger), ChildLayout{});
}

TEST(CardTest, ClickableOnlyWithACallback) {
    test::TestWindow window;
    auto root = std::make_unique<VStack>();
    root->SetPadding(20);
    root->crossAlign = CrossAlign::Start;
    Card* plain = Add<Card>(root.get());
    Card* card = Add<Card>(root.get());
    Block(*card, 100, 20);
    window.SetRoot(std::move(root));
    EXPECT_EQ(card->Measure(kUnbounded), (SizeF{132, 52}));

    EXPECT_FALSE(plain->IsFocusable());
    EXPECT_EQ(plain->Cursor(), CursorKind::None);
    int clicks = 0;
    card->onClick = [&] { ++clicks; };
    EXPECT_TRUE(card->IsFocusable());
    EXPECT_EQ(card->Cursor(), CursorKind::Hand);
    const PointF inside{card->bounds.x + 5, card->bounds.y + 5};
    window.Click(inside);
    window.Press(inside);
    window.Release({700, 500});  // released elsewhere: no click
    window.Key(keys::Enter);
    EXPECT_EQ(clicks, 2);
    card->SetEnabled(false);
    window.Key(keys::Space);
    EXPECT_EQ(clicks, 2);

    window.Move({plain->bounds.x + 5, plain->bounds.y + 5});
    window.SettleAnimations();
    EXPECT_EQ(plain->hover.current, 0);  // no hover look without a callback
}

TEST(CardTest, PaintsSelectionAndFocus) {
    Card card;
    card.bounds = RectF{10, 10, 200, 100};
    card.selected = true;
    test::RecordingRenderContext ctx;
    card.Paint(ctx);
    const auto strokes = ctx.Find(test::DrawCall::Op::StrokeRect);
    ASSERT_EQ(strokes.size(), 1u);
    EXPECT_EQ(strokes[0].color, Theme::Get().Color(ColorId::Accent));
    EXPECT_EQ(strokes[0].width, 2);
}

}  // namespace
}  // namespace velmora::ui
