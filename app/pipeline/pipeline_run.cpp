// The run: mode dispatch, the production sequence with its pilot gate, the
// video ending, the pilot sample runs and the regeneration modes. Every stage
// is reached through the run's step seam.
#include <cxxabi.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <tuple>
#include <typeinfo>

#include "app/assets/asset_images.h"
#include "app/assets/asset_validation.h"
#include "app/assets/character_images.h"
#include "app/assets/pilot_scope.h"
#include "app/base/fields.h"
#include "app/base/fs.h"
#include "app/base/system_errors.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/media/media_core.h"
#include "app/media/video_jobs.h"
#include "app/pipeline/pipeline.h"
#include "app/pipeline/stops.h"
#include "app/project/project_paths.h"
#include "app/project/storage.h"
#include "app/story/adaptation.h"

namespace app::pipeline {

namespace {

using fields::_get;

std::string num(std::int64_t n) { return std::to_string(n); }
// Overload for JSON values, so counts taken from the metrics object can be joined into a message
// the same way as plain integers.
std::string num(const Json& v) { return value::text_form(v); }

// Pads to three digits without cutting longer numbers: 7 gives episode_007.json and 1200 gives
// episode_1200.json. The pilot checkpoint opens script files by this name, so it has to stay equal
// to the name the script step saves under.
std::string episode_file(std::int64_t episode) {
    char name[32];
    std::snprintf(name, sizeof name, "episode_%03lld.json", static_cast<long long>(episode));
    return name;
}

// An empty or false value read from disk counts as the default.
Json or_default(Json value, const Json& fallback) { return value::is_empty(value) ? fallback : value; }

// Falls back to the mangled name when demangling fails, so a trace still shows some type. The
// demangler hands back a malloc buffer that the caller owns, hence std::free; on failure the
// pointer is null and freeing it does nothing.
std::string type_name(const std::exception& e) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string out = status == 0 && demangled ? demangled : typeid(e).name();
    std::free(demangled);
    return out;
}

// The error's kind, message and the chain of causes behind it, secrets removed.
std::string error_trace(const std::exception& e, const JobStatus& job) {
    std::string out = "错误类型：" + type_name(e) + "\n错误信息：" + media::redact(e.what()) + "\n";
    out += "出错阶段：" + job.stage + "（第" + std::to_string(job.step) + "步）\n";
    // Only a StageCallError carries a cause. For other errors the pointer stays null and the loop
    // below adds nothing.
    std::exception_ptr cause;
    if (auto* stage = dynamic_cast<const StageCallError*>(&e)) cause = stage->cause();
    // Follows at most eight links, so the trace stays bounded however deep the errors are nested.
    for (int depth = 0; cause && depth < 8; ++depth) {
        try {
            // An exception_ptr can't be inspected directly; throwing it again is how its type and
            // text are reached. The StageCallError handler has to come before the std::exception
            // one, or the general handler would take it and the chain would end at the first link.
            std::rethrow_exception(cause);
        } catch (const StageCallError& inner) {
            out += "起因：" + type_name(inner) + "：" + media::redact(inner.what()) + "\n";
            cause = inner.cause();
        } catch (const std::exception& inner) {
            out += "起因：" + type_name(inner) + "：" + media::redact(inner.what()) + "\n";
            cause = nullptr;
        } catch (...) {
            // Something thrown that is not a std::exception has no message to print, so the chain
            // ends without a line for it.
            cause = nullptr;
        }
    }
    return out;
}

// Ids of a scope set as a JSON array ([] for an absent set).
Json id_list(const Json& scope, const char* kind) {
    const Json& ids = _get(scope, kind);
    return ids.is_array() ? ids : Json::array();
}

// Keeps the order of a and appends the ids of b not yet present: ["L1","L2"] and ["L2","P1"] give
// ["L1","L2","P1"]. The search is linear, which suits short id lists.
Json id_union(const Json& a, const Json& b) {
    Json out = a;
    for (const auto& id : b)
        if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    return out;
}

// One write of a run's ending. The registry holds the job's end whatever
// happens here; the desktop brings status.json up to date from it once the
// disk takes a write again.
void try_write(const std::function<void()>& write) {
    try {
        write();
    } catch (const std::exception&) {
    }
}

// Takes a string's bare content and the text form of other values, so ids can be compared as text
// on both sides even when one source stores a number.
std::string as_text(const Json& v) { return v.is_string() ? v.get<std::string>() : value::text_form(v); }

// Rebuilds the typed scope from its JSON form, because the steps interface passes scopes as JSON
// while picture_gaps takes id sets. A kind absent from the scope contributes no ids.
pilot_scope::PictureGaps pilot_gaps(const stdfs::path& dir, const Json& scope) {
    pilot_scope::PilotScope ids;
    for (const auto& id : id_list(scope, "characters")) ids.characters.insert(as_text(id));
    for (const auto& id : id_list(scope, "locations")) ids.locations.insert(as_text(id));
    for (const auto& id : id_list(scope, "props")) ids.props.insert(as_text(id));
    return pilot_scope::picture_gaps(dir, ids);
}

// The pilot pause names the pictures that are not made, so nobody approves
// clips that would go out without their references.
std::string pilot_pause_text(std::int64_t episodes, const pilot_scope::PictureGaps& gaps) {
    // With no gaps the text simply asks for approval. Otherwise it leads with the shortfall and
    // sends the user back to the picture step.
    if (gaps.gaps() == 0)
        return "前 " + num(episodes) + " 集剧本、角色图片与分镜已就绪；请调整图片与角色语音，确认后生成视频";
    // Zero counts are left out. With 3 made of 5, 1 failed and 1 not made, the text reads "3/5 张（1
    // 张生成失败，1 张未生成）"; with no failures, just the second part stands in the brackets.
    std::vector<std::string> parts;
    if (gaps.failed > 0) parts.push_back(num(gaps.failed) + " 张生成失败");
    if (gaps.missing > 0) parts.push_back(num(gaps.missing) + " 张未生成");
    return "前 " + num(episodes) + " 集剧本与分镜已就绪，但参考图仅完成 " + num(gaps.made) + "/" + num(gaps.total()) +
           " 张（" + text::join(parts, "，") + "）；请到第 5 步重新生成或上传，再确认生成视频";
}


// The stages a run drives, wired to this project's stage operations.
class StageSteps : public RunSteps {
public:
    explicit StageSteps(Pipeline& p) : p_(p) {}

