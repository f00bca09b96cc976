// The locked-line ledger, the shared readers and the per-scene speech budget.
#include <gtest/gtest.h>

#include <cmath>

#include "app/storyboard/clip_planner.h"
#include "planner_fixtures.h"

namespace cp = app::clip_planner;
using app::Json;
using namespace planner_fixtures;

namespace {

// A row needs a speaker and a line that are both non-blank after trimming, so the S1 entry without
// a speaker and the one holding just an ideographic space are dropped. The string in place of a
// scene, the dialogue that is not a list and the bare 3 are passed over without an error, which
// leaves four rows.
TEST(Ledger, RowsAreNumberedInScriptOrderWithNormalisedFields) {
    const Json s = script({
        scene("S1", {say(" 甲 ", "  你 好  ", " 低声 "), say("", "没人说"), say("乙", " \u3000 "), say("乙", "好")}),
        Json("不是场景"),
        scene("", {say("甲", "你 好")}),
        Json{{"scene_id", "S3"}, {"dialogue", "不是列表"}},
        scene("S4", {Json(3), say("甲", "你 好")}),
    });
    const Json rows = cp::source_lines(s);
    ASSERT_EQ(rows.size(), 4u);
    // Comparing the dumped text pins the key order as well as the values. Outer white space is
    // trimmed, but the space inside the sentence stays in the row.
    EXPECT_EQ(rows[0].dump(), Json::parse(R"({"source_line_id":"D0001","scene_id":"S1","speaker":"甲","line":"你 好","delivery":"低声"})").dump());
    // Skipped lines use up no number; a repeated sentence keeps both occurrences.
    EXPECT_EQ(rows[1]["source_line_id"], "D0002");
    EXPECT_EQ(rows[1]["line"], "好");
    EXPECT_EQ(rows[1]["delivery"], "");
    EXPECT_EQ(rows[2]["scene_id"], "");
    EXPECT_EQ(rows[3]["source_line_id"], "D0004");
    EXPECT_EQ(rows[3]["scene_id"], "S4");
    // The signature also drops inner white space, so a board line typed without the space still
    // matches its ledger row.
    EXPECT_EQ(cp::_signature(rows[0]), cp::_signature(Json{{"speaker", "甲"}, {"line", "你好"}}));
}

TEST(Ledger, MalformedScriptsGiveAnEmptyLedger) {
    for (const Json& s : {Json(), Json::array(), Json::object(), Json{{"scenes", "S1"}}, Json{{"scenes", Json::array()}}})
        EXPECT_TRUE(cp::source_lines(s).empty()) << s.dump();
}

// Four digits are a minimum width, not a limit. From here on ids no longer sort as text, because
// "D10000" comes before "D9999"; ordering has to use the number after the D.
TEST(Ledger, TheTenThousandthRowTakesFiveDigits) {
    std::vector<Json> lines(10000, say("甲", "好"));
    const Json rows = cp::source_lines(script({scene("S1", lines)}));
    ASSERT_EQ(rows.size(), 10000u);
    EXPECT_EQ(rows[9998]["source_line_id"], "D9999");
    EXPECT_EQ(rows[9999]["source_line_id"], "D10000");
}

// Zero, false, null and empty containers read as no text, while 3.0 keeps its decimal part and
// true becomes "True". Trimming covers the ideographic and the no-break space too.
TEST(Ledger, TextAndNumberReaders) {
    const std::vector<std::pair<Json, std::string>> texts = {
        {Json(0), ""},      {Json(false), ""}, {Json::array(), ""}, {Json::object(), ""}, {Json(), ""},
        {Json(12), "12"},   {Json(3.0), "3.0"}, {Json(2.5), "2.5"},  {Json(true), "True"},
        {Json(" a "), "a"}, {Json("\u3000甲\u00a0"), "甲"},
    };
    for (const auto& [v, want] : texts) EXPECT_EQ(cp::_text(v), want) << v.dump();

    EXPECT_EQ(cp::_number(Json(" 3.5 ")), 3.5);
    EXPECT_EQ(cp::_number(Json(true)), 1.0);
    EXPECT_EQ(cp::_number(Json("-2e1")), -20.0);
    // NaN is the answer for everything that gives no finite number, the strings "inf" and "nan"
    // included. It has to be tested with isnan, since NaN compares unequal even to itself.
    for (const Json& v : {Json(), Json("abc"), Json("inf"), Json("nan"), Json::array(), Json::object(), Json("")})
        EXPECT_TRUE(std::isnan(cp::_number(v))) << v.dump();
}

TEST(Ledger, SignatureIgnoresOnlyWhiteSpace) {
    const auto sig = cp::_signature(Json{{"speaker", " 甲\t"}, {"line", "你\n好，\u3000走！"}});
    EXPECT_EQ(sig.first, "甲");
    EXPECT_EQ(sig.second, "你好，走！");
    EXPECT_NE(sig, cp::_signature(Json{{"speaker", "甲"}, {"line", "你好走！"}}));
    EXPECT_EQ(cp::_signature(Json::object()), std::make_pair(std::string(), std::string()));
}

// A line costs its characters divided by the rate plus 0.3 s, and at least 0.8 s. At 3.2/s, S1 is
// 0.8 + 0.925 + 0.925 + 2.8 + 6.55 = 12.0 s. The clip count divides the unrounded seconds by 12
// and rounds up, so exactly 12.0 gives one clip and 12.025 gives two.
TEST(SceneBudget, RowsPerScene) {
    // 1, 2, 2, 8 and 20 spoken characters at 3.2/s add up to exactly 12.0 s.
    const Json exact = scene("S1", {say("甲", words(1)), say("甲", words(2)), say("乙", words(2)),
                                    say("甲", words(8)), say("乙", words(20))});
    // 1, 14 and 20 characters: 12.025 s, shown as 12.0 but needing a second clip.
    const Json over = scene("S2", {say("甲", words(1)), say("甲", words(14)), say("乙", words(20))});
    // The line without a speaker still costs time here, although the ledger would skip it: 5 x
    // 0.925 = 4.625 s, shown as 4.6.
    const Json five_short = scene("S3", {say("甲", "好的"), say("乙", "走吧"), say("甲", "快点"), say("乙", "等等"),
                                         say("", "来了")});
    const Json blanks = scene("S4", {say("甲", "  "), Json("x"), Json{{"speaker", "甲"}}});
    // The 7 yields no row, but the empty object counts as a scene and gets a row with an empty id
    // and zero clips.
    const Json rows = cp::scene_dialogue_budget(script({exact, Json(7), over, five_short, blanks, Json::object()}));
    const Json want = Json::parse(R"([
        {"scene_id":"S1","speech_seconds":12.0,"min_clips":1},
        {"scene_id":"S2","speech_seconds":12.0,"min_clips":2},
        {"scene_id":"S3","speech_seconds":4.6,"min_clips":1},
        {"scene_id":"S4","speech_seconds":0.0,"min_clips":0},
        {"scene_id":"","speech_seconds":0.0,"min_clips":0}])");
    EXPECT_EQ(rows, want) << rows.dump();
}

