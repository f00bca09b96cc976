// The main window built for real: construction modes, title, sidebar looks,
// project switching, the disk poller, timers of closed windows and the
// interrupted-job check.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QGraphicsBlurEffect>
#include <QScreen>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <atomic>
#include <functional>
#include <future>
#include <memory>

#include "app/base/fs.h"
#include "app/pipeline/job_lock.h"
#include "app/pipeline/pipeline.h"
#include "app/project/storage.h"
#include "app/project/runtime_paths.h"
#include "app/project/user_config.h"
#include "desktop/constants.h"
#include "desktop/dialogs/model_dialog.h"
#include "desktop/dialogs/project_manager_dialog.h"
#include "desktop/icons.h"
#include "desktop/main_window.h"
#include "desktop/theme.h"
#include "desktop/thread_handoff.h"
#include "desktop/widgets/dialog_title_bar.h"
#include "desktop_fixtures.h"
#include "job_fixtures.h"
#include "tests/support/lock_holder.h"
#include "seam_fakes.h"

using app::Json;
using namespace desktop;
using desktop_fixtures::button;
using desktop_fixtures::when_modal;
namespace stdfs = std::filesystem;

namespace {

class Window : public ::testing::Test {
protected:
    void SetUp() override {
        desktop_fixtures::fresh_projects();
        ::unsetenv("VNT_SAFE_RENDER");
    }
    static QString q(const stdfs::path& p) { return QString::fromStdString(p.string()); }
    static Json status_of(const stdfs::path& folder) { return app::json::parse(app::fs::read_utf8(folder / "status.json")); }
};



// Every worker of the pool kept busy until release(): what the window hands it meanwhile waits.
class PoolHeld {
public:
    PoolHeld() : _workers(QThreadPool::globalInstance()->maxThreadCount()) {
        for (int i = 0; i < _workers; ++i)
            handoff::start_on_pool([held = _held] {
                ++held->running;
                held->go.wait();
            });
    }
    ~PoolHeld() { release(); }
    // True once every worker holds (what ran before them is done).
    bool holding() const {
        return job_fixtures::wait_until([&] { return _held->running == _workers; }, 20);
    }
    void release() {
        if (_released) return;
        _released = true;
        _held->let_go.set_value();
    }

private:
    struct Held {
        std::atomic<int> running{0};
        std::promise<void> let_go;
        std::shared_future<void> go = let_go.get_future().share();
    };
    int _workers;
    std::shared_ptr<Held> _held = std::make_shared<Held>();
    bool _released = false;
};

// The status cell of a clip's row in the overview's task table; empty without one.
QString overview_status(MainWindow& w, const QString& clip) {
    auto* table = w.overview_center ? w.overview_center->findChild<QTableWidget*>() : nullptr;
    for (int row = 0; table && row < table->rowCount(); ++row)
        if (table->item(row, 0) && table->item(row, 0)->text().endsWith(" / " + clip)) return table->item(row, 1)->text();
    return {};
}

// Four clips of the first episode, none made yet, written as the project's clip list.
Json four_clips(const stdfs::path& folder) {
    Json tasks = Json::array();
    for (int c = 1; c <= 4; ++c)
        tasks.push_back({{"episode", 1}, {"clip_id", "E001_C0" + std::to_string(c)}, {"status", "pending"}});
    desktop_fixtures::write_json(folder / "06_video_jobs.json", tasks);
    return tasks;
}

QString number_look(MainWindow& w, int step) {
    return std::get<1>(w.step_widgets[static_cast<std::size_t>(step - 1)])->property("stepLook").toString();
}

}  // namespace

TEST_F(Window, ThemeFontPlaceholderIsReplaced) {
    EXPECT_TRUE(QSS().contains("'PingFang SC'"));
    EXPECT_FALSE(QSS().contains("PLACEHOLDER_UI_FONT"));
}

