// The main road through the window: the run button starts the real engine
// against the loopback model, still and video services; the window follows
// the job to the pilot's gate and approval, is replaced at each ending, and
// the approved run completes the series, paying for every request once.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "app/base/fs.h"
#include "app/media/file_hash.h"
#include "app/media/media_core.h"
#include "app/media/video_jobs.h"
#include "app/pipeline/job_thread.h"
#include "app/pipeline/stops.h"
#include "app/project/runtime_paths.h"
#include "app/project/user_config.h"
#include "desktop/constants.h"
#include "desktop/main_window.h"
#include "desktop/pages/review_page.h"
#include "desktop/widgets/icon_combo_box.h"
#include "desktop_fixtures.h"
#include "job_fixtures.h"
#include "seam_fakes.h"
#include "tests/support/full_disk.h"
#include "tests/support/production_fakes.h"

using app::Json;
using namespace test_support;
namespace stdfs = std::filesystem;
using job_fixtures::wait_until;

namespace {

// Clicks the window's run button and waits for the window that replaces it.
desktop::MainWindow* run_to_next_window(desktop::MainWindow* w) {
    QTest::mouseClick(w->column.run_button, Qt::LeftButton);
    EXPECT_FALSE(w->active_job_id.isEmpty());
    return job_fixtures::whole_replacement(w, 120);
}

// A project of the fixture novel, written afresh under `name`, opened in its
// first window; the job's own pacing runs in real time.
desktop::MainWindow* open_road_project(std::vector<job_fixtures::OwnedWindow>& windows,
                                       ProductionFakes& fakes, const stdfs::path& folder, int episodes, int pilot) {
    desktop::set_clock(nullptr);
    app::media::set_pause_scale(0.001);
    job_fixtures::write_road_config(fakes);
    stdfs::remove_all(folder);
    desktop_fixtures::write(folder / "source.txt", fixture_novel());
    desktop_fixtures::write_json(folder / "config.json", {{"title", "雨夜欠条"},
                                                          {"episode_count", episodes},
                                                          {"pilot_episodes", pilot},
                                                          {"generation_mode", "sample"}});
    windows.emplace_back(std::make_unique<desktop::MainWindow>(false, QString::fromStdString(folder.string())));
    desktop::MainWindow* w = windows.back().get();
    w->_resume_timer->stop();
    return w;
}

// Such a project of two episodes run through its one-episode pilot's text,
// pictures and boards to the gate before its videos; null if it never got there.
desktop::MainWindow* road_project_at_video_gate(std::vector<job_fixtures::OwnedWindow>& windows,
                                                ProductionFakes& fakes, seam_fakes::SeamScope& seams,
                                                const stdfs::path& folder) {
    desktop::MainWindow* w = open_road_project(windows, fakes, folder, 2, 1);
    seams.dialogs.confirm_answers = {true};
    w = run_to_next_window(w);
    if (!w) return nullptr;
    windows.emplace_back(w);
    return w->state["status_state"] == "awaiting_video" ? w : nullptr;
}

// Closes every window of a road and puts the services' pacing back.
void end_road(std::vector<job_fixtures::OwnedWindow>& windows) {
    for (auto& window : windows) window->close();
    app::media::set_pause_scale(1.0);
    job_fixtures::clear_road_config();
}

}  // namespace

TEST(ProductionWindow, RunButtonTakesThePilotThroughApprovalToTheFinishedSeries) {
    desktop_fixtures::app();
    seam_fakes::SeamScope seams;
    ProductionFakes fakes;
    const stdfs::path folder = app::runtime_paths::PROJECTS_DIR() / "雨夜欠条_road";
    std::vector<job_fixtures::OwnedWindow> windows;
    desktop::MainWindow* w = open_road_project(windows, fakes, folder, 3, 2);

    // Sample: text, assets and boards of the pilot, then the gate before its videos.
    seams.dialogs.confirm_answers = {true};
    w = run_to_next_window(w);
    ASSERT_TRUE(w) << job_fixtures::read(folder / "status.json").dump();
    windows.emplace_back(w);
    EXPECT_EQ(seams.dialogs.shown.back().title, "生成样片");
    EXPECT_EQ(w->state["status_state"], "awaiting_video");
    EXPECT_EQ(fakes.counts()["video:create"], 0u);

    // The gate's confirmation renders the pilot's videos, then it waits for approval.
    seams.dialogs.confirm_answers = {true};
    w = run_to_next_window(w);
    ASSERT_TRUE(w) << job_fixtures::read(folder / "status.json").dump();
    windows.emplace_back(w);
    EXPECT_EQ(seams.dialogs.shown.back().title, "生成样片视频");
    EXPECT_EQ(w->state["status_state"], "awaiting_approval");
    EXPECT_EQ(w->state["generation_mode"], "full");  // promoted for the rest of the series
    EXPECT_EQ(w->column.run_button->text(), "生成全部");

    // Approval: no question, the flag saved, the rest of the series made.
    const std::size_t questions = seams.dialogs.shown.size();
    w = run_to_next_window(w);
    ASSERT_TRUE(w) << job_fixtures::read(folder / "status.json").dump();
    windows.emplace_back(w);
    EXPECT_EQ(seams.dialogs.shown.size(), questions);
    EXPECT_EQ(job_fixtures::read(folder / "config.json")["pilot_approved"], true);
    const Json status = job_fixtures::read(folder / "status.json");
    EXPECT_EQ(status["state"], "completed") << status.dump();
    EXPECT_EQ(w->state["status_state"], "completed");
    EXPECT_TRUE(w->column.run_button->isEnabled());
    EXPECT_FALSE(w->job_timer->isActive());

    // Every paid request of an uninterrupted run, once.
    const CountMap expected = {
        {"llm:character_rename.txt", 1}, {"llm:setting_rewrite.txt", 1}, {"llm:novel_rewrite.txt", 1},
        {"llm:story_bible.txt", 1},      {"llm:story_comparison.txt", 1}, {"llm:series_outline_batch.txt", 1},
        {"llm:episode_script.txt", 3},   {"llm:assets.txt", 1},          {"llm:storyboard.txt", 3},
        {"image:generate", 9},           {"video:create", 24},
    };
    EXPECT_EQ(count_differences(expected, fakes.paid_counts()), std::vector<std::string>{});
    EXPECT_TRUE(seams.dialogs.messages("notice").isEmpty()) << seams.dialogs.messages("notice").join("\n").toStdString();

    end_road(windows);
}

