/*
 * Gives JSON values a text form, a notion of emptiness and tolerant conversions to numbers. Text
 * output runs through two functions that call each other: repr quotes strings and formats
 * containers and floats, while text_form leaves a top-level string bare and handles null, booleans
 * and integers. Number input goes by JSON type, with strings passed on to parse_int or
 * parse_float; these report failure as an empty optional, which the throwing variants turn into a
 * ValueError quoting the value. The rounding and formatting helpers at the end work on plain
 * doubles.
 */
#include "app/base/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "app/base/errors.h"
#include "app/base/text.h"

namespace app::value {

namespace {
// Uses single quotes unless the text holds a single quote and no double one: it's is put in double
// quotes without escapes, while a text with both kinds gets single quotes and escapes its own. The
// control-character test casts to unsigned char because bytes of multi-byte characters may be
// negative as char and would be escaped too.
std::string repr_string(const std::string& s) {
    const bool has_single = s.find('\'') != std::string::npos;
    const bool has_double = s.find('"') != std::string::npos;
    const char q = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, q);
    for (char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == q) { out += '\\'; out += c; }
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            // Other control characters never stand raw in a message.
            static const char hex[] = "0123456789abcdef";
            const auto u = static_cast<unsigned char>(c);
            out += "\\x";
            // Two hex digits, high half first: 0x1B gives 1 and 11, written as 1b.
            out += hex[u >> 4];
            out += hex[u & 15];
        } else out += c;
    }
    out += q;
    return out;
}
}  // namespace

std::string repr(const Json& v) {
    if (v.is_string()) return repr_string(v.get_ref<const std::string&>());
    if (v.is_array()) {
        std::string out = "[";
        bool first = true;
        for (const auto& el : v) {
            if (!first) out += ", ";
            first = false;
            // Elements go through repr, not text_form, so strings inside a container keep their
            // quotes and "1" stays distinct from 1.
            out += repr(el);
        }
        return out + "]";
    }
    if (v.is_object()) {
        std::string out = "{";
        bool first = true;
        for (const auto& kv : v.items()) {
            if (!first) out += ", ";
            first = false;
            out += repr_string(kv.key()) + ": " + repr(kv.value());
        }
        return out + "}";
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isnan(d)) return "nan";
        if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
        return json::format_double(d);
    }
    return text_form(v);
}

std::string text_form(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "None";
        case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
        case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
        case Json::value_t::number_float: return repr(v);
        case Json::value_t::string: return v.get<std::string>();
        default: return repr(v);
    }
}

// Zero and false count as empty along with null and zero-length values, but the string "0" does
// not. NaN compares unequal to 0.0 and is therefore not empty.
bool is_empty(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return true;
        case Json::value_t::boolean: return !v.get<bool>();
        case Json::value_t::number_integer: return v.get<std::int64_t>() == 0;
        case Json::value_t::number_unsigned: return v.get<std::uint64_t>() == 0;
        case Json::value_t::number_float: return v.get<double>() == 0.0;
        case Json::value_t::string: return v.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return v.empty();
        default: return true;
    }
}

// A numeric 0 or a false comes out as an empty string, not as "0" or "False"; use text_form where
// these must stay visible.
std::string text_or_empty(const Json& v) { return is_empty(v) ? std::string() : text_form(v); }

std::optional<std::int64_t> parse_int(std::string_view raw) {
    const std::string s = text::strip(raw);
    if (s.empty()) return std::nullopt;
    std::size_t p = 0;
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') { neg = s[0] == '-'; p = 1; }
    // Digits with single underscores between them, as integer literals allow.
    std::string digits;
    // Starting as true rejects a leading underscore with the same test that rejects a doubled one,
    // and the check after the loop catches a trailing one. So "1_000" is read as 1000, while "_1",
    // "1__0" and "1_" are refused.
    bool last_underscore = true;
    for (std::size_t k = p; k < s.size(); ++k) {
        const char c = s[k];
        if (c >= '0' && c <= '9') { digits.push_back(c); last_underscore = false; }
        else if (c == '_' && !last_underscore) last_underscore = true;
        else return std::nullopt;
    }
    if (digits.empty() || last_underscore) return std::nullopt;
    std::int64_t out = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // Digits that overflow 64 bits set r.ec, so an oversized number gives no value instead of a
    // clipped one.
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
    return neg ? -out : out;
}

