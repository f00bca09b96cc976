// The UI kit's widgets built for real under the offscreen platform and driven
// with Qt Test.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QMimeData>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QUrl>
#include <QVBoxLayout>
#include <chrono>
#include <filesystem>
#include <memory>

#include "desktop/asset_thumbs.h"
#include "desktop/file_picker.h"
#include "desktop/icons.h"
#include "desktop/theme.h"
#include "desktop/thumb_cache.h"
#include "desktop/wheel_guard.h"
#include "desktop/widgets/clickable_image_label.h"
#include "desktop/widgets/donut.h"
#include "desktop/widgets/icon_combo_box.h"
#include "desktop/widgets/novel_drop_frame.h"
#include "desktop/widgets/push_button.h"
#include "desktop/widgets/rounded_surface.h"
#include "desktop/widgets/setting_controls.h"
#include "desktop/widgets/step_nav_row.h"
#include "desktop/widgets/task_progress_bar.h"
#include "desktop/widgets/video_card.h"
#include "desktop/widgets/window_shadow.h"
#include "desktop_fixtures.h"
#include "tests/support/temp_dir.h"

using namespace desktop;

namespace {

class Widgets : public ::testing::Test {
protected:
    void SetUp() override { desktop_fixtures::app(); }
};

QImage solid(int w, int h, QColor c) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(c);
    return img;
}

}  // namespace

TEST_F(Widgets, PushButtonFacesAndGlyphs) {
    desktop::QPushButton plain("在新窗口打开");
    EXPECT_EQ(plain.text(), "新窗打开");
    plain.setText("小说导入 · 45%");
    EXPECT_EQ(plain.text(), "45%");
    EXPECT_FALSE(plain.property("actionGlyph").isValid());
    desktop::QPushButton empty("");
    EXPECT_EQ(empty.text(), "");
    desktop::QPushButton glyph("取消", nullptr, {"close"});
    EXPECT_TRUE(glyph.property("actionGlyph").toBool());
    EXPECT_EQ(glyph.iconSize(), QSize(15, 15));
    EXPECT_FALSE(glyph.icon().isNull());
    QPixmap own(8, 8);
    own.fill(Qt::red);
    desktop::QPushButton with_icon(QIcon(own), "打开", nullptr, {"folder"});
    EXPECT_FALSE(with_icon.property("actionGlyph").isValid());
}

TEST_F(Widgets, IconComboBoxWidensItsHints) {
    IconComboBox box("layers");
    QComboBox plain;
    for (auto* b : {static_cast<QComboBox*>(&box), &plain}) b->addItems({"真人影视级实拍", "二维动画"});
    EXPECT_TRUE(box.property("fieldGlyph").toBool());
    EXPECT_EQ(box.sizeHint().width(), plain.sizeHint().width() + 19);
    EXPECT_EQ(box.minimumSizeHint().width(), plain.minimumSizeHint().width() + 19);
    box.show();
    EXPECT_TRUE(box.findChildren<QAbstractItemView*>().isEmpty());  // the popup list is built when first opened
    box.setEditable(true);
    box.show();
    QTest::qWait(10);  // paints without the glyph
}

// Under the window's theme the closed field's border runs round it whole and
// the drop-down part at its right sits inside it, as plain as the field: the
// style's own button frame is not drawn over the border's right end.
TEST_F(Widgets, IconComboBoxKeepsItsWholeBorder) {
    QWidget host;
    host.setStyleSheet(QSS());
    auto* layout = new QVBoxLayout(&host);
    auto* box = new IconComboBox("frame");
    box->addItems({"720p", "1080p"});
    layout->addWidget(box);
    host.resize(220, 60);
    host.show();
    QTest::qWait(10);
    const QImage face = box->grab().toImage();
    const int right = face.width() - 1, bottom = face.height() - 1;
    const auto like = [&](QColor expected, int x, int y) {
        const QColor c = face.pixelColor(x, y);
        return std::abs(c.red() - expected.red()) + std::abs(c.green() - expected.green()) +
                   std::abs(c.blue() - expected.blue()) < 24;
    };
    const QColor border = face.pixelColor(0, face.height() / 2);    // as its left edge shows it
    const QColor field = face.pixelColor(face.width() / 2, bottom - 1);  // just inside the border
    for (int y = face.height() / 4; y < face.height() * 3 / 4; ++y) {
        EXPECT_TRUE(like(border, right, y)) << "right edge at " << y;
        EXPECT_TRUE(like(field, right - 1, y)) << "inside the right edge at " << y;
    }
    for (int x = face.width() - 24; x < face.width() - 8; ++x) {
        EXPECT_TRUE(like(border, x, bottom)) << "bottom edge at " << x;
        EXPECT_TRUE(like(field, x, bottom - 1)) << "inside the bottom edge at " << x;
    }
}

