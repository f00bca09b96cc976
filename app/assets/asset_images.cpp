/*
 * Keeps a JSON list of still records, matched by kind and id, in step with the image files in the
 * folder beside it. File stems come from kind and id alone, so a still can be found by name even
 * when its record is of no use. build_records rebuilds the list from the library, generate and
 * import_upload put a file in place and then update its one record, and reference_images picks
 * stills for the storyboards from records and folder. The public writers take the storage lock of
 * the index path; write_records and update_unlocked expect it to be held already. Image files are
 * made outside that lock.
 */
#include "app/assets/asset_images.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>

#include "app/assets/asset_validation.h"
#include "app/assets/pilot_scope.h"
#include "app/assets/prop_typesetting.h"
#include "app/assets/reference_sheets.h"
#include "app/base/errors.h"
#include "app/base/fields.h"
#include "app/base/fs.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/base/digest.h"
#include "app/media/media_core.h"
#include "app/project/project_paths.h"
#include "app/project/storage.h"

namespace app::asset_images {

using fields::_get;

namespace {

// An id that needs no change may fill 100 bytes. One that needs a hash is cut to 80 first, so its
// stem is at most 80 + 1 + 8 = 89 bytes.
constexpr std::size_t MAX_STEM_BYTES = 100;
constexpr std::size_t CUT_STEM_BYTES = 80;

std::string as_text(const Json& v) { return value::text_or_empty(v); }

// The ranges are spelled out so that the answer does not depend on the locale. Bytes of multi-byte
// UTF-8 characters lie outside all of them and are never accepted.
bool id_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string lower_suffix(const stdfs::path& p) { return text::ascii_lower(p.extension().string()); }

bool image_suffix_ok(const stdfs::path& p) {
    const std::string ext = lower_suffix(p);
    return std::find(IMAGE_SUFFIXES.begin(), IMAGE_SUFFIXES.end(), ext) != IMAGE_SUFFIXES.end();
}

// Anything but a list counts as an empty list. Items dropped here are also gone from the file
// after the next update, because update_unlocked writes back the filtered list.
Json object_records(const Json& value) {
    Json out = Json::array();
    if (!value.is_array()) return out;
    for (const auto& item : value)
        if (item.is_object()) out.push_back(item);
    return out;
}

// The contains tests must come first: operator[] on a const object is not defined for a missing
// key.
bool same_identity(const Json& record, const std::string& kind, const std::string& id) {
    return record.contains("kind") && record.contains("id") && value::text_form(record["kind"]) == kind &&
           value::text_form(record["id"]) == id;
}

// The caller holds the index lock. Setting aside comes before the write, because the write would
// otherwise replace damaged content that someone may still want to recover; if it throws, nothing
// is written.
void write_records(const stdfs::path& folder, const Json& records) {
    const stdfs::path path = index_path(folder);
    _set_aside_if_corrupt(path);
    storage::write_json(path, records);
}

Json update_unlocked(const stdfs::path& folder, const std::string& kind, const std::string& id, const Json& fields) {
    Json records = load_records(folder);
    // Points into `records`, so the list must not grow while it is in use. The only push_back runs
    // when nothing was found, and the pointer is taken after it.
    Json* record = nullptr;
    for (auto& r : records)
        if (same_identity(r, kind, id)) {
            record = &r;
            break;
        }
    if (!record) {
        records.push_back(Json{{"kind", kind}, {"id", id}});
        record = &records.back();
    }
    // Merges rather than replaces: keys absent from `fields` keep their stored values. Only the
    // first matching record changes, even if the list holds duplicates.
    if (fields.is_object())
        for (const auto& [key, v] : fields.items()) (*record)[key] = v;
    const Json result = *record;
    write_records(folder, records);
    return result;
}

}  // namespace

std::optional<stdfs::path> _image_by_stem(const stdfs::path& dir, const std::string& stem, bool dotted) {
    std::error_code ec;
    if (!stdfs::is_directory(dir, ec)) return std::nullopt;
    // For the stem "props_a", "props_a.png" is exact and "props_a.v2.png" is longer.
    std::vector<std::string> exact, longer;
    for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!text::starts_with(name, stem + ".")) continue;
        const std::string rest = name.substr(stem.size() + 1);
        (rest.find('.') == std::string::npos ? exact : longer).push_back(name);
    }
    // Directory order is unspecified, so sorting makes the choice repeatable. With several
    // suffixes present, ".jpeg" comes before ".jpg", ".png" and ".webp", which is not the order of
    // IMAGE_SUFFIXES.
    std::sort(exact.begin(), exact.end());
    std::sort(longer.begin(), longer.end());
    // Appended after both sorts so that exact names keep precedence: "props_a.png" is tried before
    // "props_a.1.png", although plain sorting would reverse them.
    if (dotted) exact.insert(exact.end(), longer.begin(), longer.end());
    for (const auto& name : exact) {
        const stdfs::path p = dir / name;
        // A link by that name may point anywhere; only a file inside the folder counts.
        if (image_suffix_ok(p) && _finished_file(p) && fs::file_inside(dir, p)) return p;
    }
    return std::nullopt;
}

