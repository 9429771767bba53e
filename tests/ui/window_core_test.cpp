/*
 * Drives a WindowCore without a real window: a fake port records timers, capture, posts and
 * repaints, probe widgets write the events they get into a shared log, and a recording render
 * context keeps the draw calls. Tests feed input by calling the Handle functions, then compare the
 * log, the port's counters and the core's own state. Time is a plain number behind the animation
 * clock, so a test advances it and calls HandleTimer itself; nothing waits. Some state lives
 * outside the fixture (the clock, the dialog and menu factories, the keyboard cues, the theme), so
 * tests that install something there put it back at the end. Log expectations are exact and
 * ordered, which is why the log is cleared just before the step being tested.
 */
#include "ui/window_core.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/language_manager.h"
#include "support/ui/fake_window_port.h"
#include "support/ui/fixed_text_engine.h"
#include "support/ui/probe_widget.h"
#include "support/ui/recording_render_context.h"
#include "ui/animation.h"
#include "ui/overlay_widgets.h"
#include "ui/theme.h"
#include "ui/widgets/segmented.h"

namespace velmora::ui {
namespace window_core_test {

using test::DrawCall;
using test::ProbeWidget;
using test::RecordingRenderContext;

using FakePort = test::FakeWindowPort;

// A window with a root (the content area below the caption) holding two buttons and a panel.
class WindowCoreTest : public ::testing::Test {
protected:
    // The first Layout gives the root its bounds, {0, 40, 400, 260} in the 400 by 300 window. The
    // children come after it with bounds set by hand in window coordinates, so a test can work out
    // from the numbers which widget a point hits.
    void SetUp() override {
        // The core reads the time through this function, so changing the member moves every
        // animation, toast and timer tick of the test.
        SetAnimationClock([this] { return now; });
        auto rootWidget = std::make_unique<ProbeWidget>("root", &log);
        root = rootWidget.get();
        core.SetRoot(std::move(rootWidget));
        core.Layout();
        first = root->Add("first", {10, 50, 100, 30});
        second = root->Add("second", {10, 90, 100, 30});
        panel = root->Add("panel", {200, 50, 150, 150});
        inner = panel->Add("inner", {210, 60, 50, 50});
        // In tree order the focusable widgets are first, second, inner; the Tab test relies on
        // that order.
        first->focusable = second->focusable = inner->focusable = true;
        log.clear();
    }
    // The clock function holds a pointer to this fixture and has to be dropped before the fixture
    // is destroyed.
    void TearDown() override { SetAnimationClock({}); }

    // The cast is unchecked: every widget passed in must be a ProbeWidget.
    std::vector<std::string> Names(const std::vector<Widget*>& widgets) {
        std::vector<std::string> names;
        for (Widget* w : widgets) names.push_back(static_cast<ProbeWidget*>(w)->name);
        return names;
    }
    // The third argument tells a press (true) from a release (false).
    void Press(PointF p, MouseButton b = MouseButton::Left) { core.HandleMouseButton(p, b, true, false, false, false); }
    void Release(PointF p, MouseButton b = MouseButton::Left) { core.HandleMouseButton(p, b, false, false, false, false); }

