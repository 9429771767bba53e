/*
 * Exercises the widget base class and the free functions around it: ownership in the tree, notices
 * to the host, hit testing, event bubbling, painting, focus and navigation. Probe widgets write
 * "name:event" into a shared log, and a counting host records layout requests, repaints and
 * destroyed widgets. The host is set on the root alone and descendants reach it through their
 * parents. Hosts and logs are declared before the root, so they outlive the widgets that report to
 * them.
 */
#include "ui/widget.h"

#include <gtest/gtest.h>

#include "support/ui/counting_host.h"
#include "support/ui/probe_widget.h"
#include "support/ui/recording_render_context.h"
#include "ui/builders.h"
#include "ui/theme.h"

namespace velmora::ui {
namespace widget_test {

using test::DrawCall;
using test::ProbeWidget;
using test::RecordingRenderContext;

using test::CountingHost;

TEST(WidgetTree, AddAndRemoveChildren) {
    CountingHost host;
    ProbeWidget root("root");
    root.host = &host;
    // Adding null is harmless: null comes back and no layout is requested.
    EXPECT_EQ(root.AddChild(nullptr), nullptr);
    EXPECT_EQ(host.layouts, 0);

    Widget* a = root.Add("a", {});
    Widget* b = root.Add("b", {});
    EXPECT_EQ(host.layouts, 2);
    EXPECT_EQ(a->parent, &root);
    EXPECT_EQ(a->Host(), &host);

    ProbeWidget stranger("stranger");
    // A widget that is not a child stays untouched, and the host hears nothing.
    EXPECT_EQ(root.RemoveChild(&stranger), nullptr);
    EXPECT_TRUE(host.destroyed.empty());

    // Removal hands ownership to the caller. The host is told at this moment, while the widget is
    // still alive, so that it can drop its pointers to it.
    std::unique_ptr<Widget> taken = root.RemoveChild(a);
    ASSERT_EQ(taken.get(), a);
    EXPECT_EQ(taken->parent, nullptr);
    EXPECT_EQ(host.destroyed, std::vector<Widget*>{a});
    ASSERT_EQ(root.children.size(), 1u);
    EXPECT_EQ(root.children[0].get(), b);
    // The host was found through the parent, so a detached widget has none.
    EXPECT_EQ(taken->Host(), nullptr);
}

// A parent that stores layouts as a stack does.
class LayoutParent : public ProbeWidget {
public:
    LayoutParent() : ProbeWidget("parent") {}
    void SetChildLayout(Widget* child, const ChildLayout& layout) { stored.emplace_back(child, layout); }
    // Plain pointers: the children are owned by the parent's `children`, not by this list.
    std::vector<std::pair<Widget*, ChildLayout>> stored;
};

TEST(WidgetTree, AddBuildsIntoTheParent) {
    CountingHost host;
    LayoutParent parent;
    parent.host = &host;
    // Arguments after the parent go to the constructor. Without a layout among them,
    // SetChildLayout is not called.
    ProbeWidget* plain = Add<ProbeWidget>(&parent, "plain");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->name, "plain");
    EXPECT_EQ(plain->parent, &parent);
    EXPECT_EQ(host.layouts, 1);
    EXPECT_TRUE(parent.stored.empty());

    // A trailing layout goes to the parent, not to the constructor.
    ProbeWidget* flexed = Add<ProbeWidget>(&parent, std::string("flexed"), ChildLayout::Flex(3));
    ASSERT_EQ(parent.children.size(), 2u);
    EXPECT_EQ(parent.children[1].get(), flexed);
    ASSERT_EQ(parent.stored.size(), 1u);
    EXPECT_EQ(parent.stored[0].first, flexed);
    EXPECT_EQ(parent.stored[0].second, (ChildLayout{Sizing::Flex, 3, false, CrossAlign::Stretch}));

