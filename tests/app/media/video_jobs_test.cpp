/*
 * Checks the bookkeeping around video jobs using JSON records and temporary files, with no server.
 * video_failure_message turns failed records into one sentence for the user, and carry_over takes
 * finished work from an earlier job list into a new one. read_jobs, write_jobs and update_jobs
 * work on a job file in the project folder, while the unconfirmed-submission functions list marker
 * files and move them to an archive folder. The tests that need files create a TempDir of their
 * own, so they share no state.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/base/json.h"
#include "app/media/video_jobs.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace vj = app::video_jobs;
using app::Json;
using test_support::TempDir;
using test_support::write_file;

namespace {

// Builds a pending record of fourteen keys with status last, at index 13. The carry-over test
// depends on this order when it looks for the carried keys behind status.
Json job(int episode, const std::string& clip, const std::string& hash) {
    return Json{{"episode", episode}, {"clip_id", clip}, {"clip_index", 0},       {"scene", ""},
                {"duration_seconds", 15}, {"prompt", "p"}, {"prompt_hash", hash}, {"dialogue", Json::array()},
                {"reference_images", Json::array()}, {"reference_slots", Json::array()},
                {"asset_image_refs", Json::array()}, {"audio_slots", Json::array()},
                {"use_previous_tail", false}, {"status", "pending"}};
}

}  // namespace

TEST(VideoFailureMessage, NamesTheRealCause) {
    const std::string tail_404 = "。首个失败 E01_C03：404 Not Found。共 2 个片段失败，可从任务页重试。";
    // The first error is trimmed before it is quoted. The second record has no error text but
    // still counts, which gives a total of 2.
    EXPECT_EQ(vj::video_failure_message(Json::array({Json{{"clip_id", "E01_C03"}, {"error", " 404 Not Found "}},
                                                     Json{{"clip_id", "E01_C04"}}})),
              "视频面板地址返回 404：AutoDL 实例可能已停机/回收，或面板地址已变化，请检查工程配置里的 video.base_url" +
                  tail_404);
    struct Case {
        // Records as the job list stores them; keys such as error, clip_id or provider_label may
        // be absent.
        Json failed;
        std::string expected;
    };
    // In the first row clip A has no error text, so the hint comes from the 403 of the second
    // record while A is still the one named. A label is trimmed and used in the authentication
    // hint. "TimeOut" matches in any letter case. When a text holds both a timeout and HTTP 404,
    // the 404 decides. A record without clip_id is named by its episode, and the words "not found"
    // without the number give no hint.
    const Case cases[] = {
        {Json::array({Json{{"clip_id", "A"}, {"error", ""}, {"provider_label", "X"}}, Json{{"error", "HTTP 403"}}}),
         "视频面板鉴权失败：请检查 Token 或面板访问权限。首个失败 A：未返回具体错误。共 2 个片段失败，可从任务页重试。"},
        {Json::array({Json{{"clip_id", "A"}, {"error", "HTTP 401"}, {"provider_label", " 火山方舟 · Seedance 2.0 "}}}),
         "火山方舟 · Seedance 2.0 鉴权失败，请检查该服务的 Token 或访问权限。首个失败 A：HTTP 401。共 1 个片段失败，可从任务页重试。"},
        {Json::array({Json{{"clip_id", "A"}, {"error", "read TimeOut"}}}),
         "视频服务响应超时：请确认实例仍在运行。首个失败 A：read TimeOut。共 1 个片段失败，可从任务页重试。"},
        {Json::array({Json{{"episode", 5}, {"error", "服务超时 HTTP 404"}}}),
         "视频面板地址返回 404：AutoDL 实例可能已停机/回收，或面板地址已变化，请检查工程配置里的 video.base_url。首个失败 "
         "第5集片段：服务超时 HTTP 404。共 1 个片段失败，可从任务页重试。"},
        {Json::array({Json{{"clip_id", "A"}, {"error", "page not found"}}}),
         "视频生成失败。首个失败 A：page not found。共 1 个片段失败，可从任务页重试。"},
        {Json::array({Json{{"clip_id", "E02_C01"}, {"error", "提交超时"}, {"remote_status", "SUBMISSION_UNCONFIRMED"}},
                      Json{{"error", "404"}}}),
         "E02_C01 · 提交超时。这是提交超时后的防重复扣费保护，不是内容或质量问题。本次提示词或参考图已变化时，"
         "重试会自动放行旧标记；内容未变时请先在 AutoDL 平台确认任务是否已创建，再决定是否重试。"},
        // The guard sends the user to the platform of the project's own video service.
        {Json::array({Json{{"clip_id", "E01_C07"},
                           {"error", "Seedance 提交未确认（HTTP 500）"},
                           {"remote_status", "SUBMISSION_UNCONFIRMED"},
                           {"provider_label", "火山方舟 · Seedance 2.0"}}}),
         "E01_C07 · Seedance 提交未确认（HTTP 500）。这是提交超时后的防重复扣费保护，不是内容或质量问题。本次提示词或参考图已变化时，"
         "重试会自动放行旧标记；内容未变时请先在 火山方舟 平台确认任务是否已创建，再决定是否重试。"},
        {Json::array({Json{{"clip_id", "A"}, {"error", "x"}, {"remote_status", "SUBMISSION_UNCONFIRMED"},
                           {"provider_label", "RunningHub"}}}),
         "A · x。这是提交超时后的防重复扣费保护，不是内容或质量问题。本次提示词或参考图已变化时，"
         "重试会自动放行旧标记；内容未变时请先在 RunningHub 平台确认任务是否已创建，再决定是否重试。"},
        {Json::array(), "视频生成失败。首个失败 第None集片段：未返回具体错误。共 0 个片段失败，可从任务页重试。"},
    };
    // In the rows with SUBMISSION_UNCONFIRMED the usual hint and the count give way to the guard
    // text. Its platform is the part of the label before the dot, so "火山方舟 · Seedance 2.0" gives
    // 火山方舟; without a label it is AutoDL.
    for (const auto& c : cases) EXPECT_EQ(vj::video_failure_message(c.failed), c.expected);

    std::string long_error;
    for (int i = 0; i < 30; ++i) long_error += "错误行\n第二行七八九";  // 10 characters each
    const std::string msg = vj::video_failure_message(Json::array({Json{{"clip_id", "A"}, {"error", long_error}}}));
    std::string lead;
    // The input has 30 × 10 = 300 characters and 24 × 10 = 240 of them remain. The line break
    // becomes a space, which leaves the length unchanged.
    for (int i = 0; i < 24; ++i) lead += "错误行 第二行七八九";
    // The closing text follows directly on the 240th character, so the cut adds no mark of its
    // own.
    EXPECT_NE(msg.find("：" + lead + "。共 1"), std::string::npos);
}

// The hint comes from the status a service answered or the kind of network
// failure, never from digits or words that stand in an address or a message.
TEST(VideoFailureMessage, TheHintFollowsTheStatusOrTheNetworkFailureKind) {
    const std::string not_found = "视频面板地址返回 404：AutoDL 实例可能已停机/回收，或面板地址已变化，请检查工程配置里的 video.base_url";
    const std::string auth = "视频面板鉴权失败：请检查 Token 或面板访问权限";
    const std::string timeout = "视频服务响应超时：请确认实例仍在运行";
    const std::string other = "视频生成失败";
    struct Case {
        std::string error;
        std::string hint;
        // Empty stands for no provider; the label is still sent as "", and the authentication hint
        // then speaks of the panel.
        std::string provider = "";
    };
    // Rows come close to one another on purpose. Port 40405 and "HTTP 4040" contain 404 but are no
    // such status. "HTTP 500：Seedance timeout" is a timeout, while the same word inside a host
    // name is not. A leading HTTP 500 outranks a 404 quoted later, and "401 Unauthorized" counts
    // without the word HTTP in front. The provider changes the wording for a 403 but not for a
    // refused connection.
    const Case cases[] = {
        {"网络请求失败：无法连接到 127.0.0.1:40405（连接被拒绝，服务可能未运行）", other},
        {"网络请求失败：无法连接到 127.0.0.1:40313（连接被拒绝，服务可能未运行）", other, "火山方舟 · Seedance 2.0"},
        {"网络请求失败：无法连接到 10.4.0.3:14010（网络不可达）", other},
        {"网络请求失败：找不到服务器 timeout.example.com（域名无法解析）", other},
        {"网络请求超时：10 秒内未能连接到 127.0.0.1:40401", timeout},
        {"HTTP 502：upstream 10.0.0.4:40403 unavailable", other},
        {"媒体下载地址无效（只接受 http/https）：ftp://h/404/401.mp4", other},
        {"Seedance 任务失败：第 404 帧生成异常，任务 cgt-401", other},
        {"HTTP 500：https://timeout.example/run", other},
        {"下载失败：HTTP 404 https://cdn.example:40401/v.mp4", not_found},
        {"HTTP 4040", other},
        {"AutoDL 拒绝提交（HTTP 403）", "AutoDL 鉴权失败，请检查该服务的 Token 或访问权限", "AutoDL"},
        {"HTTP 403：无权访问", auth},
        {"gateway: 401 Unauthorized", auth},
        {"HTTP 500：Seedance timeout", timeout},
        {"HTTP 500：upstream said 404 Not Found", other},
    };
    for (const auto& c : cases) {
        const std::string msg = vj::video_failure_message(
            Json::array({Json{{"clip_id", "A"}, {"error", c.error}, {"provider_label", c.provider}}}));
        // The error is quoted unchanged, which works because these texts are shorter than the
        // 240-character cut.
        EXPECT_EQ(msg, c.hint + "。首个失败 A：" + c.error + "。共 1 个片段失败，可从任务页重试。") << c.error;
    }
}

// An earlier result is reused when the clip and prompt hash match, its file exists and the
// provider fits. The rows of previous break one condition at a time, and the outputs are then
// checked by job position.
TEST(VideoJobsCarryOver, KeepsOnlyFinishedClipsWithUnchangedInputs) {
    TempDir tmp;
    // deleted.mp4 is deliberately not written, so the completed record of E01_C01 points to no
    // file.
    write_file(tmp / "c2.mp4", "v");
    write_file(tmp / "c5.mp4", "v");
    write_file(tmp / "kept.mp4", "v");
    Json previous = Json::array({
        Json{{"episode", 1}, {"clip_id", "E01_C01"}, {"prompt_hash", "h1"}, {"status", "completed"},
             {"path", (tmp / "deleted.mp4").string()}},
        Json{{"episode", 1}, {"clip_id", "E01_C02"}, {"prompt_hash", "h2"}, {"status", "completed"},
             {"path", (tmp / "c2.mp4").string()}, {"task_id", "t2"}, {"provider", "ark"},
             {"remote_status", "SUCCESS"}, {"message", "old"}, {"asr_check", "review"}},
        Json{{"episode", 1}, {"clip_id", "E01_C03"}, {"prompt_hash", "old"}, {"status", "completed"},
             {"path", (tmp / "c2.mp4").string()}},
        Json{{"episode", 1}, {"clip_id", "E01_C04"}, {"prompt_hash", "h4"}, {"status", "completed"},
             {"path", (tmp / "c2.mp4").string()}, {"asr_check", "mismatch"}},
        Json{{"episode", 1}, {"clip_id", "E01_C05"}, {"prompt_hash", "h5"}, {"status", "failed"},
             {"provider", "ark"}, {"subtitle_check", "detected"}, {"rejected_path", (tmp / "kept.mp4").string()},
             {"task_id", "t5"}},
        "not a record",
        Json{{"episode", 1}, {"clip_id", "E01_C06"}, {"prompt_hash", "h6"}, {"status", "completed"},
             {"path", (tmp / "c5.mp4").string()}, {"task_id", "first"}},
        Json{{"episode", 1}, {"clip_id", "E01_C06"}, {"prompt_hash", "h6"}, {"status", "waiting"}},
        Json{{"episode", 9}, {"clip_id", "E09_C01"}, {"prompt_hash", "h9"}, {"status", "completed"},
             {"path", (tmp / "c5.mp4").string()}},
    });
    // Six jobs, so the record of E09_C01 has no counterpart and must vanish from the result. The
    // hash of E01_C03 is "new" here and "old" in its record.
    const Json jobs = Json::array({job(1, "E01_C01", "h1"), job(1, "E01_C02", "h2"), job(1, "E01_C03", "new"),
                                   job(1, "E01_C04", "h4"), job(1, "E01_C05", "h5"), job(1, "E01_C06", "h6")});
    const Json out = vj::carry_over(previous, jobs, "ark", tmp.path());
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0]["status"], "pending");
    EXPECT_EQ(out[1]["status"], "completed");
    EXPECT_EQ(out[1]["path"], (tmp / "c2.mp4").string());
    EXPECT_EQ(out[1]["task_id"], "t2");
    // Details of the earlier run are dropped. An asr_check of "review" does not stop the reuse of
    // the clip, whereas "mismatch" on E01_C04 does.
    EXPECT_FALSE(out[1].contains("remote_status") || out[1].contains("message") || out[1].contains("asr_check"));
    // Built keys keep their order; carried keys follow status.
    std::vector<std::string> keys;
    for (const auto& [k, v] : out[1].items()) keys.push_back(k);
    // provider is the last of the carried keys.
    EXPECT_EQ(keys.back(), "provider");
    EXPECT_EQ(keys[13], "status");
    // Index 14 is the first place after the fourteen keys that job() builds.
    EXPECT_EQ(keys[14], "path");
    EXPECT_EQ(out[2]["status"], "pending");
    EXPECT_EQ(out[3]["status"], "pending");
    EXPECT_EQ(out[4]["status"], "completed");
    // This record had failed, but its rejected render still exists. The clip comes back as
    // completed, with rejected_path as its path and the subtitle finding kept.
    EXPECT_EQ(out[4]["path"], (tmp / "kept.mp4").string());
    EXPECT_EQ(out[4]["subtitle_check"], "detected");
    EXPECT_EQ(out[5]["status"], "pending");  // the later record of the pair decides

    // The H3 gateways keep only what they made themselves.
    Json again = previous;
    // The finished records come from ark, so they do not count for this provider although hashes
    // and files still match.
    const Json h3 = vj::carry_over(again, jobs, "minimax_h3", tmp.path());
    EXPECT_EQ(h3[1]["status"], "pending");
    EXPECT_EQ(h3[4]["status"], "pending");
    // Yet their renders stay aside: back on the service that made them, a run pays nothing.
    ASSERT_TRUE(h3[1].contains(vj::FINISHED_RENDER)) << h3[1].dump();
    // h3 is const, so operator[] cannot add a missing key; the assertion above has to end the test
    // first.
    EXPECT_EQ(h3[1][vj::FINISHED_RENDER]["provider"], "ark");
    Json after_h3 = h3;
    // Takes the H3 result as the earlier list. Its record is pending there, so the task id and
    // path can come from the render set aside.
    const Json back = vj::carry_over(after_h3, jobs, "ark", tmp.path());
    EXPECT_EQ(back[1]["status"], "completed");
    EXPECT_EQ(back[1]["task_id"], "t2");
    EXPECT_EQ(back[1]["path"], (tmp / "c2.mp4").string());
    Json after_h3_again = h3;
    // Another H3 gateway does not adopt the ark render either.
    EXPECT_EQ(vj::carry_over(after_h3_again, jobs, "zzdh_h3", tmp.path())[1]["status"], "pending");
}

TEST(VideoJobsFile, ConcurrentReadChangeWriteLosesNothing) {
    TempDir proj;
    // hits must exist as a number from the start, because the threads read it before they add to
    // it.
    vj::write_jobs(proj.path(), Json::array({Json{{"clip_id", "E01_C01"}, {"hits", 0}}}));
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i)
                vj::update_jobs(proj.path(), [&](Json& jobs) {
                    // Reading and adding happen inside the callback. If another thread could write
                    // between the load and the save, some increments would be lost.
                    jobs[0]["hits"] = jobs[0]["hits"].get<int>() + 1;
                    // A key per thread also shows whether one thread's save wiped out another's
                    // fields.
                    jobs[0]["w" + std::to_string(t)] = i;
                });
        });
    // The file is read after all threads have ended, so the totals are final.
    for (auto& w : writers) w.join();
    const Json jobs = vj::read_jobs(proj.path());
    // 8 threads × 25 rounds = 200, and the last round of each thread stored 24.
    EXPECT_EQ(jobs[0]["hits"], 200);
    for (int t = 0; t < 8; ++t) EXPECT_EQ(jobs[0]["w" + std::to_string(t)], 24);

    // Written directly rather than through write_jobs, to show that reading drops the entries that
    // are not objects.
    write_file(proj / "06_video_jobs.json", "[1, {\"clip_id\": \"x\"}, \"y\"]");
    EXPECT_EQ(vj::read_jobs(proj.path()), Json::array({Json{{"clip_id", "x"}}}));
}

TEST(UnconfirmedSubmissions, AreListedByClipAndRetiredOnlyOnRequest) {
    TempDir tmp;
    const fs::path clips = tmp / "06_video_clips";
    // Jobs exist for two of the three clips that get a marker below, so the third cannot be
    // matched to one.
    vj::write_jobs(tmp.path(), Json::array({job(1, "E01_C07", "h"), job(2, "E02_C01", "h")}));
    write_file(clips / "episode_001_E01_C07.ark.submit_pending.json", R"({"fingerprint": "f1"})");
    // The name carries _16x9 behind the clip and a different ending, yet it is still listed as
    // E02_C01.
    write_file(clips / "episode_002_E02_C01_16x9.comfy_submit_pending.json", R"({"fingerprint": "f2"})");
    write_file(clips / "episode_009_X.zzdh.submit_pending.json", R"({"fingerprint": "f3"})");
    // Neither a task record nor an already retired marker is unconfirmed.
    write_file(clips / "episode_001_E01_C07.ark.task.json", R"({"task_id": "t"})");
    write_file(clips / "_unconfirmed_submits" / "episode_001_E01_C06.ark.submit_pending.20260101.json", "{}");

    const auto found = vj::unconfirmed_submissions(tmp.path());
    // Stops the test on a wrong size, since the entries are indexed next.
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].clip_id, "E01_C07");
    EXPECT_EQ(found[1].clip_id, "E02_C01");
    EXPECT_EQ(found[2].clip_id, "episode_009_X");  // no job claims it: named by its file
    // A project folder that does not exist gives an empty list, not an error.
    EXPECT_TRUE(vj::unconfirmed_submissions(tmp / "missing").empty());

    // Retired as a changed payload retires them: kept beside the clips, no longer guarding.
    EXPECT_EQ(vj::retire_unconfirmed_submissions({found[0], found[1]}), 2u);
    const auto left = vj::unconfirmed_submissions(tmp.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].clip_id, "episode_009_X");
    std::size_t archived = 0;
    for (const auto& entry : fs::directory_iterator(clips / "_unconfirmed_submits")) {
        // Adds 1 for a matching name and 0 otherwise.
        archived += entry.path().filename().string().rfind("episode_00", 0) == 0;
        if (entry.path().filename().string().rfind("episode_001_E01_C07.ark.submit_pending.", 0) == 0)
            EXPECT_EQ(app::json::parse(test_support::read_file(entry.path()))["fingerprint"], "f1");
    }
    // Two markers retired just now plus the one that was placed there at the start.
    EXPECT_EQ(archived, 3u);
    // The entry in found is a snapshot from before the move. Its marker has left the clips folder,
    // so a second request moves nothing and reports 0.
    EXPECT_EQ(vj::retire_unconfirmed_submissions({found[0]}), 0u);  // gone already
}
