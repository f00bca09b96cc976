// Throughput of the script dialogue gate and the per-clip line placement over
// a generated 60-episode series, on one thread, in lines per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/base/json.h"
#include "bench/bench_rng.h"
#include "app/story/dialogue.h"

namespace dlg = app::dialogue;
using app::Json;

namespace {

// These sizes fix the item count that BM_script_dialogue_issues reports: 60 × 6 × 6 = 2160 lines
// for one pass over the series.
constexpr int EPISODES = 60;
constexpr int SCENES_PER_EPISODE = 6;
constexpr int LINES_PER_SCENE = 6;

// 17 openings joined to 11 endings give at most 187 different texts, so the 2160 lines of the
// series must contain repeats.
const std::vector<std::string> OPENINGS = {
    "你到底想怎样", "这笔定金我早就转给你了", "林夏，你听我说", "别再拿合同压我", "我不是来求你的",
    "根据系统记录，你已经欠款三个月", "钱呢？钱呢", "你以为我不知道仓库的事", "今晚之前把账号交出来",
    "不，我是说现在", "老板让你签字，你签不签", "你把录音删了也没用", "事实是你根本不在现场",
    "我等了你整整三年", "你看（指着他）这是谁", "走。", "这份协议你再看一遍",
};
const std::vector<std::string> ENDINGS = {
    "", "，你自己心里清楚", "，我今天就把话说明白", "？", "！", "，别逼我动手", "，这件事没完",
    "，你凭什么替我做决定", "。", "，我不会再让一步了", "，明天早上银行一开门就去",
};
const std::vector<std::string> DELIVERIES = {
    "怒档，三级直说，重音在“钱”，句尾下沉", "压低声音，停顿在“你”之后，语速放慢", "逼问，重音落在“现在”，句尾上扬",
    "冷冷地，一字一顿", "平静地说", "耳语，气声", "咬牙，重音在“三年”", "盯着他，低声", "狂档，提高嗓门",
    "", "忍档，二级半说，换气在“然后”，句尾吞掉",
};
const std::vector<std::string> SPEAKERS = {"林夏", "周屿", "老陈", "苏晚"};
const std::vector<std::string> ACTIONS = {
    "她把合同塞进抽屉，转身离开。", "周屿攥紧手里的录音笔，慢慢走到窗边。", "老陈把钥匙放在桌上，推给林夏。",
    "苏晚撕开信封，抽出一张照片。", "雨夜，仓库门口，两人对峙。", "林夏打开电脑，调出转账记录。",
};

// Every choice is drawn from the caller's generator, so an episode depends on what was drawn
// before it, and one more or one fewer draw here changes all later episodes. Scene ids start at 1
// again in each episode.
Json make_episode(Rng& rng) {
    Json scenes = Json::array();
    for (int s = 0; s < SCENES_PER_EPISODE; ++s) {
        Json lines = Json::array();
        for (int l = 0; l < LINES_PER_SCENE; ++l) {
            Json line = {{"speaker", rng.pick(SPEAKERS)}, {"line", rng.pick(OPENINGS) + rng.pick(ENDINGS)}};
            const std::string& delivery = rng.pick(DELIVERIES);
            // An empty pick leaves the key out instead of storing an empty string, so lines
            // without any delivery are measured too.
            if (!delivery.empty()) line["delivery"] = delivery;
            lines.push_back(std::move(line));
        }
        // The cast is the same two names in every scene while speakers come from four, so some
        // lines can belong to a speaker the scene does not list.
        scenes.push_back({{"scene_id", s + 1},
                          {"characters", {"林夏", "周屿"}},
                          {"action", rng.pick(ACTIONS)},
                          {"dialogue", std::move(lines)}});
    }
    return {{"scenes", std::move(scenes)}};
}

// Built on the first call and shared read-only afterwards; the fixed seed gives each run the same
// texts, which keeps timings comparable.
const std::vector<Json>& series() {
    static const std::vector<Json> episodes = [] {
        Rng rng{20261217};
        std::vector<Json> out;
        for (int e = 0; e < EPISODES; ++e) out.push_back(make_episode(rng));
        return out;
    }();
    return episodes;
}

// Storyboard clips of each scene: two or three lines per 15-second clip, with
// the model's shot numbers and times, some of them off so that the repairs run.
const std::vector<Json>& clips() {
    static const std::vector<Json> all = [] {
        Rng rng{42};
        std::vector<Json> out;
        for (const auto& episode : series()) {
            for (const auto& scene : episode["scenes"]) {
                const Json& lines = scene["dialogue"];
                std::size_t i = 0;
                while (i < lines.size()) {
                    // Two or three lines, capped by what is left, so six lines can split 3+3,
                    // 2+2+2 or 3+2+1.
                    const std::size_t take = std::min<std::size_t>(lines.size() - i, 2 + rng.next() % 2);
                    const int shot_count = 2 + static_cast<int>(rng.next() % 2);
                    Json shots = Json::array();
                    double left = 15.0;
                    for (int s = 0; s < shot_count; ++s) {
                        // Each shot but the last lasts 3.0 to 6.9 s and the last takes the rest of
                        // the 15 s: after two shots of 6.9 s, 1.2 s remain, so it stays above
                        // zero.
                        const double d = s + 1 == shot_count ? left : 3.0 + static_cast<double>(rng.next() % 40) / 10.0;
                        shots.push_back({{"shot_no", s + 1}, {"duration_seconds", d}});
                        left -= d;
                    }
                    Json dialogue = Json::array();
                    double t = 0.5;
                    for (std::size_t k = 0; k < take; ++k) {
                        // A copy, because the times and shot number added below must not reach the
                        // shared series.
                        Json line = lines[i + k];
                        const double spoken = dlg::line_seconds(line["line"]);
                        // Shot numbers go round without regard to the times: three lines over two
                        // shots get 1, 2, 1.
                        line["shot_no"] = 1 + static_cast<int>(k % static_cast<std::size_t>(shot_count));
                        line["start_second"] = t;
                        // About one line in three ends after 60% of its spoken time: 3 s from 0.5
                        // ends at 2.3, not 3.5. The next start still counts the full 3 s plus the
                        // 0.4 s gap, 3.9, and nothing stops the times at 15.
                        line["end_second"] = t + spoken * (rng.next() % 3 == 0 ? 0.6 : 1.0);
                        t += spoken + 0.4;
                        dialogue.push_back(std::move(line));
                    }
                    out.push_back({{"duration_seconds", 15}, {"shots", std::move(shots)}, {"dialogue", std::move(dialogue)}});
                    i += take;
                }
            }
        }
        return out;
    }();
    return all;
}

void BM_script_dialogue_issues(benchmark::State& state) {
    // Fetched before the loop so that generating the series is not timed.
    const auto& episodes = series();
    std::size_t issues = 0;
    for (auto _ : state) {
        for (const auto& episode : episodes) issues += dlg::script_dialogue_issues(episode, 20, 90).size();
    }
    benchmark::DoNotOptimize(issues);
    state.SetItemsProcessed(state.iterations() * EPISODES * SCENES_PER_EPISODE * LINES_PER_SCENE);
    state.counters["episodes"] = EPISODES;
}
BENCHMARK(BM_script_dialogue_issues)->Unit(benchmark::kMillisecond);

void BM_place_clip_dialogue(benchmark::State& state) {
    const auto& source = clips();
    std::size_t lines = 0;
    for (const auto& clip : source) lines += clip["dialogue"].size();
    std::size_t issues = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The placement gets clips it can change, so each iteration starts from a fresh copy;
        // otherwise later passes could meet clips already repaired. The copying is kept out of the
        // time by the pause.
        std::vector<Json> work = source;
        state.ResumeTiming();
        for (auto& clip : work) issues += dlg::place_clip_dialogue(clip).size();
    }
    benchmark::DoNotOptimize(issues);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines));
    state.counters["clips"] = static_cast<double>(source.size());
}
BENCHMARK(BM_place_clip_dialogue)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
