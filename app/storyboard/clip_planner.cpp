/*
 * Fits the script's locked dialogue into a storyboard's clips and gives shots and lines their
 * final times. The script becomes a ledger of numbered lines, and a board line counts only if its
 * id, speaker and text agree with that ledger. Placement assigns the lines to shots, the shot
 * minimums turn that into a needed time, and this need is compared with the clip ceiling.
 * Balancing, splitting and trimming all rely on that same measure when they move lines, cut clips
 * in two or drop lines. Sums run in whole centiseconds, so they stay exact until seconds are
 * written back.
 */
#include "app/storyboard/clip_planner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include "app/base/regex.h"
#include "app/base/text.h"
#include "app/base/value.h"

namespace app::clip_planner {

using fields::_get;

namespace {

// A pause of the timing contract in whole centiseconds.
long long centis(double seconds) { return static_cast<long long>(value::round_half_even(seconds * 100.0)); }

// Whole centiseconds back to the seconds written into a board.
double seconds_of(long long cs) { return static_cast<double>(cs) / 100.0; }

// The width is a minimum, not a limit: 7 at width 4 gives "0007", while 12345 keeps all five
// digits.
std::string zero_pad(long long n, int width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*lld", width, n);
    return buf;
}

// The result refers to v itself or to one shared empty array, so callers can loop without checking
// the type, but must not keep the reference longer than v lives.
const Json& list_or_empty(const Json& v) {
    static const Json empty = Json::array();
    return v.is_array() ? v : empty;
}

// Names are compared exactly, with no trimming or case folding, and members that are not strings
// are passed over.
bool cast_has(const Json& cast, const std::string& name) {
    for (const Json& member : cast)
        if (member.is_string() && member.get_ref<const std::string&>() == name) return true;
    return false;
}

// Hands back a fresh Assignment that holds nothing but the issue. Placement done so far is
// dropped, so callers must look at issues before they index groups or casts by shot.
Assignment failed(std::string issue) {
    Assignment out;
    out.issues.push_back(std::move(issue));
    return out;
}

// What one ledger line needs to be spoken, rounded up to whole centiseconds.
long long speech_need(const Json& row, double rate) {
    const std::string line = _text(_get(row, "line"));
    return static_cast<long long>(std::ceil(dialogue::line_seconds(line, rate) * 100.0));
}

// Lists the scene of every shot in the clip, with a placeholder for a blank one, so the reader can
// see why the line's own scene offered no usable shot.
std::string missing_shot_issue(std::size_t number, const Json& entry, const std::string& speaker,
                               const std::string& scene, const std::vector<std::string>& shot_scenes) {
    std::vector<std::string> names;
    names.reserve(shot_scenes.size());
    for (const auto& s : shot_scenes) names.push_back(s.empty() ? "空场次" : s);
    return "第" + std::to_string(number) + "句 " + value::text_form(_get(entry, "source_line_id")) + "（" + speaker +
           "，原场次 " + scene + "）缺少可确认的说话镜头。本片段镜头场次为 " + text::join(names, "、") +
           "。请在对应场次明确安排该人物开口，或把整句和说话镜头移到相邻片段";
}

long long sum_of(const std::vector<long long>& values) {
    long long total = 0;
    for (long long v : values) total += v;
    return total;
}

}  // namespace

// ---- ledger ---------------------------------------------------------------------

const Regex& _CONFLICT() {
    // The static is built on the first call and shared afterwards. _cut_rank counts its matches,
    // so adding an alternative here makes lines that contain it harder to cut.
    static const Regex re("[？?！!]|不准|必须|凭什么|敢|要么|否则|除非|给我|谁|滚|命令|证据|名单|钱|账|签");
    return re;
}

// Whitespace is removed from the spoken text but not from the speaker, so a board may space a line
// differently and still match the ledger, while a changed word or speaker does not.
std::pair<std::string, std::string> _signature(const Json& line) {
    return {_text(_get(line, "speaker")), text::remove_space(_text(_get(line, "line")))};
}

// Ids come from the position among accepted lines of the whole script, not within a scene. Any
// line added or removed earlier in the script shifts all later ids, so a board must be checked
// against the script it was written from.
Json source_lines(const Json& script) {
    Json rows = Json::array();
    const Json& scenes = _get(script, "scenes");
    if (!scenes.is_array()) return rows;
    for (const Json& scene : scenes) {
        if (!scene.is_object()) continue;
        const Json& lines = _get(scene, "dialogue");
        if (!lines.is_array()) continue;
        const std::string scene_id = _text(_get(scene, "scene_id"));
        for (const Json& entry : lines) {
            if (!entry.is_object()) continue;
            const auto [speaker, spoken] = _signature(entry);
            // Rejected before the row is numbered, so a blank entry leaves no hole: if the second
            // of three entries has no speaker, the other two become D0001 and D0002.
            if (speaker.empty() || spoken.empty()) continue;
            Json row = Json::object();
            row["source_line_id"] = "D" + zero_pad(static_cast<long long>(rows.size()) + 1, 4);
            row["scene_id"] = scene_id;
            row["speaker"] = speaker;
            row["line"] = _text(_get(entry, "line"));
            row["delivery"] = _text(_get(entry, "delivery"));
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

Sources source_map(const Json& script) {
    Sources sources;
    Json rows = source_lines(script);
    sources.reserve(rows.size());
    for (Json& row : rows) {
        // The id is copied out first because the whole row is moved into the map in the next
        // statement.
        std::string id = row["source_line_id"].get<std::string>();
        sources.emplace(std::move(id), std::move(row));
    }
    return sources;
}

// ---- dialogue assignment ----------------------------------------------------------

namespace {

// The assignment of `lines` standing in for the clip's own `dialogue`, so a
// probe can try another line list without copying the clip.
Assignment assign_lines(const Json& clip, const Json& lines, const Sources& sources, double rate) {
    const Json& shots = list_or_empty(_get(clip, "shots"));
    const std::size_t count = shots.size();

    Assignment out;
    out.original.reserve(count);
    for (const Json& shot : shots) {
        const double seconds = _number(_get(shot, "duration_seconds"));
        // The test is written as a negated range so that NaN, which fails both comparisons, is
        // refused together with zero, negative and overlong values.
        if (!(seconds > 0.0 && seconds <= MAX_SHOT_SECONDS)) return failed("镜头时长必须是有效的秒数");
        out.original.push_back(seconds);
    }

    std::vector<double> numbers;
    std::vector<std::string> scenes;
    numbers.reserve(count);
    scenes.reserve(count);
    // groups, added_speakers and shot_casts run parallel to the clip's shots: index j means the
    // same shot in all of them, and silent shots keep an empty group.
    out.groups.assign(count, {});
    out.added_speakers.assign(count, {});
    out.shot_casts.reserve(count);
    for (const Json& shot : shots) {
        numbers.push_back(_number(_get(shot, "shot_no")));
        scenes.push_back(_text(_get(shot, "scene_id")));
        // Casts are copied, so speakers added during placement stay in the result and a mere probe
        // leaves the clip unchanged.
        out.shot_casts.push_back(list_or_empty(_get(shot, "characters")));
    }
    out.clip_cast = list_or_empty(_get(clip, "characters"));

    // The earliest shot the next line may use. Lines are placed one by one without looking ahead,
    // so an early line that lands on a late shot narrows the choice for all lines after it.
    std::size_t cursor = 0;
    std::vector<std::size_t> candidates;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const Json& entry = lines[k];
        const std::size_t number = k + 1;
        if (!entry.is_object()) return failed("第" + std::to_string(number) + "句台词格式无效");
        // Both the id and the content must agree, and one mismatch fails the whole clip. From here
        // on the speaker and scene are taken from the ledger row, not from the board entry.
        const auto row = sources.find(_text(_get(entry, "source_line_id")));
        if (row == sources.end() || _signature(row->second) != _signature(entry)) {
            return failed("第" + std::to_string(number) + "句与锁定剧本的说话人或原文不符");
        }
        const std::string speaker = _text(_get(row->second, "speaker"));
        const std::string scene = _text(_get(row->second, "scene_id"));

        candidates.clear();
        for (std::size_t j = cursor; j < count; ++j)
            if (scenes[j] == scene) candidates.push_back(j);

        // The shot the board names anchors the line only when exactly one
        // candidate carries that number (NaN never equals anything).
        const double declared = _number(_get(entry, "shot_no"));
        std::optional<std::size_t> anchor;
        int anchored = 0;
        for (std::size_t j : candidates) {
            if (numbers[j] == declared) {
                anchor = j;
                ++anchored;
            }
        }
        // Two candidates with the same number make the declared shot ambiguous, so the line is
        // then placed as if it named none.
        if (anchored != 1) anchor.reset();

        // A shot that already shows the speaker wins over the declared one that does not. Say
        // shots 2 and 3 are candidates and the line declares 3: with the speaker only in 2 it goes
        // to 2, with the speaker in both it goes to 3, and with the speaker in neither it goes to
        // 3 and the speaker is added there.
        std::optional<std::size_t> first_eligible;
        bool anchor_eligible = false;
        for (std::size_t j : candidates) {
            if (!cast_has(out.shot_casts[j], speaker)) continue;
            if (!first_eligible) first_eligible = j;
            if (anchor && *anchor == j) anchor_eligible = true;
        }

        std::size_t chosen;
        if (first_eligible) {
            chosen = anchor_eligible ? *anchor : *first_eligible;
        } else if (anchor || candidates.size() == 1) {
            // Nobody in the candidates' casts matches, so the speaker is added, but only where the
            // shot is beyond doubt: it was declared, or it is the sole candidate.
            chosen = anchor ? *anchor : candidates.front();
            out.shot_casts[chosen].push_back(speaker);
            // Kept apart from the full cast because plan_clip_dialogue writes a cue only for
            // speakers added here. A second line by the same person finds the name in the cast, so
            // it is not added twice.
            out.added_speakers[chosen].push_back(speaker);
        } else {
            return failed(missing_shot_issue(number, entry, speaker, scene, scenes));
        }

        // Staging keeps script order: later lines never go back to an earlier shot.
        cursor = chosen;
        // The clip's cast gains each speaker once, whether or not the shot's cast had to be
        // extended.
        if (!cast_has(out.clip_cast, speaker)) out.clip_cast.push_back(speaker);
        // Stores the line's index rather than a copy, so the planner can write times back into the
        // clip's dialogue. The time needed is measured on the ledger's text.
        out.groups[chosen].push_back({k, speech_need(row->second, rate)});
    }
    return out;
}

}  // namespace

// A dialogue field that is missing or not an array counts as no lines: placement succeeds and
// every shot is silent.
Assignment _assign_dialogue(const Json& clip, const Sources& sources, double rate) {
    return assign_lines(clip, list_or_empty(_get(clip, "dialogue")), sources, rate);
}

// ---- shot minimums and capacity -----------------------------------------------------

std::vector<long long> _shot_minimums(const std::vector<std::vector<PlacedLine>>& groups,
                                      const std::vector<double>& original) {
    const long long lead = centis(dialogue::LEAD_IN_SECONDS);
    const long long edge = centis(dialogue::SHOT_EDGE_SECONDS);
    const long long gap = centis(dialogue::LINE_GAP_SECONDS);
    std::vector<long long> minimums;
    minimums.reserve(groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const auto& group = groups[i];
        if (!group.empty()) {
            long long speech = 0;
            for (const auto& placed : group) speech += placed.speech;
            // Gaps stand only between lines, hence size minus one, which cannot wrap because the
            // group is not empty. Two lines of 150 and 210 need 360 plus one lead-in, one gap and
            // one edge.
            minimums.push_back(lead + speech + gap * static_cast<long long>(group.size() - 1) + edge);
        } else {
            // A silent shot may shrink to one second, never below its own shorter length.
            const long long written = static_cast<long long>(value::round_half_even(original[i] * 100.0));
            // A silent shot written as 2.5 s may shrink to 100, one of 0.6 s stays at 60, and one
            // so short that it rounds to 0 is still given 1.
            minimums.push_back(std::max(1LL, std::min(100LL, written)));
        }
    }
    return minimums;
}

// Measures a clip without changing it. The required time and the overflow flag are worked out only
// when placement succeeds, so a caller that needs the figure must check issues first.
Capacity clip_capacity(const Json& clip, const Sources& sources, double rate, const Json& clip_seconds) {
    Capacity cap;
    cap.ceiling = static_cast<long long>(dialogue::clip_range(clip_seconds).second) * 100;
    const Json& shots = _get(clip, "shots");
    if (!clip.is_object() || !shots.is_array() || shots.empty()) {
        cap.issues.push_back("片段缺少镜头");
        return cap;
    }
    Assignment assignment = _assign_dialogue(clip, sources, rate);
    if (!assignment.issues.empty()) {
        cap.issues = std::move(assignment.issues);
        return cap;
    }
    cap.required = sum_of(_shot_minimums(assignment.groups, assignment.original));
    // A need equal to the ceiling still fits; plan_clip_dialogue draws the same line, so the two
    // agree on what overflows.
    cap.overflow = cap.required > cap.ceiling;
    return cap;
}

// ---- clip dialogue planning -----------------------------------------------------------

std::vector<std::string> plan_clip_dialogue(Json& clip, const Sources& sources, double rate,
                                            const Json& clip_seconds) {
    // Callers hand in compiled clips, which always hold shots; an empty clip
    // has nothing to size.
    const Json& shot_list = _get(clip, "shots");
    if (!shot_list.is_array() || shot_list.empty()) return {"片段缺少镜头"};

    // Every failing return comes before the first write to the clip, so a clip that cannot be
    // planned keeps its old numbers, times and casts.
    Assignment assignment = _assign_dialogue(clip, sources, rate);
    if (!assignment.issues.empty()) return assignment.issues;
    const auto& groups = assignment.groups;
    const auto& original = assignment.original;
    const std::size_t count = groups.size();

    const std::vector<long long> minimums = _shot_minimums(groups, original);
    const long long lead = centis(dialogue::LEAD_IN_SECONDS);
    const long long gap = centis(dialogue::LINE_GAP_SECONDS);
    const auto [floor, ceiling] = dialogue::clip_range(clip_seconds);
    const long long required = sum_of(minimums);

    if (required > static_cast<long long>(ceiling) * 100) {
        return {"台词、停顿及必要镜头至少需 " + value::fixed(seconds_of(required), 2) + " 秒，片段上限 " +
                std::to_string(ceiling) + " 秒，请把完整台词连同原场次镜头分到相邻片段"};
    }

    double requested = _number(_get(clip, "duration_seconds"));
    // Without a readable clip length the written shot lengths are added up instead; placement has
    // already proved each of them finite and positive.
    if (!std::isfinite(requested)) {
        requested = 0.0;
        for (double seconds : original) requested += seconds;
    }
    // The target is a whole number of seconds that covers the range floor, the requested length
    // and the need, each rounded up. A request of 7.2 s with a need of 815 gives max(8, 9) = 9 s,
    // if the range allows it.
    double wanted = std::max(static_cast<double>(floor), std::ceil(requested));
    wanted = std::max(wanted, static_cast<double>((required + 99) / 100));
    // Capping cannot push the target below the need: the need was checked against this
    // whole-second ceiling above. It is done in double so that a huge request is cut down before
    // it becomes an integer.
    const long long target = static_cast<long long>(std::min(static_cast<double>(ceiling), wanted));

    std::vector<long long> lengths(count);
    for (std::size_t i = 0; i < count; ++i) {
        const long long written = static_cast<long long>(value::round_half_even(original[i] * 100.0));
        // Shots start from their written length, raised to the minimum where speech needs more.
        // The steps below then bring the sum to exactly the target.
        lengths[i] = std::max(minimums[i], written);
    }
    long long excess = sum_of(lengths) - target * 100;

    // Shots with the most room give up time first; ties keep shot order.
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = i;
    std::vector<long long> slack(count);
    for (std::size_t i = 0; i < count; ++i) slack[i] = lengths[i] - minimums[i];
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return slack[a] > slack[b]; });
    for (std::size_t i : order) {
        if (excess <= 0) break;
        // The roomiest shot gives all it can before the next gives anything. Lengths 500 and 300
        // with minimums 200 and 250 and a target of 6 s leave an excess of 200; the first shot has
        // slack 300 and takes it all, giving 300 and 300. The minimums sum to no more than the
        // target, so the excess always runs out.
        const long long cut = std::min(excess, slack[i]);
        lengths[i] -= cut;
        excess -= cut;
    }
    // Missing time is added to the last shot because that moves no line: start times depend only
    // on the shots before.
    if (excess < 0) lengths.back() += -excess;

    long long elapsed = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const long long number = static_cast<long long>(i) + 1;
        {
            Json& shot = clip["shots"][i];
            shot["shot_no"] = number;
            shot["duration_seconds"] = seconds_of(lengths[i]);
            // Cast and action are rewritten only for shots that gained a speaker. The cue follows
            // the existing action, and the strip removes the leading space when there was none.
            if (!assignment.added_speakers[i].empty()) {
                std::vector<std::string> cues;
                for (const auto& name : assignment.added_speakers[i]) cues.push_back(name + "说话时面部入镜，口型清晰");
                shot["characters"] = assignment.shot_casts[i];
                const std::string action = _text(_get(shot, "action"));
                shot["action"] = text::strip(action + " " + text::join(cues, "。") + "。");
            }
        }
        // Line times count from the start of the clip, so the lengths of earlier shots are
        // included. Since each shot is at least its minimum, its last line ends with at least the
        // edge pause left.
        long long cursor = elapsed + lead;
        for (const auto& placed : groups[i]) {
            Json& entry = clip["dialogue"][placed.index];
            entry["shot_no"] = number;
            entry["start_second"] = seconds_of(cursor);
            entry["end_second"] = seconds_of(cursor + placed.speech);
            cursor += placed.speech + gap;
        }
        elapsed += lengths[i];
    }

