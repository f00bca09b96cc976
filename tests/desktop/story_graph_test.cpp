// The outline and story-bible canvases: card geometry, texts, colours,
// connectors and edges, redraws, zoom and click reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <QGraphicsPathItem>
#include <QGraphicsRectItem>
#include <QGraphicsTextItem>
#include <QPainter>
#include <QStyleOptionGraphicsItem>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

#include "app/base/value.h"
#include "desktop/story_graph.h"
#include "desktop_fixtures.h"

using app::Json;
using namespace desktop;

namespace {

// Draws the outline and story-bible canvases from small JSON records and reads them back from the
// scene as rectangles, texts and paths. The helpers find items by type, stacking order or
// position, so the tests rest on the order in which cards are added and on exact coordinates.
// describe() and scene_text() turn a scene into comparable text, which lets a redrawn canvas be
// held against a freshly built one. The type match goes by the item's type() number, not by C++
// inheritance.
template <class T>
std::vector<T*> items_of(QGraphicsScene* scene) {
    std::vector<T*> out;
    for (QGraphicsItem* item : scene->items(Qt::AscendingOrder))
        if (auto* typed = qgraphicsitem_cast<T*>(item)) out.push_back(typed);
    return out;
}

// The sort is stable, so cards of equal z keep their stacking order. The tests index the result by
// card: on the outline r[0] is the first episode, on the plot canvas it is the core card, followed
// by characters and then timeline events.
std::vector<QGraphicsRectItem*> rects(QGraphicsScene* s) {
    auto all = items_of<QGraphicsRectItem>(s);
    std::stable_sort(all.begin(), all.end(), [](auto* a, auto* b) { return a->zValue() < b->zValue(); });
    return all;
}

// Text items in the order they were added (stacking order ignores z here).
std::vector<StoryText*> texts_of(QGraphicsScene* s) {
    auto all = items_of<StoryText>(s);
    std::stable_sort(all.begin(), all.end(), [](auto* a, auto* b) { return a->zValue() < b->zValue(); });
    return all;
}

// Gives null when no text sits at that position. Many callers use the result directly, so a text
// moved by a layout change shows up there as a null pointer.
StoryText* text_at(QGraphicsScene* s, QPointF pos) {
    for (auto* t : items_of<StoryText>(s))
        if (t->pos() == pos) return t;
    return nullptr;
}

// Reduces each curve to its two end points; the control points between them are dropped.
std::vector<std::pair<QPointF, QPointF>> connectors(QGraphicsScene* s) {
    std::vector<std::pair<QPointF, QPointF>> out;
    for (auto* p : items_of<QGraphicsPathItem>(s)) {
        const QPainterPath path = p->path();
        // An empty path has no element 0 to read, so this case must be handled before the line
        // that takes the first and last elements.
        if (path.elementCount() == 0) {  // a curve of no length keeps only its position
            out.emplace_back(path.currentPosition(), path.currentPosition());
            continue;
        }
        out.emplace_back(path.elementAt(0), path.elementAt(path.elementCount() - 1));
    }
    return out;
}

// The smallest record that draws a full card; the same title everywhere means that only the
// synopsis changes the height.
Json card(int episode, const std::string& synopsis, const std::string& title = "标题") {
    return {{"episode", episode}, {"title", title}, {"synopsis", synopsis}};
}

// The event goes to the viewport, where a scroll area receives its wheel input, and sendEvent()
// delivers it before returning, so callers can check zoom and scroll at once. A delta of 120 is
// one notch.
void wheel(QGraphicsView* view, int delta, Qt::KeyboardModifiers mods) {
    const QPointF at = QPointF(view->viewport()->rect().center());
    QWheelEvent event(at, view->viewport()->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, mods,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(view->viewport(), &event);
}

// Everything an item draws or reports, as text; a scene as the sorted list of its items.
QString describe(QGraphicsItem* item) {
    // The selected flag is part of the text, so two scenes match only when their selections match
    // too. Data is written out only when it holds a Json value; anything else, including no data,
    // becomes "-".
    QString out = QString("z=%1 pos=%2,%3 selected=%4 tip=%5 flags=%6 data=%7 ")
                      .arg(item->zValue())
                      .arg(item->pos().x())
                      .arg(item->pos().y())
                      .arg(item->isSelected() ? 1 : 0)
                      .arg(item->toolTip())
                      .arg(int(item->flags()))
                      .arg(item->data(0).metaType() == QMetaType::fromType<Json>()
                               ? QString::fromStdString(item->data(0).value<Json>().dump())
                               : QString("-"));
    if (auto* rect = qgraphicsitem_cast<QGraphicsRectItem*>(item)) {
        const QRectF r = rect->rect();
        out += QString("rect %1,%2 %3x%4 brush=%5 pen=%6")
                   .arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height())
                   .arg(rect->brush().color().name()).arg(int(rect->pen().style()));
    } else if (auto* text = qgraphicsitem_cast<StoryText*>(item)) {
        out += QString("text %1 colour=%2 font=%3 width=%4")
                   .arg(text->toPlainText(), text->defaultTextColor().name(), text->font().toString())
                   .arg(text->textWidth());
    } else if (auto* path = qgraphicsitem_cast<QGraphicsPathItem*>(item)) {
        out += QString("path pen=%1,%2").arg(path->pen().color().name()).arg(path->pen().widthF());
        const QPainterPath p = path->path();
        // Lists every element, control points included, so a connector with the right ends but
        // another bend still differs.
        for (int i = 0; i < p.elementCount(); ++i) out += QString(" %1,%2").arg(p.elementAt(i).x).arg(p.elementAt(i).y);
    } else {
        out += "other";
    }
    return out;
}

QStringList scene_text(QGraphicsScene* scene) {
    QStringList out;
    // Sorted because a canvas that keeps some items and replaces others may stack them in another
    // order than a fresh one. The scene rectangle is added after the sort and so stays last.
    for (QGraphicsItem* item : scene->items()) out << describe(item);
    out.sort();
    out << QString("scene %1,%2 %3x%4")
               .arg(scene->sceneRect().x()).arg(scene->sceneRect().y())
               .arg(scene->sceneRect().width()).arg(scene->sceneRect().height());
    return out;
}

// Six labelled parts that become six lines, enough to make a card taller than the 112 minimum.
// Tests use it wherever they need a tall card or rows of unequal height.
const std::string SIX = "时间：清晨；地点：雾港码头；人物：林舟、沈砚；起因：一封匿名信；经过：两人追查寄信人；结果：发现父亲旧案";

}  // namespace

