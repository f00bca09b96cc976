// A finished series whose boards lose, reorder or regain clips, or whose
// remake fails, through the window against the real engine and the loopback
// services: step 7, the run button and the question count the episode as an
// older version until a run joins it from its board as it is now, and that
// run pays for no clip it did not name.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTextBlock>
#include <QTextEdit>
#include <QTest>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include "app/base/process.h"
#include "desktop/episode_joins.h"
#include "desktop/main_window.h"
#include "desktop/pages/review_page.h"
#include "desktop/pages/running_page.h"
#include "desktop/window_state.h"
#include "desktop_fixtures.h"
#include "job_fixtures.h"
#include "road_windows.h"
#include "tests/support/production_fakes.h"

using app::Json;
using job_fixtures::read;
using job_fixtures::wait_until;
namespace stdfs = std::filesystem;

namespace {

class BoardChanges : public RoadWindows {
protected:
    BoardChanges() : RoadWindows("雨夜欠条_board_changes") {}

    stdfs::path board_path() const { return folder / "05_storyboards" / "episode_001.json"; }

    // E01's board changed by `edit`, saved as the editor saves a typed change.
    void change_board(const std::function<void(Json& clips)>& edit) {
        Json board = read(board_path());
        edit(board["clips"]);
        board["user_edited"] = true;
        desktop_fixtures::write_json(board_path(), board);
    }

    QString tip(desktop::MainWindow* w) { return w->column.run_button->toolTip(); }

    // A speech-review verdict sending `clip_id` back, set by hand on its
    // finished record or as the review leaves it (pending, its file moved aside).
    void sent_back(const std::string& clip_id, bool as_the_review_leaves_it) {
        Json jobs = read(folder / "06_video_jobs.json");
        for (Json& job : jobs) {
            if (job["clip_id"] != clip_id) continue;
            job["asr_check"] = "mismatch";
            job["asr_attempts"] = 1;
            job["asr_message"] = "ASR 发现台词读错，仅此片段需要重新生成";
            if (!as_the_review_leaves_it) continue;
            const stdfs::path file = job["path"].get<std::string>();
            const stdfs::path aside = file.parent_path() / "asr_rejected" / (file.stem().string() + ".asr_rejected.mp4");
            stdfs::create_directories(aside.parent_path());
            stdfs::rename(file, aside);
            job["asr_rejected_path"] = aside.string();
            job["status"] = "pending";
            job.erase("path");
            job.erase("task_id");
        }
        desktop_fixtures::write_json(folder / "06_video_jobs.json", jobs);
    }

    // Step 7, the run button and the question all tell E01 as an older
    // version the run joins again, unpaid unless `paid_line` is named.
    void expect_older(desktop::MainWindow* w, const std::string& step) {
        w->show_live_progress();
        ASSERT_TRUE(w->running_page) << step;
        const QStringList cards = {"第 01 集 · 成片·旧版", "第 02 集 · 成片", "第 03 集 · 成片"};
        EXPECT_TRUE(wait_until([&] { return desktop_fixtures::card_names(w->running_page->live_video_grid) == cards; }, 5))
            << step << ": " << desktop_fixtures::card_names(w->running_page->live_video_grid).join(" | ").toStdString();
        EXPECT_TRUE(wait_until([&] { return tip(w).contains("共 3 集，已完成 2 集，剩余约 1 集"); }, 5))
            << step << ": " << tip(w).toStdString();
        w->show_overview();
        const auto playable = [&] {
            QLabel* label = w->overview_video_labels.value("可播放剧集");
            return label ? label->text() : QString();
        };
        EXPECT_TRUE(wait_until([&] { return playable() == "2 / 3"; }, 5)) << step << ": " << playable().toStdString();
        w->show_live_progress();
    }