    clip["duration_seconds"] = target;
    // An empty cast means that neither the clip nor its lines named anyone, and the existing field
    // is then left as it was.
    if (!assignment.clip_cast.empty()) clip["characters"] = std::move(assignment.clip_cast);
    return {};
}

// ---- boundary balancing -----------------------------------------------------------------

void balance_clip_dialogue(const Json& script, Json& board, double rate, const Json& clip_seconds) {
    if (!board.is_object()) return;
    const auto found = board.find("clips");
    if (found == board.end() || !found->is_array()) return;
    Json& clips = *found;
    const Sources sources = source_map(script);

    // Whether the clip would plan with these lines. Planning fails exactly when
    // the clip has no shots, a line cannot be placed or the speech overflows,
    // so the probe measures instead of planning a copy; the board is never
    // planned here.
    const long long ceiling = static_cast<long long>(dialogue::clip_range(clip_seconds).second) * 100;
    const auto fits_as = [&](const Json& clip, const Json& lines) {
        const Json& shots = _get(clip, "shots");
        if (!shots.is_array() || shots.empty()) return false;
        const Assignment assignment = assign_lines(clip, lines, sources, rate);
        return assignment.issues.empty() && sum_of(_shot_minimums(assignment.groups, assignment.original)) <= ceiling;
    };

    // One pass from first to last, with at most one transfer out of each clip. A clip that has
    // just received lines from the one before is tested with them when its turn comes.
    for (std::size_t i = 0; i < clips.size(); ++i) {
        const Json& current = _get(clips[i], "dialogue");
        if (!current.is_array() || current.empty() || fits_as(clips[i], current)) continue;
        const Json lines = current;
        const std::size_t n = lines.size();

        // The following clip is tried first, and the preceding one only if no batch could move
        // forward.
        for (const int direction : {+1, -1}) {
            if (direction > 0 ? i + 1 >= clips.size() : i == 0) continue;
            Json& neighbour = clips[direction > 0 ? i + 1 : i - 1];
            const Json& neighbour_shots = _get(neighbour, "shots");
            if (!neighbour_shots.is_array() || neighbour_shots.empty()) continue;
            // Only the shot that touches the shared boundary may receive: the first shot of the
            // next clip or the last shot of the previous one.
            const std::size_t receiving = direction > 0 ? 0 : neighbour_shots.size() - 1;
            const Json& shot = neighbour_shots[receiving];
            const Json& cast_value = _get(shot, "characters");
            if (!value::is_empty(cast_value) && !cast_value.is_array()) continue;
            const Json& cast = list_or_empty(cast_value);
            const std::string scene = _text(_get(shot, "scene_id"));
            const Json existing = list_or_empty(_get(neighbour, "dialogue"));
            const long long shot_no = static_cast<long long>(receiving) + 1;

            bool moved = false;
            for (std::size_t size = 1; size <= n; ++size) {
                // The line this size adds to the batch; a larger batch would hold it too.
                const Json& added = direction > 0 ? lines[n - size] : lines[size - 1];
                if (_text(_get(added, "scene_id")) != scene) break;
                const Json& speaker = _get(added, "speaker");
                // The receiving shot must already show the speaker; a transfer is not used to
                // bring someone new into a shot.
                if (std::find(cast.begin(), cast.end(), speaker) == cast.end()) break;

                const std::size_t batch_begin = direction > 0 ? n - size : 0;
                Json transfer = Json::array();
                for (std::size_t k = batch_begin; k < batch_begin + size; ++k) {
                    Json copy = lines[k];
                    // The old number refers to a shot of the clip being left and could name the
                    // wrong shot in the neighbour, so each copy is pointed at the receiving shot.
                    copy["shot_no"] = shot_no;
                    transfer.push_back(std::move(copy));
                }
                Json kept = Json::array();
                for (std::size_t k = 0; k < n; ++k)
                    if (k < batch_begin || k >= batch_begin + size) kept.push_back(lines[k]);
                Json combined = Json::array();
                // Lines moving forward go ahead of the neighbour's own and lines moving back go
                // after them. This keeps script order, which placement depends on because it never
                // returns to an earlier shot.
                const Json& front = direction > 0 ? transfer : existing;
                const Json& back = direction > 0 ? existing : transfer;
                for (const Json& e : front) combined.push_back(e);
                for (const Json& e : back) combined.push_back(e);

                // Both clips must fit before either is written, so no half-finished transfer is
                // left behind. On failure a larger batch is tried, since it may relieve this clip
                // enough.
                if (!fits_as(clips[i], kept) || !fits_as(neighbour, combined)) continue;
                clips[i]["dialogue"] = std::move(kept);
                neighbour["dialogue"] = std::move(combined);
                moved = true;
                break;
            }
            if (moved) break;
        }
    }
}

