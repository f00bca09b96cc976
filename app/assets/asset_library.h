#pragma once
// The asset library (04_assets.json) as every later stage reads it: the one
// name resolver that maps a mention to exactly one canonical asset, and the
// locked still wording of a location or prop.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/base/json.h"

namespace app::asset_library {

// The three kind lists, in their fixed order.
inline const std::vector<std::string> KINDS = {"characters", "locations", "props"};
// Scenes that begin with one of these play where the previous clip played.
inline const std::vector<std::string> SAME_PLACE_WORDS = {"同一", "原地", "此处"};

// (kind, asset) pairs of the whole library; pointers into `assets`.
std::vector<std::pair<std::string, const Json*>> all_assets(const Json& assets);

// Text form, trimmed, every leading "@" removed, trimmed again.
std::string _normalize_mention(const Json& value);

// The canonical name when the mention resolves to exactly one name; "" otherwise.
// `kind` absent searches every kind; any other value (even "") only that kind.
std::string canonical_asset_name(const Json& value, const Json& assets,
                                 const std::optional<std::string>& kind = std::nullopt);
// The first asset whose trimmed name or id equals the normalised mention;
// an absent or empty kind searches every kind. Aliases are not consulted.
const Json* asset_by_name(const Json& name, const Json& assets, const std::string& kind = "");
// A non-empty mention without any character of U+4E00..U+9FFF.
bool is_internal_id(const Json& value);
// The best-scoring asset of the list (exact spelling +1000, else the longest
// partial spelling); ties go to the earlier asset and spelling.
const Json* match_asset(const Json& value, const Json& items);

struct ClipAssets {
    const Json* location = nullptr;
    std::vector<const Json*> props;
};
// The clip's location (inheriting `previous_location` for same-place scenes)
// and its distinct props.
ClipAssets resolve_clip_assets(const Json& clip, const Json& assets, const Json* previous_location = nullptr);

// Locked still wording of a location or prop: facts, continuity rules, the
// kind's framing and what to avoid, joined by "。".
extern const char* const LOCATION_FRAMING;
extern const char* const PROP_FRAMING;
std::string visual_prompt(const std::string& kind, const Json& item);

}  // namespace app::asset_library
