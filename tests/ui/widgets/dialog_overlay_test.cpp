/*
 * Exercises dialogs and list popups, partly as layers of a test window and partly as bare widgets
 * whose handlers are called directly. For the window tests the fixture registers the overlay
 * widgets first, so that ShowDialog and ShowContextMenu can build them; the test then picks the
 * new widget up as the top layer and drives it with clicks and keys. Answers from dialogs opened
 * through the fixture collect in one vector, which shows both what was answered and how often.
 */
#include "ui/widgets/dialog_overlay.h"

#include <gtest/gtest.h>

#include "core/language_manager.h"
#include "support/ui/fixed_text_engine.h"
#include "support/ui/probe_widget.h"
#include "support/ui/test_window.h"
#include "ui/widgets/button.h"
#include "ui/widgets/list_popup.h"
#include "ui/widgets/scroll_view.h"
#include "ui/widgets/stack.h"

namespace velmora::ui {
namespace {

class DialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterOverlayWidgets();
        window.SetRoot(std::make_unique<test::ProbeWidget>("page"));
    }
    // The factories are set through free functions and would outlive this fixture, so they are
    // emptied again for the tests that follow.
    void TearDown() override {
        SetDialogFactory({});
        SetMenuPopupFactory({});
    }
    // Gives null when the top layer is not a dialog, so callers assert on it first. The pointer is
    // borrowed from the window and is of no use once the dialog has been answered.
    DialogOverlay* Show(const DialogSpec& spec) {
        window.core.ShowDialog(spec, [this](const DialogResult& r) { results.push_back(r); });
        return dynamic_cast<DialogOverlay*>(window.core.TopLayer());
    }
    static PointF Centre(const Widget* w) { return {w->bounds.x + w->bounds.width / 2, w->bounds.y + w->bounds.height / 2}; }

    test::FixedTextEngine text;
    test::TestWindow window;
    std::vector<DialogResult> results;
};

// The second case leaves the cancel index at -1 and gets 1, the last button. The third asks for
// default 7 with three buttons and gets 2; its danger style comes from the last field, although
// the flag before the check box text is false. Where the default button is the dangerous one, no
// button is Primary.
TEST_F(DialogTest, ButtonsStylesAndDefaults) {
    struct Case {
        DialogSpec spec;
        std::vector<ButtonStyle> styles;
        int defaultIndex;
        int cancelIndex;
    } const cases[] = {
        {DialogSpec{}, {ButtonStyle::Primary}, 0, 0},
        {DialogSpec{L"T", L"M", {L"Write", L"Cancel"}, 0, -1, true}, {ButtonStyle::Danger, ButtonStyle::Secondary}, 0, 1},
        {DialogSpec{L"T", L"M", {L"A", L"B", L"C"}, 7, 1, false, L"", 2},
         {ButtonStyle::Secondary, ButtonStyle::Secondary, ButtonStyle::Danger}, 2, 1},
    };
    for (const Case& c : cases) {
        DialogOverlay dialog(c.spec, {});
        std::vector<ButtonStyle> styles;
        for (Button* b : dialog.Buttons()) styles.push_back(b->style);
        EXPECT_EQ(styles, c.styles);
        EXPECT_EQ(dialog.DefaultIndex(), c.defaultIndex);
        EXPECT_EQ(dialog.CancelIndex(), c.cancelIndex);
    }
    // An empty spec lists no buttons, yet the dialog has one, with the translated OK label.
    DialogOverlay ok(DialogSpec{}, {});
    EXPECT_EQ(ok.Buttons()[0]->Label(), UiText(app::Tr("common.ok")));
}

// One answer, however the user insists: a double click on a button and Escape after it.
TEST_F(DialogTest, AnswersOnceWithTheCheckBox) {
    DialogOverlay* dialog = Show(DialogSpec{L"Delete the backup?", L"It cannot be undone.", {L"Delete", L"Keep"}, 1, -1,
                                            false, L"Also delete the log", 0});
    ASSERT_NE(dialog, nullptr);
    // Focus starts on the default button of the spec, here index 1, and not on the first one.
    EXPECT_EQ(window.core.FocusedWidget(), dialog->Buttons()[1]);
    window.Click(Centre(dialog->Check()));
    // Taken before the double click, because its first click already answers and closes the
    // dialog.
    const PointF del = Centre(dialog->Buttons()[0]);
    window.DoubleClick(del);
    window.Key(keys::Escape);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].button, 0);
    EXPECT_TRUE(results[0].checked);
    EXPECT_EQ(window.core.OverlayCount(), 0u);
    // Runs the work posted so far before the next dialog opens. The later count of exactly 2 also
    // shows that it added no answer.
    window.DeliverPosted();

    dialog = Show(DialogSpec{L"Close?", L"", {L"Close", L"Stay"}});
    window.Press({5, 100});  // the scrim takes presses and does nothing
    window.Release({5, 100});
    window.Key(keys::Escape);
    window.Key(keys::Enter);  // already answered
    ASSERT_EQ(results.size(), 2u);
    // Escape answers with the cancel button; the spec names none, so it is the last of the two,
    // Stay.
    EXPECT_EQ(results[1].button, 1);
    EXPECT_FALSE(results[1].checked);
}

