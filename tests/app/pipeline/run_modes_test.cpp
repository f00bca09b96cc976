// The run modes driven over fake stage steps: what each mode calls, in which
// order and scope, what it writes and how every job ends.
#include <gtest/gtest.h>

#include <mutex>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "app/base/json.h"
#include "app/pipeline/job_thread.h"
#include "app/pipeline/pipeline.h"
#include "app/pipeline/stops.h"
#include "app/project/storage.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

using namespace app::pipeline;
using app::Json;
namespace stdfs = std::filesystem;
namespace storage = app::storage;
using test_support::read_file;

namespace {

// Cards count from 1, so n = 3 gives episodes 1, 2 and 3, and n = 0 gives an empty array, not
// null.
Json numbered_cards(std::int64_t n) {
    Json out = Json::array();
    for (std::int64_t i = 1; i <= n; ++i) out.push_back({{"episode", i}, {"title", "第" + std::to_string(i) + "集"}});
    return out;
}

// The default of two clips per board is what the messages checked below add up: three boards make
// 6 clips, two make 4. With clips = 0 the board still has a clips key, but an empty list under it.
Json board(std::int64_t episode, int clips = 2) {
    Json b = {{"episode", episode}, {"clips", Json::array()}};
    for (int c = 0; c < clips; ++c) b["clips"].push_back({{"clip_id", "C"}, {"shots", Json::array({Json::object()})}});
    return b;
}

// The comma is added only once out has text, so {"a", "b"} gives "a,b" and an empty log gives "".
std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
    return out;
}

// Records every step call; results are scripted by the test.
struct FakeSteps : RunSteps {
    // Not owned. It must be set before the run starts, because generate_outline reads the episode
    // count through it and video_jobs the project folder.
    Pipeline* p = nullptr;
    std::vector<std::string> log;
    Json saved_scripts = Json::array();
    // Returned for every episode count. Its ids are the ones complete_pilot supplies pictures for,
    // so the two have to change together.
    Json scope = {{"characters", {"c1"}}, {"locations", {"l1"}}, {"props", {"p1"}}};
    // Boards by episode number. An episode without an entry comes back as null from
    // cached_storyboard, which is how a test makes a board stale.
    std::map<std::int64_t, Json> cached;
    // Handed out unchanged on every call, so a problem scripted here is still reported after the
    // assets have been rebuilt.
    std::vector<std::string> validation;
    // Ids that count as having a portrait. No file is needed for these, while the stills below are
    // records whose pictures complete_pilot really writes.
    std::set<std::string> portraits;
    Json stills = Json::array();
    // The arguments of the last image call as [characters, visual]. A null in the first place
    // means the run passed no list of characters.
    Json image_args;
    // One entry per storyboards call, so comparing the whole vector checks the number of calls as
    // well as the flag.
    std::vector<bool> forces;
    // on_scripts runs in the middle of the scripts step, where a test can request a stop or throw.
    // on_video takes the place of the default writing of 07_final_episodes.json.
    std::function<void()> on_scripts, on_video;
    // The video stage joins every board's episode unless told otherwise.
    std::string final_status = "completed";

