/*
 * Turns JSON project data into the strings, sizes and flags of the overview. Only playable asks
 * the file system; the rest work from their arguments and fixed texts. A record that went through
 * with_recorded_task keeps the shape task_cells reads, so a task id taken over there appears in
 * the cells and can switch on the refresh flag.
 */
#include "desktop/overview_rules.h"

#include <QStringList>

#include "app/base/fields.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "desktop/progress_texts.h"

namespace desktop::overview {

using app::Json;
using app::fields::_get;
namespace stdfs = std::filesystem;

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
// Only null takes the fallback; a zero or an empty string still goes through text_form.
QString text_or(const Json& value, const char* fallback) {
    return value.is_null() ? QString(fallback) : q(app::value::text_form(value));
}
}  // namespace

const QStringList& task_headers() {
    static const QStringList headers = {"剧集 / 片段", "状态", "时长", "任务编号", "播放", "操作"};
    return headers;
}

QString pipeline_header(const Json& episodes) { return "剧集管线（" + q(app::value::text_form(episodes)) + " 集）"; }

QString figure(const Json& value, bool dash) {
    if (dash && app::value::is_empty(value)) return texts::NO_FIGURE;
    return q(app::value::text_form(value));
}

QString episodes_caption(const Json& outline_episodes) {
    return app::value::truthy(outline_episodes) ? texts::OUTLINE_EPISODES : texts::PLANNED_EPISODES;
}

// The widest limit is tested first: 1400 gives 10, 1399 and 1300 give 8, 1299 gives 7.
int grid_columns(int window_width) { return window_width >= 1400 ? 10 : window_width >= 1300 ? 8 : 7; }

// Pads with zeros to two digits, so 7 reads 07, while 120 keeps its three.
QString episode_face(int episode) { return QString("%1").arg(episode, 2, 10, QChar('0')); }

QString tasks_title(const Json& status_state, const QString& active_job_id) {
    const std::string s = app::value::text_or_empty(status_state);
    // A job id alone makes the queue live, whatever state was recorded.
    return (s == "queued" || s == "running" || s == "stopping" || !active_job_id.isEmpty()) ? texts::TASKS_LIVE
                                                                                          : texts::TASKS;
}

// 34 pixels a row plus 36, capped at 300: 7 rows give 274, 8 would need 308 and get 300.
int table_height(int rows) { return std::min(300, rows * 34 + 36); }

TaskCells task_cells(const Json& record) {
    TaskCells cells;
    const Json& task_id_value = _get(record, "task_id");
    const std::string task_id_text = app::value::truthy(task_id_value) ? app::value::text_form(task_id_value) : "-";
    const QString task_id = q(task_id_text);
    const QString status = q(app::value::text_or_empty(_get(record, "status")));
    const QString status_text = q(clip_status_text(record));
    const QString remote = q(app::value::text_or_empty(_get(record, "remote_status")));
    cells.place = "第 " + text_or(_get(record, "episode"), "-") + " 集 / " + text_or(_get(record, "clip_id"), "-");
    cells.status = status_text;
    cells.status_tip = remote.isEmpty() ? "状态：" + status_text : "本地状态：" + status + "\n远端状态：" + remote;
    cells.duration = text_or(_get(record, "duration_seconds"), "-") + " 秒";
    // An id of more than 8 characters is cut for the cell, task-12345 to task-123…, while the
    // tooltip keeps it whole.
    cells.task_id = app::text::length(task_id_text) > 8 ? q(app::text::left(task_id_text, 8)) + "…" : task_id;
    cells.task_tip = task_id;
    // The dash stands for a missing id, and without an id there is no task to query.
    cells.refresh = app::value::text_or_empty(_get(record, "provider")) == "autodl_api" && task_id != "-";
    cells.stop = status == "running" || status == "waiting" || status == "pending";
    return cells;
}

Json with_recorded_task(const Json& record, const Json& recorded) {
    // A task id of the record's own wins over the recorded one.
    if (!record.is_object() || !recorded.is_object() || app::value::truthy(_get(record, "task_id"))) return record;
    const std::string status = app::value::text_or_empty(_get(record, "status"));
    if (status == "completed") return record;
    Json shown = record;
    shown["task_id"] = _get(recorded, "task_id");
    const std::string remote = app::value::text_or_empty(_get(recorded, "remote_status"));
    // A failed clip takes over the id but keeps its own remote_status; a pending one takes both,
    // unless the recorded state is empty.
    if ((status.empty() || status == "pending" || status == "running" || status == "waiting") && !remote.empty())
        shown["remote_status"] = remote;
    return shown;
}

std::optional<stdfs::path> playable(const stdfs::path& project, const std::string& path) {
    if (project.empty() || path.empty()) return std::nullopt;
    std::error_code ec;
    const stdfs::path root = stdfs::weakly_canonical(project, ec);
    if (ec) return std::nullopt;
    const stdfs::path given = stdfs::path(path).is_absolute() ? stdfs::path(path) : project / path;
    const stdfs::path file = stdfs::weakly_canonical(given, ec);
    if (ec || !stdfs::is_regular_file(file, ec)) return std::nullopt;
    // Both paths have their links resolved by now, so a link that leads out of the project starts
    // with .. here and is refused.
    const stdfs::path inside = file.lexically_relative(root);
    if (inside.empty() || inside.begin() == inside.end()) return std::nullopt;
    const std::string top = inside.begin()->string();
    if (top == ".." || top == ".") return std::nullopt;
    // Only the first component counts: 06_video_clips/a/b.mp4 passes at any depth below that
    // folder.
    if (top == "06_video_clips" || top == "07_final_episodes" || top == "07_motion_previews" ||
        top.rfind("pilot_", 0) == 0)
        return file;
    return std::nullopt;
}

}  // namespace desktop::overview
