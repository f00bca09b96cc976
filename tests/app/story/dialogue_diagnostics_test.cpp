/*
 * Tests the separate detectors behind the dialogue findings: fragments, choppy runs, emotion
 * labels without matching syntax, broadcast tone, bracketed actions, repeated name openings and
 * repeated prop changes. Small builders assemble scripts from lines and scenes, and the expected
 * lists fix both wording and order. Scene and line numbers in the messages count from 1, but the
 * detectors differ in whether a malformed entry uses up a number. Input of the wrong shape gives
 * no finding instead of an error.
 */
#include <gtest/gtest.h>

#include "app/base/regex.h"
#include "app/story/dialogue.h"

namespace dlg = app::dialogue;
using app::Json;
using Strings = std::vector<std::string>;

namespace {

// Leaves out empty delivery and speaker fields, so the detectors meet a missing key and not a
// blank value.
Json line(const std::string& text, const std::string& delivery = "", const std::string& speaker = "") {
    Json l = {{"line", text}};
    if (!delivery.empty()) l["delivery"] = delivery;
    if (!speaker.empty()) l["speaker"] = speaker;
    return l;
}

// Pushes the items one by one because a braced Json list whose items are all pairs headed by a
// string would turn into an object.
Json list_of(std::initializer_list<Json> items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(item);
    return out;
}
Json script_of(std::initializer_list<Json> scenes) { return {{"scenes", list_of(scenes)}}; }
Json scene_of(std::initializer_list<Json> lines) { return {{"dialogue", list_of(lines)}}; }

const std::string FRAGMENT_HEAD = "台词仅";
const std::string FRAGMENT_TAIL = "字，像未说完的碎片（如“别急。”“先补。”），请补成12字以上的完整口语句";
const std::string WORD_HEAP = "台词缺少谓语/语气标记，读起来像词语堆叠而非完整句子";

TEST(DialogueLineForm, FragmentIssue) {
    EXPECT_EQ(dlg::fragment_issue("别急。"), FRAGMENT_HEAD + "2" + FRAGMENT_TAIL);
    // Punctuation is not counted: five characters remain. The 12 in the message is fixed text and
    // not the limit in force, since lines of 10 and 11 characters get past the length check by
    // default.
    EXPECT_EQ(dlg::fragment_issue("给我两分钟。"), FRAGMENT_HEAD + "5" + FRAGMENT_TAIL);
    EXPECT_EQ(dlg::fragment_issue("我们明天早上一起去银行"), "");
    // The second argument raises the minimum to 12, and the same 11-character line now fails.
    EXPECT_EQ(dlg::fragment_issue("我们明天早上一起去银行", 12), FRAGMENT_HEAD + "11" + FRAGMENT_TAIL);
    EXPECT_EQ(dlg::fragment_issue("三万块现金合同原件复印件"), WORD_HEAP);
    EXPECT_EQ(dlg::fragment_issue("你这份报告写得很清楚"), WORD_HEAP);
    EXPECT_EQ(dlg::fragment_issue(Json()), FRAGMENT_HEAD + "0" + FRAGMENT_TAIL);
}

TEST(DialogueLineForm, StaccatoRunsChoppedAndFlatLoudLines) {
    const Json script = script_of({
        scene_of({line("走。"), Json("旁白"), line("快走！"), line("不。不。不。"), line("把钱交出来", "逼问"),
                  line("把钱交出来！", "逼问")}),
        scene_of({line("嗯。")}),
        scene_of({line("你现在马上给我走开", "逼问"), line("你现在就给我马上走开", "逼问"),
                  line("你现在就给我马上走开吧", "逼问")}),
    });
    EXPECT_EQ(dlg::staccato_issues(script),
              (Strings{
                  "场景1台词3与上一句都不足6字，像蹦字报点；请合并成一句带逗号的自然口语",
                  "场景1台词4与上一句都不足6字，像蹦字报点；请合并成一句带逗号的自然口语",
                  "场景1台词4有3个句末标点，被切碎了；一句只收一个句号，中间用逗号连着说",
                  "场景1台词5与上一句都不足6字，像蹦字报点；请合并成一句带逗号的自然口语",
                  "场景1台词5写了强情绪却砍成5字词组；情绪靠重复、反问、改口往上推，不要砍字数",
                  "场景1台词6与上一句都不足6字，像蹦字报点；请合并成一句带逗号的自然口语",
                  "场景3台词1写了强情绪却砍成9字词组；情绪靠重复、反问、改口往上推，不要砍字数",
                  "场景3台词2写了强情绪却砍成10字词组；情绪靠重复、反问、改口往上推，不要砍字数",
              }));
    EXPECT_TRUE(dlg::staccato_issues(Json("剧本")).empty());
    EXPECT_TRUE(dlg::staccato_issues(Json::object()).empty());
}

TEST(DialogueLineForm, RepeatedPhrase) {
    // Just the Chinese characters are compared. That is why the comma in 不是，不是 and the letter in
    // 我说a我说 do not hide the repetition, while abab has nothing to repeat.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"哈哈哈", true}, {"钱呢钱呢", true}, {"不是，不是", true}, {"你好你", false}, {"abab", false}, {"", false},
        {"我说a我说", true},
    };
    for (const auto& [text, repeated] : cases) EXPECT_EQ(dlg::_has_repeated_phrase(text), repeated) << text;
}

