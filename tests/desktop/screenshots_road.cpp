// The production road, rendered: a novel dropped on the empty window, the
// settings chosen, the pilot run by the run button against the loopback
// model, still and video services (real engine, real ffmpeg), the running
// pages caught while a paid request is held, the review pages of the pilot
// waiting for approval, the approval, the overview of the finished series,
// and step 7 once a clip file of it was deleted by hand.
#include "screenshots_road.h"

#include <QApplication>
#include <QBuffer>
#include <QPainter>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextEdit>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "app/assets/asset_images.h"
#include "app/base/fs.h"
#include "app/base/value.h"
#include "app/media/media_core.h"
#include "app/project/storage.h"
#include "app/project/runtime_paths.h"
#include "app/project/user_config.h"
#include "desktop/constants.h"
#include "desktop/main_window.h"
#include "desktop/pages/review_page.h"
#include "desktop/seams.h"
#include "desktop_fixtures.h"
#include "seam_fakes.h"
#include "tests/support/production_fakes.h"

namespace screenshots {

namespace {

namespace stdfs = std::filesystem;
using app::Json;

// The window's surface without its shadow margins, at the size the README shows.
constexpr int SURFACE_W = 1440;
constexpr int SURFACE_H = 900;

struct Output {
    QString dir;
    QString docs;
};


// Runs the event loop until `done` holds; false after `seconds`.
bool wait_until(const std::function<bool()>& done, int seconds) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > seconds * 1000) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(10);
    }
    return true;
}

// The window's surface: the grab without the transparent margins around it.
QImage surface_of(desktop::MainWindow* w) {
    const auto m = desktop::MainWindow::_outer_margins(false);
    return w->grab(w->rect().adjusted(m[0], m[1], -m[2], -m[3])).toImage();
}

void save_image(const QImage& image, const QString& path) {
    static QElapsedTimer since_start;
    if (!since_start.isValid()) since_start.start();
    // Best PNG compression: the README pictures are committed.
    if (!image.save(path, "PNG", 0)) std::fprintf(stderr, "could not write %s\n", qPrintable(path));
    std::printf("%s  (%.1f s)\n", qPrintable(path), since_start.elapsed() / 1000.0);
    std::fflush(stdout);
}

void save(const Output& out, desktop::MainWindow* w, const QString& name, const QString& docs_name = QString()) {
    settle(300);
    const QImage image = surface_of(w);
    save_image(image, out.dir + "/" + name + ".png");
    if (!docs_name.isEmpty() && !out.docs.isEmpty()) save_image(image, out.docs + "/" + docs_name + ".png");
}

void show_sized(desktop::MainWindow* w) {
    const auto m = desktop::MainWindow::_outer_margins(false);
    size_window(w, QSize(SURFACE_W + m[0] + m[2], SURFACE_H + m[1] + m[3]));
    w->show();
    settle(500);
}

// The loopback still service's picture for a prompt: a colour of its own and
// the name of the asset it shows, so that cards and a regenerated still can
// be told apart on the pages.
std::string still_picture(const std::string& prompt) {
    // (name, whether a person), longest name first.
    static const std::vector<std::pair<std::string, bool>> names = [] {
        std::vector<std::pair<std::string, bool>> out;
        const Json assets = test_support::production_assets();
        for (const char* kind : {"characters", "locations", "props"})
            for (const auto& item : assets.value(kind, Json::array()))
                out.emplace_back(item.value("name", ""), std::string(kind) == "characters");
        for (const auto& c : test_support::production_bible()["characters"]) out.emplace_back(c.value("name", ""), true);
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
        return out;
    }();
    QString name;
    bool person = false;
    for (const auto& [n, is_person] : names)
        if (!n.empty() && prompt.find(n) != std::string::npos) {
            name = QString::fromStdString(n);
            person = is_person;
            break;
        }
    const std::size_t hash = std::hash<std::string>{}(prompt);
    QImage image(384, 512, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, image.height());
    sky.setColorAt(0, QColor::fromHsv(static_cast<int>(hash % 360), 90, 150));
    sky.setColorAt(1, QColor::fromHsv(static_cast<int>((hash / 360) % 360), 120, 60));
    p.fillRect(image.rect(), sky);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 46));
    if (person) {
        p.drawEllipse(QPointF(192, 210), 70, 80);
        p.drawRoundedRect(QRectF(92, 300, 200, 260), 90, 90);
    } else {
        p.drawRect(QRectF(40, 150, 120, 250));
        p.drawRect(QRectF(190, 220, 150, 180));
        p.drawRect(QRectF(0, 400, 384, 112));
    }
    QFont font = QApplication::font();
    font.setPixelSize(44);
    font.setBold(true);
    p.setFont(font);
    p.setPen(QColor(255, 255, 255, 225));
    p.drawText(QRect(0, 400, image.width(), 90), Qt::AlignCenter, name.isEmpty() ? QString("资产") : name);
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// Holds the nth paid request of one route at the fake until released, so
// that the window can be grabbed while the job waits on it mid-run.
class Hold {
public:
    explicit Hold(test_support::ProductionFakes& fakes) : fakes_(fakes) {
        fakes_.on_paid_request([this](const std::string& route) { arrive(route); });
    }
    ~Hold() {
        release();
        fakes_.on_paid_request(nullptr);
    }

