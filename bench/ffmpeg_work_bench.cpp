// Joining an episode of 8 real clips by stream copy through concat_episode,
// side by side with the bare ffmpeg command it wraps (list file written once):
// the difference is the cost of the checks, the private folder and the rename.
// Then 48 clip covers made by 1, 2, 4 or 8 threads at once: how far ffmpeg's
// start-up, most of a cover's cost, scales with the runs at a time.
#include <benchmark/benchmark.h>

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

}  // namespace

BENCHMARK_MAIN();
