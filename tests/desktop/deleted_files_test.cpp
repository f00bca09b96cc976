// Files of a finished series deleted by hand, through the window against the
// real engine and the loopback services: what the run button and its
// question count follows the disk, with the window closed and while it is
// open, and a clip made again because its file is gone is named among the
// clips paid again before the run pays for it.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <fstream>
#include <iterator>

#include "app/media/ffmpeg_work.h"
#include "desktop/main_window.h"
#include "desktop/pages/running_page.h"
#include "desktop_fixtures.h"
#include "job_fixtures.h"
#include "road_windows.h"
#include "tests/support/production_fakes.h"

using app::Json;
using job_fixtures::read;
using job_fixtures::wait_until;
namespace stdfs = std::filesystem;

namespace {

class DeletedFiles : public RoadWindows {
protected:
    DeletedFiles() : RoadWindows("雨夜欠条_deleted_files") {}

    stdfs::path clip_file(int episode, const std::string& clip_id) const {
        return folder / "06_video_clips" / ("episode_00" + std::to_string(episode) + "_" + clip_id + ".mp4");
    }

    // The clip files the overview's task table offers to play, by their buttons' tooltips.
    QStringList playable(desktop::MainWindow* w) {
        w->show_overview();
        QStringList out;
        // The task table joins the page a turn after it.
        if (!QTest::qWaitFor([&] { return w->overview_center && w->overview_center->findChild<QTableWidget*>(); }, 2000))
            return out;
        for (auto* button : w->overview_center->findChildren<QPushButton*>("clipPlay")) out << button->toolTip();
        return out;
    }
};

}  // namespace

// One clip file deleted with the window closed, another with it open: each
// question names the clips paid again and the episodes left, and the run
// pays for just those clips.
TEST_F(DeletedFiles, AClipWhoseFileIsGoneIsCountedAsPaidAgainAndItsEpisodeAsRemaining) {
    desktop::MainWindow* w = finished_series();
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    EXPECT_EQ(w->state["generation_mode"], "full");
    w->close();
    ASSERT_TRUE(stdfs::remove(clip_file(2, "E02_C04")));

    w = open();
    const QString once = asked(w);
    EXPECT_TRUE(once.contains("范围：共 3 集，已完成 2 集，剩余约 1 集。")) << once.toStdString();
    EXPECT_TRUE(once.contains("\n重做：已完成的 1 个片段的视频文件已被删除，会重新生成并再次计费；其余已完成片段直接复用。\n"))
        << once.toStdString();
    EXPECT_FALSE(once.contains("保留：")) << once.toStdString();

    // With the window open, on the step-7 page.
    w->show_live_progress();
    ASSERT_TRUE(stdfs::remove(clip_file(3, "E03_C02")));
    const auto tip = [&] { return w->column.run_button->toolTip(); };
    EXPECT_TRUE(wait_until([&] { return tip().contains("共 3 集，已完成 1 集，剩余约 2 集"); }, 5)) << tip().toStdString();
    ASSERT_TRUE(w->running_page);
    const QStringList old = {"第 01 集 · 成片", "第 02 集 · 成片·旧版", "第 03 集 · 成片·旧版"};
    EXPECT_TRUE(wait_until([&] { return desktop_fixtures::card_names(w->running_page->live_video_grid) == old; }, 5))
        << desktop_fixtures::card_names(w->running_page->live_video_grid).join(" | ").toStdString();
    const QString twice = asked(w);
    EXPECT_TRUE(twice.contains("范围：共 3 集，已完成 1 集，剩余约 2 集。")) << twice.toStdString();
    EXPECT_TRUE(twice.contains("\n重做：已完成的 2 个片段的视频文件已被删除，会重新生成并再次计费；其余已完成片段直接复用。\n"))
        << twice.toStdString();

    const std::size_t before = creates();
    w = run_confirmed(w);
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    EXPECT_EQ(read(folder / "status.json")["state"], "completed");
    EXPECT_EQ(creates(), before + 2);
    EXPECT_TRUE(stdfs::is_regular_file(clip_file(2, "E02_C04")));
    EXPECT_TRUE(stdfs::is_regular_file(clip_file(3, "E03_C02")));
    EXPECT_TRUE(wait_until([&] { return w->column.run_button->toolTip().contains("共 3 集，已完成 3 集，剩余约 0 集"); }, 5))
        << w->column.run_button->toolTip().toStdString();
}