    void arm(const std::string& route, int nth) {
        std::lock_guard lock(mutex_);
        ++armed_;
        route_ = route;
        nth_ = nth;
        seen_ = 0;
    }
    // Whether the request of the hold armed last is being held now.
    bool holding() {
        std::lock_guard lock(mutex_);
        return held_ == armed_ && released_ < armed_;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = armed_;
            route_.clear();
        }
        cv_.notify_all();
    }

private:
    void arrive(const std::string& route) {
        std::unique_lock lock(mutex_);
        if (route_.empty() || route != route_ || ++seen_ != nth_) return;
        const int hold = held_ = armed_;
        // Never longer than the client's patience, whatever the window does.
        cv_.wait_for(lock, std::chrono::seconds(40), [this, hold] { return released_ >= hold; });
    }

    test_support::ProductionFakes& fakes_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string route_;
    int nth_ = 0;
    int seen_ = 0;
    // Generations: of the hold armed last, of the one that caught its request, of the last one released.
    int armed_ = 0;
    int held_ = 0;
    int released_ = 0;
};

class Road {
public:
    explicit Road(const Output& out) : out_(out), hold_(fakes_) {
        fakes_.images.still_for = still_picture;
        // Clips come back in the forms services and model changes hand back,
        // so the finished episodes shown are joined from clips that differ.
        fakes_.video.mixed_forms = true;
    }

    void run();

private:
    desktop::MainWindow* adopt(desktop::MainWindow* w) {
        // The road keeps every window it took: none is deleted when replaced.
        desktop::_windows().removeAll(w);
        windows_.emplace_back(w);
        show_sized(w);
        return w;
    }
    // The window that replaced `w` once its job ended, shown at the road's size.
    desktop::MainWindow* next_window(desktop::MainWindow* w, int seconds = 120) {
        // A replacement is made a part per turn: taken once it is whole.
        if (!wait_until([&] { return w->_whole_replacement() != nullptr; }, seconds)) {
            std::fprintf(stderr, "the job did not end: %s\n", status().dump().c_str());
            return nullptr;
        }
        desktop::MainWindow* next = w->_replacement.data();
        w->hide();
        return adopt(next);
    }
    // Grabs `w` while the nth request of `route` is held; false when the job never got there.
    bool grab_held(desktop::MainWindow* w, const QString& name, const QString& docs_name = QString(),
                   const std::function<bool()>& ready = {}) {
        if (!wait_until([&] { return hold_.holding(); }, 120)) {
            std::fprintf(stderr, "no held request for %s: %s\n", qPrintable(name), status().dump().c_str());
            return false;
        }
        // Two poller ticks: the page follows the files written before the hold.
        settle(2500);
        if (ready && !wait_until(ready, 15)) std::fprintf(stderr, "%s: the page did not show what it waits for\n", qPrintable(name));
        save(out_, w, name, docs_name);
        hold_.release();
        return true;
    }
    Json status() const {
        try {
            return app::storage::read_json(folder_ / "status.json");
        } catch (const std::exception& e) {
            return Json(e.what());
        }
    }
    void click_run(desktop::MainWindow* w) {
        if (!w->column.run_button || !w->column.run_button->isEnabled()) {
            std::fprintf(stderr, "the run button is not there to click\n");
            return;
        }
        w->column.run_button->click();
    }
    void review_pages(desktop::MainWindow* w);

    Output out_;
    test_support::ProductionFakes fakes_;
    Hold hold_;
    seam_fakes::ScriptedDialogs dialogs_;
    std::vector<std::unique_ptr<desktop::MainWindow>> windows_;
    stdfs::path folder_;
};