TEST_F(Window, BlankWorkspace) {
    MainWindow w(true);
    EXPECT_EQ(w.windowTitle(), "Vantorel — 未创建项目");
    // 1536 × 960, shrunk to the screen's available area less the shadow band, never below the minimum.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(w.width(), std::max(1200, std::min(1536, std::max(480, area.width() - 48))));
    EXPECT_EQ(w.height(), std::max(760, std::min(960, std::max(360, area.height() - 48))));
    EXPECT_EQ(w.minimumSize(), QSize(1200, 760));
    EXPECT_EQ(w.centralWidget()->objectName(), "windowRoot");
    EXPECT_TRUE(w.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_FALSE(w.job_timer->isActive());
    EXPECT_EQ(w.job_timer->interval(), 800);
    EXPECT_EQ(w.remote_timer->interval(), 1000);
    EXPECT_EQ(w._live_center_signature, Json::array({"step", 1}));
    ASSERT_EQ(w.step_widgets.size(), 7u);
    EXPECT_EQ(number_look(w, 1), "active");
    for (int step = 2; step <= 7; ++step) {
        EXPECT_EQ(number_look(w, step), "idle") << step;
        EXPECT_FALSE(std::get<0>(w.step_widgets[static_cast<std::size_t>(step - 1)])->available) << step;
    }
    EXPECT_TRUE(w.skill_label->text().startsWith("资料技能  "));
    EXPECT_TRUE(w.new_project_button->isEnabled());
}

TEST_F(Window, SafeRender) {
    ::setenv("VNT_SAFE_RENDER", "1", 1);
    MainWindow w(true);
    EXPECT_FALSE(w.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_FALSE(w.windowFlags() & Qt::NoDropShadowWindowHint);
    EXPECT_EQ(MainWindow::_outer_margins(true), (std::array<int, 4>{0, 0, 0, 0}));
    w.set_blurred(true);
    EXPECT_EQ(w.centralWidget()->graphicsEffect(), nullptr);
    ::setenv("VNT_SAFE_RENDER", "true", 1);
    MainWindow normal(true);
    EXPECT_TRUE(normal._safe_render == false);
    normal.set_blurred(true);
    normal.set_blurred(true);
    EXPECT_NE(qobject_cast<QGraphicsBlurEffect*>(normal.centralWidget()->graphicsEffect()), nullptr);
    normal.set_blurred(false);
    EXPECT_EQ(normal.centralWidget()->graphicsEffect(), nullptr);
}

TEST_F(Window, ProjectTitleSidebarAndStepPages) {
    const auto folder = desktop_fixtures::storyboard_project("雾港来信_1");
    desktop_fixtures::write(folder / "05_storyboards_index.json", "{}");
    MainWindow w(false, q(folder));
    EXPECT_EQ(w.windowTitle(), "Vantorel — 雾港来信  ·  雾港来信_1");
    EXPECT_EQ(w.state["step"], 6);
    EXPECT_FALSE(w.job_timer->isActive());  // "completed"
    for (int step = 1; step <= 5; ++step) EXPECT_EQ(number_look(w, step), "done") << step;
    EXPECT_EQ(number_look(w, 6), "active");
    EXPECT_EQ(number_look(w, 7), "idle");
    // The looks are drawn by the window's style sheet: the middle of each number
    // shows its fill, a done number only its border, the active row its shade.
    const auto centre_of_number = [&](int step) {
        QLabel* number = std::get<1>(w.step_widgets[static_cast<std::size_t>(step - 1)]);
        return number->grab().toImage().pixelColor(3, 3).name();
    };
    EXPECT_EQ(centre_of_number(6), "#c8ff24");
    EXPECT_EQ(centre_of_number(7), "#303632");
    QLabel* done = std::get<1>(w.step_widgets[0]);
    EXPECT_EQ(done->grab().toImage().pixelColor(0, done->height() / 2).name(), "#5fd38a");
    StepNavRow* active_row = std::get<0>(w.step_widgets[5]);
    EXPECT_EQ(active_row->grab().toImage().pixelColor(active_row->width() - 3, active_row->height() / 2).name(), "#212b22");

    QSignalSpy dummy(w.center_stack, &QStackedWidget::currentChanged);
    w.show_step(7);  // no output of step 7: nothing happens
    EXPECT_FALSE(w.viewing_step.has_value());
    w.show_step(3);
    EXPECT_EQ(w.viewing_step, 3);
    EXPECT_EQ(number_look(w, 3), "active");
    EXPECT_EQ(number_look(w, 6), "done");  // looking back leaves later steps done
    EXPECT_EQ(w.center_stack->currentWidget(), w.review_center);
    w.show_live_progress();
    EXPECT_FALSE(w.viewing_step.has_value());
    EXPECT_EQ(w.center_stack->currentWidget(), w.live_center);

    // Clicking a sidebar row opens its page.
    StepNavRow* row2 = std::get<0>(w.step_widgets[1]);
    w.show();
    QTest::mouseClick(row2, Qt::LeftButton);
    EXPECT_EQ(w.viewing_step, 2);

    w.show_overview();
    EXPECT_TRUE(w.title_bar->overview_button->isChecked());
    EXPECT_EQ(w.center_stack->currentWidget(), w.overview_center);
    w.close();
}

TEST_F(Window, RunningProjectFollowsTheStatusFileOnlyWhenItChanges) {
    const auto folder = desktop_fixtures::storyboard_project("live_1", "running");
    auto live = app::storage::FileLock::try_acquire(folder / app::pipeline::PIPELINE_LOCK_FILE);  // a job of another window owns it
    MainWindow w(false, q(folder));
    EXPECT_TRUE(w.job_timer->isActive());
    EXPECT_FALSE(w.new_project_button->isEnabled());
    EXPECT_FALSE(w.open_project_button->isEnabled());
    EXPECT_FALSE(w.title_bar->config_button->isEnabled());
    EXPECT_EQ(w._live_center_signature, Json::array({"running"}));
    w._poll_disk_status();
    EXPECT_EQ(w.state["step"], 6);
    desktop_fixtures::write_json(folder / "status.json", {{"state", "running"}, {"stage", "视频生成中"}, {"progress", 90}});
    w._poll_disk_status();
    EXPECT_EQ(w.state["step"], 7);
    EXPECT_EQ(w.state["status_state"], "running");
    w.close();
    EXPECT_FALSE(w.job_timer->isActive());
    EXPECT_FALSE(w._resume_timer->isActive());
}

// Built a part per turn, a window of a running project ends as one built at
// once; it takes up its job's polling only once whole, and shows after that.
TEST_F(Window, BuiltInTurnsEndsAsBuiltAtOnceAndShowsOnceWhole) {
    const auto folder = desktop_fixtures::storyboard_project("turns_1", "running");
    auto live = app::storage::FileLock::try_acquire(folder / app::pipeline::PIPELINE_LOCK_FILE);
    MainWindow at_once(false, q(folder));
    MainWindow turns(false, q(folder), MainWindow::Building::in_turns);
    EXPECT_FALSE(turns._built);
    EXPECT_FALSE(turns.column.run_button);
    EXPECT_FALSE(turns.job_timer->isActive());
    bool shown_whole = false;
    turns.show_when_built([&] { shown_whole = turns._built && turns.isVisible(); });
    // The resume check is set going as the window is whole; a loaded machine
    // may take its second before the window shows.
    bool resume_set = false, resume_taken = false;
    QObject::connect(&turns, &MainWindow::built, [&] { resume_set = turns._resume_timer->isActive(); });
    QObject::connect(turns._resume_timer, &QTimer::timeout, [&] { resume_taken = true; });
    QApplication::processEvents();
    EXPECT_FALSE(turns._built);  // one part per turn, not all in the first
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown_whole; }, 5000));
    EXPECT_TRUE(turns.job_timer->isActive());
    EXPECT_TRUE(resume_set);
    EXPECT_TRUE(turns._resume_timer->isActive() || resume_taken);
    EXPECT_FALSE(turns.new_project_button->isEnabled());
    EXPECT_EQ(turns._live_center_signature, at_once._live_center_signature);
    EXPECT_EQ(turns.findChildren<QWidget*>().size(), at_once.findChildren<QWidget*>().size());
    EXPECT_EQ(turns.column.run_status_label->text(), at_once.column.run_status_label->text());
    for (int step = 1; step <= 7; ++step) EXPECT_EQ(number_look(turns, step), number_look(at_once, step)) << step;
    // Tab reaches the same controls in the same order, under the same names.
    const auto tab_chain = [](QWidget& window) {
        QStringList chain;
        for (QWidget* w = window.nextInFocusChain(); w && w != &window; w = w->nextInFocusChain())
            if (w->focusPolicy() & Qt::TabFocus) chain << QString(w->metaObject()->className()) + ":" + w->accessibleName();
        return chain;
    };
    EXPECT_EQ(tab_chain(turns), tab_chain(at_once));
    turns.close();
    at_once.close();
}

