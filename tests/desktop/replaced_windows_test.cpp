// Windows replaced at a run's end on a finished series, through the real
// engine and the loopback services: each one the application owns is deleted
// once the new one has taken over, with its pages and timers.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QPointer>
#include <QSet>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <set>
#include <vector>

#include "desktop/dialogs/message_dialogs.h"
#include "desktop/dialogs/project_manager_dialog.h"
#include "desktop/main_window.h"
#include "desktop/pages/review_page.h"
#include "job_fixtures.h"
#include "desktop_fixtures.h"
#include "road_windows.h"

namespace {

using job_fixtures::wait_until;

class ReplacedWindows : public RoadWindows {
protected:
    ReplacedWindows() : RoadWindows("雨夜欠条_replaced") {}
};

QSet<QWidget*> main_windows() {
    QSet<QWidget*> found;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (qobject_cast<desktop::MainWindow*>(top)) found.insert(top);
    return found;
}

// Counts the timeouts of the timers in `window` from now on (`own`: the window's own, not its pages').
struct TimerWatch {
    int fired = 0;
    std::vector<QPointer<QTimer>> timers;
    void watch(QObject* window, bool own = false) {
        for (QTimer* timer : window->findChildren<QTimer*>(own ? Qt::FindDirectChildrenOnly : Qt::FindChildrenRecursively)) {
            timers.emplace_back(timer);
            QObject::connect(timer, &QTimer::timeout, [this] { ++fired; });
        }
    }
    int alive() const {
        int n = 0;
        for (const auto& timer : timers) n += timer ? 1 : 0;
        return n;
    }
};

}  // namespace

// Three runs in a row, each from an edit of step 6 on the finished series.
// The window the test made is only hidden (the test owns it), its polls and
// its look at the project's files stopped; every later one, the application's own, is gone once its
// successor took over; one main window is left.
TEST_F(ReplacedWindows, EachWindowReplacedAtARunsEndIsDeletedWithItsTimersAndPages) {
    desktop::MainWindow* w = finished_series();
    ASSERT_TRUE(w);
    const QSet<QWidget*> before = main_windows();
    TimerWatch first;
    std::vector<QPointer<desktop::MainWindow>> replaced;
    TimerWatch owned;
    int first_fired = 0;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        w->show_step(6);
        auto* page = qobject_cast<desktop::ReviewPage*>(w->review_center);
        ASSERT_TRUE(page && page->viewer());
        edit_first_shot(1, "E01_C01");
        const QPointer<desktop::MainWindow> old(w);
        const QPointer<QWidget> old_page(page);
        if (run == 0) first.watch(w, true);
        else owned.watch(w);
        seams.dialogs.confirm_answers = {true};
        QTest::mouseClick(w->column.run_button, Qt::LeftButton);
        ASSERT_FALSE(w->active_job_id.isEmpty());
        desktop::MainWindow* next = job_fixtures::whole_replacement(w, 120);
        ASSERT_TRUE(next);
        ASSERT_TRUE(wait_until([&] { return next->isVisible() && (!old || !old->isVisible()); }, 10));
        EXPECT_EQ(job_fixtures::read(folder / "status.json")["state"], "completed");
        if (run == 0) {
            // Made by the test and kept by it: only closed, the window's own timers stopped.
            ASSERT_TRUE(old);
            for (const auto& timer : first.timers) EXPECT_FALSE(timer && timer->isActive()) << timer->interval();
        } else {
            ASSERT_TRUE(wait_until([&] { return old.isNull(); }, 5));
            EXPECT_TRUE(old_page.isNull());
            replaced.push_back(old);
        }
        EXPECT_TRUE(desktop::_windows().contains(next));
        if (run == 0) first_fired = first.fired;
        w = next;
    }
    QTest::qWait(2500);  // longer than the look at the project's files
    EXPECT_EQ(first.fired, first_fired);
    EXPECT_EQ(owned.alive(), 0);
    for (const auto& gone : replaced) EXPECT_TRUE(gone.isNull());
    const QSet<QWidget*> now = main_windows();
    EXPECT_EQ(now - before, (QSet<QWidget*>{w}));
    EXPECT_EQ(creates(), 27u);
    w->close();
    delete w;
}

