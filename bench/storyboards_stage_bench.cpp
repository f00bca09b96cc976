// The storyboard stage's own cost over 60 episodes on 12 workers: with a
// loopback model that answers at once (compile, repair, gates, files and
// index per episode), and with one that answers after 2 s, against the
// ceil(60/12) x 2 s the model alone takes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "app/pipeline/pipeline.h"
#include "app/base/json.h"
#include "tests/support/fake_llm_server.h"
#include "tests/support/story_fixtures.h"
#include "tests/support/storyboard_fixtures.h"

using app::Json;
using namespace test_support;

namespace {

constexpr int EPISODES = 60;
constexpr int WORKERS = 12;

// Sends the same fixture script through the stage under 60 episode numbers and times it twice: the
// library's clock gives the rate, and `wall` gives the counters.
void run_stage(benchmark::State& state, int delay_ms) {
    const StoryboardEpisode fixture = storyboard_episode();
    Json scripts = Json::array();
    for (int e = 1; e <= EPISODES; ++e) {
        Json s = fixture.script;
        s["episode"] = e;
        s["asset_refs"] = Json::array({"手提包"});
        scripts.push_back(std::move(s));
    }
    FakeLlmServer llm;
    // Each request gets the fixture plan with its clip ids moved to the episode that asked: with a
    // first slot of E07_C01, a clip E01_C03 becomes E07_C03. The substr(4) relies on fixture ids
    // having a four-character episode prefix. The handler holds `fixture` and `delay_ms` by
    // reference, so both must outlive the server.
    llm.set_default([&](const LlmRequest& request) {
        const std::string slot = leading_json(request.user_text())["clip_slots"][0];
        Json plan = fixture.answer;
        for (auto& clip : plan["clips"]) clip["clip_id"] = slot.substr(0, slot.find('_') + 1) +
                                                            clip["clip_id"].get<std::string>().substr(4);
        LlmReply reply = answer(plan);
        reply.delay_ms = delay_ms;
        return reply;
    });
    double wall = 0;
    for (auto _ : state) {
        // Setup stays off both clocks, and each pass gets a pipeline of its own.
        state.PauseTiming();
        auto cfg = story_config(EPISODES);
        cfg.api = llm.config();
        cfg.llm_concurrency = WORKERS;
        auto pipeline = story_pipeline(cfg);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        pipeline->_storyboards(story_bible(), good_outline(EPISODES), scripts, fixture.assets);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // The cast keeps the division from truncating before ceil. 60 / 12 is 5 rounds, so the floor
    // is 10 s at 2000 ms and 0 with no delay, where overhead_s is the whole wall time.
    const double model = std::ceil(static_cast<double>(EPISODES) / WORKERS) * delay_ms / 1000.0;
    state.counters["wall_s"] = wall / static_cast<double>(state.iterations());
    state.counters["model_floor_s"] = model;
    state.counters["overhead_s"] = wall / static_cast<double>(state.iterations()) - model;
    state.SetItemsProcessed(state.iterations() * EPISODES);
    state.SetLabel("episodes");
}

void BM_StageInstantModel(benchmark::State& state) { run_stage(state, 0); }
// Measured in real time, since this thread's CPU time would leave out the waiting.
BENCHMARK(BM_StageInstantModel)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_StageTwoSecondModel(benchmark::State& state) { run_stage(state, 2000); }
BENCHMARK(BM_StageTwoSecondModel)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
