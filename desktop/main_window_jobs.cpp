// Job control from the window: the one launch path, the running-state lock
// and the stop, the two pollers of job_timer (the window's own job through the
// registry, any job of the project through status.json), the convergence of
// stale, lost and interrupted jobs, and the clip counts of the column.
#include <QApplication>
#include <QFileInfo>
#include <QPointer>
#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>
#include <QSequentialAnimationGroup>
#include <QStyle>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include "app/base/fields.h"
#include "app/base/json.h"
#include "app/base/system_errors.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/media/provider_checks.h"
#include "app/media/video_jobs.h"
#include "app/pipeline/job_lock.h"
#include "app/pipeline/job_registry.h"
#include "app/pipeline/step_progress.h"
#include "app/pipeline/stops.h"
#include "app/pipeline/video_plan.h"
#include "app/project/credential_store.h"
#include "app/project/project_paths.h"
#include "app/project/providers.h"
#include "app/project/record.h"
#include "app/project/storage.h"
#include "app/storyboard/storyboard_text.h"
#include "app/project/user_config.h"
#include "app/project/visual_style.h"
#include "app/story/adaptation.h"
#include "desktop/column_rules.h"
#include "desktop/constants.h"
#include "desktop/damaged_files.h"
#include "desktop/dialogs/message_dialogs.h"
#include "desktop/job_control.h"
#include "desktop/main_window.h"
#include "desktop/project_folder.h"
#include "desktop/seams.h"
#include "desktop/step_model.h"
#include "desktop/thread_handoff.h"
#include "desktop/video_signature.h"
#include "desktop/window_state.h"
#include "desktop/window_text.h"

namespace desktop {

using app::Json;
using app::fields::_get;
namespace stdfs = std::filesystem;
namespace T = job_texts;

namespace {

QString canonical(const QString& path) {
    const QString c = QFileInfo(path).canonicalFilePath();
    return c.isEmpty() ? QFileInfo(path).absoluteFilePath() : c;
}

// The centre page's widgets job control touches; each is null while no page has it.
struct Centre {
    QLabel* eyebrow = nullptr;
    QLabel* title = nullptr;
    QLabel* description = nullptr;
    TaskProgressBar* progress = nullptr;
    QWidget* wait_chip = nullptr;
    ::QPushButton* replace_novel = nullptr;
    QWidget* novel_drop = nullptr;
};

Centre centre_of(const MainWindow& w) {
    Centre c;
    if (LivePage* page = w._live_page()) {
        c.eyebrow = page->center_eyebrow.data();
        c.title = page->center_title.data();
        c.description = page->center_description.data();
    }
    if (w.import_page) {
        c.progress = w.import_page->center_progress.data();
        c.replace_novel = w.import_page->replace_novel_button.data();
        c.novel_drop = w.import_page->novel_drop.data();
    }
    if (w.running_page) c.wait_chip = w.running_page->wait_chip.data();
    return c;
}

// Text and style name of a label; the style is applied again only when the name changed.
void set_named(QLabel* label, const QString& text, const char* name) {
    if (!label) return;
    if (label->text() != text) label->setText(text);
    if (label->objectName() == name) return;
    label->setObjectName(name);
    repolish(label);
}

void set_running_property(QWidget* button, bool running) {
    if (!button) return;
    button->setProperty("running", running);
    repolish(button);
}

// Whole-number reading of a launch value: numbers truncated, numeric text parsed.
std::int64_t integer_of(const Json& v, const char* field) {
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isfinite(d)) return app::value::saturating_int(d);
    } else if (v.is_number() || v.is_boolean()) {
        if (auto i = app::value::to_int(v)) return *i;
    } else if (v.is_string()) {
        if (auto i = app::value::parse_int(v.get_ref<const std::string&>())) return *i;
        if (auto d = app::value::parse_float(v.get_ref<const std::string&>()); d && std::isfinite(*d))
            return app::value::saturating_int(*d);
    }
    throw std::runtime_error(std::string("项目设置 ") + field + " 不是有效的整数：" + app::value::text_form(v));
}

// Saved, else state, else the default.
Json saved_state_default(const Json& saved, const Json& state, const char* key, const Json& fallback) {
    if (saved.contains(key)) return saved[key];
    if (state.contains(key)) return state[key];
    return fallback;
}

std::string read_text_file(const stdfs::path& path) {
    std::error_code ec;
    if (path.empty() || !stdfs::is_regular_file(path, ec)) throw std::runtime_error("找不到文件：" + path.string());
    return app::storage::read_text(path);
}

// The error text of a launch refusal: validation failures name their fields' messages.
std::string launch_error_text(const std::exception& e) {
    if (const auto* v = dynamic_cast<const app::record::ValidationError*>(&e)) {
        std::vector<std::string> parts;
        for (const auto& f : v->failures()) parts.push_back(f.message);
        if (!parts.empty()) return app::text::join(parts, "；");
    }
    return app::error_text(e);
}

Json section_of(const Json& config, const char* name) {
    return config.is_object() && config.contains(name) && config[name].is_object() ? config[name] : Json::object();
}

std::string field_text(const Json& section, const char* key) {
    return section.contains(key) ? text_of(section[key]) : std::string();
}

using app::video_jobs::UnconfirmedSubmission;

// The submissions the video service never confirmed that the user agrees to
// send again; nothing is asked when there are none. Nothing at all when the
// user keeps them: the run would be refused clip by clip, paying nothing.
// A run that renders episodes up to `last_episode` only asks about those:
// a marker it would retire without sending the clip would let a later run
// send it unasked.
std::optional<std::vector<UnconfirmedSubmission>> resubmission_agreed(QWidget* parent, const std::string& folder,
                                                                      std::optional<long long> last_episode) {
    if (folder.empty()) return std::vector<UnconfirmedSubmission>{};
    std::vector<UnconfirmedSubmission> pending = app::video_jobs::unconfirmed_submissions(folder);
    if (last_episode)
        std::erase_if(pending, [&](const UnconfirmedSubmission& s) { return s.episode > *last_episode; });
    if (pending.empty()) return pending;
    // A clip with two markers (both frames, or two services) is one clip sent again.
    std::vector<std::string> clips;
    for (const auto& submission : pending)
        if (std::find(clips.begin(), clips.end(), submission.clip_id) == clips.end())
            clips.push_back(submission.clip_id);
    std::string label;
    try {
        label = field_text(section_of(app::user_config::load(CONFIG()).data, "video"), "provider");
    } catch (const std::exception&) {
        // The question then names the default platform.
    }
    const std::string platform = app::providers::video_platform(label);
    if (!confirm_discard(parent, T::RESUBMIT_TITLE, q(resubmit_unconfirmed_text(clips, platform)), T::RESUBMIT_OK,
                         T::RESUBMIT_KEEP))
        return std::nullopt;
    return pending;
}

std::optional<stdfs::path> dir_or_none(const std::string& dir) {
    if (dir.empty()) return std::nullopt;
    return stdfs::path(dir);
}

// Why the video settings keep a launch of `mode` from starting, if they do:
// every launch that may render clips checks the service it would pay, the
// way the pilot re-render does; a service the engine would not call (none
// set up) is left to its waiting gate.
std::optional<std::string> video_refusal(const std::string& mode, const app::models::VideoConfig& video) {
    if (mode == "sample_only" && (video.mode == "manifest" || video.mode == "motion_comic")) return T::NEED_MOTION_VIDEO;
    const bool renders = mode == "full" || mode == "sample_rebuild";
    const bool paid_service = video.mode != "manifest" && video.mode != "motion_comic" &&
                              app::video_jobs::video_provider_configured(video);
    if (!(mode == "sample_only" || (renders && paid_service) ||
          (mode != "comparison_only" && (video.mode == "autodl_comfyui" || video.mode == "zealman"))))
        return std::nullopt;
    app::providers::ProviderConfig vp;
    vp.provider = video.provider;
    vp.api_key = video.api_key;
    vp.base_url = video.base_url;
    vp.model = video.model;
    vp.workflow_id = video.workflow_id;
    vp.workflow_json = video.workflow_json;
    std::vector<std::string> issues = app::provider_checks::validate_config(vp);
    const std::string model = app::text::strip(video.model);
    if (video.mode == "ark" && (model.empty() || app::text::starts_with(model, "请从方舟控制台")))
        issues.emplace_back(T::ARK_MODEL_MISSING);
    if (issues.empty()) return std::nullopt;
    return std::string(T::VIDEO_CONFIG_INCOMPLETE) + app::text::join(issues, "；");
}

