// The window and its dialogs as a keyboard user and assistive tools meet
// them: every focusable control has a name, every checkable control's handler
// runs on the accessibility toggle, the sidebar sits in the Tab chain and acts
// on Enter and Space, Tab leaves tables, the focus ring shows where the
// keyboard is, and Qt's own texts come in the user's language.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QMap>
#include <QMetaMethod>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTextEdit>
#include <QTranslator>
#include <QVBoxLayout>
#include <functional>

#include "app/base/fs.h"
#include "app/project/runtime_paths.h"
#include "desktop/focus_keeper.h"
#include "desktop/dialogs/image_dialogs.h"
#include "desktop/dialogs/message_dialogs.h"
#include "desktop/dialogs/model_dialog.h"
#include "desktop/dialogs/project_manager_dialog.h"
#include "desktop/keyboard_focus.h"
#include "desktop/main_window.h"
#include "desktop/qt_translations.h"
#include "desktop/widgets/dialog_title_bar.h"
#include "desktop/widgets/icon_combo_box.h"
#include "desktop/widgets/step_nav_row.h"
#include "desktop_fixtures.h"
#include "seam_fakes.h"

using app::Json;
using namespace desktop;
namespace fx = desktop_fixtures;
namespace stdfs = std::filesystem;

namespace {

QString q(const stdfs::path& p) { return QString::fromStdString(p.string()); }

QString describe(QWidget* w) {
    QString text = QString::fromUtf8(w->metaObject()->className());
    if (!w->objectName().isEmpty()) text += "#" + w->objectName();
    if (!w->toolTip().isEmpty()) text += " (" + w->toolTip() + ")";
    if (auto* iface = QAccessible::queryAccessibleInterface(w); iface && !iface->text(QAccessible::Value).isEmpty())
        text += " showing " + iface->text(QAccessible::Value);
    for (QWidget* p = w->parentWidget(); p; p = p->parentWidget())
        if (!p->accessibleName().isEmpty()) return text + " in " + p->accessibleName();
    return text;
}


// Whether anything listens to `signal` of `o` (Qt keeps the question for subclasses).
struct Listening : QObject {
    static bool to(const QObject* o, const QMetaMethod& signal) { return (o->*(&Listening::isSignalConnected))(signal); }
};

// Every visible widget of `top`: a focusable control without a name, and a
// checkable control whose accessibility toggle would skip its handler.
QStringList faults(QWidget* top, const QString& where) {
    QStringList out;
    QList<QWidget*> all = top->findChildren<QWidget*>();
    all.prepend(top);
    for (QWidget* w : all) {
        if (!w->isVisible() || w->objectName() == "focusRing") continue;
        // A control that hands its focus to an inner editor is checked itself.
        QWidget* control = w;
        if (QWidget* parent = w->parentWidget(); parent && parent->focusProxy() == w) control = parent;
        if ((w->focusPolicy() & Qt::TabFocus) && !w->focusProxy() && !desktop::has_name(control))
            out << where + ": no name: " + describe(control);
        auto* button = qobject_cast<QAbstractButton*>(w);
        if (!button || !button->isCheckable()) continue;
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
        const bool toggles = iface && iface->actionInterface() &&
                             iface->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction());
        if (toggles && !Listening::to(button, QMetaMethod::fromSignal(&QAbstractButton::toggled)))
            out << where + ": toggle skips the handler: " + describe(w);
    }
    return out;
}

void settle() {
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

using desktop_fixtures::show_active;

// A project in one state of its life.
stdfs::path project(const std::string& name, const Json& status) {
    const auto folder = app::runtime_paths::PROJECTS_DIR() / name;
    fx::write_json(folder / "config.json", {{"title", "雾港来信"}, {"generation_mode", "sample"}, {"episode_count", 24},
                                            {"pilot_episodes", 2}, {"adaptation_strength", 50}});
    fx::write(folder / "source.txt", "雾港的清晨，邮差林舟推开锈蚀的铁门。");
    fx::write_json(folder / "status.json", status);
    fx::write_json(folder / "06_video_jobs.json",
                   Json::array({{{"episode", 1}, {"clip_id", "E01_C01"}, {"status", "completed"}, {"provider", "ark"}}}));
    return folder;
}

// The status files are written by hand: no job to resume or follow.
void quiet(MainWindow& w) {
    w._resume_timer->stop();
    w.job_timer->stop();
}

class Accessibility : public ::testing::Test {
protected:
    void SetUp() override {
        fx::fresh_projects();
        ::unsetenv("VNT_SAFE_RENDER");
    }
    seam_fakes::SeamScope seams;
};

}  // namespace

