#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/pipeline/pipeline.h"
#include "app/pipeline/stops.h"
#include "app/project/storage.h"
#include "tests/support/fake_llm_server.h"
#include "tests/support/story_fixtures.h"

using app::Json;
using app::pipeline::Pipeline;
using app::pipeline::PipelineCancelled;
using namespace test_support;
namespace stdfs = std::filesystem;

namespace {

// The cards of episodes start..end of a series of `total`, as the model would write them.
Json batch_cards(int start, int end, int total) {
    Json cards = Json::array();
    for (int e = start; e <= end; ++e) cards.push_back(good_card(e, total));
    return cards;
}

// Answers a batch request with the cards it asks for.
LlmReply answer_batch(const LlmRequest& request) {
    const Json payload = leading_json(request.user_text());
    return answer(batch_cards(payload["start_episode"].get<int>(), payload["end_episode"].get<int>(),
                              payload["total_episodes"].get<int>()));
}

class OutlineStage : public ::testing::Test {
protected:
    std::unique_ptr<Pipeline> make(int episodes, int strength = 50, const std::string& folder = "") {
        auto cfg = story_config(episodes);
        cfg.api = llm.config();
        cfg.adaptation_strength = strength;
        return story_pipeline(cfg, folder);
    }
    Json soft_issues(const Pipeline& p) { return app::storage::read_json(p.dir / "quality_soft_issues.json", Json::array()); }
    Json status(const Pipeline& p) { return app::storage::read_json(p.dir / "status.json"); }

    FakeLlmServer llm;
};

}  // namespace

TEST_F(OutlineStage, BatchesRetryRenumberRepairAndStitch) {
    auto p = make(13);
    // Batch 1: 13 cards first, then 12 numbered 5-16, one with a key of its own and mechanical defects.
    llm.push(answer(batch_cards(1, 13, 13)));
    Json second = batch_cards(5, 16, 13);
    second[0]["x_note"] = "保留";
    second[0].erase("payoff_level");
    second[0]["synopsis"] = app::text::replace_all(second[0]["synopsis"].get<std::string>(), "时间：", "时间:");
    second[0]["twist_payoff"] = "周伯以为林晚会认债签字，她却当场甩出30万元的转账记录拆穿假欠条";
    second[2]["ending_hook"] = "";
    llm.push(answer(second));
    // Batch 2 wraps its single card in a mapping.
    llm.push(answer(Json{{"episodes", batch_cards(13, 13, 13)}}));

    const Json outline = p->_generate_outline(story_bible());

    ASSERT_EQ(outline.size(), 13u);
    for (int i = 0; i < 13; ++i) EXPECT_EQ(outline[i]["episode"], i + 1);
    EXPECT_EQ(outline[0]["x_note"], "保留");
    EXPECT_EQ(outline[0]["payoff_level"], "minor");
    EXPECT_NE(outline[0]["synopsis"].get<std::string>().find("时间：第5个"), std::string::npos);
    // The source novel's amount is replaced in code, everywhere.
    const std::string stored = app::json::dump_compact(app::storage::read_json(p->dir / "02_series_outline.json"));
    EXPECT_EQ(stored.find("30万"), std::string::npos);
    EXPECT_EQ(app::storage::read_json(p->dir / "02_series_outline.json"), outline);
    EXPECT_EQ(app::storage::read_json(p->dir / "02_outline_batch_001_012.json").size(), 12u);
    EXPECT_EQ(app::storage::read_json(p->dir / "02_outline_batch_013_013.json"), Json::array({outline[12]}));
    EXPECT_EQ(app::storage::read_json(p->dir / "02_outline_plan.json"), (Json{{"episode_count", 13}}));

    const auto requests = llm.requests();
    ASSERT_EQ(requests.size(), 3u);
    const Json first = leading_json(requests[0].user_text());
    std::vector<std::string> keys;
    for (const auto& [k, v] : first.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"start_episode", "end_episode", "batch_count", "total_episodes",
                                              "progress_desc", "episode_seconds", "duration_contract", "bible",
                                              "previous_cards"}));
    EXPECT_EQ(first["progress_desc"], "收尾期（全剧约 0-92%），重在终极悬念与结局收束");
    EXPECT_EQ(first["previous_cards"], Json::array());
    EXPECT_EQ(leading_json(requests[1].user_text())["outline_validation_feedback"],
              "上一份只解析出 13 张集卡。返回从第 1 集到第 12 集的完整数组，共 12 张，每集单列。");
    const Json last = leading_json(requests[2].user_text());
    EXPECT_EQ(last["previous_cards"], Json::array({outline[10], outline[11]}));
    EXPECT_FALSE(last.contains("outline_validation_feedback"));

    // Card findings are soft (episode 3 lacks its ending hook), and so is the
    // series rhythm: the renumbered cards were all written as minor payoffs.
    const Json issues = soft_issues(*p);
    ASSERT_EQ(issues.size(), 2u) << issues.dump();
    EXPECT_EQ(issues[0]["stage"], "全剧大纲");
    EXPECT_EQ(issues[0]["location"], "第3集");
    EXPECT_EQ(issues[0]["problem"], "第3集缺少ending_hook");
    EXPECT_EQ(issues[1]["location"], "全剧节奏与完整性");
    EXPECT_EQ(issues[1]["problem"], "第3集缺少ending_hook；全剧没有任何 major 爆点：必须至少一集设为 major");
    EXPECT_EQ(status(*p)["progress"], 22);
    EXPECT_EQ(status(*p)["message"], "全剧 13 集大纲已生成并拼接完成");

    // A complete outline on disk is reused without a model call or a new audit.
    const std::string folder = p->dir.string();
    p.reset();  // one job per project folder
    auto again = make(13, 50, folder);
    EXPECT_EQ(again->_generate_outline(story_bible()), outline);
    EXPECT_EQ(llm.request_count(), 3u);
    EXPECT_EQ(status(*again)["message"], "使用已缓存的完整大纲");
    EXPECT_EQ(soft_issues(*again).size(), 2u);
}

