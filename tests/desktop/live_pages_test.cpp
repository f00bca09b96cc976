// The live centre pages on real windows: page choice and replacement, the
// import page with real drops, the running page's boxes, the step-7 and
// remote-running pages with their ticks, the story pages, and a real job
// followed on the running page.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGraphicsScene>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>
#include <atomic>
#include <thread>

#include "app/base/fs.h"
#include "app/base/value.h"
#include "app/base/process.h"
#include "app/media/ffmpeg_work.h"
#include "app/pipeline/job_registry.h"
#include "app/pipeline/job_thread.h"
#include "app/project/runtime_paths.h"
#include "app/project/storage.h"
#include "desktop/constants.h"
#include "desktop/main_window.h"
#include "desktop/novel_import.h"
#include "desktop/pages/review_page.h"
#include "desktop/pages/story_views.h"
#include "desktop/story_graph.h"
#include "desktop/widgets/clickable_image_label.h"
#include "desktop/widgets/card_rows.h"
#include "desktop_fixtures.h"
#include "job_fixtures.h"
#include "seam_fakes.h"
#include "tests/support/production_fakes.h"

using app::Json;
using namespace desktop;
namespace fs = std::filesystem;
namespace fx = desktop_fixtures;
using job_fixtures::drop_files;
using job_fixtures::whole_replacement;

namespace {

class LivePages : public ::testing::Test {
protected:
    void SetUp() override {
        fx::app();
        std::error_code ec;
        fs::remove_all(app::runtime_paths::PROJECTS_DIR(), ec);
        fs::create_directories(app::runtime_paths::PROJECTS_DIR());
        ::setenv("VNT_SAFE_RENDER", "1", 1);  // no blur effects to wait for
    }
    void TearDown() override { ::unsetenv("VNT_SAFE_RENDER"); }
    static QString q(const fs::path& p) { return QString::fromStdString(p.string()); }
    seam_fakes::SeamScope seams;
};

QLabel* label_with(QWidget* root, const QString& text) {
    for (auto* l : root->findChildren<QLabel*>())
        if (l->text() == text) return l;
    return nullptr;
}

// Runs `seen` at each event of one type, before the watched object takes it.
struct OnEvent : QObject {
    OnEvent(QEvent::Type watched, std::function<void()> seen) : type(watched), seen(std::move(seen)) {}
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == type) seen();
        return false;
    }
    QEvent::Type type;
    std::function<void()> seen;
};

}  // namespace

TEST_F(LivePages, ImportPageForms) {
    MainWindow blank(true);
    ImportPage* upload = blank.import_page;
    ASSERT_TRUE(upload);
    EXPECT_EQ(blank.live_center, upload);
    EXPECT_EQ(upload->center_title->text(), "上传小说");
    EXPECT_EQ(upload->source_label->text(), "选择文件");
    EXPECT_TRUE(upload->source_label->toolTip().isEmpty());
    EXPECT_EQ(upload->format_label->text(), "TXT / MD / DOCX · 支持多选和拖入");
    EXPECT_EQ(upload->center_run_button->text(), "选择文件");
    EXPECT_FALSE(upload->replace_novel_button);
    EXPECT_TRUE(upload->center_progress->isHidden());
    EXPECT_EQ(upload->model_hint->text(), "未检测到可用模型，可在右上角选择配置目录");

    const auto folder = fx::live_project("三份_20261217_090000", "ready", "小说导入");
    MainWindow three(false, q(folder));
    ImportPage* page = three.import_page;
    ASSERT_TRUE(page);
    EXPECT_EQ(page->center_title->text(), "小说已导入");
    EXPECT_EQ(page->source_label->text(), "第1章.txt 等 3 份");
    EXPECT_EQ(page->format_label->text(), "已合并 3 份原文");
    EXPECT_EQ(page->source_label->toolTip(), "合并顺序：\n第1章.txt\n第2章.txt\n第10章.txt");
    EXPECT_EQ(page->center_run_button->text(), "生成样片");
    ASSERT_TRUE(page->replace_novel_button);
    EXPECT_EQ(page->replace_novel_button->toolTip(), "重新选择要导入的小说文件");

    // No recorded names: the file name of the source path.
    app::storage::write_json(folder / "config.json", {{"title", "雾港来信"}, {"adaptation_strength", 25},
                                                      {"episode_seconds_min", 70}, {"episode_seconds_max", 100},
                                                      {"episode_count", 12}});
    fs::remove_all(folder / "originals");
    fx::write(app::runtime_paths::CONFIG_PATH(), R"({"script": {"model": "kimi-k2"}})");
    MainWindow unnamed(false, q(folder));
    page = unnamed.import_page;
    EXPECT_EQ(page->source_label->text(), "source.txt");
    EXPECT_EQ(page->format_label->text(), "已保存原文");
    EXPECT_TRUE(page->import_strength_buttons.at(0)->isChecked());  // 25: a tie goes to the lower tier
    EXPECT_FALSE(page->import_strength_buttons.at(50)->isChecked());
    EXPECT_EQ(page->import_duration_combo->currentText(), "自定义");
    EXPECT_EQ(page->import_min_spin->value(), 70);
    EXPECT_EQ(page->import_max_spin->value(), 100);
    EXPECT_EQ(page->import_count_spin->value(), 12);
    EXPECT_EQ(page->import_duration_combo->itemText(0), "1分钟–90秒");
    EXPECT_EQ(page->import_duration_combo->itemText(1), "1–2分钟");
    EXPECT_EQ(page->model_hint->text(), "已自动使用：kimi-k2");
    // A strength between tiers is recorded as its tier when the page is built.
    EXPECT_EQ(unnamed.state["adaptation_strength"], 0);
    EXPECT_EQ(app::storage::read_json(folder / "config.json")["adaptation_strength"], 0);
    EXPECT_EQ(app::storage::read_json(app::runtime_paths::CONFIG_PATH())["adaptation_strength"], 0);
    EXPECT_EQ(page->adaptation_desc_label->text(), "0% · 仅理顺：人名剧情数字全不变，只整理文字");
    // The shape note names the count the page's count box holds, and follows it from either column.
    const auto note = [page] {
        for (auto* l : page->findChildren<QLabel*>())
            if (l->text().startsWith("每集时长锁定")) return l->text();
        return QString();
    };
    const auto note_for = [](int count) {
        return QString("每集时长锁定 60–120 秒（默认 60–90），共 %1 集；集数可按原文调整。").arg(count);
    };
    EXPECT_EQ(note(), note_for(12));
    page->import_count_spin->setValue(20);
    EXPECT_EQ(note(), note_for(20));
    ASSERT_TRUE(unnamed.column.side_count_spin);
    unnamed.column.side_count_spin->setValue(30);
    EXPECT_EQ(page->import_count_spin->value(), 30);
    EXPECT_EQ(note(), note_for(30));
    fs::remove(app::runtime_paths::CONFIG_PATH());
}

TEST_F(LivePages, ImportPageScrollsInACentreShorterThanItInsteadOfOverlapping) {
    const auto folder = fx::live_project("矮窗_20261217_090000", "ready", "小说导入");
    MainWindow w(false, q(folder));
    // As at the window's smallest size with the shadow's margins: less height than the page needs.
    w.center_stack->setMaximumHeight(560);
    w.show();
    QTest::qWait(50);
    ImportPage* page = w.import_page;
    ASSERT_TRUE(page && page->replace_novel_button);
    // Each section keeps its own height, one below the other.
    const auto top_of = [page](QWidget* x) { return x->mapTo(page, QPoint(0, 0)).y(); };
    QWidget* drop = page->novel_drop;
    QWidget* strength = page->import_strength_buttons.at(50);
    QWidget* spin = page->import_count_spin;
    EXPECT_GE(drop->height(), drop->minimumHeight());
    EXPECT_LE(top_of(drop) + drop->height(), top_of(strength));
    EXPECT_LT(top_of(strength) + strength->height(), top_of(spin));
    // The rest is reached by scrolling, and a control that takes the focus is scrolled to.
    auto* scroll = page->findChild<QScrollArea*>();
    ASSERT_TRUE(scroll);
    EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(scroll->focusPolicy(), Qt::NoFocus);
    w.activateWindow();
    // The keyboard is the active window's only once the window system says
    // so, however slow the machine: the focus is read after that.
    ASSERT_TRUE(QTest::qWaitFor([&w] { return w.isActiveWindow(); }, 120000));
    page->import_strength_buttons.at(100)->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::focusWidget() != nullptr; }, 120000));
    QSpinBox* count = page->import_count_spin;
    scroll->verticalScrollBar()->setValue(0);
    QApplication::processEvents();
    ASSERT_TRUE(count->visibleRegion().isEmpty());  // below the fold at first
    for (int i = 0; i < 8 && QApplication::focusWidget() && QApplication::focusWidget() != count; ++i)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), count);
    EXPECT_FALSE(count->visibleRegion().isEmpty());
    w.close();
}

