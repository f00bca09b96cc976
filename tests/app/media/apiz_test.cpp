/*
 * Runs the apiz video client against a loopback gateway: it creates a task, polls it, downloads
 * the clip, and looks at the resume file and submit marker that decide what the next call may do.
 * Each test assigns scripted answers for create and query, calls the client through the fixture,
 * then compares request counts, request bodies, error texts and the files on disk. Several tests
 * call the client repeatedly on one target, because the state left by one call is the input of the
 * next. The pause scale is shared beyond one test, so the fixture lowers it before each test and
 * restores it afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

#include "app/base/json.h"
#include "app/media/apiz.h"
#include "app/media/video.h"
#include "tests/support/drop_server.h"
#include "tests/support/fake_server.h"
#include "tests/support/scripted_answers.h"
#include "tests/support/temp_dir.h"

namespace media = app::media;
using app::Json;
using test_support::FakeServer;
using test_support::json_answer;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

// The apiz gateway: create and query answer from scripts; /v.mp4 serves a clip.
class FakeApiz {
public:
    FakeApiz() {
        auto& s = server.server();
        // The handlers look up the script member on each request, so a test can assign new answers
        // between two runs without registering the routes again.
        s.Post("/api/v3/tasks/create", [this](const httplib::Request& q, httplib::Response& r) { creates(q, r); });
        s.Post("/api/v3/tasks/query", [this](const httplib::Request& q, httplib::Response& r) { queries(q, r); });
        s.Get("/v.mp4", [](const httplib::Request&, httplib::Response& res) { res.set_content("MP4BYTES", "video/mp4"); });
        server.start();
    }
    std::size_t count(const std::string& path) const { return test_support::count_requests(server, path); }
    // Keeps the order in which the fake recorded the requests, so at(0) is the first body sent to
    // that path since the last clear_requests().
    std::vector<Json> bodies(const std::string& path) const {
        std::vector<Json> out;
        for (const auto& r : server.requests()) {
            if (r.path == path) out.push_back(app::json::parse(r.body));
        }
        return out;
    }
    // The query part does not affect routing to /v.mp4, but it must survive in the returned url
    // and in the resume file.
    std::string video_url() const { return server.base_url() + "/v.mp4?sig=abc"; }

    // Declared before the server because members are destroyed in reverse order: the server goes
    // first, while the scripts its handlers call still exist.
    test_support::Script creates, queries;
    FakeServer server;
};

// The id is pasted into the JSON without escaping, so use plain ids without quotes or backslashes.
std::string created(const std::string& id) { return R"({"code": 200, "data": {"task_id": ")" + id + R"("}})"; }
std::string status(const std::string& word) { return R"({"code": 200, "data": {"status": ")" + word + R"("}})"; }

class ApizVideo : public ::testing::Test {
protected:
    void SetUp() override {
        // Without this the 180 polls of the timeout case would wait their full pauses.
        media::set_pause_scale(0.001);
        // The trailing slash is deliberate: the fake matches exact paths, so a client that joined
        // it into a double slash would reach neither route.
        config.base_url = fake.server.base_url() + "/";
        // A recognizable key, so that error texts can be checked for its replacement by ***.
        config.api_key = "sk-apiz-secret";
        config.aspect_ratio = "16:9";
    }
    void TearDown() override { media::set_pause_scale(1); }
    media::VideoResult run(const media::Cancelled& cancelled = {}) {
        return media::_minimax_h3_video(config, "镜头一", 12, target, cancelled);
    }
    // Returns the message of whatever std::exception the run throws. A run that succeeds gives
    // "<no error>", which then fails the comparison with readable text.
    std::string error_of(const media::Cancelled& cancelled = {}) {
        try {
            run(cancelled);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "<no error>";
    }

    FakeApiz fake;
    TempDir dir;
    app::models::VideoConfig config;
    // Both paths are built from dir, so dir has to stay declared above them. The resume file is
    // the target with .mp4 replaced by .task.json.
    std::filesystem::path target = dir / "clips/episode_001_E01_C01.mp4";
    std::filesystem::path resume = dir / "clips/episode_001_E01_C01.task.json";
};

}  // namespace

TEST(ApizTaskError, CandidatesInOrderSkippingSuccessPhrases) {
    struct Case {
        const char* state;
        const char* expected;
    };
    // data.error is tried before the top-level error, and data.output.error before
    // data.result.error. Texts are trimmed, and success phrases such as " OK " or "查询成功" are
    // passed over, as are 0 and false. A data or output value of the wrong type only loses its own
    // candidates. A message field is no candidate, so that case ends in the fallback.
    const Case cases[] = {
        {R"({"data": {"error": "查询成功"}, "error": "  真正的原因  "})", "真正的原因"},
        {R"({"data": {"error": "内部"}, "error": "外部"})", "内部"},
        {R"({"data": {"output": {"error": "输出错"}, "result": {"error": "结果错"}}})", "输出错"},
        {R"({"data": {"output": [], "result": {"error": "结果错"}}})", "结果错"},
        {R"({"data": {"error": " OK "}, "error": "Success"})", "兜底"},
        {R"({"data": {"error": 0}, "error": false})", "兜底"},
        {R"({"data": "文本", "error": "顶层"})", "顶层"},
        {R"(["error"])", "兜底"},
        {R"({"message": "只有 message"})", "兜底"},
    };
    for (const auto& c : cases) EXPECT_EQ(media::_apiz_task_error(app::json::parse(c.state), "兜底"), c.expected) << c.state;
}

TEST_F(ApizVideo, CreatesPollsDownloadsAndMarksTheResumeFile) {
    fake.creates = {json_answer(created("t-1"))};
    bool resume_seen = false;
    // Looking for the resume file inside the first query handler proves that the id is on disk
    // before polling starts; checking after the run could not show that order.
    fake.queries = {[&](const httplib::Request& q, httplib::Response& res) {
                        resume_seen = std::filesystem::exists(resume);
                        json_answer(status("processing"))(q, res);
                    },
                    json_answer(R"({"data": {"status": "COMPLETED", "output": {"video_url": ")" + fake.video_url() +
                                   R"("}, "result": {"video_url": "http://elsewhere.invalid/x.mp4"}}})")};
    const auto result = run();
    // Comparing the dumped line also fixes the key order. The address comes from output although
    // result carries one too, and the upper-case COMPLETED is accepted.
    EXPECT_EQ(app::json::dump_line(result),
              R"({"task_id": "t-1", "url": ")" + fake.video_url() + R"(", "path": ")" + target.string() +
                  R"(", "provider": "minimax_h3"})");
    EXPECT_EQ(read_file(target), "MP4BYTES");
    EXPECT_TRUE(resume_seen);
    // The record stays, marked downloaded, until the video stage saved the clip's record.
    EXPECT_EQ(read_file(resume), R"({"task_id": "t-1", "url": ")" + fake.video_url() + R"(", "downloaded_size": 8})");
    const auto create = fake.bodies("/api/v3/tasks/create").at(0);
    // No resolution is configured, so 480p is the client's default. The duration is sent as a
    // number and the aspect ratio goes out as ratio.
    EXPECT_EQ(app::json::dump_line(create),
              R"({"model": "minimax/h3", "params": {"content": [{"type": "text", "text": "镜头一"}], )"
              R"("resolution": "480p", "duration": 12, "ratio": "16:9"}})");
    EXPECT_EQ(fake.bodies("/api/v3/tasks/query").at(0), (Json{{"task_id", "t-1"}}));
    EXPECT_EQ(fake.server.requests().at(0).header("Authorization"), "Bearer sk-apiz-secret");
}

TEST_F(ApizVideo, StoredTaskIsResumedWithoutCreating) {
    write_file(resume, R"({"task_id": "old-7"})");
    fake.queries = {json_answer(R"({"data": {"status": "completed", "result": {"video_url": ")" + fake.video_url() + R"("}}})")};
    // The id from the resume file is used directly, so the run consists of queries and the
    // download only.
    EXPECT_EQ(run()["task_id"], "old-7");
    EXPECT_EQ(fake.count("/api/v3/tasks/create"), 0u);
    EXPECT_EQ(fake.bodies("/api/v3/tasks/query").at(0), (Json{{"task_id", "old-7"}}));

    // An empty stored id means no task: a new one is created and stored.
    write_file(resume, R"({"task_id": ""})");
    fake.creates = {json_answer(created("t-2"))};
    fake.queries = {json_answer(status("running"))};
    int seen = 0;
    // The callback lets the first check pass and stops at the second. The run ends without a
    // result, yet the new id is already stored. The video left by the first half does not answer
    // the call either.
    EXPECT_EQ(error_of([&] { return ++seen > 1; }), "用户停止了当前任务");
    EXPECT_EQ(read_file(resume), R"({"task_id": "t-2"})");
}

TEST_F(ApizVideo, StopBeforeTheCallStillCreatesThenStopsBeforeAnyQuery) {
    fake.creates = {json_answer(created("t-3"))};
    try {
        // A stop that is already set does not prevent the create. It takes effect before the first
        // query, when the id has been stored and a later call can continue with it.
        run([] { return true; });
        FAIL();
    } catch (const media::MediaCancelled& e) {
        EXPECT_STREQ(e.what(), "用户停止了当前任务");
    }
    EXPECT_EQ(fake.count("/api/v3/tasks/create"), 1u);
    EXPECT_EQ(fake.count("/api/v3/tasks/query"), 0u);
    EXPECT_TRUE(std::filesystem::exists(resume));
}

TEST_F(ApizVideo, QueryTroubleIsAbsorbedAndEndStatesKeepOrDropTheResumeFile) {
    // Garbage, a 502 and an error envelope without data are all "not yet".
    fake.creates = {json_answer(created("t-4"))};
    // The fourth answer ends the polling. Its data.error is a success phrase, so the top-level
    // error supplies the message, with the key masked. A failed task cannot be continued, hence no
    // resume file remains.
    fake.queries = {json_answer("<html>"), json_answer("{}", 502), json_answer(R"({"code": 500})"),
                    json_answer(R"({"data": {"status": "FAILED", "error": "成功"}, "error": "内容审核未通过 key sk-apiz-secret"})")};
    const std::string failed = error_of();
    EXPECT_EQ(failed, "内容审核未通过 key ***");
    EXPECT_FALSE(std::filesystem::exists(resume));
    // Three absorbed answers plus the failure: each unusable answer costs one query and nothing
    // else.
    EXPECT_EQ(fake.count("/api/v3/tasks/query"), 4u);

    // Completed without an address: the task stays recorded.
    fake.creates = {json_answer(created("t-5"))};
    fake.queries = {json_answer(R"({"data": {"status": "completed", "output": {}}})")};
    EXPECT_EQ(error_of(), "H3 视频任务完成但缺少视频地址");
    EXPECT_EQ(read_file(resume), R"({"task_id": "t-5"})");

    // "succeeded" is not a completion word: polling runs out, the task is kept.
    fake.queries = {json_answer(status("succeeded"))};
    // Clearing the log lets the counts below start at zero. The run picks up t-5 from the resume
    // file, which is why no create is expected.
    fake.server.clear_requests();
    EXPECT_EQ(error_of(), "H3 视频任务轮询超时");
    EXPECT_EQ(fake.count("/api/v3/tasks/query"), 180u);
    EXPECT_EQ(fake.count("/api/v3/tasks/create"), 0u);
    EXPECT_TRUE(std::filesystem::exists(resume));
}

TEST_F(ApizVideo, CreateFailures) {
    struct Case {
        std::string body;
        int status;
        std::string message;
    };
    // In all three cases the gateway clearly refuses. A code of "200" as a string does not count
    // as success, a refusal without a message gets the generic text, and an HTTP error keeps its
    // status in front of the masked reason.
    const std::vector<Case> cases = {
        {R"({"code": "200", "message": "余额不足"})", 200, "余额不足"},
        {R"({"code": 401})", 200, "H3 视频任务创建失败"},
        {R"({"error": "bad key sk-apiz-secret"})", 401, "HTTP 401：bad key ***"},
    };
    for (const auto& c : cases) {
        fake.creates = {json_answer(c.body, c.status)};
        EXPECT_EQ(error_of(), c.message);
        EXPECT_FALSE(std::filesystem::exists(resume));
        // The cases share one target, so a marker left by one would block the next before it sent
        // anything.
        EXPECT_FALSE(std::filesystem::exists(media::apiz_submit_marker(target))) << c.message;
    }
    EXPECT_EQ(fake.count("/api/v3/tasks/query"), 0u);

    // Nothing listening: nothing was sent, so nothing blocks the next try.
    config.base_url = "http://127.0.0.1:1";
    // A connection that was never made surfaces as the plain transport error, not as
    // MediaSubmissionUnconfirmed.
    EXPECT_THROW(run(), app::http::TransportError);
    EXPECT_FALSE(std::filesystem::exists(media::apiz_submit_marker(target)));
}

TEST_F(ApizVideo, LostCreateAnswerIsNeverCreatedAgain) {
    struct Case {
        const char* name;
        std::function<void(FakeApiz&)> arrange;
    };
    test_support::DropServer drop;
    // In each case the create reached a server but gave no usable id, so the task may exist. That
    // is what separates these from the refusals in CreateFailures.
    const std::vector<Case> cases = {
        {"cut connection", [&](FakeApiz&) { config.base_url = drop.base_url(); }},
        {"503", [](FakeApiz& f) { f.creates = {json_answer("busy", 503)}; }},
        {"garbage", [](FakeApiz& f) { f.creates = {json_answer("<html>oops")}; }},
        {"no id", [](FakeApiz& f) { f.creates = {json_answer(R"({"code": 200, "data": {}})")}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case points the config at the drop server, so the address is set back before
        // each arrange step.
        config.base_url = fake.server.base_url();
        c.arrange(fake);
        // Removes the marker of the previous case; otherwise run() would be blocked before it sent
        // its create.
        std::filesystem::remove(media::apiz_submit_marker(target));
        EXPECT_THROW(run(), media::MediaSubmissionUnconfirmed);
        EXPECT_TRUE(std::filesystem::exists(media::apiz_submit_marker(target)));
        EXPECT_FALSE(std::filesystem::exists(resume));
        // The next call sends nothing at all.
        const auto before = fake.server.request_count() + drop.requests().size();
        // Requests to both servers are added up because the config may point at either one.
        EXPECT_THROW(run(), media::MediaSubmissionUnconfirmed);
        EXPECT_EQ(fake.server.request_count() + drop.requests().size(), before);
    }
    // A single request also shows that the client does not resend a create by itself after the
    // connection is cut.
    EXPECT_EQ(drop.requests().size(), 1u);

    // An edited prompt is other inputs: the old marker is archived for review
    // and the new clip is submitted.
    fake.creates = {json_answer(created("t-9"))};
    fake.queries = {json_answer(R"({"data": {"status": "completed", "output": {"video_url": ")" + fake.video_url() + R"("}}})")};
    EXPECT_EQ(media::_minimax_h3_video(config, "镜头一（改）", 12, target)["task_id"], "t-9");
    EXPECT_FALSE(std::filesystem::exists(media::apiz_submit_marker(target)));
    // Exactly one file: the loop deleted the earlier markers outright, so only the last case's
    // marker was there to archive.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target.parent_path() / "_unconfirmed_submits"),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(ApizVideo, UnreadableResumeFileFailsBeforeAnyRequest) {
    write_file(resume, "{broken");
    // Text that is not JSON and JSON that is not an object fail with different types. Both must
    // stop the call, since creating anyway could start a second task for a clip that already has
    // one.
    EXPECT_THROW(run(), app::JsonParseError);
    write_file(resume, "[1]");
    EXPECT_THROW(run(), app::TypeError);
    EXPECT_EQ(fake.server.request_count(), 0u);
}

TEST_F(ApizVideo, DownloadFailureKeepsTheTaskForTheNextCall) {
    fake.creates = {json_answer(created("t-6"))};
    // The fake has no route for this path, so the download gets an HTTP error after the task has
    // completed. The record keeps its id and gains no downloaded_size.
    fake.queries = {json_answer(R"({"data": {"status": "completed", "output": {"video_url": ")" +
                                   fake.server.base_url() + R"(/missing.mp4"}}})")};
    EXPECT_THROW(run(), app::http::StatusError);
    EXPECT_EQ(read_file(resume), R"({"task_id": "t-6"})");
    // A local file address is refused instead of being read. The stored task is queried again for
    // this, so the create count stays at one over both runs.
    fake.queries = {json_answer(R"({"data": {"status": "completed", "output": {"video_url": "file:///etc/passwd"}}})")};
    EXPECT_THROW(run(), media::MediaError);
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_EQ(fake.count("/api/v3/tasks/create"), 1u);
}

TEST_F(ApizVideo, FrontDoorSendsMinimaxH3ClipsHere) {
    config.mode = "minimax_h3";
    fake.creates = {json_answer(created("fd-1"))};
    fake.queries = {json_answer(R"({"data": {"status": "completed", "output": {"video_url": ")" + fake.video_url() + R"("}}})")};
    // Goes through generate_video with only the mode set, to show that the dispatch reaches the
    // same client with the same arguments.
    const auto result = media::generate_video(config, "镜头一", 12, target);
    EXPECT_EQ(result["provider"], "minimax_h3");
    EXPECT_EQ(result["task_id"], "fd-1");
    EXPECT_EQ(read_file(target), "MP4BYTES");
}
