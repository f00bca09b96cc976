// Job control from the window: the texts and small rules in tables, then the
// window driving a scripted job (state, stage and progress set on command, a
// thread that can be made dead) through launch, polling, stop and ending, the
// disk follower, regeneration, approval, reset and the clip row actions.
#include <gtest/gtest.h>

#include <QDialog>
#include <QLabel>
#include <QTableWidget>
#include <QTextCursor>
#include <QTextEdit>
#include <QWindow>
#include <QTest>
#include <atomic>
#include <fstream>
#include <tuple>

#include "app/base/fs.h"
#include "app/media/media_core.h"
#include "app/pipeline/job_registry.h"
#include "app/pipeline/pipeline.h"
#include "app/pipeline/stops.h"
#include "app/project/runtime_paths.h"
#include "app/project/storage.h"
#include "app/project/user_config.h"
#include "desktop/constants.h"
#include "desktop/job_control.h"
#include "desktop/dialogs/model_dialog.h"
#include "desktop/main_window.h"
#include "desktop/novel_import.h"
#include "desktop/pages/review_page.h"
#include "desktop_fixtures.h"
#include "job_fixtures.h"
#include "seam_fakes.h"
#include "tests/support/temp_dir.h"

using app::Json;
using namespace desktop;
using namespace job_fixtures;
namespace stdfs = std::filesystem;
namespace pl = app::pipeline;

// ---- rules ----------------------------------------------------------------------------------

TEST(JobRules, RunningLabel) {
    EXPECT_EQ(running_label("", 37), "生成中 · 37%");
    EXPECT_EQ(running_label("逐集剧本", 37), "逐集剧本 · 37%");
}

