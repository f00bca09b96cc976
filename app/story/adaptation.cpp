/*
 * Turns an adaptation strength into a tier with its contract text, and carries out or checks the
 * changes that code can make itself. A strength goes through normalize_strength and strength_level
 * before a label, contract or test is chosen. repair_mapping brings a setting table into the form
 * that mapping_issues checks and _replace_settings applies, while select_tidy_draft decides
 * between the source and a tidied draft. The renaming functions collect old and new names, sort
 * them longest first and pass them to replace_claimed for plain text or clean_value for JSON.
 * Calls share only constant tables and patterns.
 */
#include "app/story/adaptation.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/base/value.h"

namespace app::adaptation {

// ---------------------------------------------------------------- strength

int normalize_strength(const Json& value) {
    // Stays empty when the value cannot be read as a number; the default strength is used then.
    std::optional<std::int64_t> n;
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The clamp comes before the cast because converting a double outside the integer's range
        // is undefined. Fractions are cut, so 49.9 becomes 49; infinities and NaN leave n empty.
        if (std::isfinite(d)) n = static_cast<std::int64_t>(std::trunc(std::clamp(d, -1e9, 1e9)));
    } else if (value.is_number_unsigned()) {
        // A value above the signed range could turn negative in the cast and end as 0. Capped at
        // 1000 first, it ends as 100.
        n = static_cast<std::int64_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), 1000));
    } else {
        n = value::to_int(value);
    }
    const std::int64_t v = n.value_or(STRENGTH_DEFAULT);
    // The result is within 0 to 100 for any input: -5 gives 0 and 250 gives 100.
    return static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(100, v)));
}

// Each limit belongs to the lower tier, so the limits must ascend for all four tiers to be
// reachable. Callers compare the returned words as text, system_prompt among them; a changed word
// has to be changed there too.
std::string strength_level(const Json& value) {
    const int n = normalize_strength(value);
    if (n <= STRENGTH_TIDY_MAX) return "tidy";
    if (n <= STRENGTH_LIGHT_MAX) return "light";
    if (n <= STRENGTH_DEEP_MAX) return "deep";
    return "recreate";
}

std::string strength_label(const Json& value) {
    const std::string level = strength_level(value);
    if (level == "tidy") return "0% · 仅理顺：人名剧情数字全不变，只整理文字";
    if (level == "light") return "轻度改编：换人名地名金额，情节顺序基本保留";
    if (level == "deep") return "深度改编（默认）：骨干保留，指纹全换新";
    // Only “recreate” is left at this point.
    return "100% · 完全重写：原作仅作参考，全新创作";
}

std::string strength_tier_label(const Json& value) {
    const std::string level = strength_level(value);
    if (level == "tidy") return "仅理顺";
    if (level == "light") return "轻度改编";
    if (level == "deep") return "深度改编";
    return "完全重写";
}

bool is_tidy(const Json& value) { return strength_level(value) == "tidy"; }
bool needs_fingerprint_rewrite(const Json& value) { return strength_level(value) != "tidy"; }

