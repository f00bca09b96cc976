/*
 * Project settings are changed by reading, assigning and rewriting the file here, while user
 * settings are passed on to user_config.
 */
#include "desktop/settings_write.h"

#include <filesystem>
#include <mutex>

#include "app/project/storage.h"
#include "desktop/constants.h"

namespace desktop {

namespace stdfs = std::filesystem;

SetOutcome write_project_settings(const std::string& folder, const app::Json& values) {
    if (folder.empty()) return SetOutcome::missing;
    const stdfs::path path = stdfs::path(folder) / "config.json";
    std::error_code ec;
    if (!stdfs::is_directory(folder, ec) || !stdfs::exists(path, ec)) return SetOutcome::missing;
    // Held from the read to the write, so another holder of this file's lock cannot save in
    // between and have its change overwritten.
    std::lock_guard guard(app::storage::file_lock(path));
    app::Json data;
    try {
        data = app::storage::read_json(path, app::Json());
    } catch (const std::exception&) {
        return SetOutcome::not_object;
    }
    if (!data.is_object()) return SetOutcome::not_object;
    if (!app::user_config::assign_values(data, values)) return SetOutcome::unchanged;
    // Outside the try block, so a failed write reaches the caller as an exception.
    app::storage::write_json(path, data);
    return SetOutcome::written;
}

SetOutcome write_user_settings(const app::Json& values, bool create) {
    return app::user_config::set_values(values, create, CONFIG());
}

}  // namespace desktop
