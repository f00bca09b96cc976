/*
 * Checks the dialogue rules text that contract builds from a clip length, a speech rate and a line
 * limit, and the skill text whose front matter is removed. numbers_in reduces the long contract to
 * its computed numbers in order, so the tests can see which argument reaches which place without
 * comparing the whole text.
 */
#include <gtest/gtest.h>

#include "app/base/errors.h"
#include "app/base/regex.h"
#include "app/base/text.h"
#include "app/story/dialogue.h"

namespace dlg = app::dialogue;
using app::Json;

namespace {

// The computed pieces, in order: every number between the fixed texts.
std::vector<std::string> numbers_in(const std::string& contract) {
    // Matches whole numbers and decimals, with a percent sign if there is one, so 55% stays one
    // piece.
    static const app::Regex number("\\d+(?:\\.\\d+)?%?");
    // Fixed numbers of the text, which are not computed.
    std::string text = contract;
    // These go first, because their digits would otherwise mix with the computed ones. Of “单句通常
    // 14–20汉字” just the part up to the dash is removed, which leaves the computed 20.
    for (const char* fixed : {"单句通常 14–", "每秒 4–5 字", "H3", "不必强行凑满15秒", "2–4句", "2–3档", "2–3次",
                              "start_second/end_second"}) {
        text = app::text::replace_all(text, fixed, "");
    }
    std::vector<std::string> out;
    for (const auto& m : number.find_all(text)) out.push_back(m.str());
    return out;
}

TEST(DialogueContract, DefaultsAndArgumentsReachTheirPieces) {
    const std::string standard = dlg::contract();
    EXPECT_EQ(app::text::length(standard), 1713u);
    EXPECT_EQ(numbers_in(standard), (std::vector<std::string>{"3.2", "4", "0.3", "20", "9", "22", "55%", "3.2",
                                                                "0.25", "15", "12", "38", "4", "15", "12", "15"}));
    EXPECT_TRUE(app::text::starts_with(standard, "【对白硬约束 · 自动校验】按视频模型实测语速每秒3.2个汉字预算（硬上限4字）"));
    EXPECT_NE(standard.find("单句通常 14–20汉字"), std::string::npos);
    EXPECT_NE(standard.find("本项目按 H3 实测每秒3.2字规划，不得赶字或叠音。"), std::string::npos);
    EXPECT_NE(standard.find("句间留0.25秒听者反应"), std::string::npos);
    EXPECT_NE(standard.find("超过每秒4字反推语速"), std::string::npos);
    EXPECT_NE(standard.find("本配置每片段以15秒为主"), std::string::npos);

    const std::string slower = dlg::contract(15, 3.0, 18);
    // Two characters shorter than the standard text: the rate 3.0 is printed as 3 instead of 3.2,
    // while 18, 20 and 36 are as wide as the numbers they replace.
    EXPECT_EQ(app::text::length(slower), 1711u);
    EXPECT_EQ(numbers_in(slower), (std::vector<std::string>{"3", "4", "0.3", "18", "9", "20", "55%", "3.2", "0.25",
                                                              "15", "12", "36", "4", "15", "12", "15"}));

    // The clip length never changes the text: its ceiling is always 15.
    EXPECT_EQ(dlg::contract(12, 3.5, 24), dlg::contract(15, 3.5, 24));
    const auto faster = numbers_in(dlg::contract(12, 3.5, 24));
    // Index 5 is the line limit plus 2, here 24 + 2 = 26. Index 11 matches 12 seconds of speech:
    // 12 × 3.5 = 42, and 12 × 3.2 = 38.4 appears as 38.
    EXPECT_EQ(faster[0], "3.5");
    EXPECT_EQ(faster[5], "26");
    EXPECT_EQ(faster[11], "42");
}

TEST(DialogueContract, NonNumbersFail) {
    EXPECT_THROW(dlg::contract(15, "fast", 20), app::Error);
    EXPECT_THROW(dlg::contract(15, 3.2, "twenty"), app::Error);
    // The clip length is not converted, so even plain text passes there.
    EXPECT_NO_THROW(dlg::contract("whatever", 3.2, 20));
}

TEST(DialogueContract, FrontMatterRemoval) {
    struct Case {
        std::string file;
        std::string body;
    };
    // The opening fence must be the very first line, and the closing one must end with a line
    // break; otherwise the file stays whole. Blanks after the dashes and CRLF are accepted. The
    // first closing fence ends the header, so a later --- stays in the body.
    const std::vector<Case> cases = {
        {"---\nname: x\n---\n\n正文第一行\n", "正文第一行"},
        {"---\r\nname: x\r\n---\r\n正文\r\n", "正文"},
        {"---  \n\nname: x\nmore: y\n---   \n正文", "正文"},
        {"\n---\nname: x\n---\n正文", "---\nname: x\n---\n正文"},
        {"---\nname: x\n正文", "---\nname: x\n正文"},
        {"---\nname: x\n---", "---\nname: x\n---"},
        {"---\na: 1\n---\n正文\n---\n尾部\n", "正文\n---\n尾部"},
        {"  没有头部的正文  ", "没有头部的正文"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app::text::strip(dlg::strip_front_matter(c.file)), c.body) << c.file;
    }
}

TEST(DialogueContract, SkillTextIsTheBodyOfTheShippedSkill) {
    const std::string body = dlg::skill_text();
    EXPECT_TRUE(app::text::starts_with(body, "# 对白导演与台词配时"));
    EXPECT_EQ(body.find("name: dialogue-direction"), std::string::npos);
    EXPECT_EQ(body, app::text::strip(body));
}

}  // namespace