    // Milliseconds. Several tests expect absolute times counted from this start.
    double now = 1000;
    std::vector<std::string> log;
    FakePort port;
    // Declared after the log and the port, so it is destroyed before them: its widgets hold a
    // pointer to the log and it works through the port.
    WindowCore core{port};
    // These five pointers own nothing; the tree held by the core does. After a test removes a
    // widget, its pointer here dangles and must not be used.
    ProbeWidget* root = nullptr;
    ProbeWidget* first = nullptr;
    ProbeWidget* second = nullptr;
    ProbeWidget* panel = nullptr;
    ProbeWidget* inner = nullptr;
};

// At a width of 400 each button is 46 wide, counted from the right: Close from 354, Maximize from
// 308, Minimize from 262. The left edge belongs to the button, so 354 is Close and 353 Maximize.
// The band ends before y = 40.
TEST(CaptionHitTest, ButtonsAndBand) {
    struct Case {
        PointF point;
        CaptionHit expected;
    } const cases[] = {
        {{399, 10}, CaptionHit::Close},   {{354, 39}, CaptionHit::Close},    {{353, 10}, CaptionHit::Maximize},
        {{262, 0}, CaptionHit::Minimize}, {{261, 10}, CaptionHit::Caption},  {{100, 20}, CaptionHit::Caption},
        {{399, 40}, CaptionHit::Client},
    };
    for (const Case& c : cases) EXPECT_EQ(CaptionHitTest(c.point, 400), c.expected) << c.point.x << "," << c.point.y;
}

TEST_F(WindowCoreTest, HoverEntersAndLeavesAlongTheChain) {
    core.HandleMouseMove({220, 70}, false, false);
    // The chain runs from the deepest widget up to the root.
    EXPECT_EQ(Names(core.HoverChain()), (std::vector<std::string>{"inner", "panel", "root"}));
    // Enters run from the root inwards, while the move starts at the deepest widget and bubbles up
    // to the root.
    EXPECT_EQ(log, (std::vector<std::string>{"root:enter", "panel:enter", "inner:enter", "inner:move", "panel:move",
                                             "root:move"}));
    EXPECT_TRUE(port.timers.count(kTooltipTimer));
    log.clear();
    core.HandleMouseMove({20, 60}, false, false);
    // Only the part of the chain that changed is told: the root is in both chains, so it gets the
    // move but neither a leave nor an enter.
    EXPECT_EQ(log, (std::vector<std::string>{"inner:leave", "panel:leave", "first:enter", "first:move", "root:move"}));
    log.clear();
    core.HandleMouseMove({20, 20}, false, false);  // the caption band: nothing hovered
    EXPECT_TRUE(core.HoverChain().empty());
    EXPECT_EQ(log, (std::vector<std::string>{"first:leave", "root:leave"}));
    EXPECT_FALSE(port.timers.count(kTooltipTimer));
}

TEST_F(WindowCoreTest, CaptureRoutesMovesAndReleases) {
    first->handlesMouse = true;
    // The capture is taken from inside the down handler, as a widget that starts a drag would do.
    first->hook = [&](const std::string& e) {
        if (e == "down") core.SetCapture(first);
    };
    Press({20, 60});
    EXPECT_EQ(core.PressedWidget(), first);
    EXPECT_TRUE(first->pressed);
    EXPECT_TRUE(port.holdsCapture);
    log.clear();
    core.HandleMouseMove({300, 150}, false, false);  // over the panel, still to the captured widget
    // The hover still follows the pointer under capture: first is left and panel entered. Only the
    // move itself is redirected, to first and then up its ancestors, so panel gets no move. The
    // leave also shows that the press alone had made first hovered, as no move came before it.
    EXPECT_EQ(log, (std::vector<std::string>{"first:leave", "panel:enter", "first:move", "root:move"}));
    core.HandleMouseLeave();  // leaving the window keeps the hover while captured
    EXPECT_FALSE(core.HoverChain().empty());
    log.clear();
    Release({300, 150});
    // The pointer is over the panel, yet the release goes to the widget that was pressed.
    EXPECT_EQ(log, std::vector<std::string>{"first:up"});
    EXPECT_FALSE(first->pressed);
    core.ReleaseCapture();
    EXPECT_FALSE(port.holdsCapture);
}

TEST_F(WindowCoreTest, RightPressMakesThePressedWidgetWithoutTheMark) {
    first->handlesMouse = true;
    Press({20, 60}, MouseButton::Right);
    EXPECT_EQ(core.PressedWidget(), first);
    EXPECT_FALSE(first->pressed);
    log.clear();
    core.HandleMouseMove({300, 150}, false, false);
    // Nothing called SetCapture here: being the pressed widget is enough to receive the moves.
    EXPECT_EQ(log, (std::vector<std::string>{"first:leave", "panel:enter", "first:move", "root:move"}));
    Release({300, 150}, MouseButton::Left);  // a left release does not end the right press
    EXPECT_EQ(core.PressedWidget(), first);
    Release({300, 150}, MouseButton::Right);
    EXPECT_EQ(core.PressedWidget(), nullptr);
}

// The focus goes by focusable alone; inner takes it here although it does not handle the mouse.
TEST_F(WindowCoreTest, PressMovesOrClearsTheFocus) {
    Press({220, 70});
    EXPECT_EQ(core.FocusedWidget(), inner);
    EXPECT_TRUE(inner->focused);
    Press({300, 150});  // the panel: not focusable, no focusable ancestor
    EXPECT_EQ(core.FocusedWidget(), nullptr);
    EXPECT_FALSE(inner->focused);
    core.FocusWidget(first);
    Press({20, 20});  // the caption band: outside every widget
    EXPECT_EQ(core.FocusedWidget(), first);
}

TEST_F(WindowCoreTest, PressThatDestroysItsCandidateLeavesTheFocusAlone) {
    core.FocusWidget(second);
    // The handler removes inner from its parent and destroys it in the middle of the press that
    // would give it the focus.
    inner->hook = [&](const std::string& e) {
        if (e == "down") panel->RemoveChild(inner).reset();
    };
    Press({220, 70});
    // The focus may move only after the down event, and only if the candidate still exists. Had
    // inner been focused before its handler ran, its destruction would have left no focus instead
    // of second.
    EXPECT_EQ(core.FocusedWidget(), second);
    EXPECT_EQ(core.PressedWidget(), nullptr);
}

TEST_F(WindowCoreTest, TabCyclesThroughFocusablesBothWays) {
    // With no focus yet, Tab starts at the first focusable widget.
    core.HandleKeyDown(KeyEvent{keys::Tab});
    EXPECT_EQ(core.FocusedWidget(), first);
    EXPECT_TRUE(KeyboardCuesVisible());
    core.HandleKeyDown(KeyEvent{keys::Tab, false, true});  // Shift+Tab from the first wraps to the last
    EXPECT_EQ(core.FocusedWidget(), inner);
    core.HandleKeyDown(KeyEvent{keys::Tab});
    EXPECT_EQ(core.FocusedWidget(), first);
    // A mouse press hides the keyboard cues that Tab had shown.
    Press({300, 150});
    EXPECT_FALSE(KeyboardCuesVisible());
}

TEST_F(WindowCoreTest, KeysAndCharactersGoToTheFocusedWidget) {
    core.FocusWidget(inner);
    log.clear();
    core.HandleKeyDown(KeyEvent{0x41});
    core.HandleChar(L'\t');  // control characters are dropped
    core.HandleChar(L'x');
    // The probes leave the key unhandled, so it bubbles from the focused widget to the root. A
    // single round of char events proves that the tab character went nowhere.
    EXPECT_EQ(log, (std::vector<std::string>{"inner:key", "panel:key", "root:key", "inner:char", "panel:char",
                                             "root:char"}));
}

// A widget hidden or disabled (itself or through an ancestor) while it holds the focus takes no
// more keys or characters: they go where they would go with no focus at all.
TEST_F(WindowCoreTest, AHiddenOrDisabledFocusTakesNoKeys) {
    struct Case {
        const char* what;
        std::function<void()> apply;
    };
    // The parent cases write the field directly, so no setter runs that could report the change;
    // the core has to check the whole ancestor line when a key arrives.
    const std::vector<Case> cases{
        {"hidden", [&] { inner->SetVisible(false); }},
        {"parent hidden", [&] { panel->visible = false; }},
        {"disabled", [&] { inner->SetEnabled(false); }},
        {"parent disabled", [&] { panel->enabled = false; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Undoes the previous case, so that inner can take the focus again.
        inner->visible = panel->visible = inner->enabled = panel->enabled = true;
        core.FocusWidget(inner);
        c.apply();
        // Cleared after the change is applied: the blur expected below therefore comes with the
        // first key, not at the moment of hiding or disabling.
        log.clear();
        core.HandleKeyDown(KeyEvent{keys::Enter});
        core.HandleKeyDown(KeyEvent{keys::Space});
        core.HandleChar(L'x');
        // One blur for three inputs, and no key or char event even at the root.
        EXPECT_EQ(log, std::vector<std::string>{"inner:blur"});
        EXPECT_EQ(core.FocusedWidget(), nullptr);
        EXPECT_FALSE(inner->focused);
    }
    // Shown and enabled again, it takes keys once it has the focus again.
    inner->visible = panel->visible = inner->enabled = panel->enabled = true;
    core.FocusWidget(inner);
    log.clear();
    core.HandleKeyDown(KeyEvent{keys::Enter});
    EXPECT_EQ(log, (std::vector<std::string>{"inner:key", "panel:key", "root:key"}));
}

// A scroll view stand-in: the content moves by (target - offset) once applied.
class FakeScroll : public ProbeWidget, public ScrollContainer {
public:
    using ProbeWidget::ProbeWidget;
    // Offset is where the content stands now and target where it is heading; they differ while a
    // scroll is under way.
    float ScrollOffset() const override { return offset; }
    float ScrollTarget() const override { return target; }
    // Sets both, so no distance is left to scroll.
    void ScrollToNow(float t) override { offset = target = t; }
    float offset = 0;
    float target = 0;
};

TEST_F(WindowCoreTest, TabScrollsAWidgetBelowTheViewIntoSight) {
    auto view = std::make_unique<FakeScroll>("view", &log, RectF{0, 200, 200, 100});
    FakeScroll* scroll = view.get();
    root->AddChild(std::move(view));
    ProbeWidget* deep = scroll->Add("deep", {0, 400, 100, 30});
    deep->focusable = true;
    // Leaves deep as the only widget Tab can reach.
    first->focusable = second->focusable = inner->focusable = false;
    core.HandleKeyDown(KeyEvent{keys::Tab});
    ASSERT_EQ(core.FocusedWidget(), deep);
    // Bottom 430 must come to 300 - 8: the view scrolls by 138.
    EXPECT_FLOAT_EQ(scroll->target, 138);
}

// Makes inner hovered, pressed, captured, focused and animated at once, so that its destruction
// has to clear each of the core's references to it.
TEST_F(WindowCoreTest, WidgetDestroyedWithItsContainerIsForgotten) {
    inner->handlesMouse = true;
    core.HandleMouseMove({220, 70}, false, false);
    Press({220, 70});
    core.SetCapture(inner);
    core.StartAnimation(inner);
    ASSERT_EQ(core.FocusedWidget(), inner);
    // RemoveChild hands over ownership and reset destroys the panel, inner going with it; the core
    // is told nothing by the test.
    root->RemoveChild(panel).reset();
    EXPECT_EQ(core.FocusedWidget(), nullptr);
    EXPECT_EQ(core.CaptureWidget(), nullptr);
    EXPECT_EQ(core.PressedWidget(), nullptr);
    // The root survives, so the hover chain is shortened rather than emptied.
    EXPECT_EQ(Names(core.HoverChain()), std::vector<std::string>{"root"});
    now += 20;
    core.HandleTimer(kAnimationTimer);  // must not touch the deleted widget
    EXPECT_FALSE(core.AnimationTimerRunning());
}

TEST_F(WindowCoreTest, LayoutRequestsDuringALayoutPassAreIgnored) {
    int before = 0;
    // Asks for a layout from inside the pass. If that were honoured, each pass would call for the
    // next one and the window would never come to rest.
    first->arrangeHook = [&] { first->RequestLayout(); };
    // Passes the arrangement on to the children; without it the hook on first would not run.
    root->arrangeHook = [&] {
        for (auto& c : root->children) c->Arrange();
    };
    core.MarkLayoutDirty();
    // Read after MarkLayoutDirty, so that a repaint asked for by that call is not counted against
    // the pass.
    before = port.invalidates;
    core.Layout();
    EXPECT_EQ(port.invalidates, before);
    const int arranged = root->arranged;
    core.Layout();  // clean and same size: nothing
    EXPECT_EQ(root->arranged, arranged);
    port.size = {500, 300};
    core.Layout();
    // The root takes the full new width and the height below the caption: 300 - 40 = 260.
    EXPECT_EQ(root->bounds, (RectF{0, 40, 500, 260}));
}

TEST_F(WindowCoreTest, AnimationTicksUntilTheWidgetIsDone) {
    int steps = 0;
    // Returns true while there is more to do: on steps 1 and 2, then false on step 3.
    first->animateHook = [&](double) { return ++steps < 3; };
    core.StartAnimation(first);
    EXPECT_EQ(port.timers[kAnimationTimer], 15u);
    for (int i = 0; i < 5; ++i) {
        now += 15;
        core.HandleTimer(kAnimationTimer);
    }
    EXPECT_EQ(steps, 3);
    // The third tick is at 1000 + 3 * 15 = 1045. The remaining two ticks find no widget to step,
    // and the timer is gone.
    EXPECT_EQ(first->lastAnimate, 1045);
    EXPECT_FALSE(core.AnimationTimerRunning());
    EXPECT_FALSE(port.timers.count(kAnimationTimer));
}

// Entering and leaving a widget repaints that widget's part of the window, not all of it; an
// animation tick repaints the whole window unless every widget stepped repaints its own.
TEST_F(WindowCoreTest, HoverAndSelfRepaintingAnimationsRepaintOnlyTheirPart) {
    // The port counts repaints of the whole window in invalidates and lists partial ones in areas.
    const int whole = port.invalidates;
    core.HandleMouseMove(PointF{20, 60}, false, false);
    EXPECT_EQ(port.invalidates, whole);
    // Each area is the widget's bounds grown by 4 on every side: first at {10, 50, 100, 30} gives
    // {6, 46, 108, 38}.
    EXPECT_EQ(port.areas, (std::vector<RectF>{RectF{-4, 36, 408, 268}, RectF{6, 46, 108, 38}}));  // root, first
    port.areas.clear();
    core.HandleMouseMove(PointF{20, 100}, false, false);
    EXPECT_EQ(port.invalidates, whole);
    // The widget left and the one entered; the root stays hovered and is not repainted.
    EXPECT_EQ(port.areas, (std::vector<RectF>{RectF{6, 46, 108, 38}, RectF{6, 86, 108, 38}}));

    struct Case {
        bool firstOwn;
        bool secondOwn;
        // One widget that does not repaint itself is enough to repaint the whole window.
        bool whole;
    } const cases[] = {{false, false, true}, {true, false, true}, {true, true, false}};
    for (const Case& c : cases) {
        first->repaintsOwnAnimation = c.firstOwn;
        second->repaintsOwnAnimation = c.secondOwn;
        // Done after one step, so no animation is carried into the next case.
        first->animateHook = second->animateHook = [](double) { return false; };
        core.StartAnimation(first);
        core.StartAnimation(second);
        const int before = port.invalidates;
        now += 15;
        core.HandleTimer(kAnimationTimer);
        EXPECT_EQ(port.invalidates > before, c.whole);
    }
}

// The first arrow key shows the focus ring and repaints everything; later ones leave the repaint
// to the focused widget.
TEST_F(WindowCoreTest, OnlyTheFirstNavigationKeyRepaintsTheWholeWindow) {
    SetKeyboardCuesVisible(false);
    core.FocusWidget(first);
    // Read after FocusWidget, so that a repaint caused by the focus change does not count.
    int before = port.invalidates;
    core.HandleKeyDown(KeyEvent{keys::Down, false, false, false});
    EXPECT_TRUE(KeyboardCuesVisible());
    EXPECT_GT(port.invalidates, before);
    before = port.invalidates;
    core.HandleKeyDown(KeyEvent{keys::Down, false, false, false});
    core.HandleKeyDown(KeyEvent{keys::PageUp, false, false, false});
    EXPECT_EQ(port.invalidates, before);
    // The cues are not part of the fixture; a later test would find them still shown.
    SetKeyboardCuesVisible(false);
}

// A picture taken right after a state is staged: the segment indicator stands at the chosen
// segment, not where it started sliding from; an endless animation goes on afterwards.
TEST_F(WindowCoreTest, SettlingMovesAnimationsToWhereTheyArrive) {
    auto* segments = static_cast<Segmented*>(
        root->AddChild(std::make_unique<Segmented>(std::vector<UiText>{UiText(L"A"), UiText(L"B"), UiText(L"C")}, 0)));
    segments->bounds = {10, 130, 300, 32};
    segments->SetSelected(2);
    // Selecting only starts the slide; the indicator has not left segment 0 yet.
    EXPECT_EQ(segments->indicator.current, 0.0f);
    first->animateHook = [](double) { return true; };
    core.StartAnimation(first);
    core.SettleAnimations();
    EXPECT_EQ(segments->indicator.current, 2.0f);
    // Settling steps the widgets with a time 60000 ms ahead of the clock, far enough for a finite
    // animation to arrive.
    EXPECT_EQ(first->lastAnimate, now + 60000);
    now += 15;
    core.HandleTimer(kAnimationTimer);
    // The next real tick passes the ordinary time again, so an endless animation sees time go back
    // from 61000 to 1015 and must cope with that.
    EXPECT_EQ(first->lastAnimate, now);
    EXPECT_TRUE(core.AnimationTimerRunning());
}

TEST_F(WindowCoreTest, TooltipAppearsAfterTheDelayFromTheDeepestWidgetWithText) {
    // The pointer will be over inner, which has no text, so the search goes up the chain to the
    // panel.
    panel->tooltip = L"Panel help";
    core.HandleMouseMove({220, 70}, false, false);
    // Fires the timer by hand in place of waiting out the delay.
    core.HandleTimer(kTooltipTimer);
    EXPECT_TRUE(core.Tooltip().visible);
    EXPECT_EQ(core.Tooltip().text, L"Panel help");
    core.HandleMouseMove({221, 70}, false, false);  // real movement hides it
    EXPECT_FALSE(core.Tooltip().visible);
}

// A dialog whose buttons are children; pressing one answers and closes the dialog.
class FakeDialog : public DialogOverlayWidget {
public:
    FakeDialog(const DialogSpec& spec, std::function<void(const DialogResult&)> answer) : answer(std::move(answer)) {
        for (std::size_t i = 0; i < spec.buttons.size(); ++i) {
            auto* button = static_cast<ProbeWidget*>(AddChild(std::make_unique<ProbeWidget>("dlgbutton")));
            button->focusable = true;
            button->handlesMouse = true;
            // The constructor's parameter has the same name as the member and has been moved from,
            // so the handler must reach the member through this. The button's index becomes the
            // answer.
            button->hook = [this, i](const std::string& e) {
                if (e == "down") this->answer(DialogResult{static_cast<int>(i), false});
            };
        }
    }
    // Buttons stand 60 apart from the left edge plus 10. In a dialog at {0, 40} the second covers
    // {70, 50, 50, 30}, which is where the test presses at {75, 60}.
    void Arrange() override {
        float x = bounds.x + 10;
        for (auto& c : children) {
            c->bounds = RectF{x, bounds.y + 10, 50, 30};
            x += 60;
        }
    }
    Widget* DefaultFocus() override { return children.empty() ? nullptr : children[0].get(); }
    // Reports every key as handled, so none bubbles past the dialog. Escape answers 1, the index
    // of Cancel in a two-button dialog.
    bool OnKeyDown(const KeyEvent& e) override {
        if (e.key == keys::Escape) answer(DialogResult{1, false});
        return true;
    }
    std::function<void(const DialogResult&)> answer;
};

class FakeMenu : public MenuPopupWidget {
public:
    explicit FakeMenu(std::size_t rows) : rows(rows) {}
    // Only the height depends on the rows, 24 each; two rows ask for 100 by 48.
    SizeF PreferredSize() override { return SizeF{100, 24.0f * static_cast<float>(rows)}; }
    bool IsFocusable() override { return true; }
    bool OnKeyDown(const KeyEvent& e) override {
        if (e.key == keys::Enter && onChoose) {
            // Choosing can close the menu, so a copy is called: the running function then does not
            // depend on the member staying as it was.
            auto choose = onChoose;
            // A row index, not an item id; the core translates it. With the items below, row 1 is
            // reported as 9.
            choose(1);
            return true;
        }
        return false;
    }
    std::size_t rows;
};

// The answer closes the dialog while its button's down handler is still running, so the widget has
// to outlive the call. The overlay leaves the count at once, and its destruction is left to
// DestroyClosedOverlays.
TEST_F(WindowCoreTest, DialogButtonClosesItsOwnDialogSafely) {
    SetDialogFactory([](const DialogSpec& spec, std::function<void(const DialogResult&)> answer) {
        return std::make_unique<FakeDialog>(spec, std::move(answer));
    });
    core.FocusWidget(first);
    int answered = -1;
    DialogSpec spec;
    spec.buttons = {L"OK", L"Cancel"};
    core.ShowDialog(spec, [&](const DialogResult& r) { answered = r.button; });
    ASSERT_EQ(core.OverlayCount(), 1u);
    Widget* dialog = core.TopLayer();
    EXPECT_EQ(dialog->bounds, (RectF{0, 40, 400, 260}));
    // ShowDialog moves the focus to the widget named by DefaultFocus.
    EXPECT_EQ(core.FocusedWidget(), dialog->children[0].get());
    Press({75, 60});  // the second button
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(core.OverlayCount(), 0u);
    EXPECT_EQ(core.FocusedWidget(), first);  // the focus comes back
    // The one post asks for the later clean-up; the fake port runs nothing by itself, so the test
    // makes the call.
    EXPECT_EQ(port.posts, 1);
    core.DestroyClosedOverlays();
    // The factory outlives the test; the next test counts on there being none.
    SetDialogFactory({});
}

// With no factory set, ShowDialog calls back before it returns, with 1, the index of Cancel here,
// so a caller waiting for an answer is not left without one.
TEST_F(WindowCoreTest, DialogWithoutADialogWidgetAnswersCancel) {
    DialogSpec spec;
    spec.buttons = {L"Write", L"Cancel"};
    int answered = -1;
    core.ShowDialog(spec, [&](const DialogResult& r) { answered = r.button; });
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(core.OverlayCount(), 0u);
}

TEST_F(WindowCoreTest, ContextMenuReportsOnceChosenOrDismissed) {
    SetMenuPopupFactory([](const std::vector<MenuRow>& rows) { return std::make_unique<FakeMenu>(rows.size()); });
    const std::vector<MenuItem> items{{L"Open", 7}, {L"Copy", 9}};
    std::vector<int> reports;
    auto record = [&](int id) { reports.push_back(id); };

    core.ShowContextMenu({390, 290}, items, record);  // pushed left and up to stay inside
    ASSERT_EQ(core.OverlayCount(), 1u);
    // The menu asks for a width of 100 and gets 160. Its lower right corner lands on the requested
    // point: 230 + 160 = 390 and 242 + 48 = 290.
    EXPECT_EQ(core.TopLayer()->bounds, (RectF{230, 242, 160, 48}));
    log.clear();
    Press({20, 60});  // outside: closes, reports 0, reaches no widget
    EXPECT_EQ(reports, std::vector<int>{0});
    EXPECT_EQ(log, (std::vector<std::string>{"root:enter", "first:enter"}));  // hovered again, never pressed

    core.ShowContextMenu({10, 50}, items, record);
    core.HandleKeyDown(KeyEvent{keys::Escape});
    core.ShowContextMenu({10, 50}, items, record);
    core.HandleKeyDown(KeyEvent{keys::Enter});
    // Outside press and Escape each report 0, and Enter reports the id of row 1. Each menu that
    // was shown reports exactly once.
    EXPECT_EQ(reports, (std::vector<int>{0, 0, 9}));
    EXPECT_EQ(core.OverlayCount(), 0u);

    core.ShowContextMenu({10, 50}, {}, record);  // no items: nothing, never reported
    EXPECT_EQ(reports.size(), 3u);
    core.DestroyClosedOverlays();
    SetMenuPopupFactory({});
}

TEST_F(WindowCoreTest, ClosingADialogClosesThePopupOpenedFromItFirst) {
    SetDialogFactory([](const DialogSpec& spec, std::function<void(const DialogResult&)> answer) {
        return std::make_unique<FakeDialog>(spec, std::move(answer));
    });
    DialogSpec spec;
    spec.buttons = {L"OK"};
    core.ShowDialog(spec, {});
    // Taken before the popup is shown, since TopLayer would return the popup afterwards.
    Widget* dialog = core.TopLayer();
    bool popupClosed = false;
    auto popup = std::make_unique<ProbeWidget>("popup", &log, RectF{50, 60, 80, 80});
    core.ShowPopup(std::move(popup), [&] { popupClosed = true; });
    ASSERT_EQ(core.OverlayCount(), 2u);
    // Closes the lower of the two overlays; the popup above it goes too, and its close callback
    // still runs.
    core.CloseOverlay(dialog, false);
    EXPECT_TRUE(popupClosed);
    EXPECT_EQ(core.OverlayCount(), 0u);
    core.DestroyClosedOverlays();
    SetDialogFactory({});
}

TEST_F(WindowCoreTest, ToastsStackNewestAtTheBottomAndFade) {
    test::FixedTextEngine text;
    // At most three toasts are kept, so the fourth pushes out Toast 0. The last one gets a kind
    // that does not exist.
    for (int i = 0; i < 4; ++i) core.ShowToast(L"Toast " + std::to_wstring(i), i == 3 ? 9 : i);
    ASSERT_EQ(core.Toasts().size(), 3u);
    EXPECT_EQ(core.Toasts().front().text, L"Toast 1");

    RecordingRenderContext ctx;
    core.PaintContents(ctx, port.size);
    // Every toast is painted inside an opacity layer of its own.
    auto layers = ctx.Find(DrawCall::Op::PushOpacity);
    ASSERT_EQ(layers.size(), 3u);
    EXPECT_EQ(layers[0].opacity, 0.0f);  // just created: invisible
    auto texts = ctx.Find([](const DrawCall& c) { return c.op == DrawCall::Op::Text && c.text.starts_with(L"Toast"); });
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0].text, L"Toast 3");  // newest first, lowest
    EXPECT_GT(texts[0].rect.y, texts[1].rect.y);
    // The unknown kind 9 is painted as information.
    auto icons = ctx.Find(DrawCall::Op::Icon);
    // Toasts 1 and 2 have other icons, so the single InfoCircle belongs to Toast 3.
    EXPECT_EQ(std::count_if(icons.begin(), icons.end(), [](const DrawCall& c) { return c.icon == IconId::InfoCircle; }), 1);

    // The fade-in lasts 180 ms, so the toast is now fully opaque.
    now += 180;
    ctx.Clear();
    core.PaintContents(ctx, port.size);
    EXPECT_EQ(ctx.Find(DrawCall::Op::PushOpacity)[0].opacity, 1.0f);
    now += 3730;  // 90 ms before the end: half-way through the fade-out
    ctx.Clear();
    core.PaintContents(ctx, port.size);
    // The fade is cubic: half-way, 0.5 cubed = 0.125 has gone and 0.875 remains.
    EXPECT_NEAR(ctx.Find(DrawCall::Op::PushOpacity)[0].opacity, 1 - 0.125f, 1e-4);

    core.SetRenderingToPng(true);
    // Back to an age of 10 ms (3910 - 3900), in the middle of the fade-in. A picture must show the
    // toast fully opaque all the same.
    now -= 3900;
    ctx.Clear();
    core.PaintContents(ctx, port.size);
    EXPECT_EQ(ctx.Find(DrawCall::Op::PushOpacity)[0].opacity, 1.0f);
    core.SetRenderingToPng(false);

    // An age of 5010 ms, past the life of 4000: the tick removes the toasts and, with nothing left
    // to animate, stops the timer.
    now += 5000;
    core.HandleTimer(kAnimationTimer);
    EXPECT_TRUE(core.Toasts().empty());
    EXPECT_FALSE(core.AnimationTimerRunning());
}

// The window repaints for a toast while it fades in, once at full opacity, while it fades out and
// when it goes; not on the ticks of its steady seconds.
TEST_F(WindowCoreTest, AToastRepaintsOnlyWhileItChanges) {
    core.ShowToast(L"Scan finished", 1);
    struct Step {
        double at;  // ms after the toast was shown
        bool repaint;
    };
    // The fade-in ends at 180, so the tick at 195 paints full opacity once and 210 has nothing
    // new. The fade-out starts at 4000 - 180 = 3820, between the ticks at 3815 and 3825, and 4005
    // repaints to remove the toast.
    const Step steps[] = {{15, true}, {165, true}, {195, true}, {210, false}, {2000, false},
                          {3815, false}, {3825, true}, {3990, true}, {4005, true}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at);
        // Counted from the moment of showing, not added to the previous step.
        now = 1000 + step.at;
        const int before = port.invalidates;
        core.HandleTimer(kAnimationTimer);
        EXPECT_EQ(port.invalidates > before, step.repaint);
    }
    EXPECT_TRUE(core.Toasts().empty());
    EXPECT_FALSE(core.AnimationTimerRunning());
}

TEST_F(WindowCoreTest, CaptionShowsButtonStatesAndTitle) {
    test::FixedTextEngine text;
    core.SetTitle(L"Velmora");
    core.SetHoveredCaptionButton(CaptionButton::Close);
    RecordingRenderContext ctx;
    core.PaintContents(ctx, port.size);
    const auto& calls = ctx.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].rect, (RectF{0, 0, 400, 40}));
    EXPECT_EQ(calls[0].color, Theme::Get().Color(ColorId::CaptionBackground));
    // Picks out the Close button by its left edge, 400 - 46 = 354.
    auto closeFill = ctx.Find([](const DrawCall& c) { return c.op == DrawCall::Op::FillRect && c.rect.x == 354; });
    ASSERT_EQ(closeFill.size(), 1u);
    EXPECT_EQ(closeFill[0].color, ColorFromRgb(0xC42B1C));
    auto title = ctx.Find([](const DrawCall& c) { return c.op == DrawCall::Op::Text && c.text == L"Velmora"; });
    ASSERT_EQ(title.size(), 1u);
    // The title ends at 40 + 214 = 254, 8 short of the Minimize button at 262.
    EXPECT_EQ(title[0].rect, (RectF{40, 0, 214, 40}));

    core.SetHoveredCaptionButton(CaptionButton::None);
    core.SetMaximized(true);
    core.SetActive(false);
    ctx.Clear();
    core.PaintContents(ctx, port.size);
    auto glyphs = ctx.Find(DrawCall::Op::Icon);
    ASSERT_EQ(glyphs.size(), 3u);
    // Glyphs are drawn from left to right, so index 1 is the middle button, which shows Restore
    // while the window is maximized.
    EXPECT_EQ(glyphs[1].icon, IconId::Restore);
    // The 16 by 16 glyph is centred in its button: 308 + (46 - 16) / 2 = 323 and (40 - 16) / 2 =
    // 12.
    EXPECT_EQ(glyphs[1].rect, (RectF{323, 12, 16, 16}));
    EXPECT_EQ(glyphs[0].color, Theme::Get().Color(ColorId::TextTertiary));
    const auto closeFills = ctx.Find([](const DrawCall& c) { return c.op == DrawCall::Op::FillRect && c.rect.x == 354; });
    EXPECT_TRUE(closeFills.empty());
}

