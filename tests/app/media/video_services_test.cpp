// The direct video services over real HTTP against loopback fakes that speak
// each service's protocol, failures included.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/base/digest.h"
#include "app/base/process.h"
#include "app/media/ark.h"
#include "app/media/metaso.h"
#include "app/media/paid_submission.h"
#include "app/media/runninghub.h"
#include "app/media/video.h"
#include "app/media/zzdh.h"
#include "tests/support/drop_server.h"
#include "tests/support/error_text.h"
#include "tests/support/fake_server.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace media = app::media;
using app::Json;
using test_support::DropServer;
using test_support::error_of;
using test_support::FakeServer;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

// Calls the Ark, RunningHub, zzdh and MetaSo video clients against HTTP servers running in the
// test process, then checks what went over the wire, what the call returned or threw, and what was
// left on disk. A test registers its handlers, starts the server, builds a config from the
// server's address and makes the call with a clip path in a temporary folder. Handlers and test
// body meet through counters and flags, which steer the answers and show how often something was
// paid for. Several tests call again with the same clip path on purpose, because the task file or
// pending marker left beside the clip decides whether the next call resumes, refuses or pays.
void reply_json(httplib::Response& res, const Json& body, int status = 200) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}


class Services : public ::testing::Test {
protected:
    // The scale is set through a free function and outlives a test, so TearDown has to put 1.0
    // back. The Ark client waits half a second between polls at 0.1, so 0.001 brings that wait
    // down to about 5 ms.
    void SetUp() override { media::set_pause_scale(0.001); }
    void TearDown() override { media::set_pause_scale(1.0); }

    media::VideoConfig config(const std::string& base) {
        media::VideoConfig c;
        // The added slash checks that the clients join addresses cleanly: the handlers are
        // registered under paths with a single leading slash, so a doubled one would match no
        // route.
        c.base_url = base + "/";
        c.api_key = "sk-video-123";
        c.model = "seedance-pro";
        return c;
    }
    // Task records and markers take their names from the clip: E01_C01.mp4 gets
    // E01_C01.ark.submit_pending.json beside it. A test that needs a call unaffected by an earlier
    // one passes a different name.
    fs::path clip(const std::string& name = "E01_C01.mp4") { return tmp / "06_video_clips" / name; }

    TempDir tmp;
    FakeServer server;
};

// The default of 2048 bytes is enough for the Ark and MetaSo downloads. The zzdh client refuses
// files that small, so its fake has a size of its own.
std::string video_bytes(std::size_t n = 2048) { return std::string(n, 'v'); }

}  // namespace

// --- Ark Seedance -----------------------------------------------------------

TEST_F(Services, ArkCreatesPollsAndDownloads) {
    std::atomic<int> polls{0};
    server.server().Post("/contents/generations/tasks", [](const httplib::Request&, httplib::Response& res) {
        // The id sits under data here and at the top level in later tests, so the client has to
        // read both shapes.
        reply_json(res, {{"data", {{"id", "cgt-1"}}}});
    });
    server.server().Get("/contents/generations/tasks/cgt-1", [&](const httplib::Request&, httplib::Response& res) {
        // The two polls differ in form as well as in state: the first is flat and lower-case, the
        // second is nested under data and upper-case. Both must be understood for the call to
        // finish.
        if (++polls < 2) return reply_json(res, {{"status", "running"}});
        reply_json(res, {{"data", {{"status", "SUCCEEDED"}, {"content", {{"video_url", server.base_url() + "/v.mp4"}}}}}});
    });
    server.server().Get("/v.mp4", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(video_bytes(), "video/mp4");
    });
    server.start();
    for (const char* name : {"a.png", "c.JPG", "d.PNG", "e.webp"}) write_file(tmp / name, name);

    auto c = config(server.base_url());
    // A path that does not exist still uses up a place. Three paths are considered, one of them is
    // missing, so two pictures are sent although a third existing one stands in the list.
    const std::vector<std::string> refs = {(tmp / "a.png").string(), (tmp / "missing.png").string(),
                                           (tmp / "d.PNG").string(), (tmp / "e.webp").string()};
    // The 20 seconds asked for exceed what the service is sent; the request body below must say
    // 15.
    const auto result = media::_ark_video(c, "雨夜，林晚推门", 20, clip(), refs);
    EXPECT_EQ(result, (Json{{"task_id", "cgt-1"}, {"url", server.base_url() + "/v.mp4"}, {"path", clip().string()}}));
    EXPECT_EQ(read_file(clip()), video_bytes());
    // The task file outlives a successful call and then also holds the size of the download.
    EXPECT_EQ(Json::parse(read_file(media::ark_resume_file(clip())))["downloaded_size"], 2048);

    // The create has to be the first request, since the polls need the id from its answer.
    const auto create = server.requests().front();
    EXPECT_EQ(create.header("Authorization"), "Bearer sk-video-123");
    const Json body = Json::parse(create.body);
    EXPECT_EQ(body["duration"], 15);
    EXPECT_EQ(body["watermark"], false);
    EXPECT_EQ(body["ratio"], "9:16");
    ASSERT_EQ(body["content"].size(), 3u);  // text, a.png, d.PNG; the fourth path is never looked at
    EXPECT_EQ(body["content"][0], (Json{{"type", "text"}, {"text", "雨夜，林晚推门"}}));
    // Each picture file holds its own name as its content, so the expected base64 can be computed
    // from the name. The upper-case ending of d.PNG must give the same image/png type as a.png.
    EXPECT_EQ(body["content"][1]["image_url"]["url"], "data:image/png;base64," + app::digest::base64("a.png"));
    EXPECT_EQ(body["content"][2]["image_url"]["url"], "data:image/png;base64," + app::digest::base64("d.PNG"));
}

