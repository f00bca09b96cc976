/*
 * Walks UTF-8 byte strings to count, cut, strip, split, re-case and repair them. Many loops share
 * one pattern: next_cp decodes at a byte offset and moves it on, then the caller either copies the
 * original bytes between the old and new offset or re-encodes the result with append_cp.
 * Validation is separate and stricter: invalid_utf8_at finds the first bad sequence, and both
 * repair functions build on it. Separators and needles are searched as plain bytes, which works
 * because in valid UTF-8 one character's encoding never begins inside another's.
 */
#include "app/base/text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>

namespace app::text {

// i must be below s.size(), since the first byte is read without a check. The lead byte's high
// bits give the length and each continuation byte adds six bits: E4 BD A0 starts as 4, becomes
// 0x13D, then 0x4F60. On a failure i moves by one byte only, so the bytes after a broken lead are
// decoded afresh.
char32_t next_cp(std::string_view s, std::size_t& i) {
    const auto n = s.size();
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    int len = 0;
    char32_t cp = 0;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else { ++i; return 0xFFFD; }
    // A sequence cut off by the end of the text gives up only its lead byte; this test also keeps
    // the loop below inside s.
    if (i + len > n) { ++i; return 0xFFFD; }
    for (int k = 1; k < len; ++k) {
        const unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) { ++i; return 0xFFFD; }
        cp = (cp << 6) | (cc & 0x3F);
    }
    i += len;
    return cp;
}

// One to four bytes carry 7, 11, 16 and 21 bits, hence the limits: 0x7FF still takes two bytes,
// 0x800 takes three. The value is written as given, so the caller must pass a real code point.
void append_cp(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::u32string to_u32(std::string_view s) {
    std::u32string out;
    // Each decoding step uses up at least one byte, so the byte count is an upper bound for the
    // code points.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) out.push_back(next_cp(s, i));
    return out;
}

std::string from_u32(std::u32string_view s) {
    std::string out;
    out.reserve(s.size() * 3);
    for (char32_t c : s) append_cp(out, c);
    return out;
}

// Rebuilds each code point and compares it with the smallest value its length may carry. E0 80 80
// has a valid shape but decodes to 0, below 0x800, and is rejected as overlong; F4 90 80 80
// decodes to 0x110000 and is too large.
std::size_t invalid_utf8_at(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) { ++i; continue; }
        std::size_t len;
        char32_t cp, min;
        // C0 and C1 could only open two-byte forms of ASCII, so the range begins at C2.
        if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; min = 0x80; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
        else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; min = 0x10000; }
        else return i;
        if (i + len > n) return i;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return i;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
        i += len;
    }
    return std::string_view::npos;
}

bool valid_utf8(std::string_view s) { return invalid_utf8_at(s) == std::string_view::npos; }

std::string to_valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        const std::size_t bad = invalid_utf8_at(s);
        if (bad == std::string_view::npos) {
            out.append(s);
            break;
        }
        out.append(s.substr(0, bad));
        out.append("\xEF\xBF\xBD");
        // Only one byte is dropped before scanning resumes. E4 BD followed by the letter A
        // therefore gives two replacement characters and the A, where decode_utf8_replacing gives
        // one and the A.
        s.remove_prefix(bad + 1);
    }
    return out;
}

std::string decode_utf8_replacing(std::string_view s) {
    // Valid text is copied after this single scan; otherwise everything before i is known to be
    // good and only the rest is decoded.
    std::size_t i = invalid_utf8_at(s);
    if (i == std::string_view::npos) return std::string(s);
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::string out;
    out.reserve(n + 8);
    out.append(s.substr(0, i));
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // Length of the sequence the lead byte opens, and the range its second
        // byte must fall in (which rules out overlongs, surrogates and > U+10FFFF).
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) { len = 3; lo = 0xA0; }
        else if (c == 0xED) { len = 3; hi = 0x9F; }
        else if (c >= 0xE1 && c <= 0xEF) len = 3;
        else if (c == 0xF0) { len = 4; lo = 0x90; }
        else if (c == 0xF4) { len = 4; hi = 0x8F; }
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        // k is how many bytes this step consumes. It stays 1 for a stray byte or a second byte out
        // of range, so the following byte is examined afresh. E4 BD before an A reaches k = 2 of 3
        // and yields one U+FFFD for both bytes; ED A0 80 stays at 1, because A0 is above 9F, and
        // ends up as three.
        std::size_t k = 1;
        if (len) {
            if (i + 1 < n && p[i + 1] >= lo && p[i + 1] <= hi) {
                k = 2;
                while (k < len && i + k < n && (p[i + k] & 0xC0) == 0x80) ++k;
            }
        }
        if (len && k == len) out.append(s.substr(i, len));
        else out.append("\xEF\xBF\xBD");
        i += k;
    }
    return out;
}

