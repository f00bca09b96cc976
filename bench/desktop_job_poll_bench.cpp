// One tick of the window's job timer on a 60-episode project with 480 clip
// records and a 300-call cost ledger: the active-job poll (the window's own
// job through the registry) and the disk poll (a job followed through
// status.json), when nothing changed and when one clip finished since the
// last tick. The window's clock moves 0.8 s per tick, as the 800 ms timer
// does, so the clip file is re-read on every second tick. The CPU share of
// the GUI thread at one tick per 800 ms is the time per tick / 800 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <filesystem>

#include "app/pipeline/job_registry.h"
#include "app/pipeline/pipeline.h"
#include "app/project/runtime_paths.h"
#include "app/project/storage.h"
#include "desktop/job_control.h"
#include "desktop/main_window.h"
#include "desktop/seams.h"

namespace {

using app::Json;
namespace stdfs = std::filesystem;

// Measures single polls of a real main window by calling its poll methods directly, with time
// supplied by this hand-moved clock. Fixture writes a project folder, opens the window on it,
// stops the window's timers and, for the active case, registers a job as the window's own. run()
// then moves the clock and polls once per iteration, first rewriting the project's files off the
// clock when a change is wanted. main() settles the user data folder before any of this, since the
// projects are created beneath it.
class TickClock : public desktop::Clock {
public:
    double wall = 1'800'000'000.0, mono = 1000.0;
    double now() const override { return wall; }
    double monotonic() const override { return mono; }
};

QApplication& application() {
    // QApplication keeps a reference to argc and uses argv for its whole life, so both are static.
    // The application is created on the first call and shared by every later fixture, because a
    // process may hold only one; the platform must be set before it is constructed.
    static int argc = 1;
    static char name[] = "job_poll_bench";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new QApplication(argc, argv);
    }();
    return *app;
}

// Builds 60 × 8 = 480 records, of which the first `finished` are completed and have a path. With
// 200, the last completed one is E25_C08, since 24 × 8 + 8 = 200, and E26_C01 is still running.
Json clip_records(int finished) {
    Json jobs = Json::array();
    for (int e = 1; e <= 60; ++e)
        for (int c = 1; c <= 8; ++c) {
            const int index = (e - 1) * 8 + c;
            char id[16];
            std::snprintf(id, sizeof id, "E%02d_C%02d", e, c);
            jobs.push_back({{"episode", e},
                            {"clip_id", id},
                            {"status", index <= finished ? "completed" : "running"},
                            {"provider", "ark"},
                            {"task_id", "cgt-" + std::to_string(index)},
                            {"prompt", std::string(600, 'p')},
                            {"path", index <= finished ? "06_video_clips/" + std::string(id) + ".mp4" : ""}});
        }
    return jobs;
}

stdfs::path make_project(const std::string& name) {
    const stdfs::path folder = app::runtime_paths::PROJECTS_DIR() / name;
    // The benchmark library may call a benchmark function several times while settling its
    // iteration count. Wiping the folder makes each call start from the same 200 finished clips.
    stdfs::remove_all(folder);
    stdfs::create_directories(folder);
    app::storage::write_text(folder / "source.txt", "雾港的清晨。");
    app::storage::write_json(folder / "config.json", {{"title", "雾港来信"}, {"episode_count", 60}, {"pilot_episodes", 2}});
    app::storage::write_json(folder / "06_video_jobs.json", clip_records(200));
    Json ledger = Json::array();
    for (int i = 0; i < 300; ++i) ledger.push_back({{"stage", "逐集剧本"}, {"cost_cny", 0.0123}, {"tokens", 2048}});
    app::storage::write_json(folder / "cost_ledger.json", ledger);
    app::storage::write_json(folder / "status.json", {{"state", "running"}, {"stage", "视频生成"}, {"progress", 80},
                                                      {"step_progress", 40}, {"step", 7}, {"message", "第12集片段生成中"}});
    return folder;
}

