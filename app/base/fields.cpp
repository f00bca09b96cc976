/*
 * Reads loosely typed JSON records without making callers check each member's type first. The
 * readers differ in strictness: some map unusable input to null, an empty text, NaN or 0, while
 * _episode_int throws.
 */
#include "app/base/fields.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/base/text.h"
#include "app/base/value.h"

namespace app::fields {

const Json& _get(const Json& record, const char* key) {
    // One shared null lets the function return a reference even on a miss. On a hit the reference
    // points into the record, so the record must outlive it.
    static const Json absent;
    if (!record.is_object()) return absent;
    auto it = record.find(key);
    return it == record.end() ? absent : *it;
}

std::string _join_first(const std::vector<std::string>& issues, std::size_t limit) {
    // The min keeps the end iterator inside the list when there are fewer findings than the limit.
    const std::vector<std::string> head(issues.begin(), issues.begin() + std::min(limit, issues.size()));
    return text::join(head, "；");
}

bool _filled(const Json& value) {
    if (value.is_string()) return !text::strip(value.get_ref<const std::string&>()).empty();
    return value::truthy(value);
}

std::string _text(const Json& value) {
    if (value::is_empty(value)) return "";
    return text::strip(value::text_form(value));
}

double _number(const Json& value) {
    const auto v = value::to_float(value);
    if (!v || !std::isfinite(*v)) return std::numeric_limits<double>::quiet_NaN();
    return *v;
}

long long _episode_int(const Json& value) {
    if (value::is_empty(value)) return 0;
    return value::to_int_or_throw(value);
}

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
        // next_cp advances i, which is why the loop header has no increment. u_charDigitValue also
        // accepts digits of other scripts, such as full-width "３".
        const int digit = u_charDigitValue(static_cast<UChar32>(text::next_cp(s, i)));
        const bool is_digit = digit >= 0 && digit <= 9;
        if (!is_digit) {
            // Stops after the first run, so "第12集3" gives 12.
            if (in_digits) break;
            continue;
        }
        in_digits = true;
        // Below 10^17 another digit still fits in 64 bits; further digits of a longer run are
        // dropped instead of overflowing.
        if (number < 100000000000000000LL) number = number * 10 + digit;
    }
    return number;
}

}  // namespace app::fields