    std::pair<Json, Json> adaptation_and_bible() override {
        log.push_back("adaptation");
        return {Json{{"characters", Json::array()}}, Json{{"title", "主线"}}};
    }
    // The size follows the config, which lets a test compare the saved outline with episode_count
    // even when scripts are made for the pilot alone.
    Json generate_outline(const Json&) override {
        log.push_back("outline");
        return numbered_cards(p->cfg.episode_count);
    }
    Json enforce_naming(const Json& outline, const Json&) override {
        log.push_back("naming");
        return outline;
    }
    // The limit must be a number here: it is dumped for the log, so 2 becomes "scripts:2", and
    // then read as an integer for the loop. The call is logged before the hook runs, so it is
    // recorded even if the hook throws.
    Json scripts(const Json&, const Json&, const Json& limit) override {
        log.push_back("scripts:" + limit.dump());
        if (on_scripts) on_scripts();
        Json out = Json::array();
        for (std::int64_t k = 1; k <= limit.get<std::int64_t>(); ++k) out.push_back({{"episode", k}});
        return out;
    }
    // The argument is ignored, and the default empty array stands for a project without saved
    // scripts.
    Json load_scripts(const std::optional<Json>&) override {
        log.push_back("load_scripts");
        return saved_scripts;
    }
    // Logs how many scripts it was given, which shows whether the library was built from the pilot
    // or from the whole series.
    Json build_assets(const Json&, const Json&, const Json& scripts) override {
        log.push_back("build_assets:" + std::to_string(scripts.size()));
        return {{"characters", {{{"id", "c1"}}}}, {"locations", Json::array()}, {"props", Json::array()}};
    }
    Json pilot_asset_scope(const Json&, const Json&, std::int64_t n) override {
        log.push_back("scope:" + std::to_string(n));
        return scope;
    }
    void generate_reference_images(const Json&, const Json& chars, const Json& visual) override {
        log.push_back("images");
        image_args = {chars, visual};
    }
    bool has_character_image(const std::string& id) override { return portraits.count(id) > 0; }
    Json still_records() override { return stills; }
    // Gives one two-clip board per script, in the order of the scripts, and keeps their episode
    // numbers.
    Json storyboards(const Json&, const Json&, const Json& scripts, const Json&, bool force) override {
        log.push_back("storyboards");
        forces.push_back(force);
        Json out = Json::array();
        for (const auto& s : scripts) out.push_back(board(s["episode"].get<std::int64_t>()));
        return out;
    }
    void review_active_continuity(const Json&, const Json&, const Json&, bool locked) override {
        log.push_back(std::string("review:") + (locked ? "locked" : "open"));
    }
    Json write_reference_audit(const Json&, const Json&) override {
        log.push_back("audit");
        return Json::object();
    }
    // Null is the answer for "nothing usable cached"; an exception or an empty board would be a
    // different case.
    Json cached_storyboard(std::int64_t episode, const Json&) override {
        auto it = cached.find(episode);
        return it == cached.end() ? Json() : it->second;
    }
    std::vector<std::string> validate_storyboards(const Json&, const Json&) override { return validation; }
    void video_jobs(const Json& boards, const Json&) override {
        log.push_back("video:" + std::to_string(boards.size()));
        // Returning here skips the default records, so a hook that writes nothing leaves the run
        // without a new finals file.
        if (on_video) return on_video();
        // One record per board passed in, each with final_status: boards 1 and 2 give two
        // completed records unless a test changes it.
        Json finals = Json::array();
        for (const auto& b : boards) finals.push_back({{"episode", b["episode"]}, {"status", final_status}});
        storage::write_json(p->dir / "07_final_episodes.json", finals);
    }
};

// The key is set so that the failure test can throw a message containing it and then look for it
// in everything the run wrote.
app::models::ProjectConfig run_config(std::int64_t episodes, std::int64_t pilot, bool approved) {
    app::models::ProjectConfig cfg;
    cfg.title = "夜色";
    cfg.source_text = "原文";
    cfg.episode_count = episodes;
    cfg.pilot_episodes = pilot;
    cfg.pilot_approved = approved;
    cfg.api.api_key = "sk-run-secret-123";
    return cfg;
}

// A pipeline with its fake installed. The fake is moved into the pipeline, so steps is a borrowed
// pointer and must not be used once p has been reset.
struct Project {
    std::unique_ptr<Pipeline> p;
    FakeSteps* steps = nullptr;
    // The pipeline is built first because the fake needs its address. Passing resume opens an
    // existing project folder.
    Project(app::models::ProjectConfig cfg, const std::string& mode, std::optional<stdfs::path> resume = std::nullopt) {
        p = std::make_unique<Pipeline>(std::move(cfg), REGISTRY().create(), resume, mode);
        auto fake = std::make_unique<FakeSteps>();
        fake->p = p.get();
        // Taken before the move below, after which fake is null.
        steps = fake.get();
        p->set_steps(std::move(fake));
    }
    // Returns a copy of the record as it is now, so a test has to call it after the run to see the
    // final state.
    JobStatus job() const { return REGISTRY().get(p->job->id); }
    Json status_file() const { return storage::read_json(p->dir / "status.json"); }
    std::string calls() const { return join(steps->log); }
    stdfs::path operator/(const std::string& name) const { return p->dir / name; }
};

// Looks at the top level of dir only and matches the start of each name, so whatever follows the
// prefix does not matter. The folder must exist, or the iterator throws.
bool any_archive(const stdfs::path& dir, const std::string& prefix) {
    for (const auto& e : stdfs::directory_iterator(dir))
        if (e.path().filename().string().rfind(prefix, 0) == 0) return true;
    return false;
}

// Writes a pilot that is complete on disk: scripts and (through the fake) boards.
void complete_pilot(Project& r, std::int64_t n) {
    storage::write_json(r / "04_assets.json", {{"characters", {{{"id", "c1"}}}}});
    for (std::int64_t k = 1; k <= n; ++k) {
        char name[32];
        // Pads the number to three digits: k = 2 gives 03_scripts/episode_002.json, the file that
        // the gap cases below remove or overwrite.
        std::snprintf(name, sizeof name, "03_scripts/episode_%03lld.json", static_cast<long long>(k));
        storage::write_json(r / name, {{"episode", k}});
        // The board lives in the fake, not on disk; erasing this entry is enough to make the
        // episode incomplete.
        r.steps->cached[k] = board(k);
    }
    // c1, l1 and p1 together cover the fake's default scope exactly, so taking away one of them
    // leaves a gap.
    r.steps->portraits = {"c1"};
    // Real files are needed besides the records, since a record whose picture is gone does not
    // count as complete.
    test_support::write_file(r / "04_asset_images/l1.png", "png");
    test_support::write_file(r / "04_asset_images/p1.png", "png");
    r.steps->stills = Json::array({{{"kind", "locations"}, {"id", "l1"}, {"status", "completed"}, {"path", "04_asset_images/l1.png"}},
                                   {{"kind", "props"}, {"id", "p1"}, {"status", "completed"}, {"path", "04_asset_images/p1.png"}}});
}

}  // namespace

