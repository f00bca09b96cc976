// Whole production jobs through start_pipeline and the real stages, against
// loopback fakes of the model, the still-image service and the video service.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "app/base/digest.h"
#include "app/base/fs.h"
#include "app/base/value.h"
#include "app/media/file_hash.h"
#include "app/base/process.h"
#include "app/media/media_core.h"
#include "app/media/video_jobs.h"
#include "app/pipeline/stops.h"
#include "app/project/project_paths.h"
#include "app/pipeline/video_plan.h"
#include "app/project/storage.h"
#include "app/storyboard/storyboard_text.h"
#include "tests/support/production_fakes.h"
#include "tests/support/temp_dir.h"

using app::Json;
using app::models::JobStatus;
using app::pipeline::Pipeline;
using namespace test_support;
namespace stdfs = std::filesystem;

namespace {

// What an uninterrupted pilot of 2 episodes of a 3-episode series pays for,
// from the novel to the two joined episodes: five portraits, four stills (the
// ledger is typeset, not drawn) and eight clips an episode.
const CountMap PILOT_PAID = {
    {"llm:character_rename.txt", 1}, {"llm:setting_rewrite.txt", 1}, {"llm:novel_rewrite.txt", 1},
    {"llm:story_bible.txt", 1},      {"llm:story_comparison.txt", 1}, {"llm:series_outline_batch.txt", 1},
    {"llm:episode_script.txt", 2},   {"llm:assets.txt", 1},          {"llm:storyboard.txt", 2},
    {"image:generate", 9},           {"video:create", 16},
};

CountMap minus(const CountMap& after, const CountMap& before) {
    CountMap out;
    for (const auto& [route, n] : after) {
        const std::size_t was = before.count(route) ? before.at(route) : 0;
        if (n != was) out[route] = n - was;
    }
    return out;
}

double seconds_of(const stdfs::path& video) {
    const auto r = app::process::run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                      "default=nw=1:nk=1", video.string()});
    return r.exit_code == 0 ? std::stod(r.out) : -1.0;
}

class ProductionRun : public ::testing::Test {
protected:
    void SetUp() override { app::media::set_pause_scale(0.001); }
    void TearDown() override { app::media::set_pause_scale(1.0); }
    static Json read(const stdfs::path& folder, const std::string& name) {
        return app::storage::read_json(folder / name);
    }
    ProductionFakes fakes;
};

}  // namespace

TEST_F(ProductionRun, ManifestModeEndsWithThePlanAndNoVideo) {
    auto cfg = fakes.config(3, 2, "manifest");
    const stdfs::path folder = make_project_folder("e2e_manifest");

    const JobStatus text = run_job(cfg, folder);
    EXPECT_EQ(text.state, "awaiting_video") << text.message;
    EXPECT_EQ(text.stage, "样片视频待确认");
    EXPECT_EQ(text.message, "前 2 集剧本、角色图片与分镜已就绪；请调整图片与角色语音，确认后生成视频");

    const JobStatus video = run_job(cfg, folder);
    EXPECT_EQ(video.state, "awaiting_video") << video.message;
    EXPECT_EQ(video.stage, "视频待生成");
    EXPECT_EQ(video.message, "分镜与 16 个视频提示词已就绪；配置视频模型后即可自动生成成片");
    EXPECT_EQ(read(folder, "06_video_jobs.json").size(), 16u);
    EXPECT_FALSE(stdfs::exists(folder / "06_video_clips"));
    EXPECT_EQ(read(folder, "status.json")["state"], "awaiting_video");
    CountMap expected = PILOT_PAID;
    expected.erase("video:create");
    EXPECT_EQ(count_differences(expected, fakes.paid_counts()), std::vector<std::string>{});
}

TEST_F(ProductionRun, ThePilotPauseNamesThePicturesThatWereNotMade) {
    auto cfg = fakes.config(3, 2, "manifest");
    const stdfs::path folder = make_project_folder("e2e_refused_pictures");
    fakes.images.refuse_creates = true;
    // The ledger is typeset here, not drawn: it stays the one picture made.
    const JobStatus refused = run_job(cfg, folder);
    EXPECT_EQ(refused.state, "awaiting_video") << refused.message;
    EXPECT_EQ(refused.stage, "样片视频待确认");
    EXPECT_EQ(refused.message,
              "前 2 集剧本与分镜已就绪，但参考图仅完成 1/10 张（9 张生成失败）；请到第 5 步重新生成或上传，再确认生成视频");
    EXPECT_GE(fakes.counts()["image:generate"], 9u);

    // Once the service makes them, the next run's pause says the pictures are ready.
    fakes.images.refuse_creates = false;
    const JobStatus made = run_job(cfg, folder);
    EXPECT_EQ(made.stage, "样片视频待确认");
    EXPECT_EQ(made.message, "前 2 集剧本、角色图片与分镜已就绪；请调整图片与角色语音，确认后生成视频");
}

