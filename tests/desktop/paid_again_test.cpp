// Finished pilot clips and the launches after the pilot, through the window
// against the real engine and the loopback services: a launch that would pay
// a broken video setting is refused before anything, and a launch that would
// make finished clips again says so first. Paid creates are counted at the
// fake video service.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTableWidget>
#include <QTest>

#include "app/base/process.h"
#include "app/media/media_core.h"
#include "app/media/video_jobs.h"
#include "app/project/runtime_paths.h"
#include "app/project/user_config.h"
#include "desktop/constants.h"
#include "desktop/main_window.h"
#include "desktop_fixtures.h"
#include "job_fixtures.h"
#include "seam_fakes.h"
#include "road_windows.h"
#include "tests/support/production_fakes.h"

using app::Json;
using job_fixtures::read;
using job_fixtures::wait_until;
using job_fixtures::whole_replacement;
using namespace test_support;
namespace stdfs = std::filesystem;

namespace {

class PaidAgain : public RoadWindows {
protected:
    PaidAgain() : RoadWindows("雨夜欠条_paid_again") {}

    // The window on the pilot waiting for approval, its 16 clips paid.
    desktop::MainWindow* pilot_waiting_for_approval() {
        desktop::MainWindow* w = keep(new desktop::MainWindow(false, QString::fromStdString(folder.string())));
        w = run_confirmed(w);  // text, pictures and boards of the pilot
        if (!w) return nullptr;
        w = run_confirmed(w);  // the pilot's videos
        if (!w) return nullptr;
        EXPECT_EQ(w->state["status_state"], "awaiting_approval");
        EXPECT_EQ(fakes.paid_counts()["video:create"], 16u);
        return w;
    }

    // The 确认续跑 button of the step-7 page.
    QPushButton* approve_button(desktop::MainWindow* w) {
        auto* row = std::get<0>(w->step_widgets.at(6));
        QTest::mouseClick(row, Qt::LeftButton);
        return w->center_stack->currentWidget()->findChild<QPushButton*>("approveAction");
    }

    // The user's edit of the first shot of a clip of episode 2.
    void edit_first_shot(const std::string& clip_id) { RoadWindows::edit_first_shot(2, clip_id); }

    // The task file of a pilot clip beside its video.
    stdfs::path task_file(const std::string& clip_id) const {
        return folder / "06_video_clips" / (app::video_jobs::clip_stem(Json(2), Json(clip_id), "") + ".ark.task.json");
    }

    // The pilot waiting for approval with the boards of E02_C03 and E02_C05
    // edited, and the run of 重生样片视频 that makes them again, one clip at a
    // time, held while E02_C03's task is polled (the service's tasks run
    // until `fakes.video.ready` is set again). Null when it never got there.
    desktop::MainWindow* remake_held_after_first_create() {
        desktop::MainWindow* w = pilot_waiting_for_approval();
        if (!w) return nullptr;
        edit_first_shot("E02_C03");
        edit_first_shot("E02_C05");
        w->column.video_concurrency_combo->setCurrentIndex(w->column.video_concurrency_combo->findData(1));
        fakes.video.ready = false;
        seams.dialogs.confirm_answers = {true};
        w->_regen_sample();
        EXPECT_EQ(seams.dialogs.shown.back().title, "重生样片视频");
        EXPECT_TRUE(seams.dialogs.shown.back().message.contains(
            "重做：已完成的 2 个片段因分镜内容有变化，会重新生成并再次计费"))
            << seams.dialogs.shown.back().message.toStdString();
        if (w->active_job_id.isEmpty()) return nullptr;
        if (!wait_until([&] { return fakes.video.polls > 16 && stdfs::exists(task_file("E02_C03")); }, 120))
            return nullptr;
        EXPECT_EQ(creates(), 17u);  // E02_C03's task only
        return w;
    }

    // Presses the run's stop and waits for the run to end.
    bool stop(desktop::MainWindow* w) {
        QTest::mouseClick(w->column.stop_button, Qt::LeftButton);
        return wait_until([&] { return w->active_job_id.isEmpty(); }, 60);
    }
};

}  // namespace

