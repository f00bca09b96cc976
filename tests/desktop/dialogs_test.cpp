// Message dialogs, the image dialogs and the project manager, run modally and
// answered from timers as a user would.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QPaintEngine>
#include <QPainter>
#include <QScreen>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <functional>

#include "app/project/runtime_paths.h"
#include "desktop/dialogs/image_dialogs.h"
#include "desktop/dialogs/message_dialogs.h"
#include "desktop/dialogs/project_manager_dialog.h"
#include "desktop/theme.h"
#include "desktop/widgets/dialog_title_bar.h"
#include "desktop/file_picker.h"
#include "desktop/theme.h"
#include "desktop_fixtures.h"
#include "seam_fakes.h"
#include "tests/support/temp_dir.h"

using namespace desktop;
using desktop_fixtures::button;
using desktop_fixtures::when_modal;
namespace stdfs = std::filesystem;

namespace {

class Dialogs : public ::testing::Test {
protected:
    void SetUp() override {
        desktop_fixtures::fresh_projects();
    }
};



// A paint device that keeps the texts drawn on it, in drawing order.
class TextRecorder : public QPaintDevice {
public:
    QString drawn;
    QPaintEngine* paintEngine() const override { return &_engine; }

protected:
    int metric(PaintDeviceMetric m) const override {
        switch (m) {
        case PdmWidth: return 1000;
        case PdmHeight: return 200;
        case PdmDepth: return 32;
        case PdmDevicePixelRatio: return 1;
        case PdmDevicePixelRatioScaled: return static_cast<int>(devicePixelRatioFScale());
        case PdmWidthMM: return 264;
        case PdmHeightMM: return 53;
        default: return 96;  // the resolutions
        }
    }

private:
    class Engine : public QPaintEngine {
    public:
        explicit Engine(QString& drawn) : QPaintEngine(QPaintEngine::AllFeatures), _drawn(drawn) {}
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState&) override {}
        void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
        void drawPath(const QPainterPath&) override {}
        void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
        void drawTextItem(const QPointF&, const QTextItem& item) override { _drawn += item.text(); }
        Type type() const override { return QPaintEngine::User; }

    private:
        QString& _drawn;
    };
    mutable Engine _engine{drawn};
};

// A window that records the blur calls the dialogs make on it.
class BlurHost : public QWidget {
    Q_OBJECT
public:
    QList<bool> calls;
public slots:
    void set_blurred(bool enabled) { calls << enabled; }
};

}  // namespace

TEST_F(Dialogs, ConfirmAnswersAndBlursItsHost) {
    BlurHost host;
    when_modal([](QWidget* d) {
        EXPECT_EQ(d->objectName(), "modalSurface");
        EXPECT_EQ(d->windowFlags() & (Qt::Dialog | Qt::FramelessWindowHint), Qt::Dialog | Qt::FramelessWindowHint);
        EXPECT_GE(d->width(), 440);
        ::QPushButton* ok = button(d, "新建项目");
        ASSERT_NE(ok, nullptr);
        EXPECT_EQ(ok->objectName(), "primary");
        QTest::mouseClick(ok, Qt::LeftButton);
    });
    EXPECT_TRUE(confirm(&host, "新建项目", "确定？", "新建项目"));
    EXPECT_EQ(host.calls, (QList<bool>{true, false}));
    when_modal([](QWidget* d) { QTest::keyClick(d, Qt::Key_Escape); });
    EXPECT_FALSE(confirm(&host, "重生", "确定？"));
    when_modal([](QWidget* d) {
        auto* bar = d->findChild<DialogTitleBar*>();
        ASSERT_NE(bar, nullptr);
        QTest::mouseClick(bar->close_button, Qt::LeftButton);
    });
    EXPECT_FALSE(confirm(&host, "重生", "确定？"));
    when_modal([](QWidget* d) {
        EXPECT_NE(button(d, "生成全部剧集视频"), nullptr);  // an answer shows whole, however long
        QTest::mouseClick(button(d, "取消"), Qt::LeftButton);
    });
    EXPECT_FALSE(confirm(nullptr, "生成", "确定？", "生成全部剧集视频"));
}

