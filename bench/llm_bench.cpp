// What the engine adds to one model call: building the request, the loopback
// exchange with a service that answers at once, extraction and metering; and
// what recording one answer costs once a project's ledger is large.
#include <benchmark/benchmark.h>

#include "app/llm/cost.h"
#include "app/llm/responses_client.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_llm_server.h"
#include "tests/support/temp_dir.h"

using app::Json;
using namespace test_support;

namespace {

// Twelve episodes of Chinese text. The same value serves as the model's answer and, dumped to one
// line, as the user message, so both directions of the exchange carry a realistic payload.
Json sample_answer() {
    Json episodes = Json::array();
    for (int i = 1; i <= 12; ++i) {
        episodes.push_back({{"episode", i},
                            {"title", "第" + std::to_string(i) + "集：雨夜对峙"},
                            {"summary", "林晚在旧码头截住顾衡，逼问三年前那笔账款的去向，两人互不相让。"},
                            {"hook", "顾衡递出一张被雨水泡皱的收据。"}});
    }
    return Json{{"episodes", episodes}};
}

// Shared body of the three client benchmarks, which differ only in the model name and in whether
// the ledger has a file. Server, ledger and client are set up once, so the loop times repeated
// calls on a client that already exists.
void client_call(benchmark::State& state, const std::string& model, bool file_ledger) {
    FakeLlmServer server;
    // The reply is built once and captured by value; a request costs the fake server a copy of it
    // rather than a new serialization.
    const LlmReply reply = answer(sample_answer());
    server.set_default([reply](const LlmRequest&) { return reply; });
    const auto cfg = server.config(model);
    TempDir dir;
    // Without file_ledger the path is empty, so the comparison with the file-backed run shows what
    // keeping the ledger on disk adds to a call.
    app::cost::UsageLedger ledger(file_ledger ? dir / "cost_ledger.json" : std::filesystem::path(), std::nullopt,
                                  model);
    ledger.current_stage = "series_outline_batch";
    // The callback holds the ledger by reference. The ledger is declared before the client and so
    // destroyed after it; swapping the two would leave the client holding a dangling reference for
    // a while.
    app::llm::ResponsesClient client(cfg, [&ledger](const Json& data) { ledger.on_response(data); });
    // The same 6,000 characters as in BM_BareExchange. Change both together, or the difference
    // between the two results also reflects a different body size.
    const std::string system(6000, 'x');
    const std::string user = app::json::dump_line(sample_answer());
    for (auto _ : state) {
        // The reset is inside the timed loop, so its cost counts towards each call.
        client.reset();
        benchmark::DoNotOptimize(client.json(system, user, "{\"episodes\": [...]}", 16000, true));
    }
}

// The same exchange without the client, for the difference: one POST of a
// body of the same size on a fresh session, answer body kept as bytes.
void BM_BareExchange(benchmark::State& state) {
    FakeLlmServer server;
    const LlmReply reply = answer(sample_answer());
    server.set_default([reply](const LlmRequest&) { return reply; });
    // Serialized once ahead of the loop. The iterations only copy the finished text, which leaves
    // JSON building out of the baseline.
    const std::string body = app::json::dump_compact(
        Json{{"model", "deepseek-chat"},
             {"messages", Json::array({{{"role", "system"}, {"content", std::string(6000, 'x')}},
                                       {{"role", "user"}, {"content", app::json::dump_line(sample_answer())}}})}});
    for (auto _ : state) {
        // The request is built anew on each pass, so filling in the headers and copying the body
        // are part of the measured time.
        app::http::Request request;
        request.method = "POST";
        request.url = server.base_url() + "/chat/completions";
        request.headers = {{"Authorization", "Bearer sk-bench"}, {"Content-Type", "application/json"}};
        request.body = body;
        benchmark::DoNotOptimize(app::http::send(request));
    }
}
BENCHMARK(BM_BareExchange)->Unit(benchmark::kMicrosecond);

void BM_ClientCallChat(benchmark::State& state) { client_call(state, "deepseek-chat", false); }
void BM_ClientCallResponses(benchmark::State& state) { client_call(state, "gpt-5.1", false); }
void BM_ClientCallChatFileLedger(benchmark::State& state) { client_call(state, "deepseek-chat", true); }
BENCHMARK(BM_ClientCallChat)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientCallResponses)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientCallChatFileLedger)->Unit(benchmark::kMicrosecond);