    // The cast gives the template a parent type to deduce, which a bare nullptr would not. A null
    // parent yields null.
    EXPECT_EQ(Add<ProbeWidget>(static_cast<LayoutParent*>(nullptr), "orphan"), nullptr);
}

TEST(WidgetTree, DestructionTellsTheHostDeepestFirst) {
    CountingHost host;
    std::vector<Widget*> expected;
    {
        ProbeWidget root("root");
        root.host = &host;
        ProbeWidget* a = root.Add("a", {});
        ProbeWidget* a1 = a->Add("a1", {});
        ProbeWidget* b = root.Add("b", {});
        // Children go from last to first, so b precedes a, and a1 goes before its own parent a.
        // Only the addresses are compared later, when the widgets no longer exist.
        expected = {b, a1, a, &root};  // the root last, from its own destructor
        root.ClearChildren();
    }
    EXPECT_EQ(host.destroyed, expected);
}

TEST(WidgetTree, SettersAskForLayoutOrPaintOnlyOnChange) {
    CountingHost host;
    ProbeWidget root("root");
    root.host = &host;
    // Widgets start visible and enabled, so these two calls change nothing and must not cost a
    // layout or a repaint.
    root.SetVisible(true);
    root.SetEnabled(true);
    EXPECT_EQ(host.layouts + host.invalidates, 0);
    root.SetVisible(false);
    EXPECT_EQ(host.layouts, 1);
    // Visibility affects the space taken and asks for a layout; enabling affects only the look and
    // asks for a repaint.
    root.SetEnabled(false);
    EXPECT_EQ(host.invalidates, 1);
    EXPECT_EQ(host.layouts, 1);
}

TEST(WidgetTree, EnabledInTreeNeedsEveryAncestor) {
    ProbeWidget root("root");
    ProbeWidget* mid = root.Add("mid", {});
    ProbeWidget* leaf = mid->Add("leaf", {});
    EXPECT_TRUE(leaf->IsEnabledInTree());
    // Written straight to the field, and the leaf's own flag stays true. The answer must therefore
    // come from the ancestors at the time of the call.
    mid->enabled = false;
    EXPECT_FALSE(leaf->IsEnabledInTree());
    EXPECT_TRUE(root.IsEnabledInTree());
}

TEST(WidgetTree, DefaultMeasureIsEmptyForAnyWidth) {
    ProbeWidget w("w");
    for (float width : {0.0f, 10.0f, 1e30f}) EXPECT_EQ(w.Measure(width), (SizeF{0, 0}));
}

TEST(WidgetTree, BaseNotificationsReachEveryChild) {
    CountingHost host;
    ProbeWidget root("root");
    root.host = &host;
    root.Add("a", {})->Add("a1", {});
    // Clears the two requests made by adding the children, so that only the notification is
    // counted.
    host.layouts = 0;
    root.OnLanguageChanged();
    EXPECT_EQ(host.layouts, 3);  // each widget asks once after its children
    root.OnThemeChanged();
    EXPECT_EQ(host.invalidates, 3);
}

struct HitCase {
    const char* name;
    PointF point;
    const char* expected;  // null: nothing
};

TEST(WidgetHitTest, NestedDisabledAndInvisibleWidgets) {
    ProbeWidget root("root", nullptr, {0, 0, 100, 100});
    ProbeWidget* panel = root.Add("panel", {10, 10, 50, 50});
    ProbeWidget* button = panel->Add("button", {20, 20, 10, 10});
    button->enabled = false;
    ProbeWidget* under = root.Add("under", {70, 70, 20, 20});
    // Added after "under" with the same rectangle, so it would win the hit if it were visible.
    ProbeWidget* hidden = root.Add("hidden", {70, 70, 20, 20});
    hidden->visible = false;
    (void)under;
    // Rectangles include their left and top edges but not the right and bottom ones. The panel
    // spans 10 to 60, so x = 10 hits it and x = 60 falls through to the root.
    const HitCase cases[] = {
        {"disabled button gives its parent", {25, 25}, "panel"},
        {"invisible widget gives what lies below", {75, 75}, "under"},
        {"right edge is outside", {60, 30}, "root"},
        {"left edge is inside", {10, 10}, "panel"},
        {"outside the root", {100, 50}, nullptr},
    };
    for (const HitCase& c : cases) {
        Widget* hit = root.HitTest(c.point);
        if (c.expected == nullptr) {
            EXPECT_EQ(hit, nullptr) << c.name;
        } else {
            ASSERT_NE(hit, nullptr) << c.name;
            // The cast holds because this tree contains nothing but probe widgets.
            EXPECT_EQ(static_cast<ProbeWidget*>(hit)->name, c.expected) << c.name;
        }
    }
}

TEST(WidgetDispatch, BubblesUpUntilHandled) {
    std::vector<std::string> log;
    ProbeWidget root("root", &log);
    ProbeWidget* mid = root.Add("mid", {});
    ProbeWidget* leaf = mid->Add("leaf", {});
    mid->handlesMouse = true;
    Widget* handler = nullptr;
    // The leaf sees the event first and declines, mid takes it, and the root is not asked.
    EXPECT_TRUE(DispatchMouseDown(leaf, MouseEvent{}, &handler));
    EXPECT_EQ(handler, mid);
    EXPECT_EQ(log, (std::vector<std::string>{"leaf:down", "mid:down"}));

    log.clear();
    // Handling the mouse says nothing about keys, so this one passes all three widgets and comes
    // back unhandled.
    EXPECT_FALSE(DispatchKeyDown(leaf, KeyEvent{}));
    EXPECT_EQ(log, (std::vector<std::string>{"leaf:key", "mid:key", "root:key"}));
    EXPECT_FALSE(DispatchChar(nullptr, L'a'));
}

TEST(WidgetDispatch, HandlerThatDestroysItsWidgetOrAnAncestorEndsTheBubbling) {
    for (const char* victim : {"leaf", "mid"}) {
        std::vector<std::string> log;
        ProbeWidget root("root", &log);
        ProbeWidget* mid = root.Add("mid", {});
        ProbeWidget* leaf = mid->Add("leaf", {});
        // The root would accept the event if it got that far, so a false result shows that the
        // bubbling really stopped.
        root.handlesMouse = true;
        leaf->hook = [&, victim](const std::string&) {
            // Removing mid destroys the leaf along with it, so in both cases the widget whose
            // handler is running is gone when it returns.
            if (std::string(victim) == "leaf") mid->RemoveChild(leaf).reset();
            else root.RemoveChild(mid).reset();
        };
        Widget* handler = nullptr;
        EXPECT_FALSE(DispatchMouseDown(leaf, MouseEvent{}, &handler)) << victim;
        EXPECT_EQ(handler, nullptr) << victim;
        EXPECT_EQ(log, std::vector<std::string>{"leaf:down"}) << victim;
    }
}

TEST(WidgetDispatch, NestedDispatchInsideAHandlerKeepsTheGuard) {
    std::vector<std::string> log;
    ProbeWidget root("root", &log);
    ProbeWidget* a = root.Add("a", {});
    ProbeWidget* b = root.Add("b", {});
    // a's handler dispatches a key to b, whose handler deletes a.
    a->hook = [&](const std::string& e) {
        if (e == "down") DispatchKeyDown(b, KeyEvent{});
    };
    b->hook = [&](const std::string& e) {
        if (e == "key") root.RemoveChild(a).reset();
    };
    root.handlesMouse = true;
    EXPECT_FALSE(DispatchMouseDown(a, MouseEvent{}));
    // Both dispatches are under way when a is deleted. The inner one goes on from b to the root,
    // since b still exists; the outer one finds a gone and ends, so there is no "root:down"
    // although the root handles the mouse.
    EXPECT_EQ(log, (std::vector<std::string>{"a:down", "b:key", "root:key"}));
}

TEST(WidgetPaint, ClipsAndCullsChildren) {
    std::vector<std::string> log;
    ProbeWidget root("root", &log, {0, 0, 100, 100});
    root.clips = true;
    root.Add("inside", {10, 10, 10, 10});
    root.Add("outside", {200, 200, 10, 10});
    // An empty rectangle is not culled, even far outside the clip, so this one is still painted.
    root.Add("zero-width outside", {300, 300, 0, 10});
    root.Add("hidden", {10, 10, 10, 10})->visible = false;
    ProbeWidget* inner = root.Add("inner clip", {50, 50, 100, 100});
    inner->clips = true;
    // It lies within the inner widget's 50 to 150, but clips intersect: the root ends at 100,
    // which leaves 50 to 100.
    inner->Add("outside the parent's clip", {120, 120, 10, 10});

    RecordingRenderContext ctx;
    root.PaintTree(ctx);
    EXPECT_EQ(log, (std::vector<std::string>{"root:paint", "inside:paint", "zero-width outside:paint",
                                             "inner clip:paint"}));
    const auto clips = ctx.Find(DrawCall::Op::PushClip);
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_EQ(clips[0].rect, (RectF{0, 0, 100, 100}));
    // Each pushed clip was popped again.
    EXPECT_EQ(ctx.OpenStates(), 0);
}

TEST(WidgetFocus, CollectsInDepthFirstOrderSkippingHiddenAndDisabled) {
    ProbeWidget root("root");
    root.focusable = true;
    ProbeWidget* a = root.Add("a", {});
    a->focusable = true;
    a->Add("a1", {})->focusable = true;
    ProbeWidget* hidden = root.Add("hidden", {});
    hidden->visible = false;
    // Focusable, visible and enabled itself, yet skipped: a hidden or disabled widget shuts out
    // its whole subtree. The same goes for d1 below.
    hidden->Add("h1", {})->focusable = true;
    ProbeWidget* disabled = root.Add("disabled", {});
    disabled->enabled = false;
    disabled->Add("d1", {})->focusable = true;
    root.Add("b", {})->focusable = true;

    std::vector<Widget*> found;
    CollectFocusables(&root, found);
    std::vector<std::string> names;
    for (Widget* w : found) names.push_back(static_cast<ProbeWidget*>(w)->name);
    EXPECT_EQ(names, (std::vector<std::string>{"root", "a", "a1", "b"}));
}

TEST(WidgetFocus, FocusRingOnlyWithKeyboardCues) {
    ProbeWidget w("w");
    w.focused = true;
    RecordingRenderContext ctx;
    SetKeyboardCuesVisible(false);
    PaintFocusRing(ctx, w, {10, 10, 20, 20}, 4);
    EXPECT_TRUE(ctx.Calls().empty());

    SetKeyboardCuesVisible(true);
    PaintFocusRing(ctx, w, {10, 10, 20, 20}, 4);
    PaintFocusRing(ctx, w, {10, 10, 20, 20}, 0);
    // The switch is global, so it is turned off before the ASSERT below, which may leave the test
    // early.
    SetKeyboardCuesVisible(false);
    const auto strokes = ctx.Find(DrawCall::Op::StrokeRect);
    ASSERT_EQ(strokes.size(), 2u);
    // The ring lies 3 outside the given rectangle on each side: 10 - 3 = 7 and 20 + 2 * 3 = 26.
    // The radius grows equally, 4 + 3 = 7, but a square corner stays square at 0.
    EXPECT_EQ(strokes[0].rect, (RectF{7, 7, 26, 26}));
    EXPECT_EQ(strokes[0].width, 2);
    EXPECT_EQ(strokes[0].radius, 7);
    EXPECT_EQ(strokes[1].radius, 0);
    EXPECT_EQ(strokes[0].color, Theme::Get().Color(ColorId::FocusRing));
}

TEST(WidgetNavigation, HookReceivesThePageIdAndIsOptional) {
    RequestNavigate("files");  // no hook: nothing happens
    std::string seen;
    SetNavigateHook([&](std::string_view id) { seen = id; });
    RequestNavigate("partitions");
    // An empty hook uninstalls the lambda, which refers to a local variable. The request for
    // "home" then leaves `seen` unchanged.
    SetNavigateHook({});
    RequestNavigate("home");
    EXPECT_EQ(seen, "partitions");
}

}  // namespace
}  // namespace velmora::ui
