/*
 * Turns elliptical and circular arcs into cubic curves. The elliptical form first finds the centre
 * and the start and sweep angles from the end points, the circular form is given them; both then
 * cut the sweep into equal pieces of at most a quarter turn and place control points along the
 * tangents. Calculation is in double and narrowed to float only for the resulting points.
 */
#include "ui/arc_path.h"

#include <numbers>
#include <algorithm>
#include <cmath>

namespace velmora::ui {

namespace {

constexpr double kQuarter = std::numbers::pi / 2;

// Signed angle from u to v in the range -pi to pi, from the cross and dot products; the vectors
// need not have unit length.
double Angle(double ux, double uy, double vx, double vy) { return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy); }

PointF ToPoint(double x, double y) { return PointF{static_cast<float>(x), static_cast<float>(y)}; }

}  // namespace

std::vector<CubicSegment> EllipticalArcToCubics(PointF from, float rxIn, float ryIn, float rotationDegrees, bool largeArc,
                                                bool sweep, PointF to) {
    std::vector<CubicSegment> out;
    if (from == to) return out;
    double rx = std::fabs(static_cast<double>(rxIn));
    double ry = std::fabs(static_cast<double>(ryIn));
    if (rx == 0 || ry == 0 || !std::isfinite(rx) || !std::isfinite(ry)) {
        // With the control points on the two ends the cubic is a straight line.
        out.push_back(CubicSegment{from, to, to});
        return out;
    }
    const double phi = static_cast<double>(rotationDegrees) * std::numbers::pi / 180;
    const double cosPhi = std::cos(phi);
    const double sinPhi = std::sin(phi);
    const double dx = (static_cast<double>(from.x) - to.x) / 2;
    const double dy = (static_cast<double>(from.y) - to.y) / 2;
    // Half the chord, turned into the ellipse's own axes with the chord's midpoint as origin. The
    // end points are then (x1, y1) and (-x1, -y1).
    const double x1 = cosPhi * dx + sinPhi * dy;
    const double y1 = -sinPhi * dx + cosPhi * dy;
    const double lambda = x1 * x1 / (rx * rx) + y1 * y1 / (ry * ry);
    // Above 1 the ellipse cannot reach both points. Radii of 5 for points 20 apart give lambda 4,
    // so both grow by 2 to 10 and the chord becomes a diameter.
    if (lambda > 1) {
        rx *= std::sqrt(lambda);
        ry *= std::sqrt(lambda);
    }
    const double numerator = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
    const double denominator = rx * rx * y1 * y1 + ry * ry * x1 * x1;
    // For grown radii the exact numerator is 0, and rounding may leave it slightly negative; the
    // max keeps the square root from giving NaN.
    double coefficient = denominator > 0 ? std::sqrt(std::max(0.0, numerator / denominator)) : 0.0;
    // Two ellipses of this size pass through both points, with centres mirrored about the chord's
    // midpoint. The sign picks the one that matches the two flags.
    if (largeArc == sweep) coefficient = -coefficient;
    const double cxp = coefficient * rx * y1 / ry;
    const double cyp = -coefficient * ry * x1 / rx;
    const double cx = cosPhi * cxp - sinPhi * cyp + (static_cast<double>(from.x) + to.x) / 2;
    const double cy = sinPhi * cxp + cosPhi * cyp + (static_cast<double>(from.y) + to.y) / 2;
    const double ux = (x1 - cxp) / rx;
    const double uy = (y1 - cyp) / ry;
    const double vx = (-x1 - cxp) / rx;
    const double vy = (-y1 - cyp) / ry;
    const double theta = Angle(1, 0, ux, uy);
    double delta = Angle(ux, uy, vx, vy);
    // Angle answers the shorter way round, which may run against the wanted direction. A delta of
    // -90 degrees with sweep set becomes 270.
    if (!sweep && delta > 0) delta -= 2 * std::numbers::pi;
    if (sweep && delta < 0) delta += 2 * std::numbers::pi;

    // The small subtraction absorbs rounding: a half turn that comes out a hair above 2 quarters
    // still gives 2 pieces, not 3.
    const int pieces = std::max(1, static_cast<int>(std::ceil(std::fabs(delta) / kQuarter - 1e-9)));
    const double step = delta / pieces;
    // Length of the control handles relative to the tangent, about 0.5523 for a quarter turn. It
    // takes the sign of step, so the handles point the right way for backward sweeps too.
    const double t = 4.0 / 3.0 * std::tan(step / 4);
    const auto point = [&](double a, double& x, double& y) {
        x = cx + rx * cosPhi * std::cos(a) - ry * sinPhi * std::sin(a);
        y = cy + rx * sinPhi * std::cos(a) + ry * cosPhi * std::sin(a);
    };
    const auto tangent = [&](double a, double& x, double& y) {
        x = -rx * cosPhi * std::sin(a) - ry * sinPhi * std::cos(a);
        y = -rx * sinPhi * std::sin(a) + ry * cosPhi * std::cos(a);
    };
    for (int i = 0; i < pieces; ++i) {
        const double a1 = theta + step * i;
        const double a2 = a1 + step;
        double x1p, y1p, x2p, y2p, d1x, d1y, d2x, d2y;
        point(a1, x1p, y1p);
        point(a2, x2p, y2p);
        tangent(a1, d1x, d1y);
        tangent(a2, d2x, d2y);
        CubicSegment segment{ToPoint(x1p + t * d1x, y1p + t * d1y), ToPoint(x2p - t * d2x, y2p - t * d2y),
                             ToPoint(x2p, y2p)};
        // The last end is the caller's exact point, so rounding leaves no gap before whatever
        // follows in the path.
        if (i + 1 == pieces) segment.end = to;
        out.push_back(segment);
    }
    return out;
}

