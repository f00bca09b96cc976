// The per-tick work of the overview and review pages on a 60-episode project
// with 480 clip records, 60 boards, 60 script texts and 60 joined episodes
// (covers already made, so no ffmpeg runs):
//   review signature of steps 4, 6 and 7 (one poll tick of a viewed page);
//   the overview refresh's reading (video progress and the episode list).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/project/storage.h"
#include "desktop/review_signature.h"
#include "desktop/video_catalog.h"

namespace stdfs = std::filesystem;
using app::Json;

namespace {

void write(const stdfs::path& p, const std::string& bytes) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string three(int n) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%03d", n);
    return buf;
}

struct Project {
    stdfs::path folder;
    Json tasks = Json::array();
    Project() {
        folder = stdfs::temp_directory_path() / ("vnt-review-bench-" + std::to_string(::getpid()));
        stdfs::remove_all(folder);
        for (int e = 1; e <= 60; ++e) {
            write(folder / "05_storyboards" / ("episode_" + three(e) + ".json"), std::string(6000, ' ') + "{}");
            write(folder / "03_scripts_txt" / ("第" + three(e) + "集.txt"), std::string(3000, 'x'));
            write(folder / "07_final_episodes" / ("episode_" + three(e) + ".mp4"), "video");
            write(folder / "07_final_episodes" / "thumbnails" / ("episode_" + three(e) + ".jpg"), "jpg");
            for (int c = 1; c <= 8; ++c) {
                const std::string clip = "E" + three(e) + "_C" + three(c).substr(1);
                const stdfs::path video = folder / "06_video_clips" / (clip + ".mp4");
                write(video, "clip");
                tasks.push_back({{"episode", e}, {"clip_id", clip}, {"status", c == 8 ? "failed" : "completed"},
                                 {"provider", "autodl_api"}, {"task_id", "task-" + clip}, {"path", video.string()},
                                 {"error", c == 8 ? "远端返回 500" : ""}, {"duration_seconds", 8}});
            }
        }
        app::storage::write_json(folder / "06_video_jobs.json", tasks);
        Json finals = Json::array();
        for (int e = 1; e <= 60; ++e) finals.push_back({{"episode", e}, {"status", "completed"}});
        app::storage::write_json(folder / "07_final_episodes.json", {{"episodes", finals}});
    }
    ~Project() { stdfs::remove_all(folder); }
};

Project& project() {
    static Project p;
    return p;
}

void BM_ReviewSignature(benchmark::State& state) {
    auto& p = project();
    const int step = static_cast<int>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(desktop::review_signature::of(p.folder, step, p.tasks));
}
BENCHMARK(BM_ReviewSignature)->Arg(4)->Arg(6)->Arg(7)->Unit(benchmark::kMicrosecond);

void BM_OverviewRefreshReading(benchmark::State& state) {
    auto& p = project();
    for (auto _ : state) {
        benchmark::DoNotOptimize(desktop::video_catalog::episode_videos(p.folder));
        benchmark::DoNotOptimize(desktop::video_catalog::video_progress(p.folder, 60, 480));
    }
}
BENCHMARK(BM_OverviewRefreshReading)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