TEST_F(LivePages, DroppedNovelsBecomeAProjectBoundByTheNewWindow) {
    const fs::path in = app::runtime_paths::WRITABLE_ROOT() / "novels";
    fx::write(in / "_序章.txt", "\xEF\xBB\xBF雾港的清晨。");
    fx::write(in / "说明.pdf", "%PDF");
    MainWindow window(true);
    ASSERT_TRUE(window.import_page);
    drop_files(window.import_page->novel_drop, {q(in / "_序章.txt")});
    ASSERT_EQ(seams.dialogs.shown.size(), 1u);
    EXPECT_EQ(seams.dialogs.shown[0].title, "小说导入成功");
    EXPECT_EQ(seams.dialogs.shown[0].message, "已合并 1 个文件\n正文字符数：30\n\n下一步请选择 Kimi、GPT 或 DeepSeek 整理小说。");
    ASSERT_TRUE(window._replacement);
    ASSERT_TRUE(whole_replacement(&window, 5));
    const std::string bound = app::value::text_or_empty(window._replacement->state["folder"]);
    EXPECT_TRUE(fs::path(bound).filename().string().starts_with("_序章_")) << bound;
    EXPECT_TRUE(fs::exists(fs::path(bound) / "originals" / "_序章.txt"));
    EXPECT_TRUE(window._replacement->import_page->imported);
    // The new window shows first, then this one closes, on the next turn.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window._replacement->isVisible() && !window.isVisible(); }, 5000));
    window._replacement->close();

    // A refused file: a notice, no folder, no new window.
    fx::write(in / "坏.docx", "PK\x03\x04");
    MainWindow second(true);
    const auto before = std::distance(fs::directory_iterator(app::runtime_paths::PROJECTS_DIR()), fs::directory_iterator());
    drop_files(second.import_page->novel_drop, {q(in / "坏.docx")});
    ASSERT_EQ(seams.dialogs.shown.size(), 2u);
    EXPECT_EQ(seams.dialogs.shown[1].title, "导入失败");
    EXPECT_EQ(seams.dialogs.shown[1].message, "无法读取 Word 文档：坏.docx（不是有效的 .docx 文件）");
    EXPECT_FALSE(second._replacement);
    EXPECT_EQ(std::distance(fs::directory_iterator(app::runtime_paths::PROJECTS_DIR()), fs::directory_iterator()), before);

    // Files of other types never reach the import, alone or beside a novel.
    drop_files(second.import_page->novel_drop, {q(in / "说明.pdf")});
    drop_files(second.import_page->novel_drop, {q(in / "_序章.txt"), q(in / "说明.pdf")});
    EXPECT_EQ(seams.dialogs.shown.size(), 2u);
}

TEST_F(LivePages, ChooserCancelledOrAnswered) {
    ::unsetenv("VNT_SAFE_RENDER");  // the blur is real here
    MainWindow window(true);
    QTest::mouseClick(window.import_page->center_run_button, Qt::LeftButton);
    ASSERT_EQ(seams.dialogs.shown.size(), 1u);
    EXPECT_EQ(seams.dialogs.shown[0].kind, "open_files");
    EXPECT_EQ(seams.dialogs.shown[0].title, "选择小说文件");
    EXPECT_EQ(seams.dialogs.shown[0].message, "novel");
    EXPECT_FALSE(window._replacement);
    EXPECT_EQ(window.centralWidget()->graphicsEffect(), nullptr);

    const fs::path in = app::runtime_paths::WRITABLE_ROOT() / "chosen";
    fx::write(in / "第2章.txt", "二");
    fx::write(in / "第10章.txt", "十");
    seams.dialogs.file_answers.push_back({q(in / "第10章.txt"), q(in / "第2章.txt")});
    window._select_novel();
    ASSERT_TRUE(window._replacement);
    const Json cfg = app::storage::read_json(fs::path(app::value::text_or_empty(window._replacement->state["folder"])) / "config.json");
    EXPECT_EQ(cfg["merge_order"], Json::array({"第2章.txt", "第10章.txt"}));
    EXPECT_EQ(cfg["title"], "第2章_等2份");
    window._replacement->close();
}

TEST_F(LivePages, PageReplacementFollowsThePhase) {
    const auto folder = fx::live_project("相位_20261217_090000", "ready", "小说导入");
    MainWindow w(false, q(folder));
    // The test sets the phases itself: a slow run must not reach the resume check,
    // which would start a run for the "running" state given here.
    w._resume_timer->stop();
    QPointer<ImportPage> import = w.import_page;
    ASSERT_TRUE(import);
    EXPECT_EQ(w._live_center_signature, Json::array({"step", 1}));

    // A step the user opened freezes the live page.
    w.viewing_step = 2;
    w._sync_live_center("completed", 7);
    EXPECT_EQ(w.live_center, import.data());
    EXPECT_EQ(w.state["status_state"], "ready");
    w.viewing_step.reset();

    w._sync_live_center("running", 3);
    ASSERT_TRUE(w.running_page);
    EXPECT_FALSE(w.import_page);  // gone at once, before Qt deletes the page
    EXPECT_EQ(w.live_center, w.running_page.data());
    EXPECT_EQ(w._live_center_signature, Json::array({"running"}));
    EXPECT_TRUE(w.running_page->live_graph_box->isVisibleTo(w.running_page));
    RunningPage* running = w.running_page;
    w._sync_live_center("running", 4);
    EXPECT_EQ(w.running_page.data(), running);  // step changes keep the running page

    // The overview in front: no rebuild until the live page is shown again.
    QWidget* other = new QWidget;
    w.center_stack->addWidget(other);
    w.center_stack->setCurrentWidget(other);
    w._sync_live_center("cancelled", 4);
    EXPECT_EQ(w.running_page.data(), running);
    w.center_stack->setCurrentWidget(w.live_center);

    w._sync_live_center("cancelled", 2);
    EXPECT_FALSE(w.running_page);
    EXPECT_EQ(w._live_center_signature, Json::array({"step", 2}));
    EXPECT_TRUE(label_with(w.live_center, "剧情发展"));
    w._sync_live_center(Json(), Json());
    EXPECT_TRUE(w.import_page);
    EXPECT_EQ(w.state["status_state"], "idle");
    EXPECT_EQ(w.state["step"], 1);

    // Step 7 beats the job state; a fourth finished clip updates the video page in place.
    Json tasks = Json::array();
    for (int i = 0; i < 10; ++i) tasks.push_back({{"episode", 1}, {"clip_id", "E01_C0" + std::to_string(i)}, {"status", i < 3 ? "completed" : "running"}});
    w.state["tasks"] = tasks;
    w._sync_live_center("running", 7);
    RunningPage* video = w.running_page;
    ASSERT_TRUE(video);
    EXPECT_EQ(video->center_eyebrow->text(), "第 7 步  /  视频成片");
    EXPECT_EQ(w._live_center_signature, Json::array({"video", true, "running", 10, 3}));
    w._sync_live_center("running", 7);
    EXPECT_EQ(w.running_page.data(), video);
    // The list is replaced, as a reading of the changed file does, never changed in place.
    tasks[3]["status"] = "completed";
    w.state["tasks"] = tasks;
    w._sync_live_center("running", 7);
    EXPECT_EQ(w.running_page.data(), video);
    EXPECT_EQ(w._live_center_signature, Json::array({"video", true, "running", 10, 4}));
    // What it shows is what a page built afresh shows, once the joined episodes are listed.
    const auto shown = [&](RunningPage* page) {
        EXPECT_TRUE(job_fixtures::wait_until([&] { return !page->live_video_listing; }, 30));
        return QStringList{page->center_eyebrow->text(),  page->center_title->text(),
                           page->center_description->text(), page->wait_label->text(),
                           page->live_files_label->text(),   page->wait_chip->isVisibleTo(page) ? "chip" : "no chip"};
    };
    const QStringList updated = shown(video);
    EXPECT_EQ(updated[2], "已完成 4/10 个片段；全部完成后自动拼接成集，可直接播放。");
    w._replace_live_center(w._video_step_center());
    ASSERT_NE(w.running_page.data(), video);
    EXPECT_EQ(shown(w.running_page), updated);
    // The job's end is another phase: the page is built again.
    RunningPage* rebuilt = w.running_page;
    w._sync_live_center("completed", 7);
    EXPECT_NE(w.running_page.data(), rebuilt);
    w.remote_timer->stop();
}

TEST_F(LivePages, LiveScriptsKeepTheChoice) {
    const auto folder = fx::live_project("剧本_20261217_090000", "running", "逐集剧本");
    const fs::path dir = folder / "03_scripts_txt";
    fx::write(dir / "第001集.txt", std::string(1200, 'a'));
    fx::write(dir / "第002集.txt", std::string(3400, 'b'));
    fx::write(dir / "第010集.txt", "第十集\r\n开场");
    const fx::JobElsewhere writer(folder);  // the job that writes this status
    MainWindow w(false, q(folder));
    RunningPage* page = w.running_page;
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->live_scripts_box->isVisibleTo(page));
    w._refresh_live_boxes(4, false);
    ASSERT_EQ(page->live_script_combo->count(), 3);
    EXPECT_EQ(page->live_script_combo->itemText(0), "  第001集  ·  1200 字节");
    EXPECT_EQ(page->live_script_combo->currentIndex(), 2);
    EXPECT_EQ(page->live_script_view->toPlainText(), "第十集\n开场");

    page->live_script_combo->setCurrentIndex(0);
    EXPECT_EQ(page->live_script_view->toPlainText(), QString(1200, 'a'));
    fx::write(dir / "第002集.txt", "grown but same count");
    w._refresh_live_scripts();
    EXPECT_EQ(page->live_script_combo->itemText(1), "  第002集  ·  3400 字节");  // untouched
    fx::write(dir / "第011集.txt", "十一");
    w._refresh_live_scripts();
    EXPECT_EQ(page->live_script_combo->count(), 4);
    EXPECT_EQ(page->live_script_combo->currentIndex(), 0);

    // The chosen episode opens, links resolved; one that leads out of the project never does.
    w._open_live_script();
    ASSERT_EQ(seams.opener.opened.size(), 1);
    EXPECT_EQ(seams.opener.opened[0], q(fs::canonical(dir / "第001集.txt")));
    fs::remove(dir / "第001集.txt");
    fx::write(app::runtime_paths::WRITABLE_ROOT() / "elsewhere.txt", "not a script");
    fs::create_symlink(app::runtime_paths::WRITABLE_ROOT() / "elsewhere.txt", dir / "第001集.txt");
    w._open_live_script();
    EXPECT_EQ(seams.opener.opened.size(), 1);
    fs::remove(dir / "第001集.txt");
    w._show_live_script();
    EXPECT_EQ(page->live_script_view->toPlainText(), "");
    w._refresh_live_scripts();  // one file fewer: the newest is chosen
    EXPECT_EQ(page->live_script_combo->currentText(), "  第011集  ·  6 字节");
    seams.opener.answer = false;
    w._open_live_script();
    ASSERT_EQ(seams.dialogs.shown.size(), 1u);
    EXPECT_EQ(seams.dialogs.shown[0].title, "打开失败");
    EXPECT_EQ(seams.dialogs.shown[0].message, "无法打开文件：\n" + q(dir / "第011集.txt"));
}

