// Asset work of step 5: the name resolver over a 300-asset library and a
// 60-episode script set, the pilot scope and the reference validation over
// the same set, typesetting one paper prop (milliseconds per prop), and the
// still step against an images endpoint that answers after one second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>
#include <string>
#include <unistd.h>

#include "app/assets/asset_library.h"
#include "app/assets/asset_validation.h"
#include "app/assets/pilot_scope.h"
#include "app/assets/prop_typesetting.h"
#include "app/base/json.h"
#include "app/pipeline/pipeline.h"
#include "tests/support/fake_server.h"

using app::Json;

namespace {

// Times five pieces of asset work on data built in memory. library() makes the asset set,
// scripts() picks names out of it by index, and boards() reshapes those scripts into storyboards,
// so the mentions in a board trace back to an entry in the library. The series benchmarks build
// these sets before their timed loop and only read them inside it. The typesetting and still
// benchmarks use small records of their own; the still one also runs a local HTTP server and a
// fresh pipeline.
const char* const SURNAMES[] = {"林", "周", "沈", "顾", "陆", "许", "程", "苏", "叶", "秦"};
const char* const GIVEN[] = {"晚", "叙", "青", "野", "岚", "舟", "遥", "禾", "棠", "川"};
const char* const PLACES[] = {"书房", "码头", "仓库", "茶楼", "医院走廊", "天台", "地下车库", "祠堂", "会议室", "巷口"};
const char* const THINGS[] = {"欠条", "怀表", "账本", "钥匙", "信封", "U盘", "玉佩", "合同", "照片", "药瓶"};

// 100 characters, 100 locations and 100 props, each with two aliases.
Json library() {
    // The two digits of i choose the two name parts, so the 100 names in each kind are distinct.
    // For i = 23 the character is SURNAMES[3] + GIVEN[2], 顾青, while the location is SURNAMES[2] +
    // 家 + PLACES[3], 沈家茶楼.
    Json assets{{"characters", Json::array()}, {"locations", Json::array()}, {"props", Json::array()}};
    for (int i = 0; i < 100; ++i) {
        const std::string n = std::to_string(i);
        const std::string person = std::string(SURNAMES[i % 10]) + GIVEN[i / 10];
        assets["characters"].push_back(Json{{"id", "C" + n}, {"name", person}, {"aliases", {person + "总", "阿" + n}}});
        const std::string place = std::string(SURNAMES[i / 10]) + "家" + PLACES[i % 10];
        assets["locations"].push_back(Json{{"id", "L" + n}, {"name", place}, {"aliases", {place + "里", "第" + n + "处"}}});
        const std::string thing = std::string(SURNAMES[i / 10]) + "家" + THINGS[i % 10];
        assets["props"].push_back(Json{{"id", "P" + n}, {"name", thing}, {"aliases", {"那件" + thing, "物" + n}}});
    }
    return assets;
}

// 60 episodes, four scenes each, every mention written as the library does.
Json scripts(const Json& assets) {
    Json out = Json::array();
    for (int ep = 1; ep <= 60; ++ep) {
        Json scenes = Json::array();
        for (int s = 0; s < 4; ++s) {
            // Spreads the mentions over the library without a random source: episode 1 takes
            // entries 7, 20, 33 and 46. The same k picks the place, the first character, the prop
            // and the speaker. Episode 57 starts at 399 % 100 = 99, which is why the second
            // character's k + 1 has to wrap to 0. That second character also carries a leading
            // "@", so the resolver meets a mention that is not the bare library name.
            const int k = (ep * 7 + s * 13) % 100;
            scenes.push_back(Json{{"scene_id", std::to_string(s + 1)},
                                  {"place", assets["locations"][k]["name"]},
                                  {"characters", {assets["characters"][k]["name"], "@" + assets["characters"][(k + 1) % 100]["name"].get<std::string>()}},
                                  {"props", {assets["props"][k]["name"]}},
                                  {"dialogue", {Json{{"speaker", assets["characters"][k]["name"]}, {"line", "这件事你到底知道多少"}}}}});
        }
        out.push_back(Json{{"episode", ep}, {"scenes", scenes}});
    }
    return out;
}

// Makes one clip per scene, with the clip number starting again at C1 in each episode, so a clip
// is identified only together with its episode. It reads dialogue[0] of each scene, so a scene
// must hold at least one line, as those from scripts() do.
Json boards(const Json& script_set) {
    Json out = Json::array();
    for (const auto& script : script_set) {
        Json clips = Json::array();
        int c = 0;
        for (const auto& scene : script["scenes"])
            clips.push_back(Json{{"clip_id", "C" + std::to_string(++c)},
                                 {"scene", scene["place"]},
                                 {"characters", scene["characters"]},
                                 {"props", scene["props"]},
                                 {"dialogue", {Json{{"speaker", scene["dialogue"][0]["speaker"]},
                                                    {"line", "这件事你到底知道多少"},
                                                    {"start_second", 0.5},
                                                    {"end_second", 3.8}}}}});
        out.push_back(Json{{"episode", script["episode"]}, {"clips", clips}});
    }
    return out;
}

void BM_CanonicalNameSeries(benchmark::State& state) {
    const Json assets = library();
    const Json set = scripts(assets);
    // Counts the mentions that resolve to a non-empty name. Handing the total to DoNotOptimize
    // after the loop keeps the calls from being dropped as unused work.
    std::size_t resolved = 0;
    for (auto _ : state) {
        for (const auto& script : set)
            for (const auto& scene : script["scenes"]) {
                resolved += !app::asset_library::canonical_asset_name(scene["place"], assets, std::string("locations")).empty();
                for (const auto& c : scene["characters"])
                    resolved += !app::asset_library::canonical_asset_name(c, assets, std::string("characters")).empty();
                for (const auto& p : scene["props"])
                    resolved += !app::asset_library::canonical_asset_name(p, assets).empty();
            }
    }
    benchmark::DoNotOptimize(resolved);
    // Mentions in one iteration, not a rate: each scene has one place, two characters and one
    // prop, so 60 × 4 × 4 = 960.
    state.counters["mentions"] = 60 * 4 * 4;
}
BENCHMARK(BM_CanonicalNameSeries)->Unit(benchmark::kMillisecond);

void BM_MatchAssetOne(benchmark::State& state) {
    const Json assets = library();
    // The text contains the name of location L24, 沈家医院走廊, followed by extra words, so it equals no
    // library name. Building the Json argument is part of the measured time.
    for (auto _ : state)
        benchmark::DoNotOptimize(app::asset_library::match_asset(Json("沈家医院走廊的尽头"), assets["locations"]));
}
BENCHMARK(BM_MatchAssetOne)->Unit(benchmark::kMicrosecond);

void BM_PilotScopeSeries(benchmark::State& state) {
    const Json assets = library();
    const Json set = scripts(assets);
    // The 60 equals the number of episodes scripts() builds; change them together.
    for (auto _ : state) benchmark::DoNotOptimize(app::pilot_scope::pilot_asset_scope(assets, set, 60));
}
BENCHMARK(BM_PilotScopeSeries)->Unit(benchmark::kMillisecond);

void BM_ValidateStoryboardsSeries(benchmark::State& state) {
    const Json assets = library();
    const Json set = boards(scripts(assets));
    // Both calls run in the same timed pass, so the reported time is their sum.
    for (auto _ : state) {
        benchmark::DoNotOptimize(app::asset_validation::validate_storyboards(set, assets));
        benchmark::DoNotOptimize(app::asset_validation::used_visual_assets(set, assets, 1000000));
    }
}
BENCHMARK(BM_ValidateStoryboardsSeries)->Unit(benchmark::kMillisecond);

void BM_TypesetProp(benchmark::State& state) {
    // Argument 0 renders a PNG and 1 a JPEG. The process id in the file name keeps two runs at the
    // same time from writing to one file, and the iterations reuse that single path, which is
    // removed at the end.
    const std::string ext = state.range(0) ? ".jpg" : ".png";
    const auto target = std::filesystem::temp_directory_path() / ("vnt_bench_prop_" + std::to_string(::getpid()) + ext);
    const Json record{{"kind", "props"},
                      {"name", "借条"},
                      {"visible_text",
                       {{"title", "借条"},
                        {"lines", {"今借到周伯人民币伍万元整，", "用于林家药铺周转，", "约定三个月内连本带息归还。",
                                   "借款人：林父", "二〇一九年三月初二"}}}}};
    for (auto _ : state) app::prop_typesetting::render(record, target);
    std::filesystem::remove(target);
    state.SetLabel(ext);
}
BENCHMARK(BM_TypesetProp)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The still step against an images endpoint that answers after one second:
// twelve pending stills on the pool of six should take about two seconds.
void BM_StillStepSlowService(benchmark::State& state) {
    test_support::FakeServer fake;
    // The route is registered before the server starts, so no request can arrive ahead of its
    // handler. The sleep takes place in the handler, which means requests sent together also wait
    // together.
    fake.server().Post("/images/generations", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        res.set_content(R"({"data":[{"b64_json":"aW1hZ2UtYnl0ZXM="}]})", "application/json");
    });
    fake.start();
    const int stills = static_cast<int>(state.range(0));
    Json assets{{"characters", Json::array()}, {"locations", Json::array()}, {"props", Json::array()}};
    // Only locations are filled, so the number of stills asked for is exactly the benchmark's
    // argument.
    for (int i = 0; i < stills; ++i) assets["locations"].push_back(Json{{"id", "L" + std::to_string(i)}, {"prompt", "空地"}});
    for (auto _ : state) {
        // Configuration, the registry job and the pipeline are set up off the clock; only
        // _asset_images is measured.
        state.PauseTiming();
        app::models::ProjectConfig cfg;
        cfg.image.base_url = fake.base_url();
        cfg.image.api_key = "bench-key";
        cfg.image.concurrency = 6;
        app::pipeline::Pipeline p(cfg, app::pipeline::REGISTRY().create());
        state.ResumeTiming();
        p._asset_images(assets);
        state.PauseTiming();
        // Removes the pipeline's folder off the clock, so the stills of one pass are not left
        // behind on disk.
        std::filesystem::remove_all(p.dir);
        state.ResumeTiming();
    }
    // Full rounds of one second each: 12 stills give 2, and 7 also give 2 because the seventh
    // waits for a free place. The divisor must follow cfg.image.concurrency, and it is 6.0 because
    // integer division would turn 7 / 6 into 1 before ceil sees it.
    const double ideal = std::ceil(stills / 6.0);
    state.counters["ideal_s"] = ideal;
}
// The step mostly waits on the sleeping server, which uses no CPU, so wall time is the figure to
// compare with ideal_s.
BENCHMARK(BM_StillStepSlowService)->Arg(12)->Arg(7)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