namespace {

using desktop::MainWindow;

QString q(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

// Scripted questions, but real notices: the notice over a new window runs its
// own loop, as the user sees it.
struct RealNotices : seam_fakes::ScriptedDialogs {
    QStringList notice_titles;
    void notice(QWidget* parent, const QString& title, const QString& message) override {
        notice_titles << title;
        desktop::DialogService().notice(parent, title, message);
    }
};

// Runs `act` on the first modal dialog of type D to show (another modal may be up before it).
template <class D>
void when_shown(std::function<void(D*)> act) {
    auto* timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        auto* dialog = qobject_cast<D*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible()) return;
        timer->stop();
        timer->deleteLater();
        const auto run = act;  // the act turns the loop, which may delete this slot
        run(dialog);
    });
    timer->start();
}

// Turns an event loop as the application's own does, from `start` run on its
// first turn, until `done` holds; false after `seconds`.
bool loop_until(const std::function<void()>& start, const std::function<bool()>& done, int seconds) {
    QEventLoop loop;
    bool held = false;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) {
            held = true;
            loop.quit();
        }
    });
    QTimer::singleShot(seconds * 1000, &loop, [&] {
        // A dialog left open would keep its own loop turning under this one.
        while (QWidget* modal = QApplication::activeModalWidget()) modal->close();
        loop.quit();
    });
    QTimer::singleShot(0, &loop, start);
    poll.start();
    loop.exec();
    return held;
}

// In `w`'s picker, the row of `target` opened here (`how`: the button 本窗打开,
// a double click on the row or Enter); the notice over the new window answered.
void open_here_from_picker(MainWindow* w, const std::filesystem::path& target,
                           QPointer<desktop::ProjectManagerDialog>& picker, const std::string& how = "本窗打开") {
    when_shown<desktop::ProjectManagerDialog>([&picker, target, how](desktop::ProjectManagerDialog* dialog) {
        picker = dialog;
        int row = -1;
        for (int r = 0; r < dialog->table->rowCount(); ++r)
            if (dialog->table->item(r, 5)->text() == q(target)) row = r;
        ASSERT_GE(row, 0);
        dialog->table->selectRow(row);
        when_shown<desktop::NoticeDialog>([](desktop::NoticeDialog* notice) {
            QTest::mouseClick(desktop_fixtures::button(notice, "确定"), Qt::LeftButton);
        });
        if (how == "double-click") {
            const QPoint cell = dialog->table->visualRect(dialog->table->model()->index(row, 0)).center();
            QTest::mouseClick(dialog->table->viewport(), Qt::LeftButton, {}, cell);
            QTest::mouseDClick(dialog->table->viewport(), Qt::LeftButton, {}, cell);
        } else if (how == "Enter") {
            dialog->table->setFocus();
            QTest::keyClick(dialog->table, Qt::Key_Return);
        } else {
            QTest::mouseClick(desktop_fixtures::button(dialog, QString::fromStdString(how)), Qt::LeftButton);
        }
    });
    QTest::mouseClick(w->open_project_button, Qt::LeftButton);
}

// Main windows shown now, besides `before`.
QSet<QWidget*> shown_windows_besides(const QSet<QWidget*>& before) {
    QSet<QWidget*> found;
    for (QWidget* w : main_windows() - before)
        if (w->isVisible()) found.insert(w);
    return found;
}

}  // namespace