TEST(JobRules, StatusAgesAndTheirThresholds) {
    const double now = 1'800'000'000.0;
    auto at = [&](double age_seconds) {
        // Written as the job writes it: local time, no offset.
        const std::time_t t = static_cast<std::time_t>(now - age_seconds);
        std::tm tm{};
        localtime_r(&t, &tm);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
        return std::string(text);
    };
    EXPECT_NEAR(*updated_age(Json{{"updated_at", at(42)}}, now), 42, 0.001);
    // 2027-01-15T00:00:00Z is 1799971200.
    EXPECT_NEAR(*updated_age(Json{{"updated_at", "2027-01-15T08:00:00+08:00"}}, 1'799'971'200.0 + 90), 90, 0.001);
    EXPECT_NEAR(*updated_age(Json{{"updated_at", "2027-01-15T00:00:00.5Z"}}, 1'799'971'200.0 + 90), 89.5, 0.001);
    EXPECT_FALSE(updated_age(Json{{"updated_at", "yesterday"}}, now));
    EXPECT_FALSE(updated_age(Json::object(), now));
    EXPECT_LT(*updated_age(Json{{"updated_at", at(-30)}}, now), 0);

    EXPECT_FALSE(is_stale_stopping(Json{{"state", "stopping"}, {"updated_at", at(120)}}, now));
    EXPECT_TRUE(is_stale_stopping(Json{{"state", "stopping"}, {"updated_at", at(121)}}, now));
    EXPECT_FALSE(is_stale_stopping(Json{{"state", "running"}, {"updated_at", at(500)}}, now));
    EXPECT_FALSE(is_stale_stopping(Json{{"state", "stopping"}}, now));
    EXPECT_EQ(stale_note(Json{{"updated_at", at(300)}}, now), "");
    EXPECT_EQ(stale_note(Json{{"updated_at", at(301)}}, now), "（已 5 分钟无进展，任务可能已中断，请重新生成）");
    EXPECT_EQ(stale_note(Json{{"updated_at", at(899)}}, now), "（已 14 分钟无进展，任务可能已中断，请重新生成）");
    EXPECT_EQ(stale_note(Json::object(), now), "");
}

TEST(JobRules, ResetTableDeletesTheStepAndEveryLaterOne) {
    using V = std::vector<std::string>;
    EXPECT_EQ(reset_entries(7), (V{"06_video_clips", "06_video_jobs.json", "07_final_episodes", "07_final_episodes.json",
                                   "manifest.json"}));
    const V four = reset_entries(4);
    EXPECT_EQ(four.front(), "03_scripts");
    EXPECT_EQ(four.size(), 14u);
    EXPECT_EQ(std::count(four.begin(), four.end(), "02_series_outline.json"), 0);
    EXPECT_EQ(std::count(four.begin(), four.end(), "01_story_bible.json"), 0);
    const V three = reset_entries(3);
    EXPECT_EQ(three.back(), "02_outline_plan.json");
    EXPECT_EQ(std::count(three.begin(), three.end(), "01_story_comparison.json"), 0);
    const V one = reset_entries(1);
    EXPECT_EQ(V(one.begin(), one.begin() + 3),
              (V{"00_character_rename_map.json", "00_adapted_novel.json", "00_adapted_novel.txt"}));
    EXPECT_EQ(V(one.end() - 2, one.end()), (V{"01_story_comparison.json", "02_outline_plan.json"}));
    EXPECT_EQ(one.size(), 22u);
    EXPECT_TRUE(reset_entries(0).empty());
    EXPECT_TRUE(reset_entries(8).empty());
    const int progress[] = {0, 12, 24, 36, 48, 60, 72};
    for (int step = 1; step <= 7; ++step) EXPECT_EQ(reset_status(step)["progress"], progress[step - 1]);
    EXPECT_EQ(reset_status(4).dump(),
              Json({{"state", "ready"}, {"stage", "等待重新生成"}, {"progress", 36}, {"message", "将从第4步重新生成"}}).dump());
}

TEST(JobRules, ClipLookupsAndCounts) {
    Json jobs = Json::array({"noise",
                             {{"episode", 3}, {"clip_id", "E03_C01"}, {"status", "completed"}, {"provider", "autodl_api"}},
                             {{"episode", 3}, {"clip_id", "E03_C01"}, {"status", "failed"}},
                             {{"episode", "4"}, {"clip_id", "E04_C01"}, {"status", "completed"}, {"provider", "local_motion_comic"}},
                             {{"episode", 5}, {"clip_id", "E05_C01"}, {"status", "completed"}},
                             {{"episode", 5}, {"clip_id", "E05_C02"}, {"status", "running"}}});
    Json* first = find_clip(jobs, "3", "E03_C01");
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["status"], "completed");  // only the first of two equal records
    EXPECT_TRUE(find_clip(jobs, "4", "E04_C01"));
    EXPECT_FALSE(find_clip(jobs, "3", "E03_C0?"));
    EXPECT_EQ(count_clips(jobs), std::make_pair(2, 1));
    EXPECT_EQ(count_clips(Json::array()), std::make_pair(0, 0));
    EXPECT_EQ(first_clip_failure(jobs), "失败 · 视频片段失败");
    jobs[2]["error"] = std::string(100, 'x');
    EXPECT_EQ(first_clip_failure(jobs), "失败 · " + std::string(60, 'x'));
}

TEST(JobRules, DownloadTargetStaysInsideTheClipsFolderAndMatchesIdsLiterally) {
    desktop_fixtures::app();
    const stdfs::path folder = app::runtime_paths::PROJECTS_DIR() / "target_rules";
    stdfs::remove_all(folder);
    const stdfs::path clips = folder / "06_video_clips";
    stdfs::create_directories(clips);
    const Json task{{"episode", 3}, {"clip_id", "E03_C01"}};
    EXPECT_EQ(clip_download_target(folder, task, "3", "E03_C01"), std::nullopt);

    desktop_fixtures::write(clips / "episode_003_E03_C01_16x9.autodl_api_task.json", "{}");
    EXPECT_EQ(clip_download_target(folder, task, "3", "E03_C01"), clips / "episode_003_E03_C01_16x9.mp4");
    // A clip id is never a pattern: "E03_C0?" names no file.
    EXPECT_EQ(clip_download_target(folder, task, "3", "E03_C0?"), std::nullopt);
    EXPECT_EQ(clip_download_target(folder, task, "3", "*"), std::nullopt);

    // The record's own path counts only as an .mp4 inside the clips folder.
    desktop_fixtures::write(clips / "mine.mp4", std::string(2048, 'v'));
    Json own = task;
    own["path"] = (clips / "mine.mp4").string();
    EXPECT_EQ(clip_download_target(folder, own, "3", "E03_C01"), clips / "mine.mp4");
    for (const std::string& bad : {(folder / "config.json").string(), (clips / "../outside.mp4").string(),
                                  std::string("/etc/passwd"), (clips / "mine.txt").string()}) {
        own["path"] = bad;
        EXPECT_EQ(clip_download_target(folder, own, "3", "E03_C01"), clips / "episode_003_E03_C01_16x9.mp4") << bad;
    }
    EXPECT_THROW(clip_download_target(folder, task, "三", "E03_C01"), std::exception);
}

namespace {
bool starts(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }
}  // namespace

// A cut episode manifest: joined again unpaid, except the episodes the run makes clips in, named apart.
TEST(JobRules, ADamagedEpisodeManifestNamesTheEpisodesItPaysInApart) {
    test_support::TempDir folder;
    test_support::write_file(folder / "07_final_episodes.json", "[{\"episode\": 1, \"status\": \"comp");
    const std::string head = "损坏：07_final_episodes.json 不是有效的 JSON（第 31 字节处中断）。开始生成时会把它移到一旁保留（改名为 "
                             "07_final_episodes.corrupt-<日期时间>.json，可改回原名恢复），其中的成片记录按已丢失处理：";
    EXPECT_EQ(damaged_records_text(folder.path(), {"07_final_episodes.json"}),
              head + "各集用已完成的片段重新拼接，不另计费。");
    EXPECT_EQ(damaged_records_text(folder.path(), {"07_final_episodes.json"}, {1, 3}),
              head + "第 1、3 集要生成片段，会计费（见下文），生成后重新拼接；其余各集用已完成的片段重新拼接，不另计费。");
}

TEST(JobRules, ConfirmationTextsJoinTheirValues) {
    EXPECT_EQ(sample_confirm_text(3, "全剧大纲", 2),
              "【生成样片】从第 3 步（全剧大纲）生成前 2 集。\n范围：第4、5、6、7步均只处理前 2 集，完成后暂停等你确认。\n"
              "保留：已完成的结果直接复用，不重复生成。\n费用：会调用图像与视频模型。");
    EXPECT_TRUE(starts(sample_confirm_text(9, "", 2), "【生成样片】从第 9 步（）生成前"));
    EXPECT_EQ(full_confirm_text(1, "小说导入", "全剧集数待定"),
              "【生成全部】从第 1 步（小说导入）直出剩余全部，跳过试产确认。\n范围：全剧集数待定。\n"
              "保留：已完成的集数直接复用，不重复生成。\n费用：会调用图像与视频模型，费用较高。");
    EXPECT_EQ(sample_video_confirm_text(2),
              "【生成样片视频】前 2 集的剧本、角色图片与分镜已就绪。\n将使用你当前调整后的角色图片与角色语音生成视频；"
              "已完成的文本与图片不会重复生成。\n费用：会调用视频模型。");
    EXPECT_EQ(sample_video_confirm_text(2, {0, 9, 0}),
              "【生成样片视频】前 2 集的剧本与分镜已就绪，但参考图仅完成 0/9 张（9 张生成失败）；建议先到第 5 步重新生成或上传。\n"
              "将使用你当前调整后的角色图片与角色语音生成视频；已完成的文本与图片不会重复生成。\n费用：会调用视频模型。");
    // Clips made again for changed inputs, for a file gone, and for both.
    EXPECT_EQ(rerender_line(2, {"portrait", "storyboard"}),
              "重做：已完成的 2 个片段因角色参考图、分镜内容有变化，会重新生成并再次计费；输入未变的已完成片段直接复用。");
    EXPECT_EQ(rerender_line(0, {}, 1), "重做：已完成的 1 个片段的视频文件已被删除，会重新生成并再次计费；其余已完成片段直接复用。");
    EXPECT_EQ(rerender_line(0, {}, 0, 2), "重做：已完成的 2 个片段的视频文件已损坏、无法播放，会重新生成并再次计费；其余已完成片段直接复用。");
    EXPECT_EQ(rerender_line(1, {"voice"}, 1, 1),
              "重做：已完成的 3 个片段会重新生成并再次计费：1 个片段因角色语音有变化，2 个片段的视频文件已被删除或损坏；"
              "其余已完成片段直接复用。");
    // Clips the speech review sent back, alone and beside a changed one.
    EXPECT_EQ(rerender_line(0, {}, 0, 0, 0, {}, 1),
              "重做：已完成的 1 个片段经语音回检发现台词读错，会重新生成并再次计费；其余已完成片段直接复用。");
    EXPECT_EQ(rerender_line(1, {"voice"}, 0, 0, 0, {}, 2),
              "重做：已完成的 3 个片段会重新生成并再次计费：1 个片段因角色语音有变化，2 个片段经语音回检发现台词读错；"
              "其余已完成片段直接复用。");
    // Episodes joined again from their boards' clips, unpaid, on a line of their own.
    EXPECT_EQ(plan_lines("", {}, {}, {}, {}, {1, 3}),
              "重新拼接：第 1、3 集的成片不是用现在分镜里的片段按现在的顺序拼成的，会用现有片段重新拼接成集，不计费。\n"
              "保留：其余已完成的片段直接复用，不重复生成。");
    // Clips an earlier run left unmade beside finished ones, by episode.
    EXPECT_EQ(plan_lines("", {}, {}, {}, {}, {}, {}, {{1, 2}, {3, 1}}),
              "续做：第 1 集 2 个片段、第 3 集 1 个片段上次没有生成完成，会生成并计费，完成后拼接成片。\n"
              "保留：其余已完成的片段直接复用，不重复生成。");
    // A writer's board planned anew, named with why, first among the plan's lines.
    namespace bf = app::pipeline::board_fault;
    EXPECT_EQ(plan_lines("", {}, {}, {}, {}, {},
                         {writer_board_line({2, {{3, bf::NO_SHOTS}, {5, bf::NO_CLIP_ID}}}),
                          writer_board_line({3, {{std::nullopt, bf::NO_CLIPS}}})}),
              "分镜：第 2 集的分镜无法直接用于生成（第 4 段没有镜头行「镜头1：N秒｜景别」；第 6 段没有片段编号），"
              "这次会调用文本模型按剧本重新规划这一集的整集分镜；你在第 6 步对这一集分镜的修改（改写、调整顺序、新增的段落）"
              "会被新分镜替换，不会保留。要保留修改，请先取消，到第 6 步补全后再生成。\n"
              "分镜：第 3 集的分镜无法直接用于生成（一个片段也没有），这次会调用文本模型按剧本重新规划这一集的整集分镜；"
              "你在第 6 步对这一集分镜的修改（改写、调整顺序、新增的段落）会被新分镜替换，不会保留。要保留修改，请先取消，"
              "到第 6 步补全后再生成。\n保留：其余已完成的片段直接复用，不重复生成。");
    EXPECT_EQ(rerender_line(23, {"model", "resolution"}, 1),
              "重做：已完成的 24 个片段会重新生成并再次计费：23 个片段因视频模型、分辨率或画幅有变化，1 个片段的视频文件已被删除；"
              "其余已完成片段直接复用。");
    EXPECT_TRUE(starts(regen_bible_text(100), "【重生剧情】完整重跑第2步，独立构思 → 完全重写 → 核对故事差异 → 整理主线，"));
    EXPECT_NE(regen_bible_text(50).find("【重生剧情】完整重跑第2步，按当前改编幅度生成底稿和主线，再级联大纲"), std::string::npos);
    EXPECT_EQ(regen_sample_text(2, ""),
              "沿用当前分镜、剧本与已有参考素材，只生成前 2 集样片视频。\n已有样片会随生成进度更新，完成后等待确认续跑。\n"
              "费用：按所选视频模型计费。");
    EXPECT_TRUE(starts(regen_sample_text(2, "AutoDL · H3（U24） · wf"), "已保存的视频配置：AutoDL · H3（U24） · wf\n沿用"));
    EXPECT_EQ(generate_sample_text(4, "逐集剧本", 2),
              "【生成样片】从第 4 步（逐集剧本）生成前 2 集完整样片。\n范围：前 2 集的文本、资产与视频，完成后暂停等你确认；"
              "确认后再补剩余集数。\n费用：会调用图像与视频模型，费用较高。");
    EXPECT_TRUE(starts(regen_sample_rebuild_text(3, "\n注意"), "【重生样片】从第4步（逐集剧本）开始，按最新规则重做前 3 集：\n"));
    EXPECT_TRUE(regen_sample_rebuild_text(3, "\n注意").ends_with("费用较高。\n注意"));
    EXPECT_EQ(resubmit_unconfirmed_text({"E01_C07"}, "火山方舟"),
              "以下 1 个片段上次提交后，「火山方舟」平台没有确认是否收到：E01_C07。\n平台可能已经创建了这些任务，并为此扣费。"
              "请先到「火山方舟」平台的任务列表核对这些任务是否已创建。\n重新提交会再次发送这些片段；平台若已创建任务，可能重复扣费。");
    EXPECT_TRUE(starts(resubmit_unconfirmed_text({"A", "B", "C", "D", "E", "F"}, "AutoDL"),
                       "以下 6 个片段上次提交后，「AutoDL」平台没有确认是否收到：A、B、C、D、E等。"));
}

TEST(JobRules, ShownErrorsCarryNoKey) {
    app::media::remember_secret("sk-hidden-7731");
    const std::string shown = shown_error("HTTP 401 Authorization: Bearer sk-hidden-7731 at https://h/x?token=abc");
    EXPECT_EQ(shown.find("sk-hidden-7731"), std::string::npos);
    EXPECT_EQ(shown.find("token=abc"), std::string::npos);
}

// ---- launch ----------------------------------------------------------------------------------

TEST_F(Jobs, RunButtonConfirmsTheSampleAndLaunchesWithTheAssembledConfig) {
    const auto folder = project("我的小说_20250101_120000", "ready");
    desktop_fixtures::write_json(folder / "config.json", {{"title", "雾港来信"}, {"episode_count", 24}, {"pilot_episodes", 3}});
    auto w = window(folder);
    w->state["adaptation_strength"] = 100;
    w->state["episode_count"] = 7;
    seams.dialogs.confirm_answers = {true};
    const int step = w->_current_action_step();
    w->run_clicked();
    ASSERT_EQ(seams.dialogs.shown.size(), 1u);
    EXPECT_EQ(seams.dialogs.shown[0].title, "生成样片");
    EXPECT_EQ(seams.dialogs.last_ok_label, "生成样片");
    EXPECT_EQ(seams.dialogs.shown[0].message.toStdString(), sample_confirm_text(step, STEP_NAMES().at(step), 3));
    ASSERT_EQ(launches.size(), 1u);
    const Launch& l = launches[0];
    EXPECT_EQ(l.mode, "full");
    EXPECT_EQ(l.resume, folder);
    EXPECT_FALSE(l.config.pilot_approved);
    EXPECT_EQ(l.config.original_title, "我的小说");  // the folder's import stamp is no part of it
    EXPECT_EQ(l.config.episode_count, 24);  // saved wins over the state
    EXPECT_EQ(l.config.adaptation_strength, 100);  // the state wins here
    EXPECT_EQ(l.config.clip_seconds, 15);
    EXPECT_EQ(l.config.pilot_episodes, 3);
    EXPECT_EQ(l.config.source_text, "雾港的清晨，邮差林舟推开锈蚀的铁门。");
    EXPECT_EQ(l.config.api.provider, "custom");
    EXPECT_EQ(l.config.api.api_key, "sk-desk-0042");
    EXPECT_EQ(l.config.video.mode, "ark");
    EXPECT_EQ(w->active_job_id.toStdString(), job_id);
    EXPECT_TRUE(w->job_timer->isActive());
    EXPECT_FALSE(w->force_resume_dir);
    EXPECT_FALSE(w->column.run_button->isEnabled());
    EXPECT_TRUE(w->column.run_button->property("running").toBool());
    EXPECT_TRUE(w->column.stop_button->isEnabled());
    EXPECT_FALSE(w->new_project_button->isEnabled());
    // One job per window: a second click shows nothing and starts nothing.
    w->_launch_pipeline("full", false, true);
    EXPECT_EQ(launches.size(), 1u);
    EXPECT_EQ(seams.dialogs.shown.size(), 1u);
}

TEST_F(Jobs, AnImportedNovelsTitleCarriesNoPartOfTheImportStamp) {
    // The import names the folder "<novel>_YYYYMMDD_HHMMSS"; the source title
    // is the novel's name, also where an earlier version stored the name with
    // the date still attached. A title of the user's own is kept.
    test_support::TempDir in;
    const stdfs::path novel = in.path() / "霸总的'契约'新娘.txt";
    std::ofstream(novel) << "雾港的清晨，邮差林舟推开锈蚀的铁门。";
    const auto imported = desktop::novel_import::import_novels({novel}, Json::object(),
                                                               app::runtime_paths::PROJECTS_DIR(), 1'800'000'000);
    const std::string stamped = imported.folder.filename().string();
    ASSERT_EQ(stamped.size(), std::string("霸总的'契约'新娘_YYYYMMDD_HHMMSS").size()) << stamped;
    const std::string old_rule = stamped.substr(0, stamped.rfind('_'));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "霸总的'契约'新娘"}, {old_rule, "霸总的'契约'新娘"}, {"雨夜欠条_2024", "雨夜欠条_2024"}};
    for (const auto& [stored, expected] : cases) {
        Json cfg = read(imported.folder / "config.json");
        cfg["original_title"] = stored;
        cfg["adaptation_strength"] = 0;
        desktop_fixtures::write_json(imported.folder / "config.json", cfg);
        launches.clear();
        auto w = window(imported.folder);
        w->state["status_state"] = "ready";
        seams.dialogs.confirm_answers = {true};
        w->run_clicked();
        ASSERT_EQ(launches.size(), 1u) << stored;
        EXPECT_EQ(launches[0].config.original_title, expected) << stored;
        app::pipeline::REGISTRY().update(job_id, {{"state", "completed"}});
    }
}

TEST_F(Jobs, FullModeAndRefusalsOfTheLaunch) {
    const auto folder = project("refusals", "ready");
    auto w = window(folder);
    w->state["generation_mode"] = "full";
    seams.dialogs.confirm_answers = {false, true};
    w->run_clicked();  // declined: nothing
    EXPECT_TRUE(launches.empty());
    w->run_clicked();
    EXPECT_EQ(seams.dialogs.shown.back().title, "生成全部");
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_TRUE(launches[0].config.pilot_approved);
    w->_release_run_controls(QString("生成全部"));

    struct Refusal {
        const char* mode;
        Json video;
        Json saved;
        const char* title;
        const char* starts;
    };
    const Refusal refusals[] = {
        {"sample_only", {{"provider", "本地配音动态剧"}}, Json::object(), "启动失败", "请选择可生成动态样片的视频模型"},
        {"sample_only", {{"provider", "火山方舟 · Seedance 2.0"}, {"base_url", "https://ark.example"}, {"model", " "}},
         Json::object(), "启动失败", "视频配置尚未完成："},
        {"bible_only", {{"provider", "Zealman · 云端"}}, Json::object(), "启动失败", "视频配置尚未完成："},
        {"full", {{"provider", "火山方舟 · Seedance 2.0"}}, {{"episode_count", nullptr}}, "启动失败", "项目设置 episode_count"},
        {"full", {{"provider", "火山方舟 · Seedance 2.0"}}, {{"episode_count", 500}}, "启动失败", "集数必须为 1–200"},
    };
    for (const auto& r : refusals) {
        write_user_config(r.video);
        desktop_fixtures::write_json(folder / "config.json", r.saved);
        const std::size_t before = launches.size();
        w->force_resume_dir = true;
        w->_launch_pipeline(r.mode, true, true);
        EXPECT_EQ(launches.size(), before) << r.mode;
        ASSERT_EQ(seams.dialogs.shown.back().title, r.title) << r.mode;
        EXPECT_TRUE(seams.dialogs.shown.back().message.startsWith(r.starts))
            << seams.dialogs.shown.back().message.toStdString();
        EXPECT_TRUE(w->force_resume_dir);  // a refused launch keeps the folder for the next one
    }
    // The comparison job is not held back by the video settings.
    write_user_config({{"provider", "Zealman · 云端"}});
    desktop_fixtures::write_json(folder / "config.json", Json::object());
    w->_launch_pipeline("comparison_only", true, true);
    EXPECT_EQ(launches.back().mode, "comparison_only");
    EXPECT_EQ(w->_comparison_job_id, w->active_job_id);
}

TEST_F(Jobs, ScriptModelProblemsAndAMissingConfigurationStopTheLaunch) {
    const auto folder = project("no_config", "ready");
    auto w = window(folder);
    app::user_config::save(Json{{"script", {{"provider", "自定义接口"}, {"model", "m"}}}}, CONFIG());
    w->_launch_pipeline("full", false, true);
    EXPECT_EQ(seams.dialogs.shown.back().title, "配置尚未完成");
    EXPECT_EQ(seams.dialogs.shown.back().message, "缺少服务地址");
    // An address holding a password, left by an older version or an edit by hand,
    // would be copied into the project's config.json: the run does not start.
    for (const char* section : {"script", "video", "image"}) {
        Json user = app::user_config::load(CONFIG()).data;
        user["script"] = {{"provider", "自定义接口"}, {"base_url", "http://127.0.0.1:9/v1"}, {"model", "m"}};
        user[section]["base_url"] = "http://alice:s3cretPW@127.0.0.1:9/v1";
        app::user_config::save(user, CONFIG());
        w->_launch_pipeline("full", false, true);
        EXPECT_EQ(seams.dialogs.shown.back().title, "配置尚未完成") << section;
        EXPECT_TRUE(seams.dialogs.shown.back().message.contains("用户名和密码")) << section;
        EXPECT_TRUE(launches.empty()) << section;
    }
    stdfs::remove(CONFIG());
    bool dialog_opened = false;
    desktop_fixtures::when_modal([&](QWidget* dialog) {
        dialog_opened = true;
        qobject_cast<QDialog*>(dialog)->reject();
    });
    w->_launch_pipeline("full", false, true);
    EXPECT_TRUE(dialog_opened);
    EXPECT_EQ(seams.dialogs.shown.back().title, "未找到剧本配置");
    EXPECT_EQ(seams.dialogs.shown.back().message, "没有检测到可用的剧本模型。请在配置中选择自己的配置目录。");
    EXPECT_TRUE(launches.empty());
}

TEST_F(Jobs, AFailedFolderAdoptionNeverHidesTheStartedJob) {
    const auto folder = project("adopt_fails", "ready");
    auto w = window(folder);
    started_folder = "/nonexistent/elsewhere";  // the job reports a folder the window cannot adopt
    seams.dialogs.confirm_answers = {true};
    w->run_clicked();
    EXPECT_EQ(w->active_job_id.toStdString(), job_id);
    EXPECT_TRUE(seams.dialogs.messages("notice").isEmpty());
}

// ---- polling, stop and ending ----------------------------------------------------------------

TEST_F(Jobs, ActivePollMirrorsTheJobAndShowsWaiting) {
    const auto folder = project("mirror", "ready");
    auto w = launched(folder);
    set_job({{"state", "running"}, {"stage", "全剧大纲"}, {"progress", 30}, {"step_progress", 100}, {"step", 3}});
    w->_poll_active_job();
    EXPECT_EQ(w->column.run_button->toolTip(), "全剧大纲 · 99%");
    EXPECT_EQ(w->column.run_progress->value(), 99);
    EXPECT_EQ(w->state["runtime_step"], 3);
    const QString first = w->column.run_status_label->text();
    w->_poll_active_job();
    w->_poll_active_job();
    w->_poll_active_job();
    EXPECT_NE(first, w->column.run_status_label->text());
    seams.clock.advance(5);
    w->_poll_active_job();
    EXPECT_EQ(w->column.run_status_label->text(), "全剧大纲 · 处理中 5 秒");
    EXPECT_EQ(w->column.run_progress->maximum(), 0);  // busy
    set_job({{"state", "running"}, {"stage", "全剧大纲"}, {"progress", 31}, {"step_progress", 0}});
    w->_poll_active_job();
    EXPECT_EQ(w->column.run_progress->maximum(), 100);
    EXPECT_FALSE(w->column.run_status_label->text().contains("处理中"));

    // A queued job never waits.
    set_job({{"state", "queued"}, {"stage", ""}, {"message", ""}});
    seams.clock.advance(30);
    w->_poll_active_job();
    EXPECT_FALSE(w->column.run_status_label->text().contains("处理中"));
}

TEST_F(Jobs, ADeadThreadIsCancelledOnDiskAndReleasedInOneTick) {
    const auto folder = project("dead", "ready");
    auto w = launched(folder);
    desktop_fixtures::write(folder / "status.json", "[1, 2]");
    set_job({{"state", "running"}, {"stage", "逐集剧本"}});
    alive = false;
    w->_poll_active_job();
    EXPECT_EQ(pl::REGISTRY().get(job_id).state, "cancelled");
    EXPECT_EQ(read(folder / "status.json").dump(),
              Json({{"state", "cancelled"}, {"message", "任务已中断（后台线程已退出），检查点已保留，可重新生成"}}).dump());
    EXPECT_TRUE(w->active_job_id.isEmpty());
    EXPECT_TRUE(w->column.run_button->isEnabled());
    EXPECT_FALSE(w->column.run_button->property("running").toBool());
    EXPECT_EQ(w->column.run_status_label->text(), "已停止");
    EXPECT_FALSE(w->job_timer->isActive());
}

TEST_F(Jobs, FailedJobShowsItsMessageAndStays) {
    const auto folder = project("failed", "ready");
    auto w = launched(folder);
    const std::string message(100, 'e');
    set_job({{"state", "failed"}, {"message", message}});
    w->_poll_active_job();
    EXPECT_EQ(w->column.run_status_label->text().toStdString(), "失败 · " + std::string(60, 'e'));
    EXPECT_EQ(w->column.run_status_label->toolTip().toStdString(), message);
    EXPECT_EQ(w->column.run_button->text(), "重试生成");
    EXPECT_EQ(w->column.run_button->toolTip().toStdString(), message);
    EXPECT_FALSE(w->_replacement);
    EXPECT_TRUE(w->_job_finished);
    // Handled once: a later tick changes nothing.
    w->column.run_button->setText("x");
    w->_poll_active_job();
    EXPECT_EQ(w->column.run_button->text(), "x");
}

TEST_F(Jobs, StopMarksTheStatusAndConvergesOrReleasesAtTheDeadline) {
    const auto folder = project("stop_own", "running");
    const std::string stamp = read(folder / "status.json")["updated_at"];
    auto w = launched(folder);
    set_job({{"state", "running"}, {"stage", "逐集剧本"}});
    w->stop_current_task();
    EXPECT_EQ(pl::REGISTRY().get(job_id).state, "stopping");
    EXPECT_TRUE(stdfs::exists(folder / "STOP_REQUESTED"));
    const Json status = read(folder / "status.json");
    EXPECT_EQ(status["state"], "stopping");
    EXPECT_EQ(status["message"], "正在安全停止并保存检查点");
    EXPECT_EQ(status["updated_at"], stamp);
    EXPECT_FALSE(w->column.stop_button->isEnabled());
    EXPECT_EQ(w->column.run_button->text(), "正在停止");
    seams.clock.advance(89);
    w->_poll_active_job();
    EXPECT_EQ(w->column.run_button->text(), "正在停止");
    EXPECT_FALSE(w->active_job_id.isEmpty());
    seams.clock.advance(2);
    w->_poll_active_job();
    EXPECT_TRUE(w->active_job_id.isEmpty());
    EXPECT_FALSE(w->job_timer->isActive());
    EXPECT_EQ(w->state["status_state"], "cancelled");
    EXPECT_EQ(w->column.run_status_label->text(), "已停止 · 后台收尾未回报");
    EXPECT_EQ(read(folder / "status.json")["state"], "stopping");
    EXPECT_FALSE(w->_stop_deadline_expired());
}

// Once the whole run is stopped, the step-7 line no longer says the old
// episode is in the making, neither on the page shown nor on coming back to it.
TEST_F(Jobs, AfterTheWholeRunStoppedTheLineSaysTheOldEpisodeIsNoLongerMade) {
    namespace fx = desktop_fixtures;
    const auto folder = project("stop_old_episode", "running");
    for (int n = 1; n <= 3; ++n) fx::joined_episode(folder, n, "joined");
    const auto clips = [&](const char* last) {
        Json list = Json::array();
        for (const auto& [episode, id, status] : std::vector<std::tuple<int, const char*, const char*>>{
                 {1, "E01_C01", "completed"}, {2, "E02_C01", "completed"}, {3, "E03_C01", "completed"}, {3, "E03_C02", last}})
            list.push_back({{"episode", episode}, {"clip_id", id}, {"status", status}});
        fx::write_json(folder / "06_video_jobs.json", list);
    };
    clips("running");
    auto w = launched(folder);
    const Json running = {{"state", "running"}, {"stage", "视频生成"}, {"progress", 90}, {"step", 7}};
    set_job({{"state", "running"}, {"stage", "视频生成"}, {"progress", 90}, {"step", 7}});
    fx::write_json(folder / "status.json", running);
    const auto line_reads = [&](const QString& wanted) {
        return job_fixtures::wait_until(
            [&] {
                if (!w->running_page || !w->running_page->live_files_label) return false;
                if (w->running_page->live_files_label->text() == wanted) return true;
                w->_refresh_live_files(7);
                return false;
            },
            20);
    };
    w->_poll_active_job();
    const QString line = "已完成 2 集成片 · 第1集、第2集；第3集为旧版成片，";
    ASSERT_TRUE(line_reads(line + "本轮仍在生成"))
        << (w->running_page ? w->running_page->live_files_label->text().toStdString() : "no live page");

    // The column's stop, and the run ends stopped with the clip not made.
    w->stop_current_task();
    clips("cancelled");
    set_job({{"state", "cancelled"}, {"message", "任务已停止，检查点已保留，可继续生成"}});
    fx::write_json(folder / "status.json", {{"state", "cancelled"}, {"stage", "视频生成"}, {"step", 7}});
    alive = false;
    w->_poll_active_job();
    ASSERT_TRUE(w->active_job_id.isEmpty());
    ASSERT_TRUE(w->running_page && w->running_page->live_files_label);
    EXPECT_EQ(w->running_page->live_files_label->text().toStdString(), (line + "本轮已停止").toStdString());
    w->show_overview();
    w->show_live_progress();
    EXPECT_TRUE(line_reads(line + "本轮已停止"))
        << (w->running_page ? w->running_page->live_files_label->text().toStdString() : "no live page");
}

TEST_F(Jobs, StopThatMeetsAFinishedRunOnDiskEndsCompletedAndReplacesTheWindow) {
    const auto folder = project("stop_done", "running");
    auto w = launched(folder);
    set_job({{"state", "running"}, {"stage", "视频生成"}});
    w->stop_current_task();
    desktop_fixtures::write_json(folder / "status.json", {{"state", "completed"}, {"message", "已完成 3 集 / 24 个视频片段"}});
    w->_poll_active_job();
    EXPECT_EQ(pl::REGISTRY().get(job_id).state, "completed");
    EXPECT_EQ(pl::REGISTRY().get(job_id).message, "已完成 3 集 / 24 个视频片段");
    EXPECT_EQ(read(folder / "status.json")["project_dir"], folder.string());
    ASSERT_TRUE(w->_replacement);
    EXPECT_EQ(w->_replacement->state["folder"], folder.string());
    // The new window shows first, then this one closes, on the next turn.
    EXPECT_TRUE(wait_until([&] { return w->_replacement->isVisible() && !w->isVisible(); }, 5));
    w->_replacement->close();
}

TEST_F(Jobs, StopAfterTheJobEndedKeepsItsEnd) {
    const auto folder = project("late_stop", "running");
    auto w = launched(folder);
    set_job({{"state", "completed"}, {"stage", "完成"}});
    desktop_fixtures::write_json(folder / "status.json", {{"state", "completed"}, {"stage", "完成"}});
    w->stop_current_task();
    EXPECT_EQ(pl::REGISTRY().get(job_id).state, "completed");
    EXPECT_EQ(read(folder / "status.json")["state"], "completed");
    EXPECT_FALSE(stdfs::exists(folder / "STOP_REQUESTED"));
    w->_poll_active_job();
    ASSERT_TRUE(w->_replacement);
    w->_replacement->close();
}

TEST_F(Jobs, StopWithNothingRunningReleasesAtOnce) {
    const auto folder = project("idle_stop", "completed");
    auto w = window(folder);
    w->stop_current_task();
    EXPECT_EQ(toast(*w), "当前没有正在运行的任务，按钮已复位");
    EXPECT_FALSE(stdfs::exists(folder / "STOP_REQUESTED"));
    EXPECT_EQ(read(folder / "status.json")["state"], "completed");
    EXPECT_EQ(w->_stop_deadline, 0);
    EXPECT_TRUE(w->column.run_button->isEnabled());
}

TEST_F(Jobs, StopOfAJobOfAnotherProcessFollowsItOnDisk) {
    const auto folder = project("foreign", "running");
    const desktop_fixtures::JobElsewhere job(folder);
    auto w = window(folder);
    w->job_timer->stop();
    w->stop_current_task();
    EXPECT_TRUE(stdfs::exists(folder / "STOP_REQUESTED"));
    EXPECT_EQ(read(folder / "status.json")["state"], "stopping");
    EXPECT_TRUE(w->job_timer->isActive());
    EXPECT_GT(w->_stop_deadline, 0);
}

TEST_F(Jobs, AwaitingApprovalSavesFullModeThenReplacesTheWindow) {
    const auto folder = project("pilot_done", "running");
    auto w = launched(folder);
    set_job({{"state", "awaiting_approval"}, {"stage", "前2集待确认"}});
    const QWidget* running = w->live_center;
    w->_poll_active_job();
    EXPECT_EQ(read(folder / "config.json")["generation_mode"], "full");
    ASSERT_TRUE(w->_replacement);
    // The new window builds the ended page; this one keeps its own until it goes.
    EXPECT_EQ(w->live_center, running);
    EXPECT_EQ(w->_replacement->state["generation_mode"], "full");
    w->_replacement->close();
}

TEST_F(Jobs, LostJobReleasesWithAToastOrFollowsATerminalFile) {
    const auto folder = project("lost", "running");
    auto w = launched(folder);
    w->active_job_id = "0123456789abcdef0123456789abcdef";
    w->_poll_active_job();
    EXPECT_TRUE(w->active_job_id.isEmpty());
    EXPECT_EQ(w->state["status_state"], "cancelled");
    EXPECT_FALSE(w->job_timer->isActive());
    EXPECT_EQ(toast(*w), "任务对象已失效，已释放操作按钮；检查点保留，可重新生成");
    EXPECT_EQ(read(folder / "status.json")["state"], "running");

    desktop_fixtures::write_json(folder / "status.json", {{"state", "completed"}, {"stage", "完成"}});
    w->active_job_id = "0123456789abcdef0123456789abcdee";
    w->_poll_active_job();
    EXPECT_EQ(w->state["status_state"], "completed");
    EXPECT_EQ(w->column.run_status_label->text(), "完成");
}

TEST_F(Jobs, QueuedRegenerationWaitsForTheStopAndForTheUsersConfirmation) {
    const auto folder = project("regen_queue", "running");
    desktop_fixtures::write_json(folder / "03_scripts_index.json", Json::array());
    auto w = launched(folder);
    set_job({{"state", "running"}, {"stage", "逐集剧本"}});
    w->viewing_step = 4;
    w->regenerate_current_project();
    EXPECT_EQ(w->pending_regenerate_step, 4);
    EXPECT_EQ(pl::REGISTRY().get(job_id).state, "stopping");
    EXPECT_TRUE(stdfs::exists(folder / "03_scripts_index.json"));  // nothing deleted while it runs
    set_job({{"state", "cancelled"}, {"message", "已停止"}});
    seams.dialogs.confirm_answers = {false};
    seams.dialogs.shown.clear();
    w->_poll_active_job();
    EXPECT_FALSE(w->pending_regenerate_step);
    EXPECT_TRUE(seams.dialogs.shown.empty());  // the reset waits for the event loop
    for (int i = 0; i < 200 && seams.dialogs.shown.empty(); ++i) QTest::qWait(10);
    ASSERT_EQ(seams.dialogs.messages("confirm").size(), 1);
    EXPECT_TRUE(stdfs::exists(folder / "03_scripts_index.json"));  // declined: the project is untouched

    // Confirmed the second time: reset first, then the launch.
    seams.dialogs.confirm_answers = {true};
    const std::size_t before = launches.size();
    w->regenerate_current_project();
    EXPECT_FALSE(stdfs::exists(folder / "03_scripts_index.json"));
    EXPECT_EQ(read(folder / "status.json")["message"], "将从第4步重新生成");
    EXPECT_EQ(launches.size(), before + 1);
}

TEST_F(Jobs, APendingResetIsDroppedWhenTheJobEndsOtherwise) {
    const auto folder = project("regen_drop", "running");
    auto w = launched(folder);
    set_job({{"state", "running"}, {"stage", "逐集剧本"}});
    w->viewing_step = 4;
    w->regenerate_current_project();
    set_job({{"state", "failed"}, {"message", "出错"}});
    seams.dialogs.shown.clear();
    w->_poll_active_job();
    EXPECT_FALSE(w->pending_regenerate_step);
    QTest::qWait(150);
    EXPECT_TRUE(seams.dialogs.messages("confirm").isEmpty());
}

// ---- disk follower and resume ------------------------------------------------------------------

TEST_F(Jobs, DiskPollerConvergesStaleStatusesAndAppliesEndsOnce) {
    const auto folder = project("disk", "ready");
    const desktop_fixtures::JobElsewhere job(folder);
    auto w = window(folder);
    struct Case {
        const char* state;
        double age;
        const char* result;
        const char* message;
    };
    const Case cases[] = {
        {"stopping", 121, "cancelled", "任务已停止（安全停止超时，检查点已保留），可继续生成"},
        {"stopping", 120, "stopping", "x"},
        {"running", 901, "cancelled", "任务已中断（长时间无进展，进程可能已退出），检查点已保留，可重新生成"},
        {"queued", 899, "queued", "x"},
    };
    for (const auto& c : cases) {
        const std::string stamp = local_stamp(seams.clock.wall - c.age);
        desktop_fixtures::write_json(folder / "status.json",
                                     {{"state", c.state}, {"stage", "逐集剧本"}, {"message", "x"}, {"updated_at", stamp}});
        w->job_timer->start();
        w->_poll_disk_status();
        const Json status = read(folder / "status.json");
        EXPECT_EQ(status["state"], c.result) << c.state << c.age;
        EXPECT_EQ(status["message"], c.message) << c.state << c.age;
        EXPECT_EQ(status["updated_at"], stamp);
    }
    // A live status past 300 s carries the note; the percent stays below 100.
    desktop_fixtures::write_json(folder / "status.json", {{"state", "running"}, {"stage", "逐集剧本"}, {"step_progress", 100},
                                                          {"updated_at", local_stamp(seams.clock.wall - 301)}});
    w->_poll_disk_status();
    EXPECT_EQ(w->column.run_progress->value(), 99);
    EXPECT_TRUE(w->column.stop_button->isEnabled());

    // A terminal status is applied once per change, and then nothing is left to follow.
    desktop_fixtures::write_json(folder / "status.json",
                                 {{"state", "failed"}, {"stage", "视频生成"}, {"message", std::string(100, 'f')}});
    w->job_timer->start();
    w->_poll_disk_status();
    EXPECT_EQ(w->column.run_status_label->text().toStdString(), "失败 · " + std::string(60, 'f'));
    EXPECT_EQ(w->column.run_button->text(), "重试生成");
    EXPECT_FALSE(w->job_timer->isActive());
    w->column.run_button->setText("y");
    w->_poll_disk_status();
    EXPECT_EQ(w->column.run_button->text(), "y");

    // The window's own ticks read the record on the turn after the job's poll.
    desktop_fixtures::write_json(folder / "status.json", {{"state", "failed"}, {"stage", "视频生成"}, {"message", "g"}});
    w->job_timer->setInterval(5);
    w->job_timer->start();
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->column.run_status_label->text() == "失败 · g"; }, 5000));
}

