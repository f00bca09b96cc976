#pragma once
// Rules that turn stored, defaulted or typed production settings into values
// the controls can show and the project record accepts. Never fail.
#include <tuple>

#include "app/base/json.h"

namespace desktop {

int nearest_strength_tier(const app::Json& value);
int duration_preset_index(const app::Json& low, const app::Json& high);
// (episode count 1-200, shortest seconds, longest seconds), shortest <= longest.
std::tuple<int, int, int> coerce_episode_shape(const app::Json& count, const app::Json& low, const app::Json& high);

}  // namespace desktop
