/*
 * Drives Pipeline::call against a local fake model server and checks the request sent, the answer
 * returned and the error raised. A call sends the prompt file and payload, meters the cost under
 * the file's stem, and in these tests makes at most one retry. Model failures surface as
 * StageCallError with a stage label in front, while stops, the cost limit and an unwritable ledger
 * keep their own exception types. Queued replies are used before the server's default one, and the
 * request counts show whether a retry or a refused call reached the network.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "app/base/fs.h"
#include "app/llm/cost.h"
#include "app/llm/errors.h"
#include "app/llm/responses_client.h"
#include "app/pipeline/pipeline.h"
#include "app/pipeline/stops.h"
#include "app/project/core_skills.h"
#include "app/prompting/prompts.h"
#include "app/project/storage.h"
#include "tests/support/fake_llm_server.h"
#include "tests/support/temp_dir.h"

using namespace app::pipeline;
using namespace test_support;
using app::Json;
namespace stdfs = std::filesystem;

namespace {

// The probe is a shipped prompt resource that no stage requests and that is
// outside the long-output set: the tests only read the resource folder.
const std::string PROBE = "craft_scene.txt";

// The retry's user text is compared as a whole, so this must equal the pipeline's own wording,
// including the leading blank line.
const std::string REMINDER =
    "\n\nReturn the complete JSON directly. Keep the required content and omit explanatory prose.";

// The server belongs to the fixture and the pipelines are locals of the tests, so the server
// outlives every pipeline that talks to it.
class PipelineCall : public ::testing::Test {
protected:
    std::unique_ptr<Pipeline> make(std::function<void(app::models::ProjectConfig&)> tweak = {}) {
        app::models::ProjectConfig cfg;
        cfg.title = "调用";
        cfg.source_text = "原文";
        cfg.api = llm.config();
        // Runs after the server settings are filled in, so a test can override the key or the
        // timeout.
        if (tweak) tweak(cfg);
        return std::make_unique<Pipeline>(cfg, REGISTRY().create());
    }

    // Returns the message of the expected StageCallError. Other exception types are not caught
    // here and fail the test, so stops and budget errors need their own EXPECT_THROW.
    std::string failure(Pipeline& p, const std::string& file, const Json& payload = Json{{"k", "v"}}) {
        try {
            p.call(file, payload, "{a}");
        } catch (const StageCallError& e) {
            // The wrapper must still carry the original error, not just its text.
            EXPECT_TRUE(e.cause());
            return e.what();
        }
        ADD_FAILURE() << "no StageCallError";
        return "";
    }

    FakeLlmServer llm;
    const std::string probe_name = PROBE;
};

}  // namespace

TEST_F(PipelineCall, ReturnsAnswerAndMetersUnderStage) {
    auto p = make();
    llm.push(answer(Json{{"episodes", Json::array({1, 2})}}));
    const Json payload = {{"标题", "夜色"}, {"n", 2}};
    EXPECT_EQ(p->call(probe_name, payload, "{episodes:[]}"), Json({{"episodes", Json::array({1, 2})}}));
    ASSERT_EQ(llm.request_count(), 1u);
    const auto req = llm.requests()[0];
    // The payload goes first, with a space after each colon and comma and Chinese left unescaped,
    // followed by a blank line and the structure instruction.
    EXPECT_EQ(req.user_text(), "{\"标题\": \"夜色\", \"n\": 2}\n\n必须只返回合法 JSON，结构：{episodes:[]}");
    EXPECT_EQ(req.system_text(), app::prompts::load(probe_name) + "\n\n" + app::prompts::JSON_GUARD);
    EXPECT_FALSE(req.body.contains("thinking"));  // not a long-output prompt
    // Dropping the four characters of ".txt" turns craft_scene.txt into craft_scene, the name the
    // ledger books the cost under.
    const std::string stage = probe_name.substr(0, probe_name.size() - 4);
    EXPECT_EQ(p->ledger->current_stage.get(), stage);
    EXPECT_TRUE(p->cost_summary()["by_stage"].contains(stage));
}

TEST_F(PipelineCall, AnswerWithoutJsonRetriesWithLargerBudgetAndReminder) {
    auto p = make();
    llm.push(answer_text("这不是 JSON"));
    llm.push(answer(Json{{"ok", true}}));
    EXPECT_EQ(p->call(probe_name, Json{{"k", "v"}}, "{ok}", 16000), Json({{"ok", true}}));
    const auto reqs = llm.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].body["max_tokens"], 16000);
    EXPECT_EQ(reqs[1].body["max_tokens"], 32000);
    // The reminder sits between the payload and the structure line, and only in the second
    // request.
    EXPECT_EQ(reqs[1].user_text(), "{\"k\": \"v\"}" + REMINDER + "\n\n必须只返回合法 JSON，结构：{ok}");
}

TEST_F(PipelineCall, SecondBudgetTable) {
    // The second budget is twice the first, raised to at least 20480 and capped at 32768, but
    // never lower than the first. So 4200 doubles to 8400 and becomes 20480, 24000 doubles to
    // 48000 and becomes 32768, and 40000 stays as it is.
    const std::vector<std::pair<int, int>> cases = {{4200, 20480}, {8000, 20480},   {16000, 32000},
                                                    {16384, 32768}, {24000, 32768}, {40000, 40000}};
    auto p = make();
    for (const auto& [first, second] : cases) {
        // Requests pile up over the loop, so before is the index of this case's first request and
        // before + 1 is its retry.
        const std::size_t before = llm.request_count();
        llm.push(answer_text("半截 {\"a\":"));
        llm.push(answer(Json::array()));
        p->call(probe_name, Json::object(), "", first);
        EXPECT_EQ(llm.requests()[before + 1].body["max_tokens"], second) << first;
    }
}

TEST_F(PipelineCall, FailureMessagesAndRetryRules) {
    struct Case {
        std::vector<LlmReply> replies;
        std::size_t requests;
        std::string detail;
    };
    LlmReply cut = answer(Json::object());
    cut.cut = true;
    // "http://127.0.0.1:<port>/v1": a network failure names where it happened.
    const std::string peer = llm.base_url().substr(7, llm.base_url().size() - 10);
    // The last attempt decides the message: 503 then 500 reports 500, and 429 then 401 reports
    // 401. Rate limits, server errors, cut connections and unreadable answers get a second
    // request, while 401 and 403 end the call at once.
    const std::vector<Case> cases = {
        {{http_error(429), http_error(429)}, 2, "模型接口 HTTP 429：触发接口限流或用量限制"},
        {{http_error(503), http_error(500)}, 2, "模型接口 HTTP 500：服务端暂时无法处理请求"},
        {{http_error(401)}, 1, "模型接口 HTTP 401：身份验证失败，请检查 API Key"},
        {{http_error(403)}, 1, "模型接口 HTTP 403：当前账号没有接口或模型权限"},
        {{cut, cut}, 2, "连接模型接口失败，请检查服务地址、网络和服务状态（与 " + peer + " 的连接在回答传完前关闭）"},
        {{raw_body("<html>gateway</html>"), raw_body("<html>gateway</html>")},
         2,
         "接口返回了非 JSON 响应，请检查服务地址或网关状态"},
        {{cut, answer_text("还是散文")}, 2, "模型正文不是完整、合法的 JSON"},
        {{http_error(429), http_error(401)}, 2, "模型接口 HTTP 401：身份验证失败，请检查 API Key"},
    };
    auto p = make();
    // The job's current stage becomes the label in front of each message.
    REGISTRY().update(p->job->id, {{"stage", "全剧大纲"}});
    for (const auto& c : cases) {
        const std::size_t before = llm.request_count();
        for (const auto& r : c.replies) llm.push(r);
        EXPECT_EQ(failure(*p, probe_name), "全剧大纲：" + c.detail);
        EXPECT_EQ(llm.request_count() - before, c.requests) << c.detail;
    }
}

TEST_F(PipelineCall, TimeoutIsNeverRetriedAndNamesThePromptFile) {
    auto p = make([](auto& cfg) { cfg.api.timeout_seconds = 1; });
    REGISTRY().update(p->job->id, {{"stage", "全剧大纲"}});
    LlmReply slow = answer(Json::object());
    // The delay is longer than the one-second timeout set above, so the client gives up before the
    // answer comes.
    slow.delay_ms = 2500;
    llm.push(slow);
    // A usable second answer is waiting, so a retry would succeed and failure() would report the
    // missing error.
    llm.push(answer(Json::object()));
    EXPECT_EQ(failure(*p, probe_name), "模型请求超时（" + probe_name +
                                           "，单请求上限 150 秒）。服务可能繁忙；请稍后重试当前步骤，不会自动重复提交。");
    // A slow (instrumented) run may time out before the server has taken the
    // request in; it arrives all the same, and no second one follows.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (llm.request_count() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(llm.request_count(), 1u);
}

TEST_F(PipelineCall, MissingKeyIsNotRetriedAndEmptyStageUsesFileName) {
    auto p = make([](auto& cfg) { cfg.api.api_key.clear(); });
    // No stage has been set yet, so the label is the one a new job starts with.
    EXPECT_EQ(failure(*p, probe_name), "等待：缺少 API Key");
    // With an empty stage the label falls back to the file name, extension included.
    REGISTRY().update(p->job->id, {{"stage", ""}});
    EXPECT_EQ(failure(*p, probe_name), probe_name + "：缺少 API Key");
    EXPECT_EQ(llm.request_count(), 0u);
}

TEST_F(PipelineCall, BudgetReachedMakesNoRequest) {
    // The limit is taken in while the pipeline is built: it still holds in the calls below
    // although the variable is removed right after make().
    setenv("VNT_COST_LIMIT_CNY", "0.0000001", 1);
    auto p = make();
    unsetenv("VNT_COST_LIMIT_CNY");
    llm.push(answer(Json::object()));
    // Nothing has been spent yet, so this call goes through; its cost passes the tiny limit and
    // the next call is refused before it sends anything.
    p->call(probe_name, Json::object(), "");
    EXPECT_THROW(p->call(probe_name, Json::object(), ""), app::cost::BudgetExceeded);
    EXPECT_EQ(llm.request_count(), 1u);
}

TEST_F(PipelineCall, UnwrittenSpendIsShownAndHoldsTheNextRequest) {
    auto p = make();
    // The ledger's lock file cannot be opened, so no rewrite can succeed.
    stdfs::create_directory(p->dir / ".cost_ledger.json.lock");
    llm.set_default([](const LlmRequest&) { return answer(Json{{"ok", true}}); });
    EXPECT_EQ(p->call(probe_name, Json::object(), ""), Json({{"ok", true}}));  // the paid answer is returned
    EXPECT_NE(REGISTRY().get(p->job->id).message.find("成本账本写入失败"), std::string::npos);
    EXPECT_NE(app::storage::read_json(p->dir / "status.json")["message"].get<std::string>().find("成本账本写入失败"),
              std::string::npos);
    // Spending that is not on disk blocks further requests, so the count stays at one.
    EXPECT_THROW(p->call(probe_name, Json::object(), ""), app::cost::LedgerWriteError);
    EXPECT_EQ(llm.request_count(), 1u);

    stdfs::remove(p->dir / ".cost_ledger.json.lock");
    // Once the lock file can be opened again, this call also writes the entry held back earlier,
    // which makes two entries for two requests.
    p->call(probe_name, Json::object(), "");
    EXPECT_EQ(llm.request_count(), 2u);
    EXPECT_EQ(app::storage::read_json(p->dir / "cost_ledger.json").size(), 2u);
}

TEST_F(PipelineCall, StopWhileWaitingClosesTheRequest) {
    auto p = make();
    LlmReply held = answer(Json::object());
    held.hold = true;
    llm.push(held);
    // Cancels only once the server holds the request, so the stop hits an open connection and not
    // the check before sending.
    std::thread stopper([&] {
        while (llm.held() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        REGISTRY().cancel(p->job->id);
    });
    EXPECT_THROW(p->call(probe_name, Json::object(), ""), PipelineCancelled);
    stopper.join();
    EXPECT_TRUE(p->client->is_cancelled());
    llm.release();
}

TEST_F(PipelineCall, StopAfterTheAnswerDropsIt) {
    auto p = make();
    llm.push([&](const LlmRequest&) {
        // The stop is requested before the handler returns, so it is already in place when the
        // answer arrives. Nothing clears it afterwards, which is why the second call below is
        // refused too.
        request_stop(p->dir);
        return answer(Json{{"late", true}});
    });
    EXPECT_THROW(p->call(probe_name, Json::object(), ""), PipelineCancelled);
    // A stop before the call makes no request at all.
    EXPECT_THROW(p->call(probe_name, Json::object(), ""), PipelineCancelled);
    EXPECT_EQ(llm.request_count(), 1u);
}

TEST_F(PipelineCall, StopDuringThePauseBeforeTheRetry) {
    auto p = make();
    llm.push([&](const LlmRequest&) {
        // The wait runs on a detached thread so that the 503 goes out at once and the stop arrives
        // about 300 ms later, during the pause. The pause must last longer than that, or a second
        // request would be counted. The folder is copied because the thread runs on after the
        // handler returns.
        std::thread([dir = p->dir] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            request_stop(dir);
        }).detach();
        return http_error(503);
    });
    EXPECT_THROW(p->call(probe_name, Json::object(), ""), PipelineCancelled);
    EXPECT_EQ(llm.request_count(), 1u);
}

TEST_F(PipelineCall, FixedLabelsAndLongOutput) {
    auto p = make();
    REGISTRY().update(p->job->id, {{"stage", "视频生成"}});
    // A 400 refuses every request form the client falls back to.
    llm.set_default([](const LlmRequest&) { return http_error(400); });
    // This prompt has a fixed label, which wins over the stage just set on the job.
    EXPECT_EQ(failure(*p, "recreation_review.txt"), "改编稿审查：模型接口 HTTP 400：请求参数或模型配置不被接口接受");
    // The English prompt resource comes with the video stage; its label is
    // checked once the resource is shipped.
    if (app::core_skills::available("prompts/h3_english.txt")) {
        EXPECT_EQ(failure(*p, "h3_english.txt"), "H3 英文提示词：模型接口 HTTP 400：请求参数或模型配置不被接口接受");
    }
    // The queued answer is served ahead of the default 400, so this call succeeds.
    llm.push(answer(Json::object()));
    p->call("episode_script.txt", Json::object(), "");
    // Long-output prompts send thinking as disabled; for the probe prompt the field is absent.
    EXPECT_EQ(llm.requests().back().body["thinking"], Json({{"type", "disabled"}}));
    EXPECT_EQ(p->ledger->current_stage.get(), "episode_script");
}

TEST_F(PipelineCall, ParallelCallsFromWorkers) {
    auto p = make();
    llm.set_default([](const LlmRequest& r) { return answer(Json{{"echo", r.user_text().substr(0, 12)}}); });
    std::vector<std::thread> workers;
    // Workers only count their successes, and the assertions run on the main thread after every
    // worker has been joined.
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i)
        workers.emplace_back([&, i] {
            const Json out = p->call(probe_name, Json{{"i", i}}, "");
            if (out.contains("echo")) ++ok;
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(ok.load(), 8);
    // All eight calls share one pipeline and its ledger, so a lower count would mean that parallel
    // metering lost an entry.
    EXPECT_EQ(p->cost_summary()["calls"], 8);
}
