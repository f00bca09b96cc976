#pragma once
// UTF-8 text helpers. Text is std::string holding UTF-8; every count, cut and
// comparison the rules make is in Unicode code points, never bytes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace app::text {

// Decodes one code point at byte offset i (advancing i). Invalid bytes decode
// as U+FFFD one byte at a time, so iteration always makes progress.
char32_t next_cp(std::string_view s, std::size_t& i);
void append_cp(std::string& out, char32_t cp);
std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);

// Strict UTF-8 validation (no overlongs, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view s);
// Byte offset of the first invalid sequence, or npos.
std::size_t invalid_utf8_at(std::string_view s);
// The text with every byte of an invalid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);
// The bytes decoded as UTF-8 the way HTTP clients decode a body: each maximal
// subpart of an invalid sequence becomes one U+FFFD (a character cut short
// gives one, a stray byte gives one each).
std::string decode_utf8_replacing(std::string_view s);

std::size_t length(std::string_view s);                                  // code points
std::string substr(std::string_view s, std::size_t start, std::size_t count = std::string::npos);
std::string left(std::string_view s, std::size_t count);                 // first count code points
std::string right(std::string_view s, std::size_t count);                // last count code points

// The white-space set of the text rules: U+0009-000D, U+001C-001F, U+0020,
// U+0085, U+00A0, U+1680, U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_space(char32_t c);
// The same set as a PCRE2 character-class body, for patterns (PCRE2's \s differs).
extern const char* const WS_CLASS;   // e.g. "[" + WS_CLASS + "]"

std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
// Strips only the listed code points from both ends (or the end only).
std::string strip_chars(std::string_view s, std::u32string_view chars);
std::string rstrip_chars(std::string_view s, std::u32string_view chars);
// The text with every white-space code point removed, wherever it stands.
std::string remove_space(std::string_view s);
std::vector<std::string> split_ws(std::string_view s);                  // runs of white space
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view needle);

std::string ascii_lower(std::string_view s);
std::string lower(std::string_view s);   // full Unicode simple lower-casing
// The full (one-to-many) Unicode lower-case mapping, root locale: "İ" becomes
// "i" and a combining dot above.
std::string lower_full(std::string_view s);
std::string upper(std::string_view s);

// CR LF and lone CR become LF.
std::string normalize_newlines(std::string_view s);

}  // namespace app::text
