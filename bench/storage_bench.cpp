// Round trip of a realistic large record through the stored-file layout:
// a 60-episode storyboard set (several MB), and the serializer alone.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "app/base/json.h"
#include "app/project/storage.h"

using app::Json;

namespace {

// Builds 60 episodes of 8 clips with 6 shots each: 480 clips and 2,880 shots. The mix of Chinese
// and English text, fractions and deep nesting gives the serializer and the parser varied work
// instead of one long string.
Json storyboard_set() {
    Json boards = Json::array();
    for (int ep = 1; ep <= 60; ++ep) {
        Json clips = Json::array();
        for (int c = 1; c <= 8; ++c) {
            Json shots = Json::array();
            for (int s = 1; s <= 6; ++s) {
                // Dialogue ids run from D0101 to D0106 and start over in each clip, so they are
                // unique only within a clip.
                shots.push_back(Json{{"shot", s},
                                     {"seconds", 3.75},
                                     {"camera", "中景缓推，低机位，主光从左侧窗户进入"},
                                     {"description", "林晚站在旧书店门口，雨水顺着檐角滴落，她握紧那封没有署名的信。"},
                                     {"description_en", "Lin Wan stands at the old bookstore door, rain dripping from the eaves."},
                                     {"dialogue", Json::array({Json{{"id", "D0" + std::to_string(100 + s)},
                                                                    {"speaker", "林晚"},
                                                                    {"text", "你到底还想瞒我多久？"},
                                                                    {"start", 0.35},
                                                                    {"end", 3.1125}}})}});
            }
            char id[16];
            std::snprintf(id, sizeof id, "E%02d_C%02d", ep, c);
            // The filler prompt of 2,400 characters alone adds 480 x 2,400 = 1,152,000 bytes to
            // the set, in plain ASCII that needs no escaping.
            clips.push_back(Json{{"clip_id", id},
                                 {"duration_seconds", 15},
                                 {"scene", "旧书店·夜·内"},
                                 {"characters", Json::array({"林晚", "周叙"})},
                                 {"props", Json::array({"信封", "雨伞"})},
                                 {"shots", shots},
                                 {"video_prompt", std::string(2400, 'x')}});
        }
        boards.push_back(Json{{"episode", ep}, {"title", "第" + std::to_string(ep) + "集"}, {"clips", clips}});
    }
    return boards;
}

const Json& data() {
    // Built on the first call and kept for the whole process. The benchmarks share it by const
    // reference, so none of them can change the input of another.
    static const Json d = storyboard_set();
    return d;
}

void BM_Serialize(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string s = app::json::dump_pretty(data());
        // The size is overwritten, not summed, because each pass writes the same data and gives
        // the same length. That is why the total below is multiplied by the iteration count.
        bytes = s.size();
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
    // Decimal megabytes of one serialized set, a size rather than a speed.
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_Serialize)->Unit(benchmark::kMillisecond);

void BM_Parse(benchmark::State& state) {
    // The text is produced before the loop, so only parsing is timed.
    const std::string s = app::json::dump_pretty(data());
    for (auto _ : state) benchmark::DoNotOptimize(app::json::parse(s));
    state.SetBytesProcessed(static_cast<int64_t>(s.size()) * state.iterations());
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

// Reading the stored file back: the file read, its UTF-8 check and the parse.
void BM_ReadJson(benchmark::State& state) {
    // A different folder from the one in the round-trip benchmark, so removing either leaves the
    // other's file alone.
    const auto dir = std::filesystem::temp_directory_path() / "vnt-bench-storage-read";
    std::filesystem::create_directories(dir);
    const auto path = dir / "05_storyboards_all.json";
    // Written once, outside the timed loop; the iterations then read the same file again and
    // again.
    app::storage::write_json(path, data());
    for (auto _ : state) benchmark::DoNotOptimize(app::storage::read_json(path));
    // The size has to be taken before the folder is removed, as file_size throws when the file is
    // gone.
    state.SetBytesProcessed(static_cast<int64_t>(std::filesystem::file_size(path)) * state.iterations());
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReadJson)->Unit(benchmark::kMillisecond);

void BM_WriteReadRoundTrip(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / "vnt-bench-storage";
    std::filesystem::create_directories(dir);
    const auto path = dir / "05_storyboards_all.json";
    std::size_t bytes = 0;
    for (auto _ : state) {
        // The file is written again on each pass and then read back from the same path, so one
        // iteration covers both directions. Later passes write over an existing file.
        app::storage::write_json(path, data());
        Json back = app::storage::read_json(path);
        benchmark::DoNotOptimize(back);
        bytes = std::filesystem::file_size(path);
    }
    // Counts the file size once per iteration although the bytes travel both ways, so the reported
    // rate is that of complete round trips and is not directly comparable with the read-only one.
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteReadRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