    std::pair<Json, Json> adaptation_and_bible() override { return p_._run_adaptation_and_bible(); }
    Json generate_outline(const Json& bible) override { return p_._generate_outline(bible); }
    // Goes straight to the adaptation module, since renaming needs only the outline and the plan
    // and no project state.
    Json enforce_naming(const Json& outline, const Json& plan) override {
        return adaptation::_enforce_naming(outline, plan);
    }
    Json scripts(const Json& bible, const Json& outline, const Json& limit) override {
        return p_._scripts(bible, outline, limit);
    }
    Json load_scripts(const std::optional<Json>& outline) override { return p_._load_scripts(outline); }

    Json build_assets(const Json& bible, const Json& outline, const Json& scripts) override {
        return p_._build_assets(bible, outline, scripts);
    }
    // Converts the count and the result to JSON; callers then read "characters", "locations" and
    // "props" from it through id_list.
    Json pilot_asset_scope(const Json& assets, const Json& scripts, std::int64_t count) override {
        return pilot_scope::pilot_asset_scope(assets, scripts, Json(count)).to_json();
    }
    // Null for both lists is how callers ask for no restriction to a scope. An empty array is a
    // different value: it names a scope with no ids of that kind.
    void generate_reference_images(const Json& assets, const Json& character_ids, const Json& visual_ids) override {
        p_._generate_reference_images(assets, character_ids, visual_ids);
    }
    bool has_character_image(const std::string& character_id) override {
        return character_images::character_image_path(p_.dir, Json(character_id)).has_value();
    }
    Json still_records() override { return asset_images::load_records(p_.dir); }
    // The regeneration modes pass force as true after archiving old boards; the production
    // sequence passes false.
    Json storyboards(const Json& bible, const Json& outline, const Json& scripts, const Json& assets,
                     bool force) override {
        return p_._storyboards(bible, outline, scripts, assets, force);
    }
    // scripts_locked is true only from the storyboard-only mode, which promises the user that the
    // scripts stay as they are.
    void review_active_continuity(const Json& outline, const Json& scripts, const Json& boards,
                                  bool scripts_locked) override {
        p_._review_active_continuity(outline, scripts, boards, scripts_locked);
    }
    Json write_reference_audit(const Json& boards, const Json& assets) override {
        return p_._write_reference_audit(boards, assets);
    }
    Json cached_storyboard(std::int64_t episode, const Json& script) override {
        return p_._cached_storyboard(episode, script);
    }
    std::vector<std::string> validate_storyboards(const Json& boards, const Json& assets) override {
        return asset_validation::validate_storyboards(boards, assets);
    }
    void video_jobs(const Json& storyboards, const Json& assets) override { p_._video_jobs(storyboards, assets); }

private:
    // A plain reference is enough because the Pipeline owns this object through _steps and so
    // outlives it. Moving a Pipeline to another address would leave this pointing at the old one.
    Pipeline& p_;
};

}  // namespace

// Built on first use, so a replacement given to set_steps before that is kept and the default is
// never created.
RunSteps& Pipeline::steps() {
    if (!_steps) _steps = std::make_unique<StageSteps>(*this);
    return *_steps;
}

// Destroys the former steps object, so a reference obtained earlier from steps() must not be used
// afterwards; the run methods hold such a reference for their whole length. Passing null brings
// the default back at the next steps() call.
void Pipeline::set_steps(std::unique_ptr<RunSteps> replacement) { _steps = std::move(replacement); }