// Rewrites the project's status.json to `state` only while it still reads live;
// a status a job settled meanwhile is left as it is.
void _restate_live_status(const std::string& folder, const char* state, const char* message) {
    try {
        rewrite_json(stdfs::path(folder) / "status.json", [&](Json record) -> std::optional<Json> {
            if (!record.is_object() || !is_live_state(text_of(_get(record, "state")))) return std::nullopt;
            record["state"] = state;
            record["message"] = message;
            return record;
        });
    } catch (const std::exception&) {
    }
}

// What a live status.json should read instead once its job has ended: the end
// this process's registry holds for the job it names, whose own last write may
// never have reached the disk. Nothing while that job may still write the file.
std::optional<Json> settled_status(const Json& record, const std::string& folder) {
    const std::string st = text_of(_get(record, "state"));
    if (!record.is_object() || !is_live_state(st) || folder.empty()) return std::nullopt;
    if (const std::string id = text_of(_get(record, "id")); !id.empty()) {
        try {
            const app::models::JobStatus job = app::pipeline::REGISTRY().get(id);
            if (!is_terminal_state(job.state)) return std::nullopt;
            return job.to_json();
        } catch (const app::pipeline::KeyError&) {
            // A job of another process, or of an earlier run of the program.
        }
    }
    return std::nullopt;
}

