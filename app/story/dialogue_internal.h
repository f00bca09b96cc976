#pragma once
// Helpers shared by the dialogue rule files: loose field reading and the
// action-word alternation several patterns are built from.
#include <functional>
#include <string>
#include <string_view>

#include "app/base/json.h"

namespace app {
class Regex;
}

namespace app::dialogue::detail {

// A record field as text: absent, null, false, zero and empty read as "".
std::string field_text(const Json& record, const char* key);
// The spoken text of a line record: `line`, or `text` when `line` is absent or empty.
std::string line_field_text(const Json& record);
// Pattern text of the body-movement words that do not belong in a delivery.
std::string_view delivery_action_alternation();
// That alternation compiled once.
const Regex& delivery_action_pattern();
// A real number with at most six significant digits, no trailing zeros ("%g").
std::string short_real(double x);
// A share as a whole percentage with its sign ("55%").
std::string whole_percentage(double share);
// The list held under key, or nullptr when it is absent or not a list.
const Json* list_field(const Json& record, const char* key);
// Calls fn(position, scene) for every mapping entry of the script's `scenes`;
// positions count from 1 and include the entries passed over.
void for_each_scene(const Json& script, const std::function<void(std::size_t, const Json&)>& fn);

}  // namespace app::dialogue::detail

#include <vector>

namespace app::dialogue::detail {

// The per-line style findings shared by the script gate and the clip
// placement, in their fixed order: length, fragment, inline action, broadcast
// tone, delivery. `place` prefixes every message; `split_advice` is the
// caller's wording of how to split an overlong line.
void append_line_style_issues(std::vector<std::string>& issues, const std::string& place, const std::string& text,
                              std::size_t count, const Json& line, const Json& max_chars,
                              std::string_view split_advice);

}  // namespace app::dialogue::detail