// The pilot is held between one episode and the length of the series: 2 of 48 gives 2, 2 of 1
// gives 1, and 0 of 48 gives 1. Characters are limited to the scope only when the pilot is shorter
// than the series, so 2 of 2 passes null.
TEST(RunFull, UnapprovedPilotCoversItsEpisodesAndWaitsForVideo) {
    struct Case {
        std::int64_t episodes, pilot;
        std::string scripts, images_chars, count;
    };
    for (const Case& c : {Case{48, 2, "scripts:2", "[\"c1\"]", "前 2 集"}, Case{2, 2, "scripts:2", "null", "前 2 集"},
                          Case{1, 2, "scripts:1", "null", "前 1 集"}, Case{48, 0, "scripts:1", "[\"c1\"]", "前 1 集"}}) {
        Project r(run_config(c.episodes, c.pilot, false), Pipeline::MODE_FULL);
        r.p->run();
        const auto job = r.job();
        EXPECT_EQ(job.state, "awaiting_video") << c.episodes << "/" << c.pilot << " " << job.message;
        EXPECT_EQ(job.stage, "样片视频待确认");
        // rfind with position 0 finds the text only at the very start, so this is a prefix check.
        EXPECT_EQ(job.message.rfind(c.count, 0), 0u) << job.message;
        EXPECT_NE(r.calls().find(c.scripts), std::string::npos) << r.calls();
        EXPECT_EQ(r.steps->image_args[0].dump(), c.images_chars);
        // Without approval no video step may be called, and the manifest checked next must not
        // exist yet.
        EXPECT_EQ(r.calls().find("video"), std::string::npos);
        EXPECT_FALSE(stdfs::exists(r / "manifest.json"));
        // The outline covers the whole series even though scripts stop at the pilot: 48 cards
        // against 2 scripts in the first case.
        EXPECT_EQ(storage::read_json(r / "02_series_outline.json").size(), static_cast<std::size_t>(c.episodes));
        EXPECT_EQ(r.status_file()["state"], "awaiting_video");
    }
}

// Approval widens the run from the pilot of 2 to all 3 episodes. The joined log pins the order,
// because each step works on what earlier ones returned.
TEST(RunFull, OrderOfStepsAndApprovedVideoEnding) {
    Project r(run_config(3, 2, true), Pipeline::MODE_FULL);
    test_support::write_file(r / "STOP_REQUESTED", "");  // left from an earlier run: must not stop this one
    r.p->run();
    EXPECT_EQ(r.calls(), "adaptation,outline,naming,scripts:3,build_assets:3,images,storyboards,review:open,video:3");
    const auto job = r.job();
    EXPECT_EQ(job.state, "completed");
    EXPECT_EQ(job.stage, "完成");
    // Three boards with two clips each give the 6.
    EXPECT_EQ(job.message, "已完成 3 集 / 6 个视频片段");
    EXPECT_EQ(job.progress, 100);
    const Json manifest = storage::read_json(r / "manifest.json");
    EXPECT_EQ(manifest["title"], "夜色");
    EXPECT_FALSE(manifest.contains("mode"));
    EXPECT_EQ(read_file(r / "original_source.txt"), "原文");
    // A key that was never written would read as null, so this checks that the flag reached the
    // saved config.
    EXPECT_FALSE(storage::read_json(r / "config.json")["pilot_approved"].is_null());
}

