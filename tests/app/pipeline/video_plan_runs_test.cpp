// The plan of a video run against the run itself, over seeded sequences of
// changes to a finished episode (board blocks deleted, moved, added and
// undone; blocks duplicated, a copy edited and a block left without shots
// through the storyboard text; clip files exchanged, deleted and spoiled;
// records given a speech verdict, another type or another shape; the episode
// records cut, deleted or without the episode; a run failed by a clip file
// that cannot be written): the clips the plan names are exactly those the
// run pays for; the question as the user reads it names every paid create
// in a line that says it is paid, says "not paid" of no episode or clip the
// run pays for, and names every writer's board the run plans anew; and each
// episode's finished mark (its record judged against its board's clips as
// they are) is what the video stage makes of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>

#include "app/base/fields.h"
#include "app/base/fs.h"
#include "app/base/process.h"
#include "app/base/regex.h"
#include "app/base/text.h"
#include "app/media/episode_record.h"
#include "app/media/ffmpeg_work.h"
#include "app/media/media_core.h"
#include "app/media/video_jobs.h"
#include "app/pipeline/video_plan.h"
#include "app/project/storage.h"
#include "app/storyboard/storyboard_text.h"
#include "desktop/column_rules.h"
#include "desktop/column_texts.h"
#include "desktop/episode_joins.h"
#include "desktop/job_control.h"
#include "tests/support/production_fakes.h"
#include "tests/support/temp_dir.h"

