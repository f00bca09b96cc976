// Renders the pages of the production road (a real run against the loopback
// services), the states a run rarely reaches on fixture projects, the project
// manager and every dialog to PNG files, for a person to look at.
// Run under Xvfb; QT_SCALE_FACTOR=2 gives the high-density renderings.
#include <QDir>
#include <QFileDialog>
#include <QElapsedTimer>
#include <QTextEdit>
#include <QThread>
#include <QThreadPool>
#include <QImage>
#include <QLineEdit>
#include <QScreen>
#include <QScrollArea>
#include <QToolTip>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QKeyEvent>
#include <QTimer>
#include <QtCore/qtestsupport_core.h>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <functional>
#include <future>
#include <memory>

#include "app/assets/asset_images.h"
#include "app/media/ffmpeg_work.h"
#include "app/pipeline/job_lock.h"
#include "app/pipeline/job_registry.h"
#include "desktop/dialogs/image_dialogs.h"
#include "desktop/dialogs/message_dialogs.h"
#include "desktop/dialogs/model_dialog.h"
#include "desktop/dialogs/project_manager_dialog.h"
#include "desktop/job_control.h"
#include "desktop/episode_joins.h"
#include "desktop/main_window.h"
#include "desktop/qt_translations.h"
#include "desktop/pages/asset_texts.h"
#include "desktop/pages/review_page.h"
#include "desktop/pages/settings_column.h"
#include "desktop/story_comparison_view.h"
#include "desktop/story_graph.h"
#include "desktop/text_fields.h"
#include "desktop/theme.h"
#include "desktop/widgets/icon_combo_box.h"
#include "desktop_fixtures.h"
#include "screenshots_road.h"

