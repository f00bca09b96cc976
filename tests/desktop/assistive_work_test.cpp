// Work in the window as a keyboard and screen-reader user meets it: the run
// button at the pilot's pause says what a press does.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QTest>

#include "desktop/main_window.h"
#include "job_fixtures.h"

using app::Json;
using job_fixtures::read;
namespace stdfs = std::filesystem;

namespace {

QString spoken(QWidget* w, QAccessible::Text text) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
    return iface ? iface->text(text) : QString();
}

const char* PAUSE_TIP = "确认前2集试产并立即生成剩余全部（共 3 集，已完成 2 集，剩余约 1 集）；按下即开始，不再弹窗确认（已完成的片段要重做时会先询问）";

class AssistiveWork : public job_fixtures::Jobs {
protected:
    // A three-episode project whose two pilot episodes are joined.
    stdfs::path paused(const std::string& name, const std::string& state) {
        const auto folder = project(name, state);
        Json config = read(folder / "config.json");
        config["episode_count"] = 3;
        config["pilot_episodes"] = 2;
        desktop_fixtures::write_json(folder / "config.json", config);
        desktop_fixtures::write_json(folder / "07_final_episodes.json",
                                     Json::array({{{"episode", 1}, {"status", "completed"}}, {{"episode", 2}, {"status", "completed"}}}));
        return folder;
    }
};

}  // namespace

// At the pause the press is the approval: it asks nothing and starts the rest,
// and the button says so, whether the window promoted the project to full mode
// or the user put it back to sample mode. Elsewhere full mode still asks.
TEST_F(AssistiveWork, AtThePauseTheRunButtonSaysThatAPressStartsTheRestAtOnce) {
    for (const std::string mode : {"full", "sample"}) {
        SCOPED_TRACE(mode);
        launches.clear();
        const auto folder = paused("pause_" + mode, "awaiting_approval");
        auto w = window(folder);
        EXPECT_EQ(w->_generation_mode(), "full");  // promoted by the finished pilot
        if (mode == "sample") QTest::mouseClick(w->column.generation_mode_buttons.at("sample"), Qt::LeftButton);
        QPushButton* run = w->column.run_button;
        EXPECT_EQ(run->text(), mode == "full" ? "生成全部" : "确认续跑");
        EXPECT_EQ(run->toolTip(), PAUSE_TIP);
        EXPECT_EQ(spoken(run, QAccessible::Name), run->text());
        EXPECT_EQ(spoken(run, QAccessible::Description), PAUSE_TIP);
        // A later refresh of the column keeps the text.
        w->_refresh_step_actions();
        EXPECT_EQ(spoken(run, QAccessible::Description), PAUSE_TIP);

        const std::size_t questions = seams.dialogs.shown.size();
        QTest::mouseClick(run, Qt::LeftButton);
        EXPECT_EQ(seams.dialogs.shown.size(), questions) << seams.dialogs.shown.back().title.toStdString();
        ASSERT_EQ(launches.size(), 1u);
        EXPECT_EQ(launches[0].mode, "full");
        EXPECT_TRUE(launches[0].config.pilot_approved);
        EXPECT_EQ(read(folder / "config.json")["pilot_approved"], true);
        EXPECT_EQ(w->active_job_id.toStdString(), job_id);
    }

    // Full mode outside the pause asks before it pays, as its text says.
    launches.clear();
    auto w = window(paused("after_pause", "completed"));
    QTest::mouseClick(w->column.generation_mode_buttons.at("full"), Qt::LeftButton);
    EXPECT_EQ(w->column.run_button->toolTip(),
              QString("从第%1步一次性生成剩余全部（共 3 集，已完成 2 集，剩余约 1 集），跳过前2集试产确认；点击后弹窗确认")
                  .arg(w->_current_action_step()));
    QTest::mouseClick(w->column.run_button, Qt::LeftButton);
    ASSERT_FALSE(seams.dialogs.shown.empty());
    EXPECT_EQ(seams.dialogs.shown.back().kind, "confirm");
    EXPECT_EQ(seams.dialogs.shown.back().title, "生成全部");
    EXPECT_TRUE(launches.empty());  // the scripted answer is "no"
}
