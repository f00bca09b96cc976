#include "desktop/asset_thumbs.h"

#include <list>
#include <map>
#include <tuple>

#include "desktop/thumb_cache.h"
#include "desktop/video_signature.h"

namespace desktop {

QPixmap _cached_asset_thumb(const QString& path, int width, std::int64_t mtime_ns, std::int64_t size) {
    using Key = std::tuple<QString, int, std::int64_t, std::int64_t>;
    static std::list<std::pair<Key, QPixmap>> order;
    static std::map<Key, std::list<std::pair<Key, QPixmap>>::iterator> index;
    const Key key{path, width, mtime_ns, size};
    if (auto it = index.find(key); it != index.end()) {
        order.splice(order.begin(), order, it->second);
        return it->second->second;
    }
    QPixmap px = thumb_cache::thumb_pixmap(path, width);
    order.emplace_front(key, px);
    index[key] = order.begin();
    if (order.size() > static_cast<std::size_t>(ASSET_THUMB_CACHE_SIZE)) {
        index.erase(order.back().first);
        order.pop_back();
    }
    return px;
}

QPixmap _asset_thumb_pixmap(const QString& path, double width) {
    const auto version = file_version(path.toStdString());
    if (!version) return QPixmap();
    return _cached_asset_thumb(path, static_cast<int>(width), version->first, version->second);
}

QPixmap _asset_thumb_if_cached(const QString& path, double width) {
    return thumb_cache::cached_pixmap(path, static_cast<int>(width));
}

}  // namespace desktop