// Each test builds graphics views, which need the application object first.
class StoryGraph : public ::testing::Test {
protected:
    void SetUp() override { desktop_fixtures::app(); }
};

TEST_F(StoryGraph, NormalizesInputs) {
    const Json a = card(1, "x"), b = card(2, "y");
    // Entries that are not objects are dropped. An empty episode_cards list falls through to
    // episodes, but a filled value of the wrong kind does not: "text" hides the valid episodes
    // list and gives nothing.
    const std::pair<Json, Json> cases[] = {
        {Json::array({a, 1, "x", b}), Json::array({a, b})},
        {Json{{"episode_cards", Json::array({a})}, {"episodes", Json::array({b})}}, Json::array({a})},
        {Json{{"episode_cards", Json::array()}, {"episodes", Json::array({b})}}, Json::array({b})},
        {Json{{"episode_cards", "text"}, {"episodes", Json::array({b})}}, Json::array()},
        {Json{{"episodes", Json{{"x", 1}}}}, Json::array()},
        {Json::object(), Json::array()},
        {Json(), Json::array()},
        {"outline", Json::array()},
        {3, Json::array()},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(StoryGraphView::_normalize(input), expected) << input.dump();
}

TEST_F(StoryGraph, SynopsisLines) {
    using Lines = std::vector<std::string>;
    // A new line starts at a known label with either colon width, and at a separator. Outer spaces
    // and trailing separators go, but a tab before an inner separator stays. Premise and hook are
    // used only when the synopsis is blank. In the row with substr, 15 bytes are five UTF-8
    // characters of three bytes each, so the cut gives exactly the first part.
    const std::pair<Json, Lines> cases[] = {
        {card(1, SIX),
         {"时间：清晨", "地点：雾港码头", "人物：林舟、沈砚", "起因：一封匿名信", "经过：两人追查寄信人", "结果：发现父亲旧案"}},
        {card(1, "  开场白。时间：夜；\n结果：败露;  "), {"开场白。", "时间：夜", "结果：败露"}},
        {card(1, "一段没有标签的梗概"), {"一段没有标签的梗概"}},
        {card(1, "时间:清晨 地点：港口"), {"时间:清晨", "地点：港口"}},
        {card(1, "结果：甲\t；时间：乙"), {"结果：甲\t", "时间：乙"}},
        {card(1, "；；"), {}},
        {Json{{"synopsis", " "}, {"premise", " 前提 "}, {"ending_hook", "钩子"}}, {"剧情：前提", "钩子：钩子"}},
        {Json{{"synopsis", SIX.substr(0, 15)}, {"premise", "不显示"}}, {"时间：清晨"}},
        {Json{{"ending_hook", "只剩钩子"}}, {"钩子：只剩钩子"}},
        {Json::object(), {}},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(StoryGraphView::_synopsis_lines(input), expected) << input.dump();
}

// The canvases' own text item must size and draw a text exactly as Qt's text item would.
TEST_F(StoryGraph, TextSizesAndDrawsAsATextItem) {
    // Covers the spots where text layout can part ways: blank lines, a word wider than the item,
    // tabs, outer spaces, each kind of line break, and no text.
    const QString texts[] = {
        "第 01 集",
        "时间：深夜\n地点：城郊废弃工厂\n起因：林晚收到匿名短信，约她独自前往城郊的废弃工厂见一个自称知情的人\n\n结果：门外传来警笛声",
        "Averyveryverylongwordwithoutanyspacesthatmustbreakanywhere and some more words, 以及中文混排 abc def ghi",
        "  leading and trailing spaces   \n\ttab\tstops\there  ",
        "Windows lines\r\nold Mac lines\rand a paragraph separator\u2029and a line separator\u2028end",
        "",
    };
    QFont bold("Microsoft YaHei UI", 11);
    bold.setBold(true);
    const QFont fonts[] = {QFont("Microsoft YaHei UI", 9), bold, QFont("Microsoft YaHei UI", 14)};
    // Paints the item straight into an image, without a scene or view. With no view to fill in the
    // style option, exposedRect has to be set by hand.
    const auto draw = [](QGraphicsItem& item) {
        QImage image(720, 520, QImage::Format_ARGB32_Premultiplied);
        image.fill(QColor("#111512"));
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.translate(13.5, 7);  // a half pixel, as a card may sit under zoom
        QStyleOptionGraphicsItem option;
        option.exposedRect = item.boundingRect();
        item.paint(&painter, &option, nullptr);
        return image;
    };
    for (const QString& text : texts)
        for (const QFont& font : fonts)
            for (const double width : {-1.0, 100.0, 332.0, 596.0}) {
                SCOPED_TRACE(QString("%1 | %2 | %3").arg(text, font.toString()).arg(width).toStdString());
                QGraphicsTextItem reference;
                reference.setFont(font);
                reference.setDefaultTextColor(QColor("#aeb9b1"));
                // A negative width means no wrapping, which is already the default of
                // QGraphicsTextItem, so the reference is left alone in that case.
                if (width >= 0) reference.setTextWidth(width);
                reference.setPlainText(text);
                StoryText ours(text, QColor("#aeb9b1"), font, width);
                EXPECT_EQ(ours.boundingRect(), reference.boundingRect());
                EXPECT_EQ(ours.textWidth(), reference.textWidth());
                // Compares the images pixel by pixel, so a shift in a glyph or a changed shade
                // fails even when the sizes agree.
                EXPECT_TRUE(draw(ours) == draw(reference));
            }
}

TEST_F(StoryGraph, SnakeLayoutAndConnectors) {
    Json cards = Json::array({card(1, SIX), card(2, "短"), card(3, "短")});
    // The payoff is trimmed and goes into the tooltip. It adds nothing to the height, so this card
    // stays at 112.
    cards[1]["twist_payoff"] = " 反转在此 ";
    StoryGraphView view(cards);
    auto r = rects(view.scene);
    ASSERT_EQ(r.size(), 3u);
    const double R = r[0]->rect().height();
    EXPECT_GT(R, 112);
    // Index 2 is the first card's body, after its number and title. The height is the body's top
    // at 62, plus the body, plus 14 below it.
    EXPECT_DOUBLE_EQ(R, 62 + texts_of(view.scene)[2]->boundingRect().height() + 14);
    EXPECT_EQ(r[1]->rect(), QRectF(396, 0, 360, 112));  // keeps its own height in a taller row
    // Rows run in alternate directions, so the third card sits under the second at x 396 and not
    // back at 0. Columns are 360 wide with a gap of 36, and rows are 26 apart.
    EXPECT_EQ(r[2]->rect(), QRectF(396, R + 26, 360, 112));
    EXPECT_EQ(r[0]->brush().color(), QColor("#20291d"));
    EXPECT_EQ(r[1]->brush().color(), QColor("#1a201d"));
    EXPECT_EQ(r[0]->pen().style(), Qt::NoPen);
    EXPECT_TRUE(r[0]->flags() & QGraphicsItem::ItemIsSelectable);
    EXPECT_EQ(r[1]->data(0).value<Json>(), cards[1]);
    const auto lines = connectors(view.scene);
    ASSERT_EQ(lines.size(), 2u);
    // A connector inside a row runs at half the row's height R, not at half of the shorter card.
    EXPECT_EQ(lines[0], std::make_pair(QPointF(360, R / 2), QPointF(396, R / 2)));
    // Between rows the line leaves the second card's own bottom at 112, not the row's bottom at R.
    // Its x is the middle of the right column: 396 + 180 = 576.
    EXPECT_EQ(lines[1], std::make_pair(QPointF(576, 112), QPointF(576, R + 26)));
    for (auto* p : items_of<QGraphicsPathItem>(view.scene)) {
        // Below the cards' z, so a line crossing a card is hidden by it.
        EXPECT_EQ(p->zValue(), -1);
        EXPECT_EQ(p->pen(), QPen(QColor("#465049"), 2));
    }

    auto* number = text_at(view.scene, {14, 9});
    ASSERT_TRUE(number);
    EXPECT_EQ(number->toPlainText(), "第 01 集");
    EXPECT_EQ(number->defaultTextColor(), QColor("#c8ff24"));
    EXPECT_TRUE(number->font().bold());
    EXPECT_EQ(number->font().pointSize(), 9);
    auto* title = text_at(view.scene, {14, 31});
    EXPECT_EQ(title->toPlainText(), "标题");
    EXPECT_EQ(title->font().pointSize(), 11);
    EXPECT_EQ(title->textWidth(), 332);
    auto* body = text_at(view.scene, {14, 62});
    // Five line breaks, one between each two of the six parts.
    EXPECT_EQ(body->toPlainText().count('\n'), 5);
    EXPECT_EQ(body->defaultTextColor(), QColor("#aeb9b1"));
    EXPECT_EQ(r[1]->toolTip(), "短\n\n反转爽点：反转在此");
    // The body text carries the same tooltip as its card.
    EXPECT_EQ(text_at(view.scene, {396 + 14, 62})->toolTip(), r[1]->toolTip());
    EXPECT_EQ(r[2]->toolTip(), "短");

    // A fourth card closes the second row on the left; its connector runs beneath both cards.
    cards.push_back(card(4, "短"));
    ASSERT_TRUE(view.set_episodes(cards));
    // Fetched again because the old vector knows nothing of the card just added.
    r = rects(view.scene);
    EXPECT_EQ(r[3]->rect().topLeft(), QPointF(0, R + 26));
    // In a row that runs leftwards the line goes from the right card's outer edge, 396 + 360 =
    // 756, to x 0. The 56 is half of the 112 row height.
    EXPECT_EQ(connectors(view.scene)[2], std::make_pair(QPointF(756, R + 26 + 56), QPointF(0, R + 26 + 56)));
    EXPECT_EQ(view.scene->sceneRect(), view.scene->itemsBoundingRect().adjusted(-30, -30, 30, 30));
}

TEST_F(StoryGraph, NumbersTitlesAndMessage) {
    Json cards = Json::array({card(3, ""), card(1, ""), Json{{"title", ""}}, card(7, ""), Json::object(), card(123, "")});
    StoryGraphView view(cards);
    std::vector<QString> numbers;
    for (auto* t : texts_of(view.scene))
        if (t->toPlainText().startsWith("第 ")) numbers.push_back(t->toPlainText());
    // A record without an episode number takes its place in the list, counted from 1: the third
    // becomes 03 and the fifth 05. Numbers are neither sorted nor made unique, so 03 appears
    // twice. Padding is to two digits, and 123 stays whole.
    EXPECT_EQ(numbers, (std::vector<QString>{"第 03 集", "第 01 集", "第 03 集", "第 07 集", "第 05 集", "第 123 集"}));
    EXPECT_EQ(text_at(view.scene, {396 + 14, 31 + 112 + 26})->toPlainText(), "未命名");  // third card: row 1, right
    EXPECT_EQ(connectors(view.scene).size(), 5u);

    StoryGraphView one(Json::array({card(1, "")}));
    // One card of 360 by 112 with a margin of 30 on each side: 360 + 60 = 420 and 112 + 60 = 172.
    // The cards have no pen, so no outline width is added.
    EXPECT_EQ(one.scene->sceneRect(), QRectF(-30, -30, 420, 172));
    EXPECT_TRUE(connectors(one.scene).empty());

    for (const Json& none : {Json::array(), Json::object(), Json()}) {
        StoryGraphView empty(none);
        const auto t = texts_of(empty.scene);
        ASSERT_EQ(empty.scene->items().size(), 1u);
        EXPECT_EQ(t[0]->toPlainText(), "尚未生成全剧大纲");
        EXPECT_EQ(t[0]->pos(), QPointF(0, 0));
        EXPECT_EQ(t[0]->defaultTextColor(), QColor("#7f8a83"));
        EXPECT_EQ(t[0]->font().pointSize(), 14);
        EXPECT_FALSE(t[0]->font().bold());
    }
    // Emptying a drawn canvas leaves its scene rectangle as it was, although only the message
    // remains.
    const QRectF before = view.scene->sceneRect();
    EXPECT_TRUE(view.set_episodes(Json::array()));
    EXPECT_EQ(view.scene->items().size(), 1u);
    EXPECT_EQ(view.scene->sceneRect(), before);
}

TEST_F(StoryGraph, RedrawKeepsZoomAndScroll) {
    Json cards = Json::array();
    // Two cards to a row make 24 tall rows, far more than the 600 pixel window shows, so there is
    // something to scroll.
    for (int i = 1; i <= 48; ++i) cards.push_back(card(i, SIX, "第" + std::to_string(i) + "集"));
    // Gives one card nested objects and a list, so the comparison of reordered keys has to reach
    // below the top level.
    cards[0]["notes"] = Json{{"a", 1}, {"b", Json::array({Json{{"x", 1}, {"y", 2}}})}};
    StoryGraphView view(cards);
    view.resize(800, 600);
    view.show();
    QApplication::processEvents();
    wheel(&view, 120, Qt::ControlModifier);
    wheel(&view, 120, Qt::ControlModifier);
    EXPECT_NEAR(view.transform().m11(), 1.15 * 1.15, 1e-9);
    // Up and down are inverse steps: 1.15 * 1.15 / 1.15 leaves 1.15.
    wheel(&view, -120, Qt::ControlModifier);
    EXPECT_NEAR(view.transform().m11(), 1.15, 1e-9);
    EXPECT_NEAR(view.transform().m22(), 1.15, 1e-9);
    const int scroll = view.verticalScrollBar()->value();
    // Without Ctrl the same wheel step scrolls and leaves the zoom alone.
    wheel(&view, -120, Qt::NoModifier);
    EXPECT_GT(view.verticalScrollBar()->value(), scroll);
    EXPECT_NEAR(view.transform().m11(), 1.15, 1e-9);

    const int kept = view.verticalScrollBar()->value();
    QGraphicsItem* first = rects(view.scene)[0];
    // The cards now come wrapped in an object. Comparison happens on the normalized list, so this
    // counts as the same outline and the call returns false.
    EXPECT_FALSE(view.set_episodes(Json{{"episode_cards", cards}}));
    EXPECT_EQ(rects(view.scene)[0], first);  // nothing redrawn
    // The same outline with its keys in another order, nested ones too: no redraw, the selection stays.
    const std::function<Json(const Json&)> reversed_keys = [&](const Json& v) {
        // Lists keep their order, because the order of episodes has meaning; only the keys of
        // objects are turned round.
        if (v.is_array()) {
            Json out = Json::array();
            for (const Json& e : v) out.push_back(reversed_keys(e));
            return out;
        }
        if (!v.is_object()) return v;
        Json out = Json::object();
        for (auto it = v.rbegin(); it != v.rend(); ++it) out[it.key()] = reversed_keys(it.value());
        return out;
    };
    first->setSelected(true);
    EXPECT_FALSE(view.set_episodes(reversed_keys(cards)));
    // Must stop the test on failure, as the next line uses the old pointer, which a redraw could
    // have made invalid.
    ASSERT_EQ(rects(view.scene)[0], first);
    EXPECT_TRUE(first->isSelected());
    cards.push_back(card(49, SIX));
    // A true redraw this time: the 49th card opens a new row, yet zoom and scroll position stay as
    // the user left them.
    EXPECT_TRUE(view.set_episodes(cards));
    EXPECT_EQ(rects(view.scene).size(), 49u);
    EXPECT_NEAR(view.transform().m11(), 1.15, 1e-9);
    EXPECT_EQ(view.verticalScrollBar()->value(), kept);
}

TEST_F(StoryGraph, RedrawMakesOnlyChangedCardsAndMatchesAFreshDrawing) {
    // Heights differ, so a changed card moves the rows after it and their connectors.
    Json base = Json::array();
    for (int i = 1; i <= 5; ++i) base.push_back(card(i, i % 2 ? SIX : "短", "第" + std::to_string(i) + "集"));
    // Every case changes its own copy, so base stays the common starting point.
    const auto with = [&](const std::function<void(Json&)>& change) {
        Json cards = base;
        change(cards);
        return cards;
    };
    // Erasing and adding the key again moves it to the end while the values stay equal.
    Json reordered = base[2];
    reordered.erase("episode");
    reordered["episode"] = 3;  // same values, keys in another order: the card reports the new record
    // The kept list names cards whose own record did not change, even when their position did.
    // When the second card grows, the cards in later rows move down but keep their items. The
    // episode number 4 turned into the text "4" counts as a change, though both can be read as the
    // same number.
    const struct {
        const char* what;
        Json cards;
        std::vector<int> kept;  // cards whose items stay, by place
    } cases[] = {
        {"one more episode in a new row", with([](Json& c) { c.push_back(card(6, "短")); }), {0, 1, 2, 3, 4}},
        {"two more, the second taller",
         with([](Json& c) {
             c.push_back(card(6, "短"));
             c.push_back(card(7, SIX + SIX));
         }),
         {0, 1, 2, 3, 4}},
        {"a middle card grows", with([](Json& c) { c[1]["synopsis"] = SIX + SIX; }), {0, 2, 3, 4}},
        {"the first card changes", with([](Json& c) { c[0]["title"] = "新标题"; }), {1, 2, 3, 4}},
        {"the last two go", with([](Json& c) { c.erase(c.end() - 2, c.end()); }), {0, 1, 2}},
        {"an episode number turns to text", with([](Json& c) { c[3]["episode"] = "4"; }), {0, 1, 2, 4}},
        {"a card's keys reordered with others changed",
         with([&](Json& c) {
             c[2] = reordered;
             c[4]["title"] = "改";
         }),
         {0, 1, 3}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        StoryGraphView view(base);
        // Remembers the rectangles from before the change; a card counts as kept when its
        // rectangle is still one of these.
        const auto before = rects(view.scene);
        // The selection lives on the item, so it survives only when the first card's item is kept.
        before[0]->setSelected(true);
        ASSERT_TRUE(view.set_episodes(test.cards));
        StoryGraphView fresh(test.cards);
        auto expected = scene_text(fresh.scene);
        // The kept selection is the one difference from a fresh drawing.
        const bool first_kept = std::count(test.kept.begin(), test.kept.end(), 0) > 0;
        EXPECT_EQ(view.scene->selectedItems().size(), first_kept ? 1u : 0u);
        // Has to come before the scenes are compared, because describe() reports selection and the
        // fresh view has none.
        for (QGraphicsItem* item : view.scene->selectedItems()) item->setSelected(false);
        EXPECT_EQ(scene_text(view.scene), expected);

        // Places by the record each card reports (they are all different here).
        std::vector<int> kept;
        // dump() keeps the order of keys, so the reordered card matches only if its item carries
        // the new record. The outer loop goes by place, which puts the found numbers in ascending
        // order like the lists above.
        for (std::size_t i = 0; i < test.cards.size(); ++i)
            for (auto* rect : rects(view.scene))
                if (rect->data(0).value<Json>().dump() == test.cards[i].dump() &&
                    std::find(before.begin(), before.end(), rect) != before.end())
                    kept.push_back(static_cast<int>(i));
        EXPECT_EQ(kept, test.kept);
        // Each card holds four items; the connectors join neighbours.
        EXPECT_EQ(view.scene->items().size(), test.cards.size() * 5 - 1);
    }

    // Emptied and filled again: the message alone, then the cards alone.
    StoryGraphView view(base);
    ASSERT_TRUE(view.set_episodes(Json::array()));
    ASSERT_EQ(view.scene->items().size(), 1u);
    // The message item must go when cards return, otherwise the scene texts below would differ by
    // one entry.
    ASSERT_TRUE(view.set_episodes(base));
    StoryGraphView fresh(base);
    EXPECT_EQ(scene_text(view.scene), scene_text(fresh.scene));
}

TEST_F(StoryGraph, ClickReportsTheSelectedCard) {
    const Json cards = Json::array({card(1, SIX), card(2, "短")});
    StoryGraphView view(cards);
    view.resize(900, 500);
    // The view is shown and its events handled before any mapping, so that scene points are turned
    // into viewport points with the final size and scroll.
    view.show();
    QApplication::processEvents();
    QSignalSpy spy(&view, &StoryGraphView::episodeSelected);
    // This point lies in the margin left of the first card, so nothing is selected and no signal
    // is sent.
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, view.mapFromScene(QPointF(-20, 100)));
    EXPECT_EQ(spy.count(), 0);
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, view.mapFromScene(QPointF(500, 20)));  // on its title
    ASSERT_EQ(spy.count(), 1);
    // The signal carries the card's whole record, also when the click falls on a text lying over
    // the card.
    EXPECT_EQ(spy[0][0].value<Json>(), cards[1]);
}

TEST_F(StoryGraph, PlotCoreCardAndCharacterGrid) {
    // A bible that is not an object is drawn as an empty one: the core card with its placeholder
    // and nothing else.
    PlotDevelopmentView empty(Json("not a bible"));
    auto r = rects(empty.scene);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]->rect().topLeft(), QPointF(20, 20));
    EXPECT_EQ(r[0]->rect().width(), 620);
    EXPECT_GE(r[0]->rect().height(), 115);
    EXPECT_EQ(r[0]->brush().color(), QColor("#20291d"));
    EXPECT_EQ(r[0]->pen(), QPen(QColor("#36413b"), 1));
    EXPECT_FALSE(r[0]->flags() & QGraphicsItem::ItemIsSelectable);
    EXPECT_EQ(text_at(empty.scene, {32, 54})->toPlainText(), "尚未生成");
    EXPECT_EQ(text_at(empty.scene, {32, 28})->toPlainText(), "核心剧情");
    EXPECT_EQ(empty.scene->sceneRect(), empty.scene->itemsBoundingRect().adjusted(-30, -30, 30, 30));
    // The card starts at 20 and its one-pixel pen reaches half a pixel further, to 19.5; less the
    // margin of 30 that gives -10.5.
    EXPECT_NEAR(empty.scene->sceneRect().left(), -10.5, 0.01);

    // An empty logline falls back to the theme; the placeholder comes only when both are missing.
    PlotDevelopmentView themed(Json{{"logline", ""}, {"theme", "宿命与和解"}});
    EXPECT_EQ(text_at(themed.scene, {32, 54})->toPlainText(), "宿命与和解");

    // The string is left out, so the four records give three character cards. The first person's
    // empty role is filled from voice and the empty want becomes a dash.
    const Json people = Json::array({
        Json{{"id", "a"}, {"name", "林舟"}, {"role", ""}, {"voice", "低沉"}, {"want", ""}, {"secret", "他是私生子，这件事从未对任何人说起，直到那封信出现在码头邮局的柜台上"}},
        "不是人物",
        Json{{"name", "无编号"}},
        Json::object(),
    });
    PlotDevelopmentView view(Json{{"logline", "雾港邮差追查父亲旧案"}, {"characters", people}});
    r = rects(view.scene);
    ASSERT_EQ(r.size(), 4u);
    // The character grid hangs from the core card's real height, 30 below its bottom, so a longer
    // logline pushes it down.
    const double y = 20 + r[0]->rect().height() + 30;
    EXPECT_EQ(r[1]->rect().topLeft(), QPointF(20, y));
    EXPECT_EQ(r[2]->rect().topLeft(), QPointF(340, y));
    // The next row starts 24 below the taller of the two cards above it, so neither can overlap
    // it.
    EXPECT_EQ(r[3]->rect().topLeft(), QPointF(20, y + std::max(r[1]->rect().height(), r[2]->rect().height()) + 24));
    EXPECT_EQ(r[1]->rect().width(), 290);
    EXPECT_GE(r[2]->rect().height(), 120);
    EXPECT_EQ(text_at(view.scene, {32, y + 34})->toPlainText(), "身份：低沉\n目标：—\n秘密：" + QString::fromStdString(people[0]["secret"]));
    EXPECT_EQ(text_at(view.scene, {352, y + 8})->toPlainText(), "无编号");
    // The position counts from 0 and includes the skipped string: the empty record is at index 3
    // of the list, so its card reads "3" although it is the third one drawn.
    EXPECT_EQ(text_at(view.scene, {32, r[3]->rect().top() + 8})->toPlainText(), "3");  // id text from its position
    EXPECT_EQ(r[1]->data(0).value<Json>(), people[0]);
    EXPECT_TRUE(r[1]->flags() & QGraphicsItem::ItemIsSelectable);
    EXPECT_FALSE(r[3]->flags() & QGraphicsItem::ItemIsSelectable);  // an empty record is no data
}