// The log must hold neither build_assets nor images: the library is taken from disk, and this mode
// draws no pictures. The outline is made again although one is already saved.
TEST(RunFull, ExistingAssetLibraryIsReusedAndTextOnlyNeverRendersImages) {
    Project r(run_config(48, 2, false), Pipeline::MODE_TEXT_ONLY);
    storage::write_json(r / "04_assets.json", {{"characters", {{{"id", "kept"}}}}});
    storage::write_json(r / "02_series_outline.json", numbered_cards(48));
    r.p->run();
    EXPECT_EQ(r.calls(), "adaptation,outline,naming,scripts:2,storyboards,review:open");
    const auto job = r.job();
    EXPECT_EQ(job.state, "awaiting_video");
    EXPECT_EQ(job.stage, "试产文本层已就绪");
    EXPECT_EQ(storage::read_json(r / "manifest.json")["mode"], "text_only");
    EXPECT_EQ(storage::read_json(r / "04_assets.json")["characters"][0]["id"], "kept");
    EXPECT_TRUE(any_archive(r.p->dir, "_text_layer_backup"));

    // With approval the same mode covers all 3 episodes, not the pilot of 2, and ends under
    // another stage name.
    Project approved(run_config(3, 2, true), Pipeline::MODE_TEXT_ONLY);
    approved.p->run();
    EXPECT_EQ(approved.job().stage, "文本层已重生");
    EXPECT_EQ(approved.job().message, "已重生成 3 集的大纲/剧本/台词/分镜；未生成任何图片或视频。可继续生成样片或全片。");
}

// No text or image step may run again. The only call before the video is the one asking which
// assets the pilot needs.
TEST(RunFull, CompletePilotOnDiskResumesAtVideo) {
    Project r(run_config(48, 2, false), Pipeline::MODE_FULL);
    complete_pilot(r, 2);
    r.p->run();
    EXPECT_EQ(r.calls(), "scope:2,video:2");
    const auto job = r.job();
    // Both pilot episodes are joined but 46 more remain, so the job waits for approval and its
    // progress stops short of 100.
    EXPECT_EQ(job.state, "awaiting_approval");
    EXPECT_EQ(job.stage, "前2集待确认");
    EXPECT_EQ(job.progress, 94);
}

// Each case starts from a complete pilot and spoils one thing, so a failure names the single
// condition that was not checked.
TEST(PilotCheckpoint, AnyGapMeansNoResume) {
    using Spoil = std::function<void(Project&)>;
    // A record has to match in kind as well as id: the last case leaves p1 and its file in place
    // but files it under locations, and the prop then counts as missing.
    const std::vector<std::pair<std::string, Spoil>> cases = {
        {"assets missing", [](Project& r) { stdfs::remove(r / "04_assets.json"); }},
        {"assets a list", [](Project& r) { storage::write_json(r / "04_assets.json", Json::array({1})); }},
        {"script numbered wrongly", [](Project& r) { storage::write_json(r / "03_scripts/episode_002.json", {{"episode", 3}}); }},
        {"script missing", [](Project& r) { stdfs::remove(r / "03_scripts/episode_002.json"); }},
        {"stale board", [](Project& r) { r.steps->cached.erase(2); }},
        {"portrait missing", [](Project& r) { r.steps->portraits.clear(); }},
        {"still file deleted", [](Project& r) { stdfs::remove(r / "04_asset_images/p1.png"); }},
        {"still of the other kind", [](Project& r) { r.steps->stills[1]["kind"] = "locations"; }},
    };
    for (const auto& [name, spoil] : cases) {
        Project r(run_config(48, 2, false), Pipeline::MODE_FULL);
        complete_pilot(r, 2);
        spoil(r);
        EXPECT_FALSE(r.p->_pilot_video_checkpoint().has_value()) << name;
    }
    // An episode number stored as the text "2" is accepted for episode 2, while the wrong number 3
    // in the cases above is not.
    Project text_number(run_config(48, 2, false), Pipeline::MODE_FULL);
    complete_pilot(text_number, 2);
    storage::write_json(text_number / "03_scripts/episode_002.json", {{"episode", "2"}});
    EXPECT_TRUE(text_number.p->_pilot_video_checkpoint().has_value());
    // With images off the missing portrait no longer matters, but scripts and boards are still in
    // place from the setup.
    text_number.p->cfg.image.enabled = false;
    text_number.steps->portraits.clear();
    EXPECT_TRUE(text_number.p->_pilot_video_checkpoint().has_value()) << "images off: pictures not required";
}