TEST_F(LivePages, ResultsBoxAndOutlineGraph) {
    const auto folder = fx::live_project("结果_20261217_090000", "running", "导演分镜");
    fx::write(folder / "05_storyboards" / "episode_002.json", "{}");
    fx::write(folder / "05_storyboards" / "episode_x.json", "{}");
    const fx::JobElsewhere writer(folder);  // the job that writes this status
    MainWindow w(false, q(folder));
    RunningPage* page = w.running_page;
    ASSERT_TRUE(page);
    EXPECT_EQ(page->page_step, 6);
    EXPECT_TRUE(page->live_files_box->isVisibleTo(page));
    EXPECT_FALSE(page->live_video_scroll->isVisibleTo(page));
    w._refresh_live_files(6);
    EXPECT_EQ(page->live_files_label->text(), "已落盘 2 集分镜 · 第2集");
    w._refresh_live_files(7);
    EXPECT_EQ(page->live_files_label->text(), "等待第一集成片…");
    EXPECT_TRUE(page->live_video_signature.has_value());
    EXPECT_TRUE(page->live_video_scroll->isVisibleTo(page));
    w._refresh_live_files(5);
    EXPECT_EQ(page->live_files_label->text(), "");
    EXPECT_FALSE(page->live_video_scroll->isVisibleTo(page));

    // The graph's box is hidden on step 6: the graph is drawn once the box is
    // shown, on a later turn, and once however often it is asked for meanwhile.
    fx::write(folder / "02_series_outline.json", R"({"episode_cards": [{"episode": 1}, {"episode": 2}]})");
    w._refresh_live_outline_graph();
    QTest::qWait(20);
    EXPECT_FALSE(page->live_graph);
    w._refresh_live_boxes(3, false);
    w._refresh_live_boxes(3, false);
    EXPECT_FALSE(page->live_graph);
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->live_graph; }, 5000));
    EXPECT_EQ(page->findChildren<StoryGraphView*>().size(), 1);
    EXPECT_TRUE(page->live_graph->isVisibleTo(page));
    EXPECT_EQ(w._live_graph_count, 2);
    EXPECT_EQ(page->live_graph->findChild<QGraphicsScene*>()->items().size(),
              std::unique_ptr<QWidget>(story_views::story_graph_view(job_fixtures::read(folder / "02_series_outline.json")))
                  ->findChild<QGraphicsScene*>()
                  ->items()
                  .size());
    fx::write(folder / "02_series_outline.json", "{broken");
    w._refresh_live_outline_graph();
    EXPECT_EQ(w._live_graph_count, 0);

    // A page made on step 3 gets its graph a turn after it, from the outline.
    fx::write(folder / "02_series_outline.json", R"({"episode_cards": [{"episode": 1}, {"episode": 2}, {"episode": 3}]})");
    w.state["step"] = 3;
    w._replace_live_center(w._running_center());
    RunningPage* three = w.running_page;
    ASSERT_TRUE(three && three->live_graph_box->isVisibleTo(three));
    EXPECT_FALSE(three->live_graph);
    ASSERT_TRUE(QTest::qWaitFor([&] { return three->live_graph; }, 5000));
    EXPECT_EQ(w._live_graph_count, 3);

    // Without a running page the story-graph page's graph is the one followed.
    w._sync_live_center("completed", 3);
    EXPECT_FALSE(w.running_page);
    ASSERT_TRUE(w._outline_graph);
    EXPECT_EQ(*w._outline_path, folder / "02_series_outline.json");
    fx::write(folder / "02_series_outline.json", R"([{"episode": 1}])");
    w._refresh_live_outline_graph();
    EXPECT_EQ(w._live_graph_count, 1);
    // Refreshes after the running page is gone touch nothing.
    w._refresh_live_files(7);
    w._refresh_live_scripts();
    w._refresh_live_assets();
}

TEST_F(LivePages, LiveAssetsRedrawOnlyOnChange) {
    const auto folder = fx::live_project("资产_20261217_090000", "running", "角色定妆");
    const fx::JobElsewhere writer(folder);  // the job that writes this status
    MainWindow w(false, q(folder));
    w._resume_timer->stop();  // a slow run must not resume the "running" project and replace the page
    w.resize(1400, 900);
    RunningPage* page = w.running_page;
    ASSERT_TRUE(page);
    w._refresh_live_assets();
    ASSERT_TRUE(label_with(page->live_assets_host, "等待第一张资产图落盘…"));
    QPointer<QLabel> waiting = label_with(page->live_assets_host, "等待第一张资产图落盘…");
    w._refresh_live_assets();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(waiting);  // nothing changed: nothing redrawn

    QImage img(40, 30, QImage::Format_RGB32);
    img.fill(Qt::darkCyan);
    Json records = Json::array();
    for (int i = 0; i < 7; ++i) {
        const fs::path p = folder / "pics" / ("p" + std::to_string(i) + ".png");
        fs::create_directories(p.parent_path());
        img.save(q(p));
        records.push_back({{"id", "c" + std::to_string(i)}, {"name", "人物" + std::to_string(i)}, {"status", "completed"}, {"path", p.string()}});
    }
    app::storage::write_json(folder / "04_character_images.json", records);
    w._refresh_live_assets();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(waiting);
    const auto photos = page->live_assets_host->findChildren<ClickableImageLabel*>();
    ASSERT_EQ(photos.size(), 7);
    // The thumbnails go in over the next turns of the event loop, each at the card's size.
    EXPECT_TRUE(job_fixtures::wait_until(
        [&] { return std::all_of(photos.begin(), photos.end(), [](auto* p) { return !p->pixmap().isNull(); }); }, 10));
    EXPECT_EQ(photos[6]->pixmap().width(), photos[6]->width());
    QPointer<ClickableImageLabel> first = photos[0];
    EXPECT_EQ(first->toolTip(), "点击查看大图");
    EXPECT_EQ(first->_caption, "角色 · 人物0");
    w._refresh_live_assets();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first);
    img.fill(Qt::red);
    img.save(q(folder / "pics" / "p3.png"), "PNG", 0);
    w._refresh_live_assets();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(first);
}

TEST_F(LivePages, LiveAssetPhotosArriveFromTheWorkerAndSkipACardGoneMeanwhile) {
    const auto folder = fx::live_project("资产图_20261217_090000", "running", "角色定妆");
    const fx::JobElsewhere writer(folder);  // the job that writes this status
    MainWindow w(false, q(folder));
    w.resize(1400, 900);
    RunningPage* page = w.running_page;
    ASSERT_TRUE(page);
    QImage img(60, 30, QImage::Format_RGB32);
    img.fill(Qt::darkYellow);
    Json records = Json::array();
    for (int i = 0; i < 5; ++i) {
        const fs::path p = folder / "pics" / ("q" + std::to_string(i) + ".png");
        fs::create_directories(p.parent_path());
        img.save(q(p));
        records.push_back({{"id", "c" + std::to_string(i)}, {"name", "人物" + std::to_string(i)}, {"status", "completed"}, {"path", p.string()}});
    }
    app::storage::write_json(folder / "04_character_images.json", records);
    w._refresh_live_assets();
    auto photos = page->live_assets_host->findChildren<ClickableImageLabel*>();
    ASSERT_EQ(photos.size(), 5);
    // Built without decoding a picture on the GUI thread.
    for (auto* photo : photos) EXPECT_TRUE(photo->pixmap().isNull());
    QPointer<ClickableImageLabel> gone = photos[1];
    delete photos[1];
    photos.removeAt(1);
    EXPECT_TRUE(job_fixtures::wait_until(
        [&] { return std::all_of(photos.begin(), photos.end(), [](auto* p) { return !p->pixmap().isNull(); }); }, 10));
    EXPECT_FALSE(gone);
    for (auto* photo : photos) EXPECT_EQ(photo->pixmap().width(), photo->width());  // fitted to the card's square

    // Drawn again for a new picture: the ones this run holds, the lost card's too, show at once.
    records.push_back({{"id", "c5"}, {"name", "人物5"}, {"status", "completed"}, {"path", (folder / "pics" / "q5.png").string()}});
    img.save(q(folder / "pics" / "q5.png"));
    app::storage::write_json(folder / "04_character_images.json", records);
    w._refresh_live_assets();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    photos = page->live_assets_host->findChildren<ClickableImageLabel*>();
    ASSERT_EQ(photos.size(), 6);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(photos[i]->pixmap().isNull()) << i;
    EXPECT_TRUE(photos[5]->pixmap().isNull());
}

TEST_F(LivePages, WaitChip) {
    const auto folder = fx::live_project("等待_20261217_090000", "running", "逐集剧本");
    const fx::JobElsewhere writer(folder);  // the job that writes this status
    MainWindow w(false, q(folder));
    RunningPage* page = w.running_page;
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->wait_chip->isHidden());
    app::models::JobStatus job;
    job.state = "running";
    job.step_progress = 37;
    w._activity_tick = 2;
    w._update_wait_chip(job, false, 0);
    EXPECT_FALSE(page->wait_chip->isHidden());
    EXPECT_EQ(page->wait_label->text(), "正在处理当前任务");
    EXPECT_EQ(page->wait_seconds->text(), "37%");
    EXPECT_EQ(page->wait_dot->text(), "●");
    w._activity_tick = 3;
    job.step_progress = "";
    w._update_wait_chip(job, false, 0);
    EXPECT_EQ(page->wait_seconds->text(), "0%");
    EXPECT_EQ(page->wait_dot->text(), "○");
    w.state["tasks"] = Json::array({{{"episode", 2}, {"clip_id", "E02_C05"}, {"status", "running"}},
                                    {{"episode", 2}, {"clip_id", "E02_C04"}, {"status", "completed"}}});
    job.message = "渲染 E02_C05 中";
    w._update_wait_chip(job, true, 605);
    EXPECT_EQ(page->wait_label->text(), "第2集 · 1/2 段已完成（全部 1/2 段）");
    EXPECT_EQ(page->wait_seconds->text(), "本段已用 10分05秒");
    job.state = "stopping";
    w._update_wait_chip(job, true, 5);
    EXPECT_TRUE(page->wait_chip->isHidden());
    EXPECT_EQ(page->wait_seconds->text(), "本段已用 10分05秒");
}