// An absent holder and a null holder differ: without the key there is no position at all, while
// null gives a position that has a location and no holder. A blank holder or a blank location is
// rejected.
std::optional<PropPosition> _prop_position(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto holder = value.find("holder");
    if (holder == value.end()) return std::nullopt;
    if (!holder->is_null() && (!holder->is_string() || text::strip(holder->get_ref<const std::string&>()).empty())) {
        return std::nullopt;
    }
    const Json& location = _get(value, "location");
    if (!location.is_string()) return std::nullopt;
    std::string where = text::strip(location.get_ref<const std::string&>());
    if (where.empty()) return std::nullopt;
    PropPosition position;
    if (!holder->is_null()) position.holder = text::strip(holder->get_ref<const std::string&>());
    position.location = std::move(where);
    return position;
}

// ---- scene dialogue budget ------------------------------------------------------------------

Json scene_dialogue_budget(const Json& script, double rate) {
    Json rows = Json::array();
    const Json& scenes = _get(script, "scenes");
    if (!scenes.is_array()) return rows;
    for (const Json& scene : scenes) {
        if (!scene.is_object()) continue;
        // Adds up the speaking time of the lines alone; no lead-in, gap or edge is added here, so
        // the total is not the same figure as a clip's required time. A scene without lines still
        // gets a row, with zeros.
        double speech = 0.0;
        for (const Json& entry : list_or_empty(_get(scene, "dialogue"))) {
            if (!entry.is_object()) continue;
            const std::string line = _text(_get(entry, "line"));
            if (line.empty()) continue;
            speech += dialogue::line_seconds(line, rate);
        }
        Json row = Json::object();
        row["scene_id"] = _text(_get(scene, "scene_id"));
        row["speech_seconds"] = value::round_half_even(speech, 1);
        // The unrounded sum decides the clip count.
        row["min_clips"] = speech != 0.0 ? static_cast<long long>(std::ceil(speech / SPEECH_PER_CLIP_SECONDS)) : 0LL;
        rows.push_back(std::move(row));
    }
    return rows;
}

