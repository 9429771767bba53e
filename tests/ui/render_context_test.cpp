/*
 * Checks the drawing helpers that widgets share by painting into a recording context and reading
 * back its calls. No pixels are made: the tests look at the order, rectangles, radii and colors of
 * the calls, so a change in drawing order can break them even if the picture looks the same. The
 * last test covers the recorder's own stack of clips and opacities.
 */
#include "ui/render_context.h"

#include <gtest/gtest.h>

#include "support/ui/recording_render_context.h"
#include "ui/theme.h"

namespace velmora::ui {
namespace render_context_test {

using test::DrawCall;

// The tolerance absorbs float rounding in sums such as 10 - 12 + 4.2.
void ExpectNear(const RectF& actual, const RectF& expected) {
    EXPECT_NEAR(actual.x, expected.x, 1e-4);
    EXPECT_NEAR(actual.y, expected.y, 1e-4);
    EXPECT_NEAR(actual.width, expected.width, 1e-4);
    EXPECT_NEAR(actual.height, expected.height, 1e-4);
}
using test::RecordingRenderContext;

TEST(Snapping, EdgesLandOnDevicePixels) {
    EXPECT_FLOAT_EQ(SnapToPixel(10.3f, 1.5f), 10.0f);  // 15.45 device pixels round to 15
    EXPECT_FLOAT_EQ(SnapToPixel(10.5f, 1.0f), 11.0f);  // halves away from zero
    EXPECT_FLOAT_EQ(SnapToPixel(-10.5f, 1.0f), -11.0f);
    EXPECT_FLOAT_EQ(SnapToPixel(3.3f, 2.0f), 3.5f);
    // A line an odd number of device pixels thick needs a shift of half a pixel to cover whole
    // ones; an even one needs none.
    EXPECT_FLOAT_EQ(LinePixelOffset(1, 1), 0.5f);
    EXPECT_FLOAT_EQ(LinePixelOffset(2, 1), 0);
    EXPECT_FLOAT_EQ(LinePixelOffset(1, 2), 0);
    EXPECT_FLOAT_EQ(LinePixelOffset(1, 1.5f), 0);  // 1.5 rounds to 2 device pixels
}

TEST(SharedPainters, ShadowIsSixFadingLayers) {
    RecordingRenderContext ctx;
    PaintShadow(ctx, RectF{10, 10, 100, 50}, 14, 12);
    const auto fills = ctx.Find(DrawCall::Op::FillRect);
    ASSERT_EQ(fills.size(), 6u);
    ExpectNear(fills[0].rect, RectF{-2, 2.2f, 124, 74});  // n = 6: g = 12, offset 4.2
    EXPECT_EQ(fills[0].radius, 26);
    // The innermost layer grows by 2 to each side: 10 - 2 = 8 and 100 + 4 = 104, with the same
    // offset downwards, 10 - 2 + 4.2 = 12.2.
    ExpectNear(fills[5].rect, RectF{8, 12.2f, 104, 54});
    const ColorF shadow = Theme::Get().Color(ColorId::Shadow);
    EXPECT_FLOAT_EQ(fills[0].color.a, shadow.a * 0.16f);
}

TEST(SharedPainters, CheckBoxSlots) {
    const Theme& theme = Theme::Get();
    // The rows fix the precedence: disabled outranks pressed and hover, and pressed outranks
    // hover. For an unchecked box glyphSlot is the color of the border.
    struct Case {
        CheckState state;
        bool enabled;
        float hover;
        bool pressed;
        ColorId fill;
        IconId glyph;
        ColorId glyphSlot;
    } const cases[] = {
        {CheckState::Checked, true, 0, false, ColorId::AccentFill, IconId::Check, ColorId::TextOnAccent},
        {CheckState::Partial, true, 1, false, ColorId::AccentFillHover, IconId::Dash, ColorId::TextOnAccent},
        {CheckState::Checked, true, 0.5f, true, ColorId::AccentFillPressed, IconId::Check, ColorId::TextOnAccent},
        {CheckState::Checked, false, 0, true, ColorId::TextDisabled, IconId::Check, ColorId::ControlFillDisabled},
        {CheckState::Unchecked, true, 0, false, ColorId::ControlFill, IconId::None, ColorId::ControlBorderStrong},
        {CheckState::Unchecked, true, 0, true, ColorId::ControlFillPressed, IconId::None, ColorId::ControlBorderStrong},
        {CheckState::Unchecked, false, 1, true, ColorId::ControlFillDisabled, IconId::None, ColorId::TextDisabled},
    };
    for (const Case& c : cases) {
        RecordingRenderContext ctx;
        PaintCheckBox(ctx, RectF{0, 0, 20, 20}, c.state, c.enabled, c.hover, c.pressed);
        ASSERT_GE(ctx.Calls().size(), 2u);
        EXPECT_EQ(ctx.Calls()[0].color, theme.Color(c.fill)) << int(c.state) << c.enabled << c.pressed;
        EXPECT_EQ(ctx.Calls()[0].radius, 6);
        const DrawCall& second = ctx.Calls()[1];
        if (c.glyph == IconId::None) {
            EXPECT_EQ(second.op, DrawCall::Op::StrokeRect);
        } else {
            EXPECT_EQ(second.icon, c.glyph);
            // The glyph takes 0.76 of the box, 15.2 of 20, and centering leaves (20 - 15.2) / 2 =
            // 2.4 on each side.
            ExpectNear(second.rect, RectF{2.4f, 2.4f, 15.2f, 15.2f});
        }
        EXPECT_EQ(second.color, theme.Color(c.glyphSlot));
    }
}

TEST(RecordingContext, PopsOnlyMatchingStates) {
    RecordingRenderContext ctx;
    ctx.PushOpacity(0.5f);
    ctx.PopClip();  // after an opacity push: ignored
    EXPECT_EQ(ctx.OpenStates(), 1);
    // The fill comes while the opacity is still open, which shows that the mismatched pop did not
    // remove it.
    ctx.FillRect(RectF{0, 0, 1, 1}, ColorF{}, 0);
    EXPECT_EQ(ctx.Calls().back().opacity, 0.5f);
    ctx.PopOpacity();
    EXPECT_EQ(ctx.OpenStates(), 0);
}

}  // namespace
}  // namespace velmora::ui