struct Fixture {
    TickClock clock;
    stdfs::path folder;
    std::unique_ptr<desktop::MainWindow> window;
    std::string job_id;
    // Must equal the count make_project() passes to clip_records(), or the first clip_finished()
    // would change more than one record.
    int finished = 200;

    Fixture(const std::string& name, bool own_job) {
        application();
        // Installed before the window is built, so the window does not start on one clock and
        // continue on another.
        desktop::set_clock(&clock);
        folder = make_project(name);
        window = std::make_unique<desktop::MainWindow>(false, QString::fromStdString(folder.string()));
        // With both timers stopped, the polls measured are the ones run() makes itself.
        window->_resume_timer->stop();
        window->job_timer->stop();
        if (own_job) {
            job_id = app::pipeline::REGISTRY().create()->id;
            app::pipeline::REGISTRY().update(job_id, {{"state", "running"}, {"stage", "视频生成"}, {"progress", 80},
                                                      {"step_progress", 40}, {"step", 7}, {"project_dir", folder.string()}});
            // No thread works on this job, so the probe answers true for every id it is asked
            // about.
            desktop::set_thread_probe([](const std::string&) { return std::optional<bool>(true); });
            window->active_job_id = QString::fromStdString(job_id);
        }
    }
    ~Fixture() {
        // Order matters: the window goes first, without a job of its own, while the probe and
        // clock are still installed. The clock is a member of this fixture, so its pointer must be
        // withdrawn before the fixture is gone.
        window->active_job_id.clear();
        window.reset();
        desktop::set_thread_probe(nullptr);
        desktop::set_clock(nullptr);
    }
    // What the job writes when one more clip finishes.
    void clip_finished() {
        ++finished;
        app::storage::write_json(folder / "06_video_jobs.json", clip_records(finished));
        // Stays within 80 to 94 and differs from the previous call's value: 201 finished gives 80
        // + 6 = 86, 209 gives 94 and 210 falls back to 80.
        const int progress = 80 + finished % 15;
        if (!job_id.empty()) app::pipeline::REGISTRY().update(job_id, {{"progress", progress}});
        app::storage::write_json(folder / "status.json", {{"state", "running"}, {"stage", "视频生成"}, {"progress", progress},
                                                          {"step_progress", 40}, {"step", 7}, {"message", "第12集片段生成中"}});
    }
    void tick_clock() {
        clock.wall += 0.8;
        clock.mono += 0.8;
    }
};

void run(benchmark::State& state, bool own_job, bool changed) {
    Fixture f(own_job ? "bench_active" : "bench_disk", own_job);
    for (auto _ : state) {
        if (changed) {
            // Writing the files is the job's cost, not the window's, so only the poll that finds
            // them changed is timed.
            state.PauseTiming();
            f.clip_finished();
            state.ResumeTiming();
        }
        // Moved before the poll, so each poll sees 0.8 s gone by since the last.
        f.tick_clock();
        if (own_job) f.window->_poll_active_job();
        else f.window->_poll_disk_status();
    }
}

void BM_ActiveTickUnchanged(benchmark::State& s) { run(s, true, false); }
void BM_ActiveTickOneClipFinished(benchmark::State& s) { run(s, true, true); }
void BM_DiskTickUnchanged(benchmark::State& s) { run(s, false, false); }
void BM_DiskTickOneClipFinished(benchmark::State& s) { run(s, false, true); }

BENCHMARK(BM_ActiveTickUnchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ActiveTickOneClipFinished)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DiskTickUnchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DiskTickOneClipFinished)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // A folder given by the caller is kept; otherwise mkdtemp fills in the XXXXXX in place and the
    // result is exported.
    if (!getenv("VNT_USER_DATA_DIR")) {
        static std::string dir = (stdfs::temp_directory_path() / "vnt-bench-XXXXXX").string();
        if (mkdtemp(dir.data())) setenv("VNT_USER_DATA_DIR", dir.c_str(), 1);
    }
    // The benchmark flags are taken from this argv, while application() gives Qt one of its own,
    // so neither reads the other's options.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