std::optional<double> parse_float(std::string_view raw) {
    const std::string s = text::strip(raw);
    if (s.empty()) return std::nullopt;
    const std::string low = text::ascii_lower(s);
    std::string body = low;
    double sign = 1.0;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        sign = body[0] == '-' ? -1.0 : 1.0;
        body = body.substr(1);
    }
    if (body == "nan") return std::nan("");
    if (body == "inf" || body == "infinity") return sign * INFINITY;
    std::string cleaned;
    for (char c : s)
        if (c != '_') cleaned.push_back(c);
    const char* b = cleaned.data();
    const char* e = b + cleaned.size();
    // from_chars accepts a minus sign but not a plus, so the plus is skipped by hand: "+1_000.5"
    // is cleaned to "+1000.5" and read from the 1.
    if (*b == '+') ++b;
    double d;
    auto r = std::from_chars(b, e, d);
    if (r.ec == std::errc::result_out_of_range) {
        // from_chars leaves d unset when out of range, whereas strtod returns a usable limit:
        // infinity for "1e999", zero for "1e-999".
        return std::strtod(cleaned.c_str(), nullptr);
    }
    if (r.ec != std::errc() || r.ptr != e) return std::nullopt;
    return d;
}

// Drops the fraction towards zero, so -2.9 gives -2, and clamps values outside the int64 range to
// its nearest end.
std::int64_t saturating_int(double d) {
    // 2^63 is exact as a double; anything at or beyond it has no int64 form.
    if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::trunc(d));
}

// A float loses its fraction but a string must be a whole number: 3.5 gives 3, "3.5" gives
// nothing. Null, arrays and objects have no integer form.
std::optional<std::int64_t> to_int(const Json& v) {
    switch (v.type()) {
        case Json::value_t::boolean: return v.get<bool>() ? 1 : 0;
        case Json::value_t::number_integer: return v.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            const std::uint64_t u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
            return static_cast<std::int64_t>(u);
        }
        case Json::value_t::number_float: {
            const double d = v.get<double>();
            // Outside the 64-bit range the conversion is undefined: not a usable integer.
            if (!std::isfinite(d) || std::fabs(std::trunc(d)) >= 9223372036854775808.0) return std::nullopt;
            return static_cast<std::int64_t>(std::trunc(d));
        }
        case Json::value_t::string: return parse_int(v.get_ref<const std::string&>());
        default: return std::nullopt;
    }
}

std::int64_t to_int_or_throw(const Json& v) {
    if (auto r = to_int(v)) return *r;
    throw ValueError("无法读作整数：" + repr(v));
}

std::optional<double> to_float(const Json& v) {
    switch (v.type()) {
        case Json::value_t::boolean: return v.get<bool>() ? 1.0 : 0.0;
        // A double holds 53 significant bits, so integers beyond 2^53 may be rounded here.
        case Json::value_t::number_integer: return static_cast<double>(v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return static_cast<double>(v.get<std::uint64_t>());
        case Json::value_t::number_float: return v.get<double>();
        case Json::value_t::string: return parse_float(v.get_ref<const std::string&>());
        default: return std::nullopt;
    }
}

double to_float_or_throw(const Json& v) {
    if (auto r = to_float(v)) return *r;
    throw ValueError("无法读作数字：" + repr(v));
}

double round_half_even(double x, int ndigits) {
    if (!std::isfinite(x)) return x;
    if (ndigits < 0) {
        // Negative digits round to tens, hundreds and so on: with -2, 250 becomes 2.5, then 2,
        // then 200, while 350 becomes 400.
        const double p = std::pow(10.0, -ndigits);
        return std::nearbyint(x / p) * p;
    }
    if (ndigits > 22) return x;
    // Whole units: the default rounding mode already rounds ties to even.
    if (ndigits == 0) return std::nearbyint(x);
    // printf rounds the exact binary value correctly, ties to even.
    char buf[512];
    // At most 22 decimals get here, so even the largest double, with 309 digits before the point,
    // fits in buf. The stored value decides, not the typed one: 2.675 is held slightly below that
    // and gives 2.67 for two digits.
    std::snprintf(buf, sizeof buf, "%.*f", ndigits, x);
    return std::strtod(buf, nullptr);
}

std::string number_text(double x) {
    // The size limit also keeps the cast within int64. Whole values lose their decimal point, so
    // 3.0 reads "3" and -0.0 reads "0"; infinities and NaN fail the first test and go to
    // format_double.
    if (std::isfinite(x) && x == std::trunc(x) && std::fabs(x) < 1e16) {
        return std::to_string(static_cast<std::int64_t>(x));
    }
    return json::format_double(x);
}

std::string fixed(double x, int decimals) {
    char buf[512];
    // snprintf cuts the output at the buffer's end; up to 200 decimals fit for any finite double,
    // counting sign, 309 digits, point and terminator.
    std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
    return buf;
}

}  // namespace app::value