// Four lines of 13 characters take 3.55 s each and the one of 14 takes 3.8 s, together 18.0 s; 18
// / 12 = 1.5 rounds up to two clips.
TEST(SceneBudget, EighteenSecondsAndTheRateCap) {
    // 66 characters over five lines at 4/s: 16.5 + 1.5 = 18 s.
    const Json s = script({scene("S1", {say("甲", words(13)), say("乙", words(13)), say("甲", words(13)),
                                        say("乙", words(13)), say("甲", words(14))})});
    const Json at_four = cp::scene_dialogue_budget(s, 4.0);
    EXPECT_EQ(at_four[0]["speech_seconds"], 18.0);
    EXPECT_EQ(at_four[0]["min_clips"], 2);
    // A faster rate is planned at the contract's 4 characters per second.
    EXPECT_EQ(cp::scene_dialogue_budget(s, 9.0), at_four);
    EXPECT_TRUE(cp::scene_dialogue_budget(Json("剧本")).empty());
    EXPECT_TRUE(cp::scene_dialogue_budget(Json{{"scenes", Json::array()}}).empty());
}

// A null holder is a valid record meaning that nobody holds the prop, while a missing or blank
// holder makes the record unusable. Numbers are rejected rather than turned into text, unlike in
// _text.
TEST(PropPosition, ReadsOnlyUsableRecords) {
    const auto none = std::optional<cp::PropPosition>();
    const std::vector<std::pair<Json, std::optional<cp::PropPosition>>> cases = {
        {Json{{"holder", nullptr}, {"location", "门口"}}, cp::PropPosition{std::nullopt, "门口"}},
        {Json{{"holder", " 甲 "}, {"location", " 桌上 "}}, cp::PropPosition{"甲", "桌上"}},
        {Json{{"holder", ""}, {"location", "桌上"}}, none},
        {Json{{"holder", "  "}, {"location", "桌上"}}, none},
        {Json{{"holder", 3}, {"location", "桌上"}}, none},
        {Json{{"holder", Json::array()}, {"location", "桌上"}}, none},
        {Json{{"location", "桌上"}}, none},
        {Json{{"holder", "甲"}, {"location", " "}}, none},
        {Json{{"holder", "甲"}}, none},
        {Json{{"holder", "甲"}, {"location", 5}}, none},
        {Json::array({"甲", "桌上"}), none},
        {Json("桌上"), none},
    };
    for (const auto& [v, want] : cases) EXPECT_EQ(cp::_prop_position(v), want) << v.dump();
}

}  // namespace
