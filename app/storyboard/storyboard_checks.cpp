#include "app/storyboard/storyboard_checks.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "app/base/errors.h"
#include "app/base/fields.h"
#include "app/base/text.h"
#include "app/base/value.h"

namespace app::storyboard_checks {

using fields::_get;
using fields::_text;

const std::set<std::string>& TRANSITIONS() {
    static const std::set<std::string> kinds{"space", "time", "match", "cut"};
    return kinds;
}

const char* const PLAN_SCHEMA =
    "{episode,title,plan_format:2,clips:[{clip_id,duration_seconds,scene,dramatic_purpose,characters:[],"
    "spatial_anchor,spatial_anchor_en,continuity_in,camera_plan:{location,axis,screen_direction,lens,height,"
    "motion_budget,end_state},shots:[{scene_id,characters:[],duration_seconds,framing,movement,composition,action,"
    "description_en,lighting,transition,time_jump,match_previous,payoff_refs:[],spoken:[{id,delivery}],"
    "prop_cues:[{prop,initial:{holder,location},move_to:{holder,location},action}]}],sound:[],video_prompt,"
    "continuity_out}],episode_continuity_out:{},audit_notes:[]}";

namespace {

std::string padded(long long n, int width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*lld", width, n);
    return buf;
}

}  // namespace

std::string clip_id(long long episode, long long clip_number) {
    std::string id = "E";
    id += padded(episode, 2);
    id += "_C";
    id += padded(clip_number, 2);
    return id;
}

bool equals_number(const Json& value, double number) {
    if (value.is_boolean()) return (value.get<bool>() ? 1.0 : 0.0) == number;
    if (value.is_number()) return value.get<double>() == number;
    return false;
}

bool is_plan_format_2(const Json& board) {
    const Json& format = _get(board, "plan_format");
    if (format.is_string()) return format.get_ref<const std::string&>() == "2";
    return format.is_number() && format.get<double>() == 2.0;
}

Json stamp_board(const Json& answer, long long episode) {
    if (!answer.is_object()) throw ValueError("分镜必须输出为完整的 JSON 对象");
    Json board = answer;  // a deep copy: the compiler never edits the model's answer
    if (is_plan_format_2(board)) board["plan_format"] = 2;
    board["episode"] = episode;
    board["coverage_version"] = 1;
    board["shot_contract_version"] = VERSION;
    board["prop_contract_version"] = PROP_VERSION;
    return board;
}

// ---- record readers -----------------------------------------------------------

double _number(const Json& value) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) {
        const double d = value.get<double>();
        return std::isfinite(d) ? d : nan;
    }
    if (value.is_string()) {
        const auto parsed = value::parse_float(value.get_ref<const std::string&>());
        if (parsed && std::isfinite(*parsed)) return *parsed;
    }
    return nan;
}

std::pair<std::string, std::string> _signature(const Json& line) {
    std::string words;
    const std::string raw = _text(_get(line, "line"));
    std::size_t i = 0;
    while (i < raw.size()) {
        const char32_t c = text::next_cp(raw, i);
        if (!text::is_space(c)) text::append_cp(words, c);
    }
    return {_text(_get(line, "speaker")), words};
}

std::optional<Position> _prop_position(const Json& value) {
    if (!value.is_object() || !value.contains("holder")) return std::nullopt;
    const Json& holder = value["holder"];
    const Json& location = _get(value, "location");
    if (!location.is_string()) return std::nullopt;
    Position out;
    out.location = text::strip(location.get_ref<const std::string&>());
    if (out.location.empty()) return std::nullopt;
    if (holder.is_null()) return out;
    if (!holder.is_string()) return std::nullopt;
    std::string name = text::strip(holder.get_ref<const std::string&>());
    if (name.empty()) return std::nullopt;
    out.holder = std::move(name);
    return out;
}

Json position_record(const Position& position) {
    Json out = Json::object();
    out["holder"] = position.holder ? Json(*position.holder) : Json(nullptr);
    out["location"] = position.location;
    return out;
}

Json source_lines(const Json& script) {
    Json ledger = Json::array();
    const Json& scenes = _get(script, "scenes");
    if (!scenes.is_array()) return ledger;
    for (const auto& scene : scenes) {
        if (!scene.is_object()) continue;
        const Json& lines = _get(scene, "dialogue");
        if (!lines.is_array()) continue;
        const std::string scene_id = _text(_get(scene, "scene_id"));
        for (const auto& line : lines) {
            if (!line.is_object()) continue;
            const auto [speaker, words] = _signature(line);
            if (speaker.empty() || words.empty()) continue;
            Json row = Json::object();
            std::string id = "D";
            id += padded(static_cast<long long>(ledger.size()) + 1, 4);
            row["source_line_id"] = id;
            row["scene_id"] = scene_id;
            row["speaker"] = speaker;
            row["line"] = _text(_get(line, "line"));
            row["delivery"] = _text(_get(line, "delivery"));
            ledger.push_back(std::move(row));
        }
    }
    return ledger;
}

Json source_map(const Json& script) {
    Json sources = Json::object();
    for (auto& row : source_lines(script)) {
        const std::string id = row["source_line_id"].get<std::string>();
        sources[id] = std::move(row);
    }
    return sources;
}

}  // namespace app::storyboard_checks
