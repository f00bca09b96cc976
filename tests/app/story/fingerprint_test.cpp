#include <gtest/gtest.h>

#include "app/story/fingerprints.h"

using namespace app;
using namespace app::adaptation;
using Terms = std::set<std::string>;

TEST(FingerprintMoney, TermsOfTexts) {
    const std::vector<std::pair<std::string, Terms>> cases = {
        {"共计1,000元整", {"1000元"}},
        {"5万元整", {"5万"}},
        {"3亿元整", {"3亿"}},
        {"5万3千元", {}},
        {"1234567", {}},
        {"第3集", {}},
        {"五万元", {}},
        {".5元", {}},
        {"1,000元", {"1000元"}},
        {"2,5000元", {}},
        {"1,00元", {}},
        {"1，000元", {"000元"}},
        {"5万元3", {"5万"}},
        {"10 万 元", {"10万"}},
        {"１０万元", {"１０万"}},
        {"100块钱和200 块", {"100块钱", "200块"}},
        {"3.5亿元，另有\u30007万", {"3.5亿", "7万"}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(money_terms(text), expected) << text;
}

TEST(FingerprintMoney, ReplaceKeepsUnmappedAmountsVerbatim) {
    EXPECT_EQ(replace_money("原价1,000 元整，现价5万元", {{"1000元", "2713元"}}), "原价2713元，现价5万元");
    EXPECT_EQ(replace_money("5万元", {{"5万", "26万"}}), "26万");
}

TEST(FingerprintMoney, NextAmountRule) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"5万元", "26万元"}, {"100块钱", "283块钱"}, {"0元", "13元"},     {"12.5万", "46万"},
        {"1,000元整", "2713元整"}, {"１０万元", "40万元"}, {"五万元", "五万元"}, {"", ""},
        {"99999999999999999999元", "270000000000000032768元"},
    };
    for (const auto& [original, expected] : cases) {
        std::set<std::string> used;
        EXPECT_EQ(_next_amount(Json(original), used), expected) << original;
        EXPECT_EQ(used.size(), expected == original ? 0u : 1u) << original;
    }
}

TEST(FingerprintMoney, NextAmountNeverRepeatsAnAmountInUse) {
    std::set<std::string> used;
    EXPECT_EQ(_next_amount(Json("5万元"), used), "26万元");
    EXPECT_EQ(_next_amount(Json("5万元"), used), "33万元");
    EXPECT_EQ(_next_amount(Json("5万元"), used), "40万元");
    // 5.05元 and 5.1元 take 26元 and 33元; 5元 is bumped past both.
    std::set<std::string> small;
    EXPECT_EQ(_next_amount(Json("5.05元"), small), "26元");
    EXPECT_EQ(_next_amount(Json("5.1元"), small), "33元");
    EXPECT_EQ(_next_amount(Json("5元"), small), "40元");
    // Taken is judged on the normalised form: 26万 in use blocks 26万元.
    std::set<std::string> seeded = {"26万"};
    EXPECT_EQ(_next_amount(Json("5万元"), seeded), "33万元");
}

TEST(FingerprintWords, OccupationsAndText) {
    EXPECT_EQ(occupation_terms("老师和教师"), (Terms{"老师", "教师"}));
    EXPECT_EQ(occupation_terms("检察官"), (Terms{"检察官"}));
    EXPECT_EQ(occupation_terms("他在公司机房值班"), (Terms{"司机"}));
    for (const Json& empty : {Json(), Json(false), Json(0), Json(""), Json::array(), Json::object()})
        EXPECT_EQ(_text(empty), "");
    EXPECT_EQ(_text(Json("  a ")), "a");
    EXPECT_EQ(_text(Json(283)), "283");
    EXPECT_EQ(_text(Json(20.0)), "20.0");
    const Fingerprint fp = source_fingerprint("会计张三欠了5万元和1,000元整");
    EXPECT_EQ(fp.amounts, (Terms{"5万", "1000元"}));
    EXPECT_EQ(fp.occupations, (Terms{"会计"}));
}

