// Overhead of the step-5 regeneration queue per request, against an image
// call that returns at once: acceptance on the GUI thread, the hand-over to
// the queue thread, the state and result signals and their slots. Each
// iteration queues a run of requests and waits for its one end-of-run report;
// the fixed 0.3 s quiet period that ends a run is taken off before dividing.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <chrono>
#include <filesystem>

#include "app/project/runtime_paths.h"
#include "app/project/storage.h"
#include "desktop/image_work.h"
#include "desktop/main_window.h"
#include "desktop/seams.h"

namespace {

using app::Json;

QApplication& application() {
    static int argc = 1;
    static char name[] = "regen_queue_bench";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        const QString data = QDir::tempPath() + "/vnt-regen-bench";
        QDir(data).removeRecursively();
        qputenv("VNT_USER_DATA_DIR", data.toUtf8());
        return new QApplication(argc, argv);
    }();
    return *app;
}

// No modal dialog may stop the measurement.
struct SilentDialogs : desktop::DialogService {
    void notice(QWidget*, const QString&, const QString&) override {}
    bool confirm(QWidget*, const QString&, const QString&, const QString&) override { return false; }
};

void BM_RegenQueuePerRequest(benchmark::State& state) {
    application();
    static SilentDialogs silent;
    desktop::set_dialogs(&silent);
    const auto folder = app::runtime_paths::PROJECTS_DIR() / "bench_project";
    std::filesystem::create_directories(folder);
    app::storage::write_json(folder / "config.json", {{"title", "基准"}});
    desktop::ImageEngine instant;
    instant.still = [](const std::filesystem::path&, const app::models::ImageConfig&, const Json& record, bool,
                       const std::string&) { return Json{{"kind", record["kind"]}, {"id", record["id"]}, {"path", ""}}; };
    desktop::set_image_engine(&instant);
    {
        desktop::MainWindow window(false, QString::fromStdString(folder.string()));
        int runs = 0;
        QObject::connect(&window, &desktop::MainWindow::regenQueueFinished, &window, [&](int, int) { ++runs; });
        const int n = static_cast<int>(state.range(0));
        app::models::ImageConfig config;
        config.api_key = "k";
        long long serial = 0;
        for (auto _ : state) {
            const int target = runs + 1;
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < n; ++i) {
                const std::string id = "P" + std::to_string(serial++);
                window._enqueue_regen({{"key", "props:" + id},
                                       {"kind", "props"},
                                       {"id", id},
                                       {"folder", folder.string()},
                                       {"image_cfg", config.to_json()},
                                       {"record", {{"kind", "props"}, {"id", id}, {"prompt", "怀表"}}},
                                       {"prompt_addition", ""}});
            }
            while (runs < target) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            state.SetIterationTime(std::max(0.0, seconds - 0.3) / n);
        }
    }
    desktop::set_image_engine(nullptr);
}
BENCHMARK(BM_RegenQueuePerRequest)->Arg(50)->Arg(500)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