TEST_F(Widgets, ProgressBarClockRunsOnlyWhileBusyAndShown) {
    TaskProgressBar bar;
    EXPECT_EQ(bar.minimum(), 0);
    EXPECT_EQ(bar.maximum(), 100);
    EXPECT_FALSE(bar._busy_clock->isActive());
    EXPECT_EQ(bar.accessibleName(), "当前步骤进度");
    bar.setRange(0, 0);
    EXPECT_FALSE(bar._busy_clock->isActive());  // hidden
    bar.show();
    EXPECT_TRUE(bar._busy_clock->isActive());
    bar.hide();
    EXPECT_FALSE(bar._busy_clock->isActive());
    bar.show();
    bar.setRange(0, 100);
    EXPECT_FALSE(bar._busy_clock->isActive());

    bar.resize(200, 10);
    // A new value is painted with the next frame, not at once in the call.
    QApplication::processEvents();
    desktop_fixtures::EventCount count(QEvent::Paint);
    bar.installEventFilter(&count);
    bar.setValue(50);
    EXPECT_EQ(bar.value(), 50);
    EXPECT_EQ(count.total(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return count.total() > 0; }, 2000));
    const QImage img = bar.grab().toImage();
    EXPECT_EQ(img.pixelColor(50, 5), QColor("#c8ff24"));
    EXPECT_EQ(img.pixelColor(150, 5), QColor("#313a33"));
}

TEST_F(Widgets, DonutArcAndLabel) {
    EXPECT_EQ(Donut::arc_span(42.5), -2448);
    EXPECT_EQ(Donut::arc_span(33.33), -1920);
    EXPECT_EQ(Donut::arc_span(12.3456789), -711);
    EXPECT_EQ(Donut::arc_span(150), -5760);
    EXPECT_EQ(Donut::label(42.0), "42%");
    EXPECT_EQ(Donut::label(-3), "-3%");
    EXPECT_EQ(Donut::label(12.3456789), "12.3457%");
    EXPECT_EQ(Donut::label(150), "150%");
    Donut d;
    EXPECT_EQ(d.size(), QSize(170, 170));
}

TEST_F(Widgets, RoundedOutline) {
    const QPolygon p = RoundedSurface::_rounded_polygon(100, 60, 10);
    ASSERT_EQ(p.size(), 100);
    const std::pair<int, QPoint> expected[] = {{0, {0, 10}},   {12, {3, 3}},   {24, {10, 0}}, {25, {90, 0}}, {49, {100, 10}},
                                               {50, {100, 50}}, {74, {90, 60}}, {75, {10, 60}}, {99, {0, 50}}};
    for (const auto& [i, pt] : expected) EXPECT_EQ(p[i], pt) << i;
    const QPolygon big = RoundedSurface::_rounded_polygon(1536, 960, 18);
    EXPECT_EQ(big[0], QPoint(0, 18));
    EXPECT_EQ(big[1], QPoint(0, 17));
    EXPECT_EQ(big[2], QPoint(0, 16));
    EXPECT_EQ(big[3], QPoint(0, 14));
    EXPECT_EQ(big[4], QPoint(1, 13));
    RoundedSurface square(0);
    square.resize(300, 200);
    square.show();
    EXPECT_TRUE(square.mask().isEmpty());
    RoundedSurface round(18);
    round.resize(300, 200);
    round.show();
    EXPECT_FALSE(round.mask().contains(QPoint(0, 0)));
    EXPECT_TRUE(round.mask().contains(QPoint(150, 100)));
}

