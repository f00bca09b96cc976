#pragma once
// Windows on the fixture novel's 3-episode project run against the real
// engine and the loopback services, as the tests that count what a series
// pays drive them.
#include <gtest/gtest.h>

#include <QScrollArea>
#include <QTest>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/media/media_core.h"
#include "app/project/runtime_paths.h"
#include "desktop/constants.h"
#include "desktop/main_window.h"
#include "desktop/widgets/card_rows.h"
#include "desktop_fixtures.h"
#include "job_fixtures.h"
#include "seam_fakes.h"
#include "tests/support/production_fakes.h"

class RoadWindows : public ::testing::Test {
protected:
    explicit RoadWindows(const std::string& name) : folder(app::runtime_paths::PROJECTS_DIR() / name) {}

    seam_fakes::SeamScope seams;
    test_support::ProductionFakes fakes;
    std::filesystem::path folder;
    std::vector<job_fixtures::OwnedWindow> windows;

    void SetUp() override {
        desktop_fixtures::app();
        desktop::set_clock(nullptr);  // real time for the job's own pacing
        app::media::set_pause_scale(0.001);
        job_fixtures::write_road_config(fakes);
        std::filesystem::remove_all(folder);
        desktop_fixtures::write(folder / "source.txt", test_support::fixture_novel());
        desktop_fixtures::write_json(
            folder / "config.json",
            {{"title", "雨夜欠条"}, {"episode_count", 3}, {"pilot_episodes", 2}, {"generation_mode", "sample"}});
    }

    void TearDown() override {
        for (auto& window : windows) window->close();
        windows.clear();
        app::media::set_pause_scale(1.0);
        job_fixtures::clear_road_config();
    }

    desktop::MainWindow* keep(desktop::MainWindow* w) {
        if (!w) return nullptr;
        windows.emplace_back(w);
        w->_resume_timer->stop();
        return w;
    }

    // A shown window on the project.
    desktop::MainWindow* open() {
        desktop::MainWindow* w = keep(new desktop::MainWindow(false, QString::fromStdString(folder.string())));
        w->resize(1500, 980);
        w->show();
        return w;
    }

    // The series made whole: the pilot, its approval, the third episode.
    desktop::MainWindow* finished_series() {
        desktop::MainWindow* w = open();
        for (int run = 0; run < 3 && w; ++run) w = run_confirmed(w);
        if (!w) return nullptr;
        EXPECT_EQ(job_fixtures::read(folder / "status.json")["state"], "completed");
        EXPECT_EQ(creates(), 24u);
        return w;
    }

    // The names of the cards on the step-7 review page.
    QStringList review_cards(desktop::MainWindow* w) {
        auto* area = w->review_center ? w->review_center->findChild<QScrollArea*>() : nullptr;
        return area && area->widget() ? desktop_fixtures::card_names(area->widget()->findChild<desktop::CardRows*>())
                                      : QStringList();
    }

    // Clicks the run button, confirms, and waits for the window that follows the run's end.
    desktop::MainWindow* run_confirmed(desktop::MainWindow* w) {
        seams.dialogs.confirm_answers = {true};
        QTest::mouseClick(w->column.run_button, Qt::LeftButton);
        EXPECT_FALSE(w->active_job_id.isEmpty());
        return keep(job_fixtures::whole_replacement(w, 120));
    }

    std::size_t creates() const { return fakes.paid_counts()["video:create"]; }

    // The user's edit of the first shot of a clip, saved as the board editor saves it.
    void edit_first_shot(int episode, const std::string& clip_id) {
        const std::filesystem::path path = folder / "05_storyboards" / ("episode_00" + std::to_string(episode) + ".json");
        app::Json board = job_fixtures::read(path);
        for (app::Json& clip : board["clips"])
            if (clip["clip_id"] == clip_id) clip["shots"][0]["action"] = clip["shots"][0]["action"].get<std::string>() + "，随即停步";
        board["user_edited"] = true;
        desktop_fixtures::write_json(path, board);
    }

    // The 生成全部 question, declined.
    QString asked(desktop::MainWindow* w) {
        seams.dialogs.confirm_answers = {false};
        const std::size_t shown = seams.dialogs.shown.size();
        QTest::mouseClick(w->column.run_button, Qt::LeftButton);
        EXPECT_TRUE(w->active_job_id.isEmpty());
        if (seams.dialogs.shown.size() != shown + 1) return QString();
        EXPECT_EQ(seams.dialogs.shown.back().title, "生成全部");
        return seams.dialogs.shown.back().message;
    }
};
