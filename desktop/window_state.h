#pragma once
// The window state: one record per project window saying which project it
// shows, how far it got, what its job last reported and which production
// settings apply. Built whole from the user configuration (blank workspace) or
// from a project folder's files.
#include <filesystem>
#include <optional>
#include <string>

#include "app/base/json.h"

namespace desktop {

class ClipListRead;

// Parsed JSON of a file, or `default_value` when it cannot be read or parsed.
app::Json read_json_or(const std::filesystem::path& path, const app::Json& default_value);

app::Json _empty_state();
// `previous` is the window's current state (inherited video settings and style).
// With `clip_list`, the clip list is read through it, so that its next reading
// of the list in the returned state parses only the records changed since.
app::Json _load_project_state(const std::string& preferred, const app::Json& previous = app::Json::object(),
                              ClipListRead* clip_list = nullptr);
// What _load_project_state takes from `previous`: a small copy for a worker.
app::Json carried_settings(const app::Json& previous);
// Project folders of the projects folder, newest folder first.
std::vector<std::filesystem::path> project_candidates();
// The folder a launch resumes in, or nothing.
std::optional<std::string> _resume_dir_for(const std::string& folder, bool force_resume = false);

}  // namespace desktop