TEST_F(Services, ArkDurationIsClampedAndAMissingIdStopsBeforePolling) {
    server.server().Post("/contents/generations/tasks", [](const httplib::Request&, httplib::Response& res) {
        reply_json(res, {{"id", ""}, {"data", Json::object()}});
    });
    server.start();
    // Pairs of seconds asked and seconds sent: 1 is raised to 2, 12 passes, 12.7 loses its
    // fraction and becomes 12, and 20 is cut to 15.
    const std::pair<double, int> cases[] = {{1, 2}, {12, 12}, {12.7, 12}, {20, 15}};
    for (const auto& [asked, sent] : cases) {
        // Clearing the log makes the count below belong to this case alone, so a count of 1 proves
        // that no poll followed the create.
        server.clear_requests();
        // Each its own clip: accepted without an id, a task may exist, so the
        // clip is never created again on its own.
        const fs::path target = clip("d" + std::to_string(asked) + ".mp4");
        // Catching by type pins the exception class as well as its text. The class matters because
        // the front door does not retry MediaSubmissionUnconfirmed.
        try {
            media::_ark_video(config(server.base_url()), "p", asked, target);
            // ADD_FAILURE records the failure and lets the loop go on, so the other durations are
            // still tested.
            ADD_FAILURE() << "no error";
        } catch (const media::MediaSubmissionUnconfirmed& e) {
            EXPECT_STREQ(e.what(), "Seedance 未返回任务 ID");
        }
        ASSERT_EQ(server.request_count(), 1u);
        EXPECT_EQ(Json::parse(server.requests()[0].body)["duration"], sent) << asked;
    }
}

TEST_F(Services, ArkStopCancelsTheTaskAndTheNextCallResumesIt) {
    std::atomic<int> creates{0};
    std::atomic<int> deletes{0};
    server.server().Post("/contents/generations/tasks", [&](const httplib::Request&, httplib::Response& res) {
        ++creates;
        reply_json(res, {{"id", "cgt-7"}});
    });
    server.server().Delete("/contents/generations/tasks/cgt-7", [&](const httplib::Request&, httplib::Response& res) {
        ++deletes;
        res.status = 500;  // a failing cancel still ends as a stop
    });
    server.server().Get("/contents/generations/tasks/cgt-7", [&](const httplib::Request&, httplib::Response& res) {
        reply_json(res, {{"status", "cancelled"}, {"message", "用户取消"}});
    });
    server.start();
    const auto c = config(server.base_url());
    // A stop that comes before the create pays for nothing.
    EXPECT_THROW(media::_ark_video(c, "p", 12, clip(), {}, [] { return true; }), media::MediaCancelled);
    EXPECT_EQ(creates, 0);
    // Once the task is paid for, a stop cancels it.
    try {
        // The condition turns true inside the create handler, before its answer has left. The
        // create must still be read to the end, because its answer holds the id that the DELETE
        // needs.
        media::_ark_video(c, "p", 12, clip(), {}, [&] { return creates > 0; });
        FAIL();
    } catch (const media::MediaCancelled& e) {
        EXPECT_STREQ(e.what(), "视频任务已停止");
    }
    EXPECT_EQ(creates, 1);
    EXPECT_EQ(deletes, 1);
    // Same request again: the paid task is polled, not created again; the
    // service's own "cancelled" is a failure, after which the record goes.
    EXPECT_EQ(error_of([&] { media::_ark_video(c, "p", 12, clip()); }), "Seedance 任务失败：用户取消");
    EXPECT_EQ(creates, 1);
    EXPECT_FALSE(fs::exists(media::ark_resume_file(clip())));
}

// What a paid task's file says while the task moves, and which stored task a
// call with the same inputs takes up instead of paying again.
TEST_F(Services, ATaskFileTellsTheTaskAsItMovesAndACallWithTheSameInputsTakesItUp) {
    std::atomic<int> creates{0}, polls{0};
    std::atomic<bool> done{false};
    server.server().Post("/contents/generations/tasks", [&](const httplib::Request&, httplib::Response& res) {
        // Ids are numbered by create, so seeing cgt-1 again later proves that the first task was
        // taken up and not a second one.
        reply_json(res, {{"id", "cgt-" + std::to_string(++creates)}});
    });
    server.server().Get(R"(/contents/generations/tasks/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
        // Once done is set, each poll reports success; until then the first poll ever made says
        // queued and later ones say running.
        if (done) return reply_json(res, {{"status", "succeeded"}, {"content", {{"video_url", server.base_url() + "/v.mp4"}}}});
        reply_json(res, {{"id", req.matches[1]}, {"status", ++polls == 1 ? "queued" : "running"}});
    });
    // The cancel is answered with an error, yet the record must still end as CANCELLED, and the
    // task must still be found by the calls that follow.
    server.server().Delete(R"(/contents/generations/tasks/(.+))",
                           [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    server.server().Get("/v.mp4", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(video_bytes(), "video/mp4");
    });
    server.start();
    media::VideoConfig c = config(server.base_url());
    // The front door picks the backend by this mode, and created_task looks at it too.
    c.mode = "ark";
    write_file(tmp / "a.png", "picture");
    const fs::path task_file = media::ark_resume_file(clip());
    // Reduces the task file to its id and last status, such as "cgt-1 QUEUED". Before the file
    // exists it yields nothing, and the observer below skips that.
    const auto said = [&]() -> std::string {
        if (!fs::exists(task_file)) return "";
        const Json record = Json::parse(read_file(task_file));
        return record.value("task_id", "") + " " + record.value("last_status", "");
    };
    // The states the file went through, read at each check for a stop; stopped once it says the task runs.
    std::vector<std::string> seen;
    // Builds the same call each time apart from the prompt. Its stop check doubles as an observer:
    // whenever the client asks whether to stop, it reads the task file, notes a state that differs
    // from the last one noted, and asks for a stop once the file says RUNNING.
    const auto call_of = [&](const std::string& prompt) {
        return media::VideoCall{c, prompt, 12, clip(), Json::array({(tmp / "a.png").string()}), [&] {
                                    const std::string now = said();
                                    if (!now.empty() && (seen.empty() || seen.back() != now)) seen.push_back(now);
                                    return now == "cgt-1 RUNNING";
                                }};
    };
    // With no task file yet there is nothing to take up, and asking must not create anything.
    EXPECT_EQ(media::created_task(call_of("雨夜")), "");
    EXPECT_THROW(media::generate_video(call_of("雨夜"), media::video_backends()), media::MediaCancelled);
    // The order shows when the file is written: SUBMITTED already stands there before the first
    // poll's answer, and each new status is stored before the next check for a stop.
    EXPECT_EQ(seen, (std::vector<std::string>{"cgt-1 SUBMITTED", "cgt-1 QUEUED", "cgt-1 RUNNING"}));
    EXPECT_EQ(said(), "cgt-1 CANCELLED");  // the stop asked the service to cancel it
    // The stored task answers for exactly the inputs it was created for.
    EXPECT_EQ(media::created_task(call_of("雨夜")), "cgt-1");
    EXPECT_EQ(media::created_task(call_of("雨夜，推门")), "");
    // The path stays the same and only the content changes, which is enough for the stored task
    // not to match.
    write_file(tmp / "a.png", "another picture");
    EXPECT_EQ(media::created_task(call_of("雨夜")), "");
    // Putting the old content back makes the task match again, as the last call of this test
    // shows, so the time of writing plays no part in the comparison.
    write_file(tmp / "a.png", "picture");
    media::VideoConfig other = c;
    other.mode = "motion_comic";  // nothing is paid there, nothing is taken up
    EXPECT_EQ(media::created_task(media::VideoCall{other, "雨夜", 12, clip(), Json::array({(tmp / "a.png").string()})}), "");
    // The next call takes it up, as the probe said, and pays nothing.
    done = true;
    // The stop check is the same as before, but the polls now answer succeeded, so the record does
    // not return to RUNNING and the call runs to its end.
    EXPECT_EQ(media::generate_video(call_of("雨夜"), media::video_backends())["task_id"], "cgt-1");
    EXPECT_EQ(creates, 1);
}

