// Binding a clip into the ComfyUI fixture workflows and mapping it onto the
// panel's saved-workflow inputs (workflows per second), and one clip run end
// to end against a loopback ComfyUI that answers at once, with the waits
// between polls scaled to nothing: the client's own cost per poll.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/base/json.h"
#include "app/media/autodl_comfyui.h"
#include "app/media/media_core.h"
#include "app/media/zealman.h"
#include "tests/support/temp_dir.h"
#include "tests/support/workflow_fakes.h"

namespace {

using app::Json;
namespace ac = app::autodl_comfyui;
namespace zm = app::zealman;

const std::string PROMPT =
    "雨夜，女主角撑伞站在巷口，镜头缓慢推近，她抬头看向远处亮灯的窗户，神情由犹豫转为坚定。";

// Arg 0: filler nodes beside the bound ones (0: the fixture as it stands,
// 60: about the size of a real image-to-video export).
void BM_BindWorkflowDiscovered(benchmark::State& state) {
    const Json workflow = test_support::i2v_workflow(static_cast<int>(state.range(0)));
    const Json bindings = Json::object();
    for (auto _ : state)
        benchmark::DoNotOptimize(ac::bind_workflow(workflow, bindings, PROMPT, 5, std::nullopt, {}, "9:16"));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BindWorkflowDiscovered)->Arg(0)->Arg(60);

void BM_BindWorkflowWithBindings(benchmark::State& state) {
    const Json workflow = test_support::i2v_workflow(static_cast<int>(state.range(0)));
    const Json bindings = {{"prompt", "6.text"},
                           {"duration", "9.Seconds"},
                           {"first_frame", "20.image"},
                           {"reference_images", {"21.image", "22.image"}}};
    const std::vector<std::string> refs = {"a1b2c3.png", "d4e5f6.png"};
    for (auto _ : state)
        benchmark::DoNotOptimize(
            ac::bind_workflow(workflow, bindings, PROMPT, 5, std::string("tail.png"), refs, "16:9"));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BindWorkflowWithBindings)->Arg(0)->Arg(60);

// The whole mapping a clip run makes from the saved configuration: aspect,
// duration key, slot count and the input values.
void BM_PanelInputMapping(benchmark::State& state) {
    const std::vector<Json> saved = {test_support::panel_u08_config(), test_support::panel_u30_config()};
    const std::vector<std::string> names = {"up-E01_C02.last_frame.png", "up-r1.png", "up-r2.png"};
    for (auto _ : state) {
        for (const Json& config : saved) {
            const Json& api = config["api_config"];
            const Json& templ = config["workflow_template"];
            Json extra = {{"aspect_ratio", "16:9 (Widescreen)"}};
            zm::_normalize_aspect(extra, api);
            const std::string key = zm::_duration_key(api, templ);
            const std::int64_t slots = zm::_max_images(api, templ);
            benchmark::DoNotOptimize(zm::build_input_values(PROMPT, 8, names, extra, key, slots));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(saved.size()));
}
BENCHMARK(BM_PanelInputMapping);

// Arg 0: status reads before the task reports its video. Each iteration is a
// fresh run: fingerprint, submit, the polls, and the saved download.
void BM_ComfyClipRunPerPoll(benchmark::State& state) {
    const int polls = static_cast<int>(state.range(0));
    const double scale = app::media::pause_scale();
    app::media::set_pause_scale(0);
    test_support::TempDir dir;
    test_support::FakeComfy comfy;
    comfy.pending = polls - 1;
    test_support::write_file(dir / "w.json", app::json::dump_line(test_support::i2v_workflow(60)));
    app::models::VideoConfig config;
    config.workflow_json = (dir / "w.json").string();
    config.base_url = comfy.server.base_url();
    const auto target = dir / "E01_C01.mp4";
    for (auto _ : state) {
        comfy.polls = 0;
        benchmark::DoNotOptimize(ac::generate(config, PROMPT, 5, target, {}, std::nullopt));
    }
    if (comfy.submits != static_cast<int>(state.iterations())) state.SkipWithError("a run did not submit once");
    state.counters["polls_per_run"] = polls;
    // Seconds per status read, the submit and download spread over the run's polls.
    state.counters["time_per_poll"] = benchmark::Counter(static_cast<double>(polls), benchmark::Counter::kIsIterationInvariantRate |
                                                                                      benchmark::Counter::kInvert);
    app::media::set_pause_scale(scale);
}
BENCHMARK(BM_ComfyClipRunPerPoll)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
