/*
 * Drives a Pipeline object directly, without running its production stages: opening it on a new or
 * resumed folder, keeping other workers out of that folder, and reading and writing its files
 * there. The tests build it through make(), which registers a job in the shared REGISTRY, and then
 * compare the object, the registry record and the files on disk. Lifetime matters: a Pipeline
 * holds its folder until it is destroyed, so a test that reopens a folder must first drop the
 * earlier object. Stops arrive by two routes, REGISTRY().cancel and a stop request left for the
 * folder, and both are covered. Locking is tested with real threads, child processes and killed
 * holders.
 */
#include "app/pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "app/base/json.h"
#include "app/llm/cost.h"
#include "app/pipeline/job_lock.h"
#include "app/pipeline/stops.h"
#include "app/project/runtime_paths.h"
#include "app/project/storage.h"
#include "tests/support/child_process.h"
#include "tests/support/lock_holder.h"
#include "tests/support/temp_dir.h"

using namespace app::pipeline;
using app::Json;
namespace stdfs = std::filesystem;
using test_support::read_file;
using test_support::contents_of_files_named;
using test_support::write_file;

namespace {

// The three keys share the word "secret", so the config test can look for one word to prove that
// none of the values reached the disk.
app::models::ProjectConfig config(const std::string& title = "夜色", std::int64_t episodes = 48) {
    app::models::ProjectConfig cfg;
    cfg.title = title;
    cfg.source_text = "原文";
    cfg.episode_count = episodes;
    cfg.api.api_key = "sk-secret";
    cfg.image.api_key = "img-secret";
    cfg.video.api_key = "vid-secret";
    return cfg;
}

// Registers a new job on each call, even for a folder that was used before. Used as a temporary,
// as in make(folder)->dir, the Pipeline dies at the end of the statement and gives its folder up
// again.
std::unique_ptr<Pipeline> make(const std::optional<stdfs::path>& resume = std::nullopt,
                               const std::string& mode = "full", app::models::ProjectConfig cfg = config()) {
    return std::make_unique<Pipeline>(std::move(cfg), REGISTRY().create(), resume, mode);
}

// Episodes are numbered from 1; the resume test relies on the number of cards, not on their
// titles.
Json cards(int n) {
    Json out = Json::array();
    for (int i = 1; i <= n; ++i) out.push_back({{"episode", i}, {"title", "第" + std::to_string(i) + "集"}});
    return out;
}

}  // namespace

TEST(PipelineConstruction, NewFolderFromTitleAndJobId) {
    auto p = make();
    // The folder name joins the title and the first 8 characters of the job id, so two jobs with
    // the same title get different folders as long as those characters differ.
    const std::string expected = "夜色_" + p->job->id.substr(0, 8);
    EXPECT_EQ(p->dir, app::runtime_paths::PROJECTS_DIR() / expected);
    EXPECT_TRUE(stdfs::is_directory(p->dir));
    // The path is recorded twice, in the registry's record and on the job object the pipeline
    // holds; both must agree with dir.
    EXPECT_EQ(REGISTRY().get(p->job->id).project_dir, p->dir.string());
    EXPECT_EQ(p->job->project_dir, p->dir.string());
    EXPECT_EQ(p->clip_count_range(), std::make_pair(4, 8));
    EXPECT_EQ(p->repair_clip_ceiling(), 12);
    EXPECT_EQ(p->clips_per_episode, 8);
}

TEST(PipelineConstruction, ModeFallsBackToFull) {
    EXPECT_EQ(make(std::nullopt, "comparison_only")->mode, "comparison_only");
    EXPECT_EQ(make(std::nullopt, "outline_only")->mode, "outline_only");
    // An unknown mode is not an error: it runs as "full".
    EXPECT_EQ(make(std::nullopt, "everything")->mode, "full");
}

