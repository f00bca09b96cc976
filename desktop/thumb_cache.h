#pragma once
// Downscaled thumbnails kept on disk in the temporary folder, so each picture
// is decoded once per version and width, also across restarts.
//
// Every function here may run on any thread (the window makes thumbnails on a
// worker); the folder checks, the entry count and the writes hold one lock,
// decoding does not.
//
// The folder sits in the shared temporary folder, so it is created owner-only
// and used only while it is a real folder (not a link) owned by this user;
// otherwise thumbnails are still made, but nothing is read from or written to
// it. Entries are written through a side file and a rename, so a second copy
// of the program never loads a half-written entry.
#include <QImage>
#include <QString>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace desktop::thumb_cache {

inline constexpr int MAX_ENTRIES = 900;
// <system temporary folder>/short_zezed_thumb_cache, fixed at first use.
std::filesystem::path CACHE_DIR();

// The thumbnail at exactly `width` pixels wide, made and stored on a miss; a
// null image when the source cannot be read or decoded.
QImage thumb_image(const QString& source, int width);
// Only a stored thumbnail of the file's current version; never opens the
// source, never writes.
QImage cached_image(const QString& source, int width);

// (modification time in nanoseconds, size in bytes), links followed.
std::optional<std::pair<std::int64_t, std::int64_t>> _version(const QString& source);
// First 24 lowercase hex characters of SHA-1("<resolved path>|<width>|<mtime ns>|<size>").
std::string _key(const QString& source, int width, std::int64_t mtime_ns, std::int64_t size);
std::filesystem::path _path_for(const QString& source, int width, const std::pair<std::int64_t, std::int64_t>& version);
// Trims the folder to MAX_ENTRIES ".png" files, oldest written first.
void _prune();
// Thumbnail height for a source of `source_size` scaled to `width` (half to even, at least 1).
int _thumb_height(int source_width, int source_height, int width);

// Points the cache at another folder for the life of the object (tests and
// benchmarks, so they neither see nor prune the user's thumbnails).
class ScopedCacheDir {
public:
    explicit ScopedCacheDir(std::filesystem::path dir);
    ~ScopedCacheDir();
    ScopedCacheDir(const ScopedCacheDir&) = delete;
    ScopedCacheDir& operator=(const ScopedCacheDir&) = delete;

private:
    std::filesystem::path previous_;
};

}  // namespace desktop::thumb_cache
