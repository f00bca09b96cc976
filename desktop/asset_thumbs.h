#pragma once
// The memory layer in front of the disk thumbnail cache: within one run each
// thumbnail version is read from disk once.
#include <QPixmap>
#include <QString>
#include <cstdint>

#include "desktop/constants.h"

namespace desktop {

QPixmap _asset_thumb_pixmap(const QString& path, double width = ASSET_THUMB_W);
QPixmap _asset_thumb_if_cached(const QString& path, double width = ASSET_THUMB_W);
QPixmap _cached_asset_thumb(const QString& path, int width, std::int64_t mtime_ns, std::int64_t size);

}  // namespace desktop
