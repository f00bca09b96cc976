// Window state, automatic model configuration, the user configuration file,
// the project scan and the live-job check behind resuming.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/base/fs.h"
#include "app/pipeline/job_lock.h"
#include "app/pipeline/job_registry.h"
#include "app/pipeline/pipeline.h"
#include "app/project/storage.h"
#include "app/project/credential_store.h"
#include "app/project/runtime_paths.h"
#include "app/project/user_config.h"
#include "desktop/constants.h"
#include "desktop/model_config.h"
#include "desktop/project_scan.h"
#include "desktop/window_state.h"
#include "desktop_fixtures.h"
#include "tests/support/temp_dir.h"

using app::Json;
using namespace desktop;
namespace stdfs = std::filesystem;

namespace {

class DesktopData : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        std::error_code ec;
        stdfs::remove_all(app::runtime_paths::PROJECTS_DIR(), ec);
        stdfs::create_directories(app::runtime_paths::PROJECTS_DIR());
        stdfs::remove_all(app::runtime_paths::CREDENTIALS_DIR(), ec);
        stdfs::create_directories(app::runtime_paths::CREDENTIALS_DIR());
        for (const auto& e : stdfs::directory_iterator(app::runtime_paths::WRITABLE_ROOT()))
            if (e.path().filename().string().rfind("desktop_config.json", 0) == 0) stdfs::remove(e.path());
        ::unsetenv("ARK_API_KEY");
        ::unsetenv("DEEPSEEK_API_KEY");
    }
    static Json config() { return app::json::parse(app::fs::read_utf8(CONFIG())); }
    static stdfs::path project(const std::string& name) {
        const auto p = app::runtime_paths::PROJECTS_DIR() / name;
        stdfs::create_directories(p);
        desktop_fixtures::write(p / "config.json", "{}");
        return p;
    }
    static void set_mtime(const stdfs::path& p, int seconds_ago) {
        stdfs::last_write_time(p, stdfs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
    }
};

}  // namespace

TEST_F(DesktopData, BlankStateFromUserConfiguration) {
    Json s = _empty_state();
    EXPECT_EQ(s["title"], "未创建项目");
    EXPECT_EQ(s["episode_seconds"], 75);
    EXPECT_EQ(s["generation_mode"], "sample");
    EXPECT_FALSE(s.contains("runtime_step"));
    EXPECT_FALSE(s.contains("outline_episodes"));
    EXPECT_FALSE(s.contains("outline_plan"));
    desktop_fixtures::write(CONFIG(), R"J({"video_resolution": "1080P", "video_aspect_ratio": "横屏16:9", "video_concurrency": 4,
        "adaptation_strength": 100, "generation_mode": "full", "episode_count": "many", "episode_seconds_min": 70})J");
    s = _empty_state();
    EXPECT_EQ(s["video_resolution"], "1080p");
    EXPECT_EQ(s["video_aspect_ratio"], "16:9");
    EXPECT_EQ(s["video_concurrency"], 4);
    EXPECT_EQ(s["adaptation_strength"], 100);
    EXPECT_EQ(s["generation_mode"], "full");
    // The unreadable count ends the reading: count and seconds keep their defaults.
    EXPECT_EQ(s["episode_count"], 48);
    EXPECT_EQ(s["episode_seconds_min"], 60);
    EXPECT_EQ(s["episode_seconds_max"], 90);
    desktop_fixtures::write(CONFIG(), R"J({"generation_mode": "FULL", "episode_count": 500, "episode_seconds_min": 130, "episode_seconds_max": 50})J");
    s = _empty_state();
    EXPECT_EQ(s["generation_mode"], "sample");
    EXPECT_EQ(s["episode_count"], 200);
    EXPECT_EQ(s["episode_seconds_min"], 60);
    EXPECT_EQ(s["episode_seconds_max"], 120);
}

TEST_F(DesktopData, ProjectChoice) {
    EXPECT_EQ(_load_project_state(""), _empty_state());
    stdfs::create_directories(app::runtime_paths::PROJECTS_DIR() / "no_config");
    project("_backup");
    desktop_fixtures::write(app::runtime_paths::PROJECTS_DIR() / "loose.txt", "x");
    EXPECT_EQ(_load_project_state(""), _empty_state());
    const auto older = project("older");
    const auto newer = project("newer");
    set_mtime(older, 100);
    set_mtime(newer, 10);
    EXPECT_EQ(_load_project_state("")["folder"], newer.string());
    EXPECT_EQ(_load_project_state((app::runtime_paths::PROJECTS_DIR() / "missing").string())["folder"], newer.string());
    const auto outside = stdfs::path(app::runtime_paths::PROJECTS_DIR()) / "_backup";
    EXPECT_EQ(_load_project_state(outside.string())["folder"], outside.string());
}

