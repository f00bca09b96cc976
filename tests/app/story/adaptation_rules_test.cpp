/*
 * Covers the rules that turn a strength setting and a model-made mapping into changed story text.
 * A strength is reduced to one of four levels, a mapping table is repaired or its issues listed,
 * and a tidied draft is accepted or refused. The renaming functions then apply characters, places
 * and settings to the text, with characters before places where both are used. A theme running
 * through the replacement tests is that text already replaced within a pass must not be replaced
 * again.
 */
#include <gtest/gtest.h>

#include "app/base/errors.h"
#include "app/story/adaptation.h"

using namespace app;
using namespace app::adaptation;

namespace {
// Private-use characters U+E000 and U+E001, written as escapes because they have no standard
// glyph. The marker test puts the first into the source and expects it back unchanged.
const std::string PUA_OPEN = "\ue000", PUA_CLOSE = "\ue001";

// Catches only ValueError, so any other exception escapes and fails the test. An empty result
// means that nothing was thrown.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const ValueError& e) {
        return e.what();
    }
    return "";
}
}  // namespace

// Levels are tidy at 0 or below, light from 1 to 49, deep from 50 to 99 and recreate from 100 up.
// Fractions are cut toward zero, so the number 49.9 is 49 and light. The string "49.9" is not a
// whole number and falls back to the default of 50, so it is deep, as are null, empty text and
// arrays. 1e300 checks that a huge value is limited before it could overflow an integer.
TEST(AdaptationStrength, Levels) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json(0), "tidy"},        {Json("0"), "tidy"},       {Json(-10), "tidy"},     {Json(1), "light"},
        {Json(49), "light"},      {Json(49.9), "light"},     {Json(50), "deep"},      {Json(99), "deep"},
        {Json(99.5), "deep"},     {Json(100), "recreate"},   {Json(150), "recreate"}, {Json(), "deep"},
        {Json(""), "deep"},       {Json("abc"), "deep"},     {Json("50.5"), "deep"},  {Json("49.9"), "deep"},
        {Json(" 60 "), "deep"},   {Json("-5"), "tidy"},      {Json::array(), "deep"}, {Json(1e300), "recreate"},
    };
    for (const auto& [value, level] : cases) EXPECT_EQ(strength_level(value), level) << value.dump();
    EXPECT_EQ(normalize_strength(Json(49.9)), 49);
    EXPECT_EQ(normalize_strength(Json(-0.5)), 0);
    EXPECT_TRUE(is_tidy(Json(0)));
    EXPECT_FALSE(needs_fingerprint_rewrite(Json("0")));
    EXPECT_TRUE(needs_fingerprint_rewrite(Json(1)));
    EXPECT_EQ(strength_label(Json(0)), "0% · 仅理顺：人名剧情数字全不变，只整理文字");
    EXPECT_EQ(strength_tier_label(Json(100)), "完全重写");
    EXPECT_EQ(strength_contract(Json("x")), strength_contract(Json(50)));
    // Line breaks are counted because the contracts for 0 and 100 consist of two lines and those
    // in between of one.
    auto newlines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
    EXPECT_EQ(newlines(strength_contract(Json(0))), 1);
    EXPECT_EQ(newlines(strength_contract(Json(100))), 1);
    EXPECT_EQ(newlines(strength_contract(Json(30))), 0);
    EXPECT_EQ(newlines(strength_contract(Json(60))), 0);
}