TEST_F(WindowCoreTest, RootIsClippedToTheContentArea) {
    RecordingRenderContext ctx;
    core.PaintContents(ctx, port.size);
    auto clips = ctx.Find(DrawCall::Op::PushClip);
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].rect, (RectF{0, 40, 400, 260}));
    // Every clip and opacity pushed during painting has been popped again.
    EXPECT_EQ(ctx.OpenStates(), 0);
}

// Destroys another window when the theme or the language changes (as closing a dialog window
// might).
class WindowKiller : public ProbeWidget {
public:
    using ProbeWidget::ProbeWidget;
    // Does nothing until a test sets kill.
    void OnThemeChanged() override {
        if (kill) kill();
    }
    void OnLanguageChanged() override {
        if (kill) kill();
    }
    std::function<void()> kill;
};

TEST(WindowCoreListeners, WindowDestroyedDuringANotificationIsNotCalled) {
    // Each entry triggers one kind of notification while leaving the setting as it is: setting the
    // theme mode to its current value still notifies.
    const std::pair<const char*, std::function<void()>> notifications[] = {
        {"theme", [] { Theme::Get().SetMode(Theme::Get().Mode()); }},
        // The language service calls the listeners it copied before the pass, b's included.
        {"language", [] { ASSERT_TRUE(app::SetLanguage(L"en")); }},
    };
    for (const auto& [name, notify] : notifications) {
        // The ports are declared before the windows, so they outlive them.
        FakePort portA;
        FakePort portB;
        auto a = std::make_unique<WindowCore>(portA);
        auto b = std::make_unique<WindowCore>(portB);
        a->Subscribe();  // a has the lower ids: it is notified first
        b->Subscribe();
        auto killer = std::make_unique<WindowKiller>("killer");
        // Runs inside a's notification and destroys b while the same pass still has b to visit.
        killer->kill = [&] { b.reset(); };
        a->SetRoot(std::move(killer));
        notify();
        EXPECT_EQ(b, nullptr) << name;
        a.reset();
        // Both windows are gone. A subscription that outlived its window would be called here on a
        // destroyed object.
        notify();  // nothing subscribed is left to call
    }
}

}  // namespace
}  // namespace velmora::ui