TEST_F(Accessibility, EveryControlOfTheWindowIsNamedAndEveryToggleRunsItsHandler) {
    QStringList found;
    {
        MainWindow blank(true);
        show_active(&blank);
        found << faults(&blank, "blank");
        blank.show_overview();
        settle();
        found << faults(&blank, "blank overview");
        blank.close();
    }
    const std::pair<const char*, Json> states[] = {
        {"imported", {{"state", "ready"}, {"stage", "小说导入"}, {"progress", 0}}},
        {"running", {{"state", "running"}, {"stage", "逐集剧本"}, {"progress", 30}, {"step", 4}}},
        {"awaiting", {{"state", "awaiting_approval"}, {"stage", "样片待确认"}, {"progress", 100}, {"step", 7}}},
        {"completed", {{"state", "completed"}, {"stage", "全部完成"}, {"progress", 100}, {"step", 7}}},
    };
    for (const auto& [name, status] : states) {
        MainWindow w(false, q(project(name, status)));
        quiet(w);
        show_active(&w);
        found << faults(&w, name);
        w.close();
    }
    // Each step's page and the overview of a project at the storyboard stage.
    MainWindow w(false, q(fx::storyboard_project("雾港来信_20261218_090000")));
    quiet(w);
    show_active(&w);
    int pages = 0;
    for (int step = 1; step <= 7; ++step) {
        if (!w._step_available(step)) continue;
        w.show_step(step);
        settle();
        ++pages;
        found << faults(&w, QString("step %1").arg(step));
    }
    EXPECT_GE(pages, 6);
    w.show_step(2);
    if (auto* tabs = w.review_center ? w.review_center->findChild<QTabWidget*>() : nullptr) {
        tabs->setCurrentIndex(1);
        settle();
        found << faults(&w, "step 2, second tab");
    }
    // The overview with clips, whose finished ones carry a play button.
    const auto video = app::runtime_paths::PROJECTS_DIR() / "clip.mp4";
    fx::write(video, "");
    w.state["tasks"] = Json::array({{{"episode", 1}, {"clip_id", "E01_C01"}, {"status", "completed"}, {"path", video.string()}},
                                    {{"episode", 1}, {"clip_id", "E01_C02"}, {"status", "failed"}}});
    fx::write_json(stdfs::path(w.state["folder"].get<std::string>()) / "06_video_jobs.json", w.state["tasks"]);
    w.show_overview();
    settle();
    EXPECT_NE(w.overview_center->findChild<QTableWidget*>(), nullptr);
    found << faults(&w, "overview");

    // The dialogs, each as it opens.
    const auto walk_dialog = [&](QDialog* d, const QString& where) {
        show_active(d);
        found << faults(d, where);
        d->close();
    };
    NoticeDialog notice(&w, "工程已打开", "雾港来信");
    walk_dialog(&notice, "notice");
    fx::when_modal([&](QWidget* d) {
        found << faults(d, "confirm");
        static_cast<QDialog*>(d)->reject();
    });
    ask_confirm(&w, "新建项目", "清空当前工作区", "新建项目");
    ImageViewerDialog viewer(&w, q(app::runtime_paths::PROJECTS_DIR() / "missing.png"), "林舟 · 定妆照");
    walk_dialog(&viewer, "image viewer");
    const Json items = Json::array({{{"id", "c1"}, {"name", "林舟"}}, {{"id", "loc1"}, {"name", "雾港码头"}}});
    ImageRegenerationDialog chosen(&w, items, items[0]);
    walk_dialog(&chosen, "regeneration of one picture");
    ImageRegenerationDialog choice(&w, items);
    walk_dialog(&choice, "regeneration with a choice");
    ProjectManagerDialog manager(&w);
    walk_dialog(&manager, "project manager");
    ModelDialog config(&w);
    show_active(&config);
    for (int i = 0; i < config.tabs->count(); ++i) {
        config.tabs->setCurrentIndex(i);
        settle();
        found << faults(&config, "configuration, tab " + config.tabs->tabText(i));
    }
    // Each way of reaching a service shows rows of its own.
    for (QComboBox* kind : std::initializer_list<QComboBox*>{config.image_form.provider, config.video_form.kind}) {
        config.tabs->setCurrentIndex(kind == config.image_form.provider ? 1 : 2);
        for (int i = 0; i < kind->count(); ++i) {
            kind->setCurrentIndex(i);
            settle();
            found << faults(&config, "configuration, " + kind->currentText());
        }
    }
    config.close();
    w.close();
    EXPECT_TRUE(found.isEmpty()) << found.join("\n").toStdString();
}

