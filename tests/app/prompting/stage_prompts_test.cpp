#include "app/prompting/stage_prompts.h"

#include <gtest/gtest.h>

#include "app/base/errors.h"
#include "app/project/visual_style.h"
#include "app/prompting/prompts.h"
#include "app/story/adaptation.h"
#include "app/story/dialogue.h"

using app::Json;
using namespace app::stage_prompts;

namespace {

// Readers that name what they read, so the assembled order is visible.
std::string fake_prompt(const std::string& name) { return "<" + name + ">"; }
std::string fake_skill(const std::string& name) { return "[" + name + "]"; }

// The numbers 15, 3.2 and 20 are the ones handed to dialogue::contract in the storyboard test, so
// the two places must change together.
std::string build(const std::string& file, int strength, const std::string& style = "",
                  const Reader& skill = fake_skill) {
    return system_prompt(file, strength, 15, 3.2, 20, style, fake_prompt, skill);
}

// The body is the bracketed folder name because that is what fake_skill returns for it.
std::string block(const std::string& folder, const std::string& title) {
    return "\n\n## 已启用技能：" + title + "\n[" + folder + "]";
}

bool contains_part(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::string CONTRACT_HEAD = "\n\n## 本次改编幅度契约（最高优先级）\n";
const std::string RECREATE_NOTE = "以已通过审核的独立重写稿为依据，承接它的事件、因果和结局。按分集需要扩写落实过程。";

}  // namespace

// These stages take no strength text, even at 100, where others switch to the rewrite note.
TEST(StagePrompts, PlainStageIsTextAndGuard) {
    EXPECT_EQ(build("novel_title.txt", 50), "<novel_title.txt>\n\n" + std::string(app::prompts::JSON_GUARD));
    EXPECT_EQ(build("h3_english.txt", 100), "<h3_english.txt>\n\n" + std::string(app::prompts::JSON_GUARD));
}

// At 100 the note replaces the contract, since the outline then follows an already rewritten
// draft. At 50 the contract is joined by the deep-adaptation skill, which must come before the
// narrative skills. At 0 the contract stays but that skill is dropped.
TEST(StagePrompts, StoryBibleByStrength) {
    const std::string guard = app::prompts::JSON_GUARD;
    const std::string narrative =
        block("narrative-causality", "叙事因果与人物声音") + block("production-orchestrator", "短剧生产总控");
    EXPECT_EQ(build("story_bible.txt", 100), "<story_bible.txt>\n\n" + guard + "\n\n" + RECREATE_NOTE + narrative);
    EXPECT_EQ(build("story_bible.txt", 50), "<story_bible.txt>\n\n" + guard + CONTRACT_HEAD +
                                                app::adaptation::strength_contract(50) +
                                                block("deep-adaptation", "深度改编与指纹替换") + narrative);
    EXPECT_EQ(build("story_bible.txt", 0),
              "<story_bible.txt>\n\n" + guard + CONTRACT_HEAD + app::adaptation::strength_contract(0) + narrative);
}

TEST(StagePrompts, StrengthContractMembership) {
    for (const char* file : {"setting_rewrite.txt", "novel_rewrite.txt", "novel_tidy.txt"})
        EXPECT_TRUE(contains_part(build(file, 100), CONTRACT_HEAD + app::adaptation::strength_contract(100))) << file;
    // The recreate stage gets no contract at either strength, unlike the rewriting stages above.
    EXPECT_FALSE(contains_part(build("novel_recreate.txt", 100), CONTRACT_HEAD));
    EXPECT_FALSE(contains_part(build("novel_recreate.txt", 50), CONTRACT_HEAD));
    EXPECT_TRUE(contains_part(build("series_outline_batch.txt", 100), RECREATE_NOTE));
    EXPECT_FALSE(contains_part(build("series_outline_batch.txt", 100), CONTRACT_HEAD));
    // Position 0 means the prompt must begin with this text: the stage file, then the craft files,
    // each on a new line.
    EXPECT_EQ(build("setting_rewrite.txt", 0).find("<setting_rewrite.txt>\n<craft_structure.txt>\n<craft_character.txt>\n"),
              0u);
}

// The dialogue contract belongs directly after the dialogue skill, and the style contract closes
// the prompt. The empty style is normalised here in the same way as the one build passes by
// default.
TEST(StagePrompts, StoryboardFullOrder) {
    const std::string style = app::visual_style::normalize(Json(""));
    const std::string expected =
        "<storyboard.txt>\n<craft_continuity.txt>\n" + std::string(app::prompts::JSON_GUARD) +
        block("narrative-causality", "叙事因果与人物声音") + block("production-orchestrator", "短剧生产总控") +
        block("screenplay-review", "证据驱动剧本审稿") + block("asset-reference", "资产引用与@命名规范") +
        block("dialogue-direction", "对白导演与台词配时") + "\n\n" + app::dialogue::contract(15, 3.2, 20) +
        block("storyboard-staging", "分镜演绎与衔接") +
        block("hailuo-cinematic-video-skill", "导演级运镜与镜头衔接手法") +
        block("visual-style-lock", "视觉风格锁定") + "\n\n## 视觉风格锁定契约（最高优先级）\n" +
        app::visual_style::contract(Json(style));
    EXPECT_EQ(build("storyboard.txt", 50), expected);
}

// An unknown style name must end in the same contract as an empty one.
TEST(StagePrompts, AssetsAndStyleNormalised) {
    const std::string out = build("assets.txt", 50, "  不存在的风格 ");
    EXPECT_EQ(out, "<assets.txt>\n\n" + std::string(app::prompts::JSON_GUARD) +
                       block("asset-reference", "资产引用与@命名规范") + block("visual-style-lock", "视觉风格锁定") +
                       "\n\n## 视觉风格锁定契约（最高优先级）\n" + app::visual_style::contract(Json("")));
}

// An empty skill still leaves its heading, hence the three line breaks between headings: one ends
// the heading, two open the next block. A failing craft file is not swallowed, and its FileError
// reaches the caller.
TEST(StagePrompts, MissingSkillKeepsHeadingMissingCraftFails) {
    const Reader no_skills = [](const std::string&) { return std::string(); };
    const std::string out = build("continuity_audit.txt", 50, "", no_skills);
    EXPECT_EQ(out, "<continuity_audit.txt>\n\n" + std::string(app::prompts::JSON_GUARD) +
                       "\n\n## 已启用技能：叙事因果与人物声音\n\n\n## 已启用技能：短剧生产总控\n\n\n## 已启用技能：证据驱动剧本审稿\n");
    const Reader missing_craft = [](const std::string& name) -> std::string {
        if (name == "craft_scene.txt") throw app::FileError("prompts/craft_scene.txt", "文件不存在", 2);
        return name;
    };
    EXPECT_THROW(system_prompt("episode_script.txt", 50, 15, 3.2, 20, "", missing_craft, fake_skill), app::FileError);
}

// An unknown skill yields an empty string, whereas an unknown prompt file throws.
TEST(StagePrompts, ResourceReaders) {
    EXPECT_EQ(local_skill("no-such-skill"), "");
    EXPECT_EQ(local_skill("dialogue-direction"), app::dialogue::skill_text());
    EXPECT_THROW(app::prompts::load("no_such_prompt.txt"), app::FileError);
}
