#pragma once
// Frame that clips its children to rounded corners through a region mask: a
// drop-shadow effect renders the host off-screen, which switches off the style
// sheet's corner clipping of the children.
#include <QFrame>
#include <QPolygon>

namespace desktop {

class RoundedSurface : public QFrame {
    Q_OBJECT
public:
    explicit RoundedSurface(int radius = 18);
    // Each corner arc sampled densely: a rounded path turned into a polygon
    // keeps too few points per corner and looks chamfered.
    static QPolygon _rounded_polygon(int w, int h, int r, int segments = 24);
    int radius() const { return _radius; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    int _radius;
};

}  // namespace desktop