// 本窗打开 from the picker, the notice answered, with the application's own
// loop turning: the new window goes on, the old one and its picker are freed.
TEST(OpenHere, ThePickersChoiceReplacesTheWindowAndTheProgramGoesOn) {
    desktop_fixtures::app();
    RealNotices dialogs;
    desktop::set_dialogs(&dialogs);
    const auto a = desktop_fixtures::storyboard_project("here_from_1");
    const auto b = desktop_fixtures::storyboard_project("here_to_1");
    struct Case {
        std::string how;
        bool blank_first;  // from a blank window after 新建项目, else from a window on a project
    };
    for (const Case& c : {Case{"本窗打开", false}, Case{"double-click", false}, Case{"Enter", false},
                          Case{"本窗打开", true}}) {
        const bool blank_first = c.blank_first;
        SCOPED_TRACE(c.how + (blank_first ? ", from a blank window after 新建项目" : ", from a window on a project"));
        dialogs.notice_titles.clear();
        const QSet<QWidget*> before = main_windows();
        auto* first = new MainWindow(false, q(a));
        desktop::_own_window(first);
        first->show();
        QPointer<MainWindow> w(first);
        if (blank_first) {
            dialogs.confirm_answers = {true};
            QPointer<MainWindow> blank;
            ASSERT_TRUE(loop_until([&] { QTest::mouseClick(w->new_project_button, Qt::LeftButton); },
                                   [&] {
                                       blank = w ? w->_whole_replacement() : blank.data();
                                       return blank && blank->isVisible() && !w;
                                   },
                                   30));
            EXPECT_TRUE(blank->state.value("folder", "").empty());
            w = blank;
        }
        const QPointer<MainWindow> old(w);
        QPointer<desktop::ProjectManagerDialog> picker;
        QPointer<MainWindow> next;
        ASSERT_TRUE(loop_until([&] { open_here_from_picker(old, b, picker, c.how); },
                               [&] {
                                   if (old && old->_replacement) next = old->_replacement;
                                   return next && next->isVisible() && !old && !picker && !QApplication::activeModalWidget();
                               },
                               30));
        EXPECT_EQ(dialogs.notice_titles, QStringList{"工程已打开"});
        EXPECT_EQ(next->state["folder"], b.string());
        // The loop goes on with the window that took over, its look at the files turning, and nothing else.
        int looks = 0;
        QObject::connect(next->_files_timer, &QTimer::timeout, next, [&looks] { ++looks; });
        ASSERT_TRUE(loop_until([] {}, [&] { return next && looks >= 1; }, 20));
        EXPECT_EQ(shown_windows_besides(before), (QSet<QWidget*>{next.data()}));
        EXPECT_EQ(main_windows() - before, (QSet<QWidget*>{next.data()}));
        next->close();
        delete next.data();
    }
    desktop::set_dialogs(nullptr);
}

namespace {

class OpenHereBesideARun : public RoadWindows {
protected:
    OpenHereBesideARun() : RoadWindows("雨夜欠条_open_here") {}
};

}  // namespace