// The registry is updated first, so the final state and metrics are already in place when the
// status file is written.
void Pipeline::_end_job(const std::string& state, const Json& metrics) {
    REGISTRY().update(job->id, {{"state", state}, {"metrics", metrics}});
    _write_status_file();
}

// with_mode is true for the text-only, sample-only and regeneration endings. A full run and a
// sample rebuild leave "mode" out. The file list is taken at this moment, so anything written
// later in the run does not appear in it; call this after the results are on disk.
void Pipeline::_write_manifest(const Json& metrics, bool with_mode) {
    Json manifest = Json::object();
    manifest["title"] = cfg.title;
    manifest["metrics"] = metrics;
    Json files = Json::array();
    for (const auto& f : _file_manifest()) files.push_back(f);
    manifest["files"] = std::move(files);
    if (with_mode) manifest["mode"] = mode;
    storage::write_json(dir / "manifest.json", manifest);
}

// ---- run entry --------------------------------------------------------------

void Pipeline::run() {
    // Handled ahead of the try block, so none of the setup or the endings below apply to this
    // mode: an exception from it leaves run() as it is.
    if (mode == MODE_COMPARISON_ONLY) {
        _run_comparison_only();
        return;
    }
    // The project's own keys never reach error.log, errors or messages.
    for (const std::string* key : {&cfg.api.api_key, &cfg.image.api_key, &cfg.video.api_key})
        media::remember_secret(*key);
    try {
        // A stop request left over from an earlier run would otherwise cancel this one at its
        // first check.
        clear_stop_signal(dir);
        REGISTRY().update(job->id, {{"state", "running"}});
        // Both sample modes withdraw the approval before the config is saved, so the project on
        // disk agrees with the run. It also makes _finish_video_run limit itself to the pilot
        // episodes and ask for approval again.
        if (mode == MODE_SAMPLE_REBUILD || mode == MODE_SAMPLE_ONLY) cfg.pilot_approved = false;
        _save_project_config();
        storage::write_text(dir / "original_source.txt", cfg.source_text);
        // Records of earlier video runs that no longer read as JSON are kept
        // aside beside themselves, as the question before the run says: the
        // run goes on as if they were gone, and the user can put them back.
        if (mode == MODE_FULL || mode == MODE_SAMPLE_ONLY) video_jobs::set_aside_damaged_records(dir, cfg.video.mode);
        // Modes not named in this chain, the full and the text-only one among them, end up in
        // _run_production, which tells them apart itself.
        if (mode == MODE_SAMPLE_REBUILD) _run_sample_rebuild();
        else if (mode == MODE_SAMPLE_ONLY) _run_sample_only();
        else if (mode == MODE_STORYBOARD_ONLY) _run_storyboard_only();
        else if (mode == MODE_SCRIPT_ONLY) _run_script_only();
        else if (mode == MODE_BIBLE_ONLY) _run_upstream_text("bible");
        else if (mode == MODE_OUTLINE_ONLY) _run_upstream_text("outline");
        else _run_production();
    } catch (const PipelineCancelled&) {
        // Each file of the ending is tried on its own: on a full disk one
        // failed write must not keep the others, or the end, from being recorded.
        try_write([&] { clear_stop_signal(dir); });
        try_write([&] { _mark_unfinished_jobs_cancelled("本地任务已停止；远端已提交任务仍可能继续，任务编号已保留"); });
        // Set between the two file writes so the status file written next can carry the cancelled
        // state. It is not wrapped in try_write, because it depends on no earlier write having
        // worked.
        REGISTRY().update(job->id, {{"state", "cancelled"}, {"message", "任务已停止，当前阶段及检查点均已保留"}});
        try_write([&] { _write_status_file(); });
    } catch (const std::exception& e) {
        // Redacted once here, and the same text then serves as the job's error and its message. A
        // stop by the user does not come this way; the handler above takes it.
        const std::string message = media::redact(error_text(e));
        REGISTRY().add_error(job->id, message);
        REGISTRY().update(job->id, {{"state", "failed"}, {"message", message}});
        // Stage and step still name the place where the run broke, because the update just above
        // changes only state and message.
        try_write([&] { storage::write_text(dir / "error.log", error_trace(e, REGISTRY().get(job->id))); });
        try_write([&] { _write_status_file(); });
    }
}

// ---- full and text-only production ------------------------------------------