TEST(DialogueLineForm, SyntaxEmotion) {
    const Json script = script_of({scene_of({
        line("你给我出去", "怒档，提高嗓门", "甲"),
        line("我不走", "四级爆，怒档", "乙"),
        line("你现在就走", "逼问", "甲"),
        line("你现在就走吧", "逼问", "甲"),
        line("你到底想怎样", "怒档", "乙"),
        line("钱呢钱呢", "怒档", "甲"),
        line("现在马上走", "狂档", "甲"),
        line("不，我是说现在", "三级直说", "乙"),
        line("好的我知道", "", "甲"),
    })});
    const std::string tail = "”，句子里却没有反问、重复、改口或连说；把这句改成带句法起伏的话，别只贴情绪标签";
    EXPECT_EQ(dlg::syntax_emotion_issues(script), (Strings{
                                                      "场景1台词1标了“怒档" + tail,
                                                      "场景1台词2标了“四级爆" + tail,
                                                      "场景1台词3标了“强度2档" + tail,
                                                      "场景1台词7标了“狂档" + tail,
                                                  }));
    // Entries that are not records are dropped before numbering.
    const Json shifted = script_of({scene_of({Json(1), line("你给我出去", "怒档", "甲")})});
    EXPECT_EQ(dlg::syntax_emotion_issues(shifted), Strings{"场景1台词1标了“怒档" + tail});
}

const std::string BROADCAST_TAIL = "，不像人说的话；请改成带目的的交锋";

TEST(DialogueDetectors, BroadcastTone) {
    // A line break between 根据 and 记录 prevents the match, and a text of ideographic spaces counts
    // as empty.
    const std::vector<std::pair<Json, std::string>> cases = {
        {"根据系统记录，你已经欠款三个月", "台词是“根据……记录”说明书句式" + BROADCAST_TAIL},
        {"这个订单在后台里早就改了", "台词是陈述系统事实的播报句式" + BROADCAST_TAIL},
        {"特此通知，事实是你输了", "台词是解说/通知腔" + BROADCAST_TAIL},
        {"责令你马上整改", "台词是公文腔" + BROADCAST_TAIL},
        {"根据\n记录来看", ""},
        {Json(), ""},
        {"  \u3000 ", ""},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(dlg::broadcast_issue(text), message) << text.dump();
}

TEST(DialogueDetectors, InlineAction) {
    // An opening and a closing bracket of different width still form a pair, as in (转身）. An
    // expression such as 冷笑 is not taken for an action.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"你看（指着他）这是谁", "（指着他）"},
        {"(转身）走吧", "(转身）"},
        {"（冷笑）你也配", ""},
        {"（他看了一眼）算了", ""},
    };
    for (const auto& [text, found] : cases) {
        const auto m = dlg::INLINE_ACTION().search(text);
        EXPECT_EQ(m ? m->str() : std::string(), found) << text;
    }
}

TEST(DialogueDetectors, NameOpenings) {
    // Names come from plain strings, from name, or from id. 林夏 reaches two because both comma
    // widths count, while 欧阳林夏 does not open with that name. 周屿 reaches one: the other two lines
    // use the text key or lack a comma right after the name. 王五 is not among the characters and is
    // ignored.
    Json scene = {{"characters", {"林夏", {{"name", "周屿"}}, {{"id", "老陈"}}, {{"name", ""}, {"id", "阿May"}}}},
                  {"dialogue",
                   {line("林夏，你来了"), line("林夏,坐下说"), line("周屿，你也在"), line("老陈，开门"),
                    line("老陈，关门"), line("欧阳林夏，走"), line("王五，别说了"), line("王五，够了"),
                    {{"text", "周屿，回来"}}, line("周屿你好，回来")}}};
    EXPECT_EQ(dlg::name_opening_issues(scene), (Strings{
                                                   "同一场里用全名“林夏，”开场2次；改用代词或省略主语",
                                                   "同一场里用全名“老陈，”开场2次；改用代词或省略主语",
                                               }));
    scene["characters"] = Json::array();
    EXPECT_TRUE(dlg::name_opening_issues(scene).empty());
    EXPECT_TRUE(dlg::name_opening_issues(Json("场景")).empty());
}

TEST(DialogueDetectors, PropStateRepetition) {
    // The phrases are windows of four characters. Eight characters would give five, but the window
    // starting with 她 is left out, so a change of pronoun cannot hide a repeated action.
    EXPECT_EQ(dlg::_state_shingles("她把合同塞进抽屉。"),
              (std::set<std::string>{"把合同塞", "合同塞进", "同塞进抽", "塞进抽屉"}));
    EXPECT_TRUE(dlg::_state_shingles("她开门").empty());
    EXPECT_TRUE(dlg::_state_shingles("他们A签字B好").empty());

    const Json script = {{"scenes",
                          {{{"action", "她把合同塞进抽屉。"}},
                           {{"action", "他又把合同塞进口袋，转身离开。"}},
                           "过场",
                           {{"action", "她开门"}},
                           {{"action", "抽屉被拉开，她把合同塞进包里"}}}}};
    const std::string tail = "”；关键道具的状态变化一集只能发生一次，后文请改写为状态延续";
    // One phrase is named per scene, although 把合同塞 is shared as well. The text entry 过场 keeps its
    // place in the count, which makes the last scene number 5.
    EXPECT_EQ(dlg::prop_state_repetition_issues(script), (Strings{
                                                             "场景2重复了前场的道具状态动作“合同塞进" + tail,
                                                             "场景5重复了前场的道具状态动作“合同塞进" + tail,
                                                         }));
    EXPECT_TRUE(dlg::prop_state_repetition_issues(Json::array()).empty());
}

}  // namespace
