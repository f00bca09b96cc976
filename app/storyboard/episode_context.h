#pragma once
// Read-only projections for per-episode text requests: each request carries
// only the references in play.
#include <set>
#include <string>
#include <vector>

#include "app/base/json.h"

namespace app::episode_context {

// The items of a list value that are records; anything else gives none.
std::vector<Json> _records(const Json& value);
// id, name and aliases of a record, trimmed and without leading "@".
std::set<std::string> _names(const Json& record);
// Whether the search text mentions any of the names.
bool _mentioned(const std::set<std::string>& names, const std::string& blob);
// The non-blank texts of a text or a list value, unchanged; nothing else.
std::vector<std::string> _mentions(const Json& value);

// The asset kinds in their fixed order.
inline const std::vector<std::string> ASSET_KINDS = {"characters", "locations", "props"};

// Keep references mentioned by this episode or needed at its opening.
Json storyboard_assets(const Json& assets, const Json& script, const Json& card, const Json& previous_state,
                       long long episode);

// Scope the cast, keeping unindexed series clues and plot history intact.
Json script_bible(const Json& bible, const Json& card, const Json& previous, const Json& upcoming);

}  // namespace app::episode_context