// Approval is asked for when every pilot episode is joined and the series goes on; if the pilot is
// the whole series, as with 2 of 2, the job is completed. An approved run needs all its episodes,
// so 2 joined out of 3 still waits for video.
TEST(FinishVideo, TerminalStateFromTheJoinedEpisodes) {
    struct Case {
        std::int64_t episodes, pilot;
        bool approved;
        Json finals;
        std::string state, stage;
    };
    auto rec = [](Json ep, const char* st) { return Json{{"episode", ep}, {"status", st}}; };
    // The records may sit in a plain list or under "episodes". A failed episode 3 does not hold
    // back a pilot of 2, whereas a list with the text "2" and a bare 5 does not count as a joined
    // pilot.
    const std::vector<Case> cases = {
        {48, 2, false, Json::array({rec(1, "completed"), rec(2, "completed")}), "awaiting_approval", "前2集待确认"},
        {48, 2, false, Json::array({rec(1, "completed"), rec(2, "failed")}), "awaiting_video", "视频待生成"},
        {2, 2, false, Json::array({rec(1, "completed"), rec(2, "completed")}), "completed", "完成"},
        {48, 2, false, {{"episodes", Json::array({rec(1, "completed"), rec(2, "completed"), rec(3, "failed")})}},
         "awaiting_approval", "前2集待确认"},
        {48, 2, false, Json::array({rec(1, "completed"), rec("2", "completed"), 5}), "awaiting_video", "视频待生成"},
        {48, 0, false, Json::array(), "awaiting_video", "视频待生成"},
        {3, 2, true, Json::array({rec(1, "completed"), rec(2, "completed")}), "awaiting_video", "视频待生成"},
    };
    for (const auto& c : cases) {
        Project r(run_config(c.episodes, c.pilot, c.approved), Pipeline::MODE_FULL);
        // The hook replaces the default records, so the state is decided by the scripted file
        // alone.
        r.steps->on_video = [&] { storage::write_json(r / "07_final_episodes.json", c.finals); };
        // One board is passed whatever the pilot size; cases with two joined episodes still end
        // well, which shows that the finals are counted and not the boards.
        r.p->_finish_video_run(Json::array({board(1)}), Json::object());
        EXPECT_EQ(r.job().state, c.state) << c.finals.dump();
        EXPECT_EQ(r.job().stage, c.stage) << c.finals.dump();
    }
}

// A message set by the video stage itself must survive the end of the run. Only if the stage says
// nothing is a default built from the number of clips.
TEST(FinishVideo, VideoStageMessageIsKeptOrDefaulted) {
    Project kept(run_config(48, 2, true), Pipeline::MODE_FULL);
    // Called from inside the video step, as a real stage would report, so the ending code runs
    // after it and could overwrite the text.
    kept.steps->on_video = [&] { kept.p->status("视频待生成", 94, "分镜与 4 个视频提示词已就绪；配置视频模型后即可自动生成成片"); };
    kept.p->_finish_video_run(Json::array({board(1)}), Json::object());
    EXPECT_EQ(kept.job().message, "分镜与 4 个视频提示词已就绪；配置视频模型后即可自动生成成片");

    Project empty(run_config(48, 2, true), Pipeline::MODE_SAMPLE_ONLY);
    // Writes no finals and sets no message, which forces the default text; the single board has 3
    // clips, hence the 3 in it.
    empty.steps->on_video = [] {};
    empty.p->_finish_video_run(Json::array({board(1, 3)}), Json::object());
    EXPECT_EQ(empty.job().message, "剧本与分镜已完成，共 3 个片段待生成视频");
    EXPECT_EQ(storage::read_json(empty / "manifest.json")["mode"], "sample_only");
}

// A stop is neither an error nor a loss of work: errors stay empty, finished clips keep their
// status and the task id of an interrupted one is kept.
TEST(RunGuard, StopEndsCancelledAndMarksUnfinishedClips) {
    Project r(run_config(48, 2, false), Pipeline::MODE_FULL);
    storage::write_json(r / VIDEO_JOBS_FILE, Json::array({{{"status", "running"}, {"task_id", "t1"}},
                                                           {{"status", "completed"}}}));
    // The fake still returns its scripts normally, so it is the run itself that has to notice the
    // request afterwards.
    r.steps->on_scripts = [&] { request_stop(r.p->dir); };
    r.p->run();
    const auto job = r.job();
    EXPECT_EQ(job.state, "cancelled");
    EXPECT_EQ(job.message, "任务已停止，当前阶段及检查点均已保留");
    EXPECT_TRUE(job.errors.empty());
    // The request is used up by the run it ended.
    EXPECT_FALSE(is_stop_requested(r.p->dir));
    const Json jobs = storage::read_json(r / VIDEO_JOBS_FILE);
    EXPECT_EQ(jobs[0]["status"], "cancelled");
    EXPECT_EQ(jobs[0]["task_id"], "t1");
    EXPECT_EQ(jobs[1]["status"], "completed");
    EXPECT_EQ(r.status_file()["state"], "cancelled");
}

