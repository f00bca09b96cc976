// Throughput of the clip planner over a generated 60-episode board set on one
// thread: clip timing, boundary balancing and overflow splitting, in staged
// lines per second.
#include <benchmark/benchmark.h>

#include <vector>

#include "app/storyboard/clip_planner.h"
#include "tests/support/board_fixtures.h"

namespace cp = app::clip_planner;
using app::Json;

namespace {

// Times four clip planner operations, each on its own, over one generated series. series() builds
// the scripts, boards and source maps once, and over_boards() hands each operation the episode
// index with a fresh board, so no benchmark sees boards another has changed. report() then turns
// the staged line count into a rate.
constexpr int EPISODES = 60;

// The three vectors run in parallel: index e is the same episode in each, namely episode e + 1.
// lines is the dialogue total over all boards.
struct Series {
    std::vector<Json> scripts;
    std::vector<Json> boards;
    std::vector<cp::Sources> sources;
    std::int64_t lines = 0;
};

const Series& series() {
    static const Series s = [] {
        Series out;
        for (int e = 1; e <= EPISODES; ++e) {
            // The seed depends only on the episode number, so every run measures the same series.
            auto episode = test_support::generated_episode(static_cast<std::uint64_t>(e) * 7919, e);
            // The source map and the line count must be taken before the moves below, which empty
            // episode.script and episode.board.
            out.sources.push_back(cp::source_map(episode.script));
            for (const Json& clip : episode.board["clips"]) out.lines += static_cast<std::int64_t>(clip["dialogue"].size());
            out.scripts.push_back(std::move(episode.script));
            out.boards.push_back(std::move(episode.board));
        }
        return out;
    }();
    return s;
}

void report(benchmark::State& state) {
    // kIsRate divides the value by the measured time: 3000 lines over 10 iterations in 2 seconds
    // would show as 15000 per second.
    state.counters["lines"] = benchmark::Counter(static_cast<double>(series().lines) * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}

// Runs `repair` over a fresh copy of every board; copying and freeing are not timed.
template <typename Repair>
void over_boards(benchmark::State& state, Repair repair) {
    // Fetched before the loop, so the first call's generation of the series is not timed.
    const Series& s = series();
    // Lives outside the loop so that the previous pass's boards are freed by the assignment below,
    // while timing is paused.
    std::vector<Json> boards;
    for (auto _ : state) {
        state.PauseTiming();
        boards = s.boards;
        state.ResumeTiming();
        for (std::size_t e = 0; e < boards.size(); ++e) repair(s, e, boards[e]);
        benchmark::DoNotOptimize(boards);
    }
    report(state);
}

// Every clip planned, as the storyboard gate does for a strict board.
void BM_plan_clips(benchmark::State& state) {
    over_boards(state, [](const Series& s, std::size_t e, Json& board) {
        for (Json& clip : board["clips"]) benchmark::DoNotOptimize(cp::plan_clip_dialogue(clip, s.sources[e], 3.2, 15));
    });
}

void BM_balance_boards(benchmark::State& state) {
    over_boards(state, [](const Series& s, std::size_t e, Json& board) {
        // No return value is kept here; over_boards marks the boards themselves as used after the
        // pass.
        cp::balance_clip_dialogue(s.scripts[e], board, 3.2, 15);
    });
}

void BM_split_boards(benchmark::State& state) {
    over_boards(state, [](const Series& s, std::size_t e, Json& board) {
        benchmark::DoNotOptimize(cp::split_overflow_clips(s.scripts[e], board, 3.2, 15, 12));
    });
}

void BM_trim_boards(benchmark::State& state) {
    over_boards(state, [](const Series& s, std::size_t e, Json& board) {
        benchmark::DoNotOptimize(cp::trim_overflow_dialogue(s.scripts[e], board, 3.2, 15));
    });
}

}  // namespace

BENCHMARK(BM_plan_clips)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_balance_boards)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_split_boards)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_trim_boards)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