TEST_F(LivePages, OpeningStepSevenStartsTheRemoteWaitOnce) {
    const auto folder = fx::live_project("远端_20261217_100000", "cancelled", "视频生成");
    Json tasks = Json::array();
    for (int i = 1; i <= 2; ++i)
        tasks.push_back({{"episode", 1}, {"clip_id", "E01_C0" + std::to_string(i)}, {"status", "cancelled"},
                         {"task_id", "t" + std::to_string(i)}, {"remote_status", "RUNNING"}});
    fx::write_json(folder / "06_video_jobs.json", tasks);
    MainWindow w(false, q(folder));
    w.state["tasks"] = tasks;
    w.remote_timer->stop();
    w._remote_wait_started.reset();
    w.show_step(7);
    EXPECT_TRUE(w.remote_timer->isActive());
    EXPECT_EQ(w._remote_wait_started.value_or(-1), seams.clock.mono);
    const double started = seams.clock.mono;
    seams.clock.advance(40);
    w.show_step(7);
    EXPECT_EQ(w._remote_wait_started.value_or(-1), started);
    // The step-7 page leads with the waiting banner.
    auto* banner = w.review_center->findChild<QFrame*>("waitChip");
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(w._review_wait_progress->parentWidget(), banner);
    EXPECT_EQ(banner->parentWidget()->layout()->itemAt(0)->widget(), banner);

    // Nothing left remotely: opening step 7 starts nothing.
    w.remote_timer->stop();
    for (auto& t : w.state["tasks"]) t["remote_status"] = "SUCCESS";
    w.show_step(7);
    EXPECT_FALSE(w.remote_timer->isActive());
    EXPECT_EQ(w.review_center->findChild<QFrame*>("waitChip"), nullptr);
}

TEST_F(LivePages, RemoteRunningPageAndBanner) {
    const auto folder = fx::live_project("远端_20261217_090000", "cancelled", "逐集剧本");
    Json tasks = Json::array();
    for (int i = 1; i <= 3; ++i)
        tasks.push_back({{"episode", 1}, {"clip_id", "E01_C0" + std::to_string(i)}, {"status", "cancelled"},
                         {"task_id", "t" + std::to_string(i)}, {"remote_status", "RUNNING"}, {"elapsed_seconds", 30 * i}});
    MainWindow w(false, q(folder));
    w.state["tasks"] = tasks;
    w._sync_live_center("cancelled", 5);
    RunningPage* page = w.running_page;
    ASSERT_TRUE(page) << w._live_center_signature.dump();
    EXPECT_EQ(page->center_eyebrow->text(), "第 7 步  /  片段生成中");
    EXPECT_EQ(page->center_title->text(), "远端片段仍在生成");
    EXPECT_EQ(page->center_description->text(), "3 个远端片段仍在执行；点「刷新」查询真实状态。");
    EXPECT_TRUE(w.remote_timer->isActive());
    EXPECT_EQ(page->wait_seconds->text(), "本段已用 1分30秒");
    EXPECT_EQ(page->wait_label->text(), "第1集 · 0/3 段已完成（全部 0/3 段）");
    const int tick = w._activity_tick;
    seams.clock.advance(35);
    w._tick_remote_wait();
    EXPECT_EQ(page->wait_seconds->text(), "本段已用 2分05秒");
    EXPECT_EQ(w._activity_tick, (tick + 1) % 4);

    // A review banner follows the video tick and forgets a deleted page.
    auto* review = new QWidget;
    auto* content = new QVBoxLayout(review);
    w._add_review_wait_banner(content, w._detached_remote_running());
    ASSERT_TRUE(w._review_wait_dot);
    w._activity_tick = 1;
    w._tick_review_wait_banner(w._detached_remote_running());
    EXPECT_EQ(w._review_wait_dot->text(), "○");
    delete review;
    w._tick_review_wait_banner(w._detached_remote_running());
    EXPECT_FALSE(w._review_wait_dot);
    EXPECT_FALSE(w._review_wait_progress);

    // The last clip settles: the timer stops and the chip is left as it was.
    for (auto& t : w.state["tasks"]) t["remote_status"] = "SUCCESS";
    w._tick_remote_wait();
    EXPECT_FALSE(w.remote_timer->isActive());
    EXPECT_EQ(page->wait_seconds->text(), "本段已用 2分05秒");
    // A job of this window means nothing is detached.
    for (auto& t : w.state["tasks"]) t["remote_status"] = "RUNNING";
    w.active_job_id = "job";
    EXPECT_TRUE(w._detached_remote_running().empty());
}

TEST_F(LivePages, AtTheGateTheVideoStepNamesThePicturesNotMade) {
    const auto folder = fx::live_project("缺图_20261217_090000", "awaiting_video", "样片视频待确认");
    fx::write_json(folder / "04_assets.json",
                   {{"characters", {{{"id", "C_ZK"}, {"name", "周凯"}, {"first_episode", 1}}}},
                    {"locations", {{{"id", "L_YX"}, {"name", "雨巷"}, {"first_episode", 1}},
                                   {{"id", "L_JT"}, {"name", "街头"}, {"first_episode", 1}}}},
                    {"props", {{{"id", "P_LATER"}, {"name", "旧钥匙"}, {"first_episode", 9}}}}});
    fx::write_json(folder / "04_character_images.json",
                   Json::array({{{"id", "C_ZK"}, {"name", "周凯"}, {"status", "failed"}, {"error", "API 500"}}}));
    fx::write_json(folder / "04_asset_images.json",
                   Json::array({{{"kind", "locations"}, {"id", "L_YX"}, {"status", "failed"}, {"error", "API 500"}},
                                {{"kind", "locations"}, {"id", "L_JT"}, {"status", "pending"}, {"path", ""}}}));
    MainWindow w(false, q(folder));
    w.state["step"] = 7;
    w._replace_live_center(w._video_step_center());
    ASSERT_TRUE(w.running_page);
    EXPECT_EQ(w.running_page->center_title->text(), "待确认生成视频");
    EXPECT_EQ(w.running_page->center_description->text(),
              "前 2 集剧本与分镜已就绪，但参考图仅完成 0/3 张（2 张生成失败，1 张未生成）；请到第 5 步重新生成或上传，再确认生成视频。");
    // The confirmation before the paid clips says the same.
    w.run_clicked(false);
    ASSERT_FALSE(seams.dialogs.shown.empty());
    EXPECT_EQ(seams.dialogs.shown.back().title, "生成样片视频");
    EXPECT_TRUE(seams.dialogs.shown.back().message.startsWith(
        "【生成样片视频】前 2 集的剧本与分镜已就绪，但参考图仅完成 0/3 张（2 张生成失败，1 张未生成）；建议先到第 5 步重新生成或上传。\n"))
        << seams.dialogs.shown.back().message.toStdString();

    // Made in step 5 since the pause: the next build of the page reads them as ready.
    fx::write(folder / "04_character_images/C_ZK.png", "png");
    for (const char* id : {"L_YX", "L_JT"}) fx::write(folder / "04_asset_images" / (std::string(id) + ".png"), "png");
    fx::write_json(folder / "04_asset_images.json",
                   Json::array({{{"kind", "locations"}, {"id", "L_YX"}, {"status", "completed"},
                                 {"path", (folder / "04_asset_images/L_YX.png").string()}},
                                {{"kind", "locations"}, {"id", "L_JT"}, {"status", "completed"},
                                 {"path", (folder / "04_asset_images/L_JT.png").string()}}}));
    w._replace_live_center(w._video_step_center());
    EXPECT_EQ(w.running_page->center_description->text(), "前 2 集剧本、图片与分镜已就绪；请调整角色图片与语音，确认后生成视频。");
}

TEST_F(LivePages, VideoStepWaitingTick) {
    const auto folder = fx::live_project("成片_20261217_090000", "awaiting_video", "样片视频待确认");
    MainWindow w(false, q(folder));
    w.state["step"] = 7;
    w.state["tasks"] = Json::array({{{"episode", 1}, {"clip_id", "E01_C01"}, {"status", "pending"}}});
    QWidget* page = w._video_step_center();
    w._replace_live_center(page);
    RunningPage* rp = w.running_page;
    ASSERT_TRUE(rp);
    EXPECT_EQ(rp->center_title->text(), "待确认生成视频");
    EXPECT_EQ(rp->center_description->text(), "前 2 集剧本、图片与分镜已就绪；请调整角色图片与语音，确认后生成视频。");
    EXPECT_TRUE(label_with(rp->live_files_box, "已拼接成片"));
    EXPECT_FALSE(label_with(rp->live_files_box, "已完成结果（实时落盘）"));
    EXPECT_TRUE(rp->wait_chip->isHidden());
    EXPECT_FALSE(w.remote_timer->isActive());

    w.state["status_state"] = "running";
    w.state["stage"] = "样片视频生成";
    w._activity_tick = 0;
    w._replace_live_center(w._video_step_center());
    rp = w.running_page;
    EXPECT_EQ(rp->center_title->text(), "视频片段生成中");
    EXPECT_FALSE(rp->wait_chip->isHidden());
    EXPECT_TRUE(w.remote_timer->isActive());
    EXPECT_EQ(rp->wait_dot->text(), "●");
    w._tick_remote_wait();
    EXPECT_EQ(rp->wait_dot->text(), "○");
    EXPECT_EQ(rp->wait_seconds->text(), "本段已用 0 秒");
    EXPECT_TRUE(rp->remote_wait_hint->isHidden());
    rp->wait_chip->hide();
    const int tick = w._activity_tick;
    w._tick_remote_wait();
    EXPECT_EQ(w._activity_tick, tick);
    w.state["status_state"] = "stopping";
    w._tick_remote_wait();
    EXPECT_FALSE(w.remote_timer->isActive());
}

