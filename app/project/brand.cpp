/*
 * Builds icon paths under the runtime root and fills the window-title pattern. The paths are put
 * together anew on each call, and nothing checks that the files exist.
 */
#include "app/project/brand.h"

#include "app/base/text.h"
#include "app/project/runtime_paths.h"

namespace app::brand {

const std::filesystem::path& ROOT() { return runtime_paths::ROOT(); }
std::filesystem::path BRAND_DIR() { return ROOT() / "brand"; }
std::filesystem::path ICON_PNG() { return BRAND_DIR() / "vantorel.png"; }
std::filesystem::path ICON_ICO() { return BRAND_DIR() / "vantorel.ico"; }

std::string window_title(const std::string& project_title, const std::string& folder_name) {
    std::string project = text::strip(project_title);
    if (project.empty()) project = "未创建项目";
    // The suffix carries its own separator, so a window without a folder shows no dangling dot.
    const std::string suffix = folder_name.empty() ? std::string() : "  ·  " + folder_name;
    // One pass over the pattern, so braces inside a title stay as they are.
    const std::string pattern = WINDOW_TITLE;
    std::string out;
    for (std::size_t i = 0; i < pattern.size();) {
        // Near the end of the pattern compare sees fewer characters and simply doesn't match, so
        // no bounds check is needed.
        if (pattern.compare(i, 5, "{app}") == 0) { out += APP_NAME; i += 5; }
        else if (pattern.compare(i, 9, "{project}") == 0) { out += project; i += 9; }
        else if (pattern.compare(i, 8, "{suffix}") == 0) { out += suffix; i += 8; }
        else out.push_back(pattern[i++]);
    }
    return out;
}

}  // namespace app::brand