// An episode file deleted while step 7 shows: within a few seconds the run
// button and its question count the episode as remaining, and say nothing
// of a charge (its clips are all there).
TEST_F(DeletedFiles, AnEpisodeFileDeletedWhileStepSevenShowsCountsAsRemainingWithinSeconds) {
    desktop::MainWindow* w = finished_series();
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    w->show_live_progress();
    ASSERT_TRUE(w->running_page);
    const auto tip = [&] { return w->column.run_button->toolTip(); };
    ASSERT_TRUE(wait_until([&] { return tip().contains("共 3 集，已完成 3 集，剩余约 0 集"); }, 5)) << tip().toStdString();

    ASSERT_TRUE(stdfs::remove(folder / "07_final_episodes" / "episode_002.mp4"));
    EXPECT_TRUE(wait_until([&] { return tip().contains("共 3 集，已完成 2 集，剩余约 1 集"); }, 5)) << tip().toStdString();
    const QString question = asked(w);
    EXPECT_TRUE(question.contains("范围：共 3 集，已完成 2 集，剩余约 1 集。")) << question.toStdString();
    EXPECT_TRUE(question.contains("保留：已完成的集数直接复用，不重复生成。")) << question.toStdString();
    EXPECT_FALSE(question.contains("再次计费")) << question.toStdString();
    // The page's cards follow too.
    EXPECT_TRUE(wait_until([&] { return desktop_fixtures::card_names(w->running_page->live_video_grid) ==
                                        QStringList{"第 01 集 · 成片", "第 03 集 · 成片"}; },
                           5))
        << desktop_fixtures::card_names(w->running_page->live_video_grid).join(" | ").toStdString();

    // Another on the step-7 review page.
    w->show_step(7);
    ASSERT_TRUE(wait_until([&] { return review_cards(w) == QStringList{"第 01 集 · 成片", "第 03 集 · 成片"}; }, 5))
        << review_cards(w).join(" | ").toStdString();
    ASSERT_TRUE(stdfs::remove(folder / "07_final_episodes" / "episode_003.mp4"));
    EXPECT_TRUE(wait_until([&] { return tip().contains("共 3 集，已完成 1 集，剩余约 2 集"); }, 5)) << tip().toStdString();
    EXPECT_TRUE(wait_until([&] { return review_cards(w) == QStringList{"第 01 集 · 成片"}; }, 5))
        << review_cards(w).join(" | ").toStdString();

    // The run joins both again and pays nothing, as the question said.
    w = run_confirmed(w);
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    EXPECT_EQ(read(folder / "status.json")["state"], "completed");
    EXPECT_EQ(creates(), 24u);
    EXPECT_TRUE(stdfs::is_regular_file(folder / "07_final_episodes" / "episode_002.mp4"));
    EXPECT_TRUE(stdfs::is_regular_file(folder / "07_final_episodes" / "episode_003.mp4"));
}