PointF CirclePoint(PointF centre, float radius, float degrees) {
    const double a = static_cast<double>(degrees) * std::numbers::pi / 180;
    // Sine goes to x and cosine is subtracted from y, since y grows downwards: 0 degrees is
    // straight above the centre and 90 is to its right.
    return ToPoint(centre.x + radius * std::sin(a), centre.y - radius * std::cos(a));
}

std::vector<CubicSegment> CircleArcToCubics(PointF centre, float radius, float startDegrees, float sweepDegrees) {
    std::vector<CubicSegment> out;
    // Written as a negation so that a NaN radius is refused as well.
    if (!(radius > 0) || sweepDegrees == 0 || !std::isfinite(sweepDegrees)) return out;
    // More than a full turn would only retrace the circle: 450 degrees becomes 360, drawn in 4
    // pieces.
    const double sweep = std::clamp(static_cast<double>(sweepDegrees), -360.0, 360.0) * std::numbers::pi / 180;
    const double start = static_cast<double>(startDegrees) * std::numbers::pi / 180;
    const int pieces = std::max(1, static_cast<int>(std::ceil(std::fabs(sweep) / kQuarter - 1e-9)));
    const double step = sweep / pieces;
    const double t = 4.0 / 3.0 * std::tan(step / 4);
    const double r = radius;
    for (int i = 0; i < pieces; ++i) {
        const double a1 = start + step * i;
        const double a2 = a1 + step;
        // Clockwise from 12 o'clock: (sin a, -cos a); its derivative (cos a, sin a).
        const double x1 = centre.x + r * std::sin(a1), y1 = centre.y - r * std::cos(a1);
        const double x2 = centre.x + r * std::sin(a2), y2 = centre.y - r * std::cos(a2);
        out.push_back(CubicSegment{ToPoint(x1 + t * r * std::cos(a1), y1 + t * r * std::sin(a1)),
                                   ToPoint(x2 - t * r * std::cos(a2), y2 - t * r * std::sin(a2)), ToPoint(x2, y2)});
    }
    return out;
}

}  // namespace velmora::ui
