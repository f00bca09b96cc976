// The clip row's "刷新" over real HTTP against a loopback fake of the hosted
// workflow API: the status is read, a finished clip is downloaded into the
// project, the record is updated, and nothing is ever submitted again.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "app/base/process.h"
#include "app/pipeline/stops.h"
#include "job_fixtures.h"
#include "tests/support/temp_dir.h"
#include "tests/support/workflow_fakes.h"

using app::Json;
using namespace job_fixtures;
namespace stdfs = std::filesystem;

namespace {

// A one-second clip made by ffmpeg, the kind the hosted service returns.
std::string real_clip() {
    // The lambda runs on the first call only, so ffmpeg starts once per test process and later
    // calls copy the same bytes. The file is read inside the lambda, while its temporary folder
    // still exists.
    static const std::string bytes = [] {
        test_support::TempDir dir;
        const stdfs::path file = dir / "clip.mp4";
        app::process::run({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x112:rate=12", "-t", "1",
                           "-pix_fmt", "yuv420p", file.string()});
        return app::fs::read_bytes(file);
    }();
    return bytes;
}

// Each test starts with a project holding two clip records. E03_C01 has a task id to ask about,
// E03_C02 has none.
class Refresh : public Jobs {
protected:
    // Declared before the window, so it is destroyed after it: the window never outlives the
    // server it talks to.
    test_support::FakeHostedApi hosted;
    stdfs::path folder;
    std::unique_ptr<desktop::MainWindow> w;

    void SetUp() override {
        Jobs::SetUp();
        ::setenv("AUTODL_COMFYUI_API_KEY", "tok-hosted-5521", 1);
        write_user_config({{"provider", "AutoDL · 纯 API"}, {"base_url", hosted.server.base_url()}});
        hosted.video = real_clip();
        folder = project("refresh", "completed");
        stdfs::create_directories(folder / "06_video_clips");
        // "cancelled" is a status no refresh here writes, so finding it later proves the record
        // was left alone.
        desktop_fixtures::write_json(folder / "06_video_jobs.json",
                                     Json::array({{{"episode", 3}, {"clip_id", "E03_C01"}, {"status", "cancelled"},
                                                   {"provider", "autodl_api"}, {"task_id", "task-77"}},
                                                  {{"episode", 3}, {"clip_id", "E03_C02"}, {"status", "running"}}}));
        // Opened last, once the key, the user configuration and the project files are in place.
        w = window(folder);
    }
    void TearDown() override {
        ::unsetenv("AUTODL_COMFYUI_API_KEY");
        Jobs::TearDown();
    }
    // Clicks "刷新" for E03_C01 and waits for the answer to be applied.
    void refresh(::QPushButton* button = nullptr) {
        // The spy has to be connected before the call. Its wait runs the event loop, without which
        // the answer could not be applied; the limit is ten seconds.
        QSignalSpy spy(w.get(), &desktop::MainWindow::clipStatusRefreshed);
        w->_refresh_clip_status("3", "E03_C01", button);
        ASSERT_TRUE(spy.wait(10000));
        // Lets events still queued behind the signal run before the caller looks at the toast and
        // the record.
        QTest::qWait(10);
    }
    // Read from disk on each call, so checks see what was saved and not what the window holds in
    // memory. Index 0 is E03_C01.
    Json record() { return read(folder / "06_video_jobs.json")[0]; }
};

}  // namespace

TEST_F(Refresh, FinishedRemoteClipIsDownloadedIntoTheProjectWithoutASubmission) {
    // The name is the episode padded to three digits plus the clip id, the same stem as the mp4
    // expected below.
    desktop_fixtures::write(folder / "06_video_clips" / "episode_003_E03_C01.autodl_api_task.json", "{}");
    // A video among the results is what leads on to a download; SUCCESS without one ends as
    // "ready", as the state table further down shows.
    hosted.set_status({{"code", "Success"},
                       {"data", {{"status", "SUCCESS"}, {"results", {{{"type", "video"}, {"url", "VIDEO_URL"}}}}}}});
    ::QPushButton button("刷新");
    refresh(&button);
    const stdfs::path clip = folder / "06_video_clips" / "episode_003_E03_C01.mp4";
    ASSERT_TRUE(stdfs::exists(clip));
    EXPECT_EQ(app::fs::read_bytes(clip), hosted.video);
    const Json r = record();
    EXPECT_EQ(r["status"], "completed");
    EXPECT_EQ(r["remote_status"], "SUCCESS");
    EXPECT_EQ(r["path"], clip.string());
    EXPECT_EQ(r["message"], "远端视频已下载到本地");
    EXPECT_EQ(toast(*w), "E03_C01 远端状态：SUCCESS");
    // The window's own copy of the record has to follow the file.
    EXPECT_EQ(w->state["tasks"][0]["status"], "completed");
    EXPECT_TRUE(button.isEnabled());
    EXPECT_EQ(hosted.submits.load(), 0);
    // The submit counter alone would miss other writing calls, so each request must be a GET. The
    // result queries carry the bare key, with no scheme word before it.
    for (const auto& req : hosted.server.requests()) {
        EXPECT_EQ(req.method, "GET") << req.path;
        if (req.path.find("/result/") != std::string::npos) {
            EXPECT_EQ(req.header("Authorization"), "tok-hosted-5521");
        }
    }
}

