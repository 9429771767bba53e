#include "ui/widgets/info_bar.h"

#include <gtest/gtest.h>

#include "support/ui/fixed_text_engine.h"
#include "support/ui/recording_render_context.h"
#include "support/ui/test_window.h"
#include "ui/builders.h"
#include "ui/widgets/button.h"
#include "ui/widgets/stack.h"

namespace velmora::ui {
namespace {

using test::DrawCall;

TEST(InfoBarTest, GrowsWithItsTextAndClosesBeforeTellingTheOwner) {
    test::FixedTextEngine text;
    InfoBar empty(InfoKind::Info, UiText{}, UiText{});
    EXPECT_EQ(empty.Measure(400), (SizeF{400, 48}));
    EXPECT_EQ(empty.Measure(kUnbounded).width, 600);

    test::TestWindow window;
    auto root = std::make_unique<VStack>();
    InfoBar* bar = Add<InfoBar>(root.get(), InfoKind::Warning, std::wstring(L"Title"),
                                std::wstring(L"A message long enough to wrap over several lines of the bar"));
    bar->SetClosable();
    window.SetRoot(std::move(root));
    // 800 wide: text column 800 - 56 - 36; the message fits one line (58 x 7 = 406).
    EXPECT_EQ(bar->bounds.height, 18 + 2 + 18 + 24);
    window.port.size = {300, 600};
    window.core.OnResized();
    window.core.Layout();
    EXPECT_GT(bar->bounds.height, 62);  // narrow: the message wraps, the bar grows
    EXPECT_EQ(bar->CloseButton()->bounds, (RectF{300 - 8 - 32, 48, 32, 32}));

    bool visibleWhenTold = true;
    bar->onClose = [&] { visibleWhenTold = bar->visible; };
    window.Click({300 - 8 - 16, 64});
    EXPECT_FALSE(visibleWhenTold);

    Button* action = bar->SetAction(std::wstring(L"Retry"), [] {});
    EXPECT_EQ(bar->SetAction(std::wstring(L"Again"), [] {}), action);
    EXPECT_EQ(action->Label(), UiText(std::wstring(L"Again")));
}

// The close button keeps the focus when it hides its bar; Enter and Space on it must not close
// (and tell the owner) again.
TEST(InfoBarTest, AClosedBarTakesNoMoreKeys) {
    test::FixedTextEngine text;
    test::TestWindow window;
    auto root = std::make_unique<VStack>();
    InfoBar* bar = Add<InfoBar>(root.get(), InfoKind::Error, std::wstring(L"Title"), std::wstring(L"Message"));
    bar->SetClosable();
    window.SetRoot(std::move(root));
    int closes = 0;
    bar->onClose = [&] { ++closes; };
    window.core.FocusWidget(bar->CloseButton());
    window.Key(keys::Enter);
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(bar->visible);
    window.Key(keys::Enter);
    window.Key(keys::Space);
    EXPECT_EQ(closes, 1);
}

// A bar painted before it is in a window must still ask for frames once it is shown.
TEST(ProgressBarTest, IndeterminateBarAnimatesOnlyWhileAttached) {
    test::FixedTextEngine text;
    auto root = std::make_unique<VStack>();
    ProgressBar* bar = Add<ProgressBar>(root.get());
    bar->indeterminate = true;
    bar->bounds = RectF{0, 0, 200, 4};
    test::RecordingRenderContext offscreen;
    bar->Paint(offscreen);
    EXPECT_FALSE(bar->Animating());

    test::TestWindow window;
    window.SetRoot(std::move(root));
    window.Paint();
    EXPECT_TRUE(bar->Animating());
    EXPECT_TRUE(window.core.AnimationTimerRunning());
    // The segment starts 40 % into its cycle (eased to 0.256), not at the bar's left edge.
    const auto segments = window.painted.Find([](const DrawCall& c) { return c.op == DrawCall::Op::FillRect && c.depth == 2; });
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_NEAR(segments[0].rect.x, -280 + 1080 * 0.256f, 0.5f);

    bar->SetVisible(false);  // hidden: stops asking
    window.Tick();
    EXPECT_FALSE(bar->Animating());
    EXPECT_FALSE(window.core.AnimationTimerRunning());

    bar->SetValue(1.5f);
    EXPECT_EQ(bar->Value(), 1);
    EXPECT_FALSE(bar->indeterminate);
}

TEST(ProgressRingTest, ClicksOnlyInsideTheCircle) {
    test::FixedTextEngine text;
    test::TestWindow window;
    auto root = std::make_unique<VStack>();
    root->crossAlign = CrossAlign::Start;
    ProgressRing* ring = Add<ProgressRing>(root.get(), 100.0f);
    window.SetRoot(std::move(root));
    EXPECT_EQ(ring->thickness, 100.0f / 12);
    EXPECT_EQ(ProgressRing(24).thickness, 3);
    int clicks = 0;
    ring->onClick = [&] { ++clicks; };
    window.Click({2, 42});  // the square's corner, outside the circle
    window.Press({50, 90});
    window.Release({2, 42});  // the release is taken but lands outside
    EXPECT_EQ(clicks, 0);
    window.Click({50, 90});
    EXPECT_EQ(clicks, 1);

    ring->SetValue(0.25f);
    ring->SetText(std::wstring(L"25%"));
    const auto arcs = window.Paint().Find(DrawCall::Op::Arc);
    ASSERT_EQ(arcs.size(), 1u);
    EXPECT_EQ(arcs[0].to, (PointF{0, 90}));
}

// A word too wide for the ring at its usual size is set in a smaller style, not cut; a short one
// keeps the ring's size.
TEST(ProgressRingTest, SetsAWideWordSmallerInsteadOfCuttingIt) {
    test::FixedTextEngine text;
    test::TestWindow window;
    auto root = std::make_unique<VStack>();
    root->crossAlign = CrossAlign::Start;
    ProgressRing* ring = Add<ProgressRing>(root.get(), 140.0f);
    window.SetRoot(std::move(root));
    for (const wchar_t* word : {L"62%", L"Scan now", L"Jetzt scannen"}) {
        ring->SetText(std::wstring(word));
        const auto texts = window.Paint().Find([&](const DrawCall& c) { return c.op == DrawCall::Op::Text && c.text == word; });
        ASSERT_EQ(texts.size(), 1u) << word;
        const float width = MeasureText(word, texts[0].spec, kUnbounded).width;
        EXPECT_LE(width, texts[0].rect.width) << word;
        if (std::wstring(word) == L"62%") {
            EXPECT_EQ(texts[0].spec.style, TextStyle::Title);
        }
    }
}

}  // namespace
}  // namespace velmora::ui
