#pragma once
// The value semantics the records' rules are written in: a value's text form,
// emptiness, lenient numbers and half-to-even rounding.
#include <cstdint>
#include <optional>
#include <string>

#include "app/base/json.h"

namespace app::value {

// Text form: "True"/"False", "None", integers as digits, floats in their
// shortest round-trip form ("4.0"), texts unchanged, lists and mappings in
// their literal form ("['a', 1]", "{'k': 'v'}").
std::string text_form(const Json& v);
// Literal (repr) form: texts quoted with single quotes.
std::string repr(const Json& v);

// Absent, null, false, zero, empty text, empty list or mapping.
bool is_empty(const Json& v);
inline bool truthy(const Json& v) { return !is_empty(v); }

// The text form, or "" when the value is empty.
std::string text_or_empty(const Json& v);

// Integer reading: integers as they are, floats truncated toward zero (49.9 is
// 49), booleans as 0/1, texts holding an integer numeral with optional sign and
// surrounding white space (" 60 " is 60; "50.5" fails). nullopt when unreadable.
std::optional<std::int64_t> to_int(const Json& v);
// A finite double truncated toward zero, held at the int64 limits beyond them
// (a huge value stays huge instead of wrapping).
std::int64_t saturating_int(double d);
// As to_int but throws ValueError with a Chinese message.
std::int64_t to_int_or_throw(const Json& v);
// Number reading: numbers, booleans and numeric texts (also "nan", "inf").
std::optional<double> to_float(const Json& v);
double to_float_or_throw(const Json& v);
// Integer numeral text only ("4", " -3 "), no fractions.
std::optional<std::int64_t> parse_int(std::string_view s);
std::optional<double> parse_float(std::string_view s);

// Correctly rounded to ndigits decimals, ties to even on the exact binary value.
double round_half_even(double x, int ndigits = 0);
// Shortest decimal text of a number as the rules print it: integers without a
// fraction, floats in shortest round-trip form ("4.0", "3.1125").
std::string number_text(double x);
// A float printed with exactly `decimals` digits after the point (rounded half even).
std::string fixed(double x, int decimals);

}  // namespace app::value
