/*
 * Pins down how labels and badges measure, cut and colour their text. Each test first creates a
 * text engine with fixed character widths, so the expected sizes can be worked out by hand.
 * Painting goes into a recording context whose draw calls are then searched. The widgets get their
 * bounds directly, without a window or a layout pass.
 */
#include "ui/widgets/label.h"

#include <gtest/gtest.h>

#include "core/language_manager.h"
#include "support/ui/fixed_text_engine.h"
#include "support/ui/recording_render_context.h"
#include "ui/widgets/stack.h"

namespace velmora::ui {
namespace {

using test::DrawCall;

TEST(LabelTest, CutLabelsShowTheirTextAsTooltip) {
    test::FixedTextEngine text;
    Label label(std::wstring(L"Twelve chars"), TextStyle::Body);  // 12 x 7 = 84
    EXPECT_EQ(label.Measure(20), (SizeF{84, 18}));  // one line asks for its full width
    label.bounds = RectF{0, 0, 84, 20};
    EXPECT_EQ(label.TooltipText(), L"");
    label.bounds.width = 60;
    EXPECT_EQ(label.TooltipText(), L"Twelve chars");

    // Wrapping ends the tooltip although the bounds are still 60 wide. At 7 a character only 8
    // characters fit, so the wider word, "Twelve" (6 x 7 = 42), sets the width.
    label.SetWrap();
    EXPECT_EQ(label.Measure(60), (SizeF{42, 35}));  // two lines at 60
    EXPECT_EQ(label.TooltipText(), L"");

    VStack parent;
    Label* inner = Add<Label>(&parent, "common.ok", TextStyle::Caption);
    EXPECT_EQ(inner->Text().key, "common.ok");
    EXPECT_EQ(inner->Color(), ColorId::TextPrimary);
    parent.SetEnabled(false);
    inner->bounds = RectF{0, 0, 100, 20};
    test::RecordingRenderContext ctx;
    inner->Paint(ctx);
    ASSERT_EQ(ctx.Find(DrawCall::Op::Text).size(), 1u);
    EXPECT_EQ(ctx.Find(DrawCall::Op::Text)[0].text, app::Tr("common.ok"));
    EXPECT_EQ(ctx.Find(DrawCall::Op::Text)[0].color, Theme::Get().Color(ColorId::TextDisabled));
}

TEST(BadgeTest, LevelsTextsAndNarrowPills) {
    test::FixedTextEngine text;
    struct Case {
        int level;
        const char* key;
        ColorId color;
    } const cases[] = {
        {0, "ui.risk.none", ColorId::RiskNone},   {1, "ui.risk.low", ColorId::RiskLow},
        {2, "ui.risk.medium", ColorId::RiskMedium}, {3, "ui.risk.high", ColorId::RiskHigh},
        {4, "ui.risk.locked", ColorId::RiskLocked}, {9, "ui.risk.none", ColorId::RiskNone},
    };
    // Level 9 stands for a value outside the known levels; it must look like level 0.
    for (const Case& c : cases) {
        Badge badge(static_cast<RiskLevel>(c.level));
        EXPECT_EQ(badge.ResolvedText(), app::Tr(c.key)) << c.level;
        badge.bounds = RectF{0, 0, 200, 30};
        test::RecordingRenderContext ctx;
        badge.Paint(ctx);
        ASSERT_EQ(ctx.Find(DrawCall::Op::FillEllipse).size(), 1u);
        EXPECT_EQ(ctx.Find(DrawCall::Op::FillEllipse)[0].color, Theme::Get().Color(c.color)) << c.level;
    }

    // Narrower than its text: the dot stays, the text is cut inside what is left.
    test::RecordingRenderContext ctx;
    // The pill is 22 high and centred: (30 - 22) / 2 = 4. Of its 40 width, 22 lies before the text
    // and 8 after it, which leaves 10.
    const RectF pill = PaintBadge(ctx, RectF{10, 0, 40, 30}, RiskLevel::High, L"Very high risk", 2);
    EXPECT_EQ(pill, (RectF{10, 4, 40, 22}));
    const auto texts = ctx.Find(DrawCall::Op::Text);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rect, (RectF{32, 4, 10, 22}));
    EXPECT_TRUE(texts[0].spec.ellipsis);
    EXPECT_EQ(MeasureBadge(L"Low"), (SizeF{18 + 32, 22}));
}

}  // namespace
}  // namespace velmora::ui
