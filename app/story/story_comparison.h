#pragma once
// The read-only editorial comparison of the source novel and the adapted story:
// one model call (two when the summaries invent amounts), checked in code.
#include <functional>
#include <string>
#include <string_view>

#include "app/base/json.h"

namespace app::story_comparison {

inline constexpr const char* ARTIFACT = "01_story_comparison.json";
inline constexpr const char* SCHEMA =
    "{original_plot,adapted_plot,characters:[{original:{name,occupation,plot}|null,adapted:{name,occupation,plot}|null}]}";
inline constexpr const char* PROMPT_FILE = "story_comparison.txt";
inline constexpr int TOKEN_BUDGET = 4200;

// (prompt file, payload, schema text, token budget) -> the model's parsed answer.
using CallFn = std::function<Json(const std::string&, const Json&, const std::string&, int)>;

Json generate(const CallFn& call, const std::string& original, const std::string& adapted, const Json& bible,
              const Json& rename_plan);

// Texts longer than the limit become six evenly spaced slices joined by a marker.
std::string _excerpt(std::string_view text, std::size_t limit);

}  // namespace app::story_comparison