// A run goes on in one window while another opens a project in its place, and
// the run ends under a notice the user has not answered yet: each window
// replaced is freed once nothing of it is at work, the run ends completed and
// pays what its question named.
TEST_F(OpenHereBesideARun, ARunInAnotherWindowEndsCompletedAndEachReplacedWindowIsFreed) {
    // The pilot's text first, in a window of the test's own: the run below makes its clips.
    ASSERT_TRUE(run_confirmed(open()));
    for (auto& window : windows) window->close();
    windows.clear();
    RealNotices dialogs;
    desktop::set_dialogs(&dialogs);
    const auto other = desktop_fixtures::storyboard_project("here_beside_1");
    const QSet<QWidget*> before = main_windows();
    auto* running = new MainWindow(false, q(folder));
    desktop::_own_window(running);
    running->_resume_timer->stop();
    running->resize(1500, 980);
    running->show();
    auto* here = new MainWindow(false, q(other));
    desktop::_own_window(here);
    here->show();
    const QPointer<MainWindow> run_window(running), here_window(here);

    dialogs.confirm_answers = {true};
    QTest::mouseClick(running->column.run_button, Qt::LeftButton);
    ASSERT_FALSE(running->active_job_id.isEmpty());
    ASSERT_EQ(dialogs.shown.back().kind, "confirm");
    const QString question = dialogs.shown.back().message;

    QPointer<desktop::ProjectManagerDialog> picker;
    QPointer<MainWindow> opened;
    ASSERT_TRUE(loop_until([&] { open_here_from_picker(here, folder.parent_path() / other.filename(), picker); },
                           [&] {
                               if (here_window && here_window->_replacement) opened = here_window->_replacement;
                               return opened && opened->isVisible() && !here_window && !picker &&
                                      !QApplication::activeModalWidget();
                           },
                           30));
    EXPECT_FALSE(run_window->active_job_id.isEmpty()) << "the run was still going";

    // A notice over the running window, left unanswered as the run's end
    // replaces that window: it is closed as the new window shows, and the
    // window is freed only once the notice's code has returned.
    QPointer<MainWindow> after_run;
    bool replaced_under_notice = false;
    when_shown<desktop::NoticeDialog>([&](desktop::NoticeDialog* notice) {
        const QPointer<desktop::NoticeDialog> open(notice);
        replaced_under_notice = QTest::qWaitFor(
            [&] {
                if (run_window && run_window->_whole_replacement()) after_run = run_window->_whole_replacement();
                return after_run && after_run->isVisible() && run_window && !run_window->isVisible();
            },
            120000);
        EXPECT_TRUE(run_window) << "freed while its notice was open";
        ASSERT_TRUE(open);
        EXPECT_FALSE(open->isVisible()) << "a notice of the replaced window left open";
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    });
    ASSERT_TRUE(loop_until([&] { desktop::notice(run_window, "提示", "生成进行中"); },
                           [&] { return after_run && !run_window && !QApplication::activeModalWidget(); }, 150));
    EXPECT_TRUE(replaced_under_notice);
    // The pilot's video run, through to its end: each clip of the two episodes it named made once.
    EXPECT_EQ(job_fixtures::read(folder / "status.json")["state"], "awaiting_approval");
    EXPECT_TRUE(question.contains("前 2 集")) << question.toStdString();
    const app::Json records = job_fixtures::read(folder / "06_video_jobs.json");
    std::set<int> episodes;
    for (const app::Json& record : records) {
        EXPECT_EQ(record["status"], "completed") << record.dump();
        episodes.insert(record["episode"].get<int>());
    }
    EXPECT_EQ(episodes, (std::set<int>{1, 2}));
    EXPECT_EQ(creates(), records.size());
    EXPECT_EQ(creates(), 16u);
    EXPECT_EQ(shown_windows_besides(before), (QSet<QWidget*>{opened.data(), after_run.data()}));
    EXPECT_EQ(main_windows() - before, (QSet<QWidget*>{opened.data(), after_run.data()}));
    desktop::set_dialogs(&seams.dialogs);
    for (MainWindow* w : {opened.data(), after_run.data()}) {
        w->close();
        delete w;
    }
}

namespace {

// In `w`'s picker, the row of `target` opened in a new window; that window, or null.
MainWindow* open_new_from_picker(MainWindow* w, const std::filesystem::path& target) {
    const QList<QPointer<MainWindow>> before = desktop::_windows();
    when_shown<desktop::ProjectManagerDialog>([target](desktop::ProjectManagerDialog* dialog) {
        for (int r = 0; r < dialog->table->rowCount(); ++r)
            if (dialog->table->item(r, 5)->text() == q(target)) dialog->table->selectRow(r);
        QTest::mouseClick(desktop_fixtures::button(dialog, "新窗打开"), Qt::LeftButton);
        // Not listed: the picker closes and no window opens.
        if (dialog->isVisible()) dialog->reject();
    });
    QTest::mouseClick(w->open_project_button, Qt::LeftButton);
    for (const QPointer<MainWindow>& open : desktop::_windows())
        if (open && !before.contains(open)) return open;
    return nullptr;
}

// The title bar's 关闭.
QAbstractButton* close_button(MainWindow* w) {
    for (QAbstractButton* b : w->title_bar->findChildren<QAbstractButton*>())
        if (b->accessibleName() == "关闭") return b;
    return nullptr;
}

}  // namespace