TEST_F(Jobs, DiskPollerIgnoresOtherFoldersAndNonObjects) {
    const auto folder = project("disk_other", "ready");
    auto w = window(folder);
    w->state["status_state"] = "ready";
    desktop_fixtures::write_json(folder / "status.json", {{"state", "running"}, {"project_dir", "/tmp/another"}});
    w->_poll_disk_status();
    EXPECT_EQ(w->state["status_state"], "ready");
    desktop_fixtures::write(folder / "status.json", "null");
    w->_poll_disk_status();
    EXPECT_EQ(w->state["status_state"], "ready");
    // Its own window's job: the file is not read at all.
    desktop_fixtures::write_json(folder / "status.json", {{"state", "running"}});
    w->active_job_id = "someone";
    w->_poll_disk_status();
    EXPECT_EQ(w->state["status_state"], "ready");
}

TEST_F(Jobs, DeclinedResumeLeavesTheProjectCancelled) {
    const auto folder = project("resume_no", "running");
    auto w = window(folder);
    w->_resume_if_interrupted();
    ASSERT_EQ(seams.dialogs.messages("confirm").size(), 1);
    const Json status = read(folder / "status.json");
    EXPECT_EQ(status["state"], "cancelled");
    EXPECT_EQ(status["message"], "上次任务已中断，未继续生成；检查点已保留，可重新生成");
    EXPECT_EQ(w->state["message"], "上次任务已中断，未继续生成；检查点已保留，可重新生成");
    EXPECT_TRUE(w->column.run_button->isEnabled());

    const auto other = project("resume_yes", "running");
    auto v = window(other);
    seams.dialogs.confirm_answers = {true};
    v->_resume_if_interrupted();
    EXPECT_EQ(launches.size(), 1u);
    EXPECT_NE(read(other / "status.json")["message"], "上次任务已中断，未继续生成；检查点已保留，可重新生成");
}

