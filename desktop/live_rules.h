#pragma once
// Widget-free rules of the live pages: which page the centre shows and when it
// is rebuilt, the clips still rendering remotely, the step-7 status sentence,
// the waiting texts, and what the live boxes read from the project folder
// (episode scripts, storyboards, outline cards, asset pictures) with the
// signatures that keep them from redrawing when nothing changed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/assets/pilot_scope.h"
#include "app/base/json.h"

namespace desktop::live {

// Every text the live pages show, in one place.
namespace texts {
inline constexpr const char* RUNNING_EYEBROW_TAIL = " 步  /  自动生产";
inline constexpr const char* RUNNING_TITLE = "正在生成";
inline constexpr const char* RUNNING_DESCRIPTION = "正在自动推进，无需操作";
inline constexpr const char* WAIT_LABEL = "正在处理当前任务";
inline constexpr const char* WAIT_SECONDS = "就绪";
inline constexpr const char* REMOTE_HINT = "当前已有任务提交服务器，等待完成后可继续";
inline constexpr const char* GRAPH_SECTION = "故事主线脉络（实时生成）";
inline constexpr const char* SCRIPTS_SECTION = "逐集剧本（实时落盘 · 每集一个 TXT）";
inline constexpr const char* OPEN_EXTERNAL = "外部打开";
inline constexpr const char* OPEN_EXTERNAL_TIP = "用系统默认编辑器打开当前选中的一集";
inline constexpr const char* SCRIPTS_NOTE = "下拉选择任意一集即可在此直接阅读 · 每写完一集即时出现，无需等全部完成";
inline constexpr const char* ASSETS_SECTION = "资产参考图（实时落盘 · 生成一张显示一张）";
inline constexpr const char* ASSETS_NOTE = "试产阶段先出前几集所需资产图，确认后续跑会自动补全其余图片";
inline constexpr const char* ASSETS_WAITING = "等待第一张资产图落盘…";
inline constexpr const char* FILES_SECTION = "已完成结果（实时落盘）";
inline constexpr const char* FILES_WAITING = "等待生成";
inline constexpr const char* FILES_ERROR = "等待生成…";
inline constexpr const char* FILES_JOINED = "已拼接成片";
inline constexpr const char* VIDEO_EYEBROW = "第 7 步  /  视频成片";
inline constexpr const char* VIDEO_COUNTING = "统计中…";
// The pilot pause while reference pictures of its scope are not made.
inline constexpr const char* GATE_PICTURES_LEAD = " 集剧本与分镜已就绪，但参考图仅完成 ";
inline constexpr const char* GATE_PICTURES_FAILED = " 张生成失败";
inline constexpr const char* GATE_PICTURES_MISSING = " 张未生成";
inline constexpr const char* GATE_PICTURES_TAIL = "）；请到第 5 步重新生成或上传，再确认生成视频。";
// A stopped video stage: its clips still outstanding are not being made.
inline constexpr const char* VIDEO_STOPPED = "已停止";
inline constexpr const char* VIDEO_STOPPED_MESSAGE = "任务已停止，检查点已保留，可继续生成";
// Clips outstanding after the run ended, and none of them made anywhere now.
inline constexpr const char* VIDEO_REMAKE = "视频片段待重新生成";
inline constexpr const char* VIDEO_OLD_LEAD = " 个片段已生成完毕；";
inline constexpr const char* VIDEO_OLD_TAIL = " 集为旧版成片，待重新生成。";
inline constexpr const char* VIDEO_REMAKE_TAIL = " 个片段；其余片段待重新生成，全部完成后自动拼接成集。";
// Every clip made, yet an episode could not be joined.
inline constexpr const char* VIDEO_JOIN_FAILED = "成片合成失败";
// The step-7 line's episodes whose video on disk is from an earlier run, by what the run does now.
inline constexpr const char* OLD_VERSIONS = "为旧版成片";
inline constexpr const char* UNJUDGED_EPISODES = " 集成片核对中…";
inline constexpr const char* OLD_WHILE_RUNNING = "，本轮仍在生成";
inline constexpr const char* OLD_WHILE_STOPPING = "，本轮正在停止";
inline constexpr const char* OLD_AFTER_STOP = "，本轮已停止";
inline constexpr const char* OLD_WITHOUT_RUN = "，待重新生成";
inline constexpr const char* REMOTE_EYEBROW = "第 7 步  /  片段生成中";
inline constexpr const char* REMOTE_TITLE = "远端片段仍在生成";
inline constexpr const char* REMOTE_DESCRIPTION_TAIL = " 个远端片段仍在执行；点「刷新」查询真实状态。";
inline constexpr const char* SCRIPT_READ_FAILED = "读取失败：";
inline constexpr const char* OPEN_FAILED_TITLE = "打开失败";
inline constexpr const char* OPEN_FAILED = "无法打开文件：\n";
inline constexpr const char* IMAGE_CAPTION_CHARACTER = "角色";
inline constexpr const char* IMAGE_CAPTION_ASSET = "资产";

inline constexpr const char* IMPORT_EYEBROW = "第 1 步  /  小说导入";
inline constexpr const char* IMPORT_TITLE_DONE = "小说已导入";
inline constexpr const char* IMPORT_TITLE_UPLOAD = "上传小说";
inline constexpr const char* IMPORT_DESCRIPTION = "自动整理故事脉络并生成多集剧本";
inline constexpr const char* IMPORT_CHOOSE = "选择文件";
inline constexpr const char* IMPORT_FORMATS = "TXT / MD / DOCX · 支持多选和拖入";
inline constexpr const char* IMPORT_SAVED = "已保存原文";
inline constexpr const char* IMPORT_MERGE_ORDER = "合并顺序：";
inline constexpr const char* IMPORT_REPLACE = "重选小说";
inline constexpr const char* IMPORT_REPLACE_TIP = "重新选择要导入的小说文件";
inline constexpr const char* IMPORT_STRENGTH = "改编幅度";
inline constexpr const char* IMPORT_STRENGTH_NOTE = "理顺：人名剧情数字全不动 · 改编：骨干保留、指纹全换（默认） · 重写：原作仅作参考";
inline constexpr const char* IMPORT_DURATION = "每集时长";
inline constexpr const char* IMPORT_CUSTOM = "自定义";
inline constexpr const char* IMPORT_DURATION_TIP = "按原文体量选择；短原文可选更短时长并减少集数";
inline constexpr const char* IMPORT_MIN = "最短";
inline constexpr const char* IMPORT_MAX = "最长";
inline constexpr const char* IMPORT_COUNT = "集数";
inline constexpr const char* IMPORT_MIN_TIP = "每集最短秒数；直接改数字即自定义";
inline constexpr const char* IMPORT_MAX_TIP = "每集最长秒数；直接改数字即自定义";
inline constexpr const char* IMPORT_COUNT_TIP = "原文很短时请调小集数，程序不会强行把短文本拉长";
inline constexpr const char* IMPORT_MODEL_USED = "已自动使用：";
inline constexpr const char* IMPORT_NO_MODEL = "未检测到可用模型，可在右上角选择配置目录";
inline constexpr const char* IMPORT_CHOOSER_TITLE = "选择小说文件";
inline constexpr const char* IMPORT_CHOOSER_FILTER = "小说文件 (*.txt *.md *.docx);;所有文件 (*)";
inline constexpr const char* IMPORT_OK_TITLE = "小说导入成功";
inline constexpr const char* IMPORT_FAILED_TITLE = "导入失败";

inline constexpr const char* GRAPH_PAGE_TITLE = "故事主线脉络";
inline constexpr const char* GRAPH_PAGE_HINT = "拖动画布浏览全剧因果；按住 Ctrl 滚轮缩放。命名与剧情重构由程序自动完成。";
inline constexpr const char* PLOT_PAGE_TITLE = "剧情发展";
inline constexpr const char* PLOT_COMPARE = "补做对比";
inline constexpr const char* PLOT_COMPARING = "生成中";
inline constexpr const char* PLOT_COMPARE_TIP = "只调用剧本模型比较现有原著和改编稿";
inline constexpr const char* PLOT_BACK = "返回进度";
inline constexpr const char* PLOT_TAB_COMPARISON = "原著与改编对比";
inline constexpr const char* PLOT_TAB_GRAPH = "人物与事件图谱";
inline constexpr const char* PLOT_TAB_GRAPH_TIP = "拖动画布浏览，按住 Ctrl 滚轮缩放";
inline constexpr const char* PLOT_BUSY_TITLE = "任务进行中";
inline constexpr const char* PLOT_BUSY = "请等当前任务结束后再补生成对比。";
}  // namespace texts

// `state` "step" as the page choice reads it: missing, empty or 0 gives 1.
int state_step(const app::Json& state);

// The page the live centre shows, first matching row wins.
enum class CenterPage { video, running, remote, import, plot, story_graph, review };
CenterPage center_page(const app::Json& state, bool remote_clips);

// How many entries the clip list holds, and how many of them are completed records.
struct ClipCounts {
    std::int64_t total = 0;
    std::int64_t done = 0;
};
ClipCounts clip_counts(const app::Json& tasks);

// Phase signature of the live page; `status` as the caller reads it.
app::Json live_signature(const std::string& status, int step, bool remote_clips, const app::Json& tasks);
app::Json live_signature(const std::string& status, int step, bool remote_clips, const ClipCounts& counts);

// Clip records still rendering remotely after the local job ended.
app::Json detached_remote_running(const app::Json& state, bool own_job);
bool video_step_jobs_active(const app::Json& state);
bool at_video_gate(const app::Json& state, const std::string& generation_mode);
// (title, description) of the step-7 page; `finished` is unknown until the joined episodes are listed.
std::pair<std::string, std::string> video_step_status(const app::Json& state, bool gate, bool active,
                                                      std::optional<std::int64_t> finished, std::int64_t pilot_episodes);
// The same with the clip records of the state counted already: `total` records, `done` of them completed,
// at the gate the reference pictures of the pilot's scope as they stand, and
// `joins`, the failed manifest records of episodes whose clips were all made;
// `idle` when no run goes and no clip renders on a service, so outstanding
// clips wait to be made again; `old_versions`, the episodes whose joined
// file is older than their clips, which then wait to be joined again.
std::pair<std::string, std::string> video_step_status(const app::Json& state, bool gate, bool active,
                                                      std::optional<std::int64_t> finished, std::int64_t pilot_episodes,
                                                      std::int64_t total, std::int64_t done,
                                                      const app::pilot_scope::PictureGaps& pictures = {},
                                                      const app::Json& joins = app::Json(), bool idle = false,
                                                      std::int64_t old_versions = 0);
// "前 N 集剧本与分镜已就绪，但参考图仅完成 made/total 张（…）；请到第 5 步…" for pictures with gaps.
std::string gate_pictures_text(std::int64_t pilot_episodes, const app::pilot_scope::PictureGaps& pictures);
// (records, completed ones) among the clip records of the state, as the step-7 page counts them.
std::pair<std::int64_t, std::int64_t> video_step_counts(const app::Json& state);

// "本段已用 ..." of the waiting indicators.
std::string elapsed_text(std::int64_t seconds);
// The clip id ("E02_C05") a job message names, or nothing.
std::optional<std::string> clip_id_in(const std::string& message);
// The largest "elapsed_seconds" among the clips (0 for none); throws
// app::ValueError for a value that is not a number.
std::int64_t longest_elapsed(const app::Json& jobs);
// The progress sentence for the clips: first clip's id, or none without clips.
std::string wait_progress(const app::Json& tasks, const app::Json& jobs);

// Episode script files ("第*集.txt") of a folder, by name.
std::vector<std::filesystem::path> episode_script_files(const std::filesystem::path& dir);
std::string script_item_text(const std::filesystem::path& file, std::uintmax_t size);
// A script file as shown in the reader: invalid bytes replaced, line ends as line feeds.
std::string read_script_text(const std::filesystem::path& file);
// The file to hand to the system opener: a regular file with `suffix` that,
// links resolved, lies inside the project folder; nothing otherwise.
std::optional<std::filesystem::path> openable_project_file(const std::filesystem::path& project,
                                                           const std::filesystem::path& file, const std::string& suffix);

// The step-6 line of the results box.
std::string storyboard_line(const std::filesystem::path& folder);
// Where the project's run stands, for what the step-7 line says of old versions.
enum class RunPhase { running, stopping, stopped, none };
// A run the window follows (`own_job`), else the stored job state.
RunPhase run_phase(const std::string& status_state, bool own_job);
// The step-7 line: (episode, live label) rows of the joined videos.
std::string video_line(const std::vector<std::pair<int, std::string>>& rows, RunPhase phase = RunPhase::running);

// The outline's episode cards (objects) in file order; empty for any failure.
app::Json read_outline_cards(const std::optional<std::filesystem::path>& path);

struct AssetPicture {
    std::string label, name, path;
};
using AssetSignature = std::vector<std::tuple<std::string, std::string, std::string, std::int64_t, std::int64_t>>;
std::vector<AssetPicture> asset_pictures(const std::optional<std::filesystem::path>& folder);
AssetSignature asset_picture_signature(const std::optional<std::filesystem::path>& folder);
std::string asset_caption(const AssetPicture& picture);
// Columns of the live picture grid for a host width (central widget width
// stands in for a host not laid out yet); 1 to 5.
int asset_grid_columns(int host_width, std::optional<int> central_width);
// Card width for the host width and the column count (76 to 104).
int asset_card_width(int host_width, int columns);

}  // namespace desktop::live
