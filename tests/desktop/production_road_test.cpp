// The whole production through the window, as a user makes it: a novel
// dropped on the import page, the settings chosen, the pilot run to its gate
// and its videos, each step's review page read, a storyboard line edited, a
// still regenerated, the pilot approved (told of the edited clip it films
// again), the series finished and every episode played from the overview.
// The real engine runs against the loopback model, still and video services;
// each request is paid once.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QInputMethodEvent>
#include <QPointer>
#include <QSpinBox>
#include <QTest>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <map>

#include "app/base/fs.h"
#include "app/base/value.h"
#include "app/media/media_core.h"
#include "app/project/runtime_paths.h"
#include "desktop/constants.h"
#include "desktop/main_window.h"
#include "desktop/pages/review_page.h"
#include "desktop/widgets/icon_combo_box.h"
#include "desktop/widgets/donut.h"
#include "desktop/widgets/title_bar.h"
#include "desktop_fixtures.h"
#include "job_fixtures.h"
#include "seam_fakes.h"
#include "tests/support/production_fakes.h"

using app::Json;
using job_fixtures::drop_files;
using job_fixtures::read;
using job_fixtures::wait_until;
using job_fixtures::whole_replacement;
using namespace test_support;
namespace stdfs = std::filesystem;

namespace {

QString q(const stdfs::path& p) { return QString::fromStdString(p.string()); }

// Every label text under `root`, for messages and look-ups.
QStringList label_texts(QWidget* root) {
    QStringList out;
    for (auto* label : root->findChildren<QLabel*>()) out << label->text();
    return out;
}

// Chinese typed as an input method commits it.
void type_chinese(QWidget* target, const QString& text) {
    QInputMethodEvent commit;
    commit.setCommitString(text);
    QApplication::sendEvent(target, &commit);
}

// The process-wide settings of the road, put back however the test ends.
struct RoadEnvironment {
    explicit RoadEnvironment(const ProductionFakes& fakes) {
        app::media::set_pause_scale(0.001);
        ::setenv("VNT_SAFE_RENDER", "1", 1);  // no blur effects to wait for
        job_fixtures::write_road_config(fakes);
    }
    ~RoadEnvironment() {
        app::media::set_pause_scale(1.0);
        ::unsetenv("VNT_SAFE_RENDER");
        job_fixtures::clear_road_config();
    }
};

}  // namespace