// On resume the stored plan wins over the outline cards, and the cards over the requested count.
// With a plan of 48, 24 cards and 30 requested, mode "full" keeps 48, while "text_only" and
// "outline_only" take the requested 30.
TEST(PipelineConstruction, ResumeKeepsOnDiskSeriesLength) {
    struct Case {
        int plan;       // 0: no plan file
        int outline;    // cards written
        int requested;
        std::string mode;
        bool resume;
        int expected;
        // Kept last with a default, so that rows without a status file can leave it out.
        std::string status = "";  // status.json content, empty: none
    };
    const std::vector<Case> cases = {
        {24, 24, 48, "full", true, 24},         {48, 24, 30, "full", true, 48},
        {48, 24, 30, "text_only", true, 30},    {48, 24, 30, "outline_only", true, 30},
        {0, 0, 30, "storyboard_only", true, 30}, {24, 24, 48, "full", false, 48},
        {0, 12, 30, "sample_only", true, 12},   {24, 24, 48, "script_only", true, 24},
        // A reset project's partial status file: an outline still being written
        // does not count, any other last stage does.
        {0, 12, 30, "full", true, 30, R"({"state": "ready", "stage": "全剧大纲", "progress": 15, "message": ""})"},
        {0, 12, 30, "full", true, 12, R"({"state": "ready", "stage": "全剧大纲", "progress": 22, "message": ""})"},
        {0, 12, 30, "full", true, 12, R"({"state": "ready", "stage": "逐集剧本", "message": ""})"},
        {0, 12, 30, "full", true, 30, R"({"stage": "全剧大纲"})"},
    };
    for (const auto& c : cases) {
        const stdfs::path folder = test_support::make_project_folder("resume");
        if (c.plan) app::storage::write_json(folder / "02_outline_plan.json", {{"episode_count", c.plan}});
        if (c.outline) app::storage::write_json(folder / "02_series_outline.json", cards(c.outline));
        // With 12 cards and no plan, the outline stage at progress 15, or with no progress at all,
        // leaves the cards uncounted and 30 is used; progress 22 at the same stage makes the 12
        // count.
        if (!c.status.empty()) write_file(folder / "status.json", c.status);
        // A row with resume false still writes its files, but the pipeline gets a folder of its
        // own, so the 24 stored episodes have no effect and 48 stays.
        auto p = make(c.resume ? std::optional<stdfs::path>(folder) : std::nullopt, c.mode, config("夜色", c.requested));
        EXPECT_EQ(p->cfg.episode_count, c.expected) << c.mode << " " << c.plan << "/" << c.outline << " " << c.status;
        // The length in use and the length asked for are kept apart: cfg may say 24 while this
        // still says 48.
        EXPECT_EQ(p->_requested_episode_count, c.requested);
        p->_save_project_config();
        // The saved config holds the requested count, not the one taken from the files on disk.
        EXPECT_EQ(app::storage::read_json(p->dir / "config.json")["episode_count"], c.requested);
    }
}

TEST(PipelineConstruction, ResumeFolderMustBeAProject) {
    test_support::TempDir outside;
    try {
        make(outside.path());
        FAIL() << "an arbitrary folder was accepted";
    } catch (const app::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("不是可续跑的工程目录"), std::string::npos);
    }
    // The refusal must come before anything is created, so a wrongly chosen folder is left without
    // even a lock file.
    EXPECT_TRUE(stdfs::is_empty(outside.path()));
    write_file(outside / "status.json", R"({"state": "ready"})");
    EXPECT_EQ(make(outside.path())->dir, outside.path());

    test_support::TempDir other;
    write_file(other / "config.json", "{}");
    EXPECT_NO_THROW(make(other.path()));
    // A folder inside the projects folder is created when missing.
    const stdfs::path fresh = app::runtime_paths::PROJECTS_DIR() / "续跑_新建";
    EXPECT_EQ(make(fresh)->dir, fresh);
    EXPECT_TRUE(stdfs::is_directory(fresh));
    // Climbing out of the projects folder does not count as inside.
    EXPECT_THROW(make(app::runtime_paths::PROJECTS_DIR() / ".." / "escape"), app::ValueError);
}

TEST(PipelineConstruction, OneJobPerProjectFolderAcrossProcesses) {
    const stdfs::path folder = test_support::make_project_folder("busy");
    write_file(folder / "status.json", "{}");
    auto first = make(folder);
    // Registered separately rather than through make(), so that its record can still be looked up
    // after the constructor has thrown.
    const auto second_job = REGISTRY().create();
    try {
        Pipeline second(config(), second_job, folder);
        FAIL() << "a second job on one folder must be refused";
    } catch (const ProjectBusy& e) {
        EXPECT_NE(std::string(e.what()).find(folder.string()), std::string::npos) << e.what();
    }
    // Refused before anything was written.
    EXPECT_EQ(REGISTRY().get(second_job->id).project_dir, "");
    // The file must still hold the exact bytes written above, which shows that the refused job did
    // not record a status over the running one's.
    EXPECT_EQ(read_file(folder / "status.json"), "{}");
    // Another process is refused the same way.
    EXPECT_EQ(test_support::run_in_child([&] {
                  // The child answers through its exit status: 3 means ProjectBusy was thrown, 0
                  // would mean it got the folder.
                  try {
                      Pipeline other(config(), REGISTRY().create(), folder);
                  } catch (const ProjectBusy&) {
                      return 3;
                  }
                  return 0;
              }),
              3);
    // Once the first job is over the folder is free; the lock is no project file.
    first.reset();
    auto next = make(folder);
    const auto files = next->_file_manifest();
    // The lock file lies in the project folder, so the manifest has to leave it out by name.
    EXPECT_EQ(std::count(files.begin(), files.end(), PIPELINE_LOCK_FILE), 0);
    next.reset();
    // A job killed mid-run leaves no stale lock behind.
    EXPECT_EQ(test_support::run_in_child([&] {
                  // SIGKILL runs no destructors, so the folder can only come free because the
                  // system drops the lock with the process. The helper reports the death as 128
                  // plus the signal number, 137 for SIGKILL.
                  Pipeline doomed(config(), REGISTRY().create(), folder);
                  ::raise(SIGKILL);
                  return 0;
              }),
              128 + SIGKILL);
    EXPECT_NO_THROW(make(folder));
}