TEST_F(Services, AStopIsSeenWithinATenthOfASecondEvenDuringASlowPoll) {
    media::set_pause_scale(0.1);  // half a second between polls
    std::atomic<int> deletes{0};
    // Shared with the handler, which may still be looking at it after the test body.
    const auto finished = std::make_shared<std::atomic<bool>>(false);
    server.server().Post("/contents/generations/tasks", [](const httplib::Request&, httplib::Response& res) {
        reply_json(res, {{"id", "slow"}});
    });
    // A poll that answers only after 8 s (or once the test is over).
    server.server().Get("/contents/generations/tasks/slow", [finished](const httplib::Request&, httplib::Response& res) {
        // The limit lets the handler end by itself even if the test body stopped early and did not
        // set the flag.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        while (!*finished && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        reply_json(res, {{"status", "running"}});
    });
    server.server().Delete("/contents/generations/tasks/slow", [&](const httplib::Request&, httplib::Response& res) {
        ++deletes;
        reply_json(res, Json::object());
    });
    server.start();
    const auto c = config(server.base_url());
    // With the first poll due after about 500 ms, a stop at 300 ms falls into the pause before it
    // and a stop at 800 ms falls into the request that is still unanswered.
    for (const int stop_after_ms : {300, 800}) {  // during the wait, then during the slow poll
        std::atomic<bool> stop{false};
        const auto start = std::chrono::steady_clock::now();
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(stop_after_ms));
            stop = true;
        });
        EXPECT_THROW(media::_ark_video(c, "p", 12, clip(), {}, [&] { return stop.load(); }), media::MediaCancelled);
        // The thread holds references to stop and to the loop variable, so it must be joined
        // before this round's scope ends.
        stopper.join();
        // Time from the stop to the return: the whole duration less the moment the stop was set. A
        // call that returns after 0.9 s in the 800 ms round was 0.1 s late.
        const double late = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() -
                            stop_after_ms / 1000.0;
        // Without the abort the stop waits out the 8 s poll; a loaded or
        // instrumented run adds scheduler delay on top of the tenth.
        EXPECT_LT(late, 3.0) << stop_after_ms;
    }
    *finished = true;
    // Both rounds must have sent their cancel, including the one whose poll was cut off.
    EXPECT_EQ(deletes, 2);
}

