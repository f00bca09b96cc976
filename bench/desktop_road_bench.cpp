// How long the GUI thread went without turning its event loop while the window
// is driven through the production road: a novel dropped on the import page,
// the episode count set, then the run button until the series is finished
// (the pilot's text and boards to the gate, the gate's confirmation and the
// pilot's videos, approval and the rest), against the loopback production
// fakes (real engine, real ffmpeg, media pauses scaled down); then every page
// of the finished project (the overview with its covers, each step's review
// page, the live page). A 1 ms precise timer on the GUI thread notes each gap
// between its turns; the longest gap of each moment of the road is reported,
// with the longest overall and the resident memory at the end.
// Arguments: episodes of the series (default 12), answer latency of the fakes
// in ms (default 0), and "--stacks" to print where the GUI thread was (stacks
// sampled every 10 ms while it has not turned for 40 ms).
#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/base/value.h"
#include "app/media/media_core.h"
#include "app/project/runtime_paths.h"
#include "app/project/user_config.h"
#include "desktop/constants.h"
#include "desktop/main_window.h"
#include "tests/desktop/road_config.h"
#include "desktop/seams.h"
#include "tests/support/production_fakes.h"
#include "tests/support/temp_dir.h"
#include "desktop_bench.h"

namespace {

using app::Json;
using Steady = std::chrono::steady_clock;
namespace stdfs = std::filesystem;
using desktop_bench::rss_kib;
using desktop_bench::settle;
using desktop_bench::wait_until;
using desktop_bench::YesDialogs;

// Stacks of the GUI thread taken while it has not turned its event loop.
struct StackSample {
    void* frames[96];
    int depth = 0;
    int stall = 0;  // which stall it belongs to
    int moment = 0;  // during which moment of the road
};
constexpr int MAX_SAMPLES = 4000;
StackSample g_samples[MAX_SAMPLES];
std::atomic<int> g_sample_count{0};
std::atomic<int> g_stall_id{0};
std::atomic<int> g_moment{0};
std::vector<std::string> g_moment_names;
std::atomic<std::int64_t> g_heartbeat_ns{0};

std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count(); }

void take_sample(int) {
    const int i = g_sample_count.load();
    if (i >= MAX_SAMPLES) return;
    g_samples[i].depth = backtrace(g_samples[i].frames, 96);
    g_samples[i].stall = g_stall_id.load();
    g_samples[i].moment = g_moment.load();
    g_sample_count.store(i + 1);
}

// Signals the GUI thread every 10 ms while its heartbeat is older than 40 ms.
class StackSampler {
public:
    explicit StackSampler(pthread_t gui) : gui_(gui) {
        void* warm[4];
        backtrace(warm, 4);  // loads the unwinder before any signal arrives
        struct sigaction sa {};
        sa.sa_handler = take_sample;
        sa.sa_flags = SA_RESTART;
        sigaction(SIGUSR2, &sa, nullptr);
        thread_ = std::thread([this] { loop(); });
    }
    ~StackSampler() {
        stop_ = true;
        thread_.join();
    }

private:
    void loop() {
        bool stalled = false;
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const std::int64_t beat = g_heartbeat_ns.load();
            const bool late = beat && now_ns() - beat > 40'000'000;
            if (late && !stalled) g_stall_id.fetch_add(1);
            stalled = late;
            if (late) pthread_kill(gui_, SIGUSR2);
        }
    }
    pthread_t gui_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string frame_name(void* address) {
    static std::map<void*, std::string> known;
    if (auto it = known.find(address); it != known.end()) return it->second;
    char** names = backtrace_symbols(&address, 1);
    std::string text = names ? names[0] : "?";
    std::free(names);
    const auto open = text.find('('), plus = text.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
        const std::string mangled = text.substr(open + 1, plus - open - 1);
        int status = 0;
        char* plain = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
        if (status == 0 && plain) {
            text = plain;
            std::free(plain);
        }
    }
    if (text.size() > 160) text = text.substr(0, 160) + "...";
    return known[address] = text;
}