void Pipeline::_run_production() {
    RunSteps& s = steps();
    // Old text checkpoints have to go before any stage runs, or the stages would pick them up
    // again instead of writing new text. The removed entries are used only for the count in the
    // message.
    if (mode == MODE_TEXT_ONLY) {
        const auto removed = reset_text_layer(dir);
        status("文本层重生", 0,
               "已清理 " + num(static_cast<std::int64_t>(removed.size())) +
                   " 项旧文本检查点，正在按最新规范重生成大纲/剧本/台词/分镜");
    }
    // Shortcut for the run that follows the pilot pause: when the pilot's scripts, boards and
    // pictures are all on disk, it goes directly to the videos. An approved project skips this,
    // since it needs the remaining episodes and so the whole sequence. If anything is lacking, the
    // normal stages below run.
    if (mode == MODE_FULL && !cfg.pilot_approved) {
        if (auto ready = _pilot_video_checkpoint()) {
            status("视频生成准备", 90, "复用已完成的样片资产与分镜，继续第7步");
            _finish_video_run(ready->first, ready->second);
            return;
        }
    }
    // The pair comes as rename plan first, bible second. Both are Json, so swapping the names
    // would compile without complaint.
    auto [rename_plan, bible] = s.adaptation_and_bible();
    status("全剧大纲", 8,
           "规划 " + num(cfg.episode_count) + " 集因果与钩子（分批生成，每批≤" + num(OUTLINE_BATCH_SIZE) + "集）");
    Json outline = s.generate_outline(bible);
    // Names are enforced before the outline is saved and before scripts are written, so the file
    // and every later stage work with the same names.
    outline = s.enforce_naming(outline, rename_plan);
    storage::write_json(dir / "02_series_outline.json", outline);

    const std::int64_t pilot = cfg.pilot_count();
    // With 60 episodes and a pilot of 3, an unapproved run is pilot-active and handles 3; once
    // approved it handles the whole outline. A series of 2 with a pilot of 3 is never pilot-active
    // and is worked on in full, though the approval gate further down still stops it.
    const bool pilot_active = !cfg.pilot_approved && cfg.episode_count > pilot;
    const std::int64_t active_count =
        pilot_active ? pilot : static_cast<std::int64_t>(outline.is_array() ? outline.size() : 0);

    Json scripts = s.scripts(bible, outline, Json(active_count));
    status("资产库", 47, "提取角色、场景、道具并建立稳定ID（覆盖全剧）");
    // The outline goes in whole even when scripts exist only for the pilot, because the library is
    // meant to cover the entire series. Passing the build as a function leaves it to checkpoint()
    // whether it has to run.
    Json assets = checkpoint("04_assets.json", [&] { return s.build_assets(bible, outline, scripts); });
    if (mode != MODE_TEXT_ONLY) {
        if (pilot_active) {
            // Before approval, pictures are limited to what the pilot episodes use, so none are
            // spent on episodes that may still change.
            const Json scope = s.pilot_asset_scope(assets, scripts, active_count);
            s.generate_reference_images(assets, id_list(scope, "characters"),
                                        id_union(id_list(scope, "locations"), id_list(scope, "props")));
        } else {
            s.generate_reference_images(assets, Json(), Json());
        }
    }
    // force is false here, so boards saved by an earlier, interrupted run may serve again.
    Json boards = s.storyboards(bible, outline, scripts, assets, false);
    s.review_active_continuity(outline, scripts, boards, false);

    if (mode == MODE_TEXT_ONLY) {
        // The text-only mode ends here, before any video work. It writes its own manifest because
        // _finish_video_run is not reached, and it ends as awaiting_video since boards without
        // clips are all it leaves.
        const Json metrics = _metrics(boards);
        _write_manifest(metrics, true);
        if (pilot_active)
            status("试产文本层已就绪", 100,
                   "已生成前 " + num(metrics["episodes"]) +
                       " 集的大纲/剧本/台词/分镜（试产）；资产库已覆盖全剧。保持「样片模式」即可生成前 " + num(pilot) +
                       " 集视频，确认后可继续生成剩余集数。");
        else
            status("文本层已重生", 100,
                   "已重生成 " + num(metrics["episodes"]) + " 集的大纲/剧本/台词/分镜；未生成任何图片或视频。可继续生成样片或全片。");
        _end_job("awaiting_video", metrics);
        return;
    }
    // The approval gate. Without approval the run pauses before any video is requested, even for a
    // series shorter than the pilot count. The next full run finds the results through
    // _pilot_video_checkpoint and carries on with the videos.
    if (!cfg.pilot_approved) {
        const Json metrics = _metrics(boards);
        // A series of 2 episodes with a pilot of 3 is announced as 2.
        const std::int64_t shown = std::min(cfg.episode_count, pilot);
        status("样片视频待确认", 94, pilot_pause_text(shown, pilot_gaps(dir, s.pilot_asset_scope(assets, scripts, shown))));
        _end_job("awaiting_video", metrics);
        return;
    }
    // Only an approved run reaches this line; the text-only mode and the pilot pause have returned
    // by now.
    _finish_video_run(boards, assets);
}

// ---- video step and ending --------------------------------------------------