void Road::review_pages(desktop::MainWindow* w) {
    for (int step = 1; step <= 7; ++step) {
        w->show_step(step);
        settle(step == 5 || step == 7 ? 2500 : 800);
        save(out_, w, QString("road_review_step%1").arg(step));
    }
    // Step 5 further down: the stills below the portraits.
    w->show_step(5);
    settle(1500);
    if (auto* scroll = w->review_center ? w->review_center->findChild<QScrollArea*>() : nullptr) {
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        save(out_, w, "road_review_step5_stills");
    }
    // One still regenerated with an addition, through the regeneration queue.
    const Json assets = app::storage::read_json(folder_ / "04_assets.json");
    if (assets.contains("locations") && !assets["locations"].empty()) {
        const Json item = assets["locations"][0];
        dialogs_.regeneration_answers.push_back(std::make_pair(item, QString("夜景，路灯更暗")));
        const QString id = QString::fromStdString(item.value("id", ""));
        const std::string key = app::asset_images::record_key("locations", item["id"]);
        const auto show_card = [&] {
            auto* scroll = w->review_center ? w->review_center->findChild<QScrollArea*>() : nullptr;
            const auto card = w->_asset_image_widgets.find(key);
            if (scroll && card != w->_asset_image_widgets.end() && card->second.photo)
                scroll->ensureWidgetVisible(card->second.photo, 0, 160);
        };
        bool finished = false;
        QObject guard;  // the connection ends with this scope
        QObject::connect(w, &desktop::MainWindow::regenQueueFinished, &guard, [&finished] { finished = true; });
        hold_.arm("image:generate", 1);
        w->_regenerate_asset_image("locations", id);
        if (wait_until([&] { return hold_.holding(); }, 30)) {
            settle(800);
            show_card();
            save(out_, w, "road_review_step5_regenerating");
        }
        hold_.release();
        if (!wait_until([&] { return finished; }, 30)) std::fprintf(stderr, "the still was not regenerated\n");
        settle(1500);
        show_card();
        save(out_, w, "road_review_step5_regenerated");
    }
    // A storyboard line edited in the editor, saved after the quiet period.
    w->show_step(6);
    settle(800);
    if (auto* page = qobject_cast<desktop::ReviewPage*>(w->review_center); page && page->viewer()) {
        QTextEdit* viewer = page->viewer();
        QTextCursor cursor = viewer->document()->find("动作：");
        cursor.movePosition(QTextCursor::EndOfBlock);
        viewer->setTextCursor(cursor);
        viewer->insertPlainText("，窗外雨声更大");
        // Past the autosave's quiet period, while its toast shows.
        if (!wait_until([&] { return page->findChild<QLabel*>("saveToast") != nullptr; }, 10))
            std::fprintf(stderr, "no saved toast after the storyboard edit\n");
        settle(100);
        save(out_, w, "road_review_step6_saved");
        const std::string board = app::fs::read_utf8(folder_ / "05_storyboards" / "episode_001.json");
        if (board.find("窗外雨声更大") == std::string::npos) std::fprintf(stderr, "the storyboard edit was not saved\n");
        // A length the video service cannot make, marked where it is typed; then taken back.
        QTextCursor length = viewer->document()->find("时长：");
        if (!length.isNull()) {
            length.movePosition(QTextCursor::StartOfBlock);
            length.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
            viewer->setTextCursor(length);
            viewer->insertPlainText("时长：16.5秒");
            settle(1500);
            save(out_, w, "road_review_step6_length_marked");
            viewer->undo();
            settle(1500);
        }
        // A new block with its header and length but no shot line, marked where it stands; then taken back.
        QTextCursor end(viewer->document());
        end.movePosition(QTextCursor::End);
        viewer->setTextCursor(end);
        viewer->insertPlainText("\n\n###【第1集-09｜天台】\n时长：5秒");
        settle(1500);
        viewer->verticalScrollBar()->setValue(viewer->verticalScrollBar()->maximum());
        settle(300);
        save(out_, w, "road_review_step6_block_without_shots");
        viewer->undo();
        settle(1500);
    }
}

