// Result downloads through the HTTP layer against a loopback server, beside
// a plain read of the same bytes from disk; the cached file hash beside a
// cold hash of a 50 MB file.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/base/fs.h"
#include "app/media/file_hash.h"
#include "app/media/media_core.h"
#include "tests/support/fake_server.h"
#include "tests/support/temp_dir.h"

namespace {

// Binary sizes: 64 MiB here and 50 MiB below, that is 67,108,864 and 52,428,800 bytes.
constexpr std::size_t CLIP_BYTES = 64u << 20;   // a long 1080p clip
constexpr std::size_t HASH_BYTES = 50u << 20;

// Each byte depends only on its index, so a given size yields the same content every time. Index 1
// gives 2654435761 >> 13 = 324027, whose low byte is 187.
std::string payload(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
    return s;
}

struct Fixture {
    test_support::FakeServer server;
    test_support::TempDir dir;
    std::shared_ptr<std::string> body = std::make_shared<std::string>(payload(CLIP_BYTES));
    Fixture() {
        // The handler keeps its own shared pointer to the body. The body member is destroyed
        // before the server, so a plain reference could outlive the data.
        auto body_ref = body;
        server.server().Get("/clip.mp4", [body_ref](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(body_ref->size(), "video/mp4",
                                     [body_ref](size_t offset, size_t length, httplib::DataSink& sink) {
                                         // Hands over at most 1 MiB per call. The HTTP library
                                         // calls again with an advanced offset until the declared
                                         // size is sent, so the full clip takes 64 calls.
                                         sink.write(body_ref->data() + offset, std::min<size_t>(length, 1 << 20));
                                         return true;
                                     });
        });
        // The route is registered before the server starts, so no request can arrive ahead of it.
        server.start();
        test_support::write_file(dir / "same.mp4", *body);
    }
};

Fixture& fixture() {
    // Both transfer benchmarks share this one fixture, and whichever runs first builds it before
    // its loop begins.
    static Fixture f;
    return f;
}

void BM_DownloadThroughHttpLayer(benchmark::State& state) {
    auto& f = fixture();
    const auto target = f.dir / "out.mp4";
    // Each pass downloads to the same target path, so the disk holds one result rather than one
    // per iteration.
    for (auto _ : state) app::media::_download(f.server.base_url() + "/clip.mp4", target);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CLIP_BYTES));
}
BENCHMARK(BM_DownloadThroughHttpLayer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainReadOfSameBytes(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(app::fs::read_bytes(f.dir / "same.mp4"));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CLIP_BYTES));
}
BENCHMARK(BM_PlainReadOfSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

struct HashFile {
    test_support::TempDir dir;
    // Its initializer uses dir, so dir has to stay declared above it.
    std::filesystem::path path = dir / "reference.png";
    HashFile() { test_support::write_file(path, payload(HASH_BYTES)); }
};

HashFile& hash_file() {
    static HashFile h;
    return h;
}

void BM_FileSha256Cached(benchmark::State& state) {
    const auto& p = hash_file().path;
    // This first call fills the cache outside the timed loop, so the loop measures repeated
    // lookups.
    app::hashing::file_sha256(p);
    for (auto _ : state) benchmark::DoNotOptimize(app::hashing::file_sha256(p));
}
BENCHMARK(BM_FileSha256Cached)->Unit(benchmark::kMicrosecond);

void BM_FileSha256Cold(benchmark::State& state) {
    const std::string p = hash_file().path.string();
    std::int64_t version = -1;
    // A new key each time: the whole file is read and hashed.
    for (auto _ : state) benchmark::DoNotOptimize(app::hashing::_digest(p, version--, 0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * HASH_BYTES));
}
BENCHMARK(BM_FileSha256Cold)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
