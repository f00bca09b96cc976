/*
 * Reduces free-form camera notes on storyboard shots to a small set of move kinds and writes them
 * back in fixed wording. normalize_camera_plan settles a kind for each shot, rewrites its movement
 * text and rebuilds the clip's camera_plan. ensure_dynamic_camera then promotes one shot if the
 * whole board is static, and static_camera_issues reports a board that still has no move. That
 * order matters, because normalizing again rebuilds each plan and discards a recorded promotion.
 * The pattern tables behind these steps are built once and shared.
 */
#include "app/storyboard/camera_plan.h"

#include <map>

#include "app/base/fields.h"
#include "app/base/regex.h"
#include "app/story/dialogue.h"

namespace app::camera_plan {

using fields::_get;
using fields::_text;

namespace {

struct Entry {
    Regex pattern;
    std::string kind;
};

struct Tables {
    Regex unstable{"手持|晃动|摇晃|抖动|甩镜|甩|环绕|绕拍|绕行|handheld|hand-held|\\bshake\\b|shaky|orbit|whip|dutch",
                   Regex::IGNORECASE};
    Regex excess{"快速|剧烈|大幅|急推|急拉|急摇|fast|rapid|violent", Regex::IGNORECASE};
    std::vector<Entry> moves;
    std::vector<Entry> intents;
    // Specific kind -> generic kinds its own words also trigger.
    std::vector<std::pair<std::string, std::set<std::string>>> generalisations{
        {TILT_UP, {PAN}}, {TILT_DOWN, {PAN}}, {TRUCK_LEFT, {TRUCK}}, {TRUCK_RIGHT, {TRUCK}}};
    Regex dramatic{"逼|抢|撕|追|挡|甩|揭|塞|抓|夺|推|摔|拦|逼问|亮出|摊开|反将"};
    Regex downward{"下|跌|跪|退|伏|低头|蹲"};
    Regex upward{"上|抬|举|仰|站起|起身"};