using app::Json;
using namespace test_support;
namespace stdfs = std::filesystem;
namespace er = app::episode_record;
namespace st = app::storyboard_text;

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
    // The same, null for a file an earlier change damaged.
    static Json read_any(const stdfs::path& path) {
        try {
            return read(path);
        } catch (const std::exception&) {
            return Json();
        }
    }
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

    // The board's storyboard text as the editor shows it, cut into its header
    // lines and its clip blocks (each block its lines, the header line first).
    struct BoardText {
        std::vector<std::string> head;
        std::vector<std::vector<std::string>> blocks;
        std::string joined() const {
            std::vector<std::string> lines = head;
            for (const auto& block : blocks) lines.insert(lines.end(), block.begin(), block.end());
            return app::text::join(lines, "\n");
        }
    };
    BoardText board_text(const Json& board) const {
        BoardText out;
        for (const std::string& line : app::text::split(st::render(board, st::load_assets(work)), "\n")) {
            if (st::CLIP_RE().match(line)) out.blocks.emplace_back();
            (out.blocks.empty() ? out.head : out.blocks.back()).push_back(line);
        }
        return out;
    }
    // What the editor's autosave writes for `text` typed over the board.
    void save_text(const Json& board, const BoardText& text) {
        Json saved = st::apply_edits(board, text.joined(), st::load_assets(work));
        boards.push_back(saved);
        st::save_board(work, board_path(), saved);
    }

    // The editor's changes, each saved as its autosave would (blocks counted from 0).
    std::string duplicate_block(std::size_t at) {
        const Json board = read(board_path());
        BoardText text = board_text(board);
        std::vector<std::string> copy = text.blocks[at];
        if (!copy.back().empty()) copy.push_back("");  // the last block: a blank line before the pasted one
        text.blocks.insert(text.blocks.begin() + static_cast<std::ptrdiff_t>(at) + 1, copy);
        if (text.blocks.back().back().empty()) text.blocks.back().pop_back();
        save_text(board, text);
        return "block " + std::to_string(at + 1) + " duplicated";
    }
    std::string type_into(std::size_t block, const std::string& typed) {
        const Json board = read(board_path());
        BoardText text = board_text(board);
        for (std::string& line : text.blocks[block])
            if (line.starts_with("情绪与目的：")) {
                line += typed;
                break;
            }
        save_text(board, text);
        return "\"" + typed + "\" typed in block " + std::to_string(block + 1);
    }
    std::string move_block(std::size_t from, std::size_t below) {
        if (from == below) return "none";
        const Json board = read(board_path());
        BoardText text = board_text(board);
        for (auto& block : text.blocks)
            if (!block.back().empty()) block.push_back("");
        std::vector<std::string> moved = text.blocks[from];
        text.blocks.erase(text.blocks.begin() + static_cast<std::ptrdiff_t>(from));
        const std::size_t at = below > from ? below : below + 1;
        text.blocks.insert(text.blocks.begin() + static_cast<std::ptrdiff_t>(at), moved);
        text.blocks.back().pop_back();
        save_text(board, text);
        return "block " + std::to_string(from + 1) + " moved below block " + std::to_string(below + 1);
    }
    std::string block_without_shots() {
        const Json board = read(board_path());
        BoardText text = board_text(board);
        char number[8];
        std::snprintf(number, sizeof number, "%02zu", text.blocks.size() + 1);
        text.blocks.back().push_back("");
        text.blocks.push_back({std::string("###【第1集-") + number + "｜天台】", "时长：5秒", "场景：天台"});
        save_text(board, text);
        return "block without shots";
    }

    // Change `kind` (0 to KINDS - 1), drawn by `pick` where it has a choice; its name.
    static constexpr std::size_t KINDS = 20;
    std::string change(std::size_t kind, std::mt19937& pick) {
        const auto draw = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(pick); };
        Json board = read(board_path());
        Json& clips = board["clips"];
        const std::vector<stdfs::path> files = clip_files();
        switch (kind) {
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
            Json jobs = read_any(jobs_path());
            if (!jobs.is_array() || jobs.empty()) return "none";
            Json& job = jobs[draw(jobs.size())];
            job["asr_check"] = "mismatch";
            job["asr_attempts"] = 1;
            write(jobs_path(), jobs);
            return "speech verdict";
        }
        case 8: {
            Json jobs = read_any(jobs_path());
            if (!jobs.is_array() || jobs.empty()) return "none";
            jobs[draw(jobs.size())]["episode"] = "1";
            write(jobs_path(), jobs);
            return "record of another type";
        }
        case 9: {
            const bool clips_file = draw(2) == 0;
            const stdfs::path path = clips_file ? jobs_path() : manifest_path();
            const Json records = read_any(path);
            if (records.is_null()) return "none";
            write(path, Json{{"records", records}});
            return clips_file ? "clip records of another shape" : "episode records of another shape";
        }
        case 11:
            return duplicate_block(draw(clips.size()));
        case 12: {
            // The editor: a block copied to the end and its copy's action typed into.
            BoardText text = board_text(board);
            std::vector<std::string> copy = text.blocks[draw(text.blocks.size())];
            for (std::string& line : copy)
                if (line.starts_with("动作：")) {
                    line += "，回头看了一眼";
                    break;
                }
            if (copy.back().empty()) copy.pop_back();
            text.blocks.back().push_back("");
            text.blocks.push_back(copy);
            save_text(board, text);
            return "copy edited";
        }
        case 13:
            return block_without_shots();
        case 14: {
            if (!stdfs::is_regular_file(manifest_path())) return "none";
            stdfs::resize_file(manifest_path(), stdfs::file_size(manifest_path()) / 2);
            return "episode records cut";
        }
        case 15:
            if (!stdfs::remove(manifest_path())) return "none";
            return "episode records deleted";
        case 16: {
            Json records = read_any(manifest_path());
            if (!records.is_array() || records.empty()) return "none";
            write(manifest_path(), Json::array());
            return "episode records without the episode";
        }
        case 19: {
            // A render that failed at the service, as the run leaves it: the
            // clip's record failed and its file gone, the episode's join failed.
            Json jobs = read_any(jobs_path());
            if (!jobs.is_array() || jobs.empty() || !jobs[0].is_object()) return "none";
            Json& job = jobs[draw(jobs.size())];
            if (!job.is_object() || !job.contains("path")) return "none";
            std::error_code ec;
            stdfs::remove(work / "06_video_clips" / stdfs::path(job["path"].get<std::string>()).filename(), ec);
            job["status"] = "failed";
            job["error"] = "远端返回 500";
            job.erase("path");
            job.erase("task_id");
            write(jobs_path(), jobs);
            write(manifest_path(), Json::array({{{"episode", 1}, {"status", "failed"}, {"error", "视频片段不完整：7/8"}}}));
            return "a render failed";
        }
        case 17:
            return type_into(draw(clips.size()), "qw");
        case 18:
            return move_block(draw(clips.size()), draw(clips.size()));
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

    // Every task created so far, as the records (those a run takes up, and
    // the renders they keep aside) and the resume files name them.
    std::set<std::string> tasks() const {
        std::set<std::string> out;
        for (const Json& job : app::video_jobs::read_record_files(work, cfg.video.mode).jobs)
            for (const Json* record : {&job, &app::fields::_get(job, app::video_jobs::FINISHED_RENDER)})
                if (record->is_object() && record->value("task_id", "") != "") out.insert((*record)["task_id"].get<std::string>());
        for (const auto& entry : stdfs::directory_iterator(work / "06_video_clips"))
            if (entry.path().filename().string().ends_with("task.json")) {
                const Json side = read(entry.path());
                if (side.is_object() && side.value("task_id", "") != "") out.insert(side["task_id"].get<std::string>());
            }
        return out;
    }

    // The question the window asks before the run, as the user reads it.
    std::string question_text(const app::pipeline::VideoPlan& plan, std::set<Clip>& named) const {
        const desktop::PlanQuestion question = desktop::plan_question(work, cfg, plan, "full");
        named = question.named;
        std::set<std::int64_t> open = question.new_in;
        if (const auto judged = desktop::episode_joins::currency(work, app::video_jobs::read_record_files(work, cfg.video.mode).jobs))
            open.insert(judged->stale.begin(), judged->stale.end());
        const std::string hint = desktop::column_texts::remaining_episode_hint(
            cfg.episode_count, desktop::finished_episode_count(work.string(), open));
        return desktop::full_confirm_text(7, "视频生成", hint, question.lines);
    }

    // The question read against what the run paid for: `paid` the clips it
    // created, `planned` the episodes whose boards the storyboard model
    // planned, `writers` those of them that were a writer's board.
    void read_question(const std::string& text, const std::set<Clip>& paid, const std::set<std::int64_t>& planned,
                       const std::set<std::int64_t>& writers, const std::string& done) const {
        static const std::regex NEW_COUNT("第 (\\d+) 集新增 (\\d+) 个片段");
        static const std::regex UNFINISHED_COUNT("第 (\\d+) 集 (\\d+) 个片段");
        static const std::regex REMADE_COUNT("已完成的 (\\d+) 个片段");
        static const std::regex CLIP_ID("E\\d+_[A-Z]\\d+");
        static const std::regex EPISODES("第 ([0-9、]+) 集");
        static const std::regex WRITER("^分镜：第 (\\d+) 集.*会被新分镜替换");
        const std::vector<std::string> lines = app::text::split(text, "\n");
        std::set<std::int64_t> paid_in;
        std::set<std::string> paid_ids;
        std::map<std::int64_t, std::size_t> paid_by_episode;
        for (const auto& [episode, id] : paid) {
            paid_in.insert(episode);
            paid_ids.insert(id);
            ++paid_by_episode[episode];
        }
        const auto numbers = [](const std::string& list) {
            std::set<std::int64_t> out;
            for (const std::string& n : app::text::split(list, "、"))
                if (!n.empty()) out.insert(std::stoll(n));
            return out;
        };
        std::map<std::int64_t, std::size_t> said_new;
        std::size_t said_remade = 0;
        std::map<std::int64_t, std::size_t> said_unfinished;
        std::set<std::int64_t> said_writers;
        for (const std::string& line : lines) {
            std::smatch m;
            for (auto it = std::sregex_iterator(line.begin(), line.end(), NEW_COUNT); it != std::sregex_iterator(); ++it)
                if (line.find("计费") != std::string::npos) said_new[std::stoll((*it)[1])] += std::stoul((*it)[2]);
            if (line.starts_with("重做：") && std::regex_search(line, m, REMADE_COUNT) &&
                line.find("再次计费") != std::string::npos)
                said_remade += std::stoul(m[1]);
            if (line.starts_with("续做：") && line.find("会生成并计费") != std::string::npos)
                for (auto it = std::sregex_iterator(line.begin(), line.end(), UNFINISHED_COUNT); it != std::sregex_iterator(); ++it)
                    said_unfinished[std::stoll((*it)[1])] += std::stoul((*it)[2]);
            if (std::regex_search(line, m, WRITER)) said_writers.insert(std::stoll(m[1]));
            // A clause that says nothing is paid: of no clip paid for, of no episode where one is.
            std::set<std::int64_t> named_in_line;
            for (auto it = std::sregex_iterator(line.begin(), line.end(), EPISODES); it != std::sregex_iterator(); ++it)
                named_in_line.merge(numbers((*it)[1]));
            std::string rest = line;
            for (const std::string& clause : app::text::split(app::text::replace_all(rest, "。", "；"), "；")) {
                if (clause.find("不计费") == std::string::npos && clause.find("不另计费") == std::string::npos &&
                    clause.find("不重复生成") == std::string::npos)
                    continue;
                bool clip_subject = false;
                for (auto it = std::sregex_iterator(clause.begin(), clause.end(), CLIP_ID); it != std::sregex_iterator(); ++it) {
                    clip_subject = true;
                    EXPECT_FALSE(paid_ids.count(it->str())) << done << ": " << it->str() << " is paid, yet: " << clause;
                }
                if (clip_subject) continue;
                std::set<std::int64_t> of;
                for (auto it = std::sregex_iterator(clause.begin(), clause.end(), EPISODES); it != std::sregex_iterator(); ++it)
                    of.merge(numbers((*it)[1]));
                const bool others = clause.find("其余各集") != std::string::npos;
                if (of.empty() && (others || clause.find("各集") != std::string::npos || clause.find("集数") != std::string::npos))
                    for (std::int64_t e = 1; e <= cfg.episode_count; ++e)
                        if (!others || !named_in_line.count(e)) of.insert(e);
                for (const std::int64_t e : of)
                    EXPECT_FALSE(paid_in.count(e)) << done << ": episode " << e << " pays a create, yet: " << clause;
            }
        }
        // Every create paid is counted in a line that says it is paid: made
        // anew (重做, of any episode), new to an episode or left unmade in it.
        std::size_t beyond = 0;  // creates an episode's own lines do not count
        for (const auto& [episode, count] : paid_by_episode) {
            const std::size_t said = said_new[episode] + said_unfinished[episode];
            if (count > said) beyond += count - said;
        }
        EXPECT_LE(beyond, said_remade) << done << ": a paid create is not named as paid";
        // Every writer's board the model planned anew is named so, and none other.
        std::set<std::int64_t> replaced;
        for (const std::int64_t e : planned)
            if (writers.count(e)) replaced.insert(e);
        EXPECT_EQ(said_writers, replaced) << done;
        EXPECT_TRUE(std::includes(planned.begin(), planned.end(), said_writers.begin(), said_writers.end())) << done;
    }

    // One step: the changes, the plan and its question, the run; the invariants checked. False once one fails.
    bool step(const std::vector<std::function<std::string()>>& changes, std::string& done) {
        for (const auto& change : changes) done += " → " + change();
        // What the window's file look decodes before it asks: the changed clip files.
        app::media::decode_versions(clip_files());
        const auto plan = app::pipeline::video_plan(work, cfg, "full");
        std::set<Clip> named;
        const std::string question = question_text(plan, named);
        done += "\n  question: " + question + "\n ";
        const bool mark = finished_mark();
        const Json record_before = episode_record();
        const bool joined_again = !plan.joined_again.empty();
        EXPECT_FALSE(mark && joined_again) << done << ": a finished episode is not joined again";
        Json board_before;
        try {
            board_before = read(board_path());
        } catch (const std::exception&) {
        }
        const bool writer_board = board_before.is_object() && board_before.value("user_edited", false);

        const auto before = tasks();
        const std::size_t creates = fakes.paid_counts()["video:create"];
        const std::size_t boards_planned = fakes.counts()["llm:storyboard.txt"];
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
        // A board planned anew is said to put every clip it had at stake; the new one may change none.
        const std::size_t created = fakes.paid_counts()["video:create"] - creates;
        if (job.state == "completed" && plan.boards_anew.empty()) {
            EXPECT_EQ(paid, named) << done << " (run: " << job.message << ")";
            EXPECT_EQ(created, paid.size()) << done;
        } else {
            EXPECT_TRUE(std::includes(named.begin(), named.end(), paid.begin(), paid.end())) << done << " (run: " << job.message << ")";
            EXPECT_LE(created, named.size()) << done;
        }
        std::set<std::int64_t> planned;
        if (fakes.counts()["llm:storyboard.txt"] > boards_planned) planned.insert(1);
        read_question(question, paid, planned, writer_board ? std::set<std::int64_t>{1} : std::set<std::int64_t>{},
                      done);
        // A finished mark is kept by the run as it is, unless it makes one of
        // its clips again (named); any other is joined again or failed. A
        // board planned anew decides that afresh (its clips, their order).
        if (planned.empty()) {
            if (mark && named.empty()) EXPECT_EQ(episode_record(), record_before) << done;
            else if (record_before.is_object() && record_before.value("status", "") == "completed")
                EXPECT_NE(episode_record(), record_before) << done;
        }
        EXPECT_EQ(finished_mark(), stage_judgement()) << done << " (run " << job.state << ")";
        EXPECT_EQ(finished_mark(), job.state == "completed") << done << " (run " << job.state << ": " << job.message << ")";
        return !::testing::Test::HasFailure();
    }

    // A step of one or two changes drawn by `pick`.
    bool random_step(std::mt19937& pick, std::string& done) {
        const auto draw = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(pick); };
        std::vector<std::function<std::string()>> changes;
        for (std::size_t n = 1 + draw(2); n > 0; --n) changes.push_back([this, &pick, kind = draw(KINDS)] { return change(kind, pick); });
        return step(changes, done);
    }

    // A copy of the finished project to change.
    void start_from(const stdfs::path& finished, const std::string& name) {
        work = finished.parent_path() / name;
        stdfs::remove_all(work);
        stdfs::copy(finished, work, stdfs::copy_options::recursive);
        boards = {read(board_path())};
    }
    static stdfs::path finished_project(ProductionFakes& fakes, app::models::ProjectConfig& cfg) {
        cfg = fakes.config(1, 1);
        cfg.pilot_approved = true;
        const stdfs::path finished = make_project_folder("video_plan_runs");
        for (int run = 0; run < 4 && (run == 0 || read(finished / "status.json")["state"] != "completed"); ++run)
            run_job(cfg, finished);
        EXPECT_EQ(read(finished / "status.json")["state"], "completed") << read(finished / "status.json").dump();
        return finished;
    }
};