// The program that ran the job died (its lock went with it): nothing will
// write the status again, so the window shows the end at once and keeps
// nothing locked; a run cut off mid-way is still offered for resumption.
TEST_F(Jobs, AWindowOpenedOnALiveStatusNoJobHoldsShowsItEndedAtOnce) {
    struct Case {
        const char* state;
        const char* message;
        bool offered;
    };
    const Case cases[] = {
        {"running", "任务已中断（后台线程已退出），检查点已保留，可重新生成", true},
        {"queued", "任务已中断（后台线程已退出），检查点已保留，可重新生成", false},
        {"stopping", "任务已停止，检查点已保留，可继续生成", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        const auto folder = project(std::string("orphan_") + c.state, c.state);
        const std::string stamp = read(folder / "status.json")["updated_at"];
        auto w = window(folder);
        EXPECT_EQ(w->state["status_state"], "cancelled");
        EXPECT_FALSE(w->job_timer->isActive());
        for (QWidget* b : {static_cast<QWidget*>(w->new_project_button), static_cast<QWidget*>(w->open_project_button),
                           static_cast<QWidget*>(w->column.run_button.data())})
            EXPECT_TRUE(b->isEnabled());
        EXPECT_EQ(w->column.run_status_label->text(), "已停止");
        EXPECT_EQ(toast(*w), c.message);
        EXPECT_FALSE(w->column.run_button->property("running").toBool());
        Json status = read(folder / "status.json");
        EXPECT_EQ(status["state"], "cancelled");
        EXPECT_EQ(status["message"], c.message);
        EXPECT_EQ(status["updated_at"], stamp);

        seams.dialogs.shown.clear();
        seams.dialogs.confirm_answers = {false};
        w->_resume_if_interrupted();
        EXPECT_EQ(seams.dialogs.messages("confirm").size(), c.offered ? 1u : 0u);
        status = read(folder / "status.json");
        EXPECT_EQ(status["message"], c.offered ? "上次任务已中断，未继续生成；检查点已保留，可重新生成" : c.message);
        EXPECT_TRUE(w->new_project_button->isEnabled());
    }
    EXPECT_TRUE(launches.empty());
}

// While another program's job holds the folder its status is followed live;
// once that program dies, the next tick shows the run interrupted.
TEST_F(Jobs, AJobOfAnotherProgramIsFollowedLiveUntilItsProgramDies) {
    const auto folder = project("elsewhere", "running");
    desktop_fixtures::JobElsewhere job(folder);
    ASSERT_TRUE(job.held());
    auto w = window(folder);
    EXPECT_EQ(w->state["status_state"], "running");
    EXPECT_TRUE(w->job_timer->isActive());
    EXPECT_FALSE(w->new_project_button->isEnabled());
    seams.dialogs.shown.clear();
    w->_resume_if_interrupted();
    EXPECT_TRUE(seams.dialogs.shown.empty());  // a live job is never started twice
    w->_poll_disk_status();
    EXPECT_EQ(read(folder / "status.json")["state"], "running");
    EXPECT_TRUE(w->column.stop_button->isEnabled());

    job.end();
    w->_poll_disk_status();
    EXPECT_EQ(w->state["status_state"], "cancelled");
    EXPECT_EQ(read(folder / "status.json")["message"], "任务已中断（后台线程已退出），检查点已保留，可重新生成");
    EXPECT_TRUE(w->new_project_button->isEnabled());
    EXPECT_TRUE(w->open_project_button->isEnabled());
    EXPECT_FALSE(w->job_timer->isActive());
}

TEST_F(Jobs, AStatusLeftLiveByAJobThatEndedInThisProcessShowsThatEnd) {
    // The job's end is in the registry; its last status write never reached the disk.
    const auto folder = project("ended_behind", "running");
    auto job = app::pipeline::REGISTRY().create();
    app::pipeline::REGISTRY().update(job->id, {{"project_dir", folder.string()},
                                               {"stage", "视频生成"},
                                               {"state", "failed"},
                                               {"message", "磁盘空间不足：" + (folder / "06_video_jobs.json").string()}});
    Json left = read(folder / "status.json");
    left["id"] = job->id;
    desktop_fixtures::write_json(folder / "status.json", left);
    auto w = window(folder);
    w->_poll_disk_status();  // the first tick
    EXPECT_EQ(w->state["status_state"], "failed");
    EXPECT_EQ(w->column.run_button->text(), "重试生成");
    EXPECT_TRUE(w->column.run_status_label->text().startsWith("失败 · 磁盘空间不足："));
    const Json status = read(folder / "status.json");
    EXPECT_EQ(status["state"], "failed");
    EXPECT_EQ(status["id"], job->id);
    EXPECT_EQ(status["message"], "磁盘空间不足：" + (folder / "06_video_jobs.json").string());

    // A stop on such a status shows that end: no stop flag, no time-out.
    desktop_fixtures::write_json(folder / "status.json", left);
    w->stop_current_task();
    EXPECT_FALSE(app::pipeline::is_stop_requested(folder));
    EXPECT_EQ(w->state["status_state"], "failed");
    EXPECT_EQ(read(folder / "status.json")["state"], "failed");
    EXPECT_EQ(w->_stop_deadline, 0);
}

// ---- clip counts ---------------------------------------------------------------------------------

TEST_F(Jobs, ClipCountsAndTheStopConvergenceOfAnIdleProject) {
    const auto folder = project("clips", "completed");
    auto w = window(folder);
    const Json jobs = Json::array({{{"episode", 3}, {"clip_id", "E03_C01"}, {"status", "stopping"}, {"task_id", "t-1"}},
                                   {{"episode", 3}, {"clip_id", "E03_C02"}, {"status", "failed"}, {"error", "超时"}},
                                   {{"episode", 3}, {"clip_id", "E03_C03"}, {"status", "completed"}}});
    desktop_fixtures::write_json(folder / "06_video_jobs.json", jobs);
    pl::request_clip_stop(folder, 3, "E03_C01");
    // Under a live status nobody converges the clip: its job will read the stop.
    desktop_fixtures::write_json(folder / "status.json", {{"state", "running"}});
    w->_refresh_video_tasks_from_disk();
    EXPECT_EQ(read(folder / "06_video_jobs.json")[0]["status"], "stopping");
    desktop_fixtures::write_json(folder / "status.json", {{"state", "completed"}});
    w->_refresh_video_tasks_from_disk();
    w->_refresh_task_stats();
    EXPECT_EQ(read(folder / "06_video_jobs.json")[0]["status"], "cancelled");
    EXPECT_EQ(w->state["tasks"][0]["status"], "cancelled");
    EXPECT_FALSE(stdfs::exists(pl::clip_stop_signal_path(folder, 3, "E03_C01")));
    EXPECT_EQ(w->column.real_clips_label->text(), "1");
    EXPECT_EQ(w->column.real_clips_label->objectName(), "good");
    EXPECT_EQ(w->column.failed_tasks_label->text(), "1");
    EXPECT_EQ(w->column.failed_tasks_label->objectName(), "bad");
    EXPECT_EQ(w->column.run_status_label->text(), "失败 · 超时");
    // A file of another shape is damaged: the run sets it aside and counts its records as gone, as the window does.
    desktop_fixtures::write(folder / "06_video_jobs.json", "{\"not\": \"a list\"}");
    w->_refresh_video_tasks_from_disk();
    EXPECT_EQ(w->state["tasks"].size(), 0u);
}

TEST_F(Jobs, ClipCountsFollowEachRewriteOfTheClipList) {
    const auto folder = project("clips_follow", "completed");
    auto w = window(folder);
    Json jobs = Json::array();
    for (int clip = 1; clip <= 6; ++clip)
        jobs.push_back({{"episode", 1}, {"clip_id", "E01_C0" + std::to_string(clip)}, {"status", "queued"}});
    const auto rewrite = [&](int completed, int failed) {
        for (int i = 0; i < 6; ++i) jobs[i]["status"] = i < completed ? "completed" : i < completed + failed ? "failed" : "queued";
        desktop_fixtures::write_json(folder / "06_video_jobs.json", jobs);
        w->_refresh_video_tasks_from_disk();
        w->_refresh_task_stats();
    };
    // Each rewrite changes some records and keeps others as they were; "queued"
    // and "failed" are of one length, so only the text tells the change.
    for (const auto [completed, failed] : {std::pair{0, 0}, {2, 0}, {3, 1}, {5, 1}, {6, 0}}) {
        rewrite(completed, failed);
        EXPECT_EQ(w->state["tasks"], jobs);
        EXPECT_EQ(w->column.real_clips_label->text(), QString::number(completed));
        EXPECT_EQ(w->column.failed_tasks_label->text(), QString::number(failed));
    }
    // The list set from elsewhere (a stopped clip) is followed by the next rewrite as well.
    w->_set_tasks(Json::array({jobs[0]}));
    rewrite(1, 2);
    EXPECT_EQ(w->state["tasks"], jobs);
    EXPECT_EQ(w->column.failed_tasks_label->text(), "2");
}

// ---- regeneration, approval and reset --------------------------------------------------------------

TEST_F(Jobs, RegenerationCommandsConfirmThenLaunchTheirLayer) {
    const auto folder = project("regen", "completed");
    auto w = window(folder);
    struct Case {
        void (MainWindow::*command)(bool);
        const char* title;
        const char* mode;
    };
    const Case cases[] = {{&MainWindow::_regen_bible, "重生剧情", "bible_only"},
                          {&MainWindow::_regen_outline, "重生大纲", "outline_only"},
                          {&MainWindow::_regen_scripts, "重生剧本", "script_only"},
                          {&MainWindow::_regen_storyboard, "重生分镜", "storyboard_only"},
                          {&MainWindow::_regen_sample_rebuild, "重生样片", "sample_rebuild"}};
    for (const auto& c : cases) {
        w->force_resume_dir = false;
        seams.dialogs.confirm_answers = {false};
        (w.get()->*c.command)(false);
        EXPECT_EQ(seams.dialogs.shown.back().title, c.title);
        EXPECT_FALSE(w->force_resume_dir) << c.mode;
        seams.dialogs.confirm_answers = {true};
        const std::size_t before = launches.size();
        (w.get()->*c.command)(false);
        ASSERT_EQ(launches.size(), before + 1) << c.mode;
        EXPECT_EQ(launches.back().mode, c.mode);
        EXPECT_EQ(launches.back().resume, folder);
        // A running job refuses every regeneration.
        (w.get()->*c.command)(false);
        EXPECT_EQ(seams.dialogs.shown.back().title, "任务进行中") << c.mode;
        EXPECT_TRUE(seams.dialogs.shown.back().message.startsWith("请先停止当前任务再"));
        set_job({{"state", "completed"}});  // over, so the next command finds the project free
        w->_release_run_controls(QString("生成样片"));
    }
}

TEST_F(Jobs, PilotRebuildPlansItsEpisodesFromTheProject) {
    const auto folder = project("rebuild", "completed");
    auto w = window(folder);
    struct Case {
        Json config;
        int planned;
    };
    const Case cases[] = {{{{"pilot_episodes", 2}, {"episode_count", 48}}, 2},
                          {{{"pilot_episodes", 5}, {"episode_count", 3}}, 3},
                          {{{"pilot_episodes", 2}, {"episode_count", 0}}, 1},
                          {Json::array(), 2}};
    for (const auto& c : cases) {
        desktop_fixtures::write_json(folder / "config.json", c.config);
        w->_regen_sample_rebuild();
        EXPECT_EQ(seams.dialogs.shown.back().message.toStdString(), regen_sample_rebuild_text(c.planned, ""))
            << c.config.dump();
    }
}

TEST_F(Jobs, ApprovalSavesTheFlagOrReportsTheFile) {
    const auto folder = project("approve", "awaiting_approval");
    auto w = window(folder);
    w->state["status_state"] = "awaiting_approval";
    desktop_fixtures::write(folder / "config.json", "{broken");
    w->run_clicked();
    EXPECT_EQ(seams.dialogs.shown.back().title, "无法继续生成");
    EXPECT_EQ(w->state["status_state"], "awaiting_approval");
    EXPECT_TRUE(launches.empty());
    desktop_fixtures::write_json(folder / "config.json", {{"title", "雾港来信"}, {"episode_count", 24}});
    w->run_clicked();
    const std::string text = app::fs::read_utf8(folder / "config.json");
    EXPECT_NE(text.find("\"title\": \"雾港来信\""), std::string::npos);
    EXPECT_EQ(app::json::parse(text)["pilot_approved"], true);
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_TRUE(launches[0].config.pilot_approved);
}

TEST_F(Jobs, ResetRemovesOnlyItsEntriesAndNeverLeavesTheProject) {
    const auto folder = project("reset", "completed");
    test_support::TempDir outside_dir;
    const stdfs::path outside = outside_dir.path();
    desktop_fixtures::write(outside / "keep.txt", "keep");
    stdfs::remove_all(folder / "05_storyboards");
    stdfs::create_directory_symlink(outside, folder / "05_storyboards");
    for (const char* name : {"02_outline_batch_1.json", "03_scripts/episode_001.json", "03_scripts_txt/episode_001.txt",
                             "06_video_jobs.json", "cost_ledger.json"})
        desktop_fixtures::write(folder / name, "[]");
    auto w = window(folder);
    w->_reset_from_step(4);
    for (const char* gone : {"03_scripts", "03_scripts_index.json", "04_assets.json", "05_storyboards", "06_video_jobs.json"})
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(folder / gone))) << gone;
    for (const char* kept : {"02_outline_batch_1.json", "03_scripts_txt/episode_001.txt", "02_series_outline.json",
                             "01_story_bible.json", "source.txt", "config.json", "cost_ledger.json"})
        EXPECT_TRUE(stdfs::exists(folder / kept)) << kept;
    EXPECT_TRUE(stdfs::exists(outside / "keep.txt"));  // the link went, not what it pointed at
    EXPECT_EQ(read(folder / "status.json")["progress"], 36);
    EXPECT_EQ(w->state["status_state"], "ready");
    EXPECT_TRUE(w->force_resume_dir);

    w->state["folder"] = outside.string();
    EXPECT_THROW(w->_reset_from_step(1), std::runtime_error);
    w->state["folder"] = app::runtime_paths::PROJECTS_DIR().string();
    EXPECT_THROW(w->_reset_from_step(1), std::runtime_error);
    EXPECT_TRUE(stdfs::exists(outside / "keep.txt"));
}

