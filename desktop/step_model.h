#pragma once
// The desktop's one model of the seven production steps: stage text to step,
// the step a job reports, the step the sidebar highlights while polling, and
// whether a step is done or may be opened. Pure functions of their inputs, the
// window state and the project folder.
#include <filesystem>

#include "app/base/json.h"

namespace desktop {

int _stage_step(const app::Json& stage);
// A step number, or `fallback` unchanged.
app::Json _reported_step(const app::Json& step, const app::Json& stage, const app::Json& fallback);
int _poll_step_for(const app::Json& state_step, const app::Json& job_state, const app::Json& stage,
                   const app::Json& progress, bool adapted_exists, bool resuming);
// `active_step` is accepted and plays no part: done follows the running step only.
bool step_complete(const app::Json& state, int index, const app::Json& active_step = {}, const app::Json& runtime_step = {});
bool step_available(const app::Json& state, int step);

bool is_active_job_state(const app::Json& state);
// Whether any path under the folder matches the pattern ("dir/name*glob").
bool glob_any(const std::filesystem::path& folder, const std::string& pattern);

}  // namespace desktop
