#include "desktop/thumb_cache.h"

#include <QCryptographicHash>
#include <QImageReader>
#include <algorithm>
#include <vector>

#include "desktop/video_signature.h"

namespace desktop::thumb_cache {

namespace stdfs = std::filesystem;

const stdfs::path& CACHE_DIR() {
    static const stdfs::path dir = stdfs::temp_directory_path() / "short_zezed_thumb_cache";
    return dir;
}

namespace {

std::optional<stdfs::path> entry_for(const QString& source, int width) {
    const std::string path = source.toStdString();
    const auto version = file_version(path);
    if (!version) return std::nullopt;
    std::error_code ec;
    const stdfs::path resolved = stdfs::weakly_canonical(stdfs::absolute(path, ec), ec);
    const std::string key_text = resolved.string() + "|" + std::to_string(width) + "|" +
                                 std::to_string(version->first) + "|" + std::to_string(version->second);
    const QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(key_text), QCryptographicHash::Sha1).toHex();
    return CACHE_DIR() / (digest.left(24).toStdString() + ".png");
}

void prune() {
    std::vector<std::pair<stdfs::file_time_type, stdfs::path>> files;
    std::error_code ec;
    for (stdfs::directory_iterator it(CACHE_DIR(), ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".png") continue;
        std::error_code e2;
        files.emplace_back(stdfs::last_write_time(it->path(), e2), it->path());
    }
    if (files.size() <= static_cast<std::size_t>(MAX_ENTRIES)) return;
    std::sort(files.begin(), files.end());
    const std::size_t drop = files.size() - MAX_ENTRIES;
    for (std::size_t i = 0; i < drop; ++i) stdfs::remove(files[i].second, ec);
}

}  // namespace

QPixmap cached_pixmap(const QString& source, int width) {
    const auto entry = entry_for(source, width);
    std::error_code ec;
    if (!entry || !stdfs::is_regular_file(*entry, ec)) return QPixmap();
    return QPixmap(QString::fromStdString(entry->string()));
}

QPixmap thumb_pixmap(const QString& source, int width) {
    const auto entry = entry_for(source, width);
    if (!entry) return QPixmap();
    std::error_code ec;
    if (stdfs::is_regular_file(*entry, ec)) {
        QPixmap stored(QString::fromStdString(entry->string()));
        if (!stored.isNull()) return stored;
    }
    QImageReader reader(source);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (size.isValid() && size.width() > 0) {
        reader.setScaledSize(QSize(width, std::max(1, size.height() * width / size.width())));
    }
    QImage img = reader.read();
    if (img.isNull()) return QPixmap();
    if (img.width() != width) img = img.scaledToWidth(width, Qt::SmoothTransformation);
    try {
        stdfs::create_directories(CACHE_DIR(), ec);
        if (img.save(QString::fromStdString(entry->string()), "PNG")) prune();
    } catch (const std::exception&) {
    }
    return QPixmap::fromImage(img);
}

}  // namespace desktop::thumb_cache
