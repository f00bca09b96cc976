// The main road broken off in the middle of the storyboards, then the program
// started again on the same project: once by the user's stop, once by the
// program dying with the run. Either way the run goes on from its checkpoints
// and the finished series has paid for every saved result once; only the
// storyboard request cut off in flight is asked again.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/media/media_core.h"
#include "app/pipeline/job_registry.h"
#include "app/pipeline/stops.h"
#include "app/project/runtime_paths.h"
#include "app/project/user_config.h"
#include "desktop/constants.h"
#include "desktop/main_window.h"
#include "desktop_fixtures.h"
#include "job_fixtures.h"
#include "seam_fakes.h"
#include "tests/support/child_process.h"
#include "tests/support/production_fakes.h"

using app::Json;
using job_fixtures::wait_until;
using job_fixtures::whole_replacement;
using namespace test_support;
namespace stdfs = std::filesystem;

extern char** environ;

namespace {

// Set in the first program's process: the file describing the job it runs.
constexpr const char* FIRST_PROGRAM_JOB = "VNT_TEST_FIRST_PROGRAM_JOB";

// The first program's process runs its job before any test or fake service
// of its own is made, then leaves; a kill ends it sooner.
class FirstProgramRole : public ::testing::Environment {
public:
    void SetUp() override {
        const char* job_file = std::getenv(FIRST_PROGRAM_JOB);
        if (!job_file) return;
        int code = 0;
        try {
            const Json job = job_fixtures::read(job_file);
            auto config = app::models::ProjectConfig::from_json(job["config"]);
            if (job["named_again"].is_array()) {
                config.named_again.emplace();
                for (const Json& clip : job["named_again"])
                    config.named_again->emplace(clip[0].get<std::int64_t>(), clip[1].get<std::string>());
            }
            desktop_fixtures::app();
            app::media::set_pause_scale(0.001);
            run_job(config, job["folder"].get<std::string>(), job["mode"].get<std::string>());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "the first program's job failed: %s\n", e.what());
            code = 98;
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
};
[[maybe_unused]] const auto* const first_program_role = ::testing::AddGlobalTestEnvironment(new FirstProgramRole);

// A short series keeps the road quick: its pilot is one episode.
constexpr int EPISODES = 2;
constexpr int PILOT = 1;

class ProductionRestart : public ::testing::Test {
protected:
    seam_fakes::SeamScope seams;
    ProductionFakes fakes;
    stdfs::path folder = app::runtime_paths::PROJECTS_DIR() / "雨夜欠条_restart";
    std::vector<job_fixtures::OwnedWindow> windows;
    std::atomic<int> held{0};
    std::atomic<bool> ending{false};
    pid_t first_program = -1;  // the process of a run started by the first program

    void SetUp() override {
        desktop_fixtures::app();
        // Real time for the job's own pacing: the window's clock only measures it.
        desktop::set_clock(nullptr);
        app::media::set_pause_scale(0.001);
        job_fixtures::write_road_config(fakes);
        stdfs::remove_all(folder);
        desktop_fixtures::write(folder / "source.txt", fixture_novel());
        desktop_fixtures::write_json(
            folder / "config.json",
            {{"title", "雨夜欠条"}, {"episode_count", EPISODES}, {"pilot_episodes", PILOT}, {"generation_mode", "sample"}});
    }

    void TearDown() override {
        ending = true;  // frees any request still held
        if (first_program > 0) {
            ::kill(first_program, SIGKILL);
            wait_child(first_program);
        }
        desktop::set_job_starter(nullptr);
        desktop::set_thread_probe(nullptr);
        for (auto& window : windows) window->close();
        app::media::set_pause_scale(1.0);
        job_fixtures::clear_road_config();
    }

    // The program started on the project: a new window bound to its folder.
    desktop::MainWindow* open_program() {
        windows.emplace_back(std::make_unique<desktop::MainWindow>(false, QString::fromStdString(folder.string())));
        return windows.back().get();
    }

