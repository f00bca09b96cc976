/*
 * Checks storyboards against the asset library before generation and collects the locations and
 * props that the boards put on screen. Both public functions walk boards, then clips, and read
 * each list through list_or_none, so a missing or malformed list counts as empty instead of
 * raising. They share one notion of identity, the pair of kind and asset_key_id, which is also how
 * the still map is keyed. Validation gathers issue lines and carries on, so one run reports every
 * problem it finds; used_visual_assets returns borrowed pointers, so the Json behind them must
 * outlive the result.
 */
#include "app/assets/asset_validation.h"

#include <unicode/uchar.h>

#include <set>

#include "app/assets/asset_library.h"
#include "app/base/fields.h"
#include "app/base/text.h"
#include "app/base/value.h"

namespace app::asset_validation {

using asset_library::_normalize_mention;
using asset_library::asset_by_name;
using asset_library::canonical_asset_name;
using asset_library::is_internal_id;
using fields::_get;

const char* const MISSING_ID = "\x1f(无编号)";

// The sentinel stands for an absent key only. An item whose id is present but null goes through
// text_or_empty instead.
std::string asset_key_id(const Json& item) {
    if (!item.is_object() || !item.contains("id")) return MISSING_ID;
    return value::text_or_empty(item["id"]);
}

namespace {

// Accepts decimal digits of any script and digit forms such as superscripts. Characters that
// merely have a numeric value, such as the Chinese numeral 三 or a fraction sign, are refused.
bool digit_char(char32_t c) {
    const int type = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
    return type == U_NT_DECIMAL || type == U_NT_DIGIT;
}

// A line time the renderer can use: a plain non-negative number or its text.
bool valid_time(const Json& record, const char* key) {
    if (!record.contains(key)) return false;
    const Json& v = record[key];
    if (v.is_null()) return false;
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (s.empty() || s == "?" || s == "-") return false;
    }
    std::string s = value::text_form(v);
    // Dropping one dot lets a plain digit scan accept decimals: "3.5" becomes "35" and passes,
    // "1.2.3" becomes "12.3" and fails on the second dot. A lone "." becomes empty and fails
    // below, and a minus sign fails the digit test.
    if (const auto dot = s.find('.'); dot != std::string::npos) s.erase(dot, 1);
    if (s.empty()) return false;
    for (std::size_t i = 0; i < s.size();)
        if (!digit_char(text::next_cp(s, i))) return false;
    return true;
}

// Returns a reference into the record, or to a static empty array that outlives every call, so
// callers can loop over the result directly.
const Json& list_or_none(const Json& record, const char* key) {
    static const Json none = Json::array();
    const Json& v = _get(record, key);
    return v.is_array() ? v : none;
}

}  // namespace

