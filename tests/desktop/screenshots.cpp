// Renders the main window (blank workspace and a fixture project), the
// project manager and every dialog to PNG files, for a person to look at.
// Run under Xvfb; QT_SCALE_FACTOR=2 gives the high-density renderings.
#include <QDir>
#include <QImage>
#include <QTabWidget>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "app/assets/asset_images.h"
#include "desktop/dialogs/image_dialogs.h"
#include "desktop/dialogs/message_dialogs.h"
#include "desktop/dialogs/model_dialog.h"
#include "desktop/dialogs/project_manager_dialog.h"
#include "desktop/main_window.h"
#include "desktop/theme.h"
#include "desktop/widgets/icon_combo_box.h"
#include "desktop_fixtures.h"

namespace {

QString out_dir;

void save(QWidget* w, const QString& name) {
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

}  // namespace

// Step 5 with its still cards: pictures, missing ones, one failed, one running, one queued.
void save_asset_page(const std::filesystem::path& folder) {
    namespace ai = app::asset_images;
    app::Json lib = {{"characters", app::Json::array()},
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
    desktop::MainWindow window(false, QString::fromStdString(folder.string()));
    window.resize(1440, 980);
    window.show();
    window._rebuild_review_center(5);
    for (int i = 0; i < 10; ++i) QApplication::processEvents();
    window._regen_task_state("props:P2", "running");
    window._regen_task_state("props:P3", "queued");
    window._asset_image_done(false, "locations:L2", "图片服务返回错误：账户额度不足，请充值后重试");
    for (int i = 0; i < 10; ++i) QApplication::processEvents();
    save(&window, "asset_page_stills");
    window.close();
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: desktop_screenshots <folder>\n");
        return 2;
    }
    out_dir = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out_dir);
    const QString data = QDir::tempPath() + "/vnt-shots-data";
    QDir(data).removeRecursively();
    qputenv("VNT_USER_DATA_DIR", data.toUtf8());
    auto& app = desktop_fixtures::app();
    desktop::install_ui_font();

    {
        desktop::MainWindow blank(true);
        show_and_save(&blank, "main_window_blank");
    }
    save_column_states();
    const auto folder = desktop_fixtures::storyboard_project("雾港来信_20261217_080000");
    desktop_fixtures::storyboard_project("旧城邮差_20261216_100000", "failed");
    desktop::MainWindow window(false, QString::fromStdString(folder.string()));
    show_and_save(&window, "main_window_project");
    window.show();
    window.show_step(3);
    save(&window, "main_window_step3");

    save_asset_page(desktop_fixtures::storyboard_project("雾港来信_20261217_090000"));

    desktop::ProjectManagerDialog manager(&window, QString::fromStdString(folder.string()));
    manager.resize(940, 600);
    show_and_save(&manager, "project_manager");

    save_modal("notice", [&] { desktop::notice(&window, "工程已打开", "雾港来信\n第 6 步 · 导演分镜\n\n检查点全部保留，可直接点「生成样片」。"); });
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
        config.hide();
    }
    QDir(data).removeRecursively();
    QFile::remove(picture);
    return 0;
}
