// Job following as far as the window shell needs it: the two pollers of
// job_timer, the running-state lock, and the one-shot check for a project
// left "running" by a job that is gone.
#include <QFileInfo>

#include "app/base/fields.h"
#include "app/base/value.h"
#include "app/pipeline/job_lock.h"
#include "app/pipeline/job_registry.h"
#include "app/project/storage.h"
#include "desktop/main_window.h"
#include "desktop/step_model.h"
#include "desktop/video_signature.h"
#include "desktop/window_state.h"

namespace desktop {

using app::Json;
using app::fields::_get;

namespace {

std::string folder_of(const Json& state) { return app::value::text_or_empty(_get(state, "folder")); }

QString canonical(const QString& path) {
    const QString c = QFileInfo(path).canonicalFilePath();
    return c.isEmpty() ? QFileInfo(path).absoluteFilePath() : c;
}

}  // namespace

void MainWindow::run_clicked(bool) {
    // Starting a production job from the window belongs to job control, which
    // this window does not offer yet: nothing is started here.
}

void MainWindow::_set_running_controls(int progress) {
    (void)progress;
    _set_project_switch_locked(true);
    if (title_bar) title_bar->config_button->setEnabled(false);
}

void MainWindow::_poll_active_job() {
    if (active_job_id.isEmpty()) return;
    app::models::JobStatus job;
    try {
        job = app::pipeline::REGISTRY().get(active_job_id.toStdString());
    } catch (const std::exception&) {
        return;
    }
    _adopt_project_folder(QString::fromStdString(job.project_dir));
    state["progress"] = job.progress;
    state["message"] = job.message;
    state["status_state"] = job.state;
    const std::string folder = folder_of(state);
    const bool adapted = !folder.empty() && QFileInfo::exists(QString::fromStdString(folder + "/00_adapted_novel.json"));
    const Json state_step = app::value::truthy(_get(state, "step")) ? _get(state, "step") : Json(1);
    const int sidebar = _poll_step_for(state_step, job.state, job.stage, job.progress, adapted, force_resume_dir);
    const Json running = _reported_step(job.step, job.stage, sidebar);
    _update_step_visual(viewing_step ? Json(*viewing_step) : Json(sidebar), sidebar);
    const int live_step = static_cast<int>(app::value::to_int(running).value_or(sidebar));
    _sync_live_center(job.state, live_step);
    _refresh_live_boxes(live_step, true);
}

void MainWindow::_poll_disk_status() {
    if (!active_job_id.isEmpty()) return;
    const std::string folder = folder_of(state);
    if (folder.empty()) return;
    const std::string path = folder + "/status.json";
    // Nothing is read or redrawn while the file stays as it was.
    const auto version = file_version(path);
    if (_status_seen && version == _status_version) return;
    _status_seen = true;
    _status_version = version;
    const Json status = read_json_or(path, Json::object());
    if (!status.is_object()) return;
    const Json stage = _get(status, "stage");
    const bool adapted = QFileInfo::exists(QString::fromStdString(folder + "/00_adapted_novel.json"));
    const Json state_step = app::value::truthy(_get(state, "step")) ? _get(state, "step") : Json(1);
    // While a job is live this is the stage's step; afterwards the furthest step reached.
    const int stage_step = _poll_step_for(state_step, _get(status, "state"), stage, _get(status, "progress"), adapted, false);
    state["runtime_step"] = _reported_step(_get(status, "step"), stage, stage_step);
    if (status.contains("state")) state["status_state"] = status["state"];
    state["step"] = stage_step;
    if (status.contains("stage")) state["stage"] = stage;
    if (status.contains("progress")) state["progress"] = app::value::to_int(status["progress"]).value_or(0);
    if (status.contains("message")) state["message"] = status["message"];
    _update_step_visual(viewing_step ? Json(*viewing_step) : Json(stage_step), stage_step);
    _sync_live_center(_get(state, "status_state"), stage_step);
    _refresh_live_boxes(stage_step, false);
    const std::string job_state = app::value::text_or_empty(_get(state, "status_state"));
    for (const char* terminal : {"failed", "cancelled", "completed", "awaiting_video", "awaiting_approval"})
        if (job_state == terminal) _refresh_live_assets();
}

void MainWindow::_resume_if_interrupted() {
    if (app::value::text_or_empty(_get(state, "status_state")) != "running") return;
    if (app::value::is_empty(_get(state, "source")) || !active_job_id.isEmpty()) return;
    const QString folder = QString::fromStdString(folder_of(state));
    if (!_bound_project.isEmpty() && !folder.isEmpty() && canonical(folder) != canonical(_bound_project)) return;
    // A job of this process or of another one still works in the folder: it is
    // followed on disk, never started a second time, and its status is left alone.
    if (app::pipeline::folder_has_live_job(folder.toStdString())) {
        if (!job_timer->isActive()) job_timer->start();
        return;
    }
    run_clicked();
    const std::string after = app::value::text_or_empty(_get(state, "status_state"));
    if (active_job_id.isEmpty() && (after == "queued" || after == "running" || after == "stopping")) {
        if (app::pipeline::folder_has_live_job(folder.toStdString())) return;
        _converge_interrupted_status("上次任务已中断，未继续生成；检查点已保留，可重新生成");
    }
}

void MainWindow::_converge_interrupted_status(const QString& message) {
    const std::string folder = folder_of(state);
    if (folder.empty()) return;
    const std::filesystem::path path = std::filesystem::path(folder) / "status.json";
    try {
        std::lock_guard guard(app::storage::file_lock(path));
        Json status = read_json_or(path, Json::object());
        if (!status.is_object()) status = Json::object();
        status["state"] = "cancelled";
        status["message"] = message.toStdString();
        status["updated_at"] = app::pipeline::now();
        app::storage::write_json(path, status);
    } catch (const std::exception&) {
        return;  // the file stays as it was; the window still shows the old state
    }
    state["status_state"] = "cancelled";
    state["message"] = message.toStdString();
    _set_project_switch_locked(false);
    if (title_bar) title_bar->config_button->setEnabled(true);
    _sync_live_center(_get(state, "status_state"), _get(state, "step"));
}

void MainWindow::_apply_clip_status_refresh(const QString&, const QString&, const QVariantMap&) {
    // Remote clip status refreshes arrive once job control offers them.
}

}  // namespace desktop
