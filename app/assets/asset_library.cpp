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
std::vector<const Json*> spellings(const Json& asset) {
    std::vector<const Json*> out{&_get(asset, "id"), &_get(asset, "name")};
    const Json& aliases = _get(asset, "aliases");
    if (aliases.is_array())
        for (const auto& a : aliases) out.push_back(&a);
    return out;
}

bool partial(const std::string& spelling, const std::string& mention) {
    return (text::length(spelling) >= 2 && mention.find(spelling) != std::string::npos) ||
           (text::length(mention) >= 2 && spelling.find(mention) != std::string::npos);
}

bool is_cjk(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

}  // namespace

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
    std::set<std::string> exact, partial_names;
    for (const auto& [asset_kind, asset] : all_assets(assets)) {
        if (kind && asset_kind != *kind) continue;
        const std::string name = text::strip(as_text(_get(*asset, "name")));
        if (name.empty()) continue;
        for (const Json* spelling : spellings(*asset)) {
            const std::string s = _normalize_mention(*spelling);
            if (s.empty()) continue;
            if (s == mention) {
                exact.insert(name);
                break;
            }
            if (partial(s, mention)) partial_names.insert(name);
        }
    }
    if (!exact.empty()) return exact.size() == 1 ? *exact.begin() : std::string();
    return partial_names.size() == 1 ? *partial_names.begin() : std::string();
}

const Json* asset_by_name(const Json& name, const Json& assets, const std::string& kind) {
    const std::string wanted = _normalize_mention(name);
    for (const auto& [asset_kind, asset] : all_assets(assets)) {
        if (!kind.empty() && asset_kind != kind) continue;
        if (text::strip(as_text(_get(*asset, "name"))) == wanted || text::strip(as_text(_get(*asset, "id"))) == wanted)
            return asset;
    }
    return nullptr;
}

bool is_internal_id(const Json& value) {
    const std::string mention = _normalize_mention(value);
    if (mention.empty()) return false;
    for (std::size_t i = 0; i < mention.size();)
        if (is_cjk(text::next_cp(mention, i))) return false;
    return true;
}

const Json* match_asset(const Json& value, const Json& items) {
    const std::string mention = text::strip(as_text(value));
    if (mention.empty() || !items.is_array()) return nullptr;
    const Json* best = nullptr;
    std::size_t best_score = 0;
    for (const auto& item : items) {
        if (!item.is_object()) continue;
        for (const Json* spelling : spellings(item)) {
            const std::string s = text::strip(as_text(*spelling));
            if (s.empty()) continue;
            const bool equal = s == mention;
            if (!equal && !partial(s, mention)) continue;
            const std::size_t score = text::length(s) + (equal ? 1000 : 0);
            if (!best || score > best_score) {
                best = &item;
                best_score = score;
            }
        }
    }
    return best;
}

ClipAssets resolve_clip_assets(const Json& clip, const Json& assets, const Json* previous_location) {
    ClipAssets out;
    const Json& scene = _get(clip, "scene");
    out.location = match_asset(scene, _get(assets, "locations"));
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
    const std::string base = text::strip(as_text(value::truthy(prompt) ? prompt : _get(item, "name")));
    const std::string continuity = text::strip(as_text(_get(item, "continuity_rules")));
    const std::string negative = text::strip(as_text(_get(item, "negative_prompt")));
    const std::string framing = kind == "locations" ? LOCATION_FRAMING : PROP_FRAMING;
    std::vector<std::string> parts;
    for (const std::string& part : {base, continuity, framing, negative.empty() ? std::string() : "避免：" + negative})
        if (!part.empty()) parts.push_back(part);
    return text::join(parts, "。");
}

}  // namespace app::asset_library