    // The first program's run: this test program started again, a fresh
    // process (a fork of this one would inherit locks and pools held by its
    // threads), running only the job it is handed; the window's keys come
    // with the environment, its services with the user configuration.
    pid_t start_first_program(const app::models::ProjectConfig& config, const stdfs::path& resume,
                              const std::string& mode) {
        Json named = Json::array();
        if (config.named_again)
            for (const auto& [episode, clip] : *config.named_again) named.push_back(Json::array({episode, clip}));
        const stdfs::path job_file = folder.parent_path() / (folder.filename().string() + "_first_program.json");
        desktop_fixtures::write_json(job_file, {{"config", config.to_json()},
                                                {"named_again", config.named_again ? named : Json()},
                                                {"folder", resume.string()},
                                                {"mode", mode}});
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind(std::string(FIRST_PROGRAM_JOB) + "=", 0) != 0) env.emplace_back(*e);
        env.push_back(std::string(FIRST_PROGRAM_JOB) + "=" + job_file.string());
        // Built before the fork: the child only replaces itself.
        std::vector<char*> envp;
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string self = "/proc/self/exe", filter = "--gtest_filter=ProductionRestart.*";
        char* argv[] = {self.data(), filter.data(), nullptr};
        return start_child([&] {
            ::execve("/proc/self/exe", argv, envp.data());
            return 127;
        });
    }

    // The window that replaces this one when its job ends at a gate or finishes.
    desktop::MainWindow* next_window(desktop::MainWindow* w) {
        // A generous ceiling: it only guards against a run that never ends.
        desktop::MainWindow* next = whole_replacement(w, 600);
        if (!next) return nullptr;
        windows.emplace_back(next);
        return windows.back().get();
    }

    // Clicks the run button and waits for the window that replaces this one.
    desktop::MainWindow* run_to_next_window(desktop::MainWindow* w) {
        QTest::mouseClick(w->column.run_button, Qt::LeftButton);
        EXPECT_FALSE(w->active_job_id.isEmpty());
        return next_window(w);
    }