// Per sampled stall: how many samples it got, the window's and the engine's
// own functions on its stacks (each counted once per sample), and the
// innermost frames of its most frequent stack.
void print_stacks() {
    const int n = g_sample_count.load();
    std::map<int, std::vector<const StackSample*>> by_stall;
    for (int i = 0; i < n; ++i) by_stall[g_samples[i].stall].push_back(&g_samples[i]);
    for (const auto& [stall, samples] : by_stall) {
        std::map<std::string, int> own;
        std::map<std::string, int> leaves;
        for (const StackSample* sample : samples) {
            std::set<std::string> seen;
            std::string leaf;
            for (int f = 2; f < sample->depth; ++f) {
                const std::string name = frame_name(sample->frames[f]);
                if (leaf.empty() && name.find("libc.so") == std::string::npos) leaf = name;
                if (name.rfind("desktop::", 0) == 0 || name.rfind("app::", 0) == 0) seen.insert(name);
            }
            for (const auto& name : seen) ++own[name];
            ++leaves[leaf];
        }
        const int moment = samples.front()->moment;
        std::printf("stall %d: %zu samples (about %zu ms past the first 40 ms), during \"%s\"\n", stall, samples.size(),
                    samples.size() * 10, moment < static_cast<int>(g_moment_names.size()) ? g_moment_names[moment].c_str() : "");
        std::vector<std::pair<int, std::string>> ranked;
        for (const auto& [name, count] : own) ranked.emplace_back(count, name);
        std::sort(ranked.rbegin(), ranked.rend());
        for (std::size_t i = 0; i < ranked.size() && i < 12; ++i) std::printf("    %3d  %s\n", ranked[i].first, ranked[i].second.c_str());
        ranked.clear();
        for (const auto& [name, count] : leaves) ranked.emplace_back(count, name);
        std::sort(ranked.rbegin(), ranked.rend());
        for (std::size_t i = 0; i < ranked.size() && i < 4; ++i) std::printf("    leaf %3d  %s\n", ranked[i].first, ranked[i].second.c_str());
        // One whole stack of a long stall, repeated frames folded.
        if (samples.size() >= 8) {
            const StackSample* sample = samples[samples.size() / 2];
            std::string previous;
            for (int f = 2; f < sample->depth; ++f) {
                const std::string name = frame_name(sample->frames[f]);
                if (name != previous) std::printf("      | %s\n", name.c_str());
                previous = name;
            }
        }
    }
}

// Notes the gaps between turns of the GUI thread's event loop, by moment of the road.
class StallWatch : public QObject {
public:
    struct Moment {
        std::string name;
        double longest_ms = 0;
        double longest_cpu_ms = 0;  // the GUI thread's own CPU time in that gap
        double at_s = 0;  // seconds into the road when the longest gap ended
        double total_s = 0;
        int gaps_over_50 = 0;
    };

    StallWatch() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1);
        connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
        start_ = last_ = Steady::now();
        timer_.start();
    }

    void enter(const std::string& name) {
        tick();
        if (!moments_.empty()) moments_.back().total_s = seconds(moment_start_, Steady::now());
        moment_start_ = Steady::now();
        moments_.push_back({name});
        g_moment_names.push_back(name);
        g_moment.store(static_cast<int>(moments_.size()) - 1);
    }

    void finish() {
        enter("");
        moments_.pop_back();
        timer_.stop();
        g_heartbeat_ns.store(0);
    }

    const std::vector<Moment>& moments() const { return moments_; }

private:
    static double seconds(Steady::time_point a, Steady::time_point b) { return std::chrono::duration<double>(b - a).count(); }

    void tick() {
        const auto now = Steady::now();
        g_heartbeat_ns.store(now_ns());
        const double gap = std::chrono::duration<double, std::milli>(now - last_).count();
        const double cpu = thread_cpu_ms();
        const double gap_cpu = cpu - last_cpu_;
        last_ = now;
        last_cpu_ = cpu;
        if (moments_.empty()) return;
        Moment& m = moments_.back();
        if (gap > 50) ++m.gaps_over_50;
        if (gap > m.longest_ms) {
            m.longest_ms = gap;
            m.longest_cpu_ms = gap_cpu;
            m.at_s = seconds(start_, now);
        }
    }

    static double thread_cpu_ms() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
    }

    QTimer timer_;
    double last_cpu_ = thread_cpu_ms();
    Steady::time_point start_, last_, moment_start_;
    std::vector<Moment> moments_;
};