TEST_F(LivePages, PlotDevelopmentButtonStates) {
    const auto folder = fx::live_project("对比_20261217_090000", "completed", "剧情发展");
    fx::write_json(folder / "01_story_bible.json", {{"logline", "一封无人认领的信"}});
    fx::write(folder / "original_source.txt", "原著");
    fx::write(folder / "00_adapted_novel.txt", "改编稿");
    fx::write_json(folder / "00_adapted_novel.json", {{"title", "雾港来信"}});
    MainWindow w(false, q(folder));
    auto compare = [&] { return w.live_center->findChild<::QPushButton*>("plotCompare"); };
    ASSERT_TRUE(compare()) << w._live_center_signature.dump();
    EXPECT_EQ(compare()->text(), "补做对比");
    EXPECT_EQ(compare()->toolTip(), "只调用剧本模型比较现有原著和改编稿");
    EXPECT_TRUE(compare()->isEnabled());
    auto* tabs = w.live_center->findChild<QTabWidget*>();
    ASSERT_TRUE(tabs);
    EXPECT_EQ(tabs->tabText(0), "原著与改编对比");
    EXPECT_EQ(tabs->tabText(1), "人物与事件图谱");
    EXPECT_EQ(tabs->tabToolTip(1), "拖动画布浏览，按住 Ctrl 滚轮缩放");
    // The graph of the tab not shown first comes on a later turn.
    EXPECT_FALSE(tabs->widget(1)->findChild<PlotDevelopmentView*>());
    EXPECT_TRUE(QTest::qWaitFor([&] { return tabs->widget(1)->findChild<PlotDevelopmentView*>() != nullptr; }, 2000));
    EXPECT_EQ(tabs->widget(1)->accessibleName(), "人物与事件图谱");

    // Another process runs the project: the button stays, the click refuses.
    w.state["status_state"] = "running";
    QTest::mouseClick(compare(), Qt::LeftButton);
    ASSERT_EQ(seams.dialogs.shown.size(), 1u);
    EXPECT_EQ(seams.dialogs.shown[0].title, "任务进行中");
    EXPECT_EQ(seams.dialogs.shown[0].message, "请等当前任务结束后再补生成对比。");

    w.active_job_id = "other";
    QWidget* blocked = w._plot_development_center();
    EXPECT_FALSE(blocked->findChild<::QPushButton*>("plotCompare")->isEnabled());
    w._comparison_job_id = "cmp";
    QWidget* running = w._plot_development_center();
    EXPECT_EQ(running->findChild<::QPushButton*>("plotCompare")->text(), "生成中");
    delete blocked;
    delete running;
    // A comparison file holding a list is no comparison; a missing adapted text removes the offer.
    fx::write(folder / "01_story_comparison.json", "[]");
    w._comparison_job_id.clear();
    w.active_job_id.clear();
    QWidget* listed = w._plot_development_center();
    EXPECT_TRUE(listed->findChild<::QPushButton*>("plotCompare"));
    fs::remove(folder / "00_adapted_novel.txt");
    QWidget* missing = w._plot_development_center();
    EXPECT_FALSE(missing->findChild<::QPushButton*>("plotCompare"));
    delete listed;
    delete missing;
}

TEST_F(LivePages, RunningPageFollowsARealJob) {
    test_support::ProductionFakes fakes(std::chrono::milliseconds(20));
    // The outline waits until the window has drawn the graph of step 3, the
    // second episode script until it has shown the first one.
    std::atomic<bool> release{false}, graph_drawn{false};
    std::atomic<int> scripts{0};
    fakes.on_paid_request([&release, &scripts, &graph_drawn](const std::string& route) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        const auto hold = [&until](const std::atomic<bool>& flag) {
            while (!flag && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        };
        if (route == "llm:series_outline_batch.txt") hold(graph_drawn);
        if (route == "llm:episode_script.txt" && ++scripts >= 2) hold(release);
    });
    const fs::path novel = app::runtime_paths::WRITABLE_ROOT() / "novel" / "雾港.txt";
    fx::write(novel, test_support::fixture_novel());
    const auto imported = novel_import::import_novels({novel}, Json::object(), app::runtime_paths::PROJECTS_DIR(), 1'800'000'000);
    MainWindow w(false, q(imported.folder));
    ASSERT_TRUE(w.import_page);
    const auto job = app::pipeline::start_pipeline(fakes.config(3, 2, "manifest"), imported.folder);
    w.active_job_id = QString::fromStdString(job->id);
    w.job_timer->start();
    bool saw_running = false, saw_scripts = false, saw_graph = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (app::pipeline::job_thread_state(job->id).value_or(false) && std::chrono::steady_clock::now() < deadline) {
        QTest::qWait(50);
        if (w.running_page) {
            saw_running = true;
            if (w.running_page->live_script_combo && w.running_page->live_script_combo->count() > 0 &&
                w.running_page->live_scripts_box->isVisibleTo(w.running_page)) {
                saw_scripts = true;
                release = true;
            }
            if (w.running_page->live_graph && w.running_page->live_graph->isVisibleTo(w.running_page)) graph_drawn = true;
            // The own job's polls keep the drawn graph in line with the outline on later steps too.
            if (w._live_graph_count > 0) saw_graph = true;
        }
    }
    ASSERT_FALSE(app::pipeline::job_thread_state(job->id).value_or(false)) << "job did not end";
    // The poll after the end hands the project over to a fresh window.
    EXPECT_TRUE(job_fixtures::wait_until([&] { return !w._replacement.isNull(); }, 10));
    w.job_timer->stop();
    EXPECT_TRUE(saw_running);
    EXPECT_TRUE(saw_scripts);
    EXPECT_TRUE(saw_graph);
    // The run stops before any video: the step-7 page with the sample gate.
    const Json final_state = app::pipeline::REGISTRY().get(job->id).to_json();
    // The job's end replaces the window by a fresh one on the same project.
    ASSERT_TRUE(w._replacement) << final_state.dump();
    ASSERT_TRUE(whole_replacement(&w, 5));
    MainWindow& next = *w._replacement;
    EXPECT_EQ(next.state["folder"], imported.folder.string());
    EXPECT_EQ(next.state["status_state"], "awaiting_video");
    next.close();
}

// A video stage the user stopped leaves its clips outstanding: the project
// opened again reads stopped, not as making clips.
TEST_F(LivePages, AVideoStageStoppedReadsStoppedWhenOpenedAgain) {
    const auto folder = fx::live_project("停止视频_20261217_090000", "cancelled", "视频生成",
                                         "任务已停止，当前阶段及检查点均已保留");
    Json jobs = Json::array();
    for (int i = 0; i < 16; ++i)
        jobs.push_back({{"episode", 1 + i / 8},
                        {"clip_id", "E0" + std::to_string(1 + i / 8) + "_C0" + std::to_string(1 + i % 8)},
                        {"status", "cancelled"},
                        {"message", "本地任务已停止；远端已提交任务仍可能继续，任务编号已保留"}});
    fx::write_json(folder / "06_video_jobs.json", jobs);
    MainWindow w(false, q(folder));
    RunningPage* page = w.running_page;
    ASSERT_TRUE(page && page->video_page);
    EXPECT_EQ(page->center_title->text(), "已停止");
    EXPECT_EQ(page->center_description->text(), "已完成 0/16 个片段；任务已停止，当前阶段及检查点均已保留");
    EXPECT_TRUE(page->wait_chip->isHidden());
    EXPECT_FALSE(w.remote_timer->isActive());
}

TEST_F(LivePages, StepSevenHeadingWaitsForTheListingAndLeavesTheJobsHeadingAlone) {
    const auto folder = fx::live_project("成片标题_20261217_090000", "completed", "成片完成");
    const fs::path finals = folder / "07_final_episodes";
    fx::write_json(folder / "06_video_jobs.json",
                   Json::array({{{"episode", 1}, {"clip_id", "E01_C01"}, {"status", "completed"}},
                                {{"episode", 1}, {"clip_id", "E01_C02"}, {"status", "completed"}}}));
    fx::joined_episode(folder, 1, "not really a video");
    fx::write(finals / "thumbnails" / "episode_001.jpg", "cover");
    MainWindow w(false, q(folder));
    RunningPage* page = w.running_page;
    ASSERT_TRUE(page && page->video_page);
    // Before the listing arrives the joined count is unknown: no claim that joining is under way.
    EXPECT_EQ(page->center_title->text(), "片段已全部生成");
    EXPECT_EQ(page->center_description->text(), "统计中…");
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->live_video_rows.has_value() && !page->live_video_listing; }, 20000));
    EXPECT_EQ(page->center_title->text(), "成片已就绪");
    EXPECT_EQ(page->center_description->text(), "2 个片段已生成完毕，1 集成片已拼接完成，可在下方播放。");

    // While the window's own job runs its poll owns the heading; a listing brings only counts and cards.
    w.active_job_id = "job-1";
    page->center_title->setText("样片视频生成");
    page->center_description->setText("正在渲染 E01_C02");
    fx::joined_episode(folder, 2, "not really a video");
    fx::write(finals / "thumbnails" / "episode_002.jpg", "cover");
    w._refresh_live_files(7);
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->live_files_label->text() == "已完成 2 集成片 · 第1集、第2集"; }, 20000));
    EXPECT_EQ(page->live_video_grid->count(), 2);
    EXPECT_EQ(page->center_title->text(), "样片视频生成");
    EXPECT_EQ(page->center_description->text(), "正在渲染 E01_C02");
    w.active_job_id.clear();

    // So does the disk poll of a job that another process runs on this project:
    // the heading never flips between the poll's and the listing's between ticks.
    w.state["status_state"] = "running";
    page->center_description->setText("已完成本轮 1/2 个片段（8 路并发）");
    fx::joined_episode(folder, 3, "not really a video");
    fx::write(finals / "thumbnails" / "episode_003.jpg", "cover");
    w._refresh_live_files(7);
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->live_video_grid->count() == 3; }, 20000));
    EXPECT_EQ(page->center_title->text(), "样片视频生成");
    EXPECT_EQ(page->center_description->text(), "已完成本轮 1/2 个片段（8 路并发）");
}

