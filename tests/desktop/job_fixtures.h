#pragma once
// A window driving a scripted job: the job starter records each launch and
// registers a job whose state, stage and progress the test sets; its thread
// is alive until the test says otherwise. The user configuration names a
// usable script model, the dialogs and the clock are the scripted seams.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QPointer>
#include <QTest>
#include <QUrl>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <utility>

#include "app/base/fs.h"
#include "app/pipeline/job_registry.h"
#include "app/project/runtime_paths.h"
#include "app/project/user_config.h"
#include "desktop/constants.h"
#include "desktop/job_control.h"
#include "desktop/main_window.h"
#include "desktop_fixtures.h"
#include "seam_fakes.h"
#include "tests/desktop/road_config.h"
#include "tests/support/production_fakes.h"

namespace job_fixtures {

namespace stdfs = std::filesystem;
using app::Json;

struct Launch {
    app::models::ProjectConfig config;
    std::optional<stdfs::path> resume;
    std::string mode;
};

// Local time without an offset, as jobs write "updated_at".
inline std::string local_stamp(double epoch) {
    const std::time_t t = static_cast<std::time_t>(epoch);
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    return text;
}

inline Json read(const stdfs::path& path) { return app::json::parse(app::fs::read_utf8(path)); }

// Runs the event loop until `done` holds; false after `seconds`.
inline bool wait_until(const std::function<bool()>& done, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QTest::qWait(50);
    }
    return true;
}

// The window replacing `w`, once it is whole (a replacement is made a part per
// turn of the event loop); null if there is none after `seconds`.
// `w` itself may be gone by then: a window of the application's own is
// deleted once the new one has taken over, perhaps between two looks.
inline desktop::MainWindow* whole_replacement(desktop::MainWindow* w, int seconds) {
    QPointer<desktop::MainWindow> next = w->_replacement;
    QObject told;
    if (!next) QObject::connect(w, &desktop::MainWindow::handed_over, &told, [&next](desktop::MainWindow* n) { next = n; });
    if (!wait_until([&] { return next && next->_built; }, seconds)) return nullptr;
    return next;
}

// A window the test owns and deletes: taken from the application, which
// would delete a window of its own once another replaced it.
class OwnedWindow {
public:
    OwnedWindow(desktop::MainWindow* w) : w_(w) { desktop::_windows().removeAll(w); }
    OwnedWindow(std::unique_ptr<desktop::MainWindow> w) : OwnedWindow(w.release()) {}
    OwnedWindow(OwnedWindow&& other) noexcept : w_(std::exchange(other.w_, nullptr)) {}
    OwnedWindow& operator=(OwnedWindow&& other) noexcept {
        std::swap(w_, other.w_);
        return *this;
    }
    ~OwnedWindow() { delete w_; }
    desktop::MainWindow* get() const { return w_; }
    desktop::MainWindow* operator->() const { return w_; }
    explicit operator bool() const { return w_ != nullptr; }

private:
    desktop::MainWindow* w_;
};

// Drags files from outside over `target` and drops them there.
inline void drop_files(QWidget* target, const QStringList& paths) {
    auto* mime = new QMimeData;
    QList<QUrl> urls;
    for (const QString& p : paths) urls << QUrl::fromLocalFile(p);
    mime->setUrls(urls);
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    delete mime;
}

// The text of the newest toast over the window.
inline std::string toast(desktop::MainWindow& w) {
    const auto toasts = w.centralWidget()->findChildren<QLabel*>("saveToast");
    return toasts.isEmpty() ? std::string() : toasts.back()->text().toStdString();
}

inline void write_user_config(const Json& video = {{"provider", "火山方舟 · Seedance 2.0"},
                                                    {"base_url", "https://ark.example/api/v3"},
                                                    {"model", "doubao-seedance-2-0-260128"}}) {
    app::user_config::save(Json{{"script", {{"provider", "自定义接口"}, {"base_url", "http://127.0.0.1:9/v1"}, {"model", "m-1"}}},
                                {"video", video},
                                {"image", {{"provider", "ark"}, {"base_url", "http://127.0.0.1:9"}}}},
                           desktop::CONFIG());
}

class Jobs : public ::testing::Test {
protected:
    seam_fakes::SeamScope seams;
    std::vector<Launch> launches;
    std::string job_id;
    std::atomic<bool> alive{true};
    std::string started_folder;  // the folder the job reports; its resume folder when empty

    void SetUp() override {
        desktop_fixtures::app();
        ::setenv("CUSTOM_LLM_API_KEY", "sk-desk-0042", 1);
        write_user_config();
        desktop::set_job_starter([this](app::models::ProjectConfig config, std::optional<stdfs::path> resume,
                                        const std::string& mode) {
            launches.push_back({config, resume, mode});
            auto record = app::pipeline::REGISTRY().create();
            job_id = record->id;
            const std::string folder = !started_folder.empty() ? started_folder : resume ? resume->string() : "";
            app::pipeline::REGISTRY().update(job_id, {{"project_dir", folder}});
            return app::pipeline::REGISTRY().get(job_id);
        });
        desktop::set_thread_probe([this](const std::string& id) -> std::optional<bool> {
            if (id != job_id) return std::nullopt;
            return alive.load();
        });
    }
    void TearDown() override {
        desktop::set_job_starter(nullptr);
        desktop::set_thread_probe(nullptr);
        ::unsetenv("CUSTOM_LLM_API_KEY");
        std::error_code ec;
        stdfs::remove(desktop::CONFIG(), ec);  // later suites start without a user configuration
    }

    // A storyboard-stage project in the projects folder whose status was written 10 s ago.
    stdfs::path project(const std::string& name, const std::string& state) {
        std::error_code ec;
        stdfs::remove_all(app::runtime_paths::PROJECTS_DIR() / name, ec);
        const auto folder = desktop_fixtures::storyboard_project(name, state);
        Json status = read(folder / "status.json");
        status["updated_at"] = local_stamp(seams.clock.wall - 10);
        desktop_fixtures::write_json(folder / "status.json", status);
        return folder;
    }

    std::unique_ptr<desktop::MainWindow> window(const stdfs::path& folder) {
        auto w = std::make_unique<desktop::MainWindow>(false, QString::fromStdString(folder.string()));
        w->_resume_timer->stop();
        return w;
    }

    // A window whose run button started the scripted job, which then writes
    // the project's status as it stood (a window opened on a live status no
    // job holds shows it interrupted and writes that).
    std::unique_ptr<desktop::MainWindow> launched(const stdfs::path& folder) {
        const Json written = read(folder / "status.json");
        auto w = window(folder);
        w->state["status_state"] = "ready";
        seams.dialogs.confirm_answers = {true};
        w->run_clicked();
        EXPECT_EQ(w->active_job_id.toStdString(), job_id);
        desktop_fixtures::write_json(folder / "status.json", written);
        return w;
    }

    void set_job(const std::vector<app::pipeline::Field>& fields) { app::pipeline::REGISTRY().update(job_id, fields); }
};

}  // namespace job_fixtures