    // The run after the question, paying `paid` creates; E01 joined from its board.
    desktop::MainWindow* run_and_check(desktop::MainWindow* w, std::size_t paid, const std::string& step) {
        const std::size_t before = creates();
        w = run_confirmed(w);
        if (!w) return nullptr;
        EXPECT_EQ(read(folder / "status.json")["state"], "completed") << step;
        EXPECT_EQ(creates(), before + paid) << step;
        const Json board = read(board_path());
        for (const Json& film : read(folder / "07_final_episodes.json")) {
            EXPECT_EQ(film["status"], "completed") << step << ": " << film.dump();
            if (film["episode"] != 1) continue;
            EXPECT_EQ(film["inputs"].size(), board["clips"].size()) << step;
            for (std::size_t i = 0; i < board["clips"].size() && i < film["inputs"].size(); ++i)
                EXPECT_NE(film["inputs"][i][0].get<std::string>().find(board["clips"][i]["clip_id"].get<std::string>()),
                          std::string::npos)
                    << step << ": clip " << i << " joined from " << film["inputs"][i][0];
        }
        w->show_live_progress();
        const QStringList cards = {"第 01 集 · 成片", "第 02 集 · 成片", "第 03 集 · 成片"};
        EXPECT_TRUE(wait_until([&] { return desktop_fixtures::card_names(w->running_page->live_video_grid) == cards; }, 5))
            << step << ": " << desktop_fixtures::card_names(w->running_page->live_video_grid).join(" | ").toStdString();
        EXPECT_TRUE(wait_until([&] { return tip(w).contains("共 3 集，已完成 3 集，剩余约 0 集"); }, 5))
            << step << ": " << tip(w).toStdString();
        return w;
    }
};

const char* const JOINED_AGAIN =
    "\n重新拼接：第 1 集的成片不是用现在分镜里的片段按现在的顺序拼成的，会用现有片段重新拼接成集，不计费。\n";

}  // namespace

// With step 7 shown throughout: each change of E01's board makes it an
// older version within seconds, the question says the run joins it again
// unpaid, and the run does just that.
TEST_F(BoardChanges, AnEpisodeWhoseBoardChangedIsAnOlderVersionUntilJoinedFromItsBoard) {
    desktop::MainWindow* w = finished_series();
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    w->show_live_progress();
    ASSERT_TRUE(wait_until([&] { return tip(w).contains("已完成 3 集，剩余约 0 集"); }, 5)) << tip(w).toStdString();

    struct Step {
        const char* name;
        std::function<void(Json&)> edit;
    };
    const std::vector<Step> steps = {
        {"a block deleted", [](Json& clips) { clips.erase(clips.begin() + 3); }},
        {"two blocks exchanged", [](Json& clips) { std::swap(clips[1], clips[2]); }},
    };
    for (const Step& step : steps) {
        change_board(step.edit);
        expect_older(w, step.name);
        const QString question = asked(w);
        EXPECT_TRUE(question.contains("范围：共 3 集，已完成 2 集，剩余约 1 集。")) << step.name << question.toStdString();
        EXPECT_TRUE(question.contains(JOINED_AGAIN)) << step.name << question.toStdString();
        EXPECT_FALSE(question.contains("保留：已完成的集数直接复用")) << step.name << question.toStdString();
        EXPECT_FALSE(question.contains("计费；")) << step.name << question.toStdString();
        w = run_and_check(w, 0, step.name);
        ASSERT_TRUE(w) << step.name << read(folder / "status.json").dump();
    }

    // A block added and made, then taken back as undo gives back the saved board.
    const Json before = read(board_path());
    change_board([](Json& clips) {
        Json added = clips[0];
        added["clip_id"] = "E01_C90";
        clips.push_back(added);
    });
    w = run_and_check(w, 1, "a block added");
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    desktop_fixtures::write_json(board_path(), before);
    expect_older(w, "the added block undone");
    const QString question = asked(w);
    EXPECT_TRUE(question.contains(JOINED_AGAIN)) << question.toStdString();
    w = run_and_check(w, 0, "the added block undone");
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
}

// A remake whose file cannot be written (root writes through permissions:
// the file is made immutable): E01's record says failed, step 7 and the run
// button tell E01 as an older version, and the next run takes up the task
// already paid for and joins E01 from its board.
TEST_F(BoardChanges, AFailedRemakeLeavesItsEpisodeAnOlderVersion) {
    desktop::MainWindow* w = finished_series();
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    edit_first_shot(1, "E01_C02");
    const std::string clip = (folder / "06_video_clips" / "episode_001_E01_C02.mp4").string();
    if (app::process::run({"chattr", "+i", clip}).exit_code != 0) GTEST_SKIP() << "no immutable files here";
    seams.dialogs.confirm_answers = {true};
    QTest::mouseClick(w->column.run_button, Qt::LeftButton);
    ASSERT_FALSE(w->active_job_id.isEmpty());
    ASSERT_TRUE(wait_until([&] { return w->active_job_id.isEmpty(); }, 120)) << read(folder / "status.json").dump();
    EXPECT_EQ(read(folder / "status.json")["state"], "failed");
    ASSERT_EQ(app::process::run({"chattr", "-i", clip}).exit_code, 0);
    EXPECT_EQ(creates(), 25u);
    bool failed = false;
    for (const Json& film : read(folder / "07_final_episodes.json"))
        if (film["episode"] == 1) failed = film["status"] == "failed";
    ASSERT_TRUE(failed) << read(folder / "07_final_episodes.json").dump();
    expect_older(w, "a failed remake");
    w = run_and_check(w, 0, "the failed remake taken up");
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
}

