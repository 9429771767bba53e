/*
 * Checks how buttons, check boxes and toggles react to input and how they measure and paint. The
 * fixture puts one of each into a test window and drives them with simulated clicks and keys, so
 * events take the route through the window's pressed and focused widgets. The look tests need no
 * window: they build single widgets, set their bounds by hand and inspect the recorded draw calls.
 * Sizes can be computed exactly because the fixed text engine makes every character of these
 * labels 7 wide.
 */
#include "ui/widgets/button.h"

#include <gtest/gtest.h>

#include "support/ui/fixed_text_engine.h"
#include "support/ui/recording_render_context.h"
#include "support/ui/test_window.h"
#include "ui/theme.h"
#include "ui/widgets/stack.h"

namespace velmora::ui {
namespace {

using test::DrawCall;

class ButtonTest : public ::testing::Test {
protected:
    void SetUp() override {
        Theme::Get().SetMode(ThemeMode::Light);
        auto root = std::make_unique<VStack>();
        root->SetPadding(10);
        root->spacing = 10;
        root->crossAlign = CrossAlign::Start;
        // The button sits one level deeper than the others, so that a test can disable or empty
        // its parent without touching the rest.
        panel = Add<VStack>(root.get());
        button = Add<Button>(panel, std::wstring(L"Save"), ButtonStyle::Primary);
        check = Add<CheckBox>(root.get(), std::wstring(L"Keep"), CheckState::Partial);
        toggle = Add<Toggle>(root.get(), std::wstring(L"On"));
        // The window owns the tree from here on. The raw pointers stay valid only while their
        // widgets remain in it.
        window.SetRoot(std::move(root));
    }
    void TearDown() override { Theme::Get().SetMode(ThemeMode::Light); }
    // Bounds serve directly as window coordinates, also for the nested button.
    static PointF Centre(const Widget* w) { return {w->bounds.x + w->bounds.width / 2, w->bounds.y + w->bounds.height / 2}; }

    // Declared before the window, so the text engine is there first and is destroyed last.
    test::FixedTextEngine text;
    test::TestWindow window;
    VStack* panel = nullptr;
    Button* button = nullptr;
    CheckBox* check = nullptr;
    Toggle* toggle = nullptr;
};

TEST_F(ButtonTest, ClicksKeysAndDisabledAncestors) {
    int clicks = 0;
    button->onClick = [&] { ++clicks; };
    window.Click(Centre(button));
    EXPECT_EQ(clicks, 1);
    window.Press(Centre(button));
    window.Release({700, 500});  // released outside: taken, no click
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(window.core.PressedWidget(), nullptr);
    // The total rises from 1 to 2 over both presses: Enter with Ctrl held does not activate the
    // button, Space does.
    window.Key(keys::Enter, /*ctrl=*/true);
    window.Key(keys::Space);
    EXPECT_EQ(clicks, 2);

    panel->SetEnabled(false);  // an ancestor: the button takes nothing and paints disabled text
    EXPECT_FALSE(button->IsFocusable());
    // Called directly, past the window's routing, to show that the button itself refuses, and so
    // does Activate.
    EXPECT_FALSE(button->OnMouseDown(MouseEvent{Centre(button)}));
    EXPECT_FALSE(button->OnKeyDown(KeyEvent{keys::Enter}));
    button->Activate();
    EXPECT_EQ(clicks, 2);
    const auto texts = window.Paint().Find([&](const DrawCall& c) { return c.op == DrawCall::Op::Text && c.text == L"Save"; });
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].color, Theme::Get().Color(ColorId::TextDisabled));
}

TEST_F(ButtonTest, CheckBoxCyclesAndToggleFlips) {
    std::vector<CheckState> changes;
    check->onChange = [&](CheckState s) { changes.push_back(s); };
    for (int i = 0; i < 3; ++i) window.Click(Centre(check));
    // The box starts out partial. The first click checks it, and further clicks alternate between
    // the two plain states without returning to partial.
    EXPECT_EQ(changes, (std::vector<CheckState>{CheckState::Checked, CheckState::Unchecked, CheckState::Checked}));
    check->SetState(CheckState::Partial);  // from code: silent
    EXPECT_EQ(changes.size(), 3u);

    std::vector<bool> flips;
    toggle->onChange = [&](bool on) { flips.push_back(on); };
    toggle->SetOn(false);
    toggle->SetOn(true);
    EXPECT_TRUE(flips.empty());
    window.SettleAnimations();
    // The knob runs from 0 for off to 1 for on, and reaches its end only once the animations have
    // settled.
    EXPECT_EQ(toggle->knob.current, 1);
    window.Click(Centre(toggle));
    EXPECT_EQ(flips, std::vector<bool>{false});
    // A positive result shows that the click started an animation instead of making the knob jump.
    EXPECT_GT(window.SettleAnimations(), 0);
    EXPECT_EQ(toggle->knob.current, 0);
}

