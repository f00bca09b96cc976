#pragma once
// Checks of the storyboards' asset references before anything paid is made,
// and the locations and props the boards actually show.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/base/json.h"

namespace app::asset_validation {

// Still keys: (kind, asset id as text) -> path of a completed still.
using StillKey = std::pair<std::string, std::string>;
using StillMap = std::map<StillKey, std::string>;

// The key text of an asset without an id; shared by every such asset and
// never equal to a real id.
extern const char* const MISSING_ID;
// An asset's id as the still keys write it.
std::string asset_key_id(const Json& item);

// Chinese issue lines; empty when every reference and line time is coherent.
std::vector<std::string> validate_storyboards(const Json& storyboards, const Json& assets,
                                              const StillMap* stills_by_key = nullptr, bool require_stills = false);

// (kind, item) pairs of the locations and props shown by boards up to the
// episode limit, each once, in order of first use. A board episode text that
// spells no whole number raises ValueError.
std::vector<std::pair<std::string, const Json*>> used_visual_assets(const Json& storyboards, const Json& assets,
                                                                    long long episode_limit);

}  // namespace app::asset_validation
