// The process's resident memory over rounds of 新窗打开 then 关闭: a producer
// opening a project beside the one at hand, looking at it and closing it
// again, all day in one program. Each round, 打开项目 of the program's first
// window opens the picker, whose 新窗打开 opens the finished series in a
// window of its own; that window's overview, step 6 and step 7 are looked at,
// and its title bar's 关闭 closes it. After each round the resident memory,
// the main windows the application still holds and whether the closed window
// is gone are printed. Not a timed bench.
// Arguments: episodes of the series (default 6), rounds (default 20).
#include <QAbstractButton>
#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "desktop/dialogs/project_manager_dialog.h"
#include "desktop/main_window.h"
#include "desktop/seams.h"
#include "desktop_bench.h"

namespace {

namespace stdfs = std::filesystem;
using desktop_bench::main_windows;
using desktop_bench::rss_kib;
using desktop_bench::settle;
using desktop_bench::wait_until;

// Opens `folder` from `w`'s picker by its 新窗打开; the window it opened, or null.
desktop::MainWindow* open_new_from_picker(desktop::MainWindow* w, const stdfs::path& folder) {
    const QList<QPointer<desktop::MainWindow>> before = desktop::_windows();
    QTimer choose;
    choose.setInterval(10);
    QObject::connect(&choose, &QTimer::timeout, [&] {
        auto* picker = qobject_cast<desktop::ProjectManagerDialog*>(QApplication::activeModalWidget());
        if (!picker || !picker->isVisible()) return;
        choose.stop();
        for (int row = 0; row < picker->table->rowCount(); ++row)
            if (picker->table->item(row, 5)->text().toStdString() == folder.string()) picker->table->selectRow(row);
        picker->_accept_new();
        if (picker->isVisible()) picker->reject();  // the row was not listed
    });
    choose.start();
    w->open_project_button->click();
    for (const QPointer<desktop::MainWindow>& open : desktop::_windows())
        if (open && !before.contains(open)) return open;
    return nullptr;
}

// The title bar's 关闭.
QAbstractButton* title_bar_close(desktop::MainWindow* w) {
    for (QAbstractButton* button : w->title_bar->findChildren<QAbstractButton*>())
        if (button->accessibleName() == "关闭") return button;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    const int episodes = argc > 1 ? std::max(3, std::atoi(argv[1])) : 6;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
    desktop_bench::WindowsGround ground;
    const stdfs::path folder = desktop_bench::make_finished_project("雨夜欠条_windows", episodes);

    // The program's own window, as start-up opens it.
    auto* first = new desktop::MainWindow(false, QString::fromStdString(folder.string()));
    desktop::_own_window(first);
    first->show();
    settle(1500);
    std::printf("series of %d episodes, %d rounds\n", episodes, rounds);
    std::printf("%-8s %10s %14s %14s\n", "round", "RSS MiB", "main windows", "closed gone");
    std::printf("%-8s %10.1f %14d %14s\n", "opened", rss_kib() / 1024.0, main_windows(), "-");
    int gone_count = 0;
    for (int round = 1; round <= rounds; ++round) {
        desktop::MainWindow* opened = open_new_from_picker(first, folder);
        if (!opened || !wait_until([&] { return opened->_built && opened->isVisible(); }, 60)) {
            std::fprintf(stderr, "round %d: 新窗打开 opened no window\n", round);
            return 1;
        }
        opened->show_overview();
        settle(500);
        opened->show_step(7);
        settle(500);
        opened->show_step(6);
        settle(500);
        const QPointer<desktop::MainWindow> closed(opened);
        QAbstractButton* close = title_bar_close(opened);
        if (!close) {
            std::fprintf(stderr, "round %d: the title bar has no 关闭\n", round);
            return 1;
        }
        close->click();
        wait_until([&] { return closed.isNull(); }, 3);
        settle(1000);  // workers hand their results back, freed memory goes back to the system
        gone_count += closed ? 0 : 1;
        std::printf("%-8d %10.1f %14d %14s\n", round, rss_kib() / 1024.0, main_windows(), closed ? "no" : "yes");
        std::fflush(stdout);
    }
    std::printf("closed windows gone: %d of %d\n", gone_count, rounds);
    first->close();
    delete first;
    return 0;
}