// Pictures being made for a project (by a window of this process or of
// another one) and a job never run at once: each refuses the other, saying
// what runs, and a killed holder leaves nothing locked.
TEST(PipelineConstruction, PicturesAndAJobKeepEachOtherOutOfAFolder) {
    const stdfs::path folder = test_support::make_project_folder("pictures");
    write_file(folder / "status.json", "{}");
    const std::string job_start_refused =
        "本工程正在生成图片（角色定妆图全部生成）；图片生成期间不能启动任务，请等图片生成完成后再启动";
    {
        // The returned object owns the lock: it is held until the enclosing block ends, and the
        // checks inside the block depend on that.
        auto pictures = take_images_lock(folder, "角色定妆图全部生成");
        ASSERT_TRUE(pictures.lock) << pictures.refusal;
        // The same process is refused too. The result then has an empty lock and a text that names
        // the work the holder described, not the work asked for.
        const auto second = take_images_lock(folder, "单张图片重生");
        EXPECT_FALSE(second.lock);
        EXPECT_EQ(second.refusal,
                  "本工程正在另一个窗口或进程中生成图片（角色定妆图全部生成）；请等那边的图片生成完成后再试");
        for (const char* mode : {"full", "storyboard_only", "sample_only", "comparison_only"}) {
            try {
                make(folder, mode);
                ADD_FAILURE() << mode << " started beside the pictures";
            } catch (const ProjectBusy& e) {
                EXPECT_EQ(std::string(e.what()), job_start_refused) << mode;
            }
            EXPECT_FALSE(job_lock_held(folder)) << mode;  // the refused job let the folder go
        }
        EXPECT_EQ(read_file(folder / "status.json"), "{}");
        // The description can change while the lock is held, and a reader who asks afterwards gets
        // the new text.
        describe_images_work(*pictures.lock, "关键道具全部生成、单张图片重生");
        EXPECT_EQ(images_lock_work(folder), "关键道具全部生成、单张图片重生");
    }
    EXPECT_FALSE(images_lock_held(folder));
    // Once the lock is released the description reads as empty, so an old text cannot pass for
    // running work.
    EXPECT_EQ(images_lock_work(folder), "");

    // Held by another process: refused the same way, and free once that process is killed.
    test_support::LockHeldElsewhere other(folder / IMAGES_LOCK_FILE, "场景地点全部生成");
    EXPECT_TRUE(other.held());
    try {
        make(folder);
        ADD_FAILURE() << "a job started beside another process's pictures";
    } catch (const ProjectBusy& e) {
        EXPECT_EQ(std::string(e.what()), "本工程正在生成图片（场景地点全部生成）；图片生成期间不能启动任务，请等图片生成完成后再启动");
    }
    // Ending the helper kills it, so the next check shows that the lock goes with the process and
    // needs no cleanup.
    EXPECT_EQ(other.end(), 128 + SIGKILL);
    EXPECT_FALSE(images_lock_held(folder));

    // A live job refuses pictures in turn; they may start once it is over.
    auto job = make(folder);
    const auto refused = take_images_lock(folder, "单张图片重生");
    EXPECT_FALSE(refused.lock);
    EXPECT_EQ(refused.refusal, "本工程正有任务在运行（本窗口、其他窗口或其他进程）；任务运行期间不能生成图片，"
                               "请等任务结束或停止后再生成");
    // A refused request must not keep the pictures lock, or it would block the next job on this
    // folder.
    EXPECT_FALSE(images_lock_held(folder));
    // Copied now, because the registry update below needs the id after the Pipeline is gone.
    const std::string id = job->job->id;
    job.reset();
    REGISTRY().update(id, {{"state", "completed"}});
    EXPECT_TRUE(take_images_lock(folder, "单张图片重生").lock);
}

