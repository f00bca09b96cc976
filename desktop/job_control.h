#pragma once
// Widget-free rules of job control from the window: every text it shows, the
// percent it displays, the age of a status record, the reset table, clip
// record lookups and counts, the download target of a clip refresh, and the
// two places tests replace (how a job is started, whether its thread lives).
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/assets/pilot_scope.h"
#include "app/base/json.h"
#include "app/pipeline/video_plan.h"
#include "app/project/models.h"

namespace desktop {

// Every user-visible text of job control, in one place.
namespace job_texts {
// Launch and the run button.
inline constexpr const char* NO_SCRIPT_CONFIG_TITLE = "未找到剧本配置";
inline constexpr const char* NO_SCRIPT_CONFIG = "没有检测到可用的剧本模型。请在配置中选择自己的配置目录。";
inline constexpr const char* CONFIG_INCOMPLETE_TITLE = "配置尚未完成";
inline constexpr const char* CONFIG_UNREADABLE = "配置文件无法读取或格式错误，请在「配置」中重新保存。";
inline constexpr const char* ADDRESS_HOLDS_SECRET =
    "配置中的服务地址含有用户名和密码，会被原样写进工程文件。请在「配置」中把密码或密钥填入「API Key / Token」，服务地址只写网址本身。";
inline constexpr const char* LAUNCH_FAILED_TITLE = "启动失败";
inline constexpr const char* NEED_MOTION_VIDEO = "请选择可生成动态样片的视频模型";
inline constexpr const char* VIDEO_CONFIG_INCOMPLETE = "视频配置尚未完成：";
inline constexpr const char* ARK_MODEL_MISSING = "请填写方舟控制台中可用的模型 ID";
inline constexpr const char* NO_COMPARISON_PROJECT = "找不到要补生成对比的项目";
inline constexpr const char* NO_REGEN_PROJECT = "找不到可重生的项目目录，请先完成一次生成";
inline constexpr const char* UNTITLED = "未命名短剧";
inline constexpr const char* SAMPLE_VIDEO_TITLE = "生成样片视频";
inline constexpr const char* SAMPLE_VIDEO_OK = "生成视频";
inline constexpr const char* SAMPLE_TITLE = "生成样片";
inline constexpr const char* FULL_TITLE = "生成全部";
// Finished clips a launch would make again, because their inputs changed.
inline constexpr const char* RERENDER_HEAD = "重做：已完成的 ";
inline constexpr const char* RERENDER_MIDDLE = " 个片段因";
inline constexpr const char* RERENDER_CHANGED = "有变化";
inline constexpr const char* RERENDER_CHARGED = "，会重新生成并再次计费";
inline constexpr const char* RERENDER_UNCHANGED_REUSED = "；输入未变的已完成片段直接复用。";
inline constexpr const char* CHANGE_MODEL = "视频模型";
inline constexpr const char* CHANGE_RESOLUTION = "分辨率或画幅";
inline constexpr const char* CHANGE_PORTRAIT = "角色参考图";
inline constexpr const char* CHANGE_STILL = "场景或道具设定图";
inline constexpr const char* CHANGE_VOICE = "角色语音";
inline constexpr const char* CHANGE_STORYBOARD = "分镜内容";
inline constexpr const char* CHANGE_UNKNOWN = "参考素材或设置";
// Finished clips made again because their files are gone, alone or beside changed ones.
inline constexpr const char* RERENDER_GONE = " 个片段的视频文件已被删除";
inline constexpr const char* RERENDER_SPOILED = " 个片段的视频文件已损坏、无法播放";
inline constexpr const char* RERENDER_GONE_OR_SPOILED = " 个片段的视频文件已被删除或损坏";
inline constexpr const char* RERENDER_UNRECORDED = " 个片段的生成记录已丢失";
inline constexpr const char* RERENDER_SENT_BACK = " 个片段经语音回检发现台词读错";
inline constexpr const char* RERENDER_ANEW_HEAD = "重做：";
inline constexpr const char* RERENDER_ANEW = " 会重新生成，依赖它们的已完成片段按可能变化计入；已完成的 ";
inline constexpr const char* RERENDER_BOTH = " 个片段会重新生成并再次计费：";
inline constexpr const char* RERENDER_OTHERS_REUSED = "；其余已完成片段直接复用。";
// Record files of earlier video runs that no longer read as JSON, which the run sets aside as it starts.
inline constexpr const char* DAMAGED_HEAD = "损坏：";
inline constexpr const char* DAMAGED_ASIDE = "。开始生成时会把它移到一旁保留（改名为 ";
inline constexpr const char* DAMAGED_STAMP = "<日期时间>";
inline constexpr const char* DAMAGED_RESTORE = "，可改回原名恢复），";
inline constexpr const char* DAMAGED_UNREADABLE = " 无法解析";
inline constexpr const char* DAMAGED_CLIP_RECORDS = "其中的片段生成记录按已丢失处理。";
inline constexpr const char* DAMAGED_EPISODE_RECORDS = "其中的成片记录按已丢失处理：各集用已完成的片段重新拼接，不另计费。";
// The same when the run also makes clips in some episodes: those are named apart, as paid.
inline constexpr const char* DAMAGED_EPISODE_RECORDS_PAID_HEAD = "其中的成片记录按已丢失处理：第 ";
inline constexpr const char* DAMAGED_EPISODE_RECORDS_PAID_TAIL =
    " 集要生成片段，会计费（见下文），生成后重新拼接；其余各集用已完成的片段重新拼接，不另计费。";
// A writer's board the storyboard stage cannot take up: it plans the episode anew.
inline constexpr const char* WRITER_BOARD_HEAD = "分镜：第 ";
inline constexpr const char* WRITER_BOARD_WHY = " 集的分镜无法直接用于生成（";
inline constexpr const char* WRITER_BOARD_TAIL =
    "），这次会调用文本模型按剧本重新规划这一集的整集分镜；你在第 6 步对这一集分镜的修改（改写、调整顺序、新增的段落）会被新分镜替换，不会保留。"
    "要保留修改，请先取消，到第 6 步补全后再生成。";
inline constexpr const char* WRITER_BOARD_CLIP = "第 ";
inline constexpr const char* WRITER_BOARD_NO_SHOTS = " 段没有镜头行「镜头1：N秒｜景别」";
inline constexpr const char* WRITER_BOARD_NO_CLIP_ID = " 段没有片段编号";
inline constexpr const char* WRITER_BOARD_NOT_A_CLIP = " 段不是有效的片段";
inline constexpr const char* WRITER_BOARD_NO_CLIPS = "一个片段也没有";
inline constexpr const char* WRITER_BOARD_OTHER_EPISODE = "记录的集数不是这一集";
// Clips made for the first time in episodes already joined.
inline constexpr const char* NEW_CLIPS_HEAD = "新增：";
inline constexpr const char* NEW_CLIPS_IN = " 集新增 ";
inline constexpr const char* NEW_CLIPS_TAIL = " 个片段";
inline constexpr const char* NEW_CLIPS_CHARGED = "，会生成并计费，所在集会重新拼接成片。";
// Clips an earlier run left unmade in episodes with finished clips.
inline constexpr const char* UNFINISHED_HEAD = "续做：";
inline constexpr const char* UNFINISHED_TAIL = " 个片段上次没有生成完成，会生成并计费，完成后拼接成片。";
// Finished clips whose file was replaced by hand with another whole clip.
inline constexpr const char* REPLACED_HEAD = "替换：";
inline constexpr const char* REPLACED_MORE = " 等 ";
inline constexpr const char* REPLACED_COUNT = " 个片段";
inline constexpr const char* REPLACED_TAIL =
    "的视频文件已不是当初生成的文件（换成了其他片段），会按现在的文件拼接成集，不重新生成，不计费。";
// Joined episodes whose files are not joined from their boards' clips as they are now.
inline constexpr const char* JOINED_AGAIN_HEAD = "重新拼接：第 ";
inline constexpr const char* JOINED_AGAIN_TAIL =
    " 集的成片不是用现在分镜里的片段按现在的顺序拼成的，会用现有片段重新拼接成集，不计费。";
// Clips the run refuses before paying, for a picture it cannot send.
inline constexpr const char* REFUSED_HEAD = "无法生成：";
inline constexpr const char* REFUSED_ONE = "；用到它的 ";
inline constexpr const char* REFUSED_SOME = "；用到这些图片的 ";
inline constexpr const char* REFUSED_TAIL =
    " 个片段这次不会生成，也不计费（已完成的保留原视频）。请先到第 5 步重新生成或上传该图片。";
// Clips the run refuses before paying, for want of a length to ask for.
inline constexpr const char* NO_LENGTH_EPISODE = "第 ";
inline constexpr const char* NO_LENGTH_CLIP = " 集 ";
inline constexpr const char* NO_LENGTH_ONE = "没有时长，这次不会生成，也不计费。请在第 6 步为它写上「时长：N秒」。";
inline constexpr const char* NO_LENGTH_SOME = "没有时长，这次不会生成，也不计费。请在第 6 步为它们写上「时长：N秒」。";
// Clips whose length the chosen video service cannot make, with the length it makes them at.
inline constexpr const char* LENGTH_HEAD = "时长：";
inline constexpr const char* LENGTH_RANGE = "所选视频服务只能生成 %1-%2 秒的片段，";
inline constexpr const char* LENGTH_WRITTEN = " 写的是 ";
inline constexpr const char* LENGTH_MADE = " 秒，会按 ";
inline constexpr const char* LENGTH_MADE_TAIL = " 秒生成";
inline constexpr const char* LENGTH_MORE = "；共 %1 个片段";
inline constexpr const char* LENGTH_ADVICE =
    "。要用写下的长度，请在第 6 步把时长改到这个范围之内，或把片段拆成两段。";
// After those lines when no finished clip is made again.
inline constexpr const char* OTHERS_KEPT = "保留：其余已完成的片段直接复用，不重复生成。";
inline constexpr const char* APPROVE_TITLE = "确认续跑";
inline constexpr const char* APPROVE_OK = "确认续跑";
inline constexpr const char* STARTING = "启动中";
// Clips whose last submission the video service never confirmed.
inline constexpr const char* RESUBMIT_TITLE = "重新提交未确认的片段";
inline constexpr const char* RESUBMIT_OK = "仍然重新提交";
inline constexpr const char* RESUBMIT_KEEP = "取消";
// Run controls and stop.
inline constexpr const char* RUNNING_FALLBACK_STAGE = "生成中";
inline constexpr const char* STOPPING_FACE = "正在停止";
inline constexpr const char* STOPPING_MESSAGE = "正在安全停止并保存检查点";
inline constexpr const char* NOTHING_RUNNING = "当前没有正在运行的任务，按钮已复位";
inline constexpr const char* FORCED_RELEASE_LABEL = "已停止 · 后台收尾未回报";
inline constexpr const char* FORCED_RELEASE_TOAST = "已释放操作按钮；后台若仍在收尾，重新生成会复用检查点";
// Closing the window while its own job runs.
inline constexpr const char* CLOSE_TITLE = "关闭窗口";
inline constexpr const char* CLOSE_MESSAGE =
    "当前窗口的生成任务仍在运行。关闭窗口会先停止这个任务：已完成的结果和检查点都会保留，之后可以继续生成。";
inline constexpr const char* CLOSE_OK = "停止并关闭";
// Active-job polling and completion.
inline constexpr const char* THREAD_GONE = "任务已中断（后台线程已退出），检查点已保留，可重新生成";
inline constexpr const char* JOB_OBJECT_GONE = "任务对象已失效";
inline constexpr const char* LOST_JOB_TAIL = "，已释放操作按钮；检查点保留，可重新生成";
inline constexpr const char* FAILED_PREFIX = "失败 · ";
inline constexpr const char* VIDEO_FAILED = "视频生成失败";
inline constexpr const char* STOPPED = "已停止";
inline constexpr const char* WAITING_MIDDLE = " · 处理中 ";
inline constexpr const char* WAITING_TAIL = " 秒";
inline constexpr const char* EYEBROW_HEAD = "第 ";
inline constexpr const char* EYEBROW_MIDDLE = " 步  /  ";
inline constexpr const char* GENERATING = "正在生成";
inline constexpr const char* AUTO_ADVANCING = "正在自动推进，无需操作";
inline constexpr const char* RETRY = "重试生成";
inline constexpr const char* PAUSED = "生成暂停";
inline constexpr const char* FAILED_KEPT = "已保留完成结果，可从失败阶段继续";
inline constexpr const char* RETRY_TOOLTIP = "已保存检查点，可直接重试";
inline constexpr const char* STOP_CONVERGED = "任务已停止，检查点已保留，可继续生成";
inline constexpr const char* COMPARISON_READY = "剧情对比已就绪";
// Disk polling and resume.
inline constexpr const char* STOP_TIMED_OUT = "任务已停止（安全停止超时，检查点已保留），可继续生成";
inline constexpr const char* RUN_TIMED_OUT = "任务已中断（长时间无进展，进程可能已退出），检查点已保留，可重新生成";
inline constexpr const char* STALE_NOTE_HEAD = "（已 ";
inline constexpr const char* STALE_NOTE_TAIL = " 分钟无进展，任务可能已中断，请重新生成）";
inline constexpr const char* RESUME_DECLINED = "上次任务已中断，未继续生成；检查点已保留，可重新生成";
inline constexpr const char* LABEL_FAILED = "失败";
inline constexpr const char* LABEL_CANCELLED = "已停止";
inline constexpr const char* LABEL_COMPLETED = "完成";
inline constexpr const char* LABEL_AWAITING_VIDEO = "待生成视频";
inline constexpr const char* LABEL_AWAITING_APPROVAL = "待确认";
inline constexpr const char* TASK_ENDED_HEAD = "任务已";
inline constexpr const char* TASK_ENDED_MIDDLE = "，可点击「";
inline constexpr const char* TASK_ENDED_TAIL = "」继续";
// Clip counts.
inline constexpr const char* CLIP_FAILED = "视频片段失败";
// Regeneration.
inline constexpr const char* BUSY_TITLE = "任务进行中";
inline constexpr const char* BUSY_HEAD = "请先停止当前任务再";
inline constexpr const char* REGEN_OK_DEFAULT = "确认重生";
inline constexpr const char* REGEN_BIBLE_TITLE = "重生剧情";
inline constexpr const char* REGEN_OUTLINE_TITLE = "重生大纲";
inline constexpr const char* REGEN_SCRIPTS_TITLE = "重生剧本";
inline constexpr const char* REGEN_STORYBOARD_TITLE = "重生分镜";
inline constexpr const char* REGEN_SAMPLE_TITLE = "重生样片";
inline constexpr const char* REGEN_SAMPLE_VIDEO_TITLE = "重生样片视频";
inline constexpr const char* SWITCH_MODEL_TITLE = "换模型重生视频";
inline constexpr const char* START_GENERATING = "开始生成";
inline constexpr const char* STEPS_RECREATE = "独立构思 → 完全重写 → 核对故事差异 → 整理主线";
inline constexpr const char* STEPS_BY_STRENGTH = "按当前改编幅度生成底稿和主线";
inline constexpr const char* SAVED_VIDEO_CONFIG = "已保存的视频配置：";
inline constexpr const char* MSG_REGEN_OUTLINE =
    "【重生大纲】复用主线与设定，只按最新规范重生成全剧大纲，并级联已有集数的剧本、分镜。\n"
    "保留：主线与改写底稿不动；旧大纲先归档备份。\n"
    "资产：若新大纲引入无法命中旧资产的角色/场景，会自动重建资产库与定妆图（会产生出图费用）；否则沿用原图。\n"
    "尚未生成逐集剧本时，本次完成到大纲。";
inline constexpr const char* MSG_REGEN_SCRIPTS =
    "【重生剧本】复用主线与大纲，按最新对白规范重生成已有集数的剧本和分镜。\n"
    "保留：剧情主干、人物设定、资产图片与视频不动；旧剧本先归档备份。\n"
    "范围：只重建磁盘已有集数；费用：只调用文本模型，不出图不出视频。";
inline constexpr const char* MSG_REGEN_STORYBOARD =
    "【重生分镜】复用主线、大纲、剧本台词与资产，只重生成已有集数的导演分镜。\n"
    "保留：剧情与台词一字不改，资产图片与视频不动；旧分镜先归档备份。\n"
    "范围：只重建磁盘已有集数；费用：只调用文本模型，不出图不出视频。";
// Approval and reset.
inline constexpr const char* APPROVAL_FAILED_TITLE = "无法继续生成";
inline constexpr const char* RESET_REFUSED = "项目目录校验失败";
inline constexpr const char* RESET_FAILED_TITLE = "重置失败";
inline constexpr const char* RESET_STAGE = "等待重新生成";
// Per-clip stop and refresh.
inline constexpr const char* CLIP_STOPPED = "已停止";
inline constexpr const char* CLIP_STOPPING = "停止中";
inline constexpr const char* CLIP_STOPPING_CELL = "stopping";
inline constexpr const char* NO_TASK_ID = "该片段没有任务编号，无法查询远端状态";
inline constexpr const char* QUERYING = "查询中";
inline constexpr const char* REFRESH_FAILED = "刷新失败：";
inline constexpr const char* CLIP_DOWNLOAD_SPOILED = "；已删除该文件，再点「刷新」会重新下载";
inline constexpr const char* REMOTE_DOWNLOADED = "远端视频已下载到本地";
inline constexpr const char* REMOTE_READY = "AutoDL 远端已完成，点「刷新」重新下载，不会重复提交";
inline constexpr const char* REMOTE_FAILED = "AutoDL 任务失败";
inline constexpr const char* REMOTE_STATUS = "AutoDL 远端状态：";
inline constexpr const char* REMOTE_STATUS_TOAST = " 远端状态：";
inline constexpr const char* UNKNOWN = "未知";
// The sample video confirmation while pictures of the pilot's scope are not made.
inline constexpr const char* SAMPLE_VIDEO_PICTURES_LEAD = " 集的剧本与分镜已就绪，但参考图仅完成 ";
inline constexpr const char* SAMPLE_VIDEO_PICTURES_FAILED = " 张生成失败";
inline constexpr const char* SAMPLE_VIDEO_PICTURES_MISSING = " 张未生成";
inline constexpr const char* SAMPLE_VIDEO_PICTURES_TAIL = "）；建议先到第 5 步重新生成或上传。";
inline constexpr const char* FILE_WRITE_FAILED = "无法写入文件：";
}  // namespace job_texts

// The confirmation texts that carry values. `rerender` is the line of
// rerender_line (empty when the launch makes no finished clip again); it
// takes the place of a line that says finished work is reused.
// With `pictures` of the pilot's scope not all made, the text says how many and points to step 5.
std::string sample_video_confirm_text(int pilot, const app::pilot_scope::PictureGaps& pictures = {},
                                      const std::string& rerender = "");
std::string sample_confirm_text(int step, const std::string& name, int pilot, const std::string& rerender = "");
std::string full_confirm_text(int step, const std::string& name, const std::string& hint,
                              const std::string& rerender = "");
// "重做：已完成的 N 个片段因…有变化…": how many finished clips a launch makes
// again because their inputs changed and the kinds of change (the engine's
// clip_change kinds, in order), how many because their file is gone, how
// many because their file no longer plays, and how many have a file but no
// record; `anew` names what the run makes anew before the clips (boards,
// pictures), whose finished clips may change; `sent_back`, how many the
// speech review sent back.
std::string rerender_line(std::size_t changed, const std::vector<std::string>& kinds, std::size_t gone = 0,
                          std::size_t spoiled = 0, std::size_t unrecorded = 0, const std::vector<std::string>& anew = {},
                          std::size_t sent_back = 0);
// "损坏：<fault>。开始生成时会把它移到一旁保留…": one line for each record file
// of `names` in the project `folder` that the run sets aside as it starts,
// the fault as the file reads now; empty when there is none.
// `paid`: the episodes in which the run makes clips (paid), which the line
// of a damaged episode manifest names apart from those it joins unpaid.
std::string damaged_records_text(const std::filesystem::path& folder, const std::vector<std::string>& names,
                                 const std::set<std::int64_t>& paid = {});
// The damaged records' lines and the rerender line, one line each, as the
// question shows them in the place of the line that says work is reused.
std::string with_damaged_records(const std::string& damaged, const std::string& rerender);
// A picture fault of the run's plan (its words) and how many clips it stops.
struct PlanRefusal {
    std::string fault;
    std::size_t clips = 0;
};
// The lines a question tells of the run's plan, one under the other: the
// rerender_line (`remade`, may be empty), the clips made for the first time
// in episodes already joined (episode, count; ascending), the clip files
// replaced by hand (clip ids, in board order), the picture faults that
// stop clips unpaid and the clips stopped unpaid for want of a length
// (episode, clip id; in board order) and the episodes joined again from
// their boards' clips unpaid (ascending); when there is no `remade` line but
// others, a last one says the other finished clips are reused. Empty when all are.
// `first`: lines put before all of them (the writer's boards planned anew);
// `unfinished`, the clips left unmade in episodes with finished clips (episode, count; ascending).
std::string plan_lines(const std::string& remade, const std::vector<std::pair<std::int64_t, std::size_t>>& fresh,
                       const std::vector<std::string>& replaced, const std::vector<PlanRefusal>& refused,
                       const std::vector<std::pair<std::int64_t, std::string>>& without_length,
                       const std::vector<long long>& joined_again = {}, const std::vector<std::string>& first = {},
                       const std::vector<std::pair<std::int64_t, std::size_t>>& unfinished = {});
// "分镜：第 1 集的分镜无法直接用于生成（第 9 段没有镜头行…）…": the line of a
// writer's board that the run's storyboard stage plans anew, with why.
std::string writer_board_line(const app::pipeline::VideoPlan::WriterBoard& board);
// What a question tells of the run's `plan` (app::pipeline::video_plan of
// the project `folder` with `config`, in `mode`), one line under another, as
// the window shows it in the place of the line that says work is reused;
// `named`, the clips the launch hands the run to make (the plan's `again`),
// and `new_in`, the episodes in which it makes clips for the first time
// (counted as remaining).
struct PlanQuestion {
    std::string lines;
    std::set<std::pair<std::int64_t, std::string>> named;
    std::set<std::int64_t> new_in;
};
PlanQuestion plan_question(const std::filesystem::path& folder, const app::models::ProjectConfig& config,
                           const app::pipeline::VideoPlan& plan, const std::string& mode);
// A clip the run sends at a length other than its board's, for the video
// service makes no other: its episode, id, the length written and the one it is made at.
struct LengthMadeOtherwise {
    std::int64_t episode = 0;
    std::string clip_id;
    app::Json written;
    std::int64_t made = 0;
};
// The clips of `boards` (the board index's records) in the run's scope
// (episodes up to `last_episode`, all when none) that the run sends and the
// service of `mode` makes at another length: not those `jobs` (the clip
// records) hold as finished, unless `again` (episode, clip id) makes them
// again. In board order.
std::vector<LengthMadeOtherwise> lengths_made_otherwise(const app::Json& boards, const app::Json& jobs,
                                                        const std::vector<std::pair<std::int64_t, std::string>>& again,
                                                        std::optional<std::int64_t> last_episode,
                                                        const std::string& mode);
// The question's line naming those clips, the first five, with the lengths
// they are made at; empty for none.
std::string length_line(const std::vector<LengthMadeOtherwise>& clips, const std::string& mode);
// The question before the approval's run when it makes finished clips again.
std::string approve_confirm_text(int pilot, const std::string& rerender);
std::string regen_bible_text(const app::Json& adaptation_strength);
std::string regen_sample_rebuild_text(int planned, const std::string& scope_note);
std::string regen_sample_text(int pilot, const std::string& video_label, const std::string& rerender = "");
std::string generate_sample_text(int step, const std::string& name, int pilot, const std::string& rerender = "");
// The question before clips whose submission `platform` never confirmed are
// sent again: the first five clip ids, then "等".
std::string resubmit_unconfirmed_text(const std::vector<std::string>& clips, const std::string& platform);

// "<stage or 生成中> · <percent>%".
std::string running_label(const std::string& stage, int shown);

bool is_live_state(const std::string& state);
bool is_terminal_state(const std::string& state);

// Seconds between "updated_at" and `now` (epoch seconds); a time without an
// offset is local time. Unreadable or missing: nothing.
std::optional<double> updated_age(const app::Json& record, double now);
// A "stopping" record more than 120 s old.
bool is_stale_stopping(const app::Json& record, double now);
// The note a live status gets after 300 s without an update; empty otherwise.
std::string stale_note(const app::Json& record, double now);

// Project entries a reset from `step` deletes, in order; none outside 1-7.
std::vector<std::string> reset_entries(int step);
// The four-key record a reset from `step` writes.
app::Json reset_status(int step);
// Deletes `folder/entry`: a folder with its contents (a symbolic link as a
// link, never what it points at), a file, or nothing when it is missing.
void remove_entry(const std::filesystem::path& folder, const std::string& entry);

// First dictionary of `jobs` whose "episode" and "clip_id" read as these texts.
app::Json* find_clip(app::Json& jobs, const std::string& episode, const std::string& clip_id);
// (real clips, failed clips) of a task list.
std::pair<int, int> count_clips(const app::Json& tasks);
// The run status line for the first failed clip of the list.
std::string first_clip_failure(const app::Json& tasks);
// The same for the first failed clip, else for the first failed join of
// `joins` (failed records of the episode manifest): "失败 · 第 02 集合成失败：…".
std::string first_failure(const app::Json& tasks, const app::Json& joins);

// Whether a path is an .mp4 inside the project's 06_video_clips.
bool is_clip_video(const std::filesystem::path& folder, const std::filesystem::path& candidate);
// Where a finished remote clip is downloaded: an existing video named by the
// record, else the video of the clip's task state file in 06_video_clips,
// else the record's own path. Only an .mp4 inside 06_video_clips qualifies.
std::optional<std::filesystem::path> clip_download_target(const std::filesystem::path& folder, const app::Json& record,
                                                          const std::string& episode, const std::string& clip_id);

// The status file as an object, or an empty object when missing, unreadable
// or not an object.
app::Json read_status_object(const std::filesystem::path& folder);
// Read-change-write of a project JSON file under its lock: `change` gets the
// parsed value (null when missing or invalid) and returns what to write, or
// nothing to leave the file. Returns whether it wrote; OS errors propagate.
bool rewrite_json(const std::filesystem::path& path, const std::function<std::optional<app::Json>(app::Json)>& change);

// Texts of errors before they are shown: keys and Authorization values removed.
std::string shown_error(const std::string& text);
// The same for a caught exception, a system failure in Chinese words.
std::string shown_error(const std::exception& e);

// How the window starts a job, and whether a job's thread lives; tests
// replace them (nullptr restores the engine's own).
using JobStarter = std::function<app::models::JobStatus(app::models::ProjectConfig, std::optional<std::filesystem::path>,
                                                        const std::string& mode)>;
using ThreadProbe = std::function<std::optional<bool>(const std::string& job_id)>;
void set_job_starter(JobStarter starter);
void set_thread_probe(ThreadProbe probe);
app::models::JobStatus start_job(app::models::ProjectConfig config, std::optional<std::filesystem::path> resume,
                                 const std::string& mode);
std::optional<bool> job_thread_alive(const std::string& job_id);

}  // namespace desktop