// The pilot's clips are all made, but its episode cannot be put in place (a
// folder stands at the episode file's name): the run ends failed naming the
// episode and the cause, the window counts it and step 7 tells it; the retry
// joins the episode without paying for any clip again.
namespace {

// A gate on the requests of one route: they wait while it is shut.
struct Gate {
    std::string route;
    std::atomic<bool> shut{true};
    std::atomic<bool> reached{false};
    void pass(const std::string& asked) {
        if (asked != route) return;
        reached = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
        while (shut && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
};

desktop::ReviewPage* step_page(desktop::MainWindow* w) { return qobject_cast<desktop::ReviewPage*>(w->review_center); }

// The keyboard in the board's text, the caret at the end of its first 动作
// line: that shot's action as its file holds it (empty when there is none).
QString caret_after_first_action(QTextEdit* editor) {
    const int action = editor->toPlainText().indexOf("动作：");
    if (action < 0) return QString();
    editor->setFocus(Qt::MouseFocusReason);
    QTextCursor caret(editor->document());
    caret.setPosition(action);
    caret.movePosition(QTextCursor::EndOfBlock);
    editor->setTextCursor(caret);
    const QString block = caret.block().text();
    return block.mid(block.indexOf("动作：") + 3);
}

}  // namespace

// The user edits the pilot's board on step 6 while the approved run makes the
// rest of the series: the autosave, the run's new board and the run's end
// each leave the text, the caret and the keyboard in the editor, and every
// keystroke ends up in the board's file.
TEST(ProductionWindow, TypingOnStepSixDuringTheFinalRunKeepsEveryKeystroke) {
    desktop_fixtures::app();
    seam_fakes::SeamScope seams;
    ProductionFakes fakes;
    std::vector<job_fixtures::OwnedWindow> windows;
    const auto script = std::make_shared<Gate>();
    script->route = "llm:episode_script.txt";
    const auto video = std::make_shared<Gate>();
    video->route = "video:create";
    const std::shared_ptr<void> restore(nullptr, [&](void*) {
        script->shut = video->shut = false;
        end_road(windows);
    });
    const stdfs::path folder = app::runtime_paths::PROJECTS_DIR() / "雨夜欠条_typing";
    desktop::MainWindow* w = road_project_at_video_gate(windows, fakes, seams, folder);
    ASSERT_TRUE(w) << job_fixtures::read(folder / "status.json").dump();
    seams.dialogs.confirm_answers = {true};
    w = run_to_next_window(w);
    ASSERT_TRUE(w && w->state["status_state"] == "awaiting_approval") << job_fixtures::read(folder / "status.json").dump();
    windows.emplace_back(w);
    ASSERT_TRUE(wait_until([&] { return w->isVisible(); }, 10));
    desktop_fixtures::show_active(w);

    // The approved run waits at the second episode's script; the user opens step 6 meanwhile.
    fakes.on_paid_request([script, video](const std::string& route) {
        script->pass(route);
        video->pass(route);
    });
    QTest::mouseClick(w->column.run_button, Qt::LeftButton);
    ASSERT_FALSE(w->active_job_id.isEmpty());
    ASSERT_TRUE(wait_until([&] { return script->reached.load(); }, 120));
    w->show_step(6);
    QPointer<desktop::ReviewPage> page = step_page(w);
    ASSERT_TRUE(page && page->step() == 6);
    const stdfs::path board = folder / "05_storyboards" / "episode_001.json";
    ASSERT_EQ(page->selector()->currentData().toString().toStdString(), board.string());
    QTextEdit* editor = page->viewer();
    const QString line = caret_after_first_action(editor);
    ASSERT_FALSE(line.isEmpty()) << editor->toPlainText().toStdString();
    QTest::keyClicks(editor, "abc");
    const auto file_has = [&](const char* typed) {
        return app::fs::read_utf8(board).find(line.toStdString() + typed) != std::string::npos;
    };
    ASSERT_TRUE(wait_until([&] { return file_has("abc"); }, 10)) << app::fs::read_utf8(board);
    const int at = editor->textCursor().position();
    QTest::qWait(2000);  // poll ticks over the board the window wrote itself
    EXPECT_EQ(step_page(w), page.data());

    // The run writes the next episode's board: the page opens again under the caret.
    script->shut = false;
    ASSERT_TRUE(wait_until([&] { return step_page(w) != page.data(); }, 120)) << job_fixtures::read(folder / "status.json").dump();
    ASSERT_TRUE(stdfs::exists(folder / "05_storyboards" / "episode_002.json"));
    page = step_page(w);
    ASSERT_TRUE(page);
    editor = page->viewer();
    EXPECT_EQ(page->selector()->currentData().toString().toStdString(), board.string());
    EXPECT_EQ(QApplication::focusWidget(), editor);
    EXPECT_EQ(editor->textCursor().position(), at);
    QTest::keyClicks(QApplication::focusWidget(), "def");
    ASSERT_TRUE(wait_until([&] { return file_has("abcdef"); }, 10)) << app::fs::read_utf8(board);

    // Typed as the run ends, within the autosave's quiet period: the window
    // that takes over opens on the same board, the edit written first.
    QTest::keyClicks(QApplication::focusWidget(), "ghi");
    page->save_timer()->stop();
    video->shut = false;
    desktop::MainWindow* next = job_fixtures::whole_replacement(w, 120);
    ASSERT_TRUE(next) << job_fixtures::read(folder / "status.json").dump();
    windows.emplace_back(next);
    ASSERT_TRUE(wait_until([&] { return next->isVisible() && !w->isVisible() && next->isActiveWindow(); }, 10));
    QTest::qWait(100);
    EXPECT_EQ(next->state["status_state"], "completed");
    EXPECT_TRUE(file_has("abcdefghi")) << app::fs::read_utf8(board);
    EXPECT_EQ(next->viewing_step, 6);
    desktop::ReviewPage* taken = step_page(next);
    ASSERT_TRUE(taken && taken->step() == 6);
    EXPECT_EQ(next->center_stack->currentWidget(), taken);
    EXPECT_EQ(taken->selector()->currentData().toString().toStdString(), board.string());
    EXPECT_EQ(QApplication::focusWidget(), taken->viewer());
    EXPECT_EQ(taken->viewer()->textCursor().position(), at + 6);
    QTest::keyClicks(QApplication::focusWidget(), "jkl");
    EXPECT_TRUE(wait_until([&] { return file_has("abcdefghijkl"); }, 10)) << app::fs::read_utf8(board);

    // The typing of before the rebuilds and the handover is undone and redone
    // as if none had come, a run of keystrokes at a time ("def" and "ghi" were one).
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Z, Qt::ControlModifier);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_TRUE(taken->viewer()->toPlainText().contains(line + "abc\n")) << taken->viewer()->toPlainText().toStdString();
    EXPECT_TRUE(wait_until([&] { return file_has("abc\""); }, 10)) << app::fs::read_utf8(board);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(wait_until([&] { return file_has("abcdefghi\""); }, 10)) << app::fs::read_utf8(board);
}

namespace {

// The record of a clip in the project's clip records; null when there is none.
Json clip_record(const stdfs::path& folder, const std::string& clip_id) {
    for (const Json& job : job_fixtures::read(folder / "06_video_jobs.json"))
        if (job["clip_id"] == clip_id) return job;
    return Json();
}

// The episode manifest's record of an episode; null when there is none.
Json film_record(const stdfs::path& folder, int episode) {
    for (const Json& record : job_fixtures::read(folder / "07_final_episodes.json"))
        if (record["episode"] == episode) return record;
    return Json();
}

}  // namespace

// 确认续跑 asks nothing when nothing finished is made again; a board of the
// pilot saved while that run goes (here before it reaches its videos) does
// not make the run pay for the pilot's clip again: the film keeps the clip it
// was joined from, the episode then counts as an older version and the next
// question names the clip. An edit undone before the videos changes nothing.
TEST(ProductionWindow, AFinishedBoardSavedDuringTheApprovedRunIsPaidForOnlyOnceAQuestionNamesIt) {
    for (const bool undone : {false, true}) {
        SCOPED_TRACE(undone ? "edit undone" : "edit kept");
        desktop_fixtures::app();
        seam_fakes::SeamScope seams;
        ProductionFakes fakes;
        std::vector<job_fixtures::OwnedWindow> windows;
        const auto script = std::make_shared<Gate>();
        script->route = "llm:episode_script.txt";
        const std::shared_ptr<void> restore(nullptr, [&](void*) {
            script->shut = false;
            end_road(windows);
        });
        const stdfs::path folder = app::runtime_paths::PROJECTS_DIR() / (undone ? "雨夜欠条_undone" : "雨夜欠条_edited");
        desktop::MainWindow* w = road_project_at_video_gate(windows, fakes, seams, folder);
        ASSERT_TRUE(w) << job_fixtures::read(folder / "status.json").dump();
        seams.dialogs.confirm_answers = {true};
        w = run_to_next_window(w);
        ASSERT_TRUE(w && w->state["status_state"] == "awaiting_approval") << job_fixtures::read(folder / "status.json").dump();
        windows.emplace_back(w);
        ASSERT_EQ(fakes.paid_counts()["video:create"], 8u);
        const Json clip = clip_record(folder, "E01_C01");
        ASSERT_EQ(clip["status"], "completed") << clip.dump();
        const std::string made = app::hashing::file_sha256(clip["path"].get<std::string>());
        const Json film = film_record(folder, 1);
        ASSERT_EQ(film["status"], "completed") << film.dump();

        // The approved run waits at the second episode's script while E01's board is saved.
        fakes.on_paid_request([script](const std::string& route) { script->pass(route); });
        const std::size_t questions = seams.dialogs.shown.size();
        QTest::mouseClick(w->column.run_button, Qt::LeftButton);
        ASSERT_FALSE(w->active_job_id.isEmpty());
        EXPECT_EQ(seams.dialogs.shown.size(), questions);
        ASSERT_TRUE(wait_until([&] { return script->reached.load(); }, 120));
        // The first 动作 line (E01_C01's first shot) typed on, saved by the autosave.
        ASSERT_TRUE(wait_until([&] { return w->isVisible(); }, 10));
        desktop_fixtures::show_active(w);
        w->show_step(6);
        desktop::ReviewPage* page = step_page(w);
        ASSERT_TRUE(page && page->step() == 6);
        const stdfs::path board = folder / "05_storyboards" / "episode_001.json";
        ASSERT_EQ(page->selector()->currentData().toString().toStdString(), board.string());
        ASSERT_EQ(job_fixtures::read(board)["clips"][0]["clip_id"], "E01_C01");
        QTextEdit* editor = page->viewer();
        const std::string line = caret_after_first_action(editor).toStdString();
        ASSERT_FALSE(line.empty()) << editor->toPlainText().toStdString();
        QTest::keyClicks(editor, "xyz");
        const auto file_has = [&](const std::string& text) { return app::fs::read_utf8(board).find(text) != std::string::npos; };
        ASSERT_TRUE(wait_until([&] { return file_has(line + "xyz"); }, 10)) << app::fs::read_utf8(board);
        if (undone) {
            QTest::keyClick(editor, Qt::Key_Z, Qt::ControlModifier);
            ASSERT_TRUE(wait_until([&] { return !file_has(line + "xyz") && file_has(line); }, 10)) << app::fs::read_utf8(board);
        }
        script->shut = false;
        desktop::MainWindow* next = job_fixtures::whole_replacement(w, 120);
        ASSERT_TRUE(next) << job_fixtures::read(folder / "status.json").dump();
        windows.emplace_back(next);
        EXPECT_EQ(job_fixtures::read(folder / "status.json")["state"], "completed");

        // The second episode's 8 clips, and no other.
        EXPECT_EQ(fakes.paid_counts()["video:create"], 16u);
        const Json kept = clip_record(folder, "E01_C01");
        EXPECT_EQ(kept["status"], "completed") << kept.dump();
        EXPECT_EQ(kept["path"], clip["path"]);
        EXPECT_EQ(app::hashing::file_sha256(kept["path"].get<std::string>()), made);
        const Json joined = film_record(folder, 1);
        EXPECT_EQ(joined["status"], "completed") << joined.dump();
        EXPECT_EQ(joined["inputs"], film["inputs"]);

        desktop::MainWindow::NamedClips named;
        if (!undone) {
            EXPECT_TRUE(wait_until([&] { return next->_old_version_episodes() == std::set<std::int64_t>{1}; }, 10));
            EXPECT_EQ(next->_remaining_episode_hint(), "共 2 集，已完成 1 集，剩余约 1 集");
            seams.dialogs.confirm_answers = {false};
            QTest::mouseClick(next->column.run_button, Qt::LeftButton);
            EXPECT_TRUE(next->active_job_id.isEmpty());
            EXPECT_TRUE(seams.dialogs.shown.back().message.contains("重做：已完成的 1 个片段因分镜内容有变化，会重新生成并再次计费"))
                << seams.dialogs.shown.back().message.toStdString();
            next->_rerender_line("full", true, &named);
            EXPECT_EQ(named, (desktop::MainWindow::NamedClips{{1, "E01_C01"}}));
        } else {
            QTest::qWait(1000);
            EXPECT_TRUE(next->_old_version_episodes().empty());
            EXPECT_EQ(next->_remaining_episode_hint(), "共 2 集，已完成 2 集，剩余约 0 集");
            EXPECT_TRUE(next->_rerender_line("full", true, &named).empty());
            EXPECT_TRUE(named.empty());
        }
        EXPECT_EQ(fakes.paid_counts()["video:create"], 16u);
    }
}

TEST(ProductionWindow, AnEpisodeThatCannotBeJoinedIsToldAndTheRetryJoinsItWithoutPaying) {
    desktop_fixtures::app();
    seam_fakes::SeamScope seams;
    ProductionFakes fakes;
    const stdfs::path folder = app::runtime_paths::PROJECTS_DIR() / "雨夜欠条_unjoined";
    std::vector<job_fixtures::OwnedWindow> windows;
    desktop::MainWindow* w = road_project_at_video_gate(windows, fakes, seams, folder);
    ASSERT_TRUE(w) << job_fixtures::read(folder / "status.json").dump();
    const stdfs::path blocked = folder / "07_final_episodes" / "episode_001.mp4";
    desktop_fixtures::write(blocked / "x", "x");

    seams.dialogs.confirm_answers = {true};
    QTest::mouseClick(w->column.run_button, Qt::LeftButton);
    ASSERT_FALSE(w->active_job_id.isEmpty());
    ASSERT_TRUE(wait_until([&] { return w->active_job_id.isEmpty(); }, 120));
    const Json status = job_fixtures::read(folder / "status.json");
    ASSERT_EQ(status["state"], "failed") << status.dump();
    EXPECT_TRUE(status["message"].get<std::string>().starts_with("第 01 集合成失败：")) << status.dump();
    EXPECT_TRUE(w->column.run_status_label->text().startsWith("失败 · 第 01 集合成失败："))
        << w->column.run_status_label->text().toStdString();
    EXPECT_EQ(w->column.run_status_label->objectName(), "bad");
    EXPECT_EQ(w->column.failed_tasks_label->text(), "1");
    EXPECT_EQ(w->column.failed_tasks_label->objectName(), "bad");
    ASSERT_TRUE(w->running_page && w->running_page->video_page);
    EXPECT_TRUE(w->running_page->center_description->text().startsWith("第 01 集合成失败："))
        << w->running_page->center_description->text().toStdString();

    w->show_step(7);
    ASSERT_TRUE(w->review_center);
    auto* panel = w->review_center->findChild<QFrame*>("errorPanel");
    ASSERT_TRUE(panel);
    const auto lines = panel->findChildren<QLabel*>();
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0]->text(), "成片合成失败 · 1 集未能合成");
    EXPECT_TRUE(lines[1]->text().startsWith("第 01 集合成失败：")) << lines[1]->text().toStdString();
    EXPECT_TRUE(lines[2]->text().contains("「重试生成」")) << lines[2]->text().toStdString();

    // The cause removed, the retry joins the episode; no clip is paid twice.
    stdfs::remove_all(blocked);
    const std::size_t creates = fakes.counts()["video:create"];
    seams.dialogs.confirm_answers = {true};
    w = run_to_next_window(w);
    ASSERT_TRUE(w) << job_fixtures::read(folder / "status.json").dump();
    windows.emplace_back(w);
    EXPECT_EQ(w->state["status_state"], "awaiting_approval");
    EXPECT_EQ(fakes.counts()["video:create"], creates);
    EXPECT_TRUE(stdfs::is_regular_file(blocked));
    EXPECT_EQ(w->column.failed_tasks_label->text(), "0");
    end_road(windows);
}

