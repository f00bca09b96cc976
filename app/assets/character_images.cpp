/*
 * Keeps the portrait index, a JSON list of records, in step with the folder of portrait files.
 * Readers take no lock; both writers, edit_index and replace_character_record, hold the index's
 * file lock from the read to the write, so concurrent changes are not lost. Lookup trusts the
 * index first and falls back to file names, which is why the naming rules of portrait_stem matter
 * to reading as well as writing. An upload places its file first and records it afterwards.
 */
#include "app/assets/character_images.h"

#include <mutex>

#include "app/assets/asset_images.h"
#include "app/base/errors.h"
#include "app/base/fields.h"
#include "app/base/fs.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/project/storage.h"

namespace app::character_images {

using fields::_get;

namespace {

// Counted in UTF-8 bytes, not characters: 33 Chinese characters of three bytes each make 99 and
// pass, 34 make 102 and do not.
constexpr std::size_t MAX_STEM_BYTES = 100;

std::string as_text(const Json& v) { return value::text_or_empty(v); }

// Windows reserves these names whatever extension follows, so only the part before the first dot
// is compared: "con.v2" counts as CON. "COM1" matches, while "COM10" is five characters long and
// does not.
bool device_name(const std::string& stem) {
    const std::string upper = text::upper(stem.substr(0, stem.find('.')));
    for (const char* d : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (upper == d) return true;
    if (upper.size() == 4 && (upper.rfind("COM", 0) == 0 || upper.rfind("LPT", 0) == 0) && upper[3] >= '0' &&
        upper[3] <= '9')
        return true;
    return false;
}

// Path separators are not tested here, because portrait_stem has already replaced them.
bool plain_file_stem(const std::string& stem) {
    if (stem.empty() || stem.size() > MAX_STEM_BYTES || !text::valid_utf8(stem)) return false;
    // Windows drops a trailing dot or space from a file name, so such a stem would not name the
    // file that was asked for.
    if (stem.find("..") != std::string::npos || stem.front() == '.' || stem.back() == '.' || stem.back() == ' ')
        return false;
    for (unsigned char c : stem)
        if (c < 0x20 || c == 0x7F || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' ||
            c == '|')
            return false;
    return !device_name(stem);
}

// A record's id as the index's writers compare it: no id reads as the empty text.
std::string id_of(const Json& record) {
    const Json& id = _get(record, "id");
    return id.is_null() ? std::string() : value::text_form(id);
}

RecordMap keyed(const Json& records) {
    RecordMap out;
    for (const auto& r : records) store(out, r);
    return out;
}

}  // namespace

stdfs::path index_path(const stdfs::path& folder) { return folder / INDEX_FILE; }
stdfs::path image_folder(const stdfs::path& folder) { return folder / IMAGE_FOLDER; }

// Entries that are not objects are left out, so edit_index, which writes back what it read through
// here, does not keep them. replace_character_record reads the raw list for that reason.
Json load_character_records(const stdfs::path& folder) {
    const Json value = asset_images::_read_json(index_path(folder), Json::array());
    Json out = Json::array();
    if (!value.is_array()) return out;
    for (const auto& r : value)
        if (r.is_object()) out.push_back(r);
    return out;
}

// A completed record whose image is not usable is passed over, so a later record of the same id
// can still supply the portrait. When the index yields nothing, portrait_target may raise
// ValueError for an id that cannot name a file.
std::optional<stdfs::path> character_image_path(const stdfs::path& folder, const Json& asset_id) {
    const std::string id = value::text_form(asset_id);
    const stdfs::path images = image_folder(folder);
    for (const auto& r : load_character_records(folder)) {
        if (value::text_form(_get(r, "id")) != id || as_text(_get(r, "status")) != "completed") continue;
        if (auto p = asset_images::_usable_image(images, as_text(_get(r, "path")))) return p;
    }
    // A generated portrait is named by the id itself; older projects and
    // uploads by the id's file stem. Only exact names count: a name with
    // further dots may be another id's portrait.
    const stdfs::path generated_stem = portrait_target(folder, asset_id, "png").stem();
    if (auto p = asset_images::_image_by_stem(images, generated_stem.string(), false)) return p;
    return asset_images::_image_by_stem(images, asset_images::_file_id(asset_id), false);
}

std::string portrait_stem(const Json& asset_id) {
    std::string stem = value::text_or_empty(asset_id);
    for (auto& c : stem)
        if (c == '/' || c == '\\') c = '_';
    // For example "a/b" becomes "a_b" and is kept, while "../x" becomes ".._x", still contains
    // "..", and falls back to _file_id.
    return plain_file_stem(stem) ? stem : asset_images::_file_id(asset_id);
}

stdfs::path portrait_target(const stdfs::path& folder, const Json& asset_id, const std::string& suffix) {
    const stdfs::path images = image_folder(folder);
    const stdfs::path target = images / (portrait_stem(asset_id) + "." + suffix);
    // The joined path is tested, which covers the suffix too: a suffix of "x/png" would put a
    // directory in between and change the parent.
    if (target.parent_path() != images || target.filename().string().front() == '.')
        throw ValueError("角色编号无法作为文件名：" + value::text_form(asset_id));
    return target;
}

void store(RecordMap& records, const Json& record) {
    const std::string id = as_text(_get(record, "id"));
    for (auto& [key, r] : records)
        if (key == id) {
            r = record;
            return;
        }
    records.emplace_back(id, record);
}

// The pointer leads into the vector, so a later store that appends a record can invalidate it.
const Json* lookup(const RecordMap& records, const std::string& id) {
    for (const auto& [key, r] : records)
        if (key == id) return &r;
    return nullptr;
}

void edit_index(const stdfs::path& folder, const std::function<bool(RecordMap&)>& change) {
    const stdfs::path path = index_path(folder);
    // The lock must come before the load: a writer that slipped in between would have its change
    // overwritten.
    std::lock_guard guard(storage::file_lock(path));
    RecordMap records = keyed(load_character_records(folder));
    // A false result leaves the file untouched, even if the callback altered the records in
    // memory.
    if (!change(records)) return;
    Json out = Json::array();
    for (auto& [key, r] : records) out.push_back(std::move(r));
    asset_images::_set_aside_if_corrupt(path);
    storage::write_json(path, out);
}

Json replace_character_record(const stdfs::path& folder, const std::string& id,
                              const std::function<Json(const Json& earlier)>& make) {
    const stdfs::path path = index_path(folder);
    std::lock_guard guard(storage::file_lock(path));
    Json entries = asset_images::_read_json(path, Json::array());
    if (!entries.is_array()) entries = Json::array();
    Json kept = Json::array();
    Json earlier = Json::object();
    bool found = false;
    for (auto& entry : entries) {
        // Every entry with this id is dropped, and the first is kept for `make`. Entries A1, B, A2
        // with id A leave B, then the record made from A1.
        if (entry.is_object() && id_of(entry) == id) {
            if (!found) earlier = entry;
            found = true;
            continue;
        }
        kept.push_back(std::move(entry));
    }
    // Runs under the lock and before any write, so an exception from `make` leaves the index as it
    // was.
    Json record = make(earlier);
    kept.push_back(record);
    asset_images::_set_aside_if_corrupt(path);
    storage::write_json(path, kept);
    return record;
}

stdfs::path import_character_upload(const stdfs::path& folder, const Json& asset_id, const stdfs::path& source,
                                    const std::string& name, const std::string& prompt) {
    std::error_code ec;
    if (!stdfs::is_regular_file(source, ec)) throw FileError(source.string(), "图片不存在");
    const std::string ext = source.extension().string();
    const std::string lower = text::ascii_lower(ext);
    bool accepted = false;
    for (const auto& s : asset_images::IMAGE_SUFFIXES) accepted = accepted || s == lower;
    if (!accepted) throw ValueError("不支持的图片格式：" + ext);
    // All checks of the source come before the folder is created or the existing portrait is
    // touched.
    asset_images::_refuse_unusable_upload(source);
    const stdfs::path images = image_folder(folder);
    fs::make_dirs(images);
    const std::string id = value::text_form(asset_id);
    const stdfs::path target = images / (asset_images::_file_id(asset_id) + lower);
    const stdfs::path side = images / ("." + target.filename().string() + ".upload");
    fs::copy_into(source, side, target);
    // Recorded only after the copy has returned, so a failed copy leaves the index unchanged.
    replace_character_record(folder, id, [&](const Json& earlier) {
        // An explicit value wins, then the earlier record's, then the fallback: a second upload
        // without a name keeps the old name, and a first one is named by its id. Fields of the
        // earlier record not listed below are not carried over.
        const auto pick = [&](const std::string& given, const char* key, const std::string& fallback) {
            if (!given.empty()) return given;
            const std::string before = as_text(_get(earlier, key));
            return before.empty() ? fallback : before;
        };
        return Json{{"id", id},
                    {"name", pick(name, "name", id)},
                    {"status", "completed"},
                    {"path", target.string()},
                    {"prompt", pick(prompt, "prompt", "")},
                    {"source", "upload"},
                    {"source_name", source.filename().string()}};
    });
    return target;
}

}  // namespace app::character_images