namespace {

QString out_dir;

void save(QWidget* w, const QString& name) {
    // Covers read on workers reach their cards first.
    QThreadPool::globalInstance()->waitForDone(10000);
    QApplication::processEvents();
    w->grab().save(out_dir + "/" + name + ".png");
    std::printf("%s/%s.png\n", qPrintable(out_dir), qPrintable(name));
}

void show_and_save(QWidget* w, const QString& name) {
    w->show();
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    save(w, name);
    w->close();
}

// The job lock a running job holds in its folder: a window shows a live
// status as running only while some job holds the project.
std::optional<app::storage::FileLock> running_job(const std::filesystem::path& folder) {
    return app::pipeline::acquire_holder_lock(folder / app::pipeline::PIPELINE_LOCK_FILE);
}

// Grabs whatever modal dialog `open` runs, then closes it.
void save_modal(const QString& name, const std::function<void()>& open) {
    QTimer::singleShot(400, [name] {
        if (QWidget* w = QApplication::activeModalWidget()) {
            save(w, name);
            w->close();
        }
    });
    open();
}

// The right-hand column of a shown window.
void save_column(desktop::MainWindow& window, const QString& name) {
    window.show();
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    if (auto* column = window.findChild<QWidget*>("rightbarScroll")) save(column, name);
    window.close();
}

// A project in one state of its life, for the column pictures.
std::filesystem::path column_project(const std::string& name, const app::Json& status, const app::Json& tasks) {
    const auto folder = app::runtime_paths::PROJECTS_DIR() / name;
    std::filesystem::create_directories(folder);
    desktop_fixtures::write_json(folder / "config.json", {{"title", "雾港来信"}, {"generation_mode", "sample"},
                                                          {"episode_count", 24}, {"pilot_episodes", 3}});
    desktop_fixtures::write(folder / "source.txt", "雾港的清晨，邮差林舟推开锈蚀的铁门。");
    desktop_fixtures::write_json(folder / "status.json", status);
    if (!tasks.empty()) desktop_fixtures::write_json(folder / "06_video_jobs.json", tasks);
    desktop_fixtures::write_json(folder / "cost_ledger.json", app::Json::array({{{"cost_cny", 0.4127}}, {{"cost_cny", 1.2}}}));
    return folder;
}

void save_column_states() {
    using app::Json;
    {
        desktop::MainWindow blank(true);
        save_column(blank, "column_no_project");
    }
    {
        // A first set-up: the column and the import page show it as the dialog closes.
        desktop::MainWindow blank(true);
        blank.show();
        QTimer::singleShot(400, [] {
            auto* config = qobject_cast<desktop::ModelDialog*>(QApplication::activeModalWidget());
            if (!config) return;
            config->script_form.kind->setCurrentIndex(config->script_form.kind->findText("DeepSeek · 官方 API"));
            config->script_form.model->setText("deepseek-v4-flash");
            config->script_form.key->setText("sk-first-setup");
            config->reject();
        });
        blank.open_config();
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
        save(&blank, "main_window_after_first_setup");
        save_column(blank, "column_after_first_setup");
        std::error_code ec;
        std::filesystem::remove(app::runtime_paths::CONFIG_PATH(), ec);
    }
    const Json clips = Json::array({{{"episode", 1}, {"clip_id", "E01_C01"}, {"status", "completed"}, {"provider", "ark"}},
                                    {{"episode", 1}, {"clip_id", "E01_C02"}, {"status", "failed"}, {"provider", "ark"}}});
    const std::pair<const char*, Json> states[] = {
        {"column_imported", {{"state", "ready"}, {"stage", "等待"}, {"progress", 0}}},
        {"column_running", {{"state", "running"}, {"stage", "第12集分镜生成中（引用校验与资产同步）"}, {"progress", 58}, {"step", 6}}},
        {"column_awaiting_approval", {{"state", "awaiting_approval"}, {"stage", "样片待确认"}, {"progress", 100}, {"step", 7}}},
        {"column_completed", {{"state", "completed"}, {"stage", "全部完成"}, {"progress", 100}, {"step", 7}}},
    };
    // Long model and service names, as a configured user has them.
    desktop_fixtures::write_json(app::runtime_paths::CONFIG_PATH(),
                                 {{"script", {{"model", "doubao-seed-1-6-thinking-250715"}}},
                                  {"video", {{"provider", "火山方舟 · Seedance 1.0 Pro Fast"}}}});
    for (const auto& [name, status] : states) {
        const auto folder = column_project(std::string("column_") + name, status,
                                           std::string(name) == "column_imported" ? Json::array() : clips);
        const auto holder = status["state"] == "running" ? running_job(folder) : std::nullopt;
        desktop::MainWindow window(false, QString::fromStdString(folder.string()));
        save_column(window, name);
        if (std::string(name) == "column_imported") {
            window.viewing_step = 3;
            window._refresh_step_actions();
            save_column(window, "column_imported_step3");
        }
        if (std::string(name) == "column_awaiting_approval") {
            // Back to sample mode while the pilot waits: the approval face.
            window.column.generation_mode_buttons["sample"]->click();
            save_column(window, "column_awaiting_approval_sample");
        }
    }
}


// The live centre pages on fixture projects.
void live_pages(const QString& picture) {
    namespace fx = desktop_fixtures;
    using app::Json;
    {
        const auto folder = fx::live_project("第1章_等3份_20261217_090000", "ready", "小说导入");
        desktop::MainWindow w(false, QString::fromStdString(folder.string()));
        show_and_save(&w, "live_import_imported");
    }
    {
        const auto folder = fx::live_project("雾港来信_20261217_091000", "running", "逐集剧本", "第3集剧本写作中");
        const std::string script =
            "第3集 雾中来信\n\n【场景一】雾港码头 · 清晨\n林舟：这封信，寄件人一栏是空的。\n老周：空的？那就是没人想让你知道。\n";
        for (int ep = 1; ep <= 3; ++ep)
            fx::write(folder / "03_scripts_txt" / ("第00" + std::to_string(ep) + "集.txt"), script);
        const auto holder = running_job(folder);
        desktop::MainWindow w(false, QString::fromStdString(folder.string()));
        w.show();
        w._refresh_live_boxes(4, false);
        app::models::JobStatus job;
        job.state = "running";
        job.message = "E03_C02 片段提交中";
        job.step_progress = 37;
        w._update_wait_chip(job, false, 0);
        save(&w, "live_running_scripts");
        w._activity_tick = 1;
        w._update_wait_chip(job, true, 185);
        save(&w, "live_running_waiting");
        w.close();
    }
    {
        const auto folder = fx::live_project("雾港来信_20261217_091500", "running", "全剧大纲", "第7集大纲生成中");
        Json cards = Json::array();
        for (int i = 1; i <= 6; ++i)
            cards.push_back({{"episode", i}, {"title", "第" + std::to_string(i) + "封来信"},
                             {"synopsis", "时间：第" + std::to_string(i) + "天；地点：雾港码头；人物：林舟、沈砚；起因：一封旧信；经过：追查邮戳；结果：旧案露出新线索"}});
        fx::write_json(folder / "02_series_outline.json", {{"episode_cards", cards}});
        const auto holder = running_job(folder);
        desktop::MainWindow w(false, QString::fromStdString(folder.string()));
        show_and_save(&w, "live_running_outline");
    }
    {
        const auto folder = fx::live_project("雾港来信_20261217_092000", "running", "角色定妆", "生成角色定妆照");
        Json characters = Json::array();
        const char* names[] = {"林舟", "老周", "沈月", "阿福", "码头工人"};
        for (int i = 0; i < 5; ++i) {
            const auto path = folder / "04_character_images" / ("c" + std::to_string(i) + ".png");
            std::filesystem::create_directories(path.parent_path());
            QFile::copy(picture, QString::fromStdString(path.string()));
            characters.push_back({{"id", "c" + std::to_string(i)}, {"name", names[i]}, {"status", "completed"},
                                  {"path", path.string()}});
        }
        fx::write_json(folder / "04_character_images.json", characters);
        const auto still = folder / "04_asset_images" / "loc1.png";
        std::filesystem::create_directories(still.parent_path());
        QFile::copy(picture, QString::fromStdString(still.string()));
        fx::write_json(folder / "04_asset_images.json",
                       Json::array({{{"kind", "locations"}, {"id", "loc1"}, {"name", "雾港码头"}, {"label", "场景"},
                                     {"status", "completed"}, {"path", still.string()}}}));
        const auto holder = running_job(folder);
        desktop::MainWindow w(false, QString::fromStdString(folder.string()));
        w.show();
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
        w._refresh_live_boxes(5, false);
        save(&w, "live_running_assets");
        w.close();
    }
    {
        const auto folder = fx::live_project("雾港来信_20261217_093000", "running", "样片视频生成", "E01_C03 渲染中");
        Json tasks = Json::array();
        for (int c = 1; c <= 6; ++c)
            tasks.push_back({{"episode", 1 + (c > 3)}, {"clip_id", "E0" + std::to_string(1 + (c > 3)) + "_C0" + std::to_string(c)},
                             {"status", c <= 2 ? "completed" : c == 3 ? "running" : "pending"}, {"task_id", "t" + std::to_string(c)},
                             {"remote_status", c == 3 ? "RUNNING" : ""}, {"elapsed_seconds", c == 3 ? 95 : 0}});
        fx::write_json(folder / "06_video_jobs.json", tasks);
        const auto holder = running_job(folder);
        desktop::MainWindow w(false, QString::fromStdString(folder.string()));
        show_and_save(&w, "live_video_step");
    }
    {
        const auto folder = fx::live_project("雾港来信_20261217_094000", "completed", "剧情发展");
        fx::write_json(folder / "01_story_bible.json", {{"logline", "邮差林舟在雾港追查一封无人认领的信。"}});
        fx::write(folder / "original_source.txt", "原著");
        fx::write(folder / "00_adapted_novel.txt", "改编稿");
        fx::write_json(folder / "00_adapted_novel.json", {{"title", "雾港来信"}});
        desktop::MainWindow w(false, QString::fromStdString(folder.string()));
        show_and_save(&w, "live_plot_development");
    }
}

// The column and window while job control drives them: running, stopping,
// released after a stop that never reported, failed; and its two questions.
void save_job_states() {
    using app::Json;
    const Json clips = Json::array({{{"episode", 1}, {"clip_id", "E01_C01"}, {"status", "completed"}, {"provider", "ark"}}});
    const auto folder = column_project("job_running", {{"state", "running"}, {"stage", "逐集剧本"}, {"progress", 30},
                                                       {"step_progress", 37}, {"step", 4}}, clips);
    {
        const auto holder = running_job(folder);
        desktop::MainWindow window(false, QString::fromStdString(folder.string()));
        window._resume_timer->stop();
        window.job_timer->stop();
        save_column(window, "job_running");
        window.stop_current_task();
        window.job_timer->stop();
        save_column(window, "job_stopping");
        window.show();
        window._force_release_after_stop();
        QTest::qWait(400);
        save(&window, "job_forced_release");
        window.close();
        save_modal("job_confirm_sample", [&] {
            desktop::confirm(&window, "生成样片", QString::fromStdString(desktop::sample_confirm_text(4, "逐集剧本", 3)),
                             "生成样片");
        });
        // Finished clips a launch makes again: the approval's own question and the full run's confirmation.
        const std::string again = desktop::rerender_line(2, {"portrait"});
        save_modal("job_confirm_approve_rerender", [&] {
            desktop::confirm(&window, "确认续跑", QString::fromStdString(desktop::approve_confirm_text(2, again)),
                             "确认续跑");
        });
        save_modal("job_confirm_full_rerender", [&] {
            desktop::confirm(&window, "生成全部",
                             QString::fromStdString(desktop::full_confirm_text(
                                 7, "视频生成", "共 3 集，已完成 3 集，剩余约 0 集",
                                 desktop::rerender_line(24, {"model", "resolution"}))),
                             "生成全部");
        });
        // A finished clip's file deleted by hand: its episode remains, and the clip is paid again.
        save_modal("job_confirm_full_file_gone", [&] {
            desktop::confirm(&window, "生成全部",
                             QString::fromStdString(desktop::full_confirm_text(7, "视频生成", "共 3 集，已完成 2 集，剩余约 1 集",
                                                                               desktop::rerender_line(0, {}, 1))),
                             "生成全部");
        });
        // Every line the plan can add: a cut records file, clips sent back by
        // the speech review, clips new to joined episodes, clip files replaced
        // by hand, a picture that stops clips, a clip without a length, an
        // episode joined again from its board and a length the service makes otherwise.
        save_modal("job_confirm_full_plan_lines", [&] {
            std::ofstream(folder / "06_video_jobs.json") << "[{\"episode\": 1, \"clip_id\": \"E01_C";
            std::string lines = desktop::with_damaged_records(
                desktop::damaged_records_text(folder, {"06_video_jobs.json"}),
                desktop::plan_lines(desktop::rerender_line(1, {}, 0, 0, 24, {}, 1), {{1, 1}, {3, 2}},
                                    {"E02_C03", "E02_C05"},
                                    {{"角色「林晚」的参考图（C_LW.png）无法使用：文件不是可读的图片", 15}},
                                    {{1, "E01_C09"}}, {2}));
            lines += "\n" + desktop::length_line({{1, "E01_C04", app::Json(16.5), 15}}, "ark");
            desktop::confirm(&window, "生成全部",
                             QString::fromStdString(desktop::full_confirm_text(7, "视频生成", "共 3 集，已完成 0 集，剩余约 3 集",
                                                                               lines)),
                             "生成全部");
        });
        // A writer's board the storyboard step plans anew, with why.
        save_modal("job_confirm_full_writer_board", [&] {
            const std::string lines = desktop::plan_lines(
                desktop::rerender_line(8, {"storyboard"}, 0, 0, 0, {"第 1 集分镜"}), {}, {}, {}, {}, {},
                {desktop::writer_board_line({1, {{8, app::pipeline::board_fault::NO_SHOTS}}})});
            desktop::confirm(&window, "生成全部",
                             QString::fromStdString(desktop::full_confirm_text(7, "视频生成", "共 3 集，已完成 3 集，剩余约 0 集",
                                                                               lines)),
                             "生成全部");
        });
        save_modal("job_confirm_regen_bible", [&] {
            desktop::confirm(&window, "重生剧情", QString::fromStdString(desktop::regen_bible_text(100)));
        });
        // The questions a close asks: while the job runs, while pictures are made, with an edit that cannot be written.
        namespace jt = desktop::job_texts;
        namespace at = desktop::asset_texts;
        namespace rt = desktop::review_texts;
        save_modal("close_during_job", [&] { desktop::confirm(&window, jt::CLOSE_TITLE, jt::CLOSE_MESSAGE, jt::CLOSE_OK); });
        save_modal("close_during_pictures", [&] {
            desktop::confirm(&window, at::CLOSE_PICTURES_TITLE, at::CLOSE_PICTURES_MESSAGE, at::CLOSE_PICTURES_OK);
        });
        save_modal("close_edit_not_saved", [&] {
            desktop::confirm_discard(&window, rt::SAVE_FAILED_TITLE,
                                     QString(rt::SAVE_FAILED) + "只读文件系统：" +
                                         QString::fromStdString((folder / "05_storyboards" / "episode_001.json").string()) +
                                         rt::CLOSE_KEPT,
                                     rt::DISCARD_AND_CLOSE, rt::KEEP_WINDOW);
        });
        // The retry of clips whose submission the video service never confirmed.
        save_modal("job_resubmit_unconfirmed", [&] {
            desktop::confirm_discard(
                &window, jt::RESUBMIT_TITLE,
                QString::fromStdString(desktop::resubmit_unconfirmed_text(
                    {"E02_C01", "E02_C02", "E02_C03", "E02_C04", "E02_C05", "E02_C06", "E02_C07", "E02_C08"}, "火山方舟")),
                jt::RESUBMIT_OK, jt::RESUBMIT_KEEP);
        });
    }
    {
        // A video stage stopped and opened again.
        Json stopped = Json::array();
        for (int c = 1; c <= 16; ++c)
            stopped.push_back({{"episode", 1 + (c - 1) / 8},
                               {"clip_id", "E0" + std::to_string(1 + (c - 1) / 8) + "_C0" + std::to_string(1 + (c - 1) % 8)},
                               {"status", "cancelled"},
                               {"message", "本地任务已停止；远端已提交任务仍可能继续，任务编号已保留"}});
        const auto video = column_project("video_stopped", {{"state", "cancelled"}, {"stage", "视频生成"}, {"progress", 92},
                                                            {"step", 7}, {"message", "任务已停止，当前阶段及检查点均已保留"}},
                                          stopped);
        desktop::MainWindow window(false, QString::fromStdString(video.string()));
        window._resume_timer->stop();
        show_and_save(&window, "video_stopped");
    }
    const auto failed = column_project("job_failed", {{"state", "running"}, {"stage", "视频生成"}, {"progress", 90}}, clips);
    desktop::MainWindow window(false, QString::fromStdString(failed.string()));
    window._resume_timer->stop();
    window.job_timer->stop();
    window._sync_terminal_status({{"state", "failed"},
                                  {"stage", "视频生成"},
                                  {"message", "第3集片段 E03_C02 生成失败：视频服务返回 429（请求过于频繁），已保留完成的片段，可从失败阶段继续生成"}});
    save_column(window, "job_failed");

    // A run a full disk ended at step 7: its failure and cause came through
    // the registry, as its own last status write never reached the disk.
    {
        namespace pl = app::pipeline;
        const auto full = column_project("job_full_disk", Json::object(), clips);
        const std::string id = pl::REGISTRY().create()->id;
        const std::string cause = "磁盘空间不足：" + (full / "06_video_jobs.json").string();
        pl::REGISTRY().update(id, {{"project_dir", full.string()}, {"stage", "视频生成"}, {"progress", 58}, {"step", 7},
                                   {"state", "failed"}, {"message", cause}});
        desktop_fixtures::write_json(full / "status.json", {{"id", id}, {"state", "running"}, {"stage", "视频生成"},
                                                            {"progress", 58}, {"step", 7}, {"project_dir", full.string()},
                                                            {"message", "已完成本轮 14/24 个片段（2 路并发）"}});
        desktop::MainWindow ended(false, QString::fromStdString(full.string()));
        ended._resume_timer->stop();
        show_and_save(&ended, "job_failed_full_disk");
    }
    // A project left "running" by a program that died mid-run: shown interrupted at once.
    {
        const auto left = column_project("job_left_running", {{"state", "running"}, {"stage", "并行分镜"}, {"progress", 64},
                                                              {"step", 6}, {"message", "第2集分镜生成中"}},
                                         clips);
        desktop::MainWindow reopened(false, QString::fromStdString(left.string()));
        reopened._resume_timer->stop();
        show_and_save(&reopened, "job_reopened_after_dead_program");
    }
}

using screenshots::settle;

// Where the keyboard is: the focus ring on "配置", the title bar's buttons,
// "重选小说" and a step row, each reached as by Tab.
void save_focus_states() {
    const auto folder = desktop_fixtures::live_project("第1章_等3份_20261217_093000", "ready", "小说导入");
    desktop::MainWindow w(false, QString::fromStdString(folder.string()));
    w._resume_timer->stop();
    w.show();
    w.activateWindow();
    QApplication::setActiveWindow(&w);
    settle(200);
    const std::pair<QWidget*, const char*> controls[] = {
        {w.title_bar->config_button, "focus_config"},
        {w.title_bar->min_button, "focus_minimise"},
        {w.title_bar->max_button, "focus_maximise"},
        {w.findChild<QWidget*>("replaceNovel"), "focus_replace_novel"},
        {std::get<0>(w.step_widgets[0]), "focus_step_row"},
        {w.skill_label, "focus_skill_line"},
        {w.column.generation_mode_buttons["full"], "focus_mode_segment"},
    };
    for (const auto& [control, name] : controls) {
        if (!control) continue;
        control->setFocus(Qt::TabFocusReason);
        settle(100);
        save(&w, name);
    }
    w.close();
}

// The review pages of a fixture project and the overview empty and mid-run.
// Turns the event loop until the step-7 page shows its episode cards (the
// listing cuts the covers with ffmpeg first) and their marks are judged, at most 30 s.
void settle_video_cards(desktop::MainWindow& window) {
    for (int waited = 0; waited < 30000 && !(window.running_page && !window.running_page->live_video_cards.empty());
         waited += 500)
        settle(500);
    desktop_fixtures::joins_judged(window, 30000);
    settle(500);
}

void save_review_states() {
    namespace fx = desktop_fixtures;
    fx::fresh_projects();  // the empty overview finds no project to fall back on
    {
        desktop::MainWindow blank(true);
        screenshots::size_window(&blank, {1400, 900});
        blank.show();
        blank.show_overview();
        save(&blank, "overview_empty");
        blank.close();
    }
    const auto folder = fx::storyboard_project("雾港来信_20261218_090000");
    fx::write(folder / "original_source.txt", "第一章 雾港\n雾港的清晨，邮差林舟推开锈蚀的铁门。\n");
    fx::write_json(folder / "00_character_rename_map.json", {{"林小舟", "林舟"}, {"老周", "周叔"}});
    fx::write_json(folder / "03_scripts" / "episode_001.json",
                   {{"episode", 1}, {"title", "亡父来信"}, {"logline", "林舟收到寄自亡父的信。"}, {"summary", ""},
                    {"scenes", app::Json::array({{{"location", "雾港码头"}, {"description", "清晨，雾气弥漫，林舟在码头分拣邮件。"},
                                                   {"dialogue", app::Json::array({{{"speaker", "林舟"}, {"line", "这封信……是父亲的字。"}},
                                                                                  {{"speaker", "周叔"}, {"line", "别拆，交给我。"}}})}}})}});
    fx::write(folder / "03_scripts_txt" / "第002集.txt", "第2集 旧案\n\n场景一：海关档案室（夜）\n沈砚翻出二十年前的货单。\n");
    app::Json clips = app::Json::array();
    for (int c = 1; c <= 3; ++c)
        clips.push_back({{"clip_id", "E001_C0" + std::to_string(c)},
                         {"duration_seconds", 8},
                         {"video_prompt", "雾中码头，冷色调"},
                         {"dialogue", app::Json::array({{{"speaker", "林舟"}, {"line", c == 1 ? "这封信是父亲的字。" : "我得去一趟旧城邮局。"},
                                                        {"start_second", 1}, {"end_second", 4}}})}});
    const app::Json board = {{"episode", 1}, {"title", "亡父来信"}, {"clips", clips}};
    fx::write_json(folder / "05_storyboards" / "episode_001.json", board);
    fx::write_json(folder / "05_storyboards_index.json", app::Json::array({board}));

    desktop::MainWindow window(false, QString::fromStdString(folder.string()));
    // The status files below are written by hand: no job to offer resuming.
    window._resume_timer->stop();
    screenshots::size_window(&window, {1400, 900});
    window.show();
    // Steps 1, 4 and 6 as they stand are pictured on the production road; here the script's JSON form.
    window.show_step(4);
    if (auto* page = qobject_cast<desktop::ReviewPage*>(window.review_center)) {
        page->selector()->setCurrentIndex(1);
        save(&window, "review_step4_script_json");
    }

    app::Json tasks = app::Json::array();
    const char* states[] = {"completed", "completed", "failed", "running", "waiting", "pending"};
    for (int i = 0; i < 6; ++i)
        tasks.push_back({{"episode", 1}, {"clip_id", "E001_C0" + std::to_string(i + 1)}, {"status", states[i]},
                         {"provider", "autodl_api"}, {"task_id", i < 5 ? "autodl-task-00" + std::to_string(i + 1) : ""},
                         {"remote_status", i == 3 ? "RUNNING" : ""}, {"duration_seconds", 8},
                         {"error", i == 2 ? "远端返回 500" : ""}});
    fx::write_json(folder / "06_video_jobs.json", tasks);
    fx::write_json(folder / "status.json", {{"state", "running"}, {"stage", "第7步 · 视频生成"}, {"progress", 80},
                                           {"step", 7}, {"message", "第1集 片段 4/6 生成中"}});
    // One short real video, copied per episode, so the covers can be made.
    const auto sample = folder.parent_path() / "sample_episode.mp4";
    const std::string make = "ffmpeg -v error -y -f lavfi -i color=c=0x3b5a7a:s=160x284:d=1 -pix_fmt yuv420p '" +
                             sample.string() + "'";
    if (std::system(make.c_str()) != 0) std::fprintf(stderr, "ffmpeg could not make the sample video\n");
    std::filesystem::create_directories(folder / "07_final_episodes");
    const auto episode_video = [&](int e) {
        char name[32];
        std::snprintf(name, sizeof name, "episode_%03d.mp4", e);
        std::error_code ec;
        std::filesystem::copy_file(sample, folder / "07_final_episodes" / name,
                                   std::filesystem::copy_options::overwrite_existing, ec);
    };
    for (int e = 1; e <= 5; ++e) episode_video(e);
    window.show_overview();
    // The figures come from a worker that cuts the covers first; a busy machine needs longer.
    for (int waited = 0; waited < 30000 && !(window.overview_donut && window.overview_donut->value() > 0); waited += 500)
        settle(500);
    settle(500);
    save(&window, "overview_mid_run");

    for (auto& t : tasks) t["status"] = "completed";
    fx::write_json(folder / "06_video_jobs.json", tasks);
    fx::write_json(folder / "status.json", {{"state", "completed"}, {"stage", "完成"}, {"progress", 100}, {"step", 7},
                                           {"message", "已完成 24 集"}});
    for (int e = 1; e <= 24; ++e) episode_video(e);
    // Step 7 with one failed clip while the pilot waits for the decision.
    window.state["tasks"][2]["status"] = "failed";
    window.state["tasks"][2]["error"] = "远端返回 500：显存不足";
    window.state["status_state"] = "awaiting_approval";
    window.show_step(7);
    // The cards wait for the listing, which cuts the 24 covers with ffmpeg first.
    settle_video_cards(window);
    save(&window, "review_step7");
    // The same clip left unconfirmed by a Seedance gateway's HTTP 500.
    window.state["tasks"][2]["remote_status"] = "SUBMISSION_UNCONFIRMED";
    window.state["tasks"][2]["provider_label"] = "火山方舟 · Seedance 2.0";
    window.state["tasks"][2]["error"] = "Seedance 提交未确认（HTTP 500），已保留记录防止重复提交；请先到服务平台核对任务是否已创建，避免重复扣费";
    window.state["status_state"] = "failed";
    window.show_step(7);
    settle(500);
    save(&window, "review_step7_unconfirmed");
    // Episode 3 of a run whose join met a full disk: its clips are made
    // again, its file is cut short and its record says completed.
    {
        std::ifstream in(sample, std::ios::binary);
        const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto cut = folder / "07_final_episodes" / "episode_003.mp4";
        fx::write(cut, whole.substr(0, whole.size() / 2));
        fx::write_json(folder / "07_final_episodes.json",
                       app::Json::array({{{"episode", 3}, {"status", "completed"}, {"path", cut.string()}}}));
        for (auto& t : tasks) t["episode"] = 3;
        tasks[3]["status"] = "running";
        fx::write_json(folder / "06_video_jobs.json", tasks);
        window.state["tasks"] = tasks;
        window.state["status_state"] = "running";
        window.show_step(7);
        settle_video_cards(window);
        save(&window, "review_step7_after_failed_join");
    }
    // Every clip of episode 3 made, yet its join failed: the run ended on it.
    for (auto& t : tasks) t["status"] = "completed";
    fx::write_json(folder / "06_video_jobs.json", tasks);
    fx::write_json(folder / "07_final_episodes.json",
                   app::Json::array({{{"episode", 3},
                                      {"status", "failed"},
                                      {"error", "FFmpeg 合成失败：视频文件不完整或已损坏，无法解码"}}}));
    window.state["status_state"] = "failed";
    window._refresh_clip_list();
    window.show_step(7);
    settle_video_cards(window);
    save(&window, "review_step7_join_failed");

    // A finished series whose episode 3 was made again in part and one of its
    // clips stopped: the run ended with episode 3 not joined from its new
    // clips, so both step-7 pages show its file as the old version.
    for (auto& t : tasks) t["status"] = "completed";
    tasks[3]["remote_status"] = "SUCCESS";
    episode_video(3);  // the earlier episode, whole
    tasks[4]["status"] = "cancelled";
    tasks[4]["task_id"] = "";  // stopped before it was sent: nothing renders it on a server
    tasks[4]["message"] = "已停止该片段，其它片段继续生成";
    fx::write_json(folder / "06_video_jobs.json", tasks);
    fx::write_json(folder / "07_final_episodes.json",
                   app::Json::array({{{"episode", 3}, {"status", "failed"}, {"error", "视频片段不完整：5/6"}}}));
    fx::write_json(folder / "status.json", {{"state", "awaiting_video"}, {"stage", "视频待生成"}, {"progress", 94},
                                           {"step", 7}, {"message", "本轮完成 5/6 个片段（8 路并发）"}});
    window.state["tasks"] = tasks;
    window.state["status_state"] = "awaiting_video";
    window._refresh_clip_list();
    window.show_step(7);
    settle_video_cards(window);
    save(&window, "review_step7_old_version");
    window.show_live_progress();
    settle_video_cards(window);
    save(&window, "live_step7_old_version");
    {
        // Episode 2's records changed while the judgement of old versions is held on the pool: its card waits, marked.
        const auto gate = std::make_shared<std::promise<void>>();
        const std::shared_future<void> opened = gate->get_future().share();
        window._judge_joins = [opened](const std::string& project, const app::Json& clips) {
            opened.wait();
            return desktop::episode_joins::currency(project, clips);
        };
        app::Json more = tasks;
        more.push_back({{"episode", 2}, {"clip_id", "E002_C01"}, {"status", "completed"}});
        fx::write_json(folder / "06_video_jobs.json", more);
        window._refresh_clip_list();
        window._refresh_live_files(7);
        settle(500);
        save(&window, "live_step7_judging");
        gate->set_value();
        window._judge_joins = nullptr;
        fx::write_json(folder / "06_video_jobs.json", tasks);
        window._refresh_clip_list();
        desktop_fixtures::joins_judged(window, 30000);
    }
    // A finished series whose episode 3 was joined before one of its clips
    // was made again, every clip job completed: episode 3 is the old version.
    {
        app::Json manifest = app::Json::array();
        for (auto& t : tasks) {
            t["status"] = "completed";
            t["task_id"] = "";
            t["remote_status"] = "SUCCESS";
            t["error"] = "";
            const auto clip = folder / "06_video_clips" / ("episode_003_" + t["clip_id"].get<std::string>() + ".mp4");
            std::filesystem::create_directories(clip.parent_path());
            std::error_code ec;
            std::filesystem::copy_file(sample, clip, std::filesystem::copy_options::overwrite_existing, ec);
            t["path"] = clip.string();
        }
        for (int e = 1; e <= 24; ++e) {
            char name[32];
            std::snprintf(name, sizeof name, "episode_%03d.mp4", e);
            const auto video = (folder / "07_final_episodes" / name).string();
            app::Json inputs = app::Json::array();
            if (e == 3)
                for (const auto& t : tasks) inputs.push_back(app::media::file_signature(t["path"].get<std::string>()));
            manifest.push_back({{"episode", e}, {"status", "completed"}, {"path", video}, {"inputs", inputs},
                                {"video", app::media::file_signature(video)}, {"join", "copy"}});
        }
        fx::write_json(folder / "07_final_episodes.json", manifest);
        settle(20);
        std::error_code ec;
        std::filesystem::copy_file(sample, tasks[2]["path"].get<std::string>(),
                                   std::filesystem::copy_options::overwrite_existing, ec);  // made again
        fx::write_json(folder / "06_video_jobs.json", tasks);
        fx::write_json(folder / "status.json", {{"state", "completed"}, {"stage", "完成"}, {"progress", 100}, {"step", 7},
                                               {"message", "已完成 24 集"}});
        window.state["tasks"] = tasks;
        window.state["status_state"] = "completed";
        window._refresh_clip_list();
        screenshots::size_window(&window, {1366, 768});
        // Scrolled to episode 3's card, the third in the grid.
        const auto show_third = [&](QWidget* page) {
            auto* area = page == window.running_page && window.running_page ? window.running_page->live_video_scroll.data()
                         : page                                               ? page->findChild<QScrollArea*>()
                                                                              : nullptr;
            if (!area || !area->widget()) return;
            for (auto* card : area->widget()->findChildren<::QPushButton*>())
                if (card->accessibleName().startsWith("第 03 集")) area->ensureWidgetVisible(card, 0, 40);
            settle(300);
        };
        window.show_step(7);
        settle_video_cards(window);
        show_third(window.review_center);
        save(&window, "review_step7_joined_before_remake");
        window.show_live_progress();
        settle_video_cards(window);
        show_third(window.running_page);
        save(&window, "live_step7_joined_before_remake");
        window.show_overview();
        for (int waited = 0; waited < 30000 && !(window.overview_donut && window.overview_donut->value() > 0); waited += 500)
            settle(500);
        settle(1000);
        save(&window, "overview_joined_before_remake");
        screenshots::size_window(&window, {1400, 900});
    }
    // The overview's task table reached by keyboard: the ring on a row's stop.
    tasks[5]["status"] = "running";
    tasks[5].erase("provider");  // a clip of the direct service, its record not yet told of its task
    fx::write_json(folder / "06_video_jobs.json", tasks);
    // Its paid task is created and polled: its client's task file names it before the clip's record does.
    fx::write_json(folder / "06_video_clips" / "episode_003_E001_C06.ark.task.json",
                   {{"task_id", "cgt-20261229-0006"}, {"input_fingerprint", "f"}, {"last_status", "RUNNING"}});
    window.show_overview();
    settle(1500);
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    // Tab from the table, as a keyboard user goes, until the last row's stop has the focus.
    if (auto* table = window.overview_center->findChild<QTableWidget*>()) table->setFocus(Qt::TabFocusReason);
    for (int i = 0; i < 12 && QApplication::focusWidget() &&
                    QApplication::focusWidget()->accessibleName() != "停止，E001_C06";
         ++i) {
        QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        QApplication::sendEvent(QApplication::focusWidget(), &tab);
        settle(50);
    }
    settle(300);
    save(&window, "overview_row_stop_focused");
    window.close();
}

}  // namespace

