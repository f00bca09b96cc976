#pragma once
// Every text of the right-hand column: button faces and tooltips, panel
// captions, read-outs and the notes of the settings rows, in one table.
#include <cstdint>
#include <string>

namespace desktop::column_texts {

inline constexpr const char* STOP_TOOLTIP = "停止当前任务并保留检查点";
inline constexpr const char* NEW_PROJECT_TOOLTIP = "新建项目（旧项目的视频仍保留在项目目录中，可自行查看）";
inline constexpr const char* OPEN_PROJECT_TOOLTIP = "打开工程：加载之前未做完的项目；可新开窗口多工程并行";

inline constexpr const char* REGEN_BIBLE_FACE = " 重生剧情";
inline constexpr const char* REGEN_BIBLE_TOOLTIP =
    "按当前改编幅度完整重跑第2步：改名→设定→小说改写→主线→大纲→已有集数剧本与分镜；资产图片不变，不出图/不出视频";
inline constexpr const char* REGEN_OUTLINE_FACE = " 重生大纲";
inline constexpr const char* REGEN_OUTLINE_TOOLTIP =
    "复用主线与资产图片，只重生成全剧大纲及已有集数的剧本与分镜；主线与改写底稿不变，不出图/不出视频";
inline constexpr const char* REGEN_SCRIPT_FACE = " 重生剧本";
inline constexpr const char* REGEN_SCRIPT_TOOLTIP =
    "复用大纲/资产/图片，按最新对白规范重新生成现有集数的剧本与分镜（不改剧情主干、不出图/视频）";

inline constexpr const char* SETTINGS_PANEL = "生成设置";
inline constexpr const char* SCRIPT_MODEL_ROW = "剧本模型";
inline constexpr const char* VIDEO_SERVICE_ROW = "视频方式";
inline constexpr const char* STATUS_PANEL = "运行状态";
inline constexpr const char* SCRIPT_TASK_ROW = "剧本任务";
inline constexpr const char* TEXT_COST_ROW = "文本成本";
inline constexpr const char* REAL_CLIPS_ROW = "真实视频片段";
inline constexpr const char* FAILED_TASKS_ROW = "失败任务";
inline constexpr const char* NOT_CONFIGURED = "未配置";
inline constexpr const char* NOTHING_YET = "暂无";

inline constexpr const char* STRENGTH_ROW = "改编幅度";
inline constexpr const char* MODE_ROW = "生成模式";
inline constexpr const char* STYLE_ROW = "视觉风格";
inline constexpr const char* RESOLUTION_ROW = "视频分辨率";
inline constexpr const char* ASPECT_ROW = "视频比例";
inline constexpr const char* CONCURRENCY_ROW = "并发视频数量";
inline constexpr const char* SHAPE_MIN = "最短";
inline constexpr const char* SHAPE_MAX = "最长";
inline constexpr const char* SHAPE_COUNT = "集数";
inline constexpr const char* SHAPE_COUNT_REPLAN = "重生目标";
inline constexpr const char* SECONDS_SUFFIX = "秒";
inline constexpr const char* EPISODES_SUFFIX = "集";

inline constexpr const char* RESOLUTION_TOOLTIP_PREFIX = "全工程所有片段共用；AutoDL H3 实际输出：";
inline constexpr const char* ASPECT_TOOLTIP = "全工程所有片段共用；9:16 竖屏 / 16:9 横屏";
inline constexpr const char* CONCURRENCY_TOOLTIP = "全工程所有片段共用；同时提交的视频依赖链数量（链内串行保尾帧接续）";

inline constexpr const char* SAMPLE_FACE = "生成样片";
inline constexpr const char* FULL_FACE = "生成全部";
inline constexpr const char* PILOT_APPROVE_FACE = "确认续跑";
inline constexpr const char* REMOTE_CONTEXT = "远端执行 · 第7步 · 视频生成";
inline constexpr const char* UNDECIDED_EPISODES = "全剧集数待定";

inline constexpr const char* COST_NOT_STARTED = "¥0.00（未开始）";
inline constexpr const char* COST_UNREADABLE = "读取失败";

inline constexpr const char* UNSAVED_SETTING_TITLE = "设置未写入文件";

// "生成样片" in sample mode, "生成全部" otherwise.
std::string generation_button_text(const std::string& mode);
// The approval face: "确认续跑" in sample mode, the full-mode face otherwise.
std::string approval_button_text(const std::string& mode);
std::string pilot_approve_tooltip(std::int64_t pilot);
// What the run button does at the finished pilot's pause, in either mode: the
// press is the approval, so the paid rest starts without a question of its own.
std::string pilot_pause_tooltip(std::int64_t pilot, const std::string& hint);
std::string sample_tooltip(std::int64_t step, std::int64_t pilot);
std::string generate_all_tooltip(std::int64_t step, const std::string& hint, std::int64_t pilot);
// Tooltip of a generation-mode segment button.
std::string mode_tooltip(const std::string& mode, std::int64_t pilot);
std::string remaining_episode_hint(std::int64_t total, std::int64_t finished);
std::string action_context_text(std::int64_t step);
std::string remote_status_text(std::size_t count);
// The note under the side episode-shape row.
std::string outline_tip(std::int64_t plan, std::int64_t outline_episodes);
std::string scope_note(std::int64_t disk, std::int64_t planned);
std::string cost_text(double total, std::size_t count);
std::string unsaved_setting_message(const std::string& path);
// A write of the file that failed, with its cause in Chinese.
std::string setting_write_failed_message(const std::string& path, const std::string& cause);

}  // namespace desktop::column_texts