TEST_F(ProductionRun, AClipThatNeverArrivesWholeLeavesNoFinishedPilot) {
    auto cfg = fakes.config(3);
    const stdfs::path folder = make_project_folder("e2e_cut_clips");
    ASSERT_EQ(run_job(cfg, folder).state, "awaiting_video");
    fakes.video.cut_downloads = -1;
    const JobStatus pilot = run_job(cfg, folder);
    EXPECT_EQ(pilot.state, "failed") << pilot.message;
    EXPECT_NE(pilot.message.find("视频文件不完整或已损坏，无法解码"), std::string::npos) << pilot.message;
    EXPECT_EQ(fakes.counts()["video:create"], 16u);
    const Json episodes = read(folder, "07_final_episodes.json");
    ASSERT_EQ(episodes.size(), 2u);
    for (const auto& e : episodes) EXPECT_EQ(e["status"], "failed") << e.dump();
    EXPECT_FALSE(stdfs::exists(folder / "07_final_episodes/episode_001.mp4"));
}

TEST_F(ProductionRun, PilotIsJoinedApprovedAndTheSeriesFinished) {
    auto cfg = fakes.config(3);
    const stdfs::path folder = make_project_folder("e2e_pilot");

    const JobStatus text = run_job(cfg, folder);
    ASSERT_EQ(text.state, "awaiting_video") << text.message;
    EXPECT_EQ(text.stage, "样片视频待确认");
    EXPECT_EQ(fakes.counts()["video:create"], 0u);

    const JobStatus pilot = run_job(cfg, folder);
    ASSERT_EQ(pilot.state, "awaiting_approval") << pilot.message;
    EXPECT_EQ(pilot.stage, "前2集待确认");
    EXPECT_EQ(pilot.message, "已完成并保存前 2 集完整视频；确认可用后再生成剩余集数");
    EXPECT_EQ(count_differences(PILOT_PAID, fakes.paid_counts()), std::vector<std::string>{});
    for (const char* name : {"07_final_episodes/episode_001.mp4", "07_final_episodes/episode_002.mp4"})
        EXPECT_GT(seconds_of(folder / name), 5.0) << name;
    EXPECT_FALSE(stdfs::exists(folder / "07_final_episodes/episode_003.mp4"));

    cfg.pilot_approved = true;
    const CountMap before = fakes.paid_counts();
    const JobStatus series = run_job(cfg, folder);
    ASSERT_EQ(series.state, "completed") << series.message;
    EXPECT_EQ(series.stage, "完成");
    EXPECT_EQ(series.message, "已完成 3 集 / 24 个视频片段");
    // Only the third episode is new: its script, its board and its eight clips.
    EXPECT_EQ(minus(fakes.paid_counts(), before),
              (CountMap{{"llm:episode_script.txt", 1}, {"llm:storyboard.txt", 1}, {"video:create", 8}}));
    EXPECT_GT(seconds_of(folder / "07_final_episodes/episode_003.mp4"), 5.0);
    const Json joined = read(folder, "07_final_episodes.json");
    ASSERT_EQ(joined.size(), 3u);
    for (const auto& e : joined) EXPECT_EQ(e["status"], "completed") << e.dump();
    EXPECT_EQ(read(folder, "manifest.json")["metrics"]["episodes"], 3);
}

// A stored pilot of 0 episodes means a pilot of one in every stage: the
// second run renders and joins episode 1 and waits for approval.
TEST_F(ProductionRun, PilotOfZeroEpisodesIsOneEpisode) {
    const stdfs::path folder = make_project_folder("e2e_pilot_zero");
    const auto cfg = fakes.config(3, 0);
    ASSERT_EQ(run_job(cfg, folder).state, "awaiting_video");
    const JobStatus pilot = run_job(cfg, folder);
    ASSERT_EQ(pilot.state, "awaiting_approval") << pilot.message;
    EXPECT_EQ(pilot.stage, "前1集待确认");
    EXPECT_EQ(fakes.paid_counts()["video:create"], 8u);
    EXPECT_EQ(fakes.paid_counts()["llm:storyboard.txt"], 1u);
    EXPECT_GT(seconds_of(folder / "07_final_episodes/episode_001.mp4"), 5.0);
    EXPECT_FALSE(stdfs::exists(folder / "07_final_episodes/episode_002.mp4"));
}

namespace {

struct StopCase {
    const char* step;
    const char* route;  // the stop comes with the step's first paid request
    std::size_t cut;    // requests the stop cut off, paid again by the resume
};

class StopAndResume : public ProductionRun, public ::testing::WithParamInterface<StopCase> {};

}  // namespace

