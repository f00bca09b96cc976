// A finished series revised in two clips and stopped while an episode is
// being joined, through the window against the real engine and the loopback
// services: the episode whose file is older than its clips is shown as the
// old version everywhere the window counts finished episodes, also after a
// reopen, and the next run joins it again without paying for anything.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QScrollArea>
#include <QTest>
#include <cstdlib>

#include "app/base/fs.h"
#include "app/base/process.h"
#include "app/media/episode_record.h"
#include "app/media/media_core.h"
#include "app/pipeline/job_registry.h"
#include "app/project/runtime_paths.h"
#include "desktop/main_window.h"
#include "desktop/pages/review_page.h"
#include "desktop/pages/running_page.h"
#include "desktop/widgets/card_rows.h"
#include "desktop_fixtures.h"
#include "job_fixtures.h"
#include "seam_fakes.h"
#include "road_windows.h"
#include "tests/support/production_fakes.h"
#include "tests/support/temp_dir.h"

using app::Json;
using job_fixtures::read;
using job_fixtures::wait_until;
using job_fixtures::whole_replacement;
using namespace test_support;
namespace stdfs = std::filesystem;

namespace {

using desktop_fixtures::card_names;

// The real ffmpeg behind a wrapper first on PATH: while `hold` exists, the
// join of episode 2 (the run whose output is the episode's file in the join's
// work folder) waits before it starts, after leaving `reached`.
class HeldJoin {
public:
    HeldJoin() {
        const auto real = app::process::which("ffmpeg");
        EXPECT_TRUE(real);
        const stdfs::path wrapper = bin / "ffmpeg";
        write_file(wrapper, "#!/bin/sh\n"
                            "case \"$*\" in\n"
                            "  *\"/.concat-\"*\"/episode_002.mp4\"*)\n"
                            "    if [ -e '" + hold.string() + "' ]; then\n"
                            "      : > '" + reached.string() + "'\n"
                            "      while [ -e '" + hold.string() + "' ]; do sleep 0.05; done\n"
                            "    fi ;;\n"
                            "esac\n"
                            "exec '" + (real ? real->string() : std::string("ffmpeg")) + "' \"$@\"\n");
        stdfs::permissions(wrapper, stdfs::perms::owner_all);
        const char* path = std::getenv("PATH");
        old_path = path ? path : "";
        ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
    }
    ~HeldJoin() {
        release();
        ::setenv("PATH", old_path.c_str(), 1);
    }
    void shut() { write_file(hold, "held"); }
    void release() {
        std::error_code ec;
        stdfs::remove(hold, ec);
    }
    bool was_reached() const { return stdfs::exists(reached); }

private:
    TempDir bin;
    TempDir marks;
    stdfs::path hold = marks / "hold";
    stdfs::path reached = marks / "reached";
    std::string old_path;
};

class StoppedJoin : public RoadWindows {
protected:
    StoppedJoin() : RoadWindows("雨夜欠条_stopped_join") {}

    std::unique_ptr<HeldJoin> join;

    void SetUp() override {
        join = std::make_unique<HeldJoin>();  // before any window or job reads PATH
        RoadWindows::SetUp();
    }

    void TearDown() override {
        join->release();
        RoadWindows::TearDown();
        join.reset();
    }

    bool all_clips_completed() const {
        const Json jobs = read(folder / "06_video_jobs.json");
        if (jobs.size() != 24) return false;
        for (const Json& job : jobs)
            if (job["status"] != "completed") return false;
        return true;
    }

    // What the engine's own comparison says of an episode's file against its clips as they are.
    app::episode_record::Standing standing(long long episode) const {
        const stdfs::path manifest = folder / "07_final_episodes.json";
        Json record;
        for (const Json& r : app::episode_record::read_manifest(manifest))
            if (r["episode"] == episode) record = r;
        std::vector<Json> clips;
        for (const Json& job : read(folder / "06_video_jobs.json"))
            if (job["episode"] == episode) clips.push_back(job);
        const auto files = app::episode_record::join_clips(clips);
        if (!files) return app::episode_record::Standing::stale;
        return app::episode_record::standing(record, app::episode_record::join_signature(*files),
                                             app::episode_record::episode_file(manifest, episode));
    }