// ---- overflow splitting ------------------------------------------------------------------------

std::string _action_clause(const std::string& action, std::size_t limit) {
    static constexpr std::u32string_view separators = U"，。；、,;";
    std::size_t end = action.size();
    for (std::size_t i = 0; i < action.size();) {
        // Remembers where the character begins, because next_cp moves i past it. The cut then
        // falls before the separator and not inside its bytes.
        const std::size_t start = i;
        if (separators.find(text::next_cp(action, i)) != std::u32string_view::npos) {
            end = start;
            break;
        }
    }
    std::string head = text::strip(std::string_view(action).substr(0, end));
    const std::size_t length = text::length(head);
    if (length >= 1 && length <= limit) return head;
    // Reached when the first clause is empty, as when the action opens with a separator, or is
    // longer than the limit. The action is then cut by length and trailing punctuation is removed.
    return text::rstrip_chars(text::left(action, limit), U"，。；、 ");
}

// Describes how the shot ends, from its cast and the first clause of its action. The fallback is
// used only when there is no action; a shot with an action but no cast gets wording without names.
std::string _closing_state(const Json& shot, const std::string& fallback) {
    const std::string action = _text(_get(shot, "action"));
    if (action.empty()) return fallback;
    std::vector<std::string> names;
    for (const Json& member : list_or_empty(_get(shot, "characters"))) {
        std::string name = _text(member);
        if (!name.empty()) names.push_back(std::move(name));
    }
    const std::string digest = _action_clause(action);
    if (names.empty()) return "画面刚做完" + digest + "，站位和道具状态都没变";
    return text::join(names, "、") + "刚做完" + digest + "，站位和道具状态都没变";
}