// The shadow band lies in the root's margins, darkest at the surface edge and
// fading out before the window's edge, follows the window's size, and is the
// same picture whether it is painted from its small tile or blurred whole.
TEST_F(Widgets, WindowShadowBand) {
    WindowShadow root(18, 26, QColor(0, 0, 0, 150), QPoint(0, 4));
    auto* layout = new QVBoxLayout(&root);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->addWidget(new QWidget);
    QImage painted;
    const auto paint = [&](int w, int h) {
        root.resize(w, h);
        painted = QImage(w, h, QImage::Format_ARGB32_Premultiplied);
        painted.fill(Qt::transparent);
        root.render(&painted, QPoint(), QRegion(), QWidget::DrawChildren);
    };
    const auto alpha = [&](int x, int y) { return qAlpha(painted.pixel(x, y)); };
    paint(400, 300);
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(200, 1), 0);
    EXPECT_GT(alpha(200, 300 - 24), 90);  // just below the surface, where the offset shadow falls
    EXPECT_GT(alpha(23, 150), alpha(12, 150));
    EXPECT_GT(alpha(200, 300 - 24), alpha(200, 23));  // the offset puts more shadow below than above
    EXPECT_LE(alpha(200, 150), 150);
    const QImage tile = root.shadow_tile();
    EXPECT_LT(tile.width(), 400);
    paint(500, 320);
    EXPECT_EQ(root.shadow_tile(), tile);  // a larger window paints from the same tile
    EXPECT_EQ(alpha(250, 320 - 1), 0);
    EXPECT_GT(alpha(250, 320 - 24), 90);

    // A window the tile's size is blurred whole, with nothing stretched. Away from
    // its corners a blurred band does not depend on the window's size, so every
    // edge and corner of a large window, painted from the stretched tile, reads
    // exactly like that window's at the same distance.
    paint(tile.width(), tile.height());
    const QImage whole = painted;
    const int n = whole.width(), mid = n / 2;
    paint(1536, 960);
    for (int d = 0; d < mid; ++d) {
        EXPECT_EQ(alpha(d, 480), qAlpha(whole.pixel(d, mid))) << "left " << d;
        EXPECT_EQ(alpha(1535 - d, 480), qAlpha(whole.pixel(n - 1 - d, mid))) << "right " << d;
        EXPECT_EQ(alpha(768, d), qAlpha(whole.pixel(mid, d))) << "top " << d;
        EXPECT_EQ(alpha(768, 959 - d), qAlpha(whole.pixel(mid, n - 1 - d))) << "bottom " << d;
        EXPECT_EQ(alpha(d, 959 - d), qAlpha(whole.pixel(d, n - 1 - d))) << "corner " << d;
    }
}

// The shadow leaves what its surface covers to the surface: the window reads
// the same, pixel for pixel, as when it paints under the surface too, at its
// rounded corners as in a repaint of the middle alone.
TEST_F(Widgets, WindowShadowLeavesTheSurfaceToItself) {
    WindowShadow root(18, 26, QColor(0, 0, 0, 150), QPoint(0, 4));
    auto* layout = new QVBoxLayout(&root);
    layout->setContentsMargins(24, 24, 24, 24);
    auto* surface = new RoundedSurface(18);
    surface->setObjectName("windowSurface");
    surface->setStyleSheet("QFrame#windowSurface { background: #0d100f; border-radius: 18px; }");
    auto* inner = new QVBoxLayout(surface);
    inner->addWidget(new QLabel("正文"));
    layout->addWidget(surface);
    root.resize(420, 300);
    root.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&root));
    const auto picture = [&](const QRegion& region) {
        QImage out(root.size(), QImage::Format_ARGB32_Premultiplied);
        out.fill(QColor(255, 0, 255, 255));  // shows whatever is left unpainted
        root.render(&out, QPoint(), region);
        return out;
    };
    const QRegion middle(QRect(100, 80, 200, 120));
    root.set_surface(nullptr, 0);
    const QImage whole = picture(QRegion()), part = picture(middle);
    root.set_surface(surface, 18);
    EXPECT_EQ(picture(QRegion()), whole);
    EXPECT_EQ(picture(middle), part);
    EXPECT_EQ(part.pixel(100, 60), QColor("#0d100f").rgba());  // drawn from the region's corner
}