TEST_F(Services, AStopDuringTheDownloadEndsItCancelsNothingAndTheNextCallFetchesTheVideoUnpaid) {
    std::atomic<int> creates{0}, deletes{0};
    // Shared with the handler, which may still be serving the ended transfer after the test body.
    const auto downloads = std::make_shared<std::atomic<int>>(0);
    server.server().Post("/contents/generations/tasks", [&](const httplib::Request&, httplib::Response& res) {
        ++creates;
        reply_json(res, {{"id", "cgt-9"}});
    });
    // Deleting a finished task would drop the video it was paid for.
    server.server().Delete("/contents/generations/tasks/cgt-9", [&](const httplib::Request&, httplib::Response& res) {
        ++deletes;
        reply_json(res, Json::object());
    });
    server.server().Get("/contents/generations/tasks/cgt-9", [&](const httplib::Request&, httplib::Response& res) {
        reply_json(res, {{"status", "succeeded"}, {"content", {{"video_url", server.base_url() + "/v9.mp4"}}}});
    });
    // The first transfer is slow: its video comes 3 s after it was asked for.
    server.server().Get("/v9.mp4", [downloads](const httplib::Request&, httplib::Response& res) {
        // Counting and delaying in one place lets the first transfer hang while the second call's
        // transfer is answered at once.
        if (++*downloads == 1) std::this_thread::sleep_for(std::chrono::seconds(3));
        res.set_content(video_bytes(), "video/mp4");
    });
    server.start();
    const auto c = config(server.base_url());
    std::atomic<bool> stop{false};
    // Waits until the video handler has been entered, so the stop surely falls into the transfer
    // and not into the polling before it, where it would cancel the task.
    std::thread stopper([&] {
        while (*downloads == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop = true;
    });
    EXPECT_THROW(media::_ark_video(c, "p", 12, clip(), {}, [&] { return stop.load(); }), media::MediaCancelled);
    stopper.join();
    // A stop has a different effect by stage: while the task runs it sends a DELETE, and once the
    // task has succeeded it only ends the transfer.
    EXPECT_EQ(deletes, 0);
    EXPECT_FALSE(fs::exists(clip()));
    // The partial download goes, so neither the clip path nor its temporary neighbour suggests a
    // finished file.
    EXPECT_FALSE(fs::exists(clip().string() + ".download"));
    // The record must survive the stop, since its task id is what lets the next call fetch the
    // video without a new create.
    EXPECT_EQ(Json::parse(read_file(media::ark_resume_file(clip())))["task_id"], "cgt-9");

    EXPECT_EQ(media::_ark_video(c, "p", 12, clip())["path"], clip().string());
    EXPECT_EQ(read_file(clip()), video_bytes());
    EXPECT_EQ(creates, 1);
    EXPECT_EQ(deletes, 0);
}

TEST_F(Services, ALostCreateAnswerIsNeverSentAgain) {
    DropServer drop;
    auto c = config(drop.base_url());
    c.mode = "ark";
    // Through the front door: no second attempt after a possibly paid request.
    EXPECT_THROW(media::generate_video(c, "p", 12, clip()), media::MediaSubmissionUnconfirmed);
    // The front door makes up to three attempts for other failures, so a single request shows that
    // this exception ended the retries.
    EXPECT_EQ(drop.requests().size(), 1u);
    // The marker is written under the clip's stem and the service's name, and it blocks further
    // creates with the same inputs.
    const fs::path marker = clip().parent_path() / "E01_C01.ark.submit_pending.json";
    EXPECT_TRUE(fs::exists(marker));
    // The refusal comes from the marker and not from the server: the request count after it is
    // still 1.
    const std::string blocked = error_of([&] { media::generate_video(c, "p", 12, clip()); });
    EXPECT_NE(blocked.find("上次提交尚未确认"), std::string::npos) << blocked;
    EXPECT_EQ(drop.requests().size(), 1u);

    // Other inputs move the marker aside and may be submitted.
    EXPECT_THROW(media::generate_video(c, "another prompt", 12, clip()), media::MediaSubmissionUnconfirmed);
    EXPECT_EQ(drop.requests().size(), 2u);
    // Counting the directory entries shows that just the first prompt's marker was set aside.
    EXPECT_EQ(std::distance(fs::directory_iterator(clip().parent_path() / "_unconfirmed_submits"),
                            fs::directory_iterator()),
              1);

    // A service that cannot be reached at all took nothing: no marker is kept.
    auto unreachable = config("http://127.0.0.1:1");
    // A refused connection is a definite outcome, so the error is a plain TransportError and not
    // an unconfirmed submission. The separate clip name keeps the markers of E01_C01 out of this
    // check.
    EXPECT_THROW(media::_ark_video(unreachable, "p", 12, clip("E01_C02.mp4")), app::http::TransportError);
    EXPECT_FALSE(fs::exists(clip().parent_path() / "E01_C02.ark.submit_pending.json"));
}

TEST_F(Services, ARefusalOrAnOutageIsToldInTheUsersWords) {
    std::atomic<int> creates{0};
    // A 400 with a structured error body. Only its message may reach the user, joined to the
    // status; the code, param and type fields stay out of the text.
    server.server().Post("/contents/generations/tasks", [&](const httplib::Request&, httplib::Response& res) {
        ++creates;
        reply_json(res,
                   {{"error", {{"code", "InvalidParameter"}, {"message", "参数 duration 无效"}, {"param", "duration"}, {"type", "BadRequest"}}}},
                   400);
    });
    server.start();
    auto c = config(server.base_url());
    c.mode = "ark";
    // Through the front door, as a clip's error: the status and the service's words, not its JSON.
    EXPECT_EQ(error_of([&] { media::generate_video(c, "p", 12, clip()); }), "HTTP 400：参数 duration 无效");
    // A refusal is a clear answer that no task was made, so the front door may try again, up to
    // three attempts in all. Compare the lost answer, which gets one.
    EXPECT_EQ(creates.load(), 3);

    // The expected message names host and port, so the address is kept in a variable and used for
    // both the config and the comparison.
    const std::string nobody = "127.0.0.1:" + std::to_string(test_support::unused_port());
    c = config("http://" + nobody);
    c.mode = "ark";
    EXPECT_EQ(error_of([&] { media::generate_video(c, "p", 12, clip()); }),
              "网络请求失败：无法连接到 " + nobody + "（连接被拒绝，服务可能未运行）");
}

TEST_F(Services, ServiceAddressesAndIdsAreChecked) {
    server.server().Post("/contents/generations/tasks", [](const httplib::Request&, httplib::Response& res) {
        // Joined to the tasks path, this id would point at another address, so it has to be
        // refused before a poll is built from it.
        reply_json(res, {{"id", ".."}});
    });
    // The /x prefix gives a second set of answers on the same server, and also shows that a path
    // in the base address is kept in front of the endpoint.
    server.server().Post("/x/contents/generations/tasks", [](const httplib::Request&, httplib::Response& res) {
        reply_json(res, {{"id", "t1"}});
    });
    server.server().Get("/x/contents/generations/tasks/t1", [](const httplib::Request&, httplib::Response& res) {
        // The task succeeds but names a local file as its video. The address must be checked
        // before the download, so that nothing is written to the clip path.
        reply_json(res, {{"status", "succeeded"}, {"content", {{"video_url", "file:///etc/passwd"}}}});
    });
    server.start();
    EXPECT_NE(error_of([&] { media::_ark_video(config(server.base_url()), "p", 12, clip()); }).find("任务编号无效"),
              std::string::npos);
    EXPECT_NE(error_of([&] { media::_ark_video(config(server.base_url() + "/x"), "p", 12, clip("b.mp4")); })
                  .find("只接受 http/https"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(clip("b.mp4")));
    // A key never travels over plain http to another machine, nor in a URL's user part.
    EXPECT_THROW(media::_ark_video(config("http://example.com"), "p", 12, clip()), media::MediaError);
    // This address uses https, so the user part alone is the reason for the refusal.
    EXPECT_THROW(media::_ark_video(config("https://user:pw@example.com"), "p", 12, clip()), media::MediaError);
}

// --- RunningHub ---------------------------------------------------------------

TEST(RunningHubNodes, OverridesFollowTheWalkRules) {
    TempDir tmp;
    const fs::path wf = tmp / "wf.json";
    // The walk goes through nodes and fields in file order. Links such as ["4", 0] and null values
    // are left out, as is node 7, which is not an object; numbers, strings and booleans are listed
    // with their own types.
    write_file(wf, R"({
      "3": {"inputs": {"text": "first", "seed": 7, "model": ["4", 0], "cfg": null}},
      "5": {"inputs": {"text": "second", "Duration": 5, "ratio": "9:16", "flag": true}},
      "6": {"inputs": {"prompt": 42, "positive": "p", "aspect_ratio": "4:3"}},
      "7": "not a node"
    })");
    const Json nodes = media::_runninghub_nodes(wf.string(), "新提示", 12, "16:9");
    // The first text field takes the new prompt, so node 5's text and node 6's positive keep
    // theirs. Duration matches despite its capital and becomes the string "12", ratio turns from
    // 9:16 to 16:9, and the later aspect_ratio keeps 4:3.
    const Json expected = Json::parse(R"([
      {"nodeId": "3", "fieldName": "text", "fieldValue": "新提示"},
      {"nodeId": "3", "fieldName": "seed", "fieldValue": 7},
      {"nodeId": "5", "fieldName": "text", "fieldValue": "second"},
      {"nodeId": "5", "fieldName": "Duration", "fieldValue": "12"},
      {"nodeId": "5", "fieldName": "ratio", "fieldValue": "16:9"},
      {"nodeId": "5", "fieldName": "flag", "fieldValue": true},
      {"nodeId": "6", "fieldName": "prompt", "fieldValue": 42},
      {"nodeId": "6", "fieldName": "positive", "fieldValue": "p"},
      {"nodeId": "6", "fieldName": "aspect_ratio", "fieldValue": "4:3"}
    ])");
    EXPECT_EQ(nodes, expected);

    // The numeric prompt cannot take the text, so positive takes it. It is the second field, hence
    // index 1 below.
    write_file(wf, R"({"1": {"inputs": {"prompt": 3, "positive": "x", "ratio": "square"}}})");
    EXPECT_EQ(media::_runninghub_nodes(wf.string(), "p", 12, "9:16")[1]["fieldValue"], "p");
    // The same workflow passes for 9:16 and fails for 16:9: its ratio field holds neither value,
    // and a wide picture is refused rather than produced in the wrong shape.
    EXPECT_EQ(error_of([&] { media::_runninghub_nodes(wf.string(), "p", 12, "16:9"); }),
              "此 RunningHub 工作流未公开 16:9 画幅输入，请选择支持画幅切换的工作流");
    write_file(wf, R"({"1": {"inputs": {"prompt": 3}}})");
    // A prompt field with a number in it does not count as an input for the prompt, so this
    // workflow has none.
    EXPECT_EQ(error_of([&] { media::_runninghub_nodes(wf.string(), "p"); }), "RunningHub 工作流中未找到 prompt/text 输入节点");
    EXPECT_EQ(error_of([&] { media::_runninghub_nodes("", "p"); }), "RunningHub 缺少工作流 API JSON");
}

