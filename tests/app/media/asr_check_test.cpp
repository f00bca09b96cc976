/*
 * Checks the speech review of rendered clips from text comparison up to the real engine. The first
 * tests cover normalizing, similarity, the review of one line and the audit of a whole clip; the
 * archive tests follow a failed audit into mark(), which moves the clip away or asks for a person.
 * Most recognizer tests install a loader that returns a scripted recognizer, so they need no
 * model. The loader and its cache are global state, which is why those tests hold a LoaderReset.
 * The last engine test builds a spoken clip with espeak-ng and ffmpeg and runs only when whisper
 * is compiled in.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "app/base/errors.h"
#include "app/base/json.h"
#include "app/base/process.h"
#include "app/base/text.h"
#include "app/media/asr_check.h"
#include "app/project/runtime_paths.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiny_whisper_model.h"

namespace fs = std::filesystem;
namespace asr = app::asr_check;
using app::Json;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

Json seg(double start, double end, const std::string& text) { return Json{{"start", start}, {"end", end}, {"text", text}}; }

// A recognizer that hears what the test says the clip says.
class ScriptedRecognizer : public asr::Recognizer {
public:
    explicit ScriptedRecognizer(Json heard) : heard_(std::move(heard)) {}
    // Fails for a file that does not exist, as a decoder would, and counts only the calls that got
    // past that check.
    Json transcribe(const std::string& path) override {
        if (!fs::exists(path)) throw app::Error("无法解码音轨：" + path);
        ++calls;
        return heard_;
    }
    // Atomic because six worker threads share one recognizer in the review test.
    std::atomic<int> calls{0};

private:
    Json heard_;
};

// Resets the loader on every way out, including an early return from an ASSERT. The installed
// loaders capture locals of the test by reference and must not be called after it ends.
struct LoaderReset {
    ~LoaderReset() { asr::set_recognizer_loader(nullptr); }
};

}  // namespace

TEST(AsrCompare, CompactDropsMarksAndCase) {
    // Punctuation, spaces and emoji go and Latin letters are lowered. Number-like characters such
    // as ② and the underscore stay, and Ⅻ has a lower-case form.
    EXPECT_EQ(asr::compact(Json("OK，走！ 👍")), "ok走");
    EXPECT_EQ(asr::compact(Json("第②场：Ⅻ_a")), "第②场ⅻ_a");
    EXPECT_EQ(asr::compact(Json(nullptr)), "");
    // Zero counts as empty just like null, while 12.5 is turned into text and then loses its
    // point.
    EXPECT_EQ(asr::compact(Json(0)), "");
    EXPECT_EQ(asr::compact(Json(12.5)), "125");
}

TEST(AsrCompare, SimilarityFollowsRatcliffObershelp) {
    auto sim = [](const std::string& a, const std::string& b) {
        return asr::similarity(app::text::to_u32(a), app::text::to_u32(b));
    };
    // The ratio is twice the matched characters over the length of both texts. Here 在哪 matches,
    // giving 2*2/8 = 0.5; the next line matches ab and cd, giving 2*4/9.
    EXPECT_DOUBLE_EQ(sim("担架在哪", "单价在哪"), 0.5);
    EXPECT_DOUBLE_EQ(sim("abxcd", "abcd"), 8.0 / 9.0);
    EXPECT_DOUBLE_EQ(sim("qabxcd", "abycdf"), 2.0 / 3.0);
    EXPECT_DOUBLE_EQ(sim("", ""), 1.0);
    EXPECT_DOUBLE_EQ(sim("abc", "xyz"), 0.0);
    // From 200 characters on, characters that crowd the second text find no blocks.
    std::string crowded;
    for (int i = 0; i < 60; ++i) crowded += "xaby";
    // The second text has 245 characters, so its frequent a and b cannot start a block. The rare c
    // can, and the block then grows over its neighbours to abcab: 2*5/(15+245) = 1/26.
    EXPECT_DOUBLE_EQ(sim("abcababcababcab", crowded + "abcab"), 1.0 / 26.0);
    std::string pairs;
    for (int i = 0; i < 30; ++i) pairs += "ab";
    // The c grows backwards to bc, and the a that opens both texts adds one more: 2*3/(61+251) =
    // 1/52.
    EXPECT_DOUBLE_EQ(sim(pairs + "c", std::string(150, 'a') + std::string(100, 'b') + "c"), 1.0 / 52.0);
}

TEST(AsrCompare, LineReviewCases) {
    struct Case {
        std::string line, heard;
        double similarity;
        bool passed;
        std::string homophone, window;
    };
    // The heard text is searched with a window as long as the compacted line. Eight of ten
    // characters give 0.8 and pass; five of seven give 0.714 and fail. A line that compacts to
    // nothing scores 0, although similarity() calls two empty texts equal.
    const Case cases[] = {
        {"担架在哪？", "单价在哪", 0.5, false, "担架/单价", "单价在哪"},
        {"一二三四五六七八九十", "一二X四五六Y八九十", 0.8, true, "", "一二x四五六y八九十"},
        {"一二三四五六七", "一X三四Y六七", 0.714, false, "", "一x三四y六七"},
        {"OK，走！", "ok 走", 1.0, true, "", "ok走"},
        {"我在这", "你好我在这里呢", 1.0, true, "", "我在这"},
        {"……！", "有人吗", 0.0, false, "", "有人吗"},
        {"有人吗", "", 0.0, false, "", ""},
        // Equal best scores: the earliest window; no common character: the first window.
        {"ab", "axbxab", 1.0, true, "", "ab"},
        {"ac", "axcx", 0.5, false, "", "ax"},
        {"mn", "abcd", 0.0, false, "", "ab"},
    };
    for (const auto& c : cases) {
        const Json r = asr::line_review(Json(c.line), c.heard);
        // Exact comparison of doubles works here because the reported value is rounded to three
        // places, as in 10/14 = 0.714.
        EXPECT_EQ(r["similarity"].get<double>(), c.similarity) << c.line;
        EXPECT_EQ(r["passed"].get<bool>(), c.passed) << c.line;
        EXPECT_EQ(r["homophone"], c.homophone) << c.line;
        EXPECT_EQ(r["heard_window"], c.window) << c.line;
        // The report keeps the planned line as written, not its compacted form.
        EXPECT_EQ(r["expected"], c.line);
    }
    // The threshold applies to the unrounded ratio: 0.7777… reads 0.778 yet fails.
    const Json near = asr::line_review(Json("一二三四五六七八九"), "一二三四五六七XY", 0.778);
    EXPECT_EQ(near["similarity"].get<double>(), 0.778);
    EXPECT_FALSE(near["passed"].get<bool>());
}

TEST(AsrCompare, AuditReportsIssuesInPlannedOrder) {
    // A planned line may be an object or a plain string. An object without a line counts as an
    // empty line, which cannot pass.
    const Json lines = Json::array({Json{{"speaker", "A"}, {"line", "担架在哪？"}}, "快走", Json{{"speaker", "B"}}});
    const Json heard = Json::array({seg(0.123, 1.005, " 单价在哪 "), "noise", seg(1.5, 2.0, "快走")});
    const Json r = asr::audit(lines, heard);
    EXPECT_FALSE(r["passed"].get<bool>());
    ASSERT_EQ(r["heard"].size(), 2u);
    // Times are rounded to two places and the text is trimmed. The entry "noise" is no segment and
    // was dropped, hence two entries above.
    EXPECT_EQ(r["heard"][0], (Json{{"start", 0.12}, {"end", 1.0}, {"text", "单价在哪"}}));
    ASSERT_EQ(r["lines"].size(), 3u);
    ASSERT_EQ(r["issues"].size(), 2u);
    EXPECT_EQ(r["issues"][0], (Json{{"line", 1}, {"expected", "担架在哪？"}, {"heard", "单价在哪"},
                                    {"similarity", 0.5}, {"homophone", "担架/单价"}}));
    EXPECT_EQ(r["issues"][1]["line"], 3);
    EXPECT_EQ(r["issues"][1]["expected"], "");
    // With nothing expected there is no window to choose, so the text of all segments is shown
    // joined.
    EXPECT_EQ(r["issues"][1]["heard"], "单价在哪快走");

    EXPECT_TRUE(asr::audit(Json::array(), Json::array())["passed"].get<bool>());
    // A null transcript is treated as silence: the line fails with similarity 0 instead of raising
    // an error.
    const Json silent = asr::audit(Json::array({"有人吗"}), Json());
    EXPECT_FALSE(silent["passed"].get<bool>());
    EXPECT_EQ(silent["issues"][0]["heard"], "");
    EXPECT_EQ(silent["issues"][0]["similarity"], 0.0);
    // A time that is not a number is an error even when there are no lines to compare.
    EXPECT_THROW(asr::audit(Json::array(), Json::array({Json{{"start", "soon"}, {"end", 1}, {"text", "x"}}})),
                 app::ValueError);
}

class AsrArchive : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path clip = tmp / "episode_001_E01_C01.mp4";
    void SetUp() override {
        write_file(clip, "clip-1");
        write_file(tmp / "episode_001_E01_C01.task.json", "{\"task\":1}");
        write_file(tmp / "episode_001_E01_C01.zzdh.task.json", "{}");
        write_file(tmp / "episode_001_E01_C01.comfy_task.json", "{}");
        // This name begins with the clip's own name but belongs to another clip. Archiving by bare
        // prefix would wrongly carry it and its task file along.
        write_file(tmp / "episode_001_E01_C01_16x9.mp4", "wide");
        write_file(tmp / "episode_001_E01_C01_16x9.task.json", "{}");
    }
};

TEST_F(AsrArchive, MovesClipAndItsSidecarsOnly) {
    const std::string first = asr::archive_mismatch(clip);
    const fs::path box = tmp / "asr_rejected";
    // The tag goes before the last extension, so x.task.json becomes x.task.asr_rejected.json.
    EXPECT_EQ(first, (box / "episode_001_E01_C01.asr_rejected.mp4").string());
    EXPECT_EQ(read_file(first), "clip-1");
    EXPECT_TRUE(fs::exists(box / "episode_001_E01_C01.task.asr_rejected.json"));
    EXPECT_TRUE(fs::exists(box / "episode_001_E01_C01.zzdh.task.asr_rejected.json"));
    EXPECT_TRUE(fs::exists(box / "episode_001_E01_C01.comfy_task.asr_rejected.json"));
    EXPECT_TRUE(fs::exists(tmp / "episode_001_E01_C01_16x9.mp4"));
    EXPECT_TRUE(fs::exists(tmp / "episode_001_E01_C01_16x9.task.json"));
    EXPECT_FALSE(fs::exists(clip));

    // A second rejection of a new rendering keeps the first archive intact.
    write_file(clip, "clip-2");
    write_file(tmp / "episode_001_E01_C01.task.json", "{\"task\":2}");
    // The name is already taken in the archive, so clip and sidecar both get the suffix _1 and the
    // first pair is not overwritten.
    EXPECT_EQ(asr::archive_mismatch(clip), (box / "episode_001_E01_C01.asr_rejected_1.mp4").string());
    EXPECT_EQ(read_file(box / "episode_001_E01_C01.task.asr_rejected.json"), "{\"task\":1}");
    EXPECT_EQ(read_file(box / "episode_001_E01_C01.task.asr_rejected_1.json"), "{\"task\":2}");

    // A clip that is not there gives an empty path, not an error.
    EXPECT_EQ(asr::archive_mismatch(tmp / "gone.mp4"), "");
    // Only clips of the project's clip folder move.
    TempDir other;
    write_file(other / "x.mp4", "elsewhere");
    EXPECT_EQ(asr::archive_mismatch(other / "x.mp4", "asr_rejected", tmp.path()), "");
    EXPECT_TRUE(fs::exists(other / "x.mp4"));
    // A tag that contains path parts is refused before anything is moved.
    EXPECT_THROW(asr::archive_mismatch(tmp / "episode_001_E01_C01_16x9.mp4", "../elsewhere"), app::ValueError);
    EXPECT_TRUE(fs::exists(tmp / "episode_001_E01_C01_16x9.mp4"));
}

TEST_F(AsrArchive, MarkSpendsTheBudgetThenAsksForReview) {
    // The two segments are joined to 单价在哪 before comparing, so a line may be spread over several
    // segments.
    const Json failing = asr::audit(Json::array({"担架在哪？"}), Json::array({seg(0, 1, "单价"), seg(1, 2, "在哪")}));
    Json job{{"clip_id", "E01_C01"}, {"status", "completed"}, {"path", clip.string()}, {"task_id", "t1"},
             {"remote_status", "SUCCESS"}};
    // The default budget is one retry. The clip is archived and the job goes back to pending
    // without path, task_id and remote_status; keeping them would tie the next run to the rejected
    // rendering.
    EXPECT_EQ(asr::mark(job, failing), "regenerate");
    EXPECT_EQ(job["status"], "pending");
    EXPECT_EQ(job["asr_attempts"], 1);
    EXPECT_EQ(job["asr_check"], "mismatch");
    EXPECT_EQ(job["asr_last_heard"], "单价在哪");
    EXPECT_EQ(job["asr_issues"].size(), 1u);
    EXPECT_FALSE(job.contains("path") || job.contains("task_id") || job.contains("remote_status"));
    EXPECT_EQ(job["asr_rejected_path"], (tmp / "asr_rejected" / "episode_001_E01_C01.asr_rejected.mp4").string());

    // The first mark() moved the clip away, so a new rendering is written before the job is
    // completed again.
    write_file(clip, "again");
    job["status"] = "completed";
    job["path"] = clip.string();
    // The attempt is spent, so the result is only flagged: status, counter and clip stay as they
    // are.
    EXPECT_EQ(asr::mark(job, failing), "review");
    EXPECT_EQ(job["asr_attempts"], 1);
    EXPECT_EQ(job["status"], "completed");
    EXPECT_EQ(job["asr_message"], "ASR 复查仍有差异，已停止自动重试，请人工核对音轨");
    EXPECT_TRUE(fs::exists(clip));

    const Json passing = asr::audit(Json::array({"在哪"}), Json::array({seg(0, 1, "在哪")}));
    // A pass clears the issues but keeps the attempt counter and the earlier message.
    EXPECT_EQ(asr::mark(job, passing), "pass");
    EXPECT_EQ(job["asr_check"], "pass");
    EXPECT_EQ(job["asr_issues"], Json::array());
    EXPECT_EQ(job["asr_attempts"], 1);
    EXPECT_EQ(job["asr_message"], "ASR 复查仍有差异，已停止自动重试，请人工核对音轨");

    Json zero{{"path", clip.string()}, {"status", "completed"}};
    // A budget of zero goes straight to review and never moves the clip.
    EXPECT_EQ(asr::mark(zero, failing, 0), "review");
    EXPECT_TRUE(fs::exists(clip));
    // Something that is not a job object is reported as a pass and left unchanged.
    Json not_record = Json::array();
    EXPECT_EQ(asr::mark(not_record, failing), "pass");
    EXPECT_EQ(not_record, Json::array());
}

TEST_F(AsrArchive, ReviewClipRunsTheRecognizerOnceLoaded) {
    LoaderReset reset;
    std::atomic<int> loads{0};
    auto recognizer = std::make_shared<ScriptedRecognizer>(Json::array({seg(0, 1.5, "担架在哪")}));
    asr::set_recognizer_loader([&](const std::string& name) -> std::shared_ptr<asr::Recognizer> {
        ++loads;
        // The delay keeps the first load running while the other workers arrive. Loading outside a
        // common lock would then show up as more than one load.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return recognizer;
    });
    std::vector<std::thread> workers;
    std::atomic<int> passed{0};
    for (int i = 0; i < 6; ++i)
        workers.emplace_back([&] {
            const Json r = asr::review_clip(clip, Json::array({Json{{"line", "担架在哪？"}}}), "base");
            if (r["passed"].get<bool>()) ++passed;
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(loads.load(), 1);
    EXPECT_EQ(passed.load(), 6);
    EXPECT_EQ(recognizer->calls.load(), 6);
    EXPECT_THROW(asr::review_clip(tmp / "missing.mp4", Json::array({"x"})), app::Error);
}

TEST(AsrModel, CacheKeepsTwoAndNeverCachesFailures) {
    LoaderReset reset;
    std::vector<std::string> loaded;
    int failures = 0;
    asr::set_recognizer_loader([&](const std::string& name) -> std::shared_ptr<asr::Recognizer> {
        if (name == "medium") {
            ++failures;
            throw asr::ASRUnavailable("未安装中文 ASR 引擎：test");
        }
        loaded.push_back(name);
        return std::make_shared<ScriptedRecognizer>(Json::array());
    });
    auto base = asr::_model("base");
    // The same pointer comes back, so this is a cache hit and not an equal copy.
    EXPECT_EQ(asr::_model("base"), base);
    asr::_model("small");
    asr::_model("base");   // base is now the most recent
    asr::_model("tiny");   // drops small
    asr::_model("base");
    asr::_model("small");  // loaded again
    // The repeated calls for base are hits and keep it recent. Loading tiny therefore pushes out
    // small, which appears a second time.
    EXPECT_EQ(loaded, (std::vector<std::string>{"base", "small", "tiny", "small"}));
    EXPECT_THROW(asr::_model("medium"), asr::ASRUnavailable);
    EXPECT_THROW(asr::_model("medium"), asr::ASRUnavailable);
    // A failed load stores nothing, so each request tries again and can succeed once the engine
    // has been installed.
    EXPECT_EQ(failures, 2);
}

TEST(AsrModel, NamesComeFromTheFixedSetAndPreferEightBit) {
    TempDir tmp;
    for (const char* ok : {"tiny", "base", "base.en", "small", "medium", "large-v3", "large-v3-turbo", "base-q5_1"})
        EXPECT_TRUE(asr::valid_model_name(ok)) << ok;
    for (const char* bad : {"", "huge", "../base", "/tmp/ggml-base.bin", "base.bin", "Base"})
        EXPECT_FALSE(asr::valid_model_name(bad)) << bad;
    // The name is checked against the fixed set before it becomes part of a path, so it cannot
    // lead out of the model folder.
    EXPECT_THROW(asr::model_file("../../etc/passwd", tmp.path()), app::ValueError);
    EXPECT_EQ(asr::model_file("base", tmp.path()), tmp / "ggml-base.bin");
    write_file(tmp / "ggml-base-q8_0.bin", "x");
    // A plain name picks the q8_0 file as soon as one exists. A name that states its own
    // quantization is taken literally, even when no such file is there.
    EXPECT_EQ(asr::model_file("base", tmp.path()), tmp / "ggml-base-q8_0.bin");
    EXPECT_EQ(asr::model_file("base-q5_1", tmp.path()), tmp / "ggml-base-q5_1.bin");
}

TEST(AsrModel, RealEngineLoadingErrors) {
    TempDir tmp;
    try {
        asr::load_whisper(tmp / "ggml-base.bin");
        FAIL() << "a missing model loaded";
    } catch (const asr::ASRUnavailable& e) {
        EXPECT_TRUE(app::text::starts_with(e.what(), "未安装中文 ASR 引擎：请在生成环境安装 "));
        EXPECT_TRUE(app::text::ends_with(e.what(), " 后再开启 ASR 回检；未安装时跳过回检，不会阻断视频生成"));
    }
    // The file exists but holds no model. Builds with the engine must report a load failure,
    // builds without it still a missing engine.
    write_file(tmp / "ggml-tiny.bin", std::string(4096, 'z'));
#ifdef VNT_TEST_HAVE_WHISPER
    // A file that is no model is a failure of its own, not a missing engine.
    try {
        asr::load_whisper(tmp / "ggml-tiny.bin");
        FAIL() << "garbage loaded as a model";
    } catch (const asr::ASRUnavailable&) {
        FAIL() << "garbage reported as a missing engine";
    } catch (const app::Error& e) {
        EXPECT_TRUE(app::text::starts_with(e.what(), "ASR 模型无法加载："));
    }
#else
    EXPECT_THROW(asr::load_whisper(tmp / "ggml-tiny.bin"), asr::ASRUnavailable);
#endif
}

namespace {

// A clip as rendered: a small picture track and the given sound (or silence).
void make_spoken_clip(const fs::path& out, const fs::path& sound) {
    std::vector<std::string> args{"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "color=c=black:s=64x64:r=10:d=3"};
    // The silent source has no end of its own, so -t limits it to three seconds. With real sound,
    // -shortest ends the clip with the shorter track.
    if (sound.empty()) args.insert(args.end(), {"-f", "lavfi", "-i", "anullsrc=r=22050:cl=mono", "-t", "3"});
    else args.insert(args.end(), {"-i", sound.string(), "-shortest"});
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                             out.string()});
    const auto r = app::process::run(args);
    // ASSERT only leaves this helper. Callers wrap the call in ASSERT_NO_FATAL_FAILURE so that the
    // test stops as well.
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace

TEST(AsrModel, RealEngineTranscribesASpokenClip) {
#ifndef VNT_TEST_HAVE_WHISPER
    GTEST_SKIP() << "whisper.cpp was not built in";
#endif
    LoaderReset reset;
    asr::set_recognizer_loader(nullptr);  // the real engine, nothing cached
    TempDir tmp;
    const fs::path models = app::runtime_paths::WRITABLE_ROOT() / "models";
    fs::create_directories(models);
    const fs::path model = models / "ggml-tiny.bin";
    test_support::write_tiny_whisper_model(model);
    // The model lies in the shared writable folder, so it has to go even when an ASSERT ends the
    // test early. The error_code overload keeps the destructor from throwing.
    struct Remove {
        fs::path file;
        ~Remove() {
            std::error_code ec;
            fs::remove(file, ec);
        }
    } remove_model{model};

    const auto spoken = app::process::run({"espeak-ng", "-v", "cmn", "-w", (tmp / "line.wav").string(), "担架在哪里？快走！"});
    ASSERT_EQ(spoken.exit_code, 0) << spoken.err;
    const fs::path clip = tmp / "episode_001_E01_C01.mp4";
    ASSERT_NO_FATAL_FAILURE(make_spoken_clip(clip, tmp / "line.wav"));
    const Json lines = Json::array({Json{{"speaker", "A"}, {"line", "担架在哪里？"}}, "快走！"});

    const Json report = asr::review_clip(clip, lines, "tiny");
    // The weights are fixed, so the engine hears the same nonsense every time:
    // at least one segment, which the voice filter must keep (it overlaps the speech).
    ASSERT_TRUE(report["heard"].is_array());
    EXPECT_FALSE(report["heard"].empty());
    for (const auto& s : report["heard"]) {
        // Each segment must start at zero or later and must not end before it starts. The text
        // must be valid UTF-8 even though the weights are random.
        EXPECT_LE(0.0, s["start"].get<double>()) << s;
        EXPECT_LE(s["start"].get<double>(), s["end"].get<double>()) << s;
        EXPECT_TRUE(app::text::valid_utf8(s["text"].get<std::string>())) << s;
    }
    ASSERT_EQ(report["lines"].size(), 2u);
    EXPECT_EQ(report["lines"][1]["expected"], "快走！");
    // Random weights cannot say the planned lines.
    EXPECT_FALSE(report["passed"].get<bool>());
    EXPECT_EQ(report["issues"].size(), 2u);

    // The loaded recognizer serves later clips: the model file is no longer
    // read, and a fresh state per transcription gives the same hearing again.
    const auto loaded = asr::_model("tiny");
    fs::remove(model);
    // With the file deleted, only the cached recognizer can answer. Comparing whole reports covers
    // the times as well as the text.
    EXPECT_EQ(asr::review_clip(clip, lines, "tiny"), report);
    EXPECT_EQ(asr::_model("tiny"), loaded);

    // Silence alone is heard as nothing at all.
    const fs::path quiet = tmp / "episode_001_E01_C02.mp4";
    ASSERT_NO_FATAL_FAILURE(make_spoken_clip(quiet, {}));
    EXPECT_EQ(asr::review_clip(quiet, lines, "tiny")["heard"], Json::array());

    Json job{{"clip_id", "E01_C01"}, {"status", "completed"}, {"path", clip.string()}};
    // The last argument names the project's clip folder. The clip lies in it, so it may be
    // archived and the job is sent back.
    EXPECT_EQ(asr::mark(job, report, 1, tmp.path()), "regenerate");
    EXPECT_EQ(job["asr_check"], "mismatch");
}

TEST(AsrReportFile, WritesTheListAsGiven) {
    TempDir tmp;
    const Json reports = Json::array({Json{{"clip_id", "E01_C01"}, {"passed", true}}});
    // The project folder does not exist yet, so write_report has to create it. The text is
    // indented by two spaces and has no final line break.
    const fs::path p = asr::write_report(tmp / "proj", reports);
    EXPECT_EQ(p, asr::report_path(tmp / "proj"));
    EXPECT_EQ(read_file(p), "[\n  {\n    \"clip_id\": \"E01_C01\",\n    \"passed\": true\n  }\n]");
}