    // Holds the pilot's storyboard requests at the model until `release` holds:
    // the run is caught inside step 6 with the pilot's requests in flight.
    void hold_pilot_storyboards(std::function<bool()> release) {
        auto seen = std::make_shared<std::atomic<int>>(0);
        fakes.on_paid_request([this, seen, release](const std::string& route) {
            if (route != "llm:storyboard.txt" || seen->fetch_add(1) >= PILOT) return;
            ++held;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!ending && !release() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
    }

    // From the pilot waiting before its videos: the gate's confirmation, the
    // approval, the finished series; then what was paid.
    void finish_series(desktop::MainWindow* w) {
        ASSERT_EQ(w->state["status_state"], "awaiting_video");
        EXPECT_EQ(saved_boards(), static_cast<std::size_t>(PILOT));
        seams.dialogs.confirm_answers = {true};
        w = run_to_next_window(w);
        ASSERT_TRUE(w) << status().dump();
        EXPECT_EQ(seams.dialogs.shown.back().title, "生成样片视频");
        EXPECT_EQ(w->state["status_state"], "awaiting_approval");
        w = run_to_next_window(w);
        ASSERT_TRUE(w) << status().dump();
        const Json finished = status();
        EXPECT_EQ(finished["state"], "completed") << finished.dump();
        EXPECT_EQ(w->state["status_state"], "completed");
        EXPECT_TRUE(w->column.run_button->isEnabled());
        EXPECT_FALSE(w->column.stop_button->isEnabled());

        // Every paid request of an uninterrupted run once, and the pilot's
        // storyboards cut off in flight asked again.
        const CountMap expected = {
            {"llm:character_rename.txt", 1}, {"llm:setting_rewrite.txt", 1}, {"llm:novel_rewrite.txt", 1},
            {"llm:story_bible.txt", 1},      {"llm:story_comparison.txt", 1}, {"llm:series_outline_batch.txt", 1},
            {"llm:episode_script.txt", EPISODES}, {"llm:assets.txt", 1}, {"llm:storyboard.txt", EPISODES + PILOT},
            {"image:generate", 9},                {"video:create", 8 * EPISODES},
        };
        EXPECT_EQ(count_differences(expected, fakes.paid_counts()), std::vector<std::string>{});
        EXPECT_TRUE(seams.dialogs.messages("notice").isEmpty())
            << seams.dialogs.messages("notice").join("\n").toStdString();
    }

    // The offer to go on from `step`, reusing what is saved.
    static std::string sample_offer(int step, const char* name) {
        return "【生成样片】从第 " + std::to_string(step) + " 步（" + name +
               "）生成前 " + std::to_string(PILOT) + " 集。\n范围：第4、5、6、7步均只处理前 " + std::to_string(PILOT) +
               " 集，完成后暂停等你确认。\n"
               "保留：已完成的结果直接复用，不重复生成。\n费用：会调用图像与视频模型。";
    }

    Json status() const { return job_fixtures::read(folder / "status.json"); }

    std::size_t saved_boards() const {
        std::size_t n = 0;
        std::error_code ec;
        for (const auto& entry : stdfs::directory_iterator(folder / "05_storyboards", ec))
            if (entry.path().extension() == ".json") ++n;
        return n;
    }
};

}  // namespace

TEST_F(ProductionRestart, StopInTheStoryboardsThenRestartFinishesWithoutPayingTwice) {
    // The held answers come only after the run has ended on the stop (it clears the flag then).
    std::atomic<bool> stop_pressed{false};
    hold_pilot_storyboards([&] { return stop_pressed && !app::pipeline::is_stop_requested(folder); });

    desktop::MainWindow* w = open_program();
    w->_resume_timer->stop();
    seams.dialogs.confirm_answers = {true};
    QTest::mouseClick(w->column.run_button, Qt::LeftButton);
    ASSERT_FALSE(w->active_job_id.isEmpty());
    ASSERT_TRUE(wait_until([&] { return held == PILOT; }, 120)) << status().dump();
    ASSERT_TRUE(wait_until([&] { return w->column.run_button->toolTip().startsWith("并行分镜 · "); }, 10))
        << w->column.run_button->toolTip().toStdString();
    EXPECT_EQ(w->state["step"], 6);
    EXPECT_FALSE(w->column.run_button->isEnabled());
    EXPECT_TRUE(w->column.stop_button->isEnabled());

    // The user stops: the window says so at once and keeps the project open.
    QTest::mouseClick(w->column.stop_button, Qt::LeftButton);
    stop_pressed = true;
    EXPECT_EQ(w->column.run_button->text(), "正在停止");
    EXPECT_FALSE(w->column.stop_button->isEnabled());
    ASSERT_TRUE(wait_until([&] { return w->active_job_id.isEmpty(); }, 60)) << status().dump();
    EXPECT_TRUE(w->_replacement.isNull());
    EXPECT_EQ(w->state["status_state"], "cancelled");
    EXPECT_EQ(w->column.run_status_label->text(), "已停止");
    EXPECT_EQ(w->column.run_button->text(), "生成样片");
    EXPECT_TRUE(w->column.run_button->isEnabled());
    EXPECT_FALSE(w->column.stop_button->isEnabled());
    EXPECT_FALSE(w->job_timer->isActive());
    Json stopped = status();
    EXPECT_EQ(stopped["state"], "cancelled") << stopped.dump();
    EXPECT_EQ(stopped["message"], "任务已停止，当前阶段及检查点均已保留");
    EXPECT_EQ(saved_boards(), 0u);  // the cut answers never arrived
    EXPECT_EQ(fakes.paid_counts()["video:create"], 0u);

    // The program ends and starts again on the same project. A stop by the user
    // is no interruption: the window shows the stopped project at its last
    // finished step and asks nothing by itself, even after its resume check ran.
    w->close();
    const std::size_t questions = seams.dialogs.shown.size();
    w = open_program();
    EXPECT_EQ(w->state["status_state"], "cancelled");
    EXPECT_EQ(w->state["step"], 5);  // no storyboard was saved
    EXPECT_EQ(w->state["runtime_step"], 6);
    ASSERT_TRUE(wait_until([&] { return w->_built && !w->_resume_timer->isActive(); }, 10));  // the check ran
    EXPECT_EQ(seams.dialogs.shown.size(), questions);
    EXPECT_EQ(w->column.run_status_label->text(), "并行分镜");  // the last task's stage
    EXPECT_EQ(w->column.run_button->text(), "生成样片");
    EXPECT_TRUE(w->column.run_button->isEnabled());
    EXPECT_FALSE(w->column.stop_button->isEnabled());
    EXPECT_FALSE(w->job_timer->isActive());
    EXPECT_EQ(status()["state"], "cancelled");

    // The run button offers to go on from there, reusing what is saved.
    seams.dialogs.confirm_answers = {true};
    w = run_to_next_window(w);
    ASSERT_TRUE(w) << status().dump();
    ASSERT_GT(seams.dialogs.shown.size(), questions);
    const seam_fakes::Shown& offer = seams.dialogs.shown[questions];
    EXPECT_EQ(offer.kind, "confirm");
    EXPECT_EQ(offer.title, "生成样片");
    EXPECT_EQ(offer.message.toStdString(), sample_offer(5, "角色资产"));
    finish_series(w);
}

TEST_F(ProductionRestart, ProgramEndingInsideTheStoryboardsIsOfferedToResumeAtTheNextStart) {
    // The first program's run goes in a process of its own (the window's job
    // starter hands it the configuration the window built), so that the
    // program can die with its run the way a killed program does.
    std::atomic<bool> program_gone{false};
    hold_pilot_storyboards([&] { return program_gone.load(); });
    std::string job_id;
    desktop::set_job_starter([&](app::models::ProjectConfig config, std::optional<stdfs::path> resume,
                                 const std::string& mode) {
        first_program = start_first_program(config, resume.value_or(folder), mode);
        job_id = app::pipeline::REGISTRY().create()->id;
        app::pipeline::REGISTRY().update(job_id, {{"project_dir", folder.string()}});
        return app::pipeline::REGISTRY().get(job_id);
    });
    // The first window follows that record while its run lives in the child.
    desktop::set_thread_probe([&](const std::string& id) -> std::optional<bool> {
        if (id != job_id) return std::nullopt;
        return true;
    });

    desktop::MainWindow* w = open_program();
    w->_resume_timer->stop();
    seams.dialogs.confirm_answers = {true};
    QTest::mouseClick(w->column.run_button, Qt::LeftButton);
    ASSERT_GT(first_program, 0);
    // A slow machine takes its time to reach the storyboards: the ceiling only
    // guards against a run that never gets there.
    ASSERT_TRUE(wait_until([&] { return held == PILOT; }, 600)) << status().dump();
    ASSERT_EQ(::kill(first_program, SIGKILL), 0);
    EXPECT_EQ(wait_child(first_program), 128 + SIGKILL);
    first_program = -1;
    // The first program's window goes with its job, asking nothing: the job is
    // no longer live in the record the window follows.
    app::pipeline::REGISTRY().update(job_id, {{"state", "cancelled"}});
    EXPECT_TRUE(w->close());
    program_gone = true;
    // The next program knows nothing of the dead one's job.
    desktop::set_job_starter(nullptr);
    desktop::set_thread_probe(nullptr);
    Json left = status();
    ASSERT_EQ(left["state"], "running") << left.dump();
    EXPECT_EQ(left["stage"], "并行分镜");
    EXPECT_EQ(saved_boards(), 0u);

    // The program starts again: no job holds the project any more, so the
    // window shows the run interrupted at once, every control usable; then its
    // resume check offers to go on.
    const std::size_t questions = seams.dialogs.shown.size();
    w = open_program();
    w->_resume_timer->stop();  // started again below, once the interrupted look is checked
    EXPECT_EQ(w->state["status_state"], "cancelled");
    EXPECT_EQ(w->state["step"], 6);
    EXPECT_FALSE(w->job_timer->isActive());
    EXPECT_TRUE(w->column.run_button->isEnabled());
    EXPECT_FALSE(w->column.stop_button->isEnabled());
    EXPECT_TRUE(w->new_project_button->isEnabled());
    EXPECT_TRUE(w->open_project_button->isEnabled());
    EXPECT_EQ(w->column.run_status_label->text(), "已停止");
    left = status();
    EXPECT_EQ(left["state"], "cancelled") << left.dump();
    EXPECT_EQ(left["message"], "任务已中断（后台线程已退出），检查点已保留，可重新生成");
    EXPECT_EQ(left["stage"], "并行分镜");
    EXPECT_EQ(seams.dialogs.shown.size(), questions);

    seams.dialogs.confirm_answers = {true};
    w->_resume_timer->start();
    ASSERT_TRUE(wait_until([&] { return !w->active_job_id.isEmpty(); }, 60));
    ASSERT_EQ(seams.dialogs.shown.size(), questions + 1);
    const seam_fakes::Shown& offer = seams.dialogs.shown[questions];
    EXPECT_EQ(offer.kind, "confirm");
    EXPECT_EQ(offer.title, "生成样片");
    EXPECT_EQ(offer.message.toStdString(), sample_offer(6, "导演分镜"));
    EXPECT_FALSE(w->column.run_button->isEnabled());
    EXPECT_TRUE(w->column.stop_button->isEnabled());
    w = next_window(w);
    ASSERT_TRUE(w) << status().dump();
    finish_series(w);
}
