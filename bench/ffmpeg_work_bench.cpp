// Joining an episode of 8 real clips by stream copy through concat_episode,
// side by side with the bare ffmpeg command it wraps (list file written once):
// the difference is the cost of the checks, the private folder and the rename.
// Then 48 clip covers made by 1, 2, 4 or 8 threads at once: how far ffmpeg's
// start-up, most of a cover's cost, scales with the runs at a time.
// Then an episode of 8 clips of 15 s at 720x1280 joined from alike clips
// (stream copy) and from clips that differ in frame rate and sound (one
// encode), the latter also as a share of one plain re-encode of the same
// clips through the concat list.
// Last, episodes of 8 and 24 differing clips of 5 s at 1080x1920, each join
// and each plain re-encode run in a process of its own: its time and the
// peak memory of the ffmpeg runs it started, side by side; and the 24 with
// a BT.601 clip and an HDR one among them, whose pictures the join converts.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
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

// 24 clips of 5 s at 1080x1920, 30 fps with 48 kHz stereo AAC, but the
// second at 25 fps, the third with 44.1 kHz mono sound and the fourth at
// 720x1280: the first 8 make the smaller episode.
struct TallEpisode {
    test_support::TempDir dir;
    std::vector<fs::path> clips;
    TallEpisode() {
        fs::create_directories(dir / "06_video_clips");
        for (int i = 0; i < 24; ++i)
            clips.push_back(dir / "06_video_clips" / ("E01_C" + std::to_string(i + 1) + ".mp4"));
        std::atomic<int> next{0};
        std::vector<std::thread> makers;
        for (int t = 0; t < 4; ++t)
            makers.emplace_back([&] {
                for (int i = next++; i < 24; i = next++) {
                    const bool mono = i == 2;
                    const std::string size = i == 3 ? "720x1280" : "1080x1920", rate = i == 1 ? "25" : "30";
                    app::process::run({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
                                       "testsrc2=s=" + size + ":r=" + rate + ":d=5", "-f", "lavfi", "-i",
                                       "sine=frequency=" + std::to_string(300 + 20 * i) + ":d=5:sample_rate=" +
                                           (mono ? "44100" : "48000"),
                                       "-ac", mono ? "1" : "2", "-c:a", "aac", "-c:v", "libx264", "-preset", "veryfast",
                                       "-pix_fmt", "yuv420p", clips[static_cast<std::size_t>(i)].string()});
                }
            });
        for (auto& t : makers) t.join();
    }
};

// What one run in a process of its own took: its time, the processor time
// of everything it ran, and the peak over its life of the memory of all the
// processes it started, summed while they ran side by side. Resident sizes
// count the library pages every ffmpeg shares once in each, so their sum is
// an upper bound; the private (anonymous) share alone is the lower one.
// Beside them the largest single process's own peak (ru_maxrss).
struct RunCost {
    double seconds = 0;
    double cpu_seconds = 0;   // user and system, the run's children included
    double peak_mb = 0;       // summed resident sizes
    double peak_anon_mb = 0;  // summed private resident sizes
    double largest_mb = 0;    // ru_maxrss
    bool ok = false;
};

// The processes `pid` started, and theirs, as /proc lists each thread's children.
void descendants(const std::string& pid, std::vector<std::string>& into) {
    DIR* tasks = ::opendir(("/proc/" + pid + "/task").c_str());
    if (!tasks) return;
    while (const dirent* e = ::readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in("/proc/" + pid + "/task/" + e->d_name + "/children");
        for (std::string child; in >> child;) {
            into.push_back(child);
            descendants(child, into);
        }
    }
    ::closedir(tasks);
}

// The VmRSS and RssAnon lines of a process, in kB: counters, cheap to read
// (unlike the page walk of a proportional size, which slows the process).
std::pair<long, long> resident_kb(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/status");
    long rss = 0, anon = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
        if (line.rfind("RssAnon:", 0) == 0) anon = std::atol(line.c_str() + 8);
    }
    return {rss, anon};
}

RunCost cost_of(const std::function<void()>& run) {
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        try {
            run();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "run failed: %s\n", e.what());
            std::fflush(stderr);
            ::_exit(1);
        }
        ::_exit(0);
    }
    RunCost cost;
    const std::string self = std::to_string(child);
    int status = 0;
    rusage usage{};
    for (;;) {
        const pid_t w = ::wait4(child, &status, WNOHANG, &usage);
        if (w == child) break;
        long rss = 0, anon = 0;
        std::vector<std::string> started;
        descendants(self, started);
        for (const auto& pid : started) {
            const auto [r, a] = resident_kb(pid);
            rss += r;
            anon += a;
        }
        cost.peak_mb = std::max(cost.peak_mb, static_cast<double>(rss) / 1024);
        cost.peak_anon_mb = std::max(cost.peak_anon_mb, static_cast<double>(anon) / 1024);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    cost.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    cost.largest_mb = static_cast<double>(usage.ru_maxrss) / 1024;
    const auto seconds_of = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    cost.cpu_seconds = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
    cost.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return cost;
}

double joined_8_clips_mb = 0;  // for the 24 clips' ratio

TallEpisode& tall_episode() {
    static TallEpisode ep;
    return ep;
}

