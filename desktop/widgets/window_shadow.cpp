#include "desktop/widgets/window_shadow.h"

#include <QLayout>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <vector>

namespace desktop {

namespace {

// One box pass of `r` along each row of an alpha plane (edges repeated).
void row_pass(std::vector<int>& plane, int width, int height, int r, std::vector<int>& line) {
    line.resize(static_cast<std::size_t>(width));
    for (int l = 0; l < height; ++l) {
        int* base = plane.data() + static_cast<std::size_t>(l) * width;
        std::copy(base, base + width, line.begin());
        int sum = 0;
        for (int i = -r; i <= r; ++i) sum += line[static_cast<std::size_t>(std::clamp(i, 0, width - 1))];
        for (int i = 0; i < width; ++i) {
            base[i] = sum / (2 * r + 1);
            sum += line[static_cast<std::size_t>(std::min(i + r + 1, width - 1))] -
                   line[static_cast<std::size_t>(std::max(i - r, 0))];
        }
    }
}

// The same pass down each column, taken a whole row at a time so that memory
// is read in order: one running sum per column.
void column_pass(std::vector<int>& plane, int width, int height, int r, std::vector<int>& source, std::vector<int>& sums) {
    source = plane;
    sums.assign(static_cast<std::size_t>(width), 0);
    const auto row = [&](int y) { return source.data() + static_cast<std::size_t>(std::clamp(y, 0, height - 1)) * width; };
    for (int i = -r; i <= r; ++i) {
        const int* in = row(i);
        for (int x = 0; x < width; ++x) sums[static_cast<std::size_t>(x)] += in[x];
    }
    for (int y = 0; y < height; ++y) {
        int* out = plane.data() + static_cast<std::size_t>(y) * width;
        for (int x = 0; x < width; ++x) out[x] = sums[static_cast<std::size_t>(x)] / (2 * r + 1);
        const int* enter = row(std::min(y + r + 1, height - 1));
        const int* leave = row(std::max(y - r, 0));
        for (int x = 0; x < width; ++x) sums[static_cast<std::size_t>(x)] += enter[x] - leave[x];
    }
}

}  // namespace

WindowShadow::WindowShadow(int radius, int blur, const QColor& color, const QPoint& offset, QWidget* parent)
    : QWidget(parent), _radius(radius), _blur(blur), _color(color), _offset(offset) {}

const QImage& WindowShadow::shadow_image() {
    if (_cache.size() == size() || width() <= 0 || height() <= 0) return _cache;
    const QRect surface = layout() ? rect().marginsRemoved(layout()->contentsMargins()) : rect();
    QImage shape(size(), QImage::Format_Alpha8);
    shape.fill(0);
    {
        QPainter p(&shape);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(surface.translated(_offset)), _radius, _radius);
        p.fillPath(path, QColor(0, 0, 0, _color.alpha()));
    }
    const int w = width(), h = height();
    std::vector<int> plane(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (int y = 0; y < h; ++y) {
        const uchar* line = shape.constScanLine(y);
        for (int x = 0; x < w; ++x) plane[static_cast<std::size_t>(y) * w + x] = line[x];
    }
    // Three box passes each way come close to a Gaussian whose edge spans about `blur` px.
    const int r = std::max(1, _blur / 5);
    std::vector<int> line, source, sums;
    for (int pass = 0; pass < 3; ++pass) {
        row_pass(plane, w, h, r, line);
        column_pass(plane, w, h, r, source, sums);
    }
    _cache = QImage(size(), QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(_cache.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const int a = plane[static_cast<std::size_t>(y) * w + x];
            line[x] = qPremultiply(qRgba(_color.red(), _color.green(), _color.blue(), a));
        }
    }
    return _cache;
}

void WindowShadow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    _cache = QImage();
}

void WindowShadow::paintEvent(QPaintEvent* event) {
    const QImage& image = shadow_image();
    if (image.isNull()) return;
    QPainter p(this);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    for (const QRect& r : event->region()) p.drawImage(r, image, r);
}

}  // namespace desktop