// ---- one clip ---------------------------------------------------------------------------------------

TEST_F(Jobs, StoppingOneClip) {
    const auto folder = project("clip_stop", "completed");
    desktop_fixtures::write_json(folder / "06_video_jobs.json",
                                 Json::array({{{"episode", 3}, {"clip_id", "E03_C01"}, {"status", "running"}, {"task_id", "t-9"}},
                                              {{"episode", 3}, {"clip_id", "E03_C02"}, {"status", "completed"}}}));
    auto w = window(folder);
    QTableWidget table(2, 6);
    table.setItem(0, 1, new QTableWidgetItem("running"));
    table.setItem(1, 1, new QTableWidgetItem("completed"));
    ::QPushButton first, second;
    w->_stop_one_clip("3", "E03_C01", &first, &table, 0);
    EXPECT_TRUE(stdfs::exists(pl::clip_stop_signal_path(folder, 3, "E03_C01")));
    const Json record = read(folder / "06_video_jobs.json")[0];
    EXPECT_EQ(record["status"], "cancelled");
    EXPECT_EQ(record["task_id"], "t-9");
    EXPECT_EQ(first.text(), "已停止");
    EXPECT_FALSE(first.isEnabled());
    EXPECT_EQ(table.item(0, 1)->text(), "cancelled");
    EXPECT_EQ(toast(*w), "正在停止第3集 E03_C01");
    w->_stop_one_clip("3", "E03_C02", &second, &table, 1);
    EXPECT_EQ(second.text(), "停止中");
    EXPECT_EQ(table.item(1, 1)->text(), "stopping");
}

