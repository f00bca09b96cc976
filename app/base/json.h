#pragma once
// The record type and its exact text forms. nlohmann's own dump differs from
// the stored files' layout (float forms, NaN), so serialising is done here.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <unordered_map>

namespace app {

using Json = nlohmann::ordered_json;

namespace json {

struct DumpOptions {
    int indent = -1;                 // -1: one line; >= 0: pretty with this many spaces
    const char* item_sep = ", ";     // one-line forms only
    const char* key_sep = ": ";
    bool ensure_ascii = false;       // escape non-ASCII as \uXXXX
    bool sort_keys = false;
    bool allow_nan = true;           // NaN/Infinity as bare words; false: ValueError
};

std::string dump(const Json& value, const DumpOptions& options);

// The stored-file layout: indent 2, insertion order, non-ASCII kept, no final newline.
std::string dump_pretty(const Json& value);
// One line with ", " and ": " separators, non-ASCII kept.
std::string dump_line(const Json& value, bool ensure_ascii = false);
// Compact form with "," and ":" separators, non-ASCII kept.
std::string dump_compact(const Json& value, bool sort_keys = false);

// Shortest round-trip form of a double with a decimal point or exponent:
// 1.0, 0.5, 1e-05, 1e+16, NaN, Infinity, -Infinity.
std::string format_double(double v);

// Parses a whole document (surrounding JSON white space allowed). Accepts NaN,
// Infinity and -Infinity. Throws JsonParseError.
Json parse(std::string_view text);

// Decodes one value starting at byte offset pos (no leading white space is
// skipped) and returns it with the offset just past it; what follows is ignored.
Json raw_decode(std::string_view text, std::size_t pos, std::size_t& end);

// An object's members by key, for lookups in a loop: an ordered object is
// searched one key after another, so asking it once per record of a long
// list is quadratic. Points into `object`, which must outlive the index and
// stay unchanged meanwhile.
class KeyIndex {
public:
    KeyIndex() = default;
    explicit KeyIndex(const Json& object);
    // The member under `key`, null when there is none (as fields::_get).
    const Json& operator[](const std::string& key) const;

private:
    std::unordered_map<std::string, const Json*> members_;
};

// An object built as `object[key] = value` builds it, one key after another
// (a key set again keeps its place and takes the new value), without that
// search for the key on every set.
class ObjectBuilder {
public:
    // Room for `count` keys, so the members are not moved as the object grows.
    void reserve(std::size_t count);
    void set(const std::string& key, Json value);
    Json take() { return std::move(object_); }

private:
    Json object_ = Json::object();
    std::unordered_map<std::string, std::size_t> place_;
};

}  // namespace json
}  // namespace app
