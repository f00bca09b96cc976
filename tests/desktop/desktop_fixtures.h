#pragma once
// Small project folders and a QApplication for the desktop tests and the
// screenshot program.
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QLayout>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>
#include <QtTest/qtestspontaneevent.h>
#include <QtCore/qtestsupport_core.h>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/base/json.h"
#include "app/base/process.h"
#include "app/pipeline/pipeline.h"
#include "app/project/runtime_paths.h"
#include "app/project/storage.h"
#include "tests/support/lock_holder.h"

namespace desktop_fixtures {

// Turns the event loop until the window's judgement of its episodes answers
// for the files and clip list as it knows them (its counts and marks drawn
// from it); false after `ms`.
template <class Window>
bool joins_judged(Window& window, int ms = 20000) {
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        const auto marks = window._episode_marks();
        if (!marks.all_unjudged && marks.unjudged.empty()) return true;
        if (waited.elapsed() > ms) return false;
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

// The accessible names of the cards a layout holds, in its order.
inline QStringList card_names(QLayout* grid) {
    QStringList names;
    for (int i = 0; grid && i < grid->count(); ++i)
        if (QWidget* card = grid->itemAt(i)->widget()) names << card->accessibleName();
    return names;
}

// Shows the window as the active one and lets the events of showing it run.
inline void show_active(QWidget* w) {
    w->show();
    w->activateWindow();
    QApplication::setActiveWindow(w);
    for (int i = 0; i < 10; ++i) QApplication::processEvents();
}

// Turns the mouse wheel by `notches` (positive away from the user, up) with
// the pointer at `global`, delivered as the window system delivers it: to the
// widget under the pointer, as input that Qt hands on to the parents of a
// widget that does not take it. Returns that widget.
inline QWidget* wheel_at(QWidget* window, const QPoint& global, int notches) {
    QWidget* under = window->childAt(window->mapFromGlobal(global));
    if (!under) under = window;
    QWheelEvent turn(under->mapFromGlobal(QPointF(global)), QPointF(global), QPoint(), QPoint(0, 120 * notches),
                     Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&turn);
    QApplication::instance()->notify(under, &turn);
    QApplication::processEvents();
    return under;
}

// Counts the events of one type each watched object receives (install it as
// their event filter); `total()` sums them.
struct EventCount : QObject {
    explicit EventCount(QEvent::Type counted) : type(counted) {}
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == type) ++counts[o];
        return false;
    }
    int total() const {
        int n = 0;
        for (const auto& [o, c] : counts) n += c;
        return n;
    }
    QEvent::Type type;
    std::map<QObject*, int> counts;
};

// Every value a scroll bar takes and its value at every paint of `view`, for
// as long as the watch lives: a page put back at its place shows no other.
struct ScrollWatch : QObject {
    ScrollWatch(QScrollBar* watched, QWidget* painted) : bar(watched), view(painted) {
        changed = QObject::connect(bar, &QScrollBar::valueChanged, [this](int v) { values.push_back(v); });
        view->installEventFilter(this);
    }
    ~ScrollWatch() override {
        QObject::disconnect(changed);
        if (view) view->removeEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) painted_at.push_back(bar->value());
        return false;
    }
    QPointer<QScrollBar> bar;
    QPointer<QWidget> view;
    QMetaObject::Connection changed;
    std::vector<int> values, painted_at;
};

// Asks the watched view for a paint and runs the event loop until it came:
// the view as the user sees it once everything pending has been shown.
inline bool paint_now(ScrollWatch& watch) {
    const std::size_t painted = watch.painted_at.size();
    watch.view->update();
    return QTest::qWaitFor([&] { return watch.painted_at.size() > painted; }, 120000);
}

// The largest difference of one colour channel between two images of one size
// (256 when their sizes differ): painting a part and painting the whole may
// round an edge's shade apart by a step or two.
inline int largest_channel_difference(const QImage& a, const QImage& b) {
    if (a.size() != b.size()) return 256;
    const QImage x = a.convertToFormat(QImage::Format_RGB32), y = b.convertToFormat(QImage::Format_RGB32);
    int largest = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col)
            largest = std::max({largest, std::abs(qRed(p[col]) - qRed(q[col])), std::abs(qGreen(p[col]) - qGreen(q[col])),
                                std::abs(qBlue(p[col]) - qBlue(q[col]))});
    }
    return largest;
}

inline QApplication& app() {
    static int argc = 1;
    static char name[] = "desktop_test";
    static char* argv[] = {name, nullptr};
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
    // Never destroyed: Qt's own statics are gone by the time exit handlers run.
    return *new QApplication(argc, argv);
}

// The QApplication, and an empty projects folder for the test about to run.
inline void fresh_projects() {
    app();
    std::error_code ec;
    std::filesystem::remove_all(app::runtime_paths::PROJECTS_DIR(), ec);
    std::filesystem::create_directories(app::runtime_paths::PROJECTS_DIR());
}

inline void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

inline void write_json(const std::filesystem::path& p, const app::Json& v) { app::storage::write_json(p, v); }

// The bytes of a real, tiny video (0.4 s, no sound) that ffmpeg decodes, made once.
inline const std::string& playable_video_bytes() {
    static const std::string bytes = [] {
        const std::filesystem::path file =
            std::filesystem::temp_directory_path() / ("vnt-playable-" + std::to_string(::getpid()) + ".mp4");
        app::process::Options options;
        options.timeout = 60;
        app::process::run({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "color=c=teal:s=64x114:r=10:d=0.4",
                           "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", file.string()},
                          options);
        std::ifstream in(file, std::ios::binary);
        std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::error_code ec;
        std::filesystem::remove(file, ec);
        return out;
    }();
    return bytes;
}