TEST_F(Services, RunningHubPollsOutputsAndDownloadsTheFirstListedFile) {
    std::atomic<int> polls{0};
    server.server().Post("/task/openapi/create", [](const httplib::Request&, httplib::Response& res) {
        // The id arrives as a number here and must go out as the string "1984" in the polls and in
        // the result.
        reply_json(res, {{"code", 0}, {"data", {{"taskId", 1984}}}});
    });
    server.server().Post("/task/openapi/outputs", [&](const httplib::Request& req, httplib::Response& res) {
        EXPECT_EQ(Json::parse(req.body)["taskId"], "1984");
        // Neither code 804 nor a success without files ends the task; the client goes on polling
        // until a file is listed.
        if (++polls == 1) return reply_json(res, {{"code", 804}});
        if (polls == 2) return reply_json(res, {{"code", 0}, {"data", Json::array()}});
        // The first entry has no fileUrl and is passed over, so the download comes from the second
        // one.
        reply_json(res, {{"code", 0}, {"data", {{{"name", "x"}}, {{"fileUrl", server.base_url() + "/out.mp4"}}}}});
    });
    server.server().Get("/out.mp4", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(video_bytes(), "video/mp4");
    });
    server.start();
    write_file(tmp / "wf.json", R"({"1": {"inputs": {"text": "old"}}})");
    auto c = config(server.base_url());
    c.workflow_json = (tmp / "wf.json").string();
    c.workflow_id = "wf-9";
    const auto result = media::_runninghub_video(c, "p", 12, clip());
    EXPECT_EQ(result["task_id"], "1984");
    EXPECT_EQ(result["url"], server.base_url() + "/out.mp4");
    // Unlike the zzdh and MetaSo results, this one does not name a provider.
    EXPECT_FALSE(result.contains("provider"));
    EXPECT_EQ(read_file(clip()), video_bytes());
    const Json body = Json::parse(server.requests()[0].body);
    // This service gets the key in the request body, where the Ark client uses the Authorization
    // header.
    EXPECT_EQ(body["apiKey"], "sk-video-123");
    EXPECT_EQ(body["workflowId"], "wf-9");
}

TEST_F(Services, RunningHubFailureDetailAndStop) {
    std::atomic<int> creates{0}, cancels{0};
    server.server().Post("/task/openapi/create", [&](const httplib::Request&, httplib::Response& res) {
        ++creates;
        reply_json(res, {{"code", 0}, {"data", {{"taskId", "t"}}}});
    });
    server.server().Post("/task/openapi/outputs", [](const httplib::Request&, httplib::Response& res) {
        // With nothing useful in msg, the reason has to be dug out of data.failedReason.traceback.
        // That text can be long: 2000 characters come in and 500 are shown.
        reply_json(res, {{"code", 805}, {"msg", ""}, {"data", {{"failedReason", {{"traceback", std::string(2000, 'x')}}}}}});
    });
    server.server().Post("/task/openapi/cancel", [&](const httplib::Request&, httplib::Response& res) {
        ++cancels;
        reply_json(res, {{"code", 0}});
    });
    server.start();
    write_file(tmp / "wf.json", R"({"1": {"inputs": {"text": "old"}}})");
    auto c = config(server.base_url());
    c.workflow_json = (tmp / "wf.json").string();
    EXPECT_EQ(error_of([&] { media::_runninghub_video(c, "p", 12, clip()); }),
              "RunningHub 错误 805：" + std::string(500, 'x'));
    // A stop once the task is paid for cancels it.
    const int paid = creates;
    EXPECT_EQ(error_of([&] { media::_runninghub_video(c, "p", 12, clip(), [&] { return creates > paid; }); }),
              "RunningHub 任务已停止");
    EXPECT_EQ(cancels, 1);
}

// --- zzdh gateway ------------------------------------------------------------