TEST(PipelineConstruction, OpeningAProjectRemovesStaleTemporaries) {
    const stdfs::path folder = test_support::make_project_folder("stale");
    write_file(folder / "config.json", "{}");
    write_file(folder / ".status-k1ll3d_x.tmp", "{\"half\": ");
    // A temporary in a subfolder has to go as well, so the cleanup cannot stop at the top level.
    write_file(folder / "03_scripts" / ".episode_004-q0q0q0q0.tmp", std::string(4096, 'x'));
    auto p = make(folder);
    EXPECT_FALSE(stdfs::exists(folder / ".status-k1ll3d_x.tmp"));
    EXPECT_FALSE(stdfs::exists(folder / "03_scripts" / ".episode_004-q0q0q0q0.tmp"));
    EXPECT_TRUE(stdfs::exists(folder / "config.json"));
}

// A killed job leaves covers, join folders and download parts behind; the
// next job on the folder removes them, but never what a live process holds
// nor a user's file that only looks like one.
TEST(PipelineConstruction, OpeningAProjectRemovesWhatKilledMediaWorkLeft) {
    const stdfs::path folder = test_support::make_project_folder("crashed");
    write_file(folder / "config.json", "{}");
    // A child that has exited and been waited for supplies a process id that no longer belongs to
    // a running process.
    const pid_t dead = test_support::start_child([] { return 0; });
    test_support::wait_child(dead);
    const std::string gone = std::to_string(dead);
    // The parent process outlives this test and is not the test itself, so its id stands for
    // another maker that is still running.
    const std::string alive = std::to_string(::getppid());
    const stdfs::path thumbs = folder / "07_final_episodes" / "thumbnails";
    const stdfs::path finals = folder / "07_final_episodes";
    const std::vector<stdfs::path> swept = {
        thumbs / (".episode_001-" + gone + "-0.jpg"),
        folder / "06_video_clips" / "thumbnails" / (".clip_E01_C01-" + gone + "-7.jpg"),
        folder / "06_video_clips" / ".E01_C01.mp4.download-Ab12Cd.part",
        folder / "04_assets" / "characters" / ".林晚.png.download-zz9QQ0.part",
        finals / ".concat-Xy12ab" / "clips.txt",
    };
    // A second file in the same join folder, so that the check further down shows the folder going
    // with all its contents.
    write_file(finals / ".concat-Xy12ab" / "episode_001.mp4", std::string(2048, 'v'));
    // Near misses, one rule apart from the swept names. The random suffix has six characters, so
    // "download-abc" with three and "concat-short" with five do not match; a missing leading dot,
    // another place or a nested folder also spares the file.
    const std::vector<stdfs::path> kept = {
        thumbs / (".episode_002-" + alive + "-0.jpg"),           // its maker still runs
        thumbs / ("episode_003-" + gone + "-0.jpg"),             // no leading dot: a user's picture
        finals / (".episode_004-" + gone + "-0.jpg"),            // not beside the thumbnails
        folder / "06_video_clips" / ".E01_C02.mp4.download-abc.part",
        folder / "06_video_clips" / "E01_C03.mp4.download-Ab12Cd.part",
        folder / "notes" / ".concat-abcdef" / "mine.txt",        // not a join folder's place
        finals / ".concat-Keep12" / "sub" / "mine.txt",          // holds a folder: not ours
        finals / ".concat-short" / "clips.txt",
        folder / "06_video_clips" / ".E01_C04.mp4.download-Live01.part",
        finals / ".concat-Live01" / "clips.txt",
    };
    for (const auto& f : swept) write_file(f, "x");
    for (const auto& f : kept) write_file(f, "x");
    // A download and a join of a live process hold their locks.
    const int part = ::open((folder / "06_video_clips" / ".E01_C04.mp4.download-Live01.part").c_str(), O_RDONLY);
    // The join lock sits on the directory itself. flock belongs to the open file description, so
    // the cleanup, which opens the path anew, meets a conflict even though both run in this
    // process.
    const int join = ::open((finals / ".concat-Live01").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::flock(part, LOCK_EX), 0);
    ASSERT_EQ(::flock(join, LOCK_EX), 0);

    auto p = make(folder);
    for (const auto& f : swept) EXPECT_FALSE(stdfs::exists(f)) << f;
    EXPECT_FALSE(stdfs::exists(finals / ".concat-Xy12ab"));
    for (const auto& f : kept) EXPECT_TRUE(stdfs::exists(f)) << f;
    ::close(part);
    ::close(join);
}