TEST_F(StoryGraph, PlotEdgesAndTimeline) {
    // The third character has no id and gets its index, "2", as one. Relations look up ids only:
    // the number 2 matches that text, while the pair given by names finds nobody. Of five
    // relations, that one and the plain string draw nothing, which leaves three edges.
    const Json bible = {
        {"characters", Json::array({Json{{"id", "a"}, {"name", "甲"}}, Json{{"id", "b"}, {"name", "乙"}},
                                    Json{{"name", "丙"}}, Json{{"id", "b"}, {"name", "乙二"}}})},
        {"relationships", Json::array({
                              Json{{"from", "a"}, {"to", 2}, {"type", "师徒关系并且还是多年不见的远房亲戚兼合伙人之一"}},
                              Json{{"from", "甲"}, {"to", "乙"}, {"type", "按名字"}},
                              Json{{"from", "a"}, {"to", "b"}, {"type", ""}},
                              Json{{"from", "2"}, {"to", "2"}, {"type", "自省"}},
                              "not a relation",
                          })},
        {"timeline", Json::array({Json{{"time", "清晨"}, {"event", "收信"}}, Json{{"时间", "夜"}, {"原因", "旧案"}},
                                  Json{{"note", "x"}}, "纯文本事件", Json{{"effect", "结局"}}})},
    };
    PlotDevelopmentView view(bible);
    const auto r = rects(view.scene);
    ASSERT_EQ(r.size(), 1u + 4 + 5);
    // Indexes as in r: 1 to 4 are the characters and 5 to 9 the timeline events.
    auto centre = [&](int i) { return r[i]->rect().center(); };
    const auto edges = connectors(view.scene);
    ASSERT_EQ(edges.size(), 3u);
    // The number 2 leads to the third character at r[3], since ids made from a position start at
    // 0.
    EXPECT_EQ(edges[0], std::make_pair(centre(1), centre(3)));
    EXPECT_EQ(edges[1], std::make_pair(centre(1), centre(4)));  // the later card with id b
    // edges[2] runs from card 3 to itself: a curve of no length.
    for (auto* p : items_of<QGraphicsPathItem>(view.scene)) {
        EXPECT_EQ(p->zValue(), -1);
        EXPECT_EQ(p->pen(), QPen(QColor("#59665f"), 1.5));
    }
    const QPointF mid = (centre(1) + centre(3)) / 2;
    // Labels sit at a fixed offset from the middle of the edge, 40 left and 12 up, whatever their
    // length.
    auto* first_label = text_at(view.scene, mid - QPointF(40, 12));
    ASSERT_TRUE(first_label);
    EXPECT_EQ(first_label->toPlainText(), "师徒关系并且还是多年不见的远房亲戚兼");  // 18 of 23
    EXPECT_EQ(first_label->font().pointSize(), 7);
    // An empty type gets a general label, so the edge is still named.
    EXPECT_EQ(text_at(view.scene, (centre(1) + centre(4)) / 2 - QPointF(40, 12))->toPlainText(), "关系");
    // The edge from a card to itself has its middle at the card's centre, and its label is still
    // drawn there.
    EXPECT_EQ(text_at(view.scene, centre(3) - QPointF(40, 12))->toPlainText(), "自省");

    std::vector<QString> bodies, titles;
    for (int i = 5; i < 10; ++i) {
        titles.push_back(text_at(view.scene, r[i]->rect().topLeft() + QPointF(12, 8))->toPlainText());
        bodies.push_back(text_at(view.scene, r[i]->rect().topLeft() + QPointF(12, 34))->toPlainText());
        EXPECT_EQ(r[i]->brush().color(), QColor("#171d1a"));
        EXPECT_GE(r[i]->rect().height(), 78);
    }
    // Events are numbered by place from 1, and the plain string counts as one as well.
    EXPECT_EQ(titles, (std::vector<QString>{"事件 1", "事件 2", "事件 3", "事件 4", "事件 5"}));
    EXPECT_EQ(bodies[0], "时间：清晨\n事件：收信");
    EXPECT_EQ(bodies[1], "时间：夜\n原因：旧案");
    // A record with none of the known keys is shown whole in its text form, so its content is not
    // lost.
    EXPECT_EQ(bodies[2], QString::fromStdString(app::value::text_form(Json{{"note", "x"}})));
    EXPECT_EQ(bodies[3], "纯文本事件");
    // English and Chinese keys lead to the same Chinese labels; here effect is shown as the
    // result.
    EXPECT_EQ(bodies[4], "结果：结局");
    // Cards 3 and 4 form the last character row, so the lower of their bottoms is where the
    // characters end.
    const double char_bottom = std::max(r[3]->rect().bottom(), r[4]->rect().bottom());
    EXPECT_EQ(r[5]->rect().top(), char_bottom + 24);
    // Events also go two to a row, with 14 between rows, measured from the taller card.
    EXPECT_EQ(r[7]->rect().top(), std::max(r[5]->rect().bottom(), r[6]->rect().bottom()) + 14);
}