// One recorded answer on a ledger file that already holds 10,000 entries.
void BM_LedgerAppendAt10k(benchmark::State& state) {
    TempDir dir;
    const auto path = dir / "cost_ledger.json";
    {
        // The inner block frees the large seed array before the ledger is opened and timed.
        Json entries = Json::array();
        for (int i = 0; i < 10000; ++i) {
            // Peak alternates and the input count runs from 12,000 to 21,999, so the entries are
            // not identical.
            entries.push_back({{"stage", "episode_script"}, {"model", "deepseek-chat"}, {"peak", i % 2 == 0},
                               {"input", 12000 + i}, {"output", 3000}, {"cached", 4000}, {"reasoning", 0},
                               {"cost_cny", 0.02816}, {"at", "2026-09-15 10:30:00"}});
        }
        write_file(path, app::json::dump_pretty(entries));
    }
    // Opened after the seed file is written, on the same path, so that the existing entries are
    // there for it to find.
    app::cost::UsageLedger ledger(path, std::nullopt, "deepseek-chat");
    ledger.current_stage = "storyboard";
    const Json data = {{"model", "deepseek-chat"},
                       {"usage", {{"prompt_tokens", 9000}, {"completion_tokens", 2500}, {"prompt_cache_hit_tokens", 3000}}}};
    // Each iteration records onto the same ledger, so it grows as the run goes on. The
    // entries_at_end counter shows how far it moved from the 10,000 it began with.
    for (auto _ : state) ledger.on_response(data);
    state.counters["entries_at_end"] = static_cast<double>(ledger.summary()["calls"].get<std::int64_t>());
}
BENCHMARK(BM_LedgerAppendAt10k)->Unit(benchmark::kMillisecond);

// Appends per second to one project ledger of 1,000 entries by one process
// alone, and by two processes at once (two windows of one project): the
// difference is what the shared file lock and the re-reads it forces cost.
void BM_LedgerAppendProcesses(benchmark::State& state) {
    constexpr int APPENDS = 200;
    constexpr int SEEDED = 1000;
    // The benchmark argument, 1 or 2, is the total number of writing processes, including this
    // one.
    const int writers = static_cast<int>(state.range(0));
    const Json data = {{"model", "deepseek-chat"},
                       {"usage", {{"prompt_tokens", 9000}, {"completion_tokens", 2500}, {"prompt_cache_hit_tokens", 3000}}}};
    Json seed = Json::array();
    for (int i = 0; i < SEEDED; ++i) {
        seed.push_back({{"stage", "episode_script"}, {"model", "deepseek-chat"}, {"peak", false}, {"input", 12000},
                        {"output", 3000}, {"cached", 4000}, {"reasoning", 0}, {"cost_cny", 0.02816},
                        {"at", "2026-09-15 10:30:00"}});
    }
    const std::string seeded = app::json::dump_pretty(seed);
    TempDir dir;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Each round gets its own folder and a newly seeded file, so entries from an earlier round
        // cannot distort the count checked below. This setup is done with the timer paused.
        const auto path = dir / ("round" + std::to_string(++round)) / "cost_ledger.json";
        write_file(path, seeded);
        // Runs both in the child processes and in this one. Each run opens its own ledger on the
        // shared path, as a separate window would, and returns 0 or 1, so the results can be added
        // up as a number of failures.
        const auto append = [&path, &data] {
            app::cost::UsageLedger ledger(path, std::nullopt, "deepseek-chat");
            ledger.current_stage = "storyboard";
            for (int i = 0; i < APPENDS; ++i) ledger.on_response(data);
            return ledger.write_error().empty() ? 0 : 1;
        };
        state.ResumeTiming();
        std::vector<pid_t> others;
        // The loop starts at 1 because this process is a writer itself: with 2 writers one child
        // is started. Children start before the local append so that the writers overlap, and
        // waiting for them afterwards makes the timed part last until the slowest has finished.
        for (int w = 1; w < writers; ++w) others.push_back(start_child(append));
        int failed = append();
        for (const pid_t pid : others) failed += wait_child(pid);
        state.PauseTiming();
        // The file itself is counted, not a ledger's memory. With two writers it has to hold 1000
        // + 2 x 200 = 1400 entries; a smaller number means one process overwrote what another had
        // added.
        const auto on_disk = app::json::parse(read_file(path)).size();
        if (failed != 0 || on_disk != static_cast<std::size_t>(SEEDED + writers * APPENDS))
            state.SkipWithError("entries were lost");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * writers * APPENDS);
}
// Real time is used because the CPU time of this process would leave out the children's work and
// the time spent waiting for the lock.
BENCHMARK(BM_LedgerAppendProcesses)->Arg(1)->Arg(2)->ArgName("writers")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