TEST_F(LivePages, JoinedEpisodesAreListedAgainOnlyWhenTheirFoldersChanged) {
    const auto folder = fx::live_project("成片重列_20261217_090000", "completed", "成片完成");
    const fs::path finals = folder / "07_final_episodes";
    fx::write_json(folder / "06_video_jobs.json", Json::array());
    fx::joined_episode(folder, 1, "not really a video");
    fx::write(finals / "thumbnails" / "episode_001.jpg", "cover");
    // Dated well back, so that the folders' times can be trusted. The videos
    // keep the times their records hold.
    const auto age = [&] {
        const auto old = fs::file_time_type::clock::now() - std::chrono::seconds(30);
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.path().extension() != ".mp4") fs::last_write_time(entry.path(), old);
    };
    age();
    MainWindow w(false, q(folder));
    RunningPage* page = w.running_page;
    ASSERT_TRUE(page && page->video_page);
    const auto listed = [&] { return QTest::qWaitFor([&] { return !page->live_video_listing; }, 20000); };
    // Whether one refresh started a listing, waiting for it to arrive.
    const auto lists = [&] {
        w._refresh_live_files(7);
        const bool started = page->live_video_listing;
        EXPECT_TRUE(listed());
        return started;
    };
    ASSERT_TRUE(listed());
    EXPECT_FALSE(lists());

    fx::joined_episode(folder, 2, "not really a video");
    fx::write(finals / "thumbnails" / "episode_002.jpg", "cover");
    EXPECT_TRUE(lists());
    EXPECT_EQ(page->live_files_label->text(), "已完成 2 集成片 · 第1集、第2集");
    EXPECT_TRUE(lists());  // changed a moment ago: a change in the same instant would not show yet
    age();
    EXPECT_TRUE(lists());
    EXPECT_FALSE(lists());
    // A new video in place of an old one changes no folder: the card follows it without a listing.
    QPointer<QWidget> card = page->live_video_grid->itemAt(0)->widget();
    fx::joined_episode(folder, 1, "made again, longer");
    EXPECT_FALSE(lists());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(card);

    // A cover that could not be cut is tried again on every refresh.
    fx::joined_episode(folder, 3, "not really a video either");
    age();
    EXPECT_TRUE(lists());
    EXPECT_EQ(page->live_files_label->text(), "已完成 3 集成片 · 第1集、第2集、第3集");
    EXPECT_TRUE(lists());
    fx::write(finals / "thumbnails" / "episode_003.jpg", "cover");
    age();
    EXPECT_TRUE(lists());
    EXPECT_FALSE(lists());
}

TEST_F(LivePages, JoinedEpisodesArriveFromAWorkerAndOpenOnlyInsideTheProject) {
    const auto folder = fx::live_project("成片列表_20261217_090000", "completed", "成片完成");
    const fs::path finals = folder / "07_final_episodes";
    fx::write_json(folder / "06_video_jobs.json", Json::array());
    fx::joined_episode(folder, 1, "not really a video");
    fx::write(app::runtime_paths::WRITABLE_ROOT() / "outside.mp4", fx::playable_video_bytes());
    fs::create_symlink(app::runtime_paths::WRITABLE_ROOT() / "outside.mp4", finals / "episode_002.mp4");
    MainWindow w(false, q(folder));
    RunningPage* page = w.running_page;
    ASSERT_TRUE(page) << w._live_center_signature.dump();
    EXPECT_TRUE(page->video_page);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (page->live_files_label->text() != "已完成 2 集成片 · 第1集、第2集" && std::chrono::steady_clock::now() < until)
        QTest::qWait(20);
    EXPECT_EQ(page->live_files_label->text(), "已完成 2 集成片 · 第1集、第2集");
    EXPECT_EQ(page->center_title->text(), "视频成片");
    ASSERT_EQ(page->live_video_grid->count(), 2);
    auto* first = qobject_cast<::QPushButton*>(page->live_video_grid->itemAt(0)->widget());
    auto* second = qobject_cast<::QPushButton*>(page->live_video_grid->itemAt(1)->widget());
    ASSERT_TRUE(first && second);
    QTest::mouseClick(second, Qt::LeftButton);
    EXPECT_TRUE(seams.opener.opened.isEmpty());  // a link that leads out of the project
    QTest::mouseClick(first, Qt::LeftButton);
    ASSERT_EQ(seams.opener.opened.size(), 1);
    EXPECT_EQ(seams.opener.opened[0], q(fs::canonical(finals / "episode_001.mp4")));

    // Nothing changed: the grid stays; the page replaced: a late listing reaches nobody.
    QPointer<QWidget> card = first;
    w._refresh_live_files(7);
    QTest::qWait(200);
    EXPECT_TRUE(card);
    // Each tick asks again, as the poll does: a listing still on its way when
    // the folder changed answers first, and the next one sees the change.
    const auto ticks_until = [&](const std::function<bool()>& done) {
        return job_fixtures::wait_until([&] {
            w._refresh_live_files(7);
            return done();
        }, 20);
    };
    // A third episode joined: its card comes after the others, which stay as they are.
    fx::joined_episode(folder, 3, "the third");
    EXPECT_TRUE(ticks_until([&] { return page->live_video_grid->count() == 3; }));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(card);
    EXPECT_EQ(page->live_video_grid->itemAt(0)->widget(), card.data());
    EXPECT_EQ(page->live_video_grid->cell(2), std::make_pair(0, 2));  // third in the first row of three
    EXPECT_EQ(page->live_files_label->text(), "已完成 3 集成片 · 第1集、第2集、第3集");
    // A joined episode made again gets a new card in its place. The file is
    // written before its record, and a listing between the two meets a file
    // that no record describes and that does not play: that listing leaves
    // the episode out, the next one brings its new card.
    fx::joined_episode(folder, 1, "made again, longer");
    EXPECT_TRUE(ticks_until([&] { return !card && page->live_video_grid->count() == 3; }));
    ASSERT_EQ(page->live_video_grid->count(), 3);
    auto* remade = qobject_cast<::QPushButton*>(page->live_video_grid->itemAt(0)->widget());
    ASSERT_TRUE(remade);
    QTest::mouseClick(remade, Qt::LeftButton);
    ASSERT_EQ(seams.opener.opened.size(), 2);
    EXPECT_EQ(seams.opener.opened[1], q(fs::canonical(finals / "episode_001.mp4")));
    w._refresh_live_files(7);
    w._sync_live_center("completed", 4);
    EXPECT_FALSE(w.running_page);
    QTest::qWait(200);
}

// What the step-7 grid shows as episodes join a running series: a join is not
// announced as an old version because the clip list held predates it, cards
// added below leave the shown ones where they are, and a page built again for
// the job's next phase shows the same cards at once.
TEST_F(LivePages, JoinedEpisodesAreShownAsTheyAreAndKeepTheirCards) {
    const auto folder = fx::live_project("成片加入_20261219_060000", "completed", "成片完成");
    const fs::path finals = folder / "07_final_episodes";
    const auto clips = [](std::initializer_list<std::pair<int, const char*>> rows) {
        Json list = Json::array();
        for (const auto& [episode, status] : rows)
            list.push_back({{"episode", episode}, {"clip_id", "E0" + std::to_string(episode) + "_C01"}, {"status", status}});
        return list;
    };
    // Episode 2's clips are made again after its join: its video is an old
    // version, to be made again (the project's run has ended).
    for (int n : {1, 2}) fx::joined_episode(folder, n, "joined");
    fx::write_json(folder / "06_video_jobs.json", clips({{1, "completed"}, {2, "running"}, {3, "running"}}));
    MainWindow w(false, q(folder));
    w.resize(1500, 980);
    w.show();
    RunningPage* page = w.running_page;
    ASSERT_TRUE(page && page->video_page);
    const auto ticks_until = [&](const std::function<bool()>& done) {
        return job_fixtures::wait_until([&] {
            w._refresh_live_files(7);
            return done();
        }, 20);
    };
    const QString two = "已完成 1 集成片 · 第1集；第2集为旧版成片，待重新生成";
    ASSERT_TRUE(ticks_until([&] { return page->live_files_label->text() == two; })) << page->live_files_label->text().toStdString();

    // Episode 3's clips finish and it is joined, all after the window last read the list.
    QTest::qWait(60);
    fx::write_json(folder / "06_video_jobs.json", clips({{1, "completed"}, {2, "running"}, {3, "completed"}}));
    fx::joined_episode(folder, 3, "joined");
    // Its card, then its mark once its judgement is back from the pool.
    const QString three = "已完成 2 集成片 · 第1集、第3集；第2集为旧版成片，待重新生成";
    std::vector<QString> labels;
    const auto third_name = [&] {
        QLayoutItem* item = page->live_video_grid->count() == 3 ? page->live_video_grid->itemAt(2) : nullptr;
        return item && item->widget() ? item->widget()->accessibleName() : QString();
    };
    ASSERT_TRUE(ticks_until([&] {
        labels.push_back(page->live_files_label->text());
        return labels.back() == three && third_name() == "第 03 集 · 成片";
    })) << labels.back().toStdString() << " / " << third_name().toStdString();
    // Never "第2集、第3集为旧版成片" on the way: the list was read again before the card was made.
    for (const QString& label : labels) EXPECT_FALSE(label.contains("第3集为旧版")) << label.toStdString();
    ASSERT_TRUE(qobject_cast<::QPushButton*>(page->live_video_grid->itemAt(2)->widget()));

    // A row joining below, beyond the view, leaves the cards above where they stand.
    for (int n = 4; n <= 6; ++n) fx::joined_episode(folder, n, "joined");
    ASSERT_TRUE(ticks_until([&] { return page->live_video_grid->count() == 6; }));
    QTest::qWait(50);
    // How many events of `type` `watched` gets while the next row's three episodes join.
    const auto events_while_a_row_joins = [&](QWidget* watched, QEvent::Type type) {
        desktop_fixtures::EventCount count(type);
        watched->installEventFilter(&count);
        const int first = page->live_video_grid->count() + 1;
        for (int n = first; n < first + 3; ++n)
            fx::joined_episode(folder, n, "joined");
        const bool joined = ticks_until([&] { return page->live_video_grid->count() == first + 2; });
        QTest::qWait(50);
        watched->removeEventFilter(&count);
        EXPECT_TRUE(joined) << first;
        return count.total();
    };
    EXPECT_EQ(events_while_a_row_joins(page->live_video_grid->itemAt(3)->widget(), QEvent::Move), 0);
    // Nor are the cards shown painted again once the list scrolls: only what
    // comes into view is drawn, and the window shows what drawing it whole makes.
    EXPECT_EQ(events_while_a_row_joins(page->live_video_grid->itemAt(0)->widget(), QEvent::Paint), 0);
    ASSERT_EQ(page->live_video_grid->count(), 12);
    {
        QWidget* view = page->live_video_scroll->viewport();
        const QRect area(view->mapTo(&w, QPoint(0, 0)), view->size());
        const QImage shown = w.screen()->grabWindow(w.winId(), area.x(), area.y(), area.width(), area.height()).toImage();
        EXPECT_LE(desktop_fixtures::largest_channel_difference(shown, w.grab(area).toImage()), 2);
    }

    // The job's next phase builds the page again: the cards it had are shown at once.
    std::vector<QPointer<QWidget>> cards;
    for (int i = 0; i < page->live_video_grid->count(); ++i) cards.emplace_back(page->live_video_grid->itemAt(i)->widget());
    const QString line = page->live_files_label->text();
    w._sync_live_center("running", 7);
    RunningPage* next = w.running_page;
    ASSERT_TRUE(next && next != page);
    ASSERT_EQ(next->live_video_grid->count(), 12);
    // Now that a run makes it, the old episode is said to be in the making.
    EXPECT_EQ(next->live_files_label->text(), QString(line).replace("待重新生成", "本轮仍在生成"));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(cards[i]) << i;
        EXPECT_EQ(next->live_video_grid->itemAt(i)->widget(), cards[i].data()) << i;
    }
    QTest::qWait(50);
    EXPECT_TRUE(cards[0]->isVisible());
    w._sync_live_center("completed", 4);
}