// An episode file of the project as a checked join leaves it: the file in
// 07_final_episodes and its completed record in 07_final_episodes.json, with
// the file's size and time, so the window takes it without decoding it.
inline std::filesystem::path joined_episode(const std::filesystem::path& project, int n, const std::string& bytes) {
    char name[32];
    std::snprintf(name, sizeof name, "episode_%03d.mp4", n);
    const std::filesystem::path video = project / "07_final_episodes" / name;
    write(video, bytes);
    const std::filesystem::path index = project / "07_final_episodes.json";
    app::Json records = std::filesystem::exists(index) ? app::storage::read_json(index) : app::Json::array();
    if (!records.is_array()) records = app::Json::array();
    for (auto it = records.begin(); it != records.end();)
        it = it->is_object() && it->value("episode", app::Json()) == app::Json(n) ? records.erase(it) : it + 1;
    struct stat st {};
    ::stat(video.c_str(), &st);
    const long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    records.push_back({{"episode", n},
                       {"status", "completed"},
                       {"path", video.string()},
                       {"inputs", app::Json::array()},
                       {"video", app::Json::array({video.string(), static_cast<long long>(st.st_size), ns})}});
    write_json(index, records);
    return video;
}

// A job of another program working in `folder`: it holds the folder's job
// lock, as a running job does, until it ends (`end()` or destruction).
struct JobElsewhere : test_support::LockHeldElsewhere {
    explicit JobElsewhere(const std::filesystem::path& folder)
        : LockHeldElsewhere(folder / app::pipeline::PIPELINE_LOCK_FILE) {}
};

// A project folder in the process's projects folder, at the storyboard stage,
// with a live-looking status.
inline std::filesystem::path storyboard_project(const std::string& name, const std::string& state = "completed") {
    const auto folder = app::runtime_paths::PROJECTS_DIR() / name;
    std::filesystem::create_directories(folder);
    write_json(folder / "config.json", {{"title", "雾港来信"}, {"generation_mode", "sample"}, {"episode_count", 24},
                                        {"source_files", {"第1章.txt", "第2章.txt"}}});
    write(folder / "source.txt", "雾港的清晨，邮差林舟推开锈蚀的铁门。");
    write_json(folder / "00_adapted_novel.json", {{"title", "雾港来信"}});
    write_json(folder / "01_story_bible.json", app::Json::object());
    write_json(folder / "02_series_outline.json", app::Json::object());
    write_json(folder / "03_scripts_index.json", app::Json::array());
    write_json(folder / "04_assets.json", app::Json::object());
    write(folder / "05_storyboards" / "episode_001.json", "{}");
    write_json(folder / "status.json", {{"state", state}, {"stage", "导演分镜"}, {"progress", 71.5}, {"step", 6},
                                        {"message", "第3集分镜生成中"}});
    write_json(folder / "cost_ledger.json", {{"calls", {{{"cost_cny", 0.125}}, {{"cost_cny", "0.5"}}}}});
    return folder;
}

// One episode as two windows may edit it: a title, a shot's action and camera
// move, a dialogue line and a field the text does not show.
inline app::Json ledger_board() {
    using app::Json;
    return {{"episode", 1},
            {"title", "账本"},
            {"clips", Json::array({{{"clip_id", "E01_C01"},
                                    {"scene", "账房"},
                                    {"duration_seconds", 8},
                                    {"video_prompt", "昏黄油灯，账本特写"},
                                    {"shots", Json::array({{{"shot_no", 1},
                                                            {"duration_seconds", 8},
                                                            {"framing", "近景"},
                                                            {"action", "翻开账本"},
                                                            {"movement", "缓推"}}})},
                                    {"dialogue", Json::array({{{"speaker", "林舟"},
                                                               {"line", "这笔账不对。"},
                                                               {"start_second", 1},
                                                               {"end_second", 3}}})}}})}};
}

// A project folder of an imported novel whose job stands at `stage` in `state`
// (status.json without a step: the window derives it from the stage).
inline std::filesystem::path live_project(const std::string& name, const std::string& state, const std::string& stage,
                                          const std::string& message = "") {
    const auto folder = app::runtime_paths::PROJECTS_DIR() / name;
    std::filesystem::create_directories(folder / "originals");
    write_json(folder / "config.json", {{"title", "雾港来信"}, {"generation_mode", "sample"}, {"episode_count", 12},
                                        {"adaptation_strength", 50},
                                        {"source_files", {"第1章.txt", "第2章.txt", "第10章.txt"}},
                                        {"merge_order", {"第1章.txt", "第2章.txt", "第10章.txt"}}});
    write(folder / "source.txt", "===== 来源：第1章.txt =====\n\n雾港的清晨，邮差林舟推开锈蚀的铁门。");
    write_json(folder / "status.json", {{"state", state}, {"stage", stage}, {"progress", 40}, {"message", message}});
    return folder;
}

// Runs `act` on the next modal dialog. Polled from the event loop: the dialog
// may only be built after pending events ran (the host blur processes events
// before the dialog exists).
inline void when_modal(const std::function<void(QWidget*)>& act) {
    auto* timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        QWidget* w = QApplication::activeModalWidget();
        if (!w) return;
        timer->stop();
        timer->deleteLater();
        // From a copy: an act that waits runs the event loop, which may
        // delete the timer and this slot with it.
        const auto run = act;
        run(w);
    });
    timer->start();
}

inline ::QPushButton* button(QWidget* dialog, const QString& text) {
    for (auto* b : dialog->findChildren<::QPushButton*>())
        if (b->text() == text) return b;
    return nullptr;
}

}  // namespace desktop_fixtures
