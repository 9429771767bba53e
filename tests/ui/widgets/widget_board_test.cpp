#include "support/ui/widget_board.h"

#include <gtest/gtest.h>

#include "support/ui/fixed_text_engine.h"
#include "support/ui/test_window.h"
#include "ui/theme.h"
#include "ui/widgets/scroll_view.h"

namespace velmora::ui {
namespace {

// Every widget laid out together on one page: nothing cut, nothing overlapping, in both themes
// and every paint path (the pictures of the same page are taken under wine).
TEST(WidgetBoardTest, LaysOutWithoutFaultsAndPaints) {
    test::FixedTextEngine text;
    test::TestWindow window({1280, 820});
    test::WidgetBoard board;
    Widget* root = window.SetRoot(BuildWidgetBoard(board));
    const std::vector<std::string> faults = test::LayoutFaults(*root);
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
    EXPECT_LE(board.scroller->bounds.Bottom(), 820);
    for (ThemeMode mode : {ThemeMode::Light, ThemeMode::Dark}) {
        Theme::Get().SetMode(mode);
        EXPECT_GT(window.Paint().Calls().size(), 500u);
        EXPECT_EQ(window.painted.OpenStates(), 0);
    }
    Theme::Get().SetMode(ThemeMode::Light);
}

}  // namespace
}  // namespace velmora::ui
