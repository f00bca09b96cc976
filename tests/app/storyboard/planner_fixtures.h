#pragma once
// Small builders for scripts, shots and clips in the shapes the compiled
// storyboard carries, so each planner test states only what it varies.
#include <string>
#include <vector>

#include "app/base/json.h"
#include "app/storyboard/clip_planner.h"

namespace planner_fixtures {

using app::Json;

// n spoken characters with no conflict marker among them.
inline std::string words(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "天";
    return out;
}

inline Json say(const std::string& speaker, const std::string& text, const std::string& delivery = "") {
    Json line = {{"speaker", speaker}, {"line", text}};
    if (!delivery.empty()) line["delivery"] = delivery;
    return line;
}

inline Json scene(const std::string& id, std::vector<Json> lines) {
    Json s = Json::object();
    if (!id.empty()) s["scene_id"] = id;
    s["dialogue"] = Json(std::move(lines));
    return s;
}

inline Json script(std::vector<Json> scenes) { return Json{{"scenes", Json(std::move(scenes))}}; }

// A clip entry staged from the ledger row with 1-based number `row`.
inline Json staged(const Json& ledger, int row, const Json& shot_no = nullptr) {
    Json entry = ledger.at(static_cast<std::size_t>(row - 1));
    if (!shot_no.is_null()) entry["shot_no"] = shot_no;
    return entry;
}

inline Json shot(int no, const std::string& scene_id, std::vector<std::string> cast, const Json& seconds,
                 const std::string& action = "") {
    Json s = Json::object();
    s["shot_no"] = no;
    s["scene_id"] = scene_id;
    s["characters"] = Json(std::move(cast));
    if (!seconds.is_null()) s["duration_seconds"] = seconds;
    s["action"] = action;
    return s;
}

inline Json clip(std::vector<Json> shots, std::vector<Json> dialogue, std::vector<std::string> cast = {},
                 const Json& seconds = 15) {
    Json c = Json::object();
    c["clip_id"] = "E01_C01";
    c["characters"] = Json(std::move(cast));
    c["shots"] = Json(std::move(shots));
    c["dialogue"] = Json(std::move(dialogue));
    if (!seconds.is_null()) c["duration_seconds"] = seconds;
    return c;
}

inline app::clip_planner::Sources sources_of(const Json& script_record) {
    return app::clip_planner::source_map(script_record);
}

}  // namespace planner_fixtures
