/*
 * Reduces a JSON value to an episode number: numbers are used directly, with fractions cut toward
 * zero, and anything else is read as text whose first run of digits counts.
 */
#include "app/pipeline/episode_number.h"

#include <unicode/uchar.h>

#include <cmath>

#include "app/base/text.h"
#include "app/base/value.h"

namespace app::pipeline {

long long _episode_number(const Json& value) {
    if (value.is_boolean()) return 0;
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Beyond the 64-bit range no episode number exists; the cast would be undefined.
        return std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<long long>(std::trunc(d)) : 0;
    }
    const std::string s = value::text_or_empty(value);
    long long number = 0;
    bool in_digits = false;
    for (std::size_t i = 0; i < s.size();) {
        // Accepts decimal digits of any script, so fullwidth １２ reads as 12; Han numerals such as
        // 三 have no digit value here.
        const int digit = u_charDigitValue(static_cast<UChar32>(text::next_cp(s, i)));
        const bool is_digit = digit >= 0 && digit <= 9;
        if (!is_digit) {
            if (in_digits) break;
            continue;
        }
        in_digits = true;
        // Stops growing at 18 digits, which keeps the product inside 64 bits; further digits are
        // read but dropped.
        if (number < 100000000000000000LL) number = number * 10 + digit;
    }
    return number;
}

}  // namespace app::pipeline