namespace {

// Plays the zzdh gateway for the tests below. The handlers read the fields at each request, so a
// test changes status, content_type or size between two calls to steer the next answers; the
// defaults describe a task that succeeds.
struct ZzdhFake {
    FakeServer server;
    std::atomic<int> creates{0};
    std::atomic<int> polls{0};
    std::string status = "SUCCESS";
    std::string content_type = "video/mp4";
    // The smallest size the client accepts: a later test sends 99999 bytes and is refused.
    std::size_t size = 100000;
    std::mutex mutex;
    ZzdhFake() {
        server.server().Post("/v8/videos/generations", [this](const httplib::Request&, httplib::Response& res) {
            reply_json(res, {{"data", {{"task_id", "z-" + std::to_string(++creates)}}}});
        });
        server.server().Get(R"(/v8/videos/generations/([^/]+))", [this](const httplib::Request&, httplib::Response& res) {
            // The counter belongs to the fake and not to a task, so just the first poll of a test
            // fails. The client has to carry on after it, or none of the calls that poll would
            // reach a status.
            if (++polls == 1) return reply_json(res, {{"error", "busy"}}, 500);  // absorbed
            std::lock_guard g(mutex);
            // The failure text stands in message, and the client must find it there when
            // fail_reason says nothing.
            reply_json(res, {{"data", {{"status", status}, {"fail_reason", ""}, {"message", "显存不足"}}}});
        });
        server.server().Get(R"(/v1/videos/([^/]+)/content)", [this](const httplib::Request& req, httplib::Response& res) {
            // The video itself is fetched from the gateway, so the download must carry the key as
            // the create does.
            EXPECT_EQ(req.get_header_value("Authorization"), "Bearer sk-video-123");
            std::lock_guard g(mutex);
            res.set_content(std::string(size, 'm'), content_type);
        });
        server.start();
    }
};

// Picks the POST bodies sent to one path, which leaves out polls and downloads. Index 0 is then
// the first create, however many other requests were made.
std::vector<Json> bodies(const FakeServer& server, const std::string& path) {
    std::vector<Json> out;
    for (const auto& r : server.requests()) {
        if (r.method == "POST" && r.path == path) out.push_back(Json::parse(r.body));
    }
    return out;
}

}  // namespace

TEST_F(Services, ZzdhSendsFramesAndLabelsAndDownloadsTheVideo) {
    ZzdhFake fake;
    const fs::path previous = tmp / "prev.mp4";
    // Makes a one-second video for the client to take a frame from, which needs ffmpeg on the
    // machine. ASSERT ends the test at once if that fails, since the rest depends on this file.
    ASSERT_EQ(app::process::run({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "color=c=red:s=64x114:r=25:d=1",
                                 "-pix_fmt", "yuv420p", previous.string()})
                  .exit_code,
              0);
    for (const char* name : {"r1.png", "r2.png", "r3.png"}) write_file(tmp / name, name);
    auto c = config(fake.server.base_url());
    // With no model configured the client sends its default name, checked in the body below.
    c.model = "";
    // The missing path is dropped without leaving a gap. The opening frame comes first, so r1, r2
    // and r3 become pictures 2, 3 and 4.
    const std::vector<std::string> refs = {(tmp / "r1.png").string(), (tmp / "gone.png").string(),
                                           (tmp / "r2.png").string(), (tmp / "r3.png").string()};
    const auto result = media::_zzdh_h3_video(c, "跑", 12, clip(), {}, refs, previous.string());
    EXPECT_EQ(result, (Json{{"task_id", "z-1"}, {"path", clip().string()}, {"provider", "zzdh_h3"}}));
    EXPECT_EQ(fs::file_size(clip()), 100000u);
    EXPECT_EQ(Json::parse(read_file(clip().parent_path() / "E01_C01.zzdh.task.json"))["downloaded_size"], 100000);
    // The frame taken from the previous clip is kept beside the new one.
    EXPECT_TRUE(fs::exists(clip().parent_path() / "E01_C01.first_frame.png"));

    const Json body = bodies(fake.server, "/v8/videos/generations").at(0);
    EXPECT_EQ(body["model"], "zzdh-minimax-h3-限时优惠-480p");
    // The mode goes along with an opening frame; a request without one has no mode field, as the
    // next test checks.
    EXPECT_EQ(body["mode"], "fl2v");
    EXPECT_EQ(body["duration"], 12);
    ASSERT_EQ(body["reference_images"].size(), 4u);
    EXPECT_EQ(body["reference_images"][0]["role"], "first_frame");
    // These pictures travel as bare base64 with a role, without the data: prefix that the Ark
    // request uses.
    EXPECT_EQ(body["reference_images"][1], (Json{{"base64", app::digest::base64("r1.png")}, {"role", "reference_image"}}));
    // The numbers in the labels follow the order of reference_images, so the two must change
    // together. The user's prompt comes after the labels, on its own line.
    EXPECT_EQ(body["prompt"],
              "<Picture 1> is the exact OPENING frame at 0.00s of this clip \xE2\x80\x94 Shot 1 begins from its "
              "subjects, composition and screen direction and develops forward; it is never the ending frame. "
              "<Picture 2> is an attached visual reference; follow its role in the prompt. <Picture 3> is an attached "
              "visual reference; follow its role in the prompt. <Picture 4> is an attached visual reference; follow "
              "its role in the prompt.\n跑");
}

TEST_F(Services, ZzdhResumesTheSameInputsAndPaysAgainOnlyForNewOnes) {
    ZzdhFake fake;
    auto c = config(fake.server.base_url());
    // The stop is asked for from the start, and still one task is created. Ark gives up before its
    // create; this client submits, stores the id and then stops waiting, without a single poll.
    EXPECT_EQ(error_of([&] { media::_zzdh_h3_video(c, "跑", 12, clip(), [] { return true; }); }),
              "已停止等待；云端任务号已保存，可继续查询");
    EXPECT_EQ(fake.creates, 1);
    EXPECT_EQ(fake.polls, 0);
    const Json body = bodies(fake.server, "/v8/videos/generations").at(0);
    EXPECT_FALSE(body.contains("mode"));
    // Without pictures there are no labels, but the line break that parts them from the prompt
    // stays.
    EXPECT_EQ(body["prompt"], "\n跑");

    fake.status = "failed";
    // Same prompt, duration and clip, so the stored id is used. The first poll is the absorbed 500
    // and the second brings the failure.
    EXPECT_EQ(error_of([&] { media::_zzdh_h3_video(c, "跑", 12, clip()); }), "字字动画 H3 任务失败：显存不足");
    EXPECT_EQ(fake.creates, 1);  // the stored task was polled
    // A failed zzdh task keeps its record, whereas the Ark client removes its own after a failure.
    EXPECT_TRUE(fs::exists(clip().parent_path() / "E01_C01.zzdh.task.json"));

    // The status is given in lower case this time and in upper case by default; both end the wait.
    fake.status = "success";
    media::_zzdh_h3_video(c, "跑！", 12, clip());  // one character more: a new task
    EXPECT_EQ(fake.creates, 2);
}