// Counts the bytes that are not continuation bytes, one for each character of valid UTF-8, without
// decoding. A stray continuation byte adds nothing here although next_cp steps over it as a
// character, so the two counts agree only on valid text.
std::size_t length(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

namespace {
// Byte offset of the code point with index cp_index (or s.size()).
std::size_t byte_offset(std::string_view s, std::size_t cp_index) {
    std::size_t i = 0, k = 0;
    while (i < s.size() && k < cp_index) {
        next_cp(s, i);
        ++k;
    }
    return i;
}
}  // namespace

// Converts code-point positions to byte offsets by walking from the front, so the cost grows with
// the position. A start past the end lands on s.size() and gives an empty string instead of an
// out_of_range exception.
std::string substr(std::string_view s, std::size_t start, std::size_t count) {
    const std::size_t b = byte_offset(s, start);
    if (count == std::string::npos) return std::string(s.substr(b));
    const std::size_t e = b + byte_offset(s.substr(b), count);
    return std::string(s.substr(b, e - b));
}

std::string left(std::string_view s, std::size_t count) { return substr(s, 0, count); }

std::string right(std::string_view s, std::size_t count) {
    const std::size_t n = length(s);
    // Both numbers are unsigned, so the comparison must come before n - count, which would wrap
    // around for a count larger than the text.
    return count >= n ? std::string(s) : substr(s, n - count);
}

// The set ends at U+200A in its block, so the zero-width space U+200B is not white space here and
// survives stripping.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Must list exactly the code points is_space accepts; change both together, or patterns and the
// strip functions will disagree on what a blank is.
const char* const WS_CLASS =
    "\\x{09}-\\x{0D}\\x{1C}-\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}"
    "\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";

namespace {
// Narrows the byte range [b, e) from either side and copies once at the end. is_drop receives a
// decoded code point, so a multi-byte character is removed whole or kept whole. If everything is
// dropped at the front, b meets e and the back loop does not run.
template <class Pred>
std::string strip_impl(std::string_view s, Pred is_drop, bool front, bool back) {
    std::size_t b = 0, e = s.size();
    if (front) {
        while (b < e) {
            std::size_t j = b;
            if (!is_drop(next_cp(s, j))) break;
            b = j;
        }
    }
    if (back) {
        while (e > b) {
            // UTF-8 can be read backwards by skipping continuation bytes to the lead byte: for a
            // final E3 80 80 the search starts at the last 80, steps back twice to E3 and decodes
            // U+3000. The bound b keeps it out of the part already stripped.
            std::size_t start = e - 1;
            while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
            std::size_t j = start;
            if (!is_drop(next_cp(s, j))) break;
            e = start;
        }
    }
    return std::string(s.substr(b, e - b));
}
}  // namespace

std::string strip(std::string_view s) { return strip_impl(s, is_space, true, true); }
std::string lstrip(std::string_view s) { return strip_impl(s, is_space, true, false); }
std::string rstrip(std::string_view s) { return strip_impl(s, is_space, false, true); }

std::string strip_chars(std::string_view s, std::u32string_view chars) {
    return strip_impl(
        s, [&](char32_t c) { return chars.find(c) != std::u32string_view::npos; }, true, true);
}

std::string rstrip_chars(std::string_view s, std::u32string_view chars) {
    return strip_impl(
        s, [&](char32_t c) { return chars.find(c) != std::u32string_view::npos; }, false, true);
}

std::string remove_space(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        // Copies the original bytes instead of re-encoding the code point, so an invalid byte
        // passes through unchanged and does not become U+FFFD.
        if (!is_space(next_cp(s, i))) out.append(s.substr(start, i - start));
    }
    return out;
}

