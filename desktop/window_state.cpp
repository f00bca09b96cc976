/*
 * Builds the window state as one JSON object, either a blank workspace from the user configuration
 * or a project from its folder. For a project, a folder is chosen first, its JSON files are read
 * leniently, and the step is worked out from which stage files exist and then raised by what the
 * job last reported. Both paths pass the episode count and length through coerce_episode_shape and
 * store them with put_shape, so the four shape keys agree. Nothing is kept between calls here;
 * what must outlive one comes in as `previous` or `clip_list`.
 */
#include "desktop/window_state.h"

#include <algorithm>

#include "app/base/fs.h"
#include "app/base/fields.h"
#include "app/base/value.h"
#include "app/media/video_jobs.h"
#include "app/pipeline/pipeline.h"
#include "app/project/models.h"
#include "app/project/runtime_paths.h"
#include "app/project/visual_style.h"
#include "app/story/adaptation.h"
#include "desktop/clip_list_read.h"
#include "desktop/constants.h"
#include "desktop/episode_joins.h"
#include "desktop/setting_rules.h"
#include "desktop/source_files.h"
#include "desktop/step_model.h"

namespace desktop {

using app::fields::_get;

namespace stdfs = std::filesystem;
using app::Json;

namespace {

// Looks at the entry itself and does not follow links, so a symlink whose target is gone still
// counts as present. A lookup that fails for another reason, such as an unreadable parent folder,
// counts as absent and does not throw.
bool present(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::exists(stdfs::symlink_status(p, ec)) && !ec;
}

// Keeps a mode found in GENERATION_MODES and turns other text into "sample", so a hand-edited
// configuration cannot put an unknown mode into the state.
std::string mode_or_sample(const std::string& mode) {
    const auto& modes = GENERATION_MODES();
    return std::find(modes.begin(), modes.end(), mode) != modes.end() ? mode : "sample";
}

// Writes the range and its midpoint together so they cannot drift apart. The midpoint is an
// integer division: 60 to 91 gives 151 / 2 = 75.
void put_shape(Json& state, int count, int low, int high) {
    state["episode_count"] = count;
    state["episode_seconds_min"] = low;
    state["episode_seconds_max"] = high;
    state["episode_seconds"] = (low + high) / 2;
}

}  // namespace

// A missing file and broken JSON look the same to the caller. Valid JSON of an unexpected type is
// returned as it is, so callers that need an object have to check for one themselves.
Json read_json_or(const stdfs::path& path, const Json& default_value) {
    try {
        return app::json::parse(app::fs::read_utf8(path));
    } catch (const std::exception&) {
        return default_value;
    }
}

// The locals start at the defaults and are overwritten one by one, so the result is complete
// whether or not the configuration exists or can be read. A loaded project also has runtime_step,
// outline_episodes and outline_plan, which this state leaves out.
Json _empty_state() {
    using namespace app::models;
    std::string resolution = DEFAULT_VIDEO_RESOLUTION, aspect = DEFAULT_VIDEO_ASPECT_RATIO;
    int concurrency = DEFAULT_VIDEO_CONCURRENCY, strength = 50;
    std::string mode = "sample", style = app::visual_style::DEFAULT_NAME;
    Json count = DEFAULT_EPISODE_COUNT, low = DEFAULT_EPISODE_SECONDS_MIN, high = DEFAULT_EPISODE_SECONDS_MAX;
    if (present(CONFIG())) {
        // The first failure ends the reading; what was taken before it stays.
        try {
            const Json cfg = app::json::parse(app::fs::read_utf8(CONFIG()));
            resolution = normalize_video_resolution(_get(cfg, "video_resolution"));
            aspect = normalize_video_aspect_ratio(_get(cfg, "video_aspect_ratio"));
            concurrency = normalize_video_concurrency(_get(cfg, "video_concurrency"));
            strength = app::adaptation::normalize_strength(_get(cfg, "adaptation_strength"));
            const Json m = _get(cfg, "generation_mode");
            // An unknown mode passes here and is replaced when the state is filled, by
            // mode_or_sample.
            mode = app::value::is_empty(m) ? "sample" : app::value::text_form(m);
            style = app::visual_style::normalize(_get(cfg, "visual_style"));
            auto int_or = [&](const char* key, int fallback) -> Json {
                const Json v = _get(cfg, key);
                // An empty value is an ordinary "not set" and takes the default. A value that
                // cannot be converted throws and ends the whole reading.
                if (app::value::is_empty(v)) return fallback;
                return app::value::to_int_or_throw(v);
            };
            // These three come last, so a bad episode_count leaves the count and both lengths at
            // their defaults, while the video settings, mode and style read above it stand.
            count = int_or("episode_count", DEFAULT_EPISODE_COUNT);
            low = int_or("episode_seconds_min", DEFAULT_EPISODE_SECONDS_MIN);
            high = int_or("episode_seconds_max", DEFAULT_EPISODE_SECONDS_MAX);
        } catch (const std::exception&) {
        }
    }
    // Done outside the try, so defaults and configured values go through the same coercion.
    const auto [c, lo, hi] = coerce_episode_shape(count, low, high);
    Json state = Json::object();
    state["title"] = "未创建项目";
    state["folder"] = "";
    state["source"] = "";
    state["source_names"] = Json::array();
    state["step"] = 1;
    state["episodes"] = 0;
    state["clips"] = 0;
    state["progress"] = 0;
    state["stage"] = "等待上传小说";
    state["status_state"] = "idle";
    state["message"] = "上传小说后由大模型整理生成剧本";
    state["tasks"] = Json::array();
    state["failed_joins"] = Json::array();
    state["adaptation_strength"] = strength;
    state["generation_mode"] = mode_or_sample(mode);
    state["visual_style"] = style;
    state["video_resolution"] = resolution;
    state["video_aspect_ratio"] = aspect;
    state["video_concurrency"] = concurrency;
    put_shape(state, c, lo, hi);
    return state;
}

// Collects the folders together with their modification times and sorts afterwards. The time is
// that of the project folder itself, which on common file systems moves when an entry directly in
// it is added, removed or renamed, and not when a file deeper down is edited.
std::vector<stdfs::path> project_candidates() {
    std::vector<std::pair<stdfs::file_time_type, stdfs::path>> found;
    std::error_code ec;
    const stdfs::path root = app::runtime_paths::PROJECTS_DIR();
    if (!stdfs::is_directory(root, ec)) return {};
    stdfs::directory_iterator it(root, ec), end;
    // The non-throwing increment is used, so an error part way ends the listing and the projects
    // found up to then are still returned.
    for (; !ec && it != end; it.increment(ec)) {
        // Errors of a single entry get their own code. Sharing `ec` would let one unreadable entry
        // stop the loop.
        std::error_code e2;
        const stdfs::path p = it->path();
        const std::string name = p.filename().string();
        // Names starting with an underscore are reserved for folders that are not offered as
        // projects.
        if (name.empty() || name[0] == '_' || !it->is_directory(e2)) continue;
        if (!present(p / "config.json")) continue;
        const auto when = stdfs::last_write_time(p, e2);
        if (e2) continue;  // vanished between listing and sorting
        found.emplace_back(when, p);
    }
    // Times are read once, before sorting, so a folder changing meanwhile cannot upset the
    // comparison. Equal times keep the listing order.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<stdfs::path> out;
    for (auto& f : found) out.push_back(f.second);
    return out;
}

// An existing `preferred` folder wins even without a config.json. If it is empty or no longer a
// directory, the newest candidate is shown instead, and without candidates the blank workspace.
Json _load_project_state(const std::string& preferred, const Json& previous, ClipListRead* clip_list) {
    using namespace app::models;
    const auto candidates = project_candidates();
    stdfs::path folder;
    std::error_code ec;
    if (!preferred.empty() && stdfs::is_directory(preferred, ec)) {
        folder = stdfs::path(preferred).lexically_normal();
    } else if (!candidates.empty()) {
        folder = candidates.front();
    } else {
        return _empty_state();
    }
    const Json manifest = read_json_or(folder / "manifest.json", Json::object());
    const Json status = read_json_or(folder / "status.json", Json::object());
    const Json config_raw = read_json_or(folder / "config.json", Json::object());
    // A configuration that parses to a list or a number is treated as empty, so the lookups by key
    // below have an object to work on.
    const Json cfg = config_raw.is_object() ? config_raw : Json::object();
    const Json adapted = read_json_or(folder / "00_adapted_novel.json", Json::object());
    Json jobs = Json::array();
    if (clip_list) {
        // `jobs` starts empty, so what the reader remembers of an earlier list has to go before it
        // fills this one.
        clip_list->forget();
        clip_list->refresh(folder / "06_video_jobs.json", jobs);  // an unusable list leaves it empty
    } else {
        jobs = read_json_or(folder / "06_video_jobs.json", Json::array());
    }
    // Records of another shape than the stage writes: the run sets the file aside, its records gone.
    if (app::video_jobs::jobs_fault(jobs)) {
        jobs = Json::array();
        // The state now carries an empty list, and the reader must not go on comparing with the
        // refused one.
        if (clip_list) clip_list->forget();
    }
    const Json st = status.is_object() ? status : Json::object();

    // The checks run from early to late stages and each hit overwrites the step, so the latest
    // file found decides even when earlier ones are gone: 04_assets.json without any scripts gives
    // 5. Reordering them would change the result.
    int step = 1;
    if (present(folder / "00_adapted_novel.json")) step = 2;
    if (present(folder / "01_story_bible.json")) step = 2;
    if (present(folder / "02_series_outline.json")) step = 3;
    if (glob_any(folder, "03_scripts/episode_*.json")) step = 4;
    if (present(folder / "03_scripts_index.json")) step = 4;
    if (present(folder / "04_assets.json")) step = 5;
    if (present(folder / "05_storyboards_index.json")) step = 6;
    if (present(folder / "06_video_jobs.json")) step = 7;

    const std::string state_text = app::value::text_or_empty(_get(st, "state"));
    const Json stage_v = _get(st, "stage");
    // The report can only raise the step the files gave, so a job rerunning an early stage does
    // not hide later pages.
    if (state_text == "queued" || state_text == "running") {
        step = std::max(step, _stage_step(stage_v));
    } else if (state_text == "cancelled" || state_text == "failed" || state_text == "stopping") {
        const Json p = _get(st, "progress");
        const double progress = app::value::is_empty(p) ? 0.0 : app::value::to_float(p).value_or(0.0);
        // A job that stopped at progress 30 with files up to the outline (step 3) therefore opens
        // on step 4; at 20 it stays on 3.
        if (progress >= 24) step = std::max(step, 4);
    } else if (state_text == "awaiting_video" && app::value::text_or_empty(stage_v).find("待确认") != std::string::npos) {
        // The pilot's video gate has no clip file yet; its page is the video step's, which asks for the go-ahead.
        step = std::max(step, _stage_step(stage_v));
    }
    // Comes after the corrections above, since it is given the final step.
    const Json runtime_step = _reported_step(_get(st, "step"), stage_v, step);

    // Indexing a const JSON object with a key it lacks is undefined, hence the contains() test
    // before each access.
    const auto [count, low, high] = coerce_episode_shape(
        cfg.contains("episode_count") ? cfg["episode_count"] : Json(DEFAULT_EPISODE_COUNT),
        cfg.contains("episode_seconds_min") ? cfg["episode_seconds_min"] : Json(DEFAULT_EPISODE_SECONDS_MIN),
        cfg.contains("episode_seconds_max") ? cfg["episode_seconds_max"] : Json(DEFAULT_EPISODE_SECONDS_MAX));
    const std::int64_t outline_episodes = app::pipeline::Pipeline::completed_outline_count(folder);
    const std::int64_t outline_plan =
        outline_episodes ? outline_episodes : app::pipeline::Pipeline::outline_plan_count(folder);
    // Zero means unknown and falls through: completed outlines first, then the planned number,
    // then the configured count. With 0 completed, 12 planned and 20 configured the state says 12.
    const std::int64_t episodes = outline_plan ? outline_plan : count;
    const Json metrics_raw = _get(manifest, "metrics");
    const Json metrics = metrics_raw.is_object() ? metrics_raw : Json::object();
    std::int64_t clips = 0;
    const auto metric_episodes = app::value::to_int(_get(metrics, "episodes"));
    // The manifest's clip count is used only while its episode count matches. If it was written
    // for 10 episodes and the project now has 12, the clips read 0 and not an outdated number.
    if (metric_episodes && *metric_episodes == episodes) {
        const Json c = _get(metrics, "clips");
        clips = app::value::is_empty(c) ? 0 : app::value::to_int(c).value_or(0);
    }

    const Json prev = previous.is_object() ? previous : Json::object();
    // The project's own setting wins, then the window's previous one, then the default. A key that
    // is present but null still counts as set and goes to the normalizer.
    auto inherited = [&](const char* key, const Json& fallback) {
        if (cfg.contains(key)) return cfg[key];
        if (prev.contains(key)) return prev[key];
        return fallback;
    };
    const std::string resolution = normalize_video_resolution(inherited("video_resolution", DEFAULT_VIDEO_RESOLUTION));
    const std::string aspect = normalize_video_aspect_ratio(inherited("video_aspect_ratio", DEFAULT_VIDEO_ASPECT_RATIO));
    const int concurrency = normalize_video_concurrency(inherited("video_concurrency", DEFAULT_VIDEO_CONCURRENCY));

    std::string title;
    if (adapted.is_object() && app::value::truthy(_get(adapted, "title"))) {
        title = app::value::text_form(adapted["title"]);
    } else if (cfg.contains("title")) {
        // An empty configured title stays empty and does not fall back to the folder name. Numbers
        // are exempt from the emptiness test, so a title of 0 is kept as text.
        title = app::value::is_empty(cfg["title"]) && !cfg["title"].is_number() ? std::string() : app::value::text_form(cfg["title"]);
    } else {
        title = folder.filename().string();
    }
    const Json progress_v = _get(st, "progress");
    const std::int64_t progress = app::value::is_empty(progress_v) ? 0 : app::value::to_int(progress_v).value_or(0);

    Json state = Json::object();
    // Room for every key up front: growing the object copies each value
    // already in it, the megabytes of the job list among them.
    state.get_ref<Json::object_t&>().reserve(32);
    state["title"] = title;
    state["folder"] = folder.string();
    state["source"] = present(folder / "source.txt") ? (folder / "source.txt").string() : "";
    Json names = Json::array();
    for (const auto& n : source_file_names(folder, cfg)) names.push_back(n);
    state["source_names"] = names;
    state["step"] = step;
    state["runtime_step"] = runtime_step;
    state["episodes"] = episodes;
    state["outline_episodes"] = outline_episodes;
    state["outline_plan"] = outline_plan;
    state["clips"] = clips;
    state["progress"] = progress;
    // The default stands in for a missing key, not for a null one.
    state["stage"] = st.contains("stage") ? stage_v : Json("等待");
    state["status_state"] = st.contains("state") ? st["state"] : Json("idle");
    state["message"] = st.contains("message") ? st["message"] : Json("");
    // Moved, not copied, since the list can be large; `jobs` must not be read after this.
    state["tasks"] = jobs.is_array() ? std::move(jobs) : Json::array();
    // Episodes whose join failed, for the counts and the step-7 page.
    state["failed_joins"] = episode_joins::failed(folder, cfg).value_or(Json::array());
    state["adaptation_strength"] = app::adaptation::normalize_strength(_get(cfg, "adaptation_strength"));
    const Json m = _get(cfg, "generation_mode");
    state["generation_mode"] = mode_or_sample(app::value::is_empty(m) ? "sample" : app::value::text_form(m));
    const Json style = _get(cfg, "visual_style");
    state["visual_style"] = app::visual_style::normalize(app::value::is_empty(style) ? _get(prev, "visual_style") : style);
    state["video_resolution"] = resolution;
    state["video_aspect_ratio"] = aspect;
    state["video_concurrency"] = concurrency;
    put_shape(state, count, low, high);
    return state;
}

// The four keys are the ones _load_project_state looks up in `previous`. A setting newly inherited
// there has to be added here too, or a worker loading from the small copy would lose it.
Json carried_settings(const Json& previous) {
    Json carried = Json::object();
    if (!previous.is_object()) return carried;
    for (const char* key : {"video_resolution", "video_aspect_ratio", "video_concurrency", "visual_style"})
        if (previous.contains(key)) carried[key] = previous[key];
    return carried;
}

// The folder has to exist in either case; `force_resume` waives only the need for a source text in
// it. The path comes back as given, without normalizing.
std::optional<std::string> _resume_dir_for(const std::string& folder, bool force_resume) {
    if (folder.empty()) return std::nullopt;
    std::error_code ec;
    const stdfs::path p(folder);
    if (!stdfs::is_directory(p, ec)) return std::nullopt;
    if (force_resume || stdfs::is_regular_file(p / "source.txt", ec) || stdfs::is_regular_file(p / "original_source.txt", ec))
        return p.string();
    return std::nullopt;
}

}  // namespace desktop
