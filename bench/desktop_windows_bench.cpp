// The window's resident memory over runs' ends on a finished long series: a
// producer's day of short iterations in one window. Each run, the overview and
// the step-6 and step-7 pages are looked at, a shot of one clip is edited, and
// 生成全部 runs to its end against the loopback production fakes (real
// engine, real ffmpeg, media pauses scaled down); the window that the run's
// end made takes the place of the old one. After each run's end the resident
// memory, the main windows the application still holds and whether the
// replaced window is gone are printed, after a first run that settles the
// series on the window's settings. Not a timed bench.
// Arguments: episodes of the series (default 24), runs (default 10).
#include <QApplication>
#include <QPointer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/base/fs.h"
#include "app/project/storage.h"
#include "app/base/json.h"
#include "app/media/media_core.h"
#include "app/project/runtime_paths.h"
#include "desktop/main_window.h"
#include "desktop/seams.h"
#include "desktop_bench.h"
#include "tests/desktop/road_config.h"
#include "tests/support/production_fakes.h"
#include "tests/support/temp_dir.h"

namespace {

namespace stdfs = std::filesystem;
using desktop_bench::main_windows;
using desktop_bench::rss_kib;
using desktop_bench::settle;
using desktop_bench::wait_until;

// The user's edit of the first shot of a clip, saved as the board editor saves it.
void edit_first_shot(const stdfs::path& folder, int episode, int run) {
    char name[32];
    std::snprintf(name, sizeof name, "episode_%03d.json", episode);
    const stdfs::path path = folder / "05_storyboards" / name;
    app::Json board = app::json::parse(app::fs::read_utf8(path));
    app::Json& shot = board["clips"][0]["shots"][0];
    shot["action"] = shot["action"].get<std::string>() + "，第" + std::to_string(run + 1) + "次停步";
    board["user_edited"] = true;
    app::storage::write_json(path, board);
}

}  // namespace

int main(int argc, char** argv) {
    const int episodes = argc > 1 ? std::max(3, std::atoi(argv[1])) : 24;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    desktop_bench::WindowsGround ground;
    const stdfs::path folder = desktop_bench::make_finished_project("雨夜欠条_long", episodes);
    app::media::set_pause_scale(0.001);
    test_support::ProductionFakes fakes;
    job_fixtures::write_road_config(fakes);

    // The program's own window, as start-up opens it.
    auto* w = new desktop::MainWindow(false, QString::fromStdString(folder.string()));
    desktop::_own_window(w);
    w->resize(1500, 980);
    w->show();
    settle(1500);
    std::printf("series of %d episodes, %d runs\n", episodes, runs);
    std::printf("%-10s %10s %14s %16s\n", "run's end", "RSS MiB", "main windows", "replaced gone");
    std::printf("%-10s %10.1f %14d %16s\n", "opened", rss_kib() / 1024.0, main_windows(), "-");
    // The first run makes every clip again (the series was made with settings of its own): not counted.
    for (int run = 0; run <= runs; ++run) {
        // What a producer looks at between runs: every page keeps what it read.
        w->show_overview();
        settle(800);
        w->show_step(7);
        settle(800);
        w->show_step(6);
        settle(800);
        edit_first_shot(folder, run % episodes + 1, run);
        const QPointer<desktop::MainWindow> old(w);
        QPointer<desktop::MainWindow> next;
        QObject told;
        QObject::connect(w, &desktop::MainWindow::handed_over, &told, [&next](desktop::MainWindow* n) { next = n; });
        w->column.run_button->click();
        if (w->active_job_id.isEmpty()) {
            std::fprintf(stderr, "run %d: the run button started no job\n", run);
            return 1;
        }
        if (!wait_until([&] { return next && next->_built && next->isVisible(); }, 1800)) {
            std::fprintf(stderr, "run %d: the job never ended\n", run);
            return 1;
        }
        w = next;
        wait_until([&] { return old.isNull(); }, 10);
        settle(1500);  // workers hand their results back, deferred deletes run
        const std::string name = run == 0 ? "warm-up" : std::to_string(run);
        std::printf("%-10s %10.1f %14d %16s\n", name.c_str(), rss_kib() / 1024.0, main_windows(), old ? "no" : "yes");
        std::fflush(stdout);
    }
    std::printf("paid video creates: %zu\n", fakes.paid_counts()["video:create"]);
    w->close();
    delete w;
    return 0;
}
