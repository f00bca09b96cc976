// Step 6: one shot plan per episode from the model, compiled, repaired and
// validated in code with at most three attempts, saved boards reused as
// checkpoints; then the continuity review, the reference audit and the
// coverage gate that stand between the boards and paid video.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "app/base/system_errors.h"
#include "app/assets/asset_images.h"
#include "app/base/errors.h"
#include "app/base/fields.h"
#include "app/base/fs.h"
#include "app/base/regex.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/base/worker_pool.h"
#include "app/pipeline/pipeline.h"
#include "app/pipeline/video_plan.h"
#include "app/project/storage.h"
#include "app/story/dialogue.h"
#include "app/storyboard/camera_plan.h"
#include "app/storyboard/clip_planner.h"
#include "app/storyboard/episode_context.h"
#include "app/storyboard/storyboard_checks.h"
#include "app/storyboard/storyboard_gates.h"
#include "app/storyboard/storyboard_text.h"

namespace app::pipeline {

using fields::_get;

namespace {

constexpr const char* STAGE = "并行分镜";
constexpr const char* BOARDS_DIR = "05_storyboards";
constexpr const char* REVIEWS_DIR = "05_continuity_reviews";
constexpr const char* SCRIPTS_DIR = "03_scripts";
constexpr const char* SCRIPTS_INDEX_FILE = "03_scripts_index.json";
constexpr const char* COVERAGE_FILE = "05_storyboard_coverage.json";
constexpr const char* REFERENCE_AUDIT_FILE = "05_reference_audit.json";
constexpr const char* NOT_AN_OBJECT = "分镜必须输出为完整的 JSON 对象";
constexpr const char* STALE = "锁定剧本已更新，当前分镜来自旧版剧本";
constexpr const char* MISSING_STILL = "缺少已完成的参考图";
// Upper bound on episodes planned at once, whatever cfg.llm_concurrency asks for.
constexpr long long STORYBOARD_WORKER_CEILING = 12;
constexpr int STORYBOARD_TOKENS = 24000;

// Zero-pads to three digits, so 7 gives episode_007.json, while 1000 simply grows to
// episode_1000.json. Boards, scripts and continuity reviews share this name in their own
// directories, so changing the pattern separates a project from its saved files.
std::string episode_file(long long episode) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "episode_%03lld.json", episode);
    return buf;
}

// Plain substring search over the issue texts. The retry decision in _storyboard_attempts rests on
// it, so the words passed in must match the wording of the findings exactly.
bool contains_any(const std::vector<std::string>& issues, std::initializer_list<const char*> words) {
    for (const auto& issue : issues)
        for (const char* w : words)
            if (text::contains(issue, w)) return true;
    return false;
}

// The clip ids a plan may use: E<episode>_C<slot>. Any other id the model
// writes is replaced by the slot of its position, because clip ids end up in
// file names.
const Regex& SLOT_ID() {
    // Both numbers need at least two digits: E01_C03 is accepted, E1_C3 is not.
    static const Regex re("^E[0-9]{2,}_C[0-9]{2,}$");
    return re;
}

void neutralise_clip_ids(Json& board, long long episode) {
    Json& clips = board["clips"];
    if (!clips.is_array()) return;
    long long position = 0;
    for (auto& clip : clips) {
        // Counts entries that are not objects too, so a replacement id follows the place in the
        // array: in [clip, "text", clip] the last one gets slot 3, not 2.
        ++position;
        if (!clip.is_object()) continue;
        const Json& id = _get(clip, "clip_id");
        if (id.is_string() && SLOT_ID().match(id.get_ref<const std::string&>())) continue;
        clip["clip_id"] = storyboard_checks::clip_id(episode, position);
    }
}

// Shaped like a coverage report, so callers that look at "issues" reject a stale board without a
// special case.
Json stale_report() {
    return Json{{"status", "stale"}, {"issues", Json::array({STALE})}, {"warnings", Json::array()}};
}

// Accepts the episode as a number or as its plain decimal text: 3 and "3" match episode 3, "03"
// does not.
bool same_episode(const Json& value, long long episode) {
    return value == Json(episode) || value == Json(std::to_string(episode));
}

bool present_key(const Json& record, const char* key) { return record.is_object() && record.contains(key); }

Json string_list(const std::vector<std::string>& items) {
    Json out = Json::array();
    for (const auto& s : items) out.push_back(s);
    return out;
}

