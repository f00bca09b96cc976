// The shared desktop pieces under the overview and review pages:
//   thumbnail cache: a hit and a miss for one 190-px cover of a ~2 MB picture
//     (the miss with the folder below its limit, and with it full at 900);
//   episode graph: painting one frame of a 200-card outline (viewport at
//     100 % and zoomed out so every card is on screen);
//   video_progress on a project of 480 clip records and 48 joined episodes;
//   the judgement of which joined episodes are older than their clips, on a
//   finished series of 100 episodes of 24 clips (the clips' and episode
//   files' stamps read, the manifest parsed), as the window makes it once per
//   change of the clip list or a manifest, and the look that finds a clip of
//   that series changed in place;
//   the judgement the question before a paid run asks of the engine (the
//   run's plan: boards read as the storyboard stage takes them up, the
//   pictures as the asset step leaves them, every clip's record built and
//   set against its finished render) on a 100-episode series of 24 clips,
//   each board's clips finished under other inputs, so every clip is judged
//   through to its change kinds.
// Runs under the offscreen platform in a private temporary folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <QRandomGenerator>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/media/ffmpeg_work.h"
#include "app/pipeline/video_plan.h"
#include "app/project/storage.h"
#include "desktop/episode_joins.h"
#include "desktop/story_graph.h"
#include "desktop/thumb_cache.h"
#include "desktop/video_catalog.h"

namespace stdfs = std::filesystem;
using app::Json;

namespace {

stdfs::path work_dir() {
    static const stdfs::path dir = [] {
        const stdfs::path d = stdfs::temp_directory_path() / ("vnt-views-bench-" + std::to_string(::getpid()));
        stdfs::create_directories(d);
        return d;
    }();
    return dir;
}

void write(const stdfs::path& p, const std::string& bytes) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// A lightly noisy 1200x1800 picture (about 2 MB as PNG), or a 40x40 one
// where the decode is negligible and the cache's own work shows.
QString picture(const std::string& name, bool tiny = false) {
    const stdfs::path p = work_dir() / name;
    if (!stdfs::exists(p)) {
        QImage img(tiny ? 40 : 1200, tiny ? 40 : 1800, QImage::Format_RGB32);
        auto* rng = QRandomGenerator::global();
        for (int y = 0; y < img.height(); ++y) {
            auto* line = reinterpret_cast<quint32*>(img.scanLine(y));
            for (int x = 0; x < img.width(); ++x)
                line[x] = 0xff000000u | (rng->generate() & 0x0f0f0fu) | (x * 255 / img.width()) << 16 | (y % 256) << 8;
        }
        img.save(QString::fromStdString(p.string()));
    }
    return QString::fromStdString(p.string());
}

void bump_version(const QString& path, long long ns) {
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)}};
    ::utimensat(AT_FDCWD, path.toStdString().c_str(), times, 0);
}

void BM_ThumbHit(benchmark::State& state) {
    desktop::thumb_cache::ScopedCacheDir scope(work_dir() / "cache_hit");
    const QString source = picture("portrait.png");
    desktop::thumb_cache::thumb_image(source, 190);
    // Every request reads the stored entry from disk.
    for (auto _ : state) benchmark::DoNotOptimize(desktop::thumb_cache::thumb_image(source, 190));
    state.counters["source_MB"] = static_cast<double>(stdfs::file_size(source.toStdString())) / 1e6;
}

// range(0): 0 a 2 MB PNG, 1 a JPEG of the same picture, 2 a 40x40 PNG;
// range(1): 1 when the folder already holds 900 entries (every write prunes).
void BM_ThumbMiss(benchmark::State& state) {
    const bool full = state.range(1) != 0;
    const stdfs::path cache = work_dir() / (full ? "cache_full" : "cache_miss");
    stdfs::remove_all(cache);
    desktop::thumb_cache::ScopedCacheDir scope(cache);
    if (full) {
        stdfs::create_directories(cache);
        for (int i = 0; i < desktop::thumb_cache::MAX_ENTRIES; ++i) write(cache / ("f" + std::to_string(i) + ".png"), "x");
    }
    const char* names[] = {"portrait.png", "portrait.jpg", "tiny.png"};
    const QString source = picture(names[state.range(0)], state.range(0) == 2);
    long long ns = 1700000000LL * 1000000000LL;
    for (auto _ : state) {
        state.PauseTiming();
        bump_version(source, ns += 1000);  // a new version: every request misses
        state.ResumeTiming();
        benchmark::DoNotOptimize(desktop::thumb_cache::thumb_image(source, 190));
    }
}