TEST_F(Refresh, ASpoiledDownloadIsNotTakenAndTheNextRefreshFetchesItAgain) {
    desktop_fixtures::write(folder / "06_video_clips" / "episode_003_E03_C01.autodl_api_task.json", "{}");
    hosted.set_status({{"code", "Success"},
                       {"data", {{"status", "SUCCESS"}, {"results", {{{"type", "video"}, {"url", "VIDEO_URL"}}}}}}});
    const std::string whole = real_clip();
    // ffmpeg puts the mp4 index at the end of the file by default, so the first third has none and
    // cannot be decoded.
    hosted.video = whole.substr(0, whole.size() / 3);
    refresh();
    const stdfs::path clip = folder / "06_video_clips" / "episode_003_E03_C01.mp4";
    EXPECT_FALSE(stdfs::exists(clip));
    EXPECT_EQ(record()["status"], "cancelled");
    EXPECT_EQ(toast(*w), "刷新失败：视频文件不完整或已损坏，无法解码；已删除该文件，再点「刷新」会重新下载");

    // Just the served bytes change; the remote status stays SUCCESS. The second refresh must
    // therefore fetch again and not remember the failure.
    hosted.video = whole;
    refresh();
    EXPECT_EQ(app::fs::read_bytes(clip), whole);
    EXPECT_EQ(record()["status"], "completed");
    EXPECT_EQ(hosted.submits.load(), 0);
}

// A clip that decodes but is far shorter than the record asks is not taken either.
TEST_F(Refresh, AClipFarShorterThanAskedIsNotTaken) {
    // The record is edited after the window opened, and the toast below still names 5 seconds: the
    // refresh goes by the file as it is now.
    Json jobs = read(folder / "06_video_jobs.json");
    jobs[0]["duration_seconds"] = 5;
    desktop_fixtures::write_json(folder / "06_video_jobs.json", jobs);
    desktop_fixtures::write(folder / "06_video_clips" / "episode_003_E03_C01.autodl_api_task.json", "{}");
    hosted.set_status({{"code", "Success"},
                       {"data", {{"status", "SUCCESS"}, {"results", {{{"type", "video"}, {"url", "VIDEO_URL"}}}}}}});
    refresh();
    EXPECT_FALSE(stdfs::exists(folder / "06_video_clips" / "episode_003_E03_C01.mp4"));
    EXPECT_EQ(record()["status"], "cancelled");
    // 1.0 is the length measured in the downloaded clip, 5 is the record's duration_seconds.
    EXPECT_EQ(toast(*w), "刷新失败：视频只有 1.0 秒，应约 5 秒，文件不完整；已删除该文件，再点「刷新」会重新下载");
    EXPECT_EQ(hosted.submits.load(), 0);
}

TEST_F(Refresh, RemoteStatesChangeTheRecordAsTheyShould) {
    // `data` is the service's answer, `field` the record key that must hold `value`: "error" for
    // FAILED, "message" for the others.
    struct Case {
        Json data;
        const char* status;
        const char* field;
        const char* value;
        const char* toast;
    };
    // The cases share one record that is not reset, so each starts from what the one before left:
    // lower-case "running" meets a record already "failed". Reordering them changes what they
    // test.
    const Case cases[] = {
        {{{"status", "RUNNING"}}, "waiting", "message", "AutoDL 远端状态：RUNNING", "E03_C01 远端状态：RUNNING"},
        {{{"status", "FAILED"}}, "failed", "error", "AutoDL 任务失败", "E03_C01 远端状态：FAILED"},
        {{{"status", "running"}}, "failed", "message", "AutoDL 远端状态：running", "E03_C01 远端状态：running"},
        {Json::object(), "failed", "message", "AutoDL 远端状态：未知", "E03_C01 远端状态：未知"},
        // Finished, but no video to be had: ready, so a later refresh downloads it.
        {{{"status", "SUCCESS"}}, "ready", "message", "AutoDL 远端已完成，点「刷新」重新下载，不会重复提交",
         "E03_C01 远端状态：SUCCESS"},
    };
    for (const auto& c : cases) {
        hosted.set_status({{"code", "Success"}, {"data", c.data}});
        refresh();
        const Json r = record();
        EXPECT_EQ(r["status"], c.status) << c.data.dump();
        EXPECT_EQ(r[c.field], c.value) << c.data.dump();
        EXPECT_EQ(toast(*w), c.toast);
    }
    EXPECT_EQ(hosted.submits.load(), 0);
}

