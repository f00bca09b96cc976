// Files of a finished series deleted by hand, through the window against the
// real engine and the loopback services: the question before the run counts
// what the run will do, as the run's own plan says it, and the run pays no
// more than the question named.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QTest>

#include "desktop/main_window.h"
#include "desktop_fixtures.h"
#include "job_fixtures.h"
#include "road_windows.h"
#include "tests/support/production_fakes.h"

using app::Json;
using job_fixtures::read;
using job_fixtures::wait_until;
namespace stdfs = std::filesystem;

namespace {

class ConfirmedPlan : public RoadWindows {
protected:
    ConfirmedPlan() : RoadWindows("雨夜欠条_confirmed_plan") {}

    // The task id of every clip record.
    std::map<std::string, std::string> task_ids() const {
        std::map<std::string, std::string> out;
        for (const Json& job : read(folder / "06_video_jobs.json")) out[job["clip_id"]] = job.value("task_id", "");
        return out;
    }

    // A finished series, closed, with `path` deleted, open again.
    desktop::MainWindow* finished_without(const stdfs::path& path) {
        desktop::MainWindow* w = finished_series();
        if (!w) return nullptr;
        w->close();
        EXPECT_TRUE(stdfs::remove(folder / path)) << path;
        return open();
    }
};

// A picture a person can tell from the fixed one the service gives otherwise.
std::string red_picture(const std::string&) {
    QImage image(64, 64, QImage::Format_RGB32);
    image.fill(QColor(200, 30, 30));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

}  // namespace

// The clip records gone, the clip and episode files left: the run makes
// every clip again, so the question counts all three episodes as remaining
// and names the 24 clips it pays for.
TEST_F(ConfirmedPlan, ClipsWithoutARecordAreCountedAsMadeAndPaid) {
    desktop::MainWindow* w = finished_without("06_video_jobs.json");
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    EXPECT_TRUE(w->column.run_button->toolTip().contains("共 3 集，已完成 0 集，剩余约 3 集"))
        << w->column.run_button->toolTip().toStdString();
    const QString question = asked(w);
    EXPECT_TRUE(question.contains("范围：共 3 集，已完成 0 集，剩余约 3 集。")) << question.toStdString();
    EXPECT_TRUE(question.contains("\n重做：已完成的 24 个片段的生成记录已丢失，会重新生成并再次计费；")) << question.toStdString();
    EXPECT_FALSE(question.contains("保留：")) << question.toStdString();

    w = run_confirmed(w);
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    EXPECT_EQ(read(folder / "status.json")["state"], "completed");
    EXPECT_EQ(creates(), 24u + 24u);
}

// A storyboard gone: the run plans the board anew, so the question says so
// and counts the episode's finished clips as they may be paid again; the new
// board comes out as the old one, and the run pays fewer (none).
TEST_F(ConfirmedPlan, ABoardMadeAnewIsToldWithTheFinishedClipsThatDependOnIt) {
    desktop::MainWindow* w = finished_without("05_storyboards/episode_002.json");
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    const QString question = asked(w);
    EXPECT_TRUE(question.contains("\n重做：第 2 集分镜 会重新生成，依赖它们的已完成片段按可能变化计入；已完成的 8 "
                                  "个片段因分镜内容有变化，会重新生成并再次计费；"))
        << question.toStdString();
    EXPECT_FALSE(question.contains("保留：")) << question.toStdString();

    const std::size_t boards = fakes.counts()["llm:storyboard.txt"];
    w = run_confirmed(w);
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    EXPECT_EQ(read(folder / "status.json")["state"], "completed");
    EXPECT_GT(fakes.counts()["llm:storyboard.txt"], boards);  // the board was planned anew
    EXPECT_TRUE(stdfs::is_regular_file(folder / "05_storyboards" / "episode_002.json"));
    EXPECT_LE(creates(), 24u + 8u);
    EXPECT_EQ(creates(), 24u);  // the fake model's board is the old one
}

// A portrait gone that the asset step makes anew, the picture service giving
// a new picture: every clip that shows the character is named (all 24 show
// 林晚), and the run pays just those.
TEST_F(ConfirmedPlan, APictureMadeAnewCountsEveryClipItCanChange) {
    desktop::MainWindow* w = finished_without("04_character_images/C_LW.png");
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    fakes.images.still_for = red_picture;
    std::size_t showing = 0;
    for (const Json& job : read(folder / "06_video_jobs.json"))
        for (const Json& ref : job["reference_images"])
            if (stdfs::path(ref.get<std::string>()).filename() == "C_LW.png") ++showing;
    const QString question = asked(w);
    EXPECT_TRUE(question.contains("\n重做：参考图 C_LW.png 会重新生成，依赖它们的已完成片段按可能变化计入；已完成的 " +
                                  QString::number(showing) + " 个片段因角色参考图有变化，会重新生成并再次计费；"))
        << question.toStdString();

    const auto before = task_ids();
    w = run_confirmed(w);
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    EXPECT_EQ(read(folder / "status.json")["state"], "completed");
    EXPECT_TRUE(stdfs::is_regular_file(folder / "04_character_images" / "C_LW.png"));
    EXPECT_EQ(creates(), 24u + showing);
    std::size_t paid_again = 0;
    for (const auto& [clip, task] : task_ids()) paid_again += before.at(clip) != task;
    EXPECT_EQ(paid_again, showing);
}

// The two indexes deleted: the still index is rebuilt from the files by the
// asset step, so nothing is named and nothing paid; without the episode
// records the run joins every episode again, and the run button and the
// overview both count them as remaining.
TEST_F(ConfirmedPlan, DeletedIndexesAreCountedAsTheRunTreatsThem) {
    desktop::MainWindow* w = finished_without("04_asset_images.json");
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    const QString question = asked(w);
    EXPECT_TRUE(question.contains("范围：共 3 集，已完成 3 集，剩余约 0 集。")) << question.toStdString();
    EXPECT_FALSE(question.contains("再次计费")) << question.toStdString();
    w = run_confirmed(w);
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    EXPECT_EQ(creates(), 24u);

    w->close();
    ASSERT_TRUE(stdfs::remove(folder / "07_final_episodes.json"));
    w = open();
    EXPECT_TRUE(w->column.run_button->toolTip().contains("共 3 集，已完成 0 集，剩余约 3 集"))
        << w->column.run_button->toolTip().toStdString();
    w->show_overview();
    const auto playable = [&] {
        QLabel* label = w->overview_video_labels.value("可播放剧集");
        return label ? label->text() : QString();
    };
    EXPECT_TRUE(wait_until([&] { return playable() == "0 / 3"; }, 5)) << playable().toStdString();
    EXPECT_FALSE(asked(w).contains("再次计费"));
    w = run_confirmed(w);
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    EXPECT_EQ(creates(), 24u);
    EXPECT_TRUE(wait_until([&] { return w->column.run_button->toolTip().contains("共 3 集，已完成 3 集，剩余约 0 集"); }, 5))
        << w->column.run_button->toolTip().toStdString();
}
