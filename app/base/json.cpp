/*
 * Turns JSON text into Json values and back, and provides two helpers that look up or fill object
 * members by key without repeated searches. Reading runs through one Parser, whose cursor moves
 * forward through the text while nested containers share two stacks, so a container takes its
 * children off the stack only once its closing bracket is read. Writing recurses through a Writer
 * that appends to a single string, with the dump variants differing only in the options they pass.
 * Both directions spell non-finite numbers as NaN, Infinity and -Infinity, and a failure in either
 * one is thrown, so no partial result is returned.
 */
#include "app/base/json.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "app/base/errors.h"
#include "app/base/text.h"

namespace app::json {

// Takes the shortest digits that read back as the same double and lays them out anew. The result
// always has a point or an exponent unless it is non-finite, so the parser here reads it back as a
// float and not as an integer.
std::string format_double(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    // Without a precision, to_chars gives the shortest round-trip form: 1234.5 becomes
    // "1.2345e+03", which splits below into digits "12345" and exponent 3.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    // sci: [-]d[.ddd]e[+-]XX
    std::string sign;
    std::size_t p = 0;
    if (sci[0] == '-') { sign = "-"; p = 1; }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (std::size_t i = p; i < e; ++i)
        if (sci[i] != '.') digits.push_back(sci[i]);
    const int exp = std::stoi(sci.substr(e + 1));
    std::string out = sign;
    if (exp >= -4 && exp < 16) {
        // Fixed notation inside [1e-4, 1e16), exponent form outside it.
        if (exp >= 0) {
            // The exponent says how many digits stand before the point. For 1234.5 it is 3, so
            // four digits go in front and "5" behind; for 1e15 the single digit is padded with
            // fifteen zeros and gets ".0".
            const std::size_t int_len = static_cast<std::size_t>(exp) + 1;
            if (digits.size() <= int_len) {
                out += digits + std::string(int_len - digits.size(), '0') + ".0";
            } else {
                out += digits.substr(0, int_len) + "." + digits.substr(int_len);
            }
        } else {
            // The exponent lies between -4 and -1 here: 0.00012 has digits "12" and exponent -4,
            // so three zeros follow the point.
            out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int a = exp < 0 ? -exp : exp;
    // The exponent has at least two digits, as in 1e-05 and 1e+16.
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
}

namespace {

void escape_string(std::string& out, const std::string& s, bool ensure_ascii) {
    out.push_back('"');
    static const char* hex = "0123456789abcdef";
    auto u_escape = [&](unsigned v) {
        out += "\\u";
        out.push_back(hex[(v >> 12) & 0xF]);
        out.push_back(hex[(v >> 8) & 0xF]);
        out.push_back(hex[(v >> 4) & 0xF]);
        out.push_back(hex[v & 0xF]);
    };
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    if (c < 0x20) u_escape(c);
                    else out.push_back(static_cast<char>(c));
            }
            continue;
        }
        const std::size_t start = i;
        const char32_t cp = text::next_cp(s, i);
        // next_cp has moved i past the sequence, so the source bytes between start and i are
        // copied without being encoded again.
        if (!ensure_ascii) {
            out.append(s, start, i - start);
        } else if (cp >= 0x10000) {
            const char32_t v = cp - 0x10000;
            u_escape(0xD800 + (v >> 10));
            u_escape(0xDC00 + (v & 0x3FF));
        } else {
            u_escape(cp);
        }
    }
    out.push_back('"');
}

// Keeps only a reference to the options, so they must outlive the writer; dump() uses it within
// one call. A negative indent selects the one-line form with item_sep and key_sep, while zero or
// more selects one item per line with fixed separators.
struct Writer {
    const DumpOptions& o;
    std::string out;

    // Call only with indent >= 0: a negative product would turn into a huge count in the cast. An
    // indent of 0 gives line breaks without leading spaces.
    void newline(int depth) {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(depth * o.indent), ' ');
    }