TEST(PipelineConfig, NoKeysAndCurrentTitle) {
    auto p = make();
    // The title changes after the folder was named, so the saved file has to follow cfg and not
    // the folder name.
    p->cfg.title = "新标题";
    p->_save_project_config();
    const std::string text = read_file(p->dir / "config.json");
    // Neither the field name nor a value may appear: an empty api_key entry would fail here too.
    EXPECT_EQ(text.find("api_key"), std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos);
    const Json data = Json::parse(text);
    EXPECT_EQ(data["title"], "新标题");
    // Key order is part of the format, which is why the first key is compared and not just its
    // presence.
    EXPECT_EQ(data.begin().key(), "title");
    EXPECT_EQ(data["api"].begin().key(), "provider");
    EXPECT_NE(text.find("\"title\": \"新标题\""), std::string::npos);
}

TEST(PipelineStatus, RecordsRoundedProgressStepAndFile) {
    auto p = make();
    REGISTRY().update(p->job->id, {{"state", "running"}});
    p->status("全剧大纲", 21.26, "正在生成");
    const auto r = REGISTRY().get(p->job->id);
    EXPECT_EQ(r.stage, "全剧大纲");
    EXPECT_EQ(r.progress, 21.3);
    EXPECT_EQ(r.step, 3);
    // The position within step 3 is stored beside the overall progress and is also rounded to one
    // decimal.
    EXPECT_EQ(r.step_progress, 94.7);
    EXPECT_EQ(r.message, "正在生成");
    EXPECT_EQ(r.state, "running");
    const std::string text = read_file(p->dir / "status.json");
    const Json file = Json::parse(text);
    std::vector<std::string> keys;
    for (auto it = file.begin(); it != file.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "state", "stage", "progress", "step_progress", "step", "message",
                                              "project_dir", "errors", "metrics", "created_at", "updated_at"}));
    // Pins two-space indentation and unescaped text, neither of which a parsed comparison would
    // notice.
    EXPECT_NE(text.find("\n  \"stage\": \"全剧大纲\""), std::string::npos);

    // The nearest tenth of the exact binary value, exact ties to even.
    for (const auto& [given, stored] : std::vector<std::pair<double, double>>{{37.25, 37.2}, {37.35, 37.4}, {0.15, 0.1}}) {
        // 37.25 is an exact tie and goes to the even 37.2. 37.35 is stored slightly above its
        // decimal value and gives 37.4, while 0.15 is stored slightly below and gives 0.1.
        p->status("逐集剧本", given, "m");
        EXPECT_EQ(REGISTRY().get(p->job->id).progress, stored) << given;
    }
    p->status("逐集剧本", 22, "m");
    // A whole number passed in is written without a fraction; the comma in the searched text rules
    // out "22.0".
    EXPECT_NE(read_file(p->dir / "status.json").find("\"progress\": 22,"), std::string::npos);
    p->status("视频生成", 99.95, "m");
    // A rounded value stays a floating-point number, so 99.95 is written as 100.0 and not as 100.
    EXPECT_NE(read_file(p->dir / "status.json").find("\"progress\": 100.0,"), std::string::npos);
}

// A holder of the status file's lock (the window's stop rewrites the file
// read-modify-write) never has a status written between its read and its write.
TEST(PipelineStatus, WritesWaitForAHolderOfTheStatusFileLock) {
    auto p = make();
    REGISTRY().update(p->job->id, {{"state", "running"}});
    p->status("全剧大纲", 8, "before");
    const stdfs::path path = p->dir / "status.json";
    // Declared outside the block so that the join can come after the lock is released; joining
    // while holding it would deadlock, as the writer is waiting for that lock.
    std::thread writer;
    {
        std::lock_guard guard(app::storage::file_lock(path));
        writer = std::thread([&] { p->status("全剧大纲", 9, "after"); });
        // Gives the writer time to reach the lock. If it ignored the lock, "after" would be in the
        // file by the next read.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_NE(read_file(path).find("\"message\": \"before\""), std::string::npos);
    }
    writer.join();
    EXPECT_NE(read_file(path).find("\"message\": \"after\""), std::string::npos);
}

TEST(PipelineStatus, StoppedJobRecordsNothing) {
    auto p = make();
    p->status("全剧大纲", 8, "before");
    const std::string before = read_file(p->dir / "status.json");
    REGISTRY().cancel(p->job->id);
    EXPECT_THROW(p->status("全剧大纲", 10, "after"), PipelineCancelled);
    // The stop is tested before the write, so the file stays the same byte for byte.
    EXPECT_EQ(read_file(p->dir / "status.json"), before);
    EXPECT_EQ(REGISTRY().get(p->job->id).state, "stopping");
    // This is the message set by cancel; the rejected status call must not replace it with its
    // own.
    EXPECT_EQ(REGISTRY().get(p->job->id).message, "正在安全停止并保存检查点");
}

