// Prop rows of a compiled board: off-screen rows for registered props a shot
// leaves out, the direction sentences the video prompts carry, and the
// continuity audit that every later clip relies on.
#include <map>

#include "app/base/text.h"
#include "app/base/value.h"
#include "app/storyboard/storyboard_checks.h"
#include "app/storyboard/storyboard_internal.h"

namespace app::storyboard_checks {


namespace {

// Registered props of a clip, in code-point order (UTF-8 byte order is the same).
std::set<std::string> registered(const Json& clip) {
    // Empty names are left out and repeated ones collapse. The audit relies on this: a row without
    // a name can never match a registered prop.
    std::set<std::string> out;
    const Json& props = _get(clip, "props");
    if (!props.is_array()) return out;
    for (const auto& prop : props) {
        std::string name = _text(prop);
        if (!name.empty()) out.insert(std::move(name));
    }
    return out;
}

// The start and end of a row when both are usable.
std::optional<std::pair<Position, Position>> complete(const Json& row) {
    // Both ends must be readable. A row with one usable end yields nothing, so callers never work
    // from half a state.
    if (!row.is_object()) return std::nullopt;
    auto start = _prop_position(_get(row, "start"));
    auto end = _prop_position(_get(row, "end"));
    if (!start || !end) return std::nullopt;
    return std::make_pair(*start, *end);
}

// Only a literal false hides a prop. A row whose visible field is absent, null or not a boolean
// counts as on screen.
bool hidden(const Json& row) {
    const Json& visible = _get(row, "visible");
    return visible.is_boolean() && !visible.get<bool>();
}

std::string phrase(const Position& position) {
    return (position.holder ? *position.holder : std::string("无人持有")) + "，位置在" + position.location;
}

// A stored text unchanged; other values in their text form, absent as "".
std::string stored_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "";
    return value::text_form(value);
}

// Whether every named party of a holder change is listed in the frame.
bool parties_in_frame(const Position& from, const Position& to, const Json& characters) {
    // An unchanged holder needs nobody in frame, including when no one holds the prop before or
    // after. A pass from 甲 to 乙 needs both listed, while picking it up from a table needs only the
    // new holder, because the empty side is skipped.
    if (from.holder == to.holder) return true;
    for (const auto& holder : {from.holder, to.holder})
        if (holder && !list_has(characters, *holder)) return false;
    return true;
}

}  // namespace