const std::map<std::string, std::string>& KIND_LABELS() {
    static const std::map<std::string, std::string> labels = {{"locations", "场景"}, {"props", "道具"}};
    return labels;
}

stdfs::path index_path(const stdfs::path& folder) { return folder / INDEX_FILE; }
stdfs::path image_folder(const stdfs::path& folder) { return folder / IMAGE_FOLDER; }

std::string record_key(const Json& kind, const Json& asset_id) {
    return value::text_form(kind) + ":" + value::text_form(asset_id);
}

// Splits at the first colon, so an id may contain colons but a kind may not: "props:a:b" gives
// "props" and "a:b". Text without a colon is returned whole as the kind, with an empty id.
std::pair<std::string, std::string> split_key(const Json& key) {
    const std::string s = as_text(key);
    const auto colon = s.find(':');
    if (colon == std::string::npos) return {s, ""};
    return {s.substr(0, colon), s.substr(colon + 1)};
}

std::string _safe_id(const Json& value) {
    const std::string raw = value::is_empty(value) ? std::string("asset") : value::text_form(value);
    std::string out;
    // A run of rejected bytes becomes a single "_", so "a b//c" gives "a_b_c". Underscores already
    // in the id are accepted characters and are not merged: "a_ b" gives "a__b".
    bool in_run = false;
    for (char c : raw) {
        if (id_char(c)) {
            out.push_back(c);
            in_run = false;
        } else if (!in_run) {
            out.push_back('_');
            in_run = true;
        }
    }
    // Outer underscores go, whether they were in the id or put in above: "(x)" and "_x" both give
    // "x". An id with no accepted character at all, such as one wholly in Chinese, has nothing
    // left and becomes "asset".
    const auto first = out.find_first_not_of('_');
    if (first == std::string::npos) return "asset";
    out = out.substr(first, out.find_last_not_of('_') - first + 1);
    return out;
}

std::string _short_hash(const std::string& text) { return digest::sha256_hex(text).substr(0, 8); }

std::string _file_id(const Json& value) {
    const std::string raw = value::is_empty(value) ? std::string() : value::text_form(value);
    std::string safe = _safe_id(value);
    // "lamp_1" passes unchanged, while "lamp 1" becomes "lamp_1_" plus its hash, so the two get
    // different files. An empty id also takes the hash, since its raw text differs from "asset".
    if (safe == raw && safe.size() <= MAX_STEM_BYTES) return safe;
    // Cutting by bytes cannot split a character, as only ASCII is left. The hash covers the whole
    // raw id, so long ids that share their first 80 characters still get different stems.
    if (safe.size() > CUT_STEM_BYTES) safe = safe.substr(0, CUT_STEM_BYTES);
    return safe + "_" + _short_hash(raw);
}

std::string image_suffix(const std::string& provider) {
    return provider == "apiz" || provider == "comfyui_local" || provider == "krea2_local" ? "png" : "jpg";
}

// The suffix follows the provider, so one asset has a ".png" target under "comfyui_local" and a
// ".jpg" target under "ark". After a change of provider, generate therefore does not count the
// earlier file as finished.
stdfs::path target_path(const stdfs::path& folder, const Json& kind, const Json& asset_id,
                        const std::string& provider) {
    return image_folder(folder) / (_safe_id(kind) + "_" + _file_id(asset_id) + "." + image_suffix(provider));
}

// A missing file and a damaged one give the same result, which is why _set_aside_if_corrupt tests
// for existence itself.
Json _read_json(const stdfs::path& path, const Json& default_value) {
    try {
        return json::parse(fs::read_utf8(path));
    } catch (const std::exception&) {
        return default_value;
    }
}

bool _finished_file(const stdfs::path& path) {
    std::error_code ec;
    // The last test is needed because file_size returns the largest possible value on failure,
    // which would pass as greater than zero.
    return stdfs::is_regular_file(path, ec) && stdfs::file_size(path, ec) > 0 && !ec;
}

