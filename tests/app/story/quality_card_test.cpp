#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/story/quality_gates.h"
#include "tests/support/story_fixtures.h"

using app::Json;
namespace qg = app::quality_gates;
using Findings = std::vector<std::string>;

namespace {
std::string repeated(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}
}  // namespace

TEST(QualityText, FilledTextAndStoryKey) {
    EXPECT_EQ(qg::_text(Json()), "");
    EXPECT_EQ(qg::_text(0), "");
    EXPECT_EQ(qg::_text(Json::array()), "");
    EXPECT_EQ(qg::_text("\u3000 重逢 \t"), "重逢");
    EXPECT_EQ(qg::_text(12), "12");
    for (const Json& v : {Json("  \u3000"), Json::array(), Json(0), Json(), Json(false)}) EXPECT_FALSE(qg::_filled(v));
    for (const Json& v : {Json::array({1}), Json(7), Json("a")}) EXPECT_TRUE(qg::_filled(v));
    EXPECT_EQ(qg::_story_text_key("A_b-9，林 晚！"), "Ab9林晚");
    EXPECT_EQ(qg::_story_text_key(123), "");
    EXPECT_FALSE(qg::concrete_story_text("已婚。"));
    EXPECT_FALSE(qg::concrete_story_text("他赢了官司！"));  // five letters
    EXPECT_TRUE(qg::concrete_story_text("他赢下了官司"));
    EXPECT_FALSE(qg::concrete_story_text(123456));
}

TEST(QualityCardFields, TwistPayoffRules) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json(), "缺少 twist_payoff（本集反转与爽点）"},
        {"  无 ", "twist_payoff 是抽象套话“无”，等于没写"},
        {"大快人心", "twist_payoff 是抽象套话“大快人心”，等于没写"},
        {"他把账本摔在桌上当众", "twist_payoff 仅10字，请交代具体行动和可见结果"},
        {"他把账本摔在桌上众人看清，大快人心", "twist_payoff 含抽象套话，必须替换成具体动作和后果"},
        {"他把账本放在桌上众人一起看清", "twist_payoff 没写出可看见的反转或兑现动作（如“以为…却…”“当场甩出”“终于” ）"},
        {"他把账本放在桌上众人一起看清无误", "twist_payoff 没写出可看见的反转或兑现动作（如“以为…却…”“当场甩出”“终于” ）"},
        {"他把账本甩出来众人一起看清", ""},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(qg::twist_payoff_issue(value), expected) << value.dump();
    EXPECT_EQ(qg::twist_payoff_issue("他把账本放在桌上众人一起看清", false), "");
    // Only a card without the causal_chain key asks for signal words.
    Json card{{"twist_payoff", "他把账本放在桌上众人一起看清"}};
    EXPECT_NE(qg::_card_payoff_issue(card), "");
    card["causal_chain"] = nullptr;
    EXPECT_EQ(qg::_card_payoff_issue(card), "");
}

TEST(QualityCardFields, CausalChainFindingsInKeyOrder) {
    EXPECT_EQ(qg::causal_chain_issues("触发"), Findings{"缺少 causal_chain（触发、对立、筹码、选择、后果）"});
    EXPECT_EQ(qg::causal_chain_issues(Json::array()), Findings{"缺少 causal_chain（触发、对立、筹码、选择、后果）"});
    EXPECT_EQ(qg::causal_chain_issues(Json::object()),
              (Findings{"因果链缺少具体触发与此刻行动的理由", "因果链缺少相撞的目标", "因果链缺少筹码效力及拒绝或绕开的代价",
                        "因果链缺少可见选择", "因果链缺少选择造成的状态变化"}));
    const Json chain{{"trigger", "承接上集。"},
                     {"opposition", "她要走，他要留"},
                     {"leverage", 42},
                     {"choice", "她要走！他要留"},
                     {"consequence", "门被锁上"}};
    EXPECT_EQ(qg::causal_chain_issues(chain),
              (Findings{"因果链缺少具体触发与此刻行动的理由", "因果链缺少筹码效力及拒绝或绕开的代价",
                        "因果链的可见选择重复了相撞的目标，需写出这一步单独发生的事"}));
}

