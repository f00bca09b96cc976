// The shot-plan compiler: the model cites locked lines by id, props by cue
// and cuts by hint; this expands them into the stored contract and repairs
// what is mechanical (lines cited in the wrong scene or order, camera wording,
// prop holders written as props or places) instead of asking the model again.
#include <algorithm>
#include <map>
#include <memory>
#include <unordered_map>

#include "app/assets/asset_library.h"
#include "app/base/text.h"
#include "app/storyboard/camera_plan.h"
#include "app/storyboard/storyboard_checks.h"
#include "app/storyboard/storyboard_internal.h"

namespace app::storyboard_checks {


namespace {

// Script positions and rows of the ledger, for lookups by id.
class LedgerIndex {
public:
    // Keeps pointers into `sources`, so the ledger must outlive this index and stay unmodified.
    // Order is the ledger's iteration order, starting at 0; a ledger that is not an object gives
    // an empty index, and every lookup then misses.
    explicit LedgerIndex(const Json& sources) {
        if (!sources.is_object()) return;
        for (const auto& [id, row] : sources.items()) {
            order_.emplace(id, rows_.size());
            rows_.push_back(&row);
        }
    }
    const Json* row(const std::string& id) const {
        auto it = order_.find(id);
        return it == order_.end() ? nullptr : rows_[it->second];
    }
    std::optional<std::size_t> order(const std::string& id) const {
        auto it = order_.find(id);
        if (it == order_.end()) return std::nullopt;
        return it->second;
    }
    std::size_t size() const { return rows_.size(); }

private:
    std::unordered_map<std::string, std::size_t> order_;
    std::vector<const Json*> rows_;
};

std::string row_text(const Json& row, const char* key) { return _text(_get(row, key)); }

// A citation may be a record with an "id" or the bare id itself; both forms lead to the same
// ledger lookup.
std::string ref_id(const Json& entry) { return entry.is_object() ? _text(_get(entry, "id")) : _text(entry); }


// Every shot record of the board, clips and shots in list order.
std::vector<Json*> board_shots(Json& clips) {
    // The pointers stay valid while keys are added inside a shot, but not once a clip gains a key
    // or a clip or shot list changes size. Callers therefore edit only the shots themselves while
    // they hold this list.
    std::vector<Json*> out;
    if (!clips.is_array()) return out;
    for (auto& clip : clips) {
        if (!clip.is_object() || !_get(clip, "shots").is_array()) continue;
        for (auto& shot : clip["shots"])
            if (shot.is_object()) out.push_back(&shot);
    }
    return out;
}

// Compares the whole entry, not just its id, so a citation of the same line with another delivery
// is left in place. One call removes one occurrence.
void remove_first_equal(Json& list, const Json& entry) {
    if (!list.is_array()) return;
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i] == entry) {
            list.erase(i);
            return;
        }
}

}  // namespace

// ---- spoken-reference repair -------------------------------------------------