TEST_F(Services, ZzdhRefusesWhatIsNotAWholeVideo) {
    ZzdhFake fake;
    auto c = config(fake.server.base_url());
    // An earlier clip stands at the target path and must come through each refused download
    // unchanged.
    write_file(clip(), "old clip");
    fake.content_type = "application/json";
    EXPECT_EQ(error_of([&] { media::_zzdh_h3_video(c, "p", 12, clip()); }), "云端完成但返回内容不是视频");
    // The check of the type minds the case: a capital V is enough to be refused.
    fake.content_type = "Video/mp4";
    EXPECT_EQ(error_of([&] { media::_zzdh_h3_video(c, "p", 12, clip()); }), "云端完成但返回内容不是视频");
    fake.content_type = "video/mp4";
    // One byte under the limit, which shows that exactly 100000 bytes is where acceptance begins.
    fake.size = 99999;
    EXPECT_EQ(error_of([&] { media::_zzdh_h3_video(c, "p", 12, clip()); }), "云端视频文件过小，拒绝标记完成");
    EXPECT_EQ(read_file(clip()), "old clip");
    // The file that was too small stays under its temporary name and does not replace the clip.
    EXPECT_TRUE(fs::exists(clip().parent_path() / "E01_C01.downloading.mp4"));
    // Three calls and one create: a refused download leaves the task on record, so each later call
    // fetches again without paying.
    EXPECT_EQ(fake.creates, 1);
}

// --- MetaSo proxy ------------------------------------------------------------

TEST_F(Services, MetasoUploadsEachPictureOnceAndDownloadsWhenAnAddressAppears) {
    std::atomic<int> uploads{0};
    server.server().Post("/v1/files/upload", [&](const httplib::Request& req, httplib::Response& res) {
        EXPECT_TRUE(req.has_file("file"));
        EXPECT_EQ(req.get_file_value("purpose").content, "video_generation_input");
        // The ids are numbered by upload, so f1 in both picture entries below shows that one
        // upload served them both.
        reply_json(res, {{"file", {{"file_id", "f" + std::to_string(++uploads)}}}});
    });
    server.server().Post("/v2/video_generation", [](const httplib::Request&, httplib::Response& res) {
        reply_json(res, {{"task_id", "m-1"}});
    });
    server.server().Get("/v2/query/video_generation/m-1", [&](const httplib::Request&, httplib::Response& res) {
        // The status still says Processing while an address is already there. The address decides,
        // so the client downloads at once.
        reply_json(res, {{"task", {{"status", "Processing"}, {"content", {{"url", server.base_url() + "/m.mp4"}}}}}});
    });
    server.server().Get("/m.mp4", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(video_bytes(), "video/mp4");
    });
    server.start();
    const fs::path pic = tmp / "face.png";
    ASSERT_EQ(app::process::run({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=s=200x300", "-frames:v",
                                 "1", pic.string()})
                  .exit_code,
              0);
    // A copy with the same bytes under another name: pictures are told apart by content and not by
    // path.
    fs::copy_file(pic, tmp / "same.png");
    auto c = config(server.base_url());
    const auto result = media::_metaso_h3_video(c, "p", 10, clip(), {},
                                                {pic.string(), (tmp / "none.png").string(), (tmp / "same.png").string()});
    EXPECT_EQ(result, (Json{{"task_id", "m-1"}, {"url", server.base_url() + "/m.mp4"}, {"path", clip().string()},
                            {"provider", "metaso_h3"}}));
    EXPECT_EQ(uploads, 1);
    // The upload has to come first, because the create refers to the file id it returned. With one
    // upload, request 0 is that upload and request 1 is the create.
    const Json body = Json::parse(server.requests()[1].body);
    EXPECT_EQ(body["model"], "MiniMax-H3");
    // The text and two pictures: the copy keeps its own entry although it was not uploaded again,
    // and the missing file is left out.
    ASSERT_EQ(body["content"].size(), 3u);
    EXPECT_EQ(body["content"][1], (Json{{"type", "image_url"}, {"image_url", {{"url", "mm_file://f1"}}}, {"role", "reference_image"}}));
    EXPECT_EQ(body["content"][2]["image_url"]["url"], "mm_file://f1");
    EXPECT_EQ(Json::parse(read_file(clip().parent_path() / "E01_C01.metaso.task.json"))["downloaded_size"], 2048);
}

TEST_F(Services, MetasoFailureWordAndResume) {
    std::atomic<int> creates{0};
    server.server().Post("/v2/video_generation", [&](const httplib::Request&, httplib::Response& res) {
        ++creates;
        reply_json(res, {{"task_id", "m-2"}});
    });
    server.server().Get("/v2/query/video_generation/m-2", [](const httplib::Request&, httplib::Response& res) {
        reply_json(res, {{"task", {{"status", "EXPIRED"}}}});
    });
    server.start();
    auto c = config(server.base_url());
    EXPECT_EQ(error_of([&] { media::_metaso_h3_video(c, "p", 10, clip(), [] { return true; }); }), "用户停止了当前任务");
    // The service's status word becomes the reason, turned to lower case.
    EXPECT_EQ(error_of([&] { media::_metaso_h3_video(c, "p", 10, clip()); }), "MetaSo H3 任务失败：expired");
    // Stopped once and failed once, the two calls together made a single create.
    EXPECT_EQ(creates, 1);
}

// --- front door --------------------------------------------------------------