// The contract is inserted as it stands into the system prompt, and its wording claims priority
// over the stage text before it. Here “deep” is the case that falls through to the last return,
// whereas the label functions end with “recreate”.
std::string strength_contract(const Json& value) {
    const std::string level = strength_level(value);
    if (level == "tidy")
        return "【改编幅度 0% · 仅理顺】【最高优先级·覆盖上文】无论上文提示词如何要求全面改编、换指纹或另起标题，本次一律以本节为准：本次不是改编，而是整理。\n"
               "严格保留原文的人物姓名、称呼、地点、时间、金额、数字、道具、事件顺序与因果，并保留原作的对白语气与结局。先判断原文是否已经通顺，能直接用就保留；只有明显的断句、误识别、重复或指代问题才做最小修订。后续分集与台词只能呈现原作已有的推进与兑现。禁止改名、禁止换金额、禁止重构情节、禁止新增原作没有的场景或反转、禁止另起新标题（沿用原标题）。仅在整理底稿任务里填写 edit_needed；无须整理时 adapted_novel 留空。";
    if (level == "light")
        return "【改编幅度偏低 · 轻度改编】【覆盖默认深度改编】以原作为主，只替换表层指纹：人物新名、地点新名、金额与职业换成新设定并保持自洽；事件的先后顺序、因果结构、关键道具和爽点方向尽量沿用原作，不新增大段原作没有的剧情。改写要完整自然，但不必大改骨架。";
    if (level == "recreate")
        return "【改编幅度 100% · 完全重写】【覆盖默认的骨干保留要求】原小说仅作灵感参考，不是必须忠实的底稿。\n"
               "在保留宽泛题材类型与核心情绪（如逆境反击、绝境翻盘）的前提下，彻底重新创作：人物身份、关系与处境、世界背景与行业、地点、关键道具、对手手法、证据链、冲突顺序、反转设计、高潮与结局全部推倒重来。原作的具体事件、场景、桥段与冲突顺序都不要照搬；允许新增大量原作没有的可拍场景。人物新名与设定表只作为命名种子，可在此之上进一步重新塑造。输出一个能独立成立、与原作只有题材气质相似的全新故事。";
    return "【改编幅度 50% · 深度改编（默认）】保留原作的骨干与爽点方向，但人物、地点、事件、金额、数字、职业、行业、关键道具与反转呈现要全面换新，原作的具体金额与职业指纹零残留；冲突顺序可重排，结局呈现可重新组织，确保是一个可独立成立的新故事（即现有的深度改编规范）。";
}

// ---------------------------------------------------------------- setting table

namespace {

// The table keys that repair_mapping, mapping_issues and _replace_settings walk through. Only
// “amounts” gets special treatment, being compared by money terms instead of by text.
const char* const CATEGORIES[] = {"locations", "amounts", "industries"};

// Horspool search: skips ahead by up to the needle's length, several times
// faster than a first-byte scan on CJK text, where lead bytes repeat constantly.
class ByteSearch {
public:
    // The needle must outlive the searcher.
    explicit ByteSearch(std::string_view needle) : searcher_(needle.begin(), needle.end()) {}
    std::size_t find(std::string_view hay, std::size_t from) const {
        // An iterator beyond the end would be undefined; a start exactly at the end is allowed and
        // finds nothing.
        if (from > hay.size()) return std::string_view::npos;
        const auto it = std::search(hay.begin() + static_cast<std::ptrdiff_t>(from), hay.end(), searcher_);
        return it == hay.end() ? std::string_view::npos : static_cast<std::size_t>(it - hay.begin());
    }

private:
    std::boyer_moore_horspool_searcher<std::string_view::const_iterator> searcher_;
};

// Whether `needle` occurs in `hay`; the hallucination test runs once per
// table entry over the whole novel.
bool occurs(std::string_view hay, std::string_view needle) {
    return ByteSearch(needle).find(hay, 0) != std::string_view::npos;
}


// Absent, null or empty values read as an empty list.
Json list_or_empty(const Json& plan, const char* key) {
    if (!plan.is_object() || !plan.contains(key)) return Json::array();
    const Json& v = plan.at(key);
    // A value that is neither empty nor an array comes back as it is, so callers still have to
    // test is_array; mapping_issues reports that case.
    return value::is_empty(v) ? Json::array() : v;
}

// `_text` of a record's field (absent reads as empty).
std::string member_text(const Json& entry, const char* key) {
    return _text(entry.contains(key) ? entry.at(key) : Json());
}

// One common money term is enough to count as unchanged. If either side has no money term, the
// result is false.
bool shares_term(std::string_view a, std::string_view b) {
    const auto ta = money_terms(a);
    for (const auto& t : money_terms(b))
        if (ta.count(t)) return true;
    return false;
}

}  // namespace

