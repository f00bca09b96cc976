/*
 * Checks how a free-text delivery note is read: its intensity from 0 to 3, the details it names,
 * and the complaint it earns if it describes an action or just a flat mood. A separate lookup
 * lists words in a line that may be misheard. The cases are tables of input and expected result,
 * and null is accepted as an empty note.
 */
#include <gtest/gtest.h>

#include "app/story/dialogue.h"

namespace dlg = app::dialogue;
using app::Json;

namespace {

const char* const ACTION_MSG_TAIL = "”；delivery 只能写音量/语速/情绪/停顿，动作必须写进 action";
const char* const FLAT_MSG =
    "表演提示只有“平静/平淡”，没有可听见的策略；写明重音落在哪个词、哪里停顿、气息和句尾是在逼问还是让步";

TEST(DialogueDelivery, IntensityTakesTheLoudestNamedQuality) {
    // Without a known word the level is 1. If several match, the highest wins: 耳语 alone gives 0,
    // but with 爆开 after it the result is 3.
    const std::vector<std::pair<Json, int>> cases = {
        {Json(), 1},          {"", 1},          {"耳语", 0},         {"轻声细语", 1},   {"耳语，突然爆开", 3},
        {"压低声音，冷冷地逼问", 2}, {"怒档", 2}, {"狂档", 1},        {"三级直说", 1},   {"四爆", 1},
        {"气声，几乎听不见", 0}, {"提高嗓门", 3}, {"冷笑，讥讽", 2},
    };
    for (const auto& [text, level] : cases) EXPECT_EQ(dlg::delivery_intensity(text), level) << text.dump();
}

TEST(DialogueDelivery, DetailReadsStressPauseEndingPace) {
    struct Case {
        Json text;
        Json detail;
    };
    // A target in quotes is taken without them, and one without quotes runs on as 钱字上. At most
    // eight characters are kept, so the ten in 一二三四五六七八九十 end at 八. A bare 停顿 names no place and
    // leaves pause empty.
    const std::vector<Case> cases = {
        {Json(), {{"intensity", 1}, {"stress", ""}, {"pause", ""}, {"ending", false}, {"pace", false}}},
        {"重音落在“三万”上，停顿在“你”之后，句尾下沉，一字一顿",
         {{"intensity", 1}, {"stress", "三万"}, {"pause", "你"}, {"ending", true}, {"pace", true}}},
        {"重音在钱字上", {{"intensity", 1}, {"stress", "钱字上"}, {"pause", ""}, {"ending", false}, {"pace", false}}},
        {"停顿", {{"intensity", 1}, {"stress", ""}, {"pause", ""}, {"ending", false}, {"pace", false}}},
        {"停一下再说", {{"intensity", 1}, {"stress", ""}, {"pause", "再说"}, {"ending", false}, {"pace", false}}},
        {"  逼问，重音压在 「一二三四五六七八九十」", {{"intensity", 2}, {"stress", "一二三四五六七八"}, {"pause", ""},
                                                   {"ending", false}, {"pace", false}}},
        {"换气在'然后'，急促", {{"intensity", 1}, {"stress", ""}, {"pause", "然后"}, {"ending", false}, {"pace", true}}},
    };
    for (const auto& c : cases) {
        const Json detail = dlg::delivery_detail(c.text);
        EXPECT_EQ(detail, c.detail) << c.text.dump();
    }
    // The keys come in a fixed order.
    EXPECT_EQ(dlg::delivery_detail("x").dump(),
              R"({"intensity":1,"stress":"","pause":"","ending":false,"pace":false})");
}

TEST(DialogueDelivery, IssueRejectsActionsBeforeFlatMoods) {
    // An action outranks a flat mood, as 平静地说，转身 shows. A flat mood alone is refused, but naming
    // the stressed word makes the same note acceptable.
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json(), ""},
        {"", ""},
        {"盯着他说", std::string("表演提示里写了动作“盯着") + ACTION_MSG_TAIL},
        {"手指着门", std::string("表演提示里写了动作“手指") + ACTION_MSG_TAIL},
        {"走到门口，低声", std::string("表演提示里写了动作“走到") + ACTION_MSG_TAIL},
        {"平静地说，转身", std::string("表演提示里写了动作“转身") + ACTION_MSG_TAIL},
        {"平静地说", FLAT_MSG},
        {"  淡淡地说  ", FLAT_MSG},
        {"平静地说，重音在“钱”", ""},
        {"压低声音，语速偏慢", ""},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(dlg::delivery_issue(text), message) << text.dump();
    EXPECT_EQ(dlg::delivery_detail("平静地说，重音在“钱”")["stress"], "钱");
}

TEST(DialogueDelivery, HomophoneRisksInTableOrder) {
    // 货款 stands before 合同 in the sentence, yet comes after it in the result, because the table
    // sets the order.
    EXPECT_EQ(dlg::homophone_risks("这笔定金和货款都在合同里"),
              (std::vector<std::string>{"定金→订金", "合同→合洞", "货款→货宽"}));
    // A word that occurs twice is listed once.
    EXPECT_EQ(dlg::homophone_risks("粮仓，粮仓"), (std::vector<std::string>{"粮→梁"}));
    EXPECT_TRUE(dlg::homophone_risks("只付了订金").empty());
    EXPECT_TRUE(dlg::homophone_risks(Json()).empty());
    EXPECT_EQ(dlg::HOMOPHONE_CONFUSIONS.size(), 20u);
    EXPECT_EQ(dlg::HOMOPHONE_CONFUSIONS[19].first, "交代");
}

}  // namespace
