#pragma once
// The one way production settings reach their two files: the project's
// config.json (through storage, never created) and the user configuration
// (through user_config). A value is written only when it differs, and a file
// that is not a JSON object is never replaced.
#include <string>

#include "app/base/json.h"
#include "app/project/user_config.h"

namespace desktop {

using app::user_config::SetOutcome;

// config.json of `folder`: a target only when the folder holds that file. Throws
// on a failed write.
SetOutcome write_project_settings(const std::string& folder, const app::Json& values);
// desktop_config.json; a missing file is created when `create` is set. Throws
// on a failed write.
SetOutcome write_user_settings(const app::Json& values, bool create);

}  // namespace desktop
