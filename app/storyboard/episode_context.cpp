#include "app/storyboard/episode_context.h"

#include "app/base/value.h"
#include "app/base/text.h"

namespace app::episode_context {

namespace {

bool is_ascii_id_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_ascii_id(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!is_ascii_id_char(c)) return false;
    return true;
}

// Whole-token, ASCII-case-insensitive search; lowering ASCII keeps byte offsets.
bool has_token(const std::string& lowered_blob, const std::string& name) {
    const std::string needle = text::ascii_lower(name);
    for (std::size_t at = lowered_blob.find(needle); at != std::string::npos;
         at = lowered_blob.find(needle, at + 1)) {
        const bool open = at == 0 || !is_ascii_id_char(lowered_blob[at - 1]);
        const std::size_t end = at + needle.size();
        const bool close = end >= lowered_blob.size() || !is_ascii_id_char(lowered_blob[end]);
        if (open && close) return true;
    }
    return false;
}

void add_name(std::set<std::string>& out, const Json& value) {
    if (!value.is_string()) return;
    std::string s = text::strip(value.get_ref<const std::string&>());
    std::size_t at = 0;
    while (at < s.size() && s[at] == '@') ++at;
    s = text::strip(s.substr(at));
    if (!s.empty()) out.insert(s);
}

const Json& member(const Json& record, const char* key) {
    static const Json absent;
    if (!record.is_object()) return absent;
    auto it = record.find(key);
    return it == record.end() ? absent : *it;
}

}  // namespace

std::vector<Json> _records(const Json& value) {
    std::vector<Json> out;
    if (!value.is_array()) return out;
    for (const auto& item : value)
        if (item.is_object()) out.push_back(item);
    return out;
}

std::set<std::string> _names(const Json& record) {
    std::set<std::string> out;
    add_name(out, member(record, "id"));
    add_name(out, member(record, "name"));
    const Json& aliases = member(record, "aliases");
    if (aliases.is_string()) add_name(out, aliases);
    else if (aliases.is_array())
        for (const auto& a : aliases) add_name(out, a);
    return out;
}

bool _mentioned(const std::set<std::string>& names, const std::string& blob) {
    std::string lowered;
    for (const auto& name : names) {
        if (is_ascii_id(name)) {
            if (lowered.empty()) lowered = text::ascii_lower(blob);
            if (has_token(lowered, name)) return true;
            continue;
        }
        if (text::length(name) >= 2 && blob.find(name) != std::string::npos) return true;
        if (blob.find("\"" + name + "\"") != std::string::npos) return true;
        if (blob.find("@" + name + "\"") != std::string::npos) return true;
    }
    return false;
}

Json script_bible(const Json& bible, const Json& card, const Json& previous, const Json& upcoming) {
    if (!bible.is_object()) return bible;
    const std::vector<Json> characters = _records(member(bible, "characters"));
    const std::string blob = json::dump_line(Json::array({card, previous, upcoming}));
    std::vector<Json> active;
    for (const auto& c : characters)
        if (_mentioned(_names(c), blob)) active.push_back(c);
    Json result = Json::object();
    for (const auto& [key, value] : bible.items())
        if (key != "characters" && key != "relationships") result[key] = value;
    if (bible.contains("characters"))
        result["characters"] = active.empty() ? bible["characters"] : Json(active);
    if (bible.contains("relationships")) {
        const Json& relationships = bible["relationships"];
        if (!active.empty() && active.size() < characters.size() && relationships.is_array()) {
            std::set<std::string> active_names;
            for (const auto& c : active) active_names.merge(_names(c));
            Json kept = Json::array();
            for (const auto& item : relationships) {
                const bool keep = !item.is_object() || value::is_empty(member(item, "from")) ||
                                  value::is_empty(member(item, "to")) ||
                                  _mentioned(active_names, json::dump_line(item));
                if (keep) kept.push_back(item);
            }
            result["relationships"] = kept;
        } else {
            result["relationships"] = relationships;
        }
    }
    return result;
}

}  // namespace app::episode_context
