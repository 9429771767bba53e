/*
 * Follows a filter bar from user input to the state it reports: typed text is held back until a
 * pause, choices from the folded menu are reported at once, and states set by the owner stay
 * silent. The fixture keeps each reported state in a vector and resizes the window to make the bar
 * fold, wrap or unfold. Time passes only as the tests tick it, so the typing delay can be checked
 * in steps.
 */
#include "ui/widgets/filter_bar.h"

#include <gtest/gtest.h>

#include "support/ui/fixed_text_engine.h"
#include "support/ui/test_window.h"
#include "ui/widgets/button.h"
#include "ui/widgets/combo_box.h"
#include "ui/widgets/list_popup.h"
#include "ui/widgets/text_box.h"

namespace velmora::ui {
namespace {

class FilterBarTest : public ::testing::Test {
protected:
    // The callback is attached last, so nothing the setup triggers is counted. The window owns the
    // root and through it the bar, which is why a plain pointer is enough.
    void SetUp() override {
        auto root = std::make_unique<VStack>();
        root->SetPadding(16);
        bar = Add<FilterBar>(root.get());
        window.SetRoot(std::move(root));
        bar->onChange = [this](const FilterState& state) { reports.push_back(state); };
    }
    // Setting the size does not lay anything out by itself; the layout is marked dirty so that the
    // next pass works with the new width.
    void Layout(float width, float height = 600) {
        window.port.size = SizeF{width, height};
        window.core.MarkLayoutDirty();
        window.core.Layout();
    }

    test::FixedTextEngine engine;
    test::TestWindow window{SizeF{1000, 600}};
    FilterBar* bar = nullptr;
    std::vector<FilterState> reports;
};

TEST_F(FilterBarTest, TypingReportsOnceAfterAPauseAndEnterAtOnce) {
    window.core.FocusWidget(bar->SearchBox());
    // Each key restarts the wait: after the third tick 300 ms have passed since the first key, and
    // still nothing is reported. The report comes between 220 and 260 ms after the last one.
    for (wchar_t ch : {L'j', L'p', L'g'}) {
        window.core.HandleChar(ch);
        window.Tick(100);  // 100 ms between keys
    }
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(bar->SearchPending());
    window.Tick(120);  // 220 ms after the last key
    EXPECT_TRUE(reports.empty());
    window.Tick(40);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].search, L"jpg");
    // Enter reports even though the text is still the one reported before.
    window.Key(keys::Enter);
    EXPECT_EQ(reports.size(), 2u);

    // A state set by the owner reports nothing and drops a pending search.
    window.core.HandleChar(L'x');
    bar->SetState(FilterState{L"raw", true, 2, 3});
    EXPECT_FALSE(bar->SearchPending());
    // Lets whatever is still running finish: the typed x must not turn up late as a third report.
    window.SettleAnimations();
    EXPECT_EQ(reports.size(), 2u);
    EXPECT_EQ(bar->SearchBox()->Text(), L"raw");
    EXPECT_EQ(bar->State(), (FilterState{L"raw", true, 2, 3}));
}

TEST_F(FilterBarTest, TheMoreButtonCountsActiveChoicesAtOneWidth) {
    bar->SetState(FilterState{L"", false, 0, 2});
    EXPECT_EQ(bar->MoreButton()->Label().literal, L"Filters (1)");
    // The width is the same with and without a count, so the row does not shift when a choice
    // becomes active.
    const float width = bar->MoreButton()->minWidth;
    bar->SetState(FilterState{});
    EXPECT_EQ(bar->MoreButton()->Label().key, "ui.filter.more");
    EXPECT_EQ(bar->MoreButton()->minWidth, width);
}

TEST_F(FilterBarTest, NarrowingFoldsTheChoicesThenWrapsTheRow) {
    Layout(1000);
    EXPECT_FALSE(bar->Collapsed());
    EXPECT_TRUE(bar->SizeChoice()->visible);
    EXPECT_FALSE(bar->MoreButton()->visible);
    Layout(560);
    EXPECT_TRUE(bar->Collapsed());
    EXPECT_FALSE(bar->SizeChoice()->visible);
    EXPECT_TRUE(bar->MoreButton()->visible);
    EXPECT_FALSE(bar->wrap);
    // Folding belongs to the middle widths only. Once the row wraps, the choices are shown again
    // on lines of their own.
    Layout(300);
    EXPECT_FALSE(bar->Collapsed());
    EXPECT_TRUE(bar->wrap);
    EXPECT_TRUE(bar->SizeChoice()->visible);
    EXPECT_GT(bar->bounds.height, 40);  // more than one line
}

TEST_F(FilterBarTest, TheMoreMenuChoosesAndIsSilentForTheCurrentEntry) {
    Layout(560, 600);
    ASSERT_TRUE(bar->Collapsed());
    bar->OpenMore();
    ASSERT_TRUE(bar->MoreOpen());
    ListPopup* menu = bar->MoreMenu();
    EXPECT_EQ(menu->Current(), 1);
    EXPECT_EQ(menu->Items()[0].header, true);
    EXPECT_GT(menu->bounds.y, bar->MoreButton()->bounds.Bottom());  // room below
    menu->onChoose(1);  // "Any size", already current
    EXPECT_FALSE(bar->MoreOpen());
    EXPECT_TRUE(reports.empty());
    bar->OpenMore();
    // The first menu closed with its choice, so the new one is fetched again. 10 is a row of the
    // popup, headers included, while the reported 2 is an index in the date choice.
    bar->MoreMenu()->onChoose(10);  // "Last 7 days"
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].dateBucket, 2);
    EXPECT_EQ(bar->DateChoice()->Selected(), 2);
    EXPECT_EQ(bar->MoreButton()->Label().literal, L"Filters (1)");

    // Near the bottom of the window the menu opens above the button.
    auto* root = static_cast<VStack*>(window.core.Root());
    // The large padding pushes the bar down so far that a window 600 high has too little room
    // below the button.
    root->SetPadding(16, 520, 16, 16);
    Layout(560, 600);
    window.DeliverPosted();
    bar->OpenMore();
    ASSERT_TRUE(bar->MoreOpen());
    EXPECT_LT(bar->MoreMenu()->bounds.Bottom(), bar->MoreButton()->bounds.y);
    // Unfolding closes it.
    Layout(1000, 600);
    EXPECT_FALSE(bar->MoreOpen());
}

}  // namespace
}  // namespace velmora::ui
