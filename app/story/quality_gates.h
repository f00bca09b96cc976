#pragma once
// Structural checks and diagnostics shared by every series. The writing prompts
// judge motivation and plausibility; these checks only surface missing links,
// placeholder wording and invalid references, without inventing story facts.
// Detectors are pure: they never throw for a malformed field and change nothing
// (except repair_card_style, which repairs the card it is given in place).
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/base/fields.h"
#include "app/base/json.h"

namespace app::quality_gates {

inline constexpr int MIN_TWIST_CHARS = 12;
inline constexpr int MIN_SYNOPSIS_CHARS = 100;
inline constexpr int MAX_SYNOPSIS_CHARS = 300;
inline constexpr int TITLE_MIN_CHARS = 4;
inline constexpr int TITLE_MAX_CHARS = 10;
inline constexpr int MAX_MINOR_GAP = 3;

extern const std::vector<std::string> VALID_PAYOFF_LEVELS;
extern const std::vector<std::string> SYNOPSIS_LABELS;
// Key of a card's causal chain and the meaning findings name it by, in order.
extern const std::vector<std::pair<std::string, std::string>> CAUSAL_CHAIN_FIELDS;
extern const std::vector<std::string> _TWIST_PLACEHOLDERS;
extern const std::vector<std::string> _TWIST_SIGNALS;
extern const std::vector<std::string> _TITLE_JUNK;
extern const std::vector<std::string> _TITLE_OBJECT_PREFIX;
extern const std::vector<std::string> REQUIRED_CARD_FIELDS;

// ---- shared helpers (they live in app/base/fields) ----
using fields::_get;
using fields::_join_first;
using fields::_filled;
using fields::_text;
using fields::_episode_int;

// ---- shared text rules ----
// Only the Unicode letters and numbers of a text; "" for any other value.
std::string _story_text_key(const Json& value);
bool concrete_story_text(const Json& value);

// ---- card field detectors: "" when the field passes ----
std::string twist_payoff_issue(const Json& value, bool legacy_signals = true);
std::vector<std::string> causal_chain_issues(const Json& value);
std::string _card_payoff_issue(const Json& card);
std::string synopsis_issue(const Json& value);
std::string title_issue(const Json& value);
std::string payoff_level_issue(const Json& value);

// ---- whole card ----
std::vector<std::string> audit_card(const Json& card, std::optional<long long> episode = std::nullopt,
                                    bool require_continuity_in = true, bool require_causal_chain = false);
Json& repair_card_style(Json& card, std::optional<long long> episode = std::nullopt);

// ---- story delivery ----
// outcome: the locked outcome; compared only when it is a non-empty text.
std::vector<std::string> outline_delivery_issues(const Json& card, bool final, const Json& outcome = Json(""));
bool repeated_causal_beat(const Json& previous, const Json& current);
std::vector<std::string> resolution_issues(const Json& value);

// ---- whole outline ----
std::vector<std::string> audit_outline(const Json& cards, bool require_level = false);
// Readable report of an existing outline; throws TypeError when cards is not a list.
Json checkup(const Json& cards);

// ---- scripts ----
std::vector<std::string> _shared_tokens(const std::string& text);
std::vector<std::string> audit_script_payoff(const Json& script, const Json& card);
std::vector<std::string> script_delivery_issues(const Json& script, const Json& card, bool final);
std::vector<std::string> emotional_arc_issues(const Json& script);

}  // namespace app::quality_gates
