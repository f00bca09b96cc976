/*
 * Builds the project manager's rows by walking the direct subfolders of the projects directory and
 * reading small JSON files in each. A regular config.json is what makes a folder a project, both
 * for the scan and for unopenable_project. Title, status, step, cost and time are worked out
 * separately, so a missing file leaves its own column at a default and the row still appears.
 */
#include "desktop/project_scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "app/base/value.h"
#include "app/project/runtime_paths.h"
#include "desktop/window_state.h"

namespace desktop {

namespace stdfs = std::filesystem;
using app::Json;

const std::map<std::string, std::string>& PROJECT_STATUS_LABELS() {
    static const std::map<std::string, std::string> labels = {
        {"idle", "未开始"},      {"ready", "就绪"},         {"queued", "排队"},
        {"running", "生成中"},   {"stopping", "停止中"},    {"cancelled", "已停止"},
        {"failed", "失败"},      {"awaiting_approval", "待确认"}, {"awaiting_video", "待生成视频"},
        {"completed", "完成"},
    };
    return labels;
}

namespace {

Json object_or_empty(const Json& v) { return v.is_object() ? v : Json::object(); }

// Does not follow links, so a link whose target is gone still counts as present.
bool present(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::exists(stdfs::symlink_status(p, ec)) && !ec;
}

// A folder's modification time moves when entries directly inside it are added, removed or
// renamed, not when a file is rewritten in place. A failed lookup gives an empty text.
std::string folder_time(const stdfs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return "";
    std::tm local{};
    const time_t t = st.st_mtime;
    if (!localtime_r(&t, &local)) return "";
    char buf[32];
    std::strftime(buf, sizeof buf, "%m-%d %H:%M", &local);
    return buf;
}

// Takes a plain array of entries, or an object holding them under "calls" or, when that is absent
// or empty, under "entries". Three entries costing 0.5, 1.25 and nothing give 3 calls and 1.75; if
// one amount cannot be read, the result is 3 calls and 0.
void ledger_totals(const Json& ledger, double& cost, long long& calls) {
    cost = 0.0;
    calls = 0;
    Json entries = ledger;
    if (ledger.is_object()) {
        if (ledger.contains("calls") && app::value::truthy(ledger["calls"])) entries = ledger["calls"];
        else if (ledger.contains("entries") && app::value::truthy(ledger["entries"])) entries = ledger["entries"];
        else entries = Json::array();
    }
    if (!entries.is_array()) return;
    // Counted before the amounts are looked at, so entries without a cost still count as calls.
    calls = static_cast<long long>(entries.size());
    double sum = 0.0;
    for (const auto& e : entries) {
        if (!e.is_object() || !e.contains("cost_cny")) continue;
        const Json& v = e["cost_cny"];
        if (app::value::is_empty(v)) continue;
        // Only strings and numbers are converted; a non-empty value of another type counts as
        // unreadable.
        const auto n = v.is_string() || v.is_number() ? app::value::to_float(v) : std::nullopt;
        if (!n) {
            sum = 0.0;  // one unreadable amount voids the sum, the count stays
            cost = 0.0;
            return;
        }
        sum += *n;
    }
    cost = sum;
}

}  // namespace

// Checks only that the file is there. Its contents are not parsed, so a damaged config.json is not
// reported here.
std::optional<std::string> unopenable_project(const std::string& folder) {
    std::error_code ec;
    if (folder.empty() || !stdfs::is_directory(folder, ec))
        return "找不到工程目录：\n" + folder + "\n它可能已被删除或移走。";
    if (!stdfs::is_regular_file(stdfs::path(folder) / "config.json", ec))
        return "工程目录中没有 config.json，不能作为工程打开：\n" + folder;
    return std::nullopt;
}

std::vector<ProjectRow> scan_projects() {
    std::vector<ProjectRow> rows;
    const stdfs::path root = app::runtime_paths::PROJECTS_DIR();
    std::error_code ec;
    if (!stdfs::is_directory(root, ec)) return rows;
    stdfs::directory_iterator it(root, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const stdfs::path folder = it->path();
        const std::string name = folder.filename().string();
        // Kept apart from ec, which steers the loop: a failed test on one folder must not end the
        // whole scan.
        std::error_code e2;
        if (name.empty() || name[0] == '_' || !it->is_directory(e2)) continue;
        if (!stdfs::is_regular_file(folder / "config.json", e2)) continue;
        // Valid JSON of another type becomes an empty object here, so the field lookups on config
        // and status below need no type checks.
        const Json config = object_or_empty(read_json_or(folder / "config.json", Json::object()));
        const Json status = object_or_empty(read_json_or(folder / "status.json", Json::object()));
        const Json adapted = read_json_or(folder / "00_adapted_novel.json", Json::object());
        const Json ledger = read_json_or(folder / "cost_ledger.json", Json::array());

        ProjectRow row;
        row.folder = folder.string();
        // The adapted novel's title wins over the configured one; the folder name serves only when
        // config has no title field.
        if (adapted.is_object() && adapted.contains("title") && app::value::truthy(adapted["title"])) {
            row.title = app::value::text_form(adapted["title"]);
        } else if (config.contains("title")) {
            row.title = config["title"].is_string() ? config["title"].get<std::string>() : app::value::text_form(config["title"]);
        } else {
            row.title = name;
        }
        const Json state = status.contains("state") ? status["state"] : Json();
        const std::string state_text = app::value::is_empty(state) ? "idle" : app::value::text_form(state);
        const auto label = PROJECT_STATUS_LABELS().find(state_text);
        // A state without a label is shown by its raw name.
        row.status = label == PROJECT_STATUS_LABELS().end() ? state_text : label->second;
        static const std::pair<const char*, int> checkpoints[] = {
            {"00_adapted_novel.json", 2}, {"01_story_bible.json", 2},   {"02_series_outline.json", 3},
            {"03_scripts_index.json", 4}, {"04_assets.json", 5},        {"05_storyboards_index.json", 6},
            {"06_video_jobs.json", 7},
        };
        // The last existing file in table order decides, and gaps do not matter: with
        // 01_story_bible.json and 04_assets.json but no outline, the step is 5. With none of them
        // it stays 1.
        for (const auto& [file, step] : checkpoints)
            if (present(folder / file)) row.step = step;
        ledger_totals(ledger, row.cost, row.calls);
        row.updated = folder_time(folder);
        const Json progress = status.contains("progress") ? status["progress"] : Json();
        if (progress.is_number() || progress.is_string()) row.progress = app::value::to_int(progress).value_or(0);
        rows.push_back(std::move(row));
    }
    std::stable_sort(rows.begin(), rows.end(), [](const ProjectRow& a, const ProjectRow& b) { return a.updated > b.updated; });
    return rows;
}

}  // namespace desktop
