// A whole 12-episode production (the text run, the pilot of 2 joined
// episodes, then the approved rest of the series) through the real stages
// against loopback fakes of the model, the still-image service and the video
// service.
//   Instant: the fakes answer at once, so the time is the engine's own (plus
//   ffmpeg's joins); reported per episode with the peak memory.
//   Latency: every model and image answer and every video task takes 2 s.
//   The wall time is set against the latency-bound path: the longest chain of
//   paid requests in which each starts after the one before has been answered,
//   times 2 s (what the run would take if the engine itself cost nothing).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "app/media/media_core.h"
#include "app/pipeline/pipeline.h"
#include "tests/support/production_fakes.h"
#include "tests/support/temp_dir.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int EPISODES = 12;
constexpr int PILOT = 2;

double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The three jobs a user starts for a series: text, pilot video, the rest.
void produce_series(test_support::ProductionFakes& fakes, const std::string& name) {
    auto cfg = fakes.config(EPISODES, PILOT, "ark");
    cfg.video.concurrency = 8;
    const auto folder = test_support::make_project_folder(name);
    const char* expected[] = {"awaiting_video", "awaiting_approval", "completed"};
    for (int run = 0; run < 3; ++run) {
        if (run == 2) cfg.pilot_approved = true;
        const auto job = test_support::run_job(cfg, folder, app::pipeline::Pipeline::MODE_FULL,
                                               std::chrono::seconds(3600));
        if (job.state != expected[run])
            throw std::runtime_error("run " + std::to_string(run + 1) + " ended " + job.state + ": " + job.message);
    }
}

// The longest chain of requests, each sent after the previous was answered
// (greedy by answer time over intervals [sent, sent + latency]).
std::size_t latency_chain(std::vector<Clock::time_point> sent, Clock::duration latency) {
    std::sort(sent.begin(), sent.end());
    std::size_t chain = 0;
    Clock::time_point free_at = Clock::time_point::min();
    for (const auto& t : sent)
        if (t >= free_at) {
            ++chain;
            free_at = t + latency;
        }
    return chain;
}

void BM_ProductionInstant(benchmark::State& state) {
    app::media::set_pause_scale(0.001);
    int round = 0;
    for (auto _ : state) {
        test_support::ProductionFakes fakes;
        const auto start = Clock::now();
        produce_series(fakes, "bench_instant_" + std::to_string(round++));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["s_per_episode"] = seconds / EPISODES;
        state.counters["paid_requests"] = 0;
        for (const auto& [route, n] : fakes.paid_counts()) state.counters["paid_requests"] += static_cast<double>(n);
    }
    state.counters["peak_rss_mb"] = peak_rss_mb();
    state.counters["peak_rss_mb_per_episode"] = peak_rss_mb() / EPISODES;
    app::media::set_pause_scale(1.0);
}

void BM_ProductionLatency(benchmark::State& state) {
    const auto latency = std::chrono::milliseconds(state.range(0));
    app::media::set_pause_scale(0.001);
    int round = 0;
    for (auto _ : state) {
        test_support::ProductionFakes fakes(latency);
        std::mutex mutex;
        std::vector<Clock::time_point> sent;
        fakes.on_paid_request([&](const std::string&) {
            std::lock_guard lock(mutex);
            sent.push_back(Clock::now());
        });
        const auto start = Clock::now();
        produce_series(fakes, "bench_latency_" + std::to_string(round++));
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(wall);
        const std::size_t chain = latency_chain(sent, latency);
        const double bound = std::chrono::duration<double>(latency).count() * static_cast<double>(chain);
        state.counters["wall_s"] = wall;
        state.counters["latency_bound_s"] = bound;
        state.counters["chain_requests"] = static_cast<double>(chain);
        state.counters["paid_requests"] = static_cast<double>(sent.size());
        state.counters["overhead_pct"] = bound > 0 ? 100.0 * (wall - bound) / bound : 0.0;
    }
    state.counters["peak_rss_mb"] = peak_rss_mb();
    app::media::set_pause_scale(1.0);
}

}  // namespace

BENCHMARK(BM_ProductionInstant)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_ProductionLatency)->Arg(2000)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
int main(int argc, char** argv) {
    // Projects, ledgers and settings go to a folder of this run, removed afterwards.
    test_support::TempDir data;
    setenv("VNT_USER_DATA_DIR", data.path().c_str(), 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