    QStringList live_cards(desktop::MainWindow* w) {
        if (!w->running_page) w->show_live_progress();
        if (w->running_page) w->_refresh_live_files(7);
        return w->running_page ? card_names(w->running_page->live_video_grid) : QStringList();
    }
    // The overview's episode tooltips and its finished-episode figure.
    QStringList overview_says(desktop::MainWindow* w) {
        QStringList said;
        if (!w->overview_center) return said;
        for (const char* face : {"01", "02", "03"})
            for (auto* button : w->overview_center->findChildren<QPushButton*>())
                if (button->text() == face) said << button->toolTip();
        if (QLabel* finished = w->overview_video_labels.value("可播放剧集")) said << finished->text();
        return said;
    }

    // Step 7 live and review, the overview and the run button with its
    // question, as a window on the stopped run shows them.
    void expect_episode_three_old(desktop::MainWindow* w) {
        const QStringList marked = {"第 01 集 · 成片", "第 02 集 · 成片", "第 03 集 · 成片·旧版"};
        w->show_live_progress();
        EXPECT_TRUE(wait_until([&] { return live_cards(w) == marked; }, 20)) << live_cards(w).join(" | ").toStdString();
        ASSERT_TRUE(w->running_page);
        // The line is drawn from the same listing as the cards, on a turn of its own.
        const auto line = [&] { return w->running_page->live_files_label->text(); };
        EXPECT_TRUE(wait_until([&] { return line() == "已完成 2 集成片 · 第1集、第2集；第3集为旧版成片，本轮已停止"; }, 20))
            << line().toStdString();
        EXPECT_FALSE(line().contains("本轮仍在生成"));
        const QString description = w->running_page->center_description->text();
        EXPECT_FALSE(description.contains("3 集成片已拼接完成")) << description.toStdString();

        w->show_step(7);
        ASSERT_TRUE(qobject_cast<desktop::ReviewPage*>(w->review_center));
        EXPECT_TRUE(wait_until([&] { return review_cards(w) == marked; }, 20)) << review_cards(w).join(" | ").toStdString();

        w->show_overview();
        const QStringList old_overview = {"成片", "成片", "成片·旧版", "2 / 3"};
        EXPECT_TRUE(wait_until([&] { return overview_says(w) == old_overview; }, 20))
            << overview_says(w).join(" | ").toStdString();

        const auto tip = [&] { return w->column.run_button->toolTip(); };
        EXPECT_TRUE(wait_until([&] { return tip().contains("共 3 集，已完成 2 集，剩余约 1 集"); }, 20)) << tip().toStdString();
        seams.dialogs.confirm_answers = {false};
        const std::size_t shown = seams.dialogs.shown.size();
        QTest::mouseClick(w->column.run_button, Qt::LeftButton);
        ASSERT_EQ(seams.dialogs.shown.size(), shown + 1);
        const QString asked = seams.dialogs.shown.back().message;
        EXPECT_TRUE(asked.contains("共 3 集，已完成 2 集，剩余约 1 集")) << asked.toStdString();
        EXPECT_FALSE(asked.contains("剩余约 0 集")) << asked.toStdString();
        EXPECT_TRUE(w->active_job_id.isEmpty());
    }
};

}  // namespace

