// The per-tick work of the overview and review pages on a 60-episode project
// with 480 clip records, 60 boards, 60 script texts and 60 joined episodes
// (covers already made, so no ffmpeg runs):
//   review signature of steps 4, 6 and 7 (one poll tick of a viewed page);
//   the overview refresh's reading (video progress and the episode list);
//   the edits another writer's save of a 40-clip board comes into the
//   editor as (one field changed, and the first and last clip changed).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/project/storage.h"
#include "app/storyboard/storyboard_text.h"
#include "desktop/edit_history.h"
#include "desktop/review_signature.h"
#include "desktop/video_catalog.h"

namespace stdfs = std::filesystem;
using app::Json;

namespace {

// Parent folders are made first because an ofstream creates only the file. The stream is a
// temporary, so it is flushed and closed by the end of the statement and the file can be read once
// the call returns.
void write(const stdfs::path& p, const std::string& bytes) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Pads with zeros to three digits, 7 giving "007". Clip ids drop the first digit with substr(1),
// so clip 7 of episode 12 becomes "E012_C07"; that cut suits numbers below 100 only.
std::string three(int n) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%03d", n);
    return buf;
}

// The fixture lives both on disk and in memory: `tasks` holds the same records as the jobs file,
// so a benchmark can pass them on without reading them back.
struct Project {
    stdfs::path folder;
    Json tasks = Json::array();
    Project() {
        // The process id keeps two runs at the same time out of each other's folder; the removal
        // below clears what a killed run with the same id left behind.
        folder = stdfs::temp_directory_path() / ("vnt-review-bench-" + std::to_string(::getpid()));
        stdfs::remove_all(folder);
        for (int e = 1; e <= 60; ++e) {
            // Leading spaces are legal JSON whitespace, so this is a 6002-byte file that still
            // parses as an empty object.
            write(folder / "05_storyboards" / ("episode_" + three(e) + ".json"), std::string(6000, ' ') + "{}");
            write(folder / "03_scripts_txt" / ("第" + three(e) + "集.txt"), std::string(3000, 'x'));
            write(folder / "07_final_episodes" / ("episode_" + three(e) + ".mp4"), "video");
            write(folder / "07_final_episodes" / "thumbnails" / ("episode_" + three(e) + ".jpg"), "jpg");
            for (int c = 1; c <= 8; ++c) {
                const std::string clip = "E" + three(e) + "_C" + three(c).substr(1);
                const stdfs::path video = folder / "06_video_clips" / (clip + ".mp4");
                write(video, "clip");
                // Clip 8 of each episode is the failed one, which gives 60 failed and 420
                // completed records. Its video file is written all the same.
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
    // Runs at normal process exit, since the one instance is the static in project().
    ~Project() { stdfs::remove_all(folder); }
};

// Built on the first call and then shared. Benchmarks call it before their timing loop, so writing
// the files is not measured, and they must leave the folder unchanged for the next one.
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
        // 60 and 480 repeat the constructor's totals (60 episodes of 8 clips) and have to change
        // with them.
        benchmark::DoNotOptimize(desktop::video_catalog::video_progress(p.folder, 60, 480));
    }
}
BENCHMARK(BM_OverviewRefreshReading)->Unit(benchmark::kMicrosecond);

// Boards of equal length differ only in the first shot's action of clip 1 and the spoken line of
// the last clip.
Json board_of(int clips, const std::string& first_action, const std::string& last_line) {
    Json board = {{"episode", 1}, {"title", "账本"}, {"clips", Json::array()}};
    for (int c = 1; c <= clips; ++c)
        board["clips"].push_back(
            {{"clip_id", "E01_C" + three(c).substr(1)},
             {"scene", "账房"},
             {"duration_seconds", 15},
             {"characters", Json::array({"林晚", "周凯"})},
             {"shots", Json::array({{{"shot_no", 1}, {"duration_seconds", 7.5}, {"framing", "中景"},
                                     {"action", c == 1 ? first_action : "林晚按住手提包冷笑"}, {"movement", "缓推"}},
                                    {{"shot_no", 2}, {"duration_seconds", 7.5}, {"framing", "近景"},
                                     {"action", "周凯拦住林晚去路"}, {"movement", "固定机位"}}})},
             {"dialogue", Json::array({{{"speaker", "林晚"}, {"line", c == clips ? last_line : "你猜我会不会把它交出去"},
                                        {"start_second", 1}, {"end_second", 4}}})}});
    return board;
}

void BM_OutsideSaveEdits(benchmark::State& state) {
    // Argument 0 changes the first clip alone; argument 1 also changes clip 40, leaving 38
    // identical clips between the two differences.
    const bool both_ends = state.range(0) == 1;
    // Both texts are rendered before the loop, so the timing covers the comparison alone.
    const QString before = QString::fromStdString(app::storyboard_text::render(board_of(40, "翻开账本", "走吧。")));
    const QString after = QString::fromStdString(app::storyboard_text::render(
        board_of(40, "翻开账本，又翻到最后一页看了看", both_ends ? "明天再走。" : "走吧。")));
    for (auto _ : state) benchmark::DoNotOptimize(desktop::EditHistory::edits_between(before, after));
    // QString::size() counts UTF-16 units, not UTF-8 bytes, so a Chinese character such as those
    // used here counts as one.
    state.counters["characters"] = static_cast<double>(before.size());
}
BENCHMARK(BM_OutsideSaveEdits)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