// A window shown paints each of its widgets once, not a second time for the
// requests its widgets post as they are shown.
TEST_F(Window, AShownWindowPaintsItsWidgetsOnce) {
    desktop_fixtures::EventCount count(QEvent::Paint);
    const auto folder = q(desktop_fixtures::storyboard_project("painted_once", "completed"));
    for (const auto& [project, in_turns] : {std::pair{QString(), false}, {QString(), true}, {folder, true}}) {
        count.counts.clear();
        MainWindow w(project.isEmpty(), project, in_turns ? MainWindow::Building::in_turns : MainWindow::Building::at_once);
        bool shown = false;
        w.show_when_built([&] { shown = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return w._built; }, 5000));
        std::vector<QWidget*> watched;
        for (QWidget* child : w.findChildren<QWidget*>())
            // Labels that take no focus: one taking it on showing repaints for its ring.
            if (qobject_cast<QLabel*>(child) && child->focusPolicy() == Qt::NoFocus) watched.push_back(child);
        for (QWidget* child : watched) child->installEventFilter(&count);
        ASSERT_TRUE(QTest::qWaitFor([&] { return shown; }, 5000));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        QTest::qWait(200);
        int painted = 0;
        for (QWidget* child : watched) {
            // Shown and not scrolled out of its page's view.
            if (!child->isVisible() || child->visibleRegion().isEmpty()) continue;
            ++painted;
            EXPECT_EQ(count.counts[child], 1) << project.toStdString() << " " << qobject_cast<QLabel*>(child)->text().toStdString();
        }
        EXPECT_GT(painted, 10) << project.toStdString() << in_turns;
        for (QWidget* child : watched) child->removeEventFilter(&count);
        w.close();
    }
}