TEST_F(Accessibility, IconButtonsAreNamedByTheirMeaning) {
    MainWindow w(true);
    show_active(&w);
    NoticeDialog notice(&w, "工程已打开", "雾港来信");
    const auto buttons = w.title_bar->findChildren<::QPushButton*>();
    const std::pair<QWidget*, const char*> names[] = {
        {buttons[buttons.size() - 3], "最小化"}, {w.title_bar->max_button, "最大化"}, {buttons.last(), "关闭"},
        {w.column.stop_button, "停止"}, {w.new_project_button, "新建项目"}, {w.open_project_button, "打开项目"},
        {notice.findChild<DialogTitleBar*>()->close_button, "关闭"},
    };
    for (const auto& [button, name] : names)
        EXPECT_EQ(QAccessible::queryAccessibleInterface(button)->text(QAccessible::Name), name);
    w.title_bar->toggle_max();
    EXPECT_EQ(w.title_bar->max_button->accessibleName(), "还原");
    w.title_bar->toggle_max();
    EXPECT_EQ(w.title_bar->max_button->accessibleName(), "最大化");
    w.close();
}

TEST_F(Accessibility, SegmentsAreNamedGroups) {
    MainWindow w(false, q(project("groups", {{"state", "ready"}, {"stage", "小说导入"}, {"progress", 0}})));
    quiet(w);
    const std::pair<QWidget*, const char*> groups[] = {{w.column.right_strength_buttons.at(0), "改编幅度"},
                                                      {w.column.generation_mode_buttons.at("full"), "生成模式"}};
    for (const auto& [button, name] : groups) {
        QAccessibleInterface* group = QAccessible::queryAccessibleInterface(button)->parent();
        ASSERT_NE(group, nullptr);
        EXPECT_EQ(group->role(), QAccessible::Grouping);
        EXPECT_EQ(group->text(QAccessible::Name), name);
    }
    w.close();
}

