#pragma once
// The list of every project folder with its step, status, text cost and last
// update, as the project manager shows it. Reads a few small files per project
// and never writes.
#include <map>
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

}  // namespace desktop