// A speech-review verdict that sends a clip back, set by hand on a finished
// clip and as the review leaves it (pending, its file moved aside): the
// question names the clip with that cause, the run pays for it once, and its
// new render, which no review judged, is finished for every later run.
TEST_F(BoardChanges, AClipSentBackByTheSpeechReviewIsNamedAndPaidOnce) {
    desktop::MainWindow* w = finished_series();
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    const char* const NAMED = "\n重做：已完成的 1 个片段经语音回检发现台词读错，会重新生成并再次计费；其余已完成片段直接复用。\n";
    for (const bool left_by_review : {false, true}) {
        SCOPED_TRACE(left_by_review ? "as the review leaves it" : "by hand");
        sent_back(left_by_review ? "E02_C03" : "E03_C01", left_by_review);
        w->show_live_progress();
        EXPECT_TRUE(wait_until([&] { return tip(w).contains("共 3 集，已完成 2 集，剩余约 1 集"); }, 5)) << tip(w).toStdString();
        const QString question = asked(w);
        EXPECT_TRUE(question.contains("范围：共 3 集，已完成 2 集，剩余约 1 集。")) << question.toStdString();
        EXPECT_TRUE(question.contains(NAMED)) << question.toStdString();
        const std::size_t before = creates();
        w = run_confirmed(w);
        ASSERT_TRUE(w) << read(folder / "status.json").dump();
        EXPECT_EQ(creates(), before + 1);
        for (const Json& job : read(folder / "06_video_jobs.json")) {
            EXPECT_EQ(job["status"], "completed") << job.dump();
            EXPECT_NE(job.value("asr_check", ""), "mismatch") << job.dump();
            if (job.contains("asr_attempts")) EXPECT_EQ(job["asr_attempts"], 1) << job.dump();
        }
        EXPECT_TRUE(wait_until([&] { return tip(w).contains("共 3 集，已完成 3 集，剩余约 0 集"); }, 5)) << tip(w).toStdString();
        EXPECT_FALSE(asked(w).contains("重做")) << "nothing is made again";
        w = run_confirmed(w);
        ASSERT_TRUE(w) << read(folder / "status.json").dump();
        EXPECT_EQ(creates(), before + 1) << "the next run pays nothing";
    }
}

// The clip records changed after a window began reading the project and
// before its first look at the files (a window opening at a run's end, as
// another program writes): the window still shows the change within seconds.
TEST_F(BoardChanges, AChangeMadeWhileAWindowReadsItsFilesIsShown) {
    desktop::MainWindow* w = finished_series();
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    w->close();
    const std::int64_t read_from =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    Json read_state = desktop::_load_project_state(folder.string());
    sent_back("E03_C01", false);
    w = keep(new desktop::MainWindow(QString::fromStdString(folder.string()),
                                     std::async(std::launch::deferred, [read_state] { return read_state; }), read_from));
    w->show();
    w->show_live_progress();
    EXPECT_TRUE(wait_until([&] { return tip(w).contains("共 3 集，已完成 2 集，剩余约 1 集"); }, 5)) << tip(w).toStdString();
}

