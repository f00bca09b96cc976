/*
 * Tests the comparison between an original story and its adaptation, from shortening long texts to
 * checking what the model returns. A scripted callback takes the place of the model: it hands out
 * prepared answers in order and keeps each payload, so the tests can inspect both the request and
 * the final record. Character rows must agree with the texts, the story bible and the rename plan,
 * and amounts in the summaries must occur in the matching text. Missing input fails before the
 * model is called, and bad summaries end in a ValueError.
 */
#include <gtest/gtest.h>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/story/story_comparison.h"

using namespace app;
namespace sc = app::story_comparison;

namespace {

// The callback returned by fn holds a pointer to this object, so the object must outlive the
// generate call and must not be moved meanwhile.
struct ScriptedCall {
    std::vector<Json> answers;
    std::vector<Json> payloads;
    sc::CallFn fn() {
        return [this](const std::string& prompt, const Json& payload, const std::string& schema, int tokens) {
            EXPECT_EQ(prompt, "story_comparison.txt");
            EXPECT_EQ(schema, sc::SCHEMA);
            EXPECT_EQ(tokens, 4200);
            payloads.push_back(payload);
            // The payload is stored before this check, so payloads.size() also counts the surplus
            // call. The error is a runtime_error so that handlers for ValueError do not catch it.
            if (payloads.size() > answers.size()) throw std::runtime_error("unexpected call");
            return answers[payloads.size() - 1];
        };
    }
};

// The two texts differ in names and in amount: 5万元 occurs only in the source and 26万元 only in the
// adaptation. The amount tests depend on this.
const std::string SOURCE = "林秀是会计，欠下5万元。王强是她的同事。";
const std::string ADAPTED = "沈晚是策展人，欠下26万元。周沉是她的搭档。";
// Contains entries that need cleaning: a numeric occupation, a character that is only a string,
// and a timeline event without a cause. 顾远 appears here but not in the adapted text, so a row
// naming him can only be confirmed through the bible.
const Json BIBLE = Json::parse(R"({"logline":"沈晚还债","characters":[{"name":"沈晚","role":"主角","occupation":42},{"name":"顾远"},"x"],
  "timeline":[{"event":"欠债","cause":"投资失败"},{"event":"还清"}]})");
const Json PLAN = Json::parse(R"({"characters":[{"original_name":"林秀","new_name":"沈晚"},{"original_name":"王强","new_name":"周沉"}]})");

Json person(const std::string& name, const std::string& job = "", const std::string& plot = "") {
    return Json{{"name", name}, {"occupation", job}, {"plot", plot}};
}

}  // namespace

// A text of exactly the limit is returned as it is. Beyond it, six slices of 5000 characters are
// joined by five separators of 12, which gives 30060. For 60000 characters the slices start (60000
// - 5000) / 5 = 11000 apart, so the second starts at 11000 and the last at 55000, ending with the
// text. The limit therefore covers the slices but not the separators.
TEST(ComparisonExcerpt, EvenSlicesBeyondTheLimit) {
    const std::string exact(30000, 'a');
    EXPECT_EQ(sc::_excerpt(exact, 30000), exact);
    std::string longer;
    for (int i = 0; i < 60000; ++i) longer += static_cast<char>('a' + i % 26);
    const std::string out = sc::_excerpt(longer, 30000);
    EXPECT_EQ(text::length(out), 30060u);
    const auto slices = text::split(out, "\n\n〔中间节选省略〕\n\n");
    ASSERT_EQ(slices.size(), 6u);
    EXPECT_EQ(slices[1], longer.substr(11000, 5000));
    EXPECT_EQ(slices[5], longer.substr(55000, 5000));
    EXPECT_EQ(text::length(sc::_excerpt(std::string(30001, 'b'), 30000)), 30060u);
}

// Of the eight rows the first, third and seventh remain. Each of the others contradicts the plan,
// has no confirmed name on either side, or uses a person already paired.
TEST(ComparisonGenerate, PayloadAndRowsChecked) {
    ScriptedCall call;
    Json chars = Json::array();
    chars.push_back({{"original", person("林秀", "会计", "欠债")}, {"adapted", person("沈晚", "", "")}});
    chars.push_back({{"original", person("王强")}, {"adapted", person("沈晚")}});         // plan says 林秀
    chars.push_back({{"original", person("赵六")}, {"adapted", person("顾远", "保镖")}});  // source side unknown, bible name ok
    chars.push_back({{"original", person("林秀")}, {"adapted", person("周沉")}});         // plan says 王强
    chars.push_back({{"original", nullptr}, {"adapted", person("无名氏")}});              // both sides null
    chars.push_back({{"original", nullptr}, {"adapted", person("周沉")}});                // missing source side contradicts too
    chars.push_back({{"original", person("王强")}, {"adapted", person("周沉")}});
    chars.push_back({{"original", person("王强")}, {"adapted", person("顾远")}});         // 王强 already paired
    call.answers.push_back({{"original_plot", " 林秀欠5万元 "}, {"adapted_plot", "沈晚欠26万元"}, {"characters", chars}});
    const Json record = sc::generate(call.fn(), SOURCE, ADAPTED, BIBLE, PLAN);

    ASSERT_EQ(call.payloads.size(), 1u);
    const Json& p = call.payloads[0];
    // The map runs from new name to old, the reverse of the plan, so an adapted character can be
    // looked up directly.
    EXPECT_EQ(p["rename_map"], Json::parse(R"({"沈晚":"林秀","周沉":"王强"})"));
    EXPECT_EQ(p["adapted_bible"]["characters"].size(), 2u);
    EXPECT_EQ(p["adapted_bible"]["characters"][0]["occupation"], "");
    // Each event becomes one line of three parts, and missing parts stay as empty places between
    // the slashes.
    EXPECT_EQ(p["adapted_bible"]["timeline"], "欠债 / 投资失败 / \n还清 /  / ");
    EXPECT_FALSE(p.contains("unsupported_amounts"));

    EXPECT_EQ(record["original_plot"], "林秀欠5万元");
    const Json& rows = record["characters"];
    ASSERT_EQ(rows.size(), 3u);
    // Empty fields are filled with fixed phrases, so a row never shows blanks.
    EXPECT_EQ(rows[0]["adapted"], Json::parse(R"({"name":"沈晚","occupation":"未交代","plot":"素材未交代"})"));
    // 赵六 does not occur in the source, so this side becomes null. The row survives because the
    // bible confirms 顾远.
    EXPECT_TRUE(rows[1]["original"].is_null());
    EXPECT_EQ(rows[1]["adapted"]["name"], "顾远");
    EXPECT_EQ(rows[2]["adapted"]["name"], "周沉");
}