// The thrown text contains the configured key, and the job record, the error log and the status
// file are each searched for it.
TEST(RunGuard, ErrorEndsFailedWithOneEntryAndATraceWithoutKeys) {
    Project r(run_config(48, 2, false), Pipeline::MODE_FULL);
    r.steps->on_scripts = [] { throw app::ValueError("请求失败：Authorization: Bearer sk-run-secret-123"); };
    r.p->run();
    const auto job = r.job();
    EXPECT_EQ(job.state, "failed");
    ASSERT_EQ(job.errors.size(), 1u);
    // The single entry repeats the message, so the cleaned text is the one stored in both places.
    EXPECT_EQ(job.errors[0], job.message);
    EXPECT_EQ(job.message.find("sk-run-secret-123"), std::string::npos) << job.message;
    const std::string log = read_file(r / "error.log");
    // The log names the exception type, which the user-facing message does not need to carry.
    EXPECT_NE(log.find("ValueError"), std::string::npos);
    EXPECT_EQ(log.find("sk-run-secret-123"), std::string::npos);
    EXPECT_EQ(read_file(r / "status.json").find("sk-run-secret-123"), std::string::npos);

    // A second failure replaces the trace.
    const stdfs::path folder = r.p->dir;
    // The folder path was copied first because it is read through p. From here on r.steps must not
    // be used.
    r.p.reset();
    Project again(run_config(48, 2, false), Pipeline::MODE_FULL, folder);
    again.steps->on_scripts = [] { throw app::ValueError("第二次"); };
    again.p->run();
    const std::string second = read_file(again / "error.log");
    EXPECT_NE(second.find("第二次"), std::string::npos);
    EXPECT_EQ(second.find("请求失败"), std::string::npos);
}

// An empty outline counts as none, so the first project is refused although its bible exists. The
// check comes before archiving: no backup folder may appear for a run that cannot start.
TEST(SampleRuns, RebuildNeedsBibleAndOutlineAndWorksOnAtLeastOneEpisode) {
    Project missing(run_config(48, 2, true), Pipeline::MODE_SAMPLE_REBUILD);
    storage::write_json(missing / "01_story_bible.json", {{"title", "x"}});
    storage::write_json(missing / "02_series_outline.json", Json::array());
    missing.p->run();
    EXPECT_EQ(missing.job().message, "没有可用的主线或大纲（01/02），请先完成一次完整生成再重生样片");
    EXPECT_FALSE(any_archive(missing.p->dir, "_sample_rebuild_backup"));
    // The project began as approved; a sample rebuild withdraws that approval in the saved config
    // even when the run is then refused.
    EXPECT_EQ(storage::read_json(missing / "config.json")["pilot_approved"], false);

    // A pilot of 0 is raised to 1, which is why the scripts, assets, scope and video calls below
    // all carry a 1.
    Project r(run_config(48, 0, false), Pipeline::MODE_SAMPLE_REBUILD);
    storage::write_json(r / "01_story_bible.json", {{"title", "x"}});
    storage::write_json(r / "02_series_outline.json", numbered_cards(48));
    r.p->run();
    EXPECT_EQ(r.calls(), "scripts:1,build_assets:1,scope:1,images,storyboards,review:open,audit,video:1");
    // One call with force set: boards are made afresh here and not taken from the cache.
    EXPECT_EQ(r.steps->forces, std::vector<bool>{true});
    EXPECT_EQ(r.job().state, "awaiting_approval");
    EXPECT_TRUE(any_archive(r.p->dir, "_sample_rebuild_backup"));
    EXPECT_FALSE(storage::read_json(r / "manifest.json").contains("mode"));
}

TEST(SampleRuns, SampleOnlyReusesBoardsOrTheIndex) {
    Project saved(run_config(48, 2, false), Pipeline::MODE_SAMPLE_ONLY);
    // Both pilot episodes are cached, so the run goes straight to video without any index file.
    saved.steps->cached = {{1, board(1)}, {2, board(2)}};
    storage::write_json(saved / "04_assets.json", {{"characters", Json::array({1})}});
    saved.p->run();
    EXPECT_EQ(saved.calls(), "load_scripts,video:2");
    EXPECT_EQ(saved.job().state, "awaiting_approval");

    struct Case {
        Json index;  // a text: written as raw bytes
        bool assets;
        std::string message;
    };
    // Bytes that are not valid JSON give the same message as no index at all. In the last case
    // board 3 lies outside the pilot and board 2 has no clips, so episode 2 is reported as
    // missing.
    const std::vector<Case> cases = {
        {Json(), false, "没有可用的分镜（05_storyboards_index.json），请先重生文本层"},
        {Json("[\xff\xfe]"), false, "没有可用的分镜（05_storyboards_index.json），请先重生文本层"},
        {Json::array({board(1)}), false, "没有可用的资产库（04_assets.json），请先重生文本层"},
        {Json::array({board(1), board(3), board(2, 0)}), true, "样片缺少分镜：第 2 集"},
    };
    for (const auto& c : cases) {
        Project r(run_config(48, 2, false), Pipeline::MODE_SAMPLE_ONLY);
        r.steps->cached = {{1, board(1)}};  // episode 2 stale: every board comes from the index
        // Raw text allows broken JSON to be put on disk, which write_json could not do. A null
        // index writes no file.
        if (c.index.is_string()) test_support::write_file(r / "05_storyboards_index.json", c.index.get<std::string>());
        else if (!c.index.is_null()) storage::write_json(r / "05_storyboards_index.json", c.index);
        if (c.assets) storage::write_json(r / "04_assets.json", {{"characters", Json::array({1})}});
        r.p->run();
        EXPECT_EQ(r.job().state, "failed");
        EXPECT_EQ(r.job().message, c.message);
    }
}