std::vector<std::string> validate_storyboards(const Json& storyboards, const Json& assets,
                                              const StillMap* stills_by_key, bool require_stills) {
    std::vector<std::string> issues;
    // An empty path counts as no still. Without a map nothing has a still, so require_stills then
    // reports every asset it can look up.
    const auto has_still = [&](const std::string& kind, const Json& item) {
        if (!stills_by_key) return false;
        const auto it = stills_by_key->find({kind, asset_key_id(item)});
        return it != stills_by_key->end() && !it->second.empty();
    };
    if (!storyboards.is_array()) return issues;
    for (const auto& board : storyboards) {
        const std::string episode = board.contains("episode") ? value::text_form(board["episode"]) : "?";
        for (const auto& clip : list_or_none(board, "clips")) {
            const std::string tag =
                "第" + episode + "集 " + (clip.contains("clip_id") ? value::text_form(clip["clip_id"]) : "");
            for (const std::string field : {"characters", "props"}) {
                std::vector<std::string> resolved;
                for (const auto& v : list_or_none(clip, field.c_str())) {
                    const std::string mention = _normalize_mention(v);
                    if (mention.empty()) continue;
                    // Reporting an internal id does not end the check: the mention is still
                    // resolved below and can add a second issue.
                    if (is_internal_id(Json(mention)))
                        issues.push_back(tag + ": " + field + " 出现内部英文ID「" + mention + "」，应改用 canonical 中文规范名");
                    const std::string name = canonical_asset_name(Json(mention), assets, field);
                    if (name.empty()) {
                        issues.push_back(tag + ": " + field + "「" + mention + "」无法解析到唯一资产");
                        continue;
                    }
                    // Only resolved names are collected, so two unresolvable mentions are not also
                    // reported as duplicates.
                    resolved.push_back(name);
                    if (!require_stills) continue;
                    const Json* asset = asset_by_name(Json(name), assets, field);
                    if (asset && !has_still(field, *asset))
                        issues.push_back(tag + ": 上镜资产「" + name + "」缺少已完成的参考图（" + field +
                                         "），请先补图或标记为未锁定风险");
                }
                // Duplicates are judged after normalisation: two spellings of one asset give two
                // resolved names but one distinct name. One issue is added per field, however many
                // repeats there are.
                const std::set<std::string> distinct(resolved.begin(), resolved.end());
                if (distinct.size() != resolved.size()) issues.push_back(tag + ": " + field + " 归一化后存在重复资产");
            }
            // This set is empty only when the clip lists no characters; the check of speakers
            // against the cast is then skipped.
            std::set<std::string> cast;
            for (const auto& v : list_or_none(clip, "characters"))
                cast.insert(canonical_asset_name(v, assets, std::string("characters")));
            std::size_t number = 0;
            for (const auto& entry : list_or_none(clip, "dialogue")) {
                // Counted before blank lines are skipped, so the reported number is the entry's
                // place in the list: after one blank entry, the next is reported as 台词2.
                ++number;
                if (!entry.is_object() || text::strip(value::text_or_empty(_get(entry, "line"))).empty()) continue;
                const std::string n = std::to_string(number);
                const std::string speaker = _normalize_mention(_get(entry, "speaker"));
                const std::string who = canonical_asset_name(Json(speaker), assets, std::string("characters"));
                if (is_internal_id(Json(speaker)))
                    issues.push_back(tag + ": 台词" + n + " 说话人「" + speaker + "」是内部ID，应改用中文规范名");
                if (who.empty())
                    issues.push_back(tag + ": 台词" + n + " 说话人「" + speaker + "」无法解析到角色资产");
                else if (!cast.empty() && !cast.count(who))
                    issues.push_back(tag + ": 台词" + n + " 说话人「" + who +
                                     "」未出现在本段 characters 中，台词与画面人物不一致");
                for (const char* key : {"start_second", "end_second"})
                    if (!valid_time(entry, key))
                        issues.push_back(tag + ": 台词" + n + " 缺少有效的 " + key + "（禁止问号/空值）");
            }
        }
    }
    return issues;
}

std::vector<std::pair<std::string, const Json*>> used_visual_assets(const Json& storyboards, const Json& assets,
                                                                    long long episode_limit) {
    std::vector<std::pair<std::string, const Json*>> order;
    std::map<StillKey, std::size_t> at;
    // A repeated asset keeps its first place in the order but takes the latest pointer. Items of
    // one kind without an id share a single key and so collapse into one entry.
    const auto store = [&](const std::string& kind, const Json* item) {
        const StillKey key{kind, asset_key_id(*item)};
        const auto it = at.find(key);
        if (it != at.end()) {
            order[it->second].second = item;
        } else {
            at[key] = order.size();
            order.emplace_back(kind, item);
        }
    };
    if (!storyboards.is_array()) return order;
    for (const auto& board : storyboards) {
        const Json& ep = _get(board, "episode");
        // An empty episode reads as 0 and therefore passes any limit of 0 or more.
        const long long episode = value::is_empty(ep) ? 0 : value::to_int_or_throw(ep);
        if (episode > episode_limit) continue;
        // The location of one clip is handed to the next as context for resolving it. It starts
        // afresh for each board, so a location never carries over between episodes.
        const Json* previous = nullptr;
        for (const auto& clip : list_or_none(board, "clips")) {
            const auto found = asset_library::resolve_clip_assets(clip, assets, previous);
            previous = found.location;
            if (found.location) store("locations", found.location);
            for (const Json* prop : found.props) store("props", prop);
        }
    }
    return order;
}

}  // namespace app::asset_validation