// Writes the settled record over status.json while the file still names the
// same live job; false when the disk refused it (the caller tries again later).
bool write_settled_status(const std::string& folder, const Json& before, const Json& settled) {
    try {
        rewrite_json(stdfs::path(folder) / "status.json", [&](Json current) -> std::optional<Json> {
            if (!current.is_object() || !is_live_state(text_of(_get(current, "state"))) ||
                _get(current, "id") != _get(before, "id"))
                return std::nullopt;
            return settled;
        });
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// ---- launch ---------------------------------------------------------------------

void MainWindow::_follow_project_folder() {
    const std::string folder = folder_of(state);
    if (!folder.empty()) _project_hold.hold(folder);
}

bool MainWindow::_tell_if_project_gone() {
    const std::string folder = folder_of(state);
    if (!project_folder_gone(folder)) return false;
    if (!std::exchange(_gone_told, true)) notice(this, folder_texts::GONE_TITLE, q(project_gone_notice(folder)));
    return true;
}

bool MainWindow::_refuse_busy_project() {
    if (!active_job_id.isEmpty()) return false;  // the window's own job: the launch stays silent
    const std::string folder = folder_of(state);
    if (folder.empty()) return false;
    std::string why;
    if (const auto refused = project_write_refusal(folder)) {
        // A run would make nothing it could keep: not even its lock file.
        why = *refused;
    } else if (app::pipeline::folder_has_live_job(folder))
        why = app::pipeline::project_busy_message(folder);
    else if (app::pipeline::images_lock_held(folder))
        why = app::pipeline::images_busy_message(app::pipeline::images_lock_work(folder));
    else
        return false;
    notice(this, T::LAUNCH_FAILED_TITLE, q(why));
    return true;
}

bool MainWindow::_refuse_video_settings(const std::string& mode, std::optional<bool> pilot_approved) {
    std::optional<std::string> why;
    try {
        why = video_refusal(mode, _run_config(pilot_approved).video);
    } catch (const std::exception&) {
        return false;  // the launch itself reports a configuration it cannot read
    }
    if (!why) return false;
    notice(this, T::LAUNCH_FAILED_TITLE, q(*why));
    return true;
}

void MainWindow::run_clicked(bool) {
    if (text_of(_get(state, "status_state")) == "awaiting_approval") {
        _approve_pilot();
        return;
    }
    _confirm_and_launch();
}

void MainWindow::_confirm_and_launch(std::optional<int> reset_step) {
    try {
        if (text_of(_get(state, "source")).empty()) {
            _select_novel();
            return;
        }
        if (_refuse_busy_project()) return;
        // Before the question about unconfirmed clips: a launch these settings
        // refuse must not retire their markers.
        if (_refuse_video_settings("full", std::nullopt)) return;
        const bool sample = _generation_mode() == "sample";
        // A reset asks too: it deletes the markers with the clips, and the
        // same boards would send those clips again.
        std::vector<UnconfirmedSubmission> resubmit;
        {
            auto agreed = resubmission_agreed(this, folder_of(state),
                                              sample ? std::optional<long long>(_pilot_episode_count()) : std::nullopt);
            if (!agreed) return;
            resubmit = std::move(*agreed);
        }
        const int step = reset_step ? *reset_step : _current_action_step();
        const std::string name = STEP_NAMES().count(step) ? STEP_NAMES().at(step) : std::string();
        // A reset deletes the clips before the run: nothing finished is made again then.
        NamedClips named;
        std::set<std::int64_t> new_in;
        const std::string rerender = reset_step ? std::string() : _rerender_line("full", !sample, &named, &new_in);
        bool ok;
        if (sample) {
            const int n = _pilot_episode_count();
            ok = _at_video_gate() && !reset_step
                     ? confirm(this, T::SAMPLE_VIDEO_TITLE,
                               q(sample_video_confirm_text(
                                   n, app::pilot_scope::pilot_picture_gaps(folder_of(state), n), rerender)),
                               T::SAMPLE_VIDEO_OK)
                     : confirm(this, T::SAMPLE_TITLE, q(sample_confirm_text(step, name, n, rerender)), T::SAMPLE_TITLE);
        } else {
            // The question counts what is left as the files are now, not as a judgement on its way will find them.
            const std::set<std::int64_t> stale = _stale_joins_now();
            ok = confirm(this, T::FULL_TITLE,
                         q(full_confirm_text(step, name, s(_remaining_episode_hint(new_in, &stale)), rerender)),
                         T::FULL_TITLE);
        }
        if (!ok) return;
        if (reset_step) {
            try {
                _reset_from_step(*reset_step);
            } catch (const std::exception& e) {
                notice(this, T::RESET_FAILED_TITLE, q(shown_error(e)));
                return;
            }
        }
        app::video_jobs::retire_unconfirmed_submissions(resubmit);
        // A reset deletes every clip record: nothing finished is left to keep.
        if (!reset_step) _launch_named = std::move(named);
        if (sample) _launch_pipeline("full", false, true, false);
        else _launch_pipeline("full", false, false, true);
    } catch (const std::exception& e) {
        notice(this, T::LAUNCH_FAILED_TITLE, q(shown_error(e)));
    }
}

void MainWindow::_launch_pipeline(const QString& mode, bool force_resume, bool ignore_approval,
                                  std::optional<bool> pilot_approved) {
    // Every caller is a button or a timer: nothing may escape to the event loop.
    try {
        _launch(s(mode), force_resume, ignore_approval, pilot_approved);
    } catch (const std::exception& e) {
        notice(this, T::LAUNCH_FAILED_TITLE, q(shown_error(e)));
    }
}

void MainWindow::_launch(const std::string& mode, bool force_resume, bool ignore_approval,
                         std::optional<bool> pilot_approved) {
    // Only this launch's question counts, whatever becomes of the launch.
    std::optional<NamedClips> named = std::exchange(_launch_named, std::nullopt);
    if (!ignore_approval && text_of(_get(state, "status_state")) == "awaiting_approval") return;
    if (!active_job_id.isEmpty()) return;
    if (text_of(_get(state, "source")).empty()) {
        _select_novel();
        return;
    }
    _ensure_automatic_model_config();
    std::error_code ec;
    if (!stdfs::exists(CONFIG(), ec)) {
        notice(this, T::NO_SCRIPT_CONFIG_TITLE, T::NO_SCRIPT_CONFIG);
        open_config();
        return;
    }
    const app::user_config::Loaded loaded = app::user_config::load(CONFIG());
    if (!loaded.parsed || (loaded.data.contains("script") && !loaded.data["script"].is_object())) {
        notice(this, T::CONFIG_INCOMPLETE_TITLE, T::CONFIG_UNREADABLE);
        return;
    }
    const Json& user = loaded.data;
    const Json script = section_of(user, "script");
    // Every address goes into the project's config.json: one with a password in it never starts a run.
    for (const char* name : {"script", "video", "image"})
        if (app::providers::address_has_credentials(field_text(section_of(user, name), "base_url"))) {
            notice(this, T::CONFIG_INCOMPLETE_TITLE, T::ADDRESS_HOLDS_SECRET);
            return;
        }
    namespace cs = app::credential_store;
    const std::string pid = cs::provider_id(field_text(script, "provider"));
    const std::optional<std::string> key = cs::resolve_key(pid, dir_or_none(field_text(script, "credential_dir")));
    app::providers::ProviderConfig provider;
    provider.provider = field_text(script, "provider");
    provider.base_url = field_text(script, "base_url");
    provider.model = field_text(script, "model");
    provider.workflow_id = field_text(script, "workflow_id");
    provider.workflow_json = field_text(script, "workflow_json");
    provider.api_key = key.value_or("");
    if (const auto problems = app::provider_checks::validate_config(provider); !problems.empty()) {
        notice(this, T::CONFIG_INCOMPLETE_TITLE, q(app::text::join(problems, "\n")));
        return;
    }

    app::models::JobStatus job;
    std::optional<stdfs::path> resume;
    try {
        const std::string folder = folder_of(state);
        app::models::ProjectConfig config = _run_config(pilot_approved);
        config.named_again = std::move(named);
        if (const auto refused = video_refusal(mode, config.video)) throw std::runtime_error(*refused);
        if (const auto dir = _resume_dir_for(q(folder), force_resume || force_resume_dir)) resume = stdfs::path(s(*dir));
        static const std::set<std::string> REGEN = {"text_only",   "storyboard_only", "sample_only",
                                                    "script_only", "bible_only",      "outline_only"};
        if (!resume && mode == "comparison_only") throw std::runtime_error(T::NO_COMPARISON_PROJECT);
        if (!resume && REGEN.count(mode) && !folder.empty() && stdfs::is_directory(folder, ec))
            throw std::runtime_error(T::NO_REGEN_PROJECT);
        job = start_job(std::move(config), resume, mode);
    } catch (const std::exception& e) {
        notice(this, T::LAUNCH_FAILED_TITLE, q(shown_error(launch_error_text(e))));
        return;
    }

    // From here the job runs: the window follows it whatever the folder adoption does.
    try {
        _adopt_project_folder(q(job.project_dir.empty() && resume ? resume->string() : job.project_dir));
    } catch (const std::exception&) {
        // The pollers adopt the folder on their next tick.
    }
    try {
        _enter_started_job(job, mode, resume.has_value());
    } catch (const std::exception&) {
        // The job is followed all the same: its id is set and the timer runs.
        active_job_id = q(job.id);
        if (job_timer && !job_timer->isActive()) job_timer->start();
    }
}

app::models::ProjectConfig MainWindow::_run_config(std::optional<bool> pilot_approved) {
    const app::user_config::Loaded loaded = app::user_config::load(CONFIG());
    const Json& user = loaded.data;
    const Json script = section_of(user, "script");
    namespace cs = app::credential_store;
    const std::string pid = cs::provider_id(field_text(script, "provider"));
    const std::optional<std::string> key = cs::resolve_key(pid, dir_or_none(field_text(script, "credential_dir")));
    const std::string folder = folder_of(state);
    std::error_code ec;
    Json saved = Json::object();
    if (!folder.empty()) saved = read_json_object(stdfs::path(folder) / "config.json");
    std::string source_text;
    if (!folder.empty() && stdfs::exists(stdfs::path(folder) / "original_source.txt", ec))
        source_text = read_text_file(stdfs::path(folder) / "original_source.txt");
    else
        source_text = read_text_file(text_of(_get(state, "source")));

    Json values = Json::object();
    const std::string title = text_of(_get(state, "title"));
    values["title"] = title.empty() ? std::string(T::UNTITLED) : title;
    std::string original;
    if (!saved.empty()) {
        original = app::project_paths::source_title(text_of(_get(saved, "original_title")),
                                                    stdfs::path(folder).filename().string());
    }
    values["original_title"] = original;
    values["source_text"] = source_text;
    values["episode_count"] = integer_of(saved_state_default(saved, state, "episode_count", 48), "episode_count");
    values["episode_seconds_min"] =
        integer_of(saved_state_default(saved, state, "episode_seconds_min", 60), "episode_seconds_min");
    values["episode_seconds_max"] =
        integer_of(saved_state_default(saved, state, "episode_seconds_max", 90), "episode_seconds_max");
    values["episode_seconds"] = integer_of(saved_state_default(saved, state, "episode_seconds", 75), "episode_seconds");
    values["clip_seconds"] = saved.contains("clip_seconds") ? integer_of(saved["clip_seconds"], "clip_seconds") : 15;
    values["adaptation_strength"] = app::adaptation::normalize_strength(
        state.contains("adaptation_strength") ? state["adaptation_strength"] : _get(saved, "adaptation_strength"));
    values["generation_mode"] = s(_generation_mode());
    const Json saved_style = _get(saved, "visual_style");
    values["visual_style"] = app::visual_style::normalize(app::value::truthy(saved_style)
                                                              ? saved_style
                                                              : _get(state, "visual_style"));
    values["pilot_episodes"] = saved.contains("pilot_episodes") ? integer_of(saved["pilot_episodes"], "pilot_episodes") : 2;
    values["pilot_approved"] = pilot_approved ? *pilot_approved : app::value::truthy(_get(saved, "pilot_approved"));
    app::models::ApiConfig api;
    api.provider = pid;
    api.base_url = field_text(script, "base_url");
    api.model = field_text(script, "model");
    api.api_key = key.value_or("");
    values["api"] = api.to_json();
    values["image"] = _image_config(user, script).to_json();
    const std::string resolution =
        app::models::normalize_video_resolution(saved_state_default(saved, state, "video_resolution", Json()));
    const std::string aspect =
        app::models::normalize_video_aspect_ratio(saved_state_default(saved, state, "video_aspect_ratio", Json()));
    const int concurrency =
        app::models::normalize_video_concurrency(saved_state_default(saved, state, "video_concurrency", Json()));
    app::models::VideoConfig video = _video_config(user, script);
    video.resolution = resolution;
    video.aspect_ratio = aspect;
    video.concurrency = concurrency;
    values["video"] = video.to_json();
    values["video_resolution"] = resolution;
    values["video_aspect_ratio"] = aspect;
    values["video_concurrency"] = concurrency;
    return app::models::ProjectConfig::from_json(values);
}

std::string MainWindow::_rerender_line(const std::string& mode, bool pilot_approved, NamedClips* named,
                                      std::set<std::int64_t>* new_in) {
    // A best guess before the question: whatever keeps it from being made is
    // the launch's to report, and then nothing is rendered again either.
    if (named) named->clear();
    if (new_in) new_in->clear();
    try {
        app::models::ProjectConfig config = _run_config(pilot_approved);
        if (video_refusal(mode, config.video)) return "";
        const std::string folder = folder_of(state);
        std::error_code ec;
        if (folder.empty() || !stdfs::is_directory(folder, ec)) return "";
        // The plan the run follows: what it pays for again is what is named here.
        const auto plan = app::pipeline::video_plan(folder, config, mode == "sample_only" ? "sample_only" : "full");
        PlanQuestion question = plan_question(folder, config, plan, mode);
        if (named) *named = std::move(question.named);
        if (new_in) *new_in = std::move(question.new_in);
        return question.lines;
    } catch (const std::exception&) {
        return "";
    }
}

void MainWindow::_enter_started_job(const app::models::JobStatus& job, const std::string& mode, bool resumed) {
    if (mode == "comparison_only") {
        active_job_id = q(job.id);
        _comparison_job_id = active_job_id;
        if (column.run_button) column.run_button->setEnabled(false);
        if (column.stop_button) column.stop_button->setEnabled(true);
        _set_project_switch_locked(true);
        _fit_run_buttons();
        _rebuild_review_center(2);
        job_timer->start();
        return;
    }
    viewing_step.reset();
    active_job_id = q(job.id);
    _resuming_job = resumed;
    force_resume_dir = false;
    _job_finished = false;
    // A reset asked for before this job must never delete what this job builds.
    pending_regenerate_step.reset();
    _applied_terminal.reset();
    const auto progress = app::value::to_int(_get(state, "progress"));
    _set_running_controls(resumed ? static_cast<int>(progress.value_or(0)) : 0);
    set_named(column.run_status_label, T::STARTING, "good");
    job_timer->start();
    // The job's first look, which builds its live page, on a turn of its own:
    // the click that started it is not held for that build too.
    later_turn(this, [this, id = active_job_id] {
        if (active_job_id == id) _poll_active_job();
    });
}

// ---- run controls and stop --------------------------------------------------------

int MainWindow::_shown_percent(const Json& percent) const {
    return shown_percent(percent, _get(state, "status_state"));
}

void MainWindow::_set_primary_progress(const QString& stage, const Json& percent) {
    const QString label = q(running_label(s(stage), _shown_percent(percent)));
    for (QPushButton* b : {column.run_button.data(), import_controls.center_run_button.data()}) {
        if (!b) continue;
        b->setText(label);
        b->setToolTip(label);
    }
}

void MainWindow::_set_running_controls(int progress) {
    const Centre centre = centre_of(*this);
    const std::string stage = text_of(_get(state, "stage"));
    const int displayed = _shown_percent(app::pipeline::step_progress_for(stage, progress).first);
    _refresh_step_actions();
    if (column.run_button) {
        column.run_button->setEnabled(false);
        _set_primary_progress(q(stage), displayed);
        set_running_property(column.run_button, true);
    }
    if (column.run_progress) {
        column.run_progress->setValue(displayed);
        column.run_progress->show();
    }
    if (title_bar && title_bar->config_button) title_bar->config_button->setEnabled(false);
    for (QPushButton* b : {column.regen_bible_button.data(), column.regen_outline_button.data(), column.regen_script_button.data()})
        if (b) b->setEnabled(false);
    for (auto& [mode, b] : column.generation_mode_buttons)
        if (b) b->setEnabled(false);
    if (import_controls.center_run_button) {
        import_controls.center_run_button->setEnabled(false);
        set_running_property(import_controls.center_run_button, true);
    }
    if (centre.replace_novel) centre.replace_novel->setEnabled(false);
    if (centre.novel_drop) centre.novel_drop->setAcceptDrops(false);
    if (centre.progress) {
        centre.progress->setValue(displayed);
        centre.progress->show();
    }
    if (column.stop_button) column.stop_button->setEnabled(true);
    _stop_deadline = 0;
    _set_project_switch_locked(true);
}

void MainWindow::_release_run_controls(const std::optional<QString>& text, const QString& tooltip) {
    const Centre centre = centre_of(*this);
    active_job_id.clear();
    _comparison_job_id.clear();
    _job_finished = true;
    _stop_deadline = 0;
    for (QPushButton* b : {column.run_button.data(), import_controls.center_run_button.data()}) {
        if (!b) continue;
        if (b->property("running").toBool()) set_running_property(b, false);
        b->setEnabled(true);
        if (text) {
            b->setText(*text);
            b->setToolTip(tooltip.isEmpty() ? _generation_tooltip() : tooltip);
        }
    }
    if (column.stop_button) column.stop_button->setEnabled(false);
    for (QPushButton* b : {column.regen_bible_button.data(), column.regen_outline_button.data(), column.regen_script_button.data()})
        if (b) b->setEnabled(true);
    for (auto& [mode, b] : column.generation_mode_buttons)
        if (b) b->setEnabled(true);
    if (title_bar && title_bar->config_button) title_bar->config_button->setEnabled(true);
    if (centre.replace_novel) centre.replace_novel->setEnabled(true);
    if (centre.novel_drop) centre.novel_drop->setAcceptDrops(true);
    for (TaskProgressBar* bar : {column.run_progress.data(), centre.progress}) {
        if (!bar) continue;
        bar->setRange(0, 100);
        bar->hide();
    }
    _set_project_switch_locked(false);
    _fit_run_buttons();
}

void MainWindow::stop_current_task() {
    namespace pl = app::pipeline;
    if (!_comparison_job_id.isEmpty()) {
        pl::REGISTRY().cancel(s(_comparison_job_id));
        if (column.stop_button) column.stop_button->setEnabled(false);
        return;
    }
    const std::string folder = folder_of(state);
    std::error_code ec;
    const bool folder_exists = !folder.empty() && stdfs::is_directory(folder, ec);
    const Json disk = folder_exists ? read_status_object(folder) : Json::object();
    std::string disk_state = text_of(_get(disk, "state"));
    // A status left live by a run that has ended shows that end and its
    // cause: there is nothing to stop, and no stop can time out.
    if (const auto settled = folder_exists ? settled_status(disk, folder) : std::nullopt) {
        if (!write_settled_status(folder, disk, *settled)) _ensure_disk_polling();
        disk_state = text_of(_get(*settled, "state"));
        if (active_job_id.isEmpty()) {
            _applied_terminal = settled->dump();
            _sync_terminal_status(*settled);
            _flash_saved(centralWidget(), T::NOTHING_RUNNING);
            return;
        }
    }
    bool own_live = false;
    if (!active_job_id.isEmpty()) {
        // A job that already ended keeps its end: a late stop never turns it into "stopping".
        try {
            own_live = !is_terminal_state(pl::REGISTRY().get(s(active_job_id)).state);
        } catch (const std::exception&) {
            own_live = true;
        }
        if (own_live) pl::REGISTRY().cancel(s(active_job_id));
    }
    const bool active = own_live || is_live_state(disk_state);
    if (folder_exists && active) pl::request_stop(folder);
    if (column.stop_button) column.stop_button->setEnabled(false);
    if (column.run_button) column.run_button->setText(T::STOPPING_FACE);
    if (!active) {
        if (!active_job_id.isEmpty()) {
            // The own job has ended; the next tick handles its end.
            _ensure_disk_polling();
            return;
        }
        _release_run_controls(_generation_button_text());
        _flash_saved(centralWidget(), T::NOTHING_RUNNING);
        return;
    }
    // "stopping" is written only over a live state.
    if (folder_exists) _restate_live_status(folder, "stopping", T::STOPPING_MESSAGE);
    _stop_deadline = clock().monotonic() + STOP_RELEASE_DEADLINE_SECONDS;
    _ensure_disk_polling();
}

bool MainWindow::_stop_deadline_expired() const {
    if (_stop_deadline == 0) return false;
    return clock().monotonic() > _stop_deadline;
}

void MainWindow::_force_release_after_stop() {
    if (job_timer && job_timer->isActive()) job_timer->stop();
    _release_run_controls(_generation_button_text());
    pending_regenerate_step.reset();
    state["status_state"] = "cancelled";
    set_named(column.run_status_label, T::FORCED_RELEASE_LABEL, "muted");
    _flash_saved(centralWidget(), T::FORCED_RELEASE_TOAST);
}

// ---- closing while the own job runs ----------------------------------------------------

bool MainWindow::_own_job_live() const {
    if (active_job_id.isEmpty()) return false;
    try {
        return is_live_state(app::pipeline::REGISTRY().get(s(active_job_id)).state);
    } catch (const std::exception&) {
        return false;
    }
}

bool MainWindow::_closing_job_ended() const {
    if (clock().monotonic() > _closing_deadline) return true;
    const std::string id = s(_closing_job);
    if (const auto alive = job_thread_alive(id)) return !*alive;
    try {
        return !is_live_state(app::pipeline::REGISTRY().get(id).state);
    } catch (const std::exception&) {
        return true;
    }
}

bool MainWindow::_close_after_own_job() {
    if (_closing_job.isEmpty()) {
        // Leaving without a word would kill the job mid-call, its paid request lost.
        if (!_own_job_live()) return true;
        if (!confirm(this, T::CLOSE_TITLE, T::CLOSE_MESSAGE, T::CLOSE_OK)) return false;
        if (!_own_job_live()) return true;  // it ended while the question was open
        _closing_job = active_job_id;
        // A stop already under way keeps its deadline.
        if (_stop_deadline == 0) stop_current_task();
        _closing_deadline =
            _stop_deadline != 0 ? _stop_deadline : clock().monotonic() + STOP_RELEASE_DEADLINE_SECONDS;
        if (!_closing_timer) {
            _closing_timer = new QTimer(this);
            _closing_timer->setInterval(100);
            connect(_closing_timer, &QTimer::timeout, this, [this] {
                if (!_closing_job_ended()) return;
                _closing_timer->stop();
                if (close()) return;
                // Something else keeps the window (an edit the user keeps): this close is over,
                // and a later one is the user's own.
                _closing_job.clear();
            });
        }
        _closing_timer->start();
        return false;
    }
    if (!_closing_job_ended()) return false;
    _closing_timer->stop();
    // A job that never reported back from the stop reads stopped, not running, when the project opens again.
    const std::string folder = folder_of(state);
    if (!folder.empty()) {
        // A job that ended leaves its own end in the file; only one still out is told as timed out.
        const Json disk = read_status_object(folder);
        if (const auto settled = settled_status(disk, folder)) write_settled_status(folder, disk, *settled);
        else _restate_live_status(folder, "cancelled", T::STOP_TIMED_OUT);
    }
    return true;
}

// ---- active-job polling ---------------------------------------------------------------

void MainWindow::_poll_active_job() {
    if (active_job_id.isEmpty()) return;
    namespace pl = app::pipeline;
    try {
        const std::string id = s(active_job_id);
        app::models::JobStatus job;
        try {
            job = pl::REGISTRY().get(id);
        } catch (const pl::KeyError&) {
            _recover_lost_job(T::JOB_OBJECT_GONE);
            return;
        }
        if (job_thread_alive(id) == std::optional<bool>(false) && !is_terminal_state(job.state)) {
            pl::REGISTRY().update(job.id, {{"state", "cancelled"}, {"message", T::THREAD_GONE}});
            const std::string folder = job.project_dir.empty() ? folder_of(state) : job.project_dir;
            if (!folder.empty()) {
                try {
                    rewrite_json(stdfs::path(folder) / "status.json", [](Json record) -> std::optional<Json> {
                        if (record.is_null()) return std::nullopt;  // a missing or damaged file stays as it is
                        if (!record.is_object()) record = Json::object();
                        record["state"] = "cancelled";
                        record["message"] = T::THREAD_GONE;
                        return record;
                    });
                } catch (const std::exception&) {
                }
            }
            job = pl::REGISTRY().get(id);
        }
        if (active_job_id == _comparison_job_id) {
            _comparison_job_end(job);
            return;
        }
        _adopt_project_folder(q(job.project_dir));

        const Json progress_v = job.progress.is_null() ? Json(0) : job.progress;
        Centre centre = centre_of(*this);
        state["status_state"] = job.state.empty() ? std::string("running") : job.state;
        if (!job.stage.empty()) state["stage"] = job.stage;
        if (!job.message.empty()) state["message"] = job.message;
        state["progress"] = app::value::to_int(progress_v).value_or(0);

        const double now = clock().monotonic();
        // The run's end is read whole: its last clips and joins may be newer than the last reading.
        if (now - _last_task_refresh_at >= 1.0 || is_terminal_state(job.state)) _refresh_clip_list();
        const std::pair<Json, Json> marker{Json(job.stage), progress_v};
        if (marker != _last_work) {
            _last_work = marker;
            _last_work_at = now;
        }
        const int waiting_seconds = static_cast<int>(clock().monotonic() - _last_work_at);
        const bool waiting = job.state == "running" && waiting_seconds >= 5;
        for (TaskProgressBar* bar : {column.run_progress.data(), centre.progress})
            if (bar) bar->setRange(0, waiting ? 0 : 100);
        _activity_tick = (_activity_tick + 1) % 4;
        std::string dots;
        for (int i = 0; i < _activity_tick; ++i) dots += "·";
        if (_activity_tick == 0) _refresh_overview_video_progress(q(job.stage), q(job.message));

        const double fallback_step = pl::step_progress_for(job.stage, progress_v).first;
        const int display_pct =
            _shown_percent(app::value::truthy(job.step_progress) ? job.step_progress : Json(fallback_step));
        const bool moving = job.state == "queued" || job.state == "running";
        if (moving) _set_primary_progress(q(job.stage), display_pct);
        if (column.run_progress) {
            column.run_progress->setValue(display_pct);
            column.run_progress->setVisible(moving);
        }
        if (centre.progress) centre.progress->setValue(display_pct);

        if (column.run_status_label) {
            column.run_status_label->setToolTip(job.state == "failed" ? q(job.message) : QString());
            if (job.state == "failed") {
                const std::string msg = job.message.empty() ? std::string(T::VIDEO_FAILED) : job.message;
                set_named(column.run_status_label, q(T::FAILED_PREFIX + app::text::left(msg, 60)), "bad");
            } else if (job.state == "cancelled") {
                set_named(column.run_status_label, T::STOPPED, "muted");
            } else {
                std::string head = !job.stage.empty() ? job.stage : !job.message.empty() ? job.message : job.state;
                head += waiting ? std::string(T::WAITING_MIDDLE) + std::to_string(waiting_seconds) + T::WAITING_TAIL : dots;
                set_named(column.run_status_label, q(head), "muted");
            }
        }
        _refresh_cost_label();

        const std::string folder = folder_of(state);
        std::error_code ec;
        const bool adapted = !folder.empty() && stdfs::exists(stdfs::path(folder) / "00_adapted_novel.json", ec);
        const Json state_step = app::value::truthy(_get(state, "step")) ? _get(state, "step") : Json(1);
        const int current_step = _poll_step_for(state_step, job.state, job.stage, progress_v, adapted, _resuming_job);
        state["runtime_step"] = _reported_step(job.step, job.stage, current_step);
        // A job that ends here in a state a new window takes up hands over to it
        // in this tick's end: a live page built now would show for the few turns
        // that window takes to build, and go with this one.
        const bool handing_over = is_terminal_state(job.state) && job.state != "failed" && job.state != "cancelled" &&
                                  !_job_finished && _closing_job.isEmpty();
        if (!handing_over) _sync_live_center(job.state, current_step, true);
        centre = centre_of(*this);  // the live page may be a new one now
        _update_step_visual(viewing_step ? Json(*viewing_step) : Json(current_step), current_step);
        state["step"] = current_step;
        _refresh_step_actions();

        // The own job's poll keeps the outline graph fresh on every step.
        _refresh_live_boxes(current_step, true);
        _refresh_step_review_if_viewing(viewing_step ? Json(*viewing_step) : Json(current_step));

        if (import_controls.center_run_button) _set_primary_progress(q(job.stage), display_pct);
        if (centre.eyebrow)
            centre.eyebrow->setText(q(T::EYEBROW_HEAD + std::to_string(current_step) + T::EYEBROW_MIDDLE +
                                      (job.stage.empty() ? std::string(T::STARTING) : job.stage)));
        if (centre.title) centre.title->setText(q(job.stage.empty() ? std::string(T::GENERATING) : job.stage));
        if (centre.description)
            centre.description->setText(q(job.message.empty() ? std::string(T::AUTO_ADVANCING) : job.message));
        _update_wait_chip(job, waiting, waiting_seconds);
        _end_of_tick(job);
    } catch (const std::exception&) {
        // One failed tick; the timer keeps running and the next tick starts afresh.
    }
}

void MainWindow::_comparison_job_end(const app::models::JobStatus& job) {
    if (job.state != "completed" && job.state != "failed" && job.state != "cancelled") return;
    job_timer->stop();
    _release_run_controls(job.state == "failed" ? QString(T::RETRY) : _generation_button_text());
    _refresh_cost_label();
    if (job.state == "cancelled") set_named(column.run_status_label, T::STOPPED, "muted");
    if (job.state == "completed") set_named(column.run_status_label, T::COMPARISON_READY, "muted");
    if (viewing_step == 2) _rebuild_review_center(2);
    if (job.state == "failed") _show_generation_issue(q(job.message));
}

void MainWindow::_end_of_tick(app::models::JobStatus job) {
    namespace pl = app::pipeline;
    if (job.state == "stopping") {
        const std::string folder = folder_of(state);
        const Json record = read_status_object(folder);
        const std::string disk_state = text_of(_get(record, "state"));
        if (is_terminal_state(disk_state) || _is_stale_stopping(record)) {
            const std::string final_state = is_terminal_state(disk_state) ? disk_state : "cancelled";
            std::string final_msg = text_of(_get(record, "message"));
            if (final_msg.empty()) final_msg = job.message;
            if (final_msg.empty()) final_msg = T::STOP_CONVERGED;
            pl::REGISTRY().update(job.id, {{"state", final_state}, {"message", final_msg}});
            if (!folder.empty()) {
                const std::string project_dir = job.project_dir.empty() ? folder : job.project_dir;
                try {
                    rewrite_json(stdfs::path(folder) / "status.json", [&](Json current) -> std::optional<Json> {
                        Json out = current.is_object() ? current : record;
                        out["state"] = final_state;
                        out["message"] = final_msg;
                        out["project_dir"] = project_dir;
                        return out;
                    });
                } catch (const std::exception&) {
                }
            }
            job = pl::REGISTRY().get(job.id);
            // This tick drew the stop under way, and no later tick may come to draw the end:
            // the end is drawn whole now, by a tick of its own.
            if (is_terminal_state(job.state)) {
                _poll_active_job();
                return;
            }
        }
        if (job.state == "stopping") {
            if (_stop_deadline_expired()) {
                _force_release_after_stop();
                return;
            }
            if (column.run_button) column.run_button->setText(T::STOPPING_FACE);
            if (column.stop_button) column.stop_button->setEnabled(false);
            return;
        }
    }
    if (!is_terminal_state(job.state) || _job_finished) return;
    job_timer->stop();
    _release_run_controls(job.state == "failed" ? QString(T::RETRY) : _generation_button_text());
    _refresh_cost_label();
    if (job.state != "cancelled") pending_regenerate_step.reset();
    // The window is closing on this end: nothing follows it, no replacement either.
    if (!_closing_job.isEmpty()) return;
    if (job.state == "failed") {
        const Centre centre = centre_of(*this);
        if (import_controls.center_run_button) {
            if (centre.title) centre.title->setText(T::PAUSED);
            if (centre.description) centre.description->setText(job.message.empty() ? QString(T::FAILED_KEPT) : q(job.message));
        }
        if (column.run_button) column.run_button->setToolTip(job.message.empty() ? QString(T::RETRY_TOOLTIP) : q(job.message));
        return;
    }
    if (job.state == "cancelled") {
        if (!pending_regenerate_step) return;
        const int step = *pending_regenerate_step;
        pending_regenerate_step.reset();
        // The reset waits for the run's confirmation: nothing is deleted before the user agrees.
        QTimer::singleShot(100, this, [this, step] { _confirm_and_launch(step); });
        return;
    }
    if (job.state == "awaiting_approval") {
        state["status_state"] = "awaiting_approval";
        _auto_promote_to_full_after_sample();
    }
    _hand_over_to(new MainWindow(false, q(folder_of(state)), Building::in_turns), true);
}

// ---- disk-status polling --------------------------------------------------------------

double MainWindow::_status_updated_age(const Json& data) { return updated_age(data, clock().now()).value_or(0.0); }

bool MainWindow::_is_stale_stopping(const Json& data) const { return is_stale_stopping(data, clock().now()); }

void MainWindow::_ensure_disk_polling() {
    if (!job_timer->isActive()) job_timer->start();
}

void MainWindow::_poll_disk_status() {
    if (!active_job_id.isEmpty()) return;
    const std::string folder = folder_of(state);
    if (folder.empty()) return;
    try {
        const std::string path = folder + "/status.json";
        // The file is parsed only when it changed; the age rules still run every tick.
        const auto version = file_version(path);
        if (!version) return;
        if (!_status_seen || version != _status_version) {
            Json parsed;
            try {
                parsed = app::json::parse(app::storage::read_text(path));
            } catch (const std::exception&) {
                return;  // half written or damaged: the next tick reads it again
            }
            _status_seen = true;
            _status_version = version;
            _status_cache = parsed;
        }
        Json record = _status_cache;
        if (!record.is_object()) return;
        const std::string project_dir = text_of(_get(record, "project_dir"));
        if (!project_dir.empty() && canonical(q(project_dir)) != canonical(q(folder))) return;
        std::string st = text_of(_get(record, "state"));
        state["status_state"] = st;

        // A run nobody works on any more is shown ended at once, whether or
        // not its own last write reached the disk; the file follows when it can.
        bool file_behind = false;
        if (auto settled = settled_status(record, folder)) {
            file_behind = !write_settled_status(folder, record, *settled);
            record = std::move(*settled);
            st = text_of(_get(record, "state"));
            state["status_state"] = st;
        }
        const char* converged = nullptr;
        bool orphaned = false;
        if (is_terminal_state(st)) {
            // Settled above, or ended on disk: nothing to converge.
        } else if (_is_stale_stopping(record)) {
            converged = T::STOP_TIMED_OUT;
        } else if ((st == "queued" || st == "running") && _status_updated_age(record) > STALE_RUNNING_SECONDS) {
            converged = T::RUN_TIMED_OUT;
        } else if (is_live_state(st) && !app::pipeline::folder_has_live_job(folder)) {
            // No job of any process holds the folder: the program that ran it
            // ended mid-run (the kernel dropped its lock), so nothing will write again.
            converged = st == "stopping" ? T::STOP_CONVERGED : T::THREAD_GONE;
            orphaned = true;
            if (st == "running") _interrupted_run = true;
        } else if (st == "stopping" && _stop_deadline_expired()) {
            _force_release_after_stop();
            return;
        }
        if (converged) {
            const Json before = record;
            record["state"] = "cancelled";
            record["message"] = converged;
            try {
                // Only over what was read: a job that has written since is alive and keeps its status.
                rewrite_json(path, [&](Json current) -> std::optional<Json> {
                    if (current != before) return std::nullopt;
                    return record;
                });
            } catch (const std::exception&) {
            }
            st = "cancelled";
            state["status_state"] = st;
            // The step page may cover the centre's message: the cause is told over it.
            if (orphaned) _flash_saved(centralWidget(), q(converged));
        }
        if (is_terminal_state(st)) {
            // Applied once per change of the record; then nothing is left to
            // follow, unless the file is still to be brought up to date.
            const std::string signature = record.dump();
            if (_applied_terminal != signature) {
                _applied_terminal = signature;
                // What the run left last (clips, failed joins) is counted with its end.
                _refresh_clip_list();
                _sync_terminal_status(record);
                _refresh_live_assets();
                _refresh_step_review_if_viewing(viewing_step ? Json(*viewing_step)
                                                             : Json(_stage_step(_get(record, "stage"))));
            }
            if (file_behind) _ensure_disk_polling();
            else if (job_timer->isActive()) job_timer->stop();
            return;
        }
        _applied_terminal.reset();
        if (!is_live_state(st)) return;

        const std::string stage = text_of(_get(record, "stage"));
        const Json progress = app::value::truthy(_get(record, "progress")) ? _get(record, "progress") : Json(0.0);
        const Json step_prog = record.contains("step_progress") && !record["step_progress"].is_null()
                                   ? record["step_progress"]
                                   : Json(app::pipeline::step_progress_for(stage, progress).first);
        const int display = _shown_percent(step_prog);
        const int step = _stage_step(stage);
        state["runtime_step"] = _reported_step(_get(record, "step"), stage, step);
        _sync_live_center(st, step, true);
        const Centre centre = centre_of(*this);
        _update_step_visual(viewing_step ? Json(*viewing_step) : Json(step), step);
        if (_get(state, "step") != Json(step)) state["step"] = step;
        _refresh_step_actions();
        if (column.run_progress) column.run_progress->setValue(display);
        if (centre.progress) centre.progress->setValue(display);
        if (column.run_button || import_controls.center_run_button) _set_primary_progress(q(stage), display);
        if (centre.eyebrow)
            centre.eyebrow->setText(q(T::EYEBROW_HEAD + std::to_string(step) + T::EYEBROW_MIDDLE + stage));
        if (column.run_status_label) column.run_status_label->setText(q(stage.empty() ? st : stage));
        if (centre.title) centre.title->setText(q(stage.empty() ? std::string(T::GENERATING) : stage));
        const std::string message = text_of(_get(record, "message"));
        if (centre.description)
            centre.description->setText(q((message.empty() ? std::string(T::AUTO_ADVANCING) : message) +
                                          stale_note(record, clock().now())));
        _refresh_cost_label();
        const double now = clock().monotonic();
        if (now - _last_task_refresh_at >= 1.0) _refresh_clip_list();
        _refresh_live_boxes(step, false);
        _refresh_step_review_if_viewing(viewing_step ? Json(*viewing_step) : Json(step));
        if (column.stop_button && st != "stopping") column.stop_button->setEnabled(true);
    } catch (const std::exception&) {
        // One failed tick; the next one reads the file again.
    }
}

bool MainWindow::_status_live_at_open() {
    if (!is_live_state(text_of(_get(state, "status_state")))) return false;
    const std::string folder = folder_of(state);
    if (folder.empty()) return true;
    const Json record = read_status_object(folder);
    if (settled_status(record, folder) || !app::pipeline::folder_has_live_job(folder)) _poll_disk_status();
    return is_live_state(text_of(_get(state, "status_state")));
}

void MainWindow::_sync_terminal_status(const Json& data) {
    Centre centre = centre_of(*this);
    const std::string st = text_of(_get(data, "state"));
    const std::string stage = text_of(_get(data, "stage"));
    const std::string message = text_of(_get(data, "message"));
    const int step = _stage_step(stage);
    state["status_state"] = st;
    state["stage"] = stage;
    state["step"] = step;
    state["runtime_step"] = _reported_step(_get(data, "step"), stage, step);
    state["message"] = message;
    if (st != "cancelled") pending_regenerate_step.reset();
    if (st == "awaiting_approval") _auto_promote_to_full_after_sample();
    const QString generation_text = _generation_button_text();
    const QString approval_text = _approval_button_text();
    std::string label = st;
    QString button_text = generation_text;
    QString button_tip = _generation_tooltip();
    if (st == "failed") {
        label = T::LABEL_FAILED;
        button_text = T::RETRY;
    } else if (st == "cancelled") {
        label = T::LABEL_CANCELLED;
    } else if (st == "completed") {
        label = T::LABEL_COMPLETED;
    } else if (st == "awaiting_video") {
        label = T::LABEL_AWAITING_VIDEO;
    } else if (st == "awaiting_approval") {
        label = T::LABEL_AWAITING_APPROVAL;
        button_text = approval_text;
        button_tip = _approval_button_tooltip();
    }
    _release_run_controls(button_text, button_tip);
    if (import_controls.center_run_button) {
        import_controls.center_run_button->setText(button_text);
        import_controls.center_run_button->setToolTip(button_tip);
    }
    if (centre.eyebrow)
        centre.eyebrow->setText(q(T::EYEBROW_HEAD + std::to_string(step) + T::EYEBROW_MIDDLE + (stage.empty() ? label : stage)));
    if (centre.title) centre.title->setText(q(st == "failed" ? std::string(T::PAUSED) : stage.empty() ? label : stage));
    if (centre.description)
        centre.description->setText(message.empty() ? q(T::TASK_ENDED_HEAD + label + T::TASK_ENDED_MIDDLE) + button_text +
                                                           T::TASK_ENDED_TAIL
                                                     : q(message));
    if (column.run_status_label) {
        QString text;
        if (st == "failed") text = message.empty() ? q(label) : q(T::FAILED_PREFIX + app::text::left(message, 60));
        else if (st == "awaiting_video" || st == "awaiting_approval") text = q(stage);
        else text = q(label);
        column.run_status_label->setToolTip(st == "failed" ? q(message) : QString());
        set_named(column.run_status_label, text, st == "failed" ? "bad" : "muted");
    }
    for (TaskProgressBar* bar : {column.run_progress.data(), centre.progress})
        if (bar) bar->hide();
    if (centre.wait_chip) centre.wait_chip->hide();
    _refresh_cost_label();
    _sync_live_center(st, step);
    centre = centre_of(*this);
    if (centre.wait_chip) centre.wait_chip->hide();
    _refresh_step_actions();
}

void MainWindow::_resume_if_interrupted() {
    try {
        // A run the disk poller already showed interrupted is offered all the same.
        const bool interrupted = std::exchange(_interrupted_run, false);
        const std::string shown = text_of(_get(state, "status_state"));
        if (shown != "running" && !(interrupted && shown == "cancelled")) return;
        if (text_of(_get(state, "source")).empty() || !active_job_id.isEmpty()) return;
        const QString folder = q(folder_of(state));
        if (!_bound_project.isEmpty() && !folder.isEmpty() && canonical(folder) != canonical(_bound_project)) return;
        // A job of this process or of another one still works in the folder: it is
        // followed on disk, never started a second time, and its status is left alone.
        if (app::pipeline::folder_has_live_job(s(folder))) {
            _ensure_disk_polling();
            return;
        }
        run_clicked();
        if (active_job_id.isEmpty() && (interrupted || is_live_state(text_of(_get(state, "status_state"))))) {
            if (app::pipeline::folder_has_live_job(s(folder))) return;
            _converge_interrupted_status(T::RESUME_DECLINED);
        }
    } catch (const std::exception&) {
    }
}

// ---- lost and interrupted jobs -----------------------------------------------------------

void MainWindow::_recover_lost_job(const QString& reason) {
    active_job_id.clear();
    _comparison_job_id.clear();
    const Json record = read_status_object(folder_of(state));
    if (is_terminal_state(text_of(_get(record, "state")))) {
        _sync_terminal_status(record);
        return;
    }
    if (job_timer->isActive()) job_timer->stop();
    state["status_state"] = "cancelled";
    _release_run_controls(_generation_button_text());
    _flash_saved(centralWidget(), reason + T::LOST_JOB_TAIL);
}

void MainWindow::_converge_interrupted_status(const QString& message) {
    const std::string folder = folder_of(state);
    Json record = Json::object();
    if (!folder.empty()) {
        try {
            rewrite_json(stdfs::path(folder) / "status.json", [&](Json current) -> std::optional<Json> {
                record = current.is_object() ? current : Json::object();
                record["state"] = "cancelled";
                record["message"] = s(message);
                return record;
            });
        } catch (const std::exception&) {
            // The window still shows the stop; the file keeps its state for the next opening.
        }
    }
    if (record.empty()) record = Json{{"state", "cancelled"}, {"message", s(message)}};
    state["status_state"] = "cancelled";
    _sync_terminal_status(record);
}

// ---- clip counts -------------------------------------------------------------------------

void MainWindow::_refresh_video_tasks_from_disk() {
    const std::string folder = folder_of(state);
    if (folder.empty()) return;
    const stdfs::path path = stdfs::path(folder) / app::pipeline::VIDEO_JOBS_FILE;
    // The list is parsed again only when the file changed since the last read.
    // Taken before the file is looked at: what is read then is at least as new.
    const std::int64_t looked_at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count();
    const auto version = file_version(path.string());
    if (!version) return;
    const std::string key = path.string();
    if (_tasks_version && _tasks_version->first == key && _tasks_version->second == *version) {
        _tasks_looked_at = looked_at;
        if (!active_job_id.isEmpty() || !_tasks_stopping) return;
    } else {
        // Only the records whose text changed are parsed again; the rest stay in place.
        if (!_read_clip_list(path) || app::video_jobs::jobs_fault(state["tasks"])) {
            // Damaged, not caught mid-write (the file is replaced whole): the
            // run sets it aside and counts its records as gone, and so does the window.
            if (!episode_joins::jobs_file_damaged(folder)) return;
            _set_tasks(Json::array());
        }
        _tasks_version = std::make_pair(key, *version);
        _tasks_looked_at = looked_at;
        const Json& jobs = state["tasks"];
        _tasks_stopping = std::any_of(jobs.begin(), jobs.end(),
                                      [](const Json& r) { return r.is_object() && _get(r, "status") == "stopping"; });
    }
    if (!active_job_id.isEmpty() || !_tasks_stopping) return;
    const Json& jobs = state["tasks"];
    std::vector<const Json*> candidates;
    for (const auto& record : jobs) {
        if (!record.is_object() || _get(record, "status") != "stopping") continue;
        std::error_code ec;
        if (stdfs::exists(app::pipeline::clip_stop_signal_path(folder, _get(record, "episode"), _get(record, "clip_id")), ec))
            candidates.push_back(&record);
    }
    if (candidates.empty()) return;
    // Only a project nobody works on has clips whose stop nobody will consume.
    const std::string disk_state = text_of(_get(read_status_object(folder), "state"));
    if (is_live_state(disk_state) || app::pipeline::folder_has_live_job(folder)) return;
    for (const Json* record : candidates) {
        app::pipeline::mark_clip_stopped_locally(folder, _get(*record, "episode"), _get(*record, "clip_id"));
        app::pipeline::clear_clip_stop_signal(folder, _get(*record, "episode"), _get(*record, "clip_id"));
    }
    // The converged records are on disk; when they cannot be read now, the next refresh reads them.
    _tasks_version.reset();
    _read_clip_list(path);
}

void MainWindow::_refresh_clip_list() {
    _last_task_refresh_at = clock().monotonic();
    _refresh_video_tasks_from_disk();
    _refresh_failed_joins();
    _refresh_task_stats();
}

void MainWindow::_refresh_failed_joins() {
    const std::string folder = folder_of(state);
    if (folder.empty()) return;
    // Read again only when the configuration (its video mode) or a manifest changed.
    episode_joins::Stamp stamp = episode_joins::stamp(folder);
    if (_joins_stamp && _joins_stamp->first == folder && _joins_stamp->second == stamp) return;
    // Caught mid-write or damaged: what was read before stays until a later reading.
    const auto failed = episode_joins::failed(folder);
    if (!failed) return;
    state["failed_joins"] = *failed;
    _joins_stamp = std::make_pair(folder, std::move(stamp));
}

void MainWindow::_follow_project_files() {
    // A followed job's pollers draw all of this on every tick.
    if (!active_job_id.isEmpty() || is_live_state(text_of(_get(state, "status_state")))) return;
    const std::string folder = folder_of(state);
    if (folder.empty() || _files_judging) return;  // one look at a time; the next tick asks again
    // A judgement that found a manifest out of reach is asked again at each look.
    if (_joins_unreadable) {
        _joins_unreadable.reset();
        _episode_marks();
    }
    // The folders' times tell a file deleted, added or renamed; the files' own
    // versions one replaced, truncated or touched in place. A long series has
    // thousands of files: the pool takes their versions.
    if (!_place_fields || _place_fields_of != _clip_list_read.generation()) {
        _place_fields = std::make_shared<const Json>(episode_joins::place_fields(_get(state, "tasks")));
        _place_fields_of = _clip_list_read.generation();
    }
    _files_judging = true;
    handoff::Guarded<MainWindow> window(this);
    handoff::start_on_pool([window, folder, places = _place_fields]() mutable {
        FilesPrinted printed{folder, {},
                             std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count()};
        episode_joins::Stamp seen = episode_joins::files_stamp(folder);
        seen.push_back(episode_joins::files_in_place(folder, *places));
        // What the judgement of old versions reads of each episode's files, for the window to tell which changed.
        printed.print = episode_joins::files_print(folder, *places);
        handoff::post_to_gui([window = std::move(window), folder, seen = std::move(seen), printed = std::move(printed)]() mutable {
            if (window) window->_files_looked(folder, std::move(seen), std::move(printed));
        });
    });
}

void MainWindow::_files_looked(const std::string& folder, episode_joins::Stamp seen, FilesPrinted printed) {
    _files_judging = false;
    if (folder_of(state) != folder || !active_job_id.isEmpty()) return;
    // What the window now knows of the files: an episode whose part changed is not known finished till judged.
    const bool printed_anew = _take_files_print(std::move(printed));
    if (_files_seen && _files_seen->first == folder && _files_seen->second == seen) {
        if (printed_anew) _redraw_old_versions(false);
        return;
    }
    // The window was drawn from the files of its first look: that look only
    // reads the clip files changed since they were known whole. Unless a file
    // changed after the window began reading them: the look may hold a change
    // the window never read, which no later look would tell.
    episode_joins::Stamp folders(seen.begin(), seen.end() - 1);  // files_stamp, without files_in_place
    const bool looked_before = _files_seen && _files_seen->first == folder;
    const bool first = !looked_before && !episode_joins::changed_since(folders, _files_read_from_ns);
    if (!first) {
        // The clip records changed by hand (or damaged) are read first: the
        // judgement is of the records as they are now.
        _refresh_clip_list();
        _joins_unreadable.reset();
        // Drawn at once: what the change may make old waits, not finished, for its judgement on the pool.
        _redraw_old_versions(true);
    } else if (printed_anew) {
        _redraw_old_versions(false);
    }
    // Reading the clip files changed since they were whole decodes them: on the pool, not here.
    _files_judging = true;
    handoff::Guarded<MainWindow> window(this);
    handoff::start_on_pool([window, folder, seen = std::move(seen), changed = !first,
                            checks = episode_joins::clip_check_fields(_get(state, "tasks"))]() mutable {
        try {
            episode_joins::check_clip_files(folder, checks);
        } catch (const std::exception&) {
            // Read again on the next look.
        }
        handoff::post_to_gui([window = std::move(window), folder, seen = std::move(seen), changed]() mutable {
            if (window) window->_files_checked(folder, std::move(seen), changed);
        });
    });
}

void MainWindow::_files_checked(const std::string& folder, episode_joins::Stamp seen, bool changed) {
    _files_judging = false;
    _files_seen = std::make_pair(folder, std::move(seen));
    if (!changed || folder_of(state) != folder) return;
    try {
        _refresh_failed_joins();
        _refresh_task_stats();  // a join failure counts among the failed tasks
    } catch (const std::exception&) {
        // Counted again by the next change.
    }
}

Json MainWindow::_unexplained_joins() const {
    return episode_joins::unexplained(_get(state, "failed_joins"), _get(state, "tasks"));
}

bool MainWindow::_read_clip_list(const stdfs::path& path) {
    if (!state.contains("tasks")) {
        Json records;
        if (!_clip_list_read.refresh(path, records)) return false;
        state["tasks"] = std::move(records);  // the list itself moves, so the reading still knows it
        return true;
    }
    return _clip_list_read.refresh(path, state["tasks"]);
}

void MainWindow::_set_tasks(Json records) {
    _clip_list_read.forget();
    state["tasks"] = std::move(records);
}

void MainWindow::_refresh_task_stats() {
    static const Json NONE = Json::array();
    const Json& tasks = state.contains("tasks") && state["tasks"].is_array() ? state["tasks"] : NONE;
    const auto [real, failed_clips] = _clip_facts().real_failed;
    // An episode whose clips were all made but could not be joined is a failed task too.
    const Json joins = _unexplained_joins();
    const int failed = failed_clips + static_cast<int>(joins.size());
    const bool listed = tasks.is_array() && !tasks.empty();
    if (column.real_clips_label) set_named(column.real_clips_label, QString::number(real), listed ? "good" : "muted");
    if (column.failed_tasks_label) set_named(column.failed_tasks_label, QString::number(failed), failed > 0 ? "bad" : "muted");
    if (failed == _last_failed_count) return;
    _last_failed_count = failed;
    _refresh_step_review_if_viewing(7);
    if (failed > 0 && column.run_status_label) set_named(column.run_status_label, q(first_failure(tasks, joins)), "bad");
}

// ---- small shared pieces -------------------------------------------------------------------

void MainWindow::_show_generation_issue(const QString& message) {
    // A window waiting for its pictures to close keeps saying so; each card keeps its own cause.
    if (!column.run_status_label || _closing_for_pictures) return;
    set_named(column.run_status_label, message.isEmpty() ? QString(T::PAUSED) : q(app::text::left(s(message), 80)), "bad");
    column.run_status_label->setToolTip(message);
}

void MainWindow::_flash_saved(QWidget* host, const QString& message) {
    if (!host) return;
    auto* toast = new QLabel(message, host);
    toast->setObjectName("saveToast");
    toast->setTextFormat(Qt::PlainText);
    toast->setAlignment(Qt::AlignCenter);
    toast->setAttribute(Qt::WA_TransparentForMouseEvents);
    toast->setStyleSheet(
        "#saveToast{background:rgba(20,28,22,0.92);color:#c8ff24;border:1px solid #3a4a3c;border-radius:8px;"
        "padding:6px 14px;font-size:12px;font-weight:600;}");
    toast->adjustSize();
    toast->move(std::max(0, (host->width() - toast->width()) / 2),
                std::max(0, host->height() - toast->height() - 22));
    auto* effect = new QGraphicsOpacityEffect(toast);
    effect->setOpacity(0.0);
    toast->setGraphicsEffect(effect);
    toast->raise();
    toast->show();
    auto* group = new QSequentialAnimationGroup(toast);
    auto* fade_in = new QPropertyAnimation(effect, "opacity", group);
    fade_in->setDuration(150);
    fade_in->setStartValue(0.0);
    fade_in->setEndValue(1.0);
    group->addAnimation(fade_in);
    group->addPause(600);
    auto* fade_out = new QPropertyAnimation(effect, "opacity", group);
    fade_out->setDuration(250);
    fade_out->setStartValue(1.0);
    fade_out->setEndValue(0.0);
    group->addAnimation(fade_out);
    // The animations are the toast's children: destroying the host ends them too.
    connect(group, &QAbstractAnimation::finished, toast, &QObject::deleteLater);
    group->start();
}

}  // namespace desktop