    // depth is the nesting level of v itself: its items are indented at depth + 1 and its closing
    // bracket at depth. Empty containers leave early, so they stay "[]" or "{}" even in the
    // indented form.
    void write(const Json& v, int depth) {
        switch (v.type()) {
            case Json::value_t::null: out += "null"; break;
            case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
            case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
            case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
            case Json::value_t::number_float: {
                const double d = v.get<double>();
                if (!std::isfinite(d) && !o.allow_nan)
                    throw ValueError("数值超出 JSON 允许范围：" + format_double(d));
                out += format_double(d);
                break;
            }
            case Json::value_t::string: escape_string(out, v.get_ref<const std::string&>(), o.ensure_ascii); break;
            case Json::value_t::array: {
                if (v.empty()) { out += "[]"; break; }
                out.push_back('[');
                bool first = true;
                for (const auto& el : v) {
                    if (!first) out += o.indent >= 0 ? "," : o.item_sep;
                    first = false;
                    if (o.indent >= 0) newline(depth + 1);
                    write(el, depth + 1);
                }
                if (o.indent >= 0) newline(depth);
                out.push_back(']');
                break;
            }
            case Json::value_t::object: {
                if (v.empty()) { out += "{}"; break; }
                out.push_back('{');
                // Pointers are sorted instead of members, so the const input keeps its order and
                // no value is copied. Without sort_keys the items come out in the object's own
                // order.
                std::vector<const std::pair<const std::string, Json>*> items;
                items.reserve(v.size());
                for (const auto& kv : v.get_ref<const Json::object_t&>()) items.push_back(&kv);
                if (o.sort_keys)
                    std::stable_sort(items.begin(), items.end(), [](auto* a, auto* b) {
                        // Code-point order; UTF-8 byte order is the same.
                        return a->first < b->first;
                    });
                bool first = true;
                for (auto* kv : items) {
                    if (!first) out += o.indent >= 0 ? "," : o.item_sep;
                    first = false;
                    if (o.indent >= 0) newline(depth + 1);
                    escape_string(out, kv->first, o.ensure_ascii);
                    out += o.indent >= 0 ? ": " : o.key_sep;
                    write(kv->second, depth + 1);
                }
                if (o.indent >= 0) newline(depth);
                out.push_back('}');
                break;
            }
            case Json::value_t::binary:
                throw TypeError("无法写成 JSON 的值类型：binary");
            case Json::value_t::discarded:
                throw TypeError("无法写成 JSON 的值类型：discarded");
        }
    }
};

}  // namespace

std::string dump(const Json& value, const DumpOptions& options) {
    Writer w{options, {}};
    w.write(value, 0);
    // A member of a local is not moved implicitly on return; without std::move the whole text
    // would be copied.
    return std::move(w.out);
}

std::string dump_pretty(const Json& value) {
    DumpOptions o;
    o.indent = 2;
    return dump(value, o);
}

std::string dump_line(const Json& value, bool ensure_ascii) {
    DumpOptions o;
    o.ensure_ascii = ensure_ascii;
    return dump(value, o);
}

// The separators set here count only while indent is negative; two members then come out as
// {"a":1,"b":2}.
std::string dump_compact(const Json& value, bool sort_keys) {
    DumpOptions o;
    o.item_sep = ",";
    o.key_sep = ":";
    o.sort_keys = sort_keys;
    return dump(value, o);
}

namespace {

// Runs of plain bytes (string contents, indentation) are scanned a block at a
// time: sixteen bytes with SSE2, eight elsewhere.
inline std::uint64_t load8(const char* p) {
    // memcpy allows any alignment and breaks no aliasing rule. Eight bytes must be readable at p,
    // which the callers check against n first.
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Multiplying ONES by a byte value repeats it in all eight bytes, so ONES * '"' is
// 0x2222222222222222; an XOR with that turns each matching byte into zero.
constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;

// High bit set in each byte of v that is zero; the lowest flagged byte is exact.
constexpr std::uint64_t zero_bytes(std::uint64_t v) { return (v - ONES) & ~v & HIGHS; }

// Index of the first '"', '\\' or control byte at or after `from`, or n.
std::size_t plain_run_end(const char* p, std::size_t from, std::size_t n) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
    while (from + 16 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from));
        // The unsigned minimum with 0x1F equals v just for bytes up to 0x1F. A signed comparison
        // would also take UTF-8 bytes from 0x80 up for control bytes, and the scan would stop
        // inside ordinary text.
        const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                           _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
        const int mask = _mm_movemask_epi8(stops);
        if (mask) return from + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
        from += 16;
    }
