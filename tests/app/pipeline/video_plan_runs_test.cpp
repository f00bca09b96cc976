// The plan of a video run against the run itself, over seeded sequences of
// changes to a finished episode (board blocks deleted, moved, added and
// undone; clip files exchanged, deleted and spoiled; records given a speech
// verdict, another type or another shape; a run failed by a clip file that
// cannot be written): the clips the plan names are exactly those the run
// pays for, and each episode's finished mark (its record judged against its
// board's clips as they are) is what the video stage makes of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "app/base/fs.h"
#include "app/base/process.h"
#include "app/media/episode_record.h"
#include "app/media/ffmpeg_work.h"
#include "app/media/media_core.h"
#include "app/media/video_jobs.h"
#include "app/pipeline/video_plan.h"
#include "app/project/storage.h"
#include "tests/support/production_fakes.h"
#include "tests/support/temp_dir.h"

using app::Json;
using namespace test_support;
namespace stdfs = std::filesystem;
namespace er = app::episode_record;

namespace {

using Clip = std::pair<std::int64_t, std::string>;

class VideoPlanRuns : public ::testing::Test {
protected:
    void SetUp() override { app::media::set_pause_scale(0.001); }
    void TearDown() override { app::media::set_pause_scale(1.0); }

    ProductionFakes fakes;
    app::models::ProjectConfig cfg;
    stdfs::path work;
    std::vector<Json> boards;  // the board's saved versions, for undo
    mutable app::pipeline::TakenUpBoards taken;  // kept across the sequence's steps

    stdfs::path board_path() const { return work / "05_storyboards" / "episode_001.json"; }
    stdfs::path jobs_path() const { return work / "06_video_jobs.json"; }
    stdfs::path manifest_path() const { return work / "07_final_episodes.json"; }

    static Json read(const stdfs::path& path) { return app::storage::read_json(path, Json()); }
    static void write(const stdfs::path& path, const Json& value) { app::storage::write_json(path, value); }

    // The episode record of episode 1, null when none.
    Json episode_record() const {
        try {
            for (const Json& record : er::read_manifest(manifest_path()))
                if (record["episode"] == 1) return record;
        } catch (const std::exception&) {
        }
        return Json();
    }

    // The finished mark the window shows: the record judged against the board's clips as they are.
    bool finished_mark() const {
        const Json records = app::video_jobs::read_record_files(work, cfg.video.mode).jobs;
        const Json clips = app::pipeline::clips_as_boarded(work, cfg, records);
        // Boards taken up earlier in the sequence are taken up the same.
        EXPECT_EQ(app::pipeline::clips_as_boarded(work, cfg, records, &taken), clips);
        return er::clips_standing(episode_record(), {clips.begin(), clips.end()},
                                  er::episode_file(manifest_path(), 1)) != er::Standing::stale;
    }

    // The video stage's own judgement of its record after a run: against the run's own clip records.
    bool stage_judgement() const {
        const Json jobs = app::video_jobs::read_jobs(work);
        std::vector<Json> mine;
        for (const Json& job : jobs)
            if (job["episode"] == 1) mine.push_back(job);
        return er::clips_standing(episode_record(), mine, er::episode_file(manifest_path(), 1)) != er::Standing::stale;
    }

    std::vector<stdfs::path> clip_files() const {
        std::vector<stdfs::path> out;
        for (const auto& entry : stdfs::directory_iterator(work / "06_video_clips"))
            if (entry.path().extension() == ".mp4") out.push_back(entry.path());
        std::sort(out.begin(), out.end());
        return out;
    }

    void save_board(Json board) {
        board["user_edited"] = true;
        boards.push_back(board);
        write(board_path(), board);
    }

