// Desktop start-up, memory and idle cost on a finished 60-episode series (made
// once per run by the real engine against the loopback fakes), measured in
// child processes under the offscreen platform:
//   cold start: from launching the process to the first painted window of the
//   project, through the program's own start routine (median of several runs),
//   and resident memory right after it;
//   pages: resident memory after visiting every page a user reaches on that
//   project (live page, running page, each step's review page with the graphs
//   and the asset stills, the overview, the import page of a new project), how
//   long the call that shows each page held the GUI thread, and the longest
//   time the GUI thread went without turning its event loop from that call
//   until the page had settled (what workers hand back, what is filled in a
//   little per turn);
//   records: the longest GUI-thread stall while a run of another process
//   writes the clip records every second and the window follows it on step 7;
//   idle: CPU share of the window process over 60 s with the project open, with
//   a job running on another project in another process, and following that
//   job on its own project (pass a number of seconds as first argument to
//   change the 60 s; a second argument changes the 60 episodes).
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/base/value.h"
#include "app/base/json.h"
#include "app/pipeline/job_lock.h"
#include "app/pipeline/job_registry.h"
#include "app/pipeline/pipeline.h"
#include "app/project/storage.h"
#include "app/pipeline/job_thread.h"
#include "desktop/main_window.h"
#include "desktop/seams.h"
#include "desktop_bench.h"

extern char** environ;

namespace {

using Steady = std::chrono::steady_clock;
using desktop_bench::rss_kib;
using desktop_bench::settle;
using desktop_bench::YesDialogs;

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ms_since(Steady::time_point start) {
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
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

// The longest gap between turns of the GUI thread's event loop since the last
// reset, noted by a 1 ms precise timer, and how many gaps were over 50 ms.
class GapWatch : public QObject {
public:
    GapWatch() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1);
        connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
        timer_.start();
        reset();
    }
    void reset() {
        last_ = Steady::now();
        longest_ms = 0;
        over_50 = 0;
    }
    // Counts the gap up to now (a call that has just returned has not let the timer run).
    void tick() {
        const auto now = Steady::now();
        const double gap = std::chrono::duration<double, std::milli>(now - last_).count();
        last_ = now;
        longest_ms = std::max(longest_ms, gap);
        if (gap > 50) ++over_50;
    }
    double longest_ms = 0;
    int over_50 = 0;

private:
    QTimer timer_;
    Steady::time_point last_;
};

int child_start(const char* folder) {
    desktop_bench::BenchApp bench;
    FirstPaint watcher;
    bench.app.installEventFilter(&watcher);
    desktop::run(QString::fromUtf8(folder));
    std::printf("painted %ld\n", rss_kib());
    std::fflush(stdout);
    return 0;
}

