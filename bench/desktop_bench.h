#pragma once
// Shared pieces of the desktop benchmarks: resident memory, turning the event
// loop for a while, an application for a child process, and project folders
// made by the real engine against
// the loopback production fakes (model, stills, videos; real ffmpeg joins and
// covers) with the media pauses scaled down, so the window reads what a real
// run leaves behind. Call with VNT_USER_DATA_DIR pointing at the bench's own
// folder: the projects go under its projects folder.
#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/media/media_core.h"
#include "app/pipeline/pipeline.h"
#include "app/project/runtime_paths.h"
#include "desktop/main_window.h"
#include "desktop/seams.h"
#include "tests/support/production_fakes.h"
#include "tests/support/temp_dir.h"

namespace desktop_bench {

inline long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// Turns the event loop for `ms` (workers hand their results back, deferred deletes run).
inline void settle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Turns the event loop until `done` holds; false after `seconds`.
inline bool wait_until(const std::function<bool()>& done, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        settle(20);
    }
    return true;
}

// Every question answered yes; the notices kept as "title：message".
class YesDialogs : public desktop::DialogService {
public:
    void notice(QWidget*, const QString& title, const QString& message) override {
        notices.push_back((title + "：" + message).toStdString());
    }
    bool confirm(QWidget*, const QString&, const QString&, const QString&) override { return true; }
    std::vector<std::string> notices;
};

// The application of a process that shows one window.
struct BenchApp {
    int argc = 1;
    char name[8] = "bench";
    char* argv[2] = {name, nullptr};
    QApplication app{argc, argv};
};

// What a bench of windows stands on: offscreen, a user data folder of its own
// (configuration, keys, projects), the application in the interface font, and
// every question answered yes.
struct WindowsGround {
    WindowsGround() {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("VNT_USER_DATA_DIR", data.path().c_str(), 1);
        app = std::make_unique<BenchApp>();
        desktop::install_ui_font();
        desktop::set_dialogs(&dialogs);
    }
    test_support::TempDir data;
    std::unique_ptr<BenchApp> app;
    YesDialogs dialogs;
};

// The main windows the application holds.
inline int main_windows() {
    int n = 0;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (qobject_cast<desktop::MainWindow*>(top)) ++n;
    return n;
}

// The three jobs a user starts for a series (text and the pilot's boards, the
// pilot's videos, the approved rest): a finished series of `episodes` in
// `name`. Throws when a job ends anywhere else.
inline std::filesystem::path make_finished_project(const std::string& name, int episodes) {
    const auto folder = app::runtime_paths::PROJECTS_DIR() / name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    app::media::set_pause_scale(0.001);
    test_support::ProductionFakes fakes;
    auto cfg = fakes.config(episodes, 2, "ark");
    cfg.video.concurrency = 8;
    const char* expected[] = {"awaiting_video", "awaiting_approval", "completed"};
    for (int run = 0; run < 3; ++run) {
        if (run == 2) cfg.pilot_approved = true;
        const auto job = test_support::run_job(cfg, folder, app::pipeline::Pipeline::MODE_FULL, std::chrono::seconds(3600));
        if (job.state != expected[run])
            throw std::runtime_error("run " + std::to_string(run + 1) + " ended " + job.state + ": " + job.message);
    }
    app::media::set_pause_scale(1.0);
    return folder;
}

}  // namespace desktop_bench
