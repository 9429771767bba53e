#include "ui/arc_path.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velmora::ui {
namespace {

PointF Bezier(PointF p0, const CubicSegment& s, float t) {
    const float u = 1 - t;
    return PointF{u * u * u * p0.x + 3 * u * u * t * s.control1.x + 3 * u * t * t * s.control2.x + t * t * t * s.end.x,
                  u * u * u * p0.y + 3 * u * u * t * s.control1.y + 3 * u * t * t * s.control2.y + t * t * t * s.end.y};
}

// Largest distance of the curves from the circle, sampled along each piece.
float WorstDeviation(PointF start, const std::vector<CubicSegment>& curves, PointF centre, float radius) {
    float worst = 0;
    PointF from = start;
    for (const CubicSegment& s : curves) {
        for (float t = 0; t <= 1.0f; t += 0.125f) {
            const PointF p = Bezier(from, s, t);
            worst = std::max(worst, std::fabs(std::hypot(p.x - centre.x, p.y - centre.y) - radius));
        }
        from = s.end;
    }
    return worst;
}

TEST(ArcPath, SvgArcsFollowTheirCircles) {
    struct Case {
        PointF from;
        float r;
        bool large;
        bool sweep;
        PointF to;
        PointF centre;
        std::size_t pieces;
        PointF through;  // a point the arc passes (its middle)
    } const cases[] = {
        // A rounded-rect corner: quarter turn clockwise around (17.5, 6.5).
        {{17.5f, 4.5f}, 2, false, true, {19.5f, 6.5f}, {17.5f, 6.5f}, 1, {17.5f + 1.4142f, 6.5f - 1.4142f}},
        // The two halves of a circle of radius 8.5 around (12, 12), as the icon circles are written.
        {{3.5f, 12}, 8.5f, true, true, {20.5f, 12}, {12, 12}, 2, {12, 3.5f}},
        {{20.5f, 12}, 8.5f, true, true, {3.5f, 12}, {12, 12}, 2, {12, 20.5f}},
        // Counter-clockwise the small way.
        {{19.5f, 6.5f}, 2, false, false, {17.5f, 4.5f}, {17.5f, 6.5f}, 1, {17.5f + 1.4142f, 6.5f - 1.4142f}},
    };
    for (const Case& c : cases) {
        const auto curves = EllipticalArcToCubics(c.from, c.r, c.r, 0, c.large, c.sweep, c.to);
        ASSERT_EQ(curves.size(), c.pieces);
        EXPECT_EQ(curves.back().end, c.to);
        EXPECT_LT(WorstDeviation(c.from, curves, c.centre, c.r), 0.002f * c.r);
        // The middle of the whole arc.
        const PointF mid = c.pieces == 1 ? Bezier(c.from, curves[0], 0.5f) : curves[c.pieces / 2 - 1].end;
        EXPECT_NEAR(mid.x, c.through.x, 0.01f);
        EXPECT_NEAR(mid.y, c.through.y, 0.01f);
    }
    EXPECT_TRUE(EllipticalArcToCubics({1, 1}, 5, 5, 0, false, true, {1, 1}).empty());
    const auto line = EllipticalArcToCubics({1, 1}, 0, 5, 0, false, true, {4, 5});
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].end, (PointF{4, 5}));
    // Radii too small to reach are grown: a half circle over the chord.
    const auto grown = EllipticalArcToCubics({0, 0}, 1, 1, 0, false, true, {10, 0});
    EXPECT_LT(WorstDeviation({0, 0}, grown, {5, 0}, 5), 0.01f);
}

TEST(ArcPath, ProgressArcsClockwiseFromTwelve) {
    const PointF c{50, 50};
    const auto quarter = CircleArcToCubics(c, 40, 0, 90);
    ASSERT_EQ(quarter.size(), 1u);
    EXPECT_NEAR(quarter[0].end.x, 90, 1e-3);
    EXPECT_NEAR(quarter[0].end.y, 50, 1e-3);
    const auto back = CircleArcToCubics(c, 40, 0, -135);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_NEAR(back.back().end.x, 50 - 40 * std::sqrt(0.5f), 1e-3);
    EXPECT_NEAR(back.back().end.y, 50 + 40 * std::sqrt(0.5f), 1e-3);
    EXPECT_LT(WorstDeviation(CirclePoint(c, 40, 0), back, c, 40), 0.08f);
    EXPECT_EQ(CircleArcToCubics(c, 40, 30, 359.95f).size(), 4u);
    EXPECT_TRUE(CircleArcToCubics(c, 40, 0, 0).empty());
    EXPECT_TRUE(CircleArcToCubics(c, 0, 0, 90).empty());
}

}  // namespace
}  // namespace velmora::ui