TEST_F(Jobs, ColumnButtonsReachTheCommands) {
    const auto folder = project("column_buttons", "completed");
    auto w = window(folder);
    QTest::mouseClick(w->column.regen_bible_button, Qt::LeftButton);
    ASSERT_FALSE(seams.dialogs.shown.empty());
    EXPECT_EQ(seams.dialogs.shown.back().title, "重生剧情");
    QTest::mouseClick(w->column.regen_script_button, Qt::LeftButton);
    EXPECT_EQ(seams.dialogs.shown.back().title, "重生剧本");
    seams.dialogs.confirm_answers = {true};
    QTest::mouseClick(w->column.run_button, Qt::LeftButton);
    ASSERT_EQ(launches.size(), 1u);
    ASSERT_TRUE(w->column.stop_button->isEnabled());
    QTest::mouseClick(w->column.stop_button, Qt::LeftButton);
    EXPECT_EQ(app::pipeline::REGISTRY().get(job_id).state, "stopping");
}

TEST_F(Jobs, ModelSwitchOpensTheVideoTabThenAsksWithTheNewModel) {
    const auto folder = project("switch_model", "awaiting_approval");
    auto w = window(folder);
    bool on_video_tab = false;
    desktop_fixtures::when_modal([&](QWidget* dialog) {
        auto* model = qobject_cast<desktop::ModelDialog*>(dialog);
        ASSERT_TRUE(model);
        on_video_tab = model->tabs->currentWidget() == model->video.page;
        model->reject();
    });
    w->_switch_model_regen_video();
    EXPECT_TRUE(on_video_tab);
    ASSERT_EQ(seams.dialogs.shown.back().kind, "confirm");
    EXPECT_EQ(seams.dialogs.shown.back().title, "换模型重生视频");
    EXPECT_TRUE(seams.dialogs.shown.back().message.startsWith("已保存的视频配置：火山方舟 · Seedance 2.0 · doubao-seedance-2-0-260128\n沿用"))
        << seams.dialogs.shown.back().message.toStdString();
    EXPECT_EQ(seams.dialogs.last_ok_label, "开始生成");
    EXPECT_TRUE(launches.empty());
}