// Takes the same clause as _closing_state, so the bridge into the next half and the state it
// starts from describe the same action.
std::string _bridge_from(const Json& shot) {
    const std::string action = _text(_get(shot, "action"));
    const std::string tail = action.empty() ? "接着上一镜的动作落点往下走" : "接着" + _action_clause(action) + "往下走";
    return "同一空间同一轴线，" + tail + "，人物站位和道具状态不变，硬切后动作继续";
}

Json _clip_props(const Json& shots) {
    Json names = Json::array();
    std::unordered_set<std::string> seen;
    for (const Json& shot : list_or_empty(shots)) {
        if (!shot.is_object()) continue;
        for (const Json& row : list_or_empty(_get(shot, "prop_states"))) {
            if (!row.is_object()) continue;
            std::string name = _text(_get(row, "prop"));
            // The set stores a copy of the name, so the original can still be moved into the list.
            // Names keep the order in which they first appear.
            if (name.empty() || !seen.insert(name).second) continue;
            names.push_back(std::move(name));
        }
    }
    return names;
}

// Builds one half from the shots in [start, stop) and the lines the caller chose for it. All other
// fields are copied as they are, so both halves carry the same clip id until the clips are
// renumbered.
Json _clip_slice(const Json& clip, std::size_t start, std::size_t stop, std::vector<Json> lines) {
    const Json& shots = list_or_empty(_get(clip, "shots"));
    Json half = Json::object();
    for (auto it = clip.begin(); it != clip.end(); ++it) {
        if (it.key() == "shots" || it.key() == "dialogue") continue;
        half[it.key()] = it.value();
    }
    Json own_shots = Json::array();
    double seconds = 0.0;
    for (std::size_t i = start; i < stop && i < shots.size(); ++i) {
        seconds += _number(_get(shots[i], "duration_seconds"));
        own_shots.push_back(shots[i]);
    }
    Json own_lines = Json::array();
    for (Json& line : lines) own_lines.push_back(std::move(line));
    // Props are gathered anew because a half may lack some that the whole clip showed. This has to
    // happen before the shots are moved into the half.
    Json props = _clip_props(own_shots);
    half["shots"] = std::move(own_shots);
    half["dialogue"] = std::move(own_lines);
    half["duration_seconds"] = value::round_half_even(seconds, 2);
    half["props"] = std::move(props);

    if (half.contains("camera_plan") && half["camera_plan"].is_object()) {
        const Json& moves = _get(_get(clip, "camera_plan"), "shot_moves");
        Json& plan = half["camera_plan"];
        // Moves are cut to the half only when they line up one per shot.
        if (moves.is_array() && moves.size() == shots.size()) {
            Json own_moves = Json::array();
            for (std::size_t i = start; i < stop && i < moves.size(); ++i) own_moves.push_back(moves[i]);
            plan["shot_moves"] = std::move(own_moves);
        }
        // A half that starts after the first shot always continues from the previous one; the
        // first half keeps whatever the whole clip said.
        const bool continues = value::truthy(_get(plan, "continue_from_previous")) || start > 0;
        plan["continue_from_previous"] = continues;
    }
    return half;
}

