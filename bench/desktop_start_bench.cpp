// Desktop start-up and idle cost, measured in child processes under the
// offscreen platform:
//   cold start: from launching the process to the first painted main window
//   (median of several runs) and resident memory right after it;
//   idle polling: CPU time the window's timers use in 60 s on a project whose
//   job runs elsewhere (pass a number of seconds as second argument to change it).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/pipeline/job_lock.h"
#include "app/pipeline/pipeline.h"
#include "app/project/storage.h"
#include "app/project/runtime_paths.h"
#include "app/project/storage.h"
#include "desktop/main_window.h"

extern char** environ;

namespace {

long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Quits the event loop once the window has painted.
class FirstPaint : public QObject {
public:
    bool eventFilter(QObject* obj, QEvent* event) override {
        if (event->type() == QEvent::Paint && !seen) {
            seen = true;
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        }
        return QObject::eventFilter(obj, event);
    }
    bool seen = false;
};

std::filesystem::path fixture_project() {
    const auto folder = app::runtime_paths::PROJECTS_DIR() / "bench_project";
    std::filesystem::create_directories(folder / "05_storyboards");
    app::storage::write_json(folder / "config.json", {{"title", "基准工程"}, {"episode_count", 24}});
    app::storage::write_text(folder / "source.txt", "雾港的清晨。");
    for (const char* f : {"01_story_bible.json", "02_series_outline.json", "03_scripts_index.json", "04_assets.json"})
        app::storage::write_json(folder / f, app::Json::object());
    app::storage::write_json(folder / "status.json", {{"state", "running"}, {"stage", "导演分镜"}, {"progress", 70}});
    return folder;
}

int child_start() {
    int argc = 1;
    char name[] = "bench";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    FirstPaint watcher;
    app.installEventFilter(&watcher);
    desktop::install_ui_font();
    desktop::MainWindow window(true);
    window.show();
    app.exec();
    std::printf("painted %ld\n", rss_kib());
    std::fflush(stdout);
    return 0;
}

int child_idle(int seconds) {
    int argc = 1;
    char name[] = "bench";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    const auto folder = fixture_project();
    auto job = app::storage::FileLock::try_acquire(folder / app::pipeline::PIPELINE_LOCK_FILE);  // the job runs elsewhere
    desktop::MainWindow window(false, QString::fromStdString(folder.string()));
    window.show();
    const double before = cpu_seconds();
    double used = 0;
    bool polling = false;
    // Read before quitting: quitting closes the window, which stops its timers.
    QTimer::singleShot(seconds * 1000, &app, [&] {
        used = cpu_seconds() - before;
        polling = window.job_timer->isActive();
        QCoreApplication::quit();
    });
    app.exec();
    std::printf("idle %.3f %d\n", used, polling ? 1 : 0);
    return 0;
}

// Runs this program with the arguments; returns (wall ms until the reply, reply line).
std::pair<double, std::string> spawn_child(const std::vector<std::string>& args) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return {0, ""};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipefd[0]);
    std::vector<char*> argv;
    std::vector<std::string> owned = args;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ) != 0) return {0, ""};
    close(pipefd[1]);
    std::string line;
    char c;
    while (read(pipefd[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    return {ms, line};
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (!getenv("VNT_USER_DATA_DIR")) {
        std::string templ = (std::filesystem::temp_directory_path() / "vnt-bench-XXXXXX").string();
        if (mkdtemp(templ.data())) setenv("VNT_USER_DATA_DIR", templ.c_str(), 1);
    }
    if (argc > 1 && std::string(argv[1]) == "--child-start") return child_start();
    if (argc > 2 && std::string(argv[1]) == "--child-idle") return child_idle(std::atoi(argv[2]));
    const int idle_seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;

    std::vector<double> times;
    std::vector<long> rss;
    for (int i = 0; i < 7; ++i) {
        const auto [ms, line] = spawn_child({"desktop_start_bench", "--child-start"});
        if (line.rfind("painted ", 0) != 0) continue;
        times.push_back(ms);
        rss.push_back(std::atol(line.c_str() + 8));
    }
    if (times.empty()) {
        std::fprintf(stderr, "the window never painted\n");
        return 1;
    }
    std::sort(times.begin(), times.end());
    std::sort(rss.begin(), rss.end());
    std::printf("cold start to first painted window: median %.1f ms (min %.1f, max %.1f, %zu runs)\n",
                times[times.size() / 2], times.front(), times.back(), times.size());
    std::printf("resident memory after start: median %.1f MiB\n", rss[rss.size() / 2] / 1024.0);
    const auto [ms, line] = spawn_child({"desktop_start_bench", "--child-idle", std::to_string(idle_seconds)});
    double cpu = 0;
    int polling = 0;
    std::sscanf(line.c_str(), "idle %lf %d", &cpu, &polling);
    std::printf("idle polling for %d s on a running project: %.3f s CPU (job timer %s)\n", idle_seconds, cpu,
                polling ? "running" : "stopped");
    std::filesystem::remove_all(getenv("VNT_USER_DATA_DIR"));
    return 0;
}