// The coverage and contract findings of a board against its script.
Json storyboard_report(const Json& script, const Json& board, double speech_rate) {
    // A board without a fingerprint skips the stale test and goes straight to the audits. With
    // one, a script that is not an object, a fingerprint that is not a string, or a mismatch ends
    // here, because coverage findings against a different script would mean nothing.
    const Json& sha = _get(board, "source_script_sha256");
    if (!value::is_empty(sha) &&
        (!script.is_object() || !sha.is_string() || Pipeline::_script_fingerprint(script) != sha.get_ref<const std::string&>()))
        return stale_report();
    Json report = storyboard_gates::audit_storyboard_coverage(script, board);
    // Both audits end up in one list, so an empty "issues" means that neither found anything. The
    // array is forced first because push_back needs one.
    if (!report["issues"].is_array()) report["issues"] = Json::array();
    for (auto& issue : storyboard_checks::audit(script, board, speech_rate)) report["issues"].push_back(issue);
    return report;
}

}  // namespace

const std::vector<std::string> Pipeline::STORYBOARD_CARD_FIELDS = {
    "episode",     "title",           "premise",     "opening_hook",  "conflict",       "payoff_level",
    "twist_payoff", "emotional_payoff", "ending_hook", "continuity_in", "continuity_out", "causal_chain"};

// Copies the listed fields that exist and leaves absent ones out instead of writing null. A card
// that is not an object, such as the null used when the outline is too short, is returned
// unchanged.
Json Pipeline::storyboard_card(const Json& card) {
    if (!card.is_object()) return card;
    Json out = Json::object();
    for (const auto& key : STORYBOARD_CARD_FIELDS) {
        auto it = card.find(key);
        if (it != card.end()) out[key] = *it;
    }
    return out;
}

stdfs::path Pipeline::_board_path(long long episode) const { return dir / BOARDS_DIR / episode_file(episode); }

// Gathers what the model needs to plan one episode. The index is zero-based and must lie inside
// scripts, which is read without a bounds check; the outline may be shorter.
Json Pipeline::_storyboard_payload(const Json& bible, const Json& outline, const Json& scripts, const Json& assets,
                                   std::size_t index) const {
    const long long episode = static_cast<long long>(index) + 1;
    const Json& script = scripts[index];
    const Json card = storyboard_card(outline.is_array() && index < outline.size() ? outline[index] : Json());
    // The state comes from the previous script, not from the previous board, so an episode can be
    // planned without waiting for the one before it. It stays an empty object for the first
    // episode or when that script has no continuity_out.
    Json previous_state = Json::object();
    if (index > 0) {
        const Json& out = _get(scripts[index - 1], "continuity_out");
        if (present_key(scripts[index - 1], "continuity_out")) previous_state = out;
    }
    const auto [least, most] = clip_count_range();
    const int hard_max = repair_clip_ceiling();

    // Offers ids up to the repair ceiling, the same limit that split_overflow_clips later
    // receives.
    Json slots = Json::array();
    for (int slot = 1; slot <= hard_max; ++slot) slots.push_back(storyboard_checks::clip_id(episode, slot));

    // Each ref is the one-based position in payoff_beats, and skipped entries still use up a
    // number: beats [object, "text", object] yield refs 1 and 3. Renumbering the rows would detach
    // the refs from the script's own order.
    Json payoffs = Json::array();
    const Json& beats = _get(script, "payoff_beats");
    if (beats.is_array()) {
        long long position = 0;
        for (const auto& beat : beats) {
            ++position;
            if (!beat.is_object()) continue;
            Json row = Json{{"ref", position}};
            for (const auto& [key, v] : beat.items()) row[key] = v;
            payoffs.push_back(std::move(row));
        }
    }

    Json sources = clip_planner::source_lines(script);
    // Gives every source line its speaking time at the configured rate, rounded to two decimals,
    // so the plan can be fitted to real durations.
    for (auto& row : sources)
        row["min_speech_seconds"] =
            value::round_half_even(dialogue::line_seconds(_get(row, "line"), Json(cfg.speech_rate)), 2);

    Json payload = Json::object();
    payload["bible_fixed_facts"] =
        bible.is_object() && bible.contains("fixed_facts") ? bible["fixed_facts"] : Json::array();
    payload["episode_seconds"] = cfg.episode_seconds;
    payload["duration_contract"] = cfg.duration_contract();
    payload["clip_seconds"] = cfg.clip_seconds;
    payload["required_clip_count"] = clips_per_episode;
    payload["clip_count_min"] = least;
    payload["clip_count_max"] = most;
    payload["clip_count_hard_max"] = hard_max;
    payload["episode_seconds_ceiling"] = dialogue::REPAIR_EPISODE_CEILING;
    payload["visual_style"] = cfg.visual_style;
    payload["video_aspect_ratio"] = cfg.video.aspect_ratio;
    payload["clip_slots"] = std::move(slots);
    payload["episode_card"] = card;
    payload["script"] = script;
    payload["required_payoffs"] = std::move(payoffs);
    payload["dialogue_source"] = std::move(sources);
    payload["dialogue_budget_by_scene"] = clip_planner::scene_dialogue_budget(script, cfg.speech_rate);
    payload["assets"] = episode_context::storyboard_assets(assets, script, card, previous_state, episode);
    payload["previous_episode_state"] = previous_state;
    payload["speech_rate"] = cfg.speech_rate;
    payload["max_dialogue_chars"] = cfg.max_dialogue_chars;
    payload["dialogue_contract"] =
        dialogue::contract(Json(cfg.clip_seconds), Json(cfg.speech_rate), Json(cfg.max_dialogue_chars));
    return payload;
}