void Pipeline::_finish_video_run(const Json& storyboards, const Json& assets) {
    // The video step returns nothing. Its outcome is judged below from 07_final_episodes.json, so
    // that file has to be up to date when the step returns.
    steps().video_jobs(storyboards, assets);
    const Json metrics = _metrics(storyboards);
    _write_manifest(metrics, mode == MODE_SAMPLE_ONLY);

    const std::int64_t pilot = cfg.pilot_count();
    // Highest episode number that counts for this ending: the full length once approved, otherwise
    // the pilot, or the series length if that is smaller.
    const std::int64_t limit = cfg.pilot_approved ? cfg.episode_count : std::min(cfg.episode_count, pilot);
    // The index is accepted as a bare array or as an object holding the array under "episodes". An
    // empty or null file counts as no episodes.
    Json data = storage::read_json(dir / "07_final_episodes.json", Json::array());
    if (value::is_empty(data)) data = Json::array();
    if (data.is_object()) data = or_default(_get(data, "episodes"), Json::array());
    std::int64_t count = 0;
    bool complete = true;
    if (data.is_array())
        for (const auto& record : data) {
            if (!record.is_object()) continue;
            const Json& episode = _get(record, "episode");
            if (!episode.is_number_integer()) continue;
            const std::int64_t n = episode.get<std::int64_t>();
            // Records beyond the limit neither count nor block. With a pilot of 3, an unfinished
            // record of episode 4 does not keep the pilot from being ready.
            if (n < 1 || n > limit) continue;
            ++count;
            // An unfinished episode inside the range still counts, but it rules out both
            // successful endings.
            if (_get(record, "status") != "completed") complete = false;
        }
    // complete starts out true, so an empty index would pass on that alone; the comparison with
    // the expected count is what rejects it. A series of 2 with a pilot of 3 gets a limit of 2 and
    // finishes outright when both are done.
    const bool finished = count == cfg.episode_count && complete;
    // With 60 episodes, a pilot of 3 and no approval, three completed records give a count of 3:
    // not finished, but ready for approval.
    const bool pilot_ready = !cfg.pilot_approved && cfg.episode_count > pilot && count == pilot && complete;

    std::string state;
    if (finished) {
        status("完成", 100, "已完成 " + num(metrics["episodes"]) + " 集 / " + num(metrics["clips"]) + " 个视频片段");
        state = "completed";
    } else if (pilot_ready) {
        status("前" + num(pilot) + "集待确认", 94, "已完成并保存前 " + num(pilot) + " 集完整视频；确认可用后再生成剩余集数");
        state = "awaiting_approval";
    } else {
        // Keeps the last message left in the registry, which can say why videos are still open,
        // and uses the general text only if there is none.
        std::string message = REGISTRY().get(job->id).message;
        if (message.empty()) message = "剧本与分镜已完成，共 " + num(metrics["clips"]) + " 个片段待生成视频";
        status("视频待生成", 94, message);
        state = "awaiting_video";
    }
    _end_job(state, metrics);
}

// ---- pilot video checkpoint -------------------------------------------------

std::optional<std::pair<Json, Json>> Pipeline::_pilot_video_checkpoint() {
    // All or nothing: the boards and assets are returned only if every pilot episode passes each
    // test below. Any shortfall returns nullopt, which sends the caller through the normal stages
    // and is not an error.
    RunSteps& s = steps();
    const std::int64_t n = std::min(cfg.episode_count, cfg.pilot_count());
    if (n < 1) return std::nullopt;
    Json assets = storage::read_json(dir / "04_assets.json");
    if (!assets.is_object() || assets.empty()) return std::nullopt;
    Json scripts = Json::array();
    for (std::int64_t k = 1; k <= n; ++k) {
        // Opened one by one instead of through load_scripts, so a single absent episode ends the
        // attempt and the index can't stand in for a script file.
        Json script = storage::read_json(dir / "03_scripts" / episode_file(k));
        if (!script.is_object()) return std::nullopt;
        scripts.push_back(std::move(script));
    }
    // Scripts are tested against the outline before boards are looked up, since boards derived
    // from outdated scripts would be of no use.
    if (!_outline_span_matches(scripts, 1, n)) return std::nullopt;
    Json boards = Json::array();
    for (std::int64_t k = 1; k <= n; ++k) {
        // Episodes count from 1 and the array from 0, hence k - 1. A null board means there is
        // none that can be reused for this script.
        Json board = s.cached_storyboard(k, scripts[static_cast<std::size_t>(k - 1)]);
        if (board.is_null()) return std::nullopt;
        boards.push_back(std::move(board));
    }
    // Pictures are required only when image generation is on; with it off, this test could never
    // be met by running the stages again.
    if (cfg.image.enabled) {
        const Json scope = s.pilot_asset_scope(assets, scripts, n);
        for (const auto& id : id_list(scope, "characters"))
            if (!s.has_character_image(as_text(id))) return std::nullopt;
        // Keyed by kind and id together, so a location and a prop that share an id can't stand in
        // for each other.
        std::set<std::pair<std::string, std::string>> stills;
        const Json records = s.still_records();
        if (records.is_array())
            for (const auto& r : records) {
                if (_get(r, "status") != "completed") continue;
                const std::string path = fields::_text(_get(r, "path"));
                if (path.empty()) continue;
                // A record alone is not enough: its path, resolved for the current project folder,
                // must lead to an existing file. A completed record whose picture was deleted
                // therefore sends the run back to the picture stage.
                if (!fs::is_regular_file(project_paths::current_path(dir, path))) continue;
                stills.emplace(as_text(_get(r, "kind")), as_text(_get(r, "id")));
            }
        // These strings serve both as keys of the scope and as the "kind" of a picture record, so
        // the two have to keep the same spelling.
        for (const char* kind : {"locations", "props"})
            for (const auto& id : id_list(scope, kind))
                if (!stills.count({kind, as_text(id)})) return std::nullopt;
    }
    return std::make_pair(std::move(boards), std::move(assets));
}