std::string status_of(const desktop::MainWindow* w) {
    return w->state.contains("status_state") ? app::value::text_or_empty(w->state["status_state"]) : "";
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const bool stacks = std::erase(args, std::string("--stacks")) > 0;
    const int episodes = args.size() > 0 ? std::max(3, std::atoi(args[0].c_str())) : 12;
    const int latency_ms = args.size() > 1 ? std::max(0, std::atoi(args[1].c_str())) : 0;
    desktop_bench::WindowsGround ground;
    const test_support::TempDir& data = ground.data;
    const YesDialogs& dialogs = ground.dialogs;
    app::media::set_pause_scale(0.001);
    test_support::ProductionFakes fakes{std::chrono::milliseconds(latency_ms)};
    job_fixtures::write_road_config(fakes);
    const stdfs::path novel = data.path() / "雨夜欠条.txt";
    test_support::write_file(novel, test_support::fixture_novel());

    StallWatch watch;
    std::optional<StackSampler> sampler;
    if (stacks) sampler.emplace(pthread_self());
    const auto road_start = Steady::now();
    std::vector<std::unique_ptr<desktop::MainWindow>> windows;
    bool ok = true;

    // Opened as the program opens its first window: built a part per turn, shown once whole.
    watch.enter("open the program (import page)");
    windows.emplace_back(std::make_unique<desktop::MainWindow>(true, QString(), desktop::MainWindow::Building::in_turns));
    desktop::MainWindow* w = windows.back().get();
    w->show_when_built();
    settle(300);

    watch.enter("drop the novel");
    emit w->import_page->filesDropped({QString::fromStdString(novel.string())});
    if (!wait_until([&] { return w->_whole_replacement() != nullptr; }, 10)) {
        std::fprintf(stderr, "the drop made no project window\n");
        return 1;
    }
    windows.emplace_back(w->_replacement.data());
    desktop::_windows().removeAll(w->_replacement.data());  // kept by the road: not deleted when replaced
    w = windows.back().get();
    settle(300);

    watch.enter("set the episode count");
    if (w->column.side_count_spin) w->column.side_count_spin->setValue(episodes);
    settle(300);

    // The run button until the series is finished; each run is one moment, named by where it starts.
    for (int run = 0; run < 6 && status_of(w) != "completed"; ++run) {
        const std::string from = status_of(w);
        watch.enter("run from " + (from.empty() ? std::string("idle") : from) + " (" +
                    w->column.run_button->text().toStdString() + ")");
        w->column.run_button->click();
        if (w->active_job_id.isEmpty()) {
            std::fprintf(stderr, "the run button started no job (%s)\n", from.c_str());
            ok = false;
            break;
        }
        if (!wait_until([&] { return w->_whole_replacement() != nullptr; }, 1800)) {
            std::fprintf(stderr, "the job never ended\n");
            ok = false;
            break;
        }
        windows.emplace_back(w->_replacement.data());
        desktop::_windows().removeAll(w->_replacement.data());
        w = windows.back().get();
        settle(300);
    }
    if (status_of(w) != "completed") ok = false;

    const auto visit = [&](const std::string& label, const std::function<void()>& show) {
        watch.enter(label);
        show();
        settle(1500);  // covers and thumbnails come back from their workers
    };
    visit("overview", [&] { w->show_overview(); });
    for (int step = 1; step <= 7; ++step) visit("step " + std::to_string(step) + " review page", [&] { w->show_step(step); });
    visit("live page", [&] { w->show_live_progress(); });
    watch.finish();
    sampler.reset();
    const double road_s = std::chrono::duration<double>(Steady::now() - road_start).count();

    std::printf("road of a %d-episode series (fakes answer after %d ms), %.1f s, ended %s\n", episodes, latency_ms, road_s,
                status_of(w).c_str());
    // "cpu ms": the GUI thread's own CPU time within the longest gap; the rest of
    // the gap it waited (for a core on a loaded machine, a lock or a file).
    std::printf("%-62s %10s %7s %9s %8s %7s\n", "moment", "longest ms", "cpu ms", "at s", "len s", ">50ms");
    const StallWatch::Moment* worst = nullptr;
    for (const auto& m : watch.moments()) {
        std::printf("%-62s %10.1f %7.1f %9.2f %8.2f %7d\n", m.name.c_str(), m.longest_ms, m.longest_cpu_ms, m.at_s,
                    m.total_s, m.gaps_over_50);
        if (!worst || m.longest_ms > worst->longest_ms) worst = &m;
    }
    if (worst)
        std::printf("longest time without turning the event loop: %.1f ms (%.1f ms of it the GUI thread's own CPU), during \"%s\" (%.2f s into the road)\n",
                    worst->longest_ms, worst->longest_cpu_ms, worst->name.c_str(), worst->at_s);
    std::printf("resident memory after the road and every page: %.1f MiB\n", rss_kib() / 1024.0);
    // What one frame of the whole window costs the GUI thread (a widget's own
    // repaint costs this much too wherever the window repaints around it).
    {
        w->repaint();
        const auto start = Steady::now();
        for (int i = 0; i < 20; ++i) w->repaint();
        const double ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count() / 20;
        const auto bar_start = Steady::now();
        for (int i = 0; i < 20; ++i) w->column.run_button->repaint();
        const double button_ms = std::chrono::duration<double, std::milli>(Steady::now() - bar_start).count() / 20;
        std::printf("one synchronous repaint: whole window %.1f ms, the run button alone %.1f ms\n", ms, button_ms);
    }
    std::size_t paid = 0;
    for (const auto& [route, n] : fakes.paid_counts()) paid += n;
    std::printf("paid requests: %zu; notices shown: %zu\n", paid, dialogs.notices.size());
    for (const auto& n : dialogs.notices) std::printf("  notice: %s\n", n.c_str());
    if (stacks) print_stacks();

    for (auto& window : windows) window->close();
    desktop::set_dialogs(nullptr);
    app::media::set_pause_scale(1.0);
    return ok ? 0 : 1;
}
