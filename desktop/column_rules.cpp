/*
 * Reads a project folder's JSON files and turns them into the figures of the right-hand column.
 * Nothing is kept here between calls, so each call looks at the folder again and no order of calls
 * is needed. The list from cost_entries is what cost_text_of adds up; the three counting functions
 * each take the folder path, and shown_percent works on values alone. An empty folder name is
 * answered first, since joining it to a file name would give a path relative to the working
 * directory.
 */
#include "desktop/column_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>

#include "app/base/value.h"
#include "desktop/column_texts.h"
#include "desktop/setting_rules.h"
#include "desktop/window_state.h"

namespace desktop {

namespace stdfs = std::filesystem;
using app::Json;

Json cost_entries(const std::string& folder) {
    if (folder.empty()) return Json::array();
    const stdfs::path path = stdfs::path(folder) / "cost_ledger.json";
    std::error_code ec;
    // With an error code, a failed check counts as no file instead of throwing.
    if (!stdfs::is_regular_file(path, ec)) return Json::array();
    const Json data = read_json_or(path, Json());
    if (data.is_array()) return data;
    if (data.is_object())
        for (const char* key : {"entries", "calls", "records"}) {
            const auto it = data.find(key);
            // A key that holds something other than a list is passed over: {"entries": {},
            // "calls": [a]} gives [a].
            if (it != data.end() && it->is_array()) return *it;
        }
    return Json::array();
}

// One unreadable cost replaces the whole sum, so a partial total is not shown. Entries without a
// cost add nothing but still count as calls: [{"cost_cny": 0.5}, {}] gives a total of 0.5 over 2
// calls.
std::string cost_text_of(const Json& entries) {
    if (!entries.is_array() || entries.empty()) return column_texts::COST_NOT_STARTED;
    double total = 0;
    for (const Json& entry : entries) {
        if (!entry.is_object()) continue;
        const auto it = entry.find("cost_cny");
        if (it == entry.end() || app::value::is_empty(*it)) continue;
        if (it->is_array() || it->is_object()) return column_texts::COST_UNREADABLE;
        const auto cost = app::value::to_float(*it);
        if (!cost) return column_texts::COST_UNREADABLE;
        total += *cost;
    }
    return column_texts::cost_text(total, entries.size());
}

std::int64_t finished_episode_count(const std::string& folder, const std::set<std::int64_t>& old_versions) {
    if (folder.empty()) return 0;
    Json data = read_json_or(stdfs::path(folder) / "07_final_episodes.json", Json());
    if (data.is_object() && data.contains("episodes")) data = data["episodes"];
    if (!data.is_array()) return 0;
    return std::count_if(data.begin(), data.end(), [&](const Json& item) {
        if (!item.is_object()) return false;
        const auto it = item.find("status");
        if (it == item.end() || !it->is_string() || it->get<std::string>() != "completed") return false;
        const auto episode = item.find("episode");
        const auto n = episode == item.end() ? std::nullopt : app::value::to_int(*episode);
        // A completed record without a usable episode number cannot be matched against
        // old_versions, so it counts as finished.
        return !n || !old_versions.count(*n);
    });
}

std::int64_t disk_episode_count(const std::string& folder) {
    if (folder.empty()) return 0;
    std::int64_t best = 0;
    for (const char* sub : {"03_scripts", "05_storyboards"}) {
        std::error_code ec;
        stdfs::directory_iterator it(stdfs::path(folder) / sub, ec), end;
        std::int64_t count = 0;
        for (; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // 13 is the length of "episode_" plus ".json", so a bare "episode_.json" is counted
            // too. A missing folder sets ec and its count stays 0.
            if (name.size() >= 13 && name.rfind("episode_", 0) == 0 && name.compare(name.size() - 5, 5, ".json") == 0)
                ++count;
        }
        best = std::max(best, count);
    }
    return best;
}

std::int64_t pilot_episode_count(const std::string& folder) {
    if (folder.empty()) return pilot_episode_count_of(Json());
    return pilot_episode_count_of(read_json_or(stdfs::path(folder) / "config.json", Json()));
}

int shown_percent(const Json& percent, const Json& status_state) {
    std::int64_t whole = 0;
    if (app::value::truthy(percent)) {
        if (const auto f = app::value::to_float(percent); f && std::isfinite(*f)) whole = app::value::saturating_int(*f);
    }
    const std::string state = app::value::text_or_empty(status_state);
    // 100 becomes 99 while running and stays 100 in a state outside these three. The clamp below
    // only keeps the narrowing to int in range; it does not limit the result to 0–100.
    if (state == "queued" || state == "running" || state == "stopping") whole = std::min<std::int64_t>(whole, 99);
    return static_cast<int>(std::clamp<std::int64_t>(whole, INT32_MIN, INT32_MAX));
}

}  // namespace desktop
