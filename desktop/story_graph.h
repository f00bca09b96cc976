#pragma once
// The two read-only story canvases: the series outline as a snake of episode
// cards (StoryGraphView) and the story bible as core plot, character cards,
// relationship edges and timeline events (PlotDevelopmentView). Both zoom with
// Ctrl + wheel and report a clicked card's record.
#include <QColor>
#include <QFont>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QString>
#include <memory>
#include <string>
#include <vector>

class QTextLayout;

#include "app/base/json.h"

namespace desktop {

namespace story_graph_texts {
inline const QString FONT = "Microsoft YaHei UI";
inline constexpr const char* NO_OUTLINE = "尚未生成全剧大纲";
inline constexpr const char* UNTITLED = "未命名";
inline constexpr const char* PREMISE = "剧情：";
inline constexpr const char* HOOK = "钩子：";
inline constexpr const char* TWIST = "反转爽点：";
inline constexpr const char* CORE_TITLE = "核心剧情";
inline constexpr const char* NOT_YET = "尚未生成";
inline constexpr const char* ROLE = "身份：";
inline constexpr const char* WANT = "目标：";
inline constexpr const char* SECRET = "秘密：";
inline constexpr const char* DASH = "—";
inline constexpr const char* RELATION = "关系";
inline constexpr const char* EVENT = "事件 ";
}  // namespace story_graph_texts

// Canvas settings and zoom shared by both views.
void _setup_story_canvas(QGraphicsView* view, QGraphicsScene* scene);
// Loads the canvases' faces, each size and weight with its Chinese fallback,
// so that the first story page of a session does not wait on the font files.
void warm_story_fonts();
// Ctrl + wheel scales by 1.15 per step about the mouse; true when handled.
bool _story_canvas_zoom(QGraphicsView* view, QWheelEvent* event);

// A read-only plain text laid out and drawn exactly as a QGraphicsTextItem
// draws it (document margins, wrapping, line heights), without the editing
// control and document such an item carries: the outline page draws three
// per card, and those made a page of sixty cards cost some 40 ms.
class StoryText : public QGraphicsItem {
public:
    enum { Type = UserType + 1 };
    // A width below zero lays each line out unwrapped, as wide as it runs.
    StoryText(const QString& text, const QColor& colour, const QFont& font, double width = -1);
    ~StoryText() override;

    int type() const override { return Type; }
    QRectF boundingRect() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

    QString toPlainText() const { return _text; }
    QColor defaultTextColor() const { return _colour; }
    QFont font() const { return _font; }
    double textWidth() const { return _width; }

private:
    QString _text;
    QColor _colour;
    QFont _font;
    double _width;
    QSizeF _size;
    std::vector<std::unique_ptr<QTextLayout>> _paragraphs;
};

class StoryGraphView : public QGraphicsView {
    Q_OBJECT
public:
    static constexpr double node_w = 360, gap_x = 36, gap_y = 26, min_h = 112;
    static constexpr int per_row = 2;

    explicit StoryGraphView(const app::Json& episodes, QWidget* parent = nullptr);
    // Redraws when the records differ from those shown; zoom, scroll and the
    // selection stay. Only the cards whose record or place in the list changed
    // are made again; the others are moved where the new layout puts them.
    bool set_episodes(const app::Json& episodes);

    // A list of card mappings from a list, or from a mapping's "episode_cards"
    // else "episodes"; anything else gives an empty list.
    static app::Json _normalize(const app::Json& value);
    // The card's body lines: its synopsis split at the six fact labels, else
    // premise and hook.
    static std::vector<std::string> _synopsis_lines(const app::Json& card);
    void _render();

    app::Json episodes;
    QGraphicsScene* scene = nullptr;

signals:
    void episodeSelected(const app::Json& record);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    // The items of one drawn card, made from `record` at its place in the list.
    struct Card {
        app::Json record;
        QGraphicsRectItem* rect = nullptr;
        StoryText* label = nullptr;
        StoryText* title = nullptr;
        StoryText* body = nullptr;
        double height = 0;
    };
    Card _make_card(const app::Json& record, std::size_t index);
    static void _place_card(Card& card, double x, double y);
    static void _drop_card(Card& card);
    std::vector<Card> _cards;
    std::vector<QGraphicsItem*> _connectors;
    StoryText* _message = nullptr;
};

class PlotDevelopmentView : public QGraphicsView {
    Q_OBJECT
public:
    explicit PlotDevelopmentView(const app::Json& bible, QWidget* parent = nullptr);

    // One timeline entry as labelled lines (时间, 事件, 原因, 结果).
    static std::string _event_text(const app::Json& event);
    // Adds one card and returns its height (at least min_h, else grown with its body).
    double _node(double x, double y, double w, const QString& title, const QString& body,
                 const QString& color = "#1a201d", const app::Json& data = app::Json(), double min_h = 60,
                 int font_size = 8);
    void _render();

    app::Json bible;
    QGraphicsScene* scene = nullptr;
    bool _positioned = false;

signals:
    void characterSelected(const app::Json& record);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void showEvent(QShowEvent* event) override;
};

}  // namespace desktop