std::optional<stdfs::path> _usable_image(const stdfs::path& images, const std::string& recorded) {
    if (recorded.empty()) return std::nullopt;
    // The index may still name the project folder's earlier place.
    const stdfs::path p(project_paths::current_path(images.parent_path(), recorded));
    if (!image_suffix_ok(p) || !_finished_file(p)) return std::nullopt;
    return fs::file_inside(images, p);
}

void _set_aside_if_corrupt(const stdfs::path& index) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link at the index path counts as
    // existing and is moved aside like a damaged file. A directory is left where it is.
    if (!stdfs::exists(stdfs::symlink_status(index, ec)) || stdfs::is_directory(index, ec)) return;
    // The default is an object so that a failed read cannot pass the list test below. Valid JSON
    // of another type than a list is set aside in the same way.
    const Json sentinel = Json::object();
    const Json content = _read_json(index, sentinel);
    if (content.is_array()) return;
    const stdfs::path aside = storage::unique_path(
        index.parent_path() / (index.stem().string() + ".corrupt-" + fs::timestamp_compact() + index.extension().string()));
    stdfs::rename(index, aside, ec);
    // Throwing here stops write_records before its write, so the damaged index stays in place.
    if (ec) throw FileError(index.string(), "索引文件已损坏且无法移开，未覆盖写入", ec.value());
}

std::string redact_error(const std::string& message, const models::ImageConfig* config) {
    // The key is registered before redact runs, so that this very message is already covered.
    if (config) media::remember_secret(config->api_key);
    return media::redact(message);
}

// Takes no lock, and a missing or damaged index reads as an empty list. Code that changes the
// result and writes it back must hold the index lock around both steps.
Json load_records(const stdfs::path& folder) { return object_records(_read_json(index_path(folder), Json::array())); }

void save_records(const stdfs::path& folder, const Json& records) {
    std::lock_guard guard(storage::file_lock(index_path(folder)));
    // A value that is no list is saved as an empty list, which clears the index.
    write_records(folder, records.is_array() ? records : Json::array());
}

// Returns a copy of the first match, the same record that update_record would change.
std::optional<Json> find_record(const stdfs::path& folder, const Json& kind, const Json& asset_id) {
    const std::string k = value::text_form(kind), id = value::text_form(asset_id);
    for (const auto& r : load_records(folder))
        if (same_identity(r, k, id)) return r;
    return std::nullopt;
}

Json update_record(const stdfs::path& folder, const Json& kind, const Json& asset_id, const Json& fields) {
    std::lock_guard guard(storage::file_lock(index_path(folder)));
    return update_unlocked(folder, value::text_form(kind), value::text_form(asset_id), fields);
}

// The source is checked before any folder is made, and the file is copied before the record is
// updated, so a failed check or copy leaves the index as it was.
Json import_upload(const stdfs::path& folder, const Json& kind, const Json& asset_id, const stdfs::path& source,
                   const std::string& provider) {
    std::error_code ec;
    if (!stdfs::is_regular_file(source, ec)) throw FileError(source.string(), "图片不存在");
    if (!image_suffix_ok(source)) throw ValueError("不支持的图片格式：" + source.extension().string());
    _refuse_unusable_upload(source);
    const stdfs::path images = image_folder(folder);
    fs::make_dirs(images);
    // The suffix comes from the source, not from a provider: "Photo.JPG" for the prop "lamp"
    // becomes "props_lamp.jpg".
    const stdfs::path target = images / (_safe_id(kind) + "_" + _file_id(asset_id) + lower_suffix(source));
    // The leading dot and the ".upload" ending keep a leftover side file out of _image_by_stem,
    // which needs the stem at the start of the name and an image suffix at its end.
    const stdfs::path side = images / ("." + target.filename().string() + ".upload");
    fs::copy_into(source, side, target);
    // The source "upload" lets reuses_finished_file accept this picture even for a record with a
    // text layout. Fields not listed, such as the prompt, stay as stored.
    return update_record(folder, kind, asset_id,
                         Json{{"status", "completed"},
                              {"path", target.string()},
                              {"error", ""},
                              {"source", "upload"},
                              {"source_name", source.filename().string()}});
}