TEST_F(OutlineStage, LeftoverAmountsNeverBecomeTheAdaptedNovelsOwn) {
    auto p = make(2);
    p->cfg.source_text = "原文里周伯借给林父5万元，后来利滚利成了26万元。";
    app::storage::write_json(p->dir / "00_adapted_novel.json",
                             Json{{"adapted_novel", "韩东升拿着一张26万元的委托书上门逼债。"}});
    Json cards = batch_cards(1, 2, 2);
    cards[0]["twist_payoff"] = "周伯以为林晚会认债签字，她却当场甩出5万元的转账记录拆穿假欠条";
    llm.push(answer(cards));
    const Json outline = p->_generate_outline(story_bible());
    // 5万 would first become 26万, an amount the adapted story already gives another meaning.
    EXPECT_EQ(outline[0]["twist_payoff"], "周伯以为林晚会认债签字，她却当场甩出33万的转账记录拆穿假欠条");
}

TEST_F(OutlineStage, WrongCountTwiceFailsWithoutCaching) {
    auto p = make(3);
    llm.push(answer(batch_cards(1, 2, 3)));
    llm.push(answer(Json{{"cards", Json::array({good_card(1, 3), "文本", Json{{"episode", nullptr}}})}}));
    try {
        p->_generate_outline(story_bible());
        FAIL();
    } catch (const app::ValueError& e) {
        EXPECT_STREQ(e.what(), "全剧大纲第 1-3 集生成失败：期望 3 集，模型重试后返回 1 集");
    }
    EXPECT_FALSE(stdfs::exists(p->dir / "02_outline_batch_001_003.json"));
    EXPECT_TRUE(stdfs::exists(p->dir / "02_outline_plan.json"));
}

