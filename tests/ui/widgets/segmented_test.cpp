#include "ui/widgets/segmented.h"

#include <gtest/gtest.h>

#include "support/ui/fixed_text_engine.h"
#include "support/ui/recording_render_context.h"
#include "support/ui/test_window.h"
#include "ui/builders.h"
#include "ui/widgets/stack.h"

namespace velmora::ui {
namespace {

using test::DrawCall;

std::vector<UiText> Texts(std::initializer_list<const wchar_t*> items) {
    std::vector<UiText> out;
    for (const wchar_t* item : items) out.emplace_back(std::wstring(item));
    return out;
}

TEST(SegmentedTest, WidthsEqualWhenSimilarProportionalOtherwise) {
    test::FixedTextEngine text;  // BodyStrong: 7 DIPs a character
    Segmented similar(Texts({L"Text", L"Hex", L"Image"}));  // 60, 53, 67: widest within 15 % of the mean
    EXPECT_EQ(similar.Measure(kUnbounded), (SizeF{3 * 67 + 6, 32}));
    Segmented uneven(Texts({L"A", L"A much longer choice"}));  // 39 and 172
    EXPECT_EQ(uneven.Measure(kUnbounded), (SizeF{39 + 172 + 6, 32}));
    uneven.bounds = RectF{0, 0, 6 + 211 + 40, 32};  // 40 to share out evenly
    EXPECT_EQ(uneven.SegmentWidths(), (std::vector<float>{59, 192}));
    uneven.bounds.width = 6 + 100;  // too narrow: proportional
    const std::vector<float> narrow = uneven.SegmentWidths();
    EXPECT_NEAR(narrow[0], 100.0f * 39 / 211, 1e-3);
    // Half-way through the slide the indicator's width is half-way between the two.
    uneven.bounds.width = 6 + 211;
    EXPECT_EQ(uneven.SegmentRect(0.5f), (RectF{3 + 19.5f, 3, (39 + 172) / 2.0f, 26}));
}

// Down to its least width every segment keeps its text and the 4 DIPs either side that Paint
// keeps clear; any narrower, the widest text is cut.
TEST(SegmentedTest, LeastWidthKeepsEveryTextWhole) {
    test::FixedTextEngine text;  // BodyStrong: 7 DIPs a character
    for (const auto& items : {Texts({L"Image", L"Text", L"Hex"}), Texts({L"A", L"A much longer choice"})}) {
        Segmented segmented(items);
        const float least = segmented.LeastWidth();
        EXPECT_LT(least, segmented.Measure(kUnbounded).width);
        const auto fits = [&](float width) {
            segmented.bounds = RectF{0, 0, width, 32};
            const std::vector<float> widths = segmented.SegmentWidths();
            for (std::size_t i = 0; i < items.size(); ++i) {
                const float need = MeasureText(items[i].Resolve(), TextSpec{TextStyle::BodyStrong}, kUnbounded).width;
                if (widths[i] - 8 < need - 0.01f) return false;
            }
            return true;
        };
        EXPECT_TRUE(fits(least));
        EXPECT_FALSE(fits(least - 1));
    }
}

TEST(SegmentedTest, ChoosingByMouseAndKeys) {
    test::FixedTextEngine text;
    test::TestWindow window;
    auto root = std::make_unique<VStack>();
    root->crossAlign = CrossAlign::Start;
    Segmented* seg = Add<Segmented>(root.get(), Texts({L"One", L"Two", L"Six"}), 0);
    window.SetRoot(std::move(root));
    std::vector<int> changes;
    seg->onChange = [&](int i) { changes.push_back(i); };
    const RectF second = seg->SegmentRect(1);
    const RectF third = seg->SegmentRect(2);
    const PointF onSecond{second.x + 5, second.y + 5};
    window.Press(onSecond);
    window.Release({third.x + 5, third.y + 5});  // released over another segment: nothing
    window.Click({seg->SegmentRect(0).x + 5, onSecond.y});  // the chosen one again: silent
    EXPECT_TRUE(changes.empty());
    window.Click(onSecond);
    window.Key(keys::Right);
    window.Key(keys::Right);  // at the end: taken, nothing changes
    window.Key(keys::Up);
    EXPECT_EQ(changes, (std::vector<int>{1, 2, 1}));
    seg->SetSelected(9);  // clamped, silent
    EXPECT_EQ(seg->Selected(), 2);
    EXPECT_EQ(changes.size(), 3u);
}

// With no items there is nothing to index: the track alone is painted, keys change nothing.
TEST(SegmentedTest, EmptySelectorPaintsOnlyItsTrack) {
    test::FixedTextEngine text;
    Segmented empty({}, 0);
    empty.bounds = RectF{0, 0, 120, 32};
    test::RecordingRenderContext ctx;
    empty.Paint(ctx);
    EXPECT_EQ(ctx.Find(DrawCall::Op::FillRect).size(), 1u);
    EXPECT_TRUE(ctx.Find(DrawCall::Op::Text).empty());
    int changes = 0;
    empty.onChange = [&](int) { ++changes; };
    EXPECT_TRUE(empty.OnKeyDown(KeyEvent{keys::Right}));
    EXPECT_TRUE(empty.OnKeyDown(KeyEvent{keys::Left}));
    empty.SetSelected(3);
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(empty.IsFocusable());
    EXPECT_EQ(empty.IndexAt({10, 10}), -1);
}

}  // namespace
}  // namespace velmora::ui
