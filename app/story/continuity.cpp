/*
 * Gates that throw ValueError at the first failing stage and return nothing useful on success. The
 * detailed findings come from the quality_gates audits and the dialogue checks, while the code
 * here fixes the numbering rules, the order of the stages and how many findings a message quotes.
 */
#include "app/story/continuity.h"

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/story/quality_gates.h"

namespace app::continuity {

const std::vector<std::string> _TWIST_PLACEHOLDERS = {
    "大快人心", "情绪得到释放", "情绪释放", "反转强烈", "爽点十足", "反转与爽点",
    "强烈反转", "令人惊喜",     "出人意料", "无",       "无反转",
};

using quality_gates::_get;
using quality_gates::_join_first;

bool _filled(const Json& value) { return quality_gates::_filled(value); }

void validate_episode_cards(const Json& cards, long long start) {
    if (!cards.is_array() || cards.empty()) throw ValueError("分集卡为空");
    for (std::size_t i = 0; i < cards.size(); ++i) {
        const long long expected = start + static_cast<long long>(i);
        if (quality_gates::_episode_int(_get(cards[i], "episode")) != expected)
            throw ValueError("第" + std::to_string(expected) + "集编号不连续");
        // The last argument is false for the first card of the batch and true for those after it,
        // whatever number the batch starts at.
        const auto issues = quality_gates::audit_card(cards[i], expected, expected > start);
        if (!issues.empty()) throw ValueError(_join_first(issues, 3));
    }
}

void validate_series_outline(const Json& cards, bool require_level) {
    const auto issues = quality_gates::audit_outline(cards, require_level);
    if (!issues.empty()) throw ValueError(_join_first(issues, 4));
}

// Placeholders match anywhere, so a long payoff containing 情绪释放 still fails. The length test keeps
// the one-character entry 无 out of that search, where it would reject ordinary sentences using the
// character.
bool _valid_twist_payoff(const Json& value) {
    if (!_filled(value)) return false;
    const std::string t = text::strip(value::text_form(value));
    for (const auto& p : _TWIST_PLACEHOLDERS)
        if (text::length(p) >= 2 && t.find(p) != std::string::npos) return false;
    return text::length(t) >= 12;
}

void validate_episode_script(const Json& script, long long episode, int max_chars, int episode_seconds,
                             const Json& card) {
    const std::string at = "第" + std::to_string(episode) + "集";
    const Json& scenes = _get(script, "scenes");
    if (!scenes.is_array() || scenes.empty()) throw ValueError(at + "没有可拍场景");
    const Json& claimed = _get(script, "episode");
    // An empty number reads as 0, so it fails for episode 1 but would match episode 0.
    const auto number = value::is_empty(claimed) ? std::optional<std::int64_t>(0) : value::to_int(claimed);
    if (!number || *number != episode) throw ValueError(at + "剧本编号错误");
    if (!_filled(_get(script, "continuity_out"))) throw ValueError(at + "缺少结尾状态");
    for (std::size_t i = 0; i < scenes.size(); ++i) {
        const std::string scene_at = at + "场景" + std::to_string(i + 1);
        const Json& scene = scenes[i];
        if (!scene.is_object()) throw ValueError(scene_at + "格式错误");
        for (const char* field : {"place", "characters", "action"})
            if (!_filled(_get(scene, field))) throw ValueError(scene_at + "缺少" + field);
        if (i > 0) {
            // The scene being left owns the hand-over to the new place.
            const Json& before = scenes[i - 1];
            // With places A, A, B the transition must sit on scene 2, yet the message names scene
            // 3. Places are compared as exact values.
            if (_get(scene, "place") != _get(before, "place") && !_filled(_get(before, "transition")))
                throw ValueError(scene_at + "换地点却没有转场");
        }
    }
    const auto payoff = quality_gates::audit_script_payoff(script, card);
    if (!payoff.empty()) throw ValueError(at + _join_first(payoff, 3));
    // Both checks share one limit of three, dialogue first, so three dialogue findings hide any
    // emotional arc finding.
    auto findings = dialogue::script_dialogue_issues(script, max_chars, episode_seconds);
    for (auto& f : quality_gates::emotional_arc_issues(script)) findings.push_back(std::move(f));
    if (!findings.empty()) throw ValueError(at + _join_first(findings, 3));
}

}  // namespace app::continuity
