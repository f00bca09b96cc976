#pragma once
// Pieces shared by the H3 compilers' source files, not part of their interface.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/json.h"
#include "app/base/regex.h"

namespace app::h3_reference {

// A pattern written with \s, given the white-space set of the text rules.
std::string _ws(std::string_view pattern);
// An ordered table row: a pattern (written with \s, see _ws) and its text.
struct _PatternSpec {
    const char* pattern;
    const char* text;
    std::uint32_t flags = Regex::NONE;
};
struct _PatternRow {
    Regex pattern;
    const char* text;
};
std::vector<_PatternRow> _pattern_rows(std::initializer_list<_PatternSpec> specs);

// Trailing run of the listed code points removed.
std::string _rstrip_chars(std::string_view s, std::u32string_view chars);

// "台词 D0012“……”": a spoken line named for an error message.
std::string _line_place(const Json& line);

}  // namespace app::h3_reference