// Estimates the length a clip will take: its need rounded up to whole seconds and held within the
// range, so 815 counts as 9 s where the range allows it and an overflowing clip counts as the
// ceiling. A clip whose lines cannot be placed falls back to its written length, or to the floor
// when that is unreadable or zero.
double _expected_seconds(const Json& clip, const Sources& sources, double rate, const Json& clip_seconds) {
    const auto [floor, ceiling] = dialogue::clip_range(clip_seconds);
    const Capacity cap = clip_capacity(clip, sources, rate, clip_seconds);
    if (!cap.issues.empty()) {
        const double written = _number(_get(clip, "duration_seconds"));
        if (std::isnan(written) || written == 0.0) return floor;
        return written;
    }
    const double seconds = std::ceil(static_cast<double>(cap.required) / 100.0);
    return std::min(static_cast<double>(ceiling), std::max(static_cast<double>(floor), seconds));
}

std::vector<SplitCandidate> _split_candidates(const Json& clip, const Sources& sources, double rate,
                                              const Json& clip_seconds) {
    std::vector<SplitCandidate> candidates;
    const Json& shots = list_or_empty(_get(clip, "shots"));
    const std::size_t count = shots.size();
    if (count < 2) return candidates;
    // Lines are grouped by the placement rule, not by the shot numbers they carry.
    const Assignment assignment = _assign_dialogue(clip, sources, rate);
    if (!assignment.issues.empty()) return candidates;
    const Json& lines = list_or_empty(_get(clip, "dialogue"));
    const std::string fallback = _text(_get(clip, "continuity_out"));

    // cut is the number of shots in the left half, and it runs from 1 to count - 1 so that neither
    // half is empty. Walking the groups in shot order keeps the lines in script order.
    for (std::size_t cut = 1; cut < count; ++cut) {
        std::vector<Json> first, second;
        for (std::size_t g = 0; g < count; ++g)
            for (const auto& placed : assignment.groups[g]) (g < cut ? first : second).push_back(lines[placed.index]);
        Json left = _clip_slice(clip, 0, cut, std::move(first));
        Json right = _clip_slice(clip, cut, count, std::move(second));

        const Json& last = left["shots"].back();
        // One closing text serves as the left half's end and the right half's start, so the two
        // sides of the new cut cannot disagree.
        const std::string closing = _closing_state(last, fallback);
        const std::string bridge = _bridge_from(last);
        left["continuity_out"] = closing;
        right["continuity_in"] = closing;
        Json transition = Json::object();
        transition["type"] = "match";
        transition["bridge"] = bridge;
        transition["previous_state"] = closing;
        right["transition_in"] = std::move(transition);
        if (_text(_get(right, "continuity_out")).empty()) right["continuity_out"] = closing;

        const Capacity lc = clip_capacity(left, sources, rate, clip_seconds);
        const Capacity rc = clip_capacity(right, sources, rate, clip_seconds);
        if (!lc.issues.empty() || !rc.issues.empty()) continue;
        // Counts the halves that overflow with a single shot. Such a half has no boundary left to
        // cut at, so a later pass could not split it again.
        const long long dead = (lc.overflow && cut < 2 ? 1 : 0) + (rc.overflow && count - cut < 2 ? 1 : 0);
        const long long overflowing = lc.overflow || rc.overflow ? 1 : 0;
        const long long peak = std::max(lc.required, rc.required);
        const long long gap = std::llabs(lc.required - rc.required);
        // Keys compare element by element: fewest dead halves, then no overflow, then the smaller
        // larger half, then the better balance, then the earlier cut. With no overflow, needs of
        // 900 and 700 beat 1000 and 600, because 900 is the lower peak.
        candidates.push_back({{dead, overflowing, peak, gap, static_cast<long long>(cut)}, std::move(left), std::move(right)});
    }
    return candidates;
}