namespace {

// Works in two passes: it collects the assets with their prompts, then merges them with the stored
// records inside `under_lock`. The caller decides through that function whether the merge holds
// the lock. The items point into `assets`, which must stay unchanged until the end.
Json records_for(const stdfs::path& folder, const Json& assets, const std::string& style_name,
                 const std::function<void(const std::function<void()>&)>& under_lock, bool write) {
    // The prompts are built before the lock: a resource error leaves the index as it was.
    struct Item {
        std::string kind, id;
        const Json* item;
        std::string prompt;
    };
    std::vector<Item> items;
    for (const std::string kind : {"locations", "props"}) {
        const Json& list = _get(assets, kind.c_str());
        if (!list.is_array()) continue;
        std::size_t position = 0;
        for (const auto& item : list) {
            // Counted before the object test, so skipped entries still use up a position: in a
            // list of a number and then an object, the object has position 2.
            ++position;
            if (!item.is_object()) continue;
            items.push_back({kind, pilot_scope::position_id(kind, item, position), &item,
                             reference_sheets::prompt_for(kind, item, style_name)});
        }
    }
    const stdfs::path images = image_folder(folder);
    // Filled from the library alone, so records of assets that have left it disappear from the
    // index, while their image files stay on disk.
    Json records = Json::array();
    under_lock([&] {
    std::map<std::pair<std::string, std::string>, Json> old;
    // If the index holds duplicates, the last one supplies the old values.
    for (const auto& r : load_records(folder))
        old[{value::text_form(_get(r, "kind")), value::text_form(_get(r, "id"))}] = r;
    for (const auto& it : items) {
        const auto found = old.find({it.kind, it.id});
        const Json previous = found == old.end() ? Json::object() : found->second;
        const auto usable = _usable_image(images, as_text(_get(previous, "path")));
        // Both conditions are needed. A record marked completed whose file has been deleted goes
        // back to "pending" with an empty path, and a usable file does not make an unfinished
        // record completed.
        const bool finished = _get(previous, "status") == "completed" && usable.has_value();
        const std::string old_path = usable ? usable->string() : "";
        const Json& name = _get(*it.item, "name");
        const auto label = KIND_LABELS().find(it.kind);
        // The error text is carried over only while the still is pending, so a failure message
        // survives a rebuild and disappears once the still is finished. A finished path is stored
        // as _usable_image returned it, which brings it up to date after the project folder has
        // moved.
        records.push_back(Json{{"kind", it.kind},
                               {"id", it.id},
                               {"name", value::truthy(name) ? value::text_form(name) : it.id},
                               {"label", label == KIND_LABELS().end() ? it.kind : label->second},
                               {"prompt", it.prompt},
                               {"visible_text", _get(*it.item, "visible_text")},
                               {"status", finished ? "completed" : "pending"},
                               {"path", finished ? old_path : ""},
                               {"error", finished ? "" : as_text(_get(previous, "error"))},
                               {"source", as_text(_get(previous, "source"))},
                               {"source_name", as_text(_get(previous, "source_name"))}});
    }
    if (write) {
        fs::make_dirs(folder);
        write_records(folder, records);
    }
    });
    return records;
}

}  // namespace

Json build_records(const stdfs::path& folder, const Json& assets, const std::string& /*provider*/,
                   const std::string& style_name) {
    return records_for(
        folder, assets, style_name,
        [&folder](const std::function<void()>& work) {
            std::lock_guard guard(storage::file_lock(index_path(folder)));
            work();
        },
        true);
}

// Takes no lock, makes no folder and sets nothing aside; a damaged index just reads as empty.
Json planned_records(const stdfs::path& folder, const Json& assets, const std::string& style_name) {
    return records_for(folder, assets, style_name, [](const std::function<void()>& work) { work(); }, false);
}

// Looks at the provider's target file, not at the path in the record. When the record has a text
// layout, a file whose source is "generated" does not count and the still is made again.
bool reuses_finished_file(const stdfs::path& folder, const std::string& provider, const Json& record) {
    const std::string layout = prop_typesetting::text_layout(record);
    const std::string source = as_text(_get(record, "source"));
    return _finished_file(target_path(folder, _get(record, "kind"), _get(record, "id"), provider)) &&
           (layout.empty() || source == "typeset" || source == "upload");
}

