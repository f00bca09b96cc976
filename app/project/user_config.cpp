/*
 * Loads the configuration into a Loaded record and rewrites it by read-change-write. save, update
 * and set_values keep one order: resolve the path, lock that file, load it, judge the flags, then
 * write. load itself takes no lock, because its callers here already hold a std::mutex that one
 * thread cannot take twice.
 */
#include "app/project/user_config.h"

#include "app/base/errors.h"
#include "app/base/fs.h"
#include "app/base/text.h"
#include "app/project/runtime_paths.h"
#include "app/project/storage.h"

namespace app::user_config {

namespace {

stdfs::path target(const stdfs::path& path) { return path.empty() ? runtime_paths::CONFIG_PATH() : path; }

void keep_backup(const stdfs::path& file) {
    const stdfs::path bak = storage::unique_path(stdfs::path(file.string() + ".bak"));
    // A raw copy: the bytes are whatever was there, possibly not UTF-8.
    std::error_code ec;
    // copy_options::none makes an existing target an error, so an earlier backup is not
    // overwritten; the throw below then stops the caller before it replaces the original.
    stdfs::copy_file(file, bak, stdfs::copy_options::none, ec);
    if (ec) throw FileError(bak.string(), "无法备份无法解析的配置文件", ec.value());
}

}  // namespace

Loaded load(const stdfs::path& path) {
    Loaded out;
    const stdfs::path file = target(path);
    if (!fs::exists(file)) {
        out.exists = false;
        return out;
    }
    out.exists = true;
    std::string bytes;
    try {
        bytes = fs::read_bytes(file);
    } catch (const std::exception&) {
        out.readable = false;
        return out;
    }
    try {
        // Bad UTF-8, broken JSON and a non-object such as [1] end alike: parsed stays false while
        // exists and readable stay true.
        if (!text::valid_utf8(bytes)) return out;
        Json v = json::parse(bytes);
        if (v.is_object()) {
            out.data = std::move(v);
            out.parsed = true;
        }
    } catch (const std::exception&) {
    }
    return out;
}

void save(const Json& data, const stdfs::path& path) {
    const stdfs::path file = target(path);
    std::lock_guard guard(storage::file_lock(file));
    const Loaded current = load(file);
    if (current.exists && !current.readable)
        throw FileError(file.string(), "配置文件无法读取，未覆盖");
    if (current.exists && !current.parsed) keep_backup(file);
    storage::write_json(file, data);
}

bool update(const std::function<bool(Json&)>& change, const stdfs::path& path) {
    const stdfs::path file = target(path);
    std::lock_guard guard(storage::file_lock(file));
    Loaded current = load(file);
    if (current.exists && !current.readable) return false;
    Json data = current.data;
    // Runs with the file's lock held: a callback that calls save, update or set_values for the
    // same file would block itself.
    const bool changed = change(data);
    if (!changed && current.exists) return false;
    if (current.exists && !current.parsed) keep_backup(file);
    storage::write_json(file, data);
    return true;
}

bool assign_values(Json& object, const Json& values) {
    bool changed = false;
    for (const auto& [key, value] : values.items()) {
        const auto it = object.find(key);
        if (it != object.end() && *it == value) continue;
        object[key] = value;
        changed = true;
    }
    return changed;
}

SetOutcome set_values(const Json& values, bool create, const stdfs::path& path) {
    const stdfs::path file = target(path);
    std::lock_guard guard(storage::file_lock(file));
    Loaded current = load(file);
    if (!current.exists && !create) return SetOutcome::missing;
    // Covers an unreadable file too, since load leaves parsed false there.
    if (current.exists && !current.parsed) return SetOutcome::not_object;
    // assign_values stands first so that the values also reach the empty object of a missing file.
    if (!assign_values(current.data, values) && current.exists) return SetOutcome::unchanged;
    storage::write_json(file, current.data);
    return SetOutcome::written;
}

}  // namespace app::user_config
