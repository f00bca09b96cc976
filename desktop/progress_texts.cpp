/*
 * Turns loosely typed clip job records into short Chinese display texts, with fallback texts where
 * fields are missing. The progress sentence first settles on one episode, trying the active clip,
 * then the first running or waiting clip, then the first pending one, then the lowest episode
 * number. It then counts completed clips in that episode and over all records.
 */
#include "desktop/progress_texts.h"

#include <algorithm>
#include <map>
#include <vector>

#include "app/base/text.h"
#include "app/base/value.h"

namespace desktop {

namespace {

std::string field_text(const app::Json& record, const char* key) {
    if (!record.is_object() || !record.contains(key)) return "";
    return app::value::text_or_empty(record[key]);
}

}  // namespace

std::optional<std::int64_t> episode_of(const app::Json& item) {
    if (!item.is_object() || !item.contains("episode")) return std::nullopt;
    const app::Json& v = item["episode"];
    // A boolean counts as no episode number, whatever to_int would make of it.
    if (v.is_boolean()) return std::nullopt;
    return app::value::to_int(v);
}

std::string clip_status_text(const app::Json& job) {
    std::string status = field_text(job, "status");
    if (status.empty()) status = "pending";
    const std::string remote = app::text::upper(field_text(job, "remote_status"));
    // The order of the tests is the ranking: a local "completed" beats any remote state, and a
    // remote state beats a local "waiting". A job with status "running" and remote_status
    // "success" therefore shows 远端完成.
    if (status == "completed") return "completed";
    if (remote == "SUCCESS" || status == "ready") return "远端完成";
    if (remote == "RUNNING") return "远端生成中";
    if (remote == "QUEUED") return "远端排队中";
    if (remote == "PENDING") return "远端等待中";
    if (remote == "SUBMITTED") return "已提交";
    if (status == "waiting") return "等待中";
    return status;
}

std::string video_progress_text(const app::Json& tasks, const std::string& active_clip_id) {
    std::vector<const app::Json*> items;
    if (tasks.is_array())
        for (const auto& t : tasks)
            if (t.is_object()) items.push_back(&t);
    if (items.empty()) return "当前片段生成中";
    // Sorted keys make begin() the lowest episode. Clips without an episode number join no group
    // but still count in the overall totals.
    std::map<std::int64_t, std::vector<const app::Json*>> by_episode;
    for (const auto* item : items)
        if (auto ep = episode_of(*item)) by_episode[*ep].push_back(item);
    auto status_of = [](const app::Json* item) { return item->contains("status") && (*item)["status"].is_string() ? (*item)["status"].get<std::string>() : std::string(); };

    std::optional<std::int64_t> current;
    bool decided = false;
    if (!active_clip_id.empty()) {
        for (const auto* item : items) {
            if (field_text(*item, "clip_id") == active_clip_id) {
                // This may stay empty when the active clip has no episode number; the searches by
                // status then go on.
                current = episode_of(*item);
                decided = true;
                break;
            }
        }
    }
    (void)decided;
    if (!current) {
        for (const auto* item : items) {
            const std::string s = status_of(item);
            if (s == "running" || s == "waiting") {
                current = episode_of(*item);
                break;
            }
        }
        if (!current) {
            for (const auto* item : items) {
                if (status_of(item) == "pending") {
                    current = episode_of(*item);
                    break;
                }
            }
        }
    }
    if (!current && !by_episode.empty()) current = by_episode.begin()->first;
    const auto global_done = std::count_if(items.begin(), items.end(), [&](const app::Json* i) { return status_of(i) == "completed"; });
    const std::size_t global_total = items.size();
    if (current && by_episode.count(*current)) {
        const auto& ep_items = by_episode[*current];
        const auto ep_done = std::count_if(ep_items.begin(), ep_items.end(), [&](const app::Json* i) { return status_of(i) == "completed"; });
        // With 3 of 5 clips done in episode 2 and 7 of 12 overall, this reads 第2集 · 3/5 段已完成（全部
        // 7/12 段）.
        return "第" + std::to_string(*current) + "集 · " + std::to_string(ep_done) + "/" + std::to_string(ep_items.size()) +
               " 段已完成（全部 " + std::to_string(global_done) + "/" + std::to_string(global_total) + " 段）";
    }
    // Reached only when no record has an episode number, since any such record would have set
    // current.
    return "当前片段生成中 · " + std::to_string(global_done) + "/" + std::to_string(global_total) + " 段已完成";
}

}  // namespace desktop