// Asks for a plan, repairs and checks it, and feeds the findings back into the next request. The
// payload is taken by value because feedback is added to it between attempts. Errors from the
// model call itself lie outside the try block and end the episode at once instead of using up an
// attempt.
Json Pipeline::_storyboard_attempts(const Json& script, Json payload, long long episode) {
    // Holds the latest answer that was an object. An answer of another type leaves the earlier
    // plan in place, so the next request may carry feedback about one answer and the plan of
    // another; it is null if no object has arrived yet.
    Json last_plan;
    std::vector<std::string> issues;
    int attempt = 0;
    for (;; ++attempt) {
        ensure_running();
        const Json answer = call("storyboard.txt", payload, storyboard_checks::PLAN_SCHEMA, STORYBOARD_TOKENS);
        issues.clear();
        if (!answer.is_object()) {
            issues.push_back(NOT_AN_OBJECT);
        } else {
            const bool plan_v2 = storyboard_checks::is_plan_format_2(answer);
            Json value = storyboard_checks::stamp_board(answer, episode);
            neutralise_clip_ids(value, episode);
            // Stays false when compiling or validating throws, so the repairs and audits below run
            // only on a board that has passed validation.
            bool passed = false;
            try {
                // Left null for other plan formats, which makes _validate_storyboard fall back to
                // the normal clip count range.
                Json allowed;
                if (plan_v2) {
                    // Compiling comes first because the camera and dialogue steps work on
                    // value["clips"]. The functions that return findings are turned into a
                    // ValueError here, so one catch block collects every kind of failure.
                    const auto found = storyboard_checks::compile_shot_plan(script, value, payload["assets"]);
                    if (!found.empty()) throw ValueError(text::join(found, "；"));
                    camera_plan::ensure_dynamic_camera(value["clips"]);
                    const auto camera = camera_plan::static_camera_issues(value);
                    if (!camera.empty()) throw ValueError(fields::_join_first(camera, 2));
                    const Json clip_seconds(cfg.clip_seconds);
                    // Dialogue is balanced between clips first, then overflowing clips are split
                    // up to the ceiling, and what still overflows is trimmed. Trimming earlier
                    // would shorten lines that balancing or splitting could have kept.
                    clip_planner::balance_clip_dialogue(script, value, cfg.speech_rate, clip_seconds);
                    auto repairs = clip_planner::split_overflow_clips(script, value, cfg.speech_rate, clip_seconds,
                                                                      repair_clip_ceiling());
                    for (auto& note : clip_planner::trim_overflow_dialogue(script, value, cfg.speech_rate, clip_seconds))
                        repairs.push_back(std::move(note));
                    // Each repair note is stored with the board, after any notes already there,
                    // and is also reported as a soft issue of the episode. Repairs do not by
                    // themselves cause another attempt.
                    if (!repairs.empty()) {
                        Json notes = _get(value, "audit_notes").is_array() ? value["audit_notes"] : Json::array();
                        for (const auto& note : repairs) notes.push_back(note);
                        value["audit_notes"] = std::move(notes);
                        for (const auto& note : repairs) _soft_issue(STAGE, "第" + std::to_string(episode) + "集", note);
                    }
                    // The count is read after splitting, and the upper bound is raised to it, so
                    // clips added by the repair are not held against the board. With a range of 8
                    // to 10 and 11 clips after the split, allowed becomes [8, 11]; the lower bound
                    // stays as it was.
                    const Json& clips = _get(value, "clips");
                    const long long count = clips.is_array() ? static_cast<long long>(clips.size()) : 0;
                    allowed = Json::array({clip_count_range().first,
                                           std::max<long long>(clip_count_range().second, count)});
                }
                _validate_storyboard(value, episode, script, allowed);
                passed = true;
            } catch (const ValueError& e) {
                // Replaces the list, so a thrown failure leaves exactly one issue.
                issues = {e.what()};
            }
            if (passed) {
                // These repairs change the board and must precede the audits, which would
                // otherwise report gaps that the repairs close.
                storyboard_checks::carry_offscreen_props(value);
                storyboard_gates::repair_storyboard_coverage(script, value);
                const Json coverage = storyboard_gates::audit_storyboard_coverage(script, value);
                for (const auto& issue : _get(coverage, "issues")) issues.push_back(value::text_form(issue));
                for (auto& issue : storyboard_checks::audit(script, value, cfg.speech_rate))
                    issues.push_back(std::move(issue));
            }
            // A plan in another format is checked as answered, so the next
            // attempt sees it with this attempt's changes.
            last_plan = plan_v2 ? answer : value;
            if (issues.empty()) {
                // Stamped only once no issue is left. Later checks compare this fingerprint with
                // the current script to tell whether the board is stale.
                value["source_script_sha256"] = _script_fingerprint(script);
                return value;
            }
        }
        // A wrong clip count or a clip outside its original scene earns a third attempt; any other
        // failure stops after the second. The phrases are searched in the finding texts, so
        // rewording those messages also changes the number of attempts.
        const bool structural = contains_any(issues, {"片段数错误", "不属于该原场次"});
        if (attempt == 2 || (attempt == 1 && !structural)) break;
        // Overwrites the previous feedback, so the model sees the findings of the latest attempt
        // and not a growing list.
        payload["storyboard_validation_feedback"] = string_list(issues);
        payload["previous_storyboard_plan"] = last_plan;
    }
    // The break leaves attempt at 1 or 2, which is also the number of retries made, and the
    // message is chosen by it.
    throw ValueError("第" + std::to_string(episode) + "集分镜校验失败（已重试" + (attempt == 1 ? "一次" : "两次") +
                     "）：" + text::join(issues, "；"));
}

