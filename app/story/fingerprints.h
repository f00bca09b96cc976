#pragma once
// Money and occupation fingerprints of a source novel, and the code-side tools
// that keep them out of later artefacts: leftover amounts are renumbered in
// code, leftover occupations are only reported.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/base/json.h"
#include "app/base/regex.h"

namespace app::adaptation {

// Money amounts with a unit; digits may be full-width, "5万3千元" and "五万元" are no amounts.
const Regex& MONEY_RE();
// The occupation words watched in every artefact, in table order.
const std::vector<std::string>& OCCUPATIONS();

// What a source novel gives away: its normalised money terms and occupation words.
// Sets of UTF-8 texts are ordered by code point, which is the order the messages use.
struct Fingerprint {
    std::set<std::string> amounts;
    std::set<std::string> occupations;
};

// Trimmed text form of any value: absent, false, 0, "", [] and {} give "".
std::string _text(const Json& value);
// "1,000元整" -> "1000元", "5万元" -> "5万"; digits are kept as written.
std::string _norm_money(std::string_view value);
std::set<std::string> money_terms(std::string_view text);
// Replaces every amount whose normalised form is a key, however it is written.
std::string replace_money(std::string_view text, const std::map<std::string, std::string>& replacements);
std::set<std::string> occupation_terms(std::string_view text);
Fingerprint source_fingerprint(std::string_view source_text);
// A new amount for a source amount, same unit: number x 2.7 + 13, then +7 steps
// until it is neither the amount itself nor taken in `used` (any spelling of
// the same normalised amount without blanks or digit commas counts; callers
// add normalised forms for other spellings). Adds the result to `used`.
// A text without an amount comes back as is.
std::string _next_amount(const Json& original, std::set<std::string>& used);

// Leftover source amounts replaced in every text of a JSON value (keys untouched).
// The value is one artefact: a source amount gets one new amount in all its
// texts, and two source amounts never share one. New amounts avoid the
// fingerprint's amounts, every amount the artefact already holds and
// `reserved` (callers that narrowed the fingerprint pass the amounts they took
// out, so no replacement repeats an amount the story already uses).
Json sanitize_fingerprints_value(const Json& value, const Fingerprint& fingerprint,
                                 const std::set<std::string>& reserved = {});
std::string sanitize_fingerprints(std::string_view text, const Fingerprint& fingerprint,
                                  const std::set<std::string>& reserved = {});
// Findings for one artefact: blank, leftover amounts, leftover occupations.
std::vector<std::string> output_issues(const Fingerprint& fingerprint, const Json& text, const std::string& label);
using StageList = std::vector<std::pair<std::string, Json>>;
// Findings over labelled artefacts, at most 10.
std::vector<std::string> check_stages(const Fingerprint& fingerprint, const StageList& stages);
// One-line JSON with non-ASCII kept (", " and ": " separators).
std::string json_dumps(const Json& value);

}  // namespace app::adaptation