#else
    // The lowest bits must be the first byte in memory, or counting trailing zeros would find the
    // last stop instead of the first. On other machines the byte loop below does all the work.
    if constexpr (std::endian::native == std::endian::little) {
        while (from + 8 <= n) {
            const std::uint64_t v = load8(p + from);
            // The last term flags bytes below 0x20; ~v keeps bytes from 0x80 up out. A borrow can
            // wrongly flag only bytes above a real hit, and the lowest flag alone is used: a stop
            // in the third byte sets bit 23, and 23 / 8 gives index 2.
            const std::uint64_t stops =
                zero_bytes(v ^ (ONES * '"')) | zero_bytes(v ^ (ONES * '\\')) | ((v - ONES * 0x20) & ~v & HIGHS);
            if (stops) return from + static_cast<std::size_t>(std::countr_zero(stops) / 8);
            from += 8;
        }
    }
#endif
    while (from < n && p[from] != '"' && p[from] != '\\' && static_cast<unsigned char>(p[from]) >= 0x20) ++from;
    return from;
}

// Index of the first byte at or after `from` that is no space, or n.
std::size_t space_run_end(const char* p, std::size_t from, std::size_t n) {
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(' ');
    while (from + 16 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from));
        // Inverting the 16-bit mask also sets the upper bits of the unsigned; without the 0xFFFF a
        // block of nothing but spaces would never test as zero.
        const unsigned others = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, space))) & 0xFFFFu;
        if (others) return from + static_cast<std::size_t>(std::countr_zero(others));
        from += 16;
    }
#endif
    while (from + 8 <= n && load8(p + from) == ONES * ' ') from += 8;
    while (from < n && p[from] == ' ') ++from;
    return from;
}

// Each reader starts with i on the first character of its item and leaves it just past the last
// one. A failure throws out of the whole parse, so neither depth nor the stacks are restored on
// that path. The text is only viewed and must stay alive while parsing.
struct Parser {
    std::string_view s;
    std::size_t i = 0;
    int depth = 0;
    // Members and elements of the containers being read, innermost last: each
    // container is built once at its final size instead of growing (a grown
    // ordered object copies its members, keys being const).
    std::vector<std::pair<std::string, Json>> members;
    std::vector<Json> elements;