// Work for later turns runs a piece a turn, in the order asked: what a piece
// posts is taken before the next piece, even when both were asked for at once.
// A piece whose object is gone is dropped.
TEST_F(Window, LaterTurnsRunAPieceATurnInOrder) {
    std::vector<std::string> ran;
    QObject context;
    auto* gone = new QObject;
    later_turn(&context, [&] {
        ran.push_back("a");
        QMetaObject::invokeMethod(&context, [&] { ran.push_back("posted by a"); }, Qt::QueuedConnection);
    });
    later_turn(gone, [&] { ran.push_back("gone"); });
    later_turn(&context, [&] {
        ran.push_back("b");
        later_turn(&context, [&] { ran.push_back("c"); });
    });
    delete gone;
    EXPECT_TRUE(ran.empty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return ran.size() == 4; }, 5000));
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "posted by a", "b", "c"}));
}

// A window that fails while built in turns is dropped whole and says so; the
// window it was to replace stays.
TEST_F(Window, AWindowThatCannotBeBuiltInTurnsIsDropped) {
    MainWindow old(true);
    old.show();
    QPointer<MainWindow> broken = new MainWindow(QString(), std::async(std::launch::deferred, [] { return Json::array(); }), 0,
                                                 MainWindow::Building::in_turns);
    QSignalSpy failed(broken.data(), &MainWindow::build_failed);
    old._hand_over_to(broken);
    EXPECT_TRUE(QTest::qWaitFor([&] { return broken.isNull(); }, 5000));
    EXPECT_EQ(failed.count(), 1);
    EXPECT_TRUE(old._replacement.isNull());
    EXPECT_TRUE(old.isVisible());
    old.close();
}

// The window reads the clip list once as it opens: its first reading while
// following the job then parses only the record that changed since.
TEST_F(Window, OpeningReadsTheClipListOnceForTheFollowingToo) {
    const auto folder = desktop_fixtures::storyboard_project("clips_1", "running");
    auto live = app::storage::FileLock::try_acquire(folder / app::pipeline::PIPELINE_LOCK_FILE);
    Json tasks = Json::array();
    for (int c = 1; c <= 4; ++c)
        tasks.push_back({{"episode", 1}, {"clip_id", "E001_C0" + std::to_string(c)}, {"status", "pending"}});
    desktop_fixtures::write_json(folder / "06_video_jobs.json", tasks);
    MainWindow w(false, q(folder));
    EXPECT_EQ(w.state["tasks"], tasks);
    tasks[2]["status"] = "running";
    desktop_fixtures::write_json(folder / "06_video_jobs.json", tasks);
    ASSERT_TRUE(w._read_clip_list(folder / "06_video_jobs.json"));
    EXPECT_EQ(w._clip_list_read.parsed_last(), 1u);
    EXPECT_EQ(w.state["tasks"], tasks);
    w.close();
}

