/*
 * Masks the frame to a rounded outline, rebuilt from the current size on every resize; a radius of
 * zero removes the mask.
 */
#include "desktop/widgets/rounded_surface.h"

#include <QRegion>
#include <cmath>

#include "app/base/value.h"

namespace desktop {

RoundedSurface::RoundedSurface(int radius) : QFrame(nullptr), _radius(radius) {}

QPolygon RoundedSurface::_rounded_polygon(int w, int h, int r, int segments) {
    QPolygon poly;
    // Each corner has its arc's centre and start angle. As y grows downward, 180 to 270 degrees
    // runs the top left arc from (0, r) to (r, 0), and the other corners follow clockwise.
    const double corners[4][3] = {{double(r), double(r), 180}, {double(w - r), double(r), 270},
                                  {double(w - r), double(h - r), 0}, {double(r), double(h - r), 90}};
    for (const auto& c : corners) {
        // Both ends are included: 24 segments give 25 points a corner, 100 in all.
        for (int i = 0; i <= segments; ++i) {
            const double angle = (c[2] + 90.0 * i / segments) * M_PI / 180.0;
            poly << QPoint(static_cast<int>(app::value::round_half_even(c[0] + r * std::cos(angle))),
                           static_cast<int>(app::value::round_half_even(c[1] + r * std::sin(angle))));
        }
    }
    return poly;
}

void RoundedSurface::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    if (_radius == 0) {
        clearMask();
        return;
    }
    if (width() <= 0 || height() <= 0) return;
    setMask(QRegion(_rounded_polygon(width(), height(), _radius)));
}

}  // namespace desktop
