#pragma once
// Which novel files a project was made from, and how the import page names them.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/base/json.h"

namespace desktop {

std::vector<std::string> source_file_names(const std::filesystem::path& folder, const app::Json& cfg);
// (title, subtitle) of the source card.
std::pair<std::string, std::string> source_display(const app::Json& names, const app::Json& fallback_name);

// Natural order of file names: digit runs (any script) compare by value, text pieces lower-cased.
bool natural_less(const std::string& a, const std::string& b);

}  // namespace desktop