// Each clip is read twice: first to learn where its props start, then to add hidden rows to shots
// that omit them. A prop with no usable row up to that point and none in the clip gets no row,
// since there is no position to state.
void carry_offscreen_props(Json& board) {
    if (!_get(board, "clips").is_array()) return;
    // Holds the end state of each prop and survives from clip to clip, so a later clip resumes
    // where an earlier one stopped.
    std::map<std::string, Position> last;
    for (auto& clip : board["clips"]) {
        if (!clip.is_object() || !_get(clip, "shots").is_array()) continue;
        const std::set<std::string> expected = registered(clip);
        // The start of each prop's first complete row in this clip, used for shots that precede it
        // when no earlier state is known. If a prop first appears in shot 3 lying on a table,
        // shots 1 and 2 get hidden rows with it on that table.
        std::map<std::string, Position> first;
        for (const auto& shot : clip["shots"]) {
            const Json& rows = _get(shot, "prop_states");
            if (!rows.is_array()) continue;
            for (const auto& row : rows) {
                const std::string name = row.is_object() ? _text(_get(row, "prop")) : "";
                if (!expected.count(name) || first.count(name)) continue;
                if (const auto ends = complete(row)) first.emplace(name, ends->first);
            }
        }
        for (auto& shot : clip["shots"]) {
            if (!shot.is_object()) continue;
            const bool has_key = shot.contains("prop_states");
            if (has_key && !shot["prop_states"].is_array()) continue;
            Json rows = has_key ? shot["prop_states"] : Json::array();
            // Incomplete rows count as seen too, so a prop with an unusable row does not get a
            // second one, which the audit would report as a duplicate.
            std::set<std::string> seen;
            for (const auto& row : rows)
                if (row.is_object()) seen.insert(_text(_get(row, "prop")));
            for (const auto& name : expected) {
                if (seen.count(name)) continue;
                const Position* carried = nullptr;
                // The carried state takes priority over the clip's first start, because the audit
                // compares each start with the previous end. The pointer leads into last or first,
                // and neither changes until the row loop below.
                if (auto it = last.find(name); it != last.end())
                    carried = &it->second;
                else if (auto it0 = first.find(name); it0 != first.end())
                    carried = &it0->second;
                if (!carried) continue;
                Json row = Json::object();
                row["prop"] = name;
                row["visible"] = false;
                // Start and end are equal because a hidden row with a change of state would fail
                // the audit.
                row["start"] = position_record(*carried);
                row["end"] = position_record(*carried);
                rows.push_back(std::move(row));
            }
            // Runs after the missing rows are added, so last reflects the whole shot before the
            // next one is filled. Incomplete rows leave the earlier state in place.
            for (const auto& row : rows) {
                if (!row.is_object()) continue;
                const std::string name = _text(_get(row, "prop"));
                if (!expected.count(name)) continue;
                if (const auto ends = complete(row)) last.insert_or_assign(name, ends->second);
            }
            // An empty list is not written back, so a shot without props does not gain a
            // prop_states key.
            if (!rows.empty()) shot["prop_states"] = std::move(rows);
        }
    }
}

// Produces one sentence per usable row, in row order. Rows without a name or without both ends are
// left out without a message; reporting them is left to audit_props.
std::vector<std::string> prop_directions(const Json& shot) {
    std::vector<std::string> directions;
    const Json& rows = _get(shot, "prop_states");
    if (!rows.is_array()) return directions;
    for (const auto& row : rows) {
        const auto ends = complete(row);
        if (!ends || _text(_get(row, "prop")).empty()) continue;
        const auto& [start, end] = *ends;
        const std::string name = stored_text(row["prop"]);
        const std::string before = phrase(start);
        const Json& moves = _get(row, "moves");
        // Tested first, so a hidden row is described as off screen even if it lists moves.
        if (hidden(row)) {
            directions.push_back(name + "保持在画外，仍为" + before + "，本镜不显示此物");
        } else if (moves.is_array() && !moves.empty()) {
            // Moves without a readable end are dropped from the sentence, and the rest keep their
            // order.
            std::vector<std::string> track;
            for (const auto& move : moves) {
                if (!move.is_object()) continue;
                const auto moved_to = _prop_position(_get(move, "end"));
                if (!moved_to) continue;
                track.push_back(stored_text(_get(move, "action")) + "，随后为" + phrase(*moved_to));
            }
            directions.push_back(name + "开场为" + before + "。镜内依次拍到：" + text::join(track, "；"));
        } else if (start == end) {
            directions.push_back(name + "全镜维持同一件、同一位置：" + before);
        } else {
            directions.push_back(name + "开场为" + before + "。镜内实际拍到" + stored_text(_get(row, "action")) +
                                 "。交接或移动完成后，同一件" + name + "为" + phrase(end));
        }
    }
    return directions;
}