TEST_F(ButtonTest, AClickThatDeletesItsButtonIsClean) {
    button->onClick = [&] { panel->RemoveChild(button); };  // the returned owner deletes it at once
    // Taken beforehand, because the button no longer exists after the click.
    const PointF at = Centre(button);
    window.Click(at);
    EXPECT_TRUE(panel->children.empty());
    EXPECT_EQ(window.core.PressedWidget(), nullptr);
    EXPECT_EQ(window.core.FocusedWidget(), nullptr);
    // Moving over the same spot and running the animations would touch the deleted button if the
    // window still held a pointer to it.
    window.Move({at.x + 1, at.y});
    window.SettleAnimations();
}

TEST(ButtonLook, MeasureAndTextColours) {
    test::FixedTextEngine text;
    Theme::Get().SetMode(ThemeMode::Light);
    EXPECT_EQ(Button(std::wstring(), ButtonStyle::Subtle, IconId::Refresh).Measure(kUnbounded), (SizeF{32, 32}));
    Button labelled(std::wstring(L"Abcd"), ButtonStyle::Secondary, IconId::Refresh);  // 4 x 7 text, icon, gap
    // 12 padding on either side, 4 characters of 7, a 16 wide icon and a gap of 8 make 76. The
    // minimum width of 120 set next exceeds that and wins.
    EXPECT_EQ(labelled.Measure(kUnbounded), (SizeF{24 + 28 + 16 + 8, 32}));
    labelled.minWidth = 120;
    EXPECT_EQ(labelled.Measure(kUnbounded).width, 120);

    // White on the light theme's deep red; the dark theme's pale red takes dark text.
    Button danger(std::wstring(L"Erase"), ButtonStyle::Danger);
    danger.bounds = RectF{0, 0, 100, 32};
    for (auto [mode, expected] : {std::pair{ThemeMode::Light, ColorF{1, 1, 1, 1}},
                                  std::pair{ThemeMode::Dark, ColorFromRgb(0x1A1A1A)}}) {
        Theme::Get().SetMode(mode);
        test::RecordingRenderContext ctx;
        danger.Paint(ctx);
        const auto texts = ctx.Find(DrawCall::Op::Text);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0].color, expected);
    }
    // The theme is shared, and the loop leaves it dark.
    Theme::Get().SetMode(ThemeMode::Light);

    CheckBox bare{UiText{}};
    // Without a label only the box itself counts, with no gap for text.
    EXPECT_EQ(bare.Measure(300), (SizeF{20, 20}));
    Toggle labelledToggle(std::wstring(L"Wi"));
    // Two characters make 14; the remaining 52 does not depend on the label.
    EXPECT_EQ(labelledToggle.Measure(kUnbounded), (SizeF{14 + 52, 32}));
}

// The menu cue is a drawn chevron, not a font glyph: it is counted in the width, sits after the
// text inside the padding, takes the text's colour, and stays whole when the button is squeezed.
TEST(ButtonLook, DropDownChevronFollowsTheText) {
    test::FixedTextEngine text;
    Theme::Get().SetMode(ThemeMode::Light);
    Button menu(std::wstring(L"Abcd"), ButtonStyle::Secondary, IconId::Drive);
    menu.dropDown = true;
    // From left to right: padding, icon, gap, text, gap before the chevron, chevron, padding. The
    // button without an icon below lacks the 16 + 8.
    const float full = 12 + 16 + 8 + 28 + 6 + kDropChevronSide + 12;
    EXPECT_EQ(menu.Measure(kUnbounded), (SizeF{full, 32}));
    Button bare(std::wstring(L"Abcd"));
    bare.dropDown = true;
    EXPECT_EQ(bare.Measure(kUnbounded).width, 24 + 28 + 6 + kDropChevronSide);

    // At 80 the fixed parts take 54 plus the chevron, which leaves less than 26 for a text of 28,
    // so the text has to give way.
    for (const float width : {full, 80.0f}) {
        SCOPED_TRACE(width);
        menu.bounds = RectF{10, 4, width, 32};
        test::RecordingRenderContext ctx;
        menu.Paint(ctx);
        const auto texts = ctx.Find(DrawCall::Op::Text);
        const auto icons = ctx.Find(DrawCall::Op::Icon);
        ASSERT_EQ(texts.size(), 1u);
        ASSERT_EQ(icons.size(), 2u);
        EXPECT_EQ(texts[0].text, L"Abcd");
        // The button's own icon is drawn first, the chevron second.
        const DrawCall& chevron = icons[1];
        EXPECT_EQ(chevron.icon, IconId::ChevronDown);
        EXPECT_EQ(chevron.color, texts[0].color);
        EXPECT_GE(chevron.rect.x, texts[0].rect.Right() + 5);
        // The right padding of 12 is kept at both widths, so squeezing must not push the chevron
        // into it.
        EXPECT_LE(chevron.rect.Right(), menu.bounds.Right() - 12);
        EXPECT_GE(chevron.rect.y, menu.bounds.y);
        EXPECT_LE(chevron.rect.Bottom(), menu.bounds.Bottom());
        if (width == full) {
            EXPECT_GE(texts[0].rect.width, 28);
        }
    }
}

}  // namespace
}  // namespace velmora::ui