// The accessibility toggle stores a setting exactly as a click does, and on
// the button already on it writes nothing, like a click.
TEST_F(Accessibility, ToggleActionStoresTheSettingAsAClickDoes) {
    const auto toggle = [](QAbstractButton* b) {
        QAccessible::queryAccessibleInterface(b)->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    };
    const auto click = [](QAbstractButton* b) { QTest::mouseClick(b, Qt::LeftButton); };
    for (const auto& [how, press] : {std::pair<const char*, std::function<void(QAbstractButton*)>>{"toggle", toggle},
                                     {"click", click}}) {
        SCOPED_TRACE(how);
        const auto folder = project(std::string("toggle_") + how, {{"state", "ready"}, {"stage", "小说导入"}, {"progress", 0}});
        MainWindow w(false, q(folder));
        quiet(w);
        w.show();
        const auto config = [&] { return app::json::parse(app::fs::read_utf8(folder / "config.json")); };

        press(w.column.generation_mode_buttons.at("full"));
        EXPECT_EQ(w.state["generation_mode"], "full");
        EXPECT_EQ(config()["generation_mode"], "full");
        EXPECT_TRUE(w.column.generation_mode_buttons.at("full")->isChecked());
        EXPECT_FALSE(w.column.generation_mode_buttons.at("sample")->isChecked());

        press(w.column.right_strength_buttons.at(100));
        EXPECT_EQ(w.state["adaptation_strength"], 100);
        EXPECT_EQ(config()["adaptation_strength"], 100);
        for (const auto& [tier, b] : w.column.right_strength_buttons) EXPECT_EQ(b->isChecked(), tier == 100);

        // The button already on: it stays on and the file is not written again.
        const auto old = stdfs::file_time_type::clock::now() - std::chrono::hours(1);
        stdfs::last_write_time(folder / "config.json", old);
        press(w.column.generation_mode_buttons.at("full"));
        press(w.column.right_strength_buttons.at(100));
        EXPECT_TRUE(w.column.generation_mode_buttons.at("full")->isChecked());
        EXPECT_TRUE(w.column.right_strength_buttons.at(100)->isChecked());
        EXPECT_EQ(stdfs::last_write_time(folder / "config.json"), old);

        // The overview button opens the overview, pressed again it stays there;
        // opening a step takes the mark away without reopening the overview.
        press(w.title_bar->overview_button);
        EXPECT_EQ(w.center_stack->currentWidget(), w.overview_center);
        EXPECT_TRUE(w.title_bar->overview_button->isChecked());
        press(w.title_bar->overview_button);
        EXPECT_EQ(w.center_stack->currentWidget(), w.overview_center);
        EXPECT_TRUE(w.title_bar->overview_button->isChecked());
        w.show_live_progress();
        EXPECT_FALSE(w.title_bar->overview_button->isChecked());
        EXPECT_EQ(w.center_stack->currentWidget(), w.live_center);
        w.close();
    }
}

TEST_F(Accessibility, SidebarIsInTheTabChainAndActsOnEnterAndSpace) {
    MainWindow w(false, q(fx::storyboard_project("雾港来信_20261218_100000")));
    quiet(w);
    show_active(&w);
    // From the title bar's last button, Tab walks the seven steps and then the skill line.
    QList<QWidget*> expected;
    for (const auto& row : w.step_widgets) expected << std::get<0>(row);
    expected << w.skill_label;
    QList<QWidget*> reached;
    QWidget* start = w.title_bar->findChildren<QAbstractButton*>().last();
    start->setFocus(Qt::TabFocusReason);
    for (int i = 0; i < expected.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        reached << QApplication::focusWidget();
    }
    EXPECT_EQ(reached, expected);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), expected[6]);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(w.skill_label)->text(QAccessible::Name), w.skill_label->text());

    const auto row = [&](int step) { return std::get<0>(w.step_widgets[step - 1]); };
    EXPECT_EQ(row(2)->accessibleName(), "剧情发展");
    const auto press_action = [&](int step) {
        QAccessible::queryAccessibleInterface(row(step))->actionInterface()->doAction(
            QAccessibleActionInterface::pressAction());
    };
    const struct {
        const char* how;
        int step;
        std::function<void(int)> act;
    } ways[] = {
        {"Enter", 2, [&](int s) { QTest::keyClick(row(s), Qt::Key_Return); }},
        {"keypad Enter", 3, [&](int s) { QTest::keyClick(row(s), Qt::Key_Enter, Qt::KeypadModifier); }},
        {"Space", 4, [&](int s) { QTest::keyClick(row(s), Qt::Key_Space); }},
        {"press action", 6, press_action},
        {"click", 2, [&](int s) { QTest::mouseClick(row(s), Qt::LeftButton); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.how);
        w.show_live_progress();
        row(way.step)->setFocus(Qt::TabFocusReason);
        way.act(way.step);
        ASSERT_TRUE(w.viewing_step.has_value());
        EXPECT_EQ(*w.viewing_step, way.step);
        EXPECT_EQ(w.center_stack->currentWidget(), w.review_center);
    }
    // An unavailable step does nothing on a key, as on a click.
    w.show_live_progress();
    ASSERT_FALSE(row(7)->available);
    for (const auto key : {Qt::Key_Return, Qt::Key_Space}) QTest::keyClick(row(7), key);
    press_action(7);
    EXPECT_FALSE(w.viewing_step.has_value());
    EXPECT_EQ(w.center_stack->currentWidget(), w.live_center);
    w.close();
}