TEST(QualityCardFields, SynopsisRules) {
    const std::string good = test_support::good_card(1, 3)["synopsis"];
    EXPECT_EQ(qg::synopsis_issue(good), "");
    EXPECT_EQ(qg::synopsis_issue(""), "缺少 synopsis（100–300字自解释集情）");
    // Length bounds: pad the 结果 section to exactly 100/300 and one past.
    const std::string head = "时间：清晨。地点：码头。人物：阿青。起因：船票被偷走了。经过：阿青追到货仓里。结果：";
    const int head_len = static_cast<int>(app::text::length(head));
    ASSERT_EQ(qg::synopsis_issue(head + repeated("找", 100 - head_len)), "");
    EXPECT_EQ(qg::synopsis_issue(head + repeated("找", 99 - head_len)), "synopsis 为99字，必须控制在100–300字并写清六要素");
    EXPECT_EQ(qg::synopsis_issue(head + repeated("找", 300 - head_len)), "");
    EXPECT_EQ(qg::synopsis_issue(head + repeated("找", 301 - head_len)), "synopsis 为301字，必须控制在100–300字并写清六要素");
    const std::string tail = repeated("回", 60);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"时间:清晨。地点：码头。人物：阿青。起因：船票被偷走了。经过：阿青追到货仓里。结果：" + tail,
         "synopsis 缺少「时间」要素，第3步故事主线必须交代清楚"},
        {"地点：码头。时间：清晨。人物：阿青。起因：船票被偷走了。经过：阿青追到货仓里。结果：" + tail,
         "synopsis 的六要素必须依次出现一次"},
        {"时间：清晨。地点：码头。人物：阿青。人物：阿红。起因：船票被偷走了。经过：阿青追到货仓里。结果：" + tail,
         "synopsis 的六要素必须依次出现一次"},
        {"时间：待定。地点：码头。人物：阿青。起因：船票被偷走了。经过：阿青追到货仓里。结果：" + tail,
         "synopsis 的「时间」没有具体内容"},
        {"时间：晨。地点：码头。人物：阿青。起因：船票被偷走了。经过：阿青追到货仓里。结果：" + tail,
         "synopsis 的「时间」没有具体内容"},
        {"时间：码头。地点：码头。人物：阿青。起因：船票被偷走了" + tail + "。经过：阿青追到货仓里。结果：船票被偷走了，" + tail,
         "synopsis 的「结果」重复了「起因」，请分别交代触发、行动和后果"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(qg::synopsis_issue(text), expected) << text;
}

TEST(QualityCardFields, TitleRules) {
    const std::string length3 = "title 为3字，应为4–10字";
    const std::string junk = "title 是占位符或集号（如「第N集」「精彩继续」），必须改成具体集名";
    const std::string object = "title 像物件名或流水账，必须点出冲突/悬念（如「逼签」「查账」「反将」）";
    const std::string clock = "title 像流水账时间点，必须点出冲突/悬念（如「逼签前夜」「查账反被将」）";
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json(), "缺少 title（专业短剧集名）"}, {"第3集", length3},          {"第10集", junk},
        {"精彩继续", junk},                     {"第3集：林晚", junk},         {"那本账簿的秘密", object},
        {"三点钟的电话", clock},                {"12时的约定", clock},          {"9:30的约定", clock},
        {"１２点的约定", clock},                {"两点之间", ""},               {"借住一夜", ""},
        {"封口加价", ""},                       {"一二三四五六七八九十一", "title 为11字，应为4–10字"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(qg::title_issue(value), expected) << value.dump();
}

TEST(QualityCardFields, PayoffLevel) {
    const std::string bad = "payoff_level 必须为 major 或 minor（大爆点用 major，普通兑现用 minor）";
    EXPECT_EQ(qg::payoff_level_issue("Minor"), "");
    EXPECT_EQ(qg::payoff_level_issue(" MAJOR "), "");
    EXPECT_EQ(qg::payoff_level_issue(""), bad);
    EXPECT_EQ(qg::payoff_level_issue(Json()), bad);
    EXPECT_EQ(qg::payoff_level_issue("big"), bad);
}

TEST(QualityCardAudit, EmptyCardFindingsInOrder) {
    const Json card{{"episode", 3}, {"title", ""}, {"premise", " "}, {"continuity_out", Json::array()}};
    EXPECT_EQ(qg::audit_card(card, 3, /*require_continuity_in=*/false, /*require_causal_chain=*/true),
              (Findings{"第3集缺少 causal_chain（触发、对立、筹码、选择、后果）", "第3集缺少premise", "第3集缺少opening_hook",
                        "第3集缺少conflict", "第3集缺少ending_hook", "第3集缺少continuity_out",
                        "第3集缺少 synopsis（100–300字自解释集情）", "第3集缺少 title（专业短剧集名）",
                        "第3集缺少 twist_payoff（本集反转与爽点）"}));
    EXPECT_EQ(qg::audit_card(Json::array()), Findings{"集卡不是对象"});
}

