#pragma once
#include "app/base/json.h"

namespace app::pipeline {

// Parse 第3集 / 3 / "ep3" into 3; unknown values become 0.
long long _episode_number(const Json& value);

}  // namespace app::pipeline