// The widget that holds the keyboard once the dialog is the active window.
// A shown dialog is activated by the window system a moment later, and on a
// loaded machine much later: until then nothing has the focus.
QWidget* keyboard_focus(QWidget* dialog) {
    QTest::qWaitFor([dialog] { return dialog->isActiveWindow() && QApplication::focusWidget() != nullptr; }, 120000);
    return QApplication::focusWidget();
}

// Every button a dialog shows is at least as wide as its whole text needs.
void expect_buttons_fit(QWidget* dialog, const QStringList& texts) {
    dialog->adjustSize();
    for (const QString& text : texts) {
        ::QPushButton* b = button(dialog, text);
        ASSERT_NE(b, nullptr) << text.toStdString();
    }
    for (auto* b : dialog->findChildren<::QPushButton*>()) {
        if (b->text().isEmpty() || !b->isVisibleTo(dialog)) continue;
        SCOPED_TRACE(b->text().toStdString());
        EXPECT_GE(b->width(), b->sizeHint().width());
        EXPECT_GE(b->width(), b->fontMetrics().horizontalAdvance(b->text()) + b->iconSize().width());
    }
}

TEST_F(Dialogs, EveryDialogButtonShowsItsWholeText) {
    // Sized as in the program, under its theme.
    QWidget themed;
    themed.setStyleSheet(QSS());
    QWidget* host = &themed;
    when_modal([](QWidget* d) {
        expect_buttons_fit(d, {"停止并关闭", "取消"});
        QTest::mouseClick(button(d, "取消"), Qt::LeftButton);
    });
    EXPECT_FALSE(confirm(host, "关闭窗口", "当前窗口的生成任务仍在运行。", "停止并关闭"));

    // The answer that loses the edit is offered but not the default: Enter keeps.
    when_modal([](QWidget* d) {
        expect_buttons_fit(d, {"放弃修改并关闭", "保留窗口"});
        EXPECT_TRUE(button(d, "保留窗口")->isDefault());
        EXPECT_FALSE(button(d, "放弃修改并关闭")->isDefault());
        QWidget* focused = keyboard_focus(d);
        EXPECT_EQ(focused, button(d, "保留窗口"));
        QTest::keyClick(focused ? focused : d, Qt::Key_Return);  // the dialog closes even when the check fails
    });
    EXPECT_FALSE(confirm_discard(host, "分镜未保存", "分镜修改未能保存：只读文件系统", "放弃修改并关闭", "保留窗口"));
    // Enter acts on the button the keyboard has moved to, as it does everywhere else.
    when_modal([](QWidget* d) {
        QWidget* focused = keyboard_focus(d);
        EXPECT_NE(focused, nullptr);
        QTest::keyClick(focused ? focused : d, Qt::Key_Backtab);
        focused = QApplication::focusWidget();
        EXPECT_EQ(focused, button(d, "放弃修改并关闭"));
        QTest::keyClick(focused ? focused : d, Qt::Key_Return);
    });
    EXPECT_TRUE(confirm_discard(host, "分镜未保存", "分镜修改未能保存：只读文件系统", "放弃修改并关闭", "保留窗口"));
    when_modal([](QWidget* d) { QTest::mouseClick(button(d, "放弃修改并关闭"), Qt::LeftButton); });
    EXPECT_TRUE(confirm_discard(host, "分镜未保存", "分镜修改未能保存：只读文件系统", "放弃修改并关闭", "保留窗口"));

    when_modal([](QWidget* d) {
        expect_buttons_fit(d, {"确定"});
        QTest::mouseClick(button(d, "确定"), Qt::LeftButton);
    });
    notice(host, "提示", "完成");

    ImageRegenerationDialog regenerate(host, app::Json::array({{{"id", "c1"}, {"name", "林舟"}}}));
    expect_buttons_fit(&regenerate, {"取消", "确认重生"});
    ImageViewerDialog viewer(host, "/");
    expect_buttons_fit(&viewer, {"关闭"});
    ProjectManagerDialog manager(host, "/elsewhere");
    expect_buttons_fit(&manager, {"查看目录", "取消", "新窗打开", "本窗打开"});
}