TEST(ProductionWindow, AClipTheServiceNeverConfirmedIsSentAgainOnlyOnTheUsersWord) {
    desktop_fixtures::app();
    seam_fakes::SeamScope seams;
    ProductionFakes fakes;
    const stdfs::path folder = app::runtime_paths::PROJECTS_DIR() / "雨夜欠条_unconfirmed";
    std::vector<job_fixtures::OwnedWindow> windows;
    desktop::MainWindow* w = road_project_at_video_gate(windows, fakes, seams, folder);
    ASSERT_TRUE(w) << job_fixtures::read(folder / "status.json").dump();

    auto creates = [&] { return fakes.counts()["video:create"]; };
    auto run_to_its_end = [&](const std::function<void()>& start) {
        start();
        EXPECT_FALSE(w->active_job_id.isEmpty());
        EXPECT_TRUE(wait_until([&] { return w->active_job_id.isEmpty(); }, 120));
        return job_fixtures::read(folder / "status.json");
    };
    auto contains = [](const Json& text, const std::string& part) {
        return text.is_string() && text.get<std::string>().find(part) != std::string::npos;
    };

    // A gateway answers one create with HTTP 500: the service may or may not hold the task.
    fakes.video.refuse_creates = 1;
    seams.dialogs.confirm_answers = {true};
    const Json failed = run_to_its_end([&] { QTest::mouseClick(w->column.run_button, Qt::LeftButton); });
    EXPECT_EQ(failed["state"], "failed");
    EXPECT_TRUE(contains(failed["message"], "Seedance 提交未确认（HTTP 500）")) << failed.dump();
    EXPECT_TRUE(contains(failed["message"], "请先在 火山方舟 平台确认任务是否已创建，再决定是否重试")) << failed.dump();
    EXPECT_EQ(w->column.run_button->text(), "重试生成");
    const std::size_t sent = creates();
    const auto pending = app::video_jobs::unconfirmed_submissions(folder);
    ASSERT_EQ(pending.size(), 1u);
    const QString clip = QString::fromStdString(pending[0].clip_id);

    // A run started without the user's word pays nothing and fails the same way.
    const Json resumed = run_to_its_end([&] { w->_launch_pipeline("full", false, true, false); });
    EXPECT_EQ(resumed["state"], "failed");
    EXPECT_TRUE(contains(resumed["message"], "上次提交尚未确认（本次内容未变）")) << resumed.dump();
    EXPECT_EQ(creates(), sent);

    // 重试生成 asks first; its default, 取消, sends nothing and keeps the record.
    const std::size_t asked = seams.dialogs.shown.size();
    QTest::mouseClick(w->column.run_button, Qt::LeftButton);
    ASSERT_EQ(seams.dialogs.shown.size(), asked + 1);
    const seam_fakes::Shown question = seams.dialogs.shown.back();
    EXPECT_EQ(question.kind, "discard");
    EXPECT_EQ(question.title, "重新提交未确认的片段");
    for (const QString& part : {clip, QString("「火山方舟」平台的任务列表"), QString("可能重复扣费")})
        EXPECT_TRUE(question.message.contains(part)) << question.message.toStdString();
    EXPECT_EQ(seams.dialogs.last_discard_labels, QStringList({"仍然重新提交", "取消"}));
    EXPECT_TRUE(w->active_job_id.isEmpty());
    EXPECT_EQ(app::video_jobs::unconfirmed_submissions(folder).size(), 1u);
    EXPECT_EQ(creates(), sent);

    // Confirmed: the clip goes out once more and the pilot is finished.
    seams.dialogs.discard_answers = {true};
    seams.dialogs.confirm_answers = {true};
    w = run_to_next_window(w);
    ASSERT_TRUE(w) << job_fixtures::read(folder / "status.json").dump();
    windows.emplace_back(w);
    EXPECT_EQ(seams.dialogs.shown[asked + 1].kind, "discard");
    EXPECT_EQ(seams.dialogs.shown.back().kind, "confirm");
    EXPECT_EQ(w->state["status_state"], "awaiting_approval");
    std::size_t pilot_clips = 0;
    for (const Json& job : app::video_jobs::read_jobs(folder)) {
        if (job["episode"] != 1) continue;
        ++pilot_clips;
        EXPECT_EQ(job["status"], "completed") << job.dump();
    }
    // Every pilot clip paid once, plus the create the gateway lost.
    EXPECT_EQ(creates(), pilot_clips + 1);
    EXPECT_TRUE(app::video_jobs::unconfirmed_submissions(folder).empty());
    EXPECT_EQ(std::distance(stdfs::directory_iterator(folder / "06_video_clips" / "_unconfirmed_submits"),
                            stdfs::directory_iterator()),
              1);

    end_road(windows);
}

