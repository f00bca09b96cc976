// 打开项目 pressed as a run's end replaces the window, on a real X server:
// which window is on top at a place, and whether a click there reaches it
// past a modal dialog, is known only to the server and to Qt's handling of
// what it delivers. The offscreen platform stacks nothing, so a picker left
// modal under the new window would pass there unseen. Clicks go to the window
// the server says is on top at the place, through Qt's window-system path,
// where a window a modal dialog blocks drops them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <functional>
#include <string>
#include <vector>

#include "desktop/dialogs/project_manager_dialog.h"
#include "desktop/main_window.h"
#include "road_windows.h"

namespace {

using desktop::MainWindow;
using desktop::ProjectManagerDialog;
using job_fixtures::wait_until;

// The top-level widget the X server shows at `global` (on xcb Qt asks the
// server, walking its stacking of the windows it has mapped).
QWidget* on_top_at(const QPoint& global) { return QApplication::topLevelAt(global); }

// A click of the left button at `global`, as the window system delivers it:
// to the window on top there, dropped when a modal dialog blocks that window.
QWidget* click_at(const QPoint& global) {
    QWidget* top = on_top_at(global);
    if (top && top->windowHandle())
        QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, top->windowHandle()->mapFromGlobal(global));
    return top;
}

QPoint centre_of(const QWidget* widget) { return widget->mapToGlobal(widget->rect().center()); }

// Every picker shown from now on, with the main window it belongs to.
struct PickerWatch : QObject {
    struct Seen {
        QPointer<ProjectManagerDialog> picker;
        QPointer<QWidget> owner;
    };
    std::vector<Seen> seen;
    PickerWatch() { qApp->installEventFilter(this); }
    ~PickerWatch() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show)
            if (auto* picker = qobject_cast<ProjectManagerDialog*>(watched))
                seen.push_back({picker, picker->parentWidget() ? picker->parentWidget()->window() : nullptr});
        return false;
    }
    std::vector<Seen> shown() const {
        std::vector<Seen> out;
        for (const Seen& s : seen)
            if (s.picker && s.picker->isVisible()) out.push_back(s);
        return out;
    }
};

class WindowStacking : public RoadWindows {
protected:
    WindowStacking() : RoadWindows("雨夜欠条_stacking") {}
};

// When 打开项目 is pressed, as the moments of the hand-over at a run's end.
enum class Press { at_runs_end, as_new_window_shows, once_it_shows, after_old_one_goes };

const char* name_of(Press press) {
    switch (press) {
    case Press::at_runs_end: return "on the turn after the run's end";
    case Press::as_new_window_shows: return "on the turn the new window shows";
    case Press::once_it_shows: return "once the new window is shown, the old one still open";
    case Press::after_old_one_goes: return "just after the old window is closed";
    }
    return "";
}

}  // namespace

// For each moment, a run's end on the finished series replaces the window
// while the user presses 打开项目 where it is on screen. Whatever the press
// opened, the user is never left with a picker out of sight: a picker of the
// replaced window is closed by the time the new window shows, and one opened
// on the new window belongs to it and is on top of it. Then a click on the
// new window's 导演分镜 reaches it.
TEST_F(WindowStacking, APickerOpenedAsTheRunsEndReplacesTheWindowIsNeverLeftUnderTheNewOne) {
    MainWindow* w = finished_series();
    ASSERT_TRUE(w);
    for (const Press press : {Press::at_runs_end, Press::as_new_window_shows, Press::once_it_shows,
                              Press::after_old_one_goes}) {
        SCOPED_TRACE(name_of(press));
        desktop_fixtures::show_active(w);
        w->raise();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
        const QPoint open_at = centre_of(w->open_project_button);
        ASSERT_EQ(on_top_at(open_at), w);
        edit_first_shot(1, "E01_C01");

        PickerWatch pickers;
        QPointer<MainWindow> old(w), next;
        QPointer<QWidget> pressed_on;
        bool pressed = false;
        const auto press_soon = [&] {
            // A turn later, as the user's click comes in between turns.
            QTimer::singleShot(0, qApp, [&] {
                pressed = true;
                pressed_on = click_at(open_at);
            });
        };
        QObject handed;
        QObject::connect(w, &MainWindow::handed_over, &handed, [&](MainWindow* n) {
            next = n;
            if (press == Press::at_runs_end) press_soon();
        });
        w->_hand_over_step = [&](MainWindow::HandOver step, MainWindow&) {
            if ((step == MainWindow::HandOver::page_taken && press == Press::as_new_window_shows) ||
                (step == MainWindow::HandOver::shown && press == Press::once_it_shows) ||
                (step == MainWindow::HandOver::let_go && press == Press::after_old_one_goes))
                press_soon();
        };

        // What the user sees once the press is in and the new window is up,
        // looked at from whatever loop turns then (a picker's own, perhaps).
        bool looked = false;
        std::vector<std::string> faults;
        QTimer look;
        look.setInterval(20);
        QObject::connect(&look, &QTimer::timeout, [&] {
            if (!pressed || !next || !next->isVisible() || (old && old->isVisible())) return;
            look.stop();
            looked = true;
            for (const PickerWatch::Seen& seen : pickers.shown()) {
                if (seen.owner != next.data()) {
                    faults.push_back(on_top_at(centre_of(seen.picker)) == seen.picker.data()
                                         ? "a picker of the replaced window is still open"
                                         : "a picker of the replaced window is still open, under the new window");
                    seen.picker->reject();  // so that the test goes on
                    continue;
                }
                if (on_top_at(centre_of(seen.picker)) != seen.picker.data())
                    faults.push_back("the new window's picker is not on top");
                if (QApplication::activeModalWidget() != seen.picker.data())
                    faults.push_back("the new window's picker is not the modal dialog");
                // The user's Esc closes it.
                QTest::keyClick(seen.picker->windowHandle(), Qt::Key_Escape);
            }
            if (QWidget* modal = QApplication::activeModalWidget())
                faults.push_back(std::string("a modal dialog left open: ") + modal->metaObject()->className());
        });
        look.start();

        seams.dialogs.confirm_answers = {true};
        QTest::mouseClick(w->column.run_button, Qt::LeftButton);
        ASSERT_FALSE(w->active_job_id.isEmpty());
        ASSERT_TRUE(wait_until([&] { return looked && !QApplication::activeModalWidget(); }, 120))
            << "pressed " << pressed << ", new window " << (next ? next->isVisible() : false);
        EXPECT_EQ(faults, std::vector<std::string>{});
        ASSERT_TRUE(next);
        keep(next);
        if (press == Press::at_runs_end) {
            // The press came while the old window was on top and opened its picker there.
            EXPECT_EQ(pressed_on, old.data());
            ASSERT_FALSE(pickers.seen.empty());
            EXPECT_EQ(pickers.seen.front().owner, old.data());
        } else {
            EXPECT_EQ(pressed_on, next.data());
        }
        for (const PickerWatch::Seen& seen : pickers.seen) EXPECT_FALSE(seen.picker && seen.picker->isVisible());

        // The new window takes the user's click.
        QWidget* boards_row = std::get<0>(next->step_widgets[5]);
        ASSERT_EQ(boards_row->accessibleName(), "导演分镜");
        const QPoint boards_at = centre_of(boards_row);
        ASSERT_TRUE(wait_until([&] { return on_top_at(boards_at) == next.data(); }, 10));
        click_at(boards_at);
        EXPECT_TRUE(wait_until([&] { return next->viewing_step == 6; }, 10)) << "the click on 导演分镜 was lost";
        if (old) old->_hand_over_step = nullptr;
        w = next;
    }
}
