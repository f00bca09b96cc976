// Payoff-reference coverage and the style repair. Scene order always comes
// from the locked script, so a payoff may land in its own scene or be carried
// out in a later one; nothing here asks a model or invents plot.
#include "app/storyboard/storyboard_gates.h"

#include <algorithm>
#include <map>
#include <vector>

#include "app/base/fields.h"
#include "app/base/regex.h"
#include "app/base/text.h"
#include "app/base/value.h"

namespace app::storyboard_gates {

using fields::_filled;
using fields::_get;
using fields::_text;

namespace {

// A scene id's key: trimmed text form, "" for an empty value.
std::string scene_key(const Json& value) { return _text(value); }

// The result refers either to the argument itself or to one shared static empty array, so it must
// not outlive the argument. Callers can loop over it or take its size without testing the type
// first.
const Json& list_or_empty(const Json& value) {
    static const Json none = Json::array();
    return value.is_array() ? value : none;
}

// References are 1-based: with three beats 1, 2 and 3 pass, while 0 and 4 fail. The lower bound is
// tested before the cast, so a negative number never turns into a huge unsigned one. Floats such
// as 2.0 and booleans are rejected by the integer test.
bool is_reference(const Json& entry, std::size_t beats) {
    if (!entry.is_number_integer()) return false;
    const long long n = entry.get<long long>();
    return n >= 1 && static_cast<std::size_t>(n) <= beats;
}

// A stored value in its text form: texts unchanged, absent and null as "".
std::string stored_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "";
    return value::text_form(value);
}

// Shot records in board order with their clips; const boards are only read.
template <typename J>
std::vector<std::pair<J*, J*>> board_shots(J& board) {
    // The pairs point into the board, so they hold only while its clips and shots arrays are
    // neither resized nor replaced. Changing a field inside a shot, as the coverage repair does
    // with payoff_refs, leaves them valid.
    std::vector<std::pair<J*, J*>> out;
    if (!board.is_object() || !board.contains("clips") || !board["clips"].is_array()) return out;
    for (auto& clip : board["clips"]) {
        // A malformed clip is passed over here without a report; the audit walks the clips itself
        // so that it can name them.
        if (!clip.is_object() || !clip.contains("shots") || !clip["shots"].is_array()) continue;
        for (auto& shot : clip["shots"])
            if (shot.is_object()) out.push_back({&clip, &shot});
    }
    return out;
}

bool visible_action(const Json& shot) { return _filled(_get(shot, "action")); }

}  // namespace

// Characters outside the range are dropped before pairing, so punctuation does not split a phrase:
// "玉佩，碎了" gives 玉佩, 佩碎 and 碎了. Fewer than two kept characters give an empty set, and a repeated
// pair counts once.
std::set<std::string> _fragments(const Json& value) {
    const std::string source = value::text_or_empty(value);
    std::u32string kept;
    std::size_t i = 0;
    while (i < source.size()) {
        // next_cp advances i past the code point it reads, which is what ends the loop.
        const char32_t c = text::next_cp(source, i);
        if (c >= 0x4E00 && c <= 0x9FFF) kept.push_back(c);
    }
    std::set<std::string> out;
    // Written as k + 1 < size because size - 1 would wrap around for an empty string.
    for (std::size_t k = 0; k + 1 < kept.size(); ++k) out.insert(text::from_u32(kept.substr(k, 2)));
    return out;
}

std::tuple<std::set<long long>, std::set<long long>, std::set<std::string>> _covered_payoff_refs(const Json& script,
                                                                                                  const Json& board) {
    const Json& scenes = list_or_empty(_get(script, "scenes"));
    const Json& beats = list_or_empty(_get(script, "payoff_beats"));
    // Maps a scene key to its position in the script. emplace ignores a repeated key, so the first
    // occurrence fixes the position, and scenes without an id take no position.
    std::map<std::string, std::size_t> order;
    for (const auto& scene : scenes)
        if (scene.is_object() && _filled(_get(scene, "scene_id")))
            order.emplace(scene_key(scene["scene_id"]), order.size());

    std::set<long long> direct, deferred;
    std::set<std::string> staged;
    for (const auto& [clip, shot] : board_shots(board)) {
        const std::string key = scene_key(_get(*shot, "scene_id"));
        // Staging is recorded before the action test below, so a shot without a visible action
        // still marks its scene as staged, though its references count for nothing.
        if (order.count(key)) staged.insert(key);
        const Json& refs = _get(*shot, "payoff_refs");
        if (!refs.is_array() || !visible_action(*shot)) continue;
        for (const auto& entry : refs) {
            if (!is_reference(entry, beats.size())) continue;
            const long long ref = entry.get<long long>();
            const Json& beat = beats[static_cast<std::size_t>(ref - 1)];
            if (!beat.is_object()) continue;
            const std::string beat_key = scene_key(_get(beat, "scene_id"));
            // A reference is direct when the shot and the beat name the same scene, and deferred
            // when the shot's scene comes later in the script. One cited in an earlier scene
            // enters neither set. The same reference can land in both sets through different
            // shots.
            if (beat_key == key) {
                direct.insert(ref);
            } else if (order.count(key) && order.count(beat_key) && order[key] > order[beat_key]) {
                deferred.insert(ref);
            }
        }
    }
    return {direct, deferred, staged};
}