// Plans or reuses the boards in parallel, then writes them to one index in episode order. With no
// scripts no job runs, and an empty index is still written.
Json Pipeline::_storyboards(const Json& bible, const Json& outline, const Json& scripts, const Json& assets,
                            bool force) {
    std::error_code ec;
    stdfs::create_directory(dir / BOARDS_DIR, ec);
    // An existing directory is not an error. The call creates one level, so the project directory
    // itself must already exist.
    if (ec) throw FileError((dir / BOARDS_DIR).string(), "无法创建分镜目录（" + app::system_error_text(ec) + "）", ec.value());
    const std::size_t n = scripts.is_array() ? scripts.size() : 0;
    std::vector<Json> results(n);
    // What this run last saw in each episode file, to tell a user's save made
    // meanwhile from the run's own write.
    std::vector<Json> seen(n);
    // Never more workers than episodes and never fewer than one: a concurrency of 20 gives 12 for
    // 30 episodes, 5 for 5 and 1 for none.
    const long long workers =
        std::max<long long>(1, std::min<long long>({cfg.llm_concurrency, STORYBOARD_WORKER_CEILING,
                                                    static_cast<long long>(n)}));
    status(STAGE, Json(50), "开始检查或生成 " + std::to_string(n) + " 集分镜");

    const auto make = [&](std::size_t index) -> Json {
        ensure_running();
        const long long episode = static_cast<long long>(index) + 1;
        const Json& script = scripts[index];
        // Keeps the file as it was read. A reused board may be normalised in memory, so comparing
        // that version with the file later would look like an edit by the user.
        Json read_back;
        Json board = _cached_storyboard(episode, script, force, &read_back);
        if (!board.is_null()) return Json{{"index", index}, {"board", std::move(board)}, {"seen", std::move(read_back)}};
        board = _storyboard_attempts(script, _storyboard_payload(bible, outline, scripts, assets, index), episode);
        // Saved as soon as it is ready, before the index exists. If another episode fails, the
        // next run finds this one through _cached_storyboard and need not plan it again.
        storage::write_json(_board_path(episode), board);
        return Json{{"index", index}, {"board", board}, {"seen", board}, {"made", true}};
    };
    std::size_t finished = 0;
    // The callback updates results, seen, finished and _boards_made without a lock, so it depends
    // on being run for one finished job at a time. Results are stored by index because jobs finish
    // in arbitrary order.
    worker_pool::run_in_completion_order("storyboard", static_cast<std::size_t>(workers), n, make, [&](Json& done) {
        const std::size_t index = done["index"].get<std::size_t>();
        results[index] = std::move(done["board"]);
        seen[index] = std::move(done["seen"]);
        // Only a newly planned board carries the "made" key. The set holds one-based episode
        // numbers.
        if (done.contains("made")) _boards_made.insert(static_cast<std::int64_t>(index) + 1);
        ++finished;
        // Spreads this stage over 50 to 88 percent: 5 of 10 episodes finished gives 50 + 38 * 0.5
        // = 69.
        status(STAGE, Json(50.0 + 38.0 * static_cast<double>(finished) / static_cast<double>(n)),
               "已完成 " + std::to_string(finished) + "/" + std::to_string(n) + " 集，" + std::to_string(workers) +
                   " 路并发");
    });

    Json boards = Json::array();
    {
        // The lock covers reading the files as well as writing the index. Were it released in
        // between, an edit saved at that moment could be missing from the index.
        std::lock_guard guard(storyboard_text::index_lock(dir));
        for (std::size_t i = 0; i < n; ++i) {
            // An autosave of the storyboard editor during the run wins over
            // what the run saw before it.
            Json now;
            try {
                now = storage::read_json(_board_path(static_cast<long long>(i) + 1));
            } catch (const Error&) {
                // A file that cannot be read here does not fail the run; the board held in memory
                // is used.
                now = Json();
            }
            // Both tests are needed: user_edited alone would also pick a board that was edited
            // before the run and has already been taken over, and a difference alone does not show
            // that a user made it.
            if (now.is_object() && value::truthy(_get(now, "user_edited")) && now != seen[i]) {
                now["episode"] = static_cast<long long>(i) + 1;
                results[i] = std::move(now);
            }
            boards.push_back(results[i]);
        }
        storage::write_json(dir / storyboard_text::INDEX_FILE, boards);
    }
    return boards;
}