TEST(FingerprintSanitise, ReplacesEverySpellingAndKeepsAmountsApart) {
    Fingerprint fp;
    fp.amounts = {"1000元", "5万"};
    EXPECT_EQ(sanitize_fingerprints("先付1,000元，再付1000元整，尾款5万元", fp), "先付2713元，再付2713元，尾款26万");
    fp.amounts = {"5.05元", "5.1元", "5元"};
    EXPECT_EQ(sanitize_fingerprints("5.05元、5.1元、5元", fp), "26元、33元、40元");
    // A source amount equal to another amount's first candidate is never handed out.
    fp.amounts = {"5万", "26万"};
    const std::string out = sanitize_fingerprints("借5万还26万", fp);
    EXPECT_EQ(out, "借33万还83万");
    EXPECT_TRUE(output_issues(fp, Json(out), "剧情").empty());
    // An amount the text already holds is not merged with a replaced one.
    fp.amounts = {"5万"};
    EXPECT_EQ(sanitize_fingerprints("借5万，利息26万", fp), "借33万，利息26万");
    // Amounts the caller reserves (the story's own) are avoided too.
    EXPECT_EQ(sanitize_fingerprints("借5万", fp, {"26万", "33万"}), "借40万");
    fp.occupations = {"会计"};
    EXPECT_EQ(sanitize_fingerprints("会计来了", fp), "会计来了");
}

TEST(FingerprintSanitise, StructuresKeepShapeAndKeys) {
    Fingerprint fp;
    fp.amounts = {"5万"};
    const Json value = Json::parse(R"([{"5万元": "欠5万元"}, 5000, null, "还5万", true])");
    const Json out = sanitize_fingerprints_value(value, fp);
    EXPECT_EQ(json_dumps(out), R"([{"5万元": "欠26万"}, 5000, null, "还26万", true])");
    EXPECT_EQ(json_dumps(value), R"([{"5万元": "欠5万元"}, 5000, null, "还5万", true])");
}

TEST(FingerprintSanitise, OneArtefactSharesItsNewAmounts) {
    Fingerprint fp;
    fp.amounts = {"5万", "5.1万"};
    // Both start from 26万; in different fields they must still part, and a
    // field that already holds 33万 keeps it to itself.
    const Json card = Json::parse(R"({"a": "欠了5万元", "b": {"c": ["又借5.1万"]}, "d": "利息33万", "e": "还5万"})");
    EXPECT_EQ(json_dumps(sanitize_fingerprints_value(card, fp)),
              R"({"a": "欠了26万", "b": {"c": ["又借40万"]}, "d": "利息33万", "e": "还26万"})");
}

TEST(FingerprintResidue, MessagesAndLimits) {
    Fingerprint fp;
    fp.amounts = {"1元", "2元", "3元", "4元", "5元", "6元", "7元", "8元"};
    fp.occupations = {"会计", "医生"};
    EXPECT_EQ(output_issues(fp, Json("   "), "第1集"), std::vector<std::string>{"第1集为空，无法检查改编指纹"});
    EXPECT_EQ(output_issues(fp, Json("8元、7元、6元、5元、4元、3元、2元、1元，医生和会计"), "第1集"),
              (std::vector<std::string>{"第1集仍沿用原小说金额：1元、2元、3元、4元、5元、6元；必须换成不同数值",
                                        "第1集仍沿用原小说职业：会计、医生；必须换到不同职业大类"}));
    EXPECT_TRUE(output_issues(Fingerprint{}, Json("1元 会计"), "x").empty());

    StageList stages;
    for (int i = 1; i <= 6; ++i) stages.emplace_back("剧本" + std::to_string(i), Json("1元的会计"));
    const auto issues = check_stages(fp, stages);
    ASSERT_EQ(issues.size(), 10u);
    EXPECT_EQ(issues[9].rfind("剧本5", 0), 0u);
    EXPECT_EQ(check_stages(fp, {{"空白", Json("  ")}, {"空表", Json::array()}, {"卡片", Json{{"k", "欠1元"}}}}),
              (std::vector<std::string>{"空白为空，无法检查改编指纹", "卡片仍沿用原小说金额：1元；必须换成不同数值"}));
}
