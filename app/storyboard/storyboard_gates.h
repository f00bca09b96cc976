#pragma once
// The storyboard gates that tie a board to its locked script: payoff-reference
// coverage (repair and audit), the style repair of reused boards and the
// validation gate a fresh board must pass before it is stored.
#include <set>
#include <string>
#include <tuple>

#include "app/base/json.h"
#include "app/story/dialogue.h"

namespace app::storyboard_gates {

// Two-character fragments of the ideographs U+4E00..U+9FFF of a value, in order.
std::set<std::string> _fragments(const Json& value);
// (direct, deferred, staged): payoff references cited with visible action in
// the beat's own scene, those cited in a later scene, and the scene keys that
// have at least one shot.
std::tuple<std::set<long long>, std::set<long long>, std::set<std::string>> _covered_payoff_refs(const Json& script,
                                                                                                  const Json& board);
// Fills omitted payoff references from staging evidence; returns how many beats got one.
int repair_storyboard_coverage(const Json& script, Json& board);

// Check declared script-to-shot links without a model call.
// {"status": "checked"|"legacy", "issues": [...], "warnings": [...]}.
Json audit_storyboard_coverage(const Json& script, const Json& board);

// Fills empty descriptive fields with fixed conservative texts; returns the same board.
Json& repair_storyboard_style(Json& board, long long episode = 1);

// The hard gate before a board is stored: clip count, required fields, then the
// dialogue is timed in place. Throws ValueError with one message at the first
// failure. `script` null means none; `clip_count_range` null means the exact
// `clip_count`, otherwise a [floor, ceiling] pair.
void validate_storyboard(Json& board, long long episode, long long clip_count, const Json& clip_seconds,
                         double rate = dialogue::SPEECH_RATE, int max_chars = dialogue::MAX_LINE_CHARS,
                         const Json& script = Json(), const Json& clip_count_range = Json());

}  // namespace app::storyboard_gates