// Returns null when the episode has to be planned anew: on a forced run, after a damaged file was
// moved aside, or when the saved board fails the reuse checks. Without force, a damaged file is an
// error, so its content is not silently replaced.
Json Pipeline::_cached_storyboard(std::int64_t episode, const Json& script, bool force, Json* read_back) {
    const stdfs::path path = _board_path(episode);
    Json board;
    try {
        board = storage::read_json(path);
    } catch (const ValueError& e) {
        const std::string shown = std::string(BOARDS_DIR) + "/" + episode_file(episode);
        if (!force)
            throw ValueError("分镜文件已损坏，无法读取：" + shown + "（" + e.what() +
                             "）。请修复该文件，或在第6步重生分镜（损坏的文件会被移到一旁保留）。");
        // A forced regeneration keeps the damaged file aside and plans the episode anew.
        const stdfs::path aside = storage::unique_path(
            path.parent_path() / (path.stem().string() + ".corrupt-" + fs::timestamp_compact() + ".json"));
        std::error_code ec;
        stdfs::rename(path, aside, ec);
        // Stopping here matters, because going on would write the new board over the damaged file
        // that was to be kept.
        if (ec) throw FileError(path.string(), "无法移开损坏的分镜文件（" + app::system_error_text(ec) + "）", ec.value());
        return Json();
    }
    // Filled before the reuse checks, which take the board over and may change it.
    if (read_back) *read_back = board;
    if (force) return Json();
    return reusable_storyboard(std::move(board), episode, script, cfg);
}