TEST_F(Widgets, StepRowClicksOnlyWhenAvailable) {
    StepNavRow row(3);
    EXPECT_EQ(row.objectName(), "stepNav");
    EXPECT_FALSE(row.property("available").isValid());
    QSignalSpy spy(&row, &StepNavRow::clicked);
    row.resize(200, 40);
    row.show();
    QTest::mouseClick(&row, Qt::LeftButton);
    EXPECT_EQ(spy.count(), 0);
    row.set_available(true);
    EXPECT_EQ(row.cursor().shape(), Qt::PointingHandCursor);
    QTest::mouseClick(&row, Qt::RightButton);
    EXPECT_EQ(spy.count(), 0);
    QTest::mousePress(&row, Qt::LeftButton);
    ASSERT_EQ(spy.count(), 1);  // on the press, not the release
    EXPECT_EQ(spy.at(0).at(0).toInt(), 3);
    QTest::mouseRelease(&row, Qt::LeftButton);
    row.set_available(false);
    EXPECT_EQ(row.cursor().shape(), Qt::ArrowCursor);
    QTest::mouseClick(&row, Qt::LeftButton);
    EXPECT_EQ(spy.count(), 1);
}

TEST_F(Widgets, ClickableImageLabel) {
    test_support::TempDir dir;
    const QString file = QString::fromStdString((dir.path() / "a.png").string());
    solid(4, 4, Qt::red).save(file);
    ClickableImageLabel label;
    QSignalSpy spy(&label, &ClickableImageLabel::imageClicked);
    label.resize(50, 50);
    label.show();
    QTest::mouseClick(&label, Qt::LeftButton);
    EXPECT_EQ(spy.count(), 0);
    EXPECT_TRUE(label.toolTip().isEmpty());
    label.set_image(QString::fromStdString(dir.path().string()));
    EXPECT_TRUE(label._image_path.isEmpty());
    label.set_image(file);
    EXPECT_EQ(label.toolTip(), "点击查看大图");
    std::filesystem::remove(dir.path() / "a.png");
    QTest::mouseClick(&label, Qt::RightButton);
    QTest::mouseClick(&label, Qt::LeftButton);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toString(), file);
    EXPECT_EQ(spy.at(0).at(1).toString(), "");
    label.set_image(file);  // now missing
    EXPECT_TRUE(label.toolTip().isEmpty());
}

namespace {

// Delivers a drag-enter and a drop of these URLs; returns (entered accepted, dropped paths).
std::pair<bool, QStringList> drag_and_drop(NovelDropFrame& frame, const QList<QUrl>& urls) {
    QMimeData data;
    data.setUrls(urls);
    QSignalSpy spy(&frame, &NovelDropFrame::filesDropped);
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    enter.ignore();
    QApplication::sendEvent(&frame, &enter);
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&frame, &drop);
    return {enter.isAccepted(), spy.isEmpty() ? QStringList() : spy.at(0).at(0).toStringList()};
}

}  // namespace

TEST_F(Widgets, NovelDropFrameAcceptsNovelFilesOnly) {
    NovelDropFrame frame;
    EXPECT_TRUE(frame.acceptDrops());
    auto local = [](const char* p) { return QUrl::fromLocalFile(p); };
    auto r = drag_and_drop(frame, {local("/tmp/第一章.TXT")});
    EXPECT_TRUE(r.first);
    EXPECT_EQ(r.second, QStringList{"/tmp/第一章.TXT"});
    r = drag_and_drop(frame, {local("/tmp/a.md"), local("/tmp/b.pdf")});
    EXPECT_FALSE(r.first);  // refused as a whole
    r = drag_and_drop(frame, {QUrl("https://example.com/a.txt")});
    EXPECT_FALSE(r.first);
    EXPECT_TRUE(r.second.isEmpty());
    r = drag_and_drop(frame, {QUrl("https://example.com/a.txt"), local("/tmp/c.docx")});
    EXPECT_TRUE(r.first);
    EXPECT_EQ(r.second, QStringList{"/tmp/c.docx"});
    for (const char* bad : {"/tmp/README", "/tmp/.md"}) {
        r = drag_and_drop(frame, {local(bad)});
        EXPECT_FALSE(r.first) << bad;
        EXPECT_TRUE(r.second.isEmpty()) << bad;
    }
}