TEST(PipelineStops, EnsureRunningTestsRegistryThenFile) {
    auto p = make();
    EXPECT_NO_THROW(p->ensure_running());
    // Only the folder's signal is set here and the registry is not told, so the throw below proves
    // that the signal alone is enough.
    request_stop(p->dir);
    try {
        p->ensure_running();
        FAIL();
    } catch (const PipelineCancelled& e) {
        EXPECT_STREQ(e.what(), "用户停止了当前任务");
    }
    // Clearing the signal lets the same job go on, so a stop by this route is not remembered in
    // the Pipeline object.
    clear_stop_signal(p->dir);
    EXPECT_NO_THROW(p->ensure_running());
    REGISTRY().cancel(p->job->id);
    EXPECT_THROW(p->ensure_running(), PipelineCancelled);
}

TEST(PipelineStops, WaitOrCancel) {
    auto p = make();
    EXPECT_NO_THROW(p->_wait_or_cancel(0));
    // Zero and negative waits are valid and mean no wait.
    EXPECT_NO_THROW(p->_wait_or_cancel(-1));
    EXPECT_NO_THROW(p->_wait_or_cancel(0.25));
    // The stop arrives about 0.3 s into a 30 s wait, so the wait has to look for stops while it
    // runs and not only at its start or end.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        request_stop(p->dir);
    });
    EXPECT_THROW(p->_wait_or_cancel(30), PipelineCancelled);  // returns long before 30 s
    stopper.join();
}

TEST(PipelineCheckpoint, ProducesOnceAndReuses) {
    auto p = make();
    int calls = 0;
    // The call number is stored in the value, so "n" tells which production a result came from.
    auto producer = [&] {
        ++calls;
        return Json{{"characters", Json::array()}, {"n", calls}};
    };
    EXPECT_EQ(p->checkpoint("04_assets.json", producer)["n"], 1);
    EXPECT_EQ(p->checkpoint("04_assets.json", producer)["n"], 1);
    EXPECT_EQ(calls, 1);
    // A file that holds null counts as not produced: the producer runs a second time and its
    // result replaces the file.
    write_file(p->dir / "04_assets.json", "null");
    EXPECT_EQ(p->checkpoint("04_assets.json", producer)["n"], 2);
    EXPECT_EQ(app::storage::read_json(p->dir / "04_assets.json")["n"], 2);
    write_file(p->dir / "sub" / "empty.json", "");
    // An empty file is an error, unlike null: the call throws and the producer is not run, so
    // calls stays at 2.
    EXPECT_THROW(p->checkpoint("sub/empty.json", producer), app::ValueError);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(p->checkpoint("deep/new.json", producer)["n"], 3);  // folders created
    REGISTRY().cancel(p->job->id);
    // A cancelled job is refused even when the stored value could simply be returned.
    EXPECT_THROW(p->checkpoint("04_assets.json", producer), PipelineCancelled);
}

// Reports are the same issue when stage, location and problem all match. The five short reports
// therefore make three records, the first with count 3.
TEST(PipelineSoftIssues, CountsCutsAndCaps) {
    auto p = make();
    const auto file = p->dir / "quality_soft_issues.json";
    p->_soft_issue("全剧大纲", "第1集", "节奏偏慢");
    p->_soft_issue("全剧大纲", "第1集", "节奏偏慢");
    p->_soft_issue("全剧大纲", "第1集", "节奏偏慢");
    p->_soft_issue("全剧大纲", "第2集", "节奏偏慢");
    p->_soft_issue("逐集剧本", "第1集", "节奏偏慢");
    Json issues = app::storage::read_json(file);
    ASSERT_EQ(issues.size(), 3u);
    EXPECT_EQ(issues[0], Json({{"stage", "全剧大纲"}, {"location", "第1集"}, {"problem", "节奏偏慢"}, {"count", 3}}));

    // Both texts share 400 characters and differ only in the 401st. Cut to 400 they become equal,
    // so they share one record with count 2.
    std::string long_a, long_b;
    for (int i = 0; i < 400; ++i) long_a += "字";
    long_b = long_a + "甲";
    long_a += "乙";
    p->_soft_issue("并行分镜", "第3集", long_a);
    p->_soft_issue("并行分镜", "第3集", long_b);
    issues = app::storage::read_json(file);
    ASSERT_EQ(issues.size(), 4u);
    EXPECT_EQ(issues[3]["count"], 2);
    // The cut counts characters, not bytes: 400 characters of three UTF-8 bytes each make 1200
    // bytes, with no character split.
    EXPECT_EQ(issues[3]["problem"].get<std::string>().size(), 400u * 3);
}