// The overview is drawn from the state in hand and built again from the
// project read on a worker. A poll of the clip list between the two brings the
// state in hand up to that reading: the page, drawn before the poll, is still
// built again.
TEST_F(Window, TheOverviewIsBuiltAgainWhenAPollCameBeforeItsReading) {
    const auto folder = desktop_fixtures::storyboard_project("overview_poll_1");
    Json tasks = four_clips(folder);
    MainWindow w(false, q(folder));
    ASSERT_TRUE(job_fixtures::wait_until([&] { return w._files_seen.has_value(); }, 20));  // its first look taken
    tasks[2]["status"] = "failed";  // not polled yet
    desktop_fixtures::write_json(folder / "06_video_jobs.json", tasks);
    {
        PoolHeld held;  // the reading waits until the page is drawn and polled
        ASSERT_TRUE(held.holding());
        w.show_overview();
        ASSERT_TRUE(job_fixtures::wait_until([&] { return !overview_status(w, "E001_C03").isEmpty(); }, 20));
        EXPECT_EQ(overview_status(w, "E001_C03"), "pending");
        w._refresh_clip_list();
        ASSERT_EQ(w.state["tasks"], tasks);
    }
    EXPECT_TRUE(job_fixtures::wait_until([&] { return overview_status(w, "E001_C03") == "failed"; }, 20))
        << overview_status(w, "E001_C03").toStdString();
    w.close();
}

// The overview's reading of the project may be older than the poll that came
// before its answer: the next poll reads the clip list again.
TEST_F(Window, APollAfterTheOverviewTookAnOlderReadingReadsTheClipListAgain) {
    const auto folder = desktop_fixtures::storyboard_project("overview_poll_2");
    const Json read_then = four_clips(folder);
    MainWindow w(false, q(folder));
    w.show_overview();
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(20000));  // read, its answer not taken yet
    Json tasks = read_then;
    tasks[2]["status"] = "failed";
    desktop_fixtures::write_json(folder / "06_video_jobs.json", tasks);
    w._refresh_clip_list();
    ASSERT_EQ(w.state["tasks"], tasks);
    ASSERT_TRUE(job_fixtures::wait_until([&] { return w.state["tasks"] == read_then; }, 20));  // the answer taken
    w._refresh_clip_list();
    EXPECT_EQ(w.state["tasks"], tasks);
    w.close();
}

// A window whose project another process works on offers no paid run that
// cannot start: the click says so at once, before any confirmation, whether
// a job or pictures being made hold the project.
TEST_F(Window, ARunClickRefusesAtOnceWhileAnotherProcessHoldsTheProject) {
    const auto folder = desktop_fixtures::storyboard_project("held_elsewhere", "completed");
    seam_fakes::SeamScope seams;
    MainWindow w(false, q(folder));
    const std::vector<std::pair<std::string, std::string>> holders = {
        {app::pipeline::PIPELINE_LOCK_FILE, app::pipeline::project_busy_message(folder)},
        {app::pipeline::IMAGES_LOCK_FILE, app::pipeline::images_busy_message("角色定妆图全部生成")}};
    for (const auto& [file, refusal] : holders) {
        test_support::LockHeldElsewhere other(folder / file,
                                              file == app::pipeline::IMAGES_LOCK_FILE ? "角色定妆图全部生成" : "");
        ASSERT_TRUE(other.held()) << file;
        seams.dialogs.shown.clear();
        w.column.run_button->click();
        ASSERT_EQ(seams.dialogs.shown.size(), 1u) << file;
        EXPECT_EQ(seams.dialogs.shown[0].kind, "notice") << file;
        EXPECT_EQ(seams.dialogs.shown[0].title, "启动失败") << file;
        EXPECT_EQ(seams.dialogs.shown[0].message.toStdString(), refusal) << file;
        EXPECT_TRUE(w.active_job_id.isEmpty());
    }
    // Free again: the click asks for its confirmation as before.
    seams.dialogs.shown.clear();
    w.column.run_button->click();
    ASSERT_EQ(seams.dialogs.shown.size(), 1u);
    EXPECT_EQ(seams.dialogs.shown[0].kind, "confirm");
    w.close();
}