// On step 6, "qw" typed in clip 1, clip 3 moved below clip 6 and a new block
// typed at the end with its header and length but no shot line: the block is
// marked where it stands with what it lacks, the question names the board as
// planned anew with the edits replaced, and the run plans it anew as it said.
TEST_F(BoardChanges, AWritersBoardTheStoryboardStepCannotTakeIsMarkedAndNamedBeforeTheRun) {
    desktop::MainWindow* w = finished_series();
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    desktop_fixtures::show_active(w);
    w->show_step(6);
    auto* page = qobject_cast<desktop::ReviewPage*>(w->review_center);
    ASSERT_TRUE(page);
    QTextEdit* viewer = page->viewer();
    ASSERT_TRUE(viewer->toPlainText().contains("###【第1集-08｜")) << viewer->toPlainText().toStdString();
    // What the keys do to the text, as one edit each.
    const auto replace = [&](int from, int to, const QString& with) {
        QTextCursor cursor(viewer->document());
        cursor.setPosition(from);
        cursor.setPosition(to, QTextCursor::KeepAnchor);
        viewer->setTextCursor(cursor);
        viewer->textCursor().insertText(with);
    };
    const auto block = [&](int n) {  // clip n's block (from 1), its blank line first: [from, to)
        const QString text = viewer->toPlainText();
        const int from = int(text.indexOf(QString("\n\n###【第1集-%1").arg(n, 2, 10, QChar('0'))));
        const int next = int(text.indexOf("\n\n###", from + 2));
        return std::pair{from, next < 0 ? int(text.size()) : next};
    };
    {
        const QString text = viewer->toPlainText();
        const int at = int(text.indexOf('\n', text.indexOf("情绪与目的：", block(1).first)));
        replace(at, at, "qw");
    }
    {
        const auto [from, to] = block(3);
        const QString moved = viewer->toPlainText().mid(from, to - from);
        replace(from, to, "");
        const int below = block(6).second;  // clip 6 is now the fifth block, numbered as it was
        replace(below, below, moved);
    }
    const int end = int(viewer->toPlainText().size());
    replace(end, end, "\n\n###【第1集-09｜天台】\n时长：5秒");
    ASSERT_TRUE(wait_until([&] { return read(board_path())["clips"].size() == 9; }, 5));
    const Json saved = read(board_path());
    EXPECT_FALSE(saved["clips"][8].contains("shots")) << saved["clips"][8].dump();

    // Marked where it stands, and told under the editor.
    const int header = int(viewer->toPlainText().left(block(9).first + 2).count('\n'));
    ASSERT_TRUE(wait_until([&] { return page->unread_label()->text().contains("分镜步骤无法采用这一集的分镜"); }, 5))
        << page->unread_label()->text().toStdString();
    const QString note = page->unread_label()->text();
    EXPECT_TRUE(note.contains("第 " + QString::number(header + 1) + " 行：缺镜头行")) << note.toStdString();
    EXPECT_TRUE(note.contains("会按剧本重新规划第 1 集的整集分镜")) << note.toStdString();
    EXPECT_TRUE(page->unread_label()->isVisible());
    EXPECT_EQ(viewer->accessibleDescription(), note);
    bool marked = false;
    for (const auto& selection : viewer->extraSelections())
        marked = marked || selection.cursor.block().blockNumber() == header;
    EXPECT_TRUE(marked) << "the block's header line is marked";

    // The question names the board, why, and that the edits are replaced.
    const QString question = asked(w);
    EXPECT_TRUE(question.contains("\n分镜：第 1 集的分镜无法直接用于生成（第 9 段没有镜头行「镜头1：N秒｜景别」），"
                                  "这次会调用文本模型按剧本重新规划这一集的整集分镜；你在第 6 步对这一集分镜的修改"))
        << question.toStdString();
    EXPECT_TRUE(question.contains("会被新分镜替换，不会保留。")) << question.toStdString();
    EXPECT_FALSE(question.contains("保留：已完成的集数直接复用")) << question.toStdString();

    // The run plans the board anew, as the question said.
    const std::size_t planned = fakes.counts()["llm:storyboard.txt"];
    w = run_confirmed(w);
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    EXPECT_EQ(fakes.counts()["llm:storyboard.txt"], planned + 1);
    const Json planned_anew = read(board_path());
    EXPECT_FALSE(planned_anew.value("user_edited", false));
    EXPECT_EQ(planned_anew["clips"].size(), 8u);
}