// ---- pilot sample runs ------------------------------------------------------

void Pipeline::_run_sample_rebuild() {
    RunSteps& s = steps();
    const Json bible = or_default(storage::read_json(dir / "01_story_bible.json", Json::object()), Json::object());
    const Json outline = or_default(storage::read_json(dir / "02_series_outline.json", Json::array()), Json::array());
    // Tested before anything is archived, so a project without bible or outline keeps its old
    // results when this throws.
    if (value::is_empty(bible) || value::is_empty(outline))
        throw ValueError("没有可用的主线或大纲（01/02），请先完成一次完整生成再重生样片");
    const std::int64_t n = std::min(cfg.episode_count, cfg.pilot_count());
    const auto removed = reset_sample_rebuild_layer(dir);
    status("样片重生", 5,
           "已归档 " + num(static_cast<std::int64_t>(removed.size())) + " 项旧结果，从第4步按最新规则重做前 " + num(n) +
               " 集");
    const Json scripts = s.scripts(bible, outline, Json(n));
    // Called directly and not through checkpoint(), as this mode is to produce a new library; that
    // is why the file is written by hand on the next line.
    const Json assets = s.build_assets(bible, outline, scripts);
    storage::write_json(dir / "04_assets.json", assets);
    if (cfg.image.enabled) {
        const Json scope = s.pilot_asset_scope(assets, scripts, n);
        s.generate_reference_images(assets, id_list(scope, "characters"),
                                    id_union(id_list(scope, "locations"), id_list(scope, "props")));
    }
    // Force is set so the boards are made anew from the scripts just written.
    const Json boards = s.storyboards(bible, outline, scripts, assets, true);
    s.review_active_continuity(outline, scripts, boards, false);
    s.write_reference_audit(boards, assets);
    // run() has already withdrawn the approval, so this ending stops at the pilot episodes.
    _finish_video_run(boards, assets);
}

void Pipeline::_run_sample_only() {
    RunSteps& s = steps();
    const std::int64_t n = std::min(cfg.episode_count, cfg.pilot_count());
    // No outline is passed, so the scripts are not cut to its length.
    const Json scripts = s.load_scripts(std::nullopt);
    Json boards = Json::array();
    for (std::int64_t k = 1; k <= n; ++k) {
        // An episode without a script is looked up with a null script, which leaves the decision
        // to cached_storyboard.
        const Json script = scripts.is_array() && static_cast<std::size_t>(k) <= scripts.size()
                                ? scripts[static_cast<std::size_t>(k - 1)]
                                : Json();
        Json board = s.cached_storyboard(k, script);
        // One board that can't be reused discards those already collected, so cached boards and
        // boards from the index are never mixed in one sample.
        if (board.is_null()) {
            boards = Json::array();
            break;
        }
        boards.push_back(std::move(board));
    }
    if (boards.empty()) {
        // An index that can't be parsed or decoded is treated as empty, so the user gets the
        // advice to regenerate the text layer rather than a parser error. Other errors still pass
        // through.
        try {
            boards = or_default(storage::read_json(dir / "05_storyboards_index.json", Json::array()), Json::array());
        } catch (const JsonParseError&) {
            boards = Json::array();
        } catch (const DecodeError&) {
            boards = Json::array();  // bytes that are not text read like any other unreadable index
        }
    }
    if (!boards.is_array()) boards = Json::array();
    const Json assets = or_default(storage::read_json(dir / "04_assets.json", Json::object()), Json::object());
    if (boards.empty()) throw ValueError("没有可用的分镜（05_storyboards_index.json），请先重生文本层");
    if (!assets.is_object() || assets.empty()) throw ValueError("没有可用的资产库（04_assets.json），请先重生文本层");
    // Sorted out by episode number, not by position. If two boards claim the same episode, the
    // later one wins.
    std::map<std::int64_t, Json> by_episode;
    for (const auto& board : boards) {
        if (!board.is_object()) throw TypeError("分镜索引中有一项不是分镜记录");
        const Json& clips = _get(board, "clips");
        // A board without clips has nothing to film; leaving it out makes its episode show up as
        // absent below.
        if (value::is_empty(clips)) continue;
        const Json& episode = _get(board, "episode");
        if (episode.is_null()) throw ValueError("分镜索引中有分镜缺少集数");
        by_episode[value::to_int_or_throw(episode)] = board;
    }
    std::vector<std::string> missing;
    // With n = 3 and boards for 1 and 3, the error names episode 2. All gaps are gathered first,
    // so the user sees them in one message.
    for (std::int64_t k = 1; k <= n; ++k)
        if (!by_episode.count(k)) missing.push_back(num(k));
    if (!missing.empty()) throw ValueError("样片缺少分镜：第 " + text::join(missing, "、") + " 集");
    status("样片重生", 10, "复用最新分镜，重新生成前 " + num(n) + " 集样片视频");
    Json chosen = Json::array();
    // Every key exists after the test above, so operator[] inserts nothing. Boards past the pilot
    // are left behind here.
    for (std::int64_t k = 1; k <= n; ++k) chosen.push_back(by_episode[k]);
    _finish_video_run(chosen, assets);
}

