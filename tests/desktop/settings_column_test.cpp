// The right-hand column built for real: its rows and first faces, the step
// actions and primary-button texts, the cost read-out, and every production
// setter clicked through its control with the files compared byte for byte.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLayout>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/pipeline/step_progress.h"
#include "app/project/credential_store.h"
#include "app/project/providers.h"
#include "app/project/runtime_paths.h"
#include "app/project/visual_style.h"
#include "desktop/column_rules.h"
#include "desktop/constants.h"
#include "desktop/icons.h"
#include "desktop/dialogs/model_dialog.h"
#include "desktop/main_window.h"
#include "desktop/widgets/setting_controls.h"
#include "desktop_fixtures.h"
#include "seam_fakes.h"

using app::Json;
using namespace desktop;
namespace stdfs = std::filesystem;

namespace {

// Reads in binary mode, so the comparison covers every byte, line endings and spacing included. A
// file that does not exist gives an empty string rather than an error.
std::string bytes(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Draws the state icon as the column is expected to draw it, so that the two can be compared pixel
// by pixel. Name, colour and size must all agree with the column's own: a change of one of them
// there has to be made here too.
QImage glyph(bool done) {
    return (done ? icon("check", "#c8ff24", 15) : icon("pending", "#6f7872", 15)).pixmap(15, 15).toImage();
}

// Each test starts from fresh projects, no local credentials and no user configuration. The window
// reads both a project file and the user's file, so anything left by an earlier test would change
// the first values shown.
class Column : public ::testing::Test {
protected:
    void SetUp() override {
        desktop_fixtures::fresh_projects();
        std::error_code ec;
        // No local credentials folder: window construction leaves the user configuration alone.
        stdfs::remove_all(app::credential_store::LOCAL_CREDENTIALS(), ec);
        // Has to come before a window is built, since the window takes its defaults from this
        // file.
        remove_user_config();
    }
    void TearDown() override { remove_user_config(); }
    // Also called in the middle of tests, right after a window is built, so that whatever the user
    // file holds afterwards was put there by the setters under test.
    static void remove_user_config() {
        std::error_code ec;
        // The search from position 0 is a prefix test: files whose names continue after
        // "desktop_config.json" go as well. The error code keeps a failed removal from throwing.
        for (const auto& e : stdfs::directory_iterator(app::runtime_paths::WRITABLE_ROOT()))
            if (e.path().filename().string().rfind("desktop_config.json", 0) == 0) stdfs::remove(e.path(), ec);
    }
    static QString q(const stdfs::path& p) { return QString::fromStdString(p.string()); }
    // A project with an imported novel whose config.json holds exactly `config`.
    static stdfs::path project(const std::string& name, const std::string& config, const Json& status = Json()) {
        const auto folder = app::runtime_paths::PROJECTS_DIR() / name;
        // Written as given, without passing through a JSON writer, so a test can choose compact
        // text or text that is no JSON object at all.
        desktop_fixtures::write(folder / "config.json", config);
        desktop_fixtures::write(folder / "source.txt", "雾港的清晨。");
        // With the default null status no status.json is made, and the project opens as one that
        // was never run.
        if (!status.is_null()) desktop_fixtures::write_json(folder / "status.json", status);
        return folder;
    }
    // Built before SetUp and destroyed after TearDown, so it outlives every window, those being
    // locals of the test bodies. Its dialogs answer "no" unless a test queues something else, and
    // no real dialog blocks the run.
    seam_fakes::SeamScope seams;
};

// Caption of one item of the settings panel's layout.
QString caption_of(QLayoutItem* item) {
    // An item is either a label itself or a row. In a row the first label with text wins;
    // otherwise the search goes into composite widgets for their "shapeLabel".
    if (auto* label = qobject_cast<QLabel*>(item->widget())) return label->text();
    if (QLayout* row = item->layout())
        for (int i = 0; i < row->count(); ++i) {
            QWidget* w = row->itemAt(i)->widget();
            // Labels without text are passed over because a row can start with its state icon,
            // which is a label holding only a pixmap.
            if (auto* label = qobject_cast<QLabel*>(w); label && !label->text().isEmpty()) return label->text();
            if (w)
                if (auto* inner = w->findChild<QLabel*>("shapeLabel")) return inner->text();
        }
    // An item without a caption gives an empty string, which shows up as an empty entry in the
    // compared row list.
    return {};
}

// Several frames may carry the object name "panel", so the right one is recognised by the caption
// of its first item. Callers must check for null before they index into the layout.
QLayout* settings_panel(MainWindow& w) {
    for (auto* panel : w.findChildren<QFrame*>("panel"))
        if (caption_of(panel->layout()->itemAt(0)) == "生成设置") return panel->layout();
    return nullptr;
}

}  // namespace

TEST_F(Column, BuildingWritesNothingAndKeepsTheRowOrder) {
    // Compact files: any rewrite would change their layout.
    // Strength on a tier: the import page in the middle has nothing to record either.
    const auto folder = project("p1", R"({"title":"雾港","adaptation_strength":50,"visual_style":"写实风格","video_resolution":"4K"})");
    // The user file gives the model and the video provider, which the project file lacks. Both
    // rows checked further down get their text from here.
    desktop_fixtures::write(CONFIG(), R"({"script":{"model":"deepseek-v4"},"video":{"provider":"AutoDL · 纯 API 工作流（U24）"},"adaptation_strength":50})");
    // Taken before the window exists: the comparison after construction then catches a rewrite
    // that keeps the values but changes the layout.
    const std::string project_before = bytes(folder / "config.json"), user_before = bytes(CONFIG());
    MainWindow w(false, q(folder));
    EXPECT_EQ(bytes(folder / "config.json"), project_before);
    EXPECT_EQ(bytes(CONFIG()), user_before);

    QLayout* panel = settings_panel(w);
    ASSERT_NE(panel, nullptr);
    QStringList rows;
    for (int i = 0; i < panel->count(); ++i) rows << caption_of(panel->itemAt(i));
    // The position in this list is the row index used elsewhere in these tests: "剧本模型" is row 1
    // and "视频方式" is row 10. A row added or moved here shifts those lookups too.
    EXPECT_EQ(rows, QStringList({"生成设置", "剧本模型", "改编幅度", "最短", "每集时长锁定 60–120 秒；集数可按原文体量调整",
                                 "生成模式", "视觉风格", "视频分辨率", "视频比例", "并发视频数量", "视频方式"}));
    // Within a row, item 0 is the state icon and item 3 the value. The object name of the value
    // label, "good" or "muted", is what the style is chosen by.
    auto* model_value = qobject_cast<QLabel*>(panel->itemAt(1)->layout()->itemAt(3)->widget());
    EXPECT_EQ(model_value->text(), "deepseek-v4");
    EXPECT_EQ(model_value->objectName(), "good");
    EXPECT_EQ(qobject_cast<QLabel*>(panel->itemAt(10)->layout()->itemAt(3)->widget())->text(), "AutoDL · H3（U24）");

    EXPECT_TRUE(w.column.right_strength_buttons[50]->isChecked());  // 60 shows its nearest tier
    EXPECT_FALSE(w.column.right_strength_buttons[100]->isChecked());
    EXPECT_TRUE(w.column.generation_mode_buttons["sample"]->isChecked());
    // The stored "写实风格" is another name for this style. The combo box shows the normalised one,
    // while the file keeps its text as checked above.
    EXPECT_EQ(w.column.visual_style_combo->currentData().toString(), "真人影视级实拍");
    EXPECT_EQ(w.column.video_resolution_combo->currentText(), "720p");  // "4K" was normalised when loaded
    // Neither file has a concurrency, so this is the default. The same holds for the episode count
    // of 48 below.
    EXPECT_EQ(w.column.video_concurrency_combo->currentData(), QVariant(2));
    QStringList counts;
    for (int i = 0; i < w.column.video_concurrency_combo->count(); ++i) counts << w.column.video_concurrency_combo->itemText(i);
    EXPECT_EQ(counts, QStringList({"1", "2", "4", "8"}));
    EXPECT_EQ(w.column.side_count_spin->value(), 48);
    EXPECT_EQ(w.column.side_min_spin->suffix(), "秒");
    EXPECT_EQ(w.column.side_outline_tip->styleSheet(), "font-size:10px");
    EXPECT_EQ(w.column.stop_button->toolTip(), "停止当前任务并保留检查点");
    EXPECT_FALSE(w.column.stop_button->isEnabled());
    w.close();
}

// With no user configuration yet, the first set-up in "配置" shows at once,
// in the column and on the import page, not only after a restart.
TEST_F(Column, AFirstSetUpShowsAsTheDialogCloses) {
    // Opened without a project, so it has the import page whose hint is checked along with the
    // column.
    MainWindow w(true);
    w.show();
    // A window that took over from another one (a new project, an import) is
    // not in the list of windows opened from the start or the manager.
    MainWindow taken_over(true);
    taken_over.show();
    // A precondition of the last part of this test: if the second window were in the list, its
    // update would prove nothing about windows outside it.
    ASSERT_FALSE(_windows().contains(&taken_over));
    QLayout* panel = settings_panel(w);
    ASSERT_NE(panel, nullptr);
    // Reads one label of a row: place 0 is the icon, place 3 the value. It looks the label up anew
    // at each call, so a label that was replaced in the meantime is not read by mistake.
    auto part = [&](int row, int at) { return qobject_cast<QLabel*>(panel->itemAt(row)->layout()->itemAt(at)->widget()); };
    for (int row : {1, 10}) {
        EXPECT_EQ(part(row, 3)->text(), "未配置");
        EXPECT_EQ(part(row, 3)->objectName(), "muted");
    }
    ASSERT_TRUE(w.import_page);
    EXPECT_EQ(w.import_page->model_hint->text(), "未检测到可用模型，可在右上角选择配置目录");
    // Set up before the click that opens the dialog, because the code after that click expects the
    // dialog to be filled in and closed already.
    desktop_fixtures::when_modal([](QWidget* d) {
        auto* dialog = qobject_cast<ModelDialog*>(d);
        // A failed ASSERT leaves only this lambda, not the test, so the expectations after the
        // click still run.
        ASSERT_NE(dialog, nullptr);
        // Only the script form is filled in. The video form is left alone, which is why the video
        // row is expected to show the first provider of the list below.
        dialog->script_form.kind->setCurrentIndex(dialog->script_form.kind->findText("DeepSeek · 官方 API"));
        dialog->script_form.base->setText("http://127.0.0.1:9/v1");
        dialog->script_form.model->setText("deepseek-first-run");
        dialog->script_form.key->setText("sk-first-run");
        dialog->reject();  // closing saves
    });
    QTest::mouseClick(w.title_bar->config_button, Qt::LeftButton);
    EXPECT_EQ(part(1, 3)->text(), "deepseek-first-run");
    // Derived from the provider table instead of written out, so that reordering the table does
    // not break the test.
    EXPECT_EQ(part(10, 3)->text(),
              QString::fromStdString(app::providers::_video_provider_label(app::providers::VIDEO_PROVIDERS().front().first)));
    for (int row : {1, 10}) {
        EXPECT_EQ(part(row, 3)->objectName(), "good");
        EXPECT_EQ(part(row, 0)->pixmap().toImage(), glyph(true));
    }
    EXPECT_EQ(w.import_page->model_hint->text(), "已自动使用：deepseek-first-run");
    // The same change must reach a window that was neither clicked nor listed, in its column as
    // well as on its import page.
    QLayout* other_panel = settings_panel(taken_over);
    ASSERT_NE(other_panel, nullptr);
    EXPECT_EQ(qobject_cast<QLabel*>(other_panel->itemAt(1)->layout()->itemAt(3)->widget())->text(), "deepseek-first-run");
    ASSERT_TRUE(taken_over.import_page);
    EXPECT_EQ(taken_over.import_page->model_hint->text(), "已自动使用：deepseek-first-run");
    taken_over.close();
    w.close();
}

TEST_F(Column, FirstFacesFollowTheStatus) {
    // Three tasks, one real clip: the completed "local_motion_comic" is not counted as a real one,
    // and the failed one counts only as a failure. Hence "1" and "1" in the labels checked below.
    const Json tasks = Json::array({{{"status", "completed"}, {"provider", "ark"}},
                                    {{"status", "completed"}, {"provider", "local_motion_comic"}},
                                    {{"status", "failed"}, {"provider", "ark"}}});
    for (const char* status : {"ready", "queued", "running", "stopping", "awaiting_approval", "completed"}) {
        SCOPED_TRACE(status);
        // One folder per status, so that what a window writes for one of them, such as the switch
        // to full mode, cannot reach the next.
        const auto folder = project(std::string("faces_") + status, R"({"pilot_episodes": 3})",
                                    {{"state", status}, {"stage", "逐集剧本生成中"}, {"progress", 38}});
        desktop_fixtures::write_json(folder / "06_video_jobs.json", tasks);
        // Declared before the window and therefore destroyed after it: the window never sees the
        // project without it.
        const desktop_fixtures::JobElsewhere job(folder);
        MainWindow w(false, q(folder));
        const std::string s = status;
        // "stopping" is not counted as live here: its progress bar is hidden and its regeneration
        // button enabled, as for a project at rest.
        const bool live = s == "queued" || s == "running";
        // The window is never shown in this test, so isVisible() would be false for every control.
        // isHidden() tells whether the control itself was hidden.
        EXPECT_EQ(w.column.run_progress->isHidden(), !live);
        // The stored progress of 38 is for the whole production; the bar shows the share within
        // the current step, which is the first part of this result.
        const int within = static_cast<int>(app::pipeline::step_progress_for("逐集剧本生成中", 38).first);
        // Capped at 99, so that a step whose share reaches 100 does not look finished while its
        // job is still going. The value is set for every status, even where the bar is hidden.
        EXPECT_EQ(w.column.run_progress->value(), std::min(within, 99));
        const bool awaiting = s == "awaiting_approval";
        for (desktop::QPushButton* b : {w.column.stop_button.data(), w.new_project_button, w.open_project_button})
            EXPECT_EQ(b->isHidden(), awaiting);
        if (awaiting) {
            // The finished pilot switched the project to full mode, in the state and on disk.
            EXPECT_EQ(w.column.run_button->text(), "生成全部");
            // Pressing it approves at once: the tooltip promises no confirmation.
            EXPECT_TRUE(w.column.run_button->toolTip().startsWith("确认前3集试产并立即生成剩余全部（"))
                << w.column.run_button->toolTip().toStdString();
            // The project was written with only its pilot count, so this key can only come from
            // opening the window on a pilot that awaits approval.
            EXPECT_EQ(app::json::parse(bytes(folder / "config.json"))["generation_mode"], "full");
        } else if (live) {
            // A live project opens in the running state: the percent on the face, the stage in the tooltip.
            EXPECT_EQ(w.column.run_button->toolTip(), "逐集剧本生成中 · " + QString::number(std::min(within, 99)) + "%");
        } else {
            // Reached by "ready", "stopping" and "completed": the mode is still the default,
            // sample.
            EXPECT_EQ(w.column.run_button->text(), "生成样片");
        }
        EXPECT_EQ(w.column.regen_bible_button->isEnabled(), !live);
        EXPECT_EQ(w.column.run_status_label->text(), "逐集剧本生成中");
        EXPECT_EQ(w.column.run_status_label->objectName(), "good");
        // The counts come from the job file, not from the status, so they are the same in each
        // round of the loop.
        EXPECT_EQ(w.column.real_clips_label->text(), "1");
        EXPECT_EQ(w.column.real_clips_label->objectName(), "good");
        EXPECT_EQ(w.column.failed_tasks_label->text(), "1");
        EXPECT_EQ(w.column.failed_tasks_label->objectName(), "muted");
        // There is no cost ledger in these folders, hence the muted style and the pending icon.
        EXPECT_EQ(w.column.cost_label->objectName(), "muted");
        EXPECT_EQ(w.column.cost_state_icon->pixmap().toImage(), glyph(false));
        w.close();
    }
    // Nothing imported, nothing run, no clips.
    MainWindow blank(true);
    // Without an imported novel there is nothing to regenerate a script from.
    EXPECT_FALSE(blank.column.regen_script_button->isEnabled());
    EXPECT_EQ(blank.column.real_clips_label->text(), "0");
    EXPECT_EQ(blank.column.real_clips_label->objectName(), "muted");
    EXPECT_EQ(blank.column.cost_label->text(), "暂无");
    blank.close();
}

TEST_F(Column, StepActionsFollowTheViewedStep) {
    const auto folder = project("steps", "{}", {{"state", "running"}, {"stage", "角色定妆"}, {"step", 5}, {"progress", 50}});
    const desktop_fixtures::JobElsewhere job(folder);
    MainWindow w(false, q(folder));
    // Lists the keys of the actions on offer. It asks isHidden() because the window is not shown
    // here and isVisible() would be false throughout.
    auto visible = [&] {
        QStringList out;
        for (const auto& [key, b] : w.column.step_action_buttons)
            if (!b->isHidden()) out << QString::fromStdString(key);
        return out;
    };
    // Running step and viewed step are set apart on purpose: the buttons must follow the viewed
    // step 3, while the caption goes on naming the running step 5.
    w.state["runtime_step"] = 5;
    w.viewing_step = 3;
    // The fields above were changed directly, which triggers nothing, so each change in this test
    // is followed by a refresh by hand.
    w._refresh_step_actions();
    EXPECT_EQ(visible(), QStringList({"outline"}));
    EXPECT_EQ(w.column.action_context_label->text(), "运行步骤 · 第5步 · 角色资产");
    EXPECT_EQ(w.column.regen_outline_button->text(), "重生大纲");

    // A local job: the primary button keeps what the run controls put on it.
    w.column.run_button->setProperty("running", true);
    w.column.run_button->setText("38%");
    w.column.run_button->setEnabled(false);
    w._refresh_step_actions();
    EXPECT_EQ(w.column.run_button->text(), "38%");
    EXPECT_FALSE(w.column.run_button->isEnabled());

    // The job ended: the running look goes, the mode's face and tooltip come back.
    w.state["status_state"] = "failed";
    // Started here only so that the refresh has something to stop: a job that ended needs no more
    // polling.
    w.remote_timer->start();
    w._refresh_step_actions();
    EXPECT_FALSE(w.remote_timer->isActive());
    EXPECT_FALSE(w.column.run_button->property("running").toBool());
    EXPECT_EQ(w.column.run_button->text(), "生成样片");
    EXPECT_TRUE(w.column.run_button->isEnabled());
    // The start is the viewed step, still 3. The two episodes are the default pilot count, since
    // the configuration is empty.
    EXPECT_EQ(w.column.run_button->toolTip(), "从第3步生成前2集；第4-7步均只生成样片范围");

    // A finished pilot in sample mode: the approval face, and a tooltip that says the press starts the rest.
    w.state["status_state"] = "awaiting_approval";
    w.column.run_button->setProperty("running", true);
    w._refresh_step_actions();
    EXPECT_EQ(w.column.run_button->text(), "确认续跑");
    // Nothing is joined yet, so 48 episodes minus 0 leaves 48.
    EXPECT_EQ(w.column.run_button->toolTip(), "确认前2集试产并立即生成剩余全部（共 48 集，已完成 0 集，剩余约 48 集）；"
                                              "按下即开始，不再弹窗确认（已完成的片段要重做时会先询问）");

    // With no viewed step, no running step and a stored step of 0, the current step falls back to
    // 1 instead of naming a step 0.
    w.viewing_step.reset();
    w.state["step"] = 0;
    w.state["stage"] = "";
    w.state.erase("runtime_step");
    w._refresh_step_actions();
    EXPECT_EQ(w._current_action_step(), 1);
    EXPECT_TRUE(visible().isEmpty());
    // A missing step is treated like a step of 0.
    w.state.erase("step");
    EXPECT_EQ(w._action_context_text(), "运行步骤 · 第1步 · 小说导入");

    // Before a novel is imported no step offers an action.
    w.state["source"] = "";
    // All seven steps are tried, since each step chooses its own actions and each has to respect
    // the missing source.
    for (int step = 1; step <= 7; ++step) {
        w.viewing_step = step;
        w._refresh_step_actions();
        EXPECT_TRUE(visible().isEmpty()) << step;
    }
    w.close();
}

TEST_F(Column, PrimaryTextsNameTheProjectsPilotCount) {
    const auto folder = project("pilot", R"({"pilot_episodes": 3, "episode_count": 48})");
    // Counts as 3 finished: the failed entry does not count, and the bare string, which is no
    // object, is passed over instead of breaking the count.
    desktop_fixtures::write_json(folder / "07_final_episodes.json",
                                 Json::array({{{"status", "completed"}}, {{"status", "completed"}}, {{"status", "completed"}},
                                              {{"status", "failed"}}, "odd"}));
    MainWindow w(false, q(folder));
    ASSERT_TRUE(desktop_fixtures::joins_judged(w));  // the counts the texts tell
    EXPECT_EQ(w._generation_tooltip(), "从第1步生成前3集；第4-7步均只生成样片范围");
    EXPECT_EQ(w.column.generation_mode_buttons["sample"]->toolTip(), "样片模式：第4-7步只生成前3集，确认后再补剩余集数（默认）");
    // 48 episodes minus the 3 completed ones leaves 45.
    EXPECT_EQ(w._remaining_episode_hint(), "共 48 集，已完成 3 集，剩余约 45 集");
    // Through the button rather than the setter, so that the face and the tooltip of the run
    // button are checked as the user gets them.
    w.column.generation_mode_buttons["full"]->click();
    EXPECT_EQ(w.column.run_button->text(), "生成全部");
    EXPECT_EQ(w.column.run_button->toolTip(),
              "从第1步一次性生成剩余全部（共 48 集，已完成 3 集，剩余约 45 集），跳过前3集试产确认；点击后弹窗确认");
    EXPECT_EQ(w._approval_button_text(), "生成全部");
    // More episodes finished than planned, 3 of 2: the remainder stops at 0 and does not become
    // -1.
    w.state["episodes"] = 2;
    EXPECT_EQ(w._remaining_episode_hint(), "共 2 集，已完成 3 集，剩余约 0 集");
    // Zero means that the number of episodes is not decided, which gets a text of its own instead
    // of "0 left".
    w.state["episodes"] = 0;
    EXPECT_EQ(w._remaining_episode_hint(), "全剧集数待定");
    // An unknown mode reads as "sample", the mode that generates less, and the approval text
    // follows it.
    w.state["generation_mode"] = "abc";
    EXPECT_EQ(w._generation_mode(), "sample");
    EXPECT_EQ(w._approval_button_text(), "确认续跑");
    w.close();
}

TEST_F(Column, AutomaticSwitchToFullHappensOnce) {
    const auto folder = project("promote", "{}", {{"state", "ready"}});
    MainWindow w(false, q(folder));
    // The switch depends on the status: a project that is merely ready stays in sample mode.
    EXPECT_FALSE(w._auto_promote_to_full_after_sample());
    w.state["status_state"] = "awaiting_approval";
    // The first call changes the mode and reports it; the second finds the full mode already set
    // and reports nothing. A caller can thus act on the change exactly once.
    EXPECT_TRUE(w._auto_promote_to_full_after_sample());
    EXPECT_FALSE(w._auto_promote_to_full_after_sample());
    EXPECT_TRUE(w.column.generation_mode_buttons["full"]->isChecked());
    EXPECT_EQ(w.column.run_button->text(), "生成全部");
    // Back to sample while the pilot waits: the approval face of that mode.
    w.column.generation_mode_buttons["sample"]->click();
    EXPECT_EQ(w.column.run_button->text(), "确认续跑");
    EXPECT_EQ(w.column.run_button->toolTip(), "确认前2集试产并立即生成剩余全部（共 48 集，已完成 0 集，剩余约 48 集）；"
                                              "按下即开始，不再弹窗确认（已完成的片段要重做时会先询问）");
    w.close();
}

TEST_F(Column, StrengthAndModeWriteByTheRule) {
    const auto folder = project("strength", R"({"title": "雾港", "adaptation_strength": "50", "visual_style": "真人影视级实拍"})");
    MainWindow w(false, q(folder));
    // Emptied after construction, so that the exact text expected of the user file holds only the
    // keys written by the setters below.
    remove_user_config();
    QLabel description;
    // The window has a project open, so the test supplies its own import controls. The setter must
    // keep them in step with the column through these pointers.
    w.import_controls.adaptation_desc_label = &description;
    // Calls the same setter as the column's buttons, which makes it possible to check that a press
    // on one set moves the other.
    StrengthSegment* import_segment = strength_segment(50, [&](int tier) { w._set_adaptation_strength(tier); });
    for (const auto& [tier, b] : import_segment->strength_buttons) w.import_controls.import_strength_buttons[tier] = b;

    // The text "50" differs from the number 50: the file is rewritten in place, key order kept.
    QTest::mouseClick(w.column.right_strength_buttons[50], Qt::LeftButton);
    EXPECT_EQ(bytes(folder / "config.json"),
              "{\n  \"title\": \"雾港\",\n  \"adaptation_strength\": 50,\n  \"visual_style\": \"真人影视级实拍\"\n}");
    EXPECT_EQ(bytes(CONFIG()), "{\n  \"adaptation_strength\": 50\n}");
    EXPECT_TRUE(w.column.right_strength_buttons[50]->isChecked());  // Qt's toggle is undone

    // Pressing what is already stored rewrites neither file.
    desktop_fixtures::write(folder / "config.json", R"({"adaptation_strength":50})");
    desktop_fixtures::write(CONFIG(), R"({"adaptation_strength":50})");
    // Files in compact form make a needless rewrite visible: the writer indents, so even the same
    // value would change the bytes.
    QTest::mouseClick(w.column.right_strength_buttons[50], Qt::LeftButton);
    EXPECT_EQ(bytes(folder / "config.json"), R"({"adaptation_strength":50})");
    EXPECT_EQ(bytes(CONFIG()), R"({"adaptation_strength":50})");

    // Pressed in the import set, checked in the column: both sets show one stored value.
    QTest::mouseClick(import_segment->strength_buttons[100], Qt::LeftButton);
    EXPECT_TRUE(w.column.right_strength_buttons[100]->isChecked());
    EXPECT_FALSE(w.column.right_strength_buttons[50]->isChecked());
    EXPECT_EQ(description.text(), "100% · 完全重写：原作仅作参考，全新创作");
    // A value between the tiers is stored as it is, and only the buttons are rounded. 25 lies
    // midway between 0 and 50 and shows as 0; 75 lies midway between 50 and 100 and shows as 50.
    w._set_adaptation_strength(25);
    EXPECT_EQ(w.state["adaptation_strength"], 25);
    EXPECT_TRUE(w.import_controls.import_strength_buttons[0]->isChecked());
    EXPECT_EQ(description.text(), "轻度改编：换人名地名金额，情节顺序基本保留");
    w._set_adaptation_strength(75);
    EXPECT_TRUE(w.column.right_strength_buttons[50]->isChecked());
    EXPECT_EQ(description.text(), "深度改编（默认）：骨干保留，指纹全换新");

    // A mode outside the two becomes "sample"; a new key goes last. A running
    // job keeps the faces of the run controls.
    w.state["status_state"] = "running";
    w.column.run_button->setText("38%");
    // The file was last written by the strength setter with 75, so the expected text below has
    // that value first and the new key after it.
    w._set_generation_mode("pilot");
    EXPECT_EQ(w.state["generation_mode"], "sample");
    EXPECT_EQ(bytes(folder / "config.json"), "{\n  \"adaptation_strength\": 75,\n  \"generation_mode\": \"sample\"\n}");
    EXPECT_EQ(bytes(CONFIG()), "{\n  \"adaptation_strength\": 75,\n  \"generation_mode\": \"sample\"\n}");
    EXPECT_EQ(w.column.run_button->text(), "38%");
    QTest::mouseClick(w.column.generation_mode_buttons["full"], Qt::LeftButton);
    EXPECT_TRUE(w.column.generation_mode_buttons["full"]->isChecked());
    EXPECT_FALSE(w.column.generation_mode_buttons["sample"]->isChecked());
    EXPECT_EQ(w.column.run_button->text(), "38%");
    // Must come before the deletions and before the end of the test: the label is a local that
    // goes before the window, and the window would be left pointing at controls that no longer
    // exist.
    w.import_controls = {};
    // The buttons go first because the list of them is held by the segment itself.
    for (const auto& [tier, b] : import_segment->strength_buttons) delete b;
    delete import_segment;
    w.close();
}

TEST_F(Column, FilesThatAreNoJsonObjectAreKeptAndTheUserIsTold) {
    // Valid JSON, but a list: there is no place for a key in it. The user file below is the other
    // case, text that does not parse at all.
    const auto folder = project("broken", "[1, 2]");
    MainWindow w(false, q(folder));
    desktop_fixtures::write(CONFIG(), "not json{");
    QTest::mouseClick(w.column.right_strength_buttons[0], Qt::LeftButton);
    QTest::mouseClick(w.column.generation_mode_buttons["full"], Qt::LeftButton);
    // Five different settings are changed in a row, so that one notice per file can be told apart
    // from one per change.
    w.column.visual_style_combo->setCurrentIndex(2);
    w.column.side_count_spin->setValue(30);
    w.column.video_resolution_combo->setCurrentIndex(2);
    // Lets work waiting in the event loop finish before the files and the notices are looked at.
    QApplication::processEvents();
    EXPECT_EQ(bytes(folder / "config.json"), "[1, 2]");
    EXPECT_EQ(bytes(CONFIG()), "not json{");
    // The window goes on with the new values although they could not be stored; only the files
    // stay behind.
    EXPECT_EQ(w.state["adaptation_strength"], 0);
    EXPECT_EQ(w.state["generation_mode"], "full");
    EXPECT_EQ(w.state["episode_count"], 30);
    EXPECT_EQ(w.state["video_resolution"], "1080p");
    EXPECT_TRUE(w.column.right_strength_buttons[0]->isChecked());
    // One notice per file, not one per change.
    const QStringList notices = seams.dialogs.messages("notice");
    // An ASSERT, since the next lines index into the list. The order is that of the first failed
    // writes: the project file, then the user file.
    ASSERT_EQ(notices.size(), 2);
    EXPECT_TRUE(notices[0].contains(q(folder / "config.json")));
    EXPECT_TRUE(notices[1].contains(q(CONFIG())));
    EXPECT_EQ(seams.dialogs.shown[0].title, "设置未写入文件");

    // Once the file is an object again it is written, and a later breakage is told again.
    desktop_fixtures::write(folder / "config.json", "{}");
    // Only the key of this setter is written. The mode, style, count and resolution chosen while
    // the file was unusable are not added afterwards.
    QTest::mouseClick(w.column.right_strength_buttons[100], Qt::LeftButton);
    EXPECT_EQ(bytes(folder / "config.json"), "{\n  \"adaptation_strength\": 100\n}");
    desktop_fixtures::write(folder / "config.json", "\"text\"");
    QTest::mouseClick(w.column.right_strength_buttons[50], Qt::LeftButton);
    QApplication::processEvents();
    // Three in all: the repaired project file is reported once more when it breaks again, while
    // the user file, broken the whole time, is not.
    EXPECT_EQ(seams.dialogs.messages("notice").size(), 3);
    w.close();
}

TEST_F(Column, VideoOutputWritesOnlyExistingFiles) {
    const auto folder = project("video", R"({"title": "雾港", "adaptation_strength": 50})");
    MainWindow w(false, q(folder));
    remove_user_config();
    auto* resolution = w.column.video_resolution_combo.data();
    // Changing one box writes all three video keys, which is why the aspect ratio and the
    // concurrency appear in the file below with their defaults.
    resolution->setCurrentIndex(resolution->findData("1080p"));
    EXPECT_EQ(w.state["video_resolution"], "1080p");
    // The tooltip tells the chosen size and what the provider really delivers. 480p, further down,
    // is under the limit and is named without an arrow.
    EXPECT_EQ(resolution->toolTip(), "全工程所有片段共用；AutoDL H3 实际输出：1080p → 768p（工作流上限）");
    EXPECT_EQ(w.column.video_aspect_ratio_combo->toolTip(), "全工程所有片段共用；9:16 竖屏 / 16:9 横屏");
    EXPECT_EQ(w.column.video_concurrency_combo->toolTip(), "全工程所有片段共用；同时提交的视频依赖链数量（链内串行保尾帧接续）");
    EXPECT_EQ(bytes(folder / "config.json"),
              "{\n  \"title\": \"雾港\",\n  \"adaptation_strength\": 50,\n  \"video_resolution\": \"1080p\",\n  \"video_aspect_ratio\": \"9:16\",\n"
              "  \"video_concurrency\": 2\n}");
    EXPECT_FALSE(stdfs::exists(CONFIG()));  // no user configuration is created for the video output
    resolution->setCurrentIndex(resolution->findData("480p"));
    EXPECT_TRUE(resolution->toolTip().endsWith("：480p"));
    // Index 3 is the last of 1, 2, 4 and 8.
    w.column.video_concurrency_combo->setCurrentIndex(3);
    EXPECT_EQ(w.state["video_concurrency"], 8);
    // It must remain a number: the files are compared by value and type, so a text "8" would count
    // as a change.
    EXPECT_TRUE(w.state["video_concurrency"].is_number_integer());

    // Each argument tests one rule: spaces and capitals are removed from the resolution, the ratio
    // is picked out of the surrounding text, and a null concurrency keeps the current 8.
    w._set_video_output(" 720P ", "竖版 16:9 横", Json());
    EXPECT_EQ(w.state["video_resolution"], "720p");
    EXPECT_EQ(w.state["video_aspect_ratio"], "16:9");
    EXPECT_EQ(w.state["video_concurrency"], 8);
    EXPECT_EQ(w.column.video_aspect_ratio_combo->currentText(), "16:9");
    // 3 is not among the choices and becomes 2.
    w._set_video_output("720p", "16:9", 3);
    EXPECT_EQ(w.state["video_concurrency"], 2);

    // Only a differing value rewrites, and then all three keys.
    desktop_fixtures::write(folder / "config.json", R"({"video_resolution":"720p","video_aspect_ratio":"16:9","video_concurrency":2})");
    w._set_video_output("720p", "16:9", 2);
    EXPECT_EQ(bytes(folder / "config.json"), R"({"video_resolution":"720p","video_aspect_ratio":"16:9","video_concurrency":2})");
    desktop_fixtures::write(folder / "config.json", R"({"video_resolution":"720p","video_aspect_ratio":"16:9","video_concurrency":"2"})");
    // The text "2" differs from the number 2, so this call does write, although all three settings
    // look the same.
    w._set_video_output("720p", "16:9", 2);
    EXPECT_EQ(app::json::parse(bytes(folder / "config.json"))["video_concurrency"], 2);

    // A project switch shows the stored values, normalised, and writes nothing.
    const std::string before = bytes(folder / "config.json");
    w.state["video_resolution"] = "4K";
    // Normalising is for the display only: the state keeps "4K" and the file is left alone, so
    // merely looking at a project does not change it.
    w._sync_video_output_controls();
    EXPECT_EQ(resolution->currentText(), "720p");
    EXPECT_EQ(w.state["video_resolution"], "4K");
    EXPECT_EQ(bytes(folder / "config.json"), before);
    w.close();
}

TEST_F(Column, VisualStyleIsNormalisedAndBecomesTheDefault) {
    const auto folder = project("style", R"({"visual_style": "国风水墨", "adaptation_strength": 50})");
    MainWindow w(false, q(folder));
    remove_user_config();
    // The alias is resolved before it is stored, so the state, the box and both files all get the
    // same name.
    w._set_visual_style("写实风格");
    EXPECT_EQ(w.state["visual_style"], "真人影视级实拍");
    EXPECT_EQ(w.column.visual_style_combo->currentData().toString(), "真人影视级实拍");
    EXPECT_EQ(w.column.visual_style_combo->toolTip(), QString::fromStdString(app::visual_style::tooltip("真人影视级实拍")));
    // Unlike the video output, the style is also the default for new projects, so the user file is
    // created if there is none.
    EXPECT_EQ(bytes(CONFIG()), "{\n  \"visual_style\": \"真人影视级实拍\"\n}");
    EXPECT_EQ(bytes(folder / "config.json"), "{\n  \"visual_style\": \"真人影视级实拍\",\n  \"adaptation_strength\": 50\n}");
    // The surrounding spaces are removed; the name itself is kept.
    w._set_visual_style("  赛博朋克 ");
    EXPECT_EQ(w.state["visual_style"], "赛博朋克");
    // This time through the box, to check that its signal reaches the same setter.
    w.column.visual_style_combo->setCurrentIndex(w.column.visual_style_combo->findData("日漫番剧"));
    EXPECT_EQ(app::json::parse(bytes(CONFIG()))["visual_style"], "日漫番剧");
    w.close();
}

TEST_F(Column, EpisodeShapeKeepsBothSetsInStep) {
    const auto folder = project("shape", R"({"episode_count": 48, "adaptation_strength": 50})");
    MainWindow w(false, q(folder));
    remove_user_config();
    // A hand-made second set of controls in place of the import page's. They are locals declared
    // after the window and are destroyed before it, so the window's pointers to them are cleared
    // further down.
    QSpinBox low, high, count;
    low.setRange(60, 120);
    high.setRange(60, 120);
    count.setRange(1, 200);
    QComboBox presets;
    presets.addItem("1分钟–90秒", QVariantList{60, 90});
    presets.addItem("1–2分钟", QVariantList{60, 120});
    presets.addItem("自定义");
    w.import_controls.import_min_spin = &low;
    w.import_controls.import_max_spin = &high;
    w.import_controls.import_count_spin = &count;
    w.import_controls.import_duration_combo = &presets;
    // Only the shortest length and the preset are connected. The other two boxes are there to be
    // written to and read, not to start a change.
    QObject::connect(&low, &QSpinBox::valueChanged, &w, &MainWindow::_on_shape_spin);
    QObject::connect(&presets, &QComboBox::currentIndexChanged, &w, &MainWindow::_on_duration_preset);
    // Empty arguments keep the stored shape, so this call only fills the new controls from the
    // state; the last argument turns saving off.
    w._set_episode_shape({}, {}, {}, false);
    EXPECT_EQ(count.value(), 48);
    EXPECT_FALSE(stdfs::exists(CONFIG()));  // without persisting nothing is written

    w.column.side_min_spin->setValue(100);  // above the longest: the pair is exchanged
    EXPECT_EQ(w.state["episode_seconds_min"], 90);
    EXPECT_EQ(w.state["episode_seconds_max"], 100);
    // Midway between the two bounds: (90 + 100) / 2 = 95.
    EXPECT_EQ(w.state["episode_seconds"], 95);
    EXPECT_EQ(w.column.side_min_spin->value(), 90);
    EXPECT_EQ(high.value(), 100);
    // No preset covers 90 to 100, so the box moves to the "自定义" entry.
    EXPECT_EQ(presets.currentIndex(), 2);
    EXPECT_EQ(w.state["episodes"], 48);
    const std::string shape = "  \"episode_count\": 48,\n  \"episode_seconds_min\": 90,\n  \"episode_seconds_max\": 100,\n"
                              "  \"episode_seconds\": 95\n}";
    // The project already had its episode count as the first key, and it keeps that place. The
    // expected text therefore joins the old beginning to the shape from the shortest length on.
    EXPECT_EQ(bytes(folder / "config.json"), "{\n  \"episode_count\": 48,\n  \"adaptation_strength\": 50,\n" + shape.substr(shape.find("  \"episode_seconds_min")));
    EXPECT_EQ(bytes(CONFIG()), "{\n" + shape);

    count.setValue(30);  // the import set's count box is not connected here: only the preset reads it
    // Stands for 60 to 120 seconds, and takes the 30 along from the count box of the same set.
    presets.setCurrentIndex(1);
    EXPECT_EQ(w.state["episode_count"], 30);
    EXPECT_EQ(w.state["episode_seconds_max"], 120);
    EXPECT_EQ(w.column.side_count_spin->value(), 30);
    presets.setCurrentIndex(2);  // "自定义" changes nothing
    EXPECT_EQ(w.state["episode_seconds_max"], 120);

    // An outline of 36 episodes now exists. A new count becomes a target for regenerating it and
    // no longer the size of the series.
    w.state["outline_plan"] = 36;
    w.state["outline_episodes"] = 36;
    w.column.side_count_spin->setValue(40);
    EXPECT_EQ(w.column.side_count_caption->text(), "重生目标");
    EXPECT_EQ(w.column.side_outline_tip->text(), "现有大纲 36 集 · 修改目标后需重生大纲");
    EXPECT_EQ(w.state["episodes"], 30);  // an outline keeps its own episode count
    w.import_controls = {};
    w.close();

    MainWindow blank(true);
    remove_user_config();
    // Without a novel the series has no size yet, so its episode number stays 0, but the choice is
    // kept as the user's default.
    blank.column.side_count_spin->setValue(12);
    EXPECT_EQ(blank.state["episodes"], 0);
    EXPECT_EQ(app::json::parse(bytes(CONFIG()))["episode_count"], 12);
    blank.close();
}

TEST_F(Column, CostReadoutStyleAndGlyph) {
    const auto folder = project("cost", "{}");
    MainWindow w(false, q(folder));
    // The entry with a null cost counts as a call but adds nothing: two calls, and 0.0123 shown to
    // three decimals as 0.012.
    desktop_fixtures::write_json(folder / "cost_ledger.json", Json::array({{{"cost_cny", 0.0123}}, {{"cost_cny", nullptr}}}));
    w._refresh_cost_label();
    EXPECT_EQ(w.column.cost_label->text(), "¥0.012 · 2 次调用");
    EXPECT_EQ(w.column.cost_label->objectName(), "good");
    EXPECT_EQ(w.column.cost_state_icon->pixmap().toImage(), glyph(true));
    // A cost that is text cannot be added up and is reported as a failed reading, not silently
    // taken as zero.
    desktop_fixtures::write_json(folder / "cost_ledger.json", Json::array({{{"cost_cny", "abc"}}}));
    w._refresh_cost_label();
    EXPECT_EQ(w.column.cost_label->text(), "读取失败");
    EXPECT_EQ(w.column.cost_label->objectName(), "good");
    // Bytes that are not UTF-8 make the whole ledger unreadable. That is shown as "not started",
    // unlike a readable ledger with one bad cost.
    desktop_fixtures::write(folder / "cost_ledger.json", "\xff\xfe");
    w._refresh_cost_label();
    EXPECT_EQ(w.column.cost_label->text(), "¥0.00（未开始）");
    EXPECT_EQ(w.column.cost_label->objectName(), "muted");
    EXPECT_EQ(w.column.cost_state_icon->pixmap().toImage(), glyph(false));
    w.close();
}

TEST_F(Column, ProjectFolderWithoutConfigGetsNone) {
    const auto folder = app::runtime_paths::PROJECTS_DIR() / "bare";
    // Only the folder is made: project() would write a configuration, and its absence is the point
    // here.
    stdfs::create_directories(folder);
    MainWindow w(false, q(folder));
    remove_user_config();
    QTest::mouseClick(w.column.generation_mode_buttons["full"], Qt::LeftButton);
    // The setter updates a project file that exists but does not create one; the user file, by
    // contrast, is created.
    EXPECT_FALSE(stdfs::exists(folder / "config.json"));
    EXPECT_EQ(bytes(CONFIG()), "{\n  \"generation_mode\": \"full\"\n}");
    w.close();
}

TEST_F(Column, SettersLeaveFilesThatAlreadyHoldTheirValues) {
    // Compact files holding every value the calls below store: none may be rewritten.
    const std::string stored =
        R"({"generation_mode":"full","adaptation_strength":100,"visual_style":"赛博朋克","video_resolution":"1080p",)"
        R"("video_aspect_ratio":"16:9","video_concurrency":4,"episode_count":30,"episode_seconds_min":60,)"
        R"("episode_seconds_max":120,"episode_seconds":90.0})";
    const auto folder = project("same", stored);
    MainWindow w(false, q(folder));
    // Written after the window was built, so that the comparison below concerns the setters alone.
    desktop_fixtures::write(CONFIG(), stored);
    w._set_generation_mode("full");
    w._set_adaptation_strength(100);
    w._set_visual_style("赛博朋克");
    w._set_video_output("1080p", "16:9", 4);
    w._set_episode_shape(30, 60, 120);  // 90.0 equals 90
    EXPECT_EQ(bytes(folder / "config.json"), stored);
    EXPECT_EQ(bytes(CONFIG()), stored);
    // The counter-check: one differing value does get written, so the unchanged files above are
    // not due to setters that never write.
    w._set_episode_shape(31, 60, 120);
    EXPECT_EQ(app::json::parse(bytes(CONFIG()))["episode_count"], 31);
    w.close();
}

// The mouse wheel over the column's dropdowns and number boxes, on a window
// small enough that the column must scroll: without the focus a control keeps
// its value and the column scrolls under the pointer; tabbed to, it takes the
// wheel as before.
TEST_F(Column, TheWheelScrollsTheColumnPastControlsWithoutFocus) {
    // Every setting has a valid stored value, so that any difference in the files can only come
    // from the wheel.
    const std::string stored =
        R"({"title":"雾港","adaptation_strength":50,"visual_style":"真人影视级实拍","video_resolution":"720p",)"
        R"("video_aspect_ratio":"9:16",)"
        R"("video_concurrency":8,"episode_count":48,"episode_seconds_min":60,"episode_seconds_max":90,"episode_seconds":75})";
    const auto folder = project("wheel", stored);
    desktop_fixtures::write(CONFIG(), stored);
    MainWindow w(false, q(folder));
    w.resize(1232, 760);
    // Keyboard focus is given only inside an active window, and the second half of this test
    // depends on it.
    desktop_fixtures::show_active(&w);
    auto* scroll = w.findChild<QScrollArea*>("rightbarScroll");
    ASSERT_NE(scroll, nullptr);
    QScrollBar* bar = scroll->verticalScrollBar();
    // Without anything to scroll, the first half could not tell a passed-on wheel from a lost one.
    ASSERT_GT(bar->maximum(), 0) << "the column should hold more than it shows";

    const std::vector<std::pair<const char*, QWidget*>> controls = {
        {"视觉风格", w.column.visual_style_combo}, {"视频分辨率", w.column.video_resolution_combo},
        {"视频比例", w.column.video_aspect_ratio_combo}, {"并发视频数量", w.column.video_concurrency_combo},
        {"最短", w.column.side_min_spin}, {"最长", w.column.side_max_spin}, {"集数", w.column.side_count_spin}};
    // Gives both kinds of control one comparable form: the data of the current entry for a
    // dropdown, the number for a box.
    auto value = [](QWidget* control) {
        if (auto* box = qobject_cast<QComboBox*>(control)) return box->currentData().toString();
        return QString::number(qobject_cast<QSpinBox*>(control)->value());
    };
    auto values = [&] {
        QStringList out;
        for (const auto& [name, control] : controls) out << value(control);
        return out;
    };
    const QStringList before = values();
    auto centre = [](QWidget* control) { return control->mapToGlobal(control->rect().center()); };

    for (const auto& [name, control] : controls) {
        SCOPED_TRACE(name);
        scroll->ensureWidgetVisible(control);
        // The pointer stays where it is while the column moves under it.
        const QPoint at = centre(control);
        const int start = bar->value();
        std::vector<int> positions;
        // Two notches down, then two up: a column already at one end can move only one way, and
        // trying both directions makes sure that it can move at all.
        for (int notches : {-1, -1, 1, 1}) {
            QWidget* under = desktop_fixtures::wheel_at(&w, at, notches);
            // Checked for the first notch only. After it the column may have moved, and another
            // widget lies under the unmoved pointer.
            if (positions.empty()) EXPECT_TRUE(under == control || control->isAncestorOf(under));
            positions.push_back(bar->value());
            // All seven values are compared after each notch, not just this control's, because
            // scrolling can bring another control under the pointer.
            EXPECT_EQ(values(), before);
        }
        // Fails only if the bar stood at its starting position after all four notches; a single
        // notch that moved it is enough.
        EXPECT_NE(std::count(positions.begin(), positions.end(), start), static_cast<long>(positions.size()))
            << "the column did not scroll";
        EXPECT_FALSE(control->hasFocus());
    }
    EXPECT_EQ(bytes(folder / "config.json"), stored);
    EXPECT_EQ(bytes(CONFIG()), stored);

    for (const auto& [name, control] : controls) {
        SCOPED_TRACE(name);
        scroll->ensureWidgetVisible(control);
        // Focus by tabbing, the way in which a control is meant to start taking the wheel.
        control->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(control->hasFocus());
        // Towards a value the control can still take.
        int notches = 1;
        if (auto* box = qobject_cast<QComboBox*>(control)) {
            // A notch down selects the next entry of a dropdown. The concurrency starts on its
            // last entry, 8, so for it the wheel is turned up, to 4.
            notches = box->currentIndex() + 1 < box->count() ? -1 : 1;
        } else if (auto* spin = qobject_cast<QSpinBox*>(control)) {
            // For a number box it is the other way round: a notch up raises the value.
            notches = spin->value() < spin->maximum() ? 1 : -1;
        }
        const QString was = value(control);
        const int position = bar->value();
        desktop_fixtures::wheel_at(&w, centre(control), notches);
        EXPECT_NE(value(control), was);
        // The control must use up the wheel event: a column that also scrolled would move the
        // control away from the pointer.
        EXPECT_EQ(bar->value(), position);
    }
    // A change by the wheel is saved like one by a click.
    EXPECT_NE(bytes(folder / "config.json"), stored);
    w.close();
}
