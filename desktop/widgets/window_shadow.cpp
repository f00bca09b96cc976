#include "desktop/widgets/window_shadow.h"

#include <QLayout>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <array>
#include <cstdlib>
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

namespace {

// The blurred alpha of the rounded surface inside `margins` of a w × h plane.
Plane blurred_alpha(int w, int h, const QMargins& margins, const QPoint& offset, int radius, int r, int alpha) {
    const QRect surface = QRect(0, 0, w, h).marginsRemoved(margins);
    QImage shape(w, h, QImage::Format_Alpha8);
    shape.fill(0);
    {
        QPainter p(&shape);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(surface.translated(offset)), radius, radius);
        p.fillPath(path, QColor(0, 0, 0, alpha));
    }
    Plane plane(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (int y = 0; y < h; ++y) std::copy_n(shape.constScanLine(y), w, plane.begin() + static_cast<std::ptrdiff_t>(y) * w);
    // Three box passes each way come close to a Gaussian whose edge spans about `blur` px.
    const std::vector<unsigned char> quotient = quotients(r);
    Plane line, source;
    std::vector<int> sums;
    for (int pass = 0; pass < 3; ++pass) {
        row_pass(plane, w, h, r, quotient, line);
        column_pass(plane, w, h, r, quotient, source, sums);
    }
    return plane;
}

// `source` of `tile` stretched to `size`, where each side of the source is
// either as long as the target's or one pixel: rows are copied or filled with
// one shade, which is what nearest-neighbour scaling makes of them, without the
// general transform's cost on the first paint.
QImage stretched(const QImage& tile, const QRect& source, const QSize& size) {
    const bool rows_kept = source.width() == size.width() || source.width() == 1;
    const bool lines_kept = source.height() == size.height() || source.height() == 1;
    if (!rows_kept || !lines_kept || tile.format() != QImage::Format_ARGB32_Premultiplied)
        return tile.copy(source).scaled(size, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    QImage out(size, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < size.height(); ++y) {
        const int from_y = source.y() + (source.height() == 1 ? 0 : y);
        const QRgb* in = reinterpret_cast<const QRgb*>(tile.constScanLine(from_y)) + source.x();
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        if (source.width() == 1 && size.width() != 1)
            std::fill_n(line, size.width(), in[0]);
        else
            std::copy_n(in, size.width(), line);
    }
    return out;
}

}  // namespace

// Away from the corners every row (and every column) of the blurred band is
// the same, so the blur is made once on a small tile whose middle row and
// column stand for all of those, and painting stretches them: the same picture
// as blurring the whole window, at a cost and a memory that do not grow with it.
int WindowShadow::_reach() const {
    const QMargins m = layout() ? layout()->contentsMargins() : QMargins();
    return std::max({m.left(), m.right(), m.top(), m.bottom()}) + _radius + 4 * std::max(1, _blur / 5) +
           std::abs(_offset.x()) + std::abs(_offset.y()) + 4;
}

const QImage& WindowShadow::shadow_tile() {
    if (width() <= 0 || height() <= 0) return _tile = QImage();
    const int reach = _reach();
    const QSize wanted(std::min(width(), 2 * reach + 1), std::min(height(), 2 * reach + 1));
    if (!_tile.isNull() && _tile.size() == wanted) return _tile;
    const QMargins margins = layout() ? layout()->contentsMargins() : QMargins();
    const int w = wanted.width(), h = wanted.height();
    const Plane plane = blurred_alpha(w, h, margins, _offset, _radius, std::max(1, _blur / 5), _color.alpha());
    QRgb shade[256];
    for (int a = 0; a < 256; ++a) shade[a] = qPremultiply(qRgba(_color.red(), _color.green(), _color.blue(), a));
    _tile = QImage(wanted, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < h; ++y) {
        auto* out = reinterpret_cast<QRgb*>(_tile.scanLine(y));
        const unsigned char* alpha = plane.data() + static_cast<std::size_t>(y) * w;
        for (int x = 0; x < w; ++x) out[x] = shade[alpha[x]];
    }
    return _tile;
}

void WindowShadow::set_surface(QWidget* surface, int radius) {
    _surface = surface;
    _surface_radius = std::max(0, radius);
}

void WindowShadow::paintEvent(QPaintEvent* event) {
    const QImage& tile = shadow_tile();
    if (tile.isNull()) return;
    // A repaint of anything on the surface reaches this first: the part the
    // surface covers whole (all of it but its four corner squares) is left to it.
    QRegion region = event->region();
    if (_surface && _surface->isVisible()) {
        const QRect s = _surface->geometry();
        const int r = _surface_radius;
        region -= QRegion(s.adjusted(r, 0, -r, 0)) + QRegion(s.adjusted(0, r, 0, -r));
        if (region.isEmpty()) return;
    }
    // Three bands each way: the tile's edges as they are, its middle line stretched over the rest.
    const auto bands = [](int full, int small) {
        std::array<std::pair<QPoint, QPoint>, 3> out{};  // (target start, length), (source start, length)
        const int half = small / 2;
        if (full == small) {
            out[0] = {{0, full}, {0, full}};
            return out;
        }
        out[0] = {{0, half}, {0, half}};
        out[1] = {{half, full - 2 * half}, {half, 1}};
        out[2] = {{full - half, half}, {small - half, half}};
        return out;
    };
    const auto columns = bands(width(), tile.width()), rows = bands(height(), tile.height());
    if (_pieces_size != size()) {
        _pieces.clear();
        _pieces_size = size();
    }
    QPainter p(this);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.setClipRegion(region);
    // Every repaint of a widget on the translucent window paints this first, so
    // each piece is a plain copy or a plain fill: edges are stretched once into
    // pieces of their own, and the middle, one shade throughout, is filled.
    int cell = 0;
    for (const auto& [row_target, row_source] : rows)
        for (const auto& [column_target, column_source] : columns) {
            ++cell;
            if (row_target.y() <= 0 || column_target.y() <= 0) continue;
            const QRect target(column_target.x(), row_target.x(), column_target.y(), row_target.y());
            if (!region.intersects(target)) continue;
            const QRect source(column_source.x(), row_source.x(), column_source.y(), row_source.y());
            if (source.size() == target.size()) {
                p.drawImage(target.topLeft(), tile, source);
                continue;
            }
            const QRgb shade = tile.pixel(source.topLeft());
            if (source.width() == 1 && source.height() == 1 && qPremultiply(qUnpremultiply(shade)) == shade) {
                p.fillRect(target, QColor::fromRgba(qUnpremultiply(shade)));
                continue;
            }
            QImage& piece = _pieces[cell];
            if (piece.isNull()) piece = stretched(tile, source, target.size());
            p.drawImage(target.topLeft(), piece);
        }
}

}  // namespace desktop
