#include "app/media/episode_record.h"

#include <algorithm>
#include <cstdio>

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

Json read_manifest(const stdfs::path& manifest) {
    Json loaded = storage::read_json(manifest, Json::array());
    if (value::is_empty(loaded)) loaded = Json::array();
    if (loaded.is_object()) {
        loaded = _get(loaded, "episodes");
        if (value::is_empty(loaded)) loaded = Json::array();
    }
    Json kept = Json::array();
    if (loaded.is_array())
        for (const auto& entry : loaded)
            if (entry.is_object() && _get(entry, "episode").is_number_integer()) kept.push_back(entry);
    return kept;
}

stdfs::path episode_file(const stdfs::path& manifest, long long episode) {
    char name[48];
    std::snprintf(name, sizeof name, "episode_%03lld.mp4", episode);
    return manifest.parent_path() / manifest.stem() / name;
}

void sort_for_join(std::vector<Json>& records) {
    std::stable_sort(records.begin(), records.end(), [](const Json& a, const Json& b) {
        const long long ia = whole(_get(a, "clip_index")), ib = whole(_get(b, "clip_index"));
        if (ia != ib) return ia < ib;
        return value::text_form(_get(a, "clip_id")) < value::text_form(_get(b, "clip_id"));
    });
}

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
    if (!media::same_file_version(video, target)) {
        // A file at that name other than the one its join checked was not made by it.
        if (video.is_array()) return Standing::stale;
        return Standing::probe;
    }
    return _get(record, "join").is_string() ? Standing::stands : Standing::probe;
}

bool join_stands(Json& record, const std::vector<stdfs::path>& clips, const Json& signature, const stdfs::path& target) {
    const Standing first = standing(record, signature, target);
    if (first != Standing::probe) return first == Standing::stands;
    const bool checked = media::same_file_version(_get(record, "video"), target);
    if (!checked && !media::video_decodes(target)) return false;
    if (!_get(record, "join").is_string()) {
        // Before re-encoding was chosen by the clips' forms, clips that differ
        // were copied into a garbled episode.
        if (!media::clips_join_by_copy(clips)) return false;
        record["join"] = "copy";  // its clips are not probed again
    }
    if (!checked) record["video"] = media::file_signature(target.string());
    return true;
}

}  // namespace app::episode_record