std::vector<std::string> audit_props(const Json& board) {
    std::vector<std::string> issues;
    const Json& clips = _get(board, "clips");
    // Boards with another contract version are not checked row by row. One message asks for a new
    // board if any clip lists props; without props the result is empty.
    if (!equals_number(_get(board, "prop_contract_version"), PROP_VERSION)) {
        if (clips.is_array())
            for (const auto& clip : clips)
                if (clip.is_object() && value::truthy(_get(clip, "props")))
                    return {"旧分镜缺少关键道具的持有与位置记录，请重生分镜"};
        return issues;
    }
    if (!clips.is_array()) return issues;
    // Tracked across clips, so the opening of a clip is compared with the end of an earlier one.
    std::map<std::string, Position> last;
    for (const auto& clip : clips) {
        if (!clip.is_object()) continue;
        const std::set<std::string> expected = registered(clip);
        const Json& shots = _get(clip, "shots");
        if (!shots.is_array()) continue;
        const std::string clip_label = _text(_get(clip, "clip_id"));
        for (std::size_t n = 0; n < shots.size(); ++n) {
            const Json& shot = shots[n];
            if (!shot.is_object()) continue;
            const std::string label = clip_label + "镜头" + std::to_string(n + 1);
            if (shot.contains("prop_states") && !shot["prop_states"].is_array()) {
                issues.push_back(label + "的道具状态格式无效");
                continue;
            }
            // An absent key is read as an empty list, so each registered prop is then reported as
            // missing at the end of the shot.
            const Json rows = shot.contains("prop_states") ? shot["prop_states"] : Json::array();
            const Json& characters = _get(shot, "characters");
            std::set<std::string> seen;
            for (const auto& row : rows) {
                const std::string name = row.is_object() ? _text(_get(row, "prop")) : "";
                if (!expected.count(name) || seen.count(name)) {
                    issues.push_back(label + "的道具「" + name + "」未登记或重复");
                    continue;
                }
                // Marked before the completeness test, so an unusable row yields its own message
                // and not a second one about a missing prop.
                seen.insert(name);
                const std::string lead = label + "道具「" + name + "」";
                const auto ends = complete(row);
                if (!ends) {
                    issues.push_back(lead + "缺有效的起止持有人或位置");
                    continue;
                }
                const auto& [start, end] = *ends;
                // The first usable row of a prop has nothing to be compared with and sets the
                // reference for later shots.
                if (auto known = last.find(name); known != last.end() && known->second != start)
                    issues.push_back(lead + "开场的持有人或位置与上一次结束状态不一致");
                if (start != end && (_text(_get(row, "action")).empty() || hidden(row)))
                    issues.push_back(lead + "状态改变却没有可见动作");
                const Json& moves = _get(row, "moves");
                if (!moves.is_null() && !moves.is_array()) {
                    issues.push_back(lead + "的镜内移动格式无效");
                } else if (moves.is_array() && !moves.empty()) {
                    // Moves must form a chain: from table to 甲, then from 甲 to 乙, with the row
                    // itself starting at the table and ending with 乙. move_start holds the end of
                    // the last accepted move.
                    Position move_start = start;
                    for (const auto& move : moves) {
                        const auto move_end = move.is_object() ? _prop_position(_get(move, "end")) : std::nullopt;
                        const auto declared = _prop_position(_get(move, "start"));
                        if (!move_end || !declared || *declared != move_start ||
                            _text(_get(move, "action")).empty() || hidden(row)) {
                            issues.push_back(lead + "的镜内移动缺少连续状态或可见动作");
                            // Later moves have no confirmed start once the chain breaks, so
                            // checking stops. The comparison after the loop still runs, with the
                            // last state that was reached.
                            break;
                        }
                        if (!parties_in_frame(move_start, *move_end, characters))
                            issues.push_back(lead + "的交接双方未同时入镜");
                        move_start = *move_end;
                    }
                    if (move_start != end) issues.push_back(lead + "最后一次移动与结束状态不一致");
                } else if (!parties_in_frame(start, end, characters)) {
                    issues.push_back(lead + "的交接双方未同时入镜");
                }
                // The declared end is stored even when the row had issues, so one mismatch is not
                // repeated in each following shot.
                last.insert_or_assign(name, end);
            }
            for (const auto& name : expected)
                if (!seen.count(name)) issues.push_back(label + "缺少道具「" + name + "」的起止状态");
        }
    }
    return issues;
}

}  // namespace app::storyboard_checks
