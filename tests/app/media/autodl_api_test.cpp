// The hosted-workflow client against a loopback fake of the AutoDL workflow
// API: submit outcomes, resume, polling, reads and late downloads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <map>
#include <thread>
#include <csignal>
#include <unistd.h>

#include "app/base/digest.h"
#include "app/base/process.h"
#include "app/base/text.h"
#include "app/media/autodl_api.h"
#include "app/media/media_core.h"
#include "app/media/video.h"
#include "tests/support/child_process.h"
#include "tests/support/drop_server.h"
#include "tests/support/error_text.h"
#include "tests/support/fake_server.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace api = app::autodl_api;
namespace media = app::media;
using app::Json;
using test_support::error_of;
using test_support::FakeServer;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {


// The hosted workflow service: submit answers come from `on_submit`, status
// answers from `statuses` in turn (the last one repeats).
struct Hosted {
    FakeServer server;
    // Guards bodies, statuses and on_submit while the server's threads handle requests.
    std::mutex mutex;
    std::atomic<int> submits{0};
    std::atomic<int> polls{0};
    std::function<void(httplib::Response&)> on_submit;
    std::vector<Json> statuses;
    // Large enough to pass the client's minimum of 1024 bytes for a video.
    std::string video = std::string(4096, 'v');
    std::vector<Json> bodies;
    // When set, the first video read is answered that long after it arrived, as a slow transfer.
    std::atomic<int> first_video_ms{0};
    std::atomic<int> video_reads{0};

    Hosted() {
        // The submit handler counts before it calls this, so the first task is T1 and the id tells
        // how many submits there have been.
        on_submit = [this](httplib::Response& res) {
            res.set_content(Json{{"code", "Success"}, {"data", {{"task_id", "T" + std::to_string(submits.load())}}}}.dump(),
                            "application/json");
        };
        statuses = {Json{{"code", "Success"}, {"data", {{"status", "RUNNING"}}}}, success()};
        server.server().Post(R"(/api/v1/comfyui/comfyui_workflow/([^/]+))",
                             [this](const httplib::Request& req, httplib::Response& res) {
                                 ++submits;
                                 std::lock_guard g(mutex);
                                 bodies.push_back(Json::parse(req.body));
                                 on_submit(res);
                             });
        server.server().Get(R"(/api/v1/comfyui/comfyui_workflow/result/(.+))",
                            [this](const httplib::Request&, httplib::Response& res) {
                                std::lock_guard g(mutex);
                                // The counter is the index into statuses, held at the last entry.
                                // With two answers the fifth poll still gets the second. Setting
                                // polls to 0 replays the list from its start, which tests do when
                                // they swap it.
                                const int n = polls++;
                                const Json& s = statuses[std::min<std::size_t>(n, statuses.size() - 1)];
                                // An entry with an http key is answered as a bare status code
                                // without a body, to imitate a failing service.
                                if (s.contains("http")) {
                                    res.status = s["http"].get<int>();
                                    return;
                                }
                                res.set_content(s.dump(), "application/json");
                            });
        server.server().Get("/video.mp4", [this](const httplib::Request&, httplib::Response& res) {
            // Sleeps without holding the mutex, so status and submit requests are still answered
            // during the slow transfer.
            if (++video_reads == 1) std::this_thread::sleep_for(std::chrono::milliseconds(first_video_ms.load()));
            res.set_content(video, "video/mp4");
        });
        server.start();
    }
    // The handlers use the members above, which go first: the server (joining
    // its handler threads) stops before they do.
    ~Hosted() { server.stop(); }
    // The address is only a placeholder, because the port is unknown until the server has started.
    // Call fix_urls() after putting this into statuses, or the download has no usable address.
    Json success() {
        return Json{{"data", {{"status", "SUCCESS"}, {"results", {{{"type", "video"}, {"url", "URL/video.mp4"}}}}}}};
    }
    void fix_urls() {
        for (auto& s : statuses) {
            if (s.contains("data") && s["data"].contains("results")) {
                for (auto& r : s["data"]["results"]) r["url"] = server.base_url() + "/video.mp4";
            }
        }
    }
};

class Hosting : public ::testing::Test {
protected:
    void SetUp() override {
        media::set_pause_scale(0.001);
        fake.fix_urls();
        config.base_url = fake.server.base_url();
        // The blanks around the token are deliberate: the Authorization header is expected without
        // them.
        config.api_key = " tok-hosted-1 ";
        config.workflow_id = "wf1";
    }
    void TearDown() override { media::set_pause_scale(1.0); }
    fs::path clip(const std::string& name = "E01_C01.mp4") { return tmp / "06_video_clips" / name; }
    // What a clip with only a prompt is fingerprinted as under this fixture.
    std::string stored_fingerprint(const std::string& prompt) {
        // Tests that write a state file or marker by hand need the clip folder before any run has
        // made it.
        fs::create_directories(clip().parent_path());
        return api::_fingerprint(fake.server.base_url(), "wf1", prompt, 12, "768p竖", Json::object(), {}, {}, {});
    }
    // An empty target means the fixture's default clip. Runs that share a target also share its
    // state file, marker and lock, so independent cases pass their own.
    Json run(const std::string& prompt = "p", const Json& refs = Json(), std::optional<std::string> previous = {},
             const api::Cancelled& cancelled = {}, const fs::path& target = {}) {
        api::GenerateOptions o;
        o.poll_interval = 0.001;
        // Collects the progress reports in order, so tests can check which states were announced
        // while polling.
        o.progress = [this](const Json& e) { events.push_back(e); };
        return api::generate(config, prompt, 12, target.empty() ? clip() : target, refs, previous, cancelled, o);
    }
    Hosted fake;
    TempDir tmp;
    api::VideoConfig config;
    std::vector<Json> events;
};

}  // namespace