// Twenty rounds of 新窗打开 then 关闭, the new window closed in one round and
// the one it was opened from in the next: each window closed beside another
// is deleted with its pages and timers, and the application's main windows
// are back to the one left open.
TEST(ClosedWindows, EachWindowClosedBesideAnotherIsDeletedWithItsPagesAndTimers) {
    desktop_fixtures::app();
    seam_fakes::SeamScope seams;
    const auto a = desktop_fixtures::storyboard_project("closed_from_1");
    const auto b = desktop_fixtures::storyboard_project("closed_to_1");
    const QSet<QWidget*> before = main_windows();
    auto* first = new MainWindow(false, q(a));
    desktop::_own_window(first);
    first->show();
    QPointer<MainWindow> open(first);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const QPointer<MainWindow> opened(open_new_from_picker(open, b));
        ASSERT_TRUE(opened);
        ASSERT_TRUE(opened->isVisible());
        EXPECT_EQ(opened->state["folder"], b.string());
        opened->show_step(6);
        const QPointer<QWidget> page(opened->review_center);
        ASSERT_TRUE(page);
        const QPointer<MainWindow> closing = round % 2 == 0 ? opened : open;
        const QPointer<MainWindow> kept = round % 2 == 0 ? open : opened;
        TimerWatch timers;
        timers.watch(closing);
        ASSERT_GT(timers.alive(), 0);
        QTest::mouseClick(close_button(closing), Qt::LeftButton);
        ASSERT_TRUE(wait_until([&] { return closing.isNull(); }, 10)) << "a closed window is kept";
        EXPECT_EQ(timers.alive(), 0);
        if (closing == opened) EXPECT_TRUE(page.isNull());
        ASSERT_TRUE(kept && kept->isVisible());
        EXPECT_EQ(main_windows() - before, (QSet<QWidget*>{kept.data()}));
        EXPECT_TRUE(desktop::_windows().contains(kept));
        open = kept;
    }
    // The last window's close ends the program, as it always has: it is not freed under the application.
    // A window another test left on screen would keep the program going.
    for (const QPointer<MainWindow>& other : desktop::_windows())
        if (other && other != open) other->hide();
    QTest::mouseClick(close_button(open), Qt::LeftButton);
    EXPECT_FALSE(open->isVisible());
    // A window to be freed leaves the list as it closes.
    EXPECT_TRUE(desktop::_windows().contains(open));
    delete open.data();
}

// Code of a window closed beside another that goes on after the close may
// open a dialog over it (a question after the dialog it was answering): the
// dialog is put away as it shows, unanswered, and the window is then freed.
TEST(ClosedWindows, ADialogOpenedOverAClosedWindowIsPutAwayUnanswered) {
    desktop_fixtures::app();
    seam_fakes::SeamScope seams;
    const auto a = desktop_fixtures::storyboard_project("closed_dialog_1");
    auto* stays = new MainWindow(false, q(a));
    auto* closing = new MainWindow(false, q(a));
    for (MainWindow* w : {stays, closing}) {
        desktop::_own_window(w);
        w->show();
    }
    const QPointer<MainWindow> closed(closing);
    QTest::mouseClick(close_button(closing), Qt::LeftButton);
    ASSERT_TRUE(closed && !closed->isVisible());
    // Only a dialog left up would need this.
    bool left_up = false;
    QTimer guard;
    guard.setInterval(5000);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            left_up = true;
            modal->close();
        }
    });
    guard.start();
    desktop::show_notice(closed, "提示", "窗口已关闭");
    EXPECT_FALSE(desktop::ask_confirm(closed, "新建项目", "清空当前工作区？", "新建项目"));
    EXPECT_FALSE(left_up);
    EXPECT_TRUE(wait_until([&] { return closed.isNull(); }, 10));
    ASSERT_TRUE(stays->isVisible());
    delete stays;
}