// The first id that contains "_C" sets the prefix for all clips, so "E03_C07" gives "E03_". Only
// when no clip has one is the episode number used, 3 giving "E03_". An entry that is not an object
// is left alone but still uses up its position.
void _renumber_clips(Json& clips, const Json& episode) {
    if (!clips.is_array()) return;
    std::optional<std::string> prefix;
    for (const Json& clip : clips) {
        if (!clip.is_object()) continue;
        const std::string id = _text(_get(clip, "clip_id"));
        const auto at = id.find("_C");
        if (at != std::string::npos) {
            prefix = id.substr(0, at) + "_";
            break;
        }
    }
    if (!prefix) prefix = "E" + zero_pad(value::to_int_or_throw(episode), 2) + "_";
    for (std::size_t n = 0; n < clips.size(); ++n) {
        if (!clips[n].is_object()) continue;
        clips[n]["clip_id"] = *prefix + "C" + zero_pad(static_cast<long long>(n) + 1, 2);
    }
}

std::vector<std::string> split_overflow_clips(const Json& script, Json& board, double rate, const Json& clip_seconds,
                                              long long max_clips, double max_seconds) {
    std::vector<std::string> notes;
    if (!board.is_object()) return notes;
    const auto found = board.find("clips");
    if (found == board.end() || !found->is_array()) return notes;
    Json& clips = *found;
    const Sources sources = source_map(script);
    const int ceiling = dialogue::clip_range(clip_seconds).second;
    const auto expected = [&](const Json& clip) { return _expected_seconds(clip, sources, rate, clip_seconds); };

    // Each pass either stops or adds one clip, so the clip limit already ends the loop; this count
    // is a second bound.
    const long long passes = 2 * std::max(1LL, max_clips);
    for (long long pass = 0; pass < passes; ++pass) {
        if (static_cast<long long>(clips.size()) >= max_clips) break;
        std::optional<std::size_t> target;
        long long need = 0;
        // Searches from the start on every pass, because a half made by the last split may itself
        // still overflow and need another cut.
        for (std::size_t i = 0; i < clips.size(); ++i) {
            const Capacity cap = clip_capacity(clips[i], sources, rate, clip_seconds);
            if (cap.overflow) {
                target = i;
                need = cap.required;
                break;
            }
        }
        if (!target) break;

        std::vector<SplitCandidate> candidates = _split_candidates(clips[*target], sources, rate, clip_seconds);
        if (candidates.empty()) break;
        auto best = std::min_element(candidates.begin(), candidates.end(),
                                     [](const SplitCandidate& a, const SplitCandidate& b) { return a.key < b.key; });
        // A split that leaves the larger part as large as before gains nothing.
        if (best->key[1] == 1 && best->key[2] >= need) break;

        double total = 0.0;
        for (const Json& clip : clips) total += expected(clip);
        // Estimates what the split adds to the episode: a clip counted at 15 s that becomes halves
        // of 9 and 8 adds 2. The small allowance in the next test absorbs floating-point error in
        // the sum.
        const double gain = expected(best->left) + expected(best->right) - expected(clips[*target]);
        if (total + gain > max_seconds + 0.01) break;

        // Read before the clip is overwritten below. Notes therefore name clips by the ids they
        // had before the final renumbering.
        std::string label = _text(_get(clips[*target], "clip_id"));
        if (label.empty()) label = "第" + std::to_string(*target + 1) + "段";
        const long long cut = best->key[4];

        clips[*target] = std::move(best->left);
        // The right half goes directly after the left, which keeps the episode in order. The
        // candidate lives in its own vector, so growing the clip array does not disturb it.
        clips.insert(clips.begin() + static_cast<std::ptrdiff_t>(*target + 1), std::move(best->right));
        notes.push_back(label + "的对白、停顿和必要镜头共需 " + value::fixed(seconds_of(need), 2) + " 秒，超过单片 " +
                        std::to_string(ceiling) + " 秒上限：程序在第" + std::to_string(cut) +
                        "镜后拆成两段（同场同轴，台词与镜头原样保留）");
    }

    // Ids and the total length are rewritten only after a split; a board that needed none keeps
    // both as they were.
    if (!notes.empty()) {
        const Json& episode = _get(board, "episode");
        _renumber_clips(clips, value::is_empty(episode) ? Json(1) : episode);
        // A clip without a readable length adds nothing to the episode total.
        double seconds = 0.0;
        for (const Json& clip : clips) {
            const double d = _number(_get(clip, "duration_seconds"));
            if (!std::isnan(d)) seconds += d;
        }
        board["duration_seconds"] = value::round_half_even(seconds, 2);
    }
    return notes;
}

