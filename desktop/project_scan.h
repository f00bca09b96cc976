#pragma once
// The list of every project folder with its step, status, text cost and last
// update, as the project manager shows it. Reads a few small files per project
// and never writes.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace desktop {

struct ProjectRow {
    std::string folder;
    std::string title;
    int step = 1;
    std::string status;
    double cost = 0.0;
    long long calls = 0;
    std::string updated;
    long long progress = 0;
};

const std::map<std::string, std::string>& PROJECT_STATUS_LABELS();
std::vector<ProjectRow> scan_projects();

// Title of the notice shown when a chosen project can no longer be opened.
inline constexpr const char* PROJECT_GONE_TITLE = "工程无法打开";
// Why `folder` cannot be opened as a project (the folder is gone, or holds no
// config.json), naming it; nothing when it still can. Opening such a folder
// would load some other project in its place.
std::optional<std::string> unopenable_project(const std::string& folder);

}  // namespace desktop
