#pragma once
// The project overview's texts and rules without widgets: figure captions,
// the episode grid's shape and faces, the clip task table's cells and which
// video files a play button may hand to the system opener.
#include <QString>
#include <QStringList>
#include <filesystem>
#include <optional>

#include "app/base/json.h"

namespace desktop::overview {

namespace texts {
inline constexpr const char* TITLE = "项目总览";
inline constexpr const char* NO_PROJECT = "尚未导入小说";
inline constexpr const char* OUTLINE_EPISODES = "现有大纲";
inline constexpr const char* PLANNED_EPISODES = "规划剧集";
inline constexpr const char* PLANNED_CLIPS = "规划片段";
inline constexpr const char* NO_FIGURE = "—";
inline constexpr const char* CLOSE_NAME = "关闭项目总览";
inline constexpr const char* CLOSE_TIP = "收起项目总览，返回当前运行步骤";
inline constexpr const char* SELECT_NOVEL = "选择小说";
inline constexpr const char* PROGRESS = "视频生成进度";
inline constexpr const char* ROW_STAGE = "当前阶段";
inline constexpr const char* ROW_MESSAGE = "项目状态";
inline constexpr const char* ROW_EPISODES = "可播放剧集";
inline constexpr const char* ROW_CLIPS = "已生成片段";
inline constexpr const char* STAGE_IDLE = "等待生成";
inline constexpr const char* MESSAGE_IDLE = "暂无运行任务";
inline constexpr const char* VIEW_VIDEOS = "查看视频";
inline constexpr const char* NOT_MADE = "尚未生成";
inline constexpr const char* TASKS_LIVE = "任务队列（实时）";
inline constexpr const char* TASKS = "任务队列";
inline constexpr const char* REFRESH = "刷新";
inline constexpr const char* REFRESH_TIP = "向 AutoDL 查询该任务当前状态，只会查询，不会重复提交";
inline constexpr const char* STOP = "停止";
inline constexpr const char* STOP_TIP = "仅停止该片段，其它片段继续生成";
inline constexpr const char* PLAY_TIP = "播放 ";
inline constexpr const char* PLAY = "播放";
inline constexpr const char* COUNTING = "统计中…";
}  // namespace texts

const QStringList& task_headers();
QString pipeline_header(const app::Json& episodes);
// Figure card value of a count; "—" for zero or empty when `dash` is set.
QString figure(const app::Json& value, bool dash);
QString episodes_caption(const app::Json& outline_episodes);
int grid_columns(int window_width);
QString episode_face(int episode);
QString tasks_title(const app::Json& status_state, const QString& active_job_id);
int table_height(int rows);

struct TaskCells {
    QString place, status, status_tip, duration, task_id, task_tip;
    bool refresh = false;  // the refresh button is offered
    bool stop = false;     // the stop button is offered
};
TaskCells task_cells(const app::Json& record);
// A record as the task table shows it: a clip whose record names no task yet
// while its service's client has recorded one beside the clip (`recorded`:
// {"task_id", "remote_status"} of app::video_jobs::recorded_tasks) shows
// that task, from its create on. A clip still to be made (pending, running,
// waiting) takes the task's state too; a stopped or failed one its id alone.
app::Json with_recorded_task(const app::Json& record, const app::Json& recorded);

// The file a play button may open: a regular file inside the project's clip,
// preview or episode folders (links resolved), else nothing.
std::optional<std::filesystem::path> playable(const std::filesystem::path& project, const std::string& path);

}  // namespace desktop::overview
