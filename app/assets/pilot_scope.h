#pragma once
// Which assets need their reference images while a pilot is not approved:
// those the pilot scripts mention and those first seen within the pilot.
#include <cstdint>
#include <filesystem>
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

// The reference pictures of a scope that are not made: a portrait counts as
// made when the portrait index or the portrait folder gives a finished file,
// a location or prop still when its record is "completed" and names an
// existing file.
struct PictureGaps {
    std::int64_t made = 0;
    std::int64_t failed = 0;   // its last generation failed
    std::int64_t missing = 0;  // never made, or its file is gone
    std::int64_t gaps() const { return failed + missing; }
    std::int64_t total() const { return made + failed + missing; }
};
PictureGaps picture_gaps(const std::filesystem::path& folder, const PilotScope& scope);
// The same for the scope of the first `episodes` episodes, from the project's
// asset library and the scripts on disk; none without an asset library.
PictureGaps pilot_picture_gaps(const std::filesystem::path& folder, std::int64_t episodes);

}  // namespace app::pilot_scope