// Makes a table usable without asking the model again. It drops entries that cannot be applied,
// replaces unusable new amounts with generated ones, adds an entry for each source amount not yet
// covered, and tidies the plot changes. Other keys of the plan pass through unchanged, and a plan
// that is not an object starts out empty.
Json repair_mapping(Json plan, std::string_view source) {
    Json result = plan.is_object() ? std::move(plan) : Json::object();
    const std::set<std::string> source_terms = money_terms(source);
    // Source amounts are taken from the start: a new amount equal to another
    // source amount would itself be a leftover.
    std::set<std::string> used_new = source_terms;
    for (const char* category : CATEGORIES) {
        const Json value = list_or_empty(result, category);
        Json kept = Json::array();
        if (value.is_array()) {
            const bool amounts = std::string_view(category) == "amounts";
            for (const auto& entry : value) {
                if (!entry.is_object()) continue;
                const std::string old = member_text(entry, "original");
                std::string fresh = member_text(entry, "new");
                // An original that does not occur in the source could never be replaced, so the
                // entry goes.
                if (old.empty() || !occurs(source, old)) continue;
                if (amounts) {
                    // A missing or unchanged amount can be generated by code, so the entry is
                    // kept. For places and industries there is nothing to derive a name from, and
                    // such an entry is skipped below.
                    if (fresh.empty() || shares_term(old, fresh)) fresh = _next_amount(Json(old), used_new);
                } else if (fresh.empty() || fresh == old) {
                    continue;
                }
                used_new.insert(fresh);
                // Its normalised form too: code-made amounts compare by it.
                used_new.insert(_norm_money(fresh));
                kept.push_back(Json{{"original", old}, {"new", fresh}});
            }
        }
        result[category] = std::move(kept);
    }
    std::set<std::string> registered;
    // Collects the money terms already covered by the kept entries; one entry can cover several.
    for (const auto& entry : result["amounts"])
        for (const auto& t : money_terms(entry["original"].get_ref<const std::string&>())) registered.insert(t);
    // With an empty plan this loop supplies the whole amount table. The set is sorted, so the
    // added entries come in the same order for the same source.
    for (const auto& term : source_terms) {
        if (registered.count(term)) continue;
        result["amounts"].push_back(Json{{"original", term}, {"new", _next_amount(Json(term), used_new)}});
    }
    const Json beats = list_or_empty(result, "plot_changes");
    Json cleaned = Json::array();
    if (beats.is_array()) {
        for (const auto& entry : beats) {
            if (!entry.is_object()) continue;
            const std::string new_beat = member_text(entry, "new_beat");
            // A plot change needs its new beat; the original beat and the reason may be blank.
            if (new_beat.empty()) continue;
            cleaned.push_back(Json{{"original_beat", member_text(entry, "original_beat")}, {"new_beat", new_beat},
                                   {"reason", member_text(entry, "reason")}});
        }
    }
    result["plot_changes"] = std::move(cleaned);
    return result;
}

// Only reads the plan and reports at most one issue per entry, the first that applies: missing
// text, new text equal to the old, original absent from the source, or an amount whose number did
// not change. An empty result means that no issue was found.
std::vector<std::string> mapping_issues(const Json& plan, std::string_view source) {
    if (!plan.is_object()) return {"设定改写表不是对象"};
    std::vector<std::string> issues;
    for (const char* category : CATEGORIES) {
        const std::string key = category;
        const Json value = list_or_empty(plan, category);
        if (!value.is_array()) {
            issues.push_back(key + " 不是数组");
            continue;
        }
        int number = 0;
        for (const auto& entry : value) {
            // Counts from 1 and includes entries that are skipped as non-objects, so the number is
            // the entry's position in the array.
            const std::string at = key + "[" + std::to_string(++number) + "]";
            if (!entry.is_object()) {
                issues.push_back(at + " 不是对象");
                continue;
            }
            const std::string old = member_text(entry, "original");
            const std::string fresh = member_text(entry, "new");
            if (old.empty() || fresh.empty())
                issues.push_back(at + " 缺少 original 或 new");
            else if (fresh == old)
                issues.push_back(at + " 的 new 原样回显 original「" + old + "」，等于没改写");
            else if (!occurs(source, old))
                issues.push_back(at + " 的 original「" + old + "」不在原文中");
            else if (key == "amounts" && shares_term(old, fresh))
                issues.push_back(at + " 金额「" + old + "→" + fresh + "」数值未变，必须换数字");
        }
    }
    // The list is cut after it is complete; the first eight in category order remain.
    if (issues.size() > 8) issues.resize(8);
    return issues;
}

