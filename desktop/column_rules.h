#pragma once
// What the right-hand column reads from a project folder, without widgets:
// the cost ledger and its read-out, finished and on-disk episode counts, the
// pilot count, and the percent shown while a job runs.
#include <cstdint>
#include <set>
#include <string>

#include "app/base/json.h"

namespace desktop {

// Entries of the folder's cost_ledger.json: a list, or the first list under
// "entries", "calls", "records"; empty for anything else or any file problem.
app::Json cost_entries(const std::string& folder);
// The "文本成本" read-out of ledger entries (never "暂无": that is a window without a folder).
std::string cost_text_of(const app::Json& entries);
// Completed records of the folder's 07_final_episodes.json (also inside an
// older {"episodes": [...]} wrapper); 0 on any file problem. An episode of
// `old_versions` (its clips made again since its join) is not finished.
std::int64_t finished_episode_count(const std::string& folder, const std::set<std::int64_t>& old_versions = {});
// The larger count of per-episode script and storyboard files.
std::int64_t disk_episode_count(const std::string& folder);
// The pilot count of the folder's config.json (2 when it says nothing usable).
std::int64_t pilot_episode_count(const std::string& folder);
// Whole-number percent; at most 99 while `status_state` is a live job state.
int shown_percent(const app::Json& percent, const app::Json& status_state);

}  // namespace desktop
