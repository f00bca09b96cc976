#pragma once
// Turns a job's stage text and overall progress into the production step and
// the progress within that step, for the status file and the desktop alike.
#include <string>
#include <utility>
#include <vector>

#include "app/base/json.h"

namespace app::pipeline {

struct StageSpan {
    std::vector<std::string> keywords;
    double start;
    double end;
    int step;
};

const std::vector<StageSpan>& _STAGE_GLOBAL_SPANS();
const std::vector<std::string>& _STAGE_STEP_DONE();

// (progress within the step 0.0-100.0 to one decimal, step 1-7). `stage` may be
// null; `global_progress` null or a number (a non-numeric text raises ValueError).
std::pair<double, int> step_progress_for(const Json& stage, const Json& global_progress);

}  // namespace app::pipeline