// ---------------------------------------------------------------- tidy acceptance

const Regex& TIDY_NUMBERS_RE() {
    // Digits count anywhere, Chinese numerals only directly before a unit. “三年” yields “三”, while
    // “一直” yields nothing. The lookahead leaves the unit itself out of the match.
    static const Regex re("\\d+(?:\\.\\d+)?|[零〇一二两三四五六七八九十百千万亿]+(?=[年月日岁秒分点集元块笔人])");
    return re;
}

namespace {

// Keeps order, repeats and spelling. Numbers are compared as written, so changing “三年” to “3年”
// counts as a difference.
std::vector<std::string> number_list(std::string_view s) {
    std::vector<std::string> out;
    for (const auto& m : TIDY_NUMBERS_RE().find_all(s)) out.push_back(m.str());
    return out;
}

// Letters and numbers only (white space, punctuation, symbols and "_" removed).
std::u32string letters_and_digits(std::string_view s) {
    static const Regex NOT_WORD("[^\\p{L}\\p{N}]+");
    return text::to_u32(NOT_WORD.replace(s, ""));
}

// Packs two neighbouring characters into one integer, the first in the high 32 bits, so that pairs
// sort and compare quickly. Repeats are kept: four characters always give three pairs.
std::vector<std::uint64_t> sorted_pairs(const std::u32string& s) {
    std::vector<std::uint64_t> pairs;
    // With an empty text, size() - 1 would wrap round to a huge number.
    if (s.size() >= 2) pairs.reserve(s.size() - 1);
    for (std::size_t i = 0; i + 1 < s.size(); ++i)
        pairs.push_back((static_cast<std::uint64_t>(s[i]) << 32) | static_cast<std::uint64_t>(s[i + 1]));
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

}  // namespace

// Returns the chosen text with a message explaining the choice. Each failed check returns the
// source unchanged, so the draft is taken only if it was requested, has text, keeps the numbers
// and stays close to the original wording.
std::pair<std::string, std::string> select_tidy_draft(const std::string& source, const Json& result) {
    // The flag must be a real boolean true; a missing flag or the string “true” keeps the source.
    if (!result.is_object() || !result.contains("edit_needed") || !result.at("edit_needed").is_boolean() ||
        !result.at("edit_needed").get<bool>())
        return {source, "原文可直接使用，保留原稿。"};
    const Json candidate = result.contains("adapted_novel") ? result.at("adapted_novel") : Json();
    if (!candidate.is_string() || text::strip(candidate.get_ref<const std::string&>()).empty())
        return {source, "整理稿未返回可用正文，保留原稿。"};
    const std::string& after_text = candidate.get_ref<const std::string&>();
    // The lists must be equal, so a number that is added, removed, moved or respelled rejects the
    // draft.
    if (number_list(source) != number_list(after_text)) return {source, "整理稿改变了原文数字或顺序，保留原稿。"};
    const std::u32string before = letters_and_digits(source);
    const std::u32string after = letters_and_digits(after_text);
    // Equal letters and digits mean that only punctuation, spacing or symbols changed, and no
    // similarity test is needed.
    if (before != after) {
        const auto a = sorted_pairs(before);
        const auto b = sorted_pairs(after);
        std::size_t common = 0;
        // Walks both sorted lists together and counts the pairs they share. Both indexes advance
        // on a match, so a repeated pair counts only as often as it occurs in both texts.
        for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
            if (a[i] == b[j]) {
                ++common, ++i, ++j;
            } else if (a[i] < b[j]) {
                ++i;
            } else {
                ++j;
            }
        }
        // Divides by the larger pair count, so long additions lower the score as much as long
        // cuts; the 1 prevents division by zero. With 101 and 111 characters the divisor is 110:
        // 95 shared pairs pass at about 0.864, 94 fail at about 0.855.
        const double denom = static_cast<double>(std::max<std::int64_t>(
            {1, static_cast<std::int64_t>(before.size()) - 1, static_cast<std::int64_t>(after.size()) - 1}));
        if (static_cast<double>(common) / denom < 0.86) return {source, "整理稿改动过多，保留原稿。"};
    }
    return {after_text, "已在保留原文事实的前提下做轻量整理。"};
}