    Tables() {
        const auto move = [this](const char* pattern, const std::string& kind) {
            moves.push_back({Regex(pattern, Regex::IGNORECASE), kind});
        };
        // Order is priority, since camera_move_type takes the first match. The broad PAN and TRUCK
        // patterns must stay last: "上摇" also contains "摇" and would otherwise read as PAN instead
        // of TILT_UP.
        move("跟拍|跟随|跟移|tracking|follow", TRACKING);
        move("推近|推镜|推进|缓推|push\\s*in|dolly\\s*in", PUSH_IN);
        move("拉远|拉镜|后拉|pull\\s*out|dolly\\s*out", PULL_OUT);
        move("向右|右移|truck\\s*right|pan\\s*right", TRUCK_RIGHT);
        move("向左|左移|truck\\s*left|pan\\s*left", TRUCK_LEFT);
        move("上升|上摇|上仰|tilt\\s*up|pedestal\\s*up", TILT_UP);
        move("下降|下摇|下俯|tilt\\s*down|pedestal\\s*down", TILT_DOWN);
        move("摇|pan|tilt|pedestal", PAN);
        move("横移|平移|truck|移动", TRUCK);

        // An intent needs a camera word and a move within one clause: the gap is short and cannot
        // cross the listed punctuation. "镜头缓缓下摇" matches, while in "镜头不动，他后撤一步" the comma keeps
        // the actor's step back from reading as a camera move.
        const std::string zh = "(?:镜头|机位)[^。；，,]{0,12}?";
        const std::string en = "\\b(?:camera|lens)\\b[^.!?,;]{0,24}?";
        const auto intent = [this](const std::string& pattern, const std::string& kind, std::uint32_t flags) {
            intents.push_back({Regex(pattern, flags), kind});
        };
        intent(zh + "(?:下摇|向下摇|下俯|俯拍)", TILT_DOWN, Regex::NONE);
        intent(zh + "(?:上摇|向上摇|上仰|仰拍)", TILT_UP, Regex::NONE);
        intent(zh + "(?:推近|推进|前推)", PUSH_IN, Regex::NONE);
        intent(zh + "(?:拉远|后拉|后撤)", PULL_OUT, Regex::NONE);
        intent(zh + "右移", TRUCK_RIGHT, Regex::NONE);
        intent(zh + "左移", TRUCK_LEFT, Regex::NONE);
        intent(en + "\\btilt(?:s|ing|ed)?\\s+down\\b", TILT_DOWN, Regex::IGNORECASE);
        intent(en + "\\btilt(?:s|ing|ed)?\\s+up\\b", TILT_UP, Regex::IGNORECASE);
        intent(en + "\\bpush(?:es|ing|ed)?\\s+in\\b", PUSH_IN, Regex::IGNORECASE);
        intent(en + "\\bpull(?:s|ing|ed)?\\s+out\\b", PULL_OUT, Regex::IGNORECASE);
    }
};

// The regexes are compiled on the first call and live until the program ends, so references handed
// out from here stay valid.
const Tables& tables() {
    static const Tables t;
    return t;
}

// The model plan's value for a key, or the fixed default when it is empty.
Json plan_text(const Json& plan, const char* key, const char* fallback) {
    const std::string value = _text(_get(plan, key));
    return value.empty() ? Json(fallback) : Json(value);
}

}  // namespace

// Kinds that clearer wording in the shot's own text may override. STATIC belongs here because it
// is also the result for an empty, unstable or unrecognised note.
const std::set<std::string>& _GENERIC_MOVES() {
    static const std::set<std::string> kinds{TRUCK, PAN, STATIC};
    return kinds;
}

const Regex& _CAMERA_UNSTABLE() { return tables().unstable; }
const Regex& _CAMERA_EXCESS() { return tables().excess; }

std::string camera_move_type(const Json& value) {
    const std::string note = _text(value);
    const Tables& t = tables();
    // Instability is tested before the moves, so "手持跟拍" gives STATIC and not TRACKING.
    if (note.empty() || t.unstable.test(note)) return STATIC;
    for (const auto& entry : t.moves)
        if (entry.pattern.test(note)) return entry.kind;
    return STATIC;
}

// Collects every kind the note triggers, then removes generic ones implied by a specific one.
// "镜头上摇" triggers TILT_UP and PAN and leaves TILT_UP; "推近后横移" keeps both PUSH_IN and TRUCK. Unlike
// camera_move_type, it applies no instability test, and a note without a match gives an empty set
// instead of STATIC.
std::set<std::string> distinct_camera_moves(const Json& value) {
    const std::string note = _text(value);
    std::set<std::string> kinds;
    if (note.empty()) return kinds;
    const Tables& t = tables();
    for (const auto& entry : t.moves)
        if (entry.pattern.test(note)) kinds.insert(entry.kind);
    for (const auto& [specific, suppressed] : t.generalisations)
        if (kinds.count(specific))
            for (const auto& kind : suppressed) kinds.erase(kind);
    return kinds;
}

// Looks for a move spelled out in the shot's descriptive fields. The movement field is left out,
// since the result is used to correct it.
std::optional<std::string> explicit_camera_intent(const Json& shot) {
    if (!shot.is_object()) return std::nullopt;
    const std::string blob = _text(_get(shot, "transition")) + " " + _text(_get(shot, "action")) + " " +
                             _text(_get(shot, "description_en")) + " " + _text(_get(shot, "video_prompt"));
    std::set<std::string> kinds;
    for (const auto& entry : tables().intents)
        if (entry.pattern.test(blob)) kinds.insert(entry.kind);
    // Two different moves contradict each other, so neither is taken; repeated mentions of one
    // kind collapse in the set and still count as one.
    if (kinds.size() != 1) return std::nullopt;
    return *kinds.begin();
}

// Returns the kind to use and, when it was replaced, the former kind. A movement "手持" reads as
// STATIC; with the action "镜头缓缓推近" the result is PUSH_IN with STATIC as the replaced kind. A
// specific kind is kept even if the text names another move.
std::pair<std::string, std::optional<std::string>> align_camera_with_action(const std::string& kind,
                                                                            const Json& shot) {
    if (!_GENERIC_MOVES().count(kind)) return {kind, std::nullopt};
    const auto intent = explicit_camera_intent(shot);
    if (intent && *intent != kind) return {*intent, kind};
    return {kind, std::nullopt};
}

std::string movement_text(const std::string& kind) {
    // This wording matches none of the move patterns, so camera_move_type reads it back as STATIC,
    // which the later whole-board checks rely on.
    if (kind == STATIC) return "固定机位，镜头完全不动";
    return "缓慢小幅" + kind + "，全程匀速";
}

// Works in place, and clips without any object shot are left as they are. Corrections are recorded
// in each clip's camera_plan; the returned list is empty.
std::vector<std::string> normalize_camera_plan(Json& clips, const Json& places) {
    if (!clips.is_array()) return {};
    // Place -> the first anchors written for it; lives for this board only.
    std::map<std::string, std::map<std::string, std::string>> anchors;
    for (std::size_t p = 0; p < clips.size(); ++p) {
        Json& clip = clips[p];
        if (!clip.is_object()) continue;
        auto shots_it = clip.find("shots");
        if (shots_it == clip.end() || !shots_it->is_array()) continue;
        // Items that are no objects are left out, and ensure_dynamic_camera counts the same way,
        // so a position there fits the shot_moves index built here.
        std::vector<Json*> shots;
        for (auto& shot : *shots_it)
            if (shot.is_object()) shots.push_back(&shot);
        if (shots.empty()) continue;

        // A copy, because the clip's own camera_plan is overwritten at the end while its axis,
        // lens and other texts are still needed.
        const Json model = _get(clip, "camera_plan").is_object() ? clip["camera_plan"] : Json::object();
        const std::string scene_id = _text(_get(*shots.front(), "scene_id"));
        Json moves = Json::array();
        Json repairs = Json::array();
        for (std::size_t n = 0; n < shots.size(); ++n) {
            Json& shot = *shots[n];
            const auto [kind, replaced] = align_camera_with_action(camera_move_type(_get(shot, "movement")), shot);
            if (replaced) {
                Json row = Json::object();
                row["shot"] = static_cast<long long>(n + 1);
                row["from"] = *replaced;
                row["to"] = kind;
                row["reason"] = REPAIR_REASON;
                repairs.push_back(std::move(row));
            }
            moves.push_back(kind);
            // Replaces the original note, so later steps see the settled wording and no unstable
            // or mixed instructions remain in this field.
            shot["movement"] = movement_text(kind);
        }

        // Anchors are written after the shots: adding a key to the clip may
        // move its members, which would leave the shot pointers dangling.
        std::string place = _text(_get(places, scene_id.c_str()));
        if (place.empty()) place = scene_id;
        // The clip index gives a clip without scene or place its own key, so two such clips do not
        // share anchors.
        if (place.empty()) place = "clip-" + std::to_string(p);
        auto& record = anchors[place];
        for (const char* key : {"spatial_anchor", "spatial_anchor_en"}) {
            auto known = record.find(key);
            if (known != record.end() && !known->second.empty()) {
                // A later clip at the same place loses its own wording and takes the first one,
                // which keeps the described space consistent. The two languages are tracked
                // separately, so each may come from a different clip.
                clip[key] = known->second;
            } else {
                const std::string own = _text(_get(clip, key));
                // An empty anchor is not recorded, so the next clip at this place can still supply
                // it. Earlier clips are not filled in afterwards.
                if (!own.empty()) record[key] = own;
            }
        }

        std::string location = _text(_get(model, "location"));
        if (location.empty()) location = scene_id;
        if (location.empty()) location = "clip-" + std::to_string(p);
        Json plan = Json::object();
        plan["location"] = location;
        plan["axis"] = plan_text(model, "axis", "locked 180-degree axis with fixed actor blocking");
        plan["screen_direction"] = plan_text(model, "screen_direction", "the previously locked screen direction");
        plan["lens"] = plan_text(model, "lens", "35mm");
        plan["height"] = plan_text(model, "height", "eye level");
        plan["motion_budget"] = "per_shot";
        plan["shot_moves"] = std::move(moves);
        plan["end_state"] = "held";
        // Depends on the position in the list alone: false for the first clip, true for later
        // ones, even if the place changes.
        plan["continue_from_previous"] = p > 0;
        plan["camera_direction_repairs"] = std::move(repairs);
        clip["camera_plan"] = std::move(plan);
    }
    return {};
}

// Promotes one shot to a gentle move when every shot is static. Returns a label for that shot, or
// an empty string when nothing was changed.
std::string ensure_dynamic_camera(Json& clips) {
    // Position counts object shots within the clip from zero. The shot pointer stays usable
    // because the clips and shots arrays are not resized in this function.
    struct Candidate {
        std::size_t clip;
        Json* shot;
        std::size_t position;
    };
    if (!clips.is_array()) return "";
    std::vector<Candidate> candidates;
    for (std::size_t c = 0; c < clips.size(); ++c) {
        Json& clip = clips[c];
        if (!clip.is_object() || !_get(clip, "shots").is_array()) continue;
        std::size_t position = 0;
        for (auto& shot : clip["shots"])
            if (shot.is_object()) candidates.push_back({c, &shot, position++});
    }
    if (candidates.empty()) return "";
    // A single moving shot anywhere is enough to leave the whole board untouched.
    for (const auto& candidate : candidates)
        if (camera_move_type(_get(*candidate.shot, "movement")) != STATIC) return "";

    const Tables& t = tables();
    // The strongest delivery among the clip's dialogue lines, never below 0. All shots of a clip
    // share this value.
    const auto speech = [&](const Json& clip) {
        int best = 0;
        const Json& lines = _get(clip, "dialogue");
        if (!lines.is_array()) return 0;
        for (const auto& line : lines)
            if (line.is_object()) best = std::max(best, dialogue::delivery_intensity(_get(line, "delivery")));
        return best;
    };
    const Candidate* chosen = nullptr;
    int best_score = -1;
    for (const auto& candidate : candidates) {
        int score = speech(clips[candidate.clip]);
        if (t.dramatic.test(_text(_get(*candidate.shot, "action")))) score += 3;
        // Strictly greater, so the earliest shot wins a tie. A plain shot in a clip with intensity
        // 2 scores 2 and loses to a silent clip's shot with "夺" in its action, which scores 3.
        // Starting from -1 guarantees a choice, since no score is below 0.
        if (score > best_score) {
            best_score = score;
            chosen = &candidate;
        }
    }

    const std::string action = _text(_get(*chosen->shot, "action"));
    // The camera follows the body's direction. Downward words are tested first, so "起身又跪下" gives
    // TILT_DOWN; without either direction the shot gets PUSH_IN.
    const std::string kind = t.downward.test(action) ? TILT_DOWN : t.upward.test(action) ? TILT_UP : PUSH_IN;
    (*chosen->shot)["movement"] = movement_text(kind);

    Json& clip = clips[chosen->clip];
    // Keeps an existing plan in step with the new movement text. Without a plan holding a
    // shot_moves array, the shot text alone changes.
    if (_get(clip, "camera_plan").is_object() && _get(clip["camera_plan"], "shot_moves").is_array()) {
        Json& plan = clip["camera_plan"];
        if (chosen->position < plan["shot_moves"].size()) plan["shot_moves"][chosen->position] = kind;
        if (!plan.contains("camera_direction_repairs")) plan["camera_direction_repairs"] = Json::array();
        Json row = Json::object();
        row["shot"] = static_cast<long long>(chosen->position + 1);
        row["from"] = STATIC;
        row["to"] = kind;
        row["reason"] = PROMOTION_REASON;
        if (plan["camera_direction_repairs"].is_array()) plan["camera_direction_repairs"].push_back(std::move(row));
    }

    std::string label = _text(_get(clip, "clip_id"));
    if (label.empty()) {
        std::size_t first = chosen->clip;
        for (std::size_t c = 0; c < clips.size(); ++c)
            if (clips[c] == clip) {
                first = c;
                break;
            }
        label = "clip-" + std::to_string(first + 1);
    }
    // Shot numbers in the label start at 1, so position 1 in a clip with the id "c3" gives
    // "c3镜头2".
    return label + "镜头" + std::to_string(chosen->position + 1);
}

// Reads the board without changing it. An empty list means at least one shot moves; a malformed
// board is reported instead of passing.
std::vector<std::string> static_camera_issues(const Json& board) {
    if (!board.is_object()) return {"分镜不是对象，无法校验运镜"};
    const Json& clips = _get(board, "clips");
    if (!clips.is_array() || clips.empty()) return {"分镜缺少片段，无法校验运镜"};
    bool any_shot = false;
    bool all_static = true;
    for (const auto& clip : clips) {
        // The array test must come before clip["shots"], because operator[] on a const object
        // requires the key to exist.
        if (!clip.is_object() || !_get(clip, "shots").is_array()) continue;
        for (const auto& shot : clip["shots"]) {
            if (!shot.is_object()) continue;
            any_shot = true;
            if (camera_move_type(_get(shot, "movement")) != STATIC) all_static = false;
        }
    }
    // Must precede the static test: all_static is still true when no shot was seen, and the wrong
    // message would be given.
    if (!any_shot) return {"分镜缺少镜头，无法校验运镜"};
    if (all_static)
        return {"本集所有镜头均为 Static，至少需要一个有动机的缓慢推/拉/摇/跟镜；编译器已尝试自动提升一个镜头，仍失败说明分镜结构无效"};
    return {};
}

}  // namespace app::camera_plan
