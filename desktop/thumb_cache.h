#pragma once
// Downscaled thumbnails kept on disk in the temporary folder, so each picture
// is decoded once per version and width, also across restarts.
#include <QPixmap>
#include <QString>
#include <filesystem>

namespace desktop::thumb_cache {

inline constexpr int MAX_ENTRIES = 900;
const std::filesystem::path& CACHE_DIR();

// The thumbnail, made and stored on a miss; an empty pixmap when the file
// cannot be read or decoded.
QPixmap thumb_pixmap(const QString& source, int width);
// Only a stored thumbnail of the file's current version; never decodes or writes.
QPixmap cached_pixmap(const QString& source, int width);

}  // namespace desktop::thumb_cache