TEST(PipelineSoftIssues, StoredCountForms) {
    auto p = make();
    const auto file = p->dir / "quality_soft_issues.json";
    app::storage::write_json(file, Json::parse(R"([
      {"stage": "s", "location": "a", "problem": "p", "count": null},
      {"stage": "s", "location": "b", "problem": "p"},
      {"stage": "s", "location": "c", "problem": "p", "count": 2.7},
      {"stage": "s", "location": "d", "problem": "p", "count": "5"},
      {"stage": "s", "location": "e", "problem": "p", "count": "x"},
      7
    ])"));
    // A null or absent count is taken as 1 and becomes 2, 2.7 is cut to 2 and becomes 3, and the
    // text "5" becomes 6. The bad count of "e" does no harm yet, because no report here matches
    // that record.
    for (const char* loc : {"a", "b", "c", "d"}) p->_soft_issue("s", loc, "p");
    const Json issues = app::storage::read_json(file);
    EXPECT_EQ(issues[0]["count"], 2);
    EXPECT_EQ(issues[1]["count"], 2);
    EXPECT_EQ(issues[2]["count"], 3);
    EXPECT_EQ(issues[3]["count"], 6);
    // An entry that is not an object is carried through unchanged.
    EXPECT_EQ(issues[5], 7);
    // A count that is no number makes the file unreadable: kept aside, the list starts afresh.
    const std::string before = read_file(file);
    p->_soft_issue("s", "e", "p");
    EXPECT_EQ(app::storage::read_json(file), Json::parse(R"([{"stage": "s", "location": "e", "problem": "p", "count": 1}])"));
    // The file set aside must equal the old one byte for byte, so no earlier report is lost when
    // the list restarts.
    EXPECT_EQ(contents_of_files_named(p->dir, "quality_soft_issues.unreadable-"), std::vector<std::string>{before});
    // Valid JSON that is not a list also leads to a new list, holding just the new report.
    app::storage::write_json(file, Json{{"not", "a list"}});
    p->_soft_issue("s", "x", "p");
    EXPECT_EQ(app::storage::read_json(file).size(), 1u);
}

TEST(PipelineSoftIssues, KeepsLast500) {
    auto p = make();
    const auto file = p->dir / "quality_soft_issues.json";
    Json issues = Json::array();
    for (int i = 0; i < 500; ++i) issues.push_back({{"stage", "s"}, {"location", std::to_string(i)}, {"problem", "p"}, {"count", 1}});
    app::storage::write_json(file, issues);
    // Location "10" is already listed, so only its count rises and the full list drops nothing.
    // The new location below pushes out the oldest record, "0".
    p->_soft_issue("s", "10", "p");
    EXPECT_EQ(app::storage::read_json(file).size(), 500u);
    EXPECT_EQ(app::storage::read_json(file)[0]["location"], "0");
    p->_soft_issue("s", "new", "p");
    const Json after = app::storage::read_json(file);
    EXPECT_EQ(after.size(), 500u);
    EXPECT_EQ(after[0]["location"], "1");
    EXPECT_EQ(after[499]["location"], "new");
}

// Reading, changing and writing the list has to be one locked step; otherwise two threads could
// start from the same list and one report would vanish.
TEST(PipelineSoftIssues, ParallelReportsLoseNothing) {
    auto p = make();
    std::vector<std::thread> workers;
    for (int t = 0; t < 12; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                p->_soft_issue("逐集剧本", "第" + std::to_string(t) + "集", "问题" + std::to_string(i));
                p->_soft_issue("并行分镜", "共用", "同一问题");
            }
        });
    for (auto& w : workers) w.join();
    const Json issues = app::storage::read_json(p->dir / "quality_soft_issues.json");
    // 12 threads with 10 problems of their own give 120 records, and the shared one makes 121. The
    // shared record is reported 12 times 10, hence its count of 120.
    EXPECT_EQ(issues.size(), 121u);
    for (const auto& issue : issues)
        if (issue["location"] == "共用") EXPECT_EQ(issue["count"], 120);
}