// ---------------------------------------------------------------- replacement passes

namespace {

using Table = std::vector<std::pair<std::string, std::string>>;  // old -> new, insertion order

// The first mapping of an old text stays; later ones are ignored.
void table_put_first(Table& table, const std::string& old, const std::string& fresh) {
    for (const auto& [k, v] : table)
        if (k == old) return;
    table.emplace_back(old, fresh);
}

// The last mapping of an old text wins but keeps the position of the first, which matters for
// equal lengths in longest_first.
void table_put_last(Table& table, const std::string& old, const std::string& fresh) {
    for (auto& [k, v] : table)
        if (k == old) {
            v = fresh;
            return;
        }
    table.emplace_back(old, fresh);
}

// Longest old text first; equal lengths keep their table order.
Table longest_first(Table table) {
    // A name inside a longer name must wait: “张三丰” has to be handled before “张三”, or its first two
    // characters would be replaced separately.
    std::stable_sort(table.begin(), table.end(), [](const auto& a, const auto& b) {
        return text::length(a.first) > text::length(b.first);
    });
    return table;
}

// Replaces the old texts one after another, as the placeholder method does,
// but on segments: an occurrence claims its bytes, and no later old text can
// match inside or across a claimed stretch, so no marker can be corrupted
// whatever the old texts hold. `between` rewrites the unclaimed stretches
// (the amount pass of the setting table); the result is built once.
std::string replace_claimed(std::string_view text, const Table& ordered,
                            const std::function<std::string(std::string_view)>& between = nullptr) {
    struct Claim {
        std::size_t start, end, index;
    };
    std::vector<Claim> claims;
    // One flag for each byte of the source; a set flag means that an earlier old text owns the
    // byte.
    std::vector<std::uint8_t> claimed(text.size(), 0);
    for (std::size_t index = 0; index < ordered.size(); ++index) {
        const std::string& old = ordered[index].first;
        // An empty text would match everywhere without moving the search forward.
        if (old.empty()) continue;
        const ByteSearch search(old);
        std::size_t pos = 0;
        // Example with “张三丰” before “张三” on “张三丰见张三”: the first claims bytes 0 to 9. The second is
        // found at 0, meets the claim, resumes at 9 and then claims 12 to 18.
        while ((pos = search.find(text, pos)) != std::string_view::npos) {
            const std::size_t end = pos + old.size();
            std::size_t blocked = end;
            for (std::size_t i = pos; i < end; ++i)
                if (claimed[i]) {
                    blocked = i;
                    break;
                }
            if (blocked != end) {
                // Continue after the claimed stretch that blocked this occurrence.
                std::size_t next = blocked;
                while (next < text.size() && claimed[next]) ++next;
                // No match is missed by this jump: an occurrence of the same length that starts
                // between here and there would also cover a claimed byte.
                pos = next;
                continue;
            }
            std::fill(claimed.begin() + static_cast<std::ptrdiff_t>(pos), claimed.begin() + static_cast<std::ptrdiff_t>(end), 1);
            claims.push_back({pos, end, index});
            pos = end;
        }
    }
    // Claims were gathered in table order and are needed in text order. They never overlap, so the
    // start alone decides.
    std::sort(claims.begin(), claims.end(), [](const Claim& a, const Claim& b) { return a.start < b.start; });
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    std::size_t at = 0;
    auto flush = [&](std::size_t upto) {
        // Nothing lies between two claims that touch, and `between` is not called for an empty
        // stretch.
        if (upto <= at) return;
        const std::string_view stretch = text.substr(at, upto - at);
        if (between)
            out += between(stretch);
        else
            out.append(stretch);
    };
    for (const auto& c : claims) {
        flush(c.start);
        // The new text goes straight to the output and is not searched again. With A→B and B→C in
        // one table, an A becomes B and not C.
        out += ordered[c.index].second;
        at = c.end;
    }
    flush(text.size());
    return out;
}

// Reads aliases in the shapes a model may return: an array, a single text, or an object whose keys
// are the names. Any other type gives none. The results may be empty or short, so the callers
// filter by length.
std::vector<std::string> aliases_of(const Json& entry) {
    std::vector<std::string> out;
    if (!entry.contains("aliases")) return out;
    const Json& aliases = entry.at("aliases");
    if (value::is_empty(aliases)) return out;
    if (aliases.is_array()) {
        for (const auto& a : aliases) out.push_back(text::strip(value::text_or_empty(a)));
    } else if (aliases.is_string()) {
        // A single text iterates as its characters, none of which is long enough.
        const std::string& s = aliases.get_ref<const std::string&>();
        std::size_t i = 0;
        while (i < s.size()) {
            const std::size_t at = i;
            text::next_cp(s, i);
            out.push_back(text::strip(s.substr(at, i - at)));
        }
    } else if (aliases.is_object()) {
        for (auto it = aliases.begin(); it != aliases.end(); ++it) out.push_back(text::strip(it.key()));
    }
    return out;
}

// Returns a reference into the plan, or to a shared empty array when the group is absent or not an
// array; the plan must outlive its use.
const Json& group(const Json& plan, const char* key) {
    static const Json empty = Json::array();
    if (!plan.is_object() || !plan.contains(key) || !plan.at(key).is_array()) return empty;
    return plan.at(key);
}

// The rename table of one group, first mapping of a text winning; also
// reports repeated new names when asked to.
Table rename_table(const Json& plan, const char* group_key, const char* old_key, const char* new_key, bool unique_new) {
    Table table;
    std::set<std::string> taken_new;
    for (const auto& entry : group(plan, group_key)) {
        if (!entry.is_object()) continue;
        const std::string old = member_text(entry, old_key);
        const std::string fresh = member_text(entry, new_key);
        if (old.empty() || fresh.empty() || old == fresh) continue;
        if (unique_new) {
            // Two people with one new name could no longer be told apart in the text, so this
            // stops the rename. A second entry for the same person with the same new name is
            // refused as well.
            if (taken_new.count(fresh)) throw ValueError("人物改名存在重复新名：" + fresh);
            taken_new.insert(fresh);
        }
        std::vector<std::string> forms{old};
        for (auto& a : aliases_of(entry)) forms.push_back(std::move(a));
        for (const auto& form : forms)
            if (text::length(form) >= 2) table_put_first(table, form, fresh);
    }
    return table;
}

}  // namespace