// Storyboard mode needs both an outline and saved scripts; with the outline alone it stops before
// archiving anything.
TEST(Regeneration, StoryboardAndScriptModes) {
    Project none(run_config(48, 2, false), Pipeline::MODE_STORYBOARD_ONLY);
    storage::write_json(none / "02_series_outline.json", numbered_cards(4));
    none.p->run();
    EXPECT_EQ(none.job().message, "没有可用的大纲或逐集剧本，请先完成一次完整生成再重生分镜");
    EXPECT_FALSE(any_archive(none.p->dir, "_storyboard_backup"));

    Project sb(run_config(48, 2, false), Pipeline::MODE_STORYBOARD_ONLY);
    storage::write_json(sb / "02_series_outline.json", numbered_cards(4));
    sb.steps->saved_scripts = Json::array({{{"episode", 1}}, {{"episode", 2}}});
    storage::write_json(sb / "04_assets.json", Json::array());  // a list is no library: rebuilt
    sb.p->run();
    // The review runs locked, since the scripts are to stay as they are. Script mode below
    // rewrites them and its review is open.
    EXPECT_EQ(sb.calls(), "load_scripts,build_assets:2,storyboards,review:locked,audit");
    EXPECT_EQ(sb.job().state, "awaiting_video");
    EXPECT_EQ(sb.job().message, "已重生成 2 集分镜 / 4 个片段；大纲、剧本与资产保持不变。可继续重生样片。");
    EXPECT_EQ(storage::read_json(sb / "manifest.json")["mode"], "storyboard_only");

    // Two scripts are saved but the outline has one card, so only one is rewritten. The library
    // already holds a character and is not rebuilt.
    Project sc(run_config(48, 2, false), Pipeline::MODE_SCRIPT_ONLY);
    storage::write_json(sc / "02_series_outline.json", numbered_cards(1));
    storage::write_json(sc / "04_assets.json", {{"characters", Json::array({1})}});
    sc.steps->saved_scripts = Json::array({{{"episode", 1}}, {{"episode", 2}}});
    sc.p->run();
    EXPECT_EQ(sc.calls(), "load_scripts,scripts:1,storyboards,review:open,audit");
    EXPECT_EQ(sc.job().stage, "剧本已重生");
    EXPECT_EQ(sc.job().step, 4);
}

TEST(Regeneration, UpstreamOutlineLayer) {
    Project nobible(run_config(48, 2, false), Pipeline::MODE_OUTLINE_ONLY);
    nobible.p->run();
    EXPECT_EQ(nobible.job().message, "没有可用的主线（01_story_bible.json），请先完成一次完整生成再重生大纲");

    // Without saved scripts there is nothing to bring in line, so the run ends as completed after
    // the outline. The scripts are loaded first, because their number decides how much has to
    // follow.
    Project noscripts(run_config(5, 2, false), Pipeline::MODE_OUTLINE_ONLY);
    storage::write_json(noscripts / "01_story_bible.json", {{"title", "x"}});
    noscripts.p->run();
    EXPECT_EQ(noscripts.job().state, "completed");
    EXPECT_EQ(noscripts.job().message, "已更新 5 集大纲。可从现有大纲继续生成样片。");
    EXPECT_EQ(noscripts.calls(), "load_scripts,outline,naming");

    Project resync(run_config(5, 2, false), Pipeline::MODE_OUTLINE_ONLY);
    storage::write_json(resync / "01_story_bible.json", {{"title", "x"}});
    storage::write_json(resync / "04_assets.json", {{"characters", Json::array({1})}});
    resync.steps->saved_scripts = Json::array({{{"episode", 1}}, {{"episode", 2}}});
    // The first entry says that a character cannot be resolved to a single asset, the second
    // concerns dialogue timing.
    resync.steps->validation = {"第1集片段C01角色“某人”无法解析到唯一资产", "台词配时问题"};
    resync.p->run();
    // Boards are drawn twice: first against the old library, then again once it has been rebuilt
    // from the two scripts. The fake keeps reporting the same problems, so this also shows that
    // the rebuild happens once and does not loop.
    EXPECT_EQ(resync.calls(),
              "load_scripts,outline,naming,scripts:2,storyboards,build_assets:2,storyboards,images,review:open,audit");
    EXPECT_EQ(resync.job().state, "awaiting_video");
    EXPECT_EQ(resync.job().stage, "大纲已重生");
    EXPECT_NE(resync.job().message.find("；资产库与参考图已按新剧情重建（旧资产归档 "), std::string::npos);
    EXPECT_TRUE(any_archive(resync.p->dir, "_asset_layer_backup"));

    // The same mode with no validation problems: the library and its pictures stay, and the
    // message says so.
    Project kept(run_config(5, 2, false), Pipeline::MODE_OUTLINE_ONLY);
    storage::write_json(kept / "01_story_bible.json", {{"title", "x"}});
    storage::write_json(kept / "04_assets.json", {{"characters", Json::array({1})}});
    kept.steps->saved_scripts = Json::array({{{"episode", 1}}});
    kept.p->run();
    EXPECT_EQ(kept.job().message,
              "已重生成 1 集：大纲/剧本/分镜 已按最新规范重生，主线与改写底稿不变，可继续重生样片。；资产与图片保持不变");
}

