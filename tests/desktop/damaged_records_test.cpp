// The clip records or the episode records of a finished series cut in half,
// as a copy that stopped leaves them, through the window against the real
// engine and the loopback services: the question names the file and what the
// run does with it, the run keeps the damaged file aside and does just that,
// and the step-7 cards, the run button and the overview count the same
// episodes before and after.
#include <gtest/gtest.h>

#include <QLabel>
#include <functional>

#include "desktop/main_window.h"
#include "desktop/pages/running_page.h"
#include "desktop_fixtures.h"
#include "job_fixtures.h"
#include "road_windows.h"
#include "tests/support/production_fakes.h"
#include "tests/support/temp_dir.h"

using app::Json;
using job_fixtures::read;
using job_fixtures::wait_until;
namespace stdfs = std::filesystem;

namespace {

class DamagedRecords : public RoadWindows {
protected:
    DamagedRecords() : RoadWindows("雨夜欠条_damaged_records") {}

    // The files beside `name` that hold it as it was set aside.
    std::vector<stdfs::path> kept_aside(const std::string& name) const {
        const std::string stem = stdfs::path(name).stem().string() + ".corrupt-";
        std::vector<stdfs::path> out;
        for (const auto& entry : stdfs::directory_iterator(folder)) {
            const std::string found = entry.path().filename().string();
            if (found.starts_with(stem) && found.ends_with(".json")) out.push_back(entry.path());
        }
        return out;
    }

    QString playable_episodes(desktop::MainWindow* w) {
        QLabel* label = w->overview_video_labels.value("可播放剧集");
        return label ? label->text() : QString();
    }

    // What the step-7 cards, the run button and the overview say of the
    // episodes, as one line: they agree when it reads `done` throughout.
    void expect_counted(desktop::MainWindow* w, int done) {
        const QString tip = QString("共 3 集，已完成 %1 集，剩余约 %2 集").arg(done).arg(3 - done);
        EXPECT_TRUE(wait_until([&] { return w->column.run_button->toolTip().contains(tip); }, 5))
            << w->column.run_button->toolTip().toStdString();
        w->show_live_progress();
        ASSERT_TRUE(w->running_page);
        const QString kind = done == 3 ? "成片" : "成片·旧版";
        const QStringList cards = {"第 01 集 · " + kind, "第 02 集 · " + kind, "第 03 集 · " + kind};
        EXPECT_TRUE(wait_until([&] { return desktop_fixtures::card_names(w->running_page->live_video_grid) == cards; }, 5))
            << desktop_fixtures::card_names(w->running_page->live_video_grid).join(" | ").toStdString();
        w->show_overview();
        const QString figure = QString("%1 / 3").arg(done);
        EXPECT_TRUE(wait_until([&] { return playable_episodes(w) == figure; }, 5)) << playable_episodes(w).toStdString();
        w->show_live_progress();
    }

    // A finished series with `name` damaged by `damage` (which answers the
    // fault the question names) while the window was closed, or while step 7
    // shows when `open_meanwhile`: the question names it, with `said` after
    // it, and the run keeps it aside, pays `paid` creates and ends completed
    // with every episode joined.
    void damage_and_run(const std::string& name, const std::function<std::string(const stdfs::path&)>& damage,
                        const QString& said, std::size_t paid, bool open_meanwhile = false) {
        desktop::MainWindow* w = finished_series();
        ASSERT_TRUE(w) << read(folder / "status.json").dump();
        const stdfs::path path = folder / name;
        std::string fault;
        if (open_meanwhile) {
            expect_counted(w, 3);
            fault = damage(path);
        } else {
            w->close();
            fault = damage(path);
            w = open();
        }
        const std::string damaged = test_support::read_file(path);
        expect_counted(w, 0);
        const QString question = asked(w);
        EXPECT_TRUE(question.contains("范围：共 3 集，已完成 0 集，剩余约 3 集。")) << question.toStdString();
        const QString named = QString::fromStdString("\n损坏：" + fault + "。开始生成时会把它移到一旁保留（改名为 " +
                                                     stdfs::path(name).stem().string() +
                                                     ".corrupt-<日期时间>.json，可改回原名恢复），") +
                              said;
        EXPECT_TRUE(question.contains(named)) << question.toStdString();
        if (paid == 0) {
            EXPECT_FALSE(question.contains("再次计费")) << question.toStdString();
        }

        w = run_confirmed(w);
        ASSERT_TRUE(w) << read(folder / "status.json").dump();
        EXPECT_EQ(read(folder / "status.json")["state"], "completed") << read(folder / "status.json").dump();
        EXPECT_EQ(creates(), 24u + paid);
        const auto aside = kept_aside(name);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(test_support::read_file(aside.front()), damaged);
        EXPECT_TRUE(read(path).is_array());
        for (const Json& record : read(folder / "07_final_episodes.json")) EXPECT_EQ(record["status"], "completed") << record.dump();
        expect_counted(w, 3);
    }

