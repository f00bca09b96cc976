/*
 * Prepares the records that the later storyboard steps work on. stamp_board copies a model's
 * answer and writes the version stamps, is_plan_format_2 decides whether an answer uses the
 * compact plan layout, and _ledger_map turns the script's lines into a lookup by id that the
 * compiler resolves citations against. Nothing is kept between calls except one constant set of
 * names.
 */
#include "app/storyboard/storyboard_checks.h"

#include <cstdio>

#include "app/base/errors.h"
#include "app/base/fields.h"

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
    // The width is a minimum: 7 becomes "07" while 123 stays "123". The buffer holds any long
    // long.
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
    // These stamps replace whatever the answer itself held under the same keys.
    board["episode"] = episode;
    board["coverage_version"] = 1;
    board["shot_contract_version"] = VERSION;
    board["prop_contract_version"] = PROP_VERSION;
    return board;
}

// ---- record readers -----------------------------------------------------------

Json position_record(const Position& position) {
    Json out = Json::object();
    // Without a holder the key is still written, as null, so readers find both keys in every
    // position record.
    out["holder"] = position.holder ? Json(*position.holder) : Json(nullptr);
    out["location"] = position.location;
    return out;
}

Json _ledger_map(const Json& script) {
    Json sources = Json::object();
    for (auto& row : clip_planner::source_lines(script)) {
        // The id must be copied out before the row is moved on the next line. If two rows share an
        // id, the later row replaces the earlier one.
        const std::string id = row["source_line_id"].get<std::string>();
        sources[id] = std::move(row);
    }
    return sources;
}

}  // namespace app::storyboard_checks
