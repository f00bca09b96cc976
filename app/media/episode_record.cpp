/*
 * Reads the manifest of joined episodes and judges whether an episode's file still matches its
 * clips. Clip records are sorted into join order, turned into paths and then into a signature,
 * which is compared with the `inputs` stamped on the episode's record. Stamps alone give a first
 * verdict; only join_stands goes on to decode video and probe streams, and it adds missing stamps
 * in memory, so its caller has to save them. clips_standing runs the cheap part in one call and
 * hands back what join_stands needs.
 */
#include "app/media/episode_record.h"

#include <algorithm>
#include <cstdio>

#include "app/base/errors.h"
#include "app/base/fields.h"
#include "app/base/value.h"
#include "app/media/ffmpeg_work.h"
#include "app/project/storage.h"

namespace app::episode_record {

using fields::_get;

namespace {

long long whole(const Json& v) {
    if (value::is_empty(v)) return 0;
    return value::saturating_int(value::to_float_or_throw(v));
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : value::text_or_empty(v); }

}  // namespace

namespace {

// The list a manifest's content stands for: itself, an object's "episodes", or none.
const Json* manifest_list(const Json& loaded) {
    // Static because a pointer is returned: it aims either here or into `loaded`, which must
    // outlive it. A null pointer means the content is no list.
    static const Json empty = Json::array();
    if (value::is_empty(loaded)) return &empty;
    if (loaded.is_array()) return &loaded;
    if (!loaded.is_object()) return nullptr;
    const Json& episodes = _get(loaded, "episodes");
    // An `episodes` key with an empty value counts as an empty list; an object lacking the key is
    // a fault.
    if (value::is_empty(episodes)) return loaded.contains("episodes") ? &empty : nullptr;
    return episodes.is_array() ? &episodes : nullptr;
}

}  // namespace

std::optional<std::string> manifest_fault(const Json& loaded, const std::string& name) {
    const Json* list = manifest_list(loaded);
    if (!list) return name + " 不是成片记录的列表";
    for (std::size_t i = 0; i < list->size(); ++i) {
        const Json& entry = (*list)[i];
        const std::string at = name + " 第 " + std::to_string(i + 1) + " 条记录";
        if (!entry.is_object()) return at + "不是记录";
        if (!_get(entry, "episode").is_number_integer()) return at + "的 episode 不是整数";
        if (entry.contains("status") && !entry["status"].is_string()) return at + "的 status 不是文本";
    }
    return std::nullopt;
}

Json read_manifest(const stdfs::path& manifest) {
    return manifest_records(storage::read_json(manifest, Json::array()), manifest.filename().string());
}

// Laxer than manifest_fault: entries without an integer episode are dropped silently, and `status`
// is not looked at.
Json manifest_records(const Json& loaded, const std::string& name) {
    const Json* list = manifest_list(loaded);
    if (!list) throw ValueError(*manifest_fault(loaded, name));
    Json kept = Json::array();
    for (const auto& entry : *list)
        if (entry.is_object() && _get(entry, "episode").is_number_integer()) kept.push_back(entry);
    return kept;
}

stdfs::path episode_file(const stdfs::path& manifest, long long episode) {
    char name[48];
    // Three digits are a minimum: 7 gives episode_007.mp4 and 1234 gives episode_1234.mp4.
    std::snprintf(name, sizeof name, "episode_%03lld.mp4", episode);
    return manifest.parent_path() / manifest.stem() / name;
}

void sort_for_join(std::vector<Json>& records) {
    std::stable_sort(records.begin(), records.end(), [](const Json& a, const Json& b) {
        const long long ia = whole(_get(a, "clip_index")), ib = whole(_get(b, "clip_index"));
        if (ia != ib) return ia < ib;
        // Ids compare as text, so at equal indexes "c10" comes before "c9".
        return value::text_form(_get(a, "clip_id")) < value::text_form(_get(b, "clip_id"));
    });
}

// One unfinished clip withholds the whole episode; no records at all give an empty list, not
// nothing.
std::optional<std::vector<stdfs::path>> join_clips(std::vector<Json> records) {
    sort_for_join(records);
    std::vector<stdfs::path> clips;
    for (const auto& rec : records) {
        const std::string path = text_of(_get(rec, "path"));
        if (_get(rec, "status") != Json("completed") || path.empty()) return std::nullopt;
        clips.emplace_back(path);
    }
    return clips;
}

// Holds path, size and modification time per clip, so reordering, moving or rewriting a clip
// changes it.
Json join_signature(const std::vector<stdfs::path>& clips) {
    Json signature = Json::array();
    for (const auto& c : clips) signature.push_back(media::file_signature(c.string()));
    return signature;
}

Standing standing(const Json& record, const Json& signature, const stdfs::path& target) {
    std::error_code ec;
    if (!record.is_object() || _get(record, "status") != Json("completed") || _get(record, "inputs") != signature ||
        !stdfs::is_regular_file(target, ec))
        return Standing::stale;
    const auto size = stdfs::file_size(target, ec);
    if (ec || size == 0) return Standing::stale;
    const Json& video = _get(record, "video");
    // Compares size and modification time only, not the path held in the stamp.
    if (!media::same_file_version(video, target)) {
        // A file at that name other than the one its join checked was not made by it.
        if (video.is_array()) return Standing::stale;
        return Standing::probe;
    }
    // The file is the stamped one, but without a recorded join method its clips' forms are still
    // in question.
    return _get(record, "join").is_string() ? Standing::stands : Standing::probe;
}

bool join_stands(Json& record, const std::vector<stdfs::path>& clips, const Json& signature, const stdfs::path& target) {
    const Standing first = standing(record, signature, target);
    if (first != Standing::probe) return first == Standing::stands;
    // A probe comes from a missing file stamp or a missing join method; a matching stamp spares
    // the costly decode.
    const bool checked = media::same_file_version(_get(record, "video"), target);
    if (!checked && !media::video_decodes(target)) return false;
    if (!_get(record, "join").is_string()) {
        // Before re-encoding was chosen by the clips' forms, clips that differ
        // were copied into a garbled episode.
        if (!media::clips_join_by_copy(clips)) return false;
        record["join"] = "copy";  // its clips are not probed again
    }
    // Stamps are written only once no check can fail any more, so a false answer leaves the record
    // unchanged.
    if (!checked) record["video"] = media::file_signature(target.string());
    return true;
}

Standing clips_standing(const Json& record, std::vector<Json> clips, const stdfs::path& target, Judged* joined) {
    std::optional<std::vector<stdfs::path>> files;
    try {
        files = join_clips(std::move(clips));
    } catch (const std::exception&) {
        return Standing::stale;  // a clip index that is no number: no join orders them
    }
    if (!files) return Standing::stale;
    Json signature;
    try {
        signature = join_signature(*files);
    } catch (const std::exception&) {
        return Standing::stale;  // a clip file gone: the episode cannot be kept
    }
    // Judged before the move below empties the signature. `joined` is filled even when this
    // verdict is stale, but the early returns above leave it untouched.
    const Standing out = standing(record, signature, target);
    if (joined) *joined = Judged{std::move(*files), std::move(signature)};
    return out;
}

}  // namespace app::episode_record
