// The source-versus-adaptation panel: placeholders, the pair grid and which
// labels can be selected.
#include <gtest/gtest.h>

#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QScrollArea>
#include <memory>

#include "desktop/story_comparison_view.h"
#include "desktop_fixtures.h"

using app::Json;
using namespace desktop;

namespace {

// Builds the comparison panel from JSON and reads the result back through label texts, object
// names and grid positions. build() makes a Panel, which owns the scroll area and with it each
// label and layout its methods hand out, so those pointers are valid only while the Panel lives.
// label() matches the whole text and gives the first hit or null. cell_texts() reads one person's
// cell from the grid that pairs() finds.
struct Panel {
    std::unique_ptr<QScrollArea> area;
    QWidget* body() const { return area->widget(); }
    QList<QLabel*> labels() const { return body()->findChildren<QLabel*>(); }
    QLabel* label(const QString& text) const {
        for (auto* l : labels())
            if (l->text() == text) return l;
        return nullptr;
    }
    // The two summary panels' body texts.
    std::pair<QString, QString> summaries() const {
        // Relies on two frames named "panel" with at least two labels in each: index 0 is the
        // heading and index 1 the body. Nothing checks the counts, so a changed panel structure
        // breaks this lookup first.
        const auto panels = body()->findChildren<QFrame*>("panel");
        auto text = [](QFrame* f) { return f->findChildren<QLabel*>()[1]->text(); };
        return {text(panels[0]), text(panels[1])};
    }
    // The grid is found by place, as the fourth item of the body's vertical layout. Putting
    // another item before it shifts the index, and the cast then gives null or another grid.
    QGridLayout* pairs() const {
        auto* outer = qobject_cast<QVBoxLayout*>(body()->layout());
        auto* grid = qobject_cast<QGridLayout*>(outer->itemAt(3)->layout());
        return grid;
    }
};

Panel build(const Json& data, const Json& logline = Json(), bool can_generate = false) {
    // Comes before comparison_view() because Qt widgets need a running QApplication when they are
    // constructed.
    desktop_fixtures::app();
    return {std::unique_ptr<QScrollArea>(comparison_view(data, logline, can_generate))};
}

// Both flags must be set; text that can be selected by mouse alone does not count.
bool selectable(QLabel* l) { return l->textInteractionFlags() & Qt::TextSelectableByKeyboard && l->textInteractionFlags() & Qt::TextSelectableByMouse; }

// A missing cell gives an empty list, while a cell holding one blank label gives a list with one
// empty string. The person with no name below depends on that difference.
QStringList cell_texts(QGridLayout* grid, int row, int col) {
    QStringList out;
    auto* item = grid->itemAtPosition(row, col);
    if (!item || !item->widget()) return out;
    for (auto* l : item->widget()->findChildren<QLabel*>()) out << l->text();
    return out;
}

}  // namespace

TEST(StoryComparison, SummaryPlaceholders) {
    // The adapted plot wins over the logline, and the logline over the placeholder. Blank strings,
    // 0 and false count as missing, but three spaces count as text and are shown unchanged. The
    // flag only changes which placeholder the original side gets.
    const std::tuple<Json, Json, bool, QString, QString> cases[] = {
        {Json::object(), Json(), false, "当前工程没有可用的原剧情对比。", "暂无改编剧情。"},
        {Json::object(), "雾港邮差追查旧案", true, "补生成后可在这里查看原剧情。", "雾港邮差追查旧案"},
        {Json{{"original_plot", "   "}, {"adapted_plot", ""}}, "", true, "   ", "暂无改编剧情。"},
        {Json{{"original_plot", "<b>原</b> &amp;"}, {"adapted_plot", "改"}}, "不显示", false, "<b>原</b> &amp;", "改"},
        {Json{{"original_plot", 0}, {"adapted_plot", false}}, Json(), false, "当前工程没有可用的原剧情对比。", "暂无改编剧情。"},
    };
    for (const auto& [data, logline, can, first, second] : cases) {
        const Panel p = build(data, logline, can);
        EXPECT_EQ(p.summaries(), std::make_pair(first, second)) << data.dump();
    }
    const Panel p = build(Json{{"original_plot", "<b>原</b>"}});
    EXPECT_TRUE(p.area->widgetResizable());
    EXPECT_EQ(p.area->frameShape(), QFrame::NoFrame);
    // No parent may own the area, since the Panel's unique_ptr deletes it.
    EXPECT_EQ(p.area->parent(), nullptr);
    auto* body = p.label("<b>原</b>");
    ASSERT_TRUE(body);
    EXPECT_EQ(body->textFormat(), Qt::PlainText);
    EXPECT_TRUE(body->wordWrap());
    EXPECT_TRUE(selectable(body));
    EXPECT_TRUE(p.label("改编稿")->styleSheet().contains("#c8ff24"));
    EXPECT_TRUE(p.label("原著")->styleSheet().isEmpty());
    // LinksAccessibleByMouse is QLabel's default, so headings and placeholders are the labels left
    // unselectable.
    for (const QString fixed : {"核心剧情", "原著", "改编稿", "核心人物对照", "暂无已核对的人物配对。"}) {
        ASSERT_TRUE(p.label(fixed)) << fixed.toStdString();
        EXPECT_EQ(p.label(fixed)->textInteractionFlags(), Qt::LinksAccessibleByMouse) << fixed.toStdString();
    }
    EXPECT_EQ(p.label("核心剧情")->objectName(), "section");
    EXPECT_EQ(p.label("暂无已核对的人物配对。")->objectName(), "muted");
}

