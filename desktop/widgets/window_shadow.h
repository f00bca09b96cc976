#pragma once
// The frameless window's root: paints the soft shadow around the rounded
// surface that its layout holds inside its margins. The shadow is blurred once
// per size and then only copied, so a widget repainting on the surface costs
// its own area (a graphics effect on the surface would render and blur the
// whole window again for every such repaint).
#include <QColor>
#include <QImage>
#include <QPoint>
#include <QPointer>
#include <QWidget>
#include <map>

namespace desktop {

class WindowShadow : public QWidget {
    Q_OBJECT
public:
    // `blur`: the shadow's soft edge in px; `offset`: where it falls from the surface.
    WindowShadow(int radius, int blur, const QColor& color, const QPoint& offset, QWidget* parent = nullptr);
    // The blurred corners and edges the shadow is painted from (made once, and
    // again only when the window is smaller than them).
    const QImage& shadow_tile();
    // The opaque child the shadow falls from, its corners rounded by `radius`:
    // what it covers is not painted, since it paints every pixel there itself.
    void set_surface(QWidget* surface, int radius);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int _radius;
    int _blur;
    QColor _color;
    QPoint _offset;
    int _reach() const;
    QImage _tile;
    QPointer<QWidget> _surface;
    int _surface_radius = 0;
    // The tile's edges stretched to the current size, by cell of the 3 × 3 grid.
    std::map<int, QImage> _pieces;
    QSize _pieces_size;
};

}  // namespace desktop