// Clip files spoiled in place while step 7 shows, one cut short, one
// overwritten by text: each is counted within seconds, has no play button,
// is named among the clips paid again, and the run makes just those two
// again and joins their episodes.
TEST_F(DeletedFiles, AClipFileSpoiledInPlaceIsCountedNamedAsPaidAgainAndMadeAgain) {
    desktop::MainWindow* w = finished_series();
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    w->show_live_progress();
    const auto tip = [&] { return w->column.run_button->toolTip(); };
    ASSERT_TRUE(wait_until([&] { return tip().contains("共 3 集，已完成 3 集，剩余约 0 集"); }, 5)) << tip().toStdString();

    const stdfs::path cut = clip_file(2, "E02_C04");
    stdfs::resize_file(cut, stdfs::file_size(cut) / 3);
    EXPECT_TRUE(wait_until([&] { return tip().contains("共 3 集，已完成 2 集，剩余约 1 集"); }, 5)) << tip().toStdString();
    // Its episode counts as remaining from the look on; the clip is known spoiled once the pool decoded it.
    QStringList offered;
    EXPECT_TRUE(wait_until([&] { return !(offered = playable(w)).contains("播放 E02_C04"); }, 5))
        << offered.join(" | ").toStdString();
    EXPECT_TRUE(offered.contains("播放 E02_C03")) << offered.join(" | ").toStdString();
    w->show_live_progress();
    const QString once = asked(w);
    EXPECT_TRUE(once.contains("范围：共 3 集，已完成 2 集，剩余约 1 集。")) << once.toStdString();
    EXPECT_TRUE(once.contains("\n重做：已完成的 1 个片段的视频文件已损坏、无法播放，会重新生成并再次计费；其余已完成片段直接复用。\n"))
        << once.toStdString();

    std::ofstream(clip_file(3, "E03_C02"), std::ios::binary | std::ios::trunc) << "这不是视频";
    EXPECT_TRUE(wait_until([&] { return tip().contains("共 3 集，已完成 1 集，剩余约 2 集"); }, 5)) << tip().toStdString();
    EXPECT_TRUE(wait_until([&] { return !playable(w).contains("播放 E03_C02"); }, 5));
    w->show_live_progress();
    const QString twice = asked(w);
    EXPECT_TRUE(twice.contains("\n重做：已完成的 2 个片段的视频文件已损坏、无法播放，会重新生成并再次计费；其余已完成片段直接复用。\n"))
        << twice.toStdString();

    w = run_confirmed(w);
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    EXPECT_EQ(read(folder / "status.json")["state"], "completed") << read(folder / "status.json").dump();
    EXPECT_EQ(creates(), 26u);
    EXPECT_TRUE(app::media::video_decodes(cut));
    EXPECT_TRUE(app::media::video_decodes(clip_file(3, "E03_C02")));
    for (const Json& record : read(folder / "07_final_episodes.json")) EXPECT_EQ(record["status"], "completed") << record.dump();
    EXPECT_TRUE(wait_until([&] { return tip().contains("共 3 集，已完成 3 集，剩余约 0 集"); }, 5)) << tip().toStdString();
}

// A clip file written again in place with its own bytes, then an episode
// file touched, while step 7 shows: each episode is counted as remaining
// within seconds (their folders' times do not move), the question says
// nothing of a charge, and the run joins both again paying nothing.
TEST_F(DeletedFiles, FilesChangedInPlaceWhileStepSevenShowsCountWithinSeconds) {
    desktop::MainWindow* w = finished_series();
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    w->show_live_progress();
    const auto tip = [&] { return w->column.run_button->toolTip(); };
    ASSERT_TRUE(wait_until([&] { return tip().contains("共 3 集，已完成 3 集，剩余约 0 集"); }, 5)) << tip().toStdString();

    const stdfs::path clip = clip_file(2, "E02_C03");
    std::string bytes;
    {
        std::ifstream in(clip, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_FALSE(bytes.empty());
    std::ofstream(clip, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_TRUE(wait_until([&] { return tip().contains("共 3 集，已完成 2 集，剩余约 1 集"); }, 5)) << tip().toStdString();
    EXPECT_TRUE(playable(w).contains("播放 E02_C03"));
    w->show_live_progress();

    const stdfs::path episode = folder / "07_final_episodes" / "episode_003.mp4";
    stdfs::last_write_time(episode, stdfs::last_write_time(episode) + std::chrono::seconds(5));
    EXPECT_TRUE(wait_until([&] { return tip().contains("共 3 集，已完成 1 集，剩余约 2 集"); }, 5)) << tip().toStdString();
    const QString question = asked(w);
    EXPECT_TRUE(question.contains("范围：共 3 集，已完成 1 集，剩余约 2 集。")) << question.toStdString();
    EXPECT_FALSE(question.contains("再次计费")) << question.toStdString();

    w = run_confirmed(w);
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    EXPECT_EQ(read(folder / "status.json")["state"], "completed");
    EXPECT_EQ(creates(), 24u);
    EXPECT_TRUE(wait_until([&] { return tip().contains("共 3 集，已完成 3 集，剩余约 0 集"); }, 5)) << tip().toStdString();
}
