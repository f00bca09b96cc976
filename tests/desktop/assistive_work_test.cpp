// Work in the window as a keyboard and screen-reader user meets it: the run
// button at the pilot's pause says what a press does, every step-5 card's
// buttons carry the card's name, and the focus stays in its place while runs
// and pictures start and end.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QTest>
#include <set>

#include "desktop/focus_keeper.h"
#include "desktop/main_window.h"
#include "desktop/widgets/title_bar.h"
#include "job_fixtures.h"
#include "tests/support/fake_image_service.h"

using app::Json;
using job_fixtures::read;
using job_fixtures::wait_until;
using job_fixtures::whole_replacement;
namespace stdfs = std::filesystem;

namespace {

QString spoken(QWidget* w, QAccessible::Text text) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
    return iface ? iface->text(text) : QString();
}

void settle() {
    for (int i = 0; i < 10; ++i) QApplication::processEvents();
}

using desktop_fixtures::show_active;

// The focus as a screen reader reports it, for failure messages.
std::string focus_text() {
    QWidget* f = QApplication::focusWidget();
    if (!f) return "(none)";
    return (QString::fromUtf8(f->metaObject()->className()) + " \"" + spoken(f, QAccessible::Name) + "\"").toStdString();
}

// Where the user may expect the focus after the window moved it: a named
// control, neither in the sidebar nor in the title bar.
void expect_focus_in_place(desktop::MainWindow& w) {
    QWidget* f = QApplication::focusWidget();
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(desktop::named_control(f)) << focus_text();
    EXPECT_FALSE(w.title_bar->isAncestorOf(f)) << focus_text();
    EXPECT_FALSE(w.findChild<QWidget*>("sidebar")->isAncestorOf(f)) << focus_text();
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
        ASSERT_TRUE(desktop_fixtures::joins_judged(*w));  // the counts the button tells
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
    ASSERT_TRUE(desktop_fixtures::joins_judged(*w));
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

// Every button of a card says whose card it is; the faces stay as they are,
// a new face keeps the card's name, and an upload's chooser names whose
// picture the file replaces.
TEST_F(AssistiveWork, EachCardButtonCarriesItsCardsName) {
    const auto folder = project("cards", "completed");
    desktop_fixtures::write_json(
        folder / "04_assets.json",
        {{"characters", Json::array({{{"id", "c1"}, {"name", "林晚"}, {"prompt", "短发"}},
                                     {{"id", "c2"}, {"name", "周凯"}, {"prompt", "西装"}},
                                     {{"prompt", "无名"}}})},
         {"locations", Json::array({{{"id", "L1"}, {"name", "公司大堂"}, {"prompt", "大理石"}}})},
         {"props", Json::array({{{"id", "P1"}, {"name", "账本"}, {"prompt", "旧账本"}}})}});
    auto w = window(folder);
    show_active(w.get());
    w->show_step(5);
    ASSERT_TRUE(wait_until([&] { return w->_asset_image_widgets.count("props:P1") > 0; }, 10));

    const auto character = [&](const char* cid) { return w->_character_image_widgets.at(cid); };
    const auto still = [&](const char* key) { return w->_asset_image_widgets.at(key); };
    const struct {
        QPushButton* button;
        const char* face;
        const char* name;
    } buttons[] = {
        {character("c1").button, "重生", "重生，林晚"},
        {character("c1").upload, "上传", "上传，林晚"},
        {character("c1").voice_upload, "上传语音", "上传语音，林晚"},
        {character("c1").voice_play, "播放音频", "播放音频，林晚"},
        {character("c2").button, "重生", "重生，周凯"},
        {character("c2").upload, "上传", "上传，周凯"},
        {character("c2").voice_upload, "上传语音", "上传语音，周凯"},
        {character("c2").voice_play, "播放音频", "播放音频，周凯"},
        {character("character_3").button, "重生", "重生，character_3"},
        {still("locations:L1").button, "重生", "重生，公司大堂"},
        {still("locations:L1").upload, "上传", "上传，公司大堂"},
        {still("props:P1").button, "重生", "重生，账本"},
        {still("props:P1").upload, "上传", "上传，账本"},
    };
    std::set<QString> names;
    for (const auto& b : buttons) {
        SCOPED_TRACE(b.name);
        ASSERT_TRUE(b.button);
        EXPECT_EQ(b.button->text(), b.face);
        EXPECT_EQ(spoken(b.button, QAccessible::Name), b.name);
        names.insert(spoken(b.button, QAccessible::Name));
    }
    EXPECT_EQ(names.size(), std::size(buttons));
    // No two card buttons of the page sound alike.
    std::set<QPushButton*> starters;
    for (const auto& [kind, b] : w->_asset_image_batch_buttons) starters.insert(b);
    std::set<QString> page_names;
    int page_buttons = 0;
    for (auto* b : w->review_center->findChildren<QPushButton*>()) {
        if (!b->isVisible() || starters.count(b) || b->objectName() != "assetAction") continue;
        ++page_buttons;
        page_names.insert(spoken(b, QAccessible::Name) + " / " + spoken(b, QAccessible::Description));
    }
    EXPECT_EQ(int(page_names.size()), page_buttons);

    // The state a queued picture shows is spoken with the card's name too.
    emit w->regenTaskState("characters:c2", "queued");
    EXPECT_EQ(character("c2").button->text(), "排队中");
    EXPECT_EQ(spoken(character("c2").button, QAccessible::Name), "排队中，周凯");

    QTest::mouseClick(character("c1").upload, Qt::LeftButton);
    EXPECT_EQ(seams.dialogs.shown.back().title, "上传「林晚」的角色定妆图");
    QTest::mouseClick(still("locations:L1").upload, Qt::LeftButton);
    EXPECT_EQ(seams.dialogs.shown.back().title, "上传「公司大堂」的参考图");
    w->close();
}

// A run started from the import page by keyboard: the focus waits on the
// stop button beside the run while the page has nothing to hold it, and comes
// back to the run button when the run fails.
TEST_F(AssistiveWork, FocusStaysInPlaceWhileARunFromTheImportPageStartsAndEnds) {
    const auto folder = desktop_fixtures::live_project("focus_import", "ready", "小说导入");
    auto w = window(folder);
    show_active(w.get());
    ASSERT_TRUE(w->import_page);
    QPushButton* run = w->import_page->center_run_button;
    run->setFocus(Qt::TabFocusReason);
    settle();
    seams.dialogs.confirm_answers = {true};
    QTest::keyClick(run, Qt::Key_Space);
    settle();
    ASSERT_EQ(w->active_job_id.toStdString(), job_id);
    expect_focus_in_place(*w);
    EXPECT_EQ(QApplication::focusWidget(), w->column.stop_button) << focus_text();
    // The job's first states keep it there.
    set_job({{"state", "running"}, {"stage", "剧情发展"}, {"progress", 10}});
    w->_poll_active_job();
    settle();
    EXPECT_EQ(QApplication::focusWidget(), w->column.stop_button) << focus_text();

    desktop_fixtures::write_json(folder / "status.json", {{"state", "failed"}, {"stage", "剧情发展"}, {"message", "超时"}});
    set_job({{"state", "failed"}, {"stage", "剧情发展"}, {"message", "超时"}});
    alive = false;
    w->_poll_active_job();
    settle();
    ASSERT_TRUE(w->active_job_id.isEmpty());
    expect_focus_in_place(*w);
    EXPECT_EQ(QApplication::focusWidget(), w->column.run_button) << focus_text();
    w->close();
}

// A run started from the column by keyboard: the focus waits on the stop
// button, and when the job completes the window that replaces this one starts
// on its run button, not on its title bar.
TEST_F(AssistiveWork, FocusFollowsTheRunButtonIntoTheWindowThatReplacesThisOne) {
    const auto folder = project("focus_column", "completed");
    auto w = window(folder);
    show_active(w.get());
    w->column.run_button->setFocus(Qt::TabFocusReason);
    settle();
    seams.dialogs.confirm_answers = {true};
    QTest::keyClick(w->column.run_button, Qt::Key_Space);
    settle();
    ASSERT_EQ(w->active_job_id.toStdString(), job_id);
    EXPECT_EQ(QApplication::focusWidget(), w->column.stop_button) << focus_text();

    desktop_fixtures::write_json(folder / "status.json", {{"state", "completed"}, {"stage", "完成"}});
    set_job({{"state", "completed"}});
    w->_poll_active_job();
    desktop::MainWindow* after = whole_replacement(w.get(), 5);
    ASSERT_TRUE(after);
    ASSERT_TRUE(wait_until([&] { return after->isVisible() && !w->isVisible(); }, 5));
    settle();
    expect_focus_in_place(*after);
    EXPECT_EQ(QApplication::focusWidget(), after->column.run_button) << focus_text();
    after->close();
}

// A portrait remade from its card by keyboard, against the loopback image
// service: the focus waits on the card while the picture is made and is on
// the card's own "重生" again once the page shows the new picture.
TEST_F(AssistiveWork, FocusReturnsToTheCardWhosePictureWasRemade) {
    test_support::FakeImageService images;
    struct ImageKey {  // the gateway's key, for this test only
        ImageKey() { ::setenv("APIZ_API_KEY", "sk-apiz-cards", 1); }
        ~ImageKey() { ::unsetenv("APIZ_API_KEY"); }
    } key;
    app::user_config::save(Json{{"script", {{"provider", "自定义接口"}, {"base_url", "http://127.0.0.1:9/v1"}, {"model", "m-1"}}},
                                {"image", {{"provider", "apiz"}, {"base_url", images.base_url()}}}},
                           desktop::CONFIG());
    const auto folder = project("focus_cards", "completed");
    const Json people = Json::array({{{"id", "c1"}, {"name", "林晚"}, {"prompt", "短发"}},
                                     {{"id", "c2"}, {"name", "周凯"}, {"prompt", "西装"}}});
    desktop_fixtures::write_json(folder / "04_assets.json", {{"characters", people}});
    auto w = window(folder);
    show_active(w.get());
    w->show_step(5);
    settle();
    QPointer<QPushButton> regen = w->_character_image_widgets.at("c2").button.data();
    regen->setFocus(Qt::TabFocusReason);
    settle();
    seams.dialogs.regeneration_answers.push_back(std::make_pair(people[1], QString()));
    images.delay_ms = 1500;  // long enough to look at the focus while the picture is made
    QTest::keyClick(regen, Qt::Key_Space);
    // While it is made: on the card, not on the page's first button.
    ASSERT_TRUE(wait_until([&] { return regen && !regen->isEnabled(); }, 5));
    settle();
    QWidget* waiting = QApplication::focusWidget();
    ASSERT_TRUE(waiting);
    EXPECT_TRUE(spoken(waiting, QAccessible::Name).endsWith("，周凯")) << focus_text();

    ASSERT_TRUE(wait_until([&] { return !regen && !w->_image_pending && images.generations() == 1; }, 20));
    const auto remade = [&] { return w->_character_image_widgets.at("c2").button.data(); };
    ASSERT_TRUE(wait_until([&] { return remade() && remade()->isEnabled(); }, 5));
    settle();
    EXPECT_EQ(QApplication::focusWidget(), remade()) << focus_text();
    EXPECT_EQ(spoken(QApplication::focusWidget(), QAccessible::Name), "重生，周凯");
    w->close();
}