TEST_F(Jobs, AWindowBuiltAwaitingApprovalShowsItsRunControlsOnceItRuns) {
    const auto icon_buttons = [](desktop::MainWindow& w) {
        return std::vector<QWidget*>{w.column.stop_button, w.new_project_button, w.open_project_button};
    };
    // The pilot's window is where the approved run starts; each way that run ends.
    for (const std::string end : {"cancelled", "failed", "completed"}) {
        SCOPED_TRACE(end);
        const auto folder = project("approved_" + end, "awaiting_approval");
        auto w = window(folder);
        for (QWidget* b : icon_buttons(*w)) EXPECT_TRUE(b->isHidden());
        QTest::mouseClick(w->column.run_button, Qt::LeftButton);
        ASSERT_FALSE(w->active_job_id.isEmpty());
        set_job({{"state", "running"}, {"stage", "视频生成"}});
        w->_poll_active_job();
        EXPECT_FALSE(w->column.stop_button->isHidden());
        EXPECT_TRUE(w->column.stop_button->isEnabled());
        if (end == "cancelled") {
            QTest::mouseClick(w->column.stop_button, Qt::LeftButton);
            EXPECT_EQ(pl::REGISTRY().get(job_id).state, "stopping");
            EXPECT_TRUE(stdfs::exists(folder / "STOP_REQUESTED"));
        }
        if (end == "completed") desktop_fixtures::write_json(folder / "status.json", {{"state", "completed"}, {"stage", "完成"}});
        set_job({{"state", end}});
        w->_poll_active_job();
        desktop::MainWindow* after = end == "completed" ? whole_replacement(w.get(), 5) : w.get();
        ASSERT_TRUE(after);
        for (QWidget* b : icon_buttons(*after)) EXPECT_FALSE(b->isHidden());
        EXPECT_TRUE(after->new_project_button->isEnabled());
        EXPECT_TRUE(after->open_project_button->isEnabled());
        if (w->_replacement) w->_replacement->close();
    }
}

TEST_F(Jobs, ClosingWhileTheOwnJobRunsAsksThenStopsItAndClosesOnceItEnded) {
    const auto folder = project("closing", "running");
    auto w = launched(folder);
    w->show();
    set_job({{"state", "running"}, {"stage", "逐集剧本"}});
    w->_poll_active_job();

    // "Cancel" keeps the window and leaves the job alone.
    seams.dialogs.confirm_answers = {false};
    EXPECT_FALSE(w->close());
    ASSERT_EQ(seams.dialogs.shown.back().kind, "confirm");
    EXPECT_EQ(seams.dialogs.shown.back().title, "关闭窗口");
    EXPECT_EQ(seams.dialogs.shown.back().message,
              "当前窗口的生成任务仍在运行。关闭窗口会先停止这个任务：已完成的结果和检查点都会保留，之后可以继续生成。");
    EXPECT_EQ(seams.dialogs.last_ok_label, "停止并关闭");
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(pl::REGISTRY().get(job_id).state, "running");
    EXPECT_FALSE(stdfs::exists(folder / "STOP_REQUESTED"));
    EXPECT_EQ(read(folder / "status.json")["state"], "running");
    EXPECT_TRUE(w->job_timer->isActive());

    // "Confirm" stops the job as the stop button does; the window waits for its end.
    seams.dialogs.confirm_answers = {true};
    EXPECT_FALSE(w->close());
    EXPECT_EQ(pl::REGISTRY().get(job_id).state, "stopping");
    EXPECT_TRUE(stdfs::exists(folder / "STOP_REQUESTED"));
    EXPECT_EQ(read(folder / "status.json")["state"], "stopping");
    EXPECT_EQ(w->column.run_button->text(), "正在停止");
    QTest::qWait(400);
    EXPECT_TRUE(w->isVisible());
    const std::size_t questions = seams.dialogs.shown.size();
    EXPECT_FALSE(w->close());  // asked once: a second close only waits
    EXPECT_EQ(seams.dialogs.shown.size(), questions);

    // The job ends on the stop, as the engine does: its status, then its thread.
    Json ended = read(folder / "status.json");
    ended["state"] = "cancelled";
    desktop_fixtures::write_json(folder / "status.json", ended);
    set_job({{"state", "cancelled"}});
    alive = false;
    ASSERT_TRUE(wait_until([&] { return !w->isVisible(); }, 5));
    EXPECT_FALSE(w->_replacement);
    EXPECT_FALSE(w->job_timer->isActive());
    EXPECT_EQ(read(folder / "status.json")["state"], "cancelled");
}

// The stopped job's end closes the window, and an edit that cannot be
// written keeps it ("保留窗口"): asked once, not again and again while the
// window stays; a later close is the user's own and asks afresh.
TEST_F(Jobs, AWindowKeptAtTheEndOfItsClosingJobIsAskedOnce) {
    const auto folder = project("closing_kept", "running");
    auto w = launched(folder);
    w->show();
    set_job({{"state", "running"}, {"stage", "逐集剧本"}});
    w->_poll_active_job();
    seams.dialogs.confirm_answers = {true};
    EXPECT_FALSE(w->close());
    // While the job stops, an edit is typed that cannot be written: a folder stands where the board was.
    w->show_step(6);
    auto* page = qobject_cast<desktop::ReviewPage*>(w->review_center);
    ASSERT_TRUE(page);
    const stdfs::path board = folder / "05_storyboards" / "episode_001.json";
    stdfs::remove(board);
    desktop_fixtures::write(board / "keep.txt", "x");
    const QString typed = page->viewer()->toPlainText() + "\n新的一行";
    page->viewer()->setPlainText(typed);

    Json ended = read(folder / "status.json");
    ended["state"] = "cancelled";
    desktop_fixtures::write_json(folder / "status.json", ended);
    set_job({{"state", "cancelled"}});
    alive = false;
    ASSERT_TRUE(wait_until([&] { return !seams.dialogs.messages("discard").isEmpty(); }, 5));
    EXPECT_FALSE(w->_closing_timer->isActive());
    EXPECT_EQ(seams.dialogs.messages("discard").size(), 1);
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(page->viewer()->toPlainText(), typed);

    seams.dialogs.discard_answers = {true};
    EXPECT_TRUE(w->close());
    EXPECT_EQ(seams.dialogs.messages("discard").size(), 2);
    EXPECT_EQ(seams.dialogs.messages("confirm").size(), 2);  // the run's and the first close's
    EXPECT_EQ(read(folder / "status.json")["state"], "cancelled");
}