// A message longer than the window: the body scrolls and the buttons stay inside the panel.
TEST_F(DialogTest, LongMessageKeepsTheFooterInside) {
    std::wstring message;
    for (int i = 0; i < 200; ++i) message += L"A line of the message that goes on. ";
    window.port.size = {800, 400};
    // Changing the port's size alone does not tell the core, so the resize is announced before the
    // dialog is shown.
    window.core.OnResized();
    DialogOverlay* dialog = Show(DialogSpec{L"Title", message, {L"OK", L"Cancel"}});
    ASSERT_NE(dialog, nullptr);
    window.core.Layout();
    const RectF panel = dialog->Panel()->bounds;
    // 312 in all: the window's 400, less the 40 above the content area and 48 more kept free.
    EXPECT_EQ(panel.height, 400 - 40 - 48);
    EXPECT_GE(panel.width, 440);  // as wide as the wrapped text asks, at most 548
    EXPECT_LE(panel.width, 548);
    const RectF footer = dialog->Footer()->bounds;
    EXPECT_LE(footer.Bottom(), panel.Bottom());
    EXPECT_GE(footer.y, panel.y);
    for (Button* b : dialog->Buttons()) EXPECT_LE(b->bounds.Bottom(), panel.Bottom());
    EXPECT_TRUE(dialog->Body()->Bar()->Scrollable());
    // A notch of -1 turns towards the end of the text, so the target leaves 0.
    window.Wheel(Centre(dialog->Body()), -1);
    EXPECT_GT(dialog->Body()->Target(), 0);
}

TEST_F(DialogTest, ContextMenuFromTheListPopup) {
    int chosen = -1;
    const std::vector<MenuItem> items{{L"Open", 5}, {L"", 0, true, true}, {L"Locked", 6, false}, {L"Copy", 7}};
    window.core.ShowContextMenu({100, 100}, items, [&](int id) { chosen = id; });
    auto* list = dynamic_cast<ListPopup*>(window.core.TopLayer());
    ASSERT_NE(list, nullptr);
    // The longest label has six characters, 42 wide at 7 each, so 160 does not come from the text.
    EXPECT_EQ(list->bounds.width, 160);
    window.Key(keys::Down);  // from none: Open
    window.Key(keys::Down);  // over the separator and the disabled row
    // Highlight counts rows, separator included, so Copy is row 3, while the callback receives its
    // id, 7.
    EXPECT_EQ(list->Highlight(), 3);
    window.Key(keys::Enter);
    EXPECT_EQ(chosen, 7);
}

TEST(ListPopupTest, HighlightSkipsRowsThatCannotBeChosen) {
    test::FixedTextEngine text;
    ListPopup list({{L"Section", true, false, true}, {L"a"}, {L"", true, true}, {L"b", false}, {L"c"}, {L"Other", true, false, true}},
                   -1);
    int choices = 0;
    list.onChoose = [&](int) { ++choices; };
    list.bounds = RectF{0, 0, 200, 80};  // shorter than its content of 4 + 28 + 32 + 9 + 32 + 32 + 28 + 4
    list.Arrange();
    EXPECT_EQ(list.ContentHeight(), 169);
    list.OnKeyDown(KeyEvent{keys::Home});  // the first selectable row below the header
    EXPECT_EQ(list.Highlight(), 1);
    // Row 4 ends at 4 + 28 + 32 + 9 + 32 + 32 = 137, so 4 to spare in a height of 80 gives a
    // scroll of 61. The largest scroll, 89, would show the closing header too.
    list.OnKeyDown(KeyEvent{keys::End});
    EXPECT_EQ(list.Highlight(), 4);
    // The keyboard-highlighted row stays 4 DIPs inside the bottom edge.
    EXPECT_EQ(list.Scroll(), 4 + 28 + 32 + 9 + 32 + 32 + 4 - 80);
    list.OnKeyDown(KeyEvent{keys::Down});  // the last selectable: stays
    EXPECT_EQ(list.Highlight(), 4);
    // Both wheel turns ask for more than there is and stop at the limits, 0 and 89.
    list.OnWheel({10, 10}, 1);
    EXPECT_EQ(list.Scroll(), 0);
    list.OnWheel({10, 10}, -5);
    EXPECT_EQ(list.Scroll(), 169 - 80);
    // A press and release on a disabled row chooses nothing.
    list.OnWheel({10, 10}, 5);
    // The scroll is back at 0, so y 78 is 5 into row 3, the disabled one, which starts at 73, and
    // still inside the height of 80.
    list.OnMouseUp(MouseEvent{PointF{20, 4 + 28 + 32 + 9 + 5}});
    EXPECT_EQ(choices, 0);
    list.OnMouseMove(MouseEvent{PointF{20, 4 + 28 + 5}});
    EXPECT_EQ(list.Highlight(), 1);
    list.OnMouseMove(MouseEvent{PointF{500, 5}});  // outside: the highlight stays
    EXPECT_EQ(list.Highlight(), 1);

    ListPopup onlyHeaders({{L"A", true, false, true}, {L"", true, true}}, -1);
    onlyHeaders.onChoose = [&](int) { ++choices; };
    onlyHeaders.bounds = RectF{0, 0, 100, 100};
    // No row can take the highlight, so Enter has nothing to choose.
    onlyHeaders.OnKeyDown(KeyEvent{keys::Down});
    onlyHeaders.OnKeyDown(KeyEvent{keys::Enter});
    EXPECT_EQ(choices, 0);
    EXPECT_FALSE(onlyHeaders.OnKeyDown(KeyEvent{keys::Escape}));  // for the window, which closes it
}

}  // namespace
}  // namespace velmora::ui