// A join beside the plain re-encode it is measured against.
void report(benchmark::State& state, const RunCost& join, const RunCost& plain) {
    state.counters["nproc"] = std::thread::hardware_concurrency();
    state.counters["join_s"] = join.seconds;
    state.counters["join_MB"] = join.peak_mb;
    state.counters["join_anon_MB"] = join.peak_anon_mb;
    state.counters["join_largest_MB"] = join.largest_mb;
    state.counters["join_cpu_s"] = join.cpu_seconds;
    state.counters["plain_s"] = plain.seconds;
    state.counters["plain_MB"] = plain.peak_mb;
    state.counters["plain_anon_MB"] = plain.peak_anon_mb;
    state.counters["plain_cpu_s"] = plain.cpu_seconds;
    state.counters["time_vs_plain"] = plain.seconds > 0 ? join.seconds / plain.seconds : 0;
    state.counters["MB_vs_plain"] = plain.peak_mb > 0 ? join.peak_mb / plain.peak_mb : 0;
}

// `clips` joined into `target` by the episode join, which must re-encode
// them, against `plain_clips` re-encoded plainly through a concat list at
// `list`, each in a process of its own.
std::pair<RunCost, RunCost> join_against_plain(benchmark::State& state, const std::vector<fs::path>& clips,
                                               const std::vector<fs::path>& plain_clips, const fs::path& target,
                                               const fs::path& list) {
    {
        std::ofstream out(list);
        for (std::size_t i = 0; i < plain_clips.size(); ++i)
            out << (i ? "\n" : "") << "file '" << plain_clips[i].string() << "'";
    }
    RunCost join, plain;
    for (auto _ : state) {
        join = cost_of([&] {
            std::string method;
            app::media::concat_episode(clips, target, {.method = &method});
            if (method != "encode") throw std::runtime_error("joined by " + method);
        });
        plain = cost_of([&] {
            const auto r = app::process::run({"ffmpeg", "-y", "-v", "error", "-f", "concat", "-safe", "0", "-i",
                                              list.string(), "-map", "0:v:0", "-map", "0:a:0?", "-sn", "-c:v",
                                              "libx264", "-c:a", "aac", (list.parent_path() / "plain.mp4").string()});
            if (r.exit_code != 0) throw std::runtime_error(r.err);
        });
        state.SetIterationTime(join.seconds);
        if (!join.ok || !plain.ok) state.SkipWithError("a run failed");
    }
    return {join, plain};
}

// `clips` of the tall episode joined (probes, measures of each clip's
// length and the check of the result included) and re-encoded plainly
// through the concat list, each in a process of its own.
void BM_join_differing_tall_5s_clips(benchmark::State& state) {
    TallEpisode& ep = tall_episode();
    const std::size_t count = static_cast<std::size_t>(state.range(0));
    const std::vector<fs::path> clips(ep.clips.begin(), ep.clips.begin() + static_cast<long>(count));
    const fs::path target = ep.dir / "07_final_episodes" / ("episode_" + std::to_string(count) + ".mp4");
    const auto [join, plain] =
        join_against_plain(state, clips, clips, target, ep.dir / ("plain_list_" + std::to_string(count) + ".txt"));
    if (count == 8) joined_8_clips_mb = join.peak_mb;
    report(state, join, plain);
    if (count == 24 && joined_8_clips_mb > 0) state.counters["MB_vs_8_clips"] = join.peak_mb / joined_8_clips_mb;
}
BENCHMARK(BM_join_differing_tall_5s_clips)->Arg(8)->Arg(24)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

// The 24 tall clips with the fifth coded and stated BT.601 and the sixth an
// HEVC 10-bit BT.2020 PQ clip, as services hand them back. The concat list
// cannot take an HEVC clip among H.264 ones, so the plain re-encode is that
// of the 24 tall clips themselves: the same count, frame and length.
void BM_join_colour_mix_tall_5s_clips(benchmark::State& state) {
    TallEpisode& ep = tall_episode();
    const fs::path folder = ep.dir / "06_video_clips";
    const fs::path bt601 = folder / "E01_C5_bt601.mp4", hdr = folder / "E01_C6_pq.mp4";
    static const bool made = [&] {
        const auto a = app::process::run(
            {"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=1080x1920:r=30:d=5", "-f", "lavfi", "-i",
             "sine=frequency=380:d=5", "-ac", "2", "-c:a", "aac", "-vf",
             "scale=out_color_matrix=bt601:out_range=tv,format=yuv420p", "-c:v", "libx264", "-preset", "veryfast",
             "-colorspace", "smpte170m", "-color_primaries", "smpte170m", "-color_trc", "smpte170m", bt601.string()});
        const auto b = app::process::run(
            {"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=1080x1920:r=30:d=5", "-f", "lavfi", "-i",
             "sine=frequency=400:d=5", "-ac", "2", "-c:a", "aac", "-vf",
             "zscale=tin=bt709:pin=bt709:min=bt709:rin=limited:t=smpte2084:p=bt2020:m=bt2020nc:r=limited:npl=203,"
             "format=yuv420p10le",
             "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=none", "-colorspace", "bt2020nc",
             "-color_primaries", "bt2020", "-color_trc", "smpte2084", hdr.string()});
        return a.exit_code == 0 && b.exit_code == 0;
    }();
    if (!made) {
        state.SkipWithError("the BT.601 or HDR clip was not made");
        return;
    }
    std::vector<fs::path> clips = ep.clips;
    clips[4] = bt601;
    clips[5] = hdr;
    const fs::path target = ep.dir / "07_final_episodes" / "episode_mix.mp4";
    const auto [join, plain] = join_against_plain(state, clips, ep.clips, target, ep.dir / "plain_list_mix.txt");
    report(state, join, plain);
}
BENCHMARK(BM_join_colour_mix_tall_5s_clips)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