// Of the locations only the first survives: 北京 is not in the source, one entry has an empty new
// name, one repeats the original and one is no object. The unknown field "why" is dropped from the
// survivor.
TEST(AdaptationRepair, EntriesCleanedAndAmountsRenumbered) {
    const std::string source = "她在上海的工作底稿里记着5万元、1,000元整、五万元，还有20元和100元。";
    Json plan = Json::parse(R"({
      "extra": {"kept": true},
      "locations": [{"original":"上海","new":"上海分所","why":"x"}, {"original":"北京","new":"南城"},
                    {"original":"上海","new":""}, {"original":"上海","new":"上海"}, "junk"],
      "amounts": [{"original":"5万元","new":"5万元"}, {"original":"5万元","new":"5万"}, {"original":"5万元","new":""},
                  {"original":"5万元","new":"50000元"}, {"original":"五万元","new":"五万元"}],
      "industries": "会计",
      "plot_changes": [{"original_beat":" 开端 ","new_beat":"新开端"}, {"original_beat":"中段"}, 7]
    })");
    const Json out = repair_mapping(plan, source);
    EXPECT_EQ(out["locations"], Json::parse(R"([{"original":"上海","new":"上海分所"}])"));
    // The generated figures fit 2.7 × n + 13, rounded down: 5 gives 26, 20 gives 67, 100 gives 283
    // and 1000 gives 2713. Repeats of 5万元 move on by 7, to 33 and 40, so that no two get the same
    // number. Source amounts the plan left out are appended, larger first, and 1,000元整 is listed
    // as 1000元.
    EXPECT_EQ(out["amounts"], Json::parse(R"([
      {"original":"5万元","new":"26万元"}, {"original":"5万元","new":"33万元"}, {"original":"5万元","new":"40万元"},
      {"original":"5万元","new":"50000元"}, {"original":"五万元","new":"五万元"},
      {"original":"1000元","new":"2713元"}, {"original":"100元","new":"283元"}, {"original":"20元","new":"67元"}])"));
    // A section that is not an array is replaced by an empty one.
    EXPECT_EQ(out["industries"], Json::array());
    // Beats are trimmed and a missing reason becomes an empty string, but an entry without
    // new_beat is dropped.
    EXPECT_EQ(out["plot_changes"], Json::parse(R"([{"original_beat":"开端","new_beat":"新开端","reason":""}])"));
    EXPECT_EQ(out["extra"], Json::parse(R"({"kept": true})"));
    // Key order is checked separately. It relies on Json keeping insertion order, as alphabetical
    // order would put amounts first.
    std::vector<std::string> keys;
    for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"extra", "locations", "amounts", "industries", "plot_changes"}));

    // A plan that is not an object is discarded, and the four sections are created empty.
    const Json fresh = repair_mapping(Json::array({1}), "无金额");
    EXPECT_EQ(fresh, Json::parse(R"({"locations":[],"amounts":[],"industries":[],"plot_changes":[]})"));
}

// On its own 5万 would become 26万, as in the test above. The source already contains that amount,
// so the next candidate, 33万, is taken.
TEST(AdaptationRepair, NewAmountNeverEqualsAnotherSourceAmount) {
    const Json out = repair_mapping(Json::object(), "先借5万，后还26万。");
    EXPECT_EQ(out["amounts"], Json::parse(R"([{"original":"26万","new":"83万"},{"original":"5万","new":"33万"}])"));
}

// Positions in the messages count from 1, so the valid second amount explains the jump from
// amounts[1] to amounts[3]. 5万元→5万 is reported because dropping the unit leaves the value the
// same. Sections missing from the plan produce no message.
TEST(AdaptationRepair, MappingIssues) {
    const std::string source = "上海的5万元";
    EXPECT_EQ(mapping_issues(Json::array(), source), std::vector<std::string>{"设定改写表不是对象"});
    const Json plan = Json::parse(R"({"locations":"上海","amounts":[
        {"original":"5万元","new":"5万"}, {"original":"5万元","new":"26万元"}, 3, {"original":"5万元"},
        {"original":"5万元","new":"5万元"}, {"original":"9元","new":"10元"}]})");
    EXPECT_EQ(mapping_issues(plan, source), (std::vector<std::string>{
                                                "locations 不是数组",
                                                "amounts[1] 金额「5万元→5万」数值未变，必须换数字",
                                                "amounts[3] 不是对象",
                                                "amounts[4] 缺少 original 或 new",
                                                "amounts[5] 的 new 原样回显 original「5万元」，等于没改写",
                                                "amounts[6] 的 original「9元」不在原文中",
                                            }));
    Json many = Json::object();
    many["industries"] = Json::array();
    for (int i = 0; i < 11; ++i) many["industries"].push_back(1);
    const auto issues = mapping_issues(many, source);
    // Eleven bad entries give eight messages, the limit of the list. ASSERT stops here on a wrong
    // size, before back() could be called on an empty vector.
    ASSERT_EQ(issues.size(), 8u);
    EXPECT_EQ(issues.back(), "industries[8] 不是对象");
}