TEST_F(Window, StoppingStateLocksSwitchingWithoutRunControls) {
    const auto folder = desktop_fixtures::storyboard_project("stop_1", "stopping");
    const desktop_fixtures::JobElsewhere job(folder);
    MainWindow w(false, q(folder));
    EXPECT_TRUE(w.job_timer->isActive());
    EXPECT_FALSE(w.new_project_button->isEnabled());
    EXPECT_TRUE(w.title_bar->config_button->isEnabled());
    w.close();
}

TEST_F(Window, InterruptedProjectIsSetCancelledOnlyWhenNoJobOwnsIt) {
    const auto folder = desktop_fixtures::storyboard_project("crash_1", "running");
    {
        auto live = app::storage::FileLock::try_acquire(folder / app::pipeline::PIPELINE_LOCK_FILE);
        MainWindow w(false, q(folder));
        w._resume_if_interrupted();
        EXPECT_EQ(status_of(folder)["state"], "running");  // a live job's status is never rewritten
        w.close();
    }
    seam_fakes::SeamScope seams;  // the resume's run confirmation is declined
    MainWindow w(false, q(folder));
    // The one-shot check after construction asks.
    ASSERT_TRUE(job_fixtures::wait_until([&] { return !seams.dialogs.shown.empty(); }, 10));
    ASSERT_EQ(seams.dialogs.shown.size(), 1u);
    EXPECT_EQ(seams.dialogs.shown[0].title, "生成样片");
    const Json status = status_of(folder);
    EXPECT_EQ(status["state"], "cancelled");
    EXPECT_EQ(status["message"], "上次任务已中断，未继续生成；检查点已保留，可重新生成");
    EXPECT_EQ(status["stage"], "导演分镜");  // the rest of the record stays
    EXPECT_EQ(w.state["status_state"], "cancelled");
    EXPECT_TRUE(w.new_project_button->isEnabled());
    w.close();
}

TEST_F(Window, ClosedWindowDoesNotRunItsDelayedCheck) {
    const auto folder = desktop_fixtures::storyboard_project("crash_2", "running");
    auto* w = new MainWindow(false, q(folder));
    w->close();
    QTest::qWait(1200);
    // Shown interrupted at once, but never offered for resumption, so never declined.
    EXPECT_EQ(status_of(folder)["message"], "任务已中断（后台线程已退出），检查点已保留，可重新生成");
    delete w;
}

TEST_F(Window, NewProjectAsksAndReplacesTheWindow) {
    const auto folder = desktop_fixtures::storyboard_project("old_1");
    MainWindow w(false, q(folder));
    w.show();
    w.active_job_id = "job1";
    QString title;
    when_modal([&](QWidget* d) {
        title = d->findChild<DialogTitleBar*>()->findChildren<QLabel*>().last()->text();
        QTest::mouseClick(button(d, "确定"), Qt::LeftButton);
    });
    w._open_project();
    EXPECT_EQ(title, "请先停止生成");
    w.active_job_id.clear();

    QString asked;
    when_modal([&](QWidget* d) {
        for (auto* l : d->findChildren<QLabel*>()) asked += l->text();
        QTest::mouseClick(button(d, "取消"), Qt::LeftButton);
    });
    w._new_project();
    EXPECT_TRUE(asked.contains("保留：旧项目全部文件"));
    EXPECT_TRUE(asked.contains(q(folder)));
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(w._replacement.isNull());
    when_modal([](QWidget* d) { QTest::mouseClick(button(d, "新建项目"), Qt::LeftButton); });
    w._new_project();
    ASSERT_FALSE(w._replacement.isNull());
    // Built in turns, then shown in place of this one.
    ASSERT_TRUE(job_fixtures::whole_replacement(&w, 20));
    ASSERT_TRUE(job_fixtures::wait_until([&] { return !w.isVisible(); }, 20));
    EXPECT_TRUE(w._replacement->isVisible());
    EXPECT_EQ(w._replacement->state["title"], "未创建项目");
    EXPECT_TRUE(QFileInfo::exists(q(folder / "source.txt")));
    w._replacement->close();
    delete w._replacement.data();
}

