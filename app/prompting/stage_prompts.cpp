/*
 * Builds a stage's system prompt by appending blocks to its prompt file in a fixed order: craft
 * files, JSON guard, adaptation contract, skills, dialogue contract and, at the end, visual style.
 * The stage is identified by its file name alone, which is looked up in constant tables to decide
 * what is added. Prompt and skill texts come through two readers that a caller can replace.
 * Numbers and strength are not interpreted here but handed to the adaptation and dialogue modules,
 * whose contract text is inserted.
 */
#include "app/prompting/stage_prompts.h"

#include <map>
#include <vector>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/project/core_skills.h"
#include "app/project/visual_style.h"
#include "app/prompting/prompts.h"
#include "app/story/adaptation.h"
#include "app/story/dialogue.h"

namespace app::stage_prompts {

// novel_recreate.txt is not listed and so gets no strength contract at any level.
const std::set<std::string> ADAPTATION_PROMPTS = {"setting_rewrite.txt", "novel_tidy.txt",   "novel_rewrite.txt",
                                                  "story_bible.txt",     "series_outline.txt", "series_outline_batch.txt"};

std::string local_skill(const std::string& name) {
    std::string raw;
    try {
        raw = core_skills::load(name);
    } catch (const FileError&) {
        // Only FileError is turned into empty text; other exceptions reach the caller.
        return "";
    }
    return text::strip(dialogue::strip_front_matter(raw));
}

namespace {

using Files = std::set<std::string>;

// The order of the names is the order of their text in the prompt. A stage without a row simply
// gets no craft text.
const std::map<std::string, std::vector<std::string>>& craft_table() {
    static const std::map<std::string, std::vector<std::string>> table = {
        {"setting_rewrite.txt", {"craft_structure.txt", "craft_character.txt"}},
        {"novel_rewrite.txt", {"craft_structure.txt", "craft_character.txt", "craft_scene.txt"}},
        {"novel_recreate.txt", {"craft_structure.txt", "craft_character.txt", "craft_scene.txt"}},
        {"series_outline_batch.txt", {"craft_structure.txt", "craft_scene.txt", "craft_continuity.txt"}},
        {"episode_script.txt", {"craft_character.txt", "craft_scene.txt", "craft_continuity.txt"}},
        {"storyboard.txt", {"craft_continuity.txt"}},
    };
    return table;
}

const Files NARRATIVE_FILES = {"novel_rewrite.txt",  "novel_recreate.txt",       "story_bible.txt",
                               "series_outline.txt", "series_outline_batch.txt", "episode_script.txt",
                               "storyboard.txt",     "continuity_audit.txt",     "continuity_repair.txt"};
const Files REVIEW_FILES = {"series_outline.txt", "series_outline_batch.txt", "episode_script.txt",
                            "storyboard.txt",     "continuity_audit.txt",     "continuity_repair.txt"};
const Files ASSET_FILES = {"assets.txt", "episode_script.txt", "storyboard.txt"};
const Files DIALOGUE_FILES = {"episode_script.txt", "storyboard.txt"};
// These stages are also in ADAPTATION_PROMPTS. At the “recreate” level they get a short note to
// follow the rewritten draft in place of the contract, which would tell them to start over once
// more.
const Files RECREATE_NOTE_FILES = {"story_bible.txt", "series_outline.txt", "series_outline_batch.txt"};

bool in(const Files& files, const std::string& name) { return files.count(name) > 0; }

}  // namespace

std::string system_prompt(const std::string& prompt_file, const Json& strength, const Json& clip_seconds,
                          const Json& speech_rate, const Json& max_dialogue_chars, const std::string& style_name,
                          const Reader& read_prompt_arg, const Reader& read_skill_arg) {
    // An empty std::function tests false, so leaving a reader out selects the default file reader.
    const Reader read_prompt = read_prompt_arg ? read_prompt_arg : Reader(prompts::load);
    const Reader read_skill = read_skill_arg ? read_skill_arg : Reader(local_skill);
    // The heading is written even when the skill text is empty, so a missing skill file leaves a
    // title without a body.
    auto skill_block = [&](const std::string& folder, const std::string& title) {
        return "\n\n## 已启用技能：" + title + "\n" + read_skill(folder);
    };

    std::string out = read_prompt(prompt_file);
    std::vector<std::string> crafts;
    auto craft = craft_table().find(prompt_file);
    if (craft != craft_table().end())
        for (const auto& name : craft->second) crafts.push_back(read_prompt(name));
    out += "\n" + text::join(crafts, "\n") + "\n" + prompts::JSON_GUARD;

    const std::string level = adaptation::strength_level(strength);
    // Must be tested before the general branch, because the files concerned belong to both sets.
    // At this level novel_rewrite.txt is not among them and still receives the full contract.
    if (level == "recreate" && in(RECREATE_NOTE_FILES, prompt_file)) {
        out += "\n\n以已通过审核的独立重写稿为依据，承接它的事件、因果和结局。按分集需要扩写落实过程。";
    } else if (in(ADAPTATION_PROMPTS, prompt_file)) {
        out += "\n\n## 本次改编幅度契约（最高优先级）\n" + adaptation::strength_contract(strength);
        // True for each tier except “tidy”, whose contract forbids the very replacements this
        // skill describes.
        if (adaptation::needs_fingerprint_rewrite(strength))
            out += skill_block("deep-adaptation", "深度改编与指纹替换");
    }
    if (in(NARRATIVE_FILES, prompt_file)) {
        out += skill_block("narrative-causality", "叙事因果与人物声音");
        out += skill_block("production-orchestrator", "短剧生产总控");
    }
    if (in(REVIEW_FILES, prompt_file)) out += skill_block("screenplay-review", "证据驱动剧本审稿");
    if (in(ASSET_FILES, prompt_file)) out += skill_block("asset-reference", "资产引用与@命名规范");
    if (in(DIALOGUE_FILES, prompt_file)) {
        out += skill_block("dialogue-direction", "对白导演与台词配时");
        out += "\n\n" + dialogue::contract(clip_seconds, speech_rate, max_dialogue_chars);
    }
    if (prompt_file == "storyboard.txt") {
        out += skill_block("storyboard-staging", "分镜演绎与衔接");
        out += skill_block("hailuo-cinematic-video-skill", "导演级运镜与镜头衔接手法");
    }
    if (in(ASSET_FILES, prompt_file)) {
        // The name is normalised first, so the contract is built from the normalised style, not
        // from the raw setting.
        const std::string style = visual_style::normalize(Json(style_name));
        out += skill_block("visual-style-lock", "视觉风格锁定");
        out += "\n\n## 视觉风格锁定契约（最高优先级）\n" + visual_style::contract(Json(style));
    }
    return out;
}

}  // namespace app::stage_prompts
