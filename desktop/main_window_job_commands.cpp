// Commands that end in a launch or change the project before one: the layer
// regenerations, the pilot approval, the reset from a step, and the two row
// actions of the clip table (stop one clip, re-read its hosted task).
#include <QApplication>
#include <QFileInfo>
#include <thread>

#include "app/project/project_paths.h"
#include "app/base/fields.h"
#include "app/base/fs.h"
#include "app/base/json.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/media/autodl_api.h"
#include "app/media/ffmpeg_work.h"
#include "app/media/media_core.h"
#include "app/pipeline/stops.h"
#include "app/project/credential_store.h"
#include "app/project/providers.h"
#include "app/project/runtime_paths.h"
#include "app/project/storage.h"
#include "app/project/user_config.h"
#include "desktop/constants.h"
#include "desktop/damaged_files.h"
#include "desktop/dialogs/message_dialogs.h"
#include "desktop/dialogs/model_dialog.h"
#include "desktop/job_control.h"
#include "desktop/main_window.h"
#include "desktop/overview_rules.h"
#include "desktop/progress_texts.h"
#include "desktop/thread_handoff.h"
#include "desktop/window_text.h"

namespace desktop {

using app::Json;
using app::fields::_get;
namespace stdfs = std::filesystem;
namespace T = job_texts;

// ---- regeneration ---------------------------------------------------------------------

void MainWindow::_regen_layer(const char* action, const char* title, const QString& message, const char* mode) {
    // This check comes first because _refuse_busy_project stays silent while the window's own job
    // runs; without it the click would seem to do nothing. The action's name completes the
    // notice's sentence.
    if (!active_job_id.isEmpty()) return notice(this, T::BUSY_TITLE, QString(T::BUSY_HEAD) + action);
    if (_refuse_busy_project()) return;
    if (!confirm(this, title, message)) return;
    // Set after the yes, so that a declined question leaves no forced resume behind. It stays on
    // until _enter_started_job clears it for the job that starts.
    force_resume_dir = true;
    // The second true lets the launch through while the project waits for approval; _launch would
    // otherwise return without a word in that state.
    _launch_pipeline(mode, true, true);
}

// The four layer commands differ in texts and mode. Each mode is in the set for which _launch
// refuses to start when the project folder exists but cannot be resumed.
void MainWindow::_regen_bible(bool) {
    _regen_layer("重生剧情", T::REGEN_BIBLE_TITLE, q(regen_bible_text(_get(state, "adaptation_strength"))), "bible_only");
}

void MainWindow::_regen_outline(bool) { _regen_layer("重生大纲", T::REGEN_OUTLINE_TITLE, T::MSG_REGEN_OUTLINE, "outline_only"); }

void MainWindow::_regen_scripts(bool) { _regen_layer("重生剧本", T::REGEN_SCRIPTS_TITLE, T::MSG_REGEN_SCRIPTS, "script_only"); }

void MainWindow::_regen_storyboard(bool) {
    _regen_layer("重生分镜", T::REGEN_STORYBOARD_TITLE, T::MSG_REGEN_STORYBOARD, "storyboard_only");
}

// Asks with the number of episodes the rebuild would really cover, which can be smaller than the
// pilot count, then launches with the pilot marked unapproved.
void MainWindow::_regen_sample_rebuild(bool) {
    if (!active_job_id.isEmpty()) return notice(this, T::BUSY_TITLE, QString(T::BUSY_HEAD) + "重生样片");
    if (text_of(_get(state, "source")).empty()) return _select_novel();
    if (_refuse_busy_project()) return;
    const int n = _pilot_episode_count();
    // The pilot count is the fallback: it holds when config.json is missing, damaged or has no
    // readable count. A bad file does not block the question here; the launch reads the file again
    // itself.
    int planned = n;
    try {
        const Json config = app::json::parse(app::storage::read_text(stdfs::path(folder_of(state)) / "config.json"));
        // A file whose top level is not an object has no episode count: the pilot count holds.
        if (config.is_object()) {
            const Json count = config.contains("episode_count") ? config["episode_count"] : Json(n);
            // Clamped to 1..n. With a pilot of 2, an episode_count of 48 gives 2, 1 gives 1, and 0
            // is raised to 1; a value to_int cannot read leaves n.
            if (const auto episodes = app::value::to_int(count))
                planned = static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(*episodes, n)));
        }
    } catch (const std::exception&) {
        planned = n;
    }
    const QString message = q(regen_sample_rebuild_text(planned, s(_scope_note(planned))));
    if (!confirm(this, T::REGEN_SAMPLE_TITLE, message, T::REGEN_SAMPLE_TITLE)) return;
    force_resume_dir = true;
    // The last argument overrides the saved pilot_approved for this run's configuration;
    // config.json is not rewritten here.
    _launch_pipeline("sample_rebuild", true, true, false);
}