TEST_F(Accessibility, TabLeavesTablesAndCtrlTabLeavesEditors) {
    MainWindow w(true);
    ModelDialog config(&w);
    show_active(&config);
    QTableWidget* skills = nullptr;
    for (int i = 0; i < config.tabs->count() && !skills; ++i) {
        config.tabs->setCurrentIndex(i);
        skills = config.tabs->currentWidget()->findChild<QTableWidget*>();
    }
    ASSERT_NE(skills, nullptr);
    fx::storyboard_project("雾港来信_20261218_110000");
    ProjectManagerDialog manager(&w);
    const std::pair<QDialog*, QTableWidget*> tables[] = {{&config, skills}, {&manager, manager.table}};
    for (const auto& [dialog, table] : tables) {
        show_active(dialog);
        for (const auto modifiers : {Qt::NoModifier, Qt::ShiftModifier}) {
            table->setFocus(Qt::TabFocusReason);
            QTest::keyClick(table, Qt::Key_Tab, modifiers);
            EXPECT_NE(QApplication::focusWidget(), table) << table->accessibleName().toStdString() << " Shift: " << (modifiers == Qt::ShiftModifier);
        }
        dialog->close();
    }

    // An editor that takes Tab as text: Tab types, Ctrl+Tab and Ctrl+Shift+Tab move on.
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    auto* before = new ::QPushButton("前");
    auto* editor = new QTextEdit;
    auto* after = new ::QPushButton("后");
    layout->addWidget(before);
    layout->addWidget(editor);
    layout->addWidget(after);
    install_keyboard_focus();
    show_active(&host);
    editor->setFocus(Qt::TabFocusReason);
    QTest::keyClick(editor, Qt::Key_Tab);
    EXPECT_EQ(editor->toPlainText(), "\t");
    QTest::keyClick(editor, Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_EQ(QApplication::focusWidget(), after);
    editor->setFocus(Qt::TabFocusReason);
    QTest::keyClick(editor, Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), before);
    EXPECT_EQ(editor->toPlainText(), "\t");
    EXPECT_FALSE(editor->tabChangesFocus());
}

// The ring around the control with the keyboard focus is drawn in the accent
// colour by the theme; a focus given by the mouse shows none.
TEST_F(Accessibility, KeyboardFocusIsVisible) {
    MainWindow w(true);
    show_active(&w);
    const auto accent_above = [&](QWidget* control) {
        const QImage shot = w.grab().toImage();
        const QPoint at = control->mapTo(&w, QPoint(control->width() / 2, -2));
        return shot.pixelColor(at * shot.devicePixelRatio()).name() == "#c8ff24";
    };
    QWidget* controls[] = {w.title_bar->config_button, w.title_bar->min_button,
                           std::get<0>(w.step_widgets[0]), w.column.run_button.data()};
    for (QWidget* control : controls) {
        SCOPED_TRACE(describe(control).toStdString());
        control->clearFocus();
        control->setFocus(Qt::MouseFocusReason);
        settle();
        EXPECT_EQ(focus_ring(), nullptr);
        EXPECT_FALSE(accent_above(control));
        control->clearFocus();
        control->setFocus(Qt::TabFocusReason);
        settle();
        ASSERT_NE(focus_ring(), nullptr);
        EXPECT_TRUE(focus_ring()->geometry().contains(QRect(control->mapTo(focus_ring()->parentWidget(), QPoint(0, 0)),
                                                            control->size())));
        EXPECT_TRUE(accent_above(control));
    }
    // A mouse press anywhere hides it until the keyboard moves the focus again.
    QTest::mousePress(w.column.run_button, Qt::LeftButton);
    EXPECT_EQ(focus_ring(), nullptr);
    QTest::mouseRelease(w.column.run_button, Qt::LeftButton);
    w.close();
}