int child_pages(const char* folder) {
    desktop_bench::BenchApp bench;
    YesDialogs yes;
    desktop::set_dialogs(&yes);
    desktop::install_ui_font();
    GapWatch gaps;
    double longest = 0;
    std::string longest_at;
    // The opening is the cold start's figure: it counts for no page.
    const auto report = [&](const char* label, double ms, bool page = true) {
        std::printf("page %-22s %8.1f MiB %7.1f ms %7.1f ms %3d\n", label, rss_kib() / 1024.0, ms, gaps.longest_ms,
                    gaps.over_50);
        if (page && gaps.longest_ms > longest) {
            longest = gaps.longest_ms;
            longest_at = label;
        }
    };
    std::printf("page %-22s %8s %7s %10s %10s %3s\n", "", "resident", "call", "longest", "stall", ">50");
    // Opened as the program opens it: a part per turn, shown once whole.
    const auto opened = Steady::now();
    auto* window = new desktop::MainWindow(false, QString::fromUtf8(folder), desktop::MainWindow::Building::in_turns);
    window->show_when_built();
    while (!window->isVisible()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    window->_resume_timer->stop();
    const double open_ms = ms_since(opened);
    gaps.tick();
    settle(800);
    report("live (opened)", open_ms, false);
    const auto visit = [&](const char* label, const std::function<void()>& show) {
        gaps.reset();
        const auto start = Steady::now();
        show();
        const double ms = ms_since(start);
        gaps.tick();
        settle(600);
        report(label, ms);
    };
    // The running page as the pollers show it when a job of the project starts, then back.
    visit("running", [&] { window->_sync_live_center("running", 6); });
    visit("live (completed)", [&] { window->_sync_live_center("completed", 7); });
    const char* steps[] = {"", "step 1 source", "step 2 plot graph", "step 3 episode graph", "step 4 scripts",
                           "step 5 assets", "step 6 boards", "step 7 videos"};
    for (int step = 1; step <= 7; ++step) visit(steps[step], [&] { window->show_step(step); });
    visit("overview", [&] { window->show_overview(); });
    visit("step 5 assets again", [&] { window->show_step(5); });
    visit("live progress", [&] { window->show_live_progress(); });
    // A new project: the window is replaced by one on the import page.
    visit("import (new project)", [&] { window->_new_project(); });
    std::printf("stall %.1f %s\n", longest, longest_at.c_str());
    std::printf("rss %ld\n", rss_kib());
    std::fflush(stdout);
    desktop::set_dialogs(nullptr);
    return 0;
}

int child_idle(const char* folder, int seconds) {
    desktop_bench::BenchApp bench;
    desktop::install_ui_font();
    desktop::MainWindow window(false, QString::fromUtf8(folder));
    window.show();
    settle(1000);  // opening is the cold start's figure
    const double before = cpu_seconds();
    const auto start = Steady::now();
    double used = 0, wall = 0;
    bool polling = false;
    std::string status;
    // Read before quitting: quitting closes the window, which stops its timers.
    QTimer::singleShot(seconds * 1000, &bench.app, [&] {
        used = cpu_seconds() - before;
        wall = ms_since(start) / 1000.0;
        polling = window.job_timer->isActive();
        status = app::value::text_or_empty(window.state.contains("status_state") ? window.state["status_state"] : app::Json());
        QCoreApplication::quit();
    });
    bench.app.exec();
    std::printf("idle %.3f %.3f %d %s\n", used, wall, polling ? 1 : 0,
                status.c_str());
    return 0;
}

// A run of another process on the finished series, its clip records written
// every second (the last episode's clips made one after another, the next one
// running), the pipeline's lock held and status.json running at step 7: the
// window follows it on the step-7 page. The longest time its GUI thread went
// without turning its event loop over `seconds`, and how often over 50 ms.
// The project's files are put back as they were afterwards.
int child_records(const char* folder, int seconds) {
    desktop_bench::BenchApp bench;
    desktop::install_ui_font();
    const std::filesystem::path project(folder);
    const auto status_path = project / "status.json", jobs_path = project / "06_video_jobs.json";
    const std::string status_text = app::storage::read_text(status_path), jobs_text = app::storage::read_text(jobs_path);
    const app::Json jobs = app::json::parse(jobs_text);
    auto lock = app::pipeline::acquire_holder_lock(project / app::pipeline::PIPELINE_LOCK_FILE);
    app::Json status = app::json::parse(status_text);
    status.erase("id");
    status["state"] = "running";
    status["stage"] = "视频生成";
    status["step"] = 7;
    status["message"] = "正在生成视频片段";
    app::storage::write_json(status_path, status);
    std::int64_t last = 0;
    for (const app::Json& job : jobs) last = std::max<std::int64_t>(last, job.value("episode", 0));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int n = 0; !stop; ++n) {
            app::Json now = jobs;
            int at = 0, count = 0;
            for (const app::Json& job : now) count += job.value("episode", 0) == last;
            for (app::Json& job : now) {
                if (job.value("episode", 0) != last) continue;
                const int here = at++;
                if (here < n % std::max(count, 1)) continue;
                job["status"] = here == n % std::max(count, 1) ? "running" : "pending";
                job["elapsed_seconds"] = n;
            }
            app::storage::write_json(jobs_path, now);
            for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    double longest = 0;
    int over = 0;
    {
        desktop::MainWindow window(false, QString::fromUtf8(folder));
        window.show();
        settle(2000);  // opening is the cold start's figure
        window._resume_timer->stop();
        GapWatch gaps;
        settle(seconds * 1000);
        gaps.tick();
        longest = gaps.longest_ms;
        over = gaps.over_50;
        stop = true;
        writer.join();
    }
    lock.reset();
    app::storage::write_text(status_path, status_text);
    app::storage::write_text(jobs_path, jobs_text);
    std::printf("records %.1f %d\n", longest, over);
    std::fflush(stdout);
    return 0;
}

// A series made in this process against fakes that take `latency_ms` per
// answer, so it stays busy: the three jobs a user starts (to the gate, the
// pilot's videos, the approved rest). Says "started" once the first job holds
// the folder, then runs until the series is done or the process is ended.
int child_job(const char* name, int episodes, int latency_ms) {
    app::media::set_pause_scale(0.001);
    test_support::ProductionFakes fakes{std::chrono::milliseconds(latency_ms)};
    auto cfg = fakes.config(episodes, 2, "ark");
    cfg.video.concurrency = 8;
    const auto folder = app::runtime_paths::PROJECTS_DIR() / name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    for (int run = 0; run < 3; ++run) {
        if (run == 2) cfg.pilot_approved = true;
        const auto job = app::pipeline::start_pipeline(cfg, folder, app::pipeline::Pipeline::MODE_FULL);
        if (run == 0) {
            std::printf("started %s\n", job->id.c_str());
            std::fflush(stdout);
        }
        while (app::pipeline::job_thread_state(job->id).value_or(false))
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "the live series was finished before the measure ended\n");
    return 0;
}

struct Child {
    pid_t pid = 0;
    int out = -1;
};

Child spawn_child(const std::vector<std::string>& args) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipefd[0]);
    std::vector<char*> argv;
    std::vector<std::string> owned = args;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipefd[1]);
    if (failed) {
        close(pipefd[0]);
        return {};
    }
    return {pid, pipefd[0]};
}

