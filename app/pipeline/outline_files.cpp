/*
 * Names outline batch files, reduces outline JSON to a plain list of cards and decides how many
 * finished episodes a folder holds. completed_outline_count passes the stored outline through
 * _normalize_outline and _outline_span_matches, then weighs it against the plan or, without one,
 * the saved status. The two counting functions answer 0 instead of throwing, whereas
 * _check_outline_delivery reports by exception.
 */
#include "app/pipeline/outline_files.h"

#include <cstdio>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/project/storage.h"
#include "app/story/quality_gates.h"

namespace app::pipeline {

// Three digits is a minimum width: 1 and 12 give 001_012, while 1000 keeps its four digits.
std::string outline_batch_name(long long start, long long end) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "02_outline_batch_%03lld_%03lld.json", start, end);
    return buf;
}

// Unwraps one level, taking the first listed key that holds an array, then drops items without an
// episode: {"episodes":[{"episode":1},"note"]} becomes [{"episode":1}].
Json _normalize_outline(const Json& value) {
    const Json* v = &value;
    if (v->is_object())
        for (const char* key : {"episode_cards", "episodes", "outline", "cards", "items"}) {
            auto it = v->find(key);
            if (it != v->end() && it->is_array()) {
                v = &*it;
                break;
            }
        }
    Json cards = Json::array();
    if (!v->is_array()) return cards;
    for (const auto& item : *v)
        if (item.is_object() && item.contains("episode") && !item["episode"].is_null()) cards.push_back(item);
    return cards;
}

// Order matters: start 13 and count 12 need episodes 13 to 24 in sequence, without gaps or
// repeats.
bool _outline_span_matches(const Json& cards, long long start, long long count) {
    if (!cards.is_array() || static_cast<long long>(cards.size()) != count) return false;
    for (std::size_t i = 0; i < cards.size(); ++i) {
        if (!cards[i].is_object() || !cards[i].contains("episode")) return false;
        const auto number = value::to_int(cards[i]["episode"]);
        if (!number || *number != start + static_cast<long long>(i)) return false;
    }
    return true;
}

int outline_plan_count(const std::filesystem::path& folder) {
    try {
        const Json plan = storage::read_json(folder / OUTLINE_PLAN_FILE, Json::object());
        if (!plan.is_object()) return 0;
        const long long n = quality_gates::_episode_int(plan.contains("episode_count") ? plan["episode_count"] : Json());
        return n >= 1 && n <= 200 ? static_cast<int>(n) : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

int completed_outline_count(const std::filesystem::path& folder) {
    try {
        const Json cards = _normalize_outline(storage::read_json(folder / SERIES_OUTLINE_FILE));
        const long long count = static_cast<long long>(cards.size());
        if (count < 1 || count > 200 || !_outline_span_matches(cards, 1, count)) return 0;
        // A known plan decides alone: 24 cards against a planned 60 are a prefix and give 0.
        if (const int planned = outline_plan_count(folder)) return planned == count ? static_cast<int>(count) : 0;
        const Json status = storage::read_json(folder / "status.json", Json::object());
        if (status.is_object() && status.value("stage", Json()) == Json("全剧大纲")) {
            const Json progress = status.value("progress", Json());
            // Without a plan, a status still in the outline stage below 22 means unfinished;
            // missing progress counts as 0.
            const double p = value::is_empty(progress) ? 0.0 : value::to_float_or_throw(progress);
            if (p < 22) return 0;
        }
        return static_cast<int>(count);
    } catch (const std::exception&) {
        return 0;
    }
}

std::string _progress_desc(long long start, long long end, long long total) {
    // Episodes 13 to 24 of 60 give 20-40%, and the end value picks the phase. total must be above
    // zero.
    const long long p1 = static_cast<long long>(value::round_half_even(double(start - 1) / double(total) * 100.0));
    const long long p2 = static_cast<long long>(value::round_half_even(double(end) / double(total) * 100.0));
    const std::string span = "（全剧约 " + std::to_string(p1) + "-" + std::to_string(p2) + "%），";
    if (p2 <= 25) return "开篇" + span + "重在钩子抛出与世界观铺陈";
    if (p2 <= 60) return "发展期" + span + "重在冲突升级与人物关系变化";
    if (p2 <= 85) return "高潮期" + span + "重在主线对决与伏笔回收";
    return "收尾期" + span + "重在终极悬念与结局收束";
}

void _check_outline_delivery(const Json& cards, long long total, const Json& outcome, const Json& previous) {
    const Json* before = previous.is_null() ? nullptr : &previous;
    for (const auto& card : cards) {
        // The final episode is recognised by the card's own number, not its position in the batch.
        const long long number = quality_gates::_episode_int(card.is_object() && card.contains("episode")
                                                                 ? card["episode"] : Json());
        auto issues = quality_gates::outline_delivery_issues(card, number == total, outcome);
        if (before && quality_gates::repeated_causal_beat(*before, card)) issues.push_back("重复前一集的因果和结果");
        if (!issues.empty()) {
            issues.resize(std::min<std::size_t>(issues.size(), 3));
            throw ValueError("第" + std::to_string(number) + "集大纲未达到剧情交付要求：" + text::join(issues, "；"));
        }
        // Each accepted card becomes the predecessor for the next repeat check, so cards must
        // arrive in story order.
        before = &card;
    }
}

}  // namespace app::pipeline