TEST_F(Accessibility, QtSpeaksTheUsersLanguage) {
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    const struct {
        QLocale locale;
        QString folder;
        const char* look_in;  // the file chooser's caption, as the user reads it
    } cases[] = {
        {QLocale(QLocale::Chinese, QLocale::China), folder, "查找范围："},
        {QLocale(QLocale::Chinese, QLocale::Taiwan), folder, "查找范围："},
        {QLocale::c(), folder, "查找范围："},
        {QLocale(QLocale::German, QLocale::Germany), folder, "Suchen in:"},
        {QLocale(QLocale::Chinese, QLocale::China), folder + "/missing", "Look in:"},
    };
    fx::app();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale.name().toStdString() + " " + c.folder.toStdString());
        QTranslator* installed = install_qt_translations(c.locale, c.folder);
        EXPECT_EQ(installed == nullptr, c.folder.endsWith("missing"));
        EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Look in:"), c.look_in);
        if (installed) {
            QCoreApplication::removeTranslator(installed);
            delete installed;
        }
    }
}

namespace {
// Every interface under `iface` with a name, depth first, as a screen reader walks the tree.
void walk_named(QAccessibleInterface* iface, QMap<QString, QAccessibleInterface*>& named, int depth = 0) {
    if (!iface || depth > 40) return;
    if (const QString name = iface->text(QAccessible::Name); !name.isEmpty()) named.insert(name, iface);
    for (int i = 0; i < iface->childCount(); ++i) walk_named(iface->child(i), named, depth + 1);
}

QString focus_name() {
    QWidget* f = QApplication::focusWidget();
    return f ? QAccessible::queryAccessibleInterface(f)->text(QAccessible::Name) : QString("(none)");
}
}  // namespace

// The task table's row buttons as a keyboard and a screen-reader user meet
// them: named with their clip and in the tree under the task card, reached by
// Tab from the table and left for the close button below it, pressed by key
// or through the screen reader's action, and the focus kept in the table
// while a row changes in place or the page is built again around it.
TEST_F(Accessibility, TaskTableRowButtonsAreNamedInTheTreeAndReachedByTab) {
    const auto folder = project("task_rows", {{"state", "completed"}, {"stage", "全部完成"}, {"progress", 100}, {"step", 7}});
    const auto video = folder / "06_video_clips" / "E03_C01.mp4";
    fx::write(video, "clip");
    fx::write_json(folder / "06_video_jobs.json",
                   Json::array({{{"episode", 3}, {"clip_id", "E03_C01"}, {"status", "completed"}, {"path", video.string()}},
                                {{"episode", 3}, {"clip_id", "E03_C02"}, {"status", "pending"}, {"provider", "ark"}},
                                {{"episode", 3}, {"clip_id", "E03_C03"}, {"status", "running"}, {"provider", "autodl_api"},
                                 {"task_id", "task-3-3"}}}));
    MainWindow w(false, q(folder));
    quiet(w);
    show_active(&w);
    w.show_overview();
    const auto task_table = [&] { return w.overview_center->findChild<QTableWidget*>(); };
    ASSERT_TRUE(QTest::qWaitFor([&] { return task_table() != nullptr; }, 3000));
    settle();
    QTableWidget* table = task_table();

    // In the tree, each under a parent that lists it, up to the window.
    QMap<QString, QAccessibleInterface*> named;
    walk_named(QAccessible::queryAccessibleInterface(&w), named);
    const QStringList rows = {"播放，E03_C01", "停止，E03_C02", "刷新，E03_C03", "停止，E03_C03"};
    for (const QString& name : rows) {
        SCOPED_TRACE(name.toStdString());
        QAccessibleInterface* button = named.value(name);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->role(), QAccessible::Button);
        ASSERT_TRUE(button->actionInterface());
        EXPECT_TRUE(button->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
        QAccessibleInterface* at = button;
        for (QAccessibleInterface* up = at->parent(); up; at = up, up = up->parent()) EXPECT_GE(up->indexOfChild(at), 0);
        EXPECT_EQ(at->object(), qApp);
    }

    // Tab: from the table through each row's buttons, then on to the close button.
    table->setFocus(Qt::TabFocusReason);
    QStringList reached;
    for (int i = 0; i <= rows.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        reached << focus_name();
    }
    EXPECT_EQ(reached, rows + QStringList{"关闭项目总览"});
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(focus_name(), "停止，E03_C03");

    const auto button_named = [&](const QString& name) -> ::QPushButton* {
        for (auto* b : task_table()->findChildren<::QPushButton*>())
            if (b->accessibleName() == name) return b;
        return nullptr;
    };
    const auto focus_in_table = [&] {
        QWidget* f = QApplication::focusWidget();
        return f && (f == task_table() || task_table()->isAncestorOf(f));
    };
    // A stop by key: its row changes in place, and with no other button in it the table keeps the focus, on that row.
    ::QPushButton* stop = button_named("停止，E03_C02");
    ASSERT_NE(stop, nullptr);
    stop->setFocus(Qt::TabFocusReason);
    QTest::keyClick(stop, Qt::Key_Space);
    settle();
    EXPECT_EQ(stop->accessibleName(), "已停止，E03_C02");
    EXPECT_FALSE(stop->isEnabled());
    EXPECT_EQ(QApplication::focusWidget(), table) << focus_name().toStdString();
    EXPECT_EQ(table->currentRow(), 1);
    // A stop through the screen reader's action: the row's refresh takes the focus.
    stop = button_named("停止，E03_C03");
    ASSERT_NE(stop, nullptr);
    stop->setFocus(Qt::TabFocusReason);
    named.value("停止，E03_C03")->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !stop->isEnabled(); }, 2000));
    settle();
    EXPECT_EQ(focus_name(), "刷新，E03_C03");
    const Json jobs = app::json::parse(app::fs::read_utf8(folder / "06_video_jobs.json"));
    EXPECT_EQ(jobs[1]["status"], "cancelled");
    EXPECT_EQ(jobs[2]["status"], "cancelled");

    // A refresh's answer builds the page again, the clip running once more: in
    // the new table the focus is back on the stop the user pressed last.
    w._apply_clip_status_refresh("3", "E03_C03", {{"status", "RUNNING"}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return task_table() && task_table() != table; }, 3000));
    settle();
    EXPECT_EQ(focus_name(), "停止，E03_C03");
    EXPECT_TRUE(focus_in_table()) << focus_name().toStdString();
    w.close();
}