TEST(ProductionRoad, NovelDroppedToEveryEpisodePlayable) {
    desktop_fixtures::fresh_projects();
    seam_fakes::SeamScope seams;
    // Real time for the job's own pacing: the window's clock only measures it.
    desktop::set_clock(nullptr);
    ProductionFakes fakes;
    RoadEnvironment environment(fakes);
    std::vector<job_fixtures::OwnedWindow> windows;
    const auto take = [&](desktop::MainWindow* next) {
        windows.emplace_back(next);
        next->_resume_timer->stop();
        return next;
    };

    // ---- 1. A window without a project; the novel dropped on its import page.
    const stdfs::path novel = app::runtime_paths::WRITABLE_ROOT() / "road_in" / "雨夜欠条.txt";
    desktop_fixtures::write(novel, fixture_novel());
    desktop::MainWindow* w = take(new desktop::MainWindow(true));
    w->show();
    ASSERT_TRUE(w->import_page);
    drop_files(w->import_page->novel_drop, {q(novel)});
    ASSERT_FALSE(seams.dialogs.shown.empty());
    EXPECT_EQ(seams.dialogs.shown.back().title, "小说导入成功");
    ASSERT_TRUE(w->_replacement);
    w = take(whole_replacement(w, 5));
    const stdfs::path folder = app::value::text_or_empty(w->state["folder"]);
    ASSERT_TRUE(stdfs::is_regular_file(folder / "source.txt")) << folder;
    EXPECT_TRUE(stdfs::is_regular_file(folder / "originals" / "雨夜欠条.txt"));
    ASSERT_TRUE(w->import_page);
    EXPECT_TRUE(w->import_page->imported);
    EXPECT_EQ(w->import_page->center_title->text(), "小说已导入");
    EXPECT_EQ(w->import_page->source_label->text(), "雨夜欠条.txt");

    // ---- 2. Settings through their widgets: the import page's shape, the column's strength and style.
    desktop::ImportPage* page = w->import_page;
    page->import_count_spin->selectAll();
    QTest::keyClicks(page->import_count_spin, "3");
    page->import_duration_combo->setCurrentIndex(1);  // "1–2分钟"
    QTest::mouseClick(w->column.right_strength_buttons.at(0), Qt::LeftButton);
    const int style = w->column.visual_style_combo->findData("2D动画");
    ASSERT_GE(style, 0);
    w->column.visual_style_combo->setCurrentIndex(style);
    EXPECT_EQ(w->column.side_count_spin->value(), 3);  // the column follows the page
    EXPECT_EQ(w->column.side_min_spin->value(), 60);
    EXPECT_EQ(w->column.side_max_spin->value(), 120);
    EXPECT_TRUE(page->import_strength_buttons.at(0)->isChecked());  // the page follows the column
    const Json config = read(folder / "config.json");
    for (const auto& [key, value] : std::vector<std::pair<std::string, Json>>{{"episode_count", 3},
                                                                             {"episode_seconds_min", 60},
                                                                             {"episode_seconds_max", 120},
                                                                             {"adaptation_strength", 0},
                                                                             {"visual_style", "2D动画"},
                                                                             {"generation_mode", "sample"}}) {
        EXPECT_EQ(config[key], value) << key;
        EXPECT_EQ(w->state[key], value) << key;
    }
    EXPECT_EQ(w->_pilot_episode_count(), 2);
    EXPECT_EQ(w->column.generation_mode_buttons.at("sample")->toolTip(), "样片模式：第4-7步只生成前2集，确认后再补剩余集数（默认）");
    EXPECT_TRUE(w->column.generation_mode_buttons.at("sample")->isChecked());
    EXPECT_EQ(page->center_run_button->text(), "生成样片");

    // ---- 3. The sample run: text, assets and boards of the pilot, to the gate before its videos.
    // Slow answers, so the window's polls see the run move.
    fakes.set_latency(std::chrono::milliseconds(200));
    seams.dialogs.confirm_answers = {true};
    QTest::mouseClick(page->center_run_button, Qt::LeftButton);
    EXPECT_EQ(seams.dialogs.shown.back().title, "生成样片");
    ASSERT_FALSE(w->active_job_id.isEmpty());
    EXPECT_FALSE(w->column.run_button->isEnabled());
    EXPECT_TRUE(w->column.stop_button->isEnabled());
    // While it runs: the running page, and a moving bar whose figure the run button shows (the stage in its tooltip).
    // The run's stages last about a poll interval each, so the loop polls too: a tick of the timer alone can land
    // only on stage starts, where the bar stands at 0.
    int shown_progress = 0;
    bool saw_running_page = false, button_follows_bar = false;
    ASSERT_TRUE(wait_until(
        [&] {
            if (w->_replacement) return true;
            w->_poll_active_job();
            if (w->_replacement) return true;
            if (w->running_page) saw_running_page = true;
            const int value = w->column.run_progress->value();
            if (w->column.run_progress->isVisible() && value > 0) {
                shown_progress = std::max(shown_progress, value);
                const QString figure = QString("%1%").arg(value);
                if (w->column.run_button->text() == figure && w->column.run_button->toolTip().endsWith(" · " + figure))
                    button_follows_bar = true;
            }
            return false;
        },
        120))
        << read(folder / "status.json").dump();
    EXPECT_TRUE(saw_running_page);
    EXPECT_GT(shown_progress, 0);
    EXPECT_TRUE(button_follows_bar);
    w = take(whole_replacement(w, 5));
    fakes.set_latency(std::chrono::milliseconds(0));

    // The gate: the pilot's text, pictures and boards are ready, nothing was filmed yet.
    EXPECT_EQ(w->state["status_state"], "awaiting_video");
    EXPECT_EQ(w->column.run_status_label->text(), "样片视频待确认");
    EXPECT_EQ(w->column.action_context_label->text(), "运行步骤 · 第7步 · 视频生成");
    EXPECT_EQ(w->column.run_button->text(), "生成样片");
    EXPECT_TRUE(w->column.run_button->isEnabled());
    EXPECT_FALSE(w->column.stop_button->isEnabled());
    EXPECT_EQ(fakes.paid_counts()["video:create"], 0u);
    ASSERT_TRUE(w->running_page);  // the video step's page asks for the go-ahead
    EXPECT_EQ(w->running_page->center_title->text(), "待确认生成视频");
    EXPECT_EQ(w->running_page->center_description->text(), "前 2 集剧本、图片与分镜已就绪；请调整角色图片与语音，确认后生成视频。");

    // The gate's confirmation films the pilot, then the run waits for approval.
    seams.dialogs.confirm_answers = {true};
    QTest::mouseClick(w->column.run_button, Qt::LeftButton);
    EXPECT_EQ(seams.dialogs.shown.back().title, "生成样片视频");
    EXPECT_FALSE(w->column.run_button->isEnabled());
    ASSERT_TRUE(whole_replacement(w, 120)) << read(folder / "status.json").dump();
    w = take(w->_replacement.data());
    EXPECT_EQ(w->state["status_state"], "awaiting_approval");
    EXPECT_EQ(w->column.run_status_label->text(), "前2集待确认");
    EXPECT_EQ(w->column.run_button->text(), "生成全部");  // promoted for the rest of the series
    EXPECT_EQ(w->column.run_button->toolTip(), "确认前2集试产并立即生成剩余全部（共 3 集，已完成 2 集，剩余约 1 集）；"
                                               "按下即开始，不再弹窗确认（已完成的片段要重做时会先询问）");
    EXPECT_TRUE(w->column.run_button->isEnabled());
    EXPECT_EQ(w->column.real_clips_label->text(), "16");
    EXPECT_EQ(w->column.failed_tasks_label->text(), "0");
    ASSERT_TRUE(w->running_page);
    EXPECT_TRUE(wait_until([&] { return w->running_page->center_title->text() == "成片已就绪"; }, 10));
    EXPECT_EQ(w->running_page->center_description->text(), "16 个片段已生成完毕，2 集成片已拼接完成，可在下方播放。");
    // The pilot's clips as they stand before approval, to see later what was filmed again.
    std::map<std::string, std::string> pilot_tasks;
    for (const Json& job : read(folder / "06_video_jobs.json")) pilot_tasks[job["clip_id"]] = job["task_id"];
    EXPECT_EQ(pilot_tasks.size(), 16u);

    // ---- 4. The review pages, opened from the sidebar.
    const auto open_step = [&](int step) {
        auto* row = std::get<0>(w->step_widgets.at(static_cast<std::size_t>(step - 1)));
        EXPECT_TRUE(row->available) << step;
        QTest::mouseClick(row, Qt::LeftButton);
        EXPECT_EQ(w->viewing_step, step);
        return w->center_stack->currentWidget();
    };
    const auto items_of = [](desktop::ReviewPage* page) {
        QStringList out;
        for (int i = 0; i < page->selector()->count(); ++i) out << page->selector()->itemText(i);
        return out;
    };

    // Step 2: the comparison of the novel and its tidied form.
    QStringList texts = label_texts(open_step(2));
    EXPECT_TRUE(texts.contains("剧情发展"));
    EXPECT_TRUE(texts.contains("林晚被周凯拿假账本逼债，在董事会上公开全部假账。")) << texts.join("|").toStdString();
    EXPECT_TRUE(texts.contains("林秀被周德海以伪造欠条逼债，最后揭穿伪造。"));

    // Step 4: the pilot's scripts, read-only.
    auto* scripts = qobject_cast<desktop::ReviewPage*>(open_step(4));
    ASSERT_TRUE(scripts && scripts->selector());
    EXPECT_EQ(items_of(scripts), (QStringList{"逐集剧本索引", "第001集剧本（可读）", "第002集剧本（可读）"}));
    scripts->selector()->setCurrentIndex(1);
    EXPECT_TRUE(scripts->viewer()->isReadOnly());
    EXPECT_TRUE(scripts->viewer()->toPlainText().contains("你猜我会不会把它交出去")) << scripts->viewer()->toPlainText().toStdString();

    // Step 5: five portraits and five stills (they join a turn later), every picture drawn.
    QWidget* assets = open_step(5);
    EXPECT_TRUE(wait_until([&] { return w->_asset_image_widgets.size() == 5u; }, 10));
    texts = label_texts(assets);
    for (const char* name : {"林晚", "周凯", "陈叔", "林母", "保安", "公司大堂", "地下车库", "林家客厅", "账本", "手提包"})
        EXPECT_TRUE(texts.contains(name)) << name;
    EXPECT_EQ(w->_character_image_widgets.size(), 5u);
    EXPECT_TRUE(wait_until(
        [&] {
            for (const auto& [id, card] : w->_character_image_widgets)
                if (!card.photo || card.photo->pixmap().isNull()) return false;
            for (const auto& [key, card] : w->_asset_image_widgets)
                if (!card.photo || card.photo->pixmap().isNull()) return false;
            return true;
        },
        10));

    // Step 6: the pilot's boards, editable.
    auto* boards = qobject_cast<desktop::ReviewPage*>(open_step(6));
    ASSERT_TRUE(boards && boards->viewer());
    EXPECT_EQ(items_of(boards), (QStringList{"第001集分镜", "第002集分镜"}));
    EXPECT_FALSE(boards->viewer()->isReadOnly());
    EXPECT_TRUE(boards->viewer()->toPlainText().startsWith("第 1 集"));

    // Step 7: the pilot's two episodes as cards, with the pilot decision.
    QWidget* videos = open_step(7);
    EXPECT_TRUE(wait_until([&] { return label_texts(videos).contains("第 02 集 · 成片"); }, 10));
    texts = label_texts(videos);
    EXPECT_TRUE(texts.contains("第 01 集 · 成片"));
    EXPECT_FALSE(texts.contains("第 03 集 · 成片"));
    EXPECT_TRUE(texts.contains("点击卡片播放已生成视频。"));
    EXPECT_TRUE(videos->findChild<QPushButton*>("approveAction"));

    // ---- 5. One storyboard line edited in the step-6 editor, saved by the autosave.
    boards = qobject_cast<desktop::ReviewPage*>(open_step(6));
    ASSERT_TRUE(boards && boards->viewer());
    const stdfs::path board_file = folder / "05_storyboards" / "episode_001.json";
    ASSERT_TRUE(stdfs::is_regular_file(board_file));
    {
        QTextCursor cursor = boards->viewer()->document()->find("动作：周凯拦住林晚去路");
        ASSERT_FALSE(cursor.isNull());
        cursor.clearSelection();
        boards->viewer()->setTextCursor(cursor);
    }
    type_chinese(boards->viewer(), "并冷笑");
    EXPECT_TRUE(boards->save_timer()->isActive());
    ASSERT_TRUE(wait_until(
        [&] { return app::fs::read_utf8(board_file).find("周凯拦住林晚去路并冷笑") != std::string::npos; }, 10));
    EXPECT_EQ(job_fixtures::toast(*w), "已保存");
    EXPECT_EQ(w->center_stack->currentWidget(), boards);  // the save keeps the page under the cursor

    // ---- 6. One still regenerated from its card on the step-5 page: paid once more.
    open_step(5);
    const std::string still_key = "locations:L_CK";
    ASSERT_TRUE(w->_asset_image_widgets.count(still_key));
    Json chosen;
    const Json library = read(folder / "04_assets.json");
    for (const Json& item : library["locations"])
        if (item["id"] == "L_CK") chosen = item;
    ASSERT_FALSE(chosen.is_null());
    const stdfs::path still = folder / "04_asset_images" / "locations_L_CK.png";
    ASSERT_TRUE(stdfs::is_regular_file(still));
    stdfs::last_write_time(still, stdfs::last_write_time(still) - std::chrono::hours(1));
    const auto still_written = stdfs::last_write_time(still);
    const auto images_before = fakes.paid_counts()["image:generate"];
    const qint64 picture_before = w->_asset_image_widgets.at(still_key).photo->pixmap().cacheKey();
    seams.dialogs.regeneration_answers.push_back(std::make_pair(chosen, QString()));
    QPointer<QPushButton> regen = w->_asset_image_widgets.at(still_key).button;
    QTest::mouseClick(regen, Qt::LeftButton);
    EXPECT_EQ(seams.dialogs.shown.back().kind, "image_regeneration");
    EXPECT_EQ(regen->text(), "排队中");
    EXPECT_FALSE(regen->isEnabled());
    ASSERT_TRUE(wait_until(
        [&] {
            const auto card = w->_asset_image_widgets.find(still_key);
            return card != w->_asset_image_widgets.end() && card->second.button && card->second.button->isEnabled() &&
                   card->second.photo && card->second.photo->pixmap().cacheKey() != picture_before &&
                   !card->second.photo->pixmap().isNull() && !w->_asset_image_pending;
        },
        30));
    EXPECT_EQ(fakes.paid_counts()["image:generate"], images_before + 1);
    EXPECT_GT(stdfs::last_write_time(still), still_written);
    const desktop::StillCard& card = w->_asset_image_widgets.at(still_key);
    EXPECT_EQ(card.button->text(), "重生");
    EXPECT_EQ(card.photo->_image_path.toStdString(), still.string());
    EXPECT_FALSE(card.photo->pixmap().isNull());
    EXPECT_EQ(w->viewing_step, 5);

    // ---- 7. Approval from the step-7 page: the rest of the series. The edited clip is
    // filmed again, so the approval says so once before it goes on.
    const std::size_t questions = seams.dialogs.shown.size();
    videos = open_step(7);
    auto* approve = videos->findChild<QPushButton*>("approveAction");
    ASSERT_TRUE(approve);
    EXPECT_EQ(approve->text(), "确认续跑");
    seams.dialogs.confirm_answers = {true};
    QTest::mouseClick(approve, Qt::LeftButton);
    EXPECT_FALSE(w->active_job_id.isEmpty());
    ASSERT_EQ(seams.dialogs.shown.size(), questions + 1);
    EXPECT_EQ(seams.dialogs.shown.back().title, "确认续跑");
    EXPECT_TRUE(seams.dialogs.shown.back().message.contains("重做：已完成的 1 个片段因分镜内容有变化"))
        << seams.dialogs.shown.back().message.toStdString();
    ASSERT_TRUE(whole_replacement(w, 120)) << read(folder / "status.json").dump();
    w = take(w->_replacement.data());
    EXPECT_EQ(seams.dialogs.shown.size(), questions + 1);
    EXPECT_EQ(read(folder / "config.json")["pilot_approved"], true);
    EXPECT_EQ(read(folder / "status.json")["state"], "completed");
    EXPECT_EQ(w->state["status_state"], "completed");
    EXPECT_EQ(w->column.run_status_label->text(), "完成");
    EXPECT_EQ(w->column.real_clips_label->text(), "24");
    EXPECT_TRUE(w->column.run_button->isEnabled());
    EXPECT_FALSE(w->column.stop_button->isEnabled());
    EXPECT_FALSE(w->job_timer->isActive());
    ASSERT_TRUE(w->running_page);
    EXPECT_TRUE(wait_until([&] { return w->running_page->center_title->text() == "成片已就绪"; }, 10));
    EXPECT_EQ(w->running_page->center_description->text(), "24 个片段已生成完毕，3 集成片已拼接完成，可在下方播放。");
    // Of the pilot, only the clip whose board line was edited is filmed again, with the edit.
    std::vector<std::string> refilmed;
    for (const Json& job : read(folder / "06_video_jobs.json")) {
        const auto before = pilot_tasks.find(job["clip_id"]);
        if (before != pilot_tasks.end() && before->second != job["task_id"]) refilmed.push_back(job["clip_id"]);
        if (job["clip_id"] == "E01_C01") {
            EXPECT_NE(job["prompt"].get<std::string>().find("周凯拦住林晚去路并冷笑"), std::string::npos);
        }
    }
    EXPECT_EQ(refilmed, std::vector<std::string>{"E01_C01"});

    // ---- 8. The overview at 100 %: every episode plays its joined video.
    QTest::mouseClick(w->title_bar->overview_button, Qt::LeftButton);
    ASSERT_TRUE(w->overview_donut);
    EXPECT_TRUE(wait_until([&] { return w->overview_donut && w->overview_donut->value() == 100; }, 10));
    EXPECT_EQ(w->overview_video_labels.value("可播放剧集")->text(), "3 / 3");
    EXPECT_EQ(w->overview_video_labels.value("已生成片段")->text(), "24");
    QWidget* overview = w->center_stack->currentWidget();
    for (int episode = 1; episode <= 3; ++episode) {
        QPushButton* play = nullptr;
        for (auto* button : overview->findChildren<QPushButton*>())
            if (button->text() == QString("%1").arg(episode, 2, 10, QChar('0'))) play = button;
        ASSERT_TRUE(play) << episode;
        EXPECT_TRUE(play->isEnabled()) << episode;
        QTest::mouseClick(play, Qt::LeftButton);
    }
    ASSERT_EQ(seams.opener.opened.size(), 3);
    for (int episode = 1; episode <= 3; ++episode) {
        const stdfs::path opened = seams.opener.opened[episode - 1].toStdString();
        EXPECT_EQ(opened.parent_path().filename(), "07_final_episodes");
        EXPECT_EQ(opened.filename(), "episode_00" + std::to_string(episode) + ".mp4");
        EXPECT_GT(stdfs::file_size(opened), 0u);
    }

    // Every paid request once; beyond the run only the regenerated still and the edited clip.
    const CountMap expected = {
        {"llm:novel_tidy.txt", 1},     {"llm:story_bible.txt", 1},  {"llm:story_comparison.txt", 1},
        {"llm:series_outline_batch.txt", 1}, {"llm:episode_script.txt", 3}, {"llm:assets.txt", 1},
        {"llm:storyboard.txt", 3},     {"image:generate", 9 + 1},   {"video:create", 24 + 1},
    };
    EXPECT_EQ(count_differences(expected, fakes.paid_counts()), std::vector<std::string>{});
    EXPECT_EQ(seams.dialogs.messages("notice").size(), 1) << seams.dialogs.messages("notice").join("\n").toStdString();

    for (auto& window : windows) window->close();
}