std::vector<std::string> split_ws(std::string_view s) {
    std::vector<std::string> out;
    std::string cur;
    bool in_word = false;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        const char32_t c = next_cp(s, i);
        if (is_space(c)) {
            if (in_word) out.push_back(std::move(cur));
            // A moved-from string has an unspecified content, so it must be cleared before the
            // next word is gathered.
            cur.clear();
            in_word = false;
        } else {
            cur.append(s.substr(start, i - start));
            in_word = true;
        }
    }
    if (in_word) out.push_back(std::move(cur));
    return out;
}

// Keeps empty pieces: "a,,b" cut at "," gives "a", "" and "b", and an empty text gives one empty
// piece. An empty separator is handled first because find would match it at pos every time and the
// loop would never advance.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
    std::vector<std::string> out;
    if (sep.empty()) {
        out.emplace_back(s);
        return out;
    }
    std::size_t pos = 0;
    while (true) {
        const std::size_t f = s.find(sep, pos);
        if (f == std::string_view::npos) {
            out.emplace_back(s.substr(pos));
            break;
        }
        out.emplace_back(s.substr(pos, f - pos));
        pos = f + sep.size();
    }
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    std::size_t total = 0;
    for (const auto& p : parts) total += p.size() + sep.size();
    out.reserve(total);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out.append(sep);
        out.append(parts[i]);
    }
    return out;
}

// Scans the source only, so inserted text is never searched again and matches do not overlap:
// replacing "aa" by "b" in "aaa" gives "ba". An empty search text would match without advancing,
// hence the early return.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    if (from.empty()) return std::string(s);
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t f = s.find(from, pos);
        if (f == std::string_view::npos) break;
        out.append(s.substr(pos, f - pos));
        out.append(to);
        pos = f + from.size();
    }
    out.append(s.substr(pos));
    return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

// Bytes of multi-byte characters lie outside A to Z, so the text can be changed in place byte by
// byte.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const char32_t c = next_cp(s, i);
        append_cp(out, c < 0x80 ? (c >= 'A' && c <= 'Z' ? c + 32 : c) : static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
    }
    return out;
}

// Goes from UTF-8 to UTF-16, lower-cases there and converts back, calling ICU twice at each stage:
// once without a buffer to learn the size, once to fill it. For "İ" that is 1 unit, then 2 units,
// then 3 bytes. If a filling call fails, the one-to-one mapping of lower is used.
std::string lower_full(std::string_view s) {
    if (s.empty()) return {};
    const auto* src = s.data();
    const auto src_len = static_cast<int32_t>(s.size());
    UErrorCode status = U_ZERO_ERROR;
    int32_t units = 0;
    u_strFromUTF8WithSub(nullptr, 0, &units, src, src_len, 0xFFFD, nullptr, &status);
    std::u16string wide(static_cast<std::size_t>(units), u'\0');
    // The sizing call reports a buffer overflow by design, and ICU functions do nothing when
    // handed a failed status, so it is reset before each call.
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(wide.data()), units, &units, src, src_len, 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return lower(s);
    // One-to-many mappings can lengthen the text: ask for the size first.
    const auto* from = reinterpret_cast<const UChar*>(wide.data());
    status = U_ZERO_ERROR;
    int32_t lowered_units = u_strToLower(nullptr, 0, from, units, "", &status);
    std::u16string lowered(static_cast<std::size_t>(lowered_units), u'\0');
    status = U_ZERO_ERROR;
    lowered_units = u_strToLower(reinterpret_cast<UChar*>(lowered.data()), lowered_units, from, units, "", &status);
    if (U_FAILURE(status)) return lower(s);
    const auto* low = reinterpret_cast<const UChar*>(lowered.data());
    int32_t bytes = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &bytes, low, lowered_units, &status);
    std::string out(static_cast<std::size_t>(bytes), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), bytes, &bytes, low, lowered_units, &status);
    if (U_FAILURE(status)) return lower(s);
    out.resize(static_cast<std::size_t>(bytes));
    return out;
}

// Maps one code point to one code point, so "ß" stays as it is and does not become "SS". The byte
// length can still change, and the reserved size is only a starting point.
std::string upper(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const char32_t c = next_cp(s, i);
        append_cp(out, c < 0x80 ? (c >= 'a' && c <= 'z' ? c - 32 : c) : static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))));
    }
    return out;
}

std::string normalize_newlines(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out.push_back('\n');
            // Skips the LF of a pair so that it is not copied as a second line break: CR CR LF
            // becomes two LF, not three.
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

}  // namespace app::text