Json generate(const stdfs::path& folder, const models::ImageConfig& image_config, const Json& record, bool force,
              const std::string& prompt_addition) {
    fs::make_dirs(image_folder(folder));
    const std::string provider = image_config.provider.empty() ? "ark" : image_config.provider;
    const Json& kind = _get(record, "kind");
    const Json& id = _get(record, "id");
    const stdfs::path target = target_path(folder, kind, id, provider);
    // An addition that is more than blanks turns typesetting off, so even a record with a text
    // layout then goes to the image service.
    const std::string layout =
        text::strip(prompt_addition).empty() ? prop_typesetting::text_layout(record) : std::string();
    // Without `force`, a finished target also stands when there is an addition, so the addition
    // has an effect only if the file is missing or `force` is set. The reused record keeps its
    // stored prompt and source.
    if (!force && (text::strip(prompt_addition).empty() ? reuses_finished_file(folder, provider, record)
                                                        : _finished_file(target)))
        return update_record(folder, kind, id, Json{{"status", "completed"}, {"path", target.string()}, {"error", ""}});
    const std::string prompt = as_text(_get(record, "prompt"));
    if (!layout.empty())
        prop_typesetting::render(record, target);
    else
        _generate_into(image_config, reference_sheets::append_prompt_text(prompt, prompt_addition), target);
    // Reached only when the still was made; an exception above leaves the record untouched. The
    // prompt is stored without the addition, so one-time wording does not carry into the next run.
    return update_record(folder, kind, id,
                         Json{{"status", "completed"},
                              {"path", target.string()},
                              {"prompt", prompt},
                              {"error", ""},
                              {"source", layout.empty() ? "generated" : "typeset"},
                              {"source_name", ""}});
}

std::vector<ReferenceImage> reference_images(const stdfs::path& folder, const Json& assets, const Json& storyboards,
                                             long long limit) {
    return reference_images(folder, assets, storyboards, limit, load_records(folder));
}

std::vector<ReferenceImage> reference_images(const stdfs::path& folder, const Json& assets, const Json& storyboards,
                                             long long limit, const Json& records) {
    std::vector<ReferenceImage> result;
    if (value::is_empty(storyboards)) return result;
    std::map<std::string, std::set<std::string>> used;
    for (const auto& [kind, item] : asset_validation::used_visual_assets(storyboards, assets, 1000000)) {
        const std::string id = asset_validation::asset_key_id(*item);
        // Without a real id there is neither a record nor a file name to look up.
        if (id.empty() || id == asset_validation::MISSING_ID) continue;
        used[kind].insert(id);
    }
    if (used.empty()) return result;
    std::vector<std::pair<std::string, std::string>> order;
    std::map<std::pair<std::string, std::string>, Json> indexed;
    for (const auto& r : records) {
        if (!r.is_object()) continue;
        const std::pair<std::string, std::string> key{value::text_form(_get(r, "kind")),
                                                      value::text_form(_get(r, "id"))};
        // The order comes from the first appearance of a key and the content from the last: for
        // records A, B and a second A, the order is A, B and the second A is used.
        if (!indexed.count(key)) order.push_back(key);
        indexed[key] = r;
    }
    const stdfs::path images = image_folder(folder);
    for (const std::string kind : {"locations", "props"}) {
        std::vector<std::string> ids;
        std::set<std::string> remaining = used[kind];
        // erase returns 1 only for an id that is used and not yet taken, so it tests and removes
        // in one step. What is left in `remaining` are used ids without a record, which follow in
        // sorted order.
        for (const auto& key : order)
            if (key.first == kind && remaining.erase(key.second)) ids.push_back(key.second);
        ids.insert(ids.end(), remaining.begin(), remaining.end());  // std::set: code-point order
        for (const auto& id : ids) {
            std::optional<stdfs::path> still;
            const auto found = indexed.find({kind, id});
            // A record marked ANEW skips the file checks, and having a path it also skips the
            // folder search below.
            if (found != indexed.end() && _get(found->second, "status") == "completed")
                still = _get(found->second, ANEW) == Json(true)
                            ? std::optional<stdfs::path>(as_text(_get(found->second, "path")))
                            : _usable_image(images, as_text(_get(found->second, "path")));
            // Covers assets whose record is missing, unfinished or points to a lost file. The
            // suffix is left open, so "props_lamp.png" is found even if the present provider would
            // write ".jpg".
            if (!still) still = _image_by_stem(images, _safe_id(Json(kind)) + "_" + _file_id(Json(id)), true);
            if (!still) continue;
            result.push_back({{kind, id}, still->string()});
            // The limit counts stills found, not assets tried, so an asset without a still takes
            // no place. As locations go first, they can use up the whole limit.
            if (static_cast<long long>(result.size()) >= limit) return result;
        }
    }
    return result;
}

}  // namespace app::asset_images
