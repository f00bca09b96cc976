// The outline and script gates over a generated 200-episode series, and the
// episode script stage's own overhead against a loopback model that answers at
// once or after 2 s (wall time set against the ideal ceil(200/12) x 2 s).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>

#include "app/pipeline/pipeline.h"
#include "app/story/continuity.h"
#include "app/story/quality_gates.h"
#include "tests/support/fake_llm_server.h"
#include "tests/support/story_fixtures.h"

using app::Json;
using namespace test_support;

namespace {

constexpr int EPISODES = 200;

// Project folders go to a temporary user-data folder, removed at exit.
struct BenchDataDir {
    // Stays empty unless this object created the folder itself, and the destructor deletes only
    // what is named here.
    std::string owned;
    BenchDataDir() {
        // A folder chosen by the caller is respected: nothing is created, the variable stays as it
        // is, and nothing is removed at exit.
        if (getenv("VNT_USER_DATA_DIR")) return;
        std::string templ = (std::filesystem::temp_directory_path() / "vnt-bench-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the writable buffer of the
        // string. Afterwards templ holds the real folder name.
        if (mkdtemp(templ.data())) {
            // This runs in the constructor of a global object, before main, so the benchmarks
            // already find the variable set.
            setenv("VNT_USER_DATA_DIR", templ.c_str(), 1);
            owned = templ;
        }
    }
    ~BenchDataDir() {
        std::error_code ec;
        // The error_code overload reports a failed removal through ec instead of throwing, which
        // in a destructor would end the program.
        if (!owned.empty()) std::filesystem::remove_all(owned, ec);
    }
} data_dir;

// A full-length episode: five scenes of three locked lines each.
Json long_script(int episode) {
    // Only episode 200 is built as the final one, matching the series length given to
    // good_outline.
    Json script = good_script(episode, episode == EPISODES);
    static const char* const actions[] = {
        "周伯把欠条拍在桌上，林晚看清签名后沉默不语",
        "沈砚推门进来，把银行流水摊开在周伯面前",
        "周伯抢过手机想删掉录音，林晚侧身躲过",
        "林晚把原件塞进信封，当着众人的面封好",
        "周伯的儿子递来一份新的协议，屋里所有人都愣住",
    };
    // A copy, not a reference: it serves as the template for five new scenes and is unaffected
    // when the script's scenes are replaced at the end.
    const Json base = script["scenes"][0];
    Json scenes = Json::array();
    for (int s = 1; s <= 5; ++s) {
        Json scene = base;
        scene["scene_id"] = s;
        scene["place"] = "场景地点" + std::to_string(s);
        scene["transition"] = "切到下一处";
        scene["action"] = actions[s - 1];
        Json lines = base["dialogue"];
        // Adds the opening line of the original second scene to the template's own lines. It has
        // to be read before the new scenes are assigned below, since that replaces the scene it
        // comes from.
        lines.push_back(script["scenes"][1]["dialogue"][0]);
        scene["dialogue"] = lines;
        scenes.push_back(scene);
    }
    script["scenes"] = scenes;
    return script;
}

void BM_ValidateEpisodeScript(benchmark::State& state) {
    std::vector<Json> scripts, cards;
    const Json outline = good_outline(EPISODES);
    // Scripts are built before timing starts, and script e lands at index e - 1, the same offset
    // used for its outline card.
    for (int e = 1; e <= EPISODES; ++e) scripts.push_back(long_script(e));
    for (auto _ : state) {
        for (int e = 1; e <= EPISODES; ++e)
            app::continuity::validate_episode_script(scripts[e - 1], e, 20, 180, outline[e - 1]);
    }
    state.SetItemsProcessed(state.iterations() * EPISODES);
    // The 15 is five scenes times three lines, so one iteration counts 200 x 15 = 3,000 lines. It
    // has to follow any change to the shape built by long_script.
    state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * EPISODES * 15,
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ValidateEpisodeScript)->Unit(benchmark::kMillisecond);

void BM_AuditOutline(benchmark::State& state) {
    const Json outline = good_outline(EPISODES);
    for (auto _ : state) benchmark::DoNotOptimize(app::quality_gates::audit_outline(outline, true));
    state.SetItemsProcessed(state.iterations() * EPISODES);
}
BENCHMARK(BM_AuditOutline)->Unit(benchmark::kMillisecond);

LlmReply answer_script(const LlmRequest& request, int delay_ms) {
    // The episode number and the final flag come from the request itself. With 12 workers the
    // requests arrive in no fixed order, and this way each still gets its own episode without the
    // fake keeping any state.
    const Json payload = leading_json(request.user_text());
    LlmReply reply = answer(good_script(payload["episode_card"]["episode"].get<int>(),
                                        payload["is_final_episode"].get<bool>()));
    reply.delay_ms = delay_ms;
    return reply;
}

// One whole script stage over 200 fresh episodes with 12 workers.
void script_stage(benchmark::State& state, int delay_ms) {
    FakeLlmServer llm;
    llm.set_default([delay_ms](const LlmRequest& r) { return answer_script(r, delay_ms); });
    const Json outline = good_outline(EPISODES);
    const Json bible = story_bible();
    double wall = 0;
    for (auto _ : state) {
        // Building the pipeline and deleting its folder happen with the timer paused, so only the
        // script stage counts. The separate steady clock brackets the same call and feeds the
        // wall-time counters.
        state.PauseTiming();
        auto cfg = story_config(EPISODES);
        cfg.api = llm.config();
        cfg.llm_concurrency = 12;
        auto pipeline = story_pipeline(cfg);
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(pipeline->_scripts(bible, outline));
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        std::error_code ec;
        // Removing the project folder keeps finished scripts from one iteration from piling up
        // beside the next.
        std::filesystem::remove_all(pipeline->dir, ec);
        state.ResumeTiming();
    }
    const double per_run = wall / static_cast<double>(state.iterations());
    // Dividing by 12.0 keeps the fraction for ceil: 200 / 12.0 rounds up to 17 rounds, so a 2,000
    // ms delay gives 34 s. Integer division would give 16 rounds and 32 s. The 12 must match
    // llm_concurrency above.
    const double ideal = std::ceil(EPISODES / 12.0) * delay_ms / 1000.0;
    state.counters["wall_s"] = per_run;
    state.counters["ideal_s"] = ideal;
    // Spreads the time beyond the ideal over the episodes. A run of 36 s against 34 s gives 2 x
    // 1000 / 200 = 10 ms each; with an instant model the ideal is 0 and the whole wall time counts
    // as overhead.
    state.counters["overhead_ms_per_episode"] = (per_run - ideal) * 1000.0 / EPISODES;
}

void BM_ScriptStageInstantModel(benchmark::State& state) { script_stage(state, 0); }
BENCHMARK(BM_ScriptStageInstantModel)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ScriptStageTwoSecondModel(benchmark::State& state) { script_stage(state, 2000); }
// One iteration is enough here, as a single pass already takes about 34 s of model delay.
BENCHMARK(BM_ScriptStageTwoSecondModel)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