// Lists the shape faults that keep a user-edited board from being used. For a board without that
// mark the list is empty because nothing was examined, so callers must test user_edited
// themselves. A fault of the whole board has no clip index; the others carry a zero-based one.
std::vector<WriterBoardFault> writer_board_faults(const Json& board, std::int64_t episode) {
    std::vector<WriterBoardFault> out;
    if (!board.is_object() || !value::truthy(_get(board, "user_edited"))) return out;
    if (!same_episode(_get(board, "episode"), episode)) out.push_back({std::nullopt, board_fault::OTHER_EPISODE});
    const Json& clips = _get(board, "clips");
    if (!clips.is_array() || clips.empty()) {
        out.push_back({std::nullopt, board_fault::NO_CLIPS});
        return out;
    }
    for (std::size_t n = 0; n < clips.size(); ++n) {
        const Json& clip = clips[n];
        if (!clip.is_object()) {
            out.push_back({n, board_fault::NOT_A_CLIP});
            continue;
        }
        // The two tests are independent, so one clip can yield both faults.
        if (value::is_empty(_get(clip, "clip_id"))) out.push_back({n, board_fault::NO_CLIP_ID});
        if (!_get(clip, "shots").is_array()) out.push_back({n, board_fault::NO_SHOTS});
    }
    return out;
}

// Returns the board, possibly normalised, or null if it cannot be reused. The cheap shape checks
// come first, so the style repair and the audit at the end can rely on well-formed clips and
// shots.
Json reusable_storyboard(Json board, std::int64_t episode, const Json& script, const models::ProjectConfig& cfg) {
    if (!board.is_object() || !same_episode(_get(board, "episode"), episode)) return Json();
    const Json& clips = _get(board, "clips");
    if (value::truthy(_get(board, "user_edited"))) {
        // A manual edit is authoritative: only its shape is checked.
        if (!writer_board_faults(board, episode).empty()) return Json();
        // Turns an episode stored as text, such as "3", into the number.
        board["episode"] = episode;
        return board;
    }
    if (!clips.is_array()) return Json();
    const long long count = static_cast<long long>(clips.size());
    const int most_clips = dialogue::MAX_CLIPS_PER_EPISODE;
    // The upper limit is the repair ceiling and not the normal maximum, since splitting
    // overflowing clips can leave a valid board with more clips than were asked for.
    if (count < std::min(dialogue::MIN_CLIPS_PER_EPISODE, most_clips) ||
        count > dialogue::repair_clip_ceiling(Json(cfg.clip_seconds)))
        return Json();
    const auto [floor, ceiling] = dialogue::clip_range(Json(cfg.clip_seconds));
    std::set<std::string> ids;
    for (auto& clip : board["clips"]) {
        if (!clip.is_object() || !_get(clip, "clip_id").is_string()) return Json();
        const std::string id = text::strip(clip["clip_id"].get_ref<const std::string&>());
        // Ids are compared after trimming, so "E01_C01" and "E01_C01 " count as duplicates and the
        // board is refused.
        if (id.empty() || !ids.insert(id).second) return Json();
        const Json& raw = _get(clip, "duration_seconds");
        // A missing or empty duration counts as 0 and is left to the range test below, while text
        // that is not a number rejects the board at once.
        double duration = 0;
        if (!raw.is_null() && !(raw.is_string() && raw.get_ref<const std::string&>().empty())) {
            const auto d = value::to_float(raw);
            if (!d) return Json();
            duration = *d;
        }
        // Allows half a second on either side: for a range of 5 to 10, both 4.5 and 10.5 pass. The
        // condition is written as a negation so that NaN, for which every comparison is false, is
        // rejected too.
        if (!(floor - 0.5 <= duration && duration <= ceiling + 0.5)) return Json();
        const Json& shots = _get(clip, "shots");
        if (!shots.is_array() || shots.empty()) return Json();
        for (const auto& shot : shots)
            if (!shot.is_object()) return Json();
        if (raw.is_string()) clip["duration_seconds"] = duration;
    }
    board["episode"] = episode;
    // The style repair runs before the audit, which therefore judges the board in the form that is
    // returned.
    storyboard_gates::repair_storyboard_style(board, episode);
    // A null script skips the audit. Otherwise any issue, including the stale one for a changed
    // script, makes the board unusable.
    if (!script.is_null() && !_get(storyboard_report(script, board, cfg.speech_rate), "issues").empty()) return Json();
    return board;
}

Json Pipeline::_storyboard_report(const Json& script, const Json& board) const {
    return storyboard_report(script, board, cfg.speech_rate);
}