TEST(ProductionWindow, TheResubmitQuestionNamesTheClipsItsRunSendsAndAResetAsksItToo) {
    desktop_fixtures::app();
    seam_fakes::SeamScope seams;
    ProductionFakes fakes;
    const stdfs::path folder = app::runtime_paths::PROJECTS_DIR() / "雨夜欠条_unconfirmed_scope";
    std::vector<job_fixtures::OwnedWindow> windows;
    desktop::MainWindow* w = road_project_at_video_gate(windows, fakes, seams, folder);
    ASSERT_TRUE(w) << job_fixtures::read(folder / "status.json").dump();
    fakes.video.refuse_creates = 1;
    seams.dialogs.confirm_answers = {true};
    QTest::mouseClick(w->column.run_button, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return w->active_job_id.isEmpty(); }, 120));
    const auto pending = app::video_jobs::unconfirmed_submissions(folder);
    ASSERT_EQ(pending.size(), 1u);
    const std::size_t sent = fakes.counts()["video:create"];

    // The same clip held by a second marker, and a clip of episode 2, outside
    // the pilot this sample run renders, left unconfirmed by an earlier run.
    const stdfs::path clips = folder / "06_video_clips";
    const std::string name = pending[0].marker.filename().string();
    const std::string tail = name.substr(name.find('.'));
    stdfs::copy_file(pending[0].marker, clips / (name.substr(0, name.find('.')) + ".zzdh.submit_pending.json"));
    const std::string later = app::video_jobs::clip_stem(Json(2), Json("E02_C03"), "");
    const stdfs::path outside = clips / (later + tail);
    stdfs::copy_file(pending[0].marker, outside);

    // A reset from step 7 would delete the markers with the clips: it asks
    // first, and 取消 keeps every clip and record.
    w->viewing_step = 7;
    std::size_t asked = seams.dialogs.shown.size();
    w->regenerate_current_project();
    ASSERT_EQ(seams.dialogs.shown.size(), asked + 1);
    EXPECT_EQ(seams.dialogs.shown.back().title, "重新提交未确认的片段");
    EXPECT_EQ(app::video_jobs::unconfirmed_submissions(folder).size(), 3u);
    EXPECT_TRUE(w->active_job_id.isEmpty());
    w->viewing_step.reset();

    // 重试生成 names the one pilot clip the run sends, once, and leaves the
    // clip of episode 2 guarded.
    seams.dialogs.discard_answers = {true};
    seams.dialogs.confirm_answers = {true};
    asked = seams.dialogs.shown.size();
    w = run_to_next_window(w);
    ASSERT_TRUE(w) << job_fixtures::read(folder / "status.json").dump();
    windows.emplace_back(w);
    const QString question = seams.dialogs.shown[asked].message;
    EXPECT_TRUE(question.startsWith("以下 1 个片段")) << question.toStdString();
    EXPECT_TRUE(question.contains(QString::fromStdString(pending[0].clip_id))) << question.toStdString();
    EXPECT_FALSE(question.contains(QString::fromStdString(later))) << question.toStdString();
    EXPECT_EQ(w->state["status_state"], "awaiting_approval");
    const auto left = app::video_jobs::unconfirmed_submissions(folder);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].marker, outside);
    EXPECT_EQ(fakes.counts()["video:create"], sent + 1);

    end_road(windows);
}