Json outline(int cards) {
    Json list = Json::array();
    for (int i = 1; i <= cards; ++i)
        list.push_back({{"episode", i}, {"title", "第" + std::to_string(i) + "封来信"},
                        {"synopsis", "时间：清晨；地点：雾港码头；人物：林舟、沈砚；起因：一封没有署名的旧信；经过：两人沿着邮戳追到城外船厂；结果：旧案露出新线索"},
                        {"twist_payoff", "寄信人竟是父亲"}});
    return list;
}

void BM_EpisodeGraphPaint(benchmark::State& state) {
    desktop::StoryGraphView view(outline(200));
    view.resize(900, 760);
    if (state.range(0)) view.scale(0.08, 0.08);  // the whole series in one frame
    view.show();
    QApplication::processEvents();
    for (auto _ : state) benchmark::DoNotOptimize(view.grab());
    state.counters["items"] = view.scene->items().size();
}

void BM_EpisodeGraphBuild(benchmark::State& state) {
    const Json cards = outline(200);
    for (auto _ : state) {
        desktop::StoryGraphView view(cards);
        benchmark::DoNotOptimize(view.scene);
    }
}

void BM_VideoProgress(benchmark::State& state) {
    const stdfs::path project = work_dir() / "project";
    if (!stdfs::exists(project)) {
        Json jobs = Json::array();
        for (int ep = 1; ep <= 48; ++ep) {
            char name[64];
            std::snprintf(name, sizeof name, "episode_%03d", ep);
            write(project / "07_final_episodes" / (std::string(name) + ".mp4"), "video");
            write(project / "07_final_episodes" / "thumbnails" / (std::string(name) + ".jpg"), "cover");
            for (int c = 1; c <= 10; ++c) {
                char id[32];
                std::snprintf(id, sizeof id, "E%02d_C%02d", ep, c);
                const stdfs::path clip = project / "06_video_clips" / (std::string(name) + "_" + id + ".mp4");
                write(clip, "clip");
                jobs.push_back({{"episode", ep}, {"clip_id", id}, {"status", c % 7 ? "completed" : "failed"},
                                {"path", clip.string()}, {"provider", "ark"}, {"prompt", std::string(600, 'x')}});
            }
        }
        app::storage::write_json(project / "06_video_jobs.json", jobs);
    }
    for (auto _ : state) benchmark::DoNotOptimize(desktop::video_catalog::video_progress(project, 48, 480));
    const auto r = desktop::video_catalog::video_progress(project, 48, 480);
    state.counters["percent"] = r.percentage;
    state.counters["clips"] = r.clips;
}

// A joined 100-episode series of 24 clips an episode; its clip records.
Json joined_series(const stdfs::path& project) {
    Json jobs = Json::array(), manifest = Json::array();
    for (int ep = 1; ep <= 100; ++ep) {
        char name[64];
        std::snprintf(name, sizeof name, "episode_%03d", ep);
        const stdfs::path video = project / "07_final_episodes" / (std::string(name) + ".mp4");
        write(video, "video");
        Json inputs = Json::array();
        for (int c = 1; c <= 24; ++c) {
            char id[32];
            std::snprintf(id, sizeof id, "E%03d_C%02d", ep, c);
            const stdfs::path clip = project / "06_video_clips" / (std::string(name) + "_" + id + ".mp4");
            write(clip, "clip");
            inputs.push_back(app::media::file_signature(clip.string()));
            jobs.push_back({{"episode", ep}, {"clip_id", id}, {"clip_index", c - 1}, {"status", "completed"},
                            {"path", clip.string()}, {"provider", "ark"}, {"prompt", std::string(600, 'x')}});
        }
        manifest.push_back({{"episode", ep}, {"status", "completed"}, {"path", video.string()}, {"inputs", inputs},
                            {"video", app::media::file_signature(video.string())}, {"join", "copy"}});
    }
    app::storage::write_json(project / "07_final_episodes.json", manifest);
    return jobs;
}

void BM_StaleJoins(benchmark::State& state) {
    const stdfs::path project = work_dir() / "series";
    const Json jobs = joined_series(project);
    std::size_t stale = 0;
    for (auto _ : state) {
        const auto judged = desktop::episode_joins::currency(project, Json::object(), jobs);
        stale = judged ? judged->stale.size() : 0;
        benchmark::DoNotOptimize(stale);
    }
    state.counters["stale"] = static_cast<double>(stale);
}