// Renders the pilot's videos again. An empty label means the plain command;
// _switch_model_regen_video passes the chosen service and model, which changes the title and the
// text of the question.
void MainWindow::_regen_sample(bool, const QString& video_label) {
    if (!active_job_id.isEmpty()) return notice(this, T::BUSY_TITLE, QString(T::BUSY_HEAD) + "重生样片");
    if (_refuse_busy_project()) return;
    const QString title = video_label.isEmpty() ? T::REGEN_SAMPLE_VIDEO_TITLE : T::SWITCH_MODEL_TITLE;
    NamedClips named;
    // Worked out with the same mode and approval as the launch below, so the clips named in the
    // question match the plan that run follows. If no plan can be made, the line and the list are
    // both empty.
    const std::string rerender = _rerender_line("sample_only", false, &named);
    if (!confirm(this, title, q(regen_sample_text(_pilot_episode_count(), s(video_label), rerender)),
                 T::START_GENERATING))
        return;
    force_resume_dir = true;
    // Handed over right before the launch: _launch takes the list out of this field first thing,
    // whatever becomes of the launch, so an answer given here cannot count for a later run.
    _launch_named = std::move(named);
    _launch_pipeline("sample_only", true, true, false);
}

// Lets the user choose the video model, then goes on to the sample re-render, whose own question
// is where the launch can still be declined.
void MainWindow::_switch_model_regen_video(bool) {
    if (!active_job_id.isEmpty()) return notice(this, T::BUSY_TITLE, QString(T::BUSY_HEAD) + "切换模型");
    if (_refuse_busy_project()) return;
    Json values;
    // The blur has to be lifted on both ways out, after the dialog and in the catch, or the window
    // would stay blurred.
    set_blurred(true);
    try {
        ModelDialog dialog(this, true);
        dialog.exec();
        values = dialog.values(dialog.video);
    } catch (const std::exception& e) {
        set_blurred(false);
        notice(this, T::LAUNCH_FAILED_TITLE, q(shown_error(e)));
        return;
    }
    set_blurred(false);
    _refresh_model_read_outs_everywhere();
    // A workflow id wins over a model name. With the label "A", no workflow and model "m1", the
    // question shows "A · m1"; with neither it shows just "A".
    std::string target = text_of(_get(values, "workflow_id"));
    if (target.empty()) target = text_of(_get(values, "model"));
    const std::string label = app::providers::_video_provider_label(text_of(_get(values, "provider")));
    _regen_sample(false, q(target.empty() ? label : label + " · " + target));
}

// One command for two cases: up to step 4 the sample is made by a "full" run that continues from
// the current step; beyond it only the sample's videos are rendered again.
void MainWindow::_generate_or_regen_sample(bool) {
    if (!active_job_id.isEmpty()) return notice(this, T::BUSY_TITLE, QString(T::BUSY_HEAD) + "生成样片");
    if (text_of(_get(state, "source")).empty()) return _select_novel();
    if (_refuse_busy_project()) return;
    const int step = _current_action_step();
    if (step > 4) return _regen_sample();
    // A step without a name gives an empty text; at() alone would throw for it.
    const std::string name = STEP_NAMES().count(step) ? STEP_NAMES().at(step) : std::string();
    NamedClips named;
    const std::string rerender = _rerender_line("full", false, &named);
    if (!confirm(this, T::SAMPLE_TITLE, q(generate_sample_text(step, name, _pilot_episode_count(), rerender)),
                 T::SAMPLE_TITLE))
        return;
    _launch_named = std::move(named);
    // Resuming is not forced here, unlike in the regenerations: _resume_dir_for decides, unless
    // force_resume_dir is still set. Approval is ignored because the run is for the sample.
    _launch_pipeline("full", false, true, false);
}