TEST_F(Widgets, SettingSegmentsAndShapeField) {
    std::vector<int> picked;
    QWidget host;
    auto* strength = strength_segment(60, [&](int v) { picked.push_back(v); });
    host.setLayout(strength);
    ASSERT_EQ(strength->strength_buttons.size(), 3u);
    EXPECT_TRUE(strength->strength_buttons[50]->isChecked());
    EXPECT_FALSE(strength->strength_buttons[0]->isChecked());
    EXPECT_EQ(strength->strength_buttons[100]->objectName(), "segment");
    EXPECT_EQ(strength->strength_buttons[0]->toolTip(), "0% · 仅理顺：人名剧情数字全不变，只整理文字");
    QTest::mouseClick(strength->strength_buttons[100], Qt::LeftButton);
    EXPECT_EQ(picked, std::vector<int>{100});

    std::vector<std::string> modes;
    for (const app::Json& v : {app::Json("FULL"), app::Json(""), app::Json()}) {
        auto* row = generation_segment(v, [](const std::string&) {});
        EXPECT_TRUE(row->mode_buttons["sample"]->isChecked());
        delete row;
    }
    QWidget host2;
    auto* mode = generation_segment("full", [&](const std::string& m) { modes.push_back(m); });
    host2.setLayout(mode);
    ASSERT_EQ(mode->mode_buttons.size(), 2u);
    EXPECT_TRUE(mode->mode_buttons["full"]->isChecked());
    EXPECT_EQ(mode->mode_buttons["full"]->text(), "全剧模式");
    EXPECT_TRUE(mode->mode_buttons["full"]->property("actionGlyph").toBool());
    QTest::mouseClick(mode->mode_buttons["full"], Qt::LeftButton);
    EXPECT_EQ(modes, std::vector<std::string>{"full"});

    auto* spin = new QSpinBox;
    QFrame* plain = shape_field("集数", spin);
    EXPECT_EQ(spin->toolTip(), "集数：可直接输入数值，或滚动鼠标滚轮调整");
    EXPECT_EQ(spin->objectName(), "shapeSpin");
    EXPECT_EQ(spin->buttonSymbols(), QAbstractSpinBox::NoButtons);
    EXPECT_EQ(spin->width(), 58);
    EXPECT_FALSE(plain->property("compact").isValid());
    EXPECT_NE(plain->findChild<QLabel*>("shapeLabel"), nullptr);
    auto* spin2 = new QSpinBox;
    spin2->setToolTip("自有说明");
    QFrame* compact = shape_field("时长", spin2, 70, true);
    EXPECT_EQ(spin2->toolTip(), "自有说明");
    EXPECT_TRUE(compact->property("compact").toBool());
    EXPECT_EQ(compact->minimumHeight(), 56);
    EXPECT_EQ(compact->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    delete plain;
    delete compact;
}

// Dropdowns and number boxes of any class, made after the rule is in place
// and outside the kit, hand an unfocused wheel to the scroll area around them.
TEST_F(Widgets, PlainControlsPassAnUnfocusedWheelOn) {
    install_wheel_guard();
    QScrollArea area;
    area.resize(300, 200);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    auto* choice = new QComboBox;
    choice->addItems({"一", "二", "三"});
    auto* number = new QDoubleSpinBox;
    number->setValue(5);
    column->addWidget(choice);
    column->addWidget(number);
    column->addSpacing(800);
    area.setWidget(content);
    desktop_fixtures::show_active(&area);
    area.setFocus();  // showing gave the first control the focus
    QScrollBar* bar = area.verticalScrollBar();
    for (QWidget* control : {static_cast<QWidget*>(choice), static_cast<QWidget*>(number)}) {
        SCOPED_TRACE(control->metaObject()->className());
        bar->setValue(0);
        desktop_fixtures::wheel_at(&area, control->mapToGlobal(control->rect().center()), -1);
        EXPECT_GT(bar->value(), 0);
        EXPECT_EQ(choice->currentIndex(), 0);
        EXPECT_EQ(number->value(), 5.0);
        EXPECT_FALSE(control->hasFocus());
    }
}

// A tab strip the user scrolls past keeps its tab and the page scrolls on; once
// the user has tabbed to the strip, the wheel is the strip's again.
TEST_F(Widgets, TabStripsPassAnUnfocusedWheelOn) {
    install_wheel_guard();
    QScrollArea area;
    area.resize(400, 400);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->addSpacing(100);
    auto* tabs = new QTabWidget;
    for (const char* name : {"原著与改编对比", "人物与事件图谱", "第三页"}) tabs->addTab(new QLabel(name), name);
    tabs->setCurrentIndex(1);
    column->addWidget(tabs);
    column->addSpacing(900);
    area.setWidget(content);
    desktop_fixtures::show_active(&area);
    area.setFocus();
    QScrollBar* bar = area.verticalScrollBar();
    QTabBar* strip = tabs->tabBar();
    for (int notches : {-1, 1}) {
        SCOPED_TRACE(notches);
        const int start = notches < 0 ? 0 : 60;  // the strip in view either way
        bar->setValue(start);
        const QWidget* under = desktop_fixtures::wheel_at(&area, strip->mapToGlobal(strip->tabRect(1).center()), notches);
        EXPECT_TRUE(under == strip || strip->isAncestorOf(under));
        EXPECT_EQ(tabs->currentIndex(), 1);
        EXPECT_NE(bar->value(), start);
        EXPECT_FALSE(strip->hasFocus());
    }
    strip->setFocus(Qt::TabFocusReason);
    bar->setValue(0);
    desktop_fixtures::wheel_at(&area, strip->mapToGlobal(strip->tabRect(1).center()), -1);
    EXPECT_NE(tabs->currentIndex(), 1);
    EXPECT_EQ(bar->value(), 0);
}

TEST_F(Widgets, VideoCardsAndCovers) {
    test_support::TempDir dir;
    desktop::QPushButton* portrait = video_episode_card(3, "/videos/episode_003.mp4", "");
    EXPECT_EQ(portrait->size(), QSize(216, 332));
    EXPECT_EQ(portrait->toolTip(), "点击播放：/videos/episode_003.mp4");
    auto* title = portrait->findChild<QLabel*>("good");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), "第 03 集 · 成片");
    EXPECT_EQ(portrait->accessibleName(), "第 03 集 · 成片");  // a face without text of its own
    const QString wide = QString::fromStdString((dir.path() / "wide.png").string());
    solid(1920, 1080, QColor("#ff0000")).save(wide);
    desktop::QPushButton* landscape = video_episode_card(120, "/v.mp4", wide, "样片·待审·旧版");
    EXPECT_EQ(landscape->size(), QSize(216, 179));
    auto* old = landscape->findChild<QLabel*>("muted");
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->text(), "第 120 集 · 样片·待审·旧版");
    const QString square = QString::fromStdString((dir.path() / "sq.png").string());
    solid(512, 512, Qt::blue).save(square);
    desktop::QPushButton* sq = video_episode_card(1, "/v.mp4", square);
    EXPECT_EQ(sq->height(), 332);

    // The badge sits in the middle of every cover size, a half-pixel middle included.
    for (const QSize size : {QSize(204, 268), QSize(204, 115), QSize(203, 115)}) {
        const QImage placeholder = _video_cover_pixmap("", size.width(), size.height()).toImage();
        EXPECT_EQ(placeholder.size(), size);
        EXPECT_EQ(placeholder.pixelColor(5, 5), QColor("#1a221a"));
        const int cx = size.width() / 2, cy = size.height() / 2;
        const QColor badge = placeholder.pixelColor(cx - 20, cy);  // on the disc, beside the triangle
        EXPECT_GT(badge.red(), 170);
        EXPECT_GT(badge.green(), 220);
        EXPECT_EQ(placeholder.pixelColor(cx + 2, cy), QColor("#0d1408"));  // inside the triangle
        // The disc's rim is as round on every side: left and right, top and bottom mirror.
        const int r = 29;  // on the lime rim, half covered where the middle is a half pixel
        EXPECT_LE(std::abs(placeholder.pixelColor(cx - r, cy).green() -
                           placeholder.pixelColor(size.width() - 1 - (cx - r), cy).green()), 2) << size.width();
        EXPECT_LE(std::abs(placeholder.pixelColor(cx, cy - r).green() -
                           placeholder.pixelColor(cx, size.height() - 1 - (cy - r)).green()), 2) << size.height();
    }
    const QImage cover = _video_cover_pixmap(wide, 204, 115).toImage();
    EXPECT_EQ(cover.pixelColor(5, 5), QColor("#ff0000"));
    const QImage folder_thumb = _video_cover_pixmap(QString::fromStdString(dir.path().string()), 50, 50).toImage();
    EXPECT_EQ(folder_thumb.pixelColor(2, 2), QColor("#1a221a"));
    // The cover comes from a worker once the card is first painted; the next
    // card of the same picture has it at once.
    const auto cover_of = [](::QPushButton* card) {
        for (auto* label : card->findChildren<QLabel*>())
            if (label->objectName().isEmpty()) return label->pixmap().toImage();
        return QImage();
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto wait_for = [&](::QPushButton* card, const QColor& color) {
        while (cover_of(card).pixelColor(5, 5) != color && std::chrono::steady_clock::now() < until) QTest::qWait(10);
        return cover_of(card).pixelColor(5, 5);
    };
    // A card scrolled out of view reads nothing; scrolled into it, it reads its cover.
    QScrollArea view;
    view.resize(260, 400);
    auto* column = new QWidget;
    auto* cards = new QVBoxLayout(column);
    cards->addWidget(landscape);
    cards->addSpacing(1000);
    auto* below = video_episode_card(124, "/v.mp4", square);
    cards->addWidget(below);
    view.setWidget(column);
    view.show();
    EXPECT_EQ(wait_for(landscape, QColor("#ff0000")), QColor("#ff0000"));
    QTest::qWait(100);
    EXPECT_EQ(cover_of(below).pixelColor(5, 5), QColor("#1a221a"));
    view.ensureWidgetVisible(below);
    EXPECT_EQ(wait_for(below, QColor(Qt::blue)), QColor(Qt::blue));
    std::unique_ptr<::QPushButton> again(video_episode_card(121, "/v.mp4", wide));
    EXPECT_EQ(cover_of(again.get()).pixelColor(5, 5), QColor("#ff0000"));
    // A new version of the file is read again; a card gone before its cover arrives is left alone.
    solid(1920, 1080, QColor("#00ff00")).save(wide);
    ::QPushButton* gone = video_episode_card(122, "/v.mp4", wide);
    gone->show();
    QTest::qWait(1);
    delete gone;
    std::unique_ptr<::QPushButton> fresh(video_episode_card(123, "/v.mp4", wide));
    fresh->show();
    EXPECT_EQ(wait_for(fresh.get(), QColor("#00ff00")), QColor("#00ff00"));
    delete portrait;
    delete sq;
}

