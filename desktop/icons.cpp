/*
 * Turns a name, size and shade into a ready QIcon by three routes: scaling the brand mark, scaling
 * shipped PNG files, or painting line art with QPainter. Each public icon function first asks its
 * own Memo table and builds the picture only on a miss, so a repeated request costs a lookup. The
 * tables are function statics without a lock and the work goes through QPixmap, so these calls
 * belong on the GUI thread. draw_control_glyph stands apart: it paints into a QImage and keeps
 * nothing.
 */
#include "desktop/icons.h"

#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QTimer>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <list>
#include <mutex>
#include <map>
#include <tuple>

#include "app/project/brand.h"
#include "app/project/runtime_paths.h"
#include "desktop/thread_handoff.h"

namespace desktop {

namespace {

// A small least-recently-used table.
template <class Key>
class Memo {
public:
    // The limit must be at least 1, otherwise put would evict the entry it is about to return.
    explicit Memo(std::size_t limit) : limit_(limit) {}
    // A hit moves its node to the front, which is what makes the back the least recently used. The
    // pointer stays good only until a later put evicts that entry, so callers copy the icon at
    // once.
    const QIcon* find(const Key& k) {
        auto it = index_.find(k);
        if (it == index_.end()) return nullptr;
        // splice relinks the node without copying it, so the iterator stored in index_ stays
        // valid.
        order_.splice(order_.begin(), order_, it->second);
        return &it->second->second;
    }
    // Call it only after find has missed: a second put of a key would leave two nodes in order_
    // with one index entry between them.
    const QIcon& put(const Key& k, QIcon v) {
        order_.emplace_front(k, std::move(v));
        index_[k] = order_.begin();
        if (order_.size() > limit_) {
            // The index entry goes first because its key is read from the node that pop_back
            // destroys.
            index_.erase(order_.back().first);
            order_.pop_back();
        }
        return order_.front().second;
    }

private:
    std::size_t limit_;
    // Newest use first; index_ points into this list, and both hold the same keys.
    std::list<std::pair<Key, QIcon>> order_;
    std::map<Key, typename std::list<std::pair<Key, QIcon>>::iterator> index_;
};

// Builds one icon with pixmaps for 1x, 2x and 3x screens. Size 15 gives boxes of 15, 30 and 45
// pixels, and `exact` replaces the source for the scales it holds. The aspect ratio is kept, so a
// picture that is not square fills its box in one direction only.
QIcon three_variants(const QPixmap& source, int size, const std::map<int, QPixmap>& exact = {}) {
    QIcon out;
    for (int scale : {1, 2, 3}) {
        auto it = exact.find(scale);
        QPixmap px = it != exact.end() ? it->second : source;
        QPixmap scaled = px.scaled(size * scale, size * scale, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        // The ratio makes the 30-pixel variant count as 15 logical pixels, so Qt picks it for
        // sharpness and does not lay it out twice as large.
        scaled.setDevicePixelRatio(scale);
        out.addPixmap(scaled);
    }
    return out;
}

// The program's own pictures are PNG files: read as PNG at once. Left to find
// the format, Qt would load and ask every image plugin first, which costs the
// opening window tens of milliseconds.
QImage shipped_png_image(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QImage();  // not shipped: the caller draws its own
    QImageReader reader(&file, "png");
    // Without this the reader may still probe other formats in spite of the "png" hint.
    reader.setAutoDetectImageFormat(false);
    return reader.read();
}

QPixmap shipped_png(const QString& path) { return QPixmap::fromImage(shipped_png_image(path)); }

// Darkens the picture in place. SourceAtop keeps the alpha already there, so clear areas stay
// clear; at alpha 192 of 255 about a quarter of the old colour remains, and opaque white ends near
// (77, 91, 80).
void tint_dark(QPixmap& px) {
    QPainter p(&px);
    p.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    p.fillRect(px.rect(), QColor(18, 37, 23, 192));
    p.end();
}

}  // namespace

const std::filesystem::path& _CONTROL_ICON_DIR() {
    // Chosen once per process: a folder that appears beside the program later is not noticed.
    static const std::filesystem::path dir = [] {
        const auto beside = app::runtime_paths::ROOT() / "desktop" / "control_icons";
        std::error_code ec;
        // The error_code overload reports an unreadable path as false instead of throwing during
        // static initialisation.
        if (std::filesystem::is_directory(beside, ec)) return beside;
#ifdef VNT_CONTROL_ICON_DIR
        return std::filesystem::path(VNT_CONTROL_ICON_DIR);
#else
        return beside;
#endif
    }();
    return dir;
}

// The application object must exist by the first call, since qApp is the timer's context. The list
// of formats is thrown away: asking for it is what loads the plugins.
void load_image_plugins_early() {
    static std::once_flag once;
    std::call_once(once, [] {
        // After the turn that builds the first window, so that its own reads never wait on the plugin loader.
        QTimer::singleShot(0, qApp, [] { handoff::start_on_pool([] { QImageReader::supportedImageFormats(); }); });
    });
}

QIcon app_icon(int size, bool light) {
    static Memo<std::pair<int, bool>> memo(16);
    const auto key = std::make_pair(size, light);
    if (const QIcon* hit = memo.find(key)) return *hit;
    // The mark is asked for in several sizes and shades while the first window is built: read it once.
    static const QImage mark = shipped_png_image(QString::fromStdString(app::brand::ICON_PNG().string()));
    // The empty icon is remembered too, so callers get a null QIcon and no further work is done.
    if (mark.isNull()) return memo.put(key, QIcon());
    QPixmap px;
    if (light) {
        QImage img = mark.convertToFormat(QImage::Format_ARGB32);
        // InvertRgb leaves alpha alone, so the transparent surround of the mark stays transparent.
        img.invertPixels(QImage::InvertRgb);
        px = QPixmap::fromImage(img);
    } else {
        px = QPixmap::fromImage(mark);
    }
    return memo.put(key, three_variants(px, size));
}

// Returns a null icon when "<name>.png" cannot be read, even if denser variants exist. That miss
// is cached as well, so a file added later is not seen while the entry stays in the table.
QIcon control_icon(const QString& name, int size, bool dark) {
    static Memo<std::tuple<QString, int, bool>> memo(64);
    const auto key = std::make_tuple(name, size, dark);
    if (const QIcon* hit = memo.find(key)) return *hit;
    const QString base = QString::fromStdString(_CONTROL_ICON_DIR().string()) + "/" + name;
    QPixmap px = shipped_png(base + ".png");
    if (px.isNull()) return memo.put(key, QIcon());
    // Drawn high-density variants, where shipped, keep edges sharp at 2x and 3x.
    std::map<int, QPixmap> exact;
    // Scale 1 uses the base picture; a missing 2x or 3x file leaves its scale to an enlargement of
    // the base.
    for (int scale : {2, 3}) {
        QPixmap v = shipped_png(base + QString("@%1x.png").arg(scale));
        if (!v.isNull()) exact[scale] = v;
    }
    if (dark) {
        tint_dark(px);
        // The variants need the same tint as the base, or the glyph would change shade between
        // screens of different density.
        for (auto& [s, v] : exact) tint_dark(v);
    }
    return memo.put(key, three_variants(px, size, exact));
}

namespace {

// Paints on a 24-unit grid mapped to `size` pixels, at a single density. An unknown name matches
// no branch and gives a fully transparent icon, not a null one.
QIcon drawn_icon(const QString& name, const QString& color, int size) {
    QPixmap px(size, size);
    // A new pixmap starts with undefined content, so it is cleared before painting.
    px.fill(Qt::transparent);
    QPainter p(&px);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor c(color);
    // The width is in pixels, not grid units: size 22 gives about 1.69, while sizes below 19.5 are
    // held at 1.5 so the lines do not fade.
    QPen pen(c, std::max(1.5, size / 13.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const double s = size / 24.0;
    auto line = [&](double x1, double y1, double x2, double y2) {
        // Line ends are cut down to whole pixels, unlike rect and path, which keep fractions: at
        // size 22 the coordinate 8 becomes 7.33 and then 7.
        p.drawLine(int(x1 * s), int(y1 * s), int(x2 * s), int(y2 * s));
    };
    auto rect = [&](double x, double y, double w, double h) { return QRectF(x * s, y * s, w * s, h * s); };
    auto path = [&](std::initializer_list<QPointF> pts) {
        QPainterPath pp;
        bool first = true;
        for (const QPointF& pt : pts) {
            if (first) pp.moveTo(pt.x() * s, pt.y() * s);
            else pp.lineTo(pt.x() * s, pt.y() * s);
            first = false;
        }
        pp.closeSubpath();
        return pp;
    };
    // The brush stays set afterwards, so outline shapes must be painted before this is called.
    auto fill = [&] { p.setBrush(c); };
    if (name == "bible") {
        p.drawRoundedRect(rect(4, 3, 16, 18), 2 * s, 2 * s);
        line(8, 3, 8, 21); line(11, 8, 17, 8); line(11, 12, 17, 12);
    } else if (name == "outline") {
        for (double y : {5.0, 12.0, 19.0}) {
            p.drawEllipse(rect(3, y - 1, 2, 2));
            line(8, y, 21, y);
        }
    } else if (name == "script") {
        p.drawRoundedRect(rect(5, 2, 14, 20), 1.5 * s, 1.5 * s);
        line(9, 7, 16, 7); line(9, 11, 16, 11); line(9, 15, 14, 15);
    } else if (name == "person") {
        p.drawEllipse(rect(8, 3, 8, 8));
        // Angles are in sixteenths of a degree, counted anticlockwise from three o'clock: 2880 is
        // 180 degrees, the upper half of the ellipse, which forms the shoulders.
        p.drawArc(rect(4, 12, 16, 11), 0, 2880);
    } else if (name == "frame") {
        p.drawRect(rect(3, 5, 18, 14));
        line(3, 9, 21, 9); line(8, 5, 8, 19); line(16, 5, 16, 19);
    } else if (name == "play") {
        QPainterPath pp = path({{8, 5}, {19, 12}, {8, 19}});
        fill();
        p.drawPath(pp);
    } else if (name == "bolt") {
        p.drawPath(path({{13, 2}, {5, 14}, {11, 14}, {9, 22}, {19, 10}, {13, 10}}));
    } else if (name == "settings") {
        p.drawEllipse(rect(8, 8, 8, 8));
        p.drawEllipse(rect(3, 3, 18, 18));
        line(12, 1, 12, 4); line(12, 20, 12, 23); line(1, 12, 4, 12); line(20, 12, 23, 12);
    } else if (name == "shield") {
        QPainterPath pp;
        pp.moveTo(12 * s, 2 * s);
        pp.lineTo(20 * s, 5 * s);
        pp.lineTo(19 * s, 15 * s);
        pp.quadTo(17 * s, 20 * s, 12 * s, 22 * s);
        pp.quadTo(7 * s, 20 * s, 5 * s, 15 * s);
        pp.lineTo(4 * s, 5 * s);
        pp.closeSubpath();
        p.drawPath(pp);
        line(8, 12, 11, 15); line(11, 15, 17, 8);
    } else if (name == "layers") {
        p.drawPath(path({{12, 3}, {22, 8}, {12, 13}, {2, 8}}));
        line(3, 13, 12, 18); line(12, 18, 21, 13); line(3, 18, 12, 23); line(12, 23, 21, 18);
    } else if (name == "check") {
        line(4, 12, 9, 17); line(9, 17, 20, 6);
    } else if (name == "pending") {
        p.drawEllipse(rect(4, 4, 16, 16));
        line(12, 8, 12, 13); line(12, 13, 16, 15);
    } else if (name == "empty") {
        p.drawRoundedRect(rect(4, 6, 16, 13), 2 * s, 2 * s);
        line(8, 3, 16, 3); line(12, 3, 12, 6); line(8, 12, 16, 12);
    } else if (name == "minimize") {
        line(5, 16, 19, 16);
    } else if (name == "maximize") {
        p.drawRect(rect(5, 5, 14, 14));
    } else if (name == "restore") {
        p.drawRect(rect(7, 4, 13, 13));
        p.drawRect(rect(4, 7, 13, 13));
    } else if (name == "close") {
        line(5, 5, 19, 19); line(19, 5, 5, 19);
    } else if (name == "stop") {
        fill();
        p.drawRoundedRect(rect(6, 6, 12, 12), 1.5 * s, 1.5 * s);
    } else if (name == "regenerate") {
        // Runs from 35 degrees over 285 degrees, leaving a gap of 75 on the right; the arrowhead
        // below covers the starting end.
        p.drawArc(rect(4, 4, 16, 16), 560, 4560);
        fill();
        p.drawPath(path({{18, 3}, {21, 8}, {15, 8}}));
    } else if (name == "newproject") {
        p.drawRoundedRect(rect(4, 5, 16, 15), 2 * s, 2 * s);
        line(8, 5, 8, 9); line(16, 5, 16, 9); line(12, 11, 12, 17); line(9, 14, 15, 14);
    } else if (name == "folder") {
        p.drawRoundedRect(rect(2.5, 6, 19, 14), 1.8 * s, 1.8 * s);
        line(2.5, 10, 21.5, 10); line(6, 6, 6, 3.5); line(6, 3.5, 11, 3.5); line(11, 3.5, 12.5, 6);
    } else if (name == "upload") {
        line(12, 16, 12, 3); line(7, 8, 12, 3); line(17, 8, 12, 3);
        line(4, 14, 4, 20); line(4, 20, 20, 20); line(20, 20, 20, 14);
    } else if (name == "edit") {
        p.drawPath(path({{5, 18}, {7, 13}, {16, 4}, {20, 8}, {11, 17}}));
        line(4, 20, 20, 20);
    }
    // Painting ends before the icon takes the pixmap, so it shares a finished picture.
    p.end();
    return QIcon(px);
}

}  // namespace

// Pages ask for the same few glyphs over and over (every card, every step row
// restyled): each is drawn once.
QIcon icon(const QString& name, const QString& color, int size) {
    // The colour is compared as written, so two spellings of one colour take two entries.
    static Memo<std::tuple<QString, QString, int>> memo(256);
    const auto key = std::make_tuple(name, color, size);
    if (const QIcon* hit = memo.find(key)) return *hit;
    return memo.put(key, drawn_icon(name, color, size));
}

const QStringList& control_glyph_names() {
    // Each name here has a branch in draw_control_glyph; one added without a branch would be
    // painted as an empty image. "restart" and "refresh" share a drawing.
    static const QStringList names = {"adjust", "layers", "edit", "play", "check", "close", "restart",
                                      "folder", "external", "stop", "upload", "refresh", "newproject"};
    return names;
}

// Control glyphs are drawn on a 24-unit grid like the line icons, but with a
// heavier stroke so they stay legible at 15 px on the buttons.
QImage draw_control_glyph(const QString& name, int px) {
    QImage img(px, px, QImage::Format_ARGB32_Premultiplied);
    // QImage leaves its memory uninitialised, and an unknown name returns just this clear image.
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = px / 24.0;
    // The painter itself is scaled, so the shapes below use grid units and the pen scales with
    // them: 2.4 units are 1.5 pixels at 15 px.
    p.scale(s, s);
    QPen pen(Qt::white, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    auto poly = [&](std::initializer_list<QPointF> pts, bool closed) {
        QPainterPath pp;
        bool first = true;
        for (const QPointF& pt : pts) {
            if (first) pp.moveTo(pt);
            else pp.lineTo(pt);
            first = false;
        }
        // Open polylines keep round ends; closed ones get a joined corner where last and first
        // point meet.
        if (closed) pp.closeSubpath();
        p.drawPath(pp);
    };
    if (name == "adjust") {  // three sliders
        // Each pair is the height of a rail and the x of its knob, so the middle knob sits at (8,
        // 12).
        for (auto [y, knob] : {std::pair{6.0, 15.0}, {12.0, 8.0}, {18.0, 13.0}}) {
            p.drawLine(QPointF(3, y), QPointF(21, y));
            p.setBrush(Qt::white);
            p.drawEllipse(QPointF(knob, y), 2.4, 2.4);
            p.setBrush(Qt::NoBrush);
        }
    } else if (name == "layers") {
        poly({{12, 3}, {21, 8}, {12, 13}, {3, 8}}, true);
        poly({{3, 12.5}, {12, 17.5}, {21, 12.5}}, false);
        // The lowest point is 22; half the stroke adds 1.2, which still fits in the 24 units.
        poly({{3, 17}, {12, 22}, {21, 17}}, false);
    } else if (name == "edit") {
        poly({{5, 19}, {6.5, 14}, {15.5, 5}, {19, 8.5}, {10, 17.5}}, true);
        p.drawLine(QPointF(13.5, 7), QPointF(17, 10.5));
    } else if (name == "play") {
        p.setBrush(Qt::white);
        poly({{7, 4.5}, {19.5, 12}, {7, 19.5}}, true);
    } else if (name == "check") {
        poly({{4, 12.5}, {9.5, 18}, {20, 6.5}}, false);
    } else if (name == "close") {
        p.drawLine(QPointF(5.5, 5.5), QPointF(18.5, 18.5));
        p.drawLine(QPointF(18.5, 5.5), QPointF(5.5, 18.5));
    } else if (name == "restart" || name == "refresh") {
        // From 60 degrees over 270, so a quarter of the circle is open; the filled triangle sits
        // on the end at 60 degrees.
        p.drawArc(QRectF(4, 4, 16, 16), 60 * 16, 270 * 16);
        p.setBrush(Qt::white);
        poly({{13.5, 1.5}, {19.5, 4.5}, {14, 8.5}}, true);
    } else if (name == "folder") {
        poly({{3, 6}, {9.5, 6}, {11.5, 8.5}, {21, 8.5}, {21, 19}, {3, 19}}, true);
    } else if (name == "external") {
        poly({{13, 4}, {20, 4}, {20, 11}}, false);
        p.drawLine(QPointF(20, 4), QPointF(11, 13));
        poly({{17, 14}, {17, 20}, {4, 20}, {4, 7}, {10, 7}}, false);
    } else if (name == "stop") {
        p.setBrush(Qt::white);
        p.drawRoundedRect(QRectF(6, 6, 12, 12), 2, 2);
    } else if (name == "upload") {
        p.drawLine(QPointF(12, 16), QPointF(12, 4));
        poly({{7, 9}, {12, 4}, {17, 9}}, false);
        poly({{4, 15}, {4, 20}, {20, 20}, {20, 15}}, false);
    } else if (name == "newproject") {
        p.drawRoundedRect(QRectF(4, 4, 16, 16), 3, 3);
        p.drawLine(QPointF(12, 8), QPointF(12, 16));
        p.drawLine(QPointF(8, 12), QPointF(16, 12));
    }
    p.end();
    return img;
}

}  // namespace desktop