namespace {
// Fifteen joined episodes of one finished clip each.
void finish_fifteen_episodes(const std::filesystem::path& folder) {
    Json list = Json::array();
    for (int n = 1; n <= 15; ++n) {
        const std::string nn = (n < 10 ? "0" : "") + std::to_string(n);
        fx::joined_episode(folder, n, "joined");
        list.push_back({{"episode", n}, {"clip_id", "E" + nn + "_C01"}, {"status", "completed"}});
    }
    fx::write_json(folder / "06_video_jobs.json", list);
}
}  // namespace

// Opened as the program opens it, a finished series whose listing answers
// before the window's first paint is painted first without its cards; they
// follow on the turns after it. Whether the window paints itself under its
// cover depends on the shadow, so both looks are opened.
TEST_F(LivePages, AListingBeforeTheFirstPaintDrawsItsCardsAfterIt) {
    const auto folder = fx::live_project("首绘之前_20261219_090000", "completed", "成片完成");
    finish_fifteen_episodes(folder);
    for (const bool safe_render : {true, false}) {
        if (!safe_render) ::unsetenv("VNT_SAFE_RENDER");
        MainWindow w(false, q(folder));
        RunningPage* page = w.running_page;
        ASSERT_TRUE(page && page->video_page && page->live_video_listing) << safe_render;
        std::optional<int> cards_at_first_paint;
        OnEvent paints(QEvent::Paint, [&] {
            if (!cards_at_first_paint) cards_at_first_paint = page->live_video_grid->count();
        });
        w.installEventFilter(&paints);
        w.show_when_built();
        // Only the listing's answer is taken while it is awaited: no turn of the
        // loop runs, so the window is not shown yet when it arrives.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (page->live_video_listing && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::sendPostedEvents(qApp, QEvent::MetaCall);
            if (page->live_video_listing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(page->live_video_rows && page->live_video_rows->size() == 15) << safe_render;
        EXPECT_FALSE(w.isVisible());
        EXPECT_EQ(page->live_video_grid->count(), 0) << safe_render;
        ASSERT_TRUE(QTest::qWaitFor([&] { return page->live_video_grid->count() == 15; }, 60000)) << safe_render;
        EXPECT_EQ(cards_at_first_paint, 0) << safe_render;
        EXPECT_TRUE(page->live_files_label->text().startsWith("已完成 15 集成片")) << page->live_files_label->text().toStdString();
        w.removeEventFilter(&paints);
        w.close();
    }
}

// A finished series opened on a page with no cards to take has its cards made
// four rows per turn, the top ones first; its line lists every episode at once.
TEST_F(LivePages, ALongSeriesGetsItsCardsARowBatchPerTurn) {
    const auto folder = fx::live_project("长剧成片_20261219_080000", "completed", "成片完成");
    finish_fifteen_episodes(folder);
    MainWindow w(false, q(folder));
    w.resize(1500, 980);
    w.show();
    const auto grid_count = [&] { return w.running_page ? w.running_page->live_video_grid->count() : 0; };
    ASSERT_TRUE(job_fixtures::wait_until([&] { return grid_count() == 15; }, 120));

    // The pollers' way from a running step-6 page to the finished step-7 page.
    w._sync_live_center("running", 6);
    w._sync_live_center("completed", 7);
    RunningPage* page = w.running_page;
    ASSERT_TRUE(page && page->video_page);
    EXPECT_EQ(page->live_video_grid->count(), 12);
    EXPECT_TRUE(page->live_files_label->text().startsWith("已完成 15 集成片")) << page->live_files_label->text().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->live_video_grid->count() == 15; }, 60000));
    for (int i = 0; i < 15; ++i) {
        const std::string nn = (i + 1 < 10 ? "0" : "") + std::to_string(i + 1);
        EXPECT_EQ(page->live_video_grid->itemAt(i)->widget()->accessibleName().toStdString(), "第 " + nn + " 集 · 成片") << i;
    }
    // Drawn whole, the page is not drawn again by the next tick.
    QWidget* first = page->live_video_grid->itemAt(0)->widget();
    w._refresh_live_files(7);
    EXPECT_EQ(page->live_video_grid->itemAt(0)->widget(), first);
}

using desktop_fixtures::card_names;

// A finished series of three episodes made again in part and stopped: the
// episode whose current clips were not all made and joined shows its older
// file as the old version on the live and the review step-7 page alike, the
// line and the heading say what the stopped run does, the run button and the
// overview count that episode as remaining, the overview names it as the old
// version, and the mark goes once the episode is joined from its clips.
TEST_F(LivePages, AnEpisodeNotMadeAgainAfterAStopShowsItsOlderFileAsTheOldVersion) {
    const auto clip = [](int episode, int n, const char* status) {
        const std::string id = "E0" + std::to_string(episode) + "_C0" + std::to_string(n);
        Json record = {{"episode", episode}, {"clip_id", id}, {"status", status}};
        if (std::string(status) == "cancelled") record["message"] = "已停止该片段，其它片段继续生成";
        return record;
    };
    struct Case {
        const char* name;
        const char* state;       // status.json after the run
        bool join_failed;        // the run's join recorded episode 3 as failed
        const char* line_tail;   // what the line says of episode 3
        const char* title;       // the page's heading
    };
    const Case cases[] = {
        // One clip stopped from the overview; the run went on and ended.
        {"one clip stopped", "awaiting_video", true, "第3集为旧版成片，待重新生成", "视频片段待重新生成"},
        // The whole run stopped before it joined episode 3 again.
        {"run stopped", "cancelled", false, "第3集为旧版成片，本轮已停止", "已停止"},
    };
    // The overview's episode tooltips and its finished-episode figure.
    const auto overview_says = [](MainWindow& w) {
        QStringList said;
        if (!w.overview_center) return said;
        for (const char* face : {"01", "02", "03"})
            for (auto* button : w.overview_center->findChildren<::QPushButton*>())
                if (button->text() == face) said << button->toolTip();
        if (QLabel* finished = w.overview_video_labels.value("可播放剧集")) said << finished->text();
        return said;
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = fx::live_project("旧版成片_" + std::to_string(++row), c.state, "视频待生成", "本轮完成 5/6 个片段");
        fx::write_json(folder / "config.json", {{"title", "雾港来信"}, {"generation_mode", "full"}, {"episode_count", 3}});
        // Episode 3's file plays: without a completed record it is listed only once it decodes.
        for (int n = 1; n <= 3; ++n) fx::joined_episode(folder, n, n == 3 ? fx::playable_video_bytes() : "joined");
        if (c.join_failed) {
            Json manifest = app::storage::read_json(folder / "07_final_episodes.json");
            for (Json& record : manifest)
                if (record["episode"] == 3) record = {{"episode", 3}, {"status", "failed"}, {"error", "视频片段不完整：1/2"}};
            fx::write_json(folder / "07_final_episodes.json", manifest);
        }
        fx::write_json(folder / "06_video_jobs.json",
                       Json::array({clip(1, 1, "completed"), clip(1, 2, "completed"), clip(2, 1, "completed"),
                                    clip(2, 2, "completed"), clip(3, 1, "completed"), clip(3, 2, "cancelled")}));
        MainWindow w(false, q(folder));
        w._resume_timer->stop();
        w.resize(1500, 980);
        w.show();
        RunningPage* page = w.running_page;
        ASSERT_TRUE(page && page->video_page);
        const QStringList marked = {"第 01 集 · 成片", "第 02 集 · 成片", "第 03 集 · 成片·旧版"};
        ASSERT_TRUE(job_fixtures::wait_until([&] { return card_names(page->live_video_grid) == marked; }, 20))
            << card_names(page->live_video_grid).join(" | ").toStdString();
        const QString line = page->live_files_label->text();
        EXPECT_EQ(line, "已完成 2 集成片 · 第1集、第2集；" + QString(c.line_tail));
        EXPECT_FALSE(line.contains("本轮仍在生成"));
        EXPECT_EQ(page->center_title->text().toStdString(), c.title);
        EXPECT_TRUE(w.column.run_button->toolTip().contains("共 3 集，已完成 2 集，剩余约 1 集"))
            << w.column.run_button->toolTip().toStdString();
        // The overview names the old version and does not count it as finished.
        w.show_overview();
        const QStringList old_overview = {"成片", "成片", "成片·旧版", "2 / 3"};
        EXPECT_TRUE(job_fixtures::wait_until([&] { return overview_says(w) == old_overview; }, 20))
            << overview_says(w).join(" | ").toStdString();

        w.show_step(7);
        auto* review = qobject_cast<ReviewPage*>(w.review_center);
        ASSERT_TRUE(review);
        const auto review_cards = [&] {
            auto* grid = w.review_center->findChild<QScrollArea*>()->widget()->findChild<CardRows*>();
            return card_names(grid);
        };
        ASSERT_TRUE(job_fixtures::wait_until([&] { return review_cards() == marked; }, 20))
            << review_cards().join(" | ").toStdString();

        // Made again from its current clips and joined: the mark goes on both pages.
        fx::write_json(folder / "06_video_jobs.json",
                       Json::array({clip(1, 1, "completed"), clip(1, 2, "completed"), clip(2, 1, "completed"),
                                    clip(2, 2, "completed"), clip(3, 1, "completed"), clip(3, 2, "completed")}));
        fx::joined_episode(folder, 3, "joined again");
        const QStringList current = {"第 01 集 · 成片", "第 02 集 · 成片", "第 03 集 · 成片"};
        w._refresh_clip_list();
        w._refresh_step_review_if_viewing(7);
        ASSERT_TRUE(job_fixtures::wait_until([&] { return review_cards() == current; }, 20))
            << review_cards().join(" | ").toStdString();
        w.show_live_progress();
        ASSERT_TRUE(job_fixtures::wait_until(
            [&] {
                if (w.running_page) w._refresh_live_files(7);
                return w.running_page && card_names(w.running_page->live_video_grid) == current;
            },
            20));
        EXPECT_EQ(w.running_page->live_files_label->text(), "已完成 3 集成片 · 第1集、第2集、第3集");
        w.show_overview();
        const QStringList current_overview = {"成片", "成片", "成片", "3 / 3"};
        EXPECT_TRUE(job_fixtures::wait_until([&] { return overview_says(w) == current_overview; }, 20))
            << overview_says(w).join(" | ").toStdString();
        w.close();
    }
}

