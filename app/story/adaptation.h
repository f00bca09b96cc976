#pragma once
// Adaptation strength levels and the deterministic rules of the adaptation
// step: setting-table repair, tidy acceptance, the renaming and setting passes
// and the naming clean-up of outline cards. Pure functions, no state.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/base/json.h"
#include "app/base/regex.h"
#include "app/story/fingerprints.h"

namespace app::adaptation {

inline constexpr int STRENGTH_DEFAULT = 50;
inline constexpr int STRENGTH_TIDY_MAX = 0;
inline constexpr int STRENGTH_LIGHT_MAX = 49;
inline constexpr int STRENGTH_DEEP_MAX = 99;

// Any value (number, numeric text, absent) as a strength 0..100; unreadable gives 50.
int normalize_strength(const Json& value);
// "tidy", "light", "deep" or "recreate".
std::string strength_level(const Json& value);
std::string strength_label(const Json& value);
std::string strength_tier_label(const Json& value);
bool is_tidy(const Json& value);
bool needs_fingerprint_rewrite(const Json& value);
// The paragraph that tells the model what the level allows.
std::string strength_contract(const Json& value);

// Numbers whose change a tidy edit may not make.
const Regex& TIDY_NUMBERS_RE();

// Setting table as stored: hallucinated and echoed entries dropped, echoed
// amounts renumbered, unlisted source amounts added, plot changes cleaned.
Json repair_mapping(Json plan, std::string_view source);
// Fatal findings only, at most 8.
std::vector<std::string> mapping_issues(const Json& plan, std::string_view source);
// (text to use, reason): the model's tidy edit only when declared, small and number-preserving.
std::pair<std::string, std::string> select_tidy_draft(const std::string& source, const Json& result);

// Character pass of the rename plan; ValueError on a repeated new name or when
// no usable character entry exists.
std::string _rename_characters(std::string_view source, const Json& plan);
// Place pass of the rename plan; never fails.
std::string _rename_places(std::string_view source, const Json& plan);
// Applies places, industries and amounts of a setting table to the text.
std::string _replace_settings(std::string_view source, const Json& plan);
// Outline cards with every leftover old name or alias replaced; non-record items dropped.
Json _enforce_naming(const Json& outline, const Json& plan);

// Whether a rename plan has at least one character entry the character pass can use.
bool has_usable_character_entry(const Json& plan);

}  // namespace app::adaptation
