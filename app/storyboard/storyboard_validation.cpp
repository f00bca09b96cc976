// The validation gate a fresh board must pass before it is stored. It times
// the dialogue in place through the placement services, so it is not a
// read-only check; it fills nothing itself.
#include <cmath>
#include <cstdio>
#include <optional>

#include "app/base/errors.h"
#include "app/base/fields.h"
#include "app/base/value.h"
#include "app/storyboard/clip_planner.h"
#include "app/storyboard/storyboard_checks.h"
#include "app/storyboard/storyboard_gates.h"

namespace app::storyboard_gates {

using fields::_filled;
using fields::_get;

namespace {

// Clip and shot lengths leave this much slack around the configured range.
constexpr double DURATION_SLACK = 0.5;

// With %g trailing zeros go and six significant digits stay, so 12.0 prints as "12" and 12.5 as
// "12.5".
std::string g_format(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", value);
    return buf;
}

// Missing, null, zero and the empty text read as "not given".
bool unset(const Json& value) {
    // Only a real number can be unset by being zero: the text "0" is not, so it goes on to
    // `read_seconds` and counts as a stated length.
    if (value.is_null()) return true;
    if (value.is_number()) return value.get<double>() == 0.0;
    if (value.is_string()) return value.get_ref<const std::string&>().empty();
    return false;
}

// `where` opens the error text, so the caller passes the clip, the shot or the configuration the
// value came from. NaN and infinity are refused too, since no comparison with NaN is true and it
// would slip through the length checks below.
double read_seconds(const Json& value, const std::string& where) {
    const auto number = value::to_float(value);
    if (!number || !std::isfinite(*number)) throw ValueError(where + "时长不是有效数字");
    return *number;
}

}  // namespace

// Throws ValueError at the first problem. By then the clips before the failing one have already
// been through placement, so a caller that catches the error must not take `board` for unchanged.
void validate_storyboard(Json& board, long long episode, long long clip_count, const Json& clip_seconds, double rate,
                         int max_chars, const Json& script, const Json& clip_count_range) {
    const std::string prefix = "第" + std::to_string(episode) + "集";
    const Json& clips_value = _get(board, "clips");
    const bool listed = clips_value.is_array();
    const long long n = listed ? static_cast<long long>(clips_value.size()) : 0;

    // A given range replaces the exact count, and `clip_count` is then not looked at. Both ends
    // are allowed: [8, 12] takes 8 and 12 clips but not 13.
    if (!clip_count_range.is_null()) {
        const bool pair = clip_count_range.is_array() && clip_count_range.size() == 2 &&
                          value::to_int(clip_count_range[0]) && value::to_int(clip_count_range[1]);
        if (!pair) throw ValueError(prefix + "片段数范围无效：需为两个整数");
        const long long floor = *value::to_int(clip_count_range[0]);
        const long long ceiling = *value::to_int(clip_count_range[1]);
        if (!listed || n < floor || n > ceiling)
            throw ValueError(prefix + "片段数错误：需在" + std::to_string(floor) + "-" + std::to_string(ceiling) +
                             "段之间，得到" + std::to_string(n) + "段");
    } else if (!listed || n != clip_count) {
        throw ValueError(prefix + "片段数错误：期望" + std::to_string(clip_count) + "，得到" + std::to_string(n));
    }

    const bool has_script = !script.is_null();
    const clip_planner::Sources sources = has_script ? clip_planner::source_map(script) : clip_planner::Sources{};
    const auto [range_floor, range_ceiling] = dialogue::clip_range(clip_seconds);

    // The count check above has thrown unless this is a list, so `[]` finds the member here and
    // does not insert a null one.
    Json& clips = board["clips"];
    double total = 0.0;
    bool whole_total = true;
    for (std::size_t i = 0; i < clips.size(); ++i) {
        const std::string where = prefix + "片段" + std::to_string(i + 1);
        Json& clip = clips[i];
        if (!clip.is_object()) throw ValueError(where + "格式错误");
        // The shape of the clip and its shots is checked before placement, which works on the clip
        // itself.
        for (const char* key : {"spatial_anchor", "continuity_in", "continuity_out", "video_prompt"})
            if (!_filled(_get(clip, key))) throw ValueError(where + "缺少" + key);
        const Json& shots = _get(clip, "shots");
        if (!shots.is_array() || shots.empty()) throw ValueError(where + "至少需要一个有效镜头");
        for (std::size_t m = 0; m < shots.size(); ++m) {
            const Json& shot = shots[m];
            if (!shot.is_object() || !_filled(_get(shot, "action")) || !_filled(_get(shot, "composition")))
                throw ValueError(where + "镜头" + std::to_string(m + 1) + "缺少动作或构图");
        }

        // The planner needs the script's sources, so a strict board without a script still takes
        // the other path, with the last argument false.
        const bool strict_contract =
            storyboard_checks::equals_number(_get(board, "shot_contract_version"), storyboard_checks::VERSION);
        std::vector<std::string> issues;
        try {
            issues = strict_contract && has_script
                         ? clip_planner::plan_clip_dialogue(clip, sources, rate, clip_seconds)
                         : dialogue::place_clip_dialogue(clip, Json(rate), Json(max_chars), clip_seconds, !strict_contract);
        } catch (const ValueError& e) {
            // An unreadable length inside the placement still names the clip.
            throw ValueError(where + e.what());
        }
        if (!issues.empty()) throw ValueError(where + fields::_join_first(issues, 3));

        // Read after placement, so a length written there is the one checked. A clip without a
        // length is measured by the configured one, which is not stored into it.
        const Json& stored = _get(clip, "duration_seconds");
        const double d = unset(stored) ? read_seconds(clip_seconds, prefix + "配置的片段") : read_seconds(stored, where);
        // The JSON type decides, not the value: one clip of 10.0 or "10" makes the board's total a
        // floating-point number.
        if (unset(stored) ? !clip_seconds.is_number_integer() : !stored.is_number_integer()) whole_total = false;
        double s = 0.0;
        // A shot without a length adds nothing: 4, 5 and null make 9. For a clip of 10 that is off
        // by 1 and fails, while 4, 5.5 and null are off by 0.5 and pass.
        for (const auto& shot : clip["shots"]) {
            const Json& length = _get(shot, "duration_seconds");
            if (!unset(length)) s += read_seconds(length, where + "镜头");
        }
        if (std::fabs(s - d) > DURATION_SLACK) throw ValueError(where + "镜头时长总和不等于片段时长");
        if (d < range_floor - DURATION_SLACK || d > range_ceiling + DURATION_SLACK)
            throw ValueError(where + "时长" + g_format(d) + "秒不在" + std::to_string(range_floor) + "-" +
                             std::to_string(range_ceiling) + "秒范围内");
        total += d;
    }
    // Reached only when every clip has passed, so a failing board keeps the total it came with.
    // Without a script the total is left alone.
    if (has_script) {
        if (whole_total)
            board["duration_seconds"] = static_cast<long long>(std::llround(total));
        else
            board["duration_seconds"] = total;
    }
}

}  // namespace app::storyboard_gates
