#include "desktop/asset_thumbs.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "desktop/thread_handoff.h"
#include "desktop/thumb_cache.h"
#include "desktop/video_signature.h"

namespace desktop {

namespace {

// (path, width, mtime ns, size)
using Key = std::tuple<QString, int, std::int64_t, std::int64_t>;

// The thumbnails made in this run, most recently used first (GUI thread only).
struct Memory {
    std::list<std::pair<Key, QPixmap>> order;
    std::map<Key, std::list<std::pair<Key, QPixmap>>::iterator> index;
};

Memory& memory() {
    static Memory kept;
    return kept;
}

std::optional<Key> key_of(const QString& path, double width) {
    const auto version = file_version(path.toStdString());
    if (!version) return std::nullopt;
    return Key{path, static_cast<int>(width), version->first, version->second};
}

QPixmap recall(const Key& key) {
    Memory& kept = memory();
    const auto it = kept.index.find(key);
    if (it == kept.index.end()) return QPixmap();
    kept.order.splice(kept.order.begin(), kept.order, it->second);
    return it->second->second;
}

void remember(const Key& key, const QPixmap& pixmap) {
    Memory& kept = memory();
    kept.order.emplace_front(key, pixmap);
    kept.index[key] = kept.order.begin();
    if (kept.order.size() > static_cast<std::size_t>(ASSET_THUMB_CACHE_SIZE)) {
        kept.index.erase(kept.order.back().first);
        kept.order.pop_back();
    }
}

// Callers waiting for a picture, by ticket (GUI thread only): only the path
// and width go to the worker, and only the image comes back.
struct Waiting {
    QPointer<QObject> receiver;
    Key key;
    std::function<void(const QPixmap&)> show;
    std::function<void()> unreadable;
};

std::map<std::uint64_t, Waiting>& waiting() {
    static std::map<std::uint64_t, Waiting> callers;
    return callers;
}

void arrived(std::uint64_t ticket, const QImage& image) {
    auto node = waiting().extract(ticket);
    if (node.empty()) return;
    Waiting& caller = node.mapped();
    if (image.isNull()) {
        if (caller.receiver && caller.unreadable) caller.unreadable();
        return;
    }
    QPixmap pixmap = recall(caller.key);
    if (pixmap.isNull()) {
        pixmap = QPixmap::fromImage(image);
        remember(caller.key, pixmap);
    }
    if (caller.receiver) caller.show(pixmap);
}

// Pictures are read one at a time, in the order asked, so a grid fills card by card.
void read_later(std::function<void()> job) {
    static auto* queue = new handoff::InOrder;
    queue->add(std::move(job));
}

}  // namespace

QPixmap _asset_thumb_if_loaded(const QString& path, double width) {
    const auto key = key_of(path, width);
    return key ? recall(*key) : QPixmap();
}

void _asset_thumb_later(QObject* receiver, const QString& path, double width, std::function<void(const QPixmap&)> show,
                        std::function<void()> unreadable) {
    auto key = key_of(path, width);
    if (!key) {
        if (unreadable) unreadable();
        return;
    }
    static std::uint64_t next_ticket = 0;
    const std::uint64_t ticket = ++next_ticket;
    waiting().emplace(ticket, Waiting{receiver, std::move(*key), std::move(show), std::move(unreadable)});
    const int pixels = static_cast<int>(width);
    read_later([ticket, path, pixels] {
        const QImage image = thumb_cache::thumb_image(path, pixels);
        handoff::post_to_gui([ticket, image] { arrived(ticket, image); });
    });
}

}  // namespace desktop