// Works in two steps: for plan format 2 it removes references cited too early, then it gives each
// uncovered beat a reference on the best matching shot. The return value counts added references
// only, not removals. A board without coverage_version, or a script without beats, is left
// untouched.
int repair_storyboard_coverage(const Json& script, Json& board) {
    if (!board.is_object() || !board.contains("coverage_version")) return 0;
    if (!script.is_object() || !_get(script, "payoff_beats").is_array() || script["payoff_beats"].empty()) return 0;
    const Json& beats = script["payoff_beats"];

    // The last entry of a repeated scene key wins here, the empty key included.
    std::map<std::string, std::size_t> order;
    std::size_t number = 0;
    for (const auto& scene : list_or_empty(_get(script, "scenes")))
        if (scene.is_object()) order[scene_key(_get(scene, "scene_id"))] = number++;
    // Tested before each order[...] lookup, because operator[] on a missing key would insert it at
    // position 0 and make an unknown scene look like the first one.
    const auto numbered = [&](const std::string& key) { return order.count(key) > 0; };

    // Both results are taken before any pruning. Pruning removes citations from scenes earlier
    // than the beat's own, which are in neither set, so the sets still hold for the second step.
    const auto [direct, deferred, staged] = _covered_payoff_refs(script, board);
    const auto shots = board_shots(board);

    const Json& format = _get(board, "plan_format");
    // Compared as a double so that a stored 2 and a stored 2.0 both match, while the text "2" does
    // not.
    if (format.is_number() && format.get<double>() == 2.0) {
        for (const auto& [clip, shot] : shots) {
            if (!_get(*shot, "payoff_refs").is_array()) continue;
            const std::string key = scene_key(_get(*shot, "scene_id"));
            Json kept = Json::array();
            for (const auto& entry : (*shot)["payoff_refs"]) {
                bool premature = false;
                // An early citation is dropped only if the beat is also cited directly. With beat
                // 2 set in scene 2 and cited in scenes 1 and 2, the scene 1 entry goes; cited in
                // scene 1 alone, it stays. Membership in direct also proves that the number is in
                // range, which the index below relies on.
                if (entry.is_number_integer() && direct.count(entry.get<long long>())) {
                    const Json& beat = beats[static_cast<std::size_t>(entry.get<long long>() - 1)];
                    const std::string beat_key = scene_key(_get(beat, "scene_id"));
                    premature = numbered(key) && numbered(beat_key) && order[key] < order[beat_key];
                }
                if (!premature) kept.push_back(entry);
            }
            (*shot)["payoff_refs"] = std::move(kept);
        }
    }

    int repaired = 0;
    for (std::size_t i = 0; i < beats.size(); ++i) {
        const Json& beat = beats[i];
        if (!beat.is_object()) continue;
        const long long ref = static_cast<long long>(i + 1);
        const std::string beat_key = scene_key(_get(beat, "scene_id"));
        Json* target = nullptr;
        // There is no break, so the last shot with a visible action in the beat's own scene
        // becomes the target.
        for (const auto& [clip, shot] : shots)
            if (scene_key(_get(*shot, "scene_id")) == beat_key && visible_action(*shot)) target = shot;
        if (direct.count(ref)) continue;
        // A deferred citation is enough only when the beat's own scene has a visible shot. Without
        // one, the search below still runs and may settle on the shot that already holds the
        // reference.
        if (deferred.count(ref) && target) continue;
        if (!target && numbered(beat_key)) {
            // With no visible shot in the beat's own scene, later scenes are searched for wording
            // shared with the beat. Twist and payoff are split separately, so no pair straddles
            // the two texts.
            std::set<std::string> evidence = _fragments(_get(beat, "twist"));
            for (auto& fragment : _fragments(_get(beat, "payoff"))) evidence.insert(fragment);
            for (const auto& [clip, shot] : shots) {
                const std::string key = scene_key(_get(*shot, "scene_id"));
                // Equal positions are skipped along with earlier ones: a payoff may be carried
                // forward from its scene but not backward.
                if (!visible_action(*shot) || !numbered(key) || order[key] <= order[beat_key]) continue;
                const std::string visible = value::text_or_empty(_get(*shot, "action")) + " " +
                                            value::text_or_empty(_get(*clip, "dramatic_purpose"));
                std::size_t shared = 0;
                for (const auto& fragment : _fragments(Json(visible))) shared += evidence.count(fragment);
                // Two distinct shared pairs are required, so a single common word is not enough. A
                // payoff "玉佩碎裂" yields 玉佩, 佩碎 and 碎裂; an action mentioning just 玉佩 shares one and
                // is passed over, while one containing 碎裂 as well reaches two. The first such shot
                // in board order wins.
                if (shared >= 2) {
                    target = shot;
                    break;
                }
            }
        }
        if (!target) continue;
        // A payoff_refs value that is not an array is replaced by a fresh list; existing entries
        // of an array are kept.
        Json refs = _get(*target, "payoff_refs").is_array() ? (*target)["payoff_refs"] : Json::array();
        // Looks for the number by value, so 2.0 matches reference 2 and true matches reference 1.
        // A match means nothing is added and the beat is not counted.
        const bool present = std::any_of(refs.begin(), refs.end(), [&](const Json& entry) {
            return (entry.is_number() || entry.is_boolean()) &&
                   (entry.is_boolean() ? (entry.get<bool>() ? 1.0 : 0.0) : entry.get<double>()) ==
                       static_cast<double>(ref);
        });
        if (present) continue;
        refs.push_back(ref);
        (*target)["payoff_refs"] = std::move(refs);
        ++repaired;
    }
    return repaired;
}