// Each name is written into its text and there is no rename plan to contradict, so the cap is the
// only reason for losing two of the ten rows.
TEST(ComparisonGenerate, RowsCappedAtEight) {
    std::string source, adapted;
    Json chars = Json::array();
    for (int i = 0; i < 10; ++i) {
        const std::string a = "甲" + std::to_string(i), b = "乙" + std::to_string(i);
        source += a;
        adapted += b;
        chars.push_back({{"original", person(a)}, {"adapted", person(b)}});
    }
    ScriptedCall call;
    call.answers.push_back({{"original_plot", "旧"}, {"adapted_plot", "新"}, {"characters", chars}});
    EXPECT_EQ(sc::generate(call.fn(), source, adapted, Json::object(), Json())["characters"].size(), 8u);
}

// The first answer puts 26万元 into the original plot, where the source has only 5万元. The second
// request reports that amount per summary, and the adapted list is empty because 26万元 does occur
// in the adaptation. An answer without characters yields an empty array.
TEST(ComparisonGenerate, UnsupportedAmountsGetOneRetry) {
    ScriptedCall call;
    call.answers.push_back({{"original_plot", "林秀欠26万元"}, {"adapted_plot", "沈晚欠26万元"}});
    call.answers.push_back({{"original_plot", "林秀欠5万元"}, {"adapted_plot", "沈晚欠26万元"}});
    const Json record = sc::generate(call.fn(), SOURCE, ADAPTED, BIBLE, PLAN);
    ASSERT_EQ(call.payloads.size(), 2u);
    EXPECT_EQ(call.payloads[1]["unsupported_amounts"], Json::parse(R"({"original_plot":["26万"],"adapted_plot":[]})"));
    EXPECT_EQ(record["characters"], Json::array());

    // Repeats the wrong answer. A third call would raise the runtime_error of ScriptedCall, so
    // reaching the ValueError also proves that there is just one retry.
    ScriptedCall stubborn;
    stubborn.answers = {call.answers[0], call.answers[0]};
    try {
        sc::generate(stubborn.fn(), SOURCE, ADAPTED, BIBLE, PLAN);
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "对比摘要仍含正文未确认的金额，请重新生成剧情对比");
    }
}

// Blank texts and a null bible are refused with no call made. An incomplete answer costs one call
// and is not retried, unlike a wrong amount. Whitespace and non-string summaries count as
// incomplete.
TEST(ComparisonGenerate, Failures) {
    struct Case {
        std::string source, adapted;
        Json bible;
        std::vector<Json> answers;
        std::string message;
        std::size_t calls;
    };
    const std::string need = "生成对比需要原著、改编底稿和剧情发展结果";
    const std::string incomplete = "剧本模型未返回完整的原剧情与新剧情对照";
    const std::vector<Case> cases = {
        {SOURCE, " \n ", BIBLE, {}, need, 0},
        {"  ", ADAPTED, BIBLE, {}, need, 0},
        {SOURCE, ADAPTED, Json(), {}, need, 0},
        {SOURCE, ADAPTED, BIBLE, {Json::array()}, incomplete, 1},
        {SOURCE, ADAPTED, BIBLE, {Json{{"original_plot", "旧"}, {"adapted_plot", " "}}}, incomplete, 1},
        {SOURCE, ADAPTED, BIBLE, {Json{{"original_plot", 5}, {"adapted_plot", "新"}}}, incomplete, 1},
    };
    for (const auto& c : cases) {
        ScriptedCall call;
        call.answers = c.answers;
        try {
            sc::generate(call.fn(), c.source, c.adapted, c.bible, PLAN);
            ADD_FAILURE() << c.message;
        } catch (const ValueError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        // Checked after the catch block so that the number of calls is verified for each failing
        // case.
        EXPECT_EQ(call.payloads.size(), c.calls);
    }
}
