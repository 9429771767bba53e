#pragma once
// Arcs as cubic Bézier curves. The backend draws every arc (icon paths, progress rings) from
// these: no segment spans more than a quarter turn, so the curves stay within a fraction of a
// thousandth of the radius of the true arc, and wine's Direct2D, which draws no arc segments
// correctly, shows the same shapes as Windows.
#include <vector>

#include "ui/geometry.h"

namespace velmora::ui {

struct CubicSegment {
    PointF control1;
    PointF control2;
    PointF end;
};

// The SVG elliptical arc from `from` to `to`: radii (used by absolute value, grown when too
// small to reach), the x-axis rotation in degrees, the large-arc and sweep flags (sweep: the
// clockwise way on screen). Equal end points give nothing; a zero radius gives a straight line.
[[nodiscard]] std::vector<CubicSegment> EllipticalArcToCubics(PointF from, float rx, float ry, float rotationDegrees,
                                                              bool largeArc, bool sweep, PointF to);

// A circular arc around `centre`, angles in degrees clockwise from 12 o'clock, a negative sweep
// going counter-clockwise. The first curve starts at the start angle's point.
[[nodiscard]] std::vector<CubicSegment> CircleArcToCubics(PointF centre, float radius, float startDegrees,
                                                          float sweepDegrees);
[[nodiscard]] PointF CirclePoint(PointF centre, float radius, float degrees);

}  // namespace velmora::ui