TEST_F(DesktopData, StepsCountsAndSettingsOfALoadedProject) {
    const auto f = project("p");
    desktop_fixtures::write(f / "06_video_jobs.json", R"([{"episode": 1, "status": "completed"}, 3])");
    Json s = _load_project_state(f.string());
    EXPECT_EQ(s["step"], 7);
    EXPECT_EQ(s["tasks"].size(), 2u);
    EXPECT_EQ(s["title"], "p");
    EXPECT_EQ(s["stage"], "等待");
    EXPECT_EQ(s["status_state"], "idle");
    stdfs::remove(f / "06_video_jobs.json");

    stdfs::create_directories(f / "03_scripts");
    desktop_fixtures::write(f / "02_series_outline.json", "{}");
    EXPECT_EQ(_load_project_state(f.string())["step"], 3);
    desktop_fixtures::write(f / "status.json", R"J({"state": "running", "stage": "导演分镜", "progress": 57.9})J");
    s = _load_project_state(f.string());
    EXPECT_EQ(s["step"], 6);
    EXPECT_EQ(s["progress"], 57);
    desktop_fixtures::write(f / "status.json", R"J({"state": "completed", "stage": "导演分镜"})J");
    EXPECT_EQ(_load_project_state(f.string())["step"], 3);
    stdfs::remove(f / "02_series_outline.json");
    desktop_fixtures::write(f / "01_story_bible.json", "{}");
    desktop_fixtures::write(f / "status.json", R"J({"state": "failed", "progress": 23.9})J");
    EXPECT_EQ(_load_project_state(f.string())["step"], 2);
    desktop_fixtures::write(f / "status.json", R"J({"state": "failed", "progress": 24})J");
    EXPECT_EQ(_load_project_state(f.string())["step"], 4);
    // The pilot's video gate opens on the video step; another video wait keeps the files' step.
    desktop_fixtures::write(f / "status.json", R"J({"state": "awaiting_video", "stage": "样片视频待确认", "step": 7})J");
    EXPECT_EQ(_load_project_state(f.string())["step"], 7);
    desktop_fixtures::write(f / "status.json", R"J({"state": "awaiting_video", "stage": "剧本已重生", "step": 4})J");
    EXPECT_EQ(_load_project_state(f.string())["step"], 2);

    desktop_fixtures::write(f / "config.json", R"J({"title": "", "generation_mode": "Full", "episode_count": 48})J");
    desktop_fixtures::write(f / "00_adapted_novel.json", "[1]");
    s = _load_project_state(f.string());
    EXPECT_EQ(s["title"], "");
    EXPECT_EQ(s["generation_mode"], "sample");
    desktop_fixtures::write(f / "00_adapted_novel.json", R"J({"title": "新题"})J");
    EXPECT_EQ(_load_project_state(f.string())["title"], "新题");

    // A planned outline of 40 episodes sets the episode count; manifest clips only count for it.
    desktop_fixtures::write(f / "02_outline_plan.json", R"J({"episode_count": 40})J");
    desktop_fixtures::write(f / "status.json", R"J({"state": "completed", "stage": "完成"})J");
    desktop_fixtures::write(f / "manifest.json", R"J({"metrics": {"episodes": 40, "clips": 300}})J");
    s = _load_project_state(f.string());
    EXPECT_EQ(s["outline_plan"], 40);
    EXPECT_EQ(s["episodes"], 40);
    EXPECT_EQ(s["clips"], 300);
    desktop_fixtures::write(f / "manifest.json", R"J({"metrics": {"episodes": 60, "clips": 300}})J");
    EXPECT_EQ(_load_project_state(f.string())["clips"], 0);
}

TEST_F(DesktopData, VideoSettingsInheritFromThePreviousProject) {
    const auto a = project("a");
    const auto b = project("b");
    desktop_fixtures::write(a / "config.json", R"J({"video_resolution": "1080p", "visual_style": "不存在的风格"})J");
    const Json first = _load_project_state(b.string());
    EXPECT_EQ(first["video_resolution"], "720p");
    const Json from_a = _load_project_state(a.string());
    EXPECT_EQ(_load_project_state(b.string(), from_a)["video_resolution"], "1080p");
}