// The checks run from the flag to the text. Only a Boolean true asks for an edit, so "true" and 1
// keep the source. A blank or non-string draft is unusable. Writing 3万 as 三万 counts as changing a
// number although the value is equal. The amount of change is judged against length: one letter
// replaced in six is too much, one character added to eight is accepted. Punctuation alone may
// change freely, and an accepted draft is returned with its line breaks.
TEST(AdaptationTidy, SelectDraft) {
    const std::string keep = "原文可直接使用，保留原稿。", unusable = "整理稿未返回可用正文，保留原稿。",
                      numbers = "整理稿改变了原文数字或顺序，保留原稿。", toomuch = "整理稿改动过多，保留原稿。",
                      accepted = "已在保留原文事实的前提下做轻量整理。";
    struct Case {
        std::string source;
        Json result;
        std::string text, reason;
    };
    const std::vector<Case> cases = {
        {"原文", Json::array(), "原文", keep},
        {"原文", Json{{"edit_needed", false}, {"adapted_novel", "新"}}, "原文", keep},
        {"原文", Json{{"edit_needed", "true"}, {"adapted_novel", "新"}}, "原文", keep},
        {"原文", Json{{"edit_needed", 1}, {"adapted_novel", "新"}}, "原文", keep},
        {"原文", Json{{"edit_needed", true}, {"adapted_novel", "   "}}, "原文", unusable},
        {"原文", Json{{"edit_needed", true}, {"adapted_novel", 5}}, "原文", unusable},
        {"他借了3万元。", Json{{"edit_needed", true}, {"adapted_novel", "他借了三万元。"}}, "他借了3万元。", numbers},
        {"第二年他走了", Json{{"edit_needed", true}, {"adapted_novel", "第二年，他走了。"}}, "第二年，他走了。", accepted},
        {"abcdef", Json{{"edit_needed", true}, {"adapted_novel", "abcxef"}}, "abcdef", toomuch},
        {"！？", Json{{"edit_needed", true}, {"adapted_novel", "\n……\n"}}, "\n……\n", accepted},
        {"！？", Json{{"edit_needed", true}, {"adapted_novel", "甲"}}, "！？", toomuch},
        {"一二三四五六七八", Json{{"edit_needed", true}, {"adapted_novel", "一二三四五六七八九"}}, "一二三四五六七八九", accepted},
    };
    for (const auto& c : cases) {
        const auto [text, reason] = select_tidy_draft(c.source, c.result);
        EXPECT_EQ(text, c.text) << c.source << " " << c.result.dump();
        EXPECT_EQ(reason, c.reason) << c.source << " " << c.result.dump();
    }
}