// Tells whether at least one rename could be carried out. Repeated new names are not checked here,
// so _rename_characters can still throw after a true result.
bool has_usable_character_entry(const Json& plan) {
    try {
        return !rename_table(plan, "characters", "original_name", "new_name", false).empty();
    } catch (const std::exception&) {
        return false;
    }
}

std::string _rename_characters(std::string_view source, const Json& plan) {
    const Table table = rename_table(plan, "characters", "original_name", "new_name", true);
    // Character renaming requires a mapping and fails without one; _rename_places returns the
    // source unchanged in that case.
    if (table.empty()) throw ValueError("没有识别到可执行的人物改名映射");
    return replace_claimed(source, longest_first(table));
}

std::string _rename_places(std::string_view source, const Json& plan) {
    const Table table = rename_table(plan, "locations", "original_place", "new_place", false);
    if (table.empty()) return std::string(source);
    return replace_claimed(source, longest_first(table));
}

// Applies the setting table in one pass: places and industries by exact text, amounts by their
// money terms. A later entry for the same original overrides an earlier one in both tables.
std::string _replace_settings(std::string_view source, const Json& plan) {
    if (!plan.is_object()) return std::string(source);
    static const Regex& money = MONEY_RE();
    Table texts;
    std::map<std::string, std::string> amounts;
    for (const char* category : CATEGORIES) {
        const bool is_amounts = std::string_view(category) == "amounts";
        for (const auto& entry : group(plan, category)) {
            if (!entry.is_object()) continue;
            const std::string old = member_text(entry, "original");
            const std::string fresh = member_text(entry, "new");
            if (text::length(old) < 2 || fresh.empty() || fresh == old) continue;
            if (is_amounts) {
                // Both sides must be a money expression from start to end, otherwise the entry is
                // ignored.
                if (money.fullmatch(old) && money.fullmatch(fresh))
                    for (const auto& term : money_terms(old)) amounts[term] = fresh;
                continue;
            }
            table_put_last(texts, old, fresh);
        }
    }
    // Amounts are replaced only in stretches that no place or industry has claimed, so a number
    // inside a replaced name, or inside its new text, is left alone.
    return replace_claimed(source, longest_first(texts),
                           [&](std::string_view stretch) { return replace_money(stretch, amounts); });
}