// ---- storyboard and script regeneration -------------------------------------

void Pipeline::_run_storyboard_only() {
    RunSteps& s = steps();
    const Json bible = or_default(storage::read_json(dir / "01_story_bible.json", Json::object()), Json::object());
    const Json outline = or_default(storage::read_json(dir / "02_series_outline.json", Json::array()), Json::array());
    const Json scripts = s.load_scripts(outline);
    Json assets = or_default(storage::read_json(dir / "04_assets.json", Json::object()), Json::object());
    // The outline and scripts are required, while the asset library is not: it can be built again
    // from the saved scripts just below.
    if (value::is_empty(outline) || value::is_empty(scripts))
        throw ValueError("没有可用的大纲或逐集剧本，请先完成一次完整生成再重生分镜");
    if (!assets.is_object() || assets.empty()) {
        status("资产同步", 48, "从已保存的剧本补建缺失的资产库");
        assets = s.build_assets(bible, outline, scripts);
        storage::write_json(dir / "04_assets.json", assets);
    }
    // Archiving waits until all inputs are loaded and tested, so an error further up leaves the
    // old boards in place.
    const auto removed = reset_storyboards(dir);
    status("分镜重生", 50,
           "已归档 " + num(static_cast<std::int64_t>(removed.size())) + " 项旧分镜检查点，正在按最新分镜规范重生成 " +
               num(static_cast<std::int64_t>(scripts.size())) + " 集");
    const Json boards = s.storyboards(bible, outline, scripts, assets, true);
    // True marks the scripts as fixed for the review, in line with the closing message that they
    // are unchanged.
    s.review_active_continuity(outline, scripts, boards, true);
    s.write_reference_audit(boards, assets);
    const Json metrics = _metrics(boards);
    _write_manifest(metrics, true);
    status("分镜已重生", 100,
           "已重生成 " + num(metrics["episodes"]) + " 集分镜 / " + num(metrics["clips"]) +
               " 个片段；大纲、剧本与资产保持不变。可继续重生样片。");
    _end_job("awaiting_video", metrics);
}

void Pipeline::_run_script_only() {
    RunSteps& s = steps();
    const Json bible = or_default(storage::read_json(dir / "01_story_bible.json", Json::object()), Json::object());
    const Json outline = or_default(storage::read_json(dir / "02_series_outline.json", Json::array()), Json::array());
    Json assets = or_default(storage::read_json(dir / "04_assets.json", Json::object()), Json::object());
    // Has to be read before reset_script_layer archives the files. The old scripts supply the
    // episode count and, if needed, the material for the asset library.
    const Json existing = s.load_scripts(outline);
    if (value::is_empty(outline) || value::is_empty(existing))
        throw ValueError("没有可用的大纲或逐集剧本，请先完成一次完整生成再重生剧本");
    if (!assets.is_object() || assets.empty()) {
        status("资产同步", 38, "从已保存的剧本补建缺失的资产库");
        assets = s.build_assets(bible, outline, existing);
        storage::write_json(dir / "04_assets.json", assets);
    }
    // Rewrites as many episodes as had scripts: 10 old scripts under a 60-card outline give 10,
    // not 60.
    const auto limit = static_cast<std::int64_t>(std::min(existing.size(), outline.is_array() ? outline.size() : 0));
    const auto removed = reset_script_layer(dir);
    status("剧本重生", 40,
           "已归档 " + num(static_cast<std::int64_t>(removed.size())) + " 项旧剧本/分镜检查点，正在按最新对白规范重生成 " +
               num(limit) + " 集");
    const Json scripts = s.scripts(bible, outline, Json(limit));
    const Json boards = s.storyboards(bible, outline, scripts, assets, true);
    s.review_active_continuity(outline, scripts, boards, false);
    s.write_reference_audit(boards, assets);
    const Json metrics = _metrics(boards);
    _write_manifest(metrics, true);
    status("剧本已重生", 100,
           "已按最新接话律重生成 " + num(metrics["episodes"]) + " 集剧本与分镜；大纲、资产与图片保持不变，可继续重生样片。");
    _end_job("awaiting_video", metrics);
}

// ---- upstream text regeneration ---------------------------------------------

