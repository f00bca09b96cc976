#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/prompting/stage_prompts.h"

// The assembled stage prompts name every field the stages' checks read, so a
// model following them returns exactly the shapes the gates accept.
TEST(StagePromptTexts, NameEveryCheckedField) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"series_outline_batch.txt",
         {"episode", "title", "synopsis", "premise", "opening_hook", "conflict", "causal_chain", "trigger",
          "opposition", "leverage", "choice", "consequence", "payoff_level", "major", "minor", "twist_payoff",
          "emotional_payoff", "ending_hook", "continuity_in", "continuity_out", "final_outcome", "batch_count",
          "previous_cards", "outline_validation_feedback", "progress_desc", "时间：", "结果：", "series_resolution"}},
        {"episode_script.txt",
         {"episode", "title", "estimated_seconds", "payoff_beats", "scene_id", "setup", "twist", "payoff",
          "scenes", "summary", "continuity_out", "asset_refs", "final_resolution", "outcome", "interior", "place",
          "time", "characters", "action", "dialogue", "speaker", "line", "delivery", "props", "sfx", "transition",
          "episode_card", "causal_ledger", "next_cards", "is_final_episode", "max_dialogue_chars", "重音", "停顿",
          "句尾", "语速", "【对白硬约束 · 自动校验】"}},
        {"h3_english.txt", {"fragments", "translations", "\"1\"", "无可读文字", "no legible text"}},
    };
    for (const auto& [file, words] : cases) {
        const std::string prompt = app::stage_prompts::system_prompt(file, 50, 15, 3.2, 20, "");
        for (const auto& w : words) EXPECT_NE(prompt.find(w), std::string::npos) << file << " lacks " << w;
    }
}
