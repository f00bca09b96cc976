/*
 * Exercises the validators for episode card lists, series outlines and episode scripts. They
 * report trouble by throwing app::ValueError, whose text joins the findings with “；”;
 * continuity_error_of turns that into a string, so a test can compare the exact wording and read
 * "" as a pass. The tests take good fixtures, damage chosen fields and expect the matching
 * message. The order of the findings and the cut after the first few are checked as part of that
 * text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/story/continuity.h"
#include "tests/support/story_fixtures.h"

using app::Json;
namespace ct = app::continuity;
using test_support::good_card;
using test_support::good_outline;
using test_support::good_script;

namespace {
// Returns the message of the ValueError that f throws, or "" if f returns normally. An exception
// of an unrelated type is not caught here and fails the test.
template <typename F>
std::string continuity_error_of(F&& f) {
    try {
        f();
    } catch (const app::ValueError& e) {
        return e.what();
    }
    return "";
}

Json numbered(std::vector<int> numbers) {
    Json cards = Json::array();
    for (int n : numbers) cards.push_back(good_card(n, 20));
    return cards;
}
}  // namespace

TEST(ContinuityEpisodeCards, NumberingAndAudit) {
    EXPECT_EQ(continuity_error_of([] { ct::validate_episode_cards(Json::array(), 1); }), "分集卡为空");
    // Counting from 5, the third card should be 7, so the message names the expected 7 and not the
    // 8 that the card carries.
    EXPECT_EQ(continuity_error_of([] { ct::validate_episode_cards(numbered({5, 6, 8}), 5); }), "第7集编号不连续");
    EXPECT_EQ(continuity_error_of([] { ct::validate_episode_cards(numbered({5, 6, 7}), 5); }), "");
    Json text_number = numbered({3});
    text_number[0]["episode"] = " 3 ";
    EXPECT_EQ(continuity_error_of([&] { ct::validate_episode_cards(text_number, 3); }), "");
    // A card without a number counts as 0, so it passes when the run starts at 0.
    Json unnumbered = numbered({1});
    unnumbered[0].erase("episode");
    EXPECT_EQ(continuity_error_of([&] { ct::validate_episode_cards(unnumbered, 0); }), "");
    // The first card of the run owes no continuity_in; the second does.
    Json cards = numbered({4, 5});
    cards[0]["continuity_in"] = Json::array();
    EXPECT_EQ(continuity_error_of([&] { ct::validate_episode_cards(cards, 4); }), "");
    cards[1]["continuity_in"] = Json::array();
    EXPECT_EQ(continuity_error_of([&] { ct::validate_episode_cards(cards, 4); }), "第5集缺少continuity_in");
    // Five findings: the first three, no trailing separator. An earlier failing card hides a later break.
    Json bad = numbered({1, 3});
    for (const char* k : {"premise", "opening_hook", "conflict", "ending_hook", "continuity_out"}) bad[0][k] = "";
    EXPECT_EQ(continuity_error_of([&] { ct::validate_episode_cards(bad, 1); }), "第1集缺少premise；第1集缺少opening_hook；第1集缺少conflict");
    Json chinese = numbered({1});
    chinese[0]["episode"] = "一";
    EXPECT_THROW(ct::validate_episode_cards(chinese, 1), app::ValueError);
}

TEST(ContinuitySeriesOutline, FirstFourFindings) {
    EXPECT_EQ(continuity_error_of([] { ct::validate_series_outline(Json::array()); }), "大纲为空");
    Json cards = good_outline(3);
    for (auto& c : cards) c.erase("payoff_level");
    // Passing false as the second argument lets a missing payoff_level through.
    EXPECT_EQ(continuity_error_of([&] { ct::validate_series_outline(cards, false); }), "");
    const std::string level = "payoff_level 必须为 major 或 minor（大爆点用 major，普通兑现用 minor）";
    // Three card findings leave one of the four places free for the finding about the whole
    // series.
    EXPECT_EQ(continuity_error_of([&] { ct::validate_series_outline(cards); }),
              "第1集" + level + "；第2集" + level + "；第3集" + level + "；全剧没有任何 major 爆点：必须至少一集设为 major");
    cards = good_outline(6);
    for (auto& c : cards) c.erase("payoff_level");
    // Six card findings and the series finding make seven; the cut at four drops cards 5 and 6 and
    // the missing major.
    EXPECT_EQ(continuity_error_of([&] { ct::validate_series_outline(cards); }),
              "第1集" + level + "；第2集" + level + "；第3集" + level + "；第4集" + level);
}

TEST(ContinuityTwistPayoff, ValidTest) {
    // Eleven characters are too few and twelve are enough, but length alone does not decide: the
    // same sentence followed by a general remark about emotion is refused. The 无 inside 无人认领 does
    // no harm.
    const std::vector<std::pair<Json, bool>> cases = {
        {Json(), false},
        {"", false},
        {"   ", false},
        {"他把账本摔在桌上当众说", false},                      // 11
        {"他把账本摔在桌上当众说完", true},                     // 12
        {"他把账本摔在桌上当众说完，情绪释放到了极点", false},
        {"他把无人认领的账本摔在桌上当众说完", true},
        {"无", false},
    };
    for (const auto& [v, expected] : cases) EXPECT_EQ(ct::_valid_twist_payoff(v), expected) << v.dump();
}

TEST(ContinuityEpisodeScript, StructuralChecksInOrder) {
    // The empty Json stands for "no episode card", so the checks in this test depend on the script
    // alone.
    const auto gate = [](const Json& script, int episode = 3) {
        return continuity_error_of([&] { ct::validate_episode_script(script, episode, 20, 75, Json()); });
    };
    const Json good = good_script(3);
    ASSERT_EQ(gate(good), "");
    for (const Json& scenes : {Json(), Json("场景"), Json::array()}) {
        Json s = good;
        s["scenes"] = scenes;
        EXPECT_EQ(gate(s), "第3集没有可拍场景");
    }
    EXPECT_EQ(gate(Json::array()), "第3集没有可拍场景");
    // Number text is accepted, and 3.5 counts as 3 because its fraction is dropped. Null and 三
    // give the same finding as a wrong number, not a conversion error.
    const std::vector<std::pair<Json, std::string>> numbers = {
        {"3", ""}, {3.5, ""}, {Json(), "第3集剧本编号错误"}, {0, "第3集剧本编号错误"}, {"三", "第3集剧本编号错误"}, {4, "第3集剧本编号错误"}};
    for (const auto& [n, expected] : numbers) {
        Json s = good;
        s["episode"] = n;
        EXPECT_EQ(gate(s), expected) << n.dump();
    }
    for (const Json& end : {Json("  "), Json::object()}) {
        Json s = good;
        s["continuity_out"] = end;
        EXPECT_EQ(gate(s), "第3集缺少结尾状态");
    }
    // Both scenes are broken here, and the first one alone is reported.
    Json s = good;
    s["scenes"][0].erase("action");
    s["scenes"][1] = "文本";
    EXPECT_EQ(gate(s), "第3集场景1缺少action");
    s = good;
    s["scenes"][1] = "文本";
    EXPECT_EQ(gate(s), "第3集场景2格式错误");
    s = good;
    s["scenes"][1]["characters"] = Json::array();
    // Removing the first scene's transition stays hidden while scene 2 lacks characters, because
    // that finding comes first.
    s["scenes"][0].erase("transition");
    EXPECT_EQ(gate(s), "第3集场景2缺少characters");
    s["scenes"][1]["characters"] = Json::array({"林晚"});
    // A transition on scene 2 does not help: the one that counts belongs to the scene being left,
    // and scene 1 has lost its own. With equal places none is needed.
    s["scenes"][1]["transition"] = "切到楼外";
    EXPECT_EQ(gate(s), "第3集场景2换地点却没有转场");
    s["scenes"][1]["place"] = s["scenes"][0]["place"];
    EXPECT_EQ(gate(s), "");
    // Places are compared exactly, so one trailing space already makes a change of place.
    s["scenes"][1]["place"] = std::string(s["scenes"][0]["place"]) + " ";
    EXPECT_EQ(gate(s), "第3集场景2换地点却没有转场");
}

TEST(ContinuityEpisodeScript, PayoffThenDialogueAndArc) {
    Json s = good_script(3);
    // Two empty beats would give six findings; the limit of three is used up by the first beat.
    s["payoff_beats"] = Json::array({Json::object(), Json::object()});
    EXPECT_EQ(continuity_error_of([&] { ct::validate_episode_script(s, 3); }),
              "第3集payoff_beats[1]缺少setup；payoff_beats[1]缺少twist；payoff_beats[1]缺少payoff");
    // Without a card the beat's scene reference is not examined; with one it is.
    s = good_script(3);
    s["payoff_beats"][0]["scene_id"] = 9;
    EXPECT_EQ(continuity_error_of([&] { ct::validate_episode_script(s, 3, 20, 75); }), "");
    EXPECT_EQ(continuity_error_of([&] { ct::validate_episode_script(s, 3, 20, 75, good_card(3, 5)); }),
              "第3集payoff_beats[1]引用了不存在的场次 9");

    // Dialogue findings come first, the arc finding only when room is left.
    s = good_script(3);
    // Giving all lines the same delivery removes any rise in intensity, which triggers the arc
    // finding.
    for (auto& scene : s["scenes"])
        for (auto& line : scene["dialogue"]) line["delivery"] = "低声";
    const std::string flat = "本集台词强度只有下降或全程同一档，短剧必须有至少一次可听见的情绪升级（压低→逼问→爆开）";
    EXPECT_EQ(continuity_error_of([&] { ct::validate_episode_script(s, 3, 20, 75); }), "第3集" + flat);
    s["scenes"][0]["dialogue"][0]["speaker"] = "";
    EXPECT_EQ(continuity_error_of([&] { ct::validate_episode_script(s, 3, 20, 75); }),
              "第3集场景1台词1缺少说话人或台词内容；" + flat);
    // Three dialogue findings now fill the limit, so the arc finding is left out although the
    // deliveries are still flat.
    s["scenes"][0]["dialogue"][1]["speaker"] = "";
    s["scenes"][1]["dialogue"][0]["speaker"] = "";
    EXPECT_EQ(continuity_error_of([&] { ct::validate_episode_script(s, 3, 20, 75); }),
              "第3集场景1台词1缺少说话人或台词内容；场景1台词2缺少说话人或台词内容；场景2台词1缺少说话人或台词内容");
    // The line limit follows the project setting.
    s = good_script(3);
    EXPECT_EQ(continuity_error_of([&] { ct::validate_episode_script(s, 3, 24, 75); }), "");
    EXPECT_NE(continuity_error_of([&] { ct::validate_episode_script(s, 3, 10, 75); }), "");
}
