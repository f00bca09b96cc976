// H3 prompt compilation over a generated 60-episode board set, on one thread:
// every clip through the reference compiler and the directed render (clips per
// second), the provider-neutral compiler, and the translation splice of every
// compiled prompt with a translator that answers at once.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "app/base/json.h"
#include "bench/bench_rng.h"
#include "app/prompting/h3_prompt.h"
#include "app/prompting/h3_reference.h"

namespace h3 = app::h3_reference;
using app::Json;

namespace {

// One pass covers 60 x 6 = 360 clips, which hold 1,080 shots and 1,440 dialogue lines. The rates
// below take their clip count from the built set, so a change here needs no change there.
constexpr int EPISODES = 60;
constexpr int CLIPS_PER_EPISODE = 6;
constexpr int SHOTS_PER_CLIP = 3;
constexpr int LINES_PER_CLIP = 4;

// A name's position fixes its id: index 0 becomes char_1, index 7 becomes char_8. library() and
// BoardSet derive the ids separately by the same rule, so both have to change together.
const std::vector<std::string> NAMES = {"林夏", "周屿", "老陈", "苏晚", "顾三", "阿宝", "店主", "守卫"};
const std::vector<std::string> LINES = {
    "你到底想怎样", "这笔定金我早就转给你了", "别再拿合同压我", "我不是来求你的", "钱呢？钱呢",
    "今晚之前把账号交出来", "老板让你签字，你签不签", "事实是你根本不在现场", "我等了你整整三年",
};
// The empty entry lets some dialogue lines go through the compilers without a delivery note.
const std::vector<std::string> DELIVERIES = {
    "压低声音，重音在“现在”，句尾下沉", "冷冷地，一字一顿", "试探，句尾上扬", "耳语，气声", "", "逼问，语速快",
};
const std::vector<std::string> MOVES = {"缓推", "固定机位", "手持跟拍", "向左缓移", "", "上摇", "缓缓环顾"};
const std::vector<std::string> ACTIONS = {
    "林夏把合同塞进抽屉，转身离开", "周屿说：“你等等”，然后走到窗边", "老陈把钥匙放在桌上，推给林夏",
    "苏晚撕开信封，抽出一张照片", "顾三摇着折扇，冷笑",
};
// Two of the four entries are empty, so a shot can arrive with Chinese text alone, while the
// filled ones give it an English description beside the Chinese action.
const std::vector<std::string> ENGLISH = {
    "", "", "Medium shot to close-up: Lin Xia slides the contract into the drawer, the camera pushes in.",
    "Close-up of the keys on the table; camera pans left.",
};

// Supplies the names behind the char_N ids under which BoardSet files images and voices. Locations
// and props stay empty arrays, so the keys exist but offer nothing to match.
Json library() {
    Json characters = Json::array();
    for (std::size_t i = 0; i < NAMES.size(); ++i)
        characters.push_back({{"id", "char_" + std::to_string(i + 1)}, {"name", NAMES[i]}});
    return {{"characters", characters}, {"locations", Json::array()}, {"props", Json::array()}};
}

// Builds one clip from the shared generator. The picks sit in braced lists, which C++ evaluates
// left to right, so the draw order is fixed; adding, removing or moving a pick changes the rest of
// this clip and the clips made after it.
Json make_clip(Rng& rng, int episode, int number) {
    char id[32];
    // Two-digit padding gives ids such as E01_C01 and E60_C06.
    std::snprintf(id, sizeof id, "E%02d_C%02d", episode, number);
    // The three characters are picked independently, so one name may appear twice in a clip. The
    // clip number decides the joins: only clip 1 does not continue from a previous one, odd
    // numbers enter with a cut and even numbers with a match.
    Json clip = {{"clip_id", id},
                 {"scene", "S" + std::to_string(number)},
                 {"characters", Json::array({rng.pick(NAMES), rng.pick(NAMES), rng.pick(NAMES)})},
                 {"spatial_anchor", "茶馆二楼，窗在左侧，楼梯口在右后方"},
                 {"continuity_in", rng.pick(ACTIONS)},
                 {"continuity_out", rng.pick(ACTIONS)},
                 {"camera_plan", {{"location", "茶馆二楼"}, {"continue_from_previous", number > 1}}},
                 {"transition_in", {{"type", number % 2 ? "cut" : "match"}, {"bridge", "门响"}}},
                 {"sound", Json::array({"窗外雨声", "人声嘈杂", "木楼梯吱呀"})}};
    Json shots = Json::array();
    // Three shots of 5 seconds make a 15-second clip, the span the dialogue times below have to
    // fit. Only the first shot has an empty transition, because s is 0 there.
    for (int s = 0; s < SHOTS_PER_CLIP; ++s)
        shots.push_back({{"shot_no", s + 1},
                         {"duration_seconds", 5},
                         {"framing", "中景"},
                         {"movement", rng.pick(MOVES)},
                         {"composition", "长桌居中"},
                         {"action", rng.pick(ACTIONS)},
                         {"description_en", rng.pick(ENGLISH)},
                         {"transition", s ? "脚步声" : ""}});
    clip["shots"] = shots;
    Json dialogue = Json::array();
    // Lines start 3.6 seconds apart and last 2.4, which leaves 1.2 seconds between them. The first
    // runs from 0.5 to 2.9 and the fourth from 11.3 to 13.7, inside the 15 seconds of shots.
    // Raising LINES_PER_CLIP to 5 would end the last line at 17.3, past the shots.
    for (int l = 0; l < LINES_PER_CLIP; ++l)
        dialogue.push_back({{"speaker", rng.pick(NAMES)},
                            {"line", rng.pick(LINES)},
                            {"delivery", rng.pick(DELIVERIES)},
                            {"start_second", 0.5 + l * 3.6},
                            {"end_second", 2.9 + l * 3.6}});
    clip["dialogue"] = dialogue;
    return clip;
}

// The input shared by the three benchmarks. The fixed seed gives each run the same clips, so
// timings from different builds compare like with like.
struct BoardSet {
    Json assets = library();
    Json images = Json::object();
    Json voices = Json::object();
    std::vector<Json> clips;
    BoardSet() {
        Rng rng{20240601};
        for (std::size_t i = 0; i < NAMES.size(); ++i) {
            const std::string id = "char_" + std::to_string(i + 1);
            images[id] = "refs/" + id + ".png";
            // Even indexes alone get a voice file, so char_1, char_3, char_5 and char_7 have one
            // and the other four have only an image. The reference compiler thus meets speakers of
            // both kinds.
            if (i % 2 == 0) voices[id] = "voices/" + id + ".wav";
        }
        for (int e = 1; e <= EPISODES; ++e)
            for (int c = 1; c <= CLIPS_PER_EPISODE; ++c) clips.push_back(make_clip(rng, e, c));
    }
};

// The set is built on the first call and reused afterwards. Each benchmark calls this ahead of its
// timed loop, which keeps the building out of the measurements.
const BoardSet& boards() {
    static const BoardSet set;
    return set;
}

void BM_CompileEveryClip(benchmark::State& state) {
    const BoardSet& b = boards();
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (const auto& clip : b.clips) {
            // The directed render takes the prompt compiled here together with the same clip, so
            // the two steps run in this order and are timed as one unit.
            const h3::ReferencePrompt ref = h3::compile_h3_reference(clip, b.images, b.voices, nullptr, nullptr,
                                                                     nullptr, b.assets, nullptr, "9:16", "", "720p");
            const std::string directed = h3::direct_h3_render(ref.prompt, clip);
            // Summed over the iterations as well as the clips, so the total goes to
            // SetBytesProcessed without being multiplied by the iteration count.
            bytes += directed.size();
            benchmark::DoNotOptimize(directed);
        }
    }
    // kIsRate divides the value by the elapsed time, so it must be the total number of clips
    // handled: 360 times the iterations.
    state.counters["clips_per_second"] =
        benchmark::Counter(static_cast<double>(b.clips.size()) * state.iterations(), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_CompileEveryClip)->Unit(benchmark::kMillisecond);

void BM_ProviderNeutralEveryClip(benchmark::State& state) {
    const BoardSet& b = boards();
    // The compiled result is not used further; DoNotOptimize keeps the compiler from dropping the
    // work that produced it.
    for (auto _ : state)
        for (const auto& clip : b.clips) benchmark::DoNotOptimize(app::h3_prompt::compile_h3_clip(clip));
    state.counters["clips_per_second"] =
        benchmark::Counter(static_cast<double>(b.clips.size()) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProviderNeutralEveryClip)->Unit(benchmark::kMillisecond);

void BM_TranslationSplice(benchmark::State& state) {
    const BoardSet& b = boards();
    std::vector<std::string> prompts;
    // Prompts are compiled and directed before the loop, so the timing covers the splice alone.
    // The parameters after the assets are left at their defaults here.
    for (const auto& clip : b.clips)
        prompts.push_back(h3::direct_h3_render(
            h3::compile_h3_reference(clip, b.images, b.voices, nullptr, nullptr, nullptr, b.assets).prompt, clip));
    // Answers at once with a short English text per fragment.
    const h3::Translator instant = [](const Json& request) {
        // The answer repeats the keys of the request, so each fragment gets a text that can be
        // matched back to it.
        Json answer = Json::object();
        for (const auto& item : request.items()) answer[item.key()] = "translated direction " + item.key();
        return answer;
    };
    std::size_t fragments = 0;
    for (auto _ : state) {
        for (const auto& prompt : prompts) {
            // A fresh list for each prompt, so its size adds only what this call reported.
            std::vector<std::string> notes;
            benchmark::DoNotOptimize(h3::english_h3_prompt(prompt, instant, &notes));
            fragments += notes.size();
        }
    }
    state.counters["prompts_per_second"] =
        benchmark::Counter(static_cast<double>(prompts.size()) * state.iterations(), benchmark::Counter::kIsRate);
    benchmark::DoNotOptimize(fragments);
}
BENCHMARK(BM_TranslationSplice)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
