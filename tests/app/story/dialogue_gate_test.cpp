/*
 * Tests script_dialogue_issues, which gathers the line, scene and script findings into one list.
 * The speech budget comes first, then scene by scene the line findings followed by the name
 * openings, and last the repeated prop actions. The expected lists fix this order, so moving a
 * check inside the gate shows up here. Speaking time is estimated as characters divided by 3.2
 * plus 0.3 seconds a line, and may fill 55% of the episode.
 */
#include <gtest/gtest.h>

#include "app/story/dialogue.h"

namespace dlg = app::dialogue;
using app::Json;
using Strings = std::vector<std::string>;

namespace {

// A plain, complete 11-character line (3.7375 s) that passes every line check.
const std::string PLAIN = "我们明天早上一起去银行";

Json says(const std::string& speaker, const std::string& text) { return {{"speaker", speaker}, {"line", text}}; }

std::string repeat(const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(DialogueGate, NothingToCheck) {
    EXPECT_TRUE(dlg::script_dialogue_issues(Json("剧本")).empty());
    EXPECT_TRUE(dlg::script_dialogue_issues(Json::array()).empty());
    EXPECT_TRUE(dlg::script_dialogue_issues(Json::object()).empty());
    // Even an episode of zero seconds gives no budget finding, because no speech is not more than
    // a budget of zero.
    EXPECT_TRUE(dlg::script_dialogue_issues(Json{{"scenes", nullptr}}, 20, 0).empty());
    const Json clean = {{"scenes", {{{"dialogue", {says("甲", PLAIN), says("乙", PLAIN)}}}}}};
    EXPECT_TRUE(dlg::script_dialogue_issues(clean).empty());
}

TEST(DialogueGate, LineMessagesInContractOrder) {
    const std::string too_long = "根据系统记录" + repeat("钱", 17);  // 23 spoken, broadcast tone, no predicate
    const Json script = {{"scenes",
                          {{{"dialogue",
                             {says("甲", too_long),
                              says("乙", "你看（指着他）这个人到底是谁呢"),
                              {{"speaker", "甲"}, {"line", PLAIN}, {"delivery", "盯着他"}},
                              says("乙", " \u3000 "),
                              {{"speaker", ""}, {"text", PLAIN}},
                              says("丙", repeat("字", 22) + "了")}}}}}};
    const std::string split = "字上限；请按语义拆成两句完整的话或改为动作+反应";
    EXPECT_EQ(dlg::script_dialogue_issues(script, 20, 200),
              (Strings{
                  "场景1台词1共23字，超过22" + split,
                  "场景1台词1：台词缺少谓语/语气标记，读起来像词语堆叠而非完整句子",
                  "场景1台词1：台词是“根据……记录”说明书句式，不像人说的话；请改成带目的的交锋",
                  "场景1台词2正文里写了动作“（指着他）”；括号动作必须写进 action",
                  "场景1台词3：表演提示里写了动作“盯着”；delivery 只能写音量/语速/情绪/停顿，动作必须写进 action",
                  "场景1台词4缺少说话人或台词内容",
                  "场景1台词5缺少说话人或台词内容",
                  "场景1台词6共23字，超过22" + split,
              }));
    // The limit follows max_chars: 18 gives 20; 22 spoken characters pass at the default.
    EXPECT_EQ(dlg::script_dialogue_issues(Json{{"scenes", {{{"dialogue", {says("甲", repeat("字", 20) + "了吗")}}}}}},
                                          18)
                  .front(),
              "场景1台词1共22字，超过20" + split);
    // 21 + 1 = 22 characters is exactly the default limit and still passes.
    EXPECT_TRUE(dlg::script_dialogue_issues(Json{{"scenes", {{{"dialogue", {says("甲", repeat("字", 21) + "了")}}}}}})
                    .empty());
}

TEST(DialogueGate, SpeakerRunsAndNumbering) {
    Json lines = Json::array({"不是记录"});
    for (int i = 0; i < 6; ++i) lines.push_back(says("甲", PLAIN));
    lines.push_back(says("乙", PLAIN));
    for (int i = 0; i < 5; ++i) lines.push_back(says("甲", PLAIN));
    lines.push_back(says("甲", ""));  // missing content neither breaks nor extends the run
    // The second scene opens with 甲 too, without a finding: a run ends with its scene.
    const Json script = {{"scenes", {{{"dialogue", lines}}, {{"dialogue", {says("甲", PLAIN)}}}}}};
    const std::string tail = "：甲连续说话超过4句，请插入对方的反应或动作";
    EXPECT_EQ(dlg::script_dialogue_issues(script, 20, 200),
              (Strings{"场景1台词6" + tail, "场景1台词7" + tail, "场景1台词13" + tail, "场景1台词14缺少说话人或台词内容"}));
}

TEST(DialogueGate, SceneAndScriptFindingsFollowLineFindings) {
    // The name opens two lines in scene 1 and two in scene 2. The count is kept per scene, so
    // there are two findings of 2 and not one of 4. The repeated 合同塞进 needs both scenes and
    // therefore comes after scene 3.
    const Json script = {
        {"scenes",
         {{{"characters", {"林夏"}},
           {"action", "她把合同塞进抽屉。"},
           {"dialogue", {says("甲", "林夏，我们明天早上一起去银行"), says("乙", "林夏，我们明天早上一起去银行")}}},
          {{"characters", {"林夏"}},
           {"action", "他又把合同塞进口袋，转身离开。"},
           {"dialogue", {says("甲", "林夏，我们明天早上一起去银行"), says("乙", "别急。"), says("甲", "林夏，好吗")}}},
          {{"dialogue", {says("甲", "好吧。")}}}}}};
    const std::string fragment = "：台词仅";
    EXPECT_EQ(dlg::script_dialogue_issues(script, 20, 200),
              (Strings{
                  "场景1：同一场里用全名“林夏，”开场2次；改用代词或省略主语",
                  "场景2台词2：台词仅2字，像未说完的碎片（如“别急。”“先补。”），请补成12字以上的完整口语句",
                  "场景2台词3：台词仅4字，像未说完的碎片（如“别急。”“先补。”），请补成12字以上的完整口语句",
                  "场景2：同一场里用全名“林夏，”开场2次；改用代词或省略主语",
                  "场景3台词1：台词仅2字，像未说完的碎片（如“别急。”“先补。”），请补成12字以上的完整口语句",
                  "场景2重复了前场的道具状态动作“合同塞进”；关键道具的状态变化一集只能发生一次，后文请改写为状态延续",
              }));
}

TEST(DialogueGate, BudgetMessageComesFirst) {
    // 11 lines of 14 characters: 11 × 4.675 = 51.425 s against 49.5 s.
    const std::string fourteen = "我们明天早上一起去银行取钱吧";
    Json lines = Json::array();
    for (int i = 0; i < 11; ++i) lines.push_back(says(i % 2 ? "乙" : "甲", fourteen));
    // The blank line adds no speaking time, but its finding shows that the budget message is
    // placed before the line findings.
    lines.push_back(says("甲", ""));
    const Json script = {{"scenes", {{{"dialogue", lines}}}}};
    const Strings issues = dlg::script_dialogue_issues(script);
    ASSERT_EQ(issues.size(), 2u);
    EXPECT_EQ(issues[0],
              "全集台词按每秒3.2字的预算需51.4秒，超过90秒剧集的55%；请删减解释性、重复性对白，改为表情、停顿和可见行动");
    EXPECT_EQ(issues[1], "场景1台词12缺少说话人或台词内容");
    // 120 seconds allow 66 of speech, so just the blank line is left.
    EXPECT_EQ(dlg::script_dialogue_issues(script, 20, 120.0).size(), 1u);
    // 93 × 0.55 = 51.15, slightly less than the 51.425 needed. The length is printed as it was
    // passed, 93.0 here and 90 by default.
    EXPECT_EQ(dlg::script_dialogue_issues(script, 20, 93.0).front(),
              "全集台词按每秒3.2字的预算需51.4秒，超过93.0秒剧集的55%；请删减解释性、重复性对白，改为表情、停顿和可见行动");

    // Exactly at the budget passes: 0.8 + 4 × 12.175 = 49.5 s (1 and 38 characters).
    Json exact = Json::array({says("甲", "好")});
    // One character would take 0.6125 seconds by the formula but counts as 0.8, the minimum for a
    // line. The limit of 40 in the next call keeps the 38-character lines free of a length
    // finding.
    for (int i = 0; i < 4; ++i) exact.push_back(says(i % 2 ? "甲" : "乙", repeat("字", 37) + "了"));
    const Strings at_budget = dlg::script_dialogue_issues(Json{{"scenes", {{{"dialogue", exact}}}}}, 40);
    ASSERT_EQ(at_budget.size(), 1u);
    EXPECT_EQ(at_budget[0].substr(0, std::string("场景1台词1：台词仅1字").size()), "场景1台词1：台词仅1字");
    // One more character takes 0.925 seconds, for a total of 49.625. The budget finding now joins
    // the fragment finding.
    exact[0] = says("甲", "好啊");
    EXPECT_EQ(dlg::script_dialogue_issues(Json{{"scenes", {{{"dialogue", exact}}}}}, 40).size(), 2u);
}

}  // namespace