    // Line and column are counted from the start of the text only when an error occurs, so normal
    // reading need not track them. UTF-8 continuation bytes are skipped: after a two-byte "é" the
    // byte offset is 2 and the column is also 2. Both line and column start at 1.
    [[noreturn]] void fail(const char* what, std::size_t at) const {
        std::size_t line = 1, col = 1;
        for (std::size_t k = 0; k < at && k < s.size(); ++k) {
            if (s[k] == '\n') { ++line; col = 1; }
            else if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) ++col;
        }
        throw JsonParseError(std::string("JSON 解析失败：") + what + "（第 " + std::to_string(line) + " 行第 " +
                                 std::to_string(col) + " 列）",
                             at, line, col);
    }

    // Most gaps are empty or one byte: only a gap that starts with white space
    // leaves the caller.
    void ws() {
        // The test is a cheap filter that lets other control bytes through too; skip_ws stops at
        // those without moving, and the caller then reports them.
        if (i < s.size() && static_cast<unsigned char>(s[i]) <= ' ') skip_ws();
    }

    void skip_ws() {
        const std::size_t n = s.size();
        const char* p = s.data();
        std::size_t k = i;
        while (k < n) {
            const char c = p[k];
            if (c == ' ') k = space_run_end(p, k + 1, n);  // indentation comes in long runs
            else if (c == '\n' || c == '\r' || c == '\t') ++k;
            else break;
        }
        i = k;
    }

    // Moves i only on a match and does not check what follows: "truex" yields true and leaves the
    // x for the caller to deal with.
    bool lit(std::string_view w) {
        if (s.substr(i, w.size()) == w) { i += w.size(); return true; }
        return false;
    }

    // Reads four digits at a given offset and leaves i alone, so str() can look at a second escape
    // before deciding whether to consume it.
    unsigned hex4(std::size_t at) {
        if (at + 4 > s.size()) fail("\\u 转义不完整", at);
        unsigned v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = s[at + k];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= c - '0';
            else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
            else fail("\\u 转义不合法", at);
        }
        return v;
    }

    // Reads the string at i into `out` (empty on entry).
    void str(std::string& out) {
        const std::size_t start = i;
        ++i;  // opening quote
        // Most strings have no escape: taken in one piece.
        std::size_t stop = plain_run_end(s.data(), i, s.size());
        if (stop < s.size() && s[stop] == '"') {
            // Taken when the first stop is the closing quote. Otherwise i still points at the
            // start of the contents, and the loop below begins there again with out empty.
            out = std::string(s.data() + i, stop - i);  // a plain construction is cheaper than assign
            i = stop + 1;
            return;
        }
        while (true) {
            // An unclosed string is reported at its opening quote, not at the end of the text.
            if (i >= s.size()) fail("字符串没有结束", start);
            const char c = s[i];
            if (c == '"') { ++i; return; }
            if (static_cast<unsigned char>(c) < 0x20) fail("字符串中有未转义的控制字符", i);
            if (c != '\\') {
                // c is none of the stop bytes, so the run has at least one byte and the loop
                // always moves on.
                stop = plain_run_end(s.data(), i, s.size());
                out.append(s.substr(i, stop - i));
                i = stop;
                continue;
            }
            if (i + 1 >= s.size()) fail("字符串没有结束", start);
            const char e = s[i + 1];
            i += 2;
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    unsigned v = hex4(i);
                    i += 4;
                    char32_t cp = v;
                    if (v >= 0xD800 && v <= 0xDBFF && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
                        const unsigned lo = hex4(i + 2);
                        if (lo >= 0xDC00 && lo <= 0xDFFF) {
                            cp = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
                            i += 6;
                        }
                    }
                    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // a lone surrogate has no UTF-8 form
                    text::append_cp(out, cp);
                    break;
                }
                // i is already two past the backslash, so i - 1 is the unknown escape letter.
                default: fail("非法的转义字符", i - 1);
            }
        }
    }

    // A scalar built in place: converting a value into a Json first clears a
    // null through an out-of-line call, which adds up over many values.
    template <class T>
    static Json make(T v) {
        // The type tag has to match T, since get_ref throws when the stored type differs from the
        // one asked for.
        constexpr Json::value_t type = std::is_same_v<T, bool>            ? Json::value_t::boolean
                                       : std::is_same_v<T, double>        ? Json::value_t::number_float
                                       : std::is_same_v<T, std::uint64_t> ? Json::value_t::number_unsigned
                                                                          : Json::value_t::number_integer;
        Json out(type);
        out.get_ref<T&>() = v;
        return out;
    }

    // A decimal of at most 15 digits scaled by at most 10^22 is one exact
    // integer and one exact power of ten: a single multiplication or division
    // rounds it correctly, as the full conversion would.
    static std::optional<double> exact_decimal(const char* b, const char* e) {
        static constexpr double POW10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                           1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        const char* q = b + (*b == '-');
        std::uint64_t mantissa = 0;
        int digits = 0, scale = 0;
        bool fraction = false;
        for (; q < e && *q != 'e' && *q != 'E'; ++q) {
            if (*q == '.') {
                fraction = true;
                continue;
            }
            // Leading zeros count as digits too, so 0.001 uses four of the fifteen. Each digit
            // after the point lowers the scale by one: -12.5e3 gives mantissa 125 and scale -1 + 3
            // = 2, hence -12500.
            if (++digits > 15) return std::nullopt;
            mantissa = mantissa * 10 + static_cast<std::uint64_t>(*q - '0');
            if (fraction) --scale;
        }
        if (q < e) {
            ++q;
            const bool negative = *q == '-';
            if (*q == '+' || *q == '-') ++q;
            // Longer exponents go to the full conversion, which also keeps the int below from
            // overflowing.
            if (e - q > 3) return std::nullopt;
            int exponent = 0;
            for (; q < e; ++q) exponent = exponent * 10 + (*q - '0');
            scale += negative ? -exponent : exponent;
        }
        if (scale < -22 || scale > 22) return std::nullopt;
        double d = static_cast<double>(mantissa);
        d = scale < 0 ? d / POW10[-scale] : d * POW10[scale];
        // The sign comes last, so "-0.0" keeps its negative zero.
        return *b == '-' ? -d : d;
    }

    // Takes the longest valid number and leaves the rest to the caller: "01" reads as 0 and "1."
    // as 1, and parse() then rejects what remains. The value is signed 64-bit if it fits, then
    // unsigned 64-bit, then double.
    Json number() {
        const std::size_t start = i;
        if (s[i] == '-') ++i;
        if (i < s.size() && s[i] == '0') {
            ++i;
        } else if (i < s.size() && s[i] >= '1' && s[i] <= '9') {
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        } else {
            if (s[start] == '-' && lit("Infinity")) return make<double>(-std::numeric_limits<double>::infinity());
            fail("缺少值", start);
        }
        bool is_float = false;
        if (i + 1 < s.size() && s[i] == '.' && s[i + 1] >= '0' && s[i + 1] <= '9') {
            is_float = true;
            ++i;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        }
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            std::size_t k = i + 1;
            if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
            // The e is consumed only when a digit follows it, with or without a sign.
            if (k < s.size() && s[k] >= '0' && s[k] <= '9') {
                is_float = true;
                i = k;
                while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
            }
        }
        const char* b = s.data() + start;
        const char* e = s.data() + i;
        if (!is_float) {
            // Up to 18 digits always fit: read them directly.
            const char* d = b + (*b == '-');
            if (e - d <= 18) {
                std::int64_t v = 0;
                for (; d < e; ++d) v = v * 10 + (*d - '0');
                return make<std::int64_t>(*b == '-' ? -v : v);
            }
            std::int64_t iv;
            auto r = std::from_chars(b, e, iv);
            if (r.ec == std::errc() && r.ptr == e) return make<std::int64_t>(iv);
            // Reached by integers outside the signed range. from_chars takes no minus sign for an
            // unsigned type, so a large negative number falls through to double, as does one above
            // 18446744073709551615.
            std::uint64_t uv;
            r = std::from_chars(b, e, uv);
            if (r.ec == std::errc() && r.ptr == e) return make<std::uint64_t>(uv);
        }
        if (const auto quick = exact_decimal(b, e)) return make<double>(*quick);
        double d;
        auto r = std::from_chars(b, e, d);
        if (r.ec == std::errc::result_out_of_range) {
            // On a range error from_chars leaves d unset. strtod gives a value even then, such as
            // infinity for 1e400, but needs a terminated string, hence the copy.
            d = std::strtod(std::string(b, e).c_str(), nullptr);
        } else if (r.ec != std::errc()) {
            fail("数字格式不正确", start);
        }
        return make<double>(d);
    }

    Json object() {
        ++i;
        ws();
        if (i < s.size() && s[i] == '}') { ++i; return Json(Json::value_t::object); }
        // Members of this object lie from base up; those of enclosing objects lie below and must
        // not be touched. A nested object cuts the stack back to its own base before returning, so
        // positions relative to base stay valid while references would not.
        const std::size_t base = members.size();
        // A repeated key keeps its first place and takes the last value. Small
        // objects find a repeat by a scan; a large one gets a hash index while
        // it is read so that reading stays linear.
        std::optional<std::unordered_map<std::string, std::size_t>> index;
        while (true) {
            ws();
            // An empty object has already returned, so a brace after a comma ends up here and
            // {"a":1,} is rejected.
            if (i >= s.size() || s[i] != '"') fail("缺少用双引号括起的键名", i);
            std::string key;
            str(key);
            ws();
            if (i >= s.size() || s[i] != ':') fail("缺少冒号", i);
            ++i;
            ws();
            const std::size_t count = members.size() - base;
            std::size_t repeat = count;  // the earlier member with this key, or count
            if (!index) {
                for (std::size_t m = 0; m < count; ++m)
                    if (members[base + m].first == key) {
                        repeat = m;
                        break;
                    }
            } else if (const auto it = index->find(key); it != index->end()) {
                repeat = it->second;
            }
            if (repeat < count) {
                // The value is read in full before the slot is addressed, because a nested object
                // may make the members vector reallocate. {"a":1,"b":2,"a":3} ends as a = 3, b =
                // 2.
                Json later = value();
                members[base + repeat].second = std::move(later);
            } else {
                // The index needs its copy of the key before the next line moves the key away.
                if (index) index->emplace(key, count);
                members.emplace_back(std::move(key), value());
                // When the 32nd member arrives, all 32 are indexed at once; from then on each new
                // key is added as it is read.
                if (!index && count + 1 == 32) {
                    index.emplace();
                    for (std::size_t m = 0; m <= count; ++m) index->emplace(members[base + m].first, m);
                }
            }
            ws();
            if (i < s.size() && s[i] == ',') { ++i; continue; }
            if (i < s.size() && s[i] == '}') { ++i; break; }
            fail("缺少逗号或右花括号", i);
        }
        Json out(Json::value_t::object);
        auto& built = out.get_ref<Json::object_t&>();
        // Keys are already unique here, so members are appended directly without a search for each
        // key.
        built.reserve(members.size() - base);
        for (std::size_t k = base; k < members.size(); ++k)
            built.emplace_back(std::move(members[k].first), std::move(members[k].second));
        members.resize(base);
        return out;
    }

    Json array() {
        ++i;
        ws();
        if (i < s.size() && s[i] == ']') { ++i; return Json(Json::value_t::array); }
        const std::size_t base = elements.size();
        while (true) {
            ws();
            // The value is complete before it is pushed. In [1,[2,3]] the inner array has base 1,
            // pushes 2 and 3, moves them out and cuts the stack back to one element; only then
            // does it land at index 1 itself.
            elements.push_back(value());
            ws();
            if (i < s.size() && s[i] == ',') { ++i; continue; }
            if (i < s.size() && s[i] == ']') { ++i; break; }
            fail("缺少逗号或右方括号", i);
        }
        Json out(Json::value_t::array);
        auto& built = out.get_ref<Json::array_t&>();
        built.reserve(elements.size() - base);
        built.insert(built.end(), std::make_move_iterator(elements.begin() + static_cast<std::ptrdiff_t>(base)),
                     std::make_move_iterator(elements.end()));
        elements.resize(base);
        return out;
    }

    Json value() {
        if (i >= s.size()) fail("缺少值", i);
        // Bounds the recursion, and with it the call stack. Scalars count as a level too: 2000
        // nested arrays are accepted when the innermost is empty, but not with a number inside it.
        if (++depth > 2000) fail("嵌套层数过深", i);
        Json out = scalar_or_container();
        --depth;
        return out;
    }

    // Reads s[i] unchecked; value() has made sure that there is a character.
    Json scalar_or_container() {
        const char c = s[i];
        switch (c) {
            case '{': return object();
            case '[': return array();
            case '"': {
                Json out(Json::value_t::string);
                str(out.get_ref<std::string&>());
                return out;
            }
            case '-': case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9': return number();
            default: break;
        }
        if (lit("true")) return make<bool>(true);
        if (lit("false")) return make<bool>(false);
        if (lit("null")) return Json();
        if (lit("NaN")) return make<double>(std::numeric_limits<double>::quiet_NaN());
        if (lit("Infinity")) return make<double>(std::numeric_limits<double>::infinity());
        fail("缺少值", i);
    }
};

}  // namespace