// The child's next line; "" at its end.
std::string read_line(const Child& child) {
    std::string line;
    char c;
    while (read(child.out, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

void reap(Child& child) {
    if (child.out >= 0) close(child.out);
    int status = 0;
    if (child.pid > 0) waitpid(child.pid, &status, 0);
    child = {};
}

// Runs this program with the arguments; (wall ms until its first line, that line).
std::pair<double, std::string> first_line_of(const std::vector<std::string>& args) {
    const auto start = Steady::now();
    Child child = spawn_child(args);
    const std::string line = read_line(child);
    const double ms = ms_since(start);
    reap(child);
    return {ms, line};
}

void report_idle(const char* what, const std::string& folder, int seconds) {
    const auto [ms, line] = first_line_of({"desktop_start_bench", "--child-idle", folder, std::to_string(seconds)});
    double cpu = 0, wall = 1;
    int polling = 0;
    char state[64] = "";
    std::sscanf(line.c_str(), "idle %lf %lf %d %63s", &cpu, &wall, &polling, state);
    std::printf("idle %d s, %s: %.3f s CPU = %.2f %% of one core (job timer %s, window state %s)\n", seconds, what, cpu,
                100.0 * cpu / wall, polling ? "running" : "stopped", state[0] ? state : "-");
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (!getenv("VNT_USER_DATA_DIR")) {
        std::string templ = (std::filesystem::temp_directory_path() / "vnt-bench-XXXXXX").string();
        if (mkdtemp(templ.data())) setenv("VNT_USER_DATA_DIR", templ.c_str(), 1);
    }
    if (argc > 2 && std::string(argv[1]) == "--child-start") return child_start(argv[2]);
    if (argc > 2 && std::string(argv[1]) == "--child-pages") return child_pages(argv[2]);
    if (argc > 3 && std::string(argv[1]) == "--child-idle") return child_idle(argv[2], std::atoi(argv[3]));
    if (argc > 3 && std::string(argv[1]) == "--child-records") return child_records(argv[2], std::atoi(argv[3]));
    if (argc > 4 && std::string(argv[1]) == "--child-job")
        return child_job(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    const int idle_seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    const int episodes = argc > 2 ? std::max(3, std::atoi(argv[2])) : 60;

    const auto made = Steady::now();
    std::string folder;
    try {
        folder = desktop_bench::make_finished_project("bench_finished", episodes).string();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the finished project could not be made: %s\n", e.what());
        return 1;
    }
    std::printf("finished %d-episode project made in %.1f s\n", episodes, ms_since(made) / 1000.0);

    std::vector<double> times;
    std::vector<long> rss;
    for (int i = 0; i < 7; ++i) {
        const auto [ms, line] = first_line_of({"desktop_start_bench", "--child-start", folder});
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
    std::printf("cold start to first painted window (%d-episode finished project): median %.1f ms (min %.1f, max %.1f, %zu runs)\n",
                episodes, times[times.size() / 2], times.front(), times.back(), times.size());
    std::printf("resident memory after start: median %.1f MiB\n", rss[rss.size() / 2] / 1024.0);

    {
        Child pages = spawn_child({"desktop_start_bench", "--child-pages", folder});
        for (std::string line = read_line(pages); !line.empty(); line = read_line(pages)) {
            if (line.rfind("rss ", 0) == 0)
                std::printf("resident memory after visiting every page: %.1f MiB\n", std::atol(line.c_str() + 4) / 1024.0);
            else if (line.rfind("stall ", 0) == 0)
            {
                const std::string rest = line.substr(6);
                const auto space = rest.find(' ');
                std::printf("longest GUI-thread stall in building a page (after the opening): %s ms, at \"%s\"\n",
                            rest.substr(0, space).c_str(), space == std::string::npos ? "" : rest.c_str() + space + 1);
            }
            else
                std::printf("  %s\n", line.c_str());
        }
        reap(pages);
    }

    {
        const int seconds = 20;
        const auto [ms, line] = first_line_of({"desktop_start_bench", "--child-records", folder, std::to_string(seconds)});
        double longest = 0;
        int over = 0;
        if (std::sscanf(line.c_str(), "records %lf %d", &longest, &over) == 2)
            std::printf("a run writing the clip records every second, followed on step 7 for %d s: longest GUI-thread "
                        "stall %.1f ms, %d over 50 ms\n",
                        seconds, longest, over);
        else
            std::fprintf(stderr, "the records figure was not measured\n");
    }
    report_idle("finished project open", folder, idle_seconds);
    // A live job in another process: on another project, then followed by the window on its own.
    Child job = spawn_child({"desktop_start_bench", "--child-job", "bench_live", std::to_string(episodes), "300"});
    if (read_line(job).rfind("started ", 0) == 0) {
        report_idle("finished project open, a job running on another project in another process", folder, idle_seconds);
        report_idle("following that job (the window on the job's project)",
                    (app::runtime_paths::PROJECTS_DIR() / "bench_live").string(), idle_seconds);
    } else {
        std::fprintf(stderr, "the live job did not start\n");
    }
    if (job.pid > 0) kill(job.pid, SIGTERM);
    reap(job);
    std::filesystem::remove_all(getenv("VNT_USER_DATA_DIR"));
    return 0;
}