    // One change, drawn by `pick`; its name.
    std::string change(std::mt19937& pick) {
        const auto draw = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(pick); };
        Json board = read(board_path());
        Json& clips = board["clips"];
        const std::vector<stdfs::path> files = clip_files();
        switch (draw(11)) {
        case 0:
            if (clips.size() < 3) return "none";
            clips.erase(clips.begin() + static_cast<std::ptrdiff_t>(draw(clips.size())));
            save_board(board);
            return "block deleted";
        case 1: {
            const std::size_t a = draw(clips.size()), b = draw(clips.size());
            if (a == b) return "none";
            std::swap(clips[a], clips[b]);
            save_board(board);
            return "blocks moved";
        }
        case 2: {
            Json added = clips[draw(clips.size())];
            added["clip_id"] = "E01_N" + std::to_string(boards.size());
            clips.push_back(added);
            save_board(board);
            return "block added";
        }
        case 3:
            if (boards.size() < 2) return "none";
            boards.pop_back();
            write(board_path(), boards.back());
            return "board undone";
        case 4: {
            if (files.size() < 2) return "none";
            const stdfs::path a = files[draw(files.size())], b = files[draw(files.size())];
            if (a == b) return "none";
            const stdfs::path swap = work / "swap.tmp";
            stdfs::rename(a, swap);
            stdfs::rename(b, a);
            stdfs::rename(swap, b);
            return "clip files exchanged";
        }
        case 5:
            if (files.empty()) return "none";
            stdfs::remove(files[draw(files.size())]);
            return "clip file deleted";
        case 6: {
            if (files.empty()) return "none";
            const stdfs::path file = files[draw(files.size())];
            stdfs::resize_file(file, stdfs::file_size(file) / 3);
            return "clip file spoiled";
        }
        case 7: {
            Json jobs = read(jobs_path());
            if (!jobs.is_array() || jobs.empty()) return "none";
            Json& job = jobs[draw(jobs.size())];
            job["asr_check"] = "mismatch";
            job["asr_attempts"] = 1;
            write(jobs_path(), jobs);
            return "speech verdict";
        }
        case 8: {
            Json jobs = read(jobs_path());
            if (!jobs.is_array() || jobs.empty()) return "none";
            jobs[draw(jobs.size())]["episode"] = "1";
            write(jobs_path(), jobs);
            return "record of another type";
        }
        case 9: {
            const bool clips_file = draw(2) == 0;
            const stdfs::path path = clips_file ? jobs_path() : manifest_path();
            write(path, Json{{"records", read(path)}});
            return clips_file ? "clip records of another shape" : "episode records of another shape";
        }
        default: {
            // A remake whose file cannot be written: the clip's shot edited, its file immutable.
            if (clips.empty()) return "none";
            Json& clip = clips[draw(clips.size())];
            const stdfs::path file = work / "06_video_clips" / ("episode_001_" + clip["clip_id"].get<std::string>() + ".mp4");
            if (!stdfs::is_regular_file(file) || app::process::run({"chattr", "+i", file.string()}).exit_code != 0)
                return "none";
            locked.push_back(file);
            clip["shots"][0]["action"] = clip["shots"][0]["action"].get<std::string>() + "，停了一下";
            save_board(board);
            return "remake of a locked file";
        }
        }
    }
    std::vector<stdfs::path> locked;

    void unlock() {
        for (const stdfs::path& file : locked) app::process::run({"chattr", "-i", file.string()});
        locked.clear();
    }

    // Every task created so far, as the records (those a run takes up) and the resume files name them.
    std::set<std::string> tasks() const {
        std::set<std::string> out;
        for (const Json& job : app::video_jobs::read_record_files(work, cfg.video.mode).jobs)
            if (job.value("task_id", "") != "") out.insert(job["task_id"].get<std::string>());
        for (const auto& entry : stdfs::directory_iterator(work / "06_video_clips"))
            if (entry.path().filename().string().ends_with("task.json")) {
                const Json side = read(entry.path());
                if (side.is_object() && side.value("task_id", "") != "") out.insert(side["task_id"].get<std::string>());
            }
        return out;
    }

    // One step: a change, the plan, the run; the invariants checked. False once one fails.
    bool step(std::mt19937& pick, std::string& done) {
        const std::string name = change(pick);
        done += " → " + name;
        // What the window's file look decodes before it asks: the changed clip files.
        app::media::decode_versions(clip_files());
        const auto plan = app::pipeline::video_plan(work, cfg, "full");
        std::set<Clip> named;
        for (const auto& clip : plan.again) named.insert({clip.episode.get<std::int64_t>(), clip.clip_id});
        const bool mark = finished_mark();
        const Json record_before = episode_record();
        const bool joined_again = !plan.joined_again.empty();
        EXPECT_FALSE(mark && joined_again) << done << ": a finished episode is not joined again";

        const auto before = tasks();
        const std::size_t creates = fakes.paid_counts()["video:create"];
        cfg.named_again = named;
        const auto job = run_job(cfg, work);
        unlock();
        std::set<Clip> paid;
        for (const Json& record : app::video_jobs::read_jobs(work)) {
            const Clip clip{record["episode"].get<std::int64_t>(), record["clip_id"]};
            const std::string task = record.value("task_id", "");
            if (!task.empty() && !before.count(task)) paid.insert(clip);
        }
        // A run that fails may stop before paying for a clip it named (a file it cannot write), never after.
        // (Its record may then keep no task: the task waits in its resume file.)
        const std::size_t created = fakes.paid_counts()["video:create"] - creates;
        if (job.state == "completed") {
            EXPECT_EQ(paid, named) << done << " (run: " << job.message << ")";
            EXPECT_EQ(created, paid.size()) << done;
        } else {
            EXPECT_TRUE(std::includes(named.begin(), named.end(), paid.begin(), paid.end())) << done << " (run: " << job.message << ")";
            EXPECT_LE(created, named.size()) << done;
        }
        // A finished mark is kept by the run as it is, unless it makes one of
        // its clips again (named); any other is joined again or failed.
        if (mark && named.empty()) EXPECT_EQ(episode_record(), record_before) << done;
        else if (record_before.is_object() && record_before.value("status", "") == "completed") EXPECT_NE(episode_record(), record_before) << done;
        EXPECT_EQ(finished_mark(), stage_judgement()) << done << " (run " << job.state << ")";
        EXPECT_EQ(finished_mark(), job.state == "completed") << done << " (run " << job.state << ": " << job.message << ")";
        return !::testing::Test::HasFailure();
    }
};