TEST_F(Dialogs, NoticeShowsOutsideTextAsPlainText) {
    when_modal([](QWidget* d) {
        bool found = false;
        for (auto* label : d->findChildren<QLabel*>()) {
            if (label->text().startsWith("<b>")) {
                EXPECT_EQ(label->textFormat(), Qt::PlainText);
                EXPECT_TRUE(label->wordWrap());
                found = true;
            }
        }
        EXPECT_TRUE(found);
        EXPECT_GE(d->width(), 430);
        QTest::mouseClick(button(d, "确定"), Qt::LeftButton);
    });
    notice(nullptr, "打开失败", "<b>服务返回</b><img src=x>");
}

// A question of many long lines (a run's plan) shows every line whole: the
// message gets the height its wrapped lines need and the dialog stays within
// two thirds of the screen's width, as a window is shown.
TEST_F(Dialogs, ALongQuestionShowsEveryLineWhole) {
    QWidget themed;
    themed.setStyleSheet(QSS());
    QStringList lines;
    for (int i = 1; i <= 12; ++i)
        lines << QString("第 %1 行：已完成的片段会按现在的文件拼接成集，不重新生成，不计费；用到它的片段这次不会生成。").arg(i);
    const QString message = lines.join('\n');
    when_modal([&](QWidget* d) {
        d->adjustSize();
        QLabel* shown = nullptr;
        for (auto* label : d->findChildren<QLabel*>())
            if (label->text() == message) shown = label;
        ASSERT_NE(shown, nullptr);
        EXPECT_GE(shown->height(), shown->heightForWidth(shown->width()));
        EXPECT_GE(shown->height(), 12 * shown->fontMetrics().lineSpacing());
        EXPECT_LE(d->width(), d->screen()->availableGeometry().width() * 2 / 3);
        QTest::mouseClick(button(d, "取消"), Qt::LeftButton);
    });
    EXPECT_FALSE(confirm(&themed, "生成全部", message, "生成全部"));
}

TEST_F(Dialogs, RegenerationRequest) {
    const app::Json items = app::Json::array({{{"id", "c1"}, {"name", "林舟"}}, {{"id", "loc9"}}, app::Json::object()});
    EXPECT_EQ(ImageRegenerationDialog::display_text(items[1]), "loc9");
    EXPECT_EQ(ImageRegenerationDialog::display_text(items[2]), "未命名资产");
    ImageRegenerationDialog choose(nullptr, items);
    ASSERT_NE(choose.asset_combo, nullptr);
    EXPECT_EQ(choose.asset_combo->count(), 3);
    choose.asset_combo->setCurrentIndex(1);
    choose.prompt_input->setPlainText("  \u3000窗边的光更柔和  \n");
    auto [item, addition] = choose.request();
    EXPECT_EQ(item, items[1]);
    EXPECT_EQ(addition, "窗边的光更柔和");
    ImageRegenerationDialog fixed(nullptr, items, app::Json{{"name", "<b>雾港</b>"}});
    EXPECT_EQ(fixed.asset_combo, nullptr);
    fixed.prompt_input->setPlainText("   ");
    EXPECT_EQ(fixed.request().first["name"], "<b>雾港</b>");
    EXPECT_TRUE(fixed.request().second.isEmpty());
    EXPECT_FALSE(fixed.prompt_input->acceptRichText());
    ImageRegenerationDialog none(nullptr, app::Json::array());
    EXPECT_TRUE(none.request().first.is_null());
    when_modal([](QWidget* d) { QTest::keyClick(d, Qt::Key_Escape); });
    EXPECT_EQ(choose.exec(), QDialog::Rejected);
}