void _relocate_spoken_refs(Json& clips, const Json& sources) {
    // Moves citations that sit in a shot of the wrong scene to a shot of the line's own scene. A
    // first pass records where correctly placed lines stand, and a second pass fits each misplaced
    // line between them. What finds no fitting shot stays where it was.
    const LedgerIndex ledger(sources);
    std::vector<Json*> shots = board_shots(clips);
    if (shots.empty()) return;

    struct Misplaced {
        std::string id;
        std::size_t index;
        // Held as a copy because the spoken lists are edited while the misplaced items are worked
        // through.
        Json entry;
        std::size_t order;
    };
    // Line id to index of the shot that cites it in the right scene. emplace keeps the first such
    // shot when a line is cited repeatedly.
    std::map<std::string, std::size_t> anchors;
    std::vector<Misplaced> misplaced;
    for (std::size_t i = 0; i < shots.size(); ++i) {
        const Json& spoken = _get(*shots[i], "spoken");
        if (!spoken.is_array()) continue;
        const std::string scene = _text(_get(*shots[i], "scene_id"));
        for (const auto& entry : spoken) {
            const std::string id = ref_id(entry);
            const Json* row = ledger.row(id);
            // Ids that the ledger does not know are left alone here; spoken_step reports them
            // later.
            if (!row) continue;
            if (row_text(*row, "scene_id") == scene)
                anchors.emplace(id, i);
            else
                misplaced.push_back({id, i, entry, *ledger.order(id)});
        }
    }
    // Working in script order matters because each line placed becomes an anchor that narrows the
    // window for the lines after it.
    std::stable_sort(misplaced.begin(), misplaced.end(),
                     [](const Misplaced& a, const Misplaced& b) { return a.order < b.order; });

    for (const auto& item : misplaced) {
        Json& source_shot = *shots[item.index];
        // The line already has a correct home, either from the first pass or from an earlier item
        // of this loop, so this citation is a surplus copy and is dropped.
        if (anchors.count(item.id)) {
            remove_first_equal(source_shot["spoken"], item.entry);
            continue;
        }
        std::size_t lower = 0;
        std::size_t upper = shots.size() - 1;
        for (const auto& [id, pos] : anchors) {
            const std::size_t other = *ledger.order(id);
            if (other < item.order) lower = std::max(lower, pos);
            if (other > item.order) upper = std::min(upper, pos);
        }
        const Json& row = *ledger.row(item.id);
        const std::string scene = row_text(row, "scene_id");
        const std::string speaker = row_text(row, "speaker");
        std::optional<std::size_t> chosen;
        // Candidates are ranked by speaker presence first and distance second, smaller being
        // better. A shot three away that already has the speaker, key (0, 3), beats a neighbour
        // without the speaker, key (1, 1). On a tie the earlier shot is kept.
        std::pair<int, std::size_t> best{2, 0};
        for (std::size_t i = lower; i <= upper && i < shots.size(); ++i) {
            const Json& shot = *shots[i];
            if (_text(_get(shot, "scene_id")) != scene) continue;
            // A missing list can be created below, but a malformed one must not be appended to;
            // run ends the compilation when it meets it.
            if (shot.contains("spoken") && !shot["spoken"].is_array()) continue;
            const int flag = list_has(_get(shot, "characters"), speaker) ? 0 : 1;
            // The larger index is the minuend because the type is unsigned and a negative
            // difference would wrap.
            const std::size_t distance = i > item.index ? i - item.index : item.index - i;
            const std::pair<int, std::size_t> key{flag, distance};
            if (!chosen || key < best) {
                chosen = i;
                best = key;
            }
        }
        if (!chosen) continue;

        Json& target = *shots[*chosen];
        // A shot that takes over a line has to show its speaker, so the cast is extended and the
        // action text gains a note to frame the face and mouth.
        if (!list_has(_get(target, "characters"), speaker)) {
            Json cast = _get(target, "characters").is_array() ? target["characters"] : Json::array();
            cast.push_back(speaker);
            target["characters"] = std::move(cast);
            target["action"] =
                text::strip(_text(_get(target, "action")) + " 构图兼顾" + speaker + "说话时的面部和口型。");
        }
        if (!target.contains("spoken")) target["spoken"] = Json::array();
        Json& list = target["spoken"];
        list.push_back(item.entry);
        std::vector<Json> entries(list.begin(), list.end());
        // The new entry was appended at the end, so the list is put back into script order.
        // Entries with unknown ids sort behind the known ones and keep their relative order.
        std::stable_sort(entries.begin(), entries.end(), [&](const Json& a, const Json& b) {
            const auto oa = ledger.order(ref_id(a));
            const auto ob = ledger.order(ref_id(b));
            if (!oa) return false;
            if (!ob) return true;
            return *oa < *ob;
        });
        list = Json(entries);
        // From here on the line counts as placed, for the ordering windows and for further copies
        // of the same citation.
        anchors[item.id] = *chosen;
        // Source and target are always different shots, since the source's scene differs from the
        // line's scene and the target's equals it. The removal therefore cannot hit the entry just
        // added.
        remove_first_equal(source_shot["spoken"], item.entry);
    }
}

