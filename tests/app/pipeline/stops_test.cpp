/*
 * Tests the two kinds of stop signal, one for a whole project and one for a single clip, together
 * with the update that marks a clip as stopped in the saved job list. Signals are files in the
 * project folder, so each test sets, reads and clears them in a temporary directory. Marking a
 * clip rewrites 06_video_jobs.json, which the last test does from many threads at once.
 */
#include "app/pipeline/stops.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "app/project/storage.h"
#include "tests/support/temp_dir.h"

using namespace app::pipeline;
using app::Json;
using test_support::TempDir;

TEST(StopFlag, RequestClearAndTest) {
    TempDir tmp;
    EXPECT_FALSE(is_stop_requested(tmp.path()));
    EXPECT_TRUE(request_stop(tmp.path()));
    EXPECT_TRUE(is_stop_requested(tmp.path()));
    // The flag file holds the time of the request; the six-digit fraction of a second is optional.
    const std::string stamp = test_support::read_file(tmp / "STOP_REQUESTED");
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)"))) << stamp;
    clear_stop_signal(tmp.path());
    EXPECT_FALSE(is_stop_requested(tmp.path()));
    // Clearing a flag that is already gone must not fail.
    EXPECT_NO_THROW(clear_stop_signal(tmp.path()));
}

TEST(StopFlag, MissingProjectFolderGivesFalseAndCreatesNothing) {
    TempDir tmp;
    // A project folder that does not exist is reported as false and not created, so a stop cannot
    // leave an empty project behind.
    EXPECT_FALSE(request_stop(tmp / "missing"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "missing"));
}

TEST(ClipStop, FileNames) {
    struct Case {
        Json episode, clip;
        std::string name;
    };
    // Letters, digits, "_" and "-" are kept, and each other character becomes one "_". "片段" gives
    // two underscores after the separator, hence "3___": characters are counted, not UTF-8 bytes.
    // Number 3 and text "3" give the same name, but "03" keeps its zero.
    const std::vector<Case> cases = {
        {3, "E03_C01", "3_E03_C01"},    {"03", "E03_C01", "03_E03_C01"}, {3, "E03/C01", "3_E03_C01"},
        {3, "E03.C01", "3_E03_C01"},    {3, "片段", "3___"},             {"3", "a-b c", "3_a-b_c"},
    };
    for (const auto& c : cases) EXPECT_EQ(clip_stop_name(c.episode, c.clip), c.name) << c.clip.dump();
    EXPECT_EQ(clip_stop_signal_path("/p", 3, "E03_C01"), std::filesystem::path("/p/clip_stops/3_E03_C01.stop"));
}

TEST(ClipStop, RequestCreatesFolderAndClears) {
    TempDir tmp;
    EXPECT_TRUE(request_clip_stop(tmp.path(), 3, "E03_C01"));
    EXPECT_TRUE(is_clip_stop_requested(tmp.path(), "3", "E03_C01"));
    EXPECT_FALSE(is_clip_stop_requested(tmp.path(), "03", "E03_C01"));
    EXPECT_TRUE(request_clip_stop(tmp.path(), 3, "E03_C02"));
    // A file that is no stop signal, to show that clearing all signals leaves it in place.
    test_support::write_file(tmp / "clip_stops" / "keep.txt", "x");
    clear_clip_stop_signal(tmp.path(), 3, "E03_C01");
    EXPECT_FALSE(is_clip_stop_requested(tmp.path(), 3, "E03_C01"));
    EXPECT_NO_THROW(clear_clip_stop_signal(tmp.path(), 3, "E03_C01"));
    clear_all_clip_stops(tmp.path());
    EXPECT_FALSE(is_clip_stop_requested(tmp.path(), 3, "E03_C02"));
    EXPECT_TRUE(std::filesystem::exists(tmp / "clip_stops" / "keep.txt"));
    TempDir empty;
    EXPECT_NO_THROW(clear_all_clip_stops(empty.path()));
}

