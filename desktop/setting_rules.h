#pragma once
// Rules that turn stored, defaulted or typed production settings into values
// the controls can show and the project record accepts. Never fail.
#include <cstdint>
#include <string>
#include <tuple>

#include "app/base/json.h"

namespace desktop {

int nearest_strength_tier(const app::Json& value);
int duration_preset_index(const app::Json& low, const app::Json& high);
// (episode count 1-200, shortest seconds, longest seconds), shortest <= longest.
std::tuple<int, int, int> coerce_episode_shape(const app::Json& count, const app::Json& low, const app::Json& high);

// The generation mode of a stored value: "sample" unless it names another mode.
std::string generation_mode_of(const app::Json& value);
// The pilot episode count a project configuration asks for, at least 1; 2
// when the value is missing, empty, zero or not an integer, or the
// configuration is not an object.
std::int64_t pilot_episode_count_of(const app::Json& config);

}  // namespace desktop
