#include "desktop/episode_joins.h"

#include <map>
#include <set>

#include "app/base/fields.h"
#include "app/base/fs.h"
#include "app/base/value.h"
#include "app/media/video_jobs.h"
#include "desktop/video_signature.h"

namespace desktop::episode_joins {

namespace stdfs = std::filesystem;
using app::Json;
using app::fields::_get;

namespace {

stdfs::path manifest_of(const stdfs::path& project, const Json& config) {
    return project / app::video_jobs::episode_manifest_name(app::value::text_or_empty(_get(_get(config, "video"), "mode")));
}

}  // namespace

std::optional<Json> failed(const stdfs::path& project, const Json& config) {
    const stdfs::path path = manifest_of(project, config);
    std::error_code ec;
    if (!stdfs::exists(path, ec)) return ec ? std::nullopt : std::optional<Json>(Json::array());
    Json data;
    try {
        const std::string text = app::fs::read_utf8(path);
        // A finished series' manifest is read on opening: one without a
        // failure is not parsed at all.
        if (text.find("\"failed\"") == std::string::npos) return Json::array();
        data = app::json::parse(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (data.is_object()) data = _get(data, "episodes");
    std::map<std::int64_t, Json> last;
    if (data.is_array())
        for (const Json& record : data)
            if (record.is_object() && _get(record, "episode").is_number_integer())
                last[record["episode"].get<std::int64_t>()] = record;
    Json out = Json::array();
    for (const auto& [episode, record] : last)
        if (_get(record, "status") == Json("failed")) out.push_back(record);
    return out;
}

std::optional<Json> failed(const stdfs::path& project) {
    Json config;
    try {
        config = app::json::parse(app::fs::read_utf8(project / "config.json"));
    } catch (const std::exception&) {
        // No readable configuration: the mode is the default one.
    }
    return failed(project, config);
}

Stamp stamp(const stdfs::path& project) {
    Stamp out;
    for (const char* name : {"config.json", "07_final_episodes.json", "07_motion_previews.json"})
        out.push_back(file_version((project / name).string()));
    return out;
}

Json unexplained(const Json& failed, const Json& tasks) {
    Json out = Json::array();
    if (!failed.is_array() || failed.empty()) return out;
    std::set<std::int64_t> unmade;
    if (tasks.is_array())
        for (const Json& task : tasks)
            if (task.is_object() && _get(task, "status") != Json("completed"))
                if (const auto episode = app::value::to_int(_get(task, "episode"))) unmade.insert(*episode);
    for (const Json& record : failed)
        if (record.is_object() && !unmade.count(app::value::to_int(_get(record, "episode")).value_or(0)))
            out.push_back(record);
    return out;
}

std::set<std::int64_t> episodes_of(const Json& failed) {
    std::set<std::int64_t> out;
    if (failed.is_array())
        for (const Json& record : failed)
            if (record.is_object())
                if (const auto episode = app::value::to_int(_get(record, "episode"))) out.insert(*episode);
    return out;
}

}  // namespace desktop::episode_joins