TEST_F(OutlineStage, DeliveryGateOnlyBeyondTidy) {
    // The last card misses the locked outcome: blocking at strength 50, not cached.
    Json cards = batch_cards(1, 2, 2);
    cards[1]["final_outcome"] = "林晚和沈砚远走他乡开始新生活";
    llm.push(answer(cards));
    auto p = make(2);
    try {
        p->_generate_outline(story_bible());
        FAIL();
    } catch (const app::ValueError& e) {
        EXPECT_STREQ(e.what(), "第2集大纲未达到剧情交付要求：末集结果与已锁定的主线结局不一致");
    }
    EXPECT_FALSE(stdfs::exists(p->dir / "02_outline_batch_001_002.json"));
    // Tidy only: no delivery check, no sanitising; the soft audit and series rhythm still run.
    llm.push(answer(cards));
    auto tidy = make(2, 0);
    const Json outline = tidy->_generate_outline(story_bible());
    EXPECT_EQ(outline[1]["final_outcome"], "林晚和沈砚远走他乡开始新生活");
    EXPECT_TRUE(soft_issues(*tidy).empty());

    Json minors = batch_cards(1, 2, 2);
    for (auto& c : minors) c["payoff_level"] = "minor";
    llm.push(answer(minors));
    auto rhythm = make(2, 0);
    rhythm->_generate_outline(story_bible());
    const Json issues = soft_issues(*rhythm);
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0]["location"], "全剧节奏与完整性");
    EXPECT_EQ(issues[0]["problem"], "全剧没有任何 major 爆点：必须至少一集设为 major");
    // A bible whose resolution lacks the outcome stops the stage before any file is written.
    Json bible = story_bible();
    bible["series_resolution"].erase("outcome");
    auto broken = make(2);
    EXPECT_THROW(broken->_generate_outline(bible), app::ValueError);
    EXPECT_FALSE(stdfs::exists(broken->dir / "02_outline_plan.json"));
}

TEST_F(OutlineStage, StopMidwayThenResumeReusesFinishedBatches) {
    auto p = make(48);
    llm.push([](const LlmRequest& r) { return answer_batch(r); });
    llm.push([](const LlmRequest& r) { return answer_batch(r); });
    const stdfs::path dir = p->dir;
    llm.push([dir](const LlmRequest& r) {
        app::pipeline::request_stop(dir);
        return answer_batch(r);
    });
    EXPECT_THROW(p->_generate_outline(story_bible()), PipelineCancelled);
    EXPECT_EQ(llm.request_count(), 3u);
    EXPECT_TRUE(stdfs::exists(dir / "02_outline_batch_001_012.json"));
    EXPECT_TRUE(stdfs::exists(dir / "02_outline_batch_013_024.json"));
    EXPECT_FALSE(stdfs::exists(dir / "02_outline_batch_025_036.json"));
    EXPECT_EQ(app::storage::read_json(dir / "02_series_outline.json").size(), 24u);
    EXPECT_EQ(Pipeline::completed_outline_count(dir), 0);

    app::pipeline::clear_stop_signal(dir);
    llm.set_default([](const LlmRequest& r) { return answer_batch(r); });
    p.reset();  // one job per project folder
    auto resumed = make(48, 50, dir.string());
    const Json outline = resumed->_generate_outline(story_bible());
    EXPECT_EQ(outline.size(), 48u);
    EXPECT_EQ(llm.request_count(), 5u);  // batches 3 and 4 only
    const auto requests = llm.requests();
    EXPECT_EQ(leading_json(requests[3].user_text())["start_episode"], 25);
    EXPECT_EQ(leading_json(requests[3].user_text())["previous_cards"], Json::array({outline[22], outline[23]}));
    EXPECT_EQ(Pipeline::completed_outline_count(dir), 48);

    // A shorter series reuses the batches whose span is unchanged and builds the rest.
    std::filesystem::remove(dir / "02_series_outline.json");
    resumed.reset();
    auto shorter = make(40, 50, dir.string());
    shorter->cfg.episode_count = 40;  // a resumed run keeps the planned length; the user lowered it
    EXPECT_EQ(shorter->_generate_outline(story_bible()).size(), 40u);
    EXPECT_EQ(llm.request_count(), 6u);
    EXPECT_EQ(leading_json(llm.requests()[5].user_text())["start_episode"], 37);
    EXPECT_TRUE(stdfs::exists(dir / "02_outline_batch_037_040.json"));
    EXPECT_TRUE(stdfs::exists(dir / "02_outline_batch_037_048.json"));
}