TEST_F(StoppedJoin, AnEpisodeLeftOlderThanItsClipsByAStopDuringAJoinIsShownAsTheOldVersionUntilJoinedAgain) {
    desktop::MainWindow* w = finished_series();
    ASSERT_TRUE(w) << read(folder / "status.json").dump();

    // One shot each of E02_C03 and E03_C03 edited; the run makes them one
    // clip at a time, so episode 2 is joined before episode 3's clip is made.
    edit_first_shot(2, "E02_C03");
    edit_first_shot(3, "E03_C03");
    w->column.video_concurrency_combo->setCurrentIndex(w->column.video_concurrency_combo->findData(1));
    join->shut();
    seams.dialogs.confirm_answers = {true};
    QTest::mouseClick(w->column.run_button, Qt::LeftButton);
    ASSERT_FALSE(seams.dialogs.shown.empty());
    EXPECT_EQ(seams.dialogs.shown.back().title, "生成全部");
    EXPECT_TRUE(seams.dialogs.shown.back().message.contains("重做：已完成的 2 个片段因分镜内容有变化，会重新生成并再次计费"))
        << seams.dialogs.shown.back().message.toStdString();
    const std::string job = w->active_job_id.toStdString();
    ASSERT_FALSE(job.empty());

    // Held in episode 2's join with both remade clips written, the run is stopped from the column.
    ASSERT_TRUE(wait_until([&] { return join->was_reached() && all_clips_completed(); }, 120))
        << read(folder / "status.json").dump();
    EXPECT_EQ(creates(), 26u);
    QTest::mouseClick(w->column.stop_button, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return app::pipeline::REGISTRY().is_cancelled(job); }, 10));
    join->release();
    ASSERT_TRUE(wait_until([&] { return w->active_job_id.isEmpty(); }, 60)) << read(folder / "status.json").dump();
    ASSERT_EQ(read(folder / "status.json")["state"], "cancelled") << read(folder / "status.json").dump();
    EXPECT_EQ(creates(), 26u);
    // The join under way finished; episode 3's was not begun, its file is the one before the revision.
    EXPECT_EQ(standing(1), app::episode_record::Standing::stands);
    EXPECT_EQ(standing(2), app::episode_record::Standing::stands);
    EXPECT_EQ(standing(3), app::episode_record::Standing::stale);

    {
        SCOPED_TRACE("the window of the stopped run");
        expect_episode_three_old(w);
    }
    w->close();
    desktop::MainWindow* reopened = open();
    {
        SCOPED_TRACE("the window opened again on the project");
        expect_episode_three_old(reopened);
    }

    // The next 生成全部 joins episode 3 again and pays nothing.
    const CountMap paid = fakes.paid_counts();
    w = run_confirmed(reopened);
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    EXPECT_EQ(read(folder / "status.json")["state"], "completed");
    EXPECT_EQ(count_differences(paid, fakes.paid_counts()), std::vector<std::string>{});
    EXPECT_EQ(standing(3), app::episode_record::Standing::stands);
    const QStringList current = {"第 01 集 · 成片", "第 02 集 · 成片", "第 03 集 · 成片"};
    w->show_live_progress();
    EXPECT_TRUE(wait_until([&] { return live_cards(w) == current; }, 20)) << live_cards(w).join(" | ").toStdString();
    ASSERT_TRUE(w->running_page);
    EXPECT_TRUE(wait_until([&] { return w->running_page->live_files_label->text() == "已完成 3 集成片 · 第1集、第2集、第3集"; }, 20))
        << w->running_page->live_files_label->text().toStdString();
    w->show_step(7);
    EXPECT_TRUE(wait_until([&] { return review_cards(w) == current; }, 20)) << review_cards(w).join(" | ").toStdString();
    w->show_overview();
    const QStringList current_overview = {"成片", "成片", "成片", "3 / 3"};
    EXPECT_TRUE(wait_until([&] { return overview_says(w) == current_overview; }, 20))
        << overview_says(w).join(" | ").toStdString();
    EXPECT_TRUE(wait_until([&] { return w->column.run_button->toolTip().contains("共 3 集，已完成 3 集，剩余约 0 集"); }, 20))
        << w->column.run_button->toolTip().toStdString();
}