void Pipeline::_run_upstream_text(const std::string& layer) {
    RunSteps& s = steps();
    Json assets = or_default(storage::read_json(dir / "04_assets.json", Json::object()), Json::object());
    // Counted before the reset below takes the scripts away. The outline is left out because it is
    // about to be replaced and must not shorten the count.
    const Json existing = s.load_scripts(std::nullopt);
    const auto limit = static_cast<std::int64_t>(existing.is_array() ? existing.size() : 0);

    Json bible, rename_plan;
    std::string done_label, done_detail;
    // "bible" redoes everything from the renaming on; any other value is treated as the outline
    // layer and keeps the bible. Each branch has to leave bible and rename_plan filled for the
    // shared part that follows.
    if (layer == "bible") {
        const auto removed = reset_bible_layer(dir);
        status("剧情重生", 10,
               "已归档 " + num(static_cast<std::int64_t>(removed.size())) +
                   " 项旧剧情文本检查点，正在按最新改编幅度重走改名/设定/小说改写/主线");
        std::tie(rename_plan, bible) = s.adaptation_and_bible();
        done_label = "剧情已重生";
        done_detail = "改名/设定/小说改写/主线/大纲/剧本/分镜 已按当前改编幅度重生，可继续重生样片。";
    } else {
        // The saved bible is tested before the outline layer is archived. The other branch needs
        // no such test, since it produces its own.
        bible = or_default(storage::read_json(dir / "01_story_bible.json", Json::object()), Json::object());
        if (value::is_empty(bible))
            throw ValueError("没有可用的主线（01_story_bible.json），请先完成一次完整生成再重生大纲");
        // A project without a rename map goes on with an empty plan.
        rename_plan =
            or_default(storage::read_json(dir / "00_character_rename_map.json", Json::object()), Json::object());
        const auto removed = reset_outline_layer(dir);
        status("大纲重生", 15,
               "已归档 " + num(static_cast<std::int64_t>(removed.size())) + " 项旧大纲文本检查点，正在按最新规范重生成全剧大纲");
        done_label = "大纲已重生";
        done_detail = "大纲/剧本/分镜 已按最新规范重生，主线与改写底稿不变，可继续重生样片。";
    }
    Json outline = s.generate_outline(bible);
    outline = s.enforce_naming(outline, rename_plan);
    storage::write_json(dir / "02_series_outline.json", outline);
    const auto cards = static_cast<std::int64_t>(outline.is_array() ? outline.size() : 0);

    // Without earlier scripts there are no episodes to redo, so the run stops at the new outline
    // and ends as completed, not as awaiting video.
    if (limit == 0) {
        const Json metrics = _metrics(Json::array());
        _write_manifest(metrics, true);
        status(done_label, 100, "已更新 " + num(cards) + " 集大纲。可从现有大纲继续生成样片。");
        _end_job("completed", metrics);
        return;
    }
    // The new outline may be shorter than the old one: 10 earlier scripts and 8 cards give 8
    // episodes.
    const Json scripts = s.scripts(bible, outline, Json(std::min(limit, cards)));
    std::string asset_note = "资产与图片保持不变";
    const bool had_assets = assets.is_object() && !assets.empty();
    // Built from the new scripts, so it fits them from the start; had_assets remembers this and
    // prevents a second build below.
    if (!had_assets) {
        status("资产库", 47, "为已有剧本补建资产库");
        assets = s.build_assets(bible, outline, scripts);
        storage::write_json(dir / "04_assets.json", assets);
        asset_note = "已补建资产库";
    }
    Json boards = s.storyboards(bible, outline, scripts, assets, true);
    std::vector<std::string> unresolved;
    // Picks out the unresolved-asset issues by their wording. If validate_storyboards changes that
    // phrase, nothing matches any more and the rebuild below no longer takes place.
    for (const auto& issue : s.validate_storyboards(boards, assets))
        if (issue.find("无法解析到唯一资产") != std::string::npos) unresolved.push_back(issue);
    // Only a library from before this run is rebuilt. One just made from these same scripts would
    // gain nothing from a second pass.
    if (!unresolved.empty() && had_assets) {
        status("资产同步", 55,
               "新剧情有 " + num(static_cast<std::int64_t>(unresolved.size())) +
                   " 处角色/场景无法命中旧资产，正在重建资产库与参考图");
        const auto removed_assets = reset_asset_layer(dir);
        assets = s.build_assets(bible, outline, scripts);
        storage::write_json(dir / "04_assets.json", assets);
        // The first boards refer to the archived library, so they are made again against the new
        // one before any picture is requested.
        boards = s.storyboards(bible, outline, scripts, assets, true);
        if (cfg.image.enabled) s.generate_reference_images(assets, Json(), Json());
        asset_note = "资产库与参考图已按新剧情重建（旧资产归档 " + num(static_cast<std::int64_t>(removed_assets.size())) + " 项）";
    }
    done_detail += "；" + asset_note;
    s.review_active_continuity(outline, scripts, boards, false);
    s.write_reference_audit(boards, assets);
    const Json metrics = _metrics(boards);
    _write_manifest(metrics, true);
    status(done_label, 100, "已重生成 " + num(metrics["episodes"]) + " 集：" + done_detail);
    _end_job("awaiting_video", metrics);
}

}  // namespace app::pipeline
