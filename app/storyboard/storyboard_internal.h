#pragma once
// Readers the storyboard rule files share: record access, the planner's
// ledger, signature and prop-position readers, and exact list membership.
#include <algorithm>
#include <string>

#include "app/base/fields.h"
#include "app/storyboard/clip_planner.h"

namespace app::storyboard_checks {

using clip_planner::_prop_position;
using clip_planner::_signature;
using clip_planner::source_lines;
using fields::_get;
using fields::_number;
using fields::_text;

// Whether a list holds the text exactly; entries are compared as stored.
inline bool list_has(const Json& list, const std::string& name) {
    if (!list.is_array()) return false;
    return std::any_of(list.begin(), list.end(), [&](const Json& item) {
        return item.is_string() && item.get_ref<const std::string&>() == name;
    });
}

}  // namespace app::storyboard_checks
