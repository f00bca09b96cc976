#pragma once
// Record access every rule module needs: a member or null, "filled", the
// trimmed text form, first-N joins and the episode number of a record.
#include <cstddef>
#include <string>
#include <vector>

#include "app/base/json.h"

namespace app::fields {

// The value under key, or an absent (null) value for a missing key or a non-record.
const Json& _get(const Json& record, const char* key);
// The first `limit` findings joined by "；".
std::string _join_first(const std::vector<std::string>& issues, std::size_t limit);
// A text with something besides white space, or any other non-empty value.
bool _filled(const Json& value);
// The trimmed text form; "" for an empty value.
std::string _text(const Json& value);
// The value as a double: numbers, booleans (1, 0) and numeric texts. NaN for
// anything else and for an infinite or NaN result, so every comparison with an
// unreadable number fails.
double _number(const Json& value);
// A card's or script's number as the gates read it: empty values are 0, texts
// must spell a whole number, fractions are cut. Throws ValueError otherwise.
long long _episode_int(const Json& value);
// The episode a label names, leniently: 第3集 / 3 / "ep3" give 3 (the first
// run of digits); anything without a number is 0.
long long _episode_number(const Json& value);

}  // namespace app::fields