// What the window's GUI thread does when it looks at the files of that
// series with no job followed: the folders' stamps and every clip and episode
// file's own version (0); the same once one clip was changed in place, found
// by that look, with the clip fields it hands to the pool (1); and what the
// pool then does for that changed clip besides the judgement: reading which
// clips changed since they were whole and decoding the one that did (2).
void BM_FilesLook(benchmark::State& state) {
    const stdfs::path project = work_dir() / "series";
    const Json jobs = joined_series(project);
    const stdfs::path changed = jobs[1234]["path"].get<std::string>();
    const auto seen = [&] {
        desktop::episode_joins::Stamp stamp = desktop::episode_joins::files_stamp(project);
        stamp.push_back(desktop::episode_joins::files_in_place(project, jobs));
        return stamp;
    };
    long long ns = 1700000000LL * 1000000000LL;
    std::size_t handed = 0, found = 0;
    for (auto _ : state) {
        if (state.range(0) == 0) {
            benchmark::DoNotOptimize(seen());
            continue;
        }
        state.PauseTiming();
        const desktop::episode_joins::Stamp before = seen();
        bump_version(QString::fromStdString(changed.string()), ns += 1000);  // the clip written again in place
        state.ResumeTiming();
        if (state.range(0) == 1) {
            if (seen() != before) ++found;
            handed = desktop::episode_joins::join_fields(jobs).size() +
                     desktop::episode_joins::clip_check_fields(jobs).size();
        } else {
            desktop::episode_joins::check_clip_files(project, desktop::episode_joins::clip_check_fields(jobs));
            if (app::media::known_decoded_seconds(changed)) ++found;
        }
    }
    state.counters["fields"] = static_cast<double>(handed);
    state.counters["found"] = static_cast<double>(found) / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}

// The series of joined_series with its boards, scripts, assets and portraits.
void BM_ConfirmationPlan(benchmark::State& state) {
    const stdfs::path project = work_dir() / "planned";
    if (!stdfs::exists(project / "05_storyboards")) {
        Json jobs = joined_series(project);
        const std::string png = QByteArray::fromBase64(
            "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==").toStdString();
        Json characters = Json::array(), portraits = Json::array();
        for (const char* id : {"C_A", "C_B", "C_C"}) {
            const stdfs::path picture = project / "04_character_images" / (std::string(id) + ".png");
            write(picture, png);
            characters.push_back({{"id", id}, {"name", std::string("角色") + id}, {"prompt", "短发，深色外套"}});
            portraits.push_back({{"id", id}, {"status", "completed"}, {"path", picture.string()}});
        }
        app::storage::write_json(project / "04_assets.json",
                                 {{"characters", characters}, {"locations", Json::array()}, {"props", Json::array()}});
        app::storage::write_json(project / "04_character_images.json", portraits);
        for (int ep = 1; ep <= 100; ++ep) {
            char name[64];
            std::snprintf(name, sizeof name, "episode_%03d.json", ep);
            Json clips = Json::array();
            for (int c = 1; c <= 24; ++c) {
                char id[32];
                std::snprintf(id, sizeof id, "E%03d_C%02d", ep, c);
                clips.push_back({{"clip_id", id}, {"duration_seconds", 15}, {"characters", {"角色C_A", "角色C_B"}},
                                 {"scene", "客厅"}, {"video_prompt", "两人对峙"},
                                 {"shots", {{{"framing", "中景"}, {"action", "她抬头"}, {"duration_seconds", 15}}}}});
            }
            app::storage::write_json(project / "05_storyboards" / name,
                                     {{"episode", ep}, {"user_edited", true}, {"clips", clips}});
        }
        app::storage::write_json(project / "06_video_jobs.json", jobs);
    }
    app::models::ProjectConfig cfg;
    cfg.episode_count = 100;
    cfg.pilot_approved = true;
    cfg.video.mode = "ark";
    cfg.video.api_key = "key";
    std::size_t named = 0;
    for (auto _ : state) {
        named = app::pipeline::video_plan(project, cfg).again.size();
        benchmark::DoNotOptimize(named);
    }
    state.counters["named"] = static_cast<double>(named);
}

}  // namespace

BENCHMARK(BM_ThumbHit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThumbMiss)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EpisodeGraphPaint)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EpisodeGraphBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VideoProgress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StaleJoins)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilesLook)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConfirmationPlan)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stdfs::remove_all(work_dir());
    return 0;
}