// The overview's close button as a screen reader and a keyboard user meet it:
// in the tree by its name under parents that list it, and with the table's
// row buttons one Tab stop each in a whole round of the window.
TEST_F(Accessibility, OverviewCloseIsInTheTreeAndEveryRowButtonIsOneTabStop) {
    const auto folder = project("overview_close", {{"state", "completed"}, {"stage", "全部完成"}, {"progress", 100}, {"step", 7}});
    fx::write_json(folder / "06_video_jobs.json",
                   Json::array({{{"episode", 2}, {"clip_id", "E02_C01"}, {"status", "pending"}, {"provider", "ark"}},
                                {{"episode", 2}, {"clip_id", "E02_C02"}, {"status", "running"}, {"provider", "autodl_api"},
                                 {"task_id", "task-2-2"}}}));
    MainWindow w(false, q(folder));
    quiet(w);
    show_active(&w);
    w.show_overview();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.overview_center->findChild<QTableWidget*>() != nullptr; }, 3000));
    settle();

    QMap<QString, QAccessibleInterface*> named;
    walk_named(QAccessible::queryAccessibleInterface(&w), named);
    QAccessibleInterface* close = named.value("关闭项目总览");
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->role(), QAccessible::Button);
    EXPECT_EQ(close->object(), w.overview_center->findChild<QWidget*>("overviewClose"));
    QAccessibleInterface* at = close;
    for (QAccessibleInterface* up = at->parent(); up; at = up, up = up->parent()) EXPECT_GE(up->indexOfChild(at), 0);
    EXPECT_EQ(at->object(), qApp);

    // A whole round of Tab from the close button back to it.
    static_cast<QWidget*>(close->object())->setFocus(Qt::TabFocusReason);
    QMap<QString, int> stops;
    for (int i = 0; i < 400; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        const QString name = focus_name();
        ++stops[name];
        if (name == "关闭项目总览") break;
    }
    for (const QString& name : {"停止，E02_C01", "刷新，E02_C02", "停止，E02_C02", "关闭项目总览"})
        EXPECT_EQ(stops.value(name), 1) << name.toStdString();
    w.close();
}
