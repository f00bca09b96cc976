// The render queue over 60 episodes x 8 clips against a loopback service that
// answers each clip after 2 s, at concurrency 8: wall time against the ideal
// its chains allow, and peak memory. Then the speech review's text alignment
// for one clip's lines against its transcript.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "app/base/http.h"
#include "app/base/text.h"
#include "app/media/asr_check.h"
#include "app/pipeline/job_registry.h"
#include "app/pipeline/pipeline.h"
#include "tests/support/fake_server.h"

using app::Json;
using app::pipeline::Pipeline;

namespace {

constexpr int EPISODES = 60;
constexpr int CLIPS = 8;
constexpr double ANSWER_SECONDS = 2.0;

// With chain_length 8, clip 1 of an episode starts a chain and clips 2 to 8 follow it, which gives
// 60 chains. With 1, the first test keeps each job on its own, 480 in all. No chain crosses into
// the next episode.
Json jobs_with_chains(int chain_length) {
    Json jobs = Json::array();
    for (int e = 1; e <= EPISODES; ++e)
        for (int c = 1; c <= CLIPS; ++c) {
            char id[16];
            std::snprintf(id, sizeof id, "E%02d_C%02d", e, c);
            // Every clip continues from its predecessor inside a run of chain_length.
            const bool tail = chain_length > 1 && (c - 1) % chain_length != 0;
            jobs.push_back(Json{{"episode", e}, {"clip_id", id}, {"status", "pending"}, {"use_previous_tail", tail}});
        }
    return jobs;
}

void BM_RenderQueue(benchmark::State& state) {
    const int chain_length = static_cast<int>(state.range(0));
    test_support::FakeServer server;
    server.server().Post("/render", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::duration<double>(ANSWER_SECONDS));
        res.set_content(R"({"status":"ok"})", "application/json");
    });
    // A sleeping answer holds a server thread, so the pool is kept larger than the queue's
    // concurrency of 8. It must be set before start, because the server makes its pool when it
    // begins to listen.
    server.server().new_task_queue = [] { return new httplib::ThreadPool(32); };
    server.start();
    app::models::ProjectConfig cfg;
    cfg.title = "bench-video";
    cfg.source_text = "x";
    cfg.video.mode = "ark";
    cfg.video.concurrency = 8;
    Pipeline p(cfg, app::pipeline::REGISTRY().create());
    const Json jobs = jobs_with_chains(chain_length);
    std::vector<std::size_t> active(jobs.size());
    for (std::size_t i = 0; i < active.size(); ++i) active[i] = i;
    const std::string url = server.base_url() + "/render";
    // Blocks until the service has answered, then returns a copy of the job marked completed. The
    // index and the tail frame are ignored, so a chain costs only its order.
    Pipeline::ClipSubmit submit = [&](std::size_t, const Json& item, const std::optional<std::string>&) {
        app::http::send(app::http::post_json(url, item));
        Json out = item;
        out["status"] = "completed";
        return out;
    };
    for (auto _ : state) {
        Pipeline::VideoDone done;
        // Each pass starts from pending records again, filled before t0 so that wall_s leaves out
        // the copying.
        for (const auto& j : jobs) done.records.push_back(j);
        const auto t0 = std::chrono::steady_clock::now();
        p._render_video_queue(jobs, done, active, submit, [](long long) {});
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Adding 7 before dividing by 8 rounds up to whole rounds of chains. Length 1 gives 480
        // chains, 60 rounds and 120 s; length 8 gives 60 chains, 8 rounds of 16 s and 128 s. The
        // count holds only for lengths that divide CLIPS.
        const int chains = EPISODES * CLIPS / chain_length;
        const int rounds = (chains + 7) / 8;
        const double ideal = rounds * chain_length * ANSWER_SECONDS;
        state.counters["wall_s"] = wall;
        state.counters["ideal_s"] = ideal;
        state.counters["overhead_pct"] = 100.0 * (wall - ideal) / ideal;
    }
    rusage usage{};
    // ru_maxrss is in kilobytes on Linux and is the peak of the whole process, so a later run also
    // carries the peak of those before it.
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_mb"] = usage.ru_maxrss / 1024.0;
}
BENCHMARK(BM_RenderQueue)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_SpeechAlignment(benchmark::State& state) {
    const Json lines = Json::array({Json{{"line", "担架在哪？快把他抬上去！"}}, Json{{"line", "我不是故意的，你听我解释。"}},
                                    Json{{"line", "合同昨天就签字了，定金也付了。"}}, Json{{"line", "现场的录像呢？"}}});
    std::string transcript;
    // The transcript has no punctuation and swaps in sound-alike characters, such as 单价 for 担架, so
    // the lines cannot be found by exact search.
    for (int k = 0; k < 4; ++k) transcript += "单价在哪快把他抬上去我不是故意的你听我解释合同昨天就签定了订金也付了现厂的路像呢";
    const Json segments = Json::array({Json{{"start", 0}, {"end", 15}, {"text", transcript}}});
    for (auto _ : state) benchmark::DoNotOptimize(app::asr_check::audit(lines, segments));
    state.counters["transcript_chars"] = static_cast<double>(app::text::length(transcript));
}
BENCHMARK(BM_SpeechAlignment)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
