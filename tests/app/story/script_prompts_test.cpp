/*
 * Assembles the system prompt of each listed stage and requires that certain field names and
 * phrases occur in it. Editing a prompt file can therefore fail this test with no code changed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/prompting/stage_prompts.h"

// The assembled stage prompts name every field the stages' checks read, so a
// model following them returns exactly the shapes the gates accept.
TEST(StagePromptTexts, NameEveryCheckedField) {
    // Each entry pairs a prompt file with the words it must contain. The lists mix JSON keys with
    // fixed phrases, such as the cue words 重音, 停顿 and 句尾 that the delivery check also names in its
    // finding. When a field is renamed, its entry here has to change together with the prompt.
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
        {"storyboard.txt",
         {"episode", "title", "plan_format", "clips", "clip_id", "duration_seconds", "scene", "dramatic_purpose",
          "characters", "spatial_anchor", "spatial_anchor_en", "continuity_in", "camera_plan", "location", "axis",
          "screen_direction", "lens", "height", "motion_budget", "end_state", "shots", "scene_id", "framing",
          "movement", "composition", "action", "description_en", "lighting", "transition", "time_jump",
          "match_previous", "payoff_refs", "spoken", "delivery", "prop_cues", "prop", "initial", "move_to", "holder",
          "sound", "video_prompt", "continuity_out", "episode_continuity_out", "audit_notes", "bible_fixed_facts",
          "episode_seconds", "duration_contract", "clip_seconds", "required_clip_count", "clip_count_min",
          "clip_count_max", "clip_count_hard_max", "episode_seconds_ceiling", "visual_style", "video_aspect_ratio",
          "clip_slots", "episode_card", "script", "required_payoffs", "ref", "dialogue_source", "source_line_id",
          "min_speech_seconds", "dialogue_budget_by_scene", "min_clips", "assets", "previous_episode_state",
          "speech_rate", "max_dialogue_chars", "dialogue_contract", "storyboard_validation_feedback",
          "previous_storyboard_plan", "不属于该原场次", "E03_C01", "补一个短过场",
          "一个镜头只做一个动作", "【对白硬约束 · 自动校验】"}},
        {"h3_english.txt", {"fragments", "translations", "\"1\"", "无可读文字", "no legible text"}},
    };
    for (const auto& [file, words] : cases) {
        // The same arguments serve each file, so the cases differ in the file name and the word
        // list alone.
        const std::string prompt = app::stage_prompts::system_prompt(file, 50, 15, 3.2, 20, "");
        // This is a plain, case-sensitive substring search, so quotation marks inside an entry
        // must appear too: "1" in the last list has to be found with its quotes. An expectation
        // that does not stop the test lets one run show each absent word along with its file.
        for (const auto& w : words) EXPECT_NE(prompt.find(w), std::string::npos) << file << " lacks " << w;
    }
}
