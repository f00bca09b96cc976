// Widget-free rules of the desktop: button faces, production settings, source
// names, clip texts, video signatures, extra settings, the step model.
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/button_text.h"
#include "desktop/progress_texts.h"
#include "desktop/search_path.h"
#include "desktop/setting_rules.h"
#include "desktop/source_files.h"
#include "desktop/step_model.h"
#include "desktop/video_extra.h"
#include "desktop/video_signature.h"
#include "desktop_fixtures.h"
#include "tests/support/temp_dir.h"

using app::Json;
using namespace desktop;

// A trailing percentage replaces the whole label, so "小说导入 · 45%" shows "45%". In "12%完成" the
// percentage is not last, so the label is cut to four characters like any long one, giving "12%完".
// Characters are counted, not bytes. Some labels map to a fixed face such as "查看目录" instead, and
// null or blank labels give an empty face.
TEST(ButtonText, FacesOfLabels) {
    const std::pair<Json, std::string> cases[] = {
        {"小说导入 · 45%", "45%"},
        {"生成中 99%", "99%"},
        {"45%", "45%"},
        {"100%", "100%"},
        {"12%完成", "12%完"},
        {"在 文件夹 查看", "查看目录"},
        {"在\u3000文件夹查看", "查看目录"},
        {"确认前3集·继续生成全部", "确认续跑"},
        {"已确认前2集，继续生成剩余集数", "确认续跑"},
        {"正在生成", "生成中"},
        {"导出 …", "导出"},
        {"运行中…", "运行中"},
        {"重新生成全部剧本", "重新生成"},
        {Json(), ""},
        {"", ""},
        {"   ", ""},
        {" 项目总览", "项目总览"},
    };
    // The dumped label identifies the failing row, since one assertion serves the whole table.
    for (const auto& [label, face] : cases) EXPECT_EQ(_short_button_text(label), face) << label.dump();
}

TEST(SettingRules, StrengthTiers) {
    const std::pair<Json, int> cases[] = {{60, 50}, {25, 0},   {75, 50},  {76, 100},  {26, 50},       {-10, 0},
                                          {250, 100}, {"80", 100}, {49.9, 50}, {24.9, 0}, {"60.5", 50}, {Json(), 50}};
    for (const auto& [value, tier] : cases) EXPECT_EQ(nearest_strength_tier(value), tier) << value.dump();
}

// Index 0 is 60 to 90, index 1 is 60 to 120, and index 2 takes every other pair here, unreadable
// text included.
TEST(SettingRules, DurationPresets) {
    EXPECT_EQ(duration_preset_index(60, 90), 0);
    EXPECT_EQ(duration_preset_index(60, 120), 1);
    EXPECT_EQ(duration_preset_index("60", "90"), 0);
    // Fractions are dropped, not rounded: 60.9 becomes 60 and still matches, where rounding to 61
    // would miss the preset.
    EXPECT_EQ(duration_preset_index(60.9, 90.2), 0);
    // The bounds are not swapped here, so 90 to 60 is no preset, although coerce_episode_shape
    // reorders the same pair.
    EXPECT_EQ(duration_preset_index(90, 60), 2);
    EXPECT_EQ(duration_preset_index(60, 100), 2);
    EXPECT_EQ(duration_preset_index(70, 100), 2);
    EXPECT_EQ(duration_preset_index("abc", 90), 2);
}