// Seeds that once failed, run first. (Those found while the question's
// texts were first read are cases of TheQuestionNamesWhatTheRunPaysAfterTheseChanges.)
const std::vector<unsigned> KEPT_SEEDS = {};

}  // namespace

// The seeded runs dealt out to a few tests of their own, which run side by
// side: one long test would hold a single core for minutes.
constexpr unsigned SEED_PARTS = 4;
class VideoPlanRunSeeds : public VideoPlanRuns, public ::testing::WithParamInterface<unsigned> {};

TEST_P(VideoPlanRunSeeds, ThePlanNamesWhatTheRunPaysAndTheFinishedMarkIsTheStagesOwn) {
    const char* env = std::getenv("VIDEO_PLAN_SEEDS");
    const unsigned count = env ? static_cast<unsigned>(std::atoi(env)) : 20;
    const char* from = std::getenv("VIDEO_PLAN_FIRST_SEED");
    const unsigned first = from ? static_cast<unsigned>(std::atoi(from)) : 1;
    // The kept seeds go with the first part.
    std::vector<unsigned> seeds;
    if (GetParam() == 0) seeds = KEPT_SEEDS;
    for (unsigned seed = first; seed < first + count; ++seed)
        if (seed % SEED_PARTS == GetParam()) seeds.push_back(seed);
    if (seeds.empty()) return;
    const stdfs::path finished = finished_project(fakes, cfg);
    ASSERT_FALSE(HasFailure());
    for (const unsigned seed : seeds) {
        start_from(finished, "video_plan_runs_seed_" + std::to_string(seed));
        std::mt19937 pick(seed);
        std::string done = "seed " + std::to_string(seed);
        for (int i = 0; i < 3; ++i)
            if (!random_step(pick, done)) {
                unlock();
                FAIL() << "failing seed " << seed << ": keep it in KEPT_SEEDS";
            }
        stdfs::remove_all(work);
    }
}