// The model saved from 换模型重生视频 is the catalogue's hint, not a model id:
// 确认续跑 refuses with the reason 开始生成 gives, before any run.
TEST_F(PaidAgain, ApprovalUnderAnUnusableVideoModelIsRefusedBeforeAnything) {
    desktop::MainWindow* w = pilot_waiting_for_approval();
    ASSERT_TRUE(w);
    Json user = app::user_config::load(desktop::CONFIG()).data;
    user["video"]["provider"] = "火山方舟 · Seedance 2.0 Fast";
    user["video"]["model"] = "请从方舟控制台选择可用Fast模型ID";
    app::user_config::save(user, desktop::CONFIG());

    QPushButton* approve = approve_button(w);
    ASSERT_TRUE(approve);
    const std::size_t shown = seams.dialogs.shown.size();
    QTest::mouseClick(approve, Qt::LeftButton);
    EXPECT_TRUE(w->active_job_id.isEmpty());
    ASSERT_EQ(seams.dialogs.shown.size(), shown + 1);  // no question, the refusal only
    EXPECT_EQ(seams.dialogs.shown.back().kind, "notice");
    EXPECT_EQ(seams.dialogs.shown.back().title, "启动失败");
    EXPECT_EQ(seams.dialogs.shown.back().message, "视频配置尚未完成：请填写方舟控制台中可用的模型 ID");
    // Refused before the approval is written: the pilot still waits for it.
    EXPECT_NE(read(folder / "config.json").value("pilot_approved", false), true);
    EXPECT_EQ(w->state.value("status_state", Json()), Json("awaiting_approval"));
    // The run button in full mode refuses the same way.
    seams.dialogs.confirm_answers = {true};
    QTest::mouseClick(w->column.run_button, Qt::LeftButton);
    EXPECT_TRUE(w->active_job_id.isEmpty());
    EXPECT_EQ(seams.dialogs.shown.back().message, "视频配置尚未完成：请填写方舟控制台中可用的模型 ID");
    EXPECT_EQ(creates(), 16u);
    for (const Json& job : read(folder / "06_video_jobs.json")) EXPECT_EQ(job["status"], "completed") << job.dump();
}