    void cut_and_run(const std::string& name, const QString& said, std::size_t paid, bool open_meanwhile = false) {
        damage_and_run(
            name,
            [&](const stdfs::path& path) {
                stdfs::resize_file(path, stdfs::file_size(path) / 2);
                return name + " 不是有效的 JSON（第 " + std::to_string(stdfs::file_size(path)) + " 字节处中断）";
            },
            said, paid, open_meanwhile);
    }
};

}  // namespace

// The clip records cut: every clip has a file and no record, so the run
// makes each again, as the question counts them.
TEST_F(DamagedRecords, CutClipRecordsAreKeptAsideAndTheirClipsCountedAsUnrecorded) {
    cut_and_run("06_video_jobs.json",
                "其中的片段生成记录按已丢失处理。\n重做：已完成的 24 个片段的生成记录已丢失，会重新生成并再次计费；", 24);
}

// The episode records cut: the clips are all there and recorded, so the run
// joins the episodes again and pays for nothing.
TEST_F(DamagedRecords, CutEpisodeRecordsAreKeptAsideAndTheEpisodesJoinedAgainUnpaid) {
    cut_and_run("07_final_episodes.json", "其中的成片记录按已丢失处理：各集用已完成的片段重新拼接，不另计费。", 0);
}

const char* const CLIP_RECORDS_GONE =
    "其中的片段生成记录按已丢失处理。\n重做：已完成的 24 个片段的生成记录已丢失，会重新生成并再次计费；";

// The clip records cut while step 7 shows: within seconds the cards, the run
// button and the overview count every episode as remaining, as the run pays.
TEST_F(DamagedRecords, ClipRecordsCutWhileStepSevenShowsAreCountedWithinSeconds) {
    cut_and_run("06_video_jobs.json", CLIP_RECORDS_GONE, 24, true);
}

// Files that read as JSON but not as the lists the stage writes: each is
// named with what is wrong, kept aside as a cut one is, and counted as the
// run pays.
namespace {

void reshape(const stdfs::path& path, const std::function<Json(Json)>& change) {
    desktop_fixtures::write_json(path, change(read(path)));
}

}  // namespace

TEST_F(DamagedRecords, ClipRecordsWrappedInAnObjectAreKeptAsideAndNamed) {
    damage_and_run("06_video_jobs.json", [](const stdfs::path& path) {
        reshape(path, [](Json jobs) { return Json{{"jobs", jobs}}; });
        return std::string("06_video_jobs.json 不是片段生成记录的列表");
    }, CLIP_RECORDS_GONE, 24);
}

TEST_F(DamagedRecords, AClipRecordWhoseEpisodeIsATextIsNamedAsDamaged) {
    damage_and_run("06_video_jobs.json", [](const stdfs::path& path) {
        reshape(path, [](Json jobs) {
            jobs[2]["episode"] = "1";
            return jobs;
        });
        return std::string("06_video_jobs.json 第 3 条记录的 episode 不是整数");
    }, CLIP_RECORDS_GONE, 24);
}

TEST_F(DamagedRecords, EpisodeRecordsOfAnotherShapeAreKeptAsideAndTheEpisodesJoinedAgainUnpaid) {
    damage_and_run("07_final_episodes.json", [](const stdfs::path& path) {
        reshape(path, [](Json) { return Json("episodes"); });
        return std::string("07_final_episodes.json 不是成片记录的列表");
    }, "其中的成片记录按已丢失处理：各集用已完成的片段重新拼接，不另计费。", 0);
}
