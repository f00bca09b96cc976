// Windows replaced at a run's end on a finished series, through the real
// engine and the loopback services: each one the application owns is deleted
// once the new one has taken over, with its pages and timers.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QSet>
#include <QTest>
#include <QTimer>
#include <vector>

#include "desktop/main_window.h"
#include "desktop/pages/review_page.h"
#include "job_fixtures.h"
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