// A new portrait for 陈叔 after the pilot: 确认续跑 asks first, naming how
// many finished clips are made again and why; 取消 pays nothing, and the
// confirmed run pays the third episode and just those clips.
TEST_F(PaidAgain, ApprovalAsksBeforeMakingFinishedClipsAgain) {
    desktop::MainWindow* w = pilot_waiting_for_approval();
    ASSERT_TRUE(w);
    std::string portrait;
    for (const Json& r : read(folder / "04_character_images.json"))
        if (r["id"] == "C_CS") portrait = r["path"];
    ASSERT_FALSE(portrait.empty());
    const auto drawn = app::process::run(
        {"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "color=c=navy:s=96x96", "-frames:v", "1", portrait});
    ASSERT_EQ(drawn.exit_code, 0) << drawn.err;
    std::size_t showing = 0;  // the pilot clips that show 陈叔
    for (const Json& job : read(folder / "06_video_jobs.json"))
        for (const Json& ref : job["reference_images"])
            if (ref == portrait) ++showing;
    ASSERT_GT(showing, 0u);
    const std::string line = "重做：已完成的 " + std::to_string(showing) +
                             " 个片段因角色参考图有变化，会重新生成并再次计费；输入未变的已完成片段直接复用。";

    QPushButton* approve = approve_button(w);
    ASSERT_TRUE(approve);
    seams.dialogs.confirm_answers = {false};
    QTest::mouseClick(approve, Qt::LeftButton);
    ASSERT_FALSE(seams.dialogs.shown.empty());
    EXPECT_EQ(seams.dialogs.shown.back().kind, "confirm");
    EXPECT_EQ(seams.dialogs.shown.back().title, "确认续跑");
    EXPECT_EQ(seams.dialogs.shown.back().message.toStdString(),
              "【确认续跑】已确认前 2 集，继续生成剩余集数。\n" + line + "\n费用：会调用图像与视频模型。");
    EXPECT_TRUE(w->active_job_id.isEmpty());
    EXPECT_FALSE(read(folder / "config.json").value("pilot_approved", false));
    EXPECT_EQ(w->state["status_state"], "awaiting_approval");
    EXPECT_EQ(creates(), 16u);

    seams.dialogs.confirm_answers = {true};
    QTest::mouseClick(approve_button(w), Qt::LeftButton);
    ASSERT_FALSE(w->active_job_id.isEmpty());
    w = keep(whole_replacement(w, 120));
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    EXPECT_EQ(read(folder / "status.json")["state"], "completed");
    EXPECT_EQ(creates(), 16u + 8u + showing);

    // Another resolution on the finished series: the run button names all 24 and no longer says they are reused.
    Json config = read(folder / "config.json");
    config["video_resolution"] = "1080p";
    desktop_fixtures::write_json(folder / "config.json", config);
    seams.dialogs.confirm_answers = {false};
    QTest::mouseClick(w->column.run_button, Qt::LeftButton);
    const QString asked = seams.dialogs.shown.back().message;
    EXPECT_TRUE(asked.contains("重做：已完成的 24 个片段因分辨率或画幅有变化")) << asked.toStdString();
    EXPECT_FALSE(asked.contains("保留：")) << asked.toStdString();
    EXPECT_TRUE(w->active_job_id.isEmpty());
    EXPECT_EQ(creates(), 16u + 8u + showing);
}

// Nothing changed since the pilot: 确认续跑 asks nothing and pays the third episode only.
TEST_F(PaidAgain, ApprovalWithNothingChangedAsksNothing) {
    desktop::MainWindow* w = pilot_waiting_for_approval();
    ASSERT_TRUE(w);
    const std::size_t shown = seams.dialogs.shown.size();
    QTest::mouseClick(approve_button(w), Qt::LeftButton);
    ASSERT_FALSE(w->active_job_id.isEmpty());
    EXPECT_EQ(seams.dialogs.shown.size(), shown);
    w = keep(whole_replacement(w, 120));
    ASSERT_TRUE(w);
    EXPECT_EQ(creates(), 24u);
}

// A clip made again whose task was created before the run was stopped: the
// next question counts only the clip still to be paid, and the run resumes
// the created task instead of paying for another.
TEST_F(PaidAgain, AStoppedRemakeWhoseTaskWasCreatedIsResumedAndNotCountedAsPaidAgain) {
    desktop::MainWindow* w = remake_held_after_first_create();
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    ASSERT_TRUE(stop(w)) << read(folder / "status.json").dump();
    EXPECT_EQ(read(folder / "status.json")["state"], "cancelled");
    ASSERT_TRUE(stdfs::exists(task_file("E02_C03")));
    EXPECT_FALSE(stdfs::exists(task_file("E02_C05")));
    EXPECT_EQ(creates(), 17u);

    fakes.video.ready = true;
    seams.dialogs.confirm_answers = {false};
    w->_regen_sample();
    const std::string asked = seams.dialogs.shown.back().message.toStdString();
    EXPECT_NE(asked.find("\n重做：已完成的 1 个片段因分镜内容有变化，会重新生成并再次计费；输入未变的已完成片段直接复用。\n"),
              std::string::npos)
        << asked;
    EXPECT_TRUE(w->active_job_id.isEmpty());

    seams.dialogs.confirm_answers = {true};
    w->_regen_sample();
    ASSERT_FALSE(w->active_job_id.isEmpty());
    w = keep(whole_replacement(w, 120));
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    EXPECT_EQ(read(folder / "status.json")["state"], "awaiting_approval");
    EXPECT_EQ(creates(), 18u);  // E02_C05 only: E02_C03's task was taken up again
    for (const Json& job : read(folder / "06_video_jobs.json")) {
        EXPECT_EQ(job["status"], "completed") << job.dump();
        if (job["clip_id"] == "E02_C03") EXPECT_EQ(job["task_id"], "cgt-17");
    }
}

// While a clip's paid task is being polled, the overview's task table shows
// it as the service reports it, with its task id, not as a clip still to send.
TEST_F(PaidAgain, TheTaskTableShowsACreatedTaskWithItsStateAndIdWhileItIsPolled) {
    desktop::MainWindow* w = remake_held_after_first_create();
    ASSERT_TRUE(w) << read(folder / "status.json").dump();
    ASSERT_TRUE(wait_until([&] { return read(task_file("E02_C03")).value("last_status", "") == "RUNNING"; }, 20));
    for (const Json& job : read(folder / "06_video_jobs.json"))  // the clip's own record: not done yet
        if (job["clip_id"] == "E02_C03") EXPECT_EQ(job["status"], "pending") << job.dump();
    w->show_overview();
    const auto row_of = [&](const QString& clip) -> std::pair<QString, QString> {
        auto* table = w->overview_center ? w->overview_center->findChild<QTableWidget*>() : nullptr;
        for (int row = 0; table && row < table->rowCount(); ++row)
            if (table->item(row, 0) && table->item(row, 0)->text() == "第 2 集 / " + clip)
                return {table->item(row, 1)->text(), table->item(row, 3)->text()};
        return {};
    };
    EXPECT_TRUE(wait_until([&] { return row_of("E02_C03") == std::make_pair(QString("远端生成中"), QString("cgt-17")); }, 20))
        << row_of("E02_C03").first.toStdString() << " / " << row_of("E02_C03").second.toStdString();
    EXPECT_EQ(row_of("E02_C05"), std::make_pair(QString("pending"), QString("-")));
    EXPECT_EQ(creates(), 17u);

    // Stopped, the row no longer says the task is being made, and keeps its id.
    ASSERT_TRUE(stop(w)) << read(folder / "status.json").dump();
    w->show_overview();
    EXPECT_TRUE(wait_until([&] { return row_of("E02_C03").second == "cgt-17" && row_of("E02_C03").first != "远端生成中"; }, 20))
        << row_of("E02_C03").first.toStdString();
    fakes.video.ready = true;
}