// Seeds that once failed, run first.
const std::vector<unsigned> KEPT_SEEDS = {};

}  // namespace

TEST_F(VideoPlanRuns, ThePlanNamesWhatTheRunPaysAndTheFinishedMarkIsTheStagesOwn) {
    cfg = fakes.config(1, 1);
    cfg.pilot_approved = true;
    const stdfs::path finished = make_project_folder("video_plan_runs");
    for (int run = 0; run < 4 && (run == 0 || read(finished / "status.json")["state"] != "completed"); ++run)
        run_job(cfg, finished);
    ASSERT_EQ(read(finished / "status.json")["state"], "completed") << read(finished / "status.json").dump();
    const char* env = std::getenv("VIDEO_PLAN_SEEDS");
    const unsigned count = env ? static_cast<unsigned>(std::atoi(env)) : 20;
    std::vector<unsigned> seeds = KEPT_SEEDS;
    for (unsigned seed = 1; seed <= count; ++seed) seeds.push_back(seed);
    for (const unsigned seed : seeds) {
        work = finished.parent_path() / ("video_plan_runs_seed_" + std::to_string(seed));
        stdfs::remove_all(work);
        stdfs::copy(finished, work, stdfs::copy_options::recursive);
        boards = {read(board_path())};
        std::mt19937 pick(seed);
        std::string done = "seed " + std::to_string(seed);
        for (int i = 0; i < 3; ++i)
            if (!step(pick, done)) {
                unlock();
                FAIL() << "failing seed " << seed << ": keep it in KEPT_SEEDS";
            }
        stdfs::remove_all(work);
    }
}

// A board is taken up again only when its file's version changed: the same
// bytes count rewritten in place under the version they had are not read
// again, a board saved anew is.
TEST(TakenUpBoards, ABoardIsTakenUpAgainOnlyWhenItsFileChanged) {
    TempDir dir;
    const stdfs::path board = dir.path() / "05_storyboards" / "episode_001.json";
    const auto write_board = [&](const char* first_id) {
        Json clips = Json::array();
        for (const char* id : {first_id, "E01_C02"}) clips.push_back({{"clip_id", id}, {"shots", Json::array({Json::object()})}});
        app::storage::write_json(board, {{"episode", 1}, {"user_edited", true}, {"clips", clips}});
    };
    app::models::ProjectConfig cfg;
    cfg.episode_count = 1;
    const auto ids = [&](app::pipeline::TakenUpBoards* taken) {
        std::vector<std::string> out;
        for (const Json& clip : app::pipeline::clips_as_boarded(dir.path(), cfg, Json::array(), taken))
            out.push_back(clip["clip_id"].get<std::string>());
        return out;
    };
    write_board("E01_C01");
    app::pipeline::TakenUpBoards taken;
    EXPECT_EQ(ids(&taken), (std::vector<std::string>{"E01_C01", "E01_C02"}));
    // Other bytes of the same length written into the same file, its time put back.
    const auto version = stdfs::last_write_time(board);
    std::string text = app::storage::read_text(board);
    text.replace(text.find("E01_C01"), 7, "E01_C09");
    {
        std::fstream same(board, std::ios::in | std::ios::out | std::ios::binary);
        same.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    stdfs::last_write_time(board, version);
    EXPECT_EQ(ids(&taken), (std::vector<std::string>{"E01_C01", "E01_C02"}));
    EXPECT_EQ(ids(nullptr), (std::vector<std::string>{"E01_C09", "E01_C02"}));
    // Saved anew: read again.
    write_board("E01_C05");
    EXPECT_EQ(ids(&taken), (std::vector<std::string>{"E01_C05", "E01_C02"}));
    stdfs::remove(board);
    EXPECT_TRUE(ids(&taken).empty());
}