TEST_F(Hosting, RendersResumesAndNeverSubmitsTwice) {
    // Without a state file there is no task to report, which is an empty id and not an error.
    EXPECT_EQ(api::created_task(config, "p", 12, clip()), "");
    const Json result = run();
    // The stored task answers for the same inputs only, also through the front door.
    EXPECT_EQ(api::created_task(config, "p", 12, clip()), "T1");
    EXPECT_EQ(api::created_task(config, "q", 12, clip()), "");
    api::VideoConfig hosted = config;
    hosted.mode = "autodl_api";
    EXPECT_EQ(media::created_task(media::VideoCall{hosted, "p", 12, clip()}), "T1");
    // The duration is part of the fingerprint: 13 seconds instead of 12 no longer matches the
    // stored task.
    EXPECT_EQ(media::created_task(media::VideoCall{hosted, "p", 13, clip()}), "");
    EXPECT_EQ(result, (Json{{"task_id", "T1"}, {"path", clip().string()}, {"provider", "autodl_api"}}));
    EXPECT_EQ(read_file(clip()), fake.video);
    const Json state = Json::parse(read_file(api::state_file(clip())));
    EXPECT_EQ(state["task_id"], "T1");
    // One poll saw RUNNING and one SUCCESS. Both were announced, which gives the two events
    // checked below.
    EXPECT_EQ(state["poll_count"], 2);
    EXPECT_EQ(state["last_status"], "SUCCESS");
    EXPECT_EQ(state["downloaded_size"], 4096);
    EXPECT_FALSE(fs::exists(api::submit_marker(clip())));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["status"], "RUNNING");
    EXPECT_EQ(events[0]["provider"], "autodl_api");
    const auto submit = fake.server.requests()[0];
    // The token is sent as it is, without a scheme such as Bearer in front.
    EXPECT_EQ(submit.header("Authorization"), "tok-hosted-1");
    EXPECT_EQ(fake.bodies[0]["resolution"], "768p竖");

    // Unchanged clip: answered from disk, nothing sent.
    const std::size_t sent = fake.server.request_count();
    EXPECT_EQ(run(), result);
    EXPECT_EQ(fake.server.request_count(), sent);
    // Truncated clip: the same task is read and fetched again. A kill between
    // storing the task and removing the marker left the marker too: it goes.
    write_file(clip(), "cut");
    write_file(api::submit_marker(clip()), Json{{"fingerprint", state["fingerprint"]}}.dump());
    EXPECT_EQ(run(), result);
    EXPECT_EQ(fake.submits, 1);
    EXPECT_EQ(read_file(clip()), fake.video);
    EXPECT_FALSE(fs::exists(api::submit_marker(clip())));
}