TEST_F(Dialogs, ImageViewer) {
    EXPECT_EQ(ImageViewerDialog::bounds_for(1920, 1055), QSize(1180, 860));
    EXPECT_EQ(ImageViewerDialog::bounds_for(1280, 695), QSize(1160, 535));
    EXPECT_EQ(ImageViewerDialog::bounds_for(400, 380), QSize(360, 280));
    test_support::TempDir dir;
    const QString tiny = QString::fromStdString((dir.path() / "tiny.png").string());
    QImage img(64, 64, QImage::Format_RGB32);
    img.fill(Qt::gray);
    img.save(tiny);
    ImageViewerDialog viewer(nullptr, tiny);
    EXPECT_EQ(viewer.windowTitle(), "tiny.png");
    bool enlarged = false;
    for (auto* label : viewer.findChildren<QLabel*>())
        if (!label->pixmap().isNull() && label->pixmap().width() >= 280) enlarged = true;
    EXPECT_TRUE(enlarged);
    ImageViewerDialog missing(nullptr, tiny + ".gone", "林舟");
    EXPECT_EQ(missing.windowTitle(), "林舟");
    EXPECT_NE(missing.findChild<QLabel*>("muted"), nullptr);
    ImageViewerDialog root(nullptr, "/");
    EXPECT_EQ(root.windowTitle(), "图片查看");
}

TEST_F(Dialogs, ProjectManagerOpensTheSelectedProject) {
    const auto a = desktop_fixtures::storyboard_project("a_1");
    const auto b = desktop_fixtures::storyboard_project("b_2", "failed");
    ProjectManagerDialog dialog(nullptr, QString::fromStdString(a.string()));
    ASSERT_EQ(dialog.table->rowCount(), 2);
    int current_row = -1;
    for (int r = 0; r < 2; ++r)
        if (dialog.table->item(r, 5)->text() == QString::fromStdString(a.string())) current_row = r;
    ASSERT_GE(current_row, 0);
    EXPECT_EQ(dialog.table->item(current_row, 0)->background().color(), QColor("#2a3a1f"));
    EXPECT_EQ(dialog.table->item(current_row, 0)->toolTip(), "当前窗口正在打开的工程");
    EXPECT_EQ(dialog.table->item(current_row, 3)->text(), "¥0.625（2次）");
    EXPECT_EQ(dialog.table->item(current_row, 1)->text(), "第5步 · 71%");
    // The row drawn as the current project is the selection the buttons act on.
    EXPECT_EQ(dialog.table->currentRow(), current_row);
    EXPECT_TRUE(dialog.table->item(current_row, 0)->isSelected());
    QSignalSpy here(&dialog, &ProjectManagerDialog::openHere);
    dialog._accept_here();
    ASSERT_EQ(here.count(), 1);
    EXPECT_EQ(here.at(0).at(0).toString(), QString::fromStdString(a.string()));

    // Enter on a row opens it here, as a double click does.
    ProjectManagerDialog entered(nullptr, QString::fromStdString(a.string()));
    QSignalSpy entered_here(&entered, &ProjectManagerDialog::openHere);
    entered.show();
    entered.table->selectRow(1 - current_row);
    entered.table->setFocus();
    QTest::keyClick(entered.table, Qt::Key_Return);
    ASSERT_EQ(entered_here.count(), 1);
    EXPECT_EQ(entered_here.at(0).at(0).toString(), QString::fromStdString(b.string()));
    EXPECT_EQ(entered.result(), QDialog::Accepted);

    // Another window's folder marks no row and selects none.
    ProjectManagerDialog other(nullptr, "/elsewhere");
    for (int r = 0; r < 2; ++r) EXPECT_NE(other.table->item(r, 0)->background().color(), QColor("#2a3a1f"));
    QSignalSpy other_here(&other, &ProjectManagerDialog::openHere);
    QSignalSpy fresh(&other, &ProjectManagerDialog::openNew);
    when_modal([](QWidget* d) {
        QTest::mouseClick(button(d, "确定"), Qt::LeftButton);
    });
    other._accept_here();  // nothing selected: the notice, no signal
    EXPECT_EQ(other_here.count(), 0);
    EXPECT_EQ(other.result(), 0);
    other.table->selectRow(1 - current_row);
    other._accept_new();
    ASSERT_EQ(fresh.count(), 1);
    EXPECT_EQ(fresh.at(0).at(0).toString(), QString::fromStdString(b.string()));
    EXPECT_EQ(other.result(), QDialog::Accepted);
}

