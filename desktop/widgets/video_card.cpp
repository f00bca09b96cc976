#include "desktop/widgets/video_card.h"

#include <QApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QStyle>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "desktop/live_rules.h"
#include "desktop/seams.h"
#include "desktop/thread_handoff.h"
#include "desktop/video_signature.h"

namespace desktop {

namespace {

// The cover picture filling width × height (cropped from the middle); null when
// unreadable. `decoded`, when given, holds the picture as read and keeps its
// storage for the next one of the same size: fresh memory for each decode cost
// more than the decode itself. Only the part left in view is scaled, straight
// into an image of the cover's size.
QImage scaled_cover(const QString& thumb, int width, int height, QImage* decoded = nullptr) {
    if (thumb.isEmpty() || !QFileInfo(thumb).isFile()) return QImage();
    QImage own;
    QImage& picture = decoded ? *decoded : own;
    if (!QImageReader(thumb).read(&picture)) return QImage();
    if (picture.isNull() || picture.width() <= 0 || picture.height() <= 0) return QImage();
    // The crop below addresses whole pixels of four bytes.
    if (picture.depth() != 32)
        picture.convertTo(picture.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    const double scale = std::max(double(width) / picture.width(), double(height) / picture.height());
    const int kept_width = std::clamp(int(std::lround(width / scale)), 1, picture.width());
    const int kept_height = std::clamp(int(std::lround(height / scale)), 1, picture.height());
    const int left = (picture.width() - kept_width) / 2, top = (picture.height() - kept_height) / 2;
    // A view into the decoded picture, not a copy of its middle.
    const QImage middle(picture.constScanLine(top) + std::size_t(left) * 4, kept_width, kept_height,
                        picture.bytesPerLine(), picture.format());
    return middle.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// The top left corner of the play badge's square on a cover width × height.
constexpr int BADGE_SIDE = 64;
QPoint badge_corner(int width, int height) { return {width / 2 - BADGE_SIDE / 2, height / 2 - BADGE_SIDE / 2}; }

// The play badge on a clear square, drawn once for each half-pixel placement
// a cover size gives its centre: the same on every cover, so each cover only
// blends it in.
const QImage& play_badge(int width, int height) {
    static std::mutex lock;
    static QImage drawn[2][2];
    const std::lock_guard guard(lock);
    QImage& badge = drawn[width & 1][height & 1];
    if (!badge.isNull()) return badge;
    badge = QImage(BADGE_SIDE, BADGE_SIDE, QImage::Format_ARGB32_Premultiplied);
    badge.fill(Qt::transparent);
    const QPoint corner = badge_corner(width, height);
    const double cx = width / 2.0 - corner.x(), cy = height / 2.0 - corner.y();
    QPainter p(&badge);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 150));
    p.drawEllipse(QRectF(cx - 31, cy - 31, 62, 62));
    p.setBrush(QColor(200, 255, 36, 235));
    p.drawEllipse(QRectF(cx - 29, cy - 29, 58, 58));
    QPainterPath tri;
    tri.moveTo(cx - 7, cy - 11);
    tri.lineTo(cx + 12, cy);
    tri.lineTo(cx - 7, cy + 11);
    tri.closeSubpath();
    p.setBrush(QColor("#0d1408"));
    p.drawPath(tri);
    p.end();
    return badge;
}

// Drawn into an image so that a worker can make it; the GUI thread only turns it into a pixmap.
QImage compose_cover(QImage scaled, int width, int height) {
    QImage canvas;
    if (scaled.size() == QSize(width, height) && scaled.format() == QImage::Format_RGB32) {
        canvas = std::move(scaled);  // an opaque picture of the cover's size is its ground already
    } else {
        canvas = QImage(width, height, QImage::Format_RGB32);
        canvas.fill(QColor("#101410"));
        QPainter ground(&canvas);
        if (!scaled.isNull())
            ground.drawImage(int((width - scaled.width()) / 2.0), int((height - scaled.height()) / 2.0), scaled);
        else
            ground.fillRect(QRect(0, 0, width, height), QColor("#1a221a"));
    }
    QPainter p(&canvas);
    p.drawImage(badge_corner(width, height), play_badge(width, height));
    p.end();
    return canvas;
}

// Covers made so far, by file version and size (GUI thread only): a grid built
// again shows its covers without reading a file. The cards share the pixmaps,
// and the empty cover of each size is drawn once for all cards waiting on theirs.
struct CoverCache {
    static constexpr std::size_t LIMIT = 240;
    std::map<QString, QPixmap> ready;
    std::map<QString, std::vector<QPointer<QLabel>>> waiting;
    std::map<std::pair<int, int>, QPixmap> empty;
};

CoverCache& covers() {
    static CoverCache cache;
    return cache;
}

QString cover_key(const QString& thumb, const QFileInfo& info, int width, int height) {
    return thumb + '|' + QString::number(info.lastModified().toMSecsSinceEpoch()) + '|' + QString::number(info.size()) +
           '|' + QString::number(width) + 'x' + QString::number(height);
}

// Covers are read one at a time, in the order asked: a grid of sixty cards
// must not take every core from the GUI thread while it builds and paints.
void read_cover_later(std::function<void()> job) {
    static auto* queue = new handoff::InOrder;
    queue->add(std::move(job));
}

QPixmap empty_cover(int width, int height) {
    QPixmap& pixmap = covers().empty[{width, height}];
    if (pixmap.isNull()) pixmap = QPixmap::fromImage(compose_cover(QImage(), width, height));
    return pixmap;
}

// The cover made before, or the empty one when the file cannot be a cover;
// else nothing, and `key` (when given) names the cover still to be read.
std::optional<QPixmap> known_cover(const QString& thumb, int width, int height, QString* key = nullptr) {
    const QFileInfo info(thumb);
    if (thumb.isEmpty() || !info.isFile()) return empty_cover(width, height);
    const QString name = cover_key(thumb, info, width, height);
    const CoverCache& cache = covers();
    if (const auto it = cache.ready.find(name); it != cache.ready.end()) return it->second;
    if (key) *key = name;
    return std::nullopt;
}

// The picture read, scaled and drawn on a worker, then set on the label if it is still there.
void read_cover(QLabel* label, const QString& thumb, const QString& key, int width, int height) {
    CoverCache& cache = covers();
    auto& labels = cache.waiting[key];
    labels.emplace_back(label);
    if (labels.size() > 1) return;
    read_cover_later([thumb, width, height, key] {
        // Only the one task draining the queue runs this, one cover after another.
        static QImage decoded;
        QImage drawn = compose_cover(scaled_cover(thumb, width, height, &decoded), width, height);
        handoff::post_to_gui([drawn = std::move(drawn), key]() mutable {
            CoverCache& cache = covers();
            // Handed over, not copied: the drawn image is not used again.
            const QPixmap pixmap = QPixmap::fromImage(std::move(drawn));
            if (cache.ready.size() >= CoverCache::LIMIT) cache.ready.clear();
            cache.ready[key] = pixmap;
            const auto targets = cache.waiting[key];
            cache.waiting.erase(key);
            for (const auto& target : targets)
                if (target) target->setPixmap(pixmap);
        });
    });
}

// A card's cover: the empty one until the label is painted and still in view
// a turn later, which asks for the picture. A grid of sixty cards reads only
// the covers scrolled into view; the rest are read as they come into it.
class CoverLabel : public QLabel {
public:
    CoverLabel(const QString& thumb, int width, int height) : _thumb(thumb), _width(width), _height(height) {
        const auto known = known_cover(thumb, width, height);
        _asked = known.has_value();
        setPixmap(known ? *known : empty_cover(width, height));
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        if (!_asked && !_looking) {
            // Cards added to a grid are painted where they were made until its
            // layout places them, all in view: whether this one stays in view
            // is known a turn later.
            _looking = true;
            QTimer::singleShot(0, this, [this] {
                _looking = false;
                if (_asked || visibleRegion().isEmpty()) return;
                _asked = true;
                // Another card of the same picture may have brought it meanwhile.
                QString key;
                if (const auto known = known_cover(_thumb, _width, _height, &key)) setPixmap(*known);
                else read_cover(this, _thumb, key, _width, _height);
            });
        }
        QLabel::paintEvent(event);
    }

private:
    QString _thumb;
    int _width, _height;
    bool _asked = false;
    bool _looking = false;
};

}  // namespace

QPixmap _video_cover_pixmap(const QString& thumb, int width, int height) {
    return QPixmap::fromImage(compose_cover(scaled_cover(thumb, width, height), width, height));
}

void set_video_card_kind(QWidget* card, int episode, const QString& kind) {
    QLabel* title = nullptr;
    for (QLabel* label : card->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
        if (label->property("cardTitle").toBool()) title = label;
    if (!title) return;
    title->setText(QString("第 %1 集 · %2").arg(episode, 2, 10, QChar('0')).arg(kind));
    const QString name = kind.contains("旧版") || kind.contains(UNJUDGED_MARK) ? "muted" : "good";
    if (title->objectName() != name) {
        title->setObjectName(name);
        // The window's sheet colours it by its name.
        title->style()->unpolish(title);
        title->style()->polish(title);
    }
    // The face is a picture and a label: a screen reader names the card by its title.
    card->setAccessibleName(title->text());
}

QPushButton* video_episode_card(int episode, const QString& path, const QString& thumb, const QString& kind,
                                const QString& project_folder) {
    const QSize size = thumb.isEmpty() ? QSize() : QImageReader(thumb).size();
    const int cover_height = size.isValid() && size.width() > size.height() ? 115 : 268;
    auto* card = new QPushButton;
    card->setFixedSize(216, cover_height + 64);
    card->setCursor(Qt::PointingHandCursor);
    // Styled by the window's sheet: a sheet of its own on each of sixty cards costs a page tens of milliseconds.
    card->setObjectName("videoCard");
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(6, 6, 6, 10);
    layout->setSpacing(8);
    auto* cover = new CoverLabel(thumb, 204, cover_height);
    cover->setFixedSize(204, cover_height);
    cover->setAlignment(Qt::AlignCenter);
    cover->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(cover, 0, Qt::AlignHCenter);
    auto* title = new QLabel;
    title->setAlignment(Qt::AlignCenter);
    title->setAttribute(Qt::WA_TransparentForMouseEvents);
    title->setProperty("cardTitle", true);
    layout->addWidget(title);
    set_video_card_kind(card, episode, kind);
    card->setToolTip("点击播放：" + path);
    const QString resolved = QFileInfo(path).absoluteFilePath();
    const QString canonical = QFileInfo(resolved).canonicalFilePath();
    const QString target = canonical.isEmpty() ? resolved : canonical;
    if (project_folder.isEmpty()) {
        QObject::connect(card, &::QPushButton::clicked, card, [target] { opener().open(target); });
    } else {
        const std::string folder = project_folder.toStdString(), file = path.toStdString();
        QObject::connect(card, &::QPushButton::clicked, card, [folder, file] {
            if (const auto checked = live::openable_project_file(folder, file, ".mp4"))
                opener().open(QString::fromStdString(checked->string()));
        });
    }
    return card;
}

}  // namespace desktop
