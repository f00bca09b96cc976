#pragma once
// Structural continuity gates for every project, independent of story content.
// A gate returns nothing when its input passes and otherwise throws ValueError
// with the first few findings joined by "；". Gates never repair or write.
#include <string>
#include <vector>

#include "app/base/json.h"
#include "app/story/dialogue.h"

namespace app::continuity {

// The gate's own stock phrases; the card checks keep a longer list.
extern const std::vector<std::string> _TWIST_PLACEHOLDERS;

// A text counts when it is not blank; any other value by its truth.
bool _filled(const Json& value);

void validate_episode_cards(const Json& cards, long long start);
void validate_series_outline(const Json& cards, bool require_level = true);
bool _valid_twist_payoff(const Json& value);

void validate_episode_script(const Json& script, long long episode, int max_chars = dialogue::MAX_LINE_CHARS,
                             int episode_seconds = 90, const Json& card = Json());

}  // namespace app::continuity
