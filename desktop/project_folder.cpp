#include "desktop/project_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/base/errors.h"
#include "app/base/fs.h"
#include "app/base/system_errors.h"

namespace desktop {

bool project_folder_gone(const std::string& folder) {
    if (folder.empty()) return false;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
    // Another folder made at the path since the window took it is not the project.
    return app::fs::gone_holder_of(folder).has_value();
}

std::optional<std::string> project_write_refusal(const std::string& folder) {
    if (folder.empty()) return std::nullopt;
    if (project_folder_gone(folder)) return app::FolderGone(folder).what();
    // The lock file of a run and every result are made in this folder first.
    if (::access(folder.c_str(), W_OK) != 0)
        return std::string(folder_texts::READ_ONLY) + app::system_error_text(errno) + "：" + folder;
    return std::nullopt;
}

std::string project_gone_notice(const std::string& folder) {
    return folder_texts::GONE_HEAD + folder + folder_texts::GONE_TAIL;
}

}  // namespace desktop