// Copies of one project differ only at the end of their folder path: the
// folder column keeps that end in sight and holds the whole path as tooltip.
TEST_F(Dialogs, ProjectManagerShowsTheFolderNameOfLongPaths) {
    const std::string stem = "letters_copy_";
    const auto first = desktop_fixtures::storyboard_project(stem + "20261227_1955");
    const auto second = desktop_fixtures::storyboard_project(stem + "20261228_0810");
    const auto huge = desktop_fixtures::storyboard_project(std::string(60, 'x') + "_tail");
    ProjectManagerDialog dialog(nullptr, QString::fromStdString(first.string()));
    dialog.setStyleSheet(QSS());  // as inside a window: the theme sets the table's font
    dialog.ensurePolished();
    dialog.table->ensurePolished();
    ASSERT_EQ(dialog.table->rowCount(), 3);
    const QFontMetrics metrics(dialog.table->font());
    dialog.show();
    // What the table draws in the cell of row `r` with the column `width` wide.
    auto drawn_at = [&](int r, int width) {
        dialog.table->setColumnWidth(5, width);
        const QRect cell = dialog.table->visualRect(dialog.table->model()->index(r, 5));
        TextRecorder recorder;
        dialog.table->viewport()->render(&recorder, QPoint(), QRegion(cell), QWidget::RenderFlags());
        return recorder.drawn;
    };
    const int width = 240;
    QStringList shown;
    for (int r = 0; r < 3; ++r) {
        const QString path = dialog.table->item(r, 5)->text();
        ASSERT_GT(metrics.horizontalAdvance(path), width) << path.toStdString();  // the path must be cut
        EXPECT_TRUE(dialog.table->item(r, 5)->toolTip().startsWith(path));
        const QString drawn = drawn_at(r, width);
        const QString name = QFileInfo(path).fileName();
        if (name.endsWith("_tail")) {
            // A name wider than the cell is cut in its middle: both of its ends stay.
            EXPECT_TRUE(drawn.startsWith("xxx")) << drawn.toStdString();
            EXPECT_TRUE(drawn.endsWith("_tail")) << drawn.toStdString();
        } else {
            EXPECT_TRUE(drawn.endsWith(name)) << drawn.toStdString();
            // Whatever width the user drags the column to, while the name fits it stays whole.
            for (int w = metrics.horizontalAdvance("…" + name) + 20; w < metrics.horizontalAdvance(path); ++w)
                ASSERT_TRUE(drawn_at(r, w).endsWith(name)) << w << " " << drawn_at(r, w).toStdString();
        }
        EXPECT_LE(metrics.horizontalAdvance(drawn), width);
        shown << drawn;
    }
    EXPECT_EQ(QSet<QString>(shown.begin(), shown.end()).size(), 3);
}

TEST_F(Dialogs, PagesReachTheUserThroughTheReplaceableSeams) {
    const auto a = desktop_fixtures::storyboard_project("seam_a");
    seam_fakes::SeamScope seams;
    seams.dialogs.confirm_answers = {true};
    seams.dialogs.file_answers = {{"/tmp/a.txt", "/tmp/b.txt"}};
    EXPECT_TRUE(confirm(nullptr, "题", "要继续吗？", "继续"));
    EXPECT_FALSE(confirm(nullptr, "题", "再问一次"));  // the queue is empty: no
    notice(nullptr, "提示", "完成");
    EXPECT_EQ(file_picker::open_files(nullptr, "novel", "选择小说", "", "*.txt"), QStringList({"/tmp/a.txt", "/tmp/b.txt"}));
    EXPECT_EQ(seams.dialogs.messages("confirm"), QStringList({"要继续吗？", "再问一次"}));
    EXPECT_EQ(seams.dialogs.messages("notice"), QStringList({"完成"}));
    ProjectManagerDialog dialog(nullptr, QString::fromStdString(a.string()));
    dialog.table->selectRow(0);
    seams.opener.answer = false;
    dialog._browse();
    ASSERT_EQ(seams.opener.opened.size(), 1);
    EXPECT_EQ(seams.dialogs.messages("notice").last(), "系统无法打开文件夹：" + seams.opener.opened.first());
}

#include "dialogs_test.moc"