// ---- coverage audit ------------------------------------------------------------

namespace {

// Letters and numerals only; every other character is dropped.
std::string normalize(const Json& value) {
    // Dialogue is matched on this form, so "走吧！" and "走 吧" compare equal. A line made of
    // punctuation alone becomes empty, and the audit then leaves it out of the script's lines.
    static const Regex separators("[^\\p{L}\\p{N}]+");
    return separators.replace(value::text_or_empty(value), "");
}

// A std::set iterates in sorted order, so the joined text is the same on each run and needs no
// separate sort.
std::string sorted_join(const std::set<std::string>& items) {
    return text::join(std::vector<std::string>(items.begin(), items.end()), "、");
}

}  // namespace

// Reads both documents without changing them. Broken links go to issues and points that may be
// intended go to warnings. A shot with a bad scene or a bad reference does not stop the walk, so
// one call reports all such findings; only unusable scene ids end it early.
Json audit_storyboard_coverage(const Json& script, const Json& board) {
    Json result = Json::object();
    result["status"] = "checked";
    std::vector<std::string> issues, warnings;
    // Each exit goes through here so that both lists are present in the result. Warnings are
    // sorted, while issues keep the order in which they were found.
    const auto finish = [&]() {
        std::sort(warnings.begin(), warnings.end());
        result["issues"] = issues;
        result["warnings"] = warnings;
        return result;
    };
    if (!board.is_object() || !board.contains("coverage_version")) {
        result["status"] = "legacy";
        return finish();
    }

    std::vector<std::pair<std::string, const Json*>> by_id;
    std::map<std::string, std::size_t> scene_order;
    const Json& scenes = list_or_empty(_get(script, "scenes"));
    for (const auto& scene : scenes) {
        if (!scene.is_object() || !_filled(_get(scene, "scene_id"))) continue;
        const std::string key = scene_key(scene["scene_id"]);
        // by_id keeps script order and scene_order holds the index into it. Adding to by_id only
        // when the key is new keeps the two in step.
        if (scene_order.emplace(key, by_id.size()).second) by_id.push_back({key, &scene});
    }
    // Any scene that was malformed, had no id or repeated one leaves by_id shorter than scenes:
    // ids 1, 2, 2 give two entries for three scenes. Positions would then be ambiguous, so the
    // audit stops before looking at shots.
    if (by_id.empty() || by_id.size() < scenes.size()) {
        issues.push_back("剧本缺少唯一场次编号，无法核对分镜");
        return finish();
    }

    const Json& beats = list_or_empty(_get(script, "payoff_beats"));
    std::set<long long> covered_beats, deferred_beats;
    std::set<std::string> covered_scenes;
    // Kept across clips, so a jump back at a clip boundary is noticed too.
    std::optional<std::string> previous_scene;

    const Json& clips = list_or_empty(_get(board, "clips"));
    if (clips.empty()) issues.push_back("分镜没有片段");
    for (std::size_t c = 0; c < clips.size(); ++c) {
        const Json& clip = clips[c];
        const std::string clip_number = std::to_string(c + 1);
        if (!clip.is_object()) {
            issues.push_back("片段" + clip_number + " 格式错误");
            continue;
        }
        const Json& clip_id = _get(clip, "clip_id");
        const std::string clip_label = value::is_empty(clip_id) ? clip_number : value::text_form(clip_id);
        std::set<std::string> clip_scenes;
        const Json& shots = list_or_empty(_get(clip, "shots"));
        if (shots.empty()) issues.push_back(clip_label + " 缺少镜头");
        for (std::size_t s = 0; s < shots.size(); ++s) {
            const Json& shot = shots[s];
            const std::string location = clip_label + " 镜" + std::to_string(s + 1);
            if (!shot.is_object()) {
                issues.push_back(location + " 格式错误");
                continue;
            }
            const std::string key = scene_key(_get(shot, "scene_id"));
            if (!scene_order.count(key)) {
                issues.push_back(location + " 引用了无效场次 " + (key.empty() ? "（空）" : key));
                continue;
            }
            // The comparison is with the preceding valid shot, not with the furthest scene
            // reached: the sequence 3, 1, 2 gives one warning, at the cut from 3 to 1.
            if (previous_scene && scene_order[key] < scene_order[*previous_scene])
                warnings.push_back(location + " 从场" + *previous_scene + "切回场" + key + "，核对叙事顺序");
            previous_scene = key;
            clip_scenes.insert(key);
            // The scene counts as covered even if this shot has no visible action or its
            // references turn out to be malformed.
            covered_scenes.insert(key);

            if (shot.contains("payoff_refs") && !shot["payoff_refs"].is_array()) {
                issues.push_back(location + " 场" + key + " 的兑现引用格式错误");
                continue;
            }
            const bool visible = visible_action(shot);
            for (const auto& entry : list_or_empty(_get(shot, "payoff_refs"))) {
                const std::string shown = stored_text(entry);
                // The range test comes first, so the index is computed only for a valid reference;
                // otherwise the pointer stays null and the entry is reported below.
                const Json* beat = is_reference(entry, beats.size())
                                       ? &beats[static_cast<std::size_t>(entry.get<long long>() - 1)]
                                       : nullptr;
                if (!beat || !beat->is_object()) {
                    issues.push_back(location + " 场" + key + " 的兑现引用 " + shown + " 与剧本不符");
                    continue;
                }
                const long long ref = entry.get<long long>();
                const std::string beat_key = scene_key(_get(*beat, "scene_id"));
                if (beat_key != key) {
                    auto beat_at = scene_order.find(beat_key);
                    // A payoff cited outside its own scene is accepted only in a later scene and
                    // with a visible action. It is held as deferred for now, because whether its
                    // own scene has a shot is known only after all clips are read.
                    if (beat_at != scene_order.end() && beat_at->second < scene_order[key] && visible)
                        deferred_beats.insert(ref);
                    else
                        issues.push_back(location + " 场" + key + " 的兑现引用 " + shown + " 与剧本不符");
                } else if (visible) {
                    covered_beats.insert(ref);
                } else {
                    issues.push_back(location + " 的兑现引用 " + shown + " 所在镜头缺少可见动作");
                }
            }
        }

        // Maps each normalized script line to everyone who speaks it in the scenes this clip uses.
        // If two characters share a line, either is accepted.
        std::map<std::string, std::set<std::string>> source_speakers;
        for (const auto& key : clip_scenes) {
            const Json& scene = *by_id[scene_order[key]].second;
            for (const auto& line : list_or_empty(_get(scene, "dialogue"))) {
                if (!line.is_object()) continue;
                const std::string words = normalize(_get(line, "line"));
                const std::string speaker = _text(_get(line, "speaker"));
                if (!words.empty() && !speaker.empty()) source_speakers[words].insert(speaker);
            }
        }
        for (const auto& row : list_or_empty(_get(clip, "dialogue"))) {
            if (!row.is_object()) continue;
            auto allowed = source_speakers.find(normalize(_get(row, "line")));
            // A line that does not occur in those scenes is skipped: this check compares speakers,
            // not wording.
            if (allowed == source_speakers.end()) continue;
            const std::string speaker = _text(_get(row, "speaker"));
            if (allowed->second.count(speaker)) continue;
            issues.push_back(clip_label + " 场" + sorted_join(clip_scenes) + "：「" + stored_text(_get(row, "line")) +
                             "」由" + speaker + "说，剧本为" + sorted_join(allowed->second));
        }
    }

    // A deferred payoff counts once the beat's own scene has a shot anywhere on the board. If beat
    // 1 belongs to scene 1 and is cited in scene 3, it stays uncovered when scene 1 has no shot.
    for (long long ref : deferred_beats) {
        const Json& beat = beats[static_cast<std::size_t>(ref - 1)];
        if (covered_scenes.count(scene_key(_get(beat, "scene_id")))) covered_beats.insert(ref);
    }
    for (std::size_t i = 0; i < beats.size(); ++i) {
        const Json& beat = beats[i];
        if (!beat.is_object() || covered_beats.count(static_cast<long long>(i + 1))) continue;
        issues.push_back("场" + stored_text(_get(beat, "scene_id")) + " 的关键兑现 #" + std::to_string(i + 1) +
                         " 缺少对应镜头：" + value::text_or_empty(_get(beat, "payoff")));
    }
    for (const auto& [key, scene] : by_id)
        if (!covered_scenes.count(key)) warnings.push_back("场" + key + " 无镜头引用，核对是否为有意省略");
    return finish();
}