// 王五 and 李四 swap names, which only works if both are replaced in one pass. Longer names go first,
// so 王五哥 becomes 赵六 and not 李四哥. The alias 小五 is claimed twice and stays with the first character
// listed. One-character names such as 王 and 五 are left alone, as they would match inside other
// words.
TEST(AdaptationRename, CharacterPass) {
    const Json plan = Json::parse(R"({"characters":[
        {"original_name":"张三","new_name":"张三"},
        {"original_name":"王五","new_name":"李四","aliases":["小五","五","老王五"]},
        {"original_name":"王","new_name":"单字"},
        {"original_name":"王五哥","new_name":"赵六","aliases":"王五哥"},
        {"original_name":"李四","new_name":"王五"},
        {"original_name":"陈七","new_name":"钱八","aliases":["小五"]}]})");
    EXPECT_EQ(_rename_characters("王五哥叫王五和李四，小五、老王五、张三、王、五都在", plan),
              "赵六叫李四和王五，李四、李四、张三、王、五都在");
    EXPECT_EQ(error_of([] {
                  _rename_characters("x", Json::parse(R"({"characters":[{"original_name":"甲乙","new_name":"丙丁"},
                    {"original_name":"戊己","new_name":"丙丁"}]})"));
              }),
              "人物改名存在重复新名：丙丁");
    // A one-character old name still takes its new name.
    EXPECT_EQ(error_of([] {
                  _rename_characters("x", Json::parse(R"({"characters":[{"original_name":"甲","new_name":"丙丁"},
                    {"original_name":"戊己","new_name":"丙丁"}]})"));
              }),
              "人物改名存在重复新名：丙丁");
    // A plan with only places, one that is not an object, and one whose sole name has a single
    // character all leave nothing to replace, and all raise the same error.
    for (const char* bad : {R"({"characters":[],"locations":[{"original_place":"上海","new_place":"海城"}]})", "[]",
                            R"({"characters":[{"original_name":"甲","new_name":"乙"}]})"})
        EXPECT_EQ(error_of([&] { _rename_characters("x", Json::parse(bad)); }), "没有识别到可执行的人物改名映射");
}

TEST(AdaptationRename, MarkersNeverCorruptedByAsciiNames) {
    // Old texts made of marker characters must not reach into earlier replacements.
    Json plan = Json::object();
    plan["characters"] = Json::array();
    const char* olds[] = {"Mike", "00", "RENAMED_", "E0", "_0"};
    const char* news[] = {"阿迈", "零零", "重命名", "E零", "下零"};
    for (int i = 0; i < 5; ++i) plan["characters"].push_back({{"original_name", olds[i]}, {"new_name", news[i]}});
    // The names are separated by spaces and do not overlap, so each must be replaced exactly once.
    // A wrong result would mean that a short name such as 00 or _0 had matched inside something
    // inserted earlier.
    EXPECT_EQ(_rename_characters("Mike 00 RENAMED_ " + PUA_OPEN + " E0 _0", plan),
              "阿迈 零零 重命名 " + PUA_OPEN + " E零 下零");
}

// 上海 becomes 海城 and must not go on to 江州, although 海城 has its own entry. Two places may share a
// new name, which the character pass refuses. An empty or malformed plan returns the text
// unchanged instead of throwing.
TEST(AdaptationRename, PlacePass) {
    const Json plan = Json::parse(R"({"characters":[],"locations":[
        {"original_place":"上海","new_place":"海城"}, {"original_place":"海城","new_place":"江州"},
        {"original_place":"北京","new_place":"海城"}, {"original_place":"沪","new_place":"江"}, "x"]})");
    EXPECT_EQ(_rename_places("上海、海城、北京、沪", plan), "海城、江州、海城、沪");
    EXPECT_EQ(_rename_places("上海", Json::parse(R"({"locations":[]})")), "上海");
    EXPECT_EQ(_rename_places("上海", Json("x")), "上海");
    // A new character name holding an old place name is changed by the place pass.
    const Json both = Json::parse(R"({"characters":[{"original_name":"老张","new_name":"上海生"}],
        "locations":[{"original_place":"上海","new_place":"海城"}]})");
    EXPECT_EQ(_rename_places(_rename_characters("老张", both), both), "海城生");
}

