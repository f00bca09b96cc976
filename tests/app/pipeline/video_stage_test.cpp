/*
 * Exercises the video stage on real project folders: the speech check of one clip, the render
 * queue, the joining of episodes, the gates in front of payment, and whole runs against fake
 * services. A test typically builds a Stage, hands clip records to a Pipeline method and judges
 * the result by the JSON files left on disk. Queue tests replace the paid call and the join with
 * ClipSubmit and ComposeIfReady stubs, while the VideoSubmit tests let the pipeline talk HTTP to
 * FakeSeedance and count its creates and downloads. Restart tests open a second Pipeline on the
 * same folder and give it the saved records. The recognizer loader and the pause scale are shared
 * by the whole process, so tests that change them here put them back. Clips are made and measured
 * by running ffmpeg and ffprobe.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <filesystem>
#include <set>
#include <thread>

#include "app/base/digest.h"
#include "app/base/fs.h"
#include "app/base/json.h"
#include "app/base/process.h"
#include "app/base/text.h"
#include "app/media/asr_check.h"
#include "app/media/autodl_api.h"
#include "app/media/episode_record.h"
#include "app/media/ffmpeg_work.h"
#include "app/media/media_core.h"
#include "app/media/paid_submission.h"
#include "app/media/video_jobs.h"
#include "app/pipeline/job_registry.h"
#include "app/pipeline/pipeline.h"
#include "app/pipeline/stops.h"
#include "app/project/storage.h"
#include "app/storyboard/storyboard_text.h"
#include "tests/support/child_process.h"
#include "tests/support/clips.h"
#include "tests/support/fake_llm_server.h"
#include "tests/support/fake_seedance.h"
#include "tests/support/fake_server.h"
#include "tests/support/pictures.h"
#include "tests/support/temp_dir.h"
#include "tests/support/workflow_fakes.h"

namespace stdfs = std::filesystem;
using app::Json;
using app::pipeline::Pipeline;
using app::pipeline::REGISTRY;
namespace storage = app::storage;
using test_support::write_file;

namespace {

// No key, base URL or concurrency is set here, so a test that reaches a service or depends on the
// number of workers must fill those in before it builds its Stage.
app::models::ProjectConfig video_config(const std::string& mode) {
    app::models::ProjectConfig cfg;
    cfg.title = "视频阶段";
    cfg.source_text = "原文";
    cfg.episode_count = 2;
    cfg.pilot_episodes = 2;
    cfg.video.mode = mode;
    return cfg;
}

// Holds a Pipeline on a new registry job and resolves names inside its project folder. jobs_file()
// and status() read the disk again on every call, so a test sees what a later run would find
// rather than the pipeline's memory. The folder outlives the Stage: several tests copy p->dir,
// destroy the Stage and open another Pipeline there.
struct Stage {
    std::unique_ptr<Pipeline> p;
    explicit Stage(app::models::ProjectConfig cfg) {
        p = std::make_unique<Pipeline>(std::move(cfg), REGISTRY().create());
    }
    stdfs::path operator/(const std::string& name) const { return p->dir / name; }
    Json jobs_file() const { return storage::read_json(p->dir / "06_video_jobs.json"); }
    Json status() const { return storage::read_json(p->dir / "status.json"); }
};

// Builds a minimal clip record. n counts from 1 while clip_index counts from 0, so clip(1, 2) is
// "E01_C02" with index 1. With tail set, the clip wants the last frame of the clip before it,
// which ties the two into one chain that has to run in order.
Json clip(int episode, int n, bool tail = false, const std::string& status = "pending") {
    char id[16];
    std::snprintf(id, sizeof id, "E%02d_C%02d", episode, n);
    return Json{{"episode", episode},     {"clip_id", id},          {"clip_index", n - 1},
                {"scene", ""},            {"duration_seconds", 2},  {"prompt", "画面"},
                {"prompt_hash", "h"},     {"dialogue", Json::array()}, {"reference_images", Json::array()},
                {"reference_slots", Json::array()}, {"asset_image_refs", Json::array()},
                {"audio_slots", Json::array()},     {"use_previous_tail", tail}, {"status", status}};
}

// Makes a real, decodable clip of one colour with a silent sound track. The ASSERT inside returns
// from this helper and not from the calling test, so after a failed ffmpeg run the test goes on
// without the file.
void make_clip(const stdfs::path& out, const std::string& color, double seconds = 0.5) {
    // ffmpeg does not create missing folders for its output, and a new project may not have the
    // clip folder yet.
    stdfs::create_directories(out.parent_path());
    // Both inputs are generated. The silent source has no end of its own, so -t is what bounds the
    // sound and lets ffmpeg finish.
    const auto r = app::process::run({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
                                      "color=c=" + color + ":s=128x228:r=15:d=" + std::to_string(seconds), "-f",
                                      "lavfi", "-i", "anullsrc=r=22050:cl=mono", "-t", std::to_string(seconds),
                                      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                                      out.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

// The length ffprobe reads from a video's header.
double seconds_of(const stdfs::path& video) {
    const auto r = app::process::run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                      "default=nw=1:nk=1", video.string()});
    // A file ffprobe cannot read gives -1, which lies outside the tolerance of the length checks
    // below, so it shows up as a wrong length instead of an exception.
    return r.exit_code == 0 ? std::stod(r.out) : -1;
}

// Hears the same text whatever file it is given, so the verdict of a speech check depends only on
// how that text compares with the clip's dialogue.
class ScriptedRecognizer : public app::asr_check::Recognizer {
public:
    explicit ScriptedRecognizer(std::string text) : text_(std::move(text)) {}
    // The innermost pairs make up one object and the braces around them make it the single element
    // of the array. With one level less, the result would be an array of three two-element arrays.
    Json transcribe(const std::string&) override { return Json::array({{{"start", 0}, {"end", 1}, {"text", text_}}}); }

private:
    std::string text_;
};

// The recognizer loader belongs to the process, so a lambda left installed would also serve the
// tests that follow. Clearing it in a destructor covers the early return of a failed ASSERT too.
struct LoaderReset {
    ~LoaderReset() { app::asr_check::set_recognizer_loader(nullptr); }
};

}  // namespace

// Takes one record through the outcomes of the speech check by swapping the loader between calls.
// A missing engine or an error in the check leaves a note on the record, a mismatch sends the clip
// back to be made again, and a disabled check touches nothing.
TEST(VideoSpeechBackCheck, VerdictsOnTheRecord) {
    LoaderReset reset;
    auto cfg = video_config("ark");
    cfg.video.asr_check = true;
    Stage s(cfg);
    const stdfs::path file = s / "06_video_clips/episode_001_E01_C01.mp4";
    write_file(file, "clip");
    const Json lines = Json::array({Json{{"speaker", "甲"}, {"line", "担架在哪？"}}});
    // _asr_check_item edits the record in place, so each case starts from a newly built one. The
    // last case also uses it as the expected value of an untouched record.
    auto record = [&] {
        return Json{{"clip_id", "E01_C01"}, {"status", "completed"}, {"path", file.string()}, {"task_id", "t"},
                    {"remote_status", "SUCCESS"}, {"dialogue", lines}};
    };

    // Nothing to review: no lines, or no file at the path.
    for (Json r : {Json{{"status", "completed"}, {"path", file.string()}, {"dialogue", Json::array()}},
                   Json{{"status", "completed"}, {"path", (s / "06_video_clips").string()}, {"dialogue", lines}}}) {
        // The copy lets the whole record be compared, so an added "asr_check" note would fail the
        // test just as a changed status would.
        const Json before = r;
        s.p->_asr_check_item(r);
        EXPECT_EQ(r, before);
    }

    app::asr_check::set_recognizer_loader([](const std::string&) -> std::shared_ptr<app::asr_check::Recognizer> {
        throw app::asr_check::ASRUnavailable("未安装中文 ASR 引擎：请在生成环境安装 x 后再开启");
    });
    Json r = record();
    s.p->_asr_check_item(r);
    EXPECT_EQ(r["asr_check"], "unavailable");
    // An engine that is not installed says nothing about the clip, so the finished and paid clip
    // keeps its status.
    EXPECT_EQ(r["status"], "completed");

    app::asr_check::set_recognizer_loader([](const std::string& name) -> std::shared_ptr<app::asr_check::Recognizer> {
        throw app::ValueError("ASR 模型名无效：" + name);
    });
    r = record();
    s.p->_asr_check_item(r);
    EXPECT_EQ(r["asr_check"], "error");
    // The name at the end of the message is what the loader received. The test sets no model name,
    // so "base" is a default.
    EXPECT_EQ(r["asr_message"], "ASR 回检失败：ASR 模型名无效：base");

    // The heard words and the scripted line sound alike in Mandarin (dānjià zài nǎ) but are
    // written with different characters, and the check still reports a mismatch.
    app::asr_check::set_recognizer_loader([](const std::string&) { return std::make_shared<ScriptedRecognizer>("单价在哪"); });
    r = record();
    s.p->_asr_check_item(r);
    EXPECT_EQ(r["asr_check"], "mismatch");
    // "pending" together with the missing path puts the clip back among those to render. The
    // rejected take stays available under asr_rejected with a suffix in its name, so it cannot be
    // taken for the clip's current file.
    EXPECT_EQ(r["status"], "pending");
    EXPECT_FALSE(r.contains("path"));
    EXPECT_EQ(r["asr_report"]["passed"], false);
    EXPECT_EQ(r["asr_report"]["heard"][0]["text"], "单价在哪");
    EXPECT_TRUE(stdfs::exists(s / "06_video_clips/asr_rejected/episode_001_E01_C01.asr_rejected.mp4"));

    // Off: nothing written.
    s.p->cfg.video.asr_check = false;
    // The file is put back so that there is something to review again. Without it the record could
    // stay unchanged merely because its file is missing, as in the loop at the top, and the switch
    // would go untested.
    write_file(file, "clip");
    r = record();
    s.p->_asr_check_item(r);
    EXPECT_EQ(r, record());
}

// Runs six clips on two workers. Episode 1 is one chain of three clips whose middle one fails; in
// episode 2 the third clip asks for the tail of a clip marked cancelled. The stub records which
// clips were submitted and with which previous file.
TEST(VideoRenderQueue, ChainsPoolAndReports) {
    auto cfg = video_config("ark");
    cfg.video.concurrency = 2;
    Stage s(cfg);
    // Episode 1: A, B(tail), C(tail); episode 2: D, E; F(tail) behind a cancelled E.
    Json jobs = Json::array({clip(1, 1), clip(1, 2, true), clip(1, 3, true), clip(2, 1), clip(2, 2, false, "cancelled"),
                             clip(2, 3, true)});
    // The queue takes the jobs as input and writes its outcome into done.records, which here
    // starts as a copy with the same indexes. The numbers in the active list are such indexes.
    Pipeline::VideoDone done;
    for (const auto& j : jobs) done.records.push_back(j);
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> calls;  // clip id, previous clip
    std::set<std::thread::id> threads;
    std::atomic<int> running{0}, peak{0};
    Pipeline::ClipSubmit submit = [&](std::size_t, const Json& item, const std::optional<std::string>& prev) {
        const int now = ++running;
        int seen = peak.load();
        // Raises the recorded peak without a lock. When another worker changed it first,
        // compare_exchange_weak loads the new value into seen and the loop compares again: with
        // now 2 and seen 0, a peak that has meanwhile become 1 is read and then replaced by 2.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
        // Keeps the clip in flight long enough for a second worker to overlap with it. If the stub
        // returned at once, the peak could stay at 1 and the limit would hardly be tested.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        --running;
        Json out = item;
        const std::string id = item["clip_id"];
        {
            std::lock_guard lock(m);
            calls.push_back({id, prev.value_or("-")});
            threads.insert(std::this_thread::get_id());
        }
        out["status"] = id == "E01_C02" ? "failed" : "completed";
        out["path"] = (s / ("06_video_clips/" + id + ".mp4")).string();
        // The failed clip has a path in its record but no file on disk; the others get a file,
        // because the queue hands a clip's file on to the clip that follows it in the chain.
        if (id != "E01_C02") write_file(out["path"].get<std::string>(), "clip");
        return out;
    };
    std::vector<long long> offered;
    Pipeline::ComposeIfReady compose = [&](long long ep) {
        std::lock_guard lock(m);
        offered.push_back(ep);
    };
    s.p->_render_video_queue(jobs, done, {0, 1, 2, 3, 4, 5}, submit, compose);

    std::map<std::string, std::string> prev;
    for (const auto& [id, p] : calls) prev[id] = p;
    // Five of the six indexes reach the stub. That includes E02_C02: its "cancelled" mark cuts the
    // chain behind it, but the active list names its index 4, so it is submitted itself.
    EXPECT_EQ(prev.size(), 5u);               // C is not reached after B failed
    EXPECT_EQ(prev.count("E01_C03"), 0u);
    EXPECT_EQ(prev["E01_C01"], "-");
    EXPECT_EQ(prev["E01_C02"], (s / "06_video_clips/E01_C01.mp4").string());
    EXPECT_EQ(prev["E02_C03"], "-");          // its predecessor was cancelled: a chain of its own
    // An upper bound and not an equality, because the scheduler may keep the two workers from
    // overlapping. What must hold is that no more than cfg.video.concurrency clips are in flight.
    EXPECT_LE(peak.load(), 2);
    // The compose callback is called once for each submitted clip, the failed one included, so
    // whether an episode is ready has to be decided inside the callback.
    EXPECT_EQ(offered.size(), 5u);
    // The join of B could not be measured: recorded as a warning, the status stays.
    EXPECT_FALSE(done.records[1].contains("join_frame_warning"));
    // E01_C03 was held back and not failed. It stays pending, so a later run can still make it
    // once the clip before it succeeds.
    EXPECT_EQ(done.records[2]["status"], "pending");
    const Json saved = s.jobs_file();
    EXPECT_EQ(saved.size(), 6u);
    EXPECT_EQ(saved[1]["status"], "failed");
    EXPECT_EQ(s.status()["progress"], 98);
    // Five clips were submitted and E01_C02 failed, which leaves 4 completed. The total of 6 also
    // counts the clip that was held back.
    EXPECT_EQ(s.status()["message"], "本轮完成 4/6 个片段（2 路并发）");
}

// The next clip's first frame is cut from the clip before it and sent to the
// service, so a finished clip recorded outside the project never serves.
TEST(VideoRenderQueue, AClipOutsideTheProjectNeverOpensTheNext) {
    Stage s(video_config("ark"));
    test_support::TempDir elsewhere;
    const stdfs::path outside = elsewhere / "E01_C01.mp4";
    write_file(outside, "clip");
    stdfs::create_directories(s / "06_video_clips");
    // The link's own path lies inside the project and only its target lies outside. Comparing path
    // prefixes would accept it, so links have to be resolved before the check.
    stdfs::create_symlink(outside, s / "06_video_clips/linked.mp4");
    for (const stdfs::path& first : {outside, s / "06_video_clips/linked.mp4"}) {
        SCOPED_TRACE(first.string());
        const Json jobs = Json::array({clip(1, 1), clip(1, 2, true)});
        Pipeline::VideoDone done;
        for (const auto& j : jobs) done.records.push_back(j);
        std::map<std::string, std::string> prev;
        Pipeline::ClipSubmit submit = [&](std::size_t, const Json& item, const std::optional<std::string>& anchor) {
            Json out = item;
            // The map takes no lock because both clips belong to one chain, and a chain submits
            // its next clip only after the one before it has come back.
            prev[item["clip_id"]] = anchor.value_or("-");
            out["status"] = "completed";
            out["path"] = item["clip_id"] == "E01_C01" ? first.string() : (s / "06_video_clips/E01_C02.mp4").string();
            return out;
        };
        s.p->_render_video_queue(jobs, done, {0, 1}, submit, [](long long) {});
        // The second clip is still submitted and completes. A clip file that may not be used costs
        // it the opening frame, not its turn.
        EXPECT_EQ(prev["E01_C02"], "-");
        EXPECT_EQ(done.records[1]["status"], "completed");
    }
}

// The middle clip comes back pending after a speech mismatch, so its final take does not exist
// yet. The third clip would open on a frame from a take that is about to be replaced, so the queue
// must stop the chain there instead of paying for it.
TEST(VideoRenderQueue, ARegeneratedClipHoldsBackTheRestOfItsChain) {
    Stage s(video_config("ark"));
    Json jobs = Json::array({clip(1, 1), clip(1, 2, true), clip(1, 3, true)});
    Pipeline::VideoDone done;
    for (const auto& j : jobs) done.records.push_back(j);
    std::vector<std::string> submitted;
    Pipeline::ClipSubmit submit = [&](std::size_t, const Json& item, const std::optional<std::string>&) {
        submitted.push_back(item["clip_id"]);
        Json out = item;
        if (item["clip_id"] == "E01_C02") {
            out["status"] = "pending";
            out["asr_check"] = "mismatch";
        } else {
            out["status"] = "completed";
            // This path lies outside the project, so the second clip gets no opening frame from
            // it, yet it is submitted. What ends the chain is a clip that did not complete, not a
            // missing frame.
            out["path"] = "/x.mp4";
        }
        return out;
    };
    s.p->_render_video_queue(jobs, done, {0, 1, 2}, submit, [](long long) {});
    EXPECT_EQ(submitted, (std::vector<std::string>{"E01_C01", "E01_C02"}));
}

// The local steps after a chain's last clip (cover, save, report) run beside
// the next chain's paid request; inside a chain every clip still waits for the
// steps of the clip before it.
TEST(VideoRenderQueue, AChainsLastStepsOverlapTheNextChainOnly) {
    // Uses one worker and two chains, E01_C01 to E01_C02 and then E02_C01. The stubs wait for each
    // other through one mutex and one condition variable, so the order in the log shows what may
    // overlap and what may not.
    auto cfg = video_config("ark");
    cfg.video.concurrency = 1;
    Stage s(cfg);
    const Json jobs = Json::array({clip(1, 1), clip(1, 2, true), clip(2, 1)});
    Pipeline::VideoDone done;
    for (const auto& j : jobs) done.records.push_back(j);
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> log;
    int submitted = 0, composing = 0, peak_composing = 0;
    Pipeline::ClipSubmit submit = [&](std::size_t, const Json& item, const std::optional<std::string>& prev) {
        std::unique_lock lock(m);
        const std::string id = item["clip_id"];
        // The next chain goes out while the last chain's steps are under way.
        if (id == "E02_C01") cv.wait_for(lock, std::chrono::seconds(5), [&] { return composing > 0; });
        // E02_C01 gets here once a compose step is running, or after five seconds if none is.
        // Should the local steps block the next chain, that wait runs out and the log comes out in
        // a different order.
        log.push_back("submit " + id + " after " + prev.value_or("-"));
        ++submitted;
        cv.notify_all();
        Json out = item;
        out["status"] = "completed";
        out["path"] = (s / ("06_video_clips/" + id + ".mp4")).string();
        write_file(out["path"].get<std::string>(), "clip");
        return out;
    };
    Pipeline::ComposeIfReady compose = [&](long long ep) {
        std::unique_lock lock(m);
        peak_composing = std::max(peak_composing, ++composing);
        cv.notify_all();
        const int seen = submitted;
        // Waits to see whether another clip is submitted during this step, releasing the mutex so
        // that the submit stub can run. With two submissions seen, episode 1 is fully sent and
        // E02_C01 should follow, so it waits up to 5 s. Otherwise 50 ms gives a submission that
        // comes too early the chance to show.
        const bool overlapped = cv.wait_for(lock, std::chrono::milliseconds(seen == 2 ? 5000 : 50),
                                            [&] { return submitted > seen; });
        log.push_back("compose " + std::to_string(ep) + " at " + std::to_string(seen) +
                      (overlapped ? " beside the next" : ""));
        --composing;
    };
    s.p->_render_video_queue(jobs, done, {0, 1, 2}, submit, compose);

    const std::string first = (s / "06_video_clips/E01_C01.mp4").string();
    // Inside chain 1 the first compose sees one submission and nothing beside it, so E01_C02
    // waited for it. The second compose sees two and is joined by E02_C01, which starts a chain of
    // its own and has no previous clip. The last one sees all three.
    EXPECT_EQ(log, (std::vector<std::string>{"submit E01_C01 after -", "compose 1 at 1",
                                             "submit E01_C02 after " + first, "submit E02_C01 after -",
                                             "compose 1 at 2 beside the next", "compose 2 at 3"}));
    EXPECT_EQ(peak_composing, 1);  // one worker, one tail in flight
    EXPECT_EQ(s.jobs_file()[2]["status"], "completed");
    EXPECT_EQ(s.status()["message"], "本轮完成 3/3 个片段（1 路并发）");
}

// Three single-clip chains run one after another, and the compose step of episode 1 throws. The
// other two must still be submitted before the error reaches the caller, so one failed local step
// does not hold back unrelated clips.
TEST(VideoRenderQueue, AnErrorInAChainsLastStepsIsRaisedAfterEveryChain) {
    auto cfg = video_config("ark");
    cfg.video.concurrency = 1;
    Stage s(cfg);
    const Json jobs = Json::array({clip(1, 1), clip(2, 1), clip(3, 1)});
    Pipeline::VideoDone done;
    for (const auto& j : jobs) done.records.push_back(j);
    std::atomic<int> submitted{0};
    Pipeline::ClipSubmit submit = [&](std::size_t, const Json& item, const std::optional<std::string>&) {
        ++submitted;
        Json out = item;
        out["status"] = "completed";
        out["path"] = "/none.mp4";
        return out;
    };
    Pipeline::ComposeIfReady compose = [&](long long ep) {
        if (ep == 1) throw app::ValueError("第一集合成出错");
    };
    try {
        s.p->_render_video_queue(jobs, done, {0, 1, 2}, submit, compose);
        // A non-fatal failure, so the checks on the number of submissions and the last message
        // still run and show how far the queue got.
        ADD_FAILURE() << "no error raised";
    } catch (const app::ValueError& e) {
        EXPECT_STREQ(e.what(), "第一集合成出错");
    }
    EXPECT_EQ(submitted.load(), 3);
    // Of three submitted clips two are counted: the one whose last steps threw is missing. The
    // wording is that of the running progress; the closing report, as in the test above, starts
    // with "本轮完成".
    EXPECT_EQ(s.status()["message"], "已完成本轮 2/3 个片段（1 路并发）");  // no closing report
}

// Eight clips without a tail are eight separate chains, so eight workers can all be waiting when
// the stop arrives. The call must end with PipelineCancelled, and soon.
TEST(VideoRenderQueue, StopReachesEveryWorkerQuickly) {
    auto cfg = video_config("ark");
    cfg.video.concurrency = 8;
    Stage s(cfg);
    Json jobs = Json::array();
    std::vector<std::size_t> active;
    for (int k = 1; k <= 8; ++k) {
        jobs.push_back(clip(1, k));
        // The active list holds positions in jobs, which count from 0, while clip numbers count
        // from 1.
        active.push_back(k - 1);
    }
    Pipeline::VideoDone done;
    for (const auto& j : jobs) done.records.push_back(j);
    std::atomic<int> started{0};
    Pipeline* p = s.p.get();
    Pipeline::ClipSubmit submit = [&](std::size_t, const Json& item, const std::optional<std::string>&) {
        ++started;
        // A service wait that looks at the stop every 0.1 s.
        for (;;) {
            // The sole way out of this loop is the exception _wait_or_cancel throws once the job
            // is cancelled. A worker that missed the stop would keep the test from ending.
            p->_wait_or_cancel(0.1);
        }
        return item;
    };
    // Cancels once all eight submits are running. Since none of them returns before the cancel,
    // this also needs eight clips in flight at the same time: with fewer workers the count would
    // stay below 8.
    std::thread stopper([&] {
        while (started.load() < 8) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        REGISTRY().cancel(p->job->id);
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(s.p->_render_video_queue(jobs, done, active, submit, [](long long) {}),
                 app::pipeline::PipelineCancelled);
    stopper.join();
    // Each worker looks at the stop every 0.1 s, so five seconds leaves ample room on a loaded
    // machine while still catching workers that are stopped by waiting them out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// Follows one manifest through three assemblies: a first join next to an incomplete episode, a run
// with nothing changed, and a run after one clip was replaced.
TEST(VideoEpisodeAssembly, JoinsKeepsAndReportsGaps) {
    Stage s(video_config("ark"));
    const stdfs::path a = s / "06_video_clips/episode_001_E01_C01.mp4";
    const stdfs::path b = s / "06_video_clips/episode_001_E01_C02.mp4";
    make_clip(a, "red");
    make_clip(b, "blue");
    // Starts from a manifest that is an object with an "episodes" list, holding one numeric
    // episode and one written as the string "3". Assembly has to read this form and write back a
    // plain array.
    storage::write_json(s / "07_final_episodes.json",
                        Json{{"episodes", Json::array({Json{{"episode", 5}, {"status", "completed"}},
                                                       Json{{"episode", "3"}, {"status", "completed"}}})}});
    // A null index leaves the key out altogether, which is how the record without clip_index below
    // is made.
    auto rec = [](int ep, const std::string& id, Json index, const stdfs::path& path) {
        Json r{{"episode", ep}, {"clip_id", id}, {"status", "completed"}, {"path", path.string()}};
        if (!index.is_null()) r["clip_index"] = index;
        return r;
    };
    // Joined in clip_index order (missing as 0), then by clip id.
    s.p->_assemble_episodes(Json::array({rec(1, "E01_C02", 1, b), rec(1, "E01_C01", nullptr, a),
                                         Json{{"episode", 2}, {"clip_id", "E02_C01"}, {"status", "failed"}},
                                         rec(2, "E02_C02", 1, a)}));
    Json manifest = storage::read_json(s / "07_final_episodes.json");
    ASSERT_TRUE(manifest.is_array());
    // The three entries are episodes 1 and 2 from this call and episode 5, kept from the old
    // manifest although no clip of it was passed. The entry with the string "3" is not carried
    // over.
    ASSERT_EQ(manifest.size(), 3u);
    EXPECT_EQ(manifest[0]["episode"], 1);
    EXPECT_EQ(manifest[0]["status"], "completed");
    // Each input is a signature whose first element is the clip's path. E01_C01 was passed second
    // and without an index; it counts as 0, sorts before index 1 and comes first.
    EXPECT_EQ(manifest[0]["inputs"][0][0], a.string());
    EXPECT_TRUE(stdfs::file_size(manifest[0]["path"].get<std::string>()) > 0);
    EXPECT_TRUE(stdfs::exists(s / "07_final_episodes/thumbnails/episode_001.jpg"));
    // One of the two clips of episode 2 is completed, hence 1/2. An incomplete episode gets a
    // failed entry without a path instead of a join of what is there.
    EXPECT_EQ(manifest[1], (Json{{"episode", 2}, {"status", "failed"}, {"error", "视频片段不完整：1/2"}}));
    EXPECT_EQ(manifest[2], (Json{{"episode", 5}, {"status", "completed"}}));

    // Unchanged clips: the episode file is not written again.
    const auto joined_at = stdfs::last_write_time(s / "07_final_episodes/episode_001.mp4");
    // Without the pause a rewritten file could carry the same time stamp on a coarse clock and
    // pass for an untouched one.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The records now come in the other order, and E01_C01 has an explicit index 0 where it had
    // none. The resulting clip order and files are the same, so that alone must not cause a new
    // join.
    s.p->_assemble_episodes(Json::array({rec(1, "E01_C01", 0, a), rec(1, "E01_C02", 1, b)}));
    EXPECT_EQ(stdfs::last_write_time(s / "07_final_episodes/episode_001.mp4"), joined_at);
    // A replaced clip joins again.
    make_clip(b, "green", 0.6);
    // The clip at b keeps its path but has new content and a length of 0.6 s instead of 0.5 s. The
    // stored input signature no longer matches, although the record passed in is the same as
    // before.
    s.p->_assemble_episodes(Json::array({rec(1, "E01_C01", 0, a), rec(1, "E01_C02", 1, b)}));
    EXPECT_NE(stdfs::last_write_time(s / "07_final_episodes/episode_001.mp4"), joined_at);
}

// A completed record with a file on disk is not enough for a join: the file also has to decode.
// The clip is named in the manifest, and the same records join once its bytes are restored.
TEST(VideoEpisodeAssembly, AClipThatDoesNotDecodeIsNoPartOfAnEpisode) {
    Stage s(video_config("ark"));
    const stdfs::path a = s / "06_video_clips/episode_001_E01_C01.mp4";
    const stdfs::path b = s / "06_video_clips/episode_001_E01_C02.mp4";
    make_clip(a, "red", 2);
    make_clip(b, "blue", 2);
    const std::string whole = test_support::read_file(b);
    // Keeps the first third of the bytes. ffmpeg by default writes an MP4's index at the end, so
    // the cut file exists and has a size but cannot be opened as a video.
    test_support::write_file(b, whole.substr(0, whole.size() / 3));
    const Json records = Json::array({Json{{"episode", 1}, {"clip_id", "E01_C01"}, {"clip_index", 0},
                                           {"status", "completed"}, {"path", a.string()}},
                                      Json{{"episode", 1}, {"clip_id", "E01_C02"}, {"clip_index", 1},
                                           {"status", "completed"}, {"path", b.string()}}});
    s.p->_assemble_episodes(records);
    // Compares the entire manifest, which also shows that the failed entry has no path or inputs.
    // The undecodable clip is not counted as made, so the error says 1/2 although both records say
    // completed.
    EXPECT_EQ(storage::read_json(s / "07_final_episodes.json"),
              Json::array({Json{{"episode", 1},
                                {"status", "failed"},
                                {"error", "视频片段不完整：1/2，E01_C02 的视频文件无法解码"},
                                {"unplayable_clips", Json::array({"E01_C02"})}}}));
    EXPECT_FALSE(stdfs::exists(s / "07_final_episodes/episode_001.mp4"));
    // Once the clip is whole again the episode is joined at its full length.
    test_support::write_file(b, whole);
    s.p->_assemble_episodes(records);
    EXPECT_EQ(storage::read_json(s / "07_final_episodes.json")[0]["status"], "completed");
    // Two clips of 2 s each give 4 s. The tolerance leaves room for frame and audio packet
    // boundaries.
    EXPECT_NEAR(seconds_of(s / "07_final_episodes/episode_001.mp4"), 4.0, 0.3);
}

// An episode file that is not the one its checked join recorded, or one an
// unchecked join left cut short, is joined again rather than kept.
TEST(VideoEpisodeAssembly, AnEpisodeFileItsJoinDidNotCheckIsJoinedAgain) {
    Stage s(video_config("ark"));
    const stdfs::path a = s / "06_video_clips/episode_001_E01_C01.mp4";
    const stdfs::path b = s / "06_video_clips/episode_001_E01_C02.mp4";
    make_clip(a, "red", 2);
    make_clip(b, "blue", 2);
    const Json records = Json::array({Json{{"episode", 1}, {"clip_id", "E01_C01"}, {"clip_index", 0},
                                           {"status", "completed"}, {"path", a.string()}},
                                      Json{{"episode", 1}, {"clip_id", "E01_C02"}, {"clip_index", 1},
                                           {"status", "completed"}, {"path", b.string()}}});
    const stdfs::path episode = s / "07_final_episodes/episode_001.mp4";
    s.p->_assemble_episodes(records);
    const std::string whole = test_support::read_file(episode);
    const Json joined = storage::read_json(s / "07_final_episodes.json")[0];
    ASSERT_EQ(joined["status"], "completed");
    // "video" is the signature of the joined file: its path, its size and a third element. That
    // last one is taken from the record itself, so the comparison fixes the path, the size and the
    // number of elements.
    EXPECT_EQ(joined["video"], (Json::array({episode.string(), static_cast<long long>(whole.size()),
                                            joined["video"][2]})));

    // Both cases cut the episode file in half. In the first, the recorded signature still gives
    // the old size, so the difference shows at once. In the second there is no signature to
    // compare with, so the shortened file has to be recognised by examining it.
    const struct {
        const char* what;
        bool legacy;  // the record was written before joins were checked
    } cases[] = {{"a file other than the checked one", false}, {"a cut file of an unchecked join", true}};
    for (const auto& c : cases) {
        // Read anew in each round, because the assembly of the round before has rewritten the
        // manifest.
        Json manifest = storage::read_json(s / "07_final_episodes.json");
        if (c.legacy) manifest[0].erase("video");
        storage::write_json(s / "07_final_episodes.json", manifest);
        test_support::write_file(episode, whole.substr(0, whole.size() / 2));
        s.p->_assemble_episodes(records);
        EXPECT_NEAR(seconds_of(episode), 4.0, 0.3) << c.what;
        const Json again = storage::read_json(s / "07_final_episodes.json")[0];
        EXPECT_EQ(again["status"], "completed") << c.what;
        // After the new join the signature must describe the new file; a stale size here would
        // make the next run join the episode once more.
        EXPECT_EQ(again["video"][1], static_cast<long long>(stdfs::file_size(episode))) << c.what;
    }
    // A whole file of such a record is kept, and from now on known by its record.
    Json manifest = storage::read_json(s / "07_final_episodes.json");
    // The same old form of record as in the second case, this time with a whole file behind it. It
    // shows that a missing signature alone is no reason to join again, since the write time stays
    // and the signature is filled in.
    manifest[0].erase("video");
    storage::write_json(s / "07_final_episodes.json", manifest);
    const auto kept_at = stdfs::last_write_time(episode);
    s.p->_assemble_episodes(records);
    EXPECT_EQ(stdfs::last_write_time(episode), kept_at);
    EXPECT_EQ(storage::read_json(s / "07_final_episodes.json")[0]["video"][1],
              static_cast<long long>(stdfs::file_size(episode)));
}

// An episode an earlier version copied from clips that differ plays
// garbled: the next run joins it again, while one copied from alike clips
// stays byte for byte, its record too.
TEST(VideoEpisodeAssembly, AnEarlierCopyOfClipsThatDifferIsJoinedAgainAndOneOfAlikeClipsKept) {
    // Prepares two finished episodes by hand, as a plain stream copy would have left them. In
    // episode 1 the second clip has another frame rate; in episode 2 the clips differ in colour
    // only. The signatures are valid for both, so they cannot tell the two apart.
    Stage s(video_config("ark"));
    Json records = Json::array(), manifest = Json::array();
    for (int ep : {1, 2}) {
        std::vector<stdfs::path> clips;
        Json inputs = Json::array();
        for (int n : {1, 2}) {
            char name[64];
            std::snprintf(name, sizeof name, "06_video_clips/episode_%03d_E%02d_C%02d.mp4", ep, ep, n);
            test_support::ClipSpec spec;
            spec.color = n == 1 ? "red" : "blue";
            // The one difference that matters for the join. Copying streams keeps each clip's
            // packets and timing as they are, so clips of different frame rates do not fit one
            // common track.
            if (ep == 1 && n == 2) spec.rate = "25";
            clips.push_back(s / name);
            test_support::make_clip(clips.back(), spec);
            inputs.push_back(app::media::file_signature(clips.back().string()));
            // The stem "episode_001_E01_C01" starts with the 12 characters of "episode_001_", so
            // substr(12) leaves the clip id "E01_C01".
            records.push_back(Json{{"episode", ep}, {"clip_id", stdfs::path(name).stem().string().substr(12)},
                                   {"clip_index", n - 1}, {"status", "completed"}, {"path", clips.back().string()}});
        }
        // The earlier version's join: the streams copied as they are.
        char target[64];
        std::snprintf(target, sizeof target, "07_final_episodes/episode_%03d.mp4", ep);
        stdfs::create_directories((s / target).parent_path());
        test_support::write_file(s / "list.txt", "file '" + clips[0].string() + "'\nfile '" + clips[1].string() + "'");
        // The concat input reads the file names from the list, -safe 0 lets it accept absolute
        // paths, and -c copy joins the streams without encoding them.
        ASSERT_EQ(app::process::run({"ffmpeg", "-y", "-v", "error", "-f", "concat", "-safe", "0", "-i",
                                     (s / "list.txt").string(), "-c", "copy", (s / target).string()})
                      .exit_code,
                  0);
        // The record has current input and video signatures but no "join" key. The stage therefore
        // has to look at the clips themselves to learn whether a copy was good enough.
        manifest.push_back(Json{{"episode", ep},
                                {"status", "completed"},
                                {"path", (s / target).string()},
                                {"thumbnail", (s / "07_final_episodes/thumbnails/x.jpg").string()},
                                {"inputs", inputs},
                                {"video", app::media::file_signature((s / target).string())}});
    }
    storage::write_json(s / "07_final_episodes.json", manifest);
    const std::string alike_before = test_support::read_file(s / "07_final_episodes/episode_002.mp4");

    s.p->_assemble_episodes(records);
    const Json after = storage::read_json(s / "07_final_episodes.json");
    // The clips of episode 1 differ, so the new join encodes them into one form. The decoded
    // length is checked below because a header can state a length the frames do not bear out.
    EXPECT_EQ(after[0]["join"], "encode");
    EXPECT_EQ(after[0]["video"][1], static_cast<long long>(stdfs::file_size(s / "07_final_episodes/episode_001.mp4")));
    EXPECT_NEAR(app::media::decoded_seconds(s / "07_final_episodes/episode_001.mp4").value_or(0), 4.0, 0.15);
    // The expected record is the handmade one plus the join method. Even its thumbnail path, which
    // points to no file, must come through unchanged.
    Json alike = manifest[1];
    alike["join"] = "copy";  // known from now on without probing its clips
    EXPECT_EQ(after[1], alike);
    EXPECT_EQ(test_support::read_file(s / "07_final_episodes/episode_002.mp4"), alike_before);

    // Joined once, it is kept from then on.
    const auto joined_at = stdfs::last_write_time(s / "07_final_episodes/episode_001.mp4");
    s.p->_assemble_episodes(records);
    EXPECT_EQ(stdfs::last_write_time(s / "07_final_episodes/episode_001.mp4"), joined_at);
}

// The comparison the window shows old versions by is the one by which the
// stage keeps an episode or joins it again: whatever it says of a record, the
// next assembly does.
TEST(VideoEpisodeAssembly, TheEpisodeRecordComparisonDecidesWhetherAnEpisodeIsJoinedAgain) {
    namespace er = app::episode_record;
    // Compares three things in each case: standing(), which goes by the record and file stamps;
    // join_stands(), which settles the cases standing() leaves open; and what _assemble_episodes
    // then does to the file.
    Stage s(video_config("ark"));
    const stdfs::path a = s / "06_video_clips/episode_001_E01_C01.mp4";
    const stdfs::path b = s / "06_video_clips/episode_001_E01_C02.mp4";
    make_clip(a, "red");
    make_clip(b, "blue");
    const Json records = Json::array({Json{{"episode", 1}, {"clip_id", "E01_C02"}, {"clip_index", 1},
                                           {"status", "completed"}, {"path", b.string()}},
                                      Json{{"episode", 1}, {"clip_id", "E01_C01"}, {"clip_index", 0},
                                           {"status", "completed"}, {"path", a.string()}}});
    const stdfs::path manifest = s / "07_final_episodes.json";
    const stdfs::path episode = s / "07_final_episodes/episode_001.mp4";
    EXPECT_EQ(er::episode_file(manifest, 1), episode);
    s.p->_assemble_episodes(records);
    ASSERT_EQ(storage::read_json(manifest)[0]["status"], "completed");

    // Edits the stored record behind the pipeline's back, so that the next assembly meets it the
    // way it would meet a record left by an earlier run.
    const auto edit_record = [&](const std::function<void(Json&)>& edit) {
        Json all = storage::read_json(manifest);
        edit(all[0]);
        storage::write_json(manifest, all);
    };
    // by_stamps is the expected answer of the quick comparison and stands the final one. They part
    // in the second case: without the checked file and the join method the stamps cannot decide,
    // so the answer is probe, and examining the files then finds the episode good.
    const struct {
        const char* what;
        std::function<void()> change;
        er::Standing by_stamps;
        bool stands;
    } cases[] = {
        {"nothing changed", [] {}, er::Standing::stands, true},
        {"a record of the earlier form, without the checked file and the join method",
         [&] { edit_record([](Json& r) { r.erase("video"), r.erase("join"); }); }, er::Standing::probe, true},
        {"a clip made again", [&] { make_clip(b, "green", 0.6); }, er::Standing::stale, false},
        {"a record without inputs", [&] { edit_record([](Json& r) { r.erase("inputs"); }); }, er::Standing::stale, false},
        {"an episode file other than the checked one",
         [&] {
             // Writes the same bytes back after a pause, so path and size stay equal and the write
             // time is what differs. The file counts as another one even though its content is
             // identical.
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
             write_file(episode, test_support::read_file(episode));
         },
         er::Standing::stale, false},
        {"a failed record",
         [&] { edit_record([](Json& r) { r = Json{{"episode", 1}, {"status", "failed"}, {"error", "x"}}; }); },
         er::Standing::stale, false},
    };
    // The order of the cases matters little because each round ends with an assembly that leaves a
    // standing record and a whole episode, which is where the next change begins.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        const auto clips = er::join_clips(std::vector<Json>(records.begin(), records.end()));
        ASSERT_TRUE(clips);
        // The records list E01_C02 first, while the clip paths must come out by clip_index. The
        // signature is built from that order, so an unsorted list would look like a changed
        // episode.
        ASSERT_EQ(*clips, (std::vector<stdfs::path>{a, b}));  // in clip order
        const Json signature = er::join_signature(*clips);
        Json record = storage::read_json(manifest)[0];
        EXPECT_EQ(er::standing(record, signature, episode), c.by_stamps);
        EXPECT_EQ(er::join_stands(record, *clips, signature, episode), c.stands);
        const auto before = stdfs::last_write_time(episode);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s.p->_assemble_episodes(records);
        // The file is left alone exactly when the comparison says the record stands. The pause
        // above makes a rewritten file show a later time.
        EXPECT_EQ(stdfs::last_write_time(episode) == before, c.stands);
        // Kept or joined again, the record stands from then on.
        Json now = storage::read_json(manifest)[0];
        EXPECT_EQ(er::standing(now, er::join_signature(*clips), episode), er::Standing::stands);
    }
    // A clip not made, or made without a file, is no join at all.
    Json open = records;
    // An unfinished clip, or a finished one without a path, yields an empty result and not a
    // shorter list, so a partial episode cannot be mistaken for a complete one.
    open[0]["status"] = "running";
    EXPECT_FALSE(er::join_clips(std::vector<Json>(open.begin(), open.end())));
    open[0] = records[0];
    open[0].erase("path");
    EXPECT_FALSE(er::join_clips(std::vector<Json>(open.begin(), open.end())));
}

// In mode "manifest" the stage writes the clip plan and ends without an error, and the clip folder
// is not created. The table below then checks video_provider_configured on its own.
TEST(VideoDispatch, ProviderGateWaitsWithThePlanOnDisk) {
    Stage s(video_config("manifest"));
    s.p->_video_dispatch(Json::array({clip(1, 1), clip(1, 2, false, "completed")}), Json::object());
    EXPECT_EQ(s.jobs_file().size(), 2u);
    EXPECT_EQ(s.status()["stage"], "视频待生成");
    // The 2 counts every clip in the plan, the already completed one included, and not just those
    // still to be made.
    EXPECT_EQ(s.status()["message"], "分镜与 2 个视频提示词已就绪；配置视频模型后即可自动生成成片");
    EXPECT_FALSE(stdfs::exists(s / "06_video_clips"));

    struct Case {
        std::string mode, key, base, workflow;
        bool configured;
    };
    // Each row gives mode, key, base URL, workflow and the expected answer. "autodl_comfyui"
    // passes with a base URL alone or with key and workflow, but not with a workflow alone;
    // "zealman" needs a workflow beside its base URL; "motion_comic" needs nothing; an empty mode
    // fails even with a key.
    for (const Case& c : {Case{"motion_comic", "", "", "", true}, Case{"ark", "k", "", "", true},
                          Case{"runninghub", "k", "", "", true}, Case{"autodl_comfyui", "", "http://x", "", true},
                          Case{"autodl_comfyui", "k", "", "w", true}, Case{"autodl_comfyui", "", "", "w", false},
                          Case{"zealman", "", "http://x", "", false}, Case{"zealman", "", "http://x", "w", true},
                          Case{"", "k", "", "", false}}) {
        app::models::VideoConfig v;
        v.mode = c.mode;
        v.api_key = c.key;
        v.base_url = c.base;
        v.workflow_id = c.workflow;
        EXPECT_EQ(app::video_jobs::video_provider_configured(v), c.configured) << c.mode;
    }
}

// For this mode a clip without a reference image blocks the whole batch. The refusal comes as a
// ValueError before any clip is submitted, so there is no partly paid batch to sort out.
TEST(VideoDispatch, ReferenceGateStopsBeforeAnyPayment) {
    auto cfg = video_config("zzdh_h3");
    cfg.video.api_key = "k";
    Stage s(cfg);
    Json jobs = Json::array();
    for (int k = 1; k <= 7; ++k) jobs.push_back(clip(1, k));
    jobs.push_back(clip(1, 8, false, "completed"));
    try {
        s.p->_video_dispatch(jobs, Json::object());
        FAIL();
    } catch (const app::ValueError& e) {
        // Seven pending clips lack references, but the message lists the first five and closes the
        // list with "等". The eighth clip is completed and needs nothing.
        EXPECT_EQ(std::string(e.what()),
                  "视频未提交：以下片段没有可用的参考图（第1集 E01_C01、第1集 E01_C02、第1集 E01_C03、第1集 E01_C04、第1集 "
                  "E01_C05等）。资产库与当前分镜角色/场景不一致；请先点「重生剧情」或「重生大纲」同步资产与参考图，再生成样片。"
                  "未发起任何付费请求。");
    }
    // The plan with all eight clips is saved before the gate refuses, so the stage can be taken up
    // again from the file.
    EXPECT_EQ(s.jobs_file().size(), 8u);
    EXPECT_FALSE(stdfs::exists(s / "06_video_clips"));
}

// Drives the balance check through the shapes of answer selected by mode. A balance that is too
// low ends the stage with a status message and no exception; a balance that cannot be read is an
// error.
TEST(VideoDispatch, H3CreditCheckAgainstTheBalanceEndpoint) {
    test_support::FakeServer server;
    std::atomic<int> mode{0};
    // mode is atomic because this handler runs on the server's thread while the test changes the
    // value between calls. Mode 4 has no case of its own and falls through to the answer that is
    // not JSON.
    server.server().Get("/api/v3/balance", [&](const httplib::Request&, httplib::Response& res) {
        switch (mode.load()) {
            case 0: res.set_content(R"({"data": {"balance": 349.6}})", "application/json"); break;
            case 1: res.set_content(R"({"data": {"balance": "350"}})", "application/json"); break;
            case 2: res.status = 401; res.set_content("no", "text/plain"); break;
            case 3: res.set_content(R"({"code": 0})", "application/json"); break;
            case 5: res.set_content(R"({"data": {"balance": -0.3}})", "application/json"); break;
            default: res.set_content("not json", "text/plain"); break;
        }
    });
    server.start();
    auto cfg = video_config("minimax_h3");
    cfg.video.api_key = "sk-h3-secret";
    // The added slash checks that the address is joined without doubling it: the handler is
    // registered for exactly /api/v3/balance.
    cfg.video.base_url = server.base_url() + "/";
    Stage s(cfg);
    Json jobs = Json::array({clip(1, 1), clip(1, 2), clip(1, 3, false, "completed")});
    jobs[0]["duration_seconds"] = 15;
    jobs[1]["duration_seconds"] = 13.9;
    EXPECT_EQ(app::video_jobs::h3_required_credits(jobs), 350);

    s.p->_video_dispatch(jobs, Json::object());
    // The balance is 349.6 and 350 is needed, so the stage stops although both numbers read 350 in
    // the message. The comparison uses the exact balance, and rounding applies to the display.
    EXPECT_EQ(s.status()["message"], "H3 仍需约 350 积分，当前 350；已生成片段保留，充值后可续跑");
    EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer sk-h3-secret");
    EXPECT_FALSE(stdfs::exists(s / "06_video_clips"));

    // A rejected key (2) and an answer that is not JSON (4) both leave the balance unknown. They
    // must not pass for a balance of zero, which would tell the user to top up, and the error text
    // must not contain the key.
    for (int m : {2, 4}) {
        mode = m;
        try {
            s.p->_video_dispatch(jobs, Json::object());
            FAIL();
        } catch (const app::media::MediaError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("无法核对 H3 积分余额：", 0), 0u) << e.what();
            EXPECT_EQ(std::string(e.what()).find("sk-h3-secret"), std::string::npos);
        }
    }
    // Every clip finished: only a negative balance stops the stage, shown as a whole number.
    mode = 5;
    const Json finished = Json::array({clip(1, 3, false, "completed")});
    s.p->_video_dispatch(finished, Json::object());
    // Finished clips need 0 credits, so a balance of 0 would be enough; -0.3 is below it and stops
    // the stage. It is shown as 0, without a minus sign.
    EXPECT_EQ(s.status()["message"], "H3 仍需约 0 积分，当前 0；已生成片段保留，充值后可续跑");
    mode = 3;  // no data: a balance of 0
    EXPECT_DOUBLE_EQ(app::video_jobs::h3_balance(server.base_url(), "k"), 0.0);
    mode = 1;
    // The server sent the balance as the string "350", which has to be read as a number just like
    // the numeric answers.
    EXPECT_DOUBLE_EQ(app::video_jobs::h3_balance(server.base_url(), "k"), 350.0);
    // The key never travels in the clear beyond this machine.
    const auto before = server.request_count();
    EXPECT_THROW(app::video_jobs::h3_balance("http://example.com", "k"), app::media::MediaError);
    EXPECT_EQ(server.request_count(), before);
}

// A full run without a paid service: no key or address is set, and the clips are rendered locally.
// Two chains run on two workers and both episodes are joined at the end.
TEST(VideoDispatch, MotionComicRunRendersChainsAndJoinsEpisodes) {
    auto cfg = video_config("motion_comic");
    cfg.video.concurrency = 2;
    Stage s(cfg);
    Json jobs = Json::array({clip(1, 1), clip(1, 2, true), clip(2, 1)});
    for (auto& j : jobs) j["duration_seconds"] = 1;
    // A previous run's record of E02_C01 flagged by the speech review keeps its verdict.
    Json previous = Json::array({Json{{"episode", 2}, {"clip_id", "E02_C01"}, {"asr_check", "mismatch"},
                                      {"asr_attempts", 1}, {"status", "pending"}}});
    s.p->_video_dispatch(jobs, app::video_jobs::previous_by_clip(previous));
    const Json saved = s.jobs_file();
    ASSERT_EQ(saved.size(), 3u);
    for (const auto& r : saved) EXPECT_EQ(r["status"], "completed") << r.dump();
    // The count comes from the previous run's record, as the job passed in has no such key. Losing
    // it would make the number of speech retries start over with every run.
    EXPECT_EQ(saved[2]["asr_attempts"], 1);
    // E01_C02 opens on the last frame of E01_C01, so the stage measures how well the two frames
    // meet and stores the difference on the later clip.
    EXPECT_TRUE(saved[1].contains("join_frame_diff"));
    EXPECT_TRUE(stdfs::exists(s / "06_video_clips/episode_001_E01_C01.mp4"));
    EXPECT_TRUE(stdfs::exists(s / "06_video_clips/thumbnails/episode_001_E01_C01.jpg"));
    // In this mode the joined episodes and their manifest go under 07_motion_previews, apart from
    // the 07_final_episodes names used in the "ark" runs.
    const Json manifest = storage::read_json(s / "07_motion_previews.json");
    ASSERT_EQ(manifest.size(), 2u);
    EXPECT_EQ(manifest[0]["status"], "completed");
    EXPECT_EQ(manifest[1]["status"], "completed");
    EXPECT_TRUE(stdfs::exists(s / "07_motion_previews/episode_002.mp4"));
}

namespace {

// Real clips of the asked length from the fake, polls sped up for the test.
class VideoSubmit : public ::testing::Test {
protected:
    void SetUp() override {
        // The scale applies to the whole process, so TearDown sets it back to 1.0. The fake
        // service is built after it and anew for each test, so its counters start at zero.
        app::media::set_pause_scale(0.001);
        ark = std::make_unique<test_support::FakeSeedance>();
    }
    void TearDown() override { app::media::set_pause_scale(1.0); }
    // One episode, two workers and the fake's address. Tests change this copy before building a
    // Stage, for example to switch on the speech check.
    app::models::ProjectConfig ark_config() const {
        auto cfg = video_config("ark");
        cfg.video.api_key = "sk-ark";
        cfg.video.base_url = ark->server.base_url();
        cfg.video.concurrency = 2;
        cfg.episode_count = 1;
        cfg.pilot_episodes = 1;
        return cfg;
    }
    test_support::TempDir tmp;
    std::unique_ptr<test_support::FakeSeedance> ark;
};

}  // namespace

// Three runs over one folder: the first is stopped while its tasks are being polled, the second
// finishes those tasks, and the third has nothing left to do. The fake's create counter stands for
// the payments.
TEST_F(VideoSubmit, EachClipIsPaidForOnceAcrossAStopAndAResume) {
    test_support::FakeSeedance& fake = *ark;
    auto cfg = ark_config();
    const Json jobs = Json::array({clip(1, 1), clip(1, 2)});

    auto first = std::make_unique<Stage>(cfg);
    const stdfs::path dir = first->p->dir;
    const std::string job_id = first->p->job->id;
    // Stops the job after the fake has answered four polls, so the cancel arrives while paid tasks
    // are open and not before anything was sent.
    std::thread stopper([&] {
        while (fake.polls.load() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        REGISTRY().cancel(job_id);
    });
    EXPECT_THROW(first->p->_video_dispatch(jobs, Json::object()), app::pipeline::PipelineCancelled);
    stopper.join();
    EXPECT_EQ(fake.creates.load(), 2);
    for (const auto& r : first->jobs_file()) EXPECT_NE(r["status"], "completed");
    // The first pipeline is destroyed before another opens the same folder. All that the second
    // run knows has to come from disk.
    first.reset();

    // The resumed run polls the two paid tasks instead of creating new ones.
    fake.ready = true;
    // A new job on the old folder, since the first job has been cancelled and its stop would end
    // this run as well.
    Pipeline again(cfg, REGISTRY().create(), dir);
    const Json previous = storage::read_json(dir / "06_video_jobs.json");
    again._video_dispatch(jobs, app::video_jobs::previous_by_clip(previous));
    EXPECT_EQ(fake.creates.load(), 2);
    Json saved = storage::read_json(dir / "06_video_jobs.json");
    for (const auto& r : saved) {
        EXPECT_EQ(r["status"], "completed");
        EXPECT_TRUE(stdfs::exists(r["path"].get<std::string>()));
    }
    EXPECT_EQ(storage::read_json(dir / "07_final_episodes.json")[0]["status"], "completed");

    // A third run with unchanged inputs sends nothing at all.
    Json prev = saved;
    const Json carried = app::video_jobs::carry_over(prev, jobs, "ark", dir);
    const auto requests = fake.server.request_count();
    again._video_dispatch(carried, app::video_jobs::previous_by_clip(saved));
    // The number of requests of every kind stays the same, which is stricter than counting
    // creates: a finished clip is neither polled nor downloaded again.
    EXPECT_EQ(fake.server.request_count(), requests);
}

// A hosted-workflow clip whose task was recorded before the project folder was
// renamed, in the form resume files had then (absolute paths, file times):
// the stage hands the clients the earlier place its records name, so the
// recorded task is downloaded and nothing is paid again.
TEST_F(VideoSubmit, ATaskRecordedBeforeTheProjectMovedIsDownloadedNotPaidAgain) {
    test_support::FakeHostedApi hosted;
    make_clip(tmp / "v.mp4", "gray", 2.0);
    hosted.video = test_support::read_file(tmp / "v.mp4");
    hosted.set_status(Json{{"code", "Success"},
                           {"data", {{"status", "SUCCESS"}, {"results", {{{"type", "video"}, {"url", "VIDEO_URL"}}}}}}});
    auto cfg = video_config("autodl_api");
    cfg.video.api_key = "tok";
    cfg.video.base_url = hosted.server.base_url();
    cfg.video.workflow_id = "wf1";
    cfg.episode_count = 1;
    cfg.pilot_episodes = 1;
    Stage s(cfg);
    const stdfs::path still = s / "04_asset_images/locations_L01.png";
    write_file(still, test_support::png_bytes());
    Json job = clip(1, 1);
    job["reference_images"] = Json::array({still.string()});

    // This folder exists in the records and nowhere on disk. It shares its last part with the
    // current project folder, as after a move of the parent.
    const stdfs::path old_dir = stdfs::path("/earlier place") / s.p->dir.filename();
    const std::string old_still = (old_dir / "04_asset_images/locations_L01.png").string();
    const auto& v = cfg.video;
    Json extra = app::autodl_api::_extra_inputs(v);
    // The resolution enters the fingerprint under a key of its own, so it is taken out of the
    // extra inputs to avoid naming it twice.
    extra.erase("resolution");
    app::json::DumpOptions sorted;
    sorted.sort_keys = true;
    // Rebuilds the old fingerprint by hand: a hash over the sorted JSON of the request, with each
    // reference as slot, absolute path and file time. It must come out identical to what the
    // client computes for the earlier place; one differing byte would make the stored task look
    // like another request.
    const std::string old_fingerprint = app::digest::sha256_hex(app::json::dump(
        Json{{"root", app::autodl_api::service_url(v.base_url)},
             {"workflow", "wf1"},
             {"prompt", "画面"},
             {"duration", 2},
             {"resolution", app::autodl_api::resolution_for(v.resolution, v.aspect_ratio)},
             {"extra", extra},
             {"refs", Json::array({Json::array({0, old_still, app::fs::mtime_ns(still).value()})})},
             {"voices", Json::array()},
             {"previous", nullptr}},
        sorted));
    write_file(s / "06_video_clips/episode_001_E01_C01.autodl_api_task.json",
               Json{{"fingerprint", old_fingerprint},
                    {"task_id", "T-old"},
                    {"submitted_at", app::media::utc_iso_now()},
                    {"last_status", "RUNNING"},
                    {"poll_count", 1}}
                   .dump());
    // The previous record still names its clip and picture under the earlier folder, which is
    // where the stage can learn that place from. The job itself already uses the current path of
    // the picture.
    Json previous = job;
    previous["status"] = "waiting";
    previous["task_id"] = "T-old";
    previous["reference_images"] = Json::array({old_still});
    previous["path"] = (old_dir / "06_video_clips/episode_001_E01_C01.mp4").string();

    s.p->_video_dispatch(Json::array({job}), app::video_jobs::previous_by_clip(Json::array({previous})));
    EXPECT_EQ(hosted.submits.load(), 0) << "paid again for a recorded task";
    const Json saved = s.jobs_file();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["status"], "completed") << saved[0].dump();
    EXPECT_EQ(saved[0]["task_id"], "T-old");
}

namespace {

// Announces through a file that the clip reached its speech review, then
// holds the process there until it is killed.
class HeldRecognizer : public app::asr_check::Recognizer {
public:
    explicit HeldRecognizer(stdfs::path flag) : flag_(std::move(flag)) {}
    Json transcribe(const std::string&) override {
        // The flag file is the signal between the processes: the parent polls for it, because the
        // forked child shares no memory with it after the fork.
        write_file(flag_, "reached");
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }

private:
    stdfs::path flag_;
};

}  // namespace

// Covers the gap in which a paid clip is already on disk but its record is not yet saved. The
// child process is killed in that gap, and a new run in the parent has to find the clip without
// creating a task.
TEST_F(VideoSubmit, AKillBetweenTheDownloadAndTheSavedRecordNeverPaysAgain) {
#if defined(__SANITIZE_ADDRESS__)
    // GCC 12's AddressSanitizer takes no lock around fork: the child forked
    // below can inherit its allocator's lock held by another thread of this
    // process and wait on it forever at its first allocation.
    GTEST_SKIP() << "a forked child of this many-threaded process can hang under AddressSanitizer";
#endif
    test_support::FakeSeedance& fake = *ark;
    fake.ready = true;
    auto cfg = ark_config();
    Json job = clip(1, 1);
    job["dialogue"] = Json::array({Json{{"speaker", "甲"}, {"line", "担架在哪？"}}});
    const Json jobs = Json::array({job});
    // The temporary Stage serves to create a project folder and is gone at the end of this
    // statement. Parent and child then work on that folder through pipelines of their own.
    const stdfs::path dir = Stage(cfg).p->dir;
    const stdfs::path reached = tmp / "review_reached";

    // The first run downloads the clip and is killed while it reviews the
    // clip's speech, before the clip's record is saved.
    const pid_t child = test_support::start_child([&] {
        // Installed inside the child, so the loader of the test process is not changed and needs
        // no reset. SIGKILL cannot be caught, so no destructor or handler of the child gets to
        // save anything.
        app::asr_check::set_recognizer_loader([&](const std::string&) { return std::make_shared<HeldRecognizer>(reached); });
        auto held = cfg;
        held.video.asr_check = true;
        Pipeline p(held, REGISTRY().create(), dir);
        p._video_dispatch(jobs, Json::object());
        return 0;
    });
    // A child that fails to reach the review would otherwise block the test for good. After the
    // deadline it is killed all the same, and the check on the flag file below reports the cause.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!stdfs::exists(reached) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(child, SIGKILL);
    // A process ended by a signal is reported as 128 plus the signal number, here 128 + 9 = 137. A
    // child that returned normally would give 0 and show that it was not held in the review.
    EXPECT_EQ(test_support::wait_child(child), 128 + SIGKILL);
    ASSERT_TRUE(stdfs::exists(reached));
    // The fake service runs in the parent and is reached over HTTP, so its counter also sees the
    // child's requests.
    EXPECT_EQ(fake.creates.load(), 1);
    const Json killed = storage::read_json(dir / "06_video_jobs.json");
    EXPECT_NE(killed[0]["status"], "completed");

    // The next run takes the downloaded clip: no second create.
    Pipeline again(cfg, REGISTRY().create(), dir);
    again._video_dispatch(jobs, app::video_jobs::previous_by_clip(killed));
    EXPECT_EQ(fake.creates.load(), 1);
    const Json saved = storage::read_json(dir / "06_video_jobs.json");
    EXPECT_EQ(saved[0]["status"], "completed");
    EXPECT_EQ(saved[0]["task_id"], "cgt-1");
    // Once the record is saved the task record beside the clip is gone, so
    // rendering the clip anew later pays for a new task as it should.
    EXPECT_FALSE(app::video_jobs::has_resume_file(dir / "06_video_clips", "episode_001_E01_C01"));
}

// The fake cuts one download short. The stage must notice the damage by itself, fetch that file
// again from the same finished task and still join the episode.
TEST_F(VideoSubmit, ASpoiledDownloadIsFetchedAgainFromTheFinishedTask) {
    test_support::FakeSeedance& fake = *ark;
    fake.ready = true;
    fake.cut_downloads = 1;
    Stage s(ark_config());
    s.p->_video_dispatch(Json::array({clip(1, 1), clip(1, 2)}), Json::object());
    EXPECT_EQ(fake.creates.load(), 2);
    // Two clips and one repeated download make 3, while the creates above stay at 2: the repeat
    // costs a transfer and not a new task.
    EXPECT_EQ(fake.downloads.load(), 3);
    for (const auto& r : s.jobs_file()) EXPECT_EQ(r["status"], "completed") << r.dump();
    EXPECT_EQ(storage::read_json(s / "07_final_episodes.json")[0]["status"], "completed");
    EXPECT_NEAR(seconds_of(s / "07_final_episodes/episode_001.mp4"), 4.0, 0.3);
}

// Here the damage does not go away. After a limited number of downloads each clip fails with its
// cause, but its task stays on record, so the next run downloads again without paying.
TEST_F(VideoSubmit, AClipThatStaysSpoiledFailsWithItsCauseAndTheNextRunDownloadsItAgain) {
    test_support::FakeSeedance& fake = *ark;
    fake.ready = true;
    fake.cut_downloads = -1;
    auto cfg = ark_config();
    const Json jobs = Json::array({clip(1, 1), clip(1, 2)});
    auto s = std::make_unique<Stage>(cfg);
    const stdfs::path dir = s->p->dir;
    try {
        s->p->_video_dispatch(jobs, Json::object());
        FAIL() << "the stage ended without the failed clips";
    } catch (const app::media::MediaError& e) {
        EXPECT_NE(std::string(e.what()).find("视频文件不完整或已损坏，无法解码"), std::string::npos) << e.what();
    }
    EXPECT_EQ(fake.creates.load(), 2);
    // Each of the two clips is downloaded three times, 2 × 3 = 6, which is the number the error
    // text gives to the user.
    EXPECT_EQ(fake.downloads.load(), 6);
    const Json failed = s->jobs_file();
    for (const auto& r : failed) {
        EXPECT_EQ(r["status"], "failed");
        EXPECT_EQ(r["error"],
                  "视频文件不完整或已损坏，无法解码；已下载 3 次仍是如此。远端任务已保留，下次生成会重新下载，不会重新提交");
    }
    // The damaged download is not left under the clip's final name, where a later run could take
    // it for a finished clip.
    EXPECT_FALSE(stdfs::exists(dir / "06_video_clips/episode_001_E01_C01.mp4"));
    EXPECT_EQ(storage::read_json(dir / "07_final_episodes.json"),
              Json::array({Json{{"episode", 1}, {"status", "failed"}, {"error", "视频片段不完整：0/2"}}}));
    s.reset();

    // The next run fetches the same finished tasks: no new create.
    fake.cut_downloads = 0;
    Pipeline again(cfg, REGISTRY().create(), dir);
    again._video_dispatch(jobs, app::video_jobs::previous_by_clip(failed));
    EXPECT_EQ(fake.creates.load(), 2);
    for (const auto& r : storage::read_json(dir / "06_video_jobs.json")) EXPECT_EQ(r["status"], "completed") << r.dump();
    EXPECT_NEAR(seconds_of(dir / "07_final_episodes/episode_001.mp4"), 4.0, 0.3);
}

// Clips handed back in four forms (rate, size, sound, codec and rotation
// differ) make one episode as long as they are, with sound.
TEST_F(VideoSubmit, ClipsInTheFormsServicesHandBackMakeOneEpisode) {
    ark->ready = true;
    ark->mixed_forms = true;
    Stage s(ark_config());
    s.p->_video_dispatch(Json::array({clip(1, 1), clip(1, 2), clip(1, 3), clip(1, 4)}), Json::object());
    double seconds = 0;
    for (const auto& r : s.jobs_file()) {
        ASSERT_EQ(r["status"], "completed") << r.dump();
        // Adds up the decoded lengths of the clips, because their forms differ and the episode is
        // to be as long as the material in them.
        seconds += app::media::decoded_seconds(r["path"].get<std::string>()).value_or(0);
    }
    const Json episode = storage::read_json(s / "07_final_episodes.json")[0];
    EXPECT_EQ(episode["status"], "completed");
    // Clips in different forms cannot be joined by copying their streams, so the record must show
    // an encoded join.
    EXPECT_EQ(episode["join"], "encode");
    EXPECT_NEAR(app::media::decoded_seconds(episode["path"].get<std::string>()).value_or(0), seconds, 0.2);
    EXPECT_FALSE(test_support::sound_between(episode["path"].get<std::string>(), 0, 1).empty());
}

// A clip block split off by a typed header line has no length line of its
// own: the board holds it at its shots' seconds, and its paid create asks for
// that length in the whole seconds the service takes.
TEST_F(VideoSubmit, AClipSplitOffWithoutALengthIsAskedForAtItsShotsLength) {
    ark->ready = true;
    Stage s(ark_config());
    const Json board = {
        {"episode", 1},
        {"title", "账本"},
        {"clips", Json::array({{{"clip_id", "E01_C01"},
                                {"scene", "账房"},
                                {"duration_seconds", 12},
                                {"video_prompt", "昏黄油灯，账本特写"},
                                {"shots", Json::array({{{"shot_no", 1}, {"duration_seconds", 4.5}, {"framing", "近景"},
                                                        {"action", "林舟翻开账本"}},
                                                       {{"shot_no", 2}, {"duration_seconds", 7.5}, {"framing", "特写"},
                                                        {"action", "林舟合上账本"}}})},
                                {"dialogue", Json::array({{{"speaker", "林舟"}, {"line", "这笔账不对"},
                                                           {"start_second", 1}, {"end_second", 3}}})}}})}};
    std::string text = app::storyboard_text::render(board);
    // Typing a header in front of shot 2 cuts the block in two. The length line stays with the
    // first part, so the second has just its shot's 7.5 s to go by.
    text.insert(text.find("镜头2："), "###【第1集-02｜合账】\n");
    const Json edited = app::storyboard_text::apply_edits(board, text);
    EXPECT_EQ(edited["clips"][1]["duration_seconds"], 7.5);
    s.p->_video_jobs(Json::array({edited}), Json::object());
    std::multiset<int> asked;
    // Creates are the POST requests in this exchange, and each carries the length asked for. A
    // multiset is used because two workers may send them in either order.
    for (const auto& r : ark->server.requests())
        if (r.method == "POST") asked.insert(Json::parse(r.body)["duration"].get<int>());
    // The first clip keeps its stated 12 s. The split-off clip is held at 7.5 s on the board and
    // asked for as 7, a whole number of seconds.
    EXPECT_EQ(asked, (std::multiset<int>{7, 12}));
    for (const auto& r : s.jobs_file()) EXPECT_EQ(r["status"], "completed") << r.dump();
}

// A block split off where a shot's seconds are typed as no number has no
// length at all: the run sends nothing for it, names it with what to do,
// makes the other clips and leaves the episode unjoined; no gate counts it.
TEST_F(VideoSubmit, AClipWhoseLengthCannotBeKnownIsNeverSent) {
    ark->ready = true;
    Stage s(ark_config());
    const auto shot = [](int n, double seconds, const char* action) {
        return Json{{"shot_no", n}, {"duration_seconds", seconds}, {"framing", "近景"}, {"action", action}};
    };
    const Json board = {
        {"episode", 1},
        {"title", "账本"},
        {"clips", Json::array({{{"clip_id", "E01_C01"}, {"scene", "账房"}, {"duration_seconds", 12},
                                {"video_prompt", "油灯"}, {"shots", Json::array({shot(1, 12, "林舟推门")})}},
                               {{"clip_id", "E01_C02"}, {"scene", "账房"}, {"duration_seconds", 12},
                                {"video_prompt", "账本特写"},
                                {"shots", Json::array({shot(1, 4.5, "林舟翻开账本"), shot(2, 7.5, "林舟合上账本")})}}})}};
    std::string text = app::storyboard_text::render(board);
    // "约3秒" is not a plain number, so the shot loses its length. Shot 2 appears in the second clip
    // alone, so the first match of the search is the right one, here and in the insert below.
    text.replace(text.find("镜头2：7.5秒"), std::string("镜头2：7.5秒").size(), "镜头2：约3秒");
    text.insert(text.find("镜头2："), "###【第1集-03｜合账】\n");
    const Json edited = app::storyboard_text::apply_edits(board, text);
    ASSERT_EQ(edited["clips"].size(), 3u);
    // The id is read from the edited board because apply_edits assigns it. The missing key is
    // asserted as well, since the rest of the test depends on the length being unknown.
    const std::string unknown = edited["clips"][2]["clip_id"];
    ASSERT_FALSE(edited["clips"][2].contains("duration_seconds")) << edited["clips"][2].dump();

    try {
        s.p->_video_jobs(Json::array({edited}), Json::object());
        ADD_FAILURE() << "a clip not made ends the stage";
    } catch (const app::media::MediaError& e) {
        // The error comes at the end of the stage, after the other clips were made: both of them
        // have sent their create for 12 s, and nothing was sent for the third.
        EXPECT_NE(std::string(e.what()).find(unknown + " 没有时长"), std::string::npos) << e.what();
    }
    std::multiset<int> asked;
    for (const auto& r : ark->server.requests())
        if (r.method == "POST") asked.insert(Json::parse(r.body)["duration"].get<int>());
    EXPECT_EQ(asked, (std::multiset<int>{12, 12}));
    for (const auto& r : s.jobs_file()) {
        if (r["clip_id"] != unknown) {
            EXPECT_EQ(r["status"], "completed") << r.dump();
            continue;
        }
        EXPECT_EQ(r["status"], "failed");
        EXPECT_EQ(r["error"], unknown + " 没有时长：请在第 6 步为这个片段写上「时长：N秒」后再生成（未提交，不计费）");
        EXPECT_FALSE(r.contains("task_id")) << r.dump();
        // Had it been sent after all, the gates would count it: they do not.
        Json pending = r;
        pending["status"] = "pending";
        // The record is set back to pending because failed clips might be passed over for their
        // status. Pending and without a length, it still adds no credits and is not reported for
        // missing references.
        EXPECT_EQ(app::video_jobs::h3_required_credits(Json::array({pending})), 0);
        EXPECT_EQ(app::video_jobs::missing_reference_message(Json::array({pending}), "zzdh_h3"), "");
    }
    for (const Json& film : app::episode_record::read_manifest(s / app::video_jobs::episode_manifest_name("ark")))
        EXPECT_EQ(film["status"], "failed") << film.dump();
    // The loop above would pass on an empty manifest, so the count makes sure that the one episode
    // is really listed as failed.
    EXPECT_EQ(app::episode_record::read_manifest(s / app::video_jobs::episode_manifest_name("ark")).size(), 1u);
}

// Every clip made, yet the episode cannot be put in place: the run ends on
// that episode and its cause, and the next run joins it without paying again.
TEST_F(VideoSubmit, AJoinThatFailsEndsTheRunNamingTheEpisodeAndTheNextRunJoinsItUnpaid) {
    ark->ready = true;
    Stage s(ark_config());
    const Json jobs = Json::array({clip(1, 1), clip(1, 2)});
    // A folder where the episode file goes: the joined file cannot take its place.
    test_support::write_file(s / "07_final_episodes/episode_001.mp4/keep", "x");
    try {
        s.p->_video_dispatch(jobs, Json::object());
        FAIL() << "the run ended as if the episode were joined";
    } catch (const app::media::MediaError& e) {
        const std::string what = e.what();
        // Checks the opening, which names the episode, and the closing advice. The cause between
        // them comes from the failed file operation and may read differently from one system to
        // another.
        EXPECT_EQ(what.rfind("第 01 集合成失败：", 0), 0u) << what;
        EXPECT_TRUE(what.ends_with("。片段已保留，下次生成只重新合成，不会重新提交。")) << what;
    }
    EXPECT_EQ(ark->creates.load(), 2);
    const Json failed = storage::read_json(s / "07_final_episodes.json")[0];
    EXPECT_EQ(failed["status"], "failed");

    stdfs::remove_all(s / "07_final_episodes/episode_001.mp4");
    Json saved = s.jobs_file();
    // carry_over brings the finished state of the saved clips into the newly built jobs. With the
    // folder out of the way the run has only the join left, and the number of creates stays at 2.
    s.p->_video_dispatch(app::video_jobs::carry_over(saved, jobs, "ark", s.p->dir),
                         app::video_jobs::previous_by_clip(saved));
    EXPECT_EQ(ark->creates.load(), 2);
    EXPECT_EQ(storage::read_json(s / "07_final_episodes.json")[0]["status"], "completed");
}

// A stop for a single clip is requested by folder, episode and clip id and leaves the job running.
// The dispatch ends normally, unlike after a cancelled job, which raises PipelineCancelled.
TEST_F(VideoSubmit, AClipStopEndsOnlyThatClip) {
    test_support::FakeSeedance& fake = *ark;
    auto cfg = ark_config();
    Stage s(cfg);
    app::pipeline::request_clip_stop(s.p->dir, 1, "E01_C01");
    fake.ready = true;
    EXPECT_NO_THROW(s.p->_video_dispatch(Json::array({clip(1, 1), clip(1, 2)}), Json::object()));
    const Json saved = s.jobs_file();
    EXPECT_EQ(saved[0]["status"], "cancelled");
    EXPECT_EQ(saved[0]["message"], "已停止该片段，其它片段继续生成");
    EXPECT_EQ(saved[1]["status"], "completed");
    // The request is used up once it has been followed. If it stayed, the same clip would be
    // stopped again in the next run.
    EXPECT_FALSE(app::pipeline::is_clip_stop_requested(s.p->dir, 1, "E01_C01"));
}

// A stop that comes once an episode's last clip has arrived (here while its
// speech is reviewed) ends the run without joining the episode; the next run
// joins it from the same clip, paying for nothing.
TEST_F(VideoSubmit, AStopOnceTheLastClipArrivedLeavesTheJoinToTheNextRun) {
    LoaderReset reset;
    ark->ready = true;
    auto cfg = ark_config();
    cfg.video.asr_check = true;
    auto first = std::make_unique<Stage>(cfg);
    const stdfs::path dir = first->p->dir;
    const std::string job_id = first->p->job->id;
    app::asr_check::set_recognizer_loader([job_id](const std::string&) -> std::shared_ptr<app::asr_check::Recognizer> {
        // Cancels the job from inside the speech review, which runs after the download. The
        // exception that follows means a missing engine, which leaves a clip completed, so the
        // stop alone decides how the run ends.
        REGISTRY().cancel(job_id);
        throw app::asr_check::ASRUnavailable("未安装中文 ASR 引擎");
    });
    Json job = clip(1, 1);
    job["dialogue"] = Json::array({Json{{"speaker", "甲"}, {"line", "担架在哪？"}}});
    const Json jobs = Json::array({job});
    EXPECT_THROW(first->p->_video_dispatch(jobs, Json::object()), app::pipeline::PipelineCancelled);
    Json saved = first->jobs_file();
    EXPECT_EQ(saved[0]["status"], "completed");
    // The clip's record was saved as completed, but no manifest was written: the stop took effect
    // between saving the clip and joining the episode.
    EXPECT_FALSE(stdfs::exists(dir / "07_final_episodes.json"));
    first.reset();

    // The loader installed above is still in place and would be called again if the review stayed
    // on.
    cfg.video.asr_check = false;
    Pipeline again(cfg, REGISTRY().create(), dir);
    again._video_dispatch(app::video_jobs::carry_over(saved, jobs, "ark", dir), app::video_jobs::previous_by_clip(saved));
    EXPECT_EQ(ark->creates.load(), 1);
    EXPECT_EQ(storage::read_json(dir / "07_final_episodes.json")[0]["status"], "completed");
}

// A reference picture that does not decode stops its clip before the service
// is paid, naming whose picture it is; the clip with a good picture goes on.
TEST_F(VideoSubmit, AClipWithABrokenReferencePictureIsNeverPaidFor) {
    test_support::FakeSeedance& fake = *ark;
    fake.ready = true;
    Stage s(ark_config());
    const stdfs::path good = s / "04_asset_images/locations_L01.png";
    const stdfs::path broken = s / "04_character_images/C_ZK.png";
    const stdfs::path cut = s / "04_character_images/C_LW.png";
    // One good picture, one HTML page named .png and one PNG cut in half. The second has the wrong
    // content whatever its name says; the third starts like a PNG but its data ends too early.
    write_file(good, test_support::png_bytes());
    write_file(broken, test_support::html_error_page());
    write_file(cut, test_support::cut_in_half(test_support::png_bytes()));
    // Ties the broken picture's path to a character, so the error can say whose picture it is.
    // C_LW has no entry here, and its error falls back to the file name.
    storage::write_json(s / "04_character_images.json",
                        Json::array({Json{{"id", "C_ZK"}, {"name", "周凯"}, {"status", "completed"}, {"path", broken.string()}}}));
    Json jobs = Json::array({clip(1, 1), clip(1, 2), clip(1, 3)});
    jobs[0]["reference_images"] = Json::array({good.string()});
    // The broken picture stands second after a good one, so checking the first reference of a clip
    // would not be enough.
    jobs[1]["reference_images"] = Json::array({good.string(), broken.string()});
    jobs[2]["reference_images"] = Json::array({cut.string()});
    EXPECT_ANY_THROW(s.p->_video_dispatch(jobs, Json::object()));  // failed clips end the stage
    // One create for three clips: the pictures of the other two were found unusable before
    // anything was sent.
    EXPECT_EQ(fake.creates.load(), 1);
    const Json saved = s.jobs_file();
    EXPECT_EQ(saved[0]["status"], "completed");
    EXPECT_EQ(saved[1]["status"], "failed");
    EXPECT_EQ(saved[1]["error"], "角色「周凯」的参考图（C_ZK.png）无法使用：内容不是 PNG、JPEG 或 WebP 图片；"
                                 "请重新生成或上传该图片后再生成视频");
    EXPECT_EQ(saved[2]["status"], "failed");
    EXPECT_EQ(saved[2]["error"], "参考图「C_LW.png」无法使用：图片数据不完整或已损坏；"
                                 "请重新生成或上传该图片后再生成视频");
}

// The stage's advice follows what happened: a refused connection is told as
// one whatever digits its port has, a refusal by the service by its status.
TEST_F(VideoSubmit, TheFailureAdviceFollowsTheKindOfFailureNotTheDigitsOfAnAddress) {
    // Runs one clip against the given address and returns the error text. If nothing is thrown it
    // returns "no failure", which then shows up as a plain text mismatch in the comparison.
    auto run = [&](const std::string& base_url) {
        auto cfg = ark_config();
        cfg.video.base_url = base_url;
        cfg.video.provider = "火山方舟 · Seedance 2.0";
        Stage s(cfg);
        try {
            s.p->_video_dispatch(Json::array({clip(1, 1)}), Json::object());
        } catch (const app::media::MediaError& e) {
            // As the job shows it: secrets hidden.
            return app::media::redact(e.what());
        }
        return std::string("no failure");
    };
    int tried = 0;
    // Both port numbers begin with digits that read like HTTP statuses, 404 and 403. Advice chosen
    // by searching the message for such digits would mistake a refused connection for an answer by
    // the service.
    for (const int wanted : {40405, 40313}) {
        const std::optional<int> port = test_support::refused_port(wanted);
        if (!port) continue;  // taken on this machine
        ++tried;
        const std::string peer = "127.0.0.1:" + std::to_string(*port);
        EXPECT_EQ(run("http://" + peer),
                  "视频生成失败。首个失败 E01_C01：网络请求失败：无法连接到 " + peer +
                      "（连接被拒绝，服务可能未运行）。共 1 个片段失败，可从任务页重试。");
    }

    test_support::FakeServer refusing;
    refusing.server().Post("/contents/generations/tasks", [](const httplib::Request&, httplib::Response& res) {
        res.status = 401;
        res.set_content(R"({"error": {"message": "invalid api key"}})", "application/json");
    });
    refusing.start();
    // Here the service did answer, with status 401, so the advice names the provider and points to
    // the token. The refused connections above get the general wording.
    EXPECT_EQ(run(refusing.base_url()),
              "火山方舟 · Seedance 2.0 鉴权失败，请检查该服务的 Token 或访问权限。首个失败 E01_C01：HTTP 401：invalid api "
              "key。共 1 个片段失败，可从任务页重试。");
    // Skips at the very end, so the 401 part has been checked even when neither port was free.
    if (tried == 0) GTEST_SKIP() << "ports 40405 and 40313 are both taken";
}

namespace {

// Holds three pieces of Chinese to translate, numbered 1 to 3 in order: the man at the door,
// looking down, and the rainy night. The <Subject 1> tag separates the first two, and the text
// inside <d> is dialogue that must stay as it is, line break included.
const std::string H3_PROMPT = "summary:\n  门口站着人 <Subject 1> 低头 <d>[Chinese] 担架在哪\n别走</d>\n[Shot 2] 雨夜";
// Parentheses choose the constructor that repeats a character, here 64 times "a". The value serves
// as the base name of the cache and notes files.
const std::string HASH(64, 'a');

// llm is declared before s, so it is running when the config is taken from it and is destroyed
// after the pipeline that talks to it.
struct H3Stage {
    test_support::FakeLlmServer llm;
    std::unique_ptr<Stage> s;
    H3Stage() {
        auto cfg = video_config("minimax_h3");
        cfg.api = llm.config();
        s = std::make_unique<Stage>(cfg);
    }
    stdfs::path cache() const { return *s / ("06_h3_prompt_cache/" + HASH + ".fragments.json"); }
    stdfs::path notes() const { return *s / ("06_h3_prompt_cache/" + HASH + ".notes.json"); }
};

}  // namespace

TEST(VideoH3English, OneCallPerPromptAndTheCacheAfterwards) {
    H3Stage h;
    // Answers fragments 1 and 2 but not 3, so one reply tests both a translated piece and a piece
    // that has to fall back to the original text.
    h.llm.push(test_support::answer(Json{{"translations", {{"1", "A man stands at the door"}, {"2", "looks down"}}}}));
    const std::string first = h.s->p->_prepare_h3_english(H3_PROMPT, HASH, 1, "E01_C01");
    ASSERT_EQ(h.llm.requests().size(), 1u);
    EXPECT_EQ(h.llm.requests()[0].user_text().find("担架"), std::string::npos);  // dialogue never leaves
    EXPECT_NE(first.find("A man stands at the door <Subject 1> looks down"), std::string::npos);
    EXPECT_NE(first.find("<d>[Chinese] 担架在哪\n别走</d>"), std::string::npos);
    EXPECT_NE(first.find("雨夜"), std::string::npos);  // no answer for it: kept in Chinese, noted
    EXPECT_EQ(storage::read_json(h.notes()).size(), 1u);
    const auto written = stdfs::last_write_time(h.cache());

    // The same prompt again: no request, the same text, the cache untouched.
    EXPECT_EQ(h.s->p->_prepare_h3_english(H3_PROMPT, HASH, 1, "E01_C01"), first);
    EXPECT_EQ(h.llm.requests().size(), 1u);
    EXPECT_EQ(stdfs::last_write_time(h.cache()), written);

    // A stored prompt handed in again with only its fallback left in Chinese:
    // that fragment is now numbered "1", yet never takes the cached "1".
    h.llm.push(test_support::answer(Json{{"translations", {{"1", "Rainy night"}}}}));
    const std::string again = h.s->p->_prepare_h3_english(first, HASH, 1, "E01_C01");
    // The search starts at "[Shot 2]", because the sentence is rightly present earlier in the
    // prompt and must be absent from this part.
    EXPECT_EQ(again.find("A man stands at the door", again.find("[Shot 2]")), std::string::npos);
    EXPECT_NE(again.find("[Shot 2] Rainy night"), std::string::npos);
    // The cache is keyed by the Chinese text and not by the fragment's number. That is why a
    // fragment numbered "1" in this call is not confused with the "1" of the first one.
    EXPECT_EQ(storage::read_json(h.cache())["雨夜"], "Rainy night");
}

// Separates two kinds of failure. A usable reply without translations returns the prompt unchanged
// and notes each fragment; a refusal by the language service stops the batch with an error.
TEST(VideoH3English, FailuresAndDamagedCache) {
    H3Stage h;
    // A cache that does not parse is asked afresh; an answer without
    // translations caches nothing.
    write_file(h.cache(), "{not json");
    h.llm.push(test_support::answer(Json{{"other", 1}}));
    EXPECT_EQ(h.s->p->_prepare_h3_english(H3_PROMPT, HASH, 1, "E01_C01"), H3_PROMPT);
    // The damaged file is left as it was, since there was no new translation to store. The three
    // notes below stand for the three untranslated fragments.
    EXPECT_EQ(test_support::read_file(h.cache()), "{not json");
    EXPECT_EQ(storage::read_json(h.notes()).size(), 3u);

    // Queues several refusals so that a repeated request meets a 401 as well, and not an empty
    // queue.
    for (int k = 0; k < 4; ++k) h.llm.push(test_support::http_error(401));
    try {
        h.s->p->_prepare_h3_english(H3_PROMPT, HASH, 3, "E03_C02");
        FAIL();
    } catch (const app::ValueError& e) {
        const std::string msg = e.what();
        // The message opens with the episode and clip that were passed in and closes by saying
        // that this batch of videos has not been submitted, so the user knows that nothing was
        // sent to the video service.
        EXPECT_EQ(msg.rfind("第3集 E03_C02 的 H3 提示词准备失败：", 0), 0u) << msg;
        EXPECT_TRUE(app::text::ends_with(msg, "。尚未提交这批视频。")) << msg;
    }
}