INSTANTIATE_TEST_SUITE_P(Parts, VideoPlanRunSeeds, ::testing::Range(0u, SEED_PARTS));

// Sequences of changes a user made, each step's changes before one question and run.
TEST_F(VideoPlanRuns, TheQuestionNamesWhatTheRunPaysAfterTheseChanges) {
    const stdfs::path finished = finished_project(fakes, cfg);
    ASSERT_FALSE(HasFailure());
    using Step = std::vector<std::function<std::string()>>;
    std::mt19937 pick(1);
    const auto kind = [&](std::size_t k) { return [this, &pick, k] { return change(k, pick); }; };
    const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
        // A duplicate in E01's board, and the episode records cut, deleted or without the episode:
        // the new clip is named 新增 and paid; no line says the episode costs nothing more.
        {"new clip beside episode records cut", {{[this] { return duplicate_block(1); }, kind(14)}}},
        {"new clip beside episode records deleted", {{[this] { return duplicate_block(1); }, kind(15)}}},
        {"new clip beside episode records without the episode", {{[this] { return duplicate_block(1); }, kind(16)}}},
        // A render failed and left unmade beside finished clips: named as paid, the episode not as unpaid;
        // and beside a writer's board planned anew, as a speech verdict is (failing seeds).
        {"a render left unmade", {{kind(19)}}},
        {"a render left unmade beside a board planned anew", {{kind(13), kind(19)}}},
        {"a speech verdict beside a board planned anew", {{kind(13), kind(7)}}},
        // A damaged file changed again by hand before the question (a failing seed).
        {"episode records cut, then emptied", {{kind(14), kind(16)}, {kind(14), kind(9)}}},
        // Seeds that failed: a writer's board planned anew twice (22); planned
        // anew in another order than the episode was joined in (20); a remake
        // that failed on its file, then undone to the render kept aside (23).
        {"seed 22", {{kind(13)}, {kind(13)}}},
        {"seed 20", {{kind(16), [this] { return type_into(7, "qw"); }}, {[this] { return move_block(0, 4); }, kind(15)},
                     {kind(13), [this] { return move_block(6, 3); }}}},
        {"seed 23", {{kind(12), [this] { return type_into(6, "qw"); }}, {kind(5), kind(10)}, {kind(3), kind(3)}}},
        // Typing, a move and a block without a shot line: the board is named as planned anew, the edits as replaced.
        {"writer's board without a shot",
         {{[this] { return type_into(0, "qw"); }, [this] { return move_block(2, 5); },
           [this] { return block_without_shots(); }}}},
    };
    for (const auto& [name, steps] : cases) {
        start_from(finished, "video_plan_runs_case");
        std::string done = name;
        for (const Step& s : steps) ASSERT_TRUE(step(s, done)) << done;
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