// ---- style repair --------------------------------------------------------------

Json& repair_storyboard_style(Json& board, long long episode) {
    // Clips are handled in order, since each may take its opening state from the one before.
    // Filled fields are kept as they are.
    if (!board.is_object() || !_get(board, "clips").is_array()) return board;
    Json& clips = board["clips"];
    for (std::size_t i = 0; i < clips.size(); ++i) {
        Json& clip = clips[i];
        if (!clip.is_object()) continue;
        const Json& scene = _get(clip, "scene");
        const std::string label = _filled(scene) ? value::text_form(scene)
                                                 : "第" + std::to_string(episode) + "集场景" + std::to_string(i + 1);
        const Json& purpose_value = _get(clip, "dramatic_purpose");
        // Label and purpose are copied into strings before fill adds keys to the clip, so later
        // texts do not depend on references into it.
        const std::string purpose = value::truthy(purpose_value) ? value::text_form(purpose_value) : "";
        const auto fill = [&](const char* key, const std::string& text) {
            if (!_filled(_get(clip, key))) clip[key] = text;
        };
        fill("spatial_anchor", label + "内的人物站位与物件方位");
        fill("video_prompt", label + "：" + (purpose.empty() ? "人物按因果推进当前动作" : purpose));
        if (!_filled(_get(clip, "continuity_in"))) {
            // The previous clip has already been through this loop, so its continuity_out is
            // filled by now and the two clips meet on the same text.
            if (i > 0 && clips[i - 1].is_object())
                clip["continuity_in"] = value::text_or_empty(_get(clips[i - 1], "continuity_out"));
            else
                clip["continuity_in"] = "本集开端";
        }
        // This closing text stays for the last clip, and also when the next entry is not an
        // object.
        std::string next = "本集收束";
        if (i + 1 < clips.size() && clips[i + 1].is_object()) {
            const Json& next_scene = _get(clips[i + 1], "scene");
            next = value::truthy(next_scene) ? value::text_form(next_scene) : "下一段";
        }
        fill("continuity_out", label + "的动作结果，可衔接" + next);
        if (!_get(clip, "shots").is_array()) continue;
        for (auto& shot : clip["shots"]) {
            if (!shot.is_object()) continue;
            // Filling the action makes visible_action true for this shot, so a coverage repair or
            // audit run afterwards treats it as visible.
            if (!_filled(_get(shot, "action")))
                shot["action"] = label + "中人物围绕“" + (purpose.empty() ? label : purpose) + "”完成可见动作";
            if (!_filled(_get(shot, "composition"))) shot["composition"] = "人物居中，主体清晰，保留关键道具与视线方向";
        }
    }
    return board;
}

}  // namespace app::storyboard_gates