// The judgement of old versions is held on the pool by a gate while E01's
// board loses a block: from the moment the window's look has read the change
// until the judgement is back, no card it paints, no heading and no count
// tells E01 finished; once the judgement is back E01 is drawn ·旧版.
TEST_F(BoardChanges, AStaleEpisodeIsNeverDrawnFinishedWhileItsJudgementIsOnThePool) {
    desktop::MainWindow* w = finished_series();
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    w->show_live_progress();
    ASSERT_TRUE(w->running_page);
    const QStringList finished = {"第 01 集 · 成片", "第 02 集 · 成片", "第 03 集 · 成片"};
    ASSERT_TRUE(wait_until([&] { return desktop_fixtures::card_names(w->running_page->live_video_grid) == finished; }, 10))
        << desktop_fixtures::card_names(w->running_page->live_video_grid).join(" | ").toStdString();
    ASSERT_TRUE(wait_until([&] { return w->_files_printed.has_value() && !w->_joins_judging; }, 10));

    struct Gate {
        std::mutex lock;
        std::condition_variable opened;
        bool open = false;
        int held = 0;
    };
    const auto gate = std::make_shared<Gate>();
    const auto release = [gate] {
        const std::lock_guard hold(gate->lock);
        gate->open = true;
        gate->opened.notify_all();
    };
    struct Released {
        std::function<void()> release;
        ~Released() { release(); }
    } released{release};
    w->_judge_joins = [gate](const std::string& project, const Json& clips) {
        {
            std::unique_lock hold(gate->lock);
            ++gate->held;
            gate->opened.wait(hold, [&] { return gate->open; });
        }
        return desktop::episode_joins::currency(project, clips);
    };
    const auto held_on_pool = [gate] {
        const std::lock_guard hold(gate->lock);
        return gate->held > 0;
    };
    const std::uint64_t before = w->_files_printed->print.by_episode.at(1);
    const auto read_the_change = [&] {
        return w->_files_printed && w->_files_printed->print.by_episode.count(1) &&
               w->_files_printed->print.by_episode.at(1) != before;
    };
    // Every card title painted once the window has read the change.
    struct Painted : QObject {
        std::function<bool()> read;
        QStringList titles;
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Paint && read())
                if (auto* label = qobject_cast<QLabel*>(watched); label && label->property("cardTitle").toBool())
                    titles << label->text();
            return false;
        }
    } painted;
    painted.read = read_the_change;
    qApp->installEventFilter(&painted);
    QStringList states;
    const auto note_state = [&] {
        if (!read_the_change()) return;
        states << desktop_fixtures::card_names(w->running_page->live_video_grid).join(" | ") + " / " +
                      w->running_page->center_title->text() + " / " + w->running_page->center_description->text() +
                      " / " + w->running_page->live_files_label->text() + " / " + tip(w);
    };

    change_board([](Json& clips) { clips.erase(clips.begin() + 3); });
    const bool held = wait_until([&] {
        note_state();
        if (read_the_change()) w->running_page->repaint();
        return read_the_change() && held_on_pool() &&
               desktop_fixtures::card_names(w->running_page->live_video_grid).first() == "第 01 集 · 成片·核对中";
    }, 10);
    for (int i = 0; i < 5; ++i) {
        QTest::qWait(20);
        w->running_page->repaint();
        note_state();
    }
    release();
    const QStringList older = {"第 01 集 · 成片·旧版", "第 02 集 · 成片", "第 03 集 · 成片"};
    const bool judged = wait_until([&] {
        note_state();
        return desktop_fixtures::card_names(w->running_page->live_video_grid) == older;
    }, 10);
    qApp->removeEventFilter(&painted);
    w->_judge_joins = nullptr;
    ASSERT_TRUE(held) << states.join("\n").toStdString();
    ASSERT_TRUE(judged) << states.join("\n").toStdString();
    EXPECT_FALSE(painted.titles.isEmpty());
    for (const QString& title : painted.titles) EXPECT_NE(title, "第 01 集 · 成片");
    for (const QString& line : states) {
        EXPECT_FALSE(line.startsWith("第 01 集 · 成片 |")) << line.toStdString();
        EXPECT_FALSE(line.contains("3 集成片已拼接完成")) << line.toStdString();
        EXPECT_FALSE(line.contains("已完成 3 集成片")) << line.toStdString();
        EXPECT_FALSE(line.contains("已完成 3 集，")) << line.toStdString();
    }
    EXPECT_TRUE(wait_until([&] { return tip(w).contains("共 3 集，已完成 2 集，剩余约 1 集"); }, 5)) << tip(w).toStdString();
}
