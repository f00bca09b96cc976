/*
 * Checks the skill catalogue, first against folders the tests fill themselves and then against the
 * resources shipped with the program. fill() builds a complete tree from the catalogue, and the
 * tests delete, replace or damage single entries to see how audit() and compose() react. Both take
 * the resource root as an argument and read the shipped files when called without one. Entries are
 * addressed by fixed index, so reordering the catalogue breaks these tests.
 */
#include <gtest/gtest.h>

#include "app/base/errors.h"
#include "app/project/skill_library.h"
#include "tests/support/temp_dir.h"

namespace sl = app::skill_library;
using test_support::TempDir;
using test_support::write_file;

namespace {

// A resource tree holding every catalogue file, each with "<key>\n" as text.
void fill(const std::filesystem::path& root) {
    for (const auto& s : sl::SKILLS()) {
        const auto p = root / s.resource_path();
        std::filesystem::create_directories(p.parent_path());
        // With the key as its text, each section of a composed prompt shows which entry it came
        // from.
        write_file(p, s.key + "\n");
    }
}

std::vector<std::string> names(const app::Json& list) {
    std::vector<std::string> out;
    for (const auto& v : list) out.push_back(v.get<std::string>());
    return out;
}

}  // namespace

TEST(SkillLibrary, TableAndResourcePaths) {
    ASSERT_EQ(sl::SKILLS().size(), 23u);
    EXPECT_EQ(sl::SKILLS()[0].resource_path(), "prompts/craft_structure.txt");
    EXPECT_EQ(sl::SKILLS()[4].resource_path(), "skills/deep-adaptation/SKILL.md");
    EXPECT_EQ(sl::SKILLS()[22].resource_path(), "全部资料包插件提示词11.4 (2)/提示词.txt");
    EXPECT_EQ(sl::SKILLS()[17].name, "小说转剧本 PLUS");
}

TEST(SkillLibrary, AuditCountsWhatIsPresent) {
    TempDir root;
    app::Json a = sl::audit(root.path());
    EXPECT_EQ(a["total"], 23);
    EXPECT_EQ(a["available"], 0);
    // Missing skills are listed by display name in catalogue order, so an empty tree gives the
    // first and the last entry here.
    EXPECT_EQ(a["missing"].front(), "故事结构与因果");
    EXPECT_EQ(a["missing"].back(), "导演级通用分镜");

    fill(root.path());
    a = sl::audit(root.path());
    EXPECT_EQ(a["available"], 23);
    EXPECT_TRUE(a["missing"].empty());

    // The folder takes eight entries with it and the replaced file one more, so 23 - 9 = 14
    // remain.
    std::filesystem::remove_all(root / "全部资料包插件提示词11.4 (2)");
    std::filesystem::remove(root / "skills/asset-reference/SKILL.md");
    std::filesystem::create_directories(root / "skills/asset-reference/SKILL.md");  // a folder is not the file
    a = sl::audit(root.path());
    EXPECT_EQ(a["available"], 14);
    const auto missing = names(a["missing"]);
    EXPECT_EQ(missing.front(), "资产引用与命名");
    EXPECT_EQ(missing[1], "专业影视剧本创作");
    EXPECT_EQ(missing.size(), 9u);
}

TEST(SkillLibrary, ComposeSelectsTheExactStageLabel) {
    TempDir root;
    fill(root.path());
    // Sections are joined with two newlines and keep the newline that ends their own text, which
    // makes three between sections and one at the end.
    EXPECT_EQ(sl::compose("小说改编", root.path()),
              "## 已启用技能：故事结构与因果\ncraft_structure\n\n\n"
              "## 已启用技能：人物动机与弧线\ncraft_character\n\n\n"
              "## 已启用技能：场景冲突与钩子\ncraft_scene\n");
    const std::string board = sl::compose("导演分镜", root.path());
    EXPECT_EQ(board.find("## 已启用技能：分镜演绎与衔接"), 0u);
    EXPECT_LT(board.find("分镜与角色声音"), board.find("短片段镜头设计"));
    EXPECT_LT(board.find("短片段镜头设计"), board.find("导演级通用分镜"));
    // An unknown label gives an empty text and no error; even a trailing space makes a label
    // unknown.
    for (const std::string none : {"剧情发展", "", "导演分镜 "}) EXPECT_EQ(sl::compose(none, root.path()), "") << none;

    // Entry 19 has no file now and is passed over without a heading, while the byte order mark of
    // entry 18 is dropped. The literal is split because "\xBFA" would be read as one longer hex
    // escape.
    std::filesystem::remove(root / sl::SKILLS()[19].resource_path());
    write_file(root / sl::SKILLS()[18].resource_path(), "\xEF\xBB\xBF" "A");
    write_file(root / sl::SKILLS()[20].resource_path(), "B");
    EXPECT_EQ(sl::compose("角色资产", root.path()), "## 已启用技能：角色资产提取\nA\n\n## 已启用技能：道具资产提取\nB");
    // Unlike a missing file, one that is not UTF-8 is an error.
    write_file(root / sl::SKILLS()[20].resource_path(), "\xff");
    EXPECT_THROW(sl::compose("角色资产", root.path()), app::DecodeError);
}

// The resources shipped beside the program hold every catalogue entry, and the
// prompt-pack texts only guide the writing: they set no reply format of their own.
TEST(SkillLibrary, ShippedResourcesAreComplete) {
    const app::Json a = sl::audit();
    EXPECT_EQ(a["total"], 23);
    EXPECT_EQ(a["available"], 23);
    EXPECT_TRUE(a["missing"].empty()) << a["missing"].dump();

    const std::string rewrite = sl::compose("剧本重构");
    EXPECT_EQ(rewrite.find("## 已启用技能：专业影视剧本创作\n"), 0u);
    EXPECT_NE(rewrite.find("\n\n## 已启用技能：小说转剧本 PLUS\n" + sl::SKILLS()[17].load()), std::string::npos);
    const std::string board = sl::compose("导演分镜");
    EXPECT_NE(board.find("## 已启用技能：导演级通用分镜\n" + sl::SKILLS()[22].load()), std::string::npos);

    // Entries 15 to 22 are the prompt-pack texts. The size counts bytes, so 1000 is about 333
    // Chinese characters.
    for (std::size_t i = 15; i < sl::SKILLS().size(); ++i) {
        const std::string text = sl::SKILLS()[i].load();
        EXPECT_GT(text.size(), 1000u) << sl::SKILLS()[i].name;
        EXPECT_EQ(text.find_first_of("{}"), std::string::npos) << sl::SKILLS()[i].name;
    }
}