std::vector<std::string> _reorder_spoken_refs(Json& clips, const Json& sources) {
    const LedgerIndex ledger(sources);
    struct Slot {
        Json* shot;
        std::size_t index;
        std::string id;
        Json entry;
        std::size_t order;
    };
    std::vector<Slot> slots;
    for (Json* shot : board_shots(clips)) {
        const Json& spoken = _get(*shot, "spoken");
        if (!spoken.is_array()) continue;
        for (std::size_t i = 0; i < spoken.size(); ++i) {
            // Only record entries with a known id become slots. Bare ids and unknown ones keep
            // their list position and are not part of the sorting.
            if (!spoken[i].is_object()) continue;
            const std::string id = ref_id(spoken[i]);
            if (const auto order = ledger.order(id)) slots.push_back({shot, i, id, spoken[i], *order});
        }
    }
    if (slots.size() < 2) return {};
    bool ordered_already = true;
    // Equal neighbours count as ordered, so a line cited twice in a row does not trigger a rewrite
    // or a note.
    for (std::size_t k = 1; k < slots.size(); ++k)
        if (slots[k].order < slots[k - 1].order) ordered_already = false;
    if (ordered_already) return {};

    std::vector<Slot> ordered = slots;
    std::stable_sort(ordered.begin(), ordered.end(), [](const Slot& a, const Slot& b) { return a.order < b.order; });
    // Per shot, in board order: (slot position, assigned line id, assigned entry).
    std::vector<std::pair<Json*, std::vector<std::tuple<std::size_t, std::string, Json>>>> regrouped;
    for (std::size_t k = 0; k < slots.size(); ++k) {
        // Slots were collected shot by shot, so slots of one shot are adjacent and comparing with
        // the last group is enough.
        if (regrouped.empty() || regrouped.back().first != slots[k].shot) regrouped.push_back({slots[k].shot, {}});
        regrouped.back().second.emplace_back(slots[k].index, ordered[k].id, ordered[k].entry);
    }
    for (auto& [shot, assigned] : regrouped) {
        std::stable_sort(assigned.begin(), assigned.end(),
                         [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
        Json cast = _get(*shot, "characters").is_array() ? (*shot)["characters"] : Json::array();
        for (const auto& [index, id, entry] : assigned) {
            (*shot)["spoken"][index] = entry;
            // The lookup cannot miss, because slots were built only from ids the ledger contains.
            // Speakers are added to the cast, while names already there stay even if their line
            // moved away.
            const std::string speaker = row_text(*ledger.row(id), "speaker");
            if (!list_has(cast, speaker)) cast.push_back(speaker);
        }
        (*shot)["characters"] = std::move(cast);
    }
    return {"台词引用顺序与锁定剧本不一致，已按剧本顺序机械归位到现有镜头，无需重生成"};
}

// ---- compilation -------------------------------------------------------------

namespace {

// One compilation's working state: ledger, scenes, prop positions and the
// name resolver's cache, all dropped when the call ends.
class Compiler {
public:
    // script and board are held by reference and must outlive the compiler; assets are copied,
    // with anything that is not an object replaced by an empty one. The members accumulate during
    // run, so an instance serves a single run.
    Compiler(const Json& script, Json& board, const Json& assets)
        : script_(script), board_(board), assets_(assets.is_object() ? assets : Json::object()) {}

    // Returns the issues; `finished` is false when a fault ended the pass early.
    std::vector<std::string> run(bool& finished);

private:
    std::string resolve(const std::string& name, const char* kind);
    std::optional<Position> position(const Json& value);
    // Empty for a scene id the script does not list. Two unlisted scenes thus compare as the same
    // place, while a listed and an unlisted scene differ.
    std::optional<std::string> place_of(const std::string& scene_id) const;
    // Records are reached by index each time: a key added to a clip may move
    // the clip's members, so no reference into a clip outlives one edit.
    Json& clip_at(std::size_t c) { return board_["clips"][c]; }
    Json& shot_at(std::size_t c, std::size_t s) { return clip_at(c)["shots"][s]; }
    void prop_step(std::size_t c, std::size_t s, const std::string& context, const Json& cues);
    void spoken_step(std::size_t c, std::size_t s, const std::string& context, const Json& spoken);
    void transition_step(std::size_t c, std::size_t s, const std::string& context);

    const Json& script_;
    Json& board_;
    Json assets_;
    Json sources_;
    std::unique_ptr<LedgerIndex> ledger_;
    Json places_ = Json::object();
    std::map<std::string, std::string> place_text_;
    // Points into script_, which is not modified during the run.
    std::map<std::string, const Json*> scenes_;
    std::vector<std::string> issues_;
    // Lines already written to some clip's dialogue, across the whole episode.
    std::set<std::string> used_;
    std::set<std::string> actors_;
    std::map<std::pair<std::string, std::string>, std::string> resolved_;
    // Last accepted position of each prop, carried from shot to shot and from clip to clip.
    std::map<std::string, Position> positions_;
    // Props shown in the current clip, in order of first appearance; cleared at the start of each
    // clip.
    std::vector<std::string> visible_props_;
    std::optional<std::size_t> previous_clip_;
    std::optional<std::pair<std::size_t, std::size_t>> previous_shot_;
};

std::string Compiler::resolve(const std::string& name, const char* kind) {
    // The kind belongs to the key because one name can resolve differently as a character, a prop
    // or a location. Empty results, which the callers treat as no match, are cached as well.
    const auto key = std::make_pair(name, std::string(kind));
    auto it = resolved_.find(key);
    if (it != resolved_.end()) return it->second;
    std::string canonical = asset_library::canonical_asset_name(Json(name), assets_, std::string(kind));
    resolved_.emplace(key, canonical);
    return canonical;
}

std::optional<Position> Compiler::position(const Json& value) {
    auto pos = _prop_position(value);
    // Names from the script's casts and speakers are accepted as written, before the asset lookup
    // could change them. This needs actors_ to be filled before the first prop cue is read.
    if (!pos || !pos->holder || actors_.count(*pos->holder)) return pos;
    const std::string character = resolve(*pos->holder, "characters");
    if (!character.empty()) return Position{character, pos->location};
    // A holder that is really an object or a place becomes part of the location and the prop is
    // left without a holder. Holder "盒子" with location "底部" gives no holder and "盒子 · 底部".
    std::string container = resolve(*pos->holder, "props");
    if (container.empty()) container = resolve(*pos->holder, "locations");
    if (!container.empty()) {
        // When the location already names the container, prefixing it would only repeat the name.
        if (text::contains(pos->location, container)) return Position{std::nullopt, pos->location};
        return Position{std::nullopt, container + " · " + pos->location};
    }
    // A holder that matches nothing in the assets is kept unchanged.
    return pos;
}

std::optional<std::string> Compiler::place_of(const std::string& scene_id) const {
    if (!scenes_.count(scene_id)) return std::nullopt;
    auto it = place_text_.find(scene_id);
    return it == place_text_.end() ? std::string() : it->second;
}

// Turns a shot's cues into prop_states, one row per prop. Each cue gets a start and an end
// position, is checked, may extend the cast for a handover, and then updates the episode-wide
// position. A rejected cue adds an issue and leaves the position as it was.
void Compiler::prop_step(std::size_t c, std::size_t s, const std::string& context, const Json& cues) {
    Json states = Json::array();
    std::map<std::string, std::size_t> seen;  // prop -> row index in states
    for (const auto& cue : cues) {
        const std::string raw_prop = cue.is_object() ? _text(_get(cue, "prop")) : "";
        std::string prop = raw_prop.empty() ? "" : resolve(raw_prop, "props");
        // A prop unknown to the assets is tracked under the name the cue gave it.
        if (prop.empty()) prop = raw_prop;
        if (prop.empty()) {
            issues_.push_back(context + "道具名为空");
            continue;
        }
        std::optional<Position> start;
        // A tracked position wins over the cue's own "initial", which is read only until the prop
        // has been accepted once. This keeps the chain unbroken when a later cue states a
        // different starting place.
        if (auto known = positions_.find(prop); known != positions_.end())
            start = known->second;
        else
            start = position(_get(cue, "initial"));
        if (!start) {
            issues_.push_back(context + "道具「" + prop + "」首次出镜缺少有效位置");
            continue;
        }
        const Json& target = _get(cue, "move_to");
        // Without move_to the prop stays where it is and no action is needed. A move_to that
        // yields no position leaves end empty and is reported below, as is a real move without an
        // action.
        const std::optional<Position> end = target.is_null() ? start : position(target);
        const std::string action = _text(_get(cue, "action"));
        if (!end || (*end != *start && action.empty())) {
            issues_.push_back(context + "道具「" + prop + "」移动需要新位置和可见动作");
            continue;
        }

        // In a change of holder both people should be in frame. If a prop goes from A to B and the
        // shot's cast holds only A, B is added when the visible action names B or the scene's cast
        // lists B.
        if (start->holder != end->holder) {
            Json& shot = shot_at(c, s);
            // A copy, because the shot's own cast is replaced further down while this list is
            // still needed.
            const Json cast = _get(shot, "characters").is_array() ? shot["characters"] : Json::array();
            const std::string visible_action = action + " " + _text(_get(shot, "action"));
            auto scene = scenes_.find(_text(_get(shot, "scene_id")));
            const Json& scene_cast = scene == scenes_.end() ? Json() : _get(*scene->second, "characters");
            std::vector<std::string> mentioned;
            for (const auto& holder : {start->holder, end->holder}) {
                if (!holder || holder->empty() || list_has(cast, *holder)) continue;
                if (text::contains(visible_action, *holder) || list_has(scene_cast, *holder))
                    mentioned.push_back(*holder);
            }
            if (!mentioned.empty()) {
                Json shot_cast = cast;
                for (const auto& name : mentioned) shot_cast.push_back(name);
                shot["characters"] = std::move(shot_cast);
                shot["action"] = text::strip(_text(_get(shot, "action")) + " 交接时同框拍到" +
                                             text::join(mentioned, "、") + "和对应手部动作。");
                // The shot reference must not be used after this point, since adding "characters"
                // to the clip may move its members.
                Json& clip = clip_at(c);
                Json clip_cast = _get(clip, "characters").is_array() ? clip["characters"] : Json::array();
                for (const auto& name : mentioned) clip_cast.push_back(name);
                // Keeps the first occurrence of each name, so the clip's cast stays in order and
                // holds no duplicates.
                Json unique = Json::array();
                for (const auto& name : clip_cast)
                    if (std::find(unique.begin(), unique.end(), name) == unique.end()) unique.push_back(name);
                clip["characters"] = std::move(unique);
            }
        }

        positions_[prop] = *end;
        if (std::find(visible_props_.begin(), visible_props_.end(), prop) == visible_props_.end())
            visible_props_.push_back(prop);
        const Json before = position_record(*start);
        const Json after = position_record(*end);
        // Several cues for one prop share a row: start stays from the first, end follows the
        // latest move and the actions are joined. Table to A, then A to drawer, gives one row from
        // table to drawer with two moves. A repeated cue without movement changes nothing in the
        // row.
        auto row_at = seen.find(prop);
        if (row_at == seen.end()) {
            Json row = Json::object();
            row["prop"] = prop;
            row["visible"] = true;
            row["action"] = action;
            row["start"] = before;
            row["end"] = after;
            seen.emplace(prop, states.size());
            states.push_back(std::move(row));
            row_at = seen.find(prop);
        } else if (*start != *end) {
            Json& row = states[row_at->second];
            row["end"] = after;
            std::vector<std::string> parts;
            for (const auto& part : {_text(row["action"]), action})
                if (!part.empty()) parts.push_back(part);
            row["action"] = text::join(parts, "；");
        }
        // "moves" exists only when the prop really moved, and lists the single steps that the
        // row's start and end summarise.
        if (*start != *end) {
            Json& row = states[row_at->second];
            if (!row.contains("moves")) row["moves"] = Json::array();
            Json move = Json::object();
            move["start"] = before;
            move["end"] = after;
            move["action"] = action;
            row["moves"].push_back(std::move(move));
        }
    }
    shot_at(c, s)["prop_states"] = std::move(states);
}

// Replaces citations with full ledger rows in the clip's dialogue, so the spoken text comes from
// the script and the citation can contribute only a delivery.
void Compiler::spoken_step(std::size_t c, std::size_t s, const std::string& context, const Json& spoken) {
    const std::string scene = _text(_get(shot_at(c, s), "scene_id"));
    for (const auto& entry : spoken) {
        const std::string ref = ref_id(entry);
        const Json* row = ledger_->row(ref);
        if (!row) {
            issues_.push_back(context + "的台词编号 " + ref + " 未出现在锁定剧本中");
            continue;
        }
        const std::string line_scene = row_text(*row, "scene_id");
        if (line_scene != scene) {
            issues_.push_back(context + "的台词 " + ref + " 不属于该原场次。在 " + line_scene + " 补拍" +
                              row_text(*row, "speaker") +
                              "开口的镜头并把台词放入该镜头。可调整片段边界，保留台词顺序和片段总数");
            continue;
        }
        // The first valid citation in board order wins and later ones are skipped without an
        // issue. The insert comes after the scene check so that a misplaced citation does not use
        // up the line.
        if (!used_.insert(ref).second) continue;
        Json line = *row;
        if (entry.is_object()) {
            const std::string delivery = _text(_get(entry, "delivery"));
            // An empty or missing delivery leaves the one from the ledger row, if it has one.
            if (!delivery.empty()) line["delivery"] = delivery;
        }
        line["shot_no"] = static_cast<long long>(s + 1);
        clip_at(c)["dialogue"].push_back(std::move(line));
    }
}

void Compiler::transition_step(std::size_t c, std::size_t s, const std::string& context) {
    // The episode's first shot has nothing to cut from, so it needs neither a bridge nor a
    // transition record.
    if (!previous_shot_) return;
    const Json& shot = shot_at(c, s);
    const std::string old_scene = _text(_get(shot_at(previous_shot_->first, previous_shot_->second), "scene_id"));
    const std::string new_scene = _text(_get(shot, "scene_id"));
    const bool changed_place = place_of(old_scene) != place_of(new_scene);
    const std::string bridge = _text(_get(shot, "transition"));
    // A bridge is required for cuts inside a clip too, but only a clip's first shot goes on to get
    // a transition_in record.
    if (bridge.empty()) issues_.push_back(context + "缺少可见或可听的切换依据");
    if (s != 0) return;
    const auto flag = [&](const char* key) {
        const Json& v = _get(shot, key);
        // Only a real boolean true sets a flag; a text such as "true" does not.
        return v.is_boolean() && v.get<bool>();
    };
    std::string type = "cut";
    // Order decides when several conditions hold. A time jump to another scene is "time" even if
    // the place changes as well. A time jump within the same scene does not count and falls
    // through to "match" or "cut", and match_previous across different scenes has no effect.
    if (flag("time_jump") && old_scene != new_scene)
        type = "time";
    else if (changed_place)
        type = "space";
    else if (flag("match_previous") && old_scene == new_scene)
        type = "match";
    Json join = Json::object();
    join["type"] = type;
    join["bridge"] = bridge;
    // previous_clip_ is set whenever this line is reached: a first shot with a predecessor implies
    // that the clip before it was completed.
    const Json& previous = clip_at(*previous_clip_);
    join["previous_state"] = previous.contains("continuity_out") ? previous["continuity_out"] : Json("");
    clip_at(c)["transition_in"] = std::move(join);
}

// Repairs citations first, then normalises the camera plan, collects known names and finally walks
// clips and shots in order, because prop positions and transitions depend on what came before.
// Structural faults return a single message with finished still false, and issues gathered so far
// are dropped.
std::vector<std::string> Compiler::run(bool& finished) {
    finished = false;
    if (!board_.is_object() || !_get(board_, "clips").is_array()) return {"分镜缺少 clips 数组"};

    sources_ = _ledger_map(script_);
    ledger_ = std::make_unique<LedgerIndex>(sources_);
    // Relocation comes before reordering: lines should sit in their own scenes before the
    // remaining order is judged over the whole board.
    _relocate_spoken_refs(board_["clips"], sources_);
    const auto notes = _reorder_spoken_refs(board_["clips"], sources_);
    if (!notes.empty()) {
        Json merged = _get(board_, "audit_notes").is_array() ? board_["audit_notes"] : Json::array();
        for (const auto& note : notes) merged.push_back(note);
        board_["audit_notes"] = std::move(merged);
    }

    const Json& scene_list = _get(script_, "scenes");
    if (scene_list.is_array())
        for (const auto& scene : scene_list) {
            if (!scene.is_object()) continue;
            const std::string id = _text(_get(scene, "scene_id"));
            scenes_[id] = &scene;
            places_[id] = _text(_get(scene, "place"));
            place_text_[id] = _text(_get(scene, "place"));
        }
    // This assigns rather than appends, so it has to stay ahead of every step that adds to
    // issues_.
    issues_ = camera_plan::normalize_camera_plan(board_["clips"], places_);

    for (const auto& [id, scene] : scenes_) {
        const Json& cast = _get(*scene, "characters");
        if (cast.is_array())
            for (const auto& name : cast) actors_.insert(_text(name));
    }
    // Speakers count as people even when no scene lists them in its cast.
    for (const auto& [id, row] : sources_.items()) actors_.insert(row_text(row, "speaker"));

    const std::size_t clip_count = board_["clips"].size();
    for (std::size_t c = 0; c < clip_count; ++c) {
        Json& clip = clip_at(c);
        if (!clip.is_object() || !_get(clip, "shots").is_array()) return {"片段缺少镜头数组"};
        const Json& shots = clip["shots"];
        if (shots.empty() || std::any_of(shots.begin(), shots.end(), [](const Json& s) { return !s.is_object(); }))
            return {"片段必须有有效镜头"};
        // Taken by value before "dialogue" is added below, since that may move the clip's members
        // and leave `shots` dangling.
        const std::size_t shot_count = shots.size();
        const std::string label = _text(_get(clip, "clip_id"));
        clip["dialogue"] = Json::array();
        visible_props_.clear();
        for (std::size_t s = 0; s < shot_count; ++s) {
            const std::string context = label + "镜头" + std::to_string(s + 1);
            Json& shot = shot_at(c, s);
            shot["shot_no"] = static_cast<long long>(s + 1);
            // The cues are moved out and the key erased, so the stored shot no longer carries the
            // plan's shorthand. A missing key counts as an empty list, any other non-array ends
            // the run.
            Json spoken = shot.contains("spoken") ? std::move(shot["spoken"]) : Json::array();
            shot.erase("spoken");
            if (!spoken.is_array()) return {context + "的 spoken 必须是数组"};
            spoken_step(c, s, context, spoken);

            // Fetched again because spoken_step has edited the clip in the meantime.
            Json& same_shot = shot_at(c, s);
            Json cues = same_shot.contains("prop_cues") ? std::move(same_shot["prop_cues"]) : Json::array();
            same_shot.erase("prop_cues");
            if (!cues.is_array()) return {context + "的 prop_cues 必须是数组"};
            prop_step(c, s, context, cues);

            transition_step(c, s, context);
            previous_shot_ = std::make_pair(c, s);
        }
        clip_at(c)["props"] = Json(visible_props_);
        previous_clip_ = c;
    }
    // A script without spoken lines may have a board without citations; otherwise at least one
    // line must have been accepted.
    if (sources_.size() > 0 && used_.empty()) issues_.push_back("锁定剧本含对白，分镜未引用任何台词");
    finished = true;
    return issues_;
}

}  // namespace

std::vector<std::string> compile_shot_plan(const Json& script, Json& board, const Json& assets) {
    // All repairs happen on this copy. Issues alone do not stop the replacement: the caller's
    // board is updated whenever run reached its end, so a caller has to look at the returned list
    // to judge the result.
    Json work = board;
    bool finished = false;
    Compiler compiler(script, work, assets);
    auto issues = compiler.run(finished);
    if (finished) board = std::move(work);
    return issues;
}

}  // namespace app::storyboard_checks