TEST(QualityCardAudit, ChainKeyContinuityAndEpisodePrefix) {
    Json card = test_support::good_card(7, 10);
    EXPECT_TRUE(qg::audit_card(card).empty());
    EXPECT_TRUE(qg::audit_card(card, 7, true, true).empty());
    card["continuity_in"] = Json::array();
    EXPECT_EQ(qg::audit_card(card), Findings{"第7集缺少continuity_in"});
    EXPECT_TRUE(qg::audit_card(card, 7, false).empty());
    card["causal_chain"] = "一段话";
    card.erase("episode");
    EXPECT_EQ(qg::audit_card(card, std::nullopt, false),
              Findings{"第0集缺少 causal_chain（触发、对立、筹码、选择、后果）"});
    // Without the key and the flag, the payoff is judged by signal words instead.
    card.erase("causal_chain");
    card["twist_payoff"] = "他把账本放在桌上众人一起看清";
    EXPECT_EQ(qg::audit_card(card, 2, false),
              Findings{"第2集twist_payoff 没写出可看见的反转或兑现动作（如“以为…却…”“当场甩出”“终于” ）"});
    card["payoff_level"] = "大";
    card["twist_payoff"] = "他把账本甩出来众人一起看清";
    EXPECT_EQ(qg::audit_card(card, 2, false),
              Findings{"第2集payoff_level 必须为 major 或 minor（大爆点用 major，普通兑现用 minor）"});
    card["episode"] = "第三集";
    EXPECT_THROW(qg::audit_card(card), app::ValueError);
}

TEST(QualityCardRepair, LevelTitleAndSynopsisColons) {
    Json card = test_support::good_card(4, 10);
    card.erase("payoff_level");
    card["title"] = "第3集";
    card["conflict"] = "深夜逼签离婚协议，对方当场拒绝";
    std::string synopsis = card["synopsis"];
    std::string half = synopsis;
    for (const std::string word : {"时间", "地点", "人物", "起因", "经过", "结果"})
        half = app::text::replace_all(half, word + "：", word + ":");
    card["synopsis"] = half;
    ASSERT_FALSE(qg::audit_card(card).empty());
    Json& same = qg::repair_card_style(card);
    EXPECT_EQ(&same, &card);
    EXPECT_EQ(card["payoff_level"], "minor");
    EXPECT_EQ(card["title"], "深夜逼签离婚协议");
    EXPECT_EQ(card["synopsis"], synopsis);
    EXPECT_TRUE(qg::audit_card(card).empty());

    const std::vector<std::tuple<Json, std::string, Json>> titles = {
        // conflict, premise, expected title
        {"", "雨夜逃婚，新娘消失", "雨夜逃婚"},
        {"一二三四五六七八九十一二三四五，后面", "", "一二三四五六七八九十"},
        {"三个字，后面", "", "第3集"},
        {"那本账簿的秘密被翻开，后面", "", "第3集"},
    };
    for (const auto& [conflict, premise, expected] : titles) {
        Json c{{"title", "第3集"}, {"conflict", conflict}, {"premise", premise}, {"payoff_level", "MAJOR"}};
        qg::repair_card_style(c);
        EXPECT_EQ(c["title"], expected) << conflict.dump();
        EXPECT_EQ(c["payoff_level"], "MAJOR");
    }
    Json twist_only{{"title", Json()}, {"twist_payoff", "终于撕下他的假面具"}, {"payoff_level", "big"}};
    qg::repair_card_style(twist_only);
    EXPECT_EQ(twist_only["title"], "终于撕下他的假面具");
    EXPECT_EQ(twist_only["payoff_level"], "minor");

    Json spaced{{"title", "逼签前夜"}, {"synopsis", "时间 :清晨，地点:码头"}, {"payoff_level", "minor"}};
    qg::repair_card_style(spaced);
    EXPECT_EQ(spaced["synopsis"], "时间 :清晨，地点：码头");
    Json list = Json::array({1});
    EXPECT_EQ(qg::repair_card_style(list), Json::array({1}));
}