// ---- overflow trimming ---------------------------------------------------------------------------

double _cut_rank(const Json& line, bool keep, double rate) {
    const std::string text = _text(_get(line, "line"));
    // The lower bound keeps a very short line from reaching an enormous rank through division by
    // almost nothing.
    const double seconds = std::max(0.3, dialogue::line_seconds(text, rate));
    double worth = 0.8 * dialogue::delivery_intensity(_get(line, "delivery"));
    worth += 0.7 * static_cast<double>(_CONFLICT().count(text));
    worth += 0.02 * static_cast<double>(dialogue::spoken_length(std::string_view(text)));
    // A bonus, not a ban. A 2 s line worth 1.7 ranks 0.85, or 2.85 when kept; but a kept line
    // worth 5 in total that lasts 10 s ranks 0.5 and would be cut before either.
    if (keep) worth += 4.0;
    return worth / seconds;
}

std::vector<std::string> trim_overflow_dialogue(const Json& script, Json& board, double rate,
                                                const Json& clip_seconds) {
    std::vector<std::string> notes;
    const Json ledger = source_lines(script);
    Sources sources;
    sources.reserve(ledger.size());
    // Each scene's opening and payoff line, however its rows are spread.
    std::unordered_map<std::string, std::pair<std::string, std::string>> scene_ends;
    for (const Json& row : ledger) {
        const std::string& id = row["source_line_id"].get_ref<const std::string&>();
        // The first row of a scene sets both ends, and later rows move only the second. Rows are
        // visited in script order, so that ends up as the last line; a scene with one line has the
        // same id at both ends.
        const auto [it, inserted] = scene_ends.try_emplace(row["scene_id"].get<std::string>(), id, id);
        if (!inserted) it->second.second = id;
        sources.emplace(id, row);
    }
    std::unordered_set<std::string> protected_ids;
    for (const auto& [scene, ends] : scene_ends) {
        protected_ids.insert(ends.first);
        protected_ids.insert(ends.second);
    }

    if (!board.is_object()) return notes;
    const auto found = board.find("clips");
    if (found == board.end() || !found->is_array()) return notes;
    const int ceiling = dialogue::clip_range(clip_seconds).second;

    for (Json& clip : *found) {
        if (!clip.is_object()) continue;
        std::vector<Json> dropped;
        Capacity cap = clip_capacity(clip, sources, rate, clip_seconds);
        while (cap.overflow) {
            const auto lines = clip.find("dialogue");
            // The last remaining line is not removed, so a clip may still be over the ceiling when
            // the loop ends.
            if (lines == clip.end() || !lines->is_array() || lines->size() <= 1) break;
            std::size_t victim = 0;
            double cheapest = std::numeric_limits<double>::infinity();
            for (std::size_t k = 0; k < lines->size(); ++k) {
                const Json& entry = (*lines)[k];
                const bool keep = protected_ids.count(_text(_get(entry, "source_line_id"))) > 0;
                const double rank = _cut_rank(entry, keep, rate);
                // The strict comparison lets the earlier of two equally ranked lines go first.
                if (rank < cheapest) {
                    cheapest = rank;
                    victim = k;
                }
            }
            dropped.push_back((*lines)[victim]);
            lines->erase(victim);
            // Measured again after each removal, so cutting stops as soon as the clip fits and no
            // further line is lost.
            cap = clip_capacity(clip, sources, rate, clip_seconds);
        }
        if (dropped.empty()) continue;

        std::string label = _text(_get(clip, "clip_id"));
        if (label.empty()) label = "片段";
        std::vector<std::string> cuts;
        // Quotes the id and full text of each removed line, in the order they were cut, which need
        // not be script order.
        for (const Json& line : dropped)
            cuts.push_back(_text(_get(line, "source_line_id")) + "「" + _text(_get(line, "line")) + "」");
        notes.push_back(label + "已没有可再拆的镜头边界（同一镜里排了多句），仍超出 " + std::to_string(ceiling) +
                        " 秒上限：按冲突强度压缩掉 " + std::to_string(dropped.size()) + " 句不承重的台词——" +
                        text::join(cuts, "、"));
    }
    return notes;
}

}  // namespace app::clip_planner