// The longer original wins, so 上海市 becomes 云州 and not 海城市. When two originals of equal length
// overlap, as in 上海城, the one listed first wins. If two sections name the same original,
// industries overrides locations. An amount matches in several spellings: 5万 and 5 万元 both follow
// the entry for 5万元. The 5万元 inside the new place name 5万元大厦 stays, since amounts must not reach
// into inserted text.
TEST(AdaptationSettings, Replacement) {
    auto table = [](const char* json) { return Json::parse(json); };
    const std::vector<std::tuple<std::string, Json, std::string>> cases = {
        {"上海和海城", Json::array(), "上海和海城"},
        {"上海和海城", table(R"({"locations":[{"original":"上海","new":"海城"},{"original":"海城","new":"江州"}]})"), "海城和江州"},
        {"上海市和上海", table(R"({"locations":[{"original":"上海","new":"海城"},{"original":"上海市","new":"云州"}]})"), "云州和海城"},
        {"上海城", table(R"({"locations":[{"original":"上海","new":"A地"},{"original":"海城","new":"B地"}]})"), "A地城"},
        {"上海城", table(R"({"locations":[{"original":"海城","new":"B地"},{"original":"上海","new":"A地"}]})"), "上B地"},
        {"沪上", table(R"({"locations":[{"original":"沪","new":"江"}]})"), "沪上"},
        {"上海", table(R"({"locations":[{"original":"上海","new":"甲城"}],"industries":[{"original":"上海","new":"乙城"}]})"), "乙城"},
        {"5万元、5万、5 万元、5万元整", table(R"({"amounts":[{"original":"5万元","new":"26万元"}]})"), "26万元、26万元、26万元、26万元整"},
        {"1,000元整", table(R"({"amounts":[{"original":"1000元","new":"2713元"}]})"), "2713元"},
        {"5万元，约5万元", table(R"({"amounts":[{"original":"5万元","new":"二十六万元"},{"original":"约5万元","new":"约26万元"}]})"), "5万元，约5万元"},
        {"去上海赚5万元", table(R"({"locations":[{"original":"上海","new":"5万元大厦"}],"amounts":[{"original":"5万元","new":"26万元"}]})"), "去5万元大厦赚26万元"},
        {"TI 00 5万", table(R"({"locations":[{"original":"TI","new":"钛"},{"original":"00","new":"零"}],"amounts":[{"original":"5万","new":"9万"}]})"), "钛 零 9万"},
    };
    for (const auto& [source, plan, expected] : cases) EXPECT_EQ(_replace_settings(source, plan), expected) << plan.dump();
}

// 王五 first becomes 李上海, and the place pass then makes it 李海城. 阿城 is both a character and a place,
// and here the place wins with 云镇. Only values are renamed, at any depth shown, while the key 王五
// stays so that lookups still work. Entries that are not objects are dropped from the list.
TEST(AdaptationNaming, OutlineCards) {
    const Json plan = Json::parse(R"({"characters":[{"original_name":"王五","new_name":"李上海","aliases":["小五","五"]},
        {"original_name":"阿城","new_name":"陈默"}],
      "locations":[{"original_place":"上海","new_place":"海城"},{"original_place":"阿城","new_place":"云镇"}]})");
    const Json outline = Json::parse(R"([{"episode":3,"王五":"小五去了上海","beats":{"chain":["王五在阿城","五"]}}, "junk", 7, null])");
    const Json out = _enforce_naming(outline, plan);
    EXPECT_EQ(out, Json::parse(R"([{"episode":3,"王五":"李海城去了海城","beats":{"chain":["李海城在云镇","五"]}}])"));
    // Without any mapping the cards are still filtered but keep their text. The error that
    // _rename_characters raises for an empty mapping must not surface here.
    EXPECT_EQ(_enforce_naming(outline, Json::parse(R"({"characters":[],"locations":[]})")),
              Json::parse(R"([{"episode":3,"王五":"小五去了上海","beats":{"chain":["王五在阿城","五"]}}])"));
    EXPECT_EQ(_enforce_naming(outline, Json()).size(), 1u);
}
