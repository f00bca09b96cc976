/*
 * Resolves free-text mentions of characters, locations and props to library assets, and words the
 * still prompt of a location or prop. There are two matchers: canonical_asset_name searches the
 * library and answers only when one name fits, while match_asset scores a single list and returns
 * its best entry. Both walk the spellings through each_spelling and share the rule in partial.
 * resolve_clip_assets applies match_asset to a clip's scene and props. Returned asset pointers
 * lead into the caller's JSON, which must outlive them unchanged.
 */
#include "app/assets/asset_library.h"

#include <set>

#include "app/base/fields.h"
#include "app/base/text.h"
#include "app/base/value.h"

namespace app::asset_library {

using fields::_get;

namespace {

std::string as_text(const Json& v) { return value::text_or_empty(v); }

// Spellings in resolver order: id, name, then each alias of a list.
// Calls `visit` with id, name, then each alias of a list, until it returns false.
template <class Visit>
void each_spelling(const Json& asset, Visit visit) {
    if (!visit(_get(asset, "id")) || !visit(_get(asset, "name"))) return;
    const Json& aliases = _get(asset, "aliases");
    if (aliases.is_array())
        for (const auto& a : aliases)
            if (!visit(a)) return;
}

// The trimmed text of a value as a view; non-texts are converted into `storage`.
std::string_view trimmed_view(const Json& v, std::string& storage) {
    // The result views either `v` or `storage`, so it holds only until one of them changes; a
    // second call with the same storage may invalidate it.
    std::string_view s;
    if (v.is_string()) {
        s = v.get_ref<const std::string&>();
    } else {
        storage = as_text(v);
        s = storage;
    }
    // Starting `begin` at the size means that no visible character was seen yet. For " ab " the
    // loop ends with begin 1 and end 3, giving "ab"; for blanks alone begin stays above end and
    // the result is empty.
    std::size_t begin = s.size(), end = 0;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        if (!text::is_space(text::next_cp(s, i))) {
            if (begin == s.size()) begin = at;
            end = i;
        }
    }
    return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

// Trimmed, every leading "@" removed, trimmed again.
std::string_view mention_view(const Json& v, std::string& storage) {
    std::string_view s = trimmed_view(v, storage);
    std::size_t at = 0;
    while (at < s.size() && s[at] == '@') ++at;
    if (at == 0) return s;
    // The copy is needed because `s` may be a view of `storage`, which is overwritten next.
    std::string rest(s.substr(at));
    storage = text::strip(rest);
    return storage;
}

// At least two code points.
bool two_or_more(std::string_view s) {
    if (s.empty()) return false;
    std::size_t i = 0;
    // next_cp moves `i` past the first code point, so bytes left over mean a second one. A lone
    // Chinese character has three bytes but still counts as one.
    text::next_cp(s, i);
    return i < s.size();
}

// Whichever text is contained in the other must have two code points, or single characters would
// match almost anywhere. "old kitchen" matches the spelling "kitchen", but "Anna" does not match
// the spelling "A". Equal texts of one character are left to the callers' own test.
bool partial(std::string_view spelling, std::string_view mention, bool mention_long) {
    return (mention.find(spelling) != std::string::npos && two_or_more(spelling)) ||
           (mention_long && spelling.find(mention) != std::string::npos);
}

bool is_cjk(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

}  // namespace

// The order of KINDS decides which asset asset_by_name meets first when several kinds share a
// name.
std::vector<std::pair<std::string, const Json*>> all_assets(const Json& assets) {
    std::vector<std::pair<std::string, const Json*>> out;
    if (!assets.is_object()) return out;
    for (const auto& kind : KINDS) {
        const Json& items = _get(assets, kind.c_str());
        if (!items.is_array()) continue;
        for (const auto& item : items)
            if (item.is_object()) out.emplace_back(kind, &item);
    }
    return out;
}

std::string _normalize_mention(const Json& value) {
    std::string s = text::strip(as_text(value));
    std::size_t at = 0;
    while (at < s.size() && s[at] == '@') ++at;
    return text::strip(std::string_view(s).substr(at));
}

std::string canonical_asset_name(const Json& value, const Json& assets, const std::optional<std::string>& kind) {
    const std::string mention = _normalize_mention(value);
    if (mention.empty()) return "";
    const bool mention_long = two_or_more(mention);
    std::set<std::string> exact, partial_names;
    // Two buffers are needed: the view of the name must stay valid while each spelling rewrites
    // the other one.
    std::string name_storage, spelling_storage;
    for (const auto& [asset_kind, asset] : all_assets(assets)) {
        if (kind && asset_kind != *kind) continue;
        const std::string_view name = trimmed_view(_get(*asset, "name"), name_storage);
        if (name.empty()) continue;
        each_spelling(*asset, [&](const Json& spelling) {
            const std::string_view s = mention_view(spelling, spelling_storage);
            if (s.empty()) return true;
            if (s == mention) {
                exact.emplace(name);
                return false;
            }
            if (partial(s, mention, mention_long)) partial_names.emplace(name);
            return true;
        });
    }
    // Exact hits decide alone, even when they are ambiguous. With the names "Lamp" and "Lamp oil",
    // "Lamp" gives "Lamp", "oil" gives "Lamp oil" and "Lam" gives an empty text because both fit.
    // The sets hold names, so two assets of the same name count as one.
    if (!exact.empty()) return exact.size() == 1 ? *exact.begin() : std::string();
    return partial_names.size() == 1 ? *partial_names.begin() : std::string();
}

const Json* asset_by_name(const Json& name, const Json& assets, const std::string& kind) {
    const std::string wanted = _normalize_mention(name);
    // One buffer serves both comparisons, because each view is compared before the next call can
    // overwrite it.
    std::string storage;
    for (const auto& [asset_kind, asset] : all_assets(assets)) {
        if (!kind.empty() && asset_kind != kind) continue;
        if (trimmed_view(_get(*asset, "name"), storage) == wanted || trimmed_view(_get(*asset, "id"), storage) == wanted)
            return asset;
    }
    return nullptr;
}

// "room3" is internal, "厨房2" is not. Any script outside the tested range, kana for example, also
// counts as internal.
bool is_internal_id(const Json& value) {
    const std::string mention = _normalize_mention(value);
    if (mention.empty()) return false;
    for (std::size_t i = 0; i < mention.size();)
        if (is_cjk(text::next_cp(mention, i))) return false;
    return true;
}

const Json* match_asset(const Json& value, const Json& items) {
    // A leading "@" is not removed here, so "@Lamp" is no exact hit for "Lamp" and matches it only
    // as a partial one.
    const std::string mention = text::strip(as_text(value));
    if (mention.empty() || !items.is_array()) return nullptr;
    const bool mention_long = two_or_more(mention);
    const Json* best = nullptr;
    std::size_t best_score = 0;
    std::string storage;
    for (const auto& item : items) {
        if (!item.is_object()) continue;
        each_spelling(item, [&](const Json& spelling) {
            const std::string_view s = trimmed_view(spelling, storage);
            if (s.empty()) return true;
            const bool equal = s == mention;
            if (!equal && !partial(s, mention, mention_long)) return true;
            // The length is that of the spelling, so the more specific one wins: for "old brass
            // lamp", "brass lamp" scores 10 and "lamp" 4. An exact "lamp" would score 1004.
            const std::size_t score = text::length(s) + (equal ? 1000 : 0);
            // The strict comparison keeps the earlier asset on a tie.
            if (!best || score > best_score) {
                best = &item;
                best_score = score;
            }
            return true;
        });
    }
    return best;
}

ClipAssets resolve_clip_assets(const Json& clip, const Json& assets, const Json* previous_location) {
    ClipAssets out;
    const Json& scene = _get(clip, "scene");
    out.location = match_asset(scene, _get(assets, "locations"));
    // The same-place words are tried only when no location matches, so a library location wins
    // over inheritance. Without a previous location the result stays null.
    if (!out.location) {
        const std::string raw = as_text(scene);
        for (const auto& word : SAME_PLACE_WORDS)
            if (text::starts_with(raw, word)) {
                out.location = previous_location;
                break;
            }
    }
    const Json& props = _get(clip, "props");
    std::set<std::string> seen;
    if (props.is_array())
        for (const auto& mention : props) {
            const Json* prop = match_asset(mention, _get(assets, "props"));
            if (!prop) continue;
            // A prop mentioned twice, say by name and by alias, is listed once, at its first
            // mention.
            if (seen.insert(as_text(_get(*prop, "id"))).second) out.props.push_back(prop);
        }
    return out;
}

const char* const LOCATION_FRAMING =
    "真实短剧场景设定照，竖构图，广角完整展示空间布局、主要家具、入口、主光方向；空场，无人物、文字或水印。"
    "保留有构图作用的招牌外形，文字区留白。";
const char* const PROP_FRAMING =
    "真实影视道具定妆照，单件物品完整入镜，清晰展示固定颜色、材质、形状和细节；纯净中性背景，无人物、文字或水印。"
    "标签、封面和印刷区域只保留形状、材质或线格，留白，不生成仿字笔画。";

std::string visual_prompt(const std::string& kind, const Json& item) {
    const Json& prompt = _get(item, "prompt");
    // An asset without a prompt is described by its name.
    const std::string base = text::strip(as_text(value::truthy(prompt) ? prompt : _get(item, "name")));
    const std::string continuity = text::strip(as_text(_get(item, "continuity_rules")));
    const std::string negative = text::strip(as_text(_get(item, "negative_prompt")));
    // Any kind other than "locations" gets the prop framing.
    const std::string framing = kind == "locations" ? LOCATION_FRAMING : PROP_FRAMING;
    std::vector<std::string> parts;
    for (const std::string& part : {base, continuity, framing, negative.empty() ? std::string() : "避免：" + negative})
        if (!part.empty()) parts.push_back(part);
    return text::join(parts, "。");
}

}  // namespace app::asset_library
