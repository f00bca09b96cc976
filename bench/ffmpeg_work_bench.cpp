// Joining an episode of 8 real clips by stream copy through concat_episode,
// side by side with the bare ffmpeg command it wraps (list file written once):
// the difference is the cost of the checks, the private folder and the rename.
// Then 48 clip covers made by 1, 2, 4 or 8 threads at once: how far ffmpeg's
// start-up, most of a cover's cost, scales with the runs at a time.
// Last, an episode of 8 clips of 15 s at 720x1280 joined from alike clips
// (stream copy) and from clips that differ in frame rate and sound (one
// encode), the latter also as a share of one plain re-encode of the same
// clips through the concat list.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/base/process.h"
#include "app/media/ffmpeg_work.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

struct Episode {
    test_support::TempDir dir;
    std::vector<fs::path> clips;
    Episode() {
        fs::create_directories(dir / "06_video_clips");
        for (int i = 0; i < 8; ++i) {
            const fs::path clip = dir / "06_video_clips" / ("E01_C0" + std::to_string(i + 1) + ".mp4");
            app::process::run({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
                               "testsrc=s=540x960:r=24:d=12", "-f", "lavfi", "-i", "sine=d=12", "-c:v", "libx264",
                               "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
                               clip.string()});
            clips.push_back(clip);
        }
    }
};

Episode& episode() {
    static Episode e;
    return e;
}

void BM_concat_episode_8_clips(benchmark::State& state) {
    auto& ep = episode();
    const fs::path target = ep.dir / "07_final_episodes" / "episode_001.mp4";
    for (auto _ : state) app::media::concat_episode(ep.clips, target);
    state.counters["MB"] = static_cast<double>(fs::file_size(target)) / 1e6;
}
BENCHMARK(BM_concat_episode_8_clips)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_bare_ffmpeg_concat_8_clips(benchmark::State& state) {
    auto& ep = episode();
    const fs::path list = ep.dir / "bare_list.txt";
    {
        std::ofstream out(list);
        for (std::size_t i = 0; i < ep.clips.size(); ++i) out << (i ? "\n" : "") << "file '" << ep.clips[i].string() << "'";
    }
    const fs::path target = ep.dir / "bare.mp4";
    for (auto _ : state) {
        app::process::run({"ffmpeg", "-y", "-f", "concat", "-safe", "0", "-i", list.string(), "-map", "0:v:0", "-map",
                           "0:a:0?", "-sn", "-c", "copy", target.string()});
    }
}
BENCHMARK(BM_bare_ffmpeg_concat_8_clips)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_48_clip_covers(benchmark::State& state) {
    auto& ep = episode();
    const int threads = static_cast<int>(state.range(0));
    int round = 0;
    for (auto _ : state) {
        const fs::path folder = ep.dir / ("covers_" + std::to_string(threads) + "_" + std::to_string(round++));
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                for (int k = t; k < 48; k += threads)
                    app::media::ensure_video_thumbnail(ep.clips[static_cast<std::size_t>(k) % ep.clips.size()],
                                                       folder / ("c" + std::to_string(k) + ".jpg"));
            });
        for (auto& t : pool) t.join();
    }
    state.counters["covers_per_s"] = benchmark::Counter(48.0 * static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_48_clip_covers)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// 8 clips of 15 s at 720x1280; `differ`: at 30, 25 and 24 fps in turn, the
// third without sound and the sixth at 44.1 kHz mono.
struct LongEpisode {
    test_support::TempDir dir;
    std::vector<fs::path> clips;
    explicit LongEpisode(bool differ) {
        fs::create_directories(dir / "06_video_clips");
        for (int i = 0; i < 8; ++i) {
            const fs::path clip = dir / "06_video_clips" / ("E01_C0" + std::to_string(i + 1) + ".mp4");
            const std::string rate = differ ? std::vector<std::string>{"30", "25", "24"}[i % 3] : "30";
            std::vector<std::string> args = {"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
                                             "testsrc=s=720x1280:r=" + rate + ":d=15"};
            const bool silent = differ && i == 2, mono = differ && i == 5;
            if (!silent)
                args.insert(args.end(), {"-f", "lavfi", "-i",
                                         std::string("sine=d=15:sample_rate=") + (mono ? "44100" : "48000"), "-ac",
                                         mono ? "1" : "2", "-c:a", "aac"});
            args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", clip.string()});
            app::process::run(args);
            clips.push_back(clip);
        }
    }
};

void BM_join_8_alike_15s_clips(benchmark::State& state) {
    static LongEpisode ep(false);
    const fs::path target = ep.dir / "07_final_episodes" / "episode_001.mp4";
    std::string method;
    for (auto _ : state) app::media::concat_episode(ep.clips, target, {.method = &method});
    state.SetLabel(method);
}
BENCHMARK(BM_join_8_alike_15s_clips)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_join_8_differing_15s_clips(benchmark::State& state) {
    static LongEpisode ep(true);
    const fs::path target = ep.dir / "07_final_episodes" / "episode_001.mp4";
    const fs::path list = ep.dir / "plain_list.txt";
    {
        std::ofstream out(list);
        for (std::size_t i = 0; i < ep.clips.size(); ++i) out << (i ? "\n" : "") << "file '" << ep.clips[i].string() << "'";
    }
    std::string method;
    double joined = 0, plain = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        app::media::concat_episode(ep.clips, target, {.frame = {720, 1280}, .method = &method});
        joined += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        t0 = std::chrono::steady_clock::now();
        app::process::run({"ffmpeg", "-y", "-v", "error", "-f", "concat", "-safe", "0", "-i", list.string(), "-map",
                           "0:v:0", "-map", "0:a:0?", "-sn", "-c:v", "libx264", "-c:a", "aac",
                           (ep.dir / "plain.mp4").string()});
        plain += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.ResumeTiming();
    }
    state.SetLabel(method);
    state.counters["plain_reencode_ms"] = plain * 1000 / static_cast<double>(state.iterations());
    state.counters["vs_plain_reencode"] = plain > 0 ? joined / plain : 0;
}
BENCHMARK(BM_join_8_differing_15s_clips)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