TEST_F(Refresh, FailuresAreToastedWithoutTheTokenAndTheButtonComesBack) {
    hosted.set_status({{"error", "bad token tok-hosted-5521"}});
    ::QPushButton button("刷新");
    // Written out instead of calling refresh(), because the button must be looked at between the
    // click and the answer.
    QSignalSpy spy(w.get(), &desktop::MainWindow::clipStatusRefreshed);
    w->_refresh_clip_status("3", "E03_C01", &button);
    // No event loop runs between the call and these checks, so the answer cannot have been applied
    // yet.
    EXPECT_EQ(button.text(), "查询中");
    EXPECT_FALSE(button.isEnabled());
    ASSERT_TRUE(spy.wait(10000));
    QTest::qWait(10);
    const std::string shown = toast(*w);
    // rfind with position 0 can match at the very start only, which makes this a starts-with test.
    EXPECT_EQ(shown.rfind("刷新失败：", 0), 0u) << shown;
    EXPECT_EQ(shown.find("tok-hosted-5521"), std::string::npos) << shown;
    EXPECT_EQ(record()["status"], "cancelled");  // the file is not touched
    EXPECT_FALSE(record().contains("remote_status"));
    EXPECT_TRUE(button.isEnabled());
    EXPECT_EQ(button.text(), "刷新");

    // No task id: only the toast, no request.
    const std::size_t before = hosted.server.request_count();
    w->_refresh_clip_status("3", "E03_C02");
    // Checked without waiting: this toast is shown within the call itself.
    EXPECT_EQ(toast(*w), "该片段没有任务编号，无法查询远端状态");
    // Gives a stray request time to arrive before the counts are compared.
    QTest::qWait(50);
    EXPECT_EQ(hosted.server.request_count(), before);
}

TEST_F(Refresh, TheTokenNeverFollowsARedirectToAnotherHost) {
    test_support::FakeHostedApi elsewhere;
    // "localhost" is another host name than the configured 127.0.0.1.
    hosted.redirect_status_to("http://localhost:" + std::to_string(elsewhere.server.port()));
    refresh();
    // Without this the loop below would pass on an empty list; it proves the redirect was
    // followed.
    ASSERT_GE(elsewhere.server.request_count(), 1u);
    for (const auto& req : elsewhere.server.requests()) EXPECT_EQ(req.header("Authorization"), "") << req.path;
    EXPECT_EQ(hosted.submits.load() + elsewhere.submits.load(), 0);
}

TEST_F(Refresh, ARecordPathOutsideTheClipsFolderIsNeverWritten) {
    // Inside the project but outside 06_video_clips, and already there, so an overwrite would show
    // in its text.
    const stdfs::path victim = folder / "config.json";
    const std::string before = app::fs::read_utf8(victim);
    Json jobs = read(folder / "06_video_jobs.json");
    jobs[0]["path"] = victim.string();
    desktop_fixtures::write_json(folder / "06_video_jobs.json", jobs);
    hosted.set_status({{"code", "Success"},
                       {"data", {{"status", "SUCCESS"}, {"results", {{{"type", "video"}, {"url", "VIDEO_URL"}}}}}}});
    refresh();
    EXPECT_EQ(app::fs::read_utf8(victim), before);
    // The remote side is finished but nothing was downloaded, hence "ready" and not "completed".
    EXPECT_EQ(record()["status"], "ready");
}

TEST_F(Refresh, TheTokenIsSentOnlyOverHttpsOrToThisMachine) {
    // Plain http to a name that is not this machine, written after the window opened: the address
    // is taken at refresh time.
    write_user_config({{"provider", "AutoDL · 纯 API"}, {"base_url", "http://autodl.example.com"}});
    refresh();
    const std::string shown = toast(*w);
    EXPECT_EQ(shown.rfind("刷新失败：", 0), 0u) << shown;
    EXPECT_EQ(shown.find("tok-hosted-5521"), std::string::npos);
    // The fake hears nothing either, so there is no falling back to the earlier address.
    EXPECT_EQ(hosted.server.request_count(), 0u);
    EXPECT_EQ(record()["status"], "cancelled");
}
