/*
 * Pins the findings for an episode script: whether its payoff beats are complete, whether payoffs
 * and the final resolution land in playable scenes, and whether the delivery notes rise in
 * intensity. The card decides how beats are judged. A null card leaves the field checks, a card
 * with a causal chain adds the scene references, and a card without one compares wording instead.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/story/quality_gates.h"
#include "tests/support/story_fixtures.h"

using app::Json;
namespace qg = app::quality_gates;
using Findings = std::vector<std::string>;
using test_support::good_card;
using test_support::good_script;

namespace {
const std::string NO_BEATS = "剧本缺少 payoff_beats：必须写明反转铺垫、反转发生、爽点兑现分别落在哪一场、由什么动作完成";
const std::string NOT_LANDED = "本集兑现没有落在可拍场次";
const Json NO_CARD;

// The scene id is Json because the tests pass numbers, padded text and null.
Json beat(Json scene_id, std::string payoff = "周伯的假欠条被流水当场拆穿") {
    return Json{{"scene_id", scene_id}, {"setup", "林晚拖延"}, {"twist", "沈砚赶到"}, {"payoff", payoff}};
}

Json script_line(const std::string& delivery) {
    return Json{{"speaker", "林晚"}, {"line", "这份合同我今天必须带走。"}, {"delivery", delivery}};
}

// Replaces the dialogue of both scenes, so the fixture's own lines cannot affect the intensity
// check. Leaving out the second list empties scene 2.
Json script_with_lines(std::vector<Json> scene1, std::vector<Json> scene2 = {}) {
    Json s = good_script(1);
    s["scenes"][0]["dialogue"] = scene1;
    s["scenes"][1]["dialogue"] = scene2;
    return s;
}
}  // namespace

TEST(QualityScriptPayoff, ShapeAndBeatFields) {
    EXPECT_EQ(qg::audit_script_payoff(Json::array(), NO_CARD), Findings{"剧本不是对象，无法确认爽点落地"});
    // Null, a wrong type and an empty list are treated alike: each gives the one finding about
    // absent beats.
    for (const Json& beats : {Json(), Json::object(), Json::array()}) {
        Json s = good_script(1);
        s["payoff_beats"] = beats;
        EXPECT_EQ(qg::audit_script_payoff(s, good_card(1, 3)), Findings{NO_BEATS});
    }
    Json s = good_script(1);
    EXPECT_TRUE(qg::audit_script_payoff(s, NO_CARD).empty());
    // Findings number the beats from 1, and the text entry keeps its place as number 2. Scene 9
    // goes unreported because there is no card.
    s["payoff_beats"] = Json::array({beat(2), "文本", beat(9)});
    s["payoff_beats"][0]["setup"] = "";
    s["payoff_beats"][0]["payoff"] = "  ";
    EXPECT_EQ(qg::audit_script_payoff(s, NO_CARD),
              (Findings{"payoff_beats[1]缺少setup", "payoff_beats[1]缺少payoff", "payoff_beats[2]格式错误"}));
}

TEST(QualityScriptPayoff, SceneReferencesOnlyUnderACausalCard) {
    const Json card = good_card(1, 3);
    Json s = good_script(1);
    s["scenes"][1]["scene_id"] = " 2 ";
    // Ids are compared as trimmed text, so the number 2 finds " 2 " and " 1 " finds scene 1. The
    // null id is reported as absent, and "7" as pointing nowhere.
    s["payoff_beats"] = Json::array({beat(2), beat(" 1 "), beat(Json()), beat("7")});
    EXPECT_EQ(qg::audit_script_payoff(s, card),
              (Findings{"payoff_beats[3]缺少scene_id", "payoff_beats[4]引用了不存在的场次 7"}));
    // Dropping the card silences the dangling reference but not the absent id.
    EXPECT_EQ(qg::audit_script_payoff(s, NO_CARD), Findings{"payoff_beats[3]缺少scene_id"});
    for (auto& scene : s["scenes"]) scene.erase("scene_id");
    // With the scene ids gone no reference can resolve. The finding quotes the id untrimmed, which
    // explains the double space in the expected text.
    s["payoff_beats"] = Json::array({beat(" 2")});
    EXPECT_EQ(qg::audit_script_payoff(s, card), Findings{"payoff_beats[1]引用了不存在的场次  2"});
    // The card's payoff wording is never compared when the card has a chain.
    Json other = card;
    other["twist_payoff"] = "毫不相干的另一件事情发生";
    s = good_script(1);
    EXPECT_TRUE(qg::audit_script_payoff(s, other).empty());
}

TEST(QualityScriptPayoff, WordingUnderACardWithoutChain) {
    const std::string mismatch = "剧本 payoff_beats 与集卡 twist_payoff 不对应：本集爽点没有演出来";
    Json card = good_card(1, 3);
    card.erase("causal_chain");
    Json s = good_script(1);
    s["payoff_beats"][0]["scene_id"] = "99";  // references are not examined here
    card["twist_payoff"] = "欠条被拆穿";      // shares 欠条 with the staged payoff
    EXPECT_TRUE(qg::audit_script_payoff(s, card).empty());
    card["twist_payoff"] = "她在法庭上赢下遗产";
    EXPECT_EQ(qg::audit_script_payoff(s, card), Findings{mismatch});
    card["twist_payoff"] = "ABC 123";  // no token at all
    // A card payoff that yields no token can share none, so it counts as a mismatch rather than
    // being skipped.
    EXPECT_EQ(qg::audit_script_payoff(s, card), Findings{mismatch});
    // A token may span the joint between a beat's twist and its payoff.
    card["twist_payoff"] = "到周";
    EXPECT_TRUE(qg::audit_script_payoff(s, card).empty());
    // An empty card payoff, by contrast, switches the comparison off.
    card["twist_payoff"] = "";
    EXPECT_TRUE(qg::audit_script_payoff(s, card).empty());
    card["twist_payoff"] = "她在法庭上赢下遗产";
    // Both beats leave twist and payoff blank, so there is no staged wording to compare. The field
    // findings are reported without a mismatch on top.
    s["payoff_beats"] = Json::array({Json{{"scene_id", 1}, {"setup", "铺"}, {"twist", ""}, {"payoff", ""}},
                                     Json{{"scene_id", 1}, {"setup", "铺"}, {"twist", ""}, {"payoff", ""}}});
    EXPECT_EQ(qg::audit_script_payoff(s, card),
              (Findings{"payoff_beats[1]缺少twist", "payoff_beats[1]缺少payoff", "payoff_beats[2]缺少twist",
                        "payoff_beats[2]缺少payoff"}));
}

TEST(QualityScriptPayoff, SharedTokens) {
    // Tokens are pairs of adjacent Chinese characters. Other characters are dropped first, which
    // makes 条 and 被 neighbours. Repeated pairs are kept, and a single character gives no token.
    EXPECT_EQ(qg::_shared_tokens("欠条A被撕！"), (Findings{"欠条", "条被", "被撕"}));
    EXPECT_EQ(qg::_shared_tokens("哈哈哈"), (Findings{"哈哈", "哈哈"}));
    EXPECT_TRUE(qg::_shared_tokens("A1 欠").empty());
}

TEST(QualityScriptDelivery, PlayableScenesAndLanding) {
    const Json card = good_card(1, 3);
    Json s = good_script(1);
    EXPECT_TRUE(qg::script_delivery_issues(s, card, false).empty());
    s["final_resolution"] = "乱写";  // never examined unless final
    EXPECT_TRUE(qg::script_delivery_issues(s, card, false).empty());

    s["payoff_beats"][0]["payoff"] = "欠条被拆穿";  // story key of 5
    EXPECT_EQ(qg::script_delivery_issues(s, card, false), Findings{NOT_LANDED});
    // Seven characters are enough where five were not; the test leaves six open.
    s["payoff_beats"][0]["payoff"] = "欠条被当场拆穿";
    EXPECT_TRUE(qg::script_delivery_issues(s, card, false).empty());

    s["scenes"][1]["scene_id"] = " 2 ";
    EXPECT_TRUE(qg::script_delivery_issues(s, card, false).empty());
    s["scenes"][1]["action"] = "走。";  // not playable
    EXPECT_EQ(qg::script_delivery_issues(s, card, false), Findings{NOT_LANDED});
    // One playable scene among those sharing an id is enough for the payoff to land.
    s["scenes"][0]["scene_id"] = 2;  // a second scene with the same id and a concrete action
    EXPECT_TRUE(qg::script_delivery_issues(s, card, false).empty());
    Json missing = good_script(1);
    missing.erase("payoff_beats");
    // Without beats nothing can land, so the landing finding follows the one about the beats.
    EXPECT_EQ(qg::script_delivery_issues(missing, card, false), (Findings{NO_BEATS, NOT_LANDED}));
    // A script that is not an object ends the check at once, with no resolution finding even for a
    // final episode.
    EXPECT_EQ(qg::script_delivery_issues(Json::array(), card, true), Findings{"剧本不是对象，无法确认爽点落地"});
}

TEST(QualityScriptDelivery, FinalResolution) {
    const Json last = good_card(3, 3);
    Json s = good_script(3, true);
    EXPECT_TRUE(qg::script_delivery_issues(s, last, true).empty());
    s["final_resolution"]["outcome"] = "林晚在董事会上，公开全部假账 —— 周家父子被当场带走调查！";
    EXPECT_TRUE(qg::script_delivery_issues(s, last, true).empty());
    // A null card skips the outcome comparison, but a card that merely lacks final_outcome is
    // reported as a mismatch.
    EXPECT_TRUE(qg::script_delivery_issues(s, NO_CARD, true).empty());
    Json no_outcome = last;
    no_outcome.erase("final_outcome");
    EXPECT_EQ(qg::script_delivery_issues(s, no_outcome, true), Findings{"末集剧本结果与集卡结局不一致"});
    s["scenes"][1]["action"] = "走";
    // Scene 2 has just become unplayable, so the beat moves to scene 1. This keeps the payoff
    // finding away and leaves the resolution's landing to be tested by itself.
    s["payoff_beats"][0]["scene_id"] = 1;
    s["final_resolution"]["outcome"] = "完全不同的一个结局发生了";
    // The outcome is wrong too, but when the ending does not land the mismatch is not added. An
    // absent resolution gets the same finding.
    EXPECT_EQ(qg::script_delivery_issues(s, last, true), Findings{"末集结局没有落在可拍场次"});
    s.erase("final_resolution");
    EXPECT_EQ(qg::script_delivery_issues(s, last, true), Findings{"末集结局没有落在可拍场次"});
}

TEST(QualityEmotionalArc, EscalationThenCues) {
    const std::string flat = "本集台词强度只有下降或全程同一档，短剧必须有至少一次可听见的情绪升级（压低→逼问→爆开）";
    const Json low = script_line("压低声音，重音在合同，句尾下沉");        // 1
    const Json press = script_line("逼问，重音在今天，停顿在合同前");      // 2
    const Json loud = script_line("大声喊出来，重音在带走，句尾上扬");     // 3
    const Json mood_only = script_line("愤怒");                              // 2, no cues
    EXPECT_EQ(qg::emotional_arc_issues(Json::array()), Findings{"剧本不是对象，无法校验情绪起伏"});
    // A single line cannot rise, so it is exempt even with an empty delivery.
    EXPECT_TRUE(qg::emotional_arc_issues(script_with_lines({script_line("")})).empty());
    EXPECT_TRUE(qg::emotional_arc_issues(script_with_lines({low, press})).empty());
    // The levels run 2, 1, 3: a later rise is enough, and an earlier drop does no harm.
    EXPECT_TRUE(qg::emotional_arc_issues(script_with_lines({press, low, loud})).empty());
    EXPECT_TRUE(qg::emotional_arc_issues(script_with_lines({low}, {loud})).empty());
    // The levels 3, 3, 2 never rise. That finding is returned alone, although the last line also
    // lacks cues.
    EXPECT_EQ(qg::emotional_arc_issues(script_with_lines({loud, loud, mood_only})), Findings{flat});
    EXPECT_EQ(qg::emotional_arc_issues(script_with_lines({script_line(""), script_line("")})), Findings{flat});
    // The text entry counts in the numbering, so the line with a single cue is number 3. The empty
    // delivery after it is not reported here.
    EXPECT_EQ(qg::emotional_arc_issues(script_with_lines({low}, {press, "文本", script_line("压低，重音在合同"), script_line("")})),
              Findings{"场景2台词3的 delivery 只写了情绪名，缺少重音词/停顿位置/句尾走向/节奏中的至少两项"});
    Json s = script_with_lines({}, {low, mood_only});
    // A scene that is not an object is passed over but keeps its number, so the finding still says
    // scene 2.
    s["scenes"][0] = "文本";
    s["scenes"][1]["dialogue"] = Json::array({"x", low, press, mood_only});
    EXPECT_EQ(qg::emotional_arc_issues(s),
              Findings{"场景2台词4的 delivery 只写了情绪名，缺少重音词/停顿位置/句尾走向/节奏中的至少两项"});
}