TEST_F(Widgets, Icons) {
    const QIcon check = icon("check");
    const QList<QSize> sizes = check.availableSizes();
    ASSERT_EQ(sizes.size(), 1);
    EXPECT_EQ(sizes.first(), QSize(22, 22));
    const QImage unknown = icon("no-such-icon", "#ffffff", 30).pixmap(30, 30).toImage();
    EXPECT_FALSE(icon("no-such-icon").isNull());
    bool transparent = true;
    for (int y = 0; y < unknown.height(); ++y)
        for (int x = 0; x < unknown.width(); ++x) transparent &= unknown.pixelColor(x, y).alpha() == 0;
    EXPECT_TRUE(transparent);
    const QImage stop = icon("stop", "#ff0000", 24).pixmap(24, 24).toImage();
    EXPECT_EQ(stop.pixelColor(12, 12), QColor("#ff0000"));  // filled

    // A glyph not shipped is no icon, and asking for it writes no warning.
    static int warnings = 0;
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString&) {
        if (type != QtDebugMsg && type != QtInfoMsg) ++warnings;
    });
    EXPECT_TRUE(control_icon("no-such-glyph").isNull());
    qInstallMessageHandler(previous);
    EXPECT_EQ(warnings, 0);
    const QIcon dark = control_icon("check", 15, true);
    ASSERT_FALSE(dark.isNull());
    const QImage light_img = control_icon("check").pixmap(QSize(45, 45), 1.0).toImage();
    const QImage dark_img = dark.pixmap(QSize(45, 45), 1.0).toImage();
    bool tinted = false;
    for (int y = 0; y < dark_img.height(); ++y) {
        for (int x = 0; x < dark_img.width(); ++x) {
            const QColor l = light_img.pixelColor(x, y), d = dark_img.pixelColor(x, y);
            EXPECT_EQ(l.alpha(), d.alpha());
            if (l.alpha() == 255 && l == QColor(Qt::white)) {
                EXPECT_NEAR(d.red(), 77, 2);
                EXPECT_NEAR(d.green(), 91, 2);
                EXPECT_NEAR(d.blue(), 80, 2);
                tinted = true;
            }
        }
    }
    EXPECT_TRUE(tinted);

    const QIcon brand = app_icon();
    ASSERT_FALSE(brand.isNull());
    EXPECT_EQ(brand.availableSizes().size(), 3);
}