TEST(PipelineStops, MarkUnfinishedJobsCancelled) {
    auto p = make();
    const auto file = p->dir / "06_video_jobs.json";
    // Without a jobs file there is nothing to mark, and no empty file may be created for it.
    EXPECT_NO_THROW(p->_mark_unfinished_jobs_cancelled("m"));
    EXPECT_FALSE(stdfs::exists(file));
    Json jobs = Json::array();
    // Order matters to the loops below: the first three states are unfinished and get cancelled,
    // the last three are final and must keep even their old message.
    for (const char* s : {"pending", "running", "waiting", "completed", "failed", "cancelled"})
        jobs.push_back({{"status", s}, {"task_id", "t"}, {"message", "old"}});
    app::storage::write_json(file, jobs);
    p->_mark_unfinished_jobs_cancelled("本地任务已停止");
    const Json after = app::storage::read_json(file);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(after[i]["status"], "cancelled");
        EXPECT_EQ(after[i]["message"], "本地任务已停止");
        // The task id survives the change, so the record still points at the task it had.
        EXPECT_EQ(after[i]["task_id"], "t");
    }
    for (int i = 3; i < 6; ++i) EXPECT_EQ(after[i], jobs[i]);
    app::storage::write_json(file, Json{{"jobs", 1}});
    const std::string before = read_file(file);
    p->_mark_unfinished_jobs_cancelled("m");
    // JSON that is not a list is left untouched without an error, whereas text that cannot be
    // parsed throws below.
    EXPECT_EQ(read_file(file), before);
    write_file(file, "{broken");
    EXPECT_THROW(p->_mark_unfinished_jobs_cancelled("m"), app::ValueError);
}

TEST(PipelineMetrics, CountsBoardsClipsShots) {
    auto p = make();
    p->cfg.episode_seconds = 75;
    EXPECT_EQ(p->_metrics(Json::array()),
              Json({{"episodes", 0}, {"clips", 0}, {"shots", 0}, {"target_seconds", 0}}));
    // Builds a board whose clips hold three shots apiece, so 5 and 7 clips give 12 clips and 36
    // shots.
    auto board = [](int clips) {
        Json b = {{"episode", 1}, {"clips", Json::array()}};
        for (int i = 0; i < clips; ++i) b["clips"].push_back({{"clip_id", i}, {"shots", Json::array({1, 2, 3})}});
        return b;
    };
    EXPECT_EQ(p->_metrics(Json::array({board(5), board(7)})),
              Json({{"episodes", 2}, {"clips", 12}, {"shots", 36}, {"target_seconds", 150}}));
    // A board without clips, or a clip without shots, counts as zero there, but the board is still
    // an episode: two boards of 75 seconds make 150.
    EXPECT_EQ(p->_metrics(Json::array({Json{{"episode", 1}}, Json{{"clips", Json::array({Json::object()})}}})),
              Json({{"episodes", 2}, {"clips", 1}, {"shots", 0}, {"target_seconds", 150}}));
    EXPECT_THROW(p->_metrics(Json::array({"board"})), app::TypeError);
}

TEST(PipelineManifest, ListsEveryFileWithSlashes) {
    auto p = make();
    write_file(p->dir / "status.json", "{}");
    // The job's own lock files and the temporaries of writes are no project files.
    p->ledger->on_response(Json{{"usage", {{"prompt_tokens", 10}, {"completion_tokens", 1}}}});
    write_file(p->dir / "03_scripts" / ".episode_002-ab_9cd0e.tmp", "{");
    // A leading dot alone does not hide a file; only the pattern of a write's temporary does, as
    // with the .tmp file above.
    write_file(p->dir / ".notes", "kept");
    write_file(p->dir / "03_scripts" / "episode_001.json", "{}");
    write_file(p->dir / "_storyboard_backup_20260302_140309" / "05_storyboards" / "episode_001.json", "{}");
    // Only files are listed, so an empty folder leaves no entry.
    stdfs::create_directories(p->dir / "empty_folder");
    auto files = p->_file_manifest();
    // Sorted here so that the comparison does not depend on the order in which the folder is
    // walked.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{".notes", "03_scripts/episode_001.json",
                                               "_storyboard_backup_20260302_140309/05_storyboards/episode_001.json",
                                               "cost_ledger.json", "status.json"}));
}

TEST(PipelineCheckpoint, ParallelRequestsProduceOnce) {
    auto p = make();
    std::atomic<int> produced{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 8; ++i)
        workers.emplace_back([&] {
            const Json value = p->checkpoint("00_setting_map.json", [&] {
                // The pause keeps the first production open long enough for the other threads to
                // ask for the same file meanwhile.
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                return Json{{"run", ++produced}};
            });
            // Threads that came second must get the stored result of the first run, not one of
            // their own.
            EXPECT_EQ(value["run"], 1);
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(produced.load(), 1);
}