TEST(ProductionWindow, ClosingDuringARunAsksThenStopsItAndClosesOnceItHasEnded) {
    desktop_fixtures::app();
    seam_fakes::SeamScope seams;
    desktop::set_clock(nullptr);
    app::media::set_pause_scale(0.001);
    std::atomic<int> held{0};
    std::atomic<bool> ending{false};
    ProductionFakes fakes;
    job_fixtures::write_road_config(fakes);
    // However the test ends, a held answer is let go before the services stop.
    const std::shared_ptr<void> restore(nullptr, [&](void*) {
        ending = true;
        app::media::set_pause_scale(1.0);
        job_fixtures::clear_road_config();
    });
    const stdfs::path folder = app::runtime_paths::PROJECTS_DIR() / "雨夜欠条_close";
    stdfs::remove_all(folder);
    desktop_fixtures::write(folder / "source.txt", fixture_novel());
    desktop_fixtures::write_json(folder / "config.json",
                                 {{"title", "雨夜欠条"}, {"episode_count", 3}, {"pilot_episodes", 2}, {"generation_mode", "sample"}});
    // The run's first paid request is answered only once a stop was asked for.
    // The folder is the handler's own copy: the held answer may still wait when
    // the test's locals are gone, until the restore above lets it go.
    fakes.on_paid_request([&held, &ending, folder](const std::string&) {
        ++held;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!ending && !app::pipeline::is_stop_requested(folder) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });

    auto w = std::make_unique<desktop::MainWindow>(false, QString::fromStdString(folder.string()));
    w->_resume_timer->stop();
    w->show();
    seams.dialogs.confirm_answers = {true};
    QTest::mouseClick(w->column.run_button, Qt::LeftButton);
    const std::string job_id = w->active_job_id.toStdString();
    ASSERT_FALSE(job_id.empty());
    ASSERT_TRUE(wait_until([&] { return held > 0; }, 60)) << job_fixtures::read(folder / "status.json").dump();

    // "Cancel": the window and the run go on.
    seams.dialogs.confirm_answers = {false};
    EXPECT_FALSE(w->close());
    EXPECT_EQ(seams.dialogs.shown.back().title, "关闭窗口");
    EXPECT_TRUE(w->isVisible());
    EXPECT_FALSE(app::pipeline::is_stop_requested(folder));
    EXPECT_EQ(job_fixtures::read(folder / "status.json")["state"], "running");

    // "Confirm": the run is stopped and the window closes once it has ended.
    seams.dialogs.confirm_answers = {true};
    EXPECT_FALSE(w->close());
    ASSERT_TRUE(wait_until([&] { return !w->isVisible(); }, 60)) << job_fixtures::read(folder / "status.json").dump();
    EXPECT_EQ(app::pipeline::job_thread_state(job_id), std::optional<bool>(false));
    const Json status = job_fixtures::read(folder / "status.json");
    EXPECT_EQ(status["state"], "cancelled") << status.dump();
    EXPECT_EQ(status["message"], "任务已停止，当前阶段及检查点均已保留");
    EXPECT_FALSE(app::pipeline::is_stop_requested(folder));
    EXPECT_TRUE(w->_replacement.isNull());
}

