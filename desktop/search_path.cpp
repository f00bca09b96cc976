#include "desktop/search_path.h"

#include <cstdlib>
#include <filesystem>

namespace desktop {

std::string packaged_search_path(const std::string& folder, const std::string& old_path) {
    // An empty old value would leave a trailing ":", which means the current folder.
    return old_path.empty() ? folder : folder + ":" + old_path;
}

void prepend_executable_folder_to_path() {
    std::error_code ec;
    const auto exe = std::filesystem::canonical("/proc/self/exe", ec);
    if (ec) return;
    const char* old = std::getenv("PATH");
    const std::string value = packaged_search_path(exe.parent_path().string(), old ? old : "");
    ::setenv("PATH", value.c_str(), 1);
}

}  // namespace desktop
