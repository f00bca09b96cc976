/*
 * Builds the column's texts that depend on a number, a mode or a path, from the fixed pieces in
 * the header and the step and mode tables of the constants. The functions hold no state and return
 * a new string each time. A mode is compared with "sample" only, so an unknown mode gets the
 * full-mode text.
 */
#include "desktop/column_texts.h"

#include <algorithm>

#include "app/base/value.h"
#include "app/project/models.h"
#include "desktop/constants.h"

namespace desktop::column_texts {

namespace {
std::string n(std::int64_t v) { return std::to_string(v); }
}  // namespace

std::string generation_button_text(const std::string& mode) { return mode == "sample" ? SAMPLE_FACE : FULL_FACE; }

std::string approval_button_text(const std::string& mode) {
    return mode == "sample" ? PILOT_APPROVE_FACE : generation_button_text(mode);
}

std::string pilot_approve_tooltip(std::int64_t pilot) { return "确认前" + n(pilot) + "集，继续生成剩余全部剧集"; }

std::string pilot_pause_tooltip(std::int64_t pilot, const std::string& hint) {
    return "确认前" + n(pilot) + "集试产并立即生成剩余全部（" + hint + "）；按下即开始，不再弹窗确认（已完成的片段要重做时会先询问）";
}

std::string sample_tooltip(std::int64_t step, std::int64_t pilot) {
    return "从第" + n(step) + "步生成前" + n(pilot) + "集；第4-7步均只生成样片范围";
}

std::string generate_all_tooltip(std::int64_t step, const std::string& hint, std::int64_t pilot) {
    return "从第" + n(step) + "步一次性生成剩余全部（" + hint + "），跳过前" + n(pilot) + "集试产确认；点击后弹窗确认";
}

// The sample text is built here because the pilot count varies; the table's own sample entry has a
// fixed 2. The full text has no number and comes from the table, whose "full" key must exist or
// at() throws.
std::string mode_tooltip(const std::string& mode, std::int64_t pilot) {
    if (mode == "sample") return "样片模式：第4-7步只生成前" + n(pilot) + "集，确认后再补剩余集数（默认）";
    return MODE_TOOLTIPS().at("full");
}

// A total of 0 means the count is not decided yet. More finished than planned shows 0 remaining:
// total 10, finished 12 gives 0, not -2.
std::string remaining_episode_hint(std::int64_t total, std::int64_t finished) {
    if (total == 0) return UNDECIDED_EPISODES;
    return "共 " + n(total) + " 集，已完成 " + n(finished) + " 集，剩余约 " + n(std::max<std::int64_t>(0, total - finished)) +
           " 集";
}

std::string action_context_text(std::int64_t step) {
    // find leaves the name blank for a step outside the table, where at() would throw.
    const auto it = STEP_NAMES().find(static_cast<int>(step));
    return "运行步骤 · 第" + n(step) + "步 · " + (it == STEP_NAMES().end() ? std::string() : it->second);
}

std::string remote_status_text(std::size_t count) { return "远端生成中 · " + std::to_string(count) + " 个片段"; }

// A plan of 0 shows the allowed episode length instead; outline_episodes only picks the opening
// words when there is a plan.
std::string outline_tip(std::int64_t plan, std::int64_t outline_episodes) {
    using namespace app::models;
    if (plan != 0)
        return std::string(outline_episodes != 0 ? "现有大纲" : "当前大纲计划") + " " + n(plan) + " 集 · 修改目标后需重生大纲";
    return "每集时长锁定 " + n(EPISODE_SECONDS_FLOOR) + "–" + n(EPISODE_SECONDS_CEIL) + " 秒；集数可按原文体量调整";
}

// Names each episode on disk beyond the planned range: disk 5, planned 3 lists 第4集、第5集. The result
// is empty when nothing is left out, and otherwise starts with a line break so it can follow other
// text.
std::string scope_note(std::int64_t disk, std::int64_t planned) {
    if (disk <= planned) return "";
    std::string missed;
    for (std::int64_t i = planned + 1; i <= disk; ++i) missed += (missed.empty() ? "" : "、") + ("第" + n(i) + "集");
    return "\n注意：磁盘已有 " + n(disk) + " 集，但本次只会处理前 " + n(planned) + " 集，" + missed +
           "不会被重生。需要全部重生请先把集数设为 " + n(disk) + " 或更高。";
}

std::string cost_text(double total, std::size_t count) {
    return "¥" + app::value::fixed(total, 3) + " · " + std::to_string(count) + " 次调用";
}

std::string setting_write_failed_message(const std::string& path, const std::string& cause) {
    return "「" + path + "」写入失败（" + cause +
           "），这次的设置没有保存进这个文件。\n"
           "本窗口仍按新设置工作；排除原因后再改一次设置即可保存。";
}

// Here the file is left untouched because its content could not be used; the message above is for
// a write that was tried and failed.
std::string unsaved_setting_message(const std::string& path) {
    return "「" + path +
           "」无法读取或不是 JSON 对象，这次的设置没有写进这个文件，文件保持原样。\n"
           "本窗口仍按新设置工作；修好或删除这个文件后再改一次设置即可保存。";
}

}  // namespace desktop::column_texts