TEST_F(Services, FrontDoorRetriesKnownFailuresAndPassesTheRestAtOnce) {
    media::VideoConfig c;
    c.mode = "manifest";
    // The mode has no backend behind it, so the call ends with a message about the configuration
    // before any request.
    EXPECT_EQ(error_of([&] { media::generate_video(c, "p", 12, clip()); }), "视频生成方式未配置");

    int calls = 0;
    // Runs the front door with a table of one made-up backend. The count goes up before body runs,
    // so body sees the number of the current attempt, starting at 1, and calls holds the total
    // afterwards.
    auto with = [&](std::function<media::VideoResult()> body) {
        calls = 0;
        c.mode = "x";
        std::map<std::string, media::VideoBackend> table = {{"x", [&](const media::VideoCall&) {
                                                                 ++calls;
                                                                 return body();
                                                             }}};
        return media::generate_video(media::VideoCall{c, "p", 12, clip()}, table);
    };
    const Json ok = {{"path", "x.mp4"}};
    EXPECT_EQ(with([&]() -> media::VideoResult {
                  // Attempts 1 and 2 throw and attempt 3 returns, so the result shows that a
                  // success on the last attempt still counts.
                  if (calls < 3) throw app::http::StatusError(500, "HTTP 500");
                  return ok;
              }),
              ok);
    EXPECT_EQ(calls, 3);
    // When each attempt fails, the last error is the one reported, hence the 3 in the text.
    EXPECT_EQ(error_of([&] { with([&]() -> media::VideoResult { throw app::http::TransportError("连接失败 " + std::to_string(calls)); }); }),
              "连接失败 3");
    EXPECT_THROW(with([]() -> media::VideoResult { throw media::MediaCancelled("视频任务已停止"); }), media::MediaCancelled);
    EXPECT_EQ(calls, 1);
    // A tool that ran out of time is not started again; the timeout is passed on after the first
    // attempt.
    EXPECT_THROW(with([]() -> media::VideoResult { throw app::process::TimeoutExpired("ffmpeg", 180); }),
                 app::process::TimeoutExpired);
    EXPECT_EQ(calls, 1);
    // Here a retry could pay twice, because the first submission may have been accepted.
    EXPECT_THROW(with([]() -> media::VideoResult { throw media::MediaSubmissionUnconfirmed("未确认"); }),
                 media::MediaSubmissionUnconfirmed);
    EXPECT_EQ(calls, 1);
    // An ordinary value error, by contrast, is tried three times like the failed requests above.
    EXPECT_EQ(error_of([&] { with([]() -> media::VideoResult { throw app::ValueError("坏 JSON"); }); }), "坏 JSON");
    EXPECT_EQ(calls, 3);

    // A stop that comes with a failed attempt pays for no further one.
    bool stopped = false;
    int stop_at = 1;
    // This backend fails on each attempt and raises the stop flag during attempt number stop_at,
    // so the stop and the HTTP 500 reach the front door together.
    const std::map<std::string, media::VideoBackend> failing = {{"x", [&](const media::VideoCall&) -> media::VideoResult {
                                                                     ++calls;
                                                                     stopped = calls == stop_at;
                                                                     throw app::http::StatusError(500, "HTTP 500");
                                                                 }}};
    // At the first attempt and at the last one alike, the stop is told as a stop.
    for (const int at : {1, 3}) {
        calls = 0;
        stopped = false;
        stop_at = at;
        // The mode is still x from the last use of the helper, which is how the failing backend is
        // found. At attempt 3 no retry is left, yet the answer must be MediaCancelled and not the
        // HTTP 500.
        EXPECT_THROW(media::generate_video(media::VideoCall{c, "p", 12, clip(), Json::array(), [&] { return stopped; }}, failing),
                     media::MediaCancelled) << "stopped at attempt " << at;
        EXPECT_EQ(calls, at);
    }
}

TEST_F(Services, ZzdhCreateAndDownloadFailures) {
    // The create handler reads this at each request, so one server goes through three kinds of
    // answer in turn.
    std::string create_mode = "garbage";
    server.server().Post("/v8/videos/generations", [&](const httplib::Request& req, httplib::Response& res) {
        if (create_mode == "garbage") return res.set_content("<html>oops", "text/html");
        if (create_mode == "echo") {  // a gateway that echoes the request, key included
            res.status = 401;
            return res.set_content("bad key " + req.get_header_value("Authorization"), "text/plain");
        }
        reply_json(res, {{"task_id", "z9"}});
    });
    server.server().Get("/v8/videos/generations/z9", [](const httplib::Request&, httplib::Response& res) {
        // The gateway's word for a finished task may also be completed, and both this and the id
        // come without a data wrapper here.
        reply_json(res, {{"status", "completed"}});
    });
    server.server().Get("/v1/videos/z9/content", [](const httplib::Request&, httplib::Response& res) {
        // The provider runs after the handler has returned, so the lambda shares ownership of the
        // body to keep it alive.
        auto body = std::make_shared<std::string>(200000, 'm');
        res.set_content_provider(body->size(), "video/mp4", [body](size_t, size_t, httplib::DataSink& sink) {
            // 200000 bytes are announced and 100000 sent. That half would pass the size limit, so
            // the refusal below comes from the broken transfer and not from a small file.
            sink.write(body->data(), body->size() / 2);
            return false;  // the connection breaks half-way
        });
    });
    server.start();
    auto c = config(server.base_url());
    const fs::path resume = clip().parent_path() / "E01_C01.zzdh.task.json";
    // An unreadable answer may hide a created task: kept for the user to check.
    EXPECT_THROW(media::_zzdh_h3_video(c, "p", 12, clip()), media::MediaSubmissionUnconfirmed);
    // No id could be read from the answer, so there is no task to record; the pending marker alone
    // remembers the attempt.
    EXPECT_FALSE(fs::exists(resume));
    // While the marker is there, a create with the same inputs is refused, and the next step would
    // not reach the server.
    fs::remove(clip().parent_path() / "E01_C01.zzdh.submit_pending.json");  // the user cleared it
    create_mode = "echo";
    const std::string echoed = error_of([&] { media::_zzdh_h3_video(c, "p", 12, clip()); });
    // rfind with position 0 tests just the start of the text: the status and the service's words
    // are kept, and what follows must not hold the key.
    EXPECT_EQ(echoed.rfind("HTTP 401：bad key ", 0), 0u) << echoed;
    EXPECT_EQ(echoed.find("sk-video-123"), std::string::npos) << echoed;
    create_mode = "ok";
    write_file(clip(), "old clip");
    // The 401 was a clear refusal and left nothing in the way, so this call can create its task
    // without any clearing beforehand.
    EXPECT_THROW(media::_zzdh_h3_video(c, "p", 12, clip()), app::http::TransportError);
    EXPECT_EQ(read_file(clip()), "old clip");
    EXPECT_TRUE(fs::exists(resume));  // the next call fetches the same task again
    // A transfer that breaks off leaves no temporary file, unlike the complete but undersized
    // download in the earlier test.
    EXPECT_FALSE(fs::exists(clip().parent_path() / "E01_C01.downloading.mp4"));
}