TEST(ClipStop, MarkStoppedLocally) {
    TempDir tmp;
    // A missing job list and, below, an unreadable one both give an empty result and no exception.
    EXPECT_FALSE(mark_clip_stopped_locally(tmp.path(), 3, "E03_C01"));
    test_support::write_file(tmp / "06_video_jobs.json", "not json");
    EXPECT_FALSE(mark_clip_stopped_locally(tmp.path(), 3, "E03_C01"));

    // The rows differ in what they reveal about submission: C01 has a task id and a remote status,
    // C02 only a remote status, C03 neither. The first two get the message about a job already on
    // the server, C03 the plain one. The loose string must survive untouched.
    const Json jobs = Json::parse(R"([
      {"episode": 3, "clip_id": "E03_C01", "status": "running", "task_id": "t1", "remote_status": "SUCCESS", "x": 1},
      {"episode": 3, "clip_id": "E03_C02", "status": "pending", "remote_status": "queued"},
      {"episode": 3, "clip_id": "E03_C03", "status": "waiting"},
      {"episode": 3, "clip_id": "E03_C04", "status": "completed"},
      "loose",
      {"episode": 3, "clip_id": "E03_C01", "status": "cancelled"}
    ])");
    app::storage::write_json(tmp / "06_video_jobs.json", jobs);
    const auto out = mark_clip_stopped_locally(tmp.path(), "3", "E03_C01");
    ASSERT_TRUE(out);
    const Json disk = app::storage::read_json(tmp / "06_video_jobs.json");
    EXPECT_EQ(disk, *out);
    EXPECT_EQ(disk[0]["status"], "cancelled");
    EXPECT_EQ(disk[0]["message"], "本地已停止等待；任务已提交服务器，等待完成后可继续");
    EXPECT_EQ(disk[0]["task_id"], "t1");
    EXPECT_EQ(disk[0]["remote_status"], "SUCCESS");
    EXPECT_EQ(disk[5]["status"], "cancelled");  // every match, already cancelled included
    EXPECT_EQ(disk[4], "loose");

    EXPECT_EQ((*mark_clip_stopped_locally(tmp.path(), 3, "E03_C02"))[1]["message"],
              "本地已停止等待；任务已提交服务器，等待完成后可继续");
    EXPECT_EQ((*mark_clip_stopped_locally(tmp.path(), 3, "E03_C03"))[2]["message"], "已停止该片段，其它片段继续生成");
    // "03" does not match the stored number 3, although the text "3" did above.
    EXPECT_FALSE(mark_clip_stopped_locally(tmp.path(), "03", "E03_C03"));
    const std::string before = test_support::read_file(tmp / "06_video_jobs.json");
    EXPECT_FALSE(mark_clip_stopped_locally(tmp.path(), 3, "E03_C04"));
    // A completed clip cannot be marked as stopped, and the file keeps its exact bytes.
    EXPECT_EQ(test_support::read_file(tmp / "06_video_jobs.json"), before);
}

TEST(ClipStop, ParallelMarksLoseNothing) {
    TempDir tmp;
    Json jobs = Json::array();
    for (int i = 0; i < 40; ++i) jobs.push_back({{"episode", 1}, {"clip_id", "C" + std::to_string(i)}, {"status", "running"}});
    app::storage::write_json(tmp / "06_video_jobs.json", jobs);
    std::vector<std::thread> threads;
    // Each thread reads, changes and writes the same file. If two of these updates overlapped, the
    // later write would bring back "running" for the other thread's clip.
    for (int i = 0; i < 40; ++i)
        threads.emplace_back([&, i] { mark_clip_stopped_locally(tmp.path(), 1, "C" + std::to_string(i)); });
    for (auto& t : threads) t.join();
    for (const auto& job : app::storage::read_json(tmp / "06_video_jobs.json")) EXPECT_EQ(job["status"], "cancelled");
}
