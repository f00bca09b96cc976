#pragma once
// Which assets need their reference images while a pilot is not approved:
// those the pilot scripts mention and those first seen within the pilot.
#include <set>
#include <string>

#include "app/base/json.h"

namespace app::pilot_scope {

struct PilotScope {
    std::set<std::string> characters;
    std::set<std::string> locations;
    std::set<std::string> props;
    // Location and prop ids together: the still step's scope.
    std::set<std::string> visual_ids() const;
    Json to_json() const;  // {characters, locations, props} as sorted lists
};

// The id a step gives an item: its `id` as text, else its 1-based position
// ("character_003", "locations_002", "props_001").
std::string position_id(const std::string& kind, const Json& item, std::size_t position);

// `episode_limit` is read as a whole number (empty values are 0); a text that
// spells none raises ValueError.
PilotScope pilot_asset_scope(const Json& assets, const Json& scripts, const Json& episode_limit);

}  // namespace app::pilot_scope