// ---- approval and reset ----------------------------------------------------------------

void MainWindow::_approve_pilot() {
    if (_refuse_busy_project()) return;  // before the approval is written
    // Checked as if already approved, since config.json does not say so yet. While the window's
    // own job runs, this check and the question below are skipped; the approval is still written,
    // and _launch then returns at once.
    if (active_job_id.isEmpty() && _refuse_video_settings("full", true)) return;
    // The approval is its own confirmation, unless its run would pay again
    // for finished clips: then the user hears so first, and a no changes nothing.
    std::optional<NamedClips> named;
    if (active_job_id.isEmpty()) {
        // From here the list exists even if it stays empty. The run's configuration thus tells
        // "asked, nothing named" from "no question was worked out".
        named.emplace();
        const std::string rerender = _rerender_line("full", true, &*named);
        if (!rerender.empty() &&
            !confirm(this, T::APPROVE_TITLE, q(approve_confirm_text(_pilot_episode_count(), rerender)), T::APPROVE_OK))
            return;
    }
    const stdfs::path path = stdfs::path(folder_of(state)) / "config.json";
    try {
        // Without a folder the path above would be a bare "config.json", relative to the working
        // directory; the throw keeps that file from being touched.
        if (folder_of(state).empty()) throw std::runtime_error("没有项目目录");
        rewrite_json(path, [&](Json config) -> std::optional<Json> {
            // A missing or damaged file is named with its fault; it stays as it is.
            if (!app::fs::exists(path)) throw std::runtime_error("找不到文件：" + path.string());
            // Read again instead of using the value passed in: rewrite_json hands over null for a
            // damaged file, and approving that would replace the project's settings with a single
            // field.
            config = read_json_object(path);
            config["pilot_approved"] = true;
            return config;
        });
    } catch (const std::exception& e) {
        notice(this, T::APPROVAL_FAILED_TITLE, q(shown_error(e)));
        return;
    }
    // Has to change before the launch: this launch does not ignore the approval gate, so _launch
    // would return silently if the state still read "awaiting_approval".
    state["status_state"] = "ready";
    _launch_named = std::move(named);
    _launch_pipeline("full", false, false, true);
}

void MainWindow::regenerate_current_project() {
    if (folder_of(state).empty() || text_of(_get(state, "source")).empty()) return;
    // The step on view wins; with none, or step 0, the step is derived from the stage. Viewing
    // step 3 while the stage is at 5 regenerates from 3.
    const int step = viewing_step && *viewing_step != 0 ? *viewing_step : _stage_step(_get(state, "stage"));
    if (!active_job_id.isEmpty()) {
        // The step waits while the job stops. _end_of_tick picks it up when the job ends cancelled
        // and then asks through _confirm_and_launch; if the job ends in another state, the wish is
        // dropped.
        pending_regenerate_step = step;
        stop_current_task();
        return;
    }
    _confirm_and_launch(step);
}

// Deletes what the given step and the later run would rebuild, and restarts the project's status.
// It throws on refusal or failure, which _confirm_and_launch reports without launching.
void MainWindow::_reset_from_step(int step) {
    std::error_code ec;
    // Both paths are resolved through links and ".." first, so the comparison is of real places
    // and not of spellings.
    const stdfs::path folder = stdfs::weakly_canonical(stdfs::absolute(folder_of(state)), ec);
    const stdfs::path projects = stdfs::weakly_canonical(stdfs::absolute(app::runtime_paths::PROJECTS_DIR()), ec);
    const auto rel = folder.lexically_relative(projects);
    // The folder must lie strictly below the projects directory. Against /p, the folder /p/a gives
    // "a" and passes; /p itself gives "." and /q gives "../q", both refused, as is an empty result
    // from paths with no common root.
    const bool inside = !ec && !folder_of(state).empty() && !rel.empty() && rel != "." && *rel.begin() != "..";
    if (!inside) throw std::runtime_error(T::RESET_REFUSED);
    for (const std::string& entry : reset_entries(step)) remove_entry(folder, entry);
    const Json record = reset_status(step);
    // Written after the deletions: if one of them throws, status.json still tells the state before
    // the reset.
    app::storage::write_json(folder / "status.json", record);
    state["status_state"] = "ready";
    state["stage"] = T::RESET_STAGE;
    state["progress"] = record["progress"];
    // The launch that follows a reset does not ask for a forced resume itself; this flag makes it
    // continue in the same folder.
    force_resume_dir = true;
}