TEST(StoryComparison, CharacterPairs) {
    // An empty list and values that are not lists both give the placeholder and no column
    // headings.
    for (const Json& none : {Json(), Json::array(), Json{{"a", 1}}, Json("text")}) {
        const Panel p = build(Json{{"characters", none}});
        EXPECT_TRUE(p.label("暂无已核对的人物配对。")) << none.dump();
        EXPECT_FALSE(p.label("原著人物"));
    }
    // The list is not empty, so the headings appear even though neither entry can be drawn and no
    // separator is made.
    const Panel only_junk = build(Json{{"characters", Json::array({1, "x"})}});
    EXPECT_TRUE(only_junk.label("原著人物"));
    for (auto* frame : only_junk.body()->findChildren<QFrame*>()) EXPECT_NE(frame->frameShape(), QFrame::HLine);

    // Entry i takes row 2i+1 for its separator and 2i+2 for its cells, and a skipped entry still
    // uses up its rows. The 7 at index 0 leaves rows 1 and 2 empty, and the last entry, index 3,
    // lands on row 8.
    const Json people = Json::array({
        7,
        Json{{"original", {{"name", "林舟"}, {"occupation", "邮差"}, {"plot", "追查<旧信>"}}}, {"adapted", Json()}},
        Json::object(),
        Json{{"original", Json::object()}, {"adapted", {{"name", "沈砚"}, {"occupation", false}, {"plot", ""}}}},
    });
    const Panel p = build(Json{{"characters", people}});
    QGridLayout* grid = p.pairs();
    ASSERT_TRUE(grid);
    EXPECT_EQ(grid->horizontalSpacing(), 18);
    EXPECT_EQ(grid->verticalSpacing(), 8);
    EXPECT_EQ(p.label("原著人物")->objectName(), "muted");
    EXPECT_EQ(p.label("改编人物")->objectName(), "good");
    EXPECT_FALSE(grid->itemAtPosition(1, 0));
    EXPECT_FALSE(grid->itemAtPosition(2, 0));
    auto* separator = qobject_cast<QFrame*>(grid->itemAtPosition(3, 0)->widget());
    ASSERT_TRUE(separator);
    EXPECT_EQ(separator->frameShape(), QFrame::HLine);
    EXPECT_EQ(separator->styleSheet(), "color: #354139;");
    EXPECT_EQ(grid->itemAtPosition(3, 1)->widget(), separator);  // spans both columns
    EXPECT_EQ(cell_texts(grid, 4, 0), (QStringList{"林舟", "职业：邮差", "核心剧情：追查<旧信>"}));
    EXPECT_EQ(cell_texts(grid, 4, 1), (QStringList{"无对应人物"}));
    EXPECT_EQ(grid->itemAtPosition(4, 0)->alignment(), Qt::AlignTop);
    EXPECT_EQ(cell_texts(grid, 6, 0), (QStringList{"无对应人物"}));
    EXPECT_EQ(cell_texts(grid, 6, 1), (QStringList{"无对应人物"}));
    // An original that is present but empty still counts as a person and gets the fallback texts.
    // A null or absent one, as in rows 4 and 6, reads as no counterpart.
    EXPECT_EQ(cell_texts(grid, 8, 0), (QStringList{"", "职业：未交代", "核心剧情：素材未交代"}));
    EXPECT_EQ(cell_texts(grid, 8, 1), (QStringList{"沈砚", "职业：未交代", "核心剧情：素材未交代"}));

    auto* name = p.label("林舟");
    EXPECT_EQ(name->objectName(), "section");
    EXPECT_TRUE(selectable(name));
    EXPECT_EQ(p.label("职业：邮差")->objectName(), "muted");
    EXPECT_TRUE(selectable(p.label("核心剧情：追查<旧信>")));
    EXPECT_EQ(p.label("核心剧情：追查<旧信>")->textFormat(), Qt::PlainText);
    // Several cells carry this text; label() returns the first, and it stands for the rest.
    auto* none = p.label("无对应人物");
    EXPECT_EQ(none->objectName(), "muted");
    EXPECT_FALSE(selectable(none));
}