TEST_F(Hosting, SubmitOutcomesDecideWhetherTheMarkerStays) {
    struct Case {
        const char* name;
        std::function<void(httplib::Response&)> answer;
        bool unconfirmed;
        std::string message;
    };
    auto json = [](Json body) {
        return [body](httplib::Response& res) { res.set_content(body.dump(), "application/json"); };
    };
    auto status = [](int code) { return [code](httplib::Response& res) { res.status = code; }; };
    // What decides is whether the service may have accepted the task. A 404, a 429 or an explicit
    // Fail is a refusal. A timeout status, a server error, an unreadable body or an answer without
    // an id leaves that open. In the last case the empty msg is passed over and error supplies the
    // reason.
    const Case cases[] = {
        {"404", status(404), false, "AutoDL 拒绝提交（HTTP 404）"},
        {"429", status(429), false, "AutoDL 拒绝提交（HTTP 429）"},
        {"408", status(408), true, "AutoDL 提交未确认（HTTP 408）"},
        {"503", status(503), true, "AutoDL 提交未确认（HTTP 503）"},
        {"not json", [](httplib::Response& res) { res.set_content("<html>", "text/html"); }, true,
         "AutoDL 提交未确认：平台返回的内容不是 JSON（HTTP 200）"},
        {"no code", json({{"data", {{"task_id", "x"}}}}), true, "AutoDL 返回内容无法确认是否已创建任务"},
        {"list", json(Json::array()), true, "AutoDL 返回内容无法确认是否已创建任务"},
        {"no id", json({{"code", "Success"}, {"data", Json::object()}}), true, "AutoDL 未返回任务编号"},
        {"refused", json({{"code", "Fail"}, {"msg", ""}, {"error", "余额不足"}}), false, "AutoDL 拒绝任务：余额不足"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.on_submit = c.answer;
        // Each case has its own clip, so the marker of one cannot block the next.
        const fs::path target = clip(std::string("C_") + c.name + ".mp4");
        const int before = fake.submits;
        try {
            run("p", Json(), {}, {}, target);
            ADD_FAILURE() << "expected an error";
        } catch (const api::AutoDLAPIUnconfirmed& e) {
            EXPECT_TRUE(c.unconfirmed);
            EXPECT_EQ(e.what(), c.message);
        } catch (const api::AutoDLAPIError& e) {
            EXPECT_FALSE(c.unconfirmed);
            EXPECT_EQ(e.what(), c.message);
        }
        EXPECT_EQ(fs::exists(api::submit_marker(target)), c.unconfirmed);
        // The next call with the same inputs: blocked without a request, or submitted again.
        const std::string again = error_of([&] { run("p", Json(), {}, {}, target); });
        // One more submit than before means the second call was blocked by the marker; two more
        // mean it was free to submit again.
        if (c.unconfirmed) {
            EXPECT_EQ(again.rfind("AutoDL 上次提交尚未确认（本次内容未变）", 0), 0u) << again;
            EXPECT_EQ(fake.submits, before + 1);
        } else {
            EXPECT_EQ(fake.submits, before + 2);
        }
    }
}

TEST_F(Hosting, LostAnswersAndUnreachableServices) {
    test_support::DropServer drop;
    config.base_url = drop.base_url();
    // The request had left when the connection was cut, so the service may have taken it and the
    // marker stays. The second call fails without reaching the server, which still counts one
    // request.
    EXPECT_EQ(error_of([&] { run(); }), "AutoDL 提交未确认：连接中断（TransportError）");
    EXPECT_TRUE(fs::exists(api::submit_marker(clip())));
    EXPECT_THROW(run(), api::AutoDLAPIUnconfirmed);
    EXPECT_EQ(drop.requests().size(), 1u);

    config.base_url = "http://127.0.0.1:1";
    // Nothing accepted a connection, so no task can exist and no marker is left. A second clip is
    // used because the default one is still blocked by the cut connection above.
    EXPECT_EQ(error_of([&] { run("p", Json(), {}, {}, clip("E09.mp4")); }), "AutoDL 连接未建立，请检查网络后重试");
    EXPECT_FALSE(fs::exists(api::submit_marker(clip("E09.mp4"))));
}

TEST_F(Hosting, StaleMarkersAreArchivedAndBrokenOnesBlock) {
    fs::create_directories(clip().parent_path());
    // The stored fingerprint differs from that of this run, so the marker speaks of other inputs.
    // It is moved aside under a new name and the submit goes ahead.
    write_file(api::submit_marker(clip()), R"({"fingerprint": "old", "workflow": "wf1", "submitted_at": "x"})");
    run();
    const auto archive = clip().parent_path() / "_unconfirmed_submits";
    ASSERT_TRUE(fs::is_directory(archive));
    const std::string name = fs::directory_iterator(archive)->path().filename().string();
    EXPECT_EQ(name.rfind("E01_C01.autodl_api_submit_pending.", 0), 0u) << name;
    EXPECT_TRUE(app::text::ends_with(name, ".json"));
    EXPECT_EQ(fake.submits, 1);

    // Without a readable fingerprint nobody can tell which inputs the marker belongs to, so the
    // clip stays blocked instead of risking a second task.
    for (const char* broken : {"{not json", R"({"workflow": "wf1"})"}) {
        write_file(api::submit_marker(clip("E02.mp4")), broken);
        EXPECT_THROW(run("p", Json(), {}, {}, clip("E02.mp4")), api::AutoDLAPIUnconfirmed);
    }
    EXPECT_EQ(fake.submits, 1);
}

TEST_F(Hosting, ReferenceSlotsTailFrameAndExtraInputs) {
    // Each file holds its own name, so every reference has different content and the data URLs can
    // be told apart.
    for (const char* n : {"a.png", "b.png", "c.png", "v0.wav", "v1.wav", "v2.wav", "v3.wav"}) write_file(tmp / n, n);
    auto path = [&](const char* n) { return (tmp / n).string(); };
    // Extra inputs are merged into the body with one exception seen here: the given resolution
    // loses to the configured one, while duration and seed are taken over.
    config.panel_extra = R"({"resolution": "4k", "duration": 99, "seed": 5})";
    // Each entry pairs a slot with a path. Audio slots 0 to 2 are sent and slot 3 is left out.
    config.audio_references = Json::array({Json::array({0, path("v0.wav")}), Json::array({1, path("v1.wav")}),
                                            Json::array({2, path("v2.wav")}), Json::array({3, path("v3.wav")})});
    // Slot 12 is beyond what the workflow takes and the last path does not exist. Both are left
    // out without failing the run.
    run("p", Json::array({Json::array({1, path("a.png")}), Json::array({2, path("b.png")}),
                          Json::array({12, path("c.png")}), path("missing.png")}));
    Json body = fake.bodies.back();
    EXPECT_EQ(body["ref_image_0"], body["ref_image_1"]);  // the lowest slot fills slot 0 too
    EXPECT_EQ(body["ref_image_1"], "data:image/png;base64," + app::digest::base64("a.png"));
    EXPECT_FALSE(body.contains("ref_image_12"));
    EXPECT_TRUE(body.contains("ref_audio_2"));
    EXPECT_FALSE(body.contains("ref_audio_3"));
    EXPECT_EQ(body["resolution"], "768p竖");
    EXPECT_EQ(body["duration"], 99);
    EXPECT_EQ(body["seed"], 5);
    EXPECT_EQ(body["prompt"], "p");

    // With a previous clip the tail frame takes the free slot 0 and the prompt is anchored.
    const fs::path previous = tmp / "prev.mp4";
    // The tail frame is cut from the previous clip with ffmpeg, so a real one-second video is
    // needed here.
    ASSERT_EQ(app::process::run({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "color=c=red:s=64x114:r=25:d=1",
                                 "-pix_fmt", "yuv420p", previous.string()})
                  .exit_code,
              0);
    // The pictures take slots 1 and 2. Slot 0, which was filled with a copy in the run above, is
    // now free for the tail frame.
    run("p2", Json::array({Json::array({1, path("a.png")}), Json::array({2, path("b.png")})}), previous.string(), {},
        clip("E01_C02.mp4"));
    body = fake.bodies.back();
    EXPECT_TRUE(app::text::starts_with(body["ref_image_0"].get<std::string>(), "data:image/png;base64,"));
    // Different content proves that slot 0 holds the tail frame and not the copy of slot 1.
    EXPECT_NE(body["ref_image_0"], body["ref_image_1"]);
    EXPECT_TRUE(app::text::starts_with(body["prompt"].get<std::string>(), "For the target video, at 0.00 seconds, <Picture 1>"));
    EXPECT_TRUE(app::text::ends_with(body["prompt"].get<std::string>(), "p2"));
    // The extracted frame is kept next to the clip, named after the clip it was made for.
    EXPECT_TRUE(fs::exists(clip().parent_path() / "E01_C02.last_frame.png"));
}

TEST_F(Hosting, FingerprintFollowsReferenceTimesOrContentAndThePreviousClipsContent) {
    write_file(tmp / "a.png", "a");
    const fs::path previous = tmp / "prev.mp4";
    write_file(previous, "previous clip bytes");
    const Json refs = Json::array({(tmp / "a.png").string()});
    // Only the fingerprint matters here: a previous clip ffmpeg cannot read
    // fails before any marker, so use the first call's own state instead.
    const std::string base = api::_fingerprint("r", "w", "p", 12, "768p竖", Json::object(),
                                               {{0, (tmp / "a.png").string()}}, {}, previous.string());
    // Only the time of the previous clip moves, not its bytes, and the fingerprint must stay
    // equal.
    fs::last_write_time(previous, fs::last_write_time(previous) + std::chrono::seconds(5));
    EXPECT_EQ(api::_fingerprint("r", "w", "p", 12, "768p竖", Json::object(), {{0, (tmp / "a.png").string()}}, {},
                                previous.string()),
              base);
    // Called directly like this, a reference counts by its modification time, so five seconds are
    // enough to change the fingerprint.
    fs::last_write_time(tmp / "a.png", fs::last_write_time(tmp / "a.png") + std::chrono::seconds(5));
    EXPECT_NE(api::_fingerprint("r", "w", "p", 12, "768p竖", Json::object(), {{0, (tmp / "a.png").string()}}, {},
                                previous.string()),
              base);

    // End to end: a picture of the clip's project counts by its content, so
    // only a new content pays for a new task; one elsewhere by its time.
    run("p", refs);
    fs::last_write_time(tmp / "a.png", fs::last_write_time(tmp / "a.png") + std::chrono::seconds(5));
    run("p", refs);
    EXPECT_EQ(fake.submits, 1);
    // The new content is as long as the old one, so comparing sizes would not notice it.
    write_file(tmp / "a.png", "b");
    run("p", refs);
    EXPECT_EQ(fake.submits, 2);
    TempDir elsewhere;
    write_file(elsewhere / "o.png", "o");
    const Json outside = Json::array({(elsewhere / "o.png").string()});
    run("p", outside);
    fs::last_write_time(elsewhere / "o.png", fs::last_write_time(elsewhere / "o.png") + std::chrono::seconds(5));
    run("p", outside);
    // The outside picture is a new input and makes the third submit; its changed time makes the
    // fourth, although the content is the same.
    EXPECT_EQ(fake.submits, 4);
}

TEST_F(Hosting, StatusWordsBudgetAndStops) {
    // An empty status word is announced as SUBMITTED and polling goes on. The words are compared
    // exactly: lower-case success is unknown and ends the run.
    fake.statuses = {Json{{"data", {{"status", ""}}}}, Json{{"data", {{"status", "success"}}}}};
    EXPECT_EQ(error_of([&] { run(); }), "AutoDL 任务状态未知：success");
    EXPECT_EQ(events.front()["status"], "SUBMITTED");

    fake.polls = 0;
    fake.statuses = {Json{{"data", {{"status", "FAILED"}, {"error", "OOM"}}}}};
    // The new prompt does not match the task stored for p, so this call submits T2. The second
    // call finds T2 in the state file and reads the same failure, leaving two submits in all.
    EXPECT_EQ(error_of([&] { run("f"); }), "AutoDL 任务失败：OOM");
    EXPECT_EQ(error_of([&] { run("f"); }), "AutoDL 任务失败：OOM");  // the stored task, not a new one
    EXPECT_EQ(fake.submits, 2);

    // Submitted two hours ago and still running: one poll, then pending.
    fake.polls = 0;
    fake.statuses = {Json{{"data", {{"status", "RUNNING"}}}}};
    // A state file written by hand, as a run that ended earlier would have left it. The waiting
    // time is counted from submitted_at, not from the start of this call.
    const Json state = {{"fingerprint", stored_fingerprint("f")},
                        {"task_id", "OLD"},
                        {"submitted_at", "2000-01-01T00:00:00Z"},
                        {"last_status", "RUNNING"},
                        {"poll_count", 3}};
    write_file(api::state_file(clip("E05.mp4")), state.dump());
    fake.polls = 0;
    try {
        run("f", Json(), {}, {}, clip("E05.mp4"));
        FAIL();
    } catch (const api::AutoDLAPIPending& e) {
        // The budget is already used up, yet the task is asked once before giving up, so that a
        // task that has finished meanwhile would still be noticed.
        EXPECT_EQ(fake.polls, 1);
        EXPECT_EQ(e.status, "RUNNING");
        EXPECT_EQ(e.task_id, "OLD");
        EXPECT_GT(e.elapsed_seconds, 7200);
        EXPECT_NE(std::string(e.what()).find("AutoDL 任务仍为 RUNNING，已等待 "), std::string::npos);
    }

    // A stop while polling keeps the task for the next call.
    std::atomic<int> asked{0};
    const int submits = fake.submits;
    // The first two checks let the run submit and store its task; the third ends it. The next call
    // with the same prompt then adds no submit of its own.
    EXPECT_EQ(error_of([&] { run("s", Json(), {}, [&] { return ++asked > 2; }); }),
              "视频任务已停止；任务编号已保存，下次继续查询");
    fake.statuses = {fake.success()};
    fake.fix_urls();
    fake.polls = 0;
    run("s");
    EXPECT_EQ(fake.submits, submits + 1);
}

TEST_F(Hosting, AStopDuringTheDownloadEndsItAndTheNextCallDownloadsWithoutSubmitting) {
    fake.statuses = {fake.success()};
    fake.fix_urls();
    // Long enough for the stop to arrive while the transfer is still open. Only the first read is
    // delayed, so the second run is quick.
    fake.first_video_ms = 3000;
    std::atomic<bool> stop{false};
    // Waits until the fake has received the video request, so the stop falls into the download and
    // not into the polling before it. The flag is atomic because two threads use it.
    std::thread stopper([&] {
        while (fake.video_reads == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop = true;
    });
    EXPECT_EQ(error_of([&] { run("d", Json(), {}, [&] { return stop.load(); }); }),
              "视频任务已停止；任务编号已保存，下次继续查询");
    stopper.join();
    EXPECT_FALSE(fs::exists(clip()));
    // The data is written to a side file first. Neither that nor a partial clip may remain, or a
    // later call could take it for a result.
    EXPECT_FALSE(fs::exists(clip().string() + ".download"));
    EXPECT_EQ(Json::parse(read_file(api::state_file(clip())))["task_id"], "T1");

    run("d");
    EXPECT_EQ(read_file(clip()), fake.video);
    EXPECT_EQ(fake.submits, 1);
}

TEST_F(Hosting, ReadsAreRetriedOnlyForPassingFailures) {
    // Two passing failures and one success fit into the three tries of a single read, so the run
    // does not notice them.
    fake.statuses = {Json{{"http", 503}}, Json{{"http", 503}}, fake.success()};
    fake.fix_urls();
    run();
    EXPECT_EQ(fake.polls, 3);

    fake.polls = 0;
    // A 404 will not pass by waiting, so it is reported after a single try. The task id stays in
    // the message and in the state file.
    fake.statuses = {Json{{"http", 404}}};
    EXPECT_EQ(error_of([&] { run("q"); }), "AutoDL 查询失败（HTTP 404），任务 T2 已保留");
    EXPECT_EQ(fake.polls, 1);

    fake.polls = 0;
    // The service stays out of reach for all three tries. That says nothing about the task, so the
    // result is pending and not failed. The number is still T2, since the same prompt reuses the
    // stored task.
    fake.statuses = {Json{{"http", 502}}};
    try {
        run("q");
        FAIL();
    } catch (const api::AutoDLAPIPending& e) {
        EXPECT_STREQ(e.what(), "AutoDL 查询暂不可用，任务 T2 已保留");
        EXPECT_EQ(e.task_id, "T2");
        EXPECT_EQ(fake.polls, 3);
    }
    int calls = 0;
    // The stop is checked before the first try, so the read function is never called.
    EXPECT_THROW(api::_retry_read([&]() -> Json { ++calls; return Json(); }, "查询", "T", [] { return true; }),
                 api::AutoDLAPICancelled);
    EXPECT_EQ(calls, 0);
    // A stop that aborts the last try's transfer is a stop, not a service out of reach.
    calls = 0;
    bool stop = false;
    // The first two tries fail in a way that may pass. The third sets the stop and aborts, and
    // must end as a cancel although the tries are used up as well.
    EXPECT_THROW(api::_retry_read(
                     [&]() -> Json {
                         if (++calls < 3) throw app::http::TransportError("网络请求失败：连接被拒绝");
                         stop = true;
                         throw app::http::AbortedError("传输已中止");
                     },
                     "查询", "T", [&] { return stop; }),
                 api::AutoDLAPICancelled);
    EXPECT_EQ(calls, 3);
}

TEST_F(Hosting, OneRunPerClipAtATime) {
    fs::create_directories(clip().parent_path());
    // The returned handle holds the lock until the end of the test, so both calls below find the
    // clip taken.
    const auto held = api::_lock_clip(clip());
    EXPECT_EQ(error_of([&] { run(); }), "该片段正在另一个生成任务中，请等待当前任务结束");
    EXPECT_EQ(fake.server.request_count(), 0u);
    // A late download writes the same clip file, so it takes the same lock as a run.
    EXPECT_EQ(error_of([&] { api::download_finished(config, "T1", clip()); }),
              "该片段正在另一个生成任务中，请等待当前任务结束");
}

TEST_F(Hosting, FrontDoorTranslatesTheHostedErrors) {
    config.mode = "autodl_api";
    fake.statuses = {Json{{"data", {{"status", "RUNNING"}}}}};
    config.generation_timeout_seconds = 1;  // counts as 60 s; the stored time below is older
    write_file(api::state_file(clip()), Json{{"fingerprint", stored_fingerprint("p")},
                                             {"task_id", "T1"},
                                             {"submitted_at", "2000-01-01T00:00:00+00:00"}}
                                            .dump());
    try {
        // The hosted pending error must come out as the general MediaPending with its id, status
        // and waiting time intact, so callers need not know the provider.
        media::generate_video(config, "p", 12, clip());
        FAIL();
    } catch (const media::MediaPending& e) {
        EXPECT_EQ(e.task_id, "T1");
        EXPECT_EQ(e.status, "RUNNING");
        EXPECT_EQ(fake.polls, 1);
        EXPECT_GT(e.elapsed_seconds, 60);
    }
    // The token is checked before anything is submitted, even though a stored task exists for this
    // clip.
    config.api_key = "";
    EXPECT_EQ(error_of([&] { media::generate_video(config, "p", 12, clip()); }),
              "缺少 AutoDL ComfyUI 分组 API Token（令牌管理 → 分组 ComfyUI）");
    EXPECT_EQ(fake.submits, 0);
}

// ---- service access ------------------------------------------------------------

TEST(HostedAccess, ResolutionLabels) {
    EXPECT_EQ(api::resolution_for(Json(), Json()), "768p竖");
    // Blanks and case are ignored. 480p is kept, while the higher and lower choices below, such as
    // 1080p and 720p, all become 768p.
    EXPECT_EQ(api::resolution_for("480P ", "横"), "480p横");
    EXPECT_EQ(api::resolution_for("1080p", "比例 16:9 横屏"), "768p横");
    // The word 横屏 alone does not select landscape. The label 横 does, and so does a text that
    // contains 16:9.
    EXPECT_EQ(api::resolution_for("720p", "横屏"), "768p竖");
    EXPECT_EQ(api::resolution_for("4k", "16:9"), "768p横");
    EXPECT_EQ(api::effective_resolution("480p", "16:9"), "480p");
    // An empty choice counts as 720p. When the workflow uses another size than the one chosen, the
    // text shows both.
    EXPECT_EQ(api::effective_resolution(""), "720p → 768p（工作流上限）");
    EXPECT_EQ(api::effective_resolution("1080P"), "1080p → 768p（工作流上限）");
    EXPECT_EQ(api::effective_resolution("768p"), "768p");
    EXPECT_EQ(api::effective_resolution("4K"), "4k → 768p（工作流上限）");
}

TEST(HostedAccess, BaseUrlTokenAndExtraInputs) {
    EXPECT_EQ(api::service_url(""), api::DEFAULT_BASE);
    EXPECT_EQ(api::service_url("   "), api::DEFAULT_BASE);
    // Once the trailing slashes are removed nothing is left, so this is treated like an empty
    // setting.
    EXPECT_EQ(api::service_url("///"), api::DEFAULT_BASE);
    EXPECT_EQ(api::service_url(" https://x.example/api// "), "https://x.example/api");
    // The scheme is recognized in any case, but the address is kept as it was typed.
    EXPECT_EQ(api::service_url("HTTPS://X.example"), "HTTPS://X.example");
    // Refused in turn: no scheme, a scheme other than http or https, no host, and a user name with
    // a password inside the address.
    for (const char* bad : {"x.example", "ftp://x.example", "https://", "https://user:pw@x.example"}) {
        EXPECT_THROW(api::service_url(bad), api::AutoDLAPIError) << bad;
    }
    api::VideoConfig c;
    c.api_key = "   ";
    EXPECT_EQ(error_of([&] { api::_token(c); }), "缺少 AutoDL ComfyUI 分组 API Token（令牌管理 → 分组 ComfyUI）");
    c.api_key = " k1234 ";
    EXPECT_EQ(api::_token(c), "k1234");

    // An empty field, blanks and an empty object all mean no extra inputs.
    for (const char* empty : {"", "  ", "{}"}) {
        c.panel_extra = empty;
        EXPECT_EQ(api::_extra_inputs(c), Json::object());
    }
    for (const char* not_object : {"[1]", "null"}) {
        c.panel_extra = not_object;
        EXPECT_EQ(error_of([&] { api::_extra_inputs(c); }), "附加输入参数须为 JSON 对象");
    }
    c.panel_extra = "{oops";
    // Text that cannot be parsed gets the same opening plus the parser's own words, so only the
    // start is compared.
    EXPECT_EQ(error_of([&] { api::_extra_inputs(c); }).rfind("附加输入参数须为 JSON 对象：", 0), 0u);

    // A token never travels over plain http to another machine.
    c.base_url = "http://autodl.example";
    EXPECT_THROW(api::query_status(c, "T"), api::AutoDLAPIError);
}

TEST(HostedAccess, ReferencesBecomeDataUrls) {
    TempDir tmp;
    EXPECT_EQ(api::_content_type("a.PNG"), "image/png");
    EXPECT_EQ(api::_content_type("v.WAV"), "audio/wav");
    EXPECT_EQ(api::_content_type("x.zzq"), "application/octet-stream");
    api::VideoConfig c;
    // A web address is passed on as it is apart from the outer blanks, so it needs no session and
    // no token.
    EXPECT_EQ(api::upload_file("  HTTPS://cdn.example/A.png ", "ref_image_0", c, nullptr, ""), "HTTPS://cdn.example/A.png");
    // The folder exists but is not a file, and is reported like a reference that is absent.
    EXPECT_EQ(error_of([&] { api::upload_file(tmp.path().string(), "k", c, nullptr, ""); }),
              "参考文件不存在：" + tmp.path().string());
    write_file(tmp / "p.png", "png!");
    EXPECT_EQ(api::upload_file((tmp / "p.png").string(), "k", c, nullptr, ""), "data:image/png;base64,cG5nIQ==");
    EXPECT_EQ(error_of([&] { api::_last_frame(tmp / "none.mp4", tmp / "f.png"); }),
              "上一片段不存在：" + (tmp / "none.mp4").string());
}

TEST(HostedAccess, WorkflowRules) {
    FakeServer server;
    // The handler captures this by reference, so assigning a new text changes the next answer. No
    // request is under way when that happens.
    std::string answer = R"({"code": "Success", "data": {"input_rules": {"prompt": {}}}})";
    server.server().Get(R"(/api/v1/comfyui/workflows/(.+))", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(answer, "application/json");
    });
    server.start();
    app::http::Session session;
    EXPECT_EQ(api::workflow_rules("wf", server.base_url(), &session)["input_rules"], (Json{{"prompt", Json::object()}}));
    // A session handed in belongs to the caller and must stay open; the later calls pass none.
    EXPECT_FALSE(session.closed());
    answer = R"({"code": "Success", "data": null})";
    // A null data field means that the workflow has no rules, which is not an error.
    EXPECT_EQ(api::workflow_rules("wf", server.base_url()), Json::object());
    answer = R"({"code": "NoAuthority", "msg": "没有权限"})";
    EXPECT_EQ(error_of([&] { api::workflow_rules("wf", server.base_url()); }), "读取工作流参数失败：没有权限");
    answer = "[1, 2]";
    // An answer that is no object has no message to show, so the answer itself is quoted.
    EXPECT_EQ(error_of([&] { api::workflow_rules("wf", server.base_url()); }), "读取工作流参数失败：[1, 2]");
}

// ---- status and late download --------------------------------------------------

TEST(HostedStatus, VideoUrlChoice) {
    const Json mixed = Json::parse(R"(["text", {"type": "image", "url": "a.png"}, {"file_url": "clips/b.MP4?sig=1"}])");
    // Plain strings are skipped, and the image gives way to a later entry that looks like a video.
    // The extension is found in any case and in front of a query part.
    EXPECT_EQ(api::_video_url(mixed), "clips/b.MP4?sig=1");
    // Without any video, the url field of another entry is the last resort. A file_url gets no
    // such chance: without a video extension the result is empty.
    EXPECT_EQ(api::_video_url(Json::parse(R"([{"type": "image", "url": "a.png"}])")), "a.png");
    EXPECT_EQ(api::_video_url(Json::parse(R"([{"file_url": "b.mp4"}])")), "b.mp4");
    EXPECT_EQ(api::_video_url(Json::parse(R"([{"file_url": "b.png"}])")), "");
    EXPECT_EQ(api::_video_url(Json::parse(R"([{"type": "Video", "url": "x"}])")), "x");
    EXPECT_EQ(api::_video_url(Json()), "");
}

TEST_F(Hosting, QueryStatusAndLateDownload) {
    api::VideoConfig desk;  // what the desktop passes: key and address only
    desk.base_url = fake.server.base_url();
    desk.api_key = "tok";
    EXPECT_EQ(error_of([&] { api::query_status(desk, "   "); }), "缺少 AutoDL 任务编号，无法查询远端状态");
    // An error text in the answer wins over the status next to it.
    fake.statuses = {Json{{"error", "busy"}, {"data", {{"status", "RUNNING"}}}}};
    EXPECT_EQ(error_of([&] { api::query_status(desk, "T"); }), "AutoDL 查询失败：busy");
    fake.polls = 0;
    fake.statuses = {Json{{"data", {{"status", "FAILED"}, {"error", "OOM"}}}}};
    EXPECT_EQ(api::query_status(desk, "T")["message"], "OOM");
    fake.statuses = {Json{{"data", nullptr}}};
    // A null data field gives empty status and message instead of failing, and raw keeps the
    // answer for the caller.
    EXPECT_EQ(api::query_status(desk, "T"), (Json{{"status", ""}, {"message", ""}, {"raw", {{"data", nullptr}}}}));

    fake.statuses = {Json{{"data", {{"status", "RUNNING"}}}}};
    EXPECT_EQ(api::download_finished(desk, "T", clip()), (Json{{"status", "RUNNING"}, {"path", ""}}));
    EXPECT_FALSE(fs::exists(clip()));
    // A result list passed in replaces the query: an empty one reads as finished without a video,
    // although the fake still says RUNNING.
    EXPECT_EQ(error_of([&] { api::download_finished(desk, "T", clip(), Json::array()); }), "工作流已完成但没有视频结果");

    fake.statuses = {fake.success()};
    fake.fix_urls();
    const fs::path deep = tmp / "new" / "dir" / "c.mp4";
    // The blanks around the id are removed and the absent folders are created for the download.
    EXPECT_EQ(api::download_finished(desk, " T ", deep), (Json{{"status", "SUCCESS"}, {"path", deep.string()}, {"size", 4096}}));
    // A finished clip is answered without reading the configuration.
    write_file(deep, std::string(1025, 'x'));
    // The empty configuration would fail if it were used. The size of 1025 comes from the file on
    // disk.
    EXPECT_EQ(api::download_finished(api::VideoConfig{}, "T", deep)["size"], 1025);
    // The task id is still required, even though the finished clip is already there.
    EXPECT_EQ(error_of([&] { api::download_finished(desk, Json(), deep); }), "缺少 AutoDL 任务编号，无法下载");

    // The smallest accepted video is 1024 bytes; a smaller one leaves no side file.
    app::http::Session session;
    // One byte below the limit, so this and the 1024 bytes further down mark both sides of it.
    fake.video = std::string(1023, 'v');
    EXPECT_EQ(error_of([&] { api::_download(session, fake.server.base_url() + "/video.mp4", tmp / "s.mp4"); }),
              "AutoDL 返回的视频文件过小或为空");
    EXPECT_FALSE(fs::exists(tmp / "s.mp4.download"));
    fake.video = std::string(1024, 'v');
    api::_download(session, fake.server.base_url() + "/video.mp4", tmp / "s.mp4");
    EXPECT_EQ(fs::file_size(tmp / "s.mp4"), 1024u);
    EXPECT_THROW(api::_download(session, "file:///etc/passwd", tmp / "s.mp4"), api::AutoDLAPIError);
}

// ---- never paying twice, with the process killed anywhere ---------------------

namespace {

// Runs one generate() in a child process; killed after `kill_after_ms` when
// that is not negative. Returns the child's exit code, or -1 when killed.
int generate_in_child(const api::VideoConfig& config, const std::string& prompt, const fs::path& target,
                      int kill_after_ms) {
    // A separate process is needed because SIGKILL runs no destructors and no handlers. Only what
    // is already on disk survives, and that is what the next child finds.
    const pid_t pid = test_support::start_child([&] {
        try {
            api::GenerateOptions o;
            o.poll_interval = 0.005;
            o.max_polls = 400;
            api::generate(config, prompt, 12, target, Json(), {}, {}, o);
            return 0;
        } catch (const api::AutoDLAPIUnconfirmed&) {
            // Exit code 1 stands for a blocked submit, which the test accepts as an ending. Code 2
            // covers every other error and makes it fail.
            return 1;
        } catch (...) {
            return 2;
        }
    });
    if (kill_after_ms >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms));
        ::kill(pid, SIGKILL);
    }
    // Death by a signal is reported as 128 plus its number. A child that ended before the kill
    // arrived returns its own code instead.
    const int code = test_support::wait_child(pid);
    return code == 128 + SIGKILL ? -1 : code;
}

}  // namespace

