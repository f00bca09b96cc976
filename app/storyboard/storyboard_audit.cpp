// The strict audit of one stored board: clip, shot, camera and transition
// checks of the shot contract, then each clip's timed dialogue against the
// locked script, then the prop continuity audit.
#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include "app/base/regex.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/story/dialogue.h"
#include "app/storyboard/camera_plan.h"
#include "app/storyboard/storyboard_checks.h"
#include "app/storyboard/storyboard_internal.h"

namespace app::storyboard_checks {


namespace {

// The stretch of clip time one shot covers, in seconds from the clip's start. position is the
// shot's 1-based place in the stored list, and shot points into the audited board, so it is valid
// only while the board is unchanged.
struct Window {
    long long position;
    double start;
    double end;
    const Json* shot;
};

// State of one audit call; the ledger cursor spans the whole board.
struct AuditState {
    bool strict = false;
    bool has_script = false;
    Json ledger;
    // Runs parallel to ledger: the same index means the same locked line in both, and positions
    // maps a source_line_id to that index.
    std::vector<std::pair<std::string, std::string>> signatures;
    std::unordered_map<std::string, long long> positions;
    std::map<std::string, std::string> places;
    std::set<long long> used;
    // Highest ledger index staged so far; -1 lets row 0 count as being ahead of the cursor.
    long long last_source = -1;
    double rate = dialogue::SPEECH_RATE;
};

// Nothing means the scene id is unknown, which differs from a known scene whose place is empty.
std::optional<std::string> place_of(const AuditState& state, const std::string& scene_id) {
    auto it = state.places.find(scene_id);
    if (it == state.places.end()) return std::nullopt;
    return it->second;
}


// The ledger row a line stages, by id (strict) or by speaker and words (lenient).
long long ledger_position(const AuditState& state, const Json& line, const std::pair<std::string, std::string>& sig) {
    if (state.strict) {
        auto it = state.positions.find(_text(_get(line, "source_line_id")));
        return it == state.positions.end() ? -1 : it->second;
    }
    // The same words may be locked more than once, so the choice follows the cursor: first a row
    // after it, then an unused earlier one, then the first match. With equal rows 0 and 4 and the
    // cursor at 2, row 4 is taken; if 0 is still free next time, it is taken and reported as out
    // of order; after that row 0 returns and is reported as a repeat.
    std::vector<long long> candidates;
    for (std::size_t i = 0; i < state.signatures.size(); ++i)
        if (state.signatures[i] == sig) candidates.push_back(static_cast<long long>(i));
    for (long long c : candidates)
        if (c > state.last_source) return c;
    for (long long c : candidates)
        if (!state.used.count(c)) return c;
    return candidates.empty() ? -1 : candidates.front();
}

void audit_dialogue(AuditState& state, const Json& clip, const std::string& label, double duration,
                    const std::vector<Window>& windows, std::vector<std::string>& issues) {
    const Json& lines = _get(clip, "dialogue");
    if (!lines.is_array()) return;
    std::optional<double> last_end;
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const Json& line = lines[n];
        const std::string name = label + "第" + std::to_string(n + 1) + "句";
        if (!line.is_object()) {
            issues.push_back(name + "缺少说话人或台词");
            continue;
        }
        const auto sig = _signature(line);
        if (sig.first.empty() || sig.second.empty()) {
            issues.push_back(name + "缺少说话人或台词");
            continue;
        }
        const double start = _number(_get(line, "start_second"));
        const double end = _number(_get(line, "end_second"));
        // Written as a negated conjunction so that a NaN, which fails every comparison, is
        // reported too.
        if (!(0 <= start && start < end && end <= duration + TOLERANCE)) {
            issues.push_back(name + "的起止时间无效");
        } else {
            if (last_end && (start + TOLERANCE) < (*last_end + dialogue::LINE_GAP_SECONDS))
                issues.push_back(name + "与前一句重叠、顺序颠倒或反应间隔不足");
            // Only lines with valid times move this mark, so a broken one does not distort the gap
            // check of its successor. The maximum keeps the mark from going back when a short line
            // sits inside a longer one.
            last_end = std::max(end, last_end.value_or(0.0));
            if ((end - start) + TOLERANCE < dialogue::line_seconds(line["line"], Json(state.rate)))
                issues.push_back(name + "时长不足以按自然语速说完");
        }

        const double shot_no = _number(_get(line, "shot_no"));
        const Json* matching = nullptr;
        for (const auto& window : windows) {
            // The whole line must fit in one shot. With a cut at 3.0, a line from 2.5 to 3.5 fits
            // neither side unless the overrun is within TOLERANCE. start < end is tested again
            // because invalid times were reported above without leaving the loop.
            if (window.start - TOLERANCE <= start && start < end && end <= window.end + TOLERANCE &&
                (!state.strict || shot_no == static_cast<double>(window.position))) {
                matching = window.shot;
                break;
            }
        }
        if (!matching) issues.push_back(name + "跨切点或未完整落在指定镜头");

        const long long position = ledger_position(state, line, sig);
        if (state.strict || state.has_script) {
            // The sign test must come first, as -1 cannot index signatures. In strict mode the row
            // was found by id alone, so speaker and words still have to be compared. A mismatch
            // skips the rest and leaves the cursor where it was.
            if (position < 0 || state.signatures[static_cast<std::size_t>(position)] != sig) {
                issues.push_back(name + "与锁定剧本的说话人或原文不符");
                continue;
            }
            if (state.used.count(position))
                issues.push_back(name + "重复使用同一次原剧本台词");
            else if (position < state.last_source)
                issues.push_back(name + "改变了原剧本的台词顺序");
            state.used.insert(position);
            // Taking the maximum keeps one misplaced line from lowering the cursor: for rows 0, 2,
            // 1, 3 only row 1 is reported as out of order.
            state.last_source = std::max(state.last_source, position);
            // A lenient board may leave scene_id off its shots, and then the scene is not
            // compared; a strict one gets no such allowance.
            if (matching && (state.strict || !value::is_empty(_get(*matching, "scene_id"))) &&
                _text(_get(*matching, "scene_id")) != _text(state.ledger[position]["scene_id"]))
                issues.push_back(name + "出现在错误场次");
        }
        if (state.strict && matching) {
            const std::string speaker = _text(_get(line, "speaker"));
            if (!list_has(_get(*matching, "characters"), speaker) || !list_has(_get(clip, "characters"), speaker))
                issues.push_back(name + "的说话人不在指定镜头画面内");
        }
    }
}

std::string stored_number_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value::text_form(value);  // absent and null read as "None"
}

}  // namespace