// The count is clamped to 1 through 200 and defaults to 48 when null or empty; zero is a real
// number and becomes 1, not 48. Both durations are clamped to 60 through 120 and then put in
// order.
TEST(SettingRules, EpisodeShape) {
    struct Case {
        Json count, low, high;
        std::tuple<int, int, int> want;
    };
    // With 130 and 50, clamping gives 120 and 60, and the swap yields 60 to 120. With "70" and
    // "x", one unreadable bound discards both, so the readable 70 is lost and the result is the
    // default 60 to 90.
    const Case cases[] = {
        {Json(), Json(), Json(), {48, 60, 90}},   {0, 60, 90, {1, 60, 90}},       {500, 60, 90, {200, 60, 90}},
        {10, 130, 50, {10, 60, 120}},            {10, 30, 45, {10, 60, 60}},     {10, "70", "x", {10, 60, 90}},
        {"12", 90, 60, {12, 60, 90}},            {12.7, 75, 100, {12, 75, 100}}, {true, 60, 90, {1, 60, 90}},
        {"", 0, 0, {48, 60, 60}},                {-5, 200, 300, {1, 120, 120}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(coerce_episode_shape(c.count, c.low, c.high), c.want) << c.count.dump() << c.low.dump() << c.high.dump();
}

TEST(SourceFiles, NamesFromConfigAndOriginals) {
    test_support::TempDir dir;
    // The merge order decides the sequence when it names the same files as the source list.
    EXPECT_EQ(source_file_names(dir.path(), {{"source_files", {"b.txt", "a.txt"}}, {"merge_order", {"a.txt", "b.txt"}}}),
              (std::vector<std::string>{"a.txt", "b.txt"}));
    // Here the merge order names x.txt and omits c.txt, so it is ignored and the source list keeps
    // its own order.
    EXPECT_EQ(source_file_names(dir.path(), {{"source_files", {"a.txt", "c.txt"}}, {"merge_order", {"x.txt", "a.txt"}}}),
              (std::vector<std::string>{"a.txt", "c.txt"}));
    // This must run before the originals are written, because an empty configuration falls back to
    // that folder.
    EXPECT_TRUE(source_file_names(dir.path(), Json::object()).empty());
    for (const char* name : {"第10章.txt", "第2章.txt", "第1章.txt", "chapter10.txt", "Chapter2.TXT"})
        desktop_fixtures::write(dir.path() / "originals" / name, "x");
    // A directory among the originals must not turn up as a source name.
    std::filesystem::create_directories(dir.path() / "originals" / "sub");
    // Blank names count as no source list, and a merge order alone does not stand in for one, so
    // the folder is read. Digits compare as numbers, putting 第2章 before 第10章, and an upper-case
    // .TXT is accepted.
    EXPECT_EQ(source_file_names(dir.path(), {{"source_files", {"  ", ""}}, {"merge_order", {"a.txt"}}}),
              (std::vector<std::string>{"Chapter2.TXT", "chapter10.txt", "第1章.txt", "第2章.txt", "第10章.txt"}));
    // Case is ignored: by bytes "B" (66) would sort before "a" (97).
    EXPECT_TRUE(natural_less("a.txt", "B.txt"));
}

// The second text is filled when several sources were merged and stays empty otherwise. Blank
// names are dropped before counting, so a list of blanks shows the fallback just as null does.
TEST(SourceFiles, Display) {
    EXPECT_EQ(source_display(Json::array({"a.txt", "b.txt", "c.txt"}), "x"),
              std::make_pair(std::string("a.txt 等 3 份"), std::string("已合并 3 份原文")));
    EXPECT_EQ(source_display(Json::array({"a.txt"}), "x"), std::make_pair(std::string("a.txt"), std::string()));
    EXPECT_EQ(source_display(Json::array({" ", ""}), "未选择"), std::make_pair(std::string("未选择"), std::string()));
    EXPECT_EQ(source_display(Json(), "未选择"), std::make_pair(std::string("未选择"), std::string()));
}

// A local "completed" outranks whatever the remote side reports, while a recognised remote status
// outranks a local "cancelled" or "waiting". Remote values are accepted in lower and upper case.
// An unknown remote status leaves the local one showing, and a local status without a translation,
// such as "Completed", is returned as written.
TEST(ProgressTexts, ClipStatus) {
    const std::pair<Json, std::string> cases[] = {
        {Json(), "pending"},
        {Json::object(), "pending"},
        {{{"status", "completed"}, {"remote_status", "RUNNING"}}, "completed"},
        {{{"status", "ready"}}, "远端完成"},
        {{{"status", "running"}, {"remote_status", "success"}}, "远端完成"},
        {{{"status", "cancelled"}, {"remote_status", "running"}}, "远端生成中"},
        {{{"status", "waiting"}, {"remote_status", "queued"}}, "远端排队中"},
        {{{"status", "waiting"}, {"remote_status", "PENDING"}}, "远端等待中"},
        {{{"status", "pending"}, {"remote_status", "SUBMITTED"}}, "已提交"},
        {{{"status", "waiting"}, {"remote_status", ""}}, "等待中"},
        {{{"status", "failed"}, {"remote_status", "SUBMISSION_UNCONFIRMED"}}, "failed"},
        {{{"status", "Completed"}}, "Completed"},
    };
    for (const auto& [job, text] : cases) EXPECT_EQ(clip_status_text(job), text) << job.dump();
}

namespace {

// The episode is Json so that tests can pass a number, a numeric string, unreadable text or null.
Json clip(Json episode, const std::string& id, const std::string& status) {
    return {{"episode", episode}, {"clip_id", id}, {"status", status}};
}

// Episode 4 has four finished clips and episode 5 has two of six, which gives the 6/10 total in
// the tests below. With fifth_fails, clips 3 to 6 fail, so the finished count is unchanged but
// nothing is running or pending.
Json two_episodes(bool fifth_fails) {
    Json tasks = Json::array();
    for (int i = 1; i <= 4; ++i) tasks.push_back(clip(4, "E04_C0" + std::to_string(i), "completed"));
    const char* fifth[] = {"completed", "completed", "running", "pending", "pending", "pending"};
    for (int i = 1; i <= 6; ++i)
        tasks.push_back(clip(5, "E05_C0" + std::to_string(i), fifth_fails && i > 2 ? "failed" : fifth[i - 1]));
    return tasks;
}

}  // namespace

TEST(ProgressTexts, VideoProgress) {
    EXPECT_EQ(video_progress_text(Json()), "当前片段生成中");
    EXPECT_EQ(video_progress_text(Json::array({1, "x"})), "当前片段生成中");
    // The clip id selects the episode; without one, as in the next check, the running clip leads
    // to the same episode.
    EXPECT_EQ(video_progress_text(two_episodes(false), "E05_C03"), "第5集 · 2/6 段已完成（全部 6/10 段）");
    EXPECT_EQ(video_progress_text(two_episodes(false)), "第5集 · 2/6 段已完成（全部 6/10 段）");
    EXPECT_EQ(video_progress_text(two_episodes(false), "E04_C02"), "第4集 · 4/4 段已完成（全部 6/10 段）");
    // The id matches no task and none is running or pending, so the text falls back to the first
    // episode rather than the failed one.
    EXPECT_EQ(video_progress_text(two_episodes(true), "E99_C01"), "第4集 · 4/4 段已完成（全部 6/10 段）");
    // With no readable episode the text gives one count over all the clips.
    EXPECT_EQ(video_progress_text(Json::array({clip(Json(), "a", "completed"), clip("x", "b", "running"), clip(Json(), "c", "pending")})),
              "当前片段生成中 · 1/3 段已完成");
    // "3" and " 3 " are both read as episode 3 and counted together.
    EXPECT_EQ(video_progress_text(Json::array({clip("3", "a", "pending"), clip(" 3 ", "b", "failed")})),
              "第3集 · 0/2 段已完成（全部 0/2 段）");
    // Clip A is found but has no episode, so the pending clip's episode 2 is shown. A still counts
    // in the overall 2/3.
    EXPECT_EQ(video_progress_text(Json::array({clip(Json(), "A", "completed"), clip(1, "x", "completed"), clip(2, "y", "pending")}), "A"),
              "第2集 · 0/1 段已完成（全部 2/3 段）");
}

// A finished video is marked as the old version once a clip of its own episode is in a state other
// than completed, be it running, failed or stopped. Clips of other episodes, unreadable episodes
// and entries that are not objects have no effect.
TEST(VideoSignature, KindAndSignature) {
    EXPECT_EQ(live_video_kind(3, "成片", Json::array({clip(3, "a", "running")})), "成片·旧版");
    EXPECT_EQ(live_video_kind(3, "成片", Json::array({clip(3, "a", "completed")})), "成片");
    EXPECT_EQ(live_video_kind(3, "成片", Json::array({clip("3", "a", "failed")})), "成片·旧版");
    EXPECT_EQ(live_video_kind(3, "成片", Json()), "成片");
    EXPECT_EQ(live_video_kind(3, "成片", Json::array({clip("three", "a", "failed"), 7})), "成片");
    EXPECT_EQ(live_video_kind(3, "成片", Json::array({clip(4, "a", "running"), clip(3, "b", "completed"), clip(3, "c", "stopped")})),
              "成片·旧版");
    EXPECT_EQ(live_video_kind(4, "成片", Json::array({clip(3, "a", "running"), clip(4, "b", "completed")})), "成片");

    test_support::TempDir dir;
    const auto video = (dir.path() / "episode_003.mp4").string();
    const auto cover = (dir.path() / "episode_003.jpg").string();
    std::vector<VideoEntry> entries = {{3, video, cover, "成片"}, {4, (dir.path() / "e4.mp4").string(), "", "成片"}};
    EXPECT_TRUE(live_video_signature({}, Json()).empty());
    // Taken before the video exists, so its file pair is two zeros; writing the file must change
    // the signature.
    const auto missing = live_video_signature(entries, Json());
    EXPECT_EQ(std::get<2>(missing[0]), (std::pair<std::int64_t, std::int64_t>(0, 0)));
    desktop_fixtures::write(video, "abc");
    const auto written = live_video_signature(entries, Json());
    EXPECT_NE(written, missing);
    desktop_fixtures::write(cover, "jpeg");
    EXPECT_EQ(live_video_signature(entries, Json()), written);  // the cover takes no part
    // Entry order is part of the signature, so the same videos listed in reverse compare as
    // different.
    std::vector<VideoEntry> reversed(entries.rbegin(), entries.rend());
    EXPECT_NE(live_video_signature(reversed, Json()), written);
    // No file changes here: the clip status alone alters the kind, and with it the signature.
    const auto running = live_video_signature(entries, Json::array({clip(3, "a", "running")}));
    EXPECT_EQ(std::get<3>(running[0]), "成片·旧版");
    EXPECT_NE(running, written);
}

TEST(VideoExtra, MergesTheChoiceUnderTheServiceNames) {
    struct Case {
        Json values;
        std::string mode, want;
    };
    // The result is compared as text, so key order matters: an existing key is overwritten in
    // place and new keys go at the end, which keeps aspect_ratio ahead of seed. Text that is not
    // JSON is passed on trimmed and the choice is dropped, while valid JSON that is not an object
    // is discarded and the choice kept. The modes in the last two rows ignore the choice.
    const Case cases[] = {
        {Json::object(), "zealman", ""},
        {{{"aspect_ratio", "9:16 (Portrait Widescreen)"}}, "zealman",
         R"J({"aspect_ratio": "9:16 (Portrait Widescreen)", "aspect_ratio_2": "9:16 (Portrait Widescreen)"})J"},
        {{{"panel_extra", R"J({"steps": 7})J"}, {"aspect_ratio", "16:9 (Widescreen)"}}, "zealman",
         R"J({"steps": 7, "aspect_ratio": "16:9 (Widescreen)", "aspect_ratio_2": "16:9 (Widescreen)"})J"},
        {{{"panel_extra", R"J({"aspect_ratio": "1:1 (Square)", "seed": 1})J"}, {"aspect_ratio", "21:9 (Ultrawide)"}}, "zealman",
         R"J({"aspect_ratio": "21:9 (Ultrawide)", "seed": 1, "aspect_ratio_2": "21:9 (Ultrawide)"})J"},
        {{{"aspect_ratio", "768p竖"}}, "autodl_api", R"J({"resolution": "768p竖"})J"},
        {{{"aspect_ratio", "16:9 (Widescreen)"}}, "autodl_api", R"J({"resolution": "16:9 (Widescreen)"})J"},
        {{{"panel_extra", "  not json  "}, {"aspect_ratio", "16:9 (Widescreen)"}}, "zealman", "not json"},
        {{{"panel_extra", "[1, 2]"}}, "zealman", ""},
        {{{"panel_extra", "[1, 2]"}, {"aspect_ratio", "9:16 (Portrait Widescreen)"}}, "zealman",
         R"J({"aspect_ratio": "9:16 (Portrait Widescreen)", "aspect_ratio_2": "9:16 (Portrait Widescreen)"})J"},
        {{{"panel_extra", "{\n  \"seed\": 3\n}"}, {"aspect_ratio", "9:16 (Portrait Widescreen)"}}, "ark", R"J({"seed": 3})J"},
        {{{"panel_extra", "   "}, {"aspect_ratio", "9:16 (Portrait Widescreen)"}}, "runninghub", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(_video_extra(c.values, c.mode), c.want) << c.values.dump();
}

TEST(SearchPath, ExecutableFolderFirstWithoutTrailingSeparator) {
    EXPECT_EQ(packaged_search_path("/opt/vantorel", "/usr/bin:/bin"), "/opt/vantorel:/usr/bin:/bin");
    // A trailing colon would leave an empty entry, which POSIX reads as the current directory.
    EXPECT_EQ(packaged_search_path("/opt/vantorel", ""), "/opt/vantorel");
}

// Labels share words, so the order of matching matters: "完成" alone is 7 but "剧本完成" is 4, and
// "剧本与分镜" is 6 although it also contains 剧本. Empty values and "准备中" give step 1.
TEST(StepModel, StageToStep) {
    const std::pair<Json, int> cases[] = {
        {Json(), 1},          {"", 1},           {false, 1},         {"准备中", 1},        {"分镜已重生", 6},
        {"视频待生成", 7},    {"文本层已重生", 4}, {"主线建议", 3},      {"主线", 2},          {"人物统一改名", 2},
        {"完成", 7},          {"剧本完成", 4},    {"剧本与分镜", 6},    {"主线与建议完成", 7}, {"资产库同步", 5},
    };
    for (const auto& [stage, step] : cases) EXPECT_EQ(_stage_step(stage), step) << stage.dump();
}

TEST(StepModel, ReportedStep) {
    EXPECT_EQ(_reported_step(3, "", 5), Json(3));
    // A reported step 1 yields to a stage that names a later step; with no stage, as in the next
    // check, the 1 stands.
    EXPECT_EQ(_reported_step(1, "剧本", 5), Json(4));
    EXPECT_EQ(_reported_step(1, "", 5), Json(1));
    // Numeric text, booleans and out-of-range numbers are not coerced; the third argument is
    // returned instead.
    for (const Json& step : {Json(), Json("3"), Json(9), Json(true)}) EXPECT_EQ(_reported_step(step, "", 5), Json(5)) << step.dump();
}

TEST(StepModel, PollStep) {
    // While running, the stage text overrides the reported step 7. In the failed case below, the
    // same text leaves the reported step 5 in place.
    EXPECT_EQ(_poll_step_for(7, "running", "大纲", 80, true, true), 3);
    // With no stage and a reported step 1, progress decides: 24 already reaches step 4, while 23.9
    // gives 2 or 1 depending on the first flag.
    EXPECT_EQ(_poll_step_for(1, "cancelled", "", 24, false, false), 4);
    EXPECT_EQ(_poll_step_for(1, "cancelled", "", 23.9, true, false), 2);
    EXPECT_EQ(_poll_step_for(1, "cancelled", "", 23.9, false, false), 1);
    EXPECT_EQ(_poll_step_for(5, "failed", "大纲", 10, false, false), 5);
    EXPECT_EQ(_poll_step_for(Json(), "completed", "", Json(), false, false), 1);
}

TEST(StepModel, DoneAndAvailable) {
    test_support::TempDir dir;
    const auto f = dir.path();
    Json state = {{"folder", f.string()}, {"source", ""}, {"status_state", "running"}, {"runtime_step", 3}, {"step", 3}};
    desktop_fixtures::write(f / "04_assets.json", "{}");
    // The assets file exists, yet step 5 is not complete while an earlier step is running. It
    // remains available, so completion and availability must be checked separately.
    EXPECT_FALSE(step_complete(state, 5));  // output of an earlier run while step 3 runs
    EXPECT_TRUE(step_available(state, 5));
    // Once the run is no longer active, the file on disk is enough to complete the step.
    state["status_state"] = "cancelled";
    EXPECT_TRUE(step_complete(state, 5));
    EXPECT_FALSE(step_available(state, 1));  // no source.txt in the folder
    EXPECT_FALSE(step_available(state, 4));
    // One script text opens step 4 without completing it, and likewise one outline batch opens
    // step 3 below. The checks before each write depend on the file still being absent.
    desktop_fixtures::write(f / "03_scripts_txt" / "第1集.txt", "x");
    EXPECT_TRUE(step_available(state, 4));
    EXPECT_FALSE(step_complete(state, 4));
    desktop_fixtures::write(f / "02_outline_batch_001.json", "{}");
    EXPECT_TRUE(step_available(state, 3));
    EXPECT_FALSE(step_complete(state, 3));
    EXPECT_FALSE(step_available(state, 6));

    // Without a project folder, a chosen source alone completes step 1, and later steps stay
    // closed.
    const Json blank = {{"folder", ""}, {"source", "novel.txt"}};
    EXPECT_TRUE(step_complete(blank, 1));
    EXPECT_TRUE(step_available(blank, 1));
    EXPECT_FALSE(step_available(blank, 2));
    EXPECT_FALSE(step_complete(Json{{"folder", ""}, {"source", ""}}, 1));
}