TEST(HostedNeverPaysTwice, KilledAtRandomPointsOfASubmission) {
    media::set_pause_scale(0.001);
    FakeServer server;
    std::mutex mutex;
    std::map<std::string, int> paid;  // prompt -> accepted creates
    std::map<std::string, int> polls;
    // One generator per thread: the handler's draws (under the lock) and the kill
    // moments drawn here never share state.
    std::mt19937 server_random(20261217);
    // Fixed seeds repeat the same draws in each run, though the point at which a kill hits still
    // depends on timing.
    std::mt19937 kill_random(20261218);
    server.server().Post(R"(/api/v1/comfyui/comfyui_workflow/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
        const std::string prompt = Json::parse(req.body)["prompt"];
        int delay;
        {
            std::lock_guard g(mutex);
            // Counted when the request arrives, before the delay, so a create whose answer is lost
            // to a kill counts as paid too.
            ++paid[prompt];
            // Up to 39 ms against kills after at most 119 ms, so some kills fall between the
            // accepted create and its answer.
            delay = static_cast<int>(server_random() % 40);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));  // the answer may be lost to a kill
        res.set_content(Json{{"code", "Success"}, {"data", {{"task_id", prompt}}}}.dump(), "application/json");
    });
    server.server().Get(R"(/api/v1/comfyui/comfyui_workflow/result/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
        const std::string id = req.matches[1];
        std::lock_guard g(mutex);
        // The count goes on across all children of a round, so a task finishes at its fifth poll
        // even when killed runs made the earlier ones.
        const bool finished = ++polls[id] > 4;
        Json data = {{"status", finished ? "SUCCESS" : "RUNNING"}};
        if (finished) data["results"] = {{{"type", "video"}, {"url", "http://127.0.0.1:" + std::to_string(server.port()) + "/v.mp4"}}};
        res.set_content(Json{{"data", data}}.dump(), "application/json");
    });
    server.server().Get("/v.mp4", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(200000, 'v'), "video/mp4");
    });
    server.start();

    TempDir tmp;
    api::VideoConfig config;
    config.base_url = server.base_url();
    config.api_key = "tok";
    std::map<int, int> endings;
    for (int round = 0; round < 16; ++round) {
        // A prompt and a clip of its own for each round. The prompt is also the task id, which
        // keeps the counts of the rounds apart.
        const std::string prompt = "round-" + std::to_string(round);
        const fs::path target = tmp / "clips" / ("E01_C" + std::to_string(round) + ".mp4");
        // Up to three kills at random moments, then runs until the clip settles.
        for (int kill = 0; kill < 3; ++kill) generate_in_child(config, prompt, target, static_cast<int>(kill_random() % 120));
        // No kill this time: the run ends by itself, with a clip or blocked by a marker that an
        // earlier child left.
        int code = generate_in_child(config, prompt, target, -1);
        if (code == 0) code = generate_in_child(config, prompt, target, -1);  // finished: answered from disk
        ++endings[code];
        std::lock_guard g(mutex);
        // At most one create over up to five children that shared the clip's files. Zero is
        // allowed, since a kill can come after the marker is written and before the request is
        // sent.
        EXPECT_LE(paid[prompt], 1) << prompt;
        // A clip ends downloaded, or blocked because a create may have been paid.
        EXPECT_TRUE(code == 0 || code == 1) << prompt << " ended with " << code;
        // The full size shows that a kill during the transfer did not leave a shortened file in
        // place of the clip.
        if (code == 0) {
            EXPECT_EQ(fs::file_size(target), 200000u);
            // A finished clip leaves no marker that would hold it back later.
            EXPECT_FALSE(fs::exists(api::submit_marker(target))) << prompt;
        } else if (code == 1) {
            EXPECT_TRUE(fs::exists(api::submit_marker(target)));
        }
    }
    // Printed for information only. How many clips end in each way depends on timing, so the
    // numbers are not checked.
    for (const auto& [code, n] : endings) std::printf("ending %d: %d clips\n", code, n);
    media::set_pause_scale(1.0);
}