// Step 5 with its character and still cards: pictures, missing ones, one failed,
// one running, one queued, one bound voice.
void save_asset_page(const std::filesystem::path& folder) {
    namespace ai = app::asset_images;
    app::Json lib = {{"characters", {{{"id", "C1"}, {"name", "林舟"}, {"prompt", "短发，灰色风衣"}},
                                     {{"id", "C2"}, {"name", "苏晚"}, {"prompt", "长发，墨绿旗袍"}},
                                     {{"id", "C3"}, {"name", "老邮差"}, {"prompt", "白发，邮差制服"}},
                                     {{"id", "C4"}, {"name", "码头少年"}, {"prompt", "瘦削，补丁外套"}}}},
                     {"locations", {{{"id", "L1"}, {"name", "雾港码头"}, {"prompt", "石阶"}},
                                    {{"id", "L2"}, {"name", "邮局大厅"}, {"prompt", "柜台"}},
                                    {{"id", "L3"}, {"name", "旧仓库"}, {"prompt", "铁门"}}}},
                     {"props", {{{"id", "P1"}, {"name", "黄铜怀表"}, {"prompt", "怀表"}},
                                {{"id", "P2"}, {"name", "褪色的来信"}, {"prompt", "信封"}},
                                {{"id", "P3"}, {"name", "邮差挎包"}, {"prompt", "挎包"}},
                                {{"id", "P4"}, {"name", "灯塔钥匙"}, {"prompt", "钥匙"}}}}};
    desktop_fixtures::write_json(folder / "04_assets.json", lib);
    const std::pair<const char*, QColor> pictures[] = {{"L1", QColor("#35524a")}, {"P1", QColor("#8a6d3b")},
                                                       {"P2", QColor("#4a4f6b")}};
    for (const auto& [id, colour] : pictures) {
        const auto path = ai::image_folder(folder) / (std::string(id) + ".png");
        std::filesystem::create_directories(path.parent_path());
        QImage img(640, id[0] == 'L' ? 360 : 640, QImage::Format_RGB32);
        img.fill(colour);
        img.save(QString::fromStdString(path.string()));
        ai::update_record(folder, id[0] == 'L' ? "locations" : "props", id,
                          {{"status", "completed"}, {"path", path.string()}});
    }
    for (const auto& [id, colour] : {std::pair<const char*, QColor>{"C1", QColor("#5a4a6b")}, {"C3", QColor("#6b5a3b")}}) {
        const auto path = folder / "04_character_images" / (std::string(id) + ".png");
        std::filesystem::create_directories(path.parent_path());
        QImage img(512, 768, QImage::Format_RGB32);
        img.fill(colour);
        img.save(QString::fromStdString(path.string()));
    }
    desktop_fixtures::write(folder / "04_voice_refs" / "C1.wav", "RIFF....WAVE");
    desktop::MainWindow window(false, QString::fromStdString(folder.string()));
    screenshots::size_window(&window, {1440, 980});
    window.show();
    window._rebuild_review_center(5);
    for (int i = 0; i < 10; ++i) QApplication::processEvents();
    window._regen_task_state("characters:C4", "running");
    window._character_image_done(false, "C2", "图片服务返回错误：提示词被拒绝");
    for (int i = 0; i < 10; ++i) QApplication::processEvents();
    save(&window, "asset_page_portraits");
    if (auto* scroll = window.review_center->findChild<QScrollArea*>())
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    for (int i = 0; i < 10; ++i) QApplication::processEvents();
    window._regen_task_state("props:P2", "running");
    window._regen_task_state("props:P3", "queued");
    window._asset_image_done(false, "locations:L2", "图片服务返回错误：账户额度不足，请充值后重试");
    for (int i = 0; i < 10; ++i) QApplication::processEvents();
    save(&window, "asset_page_stills");
    // A portrait batch runs: what it refuses stands disabled and says what runs;
    // a run started meanwhile is refused before its confirmation.
    window._asset_image_pending = "batch:characters";
    window._refresh_image_controls();
    if (QPushButton* props = window._asset_image_batch_buttons["props"].data())
        QToolTip::showText(props->mapToGlobal(QPoint(props->width() / 2, props->height())), props->toolTip(), props);
    for (int i = 0; i < 10; ++i) QApplication::processEvents();
    QThread::msleep(300);
    QApplication::processEvents();
    window.screen()->grabWindow(0).save(out_dir + "/asset_page_batch_held.png");
    std::printf("%s/asset_page_batch_held.png\n", qPrintable(out_dir));
    QToolTip::hideText();
    save_modal("notice_pictures_busy", [&] {
        desktop::notice(&window, "启动失败", QString::fromStdString(app::pipeline::images_busy_message("角色定妆图全部生成")));
    });
    // A close answered during the batch: the window says it waits.
    window.column.run_status_label->setText(desktop::asset_texts::CLOSE_PICTURES_WAITING);
    window.column.run_status_label->setObjectName("muted");
    desktop::repolish(window.column.run_status_label);
    for (int i = 0; i < 10; ++i) QApplication::processEvents();
    save(&window, "close_pictures_waiting");
    window._asset_image_pending.reset();
    window._refresh_image_controls();
    window.close();
}