// ---- one clip: stop and remote refresh --------------------------------------------------

namespace {

// A row button's new face; a screen reader's name for it follows, still with its clip.
void set_row_face(::QPushButton* button, const QString& face) {
    button->setText(face);
    refresh_card_name(button);
}

}  // namespace

// Leaves a stop request for the clip, then tries to settle its record at once. A job list in
// return means the clip shows as stopped; without one the row shows "stopping", and the record is
// settled later.
void MainWindow::_stop_one_clip(const QString& episode, const QString& clip_id, ::QPushButton* button,
                                QTableWidget* table, std::optional<int> row) {
    const std::string folder = folder_of(state);
    std::error_code ec;
    if (folder.empty() || !stdfs::is_directory(folder, ec)) return;
    if (!app::pipeline::request_clip_stop(folder, s(episode), s(clip_id))) return;
    const std::optional<Json> jobs = app::pipeline::mark_clip_stopped_locally(folder, s(episode), s(clip_id));
    // The status cell is in column 1. It can be null even with a table and a row, since a table
    // returns no item for a cell never filled.
    QTableWidgetItem* cell = table && row ? table->item(*row, 1) : nullptr;
    if (jobs && jobs->is_array()) {
        // Goes through _set_tasks so that the incremental list reader forgets its earlier reading;
        // it must not update records it did not read itself.
        _set_tasks(*jobs);
        // The pointer found below points into this copy, which therefore has to live until the
        // cell is written.
        Json copy = *jobs;
        const Json* job = find_clip(copy, s(episode), s(clip_id));
        if (button) {
            set_row_face(button, T::CLIP_STOPPED);
            button->setEnabled(false);
        }
        if (cell) cell->setText(q(clip_status_text(job ? *job : Json::object())));
    } else {
        if (button) {
            set_row_face(button, T::CLIP_STOPPING);
            button->setEnabled(false);
        }
        if (cell) cell->setText(T::CLIP_STOPPING_CELL);
    }
    _flash_saved(centralWidget(), "正在停止第" + episode + "集 " + clip_id);
    _refresh_task_stats();
}

// Builds the service settings from the user's configuration file alone. It uses no window
// instance, which is what lets the worker thread of _refresh_clip_status call it.
app::models::VideoConfig MainWindow::_autodl_status_config() {
    const app::user_config::Loaded loaded = app::user_config::load(CONFIG());
    const Json data = loaded.data.is_object() ? loaded.data : Json::object();
    // A missing or wrongly typed section reads as an empty object, so the lookups below need no
    // checks of their own.
    auto section = [&](const char* name) {
        return data.contains(name) && data[name].is_object() ? data[name] : Json::object();
    };
    const Json video = section("video"), script = section("script");
    std::string directory = text_of(_get(video, "credential_dir"));
    // The video section's credential folder comes first, then the script's; with both empty,
    // resolve_key is given no folder.
    if (directory.empty()) directory = text_of(_get(script, "credential_dir"));
    app::models::VideoConfig config;
    const auto key = app::credential_store::resolve_key(
        "autodl_api", directory.empty() ? std::nullopt : std::optional<stdfs::path>(directory));
    config.api_key = key.value_or("");
    const std::string base = text_of(_get(video, "base_url"));
    config.base_url = base.empty() ? std::string(app::autodl_api::DEFAULT_BASE) : base;
    return config;
}

namespace {

// Reduces the answer to the four texts the window reads. An absent key stays absent and reads as
// empty text on the other side; the raw answer is not passed on.
QVariantMap to_variant(const Json& result) {
    QVariantMap out;
    for (const char* key : {"status", "message", "downloaded_path", "error"})
        if (result.contains(key)) out.insert(key, QString::fromStdString(text_of(result[key])));
    return out;
}

}  // namespace

