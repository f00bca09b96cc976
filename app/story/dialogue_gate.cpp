// The dialogue half of the script gate: every problem of an episode's lines
// that code cannot repair, in a fixed order (callers surface only the first few).
#include "app/base/regex.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/story/dialogue.h"
#include "app/story/dialogue_internal.h"

namespace app::dialogue {

namespace detail {

// The checks do not exclude one another, so one line can add several messages. The count is passed
// in because both callers have already measured the same text.
void append_line_style_issues(std::vector<std::string>& issues, const std::string& place, const std::string& text,
                              std::size_t count, const Json& line, const Json& max_chars,
                              std::string_view split_advice) {
    const int limit = accepted_max_chars(max_chars);
    if (static_cast<long long>(count) > limit) {
        issues.push_back(place + "共" + std::to_string(count) + "字，超过" + std::to_string(limit) + "字上限；" +
                         std::string(split_advice));
    }
    if (auto reason = fragment_issue(Json(text)); !reason.empty()) issues.push_back(place + "：" + reason);
    // Searches the text with its brackets still in place, since the pattern depends on them.
    if (const auto m = INLINE_ACTION().search(text)) {
        issues.push_back(place + "正文里写了动作“" + m->str() + "”；括号动作必须写进 action");
    }
    if (auto reason = broadcast_issue(Json(text)); !reason.empty()) issues.push_back(place + "：" + reason);
    // Uses find so that an absent delivery becomes null, which reads as empty text and gives no
    // finding, instead of touching a missing key.
    const auto delivery = line.find("delivery");
    if (auto reason = delivery_issue(delivery == line.end() ? Json() : *delivery); !reason.empty()) {
        issues.push_back(place + "：" + reason);
    }
}

}  // namespace detail

// Walks the scenes once, collecting line findings and summing speaking time for the whole episode.
// Each scene's name openings follow its lines, prop repetitions follow all scenes, and the time
// budget is judged last but placed first. A script that is not an object gives an empty list.
std::vector<std::string> script_dialogue_issues(const Json& script, const Json& max_chars,
                                                const Json& episode_seconds) {
    std::vector<std::string> issues;
    if (!script.is_object()) return issues;
    double total = 0.0;
    detail::for_each_scene(script, [&](std::size_t n, const Json& scene) {
        // Speaker and run length live inside the callback and so start afresh in each scene; total
        // lives outside because the budget covers the episode.
        std::string previous_speaker;
        int run = 0;
        std::size_t m = 0;
        if (const Json* lines = detail::list_field(scene, "dialogue")) {
            for (const auto& line : *lines) {
                ++m;
                if (!line.is_object()) continue;
                const std::string place = "场景" + std::to_string(n) + "台词" + std::to_string(m);
                const std::string speaker = text::strip(detail::field_text(line, "speaker"));
                const std::string text = text::strip(detail::line_field_text(line));
                // An incomplete line is reported and then left out of everything else: it adds no
                // time and neither extends nor breaks the current speaker's run.
                if (speaker.empty() || text.empty()) {
                    issues.push_back(place + "缺少说话人或台词内容");
                    continue;
                }
                detail::append_line_style_issues(issues, place, text, spoken_length(std::string_view(text)), line,
                                                 max_chars, "请按语义拆成两句完整的话或改为动作+反应");
                total += line_seconds(std::string_view(text));
                if (speaker == previous_speaker) {
                    ++run;
                } else {
                    previous_speaker = speaker;
                    run = 1;
                }
                // Fires for each line beyond the limit, not just the first: with a limit of 4, the
                // fifth and the sixth consecutive line are both reported.
                if (run > MAX_SAME_SPEAKER_RUN) {
                    issues.push_back(place + "：" + speaker + "连续说话超过" + std::to_string(MAX_SAME_SPEAKER_RUN) +
                                     "句，请插入对方的反应或动作");
                }
            }
        }
        for (const auto& reason : name_opening_issues(scene)) {
            issues.push_back("场景" + std::to_string(n) + "：" + reason);
        }
    });
    for (auto& message : prop_state_repetition_issues(script)) issues.push_back(std::move(message));
    // Raises an error when the episode length cannot be read as a number, so a script is not
    // passed without a budget. As an illustration, a ratio of 0.5 would allow 30 seconds of speech
    // in a 60-second episode.
    const double budget = value::to_float_or_throw(episode_seconds) * DIALOGUE_BUDGET_RATIO;
    // Speech that exactly uses up the budget passes.
    if (total > budget) {
        // Inserted at the front because callers show only the first few findings, and an overrun
        // concerns the whole script.
        issues.insert(issues.begin(), "全集台词按每秒" + detail::short_real(SPEECH_RATE) + "字的预算需" +
                                          value::fixed(total, 1) + "秒，超过" + value::text_form(episode_seconds) +
                                          "秒剧集的" + detail::whole_percentage(DIALOGUE_BUDGET_RATIO) +
                                          "；请删减解释性、重复性对白，改为表情、停顿和可见行动");
    }
    return issues;
}

}  // namespace app::dialogue
