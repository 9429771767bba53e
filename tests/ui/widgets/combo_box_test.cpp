#include "ui/widgets/combo_box.h"

#include <gtest/gtest.h>

#include "support/ui/fixed_text_engine.h"
#include "support/ui/probe_widget.h"
#include "support/ui/test_window.h"
#include "ui/builders.h"
#include "ui/widgets/list_popup.h"
#include "ui/widgets/stack.h"

namespace velmora::ui {
namespace {

std::vector<UiText> Items(int count) {
    std::vector<UiText> out;
    for (int i = 0; i < count; ++i) out.emplace_back(L"Item " + std::to_wstring(i));
    return out;
}

// A combo box at a chosen height in an 800 x 600 window (content from y 40).
class ComboBoxTest : public ::testing::Test {
protected:
    ComboBox* Place(float top, int items, int selected = -1) {
        auto root = std::make_unique<VStack>();
        root->crossAlign = CrossAlign::Start;
        root->AddSpacer(top - 40);
        ComboBox* box = Add<ComboBox>(root.get(), Items(items), selected);
        window.SetRoot(std::move(root));
        box->onChange = [this](int i) { changes.push_back(i); };
        return box;
    }
    static PointF Centre(const Widget* w) { return {w->bounds.x + 20, w->bounds.y + 16}; }

    test::FixedTextEngine text;
    test::TestWindow window;
    std::vector<int> changes;
};

TEST_F(ComboBoxTest, OpensBelowOrAboveWithItsMinimum) {
    struct Case {
        float top;
        int items;
        float expectedTop;
        float expectedHeight;
    } const cases[] = {
        {100, 3, 136, 8 + 3 * 32},          // room below
        {100, 20, 136, 328},                // long lists stop at 328
        {500, 20, 500 - 4 - 328, 328},      // more room above: opens upwards
        {560, 2, 560 - 4 - 72, 72},         // short list, still more room above
    };
    for (const Case& c : cases) {
        ComboBox* box = Place(c.top, c.items);
        box->Open();
        ListPopup* list = box->OpenList();
        ASSERT_NE(list, nullptr) << c.top;
        EXPECT_EQ(list->bounds.y, c.expectedTop) << c.top << "/" << c.items;
        EXPECT_EQ(list->bounds.height, c.expectedHeight) << c.top << "/" << c.items;
        window.core.ClosePopups();
        EXPECT_FALSE(box->IsOpen());
    }
    // Little room on both sides: below, with at least 40 DIPs.
    window.port.size = {800, 140};
    ComboBox* squeezed = Place(70, 5);
    squeezed->Open();
    ASSERT_NE(squeezed->OpenList(), nullptr);
    EXPECT_EQ(squeezed->OpenList()->bounds.height, 40);
    EXPECT_EQ(squeezed->OpenList()->bounds.y, 100);  // pulled up inside the content area by the window
}

TEST_F(ComboBoxTest, ChoicesFromTheListAndKeys) {
    ComboBox* box = Place(100, 3, 1);
    window.Click(Centre(box));
    ASSERT_TRUE(box->IsOpen());
    window.Key(keys::Enter);  // the current item again: the list closes, nothing reported
    EXPECT_FALSE(box->IsOpen());
    EXPECT_TRUE(changes.empty());

    window.Click(Centre(box));
    ListPopup* list = box->OpenList();
    const float rowTop = list->bounds.y + 4 + 2 * 32;
    window.Move({list->bounds.x + 10, rowTop + 10});
    window.Click({list->bounds.x + 10, rowTop + 10});
    EXPECT_EQ(changes, std::vector<int>{2});
    EXPECT_EQ(window.core.OverlayCount(), 0u);
    window.DeliverPosted();

    window.Key(keys::Down);  // the last already: silent
    window.Key(keys::Up);
    EXPECT_EQ(changes, (std::vector<int>{2, 1}));
    box->SetSelected(5);  // out of range: no choice, silent
    EXPECT_EQ(box->Selected(), -1);
    window.Key(keys::Up);  // from none, the first
    EXPECT_EQ(changes, (std::vector<int>{2, 1, 0}));

    window.Key(keys::F4);
    ASSERT_TRUE(box->IsOpen());
    box->SetItems(Items(2));  // closes the list first
    EXPECT_FALSE(box->IsOpen());
    EXPECT_EQ(window.core.OverlayCount(), 0u);
}

TEST_F(ComboBoxTest, DestroyingTheBoxWithItsListOpenLeavesNothingBehind) {
    ComboBox* box = Place(100, 4);
    window.Click(Centre(box));
    ListPopup* list = box->OpenList();
    ASSERT_NE(list, nullptr);
    const PointF onRow{list->bounds.x + 10, list->bounds.y + 20};
    std::unique_ptr<Widget> taken = window.core.Root()->RemoveChild(box);  // detached first, then deleted
    taken.reset();
    EXPECT_EQ(window.core.OverlayCount(), 0u);
    window.DeliverPosted();
    window.Click(onRow);
    window.Key(keys::Escape);
    EXPECT_TRUE(changes.empty());

    // The window goes first: its list is deleted before the box, which must not reach for it.
    {
        test::TestWindow other;
        auto root = std::make_unique<VStack>();
        ComboBox* inner = Add<ComboBox>(root.get(), Items(2), 0);
        other.SetRoot(std::move(root));
        inner->Open();
        ASSERT_TRUE(inner->IsOpen());
    }
}

}  // namespace
}  // namespace velmora::ui