namespace {
// A finished series of three episodes of three clips each, every clip made
// and every episode joined from its clips as they stand; the manifest records
// what the video stage records (`earlier` drops what its earlier version did
// not record: the checked file and the join method).
struct JoinedSeries {
    fs::path folder;
    std::vector<Json> clips;  // the clip records, all completed

    JoinedSeries(const std::string& name, const std::string& bytes, bool earlier = false) {
        folder = fx::live_project(name, "completed", "成片完成", "本轮完成 9/9 个片段");
        fx::write_json(folder / "config.json", {{"title", "雾港来信"}, {"generation_mode", "full"}, {"episode_count", 3}});
        for (int ep = 1; ep <= 3; ++ep)
            for (int n = 1; n <= 3; ++n) {
                const std::string id = "E0" + std::to_string(ep) + "_C0" + std::to_string(n);
                const fs::path clip = folder / "06_video_clips" / ("episode_00" + std::to_string(ep) + "_" + id + ".mp4");
                fx::write(clip, bytes);
                clips.push_back({{"episode", ep}, {"clip_id", id}, {"clip_index", n - 1}, {"status", "completed"},
                                 {"path", clip.string()}});
            }
        fx::write_json(folder / "06_video_jobs.json", Json(clips));
        for (int ep = 1; ep <= 3; ++ep) join(ep, bytes, earlier);
    }
    // Episode `ep` joined from its clips as they are now.
    void join(int ep, const std::string& bytes, bool earlier = false) {
        fx::joined_episode(folder, ep, bytes);
        Json inputs = Json::array();
        for (const Json& clip : clips)
            if (clip["episode"] == ep) inputs.push_back(app::media::file_signature(clip["path"].get<std::string>()));
        Json manifest = app::storage::read_json(folder / "07_final_episodes.json");
        for (Json& record : manifest)
            if (record["episode"] == ep) {
                record["inputs"] = inputs;
                if (earlier) record.erase("video");
                else record["join"] = "copy";
            }
        fx::write_json(folder / "07_final_episodes.json", manifest);
    }
    // A clip made again at its place after its episode was joined.
    void remake(const std::string& id, const std::string& bytes) {
        for (const Json& clip : clips)
            if (clip["clip_id"] == id) {
                QTest::qWait(20);  // a later file time
                fx::write(clip["path"].get<std::string>(), bytes);
            }
    }
};
}  // namespace

// An episode whose clip was made again after its join is an older version
// even though every clip job completed: on the live and the review page, in
// the overview's counts and in what the run button says is left.
TEST_F(LivePages, AnEpisodeJoinedBeforeItsClipWasMadeAgainIsTheOldVersionUntilJoinedAgain) {
    JoinedSeries series("旧版拼接_1", "joined");
    series.remake("E03_C03", "made again");
    MainWindow w(false, q(series.folder));
    w._resume_timer->stop();
    w.resize(1500, 980);
    w.show();
    RunningPage* page = w.running_page;
    ASSERT_TRUE(page && page->video_page);
    const auto live_cards = [&] {
        if (w.running_page) w._refresh_live_files(7);
        return w.running_page ? card_names(w.running_page->live_video_grid) : QStringList();
    };
    const QStringList marked = {"第 01 集 · 成片", "第 02 集 · 成片", "第 03 集 · 成片·旧版"};
    ASSERT_TRUE(job_fixtures::wait_until([&] { return live_cards() == marked; }, 20)) << live_cards().join(" | ").toStdString();
    EXPECT_EQ(page->live_files_label->text(), "已完成 2 集成片 · 第1集、第2集；第3集为旧版成片，待重新生成");
    EXPECT_EQ(page->center_description->text(), "9 个片段已生成完毕，2 集成片已拼接完成，可在下方播放。");
    EXPECT_TRUE(w.column.run_button->toolTip().contains("共 3 集，已完成 2 集，剩余约 1 集"))
        << w.column.run_button->toolTip().toStdString();

    const auto overview_says = [&] {
        QStringList said;
        for (const char* face : {"01", "02", "03"})
            for (auto* button : w.overview_center->findChildren<::QPushButton*>())
                if (button->text() == face) said << button->toolTip();
        if (QLabel* finished = w.overview_video_labels.value("可播放剧集")) said << finished->text();
        return said;
    };
    w.show_overview();
    const QStringList old_overview = {"成片", "成片", "成片·旧版", "2 / 3"};
    EXPECT_TRUE(job_fixtures::wait_until([&] { return overview_says() == old_overview; }, 20))
        << overview_says().join(" | ").toStdString();

    w.show_step(7);
    const auto review_cards = [&] {
        auto* grid = w.review_center->findChild<QScrollArea*>()->widget()->findChild<CardRows*>();
        return card_names(grid);
    };
    ASSERT_TRUE(qobject_cast<ReviewPage*>(w.review_center));
    ASSERT_TRUE(job_fixtures::wait_until([&] { return review_cards() == marked; }, 20))
        << review_cards().join(" | ").toStdString();

    // Joined again from its current clips: no mark anywhere, every episode counted.
    series.join(3, "joined again");
    const QStringList current = {"第 01 集 · 成片", "第 02 集 · 成片", "第 03 集 · 成片"};
    w._refresh_clip_list();
    w._refresh_step_review_if_viewing(7);
    ASSERT_TRUE(job_fixtures::wait_until([&] { return review_cards() == current; }, 20))
        << review_cards().join(" | ").toStdString();
    w.show_live_progress();
    ASSERT_TRUE(job_fixtures::wait_until([&] { return live_cards() == current; }, 20)) << live_cards().join(" | ").toStdString();
    EXPECT_EQ(w.running_page->live_files_label->text(), "已完成 3 集成片 · 第1集、第2集、第3集");
    EXPECT_TRUE(w.column.run_button->toolTip().contains("共 3 集，已完成 3 集，剩余约 0 集"))
        << w.column.run_button->toolTip().toStdString();
    w.show_overview();
    const QStringList current_overview = {"成片", "成片", "成片", "3 / 3"};
    EXPECT_TRUE(job_fixtures::wait_until([&] { return overview_says() == current_overview; }, 20))
        << overview_says().join(" | ").toStdString();
    w.close();
}

// A finished series whose manifest an earlier version wrote (no checked file,
// no join method) is judged as the video stage judges it: its episodes play
// whole and their clips are alike, so none is an older version.
TEST_F(LivePages, AFinishedSeriesOfTheEarlierRecordFormShowsNoOldVersion) {
    JoinedSeries series("旧版记录_1", fx::playable_video_bytes(), true);
    MainWindow w(false, q(series.folder));
    w._resume_timer->stop();
    w.resize(1500, 980);
    w.show();
    const QStringList current = {"第 01 集 · 成片", "第 02 集 · 成片", "第 03 集 · 成片"};
    ASSERT_TRUE(job_fixtures::wait_until(
        [&] {
            if (w.running_page) w._refresh_live_files(7);
            // Settled off the GUI thread: once each record was decoded.
            return w._joins_settled_count >= 3 && w.running_page && card_names(w.running_page->live_video_grid) == current;
        },
        30))
        << w._joins_settled_count;
    EXPECT_EQ(w.running_page->live_files_label->text(), "已完成 3 集成片 · 第1集、第2集、第3集");
    EXPECT_TRUE(w.column.run_button->toolTip().contains("共 3 集，已完成 3 集，剩余约 0 集"))
        << w.column.run_button->toolTip().toStdString();
    // Of the same records, one whose clips differ in form was copied into a
    // garbled episode by that version and is joined again by the next run:
    // that one is the older version.
    const int settled = w._joins_settled_count;
    const fs::path other = series.folder / "other.mp4";
    ASSERT_EQ(app::process::run({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "color=c=red:s=128x96:r=25:d=0.4",
                                 "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", other.string()})
                  .exit_code,
              0);
    series.remake("E02_C02", app::fs::read_bytes(other));
    series.join(2, fx::playable_video_bytes(), true);
    const QStringList second_old = {"第 01 集 · 成片", "第 02 集 · 成片·旧版", "第 03 集 · 成片"};
    ASSERT_TRUE(job_fixtures::wait_until(
        [&] {
            w._refresh_clip_list();
            if (w.running_page) w._refresh_live_files(7);
            return w._joins_settled_count > settled && w.running_page &&
                   card_names(w.running_page->live_video_grid) == second_old;
        },
        30))
        << card_names(w.running_page->live_video_grid).join(" | ").toStdString();
    w.close();
}
