// Throughput of the storyboard contract over a generated 60-episode board set,
// on one thread, in boards per second: compile, camera promotion and check,
// the validation gate (dialogue timing), off-screen prop rows, payoff repair,
// then the coverage and strict audits.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/base/json.h"
#include "tests/support/storyboard_fixtures.h"

using app::Json;

namespace {

constexpr int EPISODES = 60;

struct Episode {
    long long number;
    Json script;
    Json answer;
};

// Each episode is the fixture episode renumbered, with its dialogue and
// actions varied so no two boards carry the same text.
std::vector<Episode> board_set(const test_support::StoryboardEpisode& base) {
    std::vector<Episode> out;
    for (int e = 1; e <= EPISODES; ++e) {
        Episode ep{e, base.script, base.answer};
        const std::string tag = std::to_string(e);
        for (auto& scene : ep.script["scenes"])
            for (auto& line : scene["dialogue"]) line["line"] = line["line"].get<std::string>() + tag;
        for (std::size_t c = 0; c < ep.answer["clips"].size(); ++c) {
            Json& clip = ep.answer["clips"][c];
            char id[32];
            std::snprintf(id, sizeof id, "E%02d_C%02zu", e, c + 1);
            clip["clip_id"] = id;
            for (auto& shot : clip["shots"]) shot["action"] = shot["action"].get<std::string>() + "（第" + tag + "集）";
        }
        out.push_back(std::move(ep));
    }
    return out;
}

void BM_StoryboardStages(benchmark::State& state) {
    const auto base = test_support::storyboard_episode();
    const auto episodes = board_set(base);
    std::size_t rejected = 0;
    for (auto _ : state) {
        for (const auto& ep : episodes) {
            const auto result = test_support::run_storyboard_stages(ep.script, ep.answer, base.assets, ep.number);
            if (!result.stage.empty()) ++rejected;
            benchmark::DoNotOptimize(result.board);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * EPISODES);
    state.counters["rejected"] = static_cast<double>(rejected);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_StoryboardStages)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
