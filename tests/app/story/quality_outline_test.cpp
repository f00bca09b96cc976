/*
 * Pins the finding texts that the outline gates return for one card, a pair of neighbouring cards,
 * a series resolution and a whole outline. Most tests take a fixture that passes, spoil a field or
 * two and compare the complete list, so an extra finding or a changed order fails as well. The
 * outline audit puts per-card findings ahead of the payoff-run finding, and the checkup reports
 * such findings together with counts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/story/quality_gates.h"
#include "tests/support/story_fixtures.h"

using app::Json;
namespace qg = app::quality_gates;
using Findings = std::vector<std::string>;
using test_support::good_card;
using test_support::good_outline;

namespace {
const std::string NO_CHAIN = "缺少 causal_chain（触发、对立、筹码、选择、后果）";
const std::string VACUUM_AT_4 = "第4集起连续4集没有有效爽点，出现爽点真空区";

// Takes the card by value, so the caller's card is unchanged until the result is assigned back. A
// blank payoff has two effects in an audit: the card's own finding, and one more step in a run of
// episodes without a payoff.
Json weak(Json card) {
    card["twist_payoff"] = "";
    return card;
}
}  // namespace

TEST(QualityDelivery, CardFindings) {
    EXPECT_EQ(qg::outline_delivery_issues("卡", false), Findings{"集卡缺失"});
    Json card = good_card(5, 5);
    card.erase("causal_chain");
    card["twist_payoff"] = "他把账本放在桌上众人一起看清楚了吧";  // no signal word: fine here
    EXPECT_EQ(qg::outline_delivery_issues(card, false), Findings{NO_CHAIN});

    Json last = good_card(5, 5);
    const Json outcome = test_support::LOCKED_OUTCOME;
    EXPECT_TRUE(qg::outline_delivery_issues(last, true, outcome).empty());
    // Spacing and the choice of punctuation do not count when the outcome is compared with the
    // locked one, so this text still matches.
    last["final_outcome"] = " 林晚在董事会上，公开全部假账！周家父子被当场带走 调查。";
    EXPECT_TRUE(qg::outline_delivery_issues(last, true, outcome).empty());
    // One changed character (调查 becomes 审查) is enough for a mismatch: the wording has to agree,
    // not merely resemble.
    last["final_outcome"] = "林晚在董事会上公开全部假账，周家父子被当场带走审查";
    EXPECT_EQ(qg::outline_delivery_issues(last, true, outcome), Findings{"末集结果与已锁定的主线结局不一致"});
    EXPECT_TRUE(qg::outline_delivery_issues(last, true).empty());  // no locked outcome: only concreteness
    // Too short to tell an outcome, so the concreteness finding comes alone and no mismatch is
    // added to it.
    last["final_outcome"] = "赢了。";
    EXPECT_EQ(qg::outline_delivery_issues(last, true, outcome), Findings{"末集未交代主线结果"});
    // The same poor outcome passes once the card is not the last one, even though a locked outcome
    // is supplied.
    EXPECT_TRUE(qg::outline_delivery_issues(last, false, outcome).empty());
}

TEST(QualityDelivery, ReplayedBeatIgnoresPunctuationAndOpposition) {
    const Json a = good_card(2, 9);
    Json b = good_card(3, 9);
    EXPECT_FALSE(qg::repeated_causal_beat(a, b));
    b["causal_chain"] = a["causal_chain"];
    b["causal_chain"]["opposition"] = "完全不同的对立";
    // The copied chain now differs in its opposition and in two added exclamation marks, and still
    // counts as a replay.
    b["causal_chain"]["trigger"] = std::string(a["causal_chain"]["trigger"]) + "！！";
    EXPECT_TRUE(qg::repeated_causal_beat(a, b));
    // A blank choice prevents a match even when a card is compared with itself, so unfinished
    // cards are not reported as replays.
    Json empty_choice = a;
    empty_choice["causal_chain"]["choice"] = "";
    EXPECT_FALSE(qg::repeated_causal_beat(empty_choice, empty_choice));
    EXPECT_FALSE(qg::repeated_causal_beat("文本", b));
}

TEST(QualityDelivery, ResolutionIssues) {
    const Findings all = {"缺少主线问题", "缺少已发生的结局", "缺少结局后的人物处境"};
    EXPECT_EQ(qg::resolution_issues("文本"), all);
    EXPECT_EQ(qg::resolution_issues(Json()), all);
    EXPECT_EQ(qg::resolution_issues(Json::object()), all);
    Json r = test_support::story_bible()["series_resolution"];
    EXPECT_TRUE(qg::resolution_issues(r).empty());
    // The outcome is present but two characters long, and gets the same finding as an absent one.
    r["outcome"] = "胜诉";
    EXPECT_EQ(qg::resolution_issues(r), Findings{"缺少已发生的结局"});
}

TEST(QualityOutlineAudit, EmptyOutline) {
    EXPECT_EQ(qg::audit_outline(Json::array()), Findings{"大纲为空"});
    EXPECT_EQ(qg::audit_outline(Json()), Findings{"大纲为空"});
}

TEST(QualityOutlineAudit, MajorPayoffChecks) {
    const std::string only_last = "唯一的 major 爆点压在最后一集：大爆点必须提前释放";
    const std::string none = "全剧没有任何 major 爆点：必须至少一集设为 major";
    // A one-episode outline of minor passes, but three minors do not. A sole major is refused in
    // last place, yet a last major is fine when an earlier one exists. Case and outer spaces are
    // ignored, so " Major " counts as major.
    const std::vector<std::pair<std::vector<std::string>, Findings>> cases = {
        {{"minor"}, {}},
        {{"minor", "major"}, {only_last}},
        {{"major", "minor"}, {}},
        {{"minor", " Major "}, {only_last}},
        {{"major", "minor", "major"}, {}},
        {{"minor", "minor", "minor"}, {none}},
    };
    for (const auto& [levels, expected] : cases) {
        Json cards = good_outline(static_cast<int>(levels.size()));
        for (std::size_t i = 0; i < levels.size(); ++i) cards[i]["payoff_level"] = levels[i];
        EXPECT_EQ(qg::audit_outline(cards, true), expected) << cards.size();
        EXPECT_TRUE(qg::audit_outline(cards, false).empty());
    }
    Json unleveled = good_outline(3);
    for (auto& c : unleveled) c.erase("payoff_level");
    // Without the flag, absent levels are tolerated; with it, each of the three cards is reported.
    EXPECT_TRUE(qg::audit_outline(unleveled).empty());
    EXPECT_EQ(qg::audit_outline(unleveled, true).size(), 4u);  // three level findings and no major
    // A present invalid level is reported twice: by the card audit and by the level check.
    Json cards = good_outline(2);
    cards[1]["payoff_level"] = "big";
    const std::string level = "第2集payoff_level 必须为 major 或 minor（大爆点用 major，普通兑现用 minor）";
    EXPECT_EQ(qg::audit_outline(cards, true), (Findings{level, level}));
}

TEST(QualityOutlineAudit, PayoffVacuum) {
    // Episodes are given counting from 1, hence the shift by one when indexing.
    const auto outline_with_weak = [](int total, std::vector<int> weak_episodes) {
        Json cards = good_outline(total);
        for (int e : weak_episodes) cards[e - 1] = weak(cards[e - 1]);
        return cards;
    };
    const auto vacuum_findings = [](const Json& cards) {
        Findings out;
        // Blank payoffs also produce per-card findings, which are filtered out here to look at the
        // run alone.
        for (const auto& f : qg::audit_outline(cards))
            if (f.find("爽点真空区") != std::string::npos) out.push_back(f);
        return out;
    };
    EXPECT_EQ(vacuum_findings(outline_with_weak(7, {4, 5, 6, 7})), Findings{VACUUM_AT_4});
    // The weak first episode stands apart, so counting starts afresh at 5, and the finding names
    // the start of the run.
    EXPECT_EQ(vacuum_findings(outline_with_weak(8, {1, 5, 6, 7, 8})),
              Findings{"第5集起连续4集没有有效爽点，出现爽点真空区"});
    // Six weak episodes in a row still give one finding, worded for four.
    EXPECT_EQ(vacuum_findings(outline_with_weak(9, {4, 5, 6, 7, 8, 9})), Findings{VACUUM_AT_4});
    EXPECT_TRUE(vacuum_findings(outline_with_weak(10, {8, 9, 10})).empty());
    EXPECT_EQ(vacuum_findings(outline_with_weak(10, {7, 8, 9, 10})),
              Findings{"第7集起连续4集没有有效爽点，出现爽点真空区"});
    Json broken = outline_with_weak(8, {2, 3, 5, 6});
    // The non-card sits between weak pairs 2, 3 and 5, 6. It ends the run; were it counted or
    // skipped over, four or more would be reached.
    broken[3] = "不是卡";
    EXPECT_TRUE(vacuum_findings(broken).empty());
    // The vacuum finding comes after every per-card finding.
    const auto all = qg::audit_outline(outline_with_weak(7, {4, 5, 6, 7}));
    EXPECT_EQ(all.back(), VACUUM_AT_4);
    EXPECT_EQ(all.front(), "第4集缺少 twist_payoff（本集反转与爽点）");
}

TEST(QualityOutlineAudit, ReplayNonRecordsAndEpisodeNumbers) {
    Json cards = good_outline(3);
    cards[2]["causal_chain"] = cards[1]["causal_chain"];
    EXPECT_EQ(qg::audit_outline(cards), Findings{"第3集复述了上一集的触发、行动和后果，缺少本集的新进展"});
    cards = good_outline(3);
    cards[1] = 5;
    cards[2].erase("episode");
    // The absent episode number is no finding by itself. It shows up as 0 once the card has
    // something to report, while text that is not a number throws.
    EXPECT_EQ(qg::audit_outline(cards), Findings{"集卡不是对象"});
    cards[2]["title"] = "";
    EXPECT_EQ(qg::audit_outline(cards), (Findings{"集卡不是对象", "第0集缺少 title（专业短剧集名）"}));
    cards[2]["episode"] = "三";
    EXPECT_THROW(qg::audit_outline(cards), app::ValueError);
}

TEST(QualityCheckup, Report) {
    const Json empty = qg::checkup(Json::array());
    // Comparing the dumped text pins the order of the report's keys along with their values.
    EXPECT_EQ(empty.dump(),
              R"({"episodes":0,"payoffs_present":0,"payoffs_concrete":0,"payoff_levels":{"major":0,"minor":0},)"
              R"("passed":false,"issue_count":1,"issues":["大纲为空"]})");
    Json cards = good_outline(7);
    for (int e = 4; e <= 7; ++e) cards[e - 1] = weak(cards[e - 1]);
    // Episodes 4 to 6 hold a blank payoff and 7 has no key, so six are present but three concrete.
    // With one level erased, the seven cards give one major and five minors.
    cards[6].erase("twist_payoff");
    cards[0]["payoff_level"] = " Major ";
    cards[1].erase("payoff_level");
    const Json report = qg::checkup(cards);
    EXPECT_EQ(report["episodes"], 7);
    EXPECT_EQ(report["payoffs_present"], 6);
    EXPECT_EQ(report["payoffs_concrete"], 3);
    EXPECT_EQ(report["payoff_levels"], (Json{{"major", 1}, {"minor", 5}}));
    EXPECT_EQ(report["passed"], false);
    EXPECT_EQ(report["issue_count"], report["issues"].size());
    EXPECT_EQ(report["issues"].back(), VACUUM_AT_4);
    Json unleveled = good_outline(2);
    for (auto& c : unleveled) c.erase("payoff_level");
    EXPECT_EQ(qg::checkup(unleveled)["passed"], true);
    // Null throws here, whereas the audit answers null with the empty-outline finding.
    EXPECT_THROW(qg::checkup(Json()), app::TypeError);
}
