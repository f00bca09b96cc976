/*
 * Keeps a fixed table of skills and answers two questions from it: which resources are absent, and
 * what text a stage gets. audit() and compose() walk the table in order and ask core_skills about
 * each entry at that moment, so only the table itself persists between calls. Each entry stores a
 * full path under ROOT(), which is cut back to a relative one before every lookup; this lets the
 * same table serve another copy of the tree.
 */
#include "app/project/skill_library.h"

#include "app/project/core_skills.h"
#include "app/project/runtime_paths.h"

namespace app::skill_library {

// Goes through resource_root() rather than paths(), so listing skills creates no user folders.
stdfs::path ROOT() { return runtime_paths::ROOT(); }
stdfs::path PROMPT_ROOT() { return ROOT() / "prompts"; }
stdfs::path SKILL_ROOT() { return ROOT() / "skills"; }
stdfs::path PACKAGE_ROOT() { return ROOT() / "全部资料包插件提示词11.4 (2)"; }

// Purely textual, with no file access: an entry built from PROMPT_ROOT() gives
// "prompts/craft_scene.txt". It relies on source starting with ROOT(), so a new entry must be
// built from one of the roots above.
std::string Skill::resource_path() const { return source.lexically_relative(ROOT()).generic_string(); }
std::string Skill::load() const { return load(ROOT()); }
bool Skill::available() const { return available(ROOT()); }
std::string Skill::load(const stdfs::path& root) const { return core_skills::read_resource(resource_path(), root); }
bool Skill::available(const stdfs::path& root) const { return core_skills::available(resource_path(), root); }

// Built on the first call and never changed, so references and pointers to its entries stay valid
// for the rest of the run. Table order is visible outside: it sets the order of missing names in
// audit() and of blocks in compose().
const std::vector<Skill>& SKILLS() {
    static const std::vector<Skill> table = [] {
        const stdfs::path P = PROMPT_ROOT(), S = SKILL_ROOT(), K = PACKAGE_ROOT();
        // A stage with slashes is one label, not a list: "剧本/分镜" is not found by asking compose()
        // for "剧本".
        return std::vector<Skill>{
            {"craft_structure", "故事结构与因果", "小说改编", P / "craft_structure.txt", "转折、代价与伏笔兑现；自动注入模型"},
            {"craft_character", "人物动机与弧线", "小说改编", P / "craft_character.txt", "目标、需求、关系与行为一致性；自动注入模型"},
            {"craft_scene", "场景冲突与钩子", "小说改编", P / "craft_scene.txt", "尝试、受阻、选择与结果；自动注入模型"},
            {"craft_continuity", "剧情与镜头连续性", "全流程", P / "craft_continuity.txt", "分集因果、空间转场、道具状态和镜头衔接；自动注入模型"},
            {"deep_adaptation", "深度改编与指纹替换", "小说改编/剧情发展/全剧大纲", S / "deep-adaptation" / "SKILL.md",
             "金额/职业/行业/地点/道具/证据多方位改写；大纲只写骨架，禁止逐句展开；自动注入并代码校验"},
            {"narrative_causality", "叙事因果与人物声音", "改写/剧情发展/大纲/剧本/分镜", S / "narrative-causality" / "SKILL.md",
             "验证行动前提、逐集兑现和跨集衔接；自动注入"},
            {"dialogue_direction", "对白导演与台词配时", "剧本/分镜", S / "dialogue-direction" / "SKILL.md",
             "完整口语句、人物声音区分、潜台词与中文语速配时；自动注入剧本和分镜模型"},
            {"asset_reference", "资产引用与命名", "全流程", S / "asset-reference" / "SKILL.md", "让角色、地点和道具在各阶段引用同一套素材"},
            {"visual_style_lock", "视觉风格锁定", "资产/剧本/分镜/视频", S / "visual-style-lock" / "SKILL.md",
             "制作形式与美术风格全剧唯一，具名 IP 风格拆成抽象视觉词；自动注入"},
            {"short_zezed_continuity", "短剧跨集连续性", "全流程", S / "short-zezed-continuity" / "SKILL.md",
             "事件账本、因果咬合、道具状态、跨片段尾帧接力"},
            {"storyboard_staging", "分镜演绎与衔接", "导演分镜", S / "storyboard-staging" / "SKILL.md", "补演短过场、关键动作和道具交接，核对镜头秒数"},
            {"production_orchestrator", "短剧生产总控", "全流程", S / "production-orchestrator" / "SKILL.md", "阶段依赖、审批门、聚焦重生、检查点与恢复"},
            {"screenplay_review", "证据驱动剧本审稿", "大纲/剧本/分镜", S / "screenplay-review" / "SKILL.md", "六维审稿、严重度、责任层与最小修复"},
            {"video_generation_operations", "视频任务管理", "视频生成", S / "video-generation-operations" / "SKILL.md",
             "跟踪视频生成进度，支持中断后继续查看结果"},
            {"h3_prompt_writing", "分镜与角色声音", "导演分镜", S / "h3-prompt-writing" / "SKILL.md", "按镜头安排画面和声音，保持角色身份与音色一致"},
            {"script_master", "专业影视剧本创作", "剧本重构", K / "剧本创作" / "小说剧本指令(提高ai专业度万金油提示词).txt",
             "人物弧光、视听化、长线连续性"},
            {"fast_zezed", "快节奏下沉短剧", "剧本重构", K / "剧本创作" / "仿爆款提示词" / "大纲转剧本（快节奏下沉剧）.txt",
             "70秒强情绪、对话驱动、集尾钩子"},
            {"novel_plus", "小说转剧本 PLUS", "剧本重构", K / "剧本创作" / "小说转剧本提示词" / "小说转剧本PLUS.txt", "小说压缩与场景化改编"},
            {"character_asset", "角色资产提取", "角色资产", K / "角色场景道具提取模板提示词" / "角色进阶提取提示词.txt", "脸模、服装、体态与跨集锁定"},
            {"location_asset", "场景资产提取", "角色资产", K / "角色场景道具提取模板提示词" / "场景提取提示词.txt", "空间结构、固定设施与主光锁定"},
            {"prop_asset", "道具资产提取", "角色资产", K / "角色场景道具提取模板提示词" / "道具通用进阶提取提示词.txt", "关键道具形态与状态变化"},
            {"cinema_12s", "短片段镜头设计", "导演分镜", K / "剧本转剧本提示词10.12" / "CINEMA-SHOT_v18.4-12S_台词内快切一次直出完整提.txt",
             "安排短片段的机位变化与原声衔接"},
            {"director_general", "导演级通用分镜", "导演分镜", K / "提示词.txt", "空间轴线、动作衔接、镜头可执行性"},
        };
    }();
    return table;
}

Json audit() { return audit(ROOT()); }

Json audit(const stdfs::path& root) {
    Json missing = Json::array();
    for (const Skill& s : SKILLS())
        if (!s.available(root)) missing.push_back(s.name);
    Json out = Json::object();
    const auto total = static_cast<std::int64_t>(SKILLS().size());
    out["total"] = total;
    // Counted before missing is moved into the result below, as its size cannot be relied on
    // afterwards. With 23 entries and 2 absent, available is 21.
    out["available"] = total - static_cast<std::int64_t>(missing.size());
    out["missing"] = std::move(missing);
    return out;
}

std::string compose(const std::string& stage) { return compose(stage, ROOT()); }

// With all its resources present, "剧本重构" matches three entries and gives three headed blocks. A
// stage that matches nothing gives an empty string. An exception from load() leaves the function,
// so the caller never receives a partly joined text.
std::string compose(const std::string& stage, const stdfs::path& root) {
    // Every entry is chosen before any text is read.
    std::vector<const Skill*> chosen;
    for (const Skill& s : SKILLS())
        if (s.stage == stage && s.available(root)) chosen.push_back(&s);
    std::string out;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        // The blank line goes between blocks only, so the result neither starts nor ends with an
        // added separator.
        if (i) out += "\n\n";
        out += "## 已启用技能：" + chosen[i]->name + "\n" + chosen[i]->load(root);
    }
    return out;
}

}  // namespace app::skill_library
