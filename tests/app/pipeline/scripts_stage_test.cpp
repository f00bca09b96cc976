/*
 * Drives the script-writing stage of the pipeline against a fake model server and checks the
 * requests it sends, the files it leaves and the errors it raises. Each test builds a Pipeline
 * through the fixture, gives the server a reply function, calls _scripts, then compares the
 * recorded requests with the project folder. Replies are chosen by the episode card inside the
 * request, because lanes running side by side may ask in any order. Tests that continue an earlier
 * run destroy the first Pipeline before they open a second one on the same folder.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <chrono>
#include <fstream>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/base/errors.h"
#include "app/pipeline/pipeline.h"
#include "app/pipeline/stops.h"
#include "app/project/storage.h"
#include "tests/support/fake_llm_server.h"
#include "tests/support/story_fixtures.h"
#include "tests/support/temp_dir.h"

using app::Json;
using app::pipeline::Pipeline;
using app::pipeline::PipelineCancelled;
using namespace test_support;
namespace stdfs = std::filesystem;

namespace {

// The path is relative to the project folder and padded to three digits: 2 gives
// "03_scripts/episode_002.json". That is 27 characters, so the buffer has room for numbers of up
// to seven digits.
std::string checkpoint(int n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "03_scripts/episode_%03d.json", n);
    return buf;
}

// Only the file name goes through the buffer. Each Chinese character takes three bytes in UTF-8,
// so "第002集.txt" needs 13 bytes and the folder is added outside.
std::string text_copy(int n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "第%03d集.txt", n);
    return std::string("03_scripts_txt/") + buf;
}

// Writes the script the request's card asks for.
LlmReply answer_script(const LlmRequest& request) {
    // Both arguments come from the request, so one function can serve every lane, and the episode
    // flagged as final gets the closing form of the script.
    const Json payload = leading_json(request.user_text());
    return answer(good_script(payload["episode_card"]["episode"].get<int>(), payload["is_final_episode"].get<bool>()));
}

int requested_episode(const LlmRequest& request) {
    return leading_json(request.user_text())["episode_card"]["episode"].get<int>();
}

// The script lanes still alive in this process (threads named "script_<n>").
int live_script_lanes() {
    // Reads the thread names from /proc, which ties this helper to Linux.
    int count = 0;
    for (const auto& task : stdfs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        // A thread may end between the directory listing and this read. getline then fails and the
        // thread is rightly not counted.
        if (std::getline(comm, name) && name.rfind("script_", 0) == 0) ++count;
    }
    return count;
}

bool wait_for_script_lanes(int alive) {
    // The deadline turns a hang into a false result that the caller can report, where an endless
    // wait would block the whole test run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (live_script_lanes() > alive) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Every pipeline a test creates talks to the same server, so request counts add up over first and
// repeated runs.
class ScriptStage : public ::testing::Test {
protected:
    // Passing the folder of an earlier run makes the new pipeline continue from the files stored
    // there.
    std::unique_ptr<Pipeline> make(int episodes, int concurrency = 6, const std::string& folder = "") {
        auto cfg = story_config(episodes);
        cfg.api = llm.config();
        cfg.llm_concurrency = concurrency;
        return story_pipeline(cfg, folder);
    }
    // Reads from disk, so a check proves what was saved and not just what the stage returned.
    Json read(const Pipeline& p, const std::string& name) { return app::storage::read_json(p.dir / name); }

    FakeLlmServer llm;
};

}  // namespace

TEST_F(ScriptStage, PilotLimitPayloadFilesAndIndex) {
    auto p = make(48, 6);
    const Json outline = good_outline(48);
    llm.set_default(answer_script);
    // The limit of 2 stops far short of the 48 planned episodes, which is why neither request may
    // be flagged as the final episode below.
    const Json scripts = p->_scripts(story_bible(), outline, 2);
    EXPECT_EQ(scripts, Json::array({good_script(1), good_script(2)}));
    ASSERT_EQ(llm.request_count(), 2u);
    for (const auto& r : llm.requests()) {
        const Json payload = leading_json(r.user_text());
        std::vector<std::string> keys;
        for (const auto& [k, v] : payload.items()) keys.push_back(k);
        // Comparing vectors fixes the order of the payload keys as well as their names, so a moved
        // key fails here too.
        EXPECT_EQ(keys, (std::vector<std::string>{"bible", "episode_seconds", "duration_contract", "episode_card",
                                                  "next_cards", "auto_constraints", "is_final_episode",
                                                  "causal_ledger", "speech_rate", "max_dialogue_chars",
                                                  "dialogue_contract"}));
        EXPECT_EQ(payload["is_final_episode"], false);
        // The limit does not shorten the look-ahead: episode 2 is the last one written, yet it
        // still gets two following cards from the outline.
        EXPECT_EQ(payload["next_cards"].size(), 2u);
    }
    EXPECT_EQ(read(*p, checkpoint(1)), good_script(1));
    EXPECT_EQ(read(*p, "03_scripts_index.json"), scripts);
    EXPECT_EQ(test_support::read_file(p->dir / text_copy(2)), Pipeline::_script_to_text(good_script(2), 2));
    const Json status = read(*p, "status.json");
    EXPECT_EQ(status["stage"], "逐集剧本");
    EXPECT_EQ(status["progress"], 46.0);
    // Six lanes were configured, but the message counts two, as there are only two episodes to
    // write.
    EXPECT_EQ(status["message"], "已完成 2/2 集剧本（2 路并发）");

    // Limit 0 writes an empty index and asks nothing.
    auto none = make(48);
    EXPECT_EQ(none->_scripts(story_bible(), outline, 0), Json::array());
    EXPECT_EQ(read(*none, "03_scripts_index.json"), Json::array());
    // Still 2, the requests of the first pipeline, since both pipelines share the server.
    EXPECT_EQ(llm.request_count(), 2u);
}

TEST_F(ScriptStage, ContextWindowLedgerAndFinalEpisode) {
    auto p = make(6, 1);
    Json outline = good_outline(6);
    // Without a premise, the ledger summary of episode 3 is expected to be its conflict alone,
    // which ledger[1] checks.
    outline[2].erase("premise");
    outline[2]["conflict"] = "短冲突";
    llm.set_default(answer_script);
    p->_scripts(story_bible(), outline);
    std::map<int, Json> payloads;
    // Keyed by episode so that the checks do not depend on arrival order. A repeated request would
    // overwrite the earlier entry and not change the size.
    for (const auto& r : llm.requests()) payloads[requested_episode(r)] = leading_json(r.user_text());
    ASSERT_EQ(payloads.size(), 6u);
    EXPECT_EQ(payloads[1]["causal_ledger"], Json::array());
    const Json ledger = payloads[5]["causal_ledger"];
    // The ledger reaches back three episodes at most: episode 5 sees 2, 3 and 4, while episode 1
    // has nothing behind it.
    ASSERT_EQ(ledger.size(), 3u);
    EXPECT_EQ(ledger[0]["episode"], 2);
    EXPECT_EQ(ledger[1]["summary"], "短冲突");
    std::vector<std::string> keys;
    for (const auto& [k, v] : ledger[2].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"episode", "title", "summary", "twist_payoff", "emotional_payoff",
                                              "ending_hook", "continuity_out"}));
    EXPECT_EQ(ledger[2]["summary"], "林晚被第4张伪造欠条逼债 林晚要保住婚礼，周伯要她当场认债");
    // Index 5 is the card of episode 6. The look-ahead shrinks at the end of the outline: one card
    // for episode 5, none for episode 6.
    EXPECT_EQ(payloads[5]["next_cards"], Json::array({outline[5]}));
    EXPECT_EQ(payloads[6]["next_cards"], Json::array());
    EXPECT_EQ(payloads[6]["is_final_episode"], true);
    // The bible is scoped to the names in play, never another episode's script.
    EXPECT_EQ(payloads[1]["bible"]["characters"].size(), 3u);
    EXPECT_EQ(read(*p, "status.json")["message"], "已完成 6/6 集剧本（1 路并发）");
}

TEST_F(ScriptStage, PoolIsCappedAtTwelve) {
    auto p = make(30, 20);
    // The first twelve requests wait until twelve are in flight (or 3 s pass);
    // a thirteenth worker would show up as a peak above twelve.
    std::atomic<int> started{0}, in_flight{0}, peak{0};
    llm.set_default([&](const LlmRequest& r) {
        const int order = ++started;
        const int now = ++in_flight;
        int seen = peak.load();
        // Keeps the maximum without a lock. If lanes holding 5 and 6 both read 4 and the 5 is
        // stored first, the exchange for 6 fails, reloads 5 into seen and tries again; a lane
        // whose value is no longer higher leaves the loop.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        // Requests after the twelfth skip the wait. The deadline lets the test end with a wrong
        // peak when the pool is smaller than twelve.
        while (order <= 12 && peak.load() < 12 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Holds each request open a little longer, so that an extra worker would overlap with the
        // others and be counted.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Must come before the reply is sent: a lane can ask again as soon as it has its answer,
        // and would otherwise be counted twice.
        --in_flight;
        return answer_script(r);
    });
    p->_scripts(story_bible(), good_outline(30));
    EXPECT_EQ(peak.load(), 12);
    EXPECT_EQ(llm.request_count(), 30u);
    EXPECT_EQ(read(*p, "status.json")["message"], "已完成 30/30 集剧本（12 路并发）");
}

TEST_F(ScriptStage, CompletionOrderIndexAndFirstFailureAfterOthersFinish) {
    auto p = make(4, 4);
    // Episode 2 answers with a number its card does not carry: a blocking delivery failure.
    // Each of the four lanes takes one episode and ends right after handing in its result,
    // so once all four have asked, a lane's end proves its result is queued. Episode 2
    // answers once episodes 3 and 4 are queued, episode 1 once episode 2 is: the failure
    // is taken after 3 and 4 and before 1, whatever the machine's speed.
    std::latch all_asked(4);
    // The latch counts one request per episode, so this setup relies on no lane asking twice.
    llm.set_default([&](const LlmRequest& r) {
        const int n = requested_episode(r);
        all_asked.count_down();
        // Without this wait a low lane count could just mean that some lanes had not started yet.
        if (n <= 2) all_asked.wait();
        // The two lanes left are those of episodes 1 and 2, both held inside this function.
        if (n == 2) EXPECT_TRUE(wait_for_script_lanes(2));
        if (n == 1) EXPECT_TRUE(wait_for_script_lanes(1));
        Json script = good_script(n, n == 4);
        // The number becomes text, which no longer matches the numeric episode on the card.
        if (n == 2) script["episode"] = "第2集";
        return answer(script);
    });
    try {
        p->_scripts(story_bible(), good_outline(4));
        FAIL();
    } catch (const app::ValueError& e) {
        EXPECT_STREQ(e.what(), "第2集剧本未达到剧情交付要求：剧本集号与集卡不对应");
    }
    // The failure did not cancel the others: episodes 1, 3 and 4 are stored, episode 2 is not.
    for (int n : {1, 3, 4}) EXPECT_TRUE(stdfs::exists(p->dir / checkpoint(n))) << n;
    EXPECT_FALSE(stdfs::exists(p->dir / checkpoint(2)));
    const Json index = read(*p, "03_scripts_index.json");
    std::vector<int> episodes;
    for (const auto& s : index) episodes.push_back(s["episode"].get<int>());
    // Episode 1 finished after the failure was taken, so it has a checkpoint but no index entry.
    // Episodes 3 and 4 may finish in either order, yet the index lists them by number.
    EXPECT_EQ(episodes, (std::vector<int>{3, 4}));
}

TEST_F(ScriptStage, GateFailuresAreSoftAndWrittenAgainNextRun) {
    auto p = make(3, 3);
    llm.set_default([](const LlmRequest& r) {
        const int n = requested_episode(r);
        Json script = good_script(n, n == 3);
        if (n == 2) script["scenes"][0].erase("transition");  // fails the gate, passes delivery
        return answer(script);
    });
    const Json scripts = p->_scripts(story_bible(), good_outline(3));
    // The flawed script is returned as the model wrote it; the finding is only recorded in the
    // soft issue file.
    EXPECT_EQ(scripts[1]["scenes"][0].contains("transition"), false);
    const Json issues = read(*p, "quality_soft_issues.json");
    ASSERT_EQ(issues.size(), 1u) << issues.dump();
    EXPECT_EQ(issues[0]["stage"], "逐集剧本");
    EXPECT_EQ(issues[0]["location"], "第2集");
    EXPECT_EQ(issues[0]["problem"], "第2集场景2换地点却没有转场");
    const std::string old_copy = test_support::read_file(p->dir / text_copy(2));

    // The next run pays only for the episode whose checkpoint fails the gate; the readable copy stays.
    llm.set_default(answer_script);
    // Copied out first, because the path belongs to the pipeline that the next line destroys.
    const std::string folder = p->dir.string();
    p.reset();  // one job per project folder
    auto again = make(3, 3, folder);
    const Json rerun = again->_scripts(story_bible(), good_outline(3));
    // Three requests from the first run plus one for episode 2, which is therefore at index 3.
    EXPECT_EQ(llm.request_count(), 4u);
    EXPECT_EQ(requested_episode(llm.requests()[3]), 2);
    EXPECT_EQ(rerun[1], good_script(2));
    EXPECT_EQ(test_support::read_file(again->dir / text_copy(2)), old_copy);

    // Lowering the line limit makes stored lines too long: every episode is written again.
    again.reset();
    auto stricter = make(3, 3, folder);
    // Changed after construction, so the stage has to use the limit in force when it runs. All
    // three scripts are asked for again: 4 + 3 = 7.
    stricter->cfg.max_dialogue_chars = 12;
    stricter->_scripts(story_bible(), good_outline(3));
    EXPECT_EQ(llm.request_count(), 7u);
}

TEST_F(ScriptStage, CorruptSoftIssueFileNeverCostsAPaidEpisode) {
    auto p = make(3, 1);
    // An array cut off in the middle of its first record, so parsing it must fail.
    const std::string corrupt = "[{\"stage\": \"逐集剧本\", \"count\": ";
    test_support::write_file(p->dir / "quality_soft_issues.json", corrupt);
    llm.set_default([](const LlmRequest& r) {
        const int n = requested_episode(r);
        Json script = good_script(n, n == 3);
        if (n == 2) script["scenes"][0].erase("transition");  // a soft finding to record
        return answer(script);
    });
    const Json scripts = p->_scripts(story_bible(), good_outline(3));
    EXPECT_EQ(llm.request_count(), 3u);
    EXPECT_EQ(read(*p, checkpoint(2)), scripts[1]);
    const Json issues = read(*p, "quality_soft_issues.json");
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0]["location"], "第2集");
    // The unreadable bytes are kept under a new name, exactly once, while the normal file starts
    // afresh with the one new finding.
    EXPECT_EQ(contents_of_files_named(p->dir, "quality_soft_issues.unreadable-"), std::vector<std::string>{corrupt});
}

TEST_F(ScriptStage, StopMidwayThenResumeNeverAsksAgainForAFinishedEpisode) {
    auto p = make(8, 2);
    // A copy, since the reply function and the later checks use the path after the pipeline is
    // gone.
    const stdfs::path dir = p->dir;
    std::atomic<int> seen{0};
    llm.set_default([&](const LlmRequest& r) {
        // The counter equals 4 only once, so the stop is requested a single time, and that fourth
        // request still gets its answer.
        if (++seen == 4) app::pipeline::request_stop(dir);
        return answer_script(r);
    });
    EXPECT_THROW(p->_scripts(story_bible(), good_outline(8)), PipelineCancelled);
    const std::size_t first_run = llm.request_count();
    EXPECT_LT(first_run, 8u);
    std::set<int> stored;
    for (int n = 1; n <= 8; ++n)
        if (stdfs::exists(dir / checkpoint(n))) stored.insert(n);
    // Two lanes keep at most two requests open, so by the time the fourth arrives two earlier ones
    // have been answered.
    EXPECT_GE(stored.size(), 2u);
    EXPECT_LT(stored.size(), 8u);

    // The stop flag lives in the project folder and outlasts the pipeline object, so it has to be
    // removed before resuming.
    app::pipeline::clear_stop_signal(dir);
    llm.set_default(answer_script);
    p.reset();  // one job per project folder
    auto resumed = make(8, 2, dir.string());
    const Json scripts = resumed->_scripts(story_bible(), good_outline(8));
    ASSERT_EQ(scripts.size(), 8u);
    // Only the gaps are paid for: with five episodes stored, the second run sends three requests.
    EXPECT_EQ(llm.request_count() - first_run, 8u - stored.size());
    std::set<int> asked;
    const auto requests = llm.requests();
    for (std::size_t i = first_run; i < requests.size(); ++i) asked.insert(requested_episode(requests[i]));
    for (int n : stored) EXPECT_EQ(asked.count(n), 0u) << n;
    EXPECT_EQ(resumed->_load_scripts(), scripts);
}

TEST_F(ScriptStage, ReusedScriptStillFacesTheDeliveryCheck) {
    auto p = make(2, 2);
    Json stored = good_script(2, true);
    // Episode 2 is the last of two, so its outcome is compared with the ending on the card, and
    // this text does not match it.
    stored["final_resolution"]["outcome"] = "完全不同的一个结局已经发生";
    app::storage::write_json(p->dir / checkpoint(2), stored);
    llm.set_default(answer_script);
    try {
        p->_scripts(story_bible(), good_outline(2));
        FAIL();
    } catch (const app::ValueError& e) {
        EXPECT_STREQ(e.what(), "第2集剧本未达到剧情交付要求：末集剧本结果与集卡结局不一致");
    }
    // The single request is for episode 1. The stored episode 2 is refused without asking for a
    // replacement, and its file stays as it was.
    EXPECT_EQ(llm.request_count(), 1u);
    EXPECT_EQ(read(*p, checkpoint(2)), stored);
    // At adaptation strength 0 there is no delivery check: the stored script is reused as it is.
    const std::string folder = p->dir.string();
    p.reset();  // one job per project folder
    auto tidy = make(2, 2, folder);
    tidy->cfg.adaptation_strength = 0;
    EXPECT_EQ(tidy->_scripts(story_bible(), good_outline(2))[1], stored);
    // Nothing new is asked: episode 1 was saved by the failed run and episode 2 is now accepted.
    EXPECT_EQ(llm.request_count(), 1u);
}