TEST_F(Window, OpenProjectHereOrInANewWindow) {
    const auto a = desktop_fixtures::storyboard_project("a_1");
    const auto b = desktop_fixtures::storyboard_project("b_1");
    desktop_fixtures::write_json(b / "status.json", {{"state", "ready"}, {"stage", ""}});
    MainWindow w(false, q(a));
    w.show();
    const int before = _windows().size();
    w._open_project_new(q(b));
    ASSERT_EQ(_windows().size(), before + 1);
    MainWindow* other = _windows().last();
    EXPECT_EQ(other->state["folder"], b.string());
    EXPECT_TRUE(w.isVisible());
    other->close();

    QString text;
    when_modal([&](QWidget* d) {
        for (auto* l : d->findChildren<QLabel*>()) text += l->text() + "|";
        QTest::mouseClick(button(d, "确定"), Qt::LeftButton);
    });
    w._open_project_here(q(b));
    ASSERT_FALSE(w._replacement.isNull());
    EXPECT_FALSE(w.isVisible());
    EXPECT_TRUE(text.contains("雾港来信\n第 5 步 · 就绪\n\n检查点全部保留，可直接点「生成样片」。"));
    EXPECT_EQ(_windows().last(), w._replacement);
    w._replacement->close();
}

// A row whose folder went away (or lost its config.json) after the list was
// read opens nothing: opening it would load the newest project instead.
TEST_F(Window, OpeningAVanishedProjectOpensNothing) {
    const auto a = desktop_fixtures::storyboard_project("here_1");
    seam_fakes::SeamScope seams;
    MainWindow w(false, q(a));
    w.show();
    const int windows_before = _windows().size();
    struct Case {
        const char* how;
        bool keep_folder;  // only its config.json goes
    };
    const Case cases[] = {{"本窗打开", false}, {"新窗打开", false}, {"double-click", false}, {"Enter", false},
                          {"本窗打开", true}};
    for (const Case& c : cases) {
        const auto gone = desktop_fixtures::storyboard_project("gone_1");
        desktop_fixtures::write_json(gone / "status.json", {{"state", "ready"}});
        QStringList listed_after;
        bool still_open = false;
        when_modal([&](QWidget* d) {
            auto* dialog = qobject_cast<ProjectManagerDialog*>(d);
            ASSERT_NE(dialog, nullptr);
            int row = -1;
            for (int r = 0; r < dialog->table->rowCount(); ++r)
                if (dialog->table->item(r, 5)->text() == q(gone)) row = r;
            ASSERT_GE(row, 0);
            dialog->table->selectRow(row);
            std::error_code ec;
            if (c.keep_folder) stdfs::remove(gone / "config.json", ec);
            else stdfs::remove_all(gone, ec);
            if (std::string(c.how) == "double-click") {
                const QRect cell = dialog->table->visualRect(dialog->table->model()->index(row, 0));
                // As a real double click arrives: a click, then the double click on the same cell.
                QTest::mouseClick(dialog->table->viewport(), Qt::LeftButton, {}, cell.center());
                QTest::mouseDClick(dialog->table->viewport(), Qt::LeftButton, {}, cell.center());
                QTest::mouseRelease(dialog->table->viewport(), Qt::LeftButton, {}, cell.center());
            } else if (std::string(c.how) == "Enter") {
                dialog->table->setFocus();
                QTest::keyClick(dialog->table, Qt::Key_Return);
            } else {
                QTest::mouseClick(button(d, c.how), Qt::LeftButton);
            }
            still_open = dialog->isVisible();
            for (int r = 0; r < dialog->table->rowCount(); ++r) listed_after << dialog->table->item(r, 5)->text();
            dialog->reject();
        });
        w._open_project();
        EXPECT_TRUE(still_open) << c.how;
        EXPECT_FALSE(listed_after.contains(q(gone))) << c.how;  // the list was read again
        EXPECT_TRUE(listed_after.contains(q(a))) << c.how;
        ASSERT_FALSE(seams.dialogs.shown.empty()) << c.how;
        EXPECT_EQ(seams.dialogs.shown.back().title, "工程无法打开") << c.how;
        EXPECT_TRUE(seams.dialogs.shown.back().message.contains(q(gone))) << c.how;
        EXPECT_TRUE(seams.dialogs.shown.back().message.contains(c.keep_folder ? "config.json" : "找不到工程目录"))
            << seams.dialogs.shown.back().message.toStdString();
        EXPECT_TRUE(w._replacement.isNull()) << c.how;
        EXPECT_TRUE(w.isVisible()) << c.how;
        EXPECT_EQ(w.state["folder"], a.string()) << c.how;
        EXPECT_EQ(_windows().size(), windows_before) << c.how;
        std::error_code ec;
        stdfs::remove_all(gone, ec);
    }
    // Asked directly, the window refuses the same way.
    const std::size_t shown = seams.dialogs.shown.size();
    w._open_project_here(q(a / "missing"));
    w._open_project_new(q(a / "missing"));
    ASSERT_EQ(seams.dialogs.shown.size(), shown + 2);
    EXPECT_TRUE(seams.dialogs.shown.back().message.contains(q(a / "missing")));
    EXPECT_TRUE(w._replacement.isNull());
    EXPECT_EQ(_windows().size(), windows_before);
    w.close();
}