void Pipeline::_validate_storyboard(Json& board, std::int64_t episode, const Json& script,
                                    const Json& clip_count_range_arg) const {
    Json range = clip_count_range_arg;
    // An empty range means the configured one. The attempts for the compiled plan format pass
    // their own, because splitting may have added clips.
    if (value::is_empty(range)) range = Json::array({clip_count_range().first, clip_count_range().second});
    storyboard_gates::validate_storyboard(board, episode, clips_per_episode, Json(cfg.clip_seconds), cfg.speech_rate,
                                          static_cast<int>(cfg.max_dialogue_chars), script, range);
}

// Checks by code alone that neighbouring clips hand over a continuity state. Findings are recorded
// as soft issues and in a review file per episode; they do not stop the run.
void Pipeline::_review_active_continuity(const Json& /*outline*/, const Json& scripts, const Json& boards,
                                         bool scripts_locked) {
    const long long script_count = scripts.is_array() ? static_cast<long long>(scripts.size()) : 0;
    // Until the pilot is approved only the pilot episodes are reviewed, and never more than there
    // are scripts.
    const long long limit = cfg.pilot_approved ? script_count : std::min<long long>(script_count, cfg.pilot_count());
    std::error_code ec;
    stdfs::create_directory(dir / REVIEWS_DIR, ec);
    if (ec) throw FileError((dir / REVIEWS_DIR).string(), "无法创建复核目录（" + app::system_error_text(ec) + "）", ec.value());
    const auto state_of = [](const Json& clip, const char* key) { return fields::_text(_get(clip, key)); };
    for (long long position = 0; position < limit; ++position) {
        ensure_running();
        const long long episode = position + 1;
        // An episode without a board is read as null and so yields the finding about missing clips
        // instead of an access past the end.
        const Json& board =
            boards.is_array() && position < static_cast<long long>(boards.size()) ? boards[position] : Json();
        const Json& clips = _get(board, "clips");
        std::vector<std::string> findings;
        if (!clips.is_array() || clips.empty()) {
            findings.push_back("分镜没有可提交的片段");
        } else {
            for (std::size_t k = 0; k < clips.size(); ++k) {
                const Json& clip = clips[k];
                const std::string n = std::to_string(k + 1);
                if (!clip.is_object()) {
                    findings.push_back("片段" + n + "格式错误");
                    continue;
                }
                // Looks back at the pair ending in clip k, so the first clip has none. At k = 2
                // the message names clips 2/3. A malformed neighbour is skipped here because it
                // has its own finding.
                if (k > 0 && clips[k - 1].is_object() &&
                    (state_of(clips[k - 1], "continuity_out").empty() || state_of(clip, "continuity_in").empty()))
                    findings.push_back("片段" + std::to_string(k) + "/" + n + "缺少衔接状态");
                if (k + 1 == clips.size() && state_of(clip, "continuity_out").empty())
                    findings.push_back("末片段缺少结尾状态，无法承接下一集");
            }
        }
        // The soft issue shows the first three findings at most; the review file keeps them all
        // and is written even when there are none.
        if (!findings.empty())
            _soft_issue("剧情与镜头复核", "第" + std::to_string(episode) + "集", fields::_join_first(findings, 3));
        Json review = Json::object();
        review["episode"] = episode;
        review["deterministic"] = true;
        review["issues"] = string_list(findings);
        storage::write_json(dir / REVIEWS_DIR / episode_file(episode), review);
    }
    // Once the scripts are locked their index is left untouched. The board index below is written
    // in either case, under the same lock that _storyboards uses.
    if (!scripts_locked) storage::write_json(dir / SCRIPTS_INDEX_FILE, scripts);
    std::lock_guard guard(storyboard_text::index_lock(dir));
    storage::write_json(dir / storyboard_text::INDEX_FILE, boards);
}

