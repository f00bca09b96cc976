#include "desktop/thumb_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QImageReader>
#include <QTemporaryFile>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include "app/base/value.h"
#include "desktop/video_signature.h"

namespace desktop::thumb_cache {

namespace stdfs = std::filesystem;

namespace {

stdfs::path& cache_dir_slot() {
    static stdfs::path dir = [] {
        std::error_code ec;
        stdfs::path tmp = stdfs::temp_directory_path(ec);
        if (ec) tmp = "/tmp";
        return tmp / "short_zezed_thumb_cache";
    }();
    return dir;
}

// Held around the folder's checks and creation, the entry count and writes,
// and the folder's name: thumbnails are made on workers while tests and
// benchmarks point the cache elsewhere.
std::mutex& state_lock() {
    static std::mutex lock;
    return lock;
}

// Entries this process believes the folder holds: known after one listing,
// then counted up per write, so the folder is listed again only when the
// count may pass the limit. Writes of other processes are caught by the next
// listing; an over-count (an entry removed by someone else) only lists early.
std::optional<long> known_entries;

std::optional<std::int64_t> mtime_of(const stdfs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

enum class Folder { Usable, Missing, Foreign };

// A real folder owned by this user is usable (tightened to owner-only when it
// is wider); a link, a file or someone else's folder is never used.
Folder folder_state(const stdfs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return errno == ENOENT ? Folder::Missing : Folder::Foreign;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return Folder::Foreign;
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return Folder::Foreign;
    return Folder::Usable;
}

// Creates the folder owner-only when missing. Throws on a refused creation.
Folder make_folder(const stdfs::path& dir) {
    Folder state = folder_state(dir);
    if (state != Folder::Missing) return state;
    stdfs::create_directories(dir.parent_path());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw stdfs::filesystem_error("mkdir", dir, std::error_code(errno, std::generic_category()));
    known_entries.reset();
    return folder_state(dir);
}

QString qpath(const stdfs::path& p) { return QString::fromStdString(p.string()); }

// Written in full to a side file (not a ".png", so pruning never counts it)
// and renamed into place: a reader never meets a half-written entry. No sync
// to disk: a thumbnail lost in a crash is simply made again.
void write_entry(const QImage& image, const stdfs::path& entry) {
    QTemporaryFile side(qpath(entry.parent_path() / ".entry-XXXXXX.part"));
    if (!side.open() || !image.save(&side, "PNG")) return;
    side.close();
    if (::rename(side.fileName().toStdString().c_str(), entry.c_str()) == 0) side.setAutoRemove(false);
}

}  // namespace

stdfs::path CACHE_DIR() {
    const std::lock_guard<std::mutex> hold(state_lock());
    return cache_dir_slot();
}

ScopedCacheDir::ScopedCacheDir(stdfs::path dir) {
    const std::lock_guard<std::mutex> hold(state_lock());
    previous_ = std::exchange(cache_dir_slot(), std::move(dir));
    known_entries.reset();
}

ScopedCacheDir::~ScopedCacheDir() {
    const std::lock_guard<std::mutex> hold(state_lock());
    cache_dir_slot() = previous_;
    known_entries.reset();
}

std::optional<std::pair<std::int64_t, std::int64_t>> _version(const QString& source) {
    return file_version(source.toStdString());
}

std::string _key(const QString& source, int width, std::int64_t mtime_ns, std::int64_t size) {
    const stdfs::path given(source.toStdString());
    std::error_code ec;
    stdfs::path resolved = stdfs::canonical(given, ec);
    if (ec) resolved = stdfs::absolute(given, ec).lexically_normal();
    const std::string text = resolved.string() + "|" + std::to_string(width) + "|" + std::to_string(mtime_ns) + "|" +
                             std::to_string(size);
    return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha1).toHex().left(24).toStdString();
}

stdfs::path _path_for(const QString& source, int width, const std::pair<std::int64_t, std::int64_t>& version) {
    return CACHE_DIR() / (_key(source, width, version.first, version.second) + ".png");
}

int _thumb_height(int source_width, int source_height, int width) {
    const double exact = static_cast<double>(source_height) * width / static_cast<double>(source_width);
    return std::max(1, static_cast<int>(app::value::round_half_even(exact)));
}

namespace {

// With the state lock held.
void prune(const stdfs::path& dir) {
    known_entries.reset();
    std::vector<std::pair<std::int64_t, stdfs::path>> files;
    std::error_code ec;
    for (stdfs::directory_iterator it(dir, ec), end; it != end; it.increment(ec)) {
        if (ec) return;
        const std::string name = it->path().filename().string();
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".png") != 0) continue;
        const auto time = mtime_of(it->path());
        if (!time) return;
        files.emplace_back(*time, it->path());
    }
    if (ec) return;
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t left = files.size();
    for (std::size_t i = 0; left > static_cast<std::size_t>(MAX_ENTRIES); ++i, --left) {
        if (::unlink(files[i].second.c_str()) != 0 && errno != ENOENT) return;
    }
    known_entries = static_cast<long>(left);
}

// With the state lock held.
void count_write_and_prune(const stdfs::path& dir) {
    if (known_entries && *known_entries + 1 <= MAX_ENTRIES) {
        ++*known_entries;
        return;
    }
    prune(dir);
}

bool usable(const stdfs::path& dir) {
    const std::lock_guard<std::mutex> hold(state_lock());
    return folder_state(dir) == Folder::Usable;
}

}  // namespace

void _prune() {
    const stdfs::path dir = CACHE_DIR();
    const std::lock_guard<std::mutex> hold(state_lock());
    prune(dir);
}

QImage cached_image(const QString& source, int width) {
    const auto version = _version(source);
    if (!version) return QImage();
    const stdfs::path entry = _path_for(source, width, *version);
    std::error_code ec;
    if (!usable(entry.parent_path()) || !stdfs::is_regular_file(entry, ec)) return QImage();
    return QImage(qpath(entry));
}

QImage thumb_image(const QString& source, int width) {
    const auto version = _version(source);
    if (!version) return QImage();
    const stdfs::path entry = _path_for(source, width, *version);
    const stdfs::path dir = entry.parent_path();
    std::error_code ec;
    // Entries are renamed into place whole, so they are read without the lock.
    if (usable(dir) && stdfs::is_regular_file(entry, ec)) return QImage(qpath(entry));
    QImageReader reader(source);
    const QSize size = reader.size();
    if (size.width() <= 0 || size.height() <= 0) return QImage();
    reader.setScaledSize(QSize(width, _thumb_height(size.width(), size.height(), width)));
    const QImage image = reader.read();
    if (image.isNull()) return QImage();
    try {
        const std::lock_guard<std::mutex> hold(state_lock());
        if (make_folder(dir) != Folder::Usable) return image;
        write_entry(image, entry);
        count_write_and_prune(dir);
    } catch (const std::exception&) {
        // A folder that cannot be made stores nothing; the thumbnail is still shown.
    }
    return image;
}

}  // namespace desktop::thumb_cache
