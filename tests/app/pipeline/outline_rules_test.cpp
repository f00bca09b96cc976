/*
 * Checks the static outline rules of Pipeline without a model server, from reducing a raw answer
 * to a list of cards to deciding which card stops a batch. The normalising, span, progress and
 * delivery checks work on values passed in, while the plan and completion counts are read from
 * JSON files in a temporary folder. The steps of that file-based test share one folder, so each
 * one starts from the plan, outline and status its predecessors left there, and reordering them
 * changes what is tested.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/pipeline/pipeline.h"
#include "app/project/storage.h"
#include "tests/support/story_fixtures.h"
#include "tests/support/temp_dir.h"

using app::Json;
using app::pipeline::Pipeline;
using test_support::good_card;
using test_support::good_outline;

TEST(OutlineFiles, NormalizeOutline) {
    const Json a{{"episode", 1}};
    const Json b{{"episode", 2}};
    // Only objects with a non-null episode survive, in their original order; the text, the bare 3
    // and the card without the key are dropped.
    EXPECT_EQ(Pipeline::_normalize_outline(Json::array({a, "文本", Json{{"episode", nullptr}}, Json{{"x", 1}}, 3, b})),
              Json::array({a, b}));
    // The wrapper key is picked by precedence, not by position: cards is written first, yet
    // episodes wins, and in the next check episode_cards beats episodes.
    EXPECT_EQ(Pipeline::_normalize_outline(Json{{"cards", Json::array({b})}, {"episodes", Json::array({a})}}), Json::array({a}));
    EXPECT_EQ(Pipeline::_normalize_outline(Json{{"episodes", Json::array({a})}, {"episode_cards", Json::array({b})}}),
              Json::array({b}));
    // A wrapper key whose value is not an array is passed over, so the search goes on from outline
    // to items.
    EXPECT_EQ(Pipeline::_normalize_outline(Json{{"outline", "文本"}, {"items", Json::array({a})}}), Json::array({a}));
    EXPECT_EQ(Pipeline::_normalize_outline(Json{{"outline", "文本"}}), Json::array());
    EXPECT_EQ(Pipeline::_normalize_outline(Json()), Json::array());
    // The filter asks for a value, not a plausible number, so episode 0 stays.
    EXPECT_EQ(Pipeline::_normalize_outline(Json::array({Json{{"episode", 0}}})), Json::array({Json{{"episode", 0}}}));
}

TEST(OutlineFiles, SpanMatches) {
    const auto cards = [](std::vector<Json> numbers) {
        Json out = Json::array();
        for (auto& n : numbers) out.push_back(Json{{"episode", n}});
        return out;
    };
    // Card i must carry start + i and the list must have exactly count entries; numeric text and
    // floats are converted first.
    EXPECT_TRUE(Pipeline::_outline_span_matches(cards({"1", 2.0, 3}), 1, 3));
    // The padded text is read as 13 and 14.7 is cut to 14, which gives the expected 13, 14.
    EXPECT_TRUE(Pipeline::_outline_span_matches(cards({" 13 ", 14.7}), 13, 2));
    EXPECT_FALSE(Pipeline::_outline_span_matches(Json::array({"文本"}), 1, 1));
    EXPECT_FALSE(Pipeline::_outline_span_matches(cards({1, 3}), 1, 2));
    EXPECT_FALSE(Pipeline::_outline_span_matches(cards({1, 2}), 1, 3));
    EXPECT_FALSE(Pipeline::_outline_span_matches(cards({nullptr}), 1, 1));
    EXPECT_FALSE(Pipeline::_outline_span_matches(cards({"第1集"}), 1, 1));
    EXPECT_FALSE(Pipeline::_outline_span_matches(cards({Json::array({1})}), 1, 1));
    EXPECT_FALSE(Pipeline::_outline_span_matches(Json::array({Json::object()}), 1, 1));
    // Zero expected cards match an empty list whatever the start is.
    EXPECT_TRUE(Pipeline::_outline_span_matches(Json::array(), 5, 0));
    EXPECT_FALSE(Pipeline::_outline_span_matches(Json::array(), 1, 1));
}

TEST(OutlineFiles, ProgressDescPhases) {
    // The percentages run from (start - 1) / total to end / total: episodes 25-36 of 160 give
    // 24/160 = 15% and 36/160 = 22.5%, shown as 22. The phase follows the end of the span, not its
    // start: three rows begin at 0% and land in different phases because they end at 25%, 30% and
    // 100%.
    const std::vector<std::tuple<int, int, int, std::string>> cases = {
        {1, 12, 48, "开篇（全剧约 0-25%），重在钩子抛出与世界观铺陈"},
        {13, 24, 48, "发展期（全剧约 25-50%），重在冲突升级与人物关系变化"},
        {25, 36, 48, "高潮期（全剧约 50-75%），重在主线对决与伏笔回收"},
        {37, 48, 48, "收尾期（全剧约 75-100%），重在终极悬念与结局收束"},
        {25, 36, 40, "收尾期（全剧约 60-90%），重在终极悬念与结局收束"},
        {25, 36, 160, "开篇（全剧约 15-22%），重在钩子抛出与世界观铺陈"},
        {1, 1, 1, "收尾期（全剧约 0-100%），重在终极悬念与结局收束"},
        {1, 12, 40, "发展期（全剧约 0-30%），重在冲突升级与人物关系变化"},
    };
    for (const auto& [s, e, t, expected] : cases) EXPECT_EQ(Pipeline::_progress_desc(s, e, t), expected) << s << "-" << e;
}

TEST(OutlineFiles, PlanAndCompletedCounts) {
    test_support::TempDir dir;
    const auto write = [&](const std::string& name, const Json& v) { app::storage::write_json(dir / name, v); };
    EXPECT_EQ(Pipeline::outline_plan_count(dir.path()), 0);
    EXPECT_EQ(Pipeline::completed_outline_count(dir.path()), 0);
    // Zero and 201 are out of range and count as no plan, a fraction is cut and numeric text is
    // converted.
    for (const auto& [plan, expected] : std::vector<std::pair<Json, int>>{
             {Json{{"episode_count", 0}}, 0}, {Json{{"episode_count", 201}}, 0}, {Json{{"episode_count", nullptr}}, 0},
             {Json{{"episode_count", 48.9}}, 48}, {Json{{"episode_count", "48"}}, 48}, {Json::array({48}), 0}}) {
        write("02_outline_plan.json", plan);
        EXPECT_EQ(Pipeline::outline_plan_count(dir.path()), expected) << plan.dump();
    }
    test_support::write_file(dir / "02_outline_plan.json", "{broken");
    EXPECT_EQ(Pipeline::outline_plan_count(dir.path()), 0);

    // Partial outline under a plan of 48, then complete.
    write("02_outline_plan.json", Json{{"episode_count", 48}});
    // Half an outline counts as 0, not 24, so a caller can't mistake it for a finished one.
    write("02_series_outline.json", good_outline(24));
    EXPECT_EQ(Pipeline::completed_outline_count(dir.path()), 0);
    write("02_series_outline.json", good_outline(48));
    EXPECT_EQ(Pipeline::completed_outline_count(dir.path()), 48);
    write("02_outline_plan.json", Json{{"episode_count", 50}});
    EXPECT_EQ(Pipeline::completed_outline_count(dir.path()), 0);

    // Without a plan the status decides.
    std::filesystem::remove(dir / "02_outline_plan.json");
    write("02_series_outline.json", good_outline(30));
    EXPECT_EQ(Pipeline::completed_outline_count(dir.path()), 30);
    // While the status names the outline stage, progress below 22 means the outline is unfinished;
    // under a later stage even progress 10 leaves the count at 30.
    write("status.json", Json{{"stage", "全剧大纲"}, {"progress", 21.5}});
    EXPECT_EQ(Pipeline::completed_outline_count(dir.path()), 0);
    write("status.json", Json{{"stage", "全剧大纲"}, {"progress", 22}});
    EXPECT_EQ(Pipeline::completed_outline_count(dir.path()), 30);
    write("status.json", Json{{"stage", "逐集剧本"}, {"progress", 10}});
    EXPECT_EQ(Pipeline::completed_outline_count(dir.path()), 30);
    write("status.json", Json{{"stage", "全剧大纲"}, {"progress", "很多"}});
    EXPECT_EQ(Pipeline::completed_outline_count(dir.path()), 0);

    Json gap = good_outline(3);
    gap[1]["episode"] = 3;
    write("02_series_outline.json", gap);
    EXPECT_EQ(Pipeline::completed_outline_count(dir.path()), 0);
    // Replaces the unfinished outline stage left above, which gives 0 by itself.
    write("status.json", Json::object());
    write("02_series_outline.json", Json{{"episodes", good_outline(201)}});
    EXPECT_EQ(Pipeline::completed_outline_count(dir.path()), 0);
    test_support::write_file(dir / "02_series_outline.json", "[{");
    EXPECT_EQ(Pipeline::completed_outline_count(dir.path()), 0);
}

TEST(OutlineDeliveryGate, FirstFailingCardWithThreeFindings) {
    // Returns the gate's message, or empty text when the cards pass. The series length is fixed at
    // 5, and a null previous means no earlier card is known.
    const auto error_of = [](const Json& cards, const Json& previous = Json()) {
        try {
            Pipeline::_check_outline_delivery(cards, 5, test_support::LOCKED_OUTCOME, previous);
        } catch (const app::ValueError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(error_of(good_outline(5)), "");
    Json cards = good_outline(5);
    // Three parts of the chain are missing here. The message stops at these three findings and at
    // the first failing card, so neither the twist nor card 4 is mentioned.
    cards[2]["causal_chain"] = Json{{"trigger", "有人上门逼债讨钱"}, {"leverage", "握着欠条原件不放"}};
    cards[2]["twist_payoff"] = "无";
    cards[3]["causal_chain"] = "坏";
    EXPECT_EQ(error_of(cards),
              "第3集大纲未达到剧情交付要求：因果链缺少相撞的目标；因果链缺少可见选择；因果链缺少选择造成的状态变化");
    // Replay across the batch boundary, via the card before the first.
    Json batch = Json::array({good_card(4, 5)});
    Json before = good_card(3, 5);
    before["causal_chain"] = batch[0]["causal_chain"];
    // One changed field does not hide the replay, because the rest of the chain is still the same.
    before["causal_chain"]["opposition"] = "别的对立";
    EXPECT_EQ(error_of(batch, before), "第4集大纲未达到剧情交付要求：重复前一集的因果和结果");
    EXPECT_EQ(error_of(batch), "");
    Json last = Json::array({good_card(5, 5)});
    last[0]["final_outcome"] = "林晚在董事会上公开全部假账，周家父子被当场带走审查";
    EXPECT_EQ(error_of(last), "第5集大纲未达到剧情交付要求：末集结果与已锁定的主线结局不一致");
}
