/*
 * Cuts the asset library and the series bible down to the records one episode's request needs, by
 * searching a one-line JSON dump of the relevant inputs for each record's names. storyboard_assets
 * also resolves the names that scenes list explicitly, while script_bible relies on the search
 * alone. Both take what a record may be called from _names and the matching rule from _mentioned.
 * When the evidence is too thin, such as a scene name that does not resolve or no character
 * mentioned at all, they keep the full list rather than drop something. The inputs stay unchanged.
 */
#include "app/storyboard/episode_context.h"

#include <map>

#include "app/assets/asset_library.h"
#include "app/base/text.h"
#include "app/base/value.h"

namespace app::episode_context {

namespace {

bool is_ascii_id_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Decides which search _mentioned uses: a name made wholly of these characters is matched as a
// token, one with a space or a non-ASCII character as plain text. Empty gives false, so has_token
// is not handed an empty needle.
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
        // A hit counts only if no id character touches it on either side, so "c1" is not found in
        // "c10" or "c1-b". Bytes of non-ASCII text are not id characters, so a name set directly
        // against Chinese text still counts.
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
    // Stripped again because blanks may follow the "@": " @ Mia " becomes "Mia". A bare "@" ends
    // up empty and is dropped.
    s = text::strip(s.substr(at));
    if (!s.empty()) out.insert(s);
}

// A missing key and a non-object record both give the shared null, so callers need no check of
// their own. Otherwise the result refers into the record and must not outlive it.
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
            // An id that failed the token search must not fall through to the substring test,
            // where "c1" would match inside "c10".
            continue;
        }
        // This path is case-sensitive. A single-character name would match inside longer words, so
        // it has to fill a whole quoted string, or end one after an "@", as the next two tests
        // require.
        if (text::length(name) >= 2 && blob.find(name) != std::string::npos) return true;
        if (blob.find("\"" + name + "\"") != std::string::npos) return true;
        if (blob.find("@" + name + "\"") != std::string::npos) return true;
    }
    return false;
}

std::vector<std::string> _mentions(const Json& value) {
    std::vector<std::string> out;
    const auto add = [&](const Json& item) {
        if (!item.is_string()) return;
        const auto& s = item.get_ref<const std::string&>();
        if (!text::strip(s).empty()) out.push_back(s);
    };
    if (value.is_array()) {
        for (const auto& item : value) add(item);
    } else {
        add(value);
    }
    return out;
}

Json storyboard_assets(const Json& assets, const Json& script, const Json& card, const Json& previous_state,
                       long long episode) {
    if (!assets.is_object() || !script.is_object()) return assets;
    const std::vector<Json> scenes = _records(member(script, "scenes"));
    // Without a usable scene there is nothing to select by, so the library goes back whole.
    if (scenes.empty()) return assets;

    std::map<std::string, std::vector<std::string>> pools;
    const auto pool_add = [&](const std::string& kind, const Json& value) {
        for (auto& m : _mentions(value)) pools[kind].push_back(std::move(m));
    };
    for (const auto& scene : scenes) {
        pool_add("locations", member(scene, "place"));
        pool_add("characters", member(scene, "characters"));
        pool_add("props", member(scene, "props"));
        // Speakers count as characters even when the scene's own cast list leaves them out.
        for (const auto& line : _records(member(scene, "dialogue"))) pool_add("characters", member(line, "speaker"));
    }
    const std::string blob = json::dump_line(Json::array({script, card, previous_state}));
    // These references carry no kind, so each is tried against every kind below. They stay out of
    // the unresolved test, since a location that fails to resolve as a prop is no sign of a gap.
    const std::vector<std::string> untyped = _mentions(member(script, "asset_refs"));
    const std::string number = std::to_string(episode);
    const std::string numbered = "第" + number + "集";

    // Only the kinds in ASSET_KINDS are carried over; other keys of the library do not reach the
    // result.
    Json result = Json::object();
    for (const auto& kind : ASSET_KINDS) {
        const std::vector<Json> pool = _records(member(assets, kind.c_str()));
        std::map<std::string, std::string> resolved;
        // Remembers each lookup for this kind, as the loops below ask for the same mention again.
        // The returned reference stays valid while entries are added because std::map does not
        // move its elements.
        const auto resolve = [&](const std::string& mention) -> const std::string& {
            auto it = resolved.find(mention);
            if (it == resolved.end())
                it = resolved.emplace(mention, asset_library::canonical_asset_name(Json(mention), assets, kind)).first;
            return it->second;
        };
        bool unresolved = false;
        for (const auto& m : pools[kind])
            if (resolve(m).empty()) unresolved = true;
        // A scene naming something the library cannot pin down: the slice does
        // not guess and hands over the whole kind.
        if (unresolved) {
            result[kind] = Json(pool);
            continue;
        }
        std::set<std::string> matches;
        for (const auto& m : pools[kind]) matches.insert(resolve(m));
        for (const auto& m : untyped) matches.insert(resolve(m));

        std::vector<bool> selected(pool.size(), false);
        for (std::size_t i = 0; i < pool.size(); ++i) {
            const Json& record = pool[i];
            const Json& name = member(record, "name");
            const Json& first = member(record, "first_episode");
            const std::string first_text = value::is_empty(first) ? std::string() : value::text_form(first);
            selected[i] = (name.is_string() && matches.count(name.get_ref<const std::string&>())) ||
                          _mentioned(_names(record), blob) || first_text == number || first_text == numbered;
        }
        if (kind == "props") {
            // Props bound by their continuity rules to a kept prop come along
            // (one pass: no chains).
            std::set<std::string> prop_names;
            std::vector<std::string> rules;
            for (std::size_t i = 0; i < pool.size(); ++i) {
                if (!selected[i]) continue;
                const Json& name = member(pool[i], "name");
                if (!value::is_empty(name)) prop_names.insert(value::text_form(name));
                const Json& rule = member(pool[i], "continuity_rules");
                rules.push_back(value::is_empty(rule) ? std::string() : value::text_form(rule));
            }
            const std::string notes = text::join(rules, " ");
            // The names and rules were gathered from the first selection only. If A is kept, B's
            // rules name A and C's rules name only B, then B is added and C is not. The link works
            // both ways: a kept prop's rules may also name the newcomer.
            std::vector<bool> widened = selected;
            for (std::size_t i = 0; i < pool.size(); ++i) {
                if (selected[i]) continue;
                const Json& rule = member(pool[i], "continuity_rules");
                const std::string own = value::is_empty(rule) ? std::string() : value::text_form(rule);
                const Json& name = member(pool[i], "name");
                widened[i] = _mentioned(prop_names, own) ||
                             (!value::is_empty(name) && _mentioned({value::text_form(name)}, notes));
            }
            selected = widened;
        }
        Json kept = Json::array();
        for (std::size_t i = 0; i < pool.size(); ++i)
            if (selected[i]) kept.push_back(pool[i]);
        result[kind] = kept;
    }
    return result;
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
        // The list is narrowed only when the cast really shrank: with 2 of 5 characters active it
        // is filtered, with none or all 5 it stays whole.
        if (!active.empty() && active.size() < characters.size() && relationships.is_array()) {
            std::set<std::string> active_names;
            for (const auto& c : active) active_names.merge(_names(c));
            Json kept = Json::array();
            for (const auto& item : relationships) {
                // Entries that cannot be judged, being no object or lacking an end, are kept.
                // Otherwise one active name anywhere in the entry is enough, so a tie between an
                // active and an inactive character survives.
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