void Road::run() {
    desktop_fixtures::fresh_projects();
    desktop::set_dialogs(&dialogs_);
    app::media::set_pause_scale(0.001);
    ::setenv("CUSTOM_LLM_API_KEY", "sk-shots-road", 1);
    ::setenv("ARK_API_KEY", "sk-ark-road", 1);
    ::setenv("APIZ_API_KEY", "sk-apiz-road", 1);
    app::user_config::save(
        Json{{"script", {{"provider", "自定义接口"}, {"base_url", fakes_.llm.base_url()}, {"model", "deepseek-chat"}}},
             {"image", {{"provider", "apiz"}, {"base_url", fakes_.images.base_url()}}},
             {"video",
              {{"provider", "火山方舟 · Seedance 2.0"}, {"base_url", fakes_.video.base_url()}, {"model", "doubao-seedance-2-0-260128"}}}},
        desktop::CONFIG());
    const stdfs::path novel = app::runtime_paths::PROJECTS_DIR().parent_path() / "novels" / "雨夜欠条.txt";
    desktop_fixtures::write(novel, test_support::fixture_novel());

    // The empty window, and the novel dropped on it.
    desktop::MainWindow* w = adopt(new desktop::MainWindow(true));
    save(out_, w, "road_01_import");
    if (!w->import_page) return void(std::fprintf(stderr, "the empty window has no import page\n"));
    emit w->import_page->filesDropped({QString::fromStdString(novel.string())});
    w = next_window(w, 10);
    if (!w) return;
    folder_ = app::value::text_or_empty(w->state["folder"]);

    // Settings: three episodes, the rest as the user's defaults have them.
    if (w->column.side_count_spin) w->column.side_count_spin->setValue(3);
    settle(500);
    save(out_, w, "road_02_settings");

    // The pilot: text, assets and boards, caught at scripts, stills and boards.
    dialogs_.confirm_answers = {true};
    hold_.arm("llm:episode_script.txt", 2);
    click_run(w);
    if (!grab_held(w, "road_03_running_scripts", "running")) return;
    hold_.arm("image:generate", 5);
    if (!grab_held(w, "road_04_running_assets")) return;
    hold_.arm("llm:storyboard.txt", 2);
    if (!grab_held(w, "road_05_running_storyboards")) return;
    w = next_window(w);
    if (!w) return;
    save(out_, w, "road_06_awaiting_video");

    // The pilot's videos, caught at the last clip of the round (one episode
    // joined already: the two episodes render as parallel clip chains), then
    // the pilot waits for approval.
    dialogs_.confirm_answers = {true};
    hold_.arm("video:create", 16);
    click_run(w);
    // Joined episodes show as cards once their covers are cut.
    const auto cards_shown = [&w] {
        const auto* grid = w->running_page ? w->running_page->live_video_grid.data() : nullptr;
        if (!grid || grid->count() == 0) return false;
        const QWidget* card = grid->itemAt(0)->widget();
        return card && card->isVisible();
    };
    if (!grab_held(w, "road_07_running_video", QString(), cards_shown)) return;
    w = next_window(w);
    if (!w) return;
    save(out_, w, "road_08_awaiting_approval");
    review_pages(w);

    // Approval: the rest of the series, then the overview of the finished series.
    // The review above changed a still and a board, so the approval says which
    // finished clips are made again and asks first.
    w->show_live_progress();
    dialogs_.confirm_answers = {true};
    click_run(w);
    w = next_window(w);
    if (!w) return;
    save(out_, w, "road_09_completed");
    w->show_overview();
    wait_until([&] { return w->overview_donut && w->overview_donut->value() >= 100; }, 30);
    settle(1500);
    save(out_, w, "road_10_overview", "overview");

    // A clip file of episode 2 deleted by hand: step 7 marks the episode's file
    // the old version within seconds, and the run button counts it as remaining.
    std::error_code gone;
    stdfs::remove(folder_ / "06_video_clips" / "episode_002_E02_C04.mp4", gone);
    w->show_live_progress();
    wait_until([&] { return w->column.run_button->toolTip().contains("剩余约 1 集"); }, 15);
    settle(1500);
    save(out_, w, "road_11_clip_deleted");

    for (const auto& shown : dialogs_.shown)
        if (shown.kind == "notice")
            std::fprintf(stderr, "notice on the road: %s: %s\n", qPrintable(shown.title), qPrintable(shown.message));
}

bool opened_size = false;

}  // namespace

void keep_opened_size() { opened_size = true; }

void size_window(QWidget* w, const QSize& size) {
    if (!opened_size) w->resize(size);
}

void settle(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(10);
    }
}

void render_production_road(const QString& out_dir, const QString& docs_dir) {
    if (!docs_dir.isEmpty()) QDir().mkpath(docs_dir);
    {
        Road road({out_dir, docs_dir});
        road.run();
    }
    desktop::set_dialogs(nullptr);
    app::media::set_pause_scale(1.0);
    ::unsetenv("CUSTOM_LLM_API_KEY");
    ::unsetenv("ARK_API_KEY");
    ::unsetenv("APIZ_API_KEY");
    std::error_code ec;
    stdfs::remove(desktop::CONFIG(), ec);
}

}  // namespace screenshots
