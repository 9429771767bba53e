/*
 * Tests how a tween steps through time and how AnimateTo starts, keeps, redirects or skips a run.
 * In the fixture the animation clock reads `now`, so a test moves time by assignment, and a
 * counting host records what the widget asks of its window.
 */
#include "ui/animation.h"

#include <gtest/gtest.h>

#include "support/ui/counting_host.h"
#include "support/ui/probe_widget.h"
#include "ui/widget.h"

namespace velmora::ui {
namespace animation_test {

// The tween runs from 0 to 10 in 100 ms from time 1000. At 1050 half the time is left, so the
// value is 10 * (1 - 0.5^3) = 8.75.
TEST(Tween, StepFollowsEaseOutCubic) {
    Tween t{100, 0, 10, 0, 1000, true};
    struct Case {
        double now;
        float expected;
        bool running;
    } const cases[] = {
        {990, 0, true},            // before the start it holds the start value
        {1000, 0, true},
        {1050, 10 * (1 - 0.125f), true},
        {1100, 10, false},         // exactly at the end: the target, and stopped
    };
    for (const Case& c : cases) {
        EXPECT_EQ(t.Step(c.now), c.running) << c.now;
        EXPECT_FLOAT_EQ(t.current, c.expected) << c.now;
    }
    EXPECT_FALSE(t.Step(2000));  // stopped: nothing changes
}

using test::CountingHost;

// The clock captures the fixture, so TearDown must replace it before the fixture is destroyed.
class AnimateToTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetAnimationClock([this] { return now; });
        widget.host = &host;
    }
    void TearDown() override { SetAnimationClock({}); }
    double now = 500;
    CountingHost host;
    test::ProbeWidget widget{"w"};
};

TEST_F(AnimateToTest, WidgetOutsideAWindowJumps) {
    test::ProbeWidget loose("loose");
    Tween t = MakeTween(150, 0);
    AnimateTo(&loose, t, 1);
    EXPECT_EQ(t.current, 1);
    EXPECT_EQ(t.start, 1);
    EXPECT_FALSE(t.running);
    AnimateTo(nullptr, t, 2);
    EXPECT_EQ(t.current, 2);
}

// The second call leaves the start time alone but still reaches the host, hence two starts and two
// invalidates.
TEST_F(AnimateToTest, SameTargetWhileRunningKeepsTheRun) {
    Tween t = MakeTween(150, 0);
    AnimateTo(&widget, t, 1);
    EXPECT_TRUE(t.running);
    EXPECT_EQ(t.startTime, 500);
    now = 560;
    AnimateTo(&widget, t, 1);
    EXPECT_EQ(t.startTime, 500);
    EXPECT_EQ(host.animationStarts, 2);
    EXPECT_EQ(host.invalidates, 2);
}

// Half way the value is 8.75, and the new run begins there, so nothing jumps on screen.
TEST_F(AnimateToTest, RetargetingHalfWayStartsFromTheCurrentValue) {
    Tween t = MakeTween(100, 0);
    AnimateTo(&widget, t, 10);
    now = 550;
    t.Step(now);
    const float halfway = t.current;
    AnimateTo(&widget, t, 0);
    EXPECT_EQ(t.start, halfway);
    EXPECT_EQ(t.startTime, 550);
    EXPECT_TRUE(t.running);
}

// The value changes at once, so one repaint is needed but no timer.
TEST_F(AnimateToTest, ZeroDurationJumpsWithoutRegistering) {
    Tween t = MakeTween(0, 0);
    AnimateTo(&widget, t, 5);
    EXPECT_EQ(t.current, 5);
    EXPECT_FALSE(t.running);
    EXPECT_EQ(host.animationStarts, 0);
    EXPECT_EQ(host.invalidates, 1);
    EXPECT_FALSE(t.Step(now));
}

}  // namespace
}  // namespace velmora::ui
