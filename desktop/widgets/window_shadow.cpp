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
// Alphas stay bytes: each pass averages values of 0-255. `quotient[sum]` is
// sum / (2r + 1), looked up instead of divided for every pixel.
using Plane = std::vector<unsigned char>;

std::vector<unsigned char> quotients(int r) {
    const int span = 2 * r + 1;
    std::vector<unsigned char> out(static_cast<std::size_t>(255 * span + 1));
    for (std::size_t sum = 0; sum < out.size(); ++sum) out[sum] = static_cast<unsigned char>(sum / span);
    return out;
}

// One box pass of `r` along each row of an alpha plane (edges repeated).
void row_pass(Plane& plane, int width, int height, int r, const std::vector<unsigned char>& quotient, Plane& padded) {
    // padded[k] is the row's pixel k - r - 1, the edge pixel beyond either end.
    padded.resize(static_cast<std::size_t>(width + 2 * r + 2));
    for (int l = 0; l < height; ++l) {
        unsigned char* base = plane.data() + static_cast<std::size_t>(l) * width;
        std::fill_n(padded.begin(), r + 1, base[0]);
        std::copy_n(base, width, padded.begin() + r + 1);
        std::fill(padded.begin() + r + 1 + width, padded.end(), base[width - 1]);
        int sum = 0;
        for (int k = 1; k <= 2 * r + 1; ++k) sum += padded[static_cast<std::size_t>(k)];
        const unsigned char* enter = padded.data() + 2 * r + 2;
        const unsigned char* leave = padded.data() + 1;
        for (int i = 0; i < width; ++i) {
            base[i] = quotient[static_cast<std::size_t>(sum)];
            sum += enter[i] - leave[i];
        }
    }
}

// The same pass down each column, taken a whole row at a time so that memory
// is read in order: one running sum per column.
void column_pass(Plane& plane, int width, int height, int r, const std::vector<unsigned char>& quotient, Plane& source,
                 std::vector<int>& sums) {
    source = plane;
    sums.assign(static_cast<std::size_t>(width), 0);
    const auto row = [&](int y) { return source.data() + static_cast<std::size_t>(std::clamp(y, 0, height - 1)) * width; };
    for (int i = -r; i <= r; ++i) {
        const unsigned char* in = row(i);
        for (int x = 0; x < width; ++x) sums[static_cast<std::size_t>(x)] += in[x];
    }
    for (int y = 0; y < height; ++y) {
        unsigned char* out = plane.data() + static_cast<std::size_t>(y) * width;
        for (int x = 0; x < width; ++x) out[x] = quotient[static_cast<std::size_t>(sums[static_cast<std::size_t>(x)])];
        const unsigned char* enter = row(y + r + 1);
        const unsigned char* leave = row(y - r);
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
    Plane plane(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (int y = 0; y < h; ++y) std::copy_n(shape.constScanLine(y), w, plane.begin() + static_cast<std::ptrdiff_t>(y) * w);
    // Three box passes each way come close to a Gaussian whose edge spans about `blur` px.
    const int r = std::max(1, _blur / 5);
    const std::vector<unsigned char> quotient = quotients(r);
    Plane line, source;
    std::vector<int> sums;
    for (int pass = 0; pass < 3; ++pass) {
        row_pass(plane, w, h, r, quotient, line);
        column_pass(plane, w, h, r, quotient, source, sums);
    }
    QRgb shade[256];
    for (int a = 0; a < 256; ++a) shade[a] = qPremultiply(qRgba(_color.red(), _color.green(), _color.blue(), a));
    _cache = QImage(size(), QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(_cache.scanLine(y));
        const unsigned char* alpha = plane.data() + static_cast<std::size_t>(y) * w;
        for (int x = 0; x < w; ++x) line[x] = shade[alpha[x]];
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