TEST(ResumeDir, FolderRules) {
    test_support::TempDir dir;
    const std::string f = dir.path().string();
    EXPECT_FALSE(_resume_dir_for(f, false));
    EXPECT_EQ(_resume_dir_for(f, true), f);
    EXPECT_FALSE(_resume_dir_for("", true));
    EXPECT_FALSE(_resume_dir_for(f + "/missing", true));
    stdfs::create_directories(dir.path() / "source.txt");
    EXPECT_FALSE(_resume_dir_for(f, false));
    desktop_fixtures::write(dir.path() / "original_source.txt", "x");
    EXPECT_EQ(_resume_dir_for(f, false), f);
}

TEST_F(DesktopData, AutomaticModelConfiguration) {
    // Nothing to put in it: no file is made, so the launch can tell the user none is configured.
    EXPECT_FALSE(ensure_automatic_model_config());
    EXPECT_FALSE(stdfs::exists(CONFIG()));
    desktop_fixtures::write(CONFIG(), "{}");
    EXPECT_FALSE(ensure_automatic_model_config());  // nothing to change, nothing written

    const auto creds = app::credential_store::LOCAL_CREDENTIALS();
    desktop_fixtures::write(creds / ".studio_llm.json", R"J({"provider": "deepseek", "models": {"deepseek": "deepseek-chat"}})J");
    desktop_fixtures::write(creds / ".deepseek_api_key", "sk-local\n");
    desktop_fixtures::write(CONFIG(), R"J({"image": {"provider": "ark"}, "script": {"provider": "DeepSeek · 官方 API", "model": "x", "credential_dir": "/elsewhere"}, "episode_count": 12})J");
    EXPECT_TRUE(ensure_automatic_model_config());
    Json c = config();
    EXPECT_EQ(c["script"]["model"], "deepseek-chat");
    EXPECT_EQ(c["script"]["credential_dir"], creds.string());
    EXPECT_EQ(c.begin().key(), "image");  // other members keep their place
    EXPECT_EQ(c["episode_count"], 12);
    EXPECT_FALSE(c.dump().find("sk-local") != std::string::npos);

    // A profile address carrying a password is never copied into the configuration.
    desktop_fixtures::write(creds / ".studio_llm.json",
                            R"J({"provider": "kimi", "models": {"kimi": "k2"}, "packy_base_url": "https://alice:s3cretPW@relay.example/v1"})J");
    desktop_fixtures::write(creds / ".kimi_api_key", "sk-kimi\n");
    desktop_fixtures::write(CONFIG(), R"J({"script": {}})J");
    EXPECT_FALSE(ensure_automatic_model_config());
    EXPECT_EQ(app::fs::read_utf8(CONFIG()).find("s3cretPW"), std::string::npos);
    desktop_fixtures::write(creds / ".studio_llm.json", R"J({"provider": "deepseek", "models": {"deepseek": "deepseek-chat"}})J");
    desktop_fixtures::write(CONFIG(), R"J({"image": {"provider": "ark"}, "script": {"provider": "DeepSeek · 官方 API", "model": "x", "credential_dir": "/elsewhere"}, "episode_count": 12})J");
    EXPECT_TRUE(ensure_automatic_model_config());

    // A usable local section is never replaced, even when the profile changes.
    desktop_fixtures::write(creds / ".studio_llm.json", R"J({"provider": "deepseek", "models": {"deepseek": "deepseek-reasoner"}})J");
    EXPECT_FALSE(ensure_automatic_model_config());
    EXPECT_EQ(config()["script"]["model"], "deepseek-chat");

    ::setenv("ARK_API_KEY", "ark-key", 1);
    desktop_fixtures::write(CONFIG(), R"J({"video": [], "script": {}})J");
    EXPECT_TRUE(ensure_automatic_model_config());
    c = config();
    EXPECT_EQ(c["video"]["provider"], "火山方舟 · Seedance 2.0");
    EXPECT_EQ(c["video"]["model"], "doubao-seedance-2-0-260128");
    EXPECT_EQ(c["video"]["credential_dir"], creds.string());
    EXPECT_EQ(c["video"].size(), 6u);
    desktop_fixtures::write(CONFIG(), R"J({"video": {"provider": "RunningHub · 工作流"}})J");
    ensure_automatic_model_config();
    EXPECT_EQ(config()["video"]["provider"], "RunningHub · 工作流");
}

TEST_F(DesktopData, UnparsableUserConfigurationIsKeptBeforeItIsReplaced) {
    ::setenv("ARK_API_KEY", "ark-key", 1);
    desktop_fixtures::write(CONFIG(), "{\"script\": {\"model\": \"half");
    EXPECT_TRUE(ensure_automatic_model_config());
    EXPECT_EQ(app::fs::read_utf8(CONFIG().string() + ".bak"), "{\"script\": {\"model\": \"half");
    EXPECT_EQ(config()["video"]["model"], "doubao-seedance-2-0-260128");

    // A file that exists but cannot be read at all is never overwritten.
    if (::geteuid() != 0) {
        desktop_fixtures::write(CONFIG(), "{\"keep\": 1}");
        ::chmod(CONFIG().c_str(), 0);
        EXPECT_FALSE(app::user_config::update([](Json& c) { c["x"] = 1; return true; }));
        ::chmod(CONFIG().c_str(), 0600);
    }
}

TEST_F(DesktopData, ProjectScan) {
    const auto a = project("a_20260101");
    desktop_fixtures::write(a / "config.json", "not json");
    desktop_fixtures::write(a / "06_video_jobs.json", "[]");
    desktop_fixtures::write(a / "status.json", R"J({"state": "paused", "progress": 99.9})J");
    desktop_fixtures::write(a / "cost_ledger.json", R"J({"calls": [{"cost_cny": 0.25}, {"cost_cny": null}], "entries": [{}]})J");
    const auto b = project("b_20260102");
    desktop_fixtures::write(b / "01_story_bible.json", "{}");
    desktop_fixtures::write(b / "00_adapted_novel.json", R"J({"title": "改编后"})J");
    desktop_fixtures::write(b / "cost_ledger.json", R"J({"calls": [], "entries": [{"cost_cny": "abc"}, {"cost_cny": 1}]})J");
    project("_backup");
    stdfs::create_directories(app::runtime_paths::PROJECTS_DIR() / "bare");
    set_mtime(a, 3600 * 24 * 40);
    const auto rows = scan_projects();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].folder, b.string());  // newest first
    EXPECT_EQ(rows[0].title, "改编后");
    EXPECT_EQ(rows[0].step, 2);
    EXPECT_EQ(rows[0].status, "未开始");
    EXPECT_EQ(rows[0].calls, 2);
    EXPECT_EQ(rows[0].cost, 0.0);
    EXPECT_EQ(rows[1].title, "a_20260101");
    EXPECT_EQ(rows[1].step, 7);
    EXPECT_EQ(rows[1].status, "paused");
    EXPECT_EQ(rows[1].progress, 99);
    EXPECT_EQ(rows[1].calls, 2);
    EXPECT_DOUBLE_EQ(rows[1].cost, 0.25);
}