// Looks up the clip's task on the window's thread, then queries and downloads on a worker thread.
// The answer comes back as clipStatusRefreshed, in the form _apply_clip_status_refresh takes.
void MainWindow::_refresh_clip_status(const QString& episode, const QString& clip_id, ::QPushButton* button) {
    const std::string folder = folder_of(state);
    std::error_code ec;
    const stdfs::path path = stdfs::path(folder) / app::pipeline::VIDEO_JOBS_FILE;
    if (folder.empty() || !stdfs::is_regular_file(path, ec)) return;
    Json jobs;
    try {
        jobs = app::json::parse(app::storage::read_text(path));
    } catch (const std::exception&) {
        return;
    }
    if (app::value::is_empty(jobs)) jobs = Json::array();
    const Json* found = find_clip(jobs, s(episode), s(clip_id));
    const Json job = found ? *found : Json::object();
    const std::string task_id = text_of(_get(job, "task_id"));
    // An unknown clip ends here too, as its record is an empty object. The button has not been
    // changed yet, so nothing needs restoring.
    if (task_id.empty()) {
        _flash_saved(centralWidget(), T::NO_TASK_ID);
        return;
    }
    if (button) {
        set_row_face(button, T::QUERYING);
        button->setEnabled(false);
        // Keyed by episode and clip, such as "3/c1", so that the answer can find its button again
        // without carrying a widget pointer through the thread.
        _refreshing_clips[s(episode) + "/" + s(clip_id)] = button;
    }
    handoff::Guarded<MainWindow> window(this);
    try {
        // The worker gets copies of the folder and the record and never reads the window's state,
        // which belongs to the window's thread.
        std::thread([window, episode, clip_id, folder, job, task_id]() mutable {
            Json result;
            try {
                const app::models::VideoConfig config = _autodl_status_config();
                result = app::autodl_api::query_status(config, task_id);
                if (text_of(_get(result, "status")) == "SUCCESS") {
                    // Without a target nothing is downloaded and no path is reported;
                    // _apply_clip_result then looks for the file the record already names.
                    if (const auto target = clip_download_target(folder, job, s(episode), s(clip_id))) {
                        const Json data = _get(_get(result, "raw"), "data");
                        const Json results = data.is_object() && data.contains("results") ? data["results"] : Json();
                        const Json down = app::autodl_api::download_finished(
                            config, task_id, *target, results.is_null() ? std::nullopt : std::optional<Json>(results));
                        // A clip counts only once it decodes and is about as long as
                        // asked, as in a run: a spoiled one goes, so the next refresh
                        // downloads it again.
                        const auto asked = app::value::to_int(_get(job, "duration_seconds"));
                        const std::string defect =
                            app::media::clip_defect(*target, asked ? static_cast<double>(*asked) : 0.0);
                        if (!defect.empty()) {
                            app::media::remove_if_present(*target);
                            throw app::media::MediaError(defect + job_texts::CLIP_DOWNLOAD_SPOILED);
                        }
                        result["downloaded_path"] = text_of(_get(down, "path"));
                    }
                }
            } catch (const std::exception& e) {
                // Replaces the whole answer, including a SUCCESS already received: a failed
                // download must not reach the window as a finished clip.
                result = Json{{"error", shown_error(e)}};
            }
            const QVariantMap payload = to_variant(result);
            // Delivered on the window's thread, and only while the window exists.
            handoff::post_to_gui([window = std::move(window), episode, clip_id, payload] {
                if (window) emit window->clipStatusRefreshed(episode, clip_id, payload);
            });
        }).detach();
    } catch (const std::exception& e) {
        // No thread could be started: the button is usable again.
        if (button) {
            set_row_face(button, overview::texts::REFRESH);
            button->setEnabled(true);
        }
        _refreshing_clips.erase(s(episode) + "/" + s(clip_id));
        _flash_saved(centralWidget(), QString(T::REFRESH_FAILED) + q(shown_error(e)));
    }
}

// Keeps exceptions from escaping into the event loop and shows them as a short toast instead.
void MainWindow::_apply_clip_status_refresh(const QString& episode, const QString& clip_id, const QVariantMap& result) {
    try {
        _apply_clip_result(episode, clip_id, result);
    } catch (const std::exception& e) {
        _flash_saved(centralWidget(), QString(T::REFRESH_FAILED) + q(app::text::left(shown_error(e), 60)));
    }
}