namespace {

// The thumbnail the worker hands over for `file`, or null when none comes: a
// readable marker asked after it arrives after it, as pictures come back in
// the order asked.
QPixmap thumb_later(const QString& file, const QString& marker, double width = ASSET_THUMB_W) {
    QObject receiver;
    QPixmap got;
    bool marked = false;
    _asset_thumb_later(&receiver, file, width, [&](const QPixmap& p) { got = p; });
    _asset_thumb_later(&receiver, marker, ASSET_THUMB_W, [&](const QPixmap&) { marked = true; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return marked; }, 10000));
    return got;
}

}  // namespace

TEST_F(Widgets, ThumbnailCaches) {
    test_support::TempDir dir;
    const QString file = QString::fromStdString((dir.path() / "portrait.png").string());
    const QString marker = QString::fromStdString((dir.path() / "marker.png").string());
    solid(20, 20, Qt::blue).save(marker);
    EXPECT_TRUE(thumb_later(file, marker).isNull());
    solid(380, 570, Qt::green).save(file);
    EXPECT_TRUE(_asset_thumb_if_loaded(file).isNull());
    const QPixmap first = thumb_later(file, marker, 190.9);
    ASSERT_FALSE(first.isNull());
    EXPECT_EQ(first.size(), QSize(190, 285));
    // Kept in memory: the next card shows it at once.
    EXPECT_EQ(_asset_thumb_if_loaded(file).cacheKey(), first.cacheKey());
    // A regenerated picture is a new version, read afresh.
    std::filesystem::last_write_time(dir.path() / "portrait.png",
                                     std::filesystem::last_write_time(dir.path() / "portrait.png") + std::chrono::seconds(5));
    solid(380, 190, Qt::red).save(file);
    EXPECT_TRUE(_asset_thumb_if_loaded(file).isNull());
    const QPixmap second = thumb_later(file, marker);
    EXPECT_EQ(second.size(), QSize(190, 95));
    const QString broken = QString::fromStdString((dir.path() / "broken.png").string());
    desktop_fixtures::write(broken.toStdString(), "not a picture");
    EXPECT_TRUE(thumb_later(broken, marker).isNull());
    EXPECT_TRUE(_asset_thumb_if_loaded(broken).isNull());
}

TEST_F(Widgets, RememberedStartFolder) {
    test_support::TempDir dir;
    QSettings settings(QString::fromStdString((dir.path() / "s.ini").string()), QSettings::IniFormat);
    const QString folder = QString::fromStdString(dir.path().string());
    const QString file = folder + "/wf.json";
    desktop_fixtures::write(file.toStdString(), "{}");
    EXPECT_EQ(file_picker::_start_directory(settings, "fileDialogs/novel", folder), folder);
    EXPECT_EQ(file_picker::_start_directory(settings, "fileDialogs/novel", file), folder);
    EXPECT_EQ(file_picker::_start_directory(settings, "fileDialogs/novel", ""), QDir::homePath());
    settings.setValue("fileDialogs/novel", folder + "/deleted");
    EXPECT_EQ(file_picker::_start_directory(settings, "fileDialogs/novel", ""), QDir::homePath());
    settings.setValue("fileDialogs/novel", file);
    EXPECT_EQ(file_picker::_start_directory(settings, "fileDialogs/novel", "/"), folder);
    EXPECT_EQ(file_picker::_start_directory(settings, "fileDialogs/referenceImages", ""), QDir::homePath());
}