// ---------------------------------------------------------------- naming enforcement

namespace {

// Rebuilds a JSON value with the names replaced in its strings at any depth. Object keys stay as
// they are, since other code looks fields up by them; numbers, booleans and null are returned
// unchanged.
Json clean_value(const Json& value, const Table& ordered) {
    if (value.is_string()) {
        std::string s = value.get<std::string>();
        // Pairs apply one after another to the same string, so the caller must pass them longest
        // first.
        for (const auto& [old, fresh] : ordered)
            if (s.find(old) != std::string::npos) s = text::replace_all(s, old, fresh);
        return Json(std::move(s));
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& item : value) out.push_back(clean_value(item, ordered));
        return out;
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = clean_value(it.value(), ordered);
        return out;
    }
    return value;
}

}  // namespace

// Returns the outline's cards with leftover old names replaced; the inputs are not modified. Items
// that are not objects are dropped even when there is no usable plan, and an outline that is not
// an array gives an empty one.
Json _enforce_naming(const Json& outline, const Json& plan) {
    Json cards = Json::array();
    if (outline.is_array())
        for (const auto& item : outline)
            if (item.is_object()) cards.push_back(item);
    if (!plan.is_object()) return cards;
    // Characters and places share this table and the last mapping wins, so a place overrides a
    // character with the same old text. In rename_table the first one wins.
    Table table;
    const char* groups[][3] = {{"characters", "original_name", "new_name"}, {"locations", "original_place", "new_place"}};
    for (const auto& g : groups) {
        for (const auto& entry : group(plan, g[0])) {
            if (!entry.is_object()) continue;
            const std::string old = member_text(entry, g[1]);
            const std::string fresh = member_text(entry, g[2]);
            if (old.empty() || fresh.empty() || old == fresh) continue;
            std::vector<std::string> forms{old};
            for (auto& a : aliases_of(entry)) forms.push_back(std::move(a));
            for (const auto& form : forms)
                if (text::length(form) >= 2) table_put_last(table, form, fresh);
        }
    }
    if (table.empty()) return cards;
    const Table ordered = longest_first(table);
    Json out = Json::array();
    for (const auto& card : cards) out.push_back(clean_value(card, ordered));
    return out;
}

}  // namespace app::adaptation