namespace {

// Swallows the activation of one window: a window system that never gives it the keyboard.
struct NeverActivated : QObject {
    QObject* window = nullptr;
    bool eventFilter(QObject* watched, QEvent* event) override {
        return window && watched == window && event->type() == QEvent::WindowActivate;
    }
};

// One key as the window system hands it to the window that has the keyboard:
// the shortcut check first, then the press and the release.
void key_to(QWindow* window, const QString& text) {
    for (QEvent::Type type : {QEvent::ShortcutOverride, QEvent::KeyPress, QEvent::KeyRelease}) {
        QKeyEvent key(type, Qt::Key_unknown, Qt::NoModifier, text);
        QCoreApplication::sendEvent(window, &key);
    }
}

// Text an input method commits, to what it sees focused.
void commit_text(const QString& text) {
    QInputMethodEvent commit;
    commit.setCommitString(text);
    if (QObject* focus = QGuiApplication::focusObject()) QCoreApplication::sendEvent(focus, &commit);
}

// The user types on step 6 while the run makes the videos, until the run ends.
class HandOverKeys : public job_fixtures::Jobs {
protected:
    stdfs::path board;
    QTextEdit* editor = nullptr;
    int after_action = -1;  // where the typing goes: after the shot's action

    // The active window, on the board with "a" typed after the shot's action.
    std::unique_ptr<desktop::MainWindow> typing(const std::string& name) {
        alive = true;
        const auto folder = project(name, "running");
        board = folder / "05_storyboards" / "episode_001.json";
        // The ledger board without its dialogue line and camera move.
        Json ledger = desktop_fixtures::ledger_board();
        ledger["clips"][0].erase("dialogue");
        ledger["clips"][0]["shots"][0].erase("movement");
        desktop_fixtures::write_json(board, ledger);
        auto w = launched(folder);
        desktop_fixtures::show_active(w.get());
        EXPECT_TRUE(wait_until([&] { return w->isActiveWindow(); }, 10));
        set_job({{"state", "running"}, {"stage", "视频生成"}});
        w->_poll_active_job();
        w->show_step(6);
        auto* page = qobject_cast<desktop::ReviewPage*>(w->review_center);
        editor = page ? page->viewer() : nullptr;
        if (!editor) return nullptr;
        after_action = editor->toPlainText().indexOf("翻开账本") + 4;
        editor->setFocus(Qt::MouseFocusReason);
        QTextCursor caret(editor->document());
        caret.setPosition(after_action);
        editor->setTextCursor(caret);
        QTest::keyClicks(editor, "a");
        return w;
    }

    void end_run(desktop::MainWindow& w) {
        desktop_fixtures::write_json(board.parent_path().parent_path() / "status.json",
                                     {{"state", "completed"}, {"stage", "完成"}, {"step", 7}, {"progress", 100}});
        set_job({{"state", "completed"}});
        alive = false;
        w._poll_active_job();
    }

    bool file_has(const QString& text) const { return app::fs::read_utf8(board).find(text.toStdString()) != std::string::npos; }
};

}  // namespace

// Typing on step 6 as the run ends: keys and input-method text that the window
// system still hands to the old window while the new one is shown (once the
// place is taken, once the new window shows, after the old one let go) go on
// in the new window's editor and into the board file. The old window keeps
// the keyboard until the new one has it, or a short while when it never does.
TEST_F(HandOverKeys, KeysTypedAsTheWindowIsReplacedAtTheRunsEndReachTheNewEditor) {
    using HandOver = desktop::MainWindow::HandOver;
    for (const bool never_active : {false, true}) {
        SCOPED_TRACE(never_active ? "the new window never active" : "the new window active");
        auto w = typing(never_active ? "handover_keys_refused" : "handover_keys");
        ASSERT_TRUE(w);
        NeverActivated refusal;
        std::vector<HandOver> steps;
        desktop::MainWindow* next = nullptr;
        w->_hand_over_step = [&](HandOver step, desktop::MainWindow& taking_over) {
            steps.push_back(step);
            next = &taking_over;
            QWindow* old = w->windowHandle();
            switch (step) {
            case HandOver::page_taken:
                if (never_active) {
                    refusal.window = &taking_over;
                    qApp->installEventFilter(&refusal);
                }
                key_to(old, "b");
                commit_text("中");
                break;
            case HandOver::shown:
                EXPECT_TRUE(w->isVisible());
                key_to(old, "c");
                commit_text("文");
                break;
            case HandOver::let_go:
                // Let go once the new window has the keyboard: never into a moment where no window has it.
                if (!never_active) {
                    EXPECT_EQ(QGuiApplication::focusWindow(), taking_over.windowHandle());
                }
                key_to(old, "d");
                break;
            }
        };
        end_run(*w);
        ASSERT_TRUE(wait_until([&] { return !w->isVisible() && steps.size() == 3; }, 30));
        std::unique_ptr<desktop::MainWindow> owned(next);
        EXPECT_EQ(steps, (std::vector<HandOver>{HandOver::page_taken, HandOver::shown, HandOver::let_go}));
        ASSERT_TRUE(next && next->isVisible());
        auto* taken = qobject_cast<desktop::ReviewPage*>(next->review_center);
        ASSERT_TRUE(taken && taken->viewer());
        const QString typed = "翻开账本ab中c文d";
        EXPECT_TRUE(taken->viewer()->toPlainText().contains(typed)) << taken->viewer()->toPlainText().toStdString();
        QTest::keyClicks(taken->viewer(), "e");
        EXPECT_TRUE(wait_until([&] { return file_has(typed + "e"); }, 10)) << app::fs::read_utf8(board);
        qApp->removeEventFilter(&refusal);
        next->close();
    }
}

// A window kept at the run's end (its edit cannot be written and the user
// keeps it) takes its own keys again: they are not sent to the new window.
TEST_F(HandOverKeys, AWindowKeptAtTheRunsEndKeepsItsOwnKeys) {
    auto w = typing("handover_kept");
    ASSERT_TRUE(w);
    stdfs::remove(board);
    desktop_fixtures::write(board / "keep.txt", "x");  // a folder where the board was
    desktop::MainWindow* next = nullptr;
    w->_hand_over_step = [&](desktop::MainWindow::HandOver, desktop::MainWindow& taking_over) { next = &taking_over; };
    end_run(*w);
    ASSERT_TRUE(wait_until([&] { return !seams.dialogs.messages("discard").isEmpty(); }, 30));
    std::unique_ptr<desktop::MainWindow> owned(next);
    ASSERT_TRUE(next);
    EXPECT_TRUE(w->isVisible());
    key_to(w->windowHandle(), "k");
    EXPECT_TRUE(editor->toPlainText().contains("翻开账本ak")) << editor->toPlainText().toStdString();
    if (auto* taken = qobject_cast<desktop::ReviewPage*>(next->review_center)) {
        EXPECT_FALSE(taken->viewer()->toPlainText().contains("k")) << taken->viewer()->toPlainText().toStdString();
    }
    seams.dialogs.discard_answers = {true};
    EXPECT_TRUE(w->close());
    next->close();
}

// Typing saved on step 6, then the run ends with the board on screen or the
// live page shown: the new window has the board's undo, though the old
// window is gone right after the hand-over and step 7 was opened in between.
TEST_F(HandOverKeys, TheBoardsUndoGoesOnInTheWindowThatTakesOver) {
    for (const bool on_board : {true, false}) {
        SCOPED_TRACE(on_board ? "the board on screen" : "the live page shown");
        auto w = typing(on_board ? "handover_undo_board" : "handover_undo_live");
        ASSERT_TRUE(w);
        ASSERT_TRUE(wait_until([&] { return file_has("翻开账本a"); }, 10));
        desktop_fixtures::write_json(board.parent_path().parent_path() / "06_video_jobs.json", Json::array());
        if (!on_board) w->show_live_progress();
        desktop::MainWindow* next = nullptr;
        bool let_go = false;
        w->_hand_over_step = [&](desktop::MainWindow::HandOver step, desktop::MainWindow& taking_over) {
            next = &taking_over;
            let_go = step == desktop::MainWindow::HandOver::let_go;
        };
        end_run(*w);
        ASSERT_TRUE(wait_until([&] { return let_go; }, 30));
        std::unique_ptr<desktop::MainWindow> owned(next);
        w.reset();
        owned->show_step(7);
        ASSERT_EQ(qobject_cast<desktop::ReviewPage*>(owned->review_center)->step(), 7);
        owned->show_step(6);
        auto* page = qobject_cast<desktop::ReviewPage*>(owned->review_center);
        ASSERT_TRUE(page && page->viewer());
        QTest::keyClick(page->viewer(), Qt::Key_Z, Qt::ControlModifier);
        EXPECT_FALSE(page->viewer()->toPlainText().contains("翻开账本a"));
        EXPECT_TRUE(wait_until([&] { return file_has("翻开账本\"") && !file_has("翻开账本a"); }, 10)) << app::fs::read_utf8(board);
        owned->close();
    }
}

TEST_F(Jobs, ClosingWaitsNoLongerThanTheStopDeadlineAndAFollowedJobIsLeftAlone) {
    const auto folder = project("closing_late", "running");
    auto w = launched(folder);
    w->show();
    set_job({{"state", "running"}, {"stage", "视频生成"}});
    seams.dialogs.confirm_answers = {true};
    EXPECT_FALSE(w->close());
    seams.clock.advance(89);
    QTest::qWait(400);
    EXPECT_TRUE(w->isVisible());
    // The job never reports back: the window closes at the deadline and the project reads stopped.
    seams.clock.advance(2);
    ASSERT_TRUE(wait_until([&] { return !w->isVisible(); }, 5));
    const Json status = read(folder / "status.json");
    EXPECT_EQ(status["state"], "cancelled");
    EXPECT_EQ(status["message"], "任务已停止（安全停止超时，检查点已保留），可继续生成");

    // A window that only follows another process's job closes without a word.
    const auto foreign = project("closing_foreign", "running");
    const desktop_fixtures::JobElsewhere job(foreign);
    auto follower = window(foreign);
    follower->show();
    const std::size_t questions = seams.dialogs.shown.size();
    EXPECT_TRUE(follower->close());
    EXPECT_EQ(seams.dialogs.shown.size(), questions);
    EXPECT_FALSE(stdfs::exists(foreign / "STOP_REQUESTED"));
    EXPECT_EQ(read(foreign / "status.json")["state"], "running");
}