TEST_F(StoryGraph, PlotShowZoomAndClicks) {
    const Json hero = {{"id", "a"}, {"name", "林舟"}};
    PlotDevelopmentView view(Json{{"characters", Json::array({hero})}, {"timeline", Json::array({"事件"})}});
    view.resize(700, 500);
    view.show();
    QApplication::processEvents();
    EXPECT_TRUE(view._positioned);
    // Taken before any zooming, to be compared after the view has been hidden and shown again.
    const QPointF centred = view.mapToScene(view.viewport()->rect().center());
    wheel(&view, 120, Qt::ControlModifier);
    // A delta of 0 still counts as a step out, because only a positive delta zooms in. One step in
    // and two out leave 1 / 1.15, about 0.87.
    wheel(&view, 0, Qt::ControlModifier);
    wheel(&view, 0, Qt::ControlModifier);
    EXPECT_NEAR(view.transform().m11(), 1 / 1.15, 1e-9);
    // Takes the zoom back to 1 first, so the centre can be compared with the one measured at that
    // scale.
    view.resetTransform();
    view.hide();
    view.show();
    QApplication::processEvents();
    EXPECT_EQ(view.mapToScene(view.viewport()->rect().center()), centred);

    QSignalSpy spy(&view, &PlotDevelopmentView::characterSelected);
    // The core card starts at (20, 20) and is 620 wide, so the click does hit it. It cannot be
    // selected and therefore reports nothing.
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, view.mapFromScene(QPointF(100, 40)));  // core card
    EXPECT_EQ(spy.count(), 0);
    const auto r = rects(view.scene);
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, view.mapFromScene(r[1]->rect().center()));
    ASSERT_EQ(spy.count(), 1);
    // What arrives is the character's complete record as it stood in the bible, not just the id or
    // name.
    EXPECT_EQ(spy[0][0].value<Json>(), hero);
}