TEST(JobLock, HeldLockMarksTheFolderLive) {
    test_support::TempDir dir;
    EXPECT_FALSE(app::pipeline::folder_has_live_job(dir.path()));
    // A job of this process's registry that has not ended.
    auto& registry = app::pipeline::REGISTRY();
    const std::string id = registry.create()->id;
    registry.update(id, {{"project_dir", dir.path().string()}, {"state", "running"}});
    EXPECT_TRUE(app::pipeline::folder_has_live_job(dir.path()));
    registry.update(id, {{"state", "cancelled"}});
    EXPECT_FALSE(app::pipeline::folder_has_live_job(dir.path()));
    {
        auto lock = app::storage::FileLock::try_acquire(dir.path() / app::pipeline::PIPELINE_LOCK_FILE);
        ASSERT_TRUE(lock.has_value());
        EXPECT_TRUE(app::pipeline::job_lock_held(dir.path()));
        EXPECT_TRUE(app::pipeline::folder_has_live_job(dir.path()));
        EXPECT_FALSE(app::storage::FileLock::try_acquire(dir.path() / app::pipeline::PIPELINE_LOCK_FILE));
    }
    EXPECT_FALSE(app::pipeline::folder_has_live_job(dir.path()));
    // A lock held by another process counts the same.
    const pid_t child = ::fork();
    if (child == 0) {
        auto lock = app::storage::FileLock::try_acquire(dir.path() / app::pipeline::PIPELINE_LOCK_FILE);
        ::sleep(2);
        ::_exit(0);
    }
    bool seen = false;
    for (int i = 0; i < 100 && !seen; ++i) {
        seen = app::pipeline::job_lock_held(dir.path());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_FALSE(app::pipeline::job_lock_held(dir.path()));  // the kernel drops it with the process
}