// Accepts exactly one value with optional white space around it. Strings are copied into the
// result, so text may go away afterwards.
Json parse(std::string_view text) {
    Parser p{text};
    if (text.starts_with("\xEF\xBB\xBF")) p.fail("文档以字节顺序标记（BOM）开头", 0);
    p.ws();
    Json v = p.value();
    p.ws();
    if (p.i != text.size()) p.fail("文档末尾有多余内容", p.i);
    return v;
}

// Reads one value starting exactly at pos and ignores what follows it; leading white space is an
// error here. For x={"a":1}; and pos 2, end becomes 9. end is written only on success, and error
// positions count from the start of text, not from pos.
Json raw_decode(std::string_view text, std::size_t pos, std::size_t& end) {
    Parser p{text, pos};
    Json v = p.value();
    end = p.i;
    return v;
}

// Stores pointers to the object's values, so the object must outlive the index and its members
// must not move. Anything but an object leaves the index empty, and each lookup then gives null.
KeyIndex::KeyIndex(const Json& object) {
    if (!object.is_object()) return;
    members_.reserve(object.size());
    // The first of a key, as find() takes it.
    for (const auto& [key, value] : object.items()) members_.emplace(key, &value);
}

const Json& KeyIndex::operator[](const std::string& key) const {
    // One shared null serves all misses, so the returned reference stays valid; a caller cannot
    // tell a missing key from a member that is null.
    static const Json absent;
    const auto it = members_.find(key);
    return it == members_.end() ? absent : *it->second;
}

void ObjectBuilder::reserve(std::size_t count) {
    static_cast<Json::object_t::Container&>(object_.get_ref<Json::object_t&>()).reserve(count);
    place_.reserve(count);
}

void ObjectBuilder::set(const std::string& key, Json value) {
    // The ordered map's own vector: indexed by place, and appended to past its search for the key.
    auto& members = static_cast<Json::object_t::Container&>(object_.get_ref<Json::object_t&>());
    // emplace leaves an existing entry alone, so a repeated key gets back its first place and only
    // its value is replaced. place_ and the member vector must grow together: setting a, b, a
    // leaves a at place 0 and b at place 1.
    const auto [it, added] = place_.emplace(key, members.size());
    if (added) members.emplace_back(key, std::move(value));
    else members[it->second].second = std::move(value);
}

}  // namespace app::json