Json Pipeline::_write_reference_audit(const Json& storyboards, const Json& assets,
                                      const asset_validation::StillMap* stills_by_key, bool video_preflight) {
    // Declared outside the if block because stills_by_key may point to it until both validation
    // passes are done.
    asset_validation::StillMap built;
    if (!stills_by_key) {
        // Every completed still counts: a long series uses more than any fixed number of them.
        for (auto& [key, path] :
             asset_images::reference_images(dir, assets, storyboards, std::numeric_limits<long long>::max()))
            built[key] = path;
        stills_by_key = &built;
    }
    // Two passes that differ in the last argument. The first gives the general findings; from the
    // second only those naming a missing still are taken, so nothing else is counted twice. The
    // filter relies on MISSING_STILL matching the validator's wording.
    const auto issues = asset_validation::validate_storyboards(storyboards, assets, stills_by_key, false);
    std::vector<std::string> missing;
    for (auto& finding : asset_validation::validate_storyboards(storyboards, assets, stills_by_key, true))
        if (text::contains(finding, MISSING_STILL)) missing.push_back(std::move(finding));
    Json record = Json::object();
    record["issues"] = string_list(issues);
    record["count"] = static_cast<long long>(issues.size());
    record["missing_stills"] = string_list(missing);
    record["missing_still_count"] = static_cast<long long>(missing.size());
    if (!issues.empty() || !missing.empty())
        status(video_preflight ? "视频生成准备" : "引用校验", Json(video_preflight ? 90 : 89),
               "引用/配时 " + std::to_string(issues.size()) + " 处，缺参考图 " + std::to_string(missing.size()) +
                   " 处，详见 05_reference_audit.json");
    // Written even when both lists are empty, so the file on disk reflects the latest audit.
    // Findings are returned to the caller, not thrown.
    storage::write_json(dir / REFERENCE_AUDIT_FILE, record);
    return record;
}

// The last gate before video: repairs what it can in the caller's boards, writes a report per
// episode within the limit, and throws if any issue remains. Warnings do not block.
void Pipeline::_check_storyboard_coverage(Json& storyboards) {
    const long long limit = cfg.pilot_approved ? cfg.episode_count : cfg.pilot_count();
    Json index_value = storage::read_json(dir / SCRIPTS_INDEX_FILE, Json::array());
    if (value::is_empty(index_value)) index_value = Json::array();
    // Keyed by the text of the episode, so an index entry storing 3 and one storing "3" are both
    // found. If an episode occurs twice, the later entry wins.
    std::map<std::string, Json> by_episode;
    if (index_value.is_array())
        for (const auto& entry : index_value)
            if (entry.is_object()) by_episode[value::text_form(_get(entry, "episode"))] = entry;

    Json reports = Json::array();
    if (storyboards.is_array()) {
        for (auto& board : storyboards) {
            const long long episode = value::to_int_or_throw(_get(board, "episode"));
            if (episode > limit) continue;
            ensure_running();
            Json script = storage::read_json(dir / SCRIPTS_DIR / episode_file(episode));
            // The episode's own script file takes precedence; the index entry steps in only when
            // that file yields no scenes array.
            if (!script.is_object() || !_get(script, "scenes").is_array()) {
                auto it = by_episode.find(std::to_string(episode));
                if (it != by_episode.end()) script = it->second;
            }
            Json report;
            // A board edited by the user passes with an empty issue list and is neither repaired
            // nor audited.
            if (value::truthy(_get(board, "user_edited"))) {
                report = Json{{"status", "user_edited"}, {"issues", Json::array()}, {"warnings", Json::array()}};
            } else {
                const Json& sha = _get(board, "source_script_sha256");
                const bool matches = value::is_empty(sha) || (script.is_object() && sha.is_string() &&
                                                              _script_fingerprint(script) == sha.get<std::string>());
                // The order of the conditions matters, since the repair changes the board as a
                // side effect. It must not run in sample-only mode or on a board made from another
                // script; such a stale board is reported by the next step. The file is rewritten
                // only if something was repaired.
                if (mode != MODE_SAMPLE_ONLY && matches && storyboard_gates::repair_storyboard_coverage(script, board) > 0)
                    storage::write_json(_board_path(episode), board);
                report = _storyboard_report(script, board);
            }
            Json row = Json{{"episode", episode}};
            for (const auto& [key, v] : report.items()) row[key] = v;
            reports.push_back(std::move(row));
        }
    }
    // Written before the throw below, because the error message sends the user to this file for
    // the details.
    storage::write_json(dir / COVERAGE_FILE, reports);
    std::vector<std::string> failures;
    for (const auto& row : reports)
        for (const auto& issue : _get(row, "issues"))
            failures.push_back("第" + value::text_form(row["episode"]) + "集 " + value::text_form(issue));
    if (!failures.empty())
        throw ValueError("分镜覆盖检查发现 " + std::to_string(failures.size()) + " 处问题，视频未提交。" +
                         fields::_join_first(failures, 2) + "。请在第6步重生分镜。详见 05_storyboard_coverage.json");
}

}  // namespace app::pipeline