// Merges the answer into the clip's record on disk first and into the window's list after that, so
// the window does not show a result the file failed to take.
void MainWindow::_apply_clip_result(const QString& episode, const QString& clip_id, const QVariantMap& result) {
    // The row's button is usable again whatever the answer was.
    if (auto it = _refreshing_clips.find(s(episode) + "/" + s(clip_id)); it != _refreshing_clips.end()) {
        if (it->second) {
            set_row_face(it->second, overview::texts::REFRESH);
            it->second->setEnabled(true);
        }
        _refreshing_clips.erase(it);
    }
    const std::string folder = folder_of(state);
    const stdfs::path path = stdfs::path(folder) / app::pipeline::VIDEO_JOBS_FILE;
    std::error_code ec;
    if (folder.empty() || !stdfs::exists(path, ec)) return;
    const std::string error = s(result.value("error").toString());
    if (!error.empty()) {
        // An error changes nothing on disk: the clip keeps its last known status.
        _flash_saved(centralWidget(), QString(T::REFRESH_FAILED) + q(app::text::left(shown_error(error), 60)));
        return;
    }
    const std::string remote = s(result.value("status").toString());
    Json written;
    try {
        // Works on the list as it is in the file now, not as it was when the query began, so
        // records changed in the meantime are kept.
        const bool wrote = rewrite_json(path, [&](Json jobs) -> std::optional<Json> {
            // Returning nothing cancels the write. A list deleted during the query is not created
            // anew, and a clip no longer in it is not added back.
            if (jobs.is_null() && !stdfs::exists(path)) return std::nullopt;
            if (app::value::is_empty(jobs)) jobs = Json::array();
            Json* job = find_clip(jobs, s(episode), s(clip_id));
            if (!job) return std::nullopt;
            (*job)["remote_status"] = remote;
            if (remote == "SUCCESS") {
                const std::string downloaded = s(result.value("downloaded_path").toString());
                // With no new download, the recorded path is used, resolved against the project's
                // present folder.
                const std::string local = downloaded.empty()
                                              ? app::project_paths::current_path(folder, text_of(_get(*job, "path")))
                                              : downloaded;
                std::error_code e2;
                // Only a video in the project's clips folder counts as the clip.
                auto present = [&](const std::string& p) {
                    return !p.empty() && is_clip_video(folder, p) && stdfs::is_regular_file(p, e2);
                };
                // A new download completes the clip with a new path and message. With none, an
                // existing recorded file completes it and keeps its message; with neither file,
                // the clip becomes "ready".
                if (present(downloaded)) {
                    (*job)["path"] = downloaded;
                    (*job)["status"] = "completed";
                    (*job)["message"] = T::REMOTE_DOWNLOADED;
                } else if (present(local)) {
                    (*job)["path"] = local;
                    (*job)["status"] = "completed";
                } else {
                    (*job)["status"] = "ready";
                    (*job)["message"] = T::REMOTE_READY;
                }
            } else if (remote == "FAILED") {
                const std::string message = s(result.value("message").toString());
                (*job)["status"] = "failed";
                (*job)["error"] = message.empty() ? std::string(T::REMOTE_FAILED) : message;
            } else if (remote == "QUEUED" || remote == "PENDING" || remote == "RUNNING") {
                const std::string st = text_of(_get(*job, "status"));
                // A local status that already means under way is kept; others become "waiting". A
                // clip recorded as "failed" whose task is RUNNING turns to "waiting". An unknown
                // remote status, in the last branch, changes the message alone.
                if (st != "running" && st != "waiting" && st != "pending") (*job)["status"] = "waiting";
                (*job)["message"] = T::REMOTE_STATUS + remote;
            } else {
                (*job)["message"] = T::REMOTE_STATUS + (remote.empty() ? std::string(T::UNKNOWN) : remote);
            }
            // Kept for the window, so that its list equals what is written without reading the
            // file again.
            written = jobs;
            return jobs;
        });
        // Nothing was written, so the copy is still null and must not replace the window's list.
        if (!wrote) return;
    } catch (const std::exception& e) {
        _flash_saved(centralWidget(), QString(T::FILE_WRITE_FAILED) + q(shown_error(e)));
        return;
    }
    _set_tasks(written);
    // The overview is redrawn only while it is the page on show.
    if (overview_center && center_stack->currentWidget() == overview_center) show_overview();
    _flash_saved(centralWidget(), clip_id + T::REMOTE_STATUS_TOAST + (remote.empty() ? QString(T::UNKNOWN) : q(remote)));
}

}  // namespace desktop