// Builds the ledger lookups once, then takes the clips in board order with one shared state, since
// line order and repeats are judged across clips. Boards of another contract version skip the
// shot, camera and transition checks but still get the dialogue and prop ones. Findings accumulate
// and do not stop the audit; an empty list means none were made.
std::vector<std::string> audit(const Json& script, const Json& board, double rate) {
    AuditState state;
    state.rate = rate;
    state.strict = equals_number(_get(board, "shot_contract_version"), VERSION);
    state.has_script = script.is_object() && _get(script, "scenes").is_array();
    state.ledger = source_lines(script);
    for (std::size_t i = 0; i < state.ledger.size(); ++i) {
        // emplace keeps the first row if an id occurs twice.
        state.positions.emplace(state.ledger[i]["source_line_id"].get<std::string>(), static_cast<long long>(i));
        state.signatures.push_back(_signature(state.ledger[i]));
    }
    if (state.has_script)
        for (const auto& scene : script["scenes"])
            if (scene.is_object())
                state.places.insert_or_assign(_text(_get(scene, "scene_id")), _text(_get(scene, "place")));

    std::vector<std::string> issues;
    if (state.strict && !state.has_script) issues.push_back("缺少锁定剧本，无法核对分镜对白和场次");

    std::set<std::string> clip_ids;
    const Json* previous_clip = nullptr;
    const Json* previous_shot = nullptr;
    const Json& clips = _get(board, "clips");
    const Json no_clips = Json::array();
    // Both arms are const lvalues, so the stored clips are walked in place and a value that is not
    // an array counts as no clips.
    for (const auto& clip : clips.is_array() ? clips : no_clips) {
        if (!clip.is_object()) continue;
        const std::string id = _text(_get(clip, "clip_id"));
        const std::string label = id.empty() ? "片段" : id;
        if (state.strict && (id.empty() || clip_ids.count(label))) issues.push_back(label + "的片段编号为空或重复");
        clip_ids.insert(label);

        const Json& shots_value = _get(clip, "shots");
        const double duration = _number(_get(clip, "duration_seconds"));
        std::vector<Window> windows;
        double elapsed = 0.0;

        if (state.strict &&
            (_text(_get(clip, "continuity_in")).empty() || _text(_get(clip, "continuity_out")).empty()))
            issues.push_back(label + "缺少具体的开场或结束状态");

        for (std::size_t k = 0; shots_value.is_array() && k < shots_value.size(); ++k) {
            const Json& shot = shots_value[k];
            if (!shot.is_object()) continue;
            // Entries that are not objects are skipped but still use up a number, so an object
            // after one bad entry has position 2. Shots of 3 and 4 seconds give the windows 0 to 3
            // and 3 to 7.
            const long long position = static_cast<long long>(k + 1);
            const double end = elapsed + _number(_get(shot, "duration_seconds"));
            windows.push_back({position, elapsed, end, &shot});
            if (state.strict) {
                const std::string where = label + "镜头" + std::to_string(position);
                if (!state.places.count(_text(_get(shot, "scene_id"))) ||
                    !(_number(_get(shot, "shot_no")) == static_cast<double>(position)) || !(end > elapsed))
                    issues.push_back(where + "的场次、编号或时长无效");
                // The first shot is exempt; how a clip is entered is checked through transition_in
                // below.
                if (position > 1 && _text(_get(shot, "transition")).empty()) issues.push_back(where + "缺少切换依据");
            }
            elapsed = end;
        }

        if (state.strict) {
            // Collects places, not scene ids, so two scenes set in the same place count as one.
            // Unknown scenes and empty places add nothing here.
            std::set<std::string> shot_places;
            for (const auto& window : windows)
                if (auto place = place_of(state, _text(_get(*window.shot, "scene_id"))); place && !place->empty())
                    shot_places.insert(*place);
            if (shot_places.size() > 1)
                issues.push_back(label + "在一个视频片段内跨越多个空间（" +
                                 text::join({shot_places.begin(), shot_places.end()}, "、") +
                                 "）；一个片段只锁定一个实体空间，换地点请移到下一片段并建立到达镜头");

            for (const auto& window : windows) {
                const std::string note = _text(_get(*window.shot, "movement"));
                if (camera_plan::_CAMERA_UNSTABLE().test(note) || camera_plan::_CAMERA_EXCESS().test(note)) {
                    issues.push_back(label + "仍含手持、环绕或甩镜等不稳定运镜");
                    // One report is enough for the clip, whereas the loop on combined moves below
                    // names each shot concerned.
                    break;
                }
            }
            for (const auto& window : windows) {
                const std::string note = _text(_get(*window.shot, "movement"));
                if (note.empty() || camera_plan::distinct_camera_moves(Json(note)).size() <= 1) continue;
                issues.push_back(label + "镜头" + stored_number_text(_get(*window.shot, "shot_no")) +
                                 "叠加了多个运镜方向，一个镜头只允许一种");
            }
            if (!(std::fabs(elapsed - duration) <= TOLERANCE)) issues.push_back(label + "镜头总时长与片段时长不一致");

            // The first clip has nothing to join on to, so it needs no transition_in.
            if (previous_clip) {
                const Json& join_value = _get(clip, "transition_in");
                const Json join = join_value.is_object() ? join_value : Json::object();
                const std::string kind = _text(_get(join, "type"));
                // The cut is judged between the last shot of the previous clip and the first of
                // this one. If either place is unknown it becomes empty, and the change-of-place
                // test is skipped.
                const auto previous_place =
                    place_of(state, _text(previous_shot ? _get(*previous_shot, "scene_id") : Json())).value_or("");
                const std::string next_place =
                    windows.empty() ? "" : place_of(state, _text(_get(*windows.front().shot, "scene_id"))).value_or("");
                const std::string previous_state = _text(_get(join, "previous_state"));
                // previous_state has to repeat the previous clip's continuity_out, so editing one
                // clip's ending also means updating the next clip's join. The place rule is an
                // else branch and is reached only when the join itself is complete.
                if (!TRANSITIONS().count(kind) || _text(_get(join, "bridge")).empty() || previous_state.empty() ||
                    previous_state != _text(_get(*previous_clip, "continuity_out")))
                    issues.push_back(label + "缺少可追溯的入段转场，需引用上一段结束状态并写明开场承接");
                else if (!previous_place.empty() && !next_place.empty() && previous_place != next_place &&
                         kind != "space" && kind != "time")
                    issues.push_back(label + "换地点须说明空间或时间转场");
            }
        }
        // Updated only after the join was checked against the old values. Both pointers lead into
        // the board, not into windows, so they outlast this pass of the loop.
        previous_clip = &clip;
        previous_shot = windows.empty() ? nullptr : windows.back().shot;

        audit_dialogue(state, clip, label, duration, windows, issues);
    }

    for (auto& issue : audit_props(board)) issues.push_back(std::move(issue));
    return issues;
}

}  // namespace app::storyboard_checks