TEST_F(Window, AdoptingAFolderKeepsTheViewedStep) {
    const auto a = desktop_fixtures::storyboard_project("a_2");
    const auto b = desktop_fixtures::storyboard_project("b_2");
    MainWindow w(false, q(a));
    w.show_step(3);
    const QString title = w.windowTitle();
    w._adopt_project_folder(q(a));  // the folder already bound: nothing reloads
    EXPECT_EQ(w.windowTitle(), title);
    w._adopt_project_folder(q(a / "missing"));
    EXPECT_EQ(w.state["folder"], a.string());
    w._adopt_project_folder(q(b));
    EXPECT_EQ(w.state["folder"], b.string());
    EXPECT_EQ(w.viewing_step, 3);
    EXPECT_TRUE(w.windowTitle().endsWith("b_2"));
    EXPECT_EQ(number_look(w, 3), "active");
    w.close();
}

TEST_F(Window, TitleBarButtonsAndMaximise) {
    MainWindow w(true);
    w.show();
    QTest::mouseClick(w.title_bar->overview_button, Qt::LeftButton);
    EXPECT_TRUE(w.title_bar->overview_button->isChecked());
    EXPECT_EQ(w.center_stack->currentWidget(), w.overview_center);
    QString title;
    bool model_dialog = false;
    when_modal([&](QWidget* d) {
        model_dialog = qobject_cast<ModelDialog*>(d) != nullptr;
        auto* bar = d->findChild<DialogTitleBar*>();
        title = bar->findChildren<QLabel*>().last()->text();
        QTest::mouseClick(bar->close_button, Qt::LeftButton);  // closing saves
    });
    QTest::mouseClick(w.title_bar->config_button, Qt::LeftButton);
    EXPECT_EQ(title, "配置");
    EXPECT_TRUE(model_dialog);
    EXPECT_TRUE(app::user_config::load(CONFIG()).data.contains("video"));
    EXPECT_EQ(w.centralWidget()->graphicsEffect(), nullptr);  // the blur is gone after the dialog

    const QImage restore_glyph = icon("restore", "#e8ece9", 18).pixmap(18, 18).toImage();
    const QImage maximize_glyph = icon("maximize", "#e8ece9", 18).pixmap(18, 18).toImage();
    QTest::mouseDClick(w.title_bar, Qt::LeftButton, {}, QPoint(600, 20));
    EXPECT_TRUE(w.isMaximized());
    EXPECT_EQ(w.title_bar->max_button->icon().pixmap(18, 18).toImage(), restore_glyph);
    w.title_bar->toggle_max();
    EXPECT_FALSE(w.isMaximized());
    EXPECT_EQ(w.title_bar->max_button->icon().pixmap(18, 18).toImage(), maximize_glyph);
    // A drag with the right button, or a move without a press on the bar, moves nothing.
    const QPoint before = w.pos();
    QTest::mousePress(w.title_bar, Qt::RightButton, {}, QPoint(600, 20));
    QTest::mouseMove(w.title_bar, QPoint(700, 60));
    QTest::mouseRelease(w.title_bar, Qt::RightButton, {}, QPoint(700, 60));
    EXPECT_EQ(w.pos(), before);
    EXPECT_FALSE(w.title_bar->_drag.has_value());
    w.close();
}