// 停止并关闭 while the run's last clip downloads: the transfer is ended
// rather than waited for, so the window goes within the stop's usual time;
// the finished task is not cancelled, and the next run fetches its video
// without paying for any clip again.
TEST(ProductionWindow, StopAndCloseDuringTheLastDownloadClosesAtOnceAndTheNextRunPaysNothingAgain) {
    desktop_fixtures::app();
    seam_fakes::SeamScope seams;
    ProductionFakes fakes;
    std::vector<job_fixtures::OwnedWindow> windows;
    // Shared with the download handler, which may still hold a transfer when the test's locals are gone.
    const auto held = std::make_shared<std::atomic<bool>>(true);
    const auto downloading = std::make_shared<std::atomic<bool>>(false);
    const std::shared_ptr<void> restore(nullptr, [&](void*) {
        *held = false;
        end_road(windows);
    });
    const stdfs::path folder = app::runtime_paths::PROJECTS_DIR() / "雨夜欠条_close_download";
    desktop::MainWindow* w = road_project_at_video_gate(windows, fakes, seams, folder);
    ASSERT_TRUE(w) << job_fixtures::read(folder / "status.json").dump();
    // One clip at a time: the last download is the one clip still in flight.
    w->column.video_concurrency_combo->setCurrentIndex(w->column.video_concurrency_combo->findData(1));
    const std::size_t clips = job_fixtures::read(folder / "05_storyboards" / "episode_001.json")["clips"].size();
    ASSERT_GT(clips, 1u);
    // The pilot's last video is served only once the test lets it go, as a slow transfer.
    fakes.video.on_download = [held, downloading, last = static_cast<int>(clips)](int download) {
        if (download != last) return;
        *downloading = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
        while (*held && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    seams.dialogs.confirm_answers = {true};
    QTest::mouseClick(w->column.run_button, Qt::LeftButton);
    const std::string job_id = w->active_job_id.toStdString();
    ASSERT_FALSE(job_id.empty());
    ASSERT_TRUE(wait_until([&] { return downloading->load(); }, 120)) << job_fixtures::read(folder / "status.json").dump();

    seams.dialogs.confirm_answers = {true};
    EXPECT_FALSE(w->close());
    EXPECT_EQ(seams.dialogs.last_ok_label, "停止并关闭");
    ASSERT_TRUE(wait_until([&] { return !w->isVisible(); }, 30)) << job_fixtures::read(folder / "status.json").dump();
    EXPECT_TRUE(held->load());  // the transfer would still be going on
    EXPECT_EQ(app::pipeline::job_thread_state(job_id), std::optional<bool>(false));
    const Json status = job_fixtures::read(folder / "status.json");
    EXPECT_EQ(status["state"], "cancelled") << status.dump();
    EXPECT_TRUE(w->_replacement.isNull());
    CountMap counts = fakes.counts();
    EXPECT_EQ(counts["video:create"], clips);
    EXPECT_EQ(counts["video:cancel"], 0u);
    EXPECT_EQ(fakes.video.downloads, static_cast<int>(clips));

    // The next run downloads the last clip from its finished task: nothing is paid again.
    *held = false;
    const CountMap paid = fakes.paid_counts();
    windows.emplace_back(std::make_unique<desktop::MainWindow>(false, QString::fromStdString(folder.string())));
    desktop::MainWindow* again = windows.back().get();
    again->_resume_timer->stop();
    seams.dialogs.confirm_answers = {true};
    again = run_to_next_window(again);
    ASSERT_TRUE(again) << job_fixtures::read(folder / "status.json").dump();
    windows.emplace_back(again);
    EXPECT_EQ(again->state["status_state"], "awaiting_approval");
    EXPECT_EQ(count_differences(paid, fakes.paid_counts()), std::vector<std::string>{});
    EXPECT_EQ(fakes.video.downloads, static_cast<int>(clips) + 1);
}

namespace {

// Whether the disk's poller, once the window's own job is over, took the run's
// end over the file that may still read "running", or the window has nothing
// left to follow (the run's own end reached the file); waits for it.
bool disk_poller_took_the_end(desktop::MainWindow* w) {
    return wait_until([&] { return w->_applied_terminal || !w->job_timer->isActive(); }, 10);
}

// The run of `job_id` that the full disk ended: its end is in the registry,
// and the window shows it failed with the cause, though status.json could
// not be written. Fails the test when the run ended otherwise.
app::models::JobStatus expect_ended_on_full_disk(desktop::MainWindow* w, const std::string& job_id,
                                                 const stdfs::path& folder) {
    EXPECT_TRUE(wait_until([&] { return app::pipeline::job_thread_state(job_id) == std::optional<bool>(false); }, 120));
    const app::models::JobStatus ended = app::pipeline::REGISTRY().get(job_id);
    EXPECT_EQ(ended.state, "failed") << ended.message;
    EXPECT_TRUE(ended.message.starts_with("磁盘空间不足：" + folder.string())) << ended.message;
    EXPECT_TRUE(wait_until([&] { return w->active_job_id.isEmpty(); }, 5));
    EXPECT_TRUE(disk_poller_took_the_end(w));
    EXPECT_EQ(w->state["status_state"], "failed");
    EXPECT_TRUE(w->column.run_button->isEnabled());
    EXPECT_FALSE(w->column.stop_button->isEnabled());
    EXPECT_TRUE(w->column.run_status_label->text().startsWith("失败 · 磁盘空间不足："))
        << w->column.run_status_label->text().toStdString();
    return ended;
}

}  // namespace

TEST(ProductionWindow, ADiskThatFillsDuringTheVideosEndsTheRunOnScreenAndAResumeAfterwardsPaysOnlyWhatIsMissing) {
    desktop_fixtures::app();
    FullDisk disk(8192);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    seam_fakes::SeamScope seams;
    ProductionFakes fakes;
    const stdfs::path folder = disk.path() / "雨夜欠条_full";
    std::vector<job_fixtures::OwnedWindow> windows;
    desktop::MainWindow* w = open_road_project(windows, fakes, folder, 3, 2);
    seams.dialogs.confirm_answers = {true};
    w = run_to_next_window(w);
    ASSERT_TRUE(w) << job_fixtures::read(folder / "status.json").dump();
    windows.emplace_back(w);
    seams.dialogs.confirm_answers = {true};
    w = run_to_next_window(w);
    ASSERT_TRUE(w) << job_fixtures::read(folder / "status.json").dump();
    windows.emplace_back(w);
    ASSERT_EQ(w->state["status_state"], "awaiting_approval");

    // The approved run fills the disk while its third clip is made.
    std::atomic<int> clips{0};
    fakes.on_paid_request([&](const std::string& route) {
        if (route == "video:create" && ++clips == 3) disk.fill();
    });
    QTest::mouseClick(w->column.run_button, Qt::LeftButton);
    const std::string job_id = w->active_job_id.toStdString();
    ASSERT_FALSE(job_id.empty());

    // The end reaches the window within seconds, though status.json could not be written.
    const app::models::JobStatus ended = expect_ended_on_full_disk(w, job_id, folder);
    ASSERT_EQ(ended.state, "failed");
    EXPECT_EQ(job_fixtures::read(folder / "status.json")["state"], "running");
    EXPECT_EQ(w->column.run_button->text(), "重试生成");
    EXPECT_TRUE(w->_replacement.isNull());

    // A stop of the ended run shows that end and its cause; nothing times out.
    w->stop_current_task();
    QTest::qWait(1000);
    EXPECT_EQ(w->state["status_state"], "failed");
    EXPECT_TRUE(w->column.run_status_label->text().startsWith("失败 · 磁盘空间不足："))
        << w->column.run_status_label->text().toStdString();
    EXPECT_TRUE(w->column.run_button->isEnabled());
    EXPECT_FALSE(app::pipeline::is_stop_requested(folder));

    // Space freed: the file is brought up to date with the run's end.
    disk.free_space();
    ASSERT_TRUE(wait_until([&] { return job_fixtures::read(folder / "status.json")["state"] == "failed"; }, 10));
    const Json settled = job_fixtures::read(folder / "status.json");
    EXPECT_EQ(settled["id"], job_id);
    EXPECT_EQ(settled["message"], ended.message);

    // The retry pays only for clips of the third episode: no text, no picture again.
    const CountMap before = fakes.paid_counts();
    seams.dialogs.confirm_answers = {true};
    w = run_to_next_window(w);
    ASSERT_TRUE(w) << job_fixtures::read(folder / "status.json").dump();
    windows.emplace_back(w);
    EXPECT_EQ(job_fixtures::read(folder / "status.json")["state"], "completed");
    CountMap retry = fakes.paid_counts();
    for (const auto& [route, n] : before) retry[route] -= n;
    const std::size_t clips_again = retry["video:create"];
    EXPECT_GE(clips_again, 1u);
    EXPECT_LE(clips_again, 8u);
    retry.erase("video:create");
    for (const auto& [route, n] : retry) EXPECT_EQ(n, 0u) << route;
    end_road(windows);
}

TEST(ProductionWindow, ADiskThatFillsDuringTheScriptsEndsTheRunOnScreen) {
    desktop_fixtures::app();
    FullDisk disk(8192);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    seam_fakes::SeamScope seams;
    ProductionFakes fakes;
    const stdfs::path folder = disk.path() / "雨夜欠条_scripts";
    std::vector<job_fixtures::OwnedWindow> windows;
    desktop::MainWindow* w = open_road_project(windows, fakes, folder, 3, 2);
    // The disk fills while the second episode's script is written.
    std::atomic<int> scripts{0};
    fakes.on_paid_request([&](const std::string& route) {
        if (route == "llm:episode_script.txt" && ++scripts == 2) disk.fill();
    });
    seams.dialogs.confirm_answers = {true};
    QTest::mouseClick(w->column.run_button, Qt::LeftButton);
    const std::string job_id = w->active_job_id.toStdString();
    ASSERT_FALSE(job_id.empty());
    expect_ended_on_full_disk(w, job_id, folder);
    disk.free_space();
    EXPECT_TRUE(wait_until([&] { return job_fixtures::read(folder / "status.json")["state"] == "failed"; }, 10));
    end_road(windows);
}

TEST(ProductionWindow, AStopPressedWhileTheDiskIsFullReachesTheRunAndTheWindowShowsItsEnd) {
    desktop_fixtures::app();
    FullDisk disk(8192);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    seam_fakes::SeamScope seams;
    ProductionFakes fakes;
    std::atomic<bool> ending{false};
    std::vector<job_fixtures::OwnedWindow> windows;
    const std::shared_ptr<void> restore(nullptr, [&](void*) {
        ending = true;
        end_road(windows);
    });
    const stdfs::path folder = disk.path() / "雨夜欠条_full_stop";
    desktop::MainWindow* w = road_project_at_video_gate(windows, fakes, seams, folder);
    ASSERT_TRUE(w) << job_fixtures::read(folder / "status.json").dump();
    // One clip at a time: a second clip's worker would meet the full disk
    // and fail the run before the stop could reach it.
    w->column.video_concurrency_combo->setCurrentIndex(w->column.video_concurrency_combo->findData(1));

    // The pilot's first clip fills the disk and is answered only once the run
    // was told to stop: the run is still going, on a disk that takes no write.
    auto job = std::make_shared<std::string>();
    std::atomic<int> clips{0};
    fakes.on_paid_request([&, job](const std::string& route) {
        if (route != "video:create" || ++clips != 1) return;
        disk.fill();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!ending && !app::pipeline::REGISTRY().is_cancelled(*job) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    seams.dialogs.confirm_answers = {true};
    QTest::mouseClick(w->column.run_button, Qt::LeftButton);
    *job = w->active_job_id.toStdString();
    ASSERT_FALSE(job->empty());
    EXPECT_EQ(job_fixtures::read(folder / "config.json")["video_concurrency"], 1);
    ASSERT_TRUE(wait_until([&] { return clips > 0; }, 120)) << job_fixtures::read(folder / "status.json").dump();
    ASSERT_TRUE(wait_until([&] { return w->column.stop_button->isEnabled(); }, 10));

    // The stop is seen at once, though neither its flag nor "stopping" reaches the disk.
    QTest::mouseClick(w->column.stop_button, Qt::LeftButton);
    EXPECT_FALSE(w->column.stop_button->isEnabled());
    EXPECT_EQ(w->column.run_button->text(), "正在停止");
    ASSERT_TRUE(wait_until([&] { return app::pipeline::job_thread_state(*job) == std::optional<bool>(false); }, 30));
    const app::models::JobStatus ended = app::pipeline::REGISTRY().get(*job);
    EXPECT_EQ(ended.state, "cancelled") << ended.message;
    ASSERT_TRUE(wait_until([&] { return w->active_job_id.isEmpty(); }, 10));
    // The end is shown as the job's poll takes it, and stays over the file's poll.
    EXPECT_EQ(w->state["status_state"], "cancelled");
    EXPECT_EQ(w->column.run_status_label->text(), "已停止");
    ASSERT_TRUE(disk_poller_took_the_end(w));
    EXPECT_EQ(w->state["status_state"], "cancelled");
    EXPECT_EQ(w->column.run_status_label->text(), "已停止");
    EXPECT_TRUE(w->column.run_button->isEnabled());
    EXPECT_FALSE(w->column.stop_button->isEnabled());
    EXPECT_FALSE(w->column.run_status_label->text().contains("超时"));

    // Space freed: the file holds the run's end, not a stop that timed out.
    disk.free_space();
    ASSERT_TRUE(wait_until([&] { return job_fixtures::read(folder / "status.json")["state"] == "cancelled"; }, 10))
        << job_fixtures::read(folder / "status.json").dump();
    EXPECT_EQ(job_fixtures::read(folder / "status.json")["message"], ended.message);
    // The window follows the file until it holds the end, then nothing.
    EXPECT_TRUE(wait_until([&] { return !w->job_timer->isActive(); }, 10));
    EXPECT_EQ(w->column.run_status_label->text(), "已停止");
}