TEST(JobThread, StartsNamedThreadAndGuardsAnEndWithoutState) {
    std::mutex name_mutex;  // the job thread writes the name, this thread reads it
    std::string seen_name;
    auto name_seen = [&] {
        std::lock_guard g(name_mutex);
        return seen_name;
    };
    // Holds the job inside its scripts step, so that its name and running state can be read while
    // the thread is certainly alive.
    std::atomic<bool> release{false};
    // The hook refers to this test's locals by reference, so the test waits for the thread to
    // finish before it leaves.
    auto job = start_pipeline(run_config(48, 2, true), std::nullopt, "no-such-mode", [&](Pipeline& p) {
        auto fake = std::make_unique<FakeSteps>();
        fake->p = &p;
        fake->on_scripts = [&] {
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            {
                std::lock_guard g(name_mutex);
                seen_name = name;
            }
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Leaves the run without any terminal state: the guard must step in.
            throw 42;
        };
        p.set_steps(std::move(fake));
    });
    EXPECT_EQ(job->id.size(), 32u);
    EXPECT_FALSE(job->project_dir.empty());
    // Both waiting loops share this limit, so the test waits ten seconds in all for the name and
    // the end.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (name_seen().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Six characters plus eight of the id make 14, which fits the 15 that Linux allows for a
    // thread name.
    EXPECT_EQ(name_seen(), "zezed-" + job->id.substr(0, 8));
    EXPECT_EQ(job_thread_state(job->id), std::optional<bool>(true));
    release = true;
    while (job_thread_state(job->id) == true && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Three answers are told apart: true while running, false once ended, and no value for an id
    // that was never started.
    EXPECT_EQ(job_thread_state(job->id), std::optional<bool>(false));
    const auto record = REGISTRY().get(job->id);
    EXPECT_EQ(record.state, "failed");
    // The thrown 42 is no std::exception, so there is no text to report; the job ends with the
    // fixed guard message and without an error entry.
    EXPECT_EQ(record.message, JOB_GUARD_MESSAGE);
    EXPECT_TRUE(record.errors.empty());
    EXPECT_EQ(storage::read_json(stdfs::path(job->project_dir) / "status.json")["state"], "failed");
    EXPECT_FALSE(job_thread_state("").has_value());
    EXPECT_FALSE(job_thread_state("0123456789abcdef0123456789abcdef").has_value());
}

TEST(RunEntry, ComparisonOnlyTouchesNeitherConfigNorSource) {
    Project r(run_config(48, 2, false), Pipeline::MODE_COMPARISON_ONLY);
    // The constructor may already have written a config, so the state before and after the run is
    // compared instead of expecting no file.
    const bool had_config = stdfs::exists(r / "config.json");
    try {
        r.p->run();
    } catch (const std::exception&) {
        // the comparison job's own failure is not the point here
    }
    EXPECT_FALSE(stdfs::exists(r / "original_source.txt"));
    EXPECT_EQ(stdfs::exists(r / "config.json"), had_config);
}

TEST(JobThread, TheProcessEndsWhileAJobStillWrites) {
    // The job keeps writing its status while the program ends: the exit code
    // comes through and nothing crashes on the way out.
    const int code = test_support::run_in_child([] {
        std::atomic<bool> writing{false};
        start_pipeline(run_config(48, 2, true), std::nullopt, Pipeline::MODE_FULL, [&](Pipeline& p) {
            auto fake = std::make_unique<FakeSteps>();
            fake->p = &p;
            fake->on_scripts = [&p, &writing] {
                // Never finishes on its own, so the job is certain to be running when the process
                // ends.
                for (int i = 0;; ++i) {
                    p.status("剧本", Json(30), "写入 " + std::to_string(i));
                    // Set after the first status call, which makes the main thread wait until
                    // writing has really begun.
                    writing = true;
                }
            };
            p.set_steps(std::move(fake));
        });
        while (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Returns 1, not 7, so a job that had already ended cannot pass for success.
        if (!any_job_thread_running()) return 1;
        end_process(7);
    });
    EXPECT_EQ(code, 7);
}