// A stop anywhere, then runs until the pilot is joined: every paid request of
// an uninterrupted pilot is made once, except a model call the stop cut off
// in flight (its answer never arrived), which the resume asks again.
TEST_P(StopAndResume, TheResumePaysForNothingTwice) {
    const StopCase& c = GetParam();
    auto cfg = fakes.config(3);
    cfg.llm_concurrency = 1;  // one model call in flight at a time: the stop cuts exactly one
    const stdfs::path folder = make_project_folder(std::string("e2e_stop_") + c.step);
    std::atomic<bool> fired{false};
    fakes.on_paid_request([&](const std::string& route) {
        if (route != c.route || fired.exchange(true)) return;
        app::pipeline::request_stop(folder);
        if (c.cut == 0) return;
        // Hold the answer until the run has ended on the stop (it clears the flag then).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (app::pipeline::is_stop_requested(folder) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });

    std::vector<std::string> states;
    while (states.size() < 4 && (states.empty() || states.back() != "awaiting_approval")) {
        const JobStatus job = run_job(cfg, folder);
        states.push_back(job.state);
        if (job.state == "cancelled") {
            EXPECT_EQ(job.message, "任务已停止，当前阶段及检查点均已保留");
            EXPECT_EQ(read(folder, "status.json")["state"], "cancelled");
        }
    }
    const bool at_video = std::string(c.route) == "video:create";
    EXPECT_EQ(states, (at_video ? std::vector<std::string>{"awaiting_video", "cancelled", "awaiting_approval"}
                                : std::vector<std::string>{"cancelled", "awaiting_video", "awaiting_approval"}));
    CountMap expected = PILOT_PAID;
    if (c.cut) expected[c.route] += c.cut;
    EXPECT_EQ(count_differences(expected, fakes.paid_counts()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(EachStep, StopAndResume,
                         ::testing::Values(StopCase{"adaptation", "llm:character_rename.txt", 1},
                                           StopCase{"outline", "llm:series_outline_batch.txt", 1},
                                           StopCase{"scripts", "llm:episode_script.txt", 1},
                                           StopCase{"asset_library", "llm:assets.txt", 1},
                                           StopCase{"reference_images", "image:generate", 0},
                                           StopCase{"storyboards", "llm:storyboard.txt", 1},
                                           StopCase{"video", "video:create", 0}),
                         [](const auto& info) { return std::string(info.param.step); });

namespace {

struct Regeneration {
    const char* mode;
    bool approved;
    const char* state;
    const char* stage;
    const char* message;
    CountMap paid;
};

}  // namespace

// Each regeneration mode in turn on a finished series, the way a user would
// use them: every one ends in its own state and pays only for what it redoes.
TEST_F(ProductionRun, EachRegenerationModeOnAFinishedSeries) {
    auto cfg = fakes.config(3);
    const stdfs::path folder = make_project_folder("e2e_regenerate");
    ASSERT_EQ(run_job(cfg, folder).state, "awaiting_video");
    ASSERT_EQ(run_job(cfg, folder).state, "awaiting_approval");
    cfg.pilot_approved = true;
    ASSERT_EQ(run_job(cfg, folder).state, "completed");

    const std::vector<Regeneration> modes = {
        {"storyboard_only", true, "awaiting_video", "分镜已重生",
         "已重生成 3 集分镜 / 24 个片段；大纲、剧本与资产保持不变。可继续重生样片。", {{"llm:storyboard.txt", 3}}},
        {"script_only", true, "awaiting_video", "剧本已重生",
         "已按最新接话律重生成 3 集剧本与分镜；大纲、资产与图片保持不变，可继续重生样片。",
         {{"llm:episode_script.txt", 3}, {"llm:storyboard.txt", 3}}},
        {"outline_only", true, "awaiting_video", "大纲已重生",
         "已重生成 3 集：大纲/剧本/分镜 已按最新规范重生，主线与改写底稿不变，可继续重生样片。；资产与图片保持不变",
         {{"llm:series_outline_batch.txt", 1}, {"llm:episode_script.txt", 3}, {"llm:storyboard.txt", 3}}},
        {"bible_only", true, "awaiting_video", "剧情已重生",
         "已重生成 3 集：改名/设定/小说改写/主线/大纲/剧本/分镜 已按当前改编幅度重生，可继续重生样片。；资产与图片保持不变",
         {{"llm:character_rename.txt", 1}, {"llm:setting_rewrite.txt", 1}, {"llm:novel_rewrite.txt", 1},
          {"llm:story_bible.txt", 1}, {"llm:story_comparison.txt", 1}, {"llm:series_outline_batch.txt", 1},
          {"llm:episode_script.txt", 3},
          {"llm:storyboard.txt", 3}}},
        {"comparison_only", true, "completed", "生成剧情对比", "剧情对比已生成", {{"llm:story_comparison.txt", 1}}},
        {"text_only", true, "awaiting_video", "文本层已重生",
         "已重生成 3 集的大纲/剧本/台词/分镜；未生成任何图片或视频。可继续生成样片或全片。",
         {{"llm:series_outline_batch.txt", 1}, {"llm:episode_script.txt", 3}, {"llm:storyboard.txt", 3}}},
        {"sample_rebuild", true, "awaiting_approval", "前2集待确认",
         "已完成并保存前 2 集完整视频；确认可用后再生成剩余集数",
         {{"llm:episode_script.txt", 2}, {"llm:assets.txt", 1}, {"llm:storyboard.txt", 2}, {"image:generate", 9},
          {"video:create", 16}}},
        {"sample_only", false, "awaiting_approval", "前2集待确认",
         "已完成并保存前 2 集完整视频；确认可用后再生成剩余集数", {}},
        {"full", true, "completed", "完成", "已完成 3 集 / 24 个视频片段",
         {{"llm:episode_script.txt", 1}, {"llm:storyboard.txt", 1}, {"video:create", 8}}},
    };
    for (const auto& m : modes) {
        SCOPED_TRACE(m.mode);
        cfg.pilot_approved = m.approved;
        const CountMap before = fakes.paid_counts();
        const JobStatus job = run_job(cfg, folder, m.mode);
        EXPECT_EQ(job.state, m.state) << job.message;
        EXPECT_EQ(job.stage, m.stage);
        EXPECT_EQ(job.message, m.message);
        EXPECT_EQ(count_differences(m.paid, minus(fakes.paid_counts(), before)), std::vector<std::string>{});
        if (std::string(m.mode) != "comparison_only") EXPECT_EQ(read(folder, "status.json")["state"], m.state);
    }
}

namespace {

// Every clip record of the jobs file names a file inside `folder`.
void expect_clips_inside(const Json& jobs, const stdfs::path& folder) {
    for (const auto& r : jobs) {
        const std::string path = r.value("path", "");
        EXPECT_EQ(path.rfind((folder / "06_video_clips").string() + "/", 0), 0u) << r.dump();
        EXPECT_TRUE(stdfs::is_regular_file(path)) << path;
    }
}

}  // namespace

// A project folder renamed after its pilot, then a finished series copied
// elsewhere (a backup restored) while the original stays: the records still
// hold the old place, yet no finished clip is paid for again and every record
// names the project's own files where it is now.
TEST_F(ProductionRun, AMovedOrCopiedProjectPaysForNoFinishedClipAgain) {
    auto cfg = fakes.config(3);
    const stdfs::path folder = make_project_folder("e2e_move");
    ASSERT_EQ(run_job(cfg, folder).state, "awaiting_video");
    ASSERT_EQ(run_job(cfg, folder).state, "awaiting_approval");
    const std::string old_prompts = read(folder, "06_video_jobs.json").dump();
    EXPECT_NE(old_prompts.find("（设定图：04_asset_images/"), std::string::npos);
    EXPECT_EQ(old_prompts.find("（设定图：/"), std::string::npos) << "no folder of the user's in a prompt";

    const stdfs::path renamed = folder.parent_path() / (folder.filename().string() + "_renamed");
    stdfs::rename(folder, renamed);
    cfg.pilot_approved = true;
    CountMap before = fakes.paid_counts();
    const JobStatus series = run_job(cfg, renamed);
    ASSERT_EQ(series.state, "completed") << series.message;
    EXPECT_EQ(minus(fakes.paid_counts(), before),
              (CountMap{{"llm:episode_script.txt", 1}, {"llm:storyboard.txt", 1}, {"video:create", 8}}));
    expect_clips_inside(read(renamed, "06_video_jobs.json"), renamed);

    const stdfs::path copy = folder.parent_path() / (folder.filename().string() + "_restored");
    stdfs::copy(renamed, copy, stdfs::copy_options::recursive);
    before = fakes.paid_counts();
    const JobStatus again = run_job(cfg, copy);
    ASSERT_EQ(again.state, "completed") << again.message;
    EXPECT_EQ(minus(fakes.paid_counts(), before), CountMap{});
    expect_clips_inside(read(copy, "06_video_jobs.json"), copy);
    for (const char* index : {"04_character_images.json", "04_asset_images.json"})
        for (const auto& r : read(copy, index))
            if (r.value("status", "") == "completed")
                EXPECT_TRUE(app::project_paths::within(copy, app::project_paths::current_path(copy, r["path"])))
                    << r.dump();
}

namespace {

// The jobs file as a project made before still markers were relative wrote
// it: every marker holds the still's absolute path, and the fingerprint (mode,
// model, duration text, prompt, aspect ratio, resolution, then the content
// hash of each reference picture, one per line) was taken over that prompt.
// `edit` may change a clip's stored prompt first, as a clip whose inputs were
// different back then.
void write_absolute_marker_jobs(const stdfs::path& folder, const app::models::ProjectConfig& cfg,
                                const std::function<void(Json&)>& edit) {
    Json jobs = app::storage::read_json(folder / "06_video_jobs.json");
    const std::string relative = "（设定图：04_asset_images/";
    const std::string absolute = "（设定图：" + (folder / "04_asset_images").string() + "/";
    for (auto& r : jobs) {
        std::string prompt = r["prompt"];
        for (std::size_t at = prompt.find(relative); at != std::string::npos; at = prompt.find(relative, at + 1))
            prompt.replace(at, relative.size(), absolute);
        r["prompt"] = prompt;
        edit(r);
        std::string parts = cfg.video.mode + "\n" + cfg.video.model + "\n" +
                            app::value::text_form(r["duration_seconds"]) + "\n" + r["prompt"].get<std::string>() +
                            "\n" + cfg.video.aspect_ratio + "\n" + cfg.video.resolution;
        for (const auto& ref : r["reference_images"]) parts += "\n" + app::hashing::file_sha256(ref.get<std::string>());
        r["prompt_hash"] = app::digest::sha256_hex(parts);
    }
    app::storage::write_json(folder / "06_video_jobs.json", jobs);
}

}  // namespace

// A pilot finished before still markers were relative, its folder then
// renamed: its unchanged clips count as finished (the old absolute-marker
// fingerprint is recognised), a clip whose stored prompt differs in more than
// the marker is rendered again, and a rerun in place pays nothing.
TEST_F(ProductionRun, AnOldProjectWithAbsoluteMarkersMovedPaysOnlyForChangedClips) {
    auto cfg = fakes.config(3);
    const stdfs::path folder = make_project_folder("e2e_old_markers");
    ASSERT_EQ(run_job(cfg, folder).state, "awaiting_video");
    ASSERT_EQ(run_job(cfg, folder).state, "awaiting_approval");
    write_absolute_marker_jobs(folder, cfg, [](Json& r) {
        if (r["clip_id"] == "E01_C03") r["prompt"] = r["prompt"].get<std::string>() + "（旧版画面）";
    });
    ASSERT_NE(read(folder, "06_video_jobs.json").dump().find("（设定图：/"), std::string::npos);

    const stdfs::path renamed = folder.parent_path() / (folder.filename().string() + "_renamed");
    stdfs::rename(folder, renamed);
    CountMap before = fakes.paid_counts();
    const JobStatus pilot = run_job(cfg, renamed);
    ASSERT_EQ(pilot.state, "awaiting_approval") << pilot.message;
    EXPECT_EQ(minus(fakes.paid_counts(), before), (CountMap{{"video:create", 1}}));
    const Json jobs = read(renamed, "06_video_jobs.json");
    expect_clips_inside(jobs, renamed);
    EXPECT_EQ(jobs.dump().find("（设定图：/"), std::string::npos);

    before = fakes.paid_counts();
    ASSERT_EQ(run_job(cfg, renamed).state, "awaiting_approval");
    EXPECT_EQ(minus(fakes.paid_counts(), before), CountMap{});
}

// The same old pilot, then a run under another resolution that fails before
// any task: back on the old settings, its clips are still finished.
TEST_F(ProductionRun, AnOldProjectKeepsItsClipsThroughAFailedRunUnderOtherSettings) {
    auto cfg = fakes.config(3);
    const stdfs::path folder = make_project_folder("e2e_old_markers_detour");
    ASSERT_EQ(run_job(cfg, folder).state, "awaiting_video");
    ASSERT_EQ(run_job(cfg, folder).state, "awaiting_approval");
    write_absolute_marker_jobs(folder, cfg, [](Json&) {});
    auto other = cfg;
    other.video.resolution = "1080p";
    other.video.base_url = "http://127.0.0.1:9";  // nothing listens: no task is made
    const CountMap before = fakes.paid_counts();
    ASSERT_EQ(run_job(other, folder).state, "failed");
    const JobStatus pilot = run_job(cfg, folder);
    ASSERT_EQ(pilot.state, "awaiting_approval") << pilot.message;
    EXPECT_EQ(minus(fakes.paid_counts(), before), CountMap{});
}

namespace {

// The clip ids whose task changed between two readings of the jobs file.
std::vector<std::string> refilmed(const Json& before, const Json& after) {
    std::map<std::string, Json> tasks;
    for (const auto& job : before) tasks[job["clip_id"]] = job.value("task_id", Json());
    std::vector<std::string> out;
    for (const auto& job : after) {
        const auto was = tasks.find(job["clip_id"]);
        if (was != tasks.end() && was->second != job.value("task_id", Json())) out.push_back(job["clip_id"]);
    }
    return out;
}

struct DetourCase {
    const char* name;
    std::function<void(app::models::ProjectConfig&)> change;  // the other video setting
    const char* state;                                        // how the run under it ends
};

class RunUnderOtherSettings : public ProductionRun, public ::testing::WithParamInterface<DetourCase> {};

}  // namespace

// A run under other video settings that renders nothing (it fails before any
// task is accepted, or waits for a service) leaves every approved pilot clip
// reachable: back on the old settings, only the third episode is paid.
TEST_P(RunUnderOtherSettings, KeepsTheApprovedClipsForTheOldSettings) {
    const DetourCase& c = GetParam();
    auto cfg = fakes.config(3);
    const stdfs::path folder = make_project_folder(std::string("e2e_detour_") + c.name);
    ASSERT_EQ(run_job(cfg, folder).state, "awaiting_video");
    ASSERT_EQ(run_job(cfg, folder).state, "awaiting_approval");
    const Json pilot = read(folder, "06_video_jobs.json");
    ASSERT_EQ(pilot.size(), 16u);

    cfg.pilot_approved = true;
    auto other = cfg;
    c.change(other);
    const std::size_t creates = fakes.paid_counts()["video:create"];
    const JobStatus detour = run_job(other, folder);
    EXPECT_EQ(detour.state, c.state) << detour.message;
    EXPECT_EQ(fakes.paid_counts()["video:create"], creates);
    // The jobs file tells this run's outcome and keeps each pilot render aside.
    std::size_t kept = 0;
    for (const auto& job : read(folder, "06_video_jobs.json")) {
        EXPECT_NE(job["status"], "completed") << job.dump();
        if (!job.contains("finished_render")) continue;
        ++kept;
        EXPECT_TRUE(stdfs::is_regular_file(job["finished_render"]["path"].get<std::string>()));
    }
    EXPECT_EQ(kept, 16u);

    const CountMap before = fakes.paid_counts();
    const JobStatus series = run_job(cfg, folder);
    ASSERT_EQ(series.state, "completed") << series.message;
    // The third episode's text came with the detour; only its clips are new.
    EXPECT_EQ(minus(fakes.paid_counts(), before), (CountMap{{"video:create", 8}}));
    const Json after = read(folder, "06_video_jobs.json");
    EXPECT_EQ(refilmed(pilot, after), std::vector<std::string>{});
    for (const auto& job : after) {
        EXPECT_EQ(job["status"], "completed") << job.dump();
        EXPECT_FALSE(job.contains("finished_render")) << job.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Detours, RunUnderOtherSettings,
    ::testing::Values(DetourCase{"failing_model",
                                 [](app::models::ProjectConfig& c) {
                                     c.video.model = "请从方舟控制台选择可用Fast模型ID";
                                     c.video.base_url = "http://127.0.0.1:9";  // nothing listens: no task is made
                                 },
                                 "failed"},
                      DetourCase{"no_service",
                                 [](app::models::ProjectConfig& c) {
                                     c.video.mode = "manifest";
                                     c.video.api_key.clear();
                                 },
                                 "awaiting_video"}),
    [](const auto& info) { return std::string(info.param.name); });

// A render kept aside is given back only while its file is the one it made:
// a clip file replaced meanwhile is rendered again.
TEST_F(ProductionRun, AKeptRenderWhoseFileChangedIsRenderedAgain) {
    auto cfg = fakes.config(3);
    const stdfs::path folder = make_project_folder("e2e_detour_replaced");
    ASSERT_EQ(run_job(cfg, folder).state, "awaiting_video");
    ASSERT_EQ(run_job(cfg, folder).state, "awaiting_approval");
    auto other = cfg;
    other.video.model = "另一个模型";
    other.video.base_url = "http://127.0.0.1:9";
    ASSERT_EQ(run_job(other, folder, Pipeline::MODE_SAMPLE_ONLY).state, "failed");
    Json jobs = read(folder, "06_video_jobs.json");
    ASSERT_TRUE(jobs[0].contains("finished_render")) << jobs[0].dump();
    const std::string replaced = jobs[0]["finished_render"]["path"];
    app::storage::write_text(replaced, "not the render");

    const CountMap before = fakes.paid_counts();
    ASSERT_EQ(run_job(cfg, folder).state, "awaiting_approval");
    EXPECT_EQ(minus(fakes.paid_counts(), before), (CountMap{{"video:create", 1}}));
}

// Before a launch the engine says which finished clips the run would render
// again and why, from the files alone; the run then pays exactly those.
TEST_F(ProductionRun, FinishedClipsRenderedAgainAreKnownBeforeTheRun) {
    auto cfg = fakes.config(3);
    const stdfs::path folder = make_project_folder("e2e_preview");
    ASSERT_EQ(run_job(cfg, folder).state, "awaiting_video");
    ASSERT_EQ(run_job(cfg, folder).state, "awaiting_approval");
    cfg.pilot_approved = true;
    EXPECT_TRUE(app::pipeline::finished_clips_rendered_again(folder, cfg).empty());

    // A new portrait for 陈叔: the pilot clips that show him, for that reason.
    const Json portraits = read(folder, "04_character_images.json");
    std::string portrait;
    for (const auto& r : portraits)
        if (r["id"] == "C_CS") portrait = r["path"];
    ASSERT_FALSE(portrait.empty()) << portraits.dump();
    const auto r = app::process::run({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "color=c=navy:s=96x96",
                                      "-frames:v", "1", portrait});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto again = app::pipeline::finished_clips_rendered_again(folder, cfg);
    std::vector<std::string> listed;
    for (const auto& clip : again) {
        listed.push_back(clip.clip_id);
        EXPECT_EQ(clip.changes, std::vector<std::string>{"portrait"}) << clip.clip_id;
    }
    ASSERT_FALSE(listed.empty());
    EXPECT_LT(listed.size(), 16u);
    EXPECT_EQ(app::pipeline::change_kinds(again), std::vector<std::string>{"portrait"});
    // Not in a pilot-only run's scope of the unapproved pilot: the same clips.
    auto sample = cfg;
    sample.pilot_approved = false;
    EXPECT_EQ(app::pipeline::finished_clips_rendered_again(folder, sample).size(), listed.size());
    // No video service, nothing rendered at all.
    auto waiting = cfg;
    waiting.video.mode = "manifest";
    EXPECT_TRUE(app::pipeline::finished_clips_rendered_again(folder, waiting).empty());

    const Json pilot = read(folder, "06_video_jobs.json");
    const CountMap before = fakes.paid_counts();
    ASSERT_EQ(run_job(cfg, folder).state, "completed");
    EXPECT_EQ(minus(fakes.paid_counts(), before)["video:create"], 8 + listed.size());
    std::vector<std::string> made = refilmed(pilot, read(folder, "06_video_jobs.json"));
    EXPECT_EQ(made, listed);
    EXPECT_TRUE(app::pipeline::finished_clips_rendered_again(folder, cfg).empty());

    // Another resolution and another model: every finished clip, each named.
    auto sharper = cfg;
    sharper.video.resolution = "1080p";
    sharper.video.model = "doubao-seedance-2-0-fast";
    const auto all = app::pipeline::finished_clips_rendered_again(folder, sharper);
    EXPECT_EQ(all.size(), 24u);
    EXPECT_EQ(app::pipeline::change_kinds(all), (std::vector<std::string>{"model", "resolution"}));
    // An H3 gateway reuses no other service's clip: all of them, for the model.
    auto gateway = cfg;
    gateway.video.mode = "minimax_h3";
    const auto h3 = app::pipeline::finished_clips_rendered_again(folder, gateway);
    EXPECT_EQ(h3.size(), 24u);
    EXPECT_EQ(app::pipeline::change_kinds(h3), std::vector<std::string>{"model"});

    // A finished clip's file deleted: made again for that alone, and beside
    // the changed ones under other settings; the pilot's unapproved scope has it too.
    const Json deleted = read(folder, "06_video_jobs.json")[5];
    ASSERT_TRUE(stdfs::remove(deleted["path"].get<std::string>()));
    const auto gone = app::pipeline::finished_clips_rendered_again(folder, cfg);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].clip_id, deleted["clip_id"]);
    EXPECT_EQ(gone[0].changes, std::vector<std::string>{"file_gone"});
    EXPECT_EQ(app::pipeline::files_gone(gone), 1u);
    EXPECT_TRUE(app::pipeline::change_kinds(gone).empty());
    EXPECT_EQ(app::pipeline::finished_clips_rendered_again(folder, sample).size(), 1u);
    const auto both = app::pipeline::finished_clips_rendered_again(folder, sharper);
    EXPECT_EQ(both.size(), 24u);
    EXPECT_EQ(app::pipeline::files_gone(both), 1u);
    EXPECT_EQ(app::pipeline::change_kinds(both), (std::vector<std::string>{"model", "resolution"}));
    const CountMap paid = fakes.paid_counts();
    ASSERT_EQ(run_job(cfg, folder).state, "completed");
    EXPECT_EQ(minus(fakes.paid_counts(), paid)["video:create"], 1u);
    EXPECT_TRUE(app::pipeline::finished_clips_rendered_again(folder, cfg).empty());
}

// A run makes again only the finished clips its launch named, and those of
// the boards it writes anew itself; any other finished clip whose inputs
// changed keeps its render and record, marked, and the next plan names it. A
// launch that named nothing (no set: no one was asked) makes every changed clip.
TEST_F(ProductionRun, ARunMakesAgainOnlyTheFinishedClipsItsLaunchNamed) {
    auto cfg = fakes.config(3);
    const stdfs::path folder = make_project_folder("e2e_named");
    ASSERT_EQ(run_job(cfg, folder).state, "awaiting_video");
    ASSERT_EQ(run_job(cfg, folder).state, "awaiting_approval");
    cfg.pilot_approved = true;
    // Every portrait drawn anew.
    for (const auto& r : read(folder, "04_character_images.json")) {
        const auto drawn = app::process::run({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
                                              "color=c=navy:s=96x96", "-frames:v", "1", r["path"].get<std::string>()});
        ASSERT_EQ(drawn.exit_code, 0) << drawn.err;
    }
    std::vector<std::string> first, second;  // the changed clips of each pilot episode
    for (const auto& clip : app::pipeline::finished_clips_rendered_again(folder, cfg))
        (clip.episode == Json(1) ? first : second).push_back(clip.clip_id);
    ASSERT_GE(first.size(), 2u);
    ASSERT_FALSE(second.empty());
    // The second episode's board gone: the run writes it anew, its clips are the run's own.
    ASSERT_TRUE(stdfs::remove(folder / "05_storyboards" / "episode_002.json"));

    auto named = cfg;
    named.named_again.emplace();
    named.named_again->emplace(1, first[0]);
    const Json pilot = read(folder, "06_video_jobs.json");
    CountMap before = fakes.paid_counts();
    ASSERT_EQ(run_job(named, folder).state, "completed");
    EXPECT_EQ(minus(fakes.paid_counts(), before)["video:create"], 8 + 1 + second.size());
    std::vector<std::string> expected = {first[0]};
    expected.insert(expected.end(), second.begin(), second.end());
    const Json after = read(folder, "06_video_jobs.json");
    EXPECT_EQ(refilmed(pilot, after), expected);
    const std::vector<std::string> left(first.begin() + 1, first.end());
    std::vector<std::string> marked, planned;
    for (const auto& job : after) {
        EXPECT_EQ(job["status"], "completed") << job.dump();
        if (job.value(app::video_jobs::STALE_INPUTS, false)) marked.push_back(job["clip_id"]);
    }
    EXPECT_EQ(marked, left);
    for (const auto& clip : app::pipeline::finished_clips_rendered_again(folder, cfg)) {
        planned.push_back(clip.clip_id);
        EXPECT_EQ(clip.changes, std::vector<std::string>{"portrait"}) << clip.clip_id;
    }
    EXPECT_EQ(planned, left);

    before = fakes.paid_counts();
    ASSERT_EQ(run_job(cfg, folder).state, "completed");
    EXPECT_EQ(minus(fakes.paid_counts(), before)["video:create"], left.size());
    for (const auto& job : read(folder, "06_video_jobs.json")) EXPECT_FALSE(job.contains(app::video_jobs::STALE_INPUTS)) << job.dump();
    EXPECT_TRUE(app::pipeline::finished_clips_rendered_again(folder, cfg).empty());
}

// A clip added to a joined episode's board is new work: a plan names it with
// its episode, and a run whose launch asked but did not name it (the board
// saved after the question) leaves it unmade and the episode as joined; the
// run whose launch named it makes it and joins the episode again.
TEST_F(ProductionRun, ANewClipOfAJoinedEpisodeIsMadeOnlyByARunThatNamedIt) {
    auto cfg = fakes.config(3);
    const stdfs::path folder = make_project_folder("e2e_new_clip");
    ASSERT_EQ(run_job(cfg, folder).state, "awaiting_video");
    ASSERT_EQ(run_job(cfg, folder).state, "awaiting_approval");
    cfg.pilot_approved = true;
    ASSERT_EQ(run_job(cfg, folder).state, "completed");
    const auto film = [&] {
        for (const Json& record : read(folder, "07_final_episodes.json"))
            if (record["episode"] == 1) return record;
        return Json();
    };
    const Json joined = film();
    ASSERT_EQ(joined["status"], "completed");
    // Its last block pasted once more at the board's end: a clip of its own.
    const stdfs::path path = folder / "05_storyboards" / "episode_001.json";
    const Json board = read(folder, "05_storyboards/episode_001.json");
    const std::string text = app::storyboard_text::render(board);
    const std::string last = text.substr(text.rfind("###【"));
    app::storyboard_text::save_edits(folder, path, board, text + (text.ends_with("\n") ? "" : "\n") + last);
    const Json clips = read(folder, "05_storyboards/episode_001.json")["clips"];
    ASSERT_EQ(clips.size(), board["clips"].size() + 1);
    const std::string added = clips.back()["clip_id"];
    const auto planned = [&] {
        const auto again = app::pipeline::video_plan(folder, cfg).again;
        EXPECT_EQ(app::pipeline::new_clips(again), again.size());
        std::vector<std::string> out;
        for (const auto& clip : again) out.push_back(std::to_string(clip.episode.get<int>()) + " " + clip.clip_id);
        return out;
    };
    ASSERT_EQ(planned(), std::vector<std::string>{"1 " + added});

    auto asked = cfg;
    asked.named_again.emplace();
    CountMap before = fakes.paid_counts();
    ASSERT_EQ(run_job(asked, folder).state, "completed");
    EXPECT_EQ(minus(fakes.paid_counts(), before)["video:create"], 0u);
    for (const Json& job : read(folder, "06_video_jobs.json"))
        EXPECT_EQ(job["status"], job["clip_id"] == added ? "pending" : "completed") << job.dump();
    EXPECT_EQ(film(), joined);
    EXPECT_EQ(planned(), std::vector<std::string>{"1 " + added});

    asked.named_again->emplace(1, added);
    before = fakes.paid_counts();
    ASSERT_EQ(run_job(asked, folder).state, "completed");
    EXPECT_EQ(minus(fakes.paid_counts(), before)["video:create"], 1u);
    for (const Json& job : read(folder, "06_video_jobs.json")) EXPECT_EQ(job["status"], "completed") << job.dump();
    EXPECT_EQ(film()["status"], "completed");
    EXPECT_EQ(film()["inputs"].size(), clips.size());
    EXPECT_TRUE(planned().empty());
}