int main(int argc, char** argv) {
    QString docs_dir;
    bool road_only = false;
    bool usage = false;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == "--docs" && i + 1 < argc) docs_dir = QDir(QString::fromLocal8Bit(argv[++i])).absolutePath();
        else if (arg == "--road-only") road_only = true;
        else if (arg == "--as-opened") screenshots::keep_opened_size();
        else if (out_dir.isEmpty() && !arg.startsWith("--")) out_dir = arg;
        else usage = true;
    }
    if (usage || out_dir.isEmpty()) {
        std::fprintf(stderr,
                     "usage: desktop_screenshots <folder> [--docs <folder>] [--road-only] [--as-opened]\n"
                     "  --docs: also write the README pictures running.png and overview.png there\n"
                     "  --road-only: only the pages of the production road\n"
                     "  --as-opened: project windows keep the size they open at on this screen\n");
        return 2;
    }
    out_dir = QDir(out_dir).absolutePath();
    QDir().mkpath(out_dir);
    const QString data = QDir::tempPath() + "/vnt-shots-data";
    QDir(data).removeRecursively();
    qputenv("VNT_USER_DATA_DIR", data.toUtf8());
    desktop_fixtures::app();
    desktop::install_ui_font();

    screenshots::render_production_road(out_dir, docs_dir);
    if (road_only) {
        QDir(data).removeRecursively();
        return 0;
    }

    save_column_states();
    save_job_states();
    const auto folder = desktop_fixtures::storyboard_project("雾港来信_20261217_080000");
    desktop_fixtures::storyboard_project("旧城邮差_20261216_100000", "failed");
    desktop::MainWindow window(false, QString::fromStdString(folder.string()));
    show_and_save(&window, "main_window_project");
    window.show();
    window.show_step(3);
    save(&window, "main_window_step3");

    save_asset_page(desktop_fixtures::storyboard_project("雾港来信_20261217_090000"));

    // Copies of one project under long folder names: the folder column keeps their ends.
    desktop_fixtures::storyboard_project("雾港来信_第二季_导演剪辑版_20261218_093000");
    desktop_fixtures::storyboard_project("雾港来信_第二季_导演剪辑版_20261218_101500", "cancelled");
    desktop::ProjectManagerDialog manager(&window, QString::fromStdString(folder.string()));
    manager.resize(940, 600);
    show_and_save(&manager, "project_manager");
    {
        // A listed project whose folder went away meanwhile: the notice, and nothing opens.
        const auto gone = desktop_fixtures::storyboard_project("雾港来信_已删除_20261218_120000");
        desktop::ProjectManagerDialog listing(&window, QString::fromStdString(folder.string()));
        for (int r = 0; r < listing.table->rowCount(); ++r)
            if (listing.table->item(r, 5)->text() == QString::fromStdString(gone.string())) listing.table->selectRow(r);
        std::filesystem::remove_all(gone);
        save_modal("project_manager_gone", [&] { listing._accept_here(); });
    }

    save_modal("notice", [&] { desktop::notice(&window, "工程已打开", "雾港来信\n第 6 步 · 导演分镜\n\n检查点全部保留，可直接点「生成样片」。"); });
    save_modal("notice_paste_too_long", [&] {
        desktop::notice(&window, desktop::pasting::TOO_LONG_TITLE, desktop::pasting::too_long(20'000'000));
    });
    save_modal("confirm", [&] {
        desktop::confirm(&window, "新建项目",
                         "【新建项目】清空当前工作区，回到小说上传界面。\n保留：旧项目全部文件（含视频、剧本、分镜）原样留在项目目录 " +
                             QString::fromStdString(folder.string()) + "，可从「打开工程」找回。\n费用：不调用任何模型。",
                         "新建项目");
    });
    const QString picture = out_dir + "/sample_picture.png";
    {
        QImage img(640, 360, QImage::Format_RGB32);
        img.fill(QColor("#3b5a7a"));
        img.save(picture);
    }
    desktop::ImageViewerDialog viewer(&window, picture, "林舟 · 定妆照");
    show_and_save(&viewer, "image_viewer");
    desktop::ImageViewerDialog broken(&window, out_dir + "/missing.png");
    show_and_save(&broken, "image_viewer_unreadable");
    app::Json items = app::Json::array({{{"id", "c1"}, {"name", "林舟"}}, {{"id", "loc1"}, {"name", "雾港码头"}}});
    desktop::ImageRegenerationDialog regen_fixed(&window, items, items[0]);
    show_and_save(&regen_fixed, "image_regeneration_selected");
    desktop::ImageRegenerationDialog regen_pick(&window, items);
    show_and_save(&regen_pick, "image_regeneration_choice");
    {
        // Each tab of the configuration dialog, and the video form on the
        // providers whose rows differ.
        desktop::ModelDialog config(&window);
        config.show();
        const char* tab_names[] = {"config_script", "config_image", "config_video", "config_skills"};
        for (int i = 0; i < 4; ++i) {
            config.tabs->setCurrentIndex(i);
            save(&config, tab_names[i]);
        }
        config.image_form.provider->setCurrentIndex(2);
        config.tabs->setCurrentIndex(1);
        save(&config, "config_image_local_views");
        config.tabs->setCurrentIndex(2);
        const std::pair<const char*, const char*> video_rows[] = {
            {"AutoDL · 纯 API 工作流（U24）", "config_video_hosted"},
            {"AutoDL · Zealman 面板工作流（推荐）", "config_video_zealman"},
            {"AutoDL · 实例 ComfyUI 工作流", "config_video_instance"}};
        for (const auto& [label, name] : video_rows) {
            config.video_form.kind->setCurrentIndex(config.video_form.kind->findData(QString(label)));
            save(&config, name);
        }
        // Refusals at saving, each naming its field.
        config.video_form.kind->setCurrentIndex(0);
        config.tabs->setCurrentIndex(0);
        config.script_form.base->setText("http://alice:s3cretPW@host/v1");
        save_modal("config_refused_address_secret", [&] { config.save(); });
        config.script_form.base->setText("http://127.0.0.1:8000/v1");
        config.video_form.key->setText("sk-AB\nCD12");
        save_modal("config_refused_key_line_break", [&] { config.save(); });
        config.video_form.key->clear();
        config.hide();
    }
    {
        // The story canvases: a 48-episode outline, a story bible and the comparison panel.
        const char* places[] = {"雾港码头", "旧城邮局", "沈家祠堂", "海关档案室", "灯塔", "渡轮甲板"};
        const char* people[] = {"林舟、沈砚", "林舟、周叔", "沈砚、顾晚", "林舟、顾晚、沈砚"};
        app::Json cards = app::Json::array();
        for (int i = 1; i <= 48; ++i) {
            std::string synopsis = "时间：第" + std::to_string(i) + "天清晨；地点：" + places[i % 6] + "；人物：" + people[i % 4] +
                                   "；起因：一封没有署名的旧信；经过：" + (i % 3 == 0 ? "两人沿着信上的邮戳一路追到城外废弃的船厂，在锈蚀的铁柜里翻出二十年前的货单" : "追查寄信人") +
                                   "；结果：" + (i % 2 ? "旧案露出新线索" : "沈砚隐瞒了真相");
            cards.push_back({{"episode", i}, {"title", "第" + std::to_string(i) + "封来信"}, {"synopsis", synopsis},
                             {"twist_payoff", "寄信人竟是父亲"}});
        }
        desktop::StoryGraphView outline(cards);
        outline.resize(900, 760);
        show_and_save(&outline, "story_graph_outline");
        outline.show();
        outline.centerOn(396, 1400);
        outline.scale(0.6, 0.6);
        save(&outline, "story_graph_outline_zoomed");
        outline.close();
        desktop::StoryGraphView empty_outline(app::Json::array());
        empty_outline.resize(600, 300);
        show_and_save(&empty_outline, "story_graph_outline_empty");

        app::Json bible = {
            {"logline", "雾港邮差林舟收到一封寄自亡父的信，顺着邮戳追查二十年前的沉船旧案，发现挚友沈砚一家牵涉其中。"},
            {"characters", app::Json::array({
                {{"id", "c1"}, {"name", "林舟"}, {"role", "邮差，主角"}, {"want", "查清父亲死因"}, {"secret", "曾私拆过客户的信件"}},
                {{"id", "c2"}, {"name", "沈砚"}, {"role", "海关文员"}, {"want", "保护家人"}, {"secret", "父亲是沉船案的经手人"}},
                {{"id", "c3"}, {"name", "顾晚"}, {"voice", "冷静克制"}, {"want", "为哥哥翻案"}},
                {{"id", "c4"}, {"name", "周叔"}, {"role", "邮局老局长"}, {"want", "守住秘密直到退休"}, {"secret", "当年的信是他压下的"}},
                {{"id", "c5"}, {"name", "沈父"}, {"role", "退休关长"}},
            })},
            {"relationships", app::Json::array({
                {{"from", "c1"}, {"to", "c2"}, {"type", "挚友"}},
                {{"from", "c1"}, {"to", "c4"}, {"type", "师徒"}},
                {{"from", "c2"}, {"to", "c5"}, {"type", "父子"}},
                {{"from", "c3"}, {"to", "c1"}, {"type", "合作追查"}},
                {{"from", "c4"}, {"to", "c5"}, {"type", "旧日同谋"}},
            })},
            {"timeline", app::Json::array({
                {{"time", "二十年前"}, {"event", "货轮在雾港外沉没"}, {"cause", "超载走私"}, {"effect", "林父失踪"}},
                {{"时间", "开篇"}, {"事件", "林舟收到亡父来信"}},
                {{"time", "第三天"}, {"event", "沈砚在档案室撞见林舟"}, {"effect", "两人结盟"}},
                "顾晚带着哥哥的遗物找上门",
                {{"time", "终章"}, {"event", "周叔交出压下的信"}, {"cause", "良心不安"}, {"effect", "旧案重审"}},
            })},
        };
        desktop::PlotDevelopmentView plot(bible);
        plot.resize(900, 760);
        show_and_save(&plot, "story_graph_plot");

        QWidget host;
        host.setStyleSheet(desktop::QSS());
        host.resize(900, 760);
        auto* host_layout = new QVBoxLayout(&host);
        app::Json comparison = {
            {"original_plot", "邮差林舟在父亲的葬礼后收到一封旧信，信里提到一艘沉船和一批从未登记的货物。他在老局长周叔的劝阻下仍执意追查，最终揭开海关与走私商的勾结。"},
            {"adapted_plot", "雾港邮差林舟收到寄自亡父的信，与挚友沈砚一同追查二十年前的沉船旧案，却发现沈家正是旧案的经手人，友情与真相之间只能二选一。"},
            {"characters", app::Json::array({
                {{"original", {{"name", "林小舟"}, {"occupation", "邮差"}, {"plot", "收到旧信后追查父亲死因"}}},
                 {"adapted", {{"name", "林舟"}, {"occupation", "邮差"}, {"plot", "顺着邮戳追查沉船旧案，与挚友反目又和解"}}}},
                {{"original", {{"name", "老周"}, {"occupation", ""}, {"plot", "劝阻主角"}}},
                 {"adapted", {{"name", "周叔"}, {"occupation", "邮局老局长"}, {"plot", "压下旧信的人"}}}},
                {{"original", nullptr}, {"adapted", {{"name", "顾晚"}, {"occupation", "记者"}, {"plot", "为哥哥翻案"}}}},
            })},
        };
        host_layout->addWidget(desktop::comparison_view(comparison, "", true));
        show_and_save(&host, "story_comparison");
        QWidget empty_host;
        empty_host.setStyleSheet(desktop::QSS());
        empty_host.resize(900, 420);
        (new QVBoxLayout(&empty_host))->addWidget(desktop::comparison_view(app::Json::object(), app::Json(), false));
        show_and_save(&empty_host, "story_comparison_empty");
    }
    live_pages(picture);
    save_review_states();
    // Last: the keyboard focus it gives would otherwise show in the pictures after it.
    save_focus_states();
    // Qt's own file chooser in the user's language, as the novel import opens it.
    desktop::install_qt_translations(QLocale(QLocale::Chinese, QLocale::China));
    {
        QFileDialog chooser(nullptr, "选择小说", out_dir, "文本 (*.txt *.md)");
        chooser.setOption(QFileDialog::DontUseNativeDialog);
        chooser.resize(760, 460);
        show_and_save(&chooser, "file_chooser");
    }
    QDir(data).removeRecursively();
    QFile::remove(picture);
    return 0;
}
