/*
 * Draws two read-only story canvases on Qt graphics scenes from JSON records. Each view keeps its
 * own copy of the JSON and a scene it parents, and its render step turns the records into
 * rectangles, text items and curves. The episode view holds on to its card items between renders
 * and remakes only those whose record changed, while the plot view clears its scene and builds it
 * afresh. A mouse press goes to Qt first, which updates the selection, and the record stored on
 * the selected rectangle is then sent out as a signal. Text is measured when its item is built, so
 * card heights are known before anything is placed.
 */
#include "desktop/story_graph.h"

#include <QBrush>
#include <QFont>
#include <QFontMetrics>
#include <QGraphicsPathItem>
#include <QGraphicsRectItem>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QRegularExpression>
#include <QShowEvent>
#include <QTextLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <map>

#include "app/base/text.h"
#include "app/base/fields.h"
#include "app/base/value.h"

namespace desktop {

using app::Json;
namespace texts = story_graph_texts;

namespace {

// The first present value's text form, else the fallback text.
std::string text_or(const Json& value, const std::string& fallback) {
    // The test is truthiness and not mere presence, so a key that exists with a falsy value also
    // gets the fallback.
    return app::value::truthy(value) ? app::value::text_form(value) : fallback;
}

QString q(const std::string& s) { return QString::fromStdString(s); }

// Equal by keys and values at every depth; the order of the keys does not matter.
bool same_value(const Json& a, const Json& b) {
    if (a.is_object() && b.is_object()) {
        // With equal sizes, finding each key of a in b is enough; b cannot hold an extra one.
        if (a.size() != b.size()) return false;
        for (const auto& [key, value] : a.items()) {
            const auto other = b.find(key);
            if (other == b.end() || !same_value(value, *other)) return false;
        }
        return true;
    }
    // The four-iterator form of std::equal also returns false when the lengths differ.
    if (a.is_array() && b.is_array()) return std::equal(a.begin(), a.end(), b.begin(), b.end(), same_value);
    return a == b;
}

// Equal in type, keys, key order and values at every depth: a card kept
// across a redraw reports exactly the record it would be made from.
bool identical(const Json& a, const Json& b) {
    // Comparing types first keeps an integer 1 and a float 1.0 apart, which a plain number
    // comparison may not.
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        // Both objects are walked in step, which is what makes key order count. The size check
        // above keeps y from running past its end.
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
            if (x.key() != y.key() || !identical(x.value(), y.value())) return false;
        return true;
    }
    if (a.is_array()) return std::equal(a.begin(), a.end(), b.begin(), b.end(), identical);
    // Written forms, so that 0.0 and -0.0 stay apart.
    if (a.is_number_float()) return a.dump() == b.dump();
    return a == b;
}

QFont story_font(int point_size, bool bold = false) {
    QFont font(texts::FONT, point_size);
    font.setBold(bold);
    return font;
}

}  // namespace

// The flag makes later calls return at once. Measuring the sample makes Qt load and shape each
// face. The list matches the sizes and weights the two views draw with, from 7 for edge labels to
// 14 for the empty message, so a new size used below belongs here too.
void warm_story_fonts() {
    static bool warmed = false;
    if (warmed) return;
    warmed = true;
    const QString sample = QString::fromUtf8("第01集 剧情：钩子 Ab");
    for (const auto& [size, bold] : std::initializer_list<std::pair<int, bool>>{
             {7, false}, {8, false}, {9, false}, {9, true}, {10, true}, {11, true}, {14, false}})
        (void)QFontMetrics(story_font(size, bold)).horizontalAdvance(sample);
}

namespace {

// The item comes back without a scene or parent. The caller has to add it to a scene, which then
// owns it.
StoryText* text_item(const QString& text, const QString& colour, const QFont& font, double width = -1) {
    return new StoryText(text, QColor(colour), font, width);
}

// The press reports the first selected item whose data 0 is a record.
const Json* selected_record(QGraphicsScene* scene, Json& holder) {
    // The result points into holder, not into the item, so it stays valid only as long as the
    // caller's holder does.
    for (QGraphicsItem* item : scene->selectedItems()) {
        const QVariant data = item->data(0);
        // Items without stored data, such as the texts, give an invalid variant and are skipped
        // here before the conversion.
        if (data.metaType() != QMetaType::fromType<Json>()) continue;
        holder = data.value<Json>();
        if (holder.is_object()) return &holder;
    }
    return nullptr;
}

// A scene rectangle that Qt tracks by itself grows but never shrinks. Setting it from the present
// items lets the scrollable area get smaller again after a redraw, with 30 units of space on each
// side.
void fit_scene_rect(QGraphicsScene* scene) { scene->setSceneRect(scene->itemsBoundingRect().adjusted(-30, -30, 30, 30)); }

}  // namespace

// All layout and measuring happens here, once. Nothing changes the text or width later, so the
// size stays valid for the item's whole life.
StoryText::StoryText(const QString& text, const QColor& colour, const QFont& font, double width)
    : _text(text), _colour(colour), _font(font), _width(width < 0 ? -1 : width) {
    // As a text document lays plain text out: one block per line of the text,
    // a margin of 4 all round, lines with their leading, wrapped at words and
    // else anywhere when a width is set.
    constexpr double margin = 4;
    QTextOption option;
    option.setWrapMode(_width < 0 ? QTextOption::ManualWrap : QTextOption::WrapAtWordBoundaryOrAnywhere);
    double y = margin, widest = 0;
    // Blocks end where a text document ends them: at "\r\n", "\n", "\r" and the paragraph separator.
    static const QRegularExpression block_end(QStringLiteral("\r\n|[\n\r\\x{2029}]"));
    for (const QString& line_text : text.split(block_end)) {
        auto layout = std::make_unique<QTextLayout>(line_text, font);
        layout->setTextOption(option);
        layout->setCacheEnabled(true);
        layout->setPosition(QPointF(margin, y));
        layout->beginLayout();
        double height = 0;
        // Qt gives one line even for an empty paragraph, so blank lines keep their height and an
        // empty text is still one line tall.
        for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
            line.setLeadingIncluded(true);
            // Without a set width, 1e6 is wide enough to keep a paragraph on one line in practice,
            // and the natural width measured below gives the real extent. With a width of 332,
            // lines wrap at 324.
            line.setLineWidth(_width < 0 ? 1e6 : _width - 2 * margin);
            line.setPosition(QPointF(0, height));
            height += line.height();
            widest = std::max(widest, line.naturalTextWidth());
        }
        layout->endLayout();
        y += height;
        _paragraphs.push_back(std::move(layout));
    }
    // Here y already includes the top margin, so only the bottom one is added.
    _size = QSizeF(_width < 0 ? widest + 2 * margin : _width, y + margin);
}

StoryText::~StoryText() = default;

QRectF StoryText::boundingRect() const { return QRectF(QPointF(0, 0), _size); }

// Each layout carries its own position inside the item, so all are drawn from the origin. They
// take their colour from the painter's pen.
void StoryText::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    painter->setPen(_colour);
    for (const auto& paragraph : _paragraphs) paragraph->draw(painter, QPointF());
}

void _setup_story_canvas(QGraphicsView* view, QGraphicsScene* scene) {
    view->setRenderHint(QPainter::Antialiasing);
    view->setDragMode(QGraphicsView::ScrollHandDrag);
    view->setTransformationAnchor(QGraphicsView::AnchorUnderMouse);
    view->setFrameShape(QFrame::NoFrame);
    view->setStyleSheet("background:#111512");
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setScene(scene);
}

// The two factors are inverses, so one step in and one step out restore the scale. On false the
// event is untouched, and the caller passes it to the base class for scrolling.
bool _story_canvas_zoom(QGraphicsView* view, QWheelEvent* event) {
    if (!(event->modifiers() & Qt::ControlModifier)) return false;
    const double factor = event->angleDelta().y() > 0 ? 1.15 : 1.0 / 1.15;
    view->scale(factor, factor);
    event->accept();
    return true;
}

// ---- Episode card graph ----

StoryGraphView::StoryGraphView(const Json& episodes_in, QWidget* parent) : QGraphicsView(parent) {
    // Both the records and the scene must be set before the first render, which reads them.
    episodes = _normalize(episodes_in);
    // The view is the parent because setScene does not take ownership; the scene is deleted along
    // with the view.
    scene = new QGraphicsScene(this);
    _setup_story_canvas(this, scene);
    _render();
}

Json StoryGraphView::_normalize(const Json& value) {
    Json list;
    if (value.is_object()) {
        const Json& cards = app::fields::_get(value, "episode_cards");
        list = app::value::truthy(cards) ? cards : app::fields::_get(value, "episodes");
    } else if (value.is_array()) {
        list = value;
    }
    Json out = Json::array();
    if (!list.is_array()) return out;
    // Elements that are not objects are dropped, and later positions close up: in [{A}, 5, {B}], B
    // becomes index 1 and is numbered 2 if it has no episode of its own.
    for (const Json& element : list)
        if (element.is_object()) out.push_back(element);
    return out;
}

// Cuts the text before each label found, in whatever order and however often they occur.
// "时间：夜地点：桥" gives "时间：夜" and "地点：桥". Text without labels stays one piece, so premise and hook are
// used only when the synopsis leaves no line at all.
std::vector<std::string> StoryGraphView::_synopsis_lines(const Json& card) {
    static const std::string labels[] = {"时间：", "地点：", "人物：", "起因：", "经过：", "结果："};
    const std::string text = app::text::strip(text_or(app::fields::_get(card, "synopsis"), ""));
    std::vector<std::string> lines;
    if (!text.empty()) {
        std::vector<std::string> pieces;
        std::size_t start = 0;
        // The scan starts at 1 so that a label at the very start does not cut off an empty piece.
        // It goes byte by byte, which works in UTF-8 because a label's first byte can never match
        // the middle of another character.
        for (std::size_t i = 1; i < text.size(); ++i) {
            for (const auto& label : labels) {
                if (text.compare(i, label.size(), label) == 0) {
                    pieces.push_back(text.substr(start, i - start));
                    start = i;
                    break;
                }
            }
        }
        pieces.push_back(text.substr(start));
        for (const auto& piece : pieces) {
            // Separators left at the cuts are trimmed from both ends, and a piece made only of
            // them disappears.
            std::string line = app::text::strip_chars(piece, U" \n；;");
            if (!line.empty()) lines.push_back(std::move(line));
        }
    }
    if (!lines.empty()) return lines;
    const std::string premise = app::text::strip(text_or(app::fields::_get(card, "premise"), ""));
    if (!premise.empty()) lines.push_back(texts::PREMISE + premise);
    const std::string hook = app::text::strip(text_or(app::fields::_get(card, "ending_hook"), ""));
    if (!hook.empty()) lines.push_back(texts::HOOK + hook);
    return lines;
}

bool StoryGraphView::set_episodes(const Json& value) {
    Json fresh = _normalize(value);
    // Key order is ignored here, so a list that differs only in that is not redrawn and the cards
    // keep the records they had.
    if (same_value(fresh, episodes)) return false;
    episodes = std::move(fresh);
    _render();
    return true;
}

// Builds the items of one card around the origin. The caller must still run _place_card, since
// only the whole layout decides where the card goes.
StoryGraphView::Card StoryGraphView::_make_card(const Json& record, std::size_t index) {
    Card card;
    card.record = record;
    const QString body = q(app::text::join(_synopsis_lines(record), "\n"));
    card.body = text_item(body, "#aeb9b1", story_font(9), node_w - 28);
    // The body starts 62 below the top and has 14 under it: a body 80 high gives a card of 156,
    // while one of 30 would give 106 and is raised to 112.
    card.height = std::max(min_h, 62 + card.body->boundingRect().height() + 14);

    card.rect = scene->addRect(QRectF(0, 0, node_w, card.height), QPen(Qt::NoPen),
                               QBrush(QColor(index == 0 ? "#20291d" : "#1a201d")));
    card.rect->setData(0, QVariant::fromValue(record));
    // The texts on top are not selectable, so Qt passes a press on them down to this rectangle,
    // which makes the whole card clickable.
    card.rect->setFlag(QGraphicsItem::ItemIsSelectable);

    const Json& number_v = app::fields::_get(record, "episode");
    const auto number = record.contains("episode") ? app::value::to_int(number_v) : std::nullopt;
    // A missing or unreadable number falls back to the place in the list: the card at index 2
    // shows 03.
    const long long shown = number ? *number : static_cast<long long>(index + 1);
    // The sign is written apart so that the zero padding applies to the digits alone: -3 becomes
    // "-03".
    const QString sign = shown < 0 ? "-" : "";
    card.label = text_item(QString("第 %1%2 集").arg(sign).arg(std::llabs(shown), 2, 10, QChar('0')), "#c8ff24",
                           story_font(9, true));
    scene->addItem(card.label);
    // Cards have three layers: connectors at -1, the rectangle at 0 and the texts at 1.
    card.label->setZValue(1);

    card.title = text_item(q(text_or(app::fields::_get(record, "title"), texts::UNTITLED)), "#eef2ef",
                           story_font(11, true), node_w - 28);
    scene->addItem(card.title);
    card.title->setZValue(1);

    scene->addItem(card.body);
    card.body->setZValue(1);

    QString tip = body;
    const std::string twist = app::text::strip(text_or(app::fields::_get(record, "twist_payoff"), ""));
    if (!twist.empty()) tip += "\n\n" + QString(texts::TWIST) + q(twist);
    card.rect->setToolTip(tip);
    card.body->setToolTip(tip);
    return card;
}

// The rectangle's geometry moves while its item position stays at the origin, so rectangles, texts
// and connectors all use scene coordinates. The offset of 62 must agree with the height worked out
// in _make_card.
void StoryGraphView::_place_card(Card& card, double x, double y) {
    card.rect->setRect(QRectF(x, y, node_w, card.height));
    card.label->setPos(x + 14, y + 9);
    card.title->setPos(x + 14, y + 31);
    card.body->setPos(x + 14, y + 62);
}

// The pointers in the card dangle afterwards, so the caller has to discard or replace the card at
// once.
void StoryGraphView::_drop_card(Card& card) {
    // Deleting an item takes it out of its scene.
    delete card.rect;
    delete card.label;
    delete card.title;
    delete card.body;
}

void StoryGraphView::_render() {
    // Connectors follow the layout and cost little: they are always drawn anew.
    for (QGraphicsItem* line : _connectors) delete line;
    _connectors.clear();
    if (episodes.empty()) {
        for (Card& card : _cards) _drop_card(card);
        _cards.clear();
        // The message is made once and kept while the list stays empty; the next render with
        // episodes deletes it.
        if (!_message) {
            _message = text_item(texts::NO_OUTLINE, "#7f8a83", story_font(14));
            scene->addItem(_message);
            _message->setPos(0, 0);
        }
        return;
    }
    delete _message;
    _message = nullptr;

    // A card whose record and place are as drawn keeps its items (and its
    // selection); the body's text layout is the costly part of a card.
    std::vector<Card> cards;
    cards.reserve(episodes.size());
    for (std::size_t i = 0; i < episodes.size(); ++i) {
        // Cards are matched by index, not by episode number. A record inserted at the front
        // therefore shifts the rest, and each shifted card is made again unless its record equals
        // the one drawn at that index.
        if (i < _cards.size() && identical(_cards[i].record, episodes[i])) {
            // Card has no destructor and holds plain pointers, so the move hands the items over
            // and the old entry can be dropped without deleting them.
            cards.push_back(std::move(_cards[i]));
            continue;
        }
        if (i < _cards.size()) _drop_card(_cards[i]);
        cards.push_back(_make_card(episodes[i], i));
    }
    // When the list got shorter, the cards beyond its end have no successor and their items go
    // here.
    for (std::size_t i = episodes.size(); i < _cards.size(); ++i) _drop_card(_cards[i]);
    _cards = std::move(cards);

    // Rows in snake order: even rows left to right, odd rows right to left.
    struct Cell {
        bool filled;
        QPointF pos;
        double row_height;
    };
    // Only the last row can hold unfilled cells, and they come after the filled ones, so cells[i]
    // belongs to _cards[i]. The connector and placing loops below rely on this.
    std::vector<Cell> cells;
    double top = 0;
    for (std::size_t row_start = 0, r = 0; row_start < _cards.size(); row_start += per_row, ++r) {
        double row_h = 0;
        for (std::size_t i = row_start; i < std::min(_cards.size(), row_start + per_row); ++i)
            row_h = std::max(row_h, _cards[i].height);
        for (int col = 0; col < per_row; ++col) {
            const std::size_t index = row_start + col;
            if (index >= _cards.size()) {
                cells.push_back({false, {}, row_h});
                continue;
            }
            // With two per row, index 2 opens row 1 in slot 1 at x 396, right below index 1, and
            // index 3 goes to slot 0 at x 0.
            const int slot = r % 2 == 0 ? col : per_row - 1 - col;
            cells.push_back({true, QPointF(slot * (node_w + gap_x), top), row_h});
        }
        top += row_h + gap_y;
    }

    const QPen connector_pen(QColor("#465049"), 2);
    for (std::size_t i = 0; i + 1 < cells.size(); ++i) {
        if (!cells[i].filled || !cells[i + 1].filled) continue;
        const QPointF a = cells[i].pos, b = cells[i + 1].pos;
        QPointF start, end;
        if (std::abs(a.y() - b.y()) <= 1) {
            start = {a.x() + node_w, a.y() + cells[i].row_height / 2};
            end = {b.x(), b.y() + cells[i + 1].row_height / 2};
        } else {
            // Between rows the line starts at the card's own bottom edge, not the row's, so it
            // meets the card even when its neighbour is taller.
            start = {a.x() + node_w / 2, a.y() + _cards[i].height};
            end = {b.x() + node_w / 2, b.y()};
        }
        QPainterPath path(start);
        const double mid = (start.y() + end.y()) / 2;
        if (std::abs(start.y() - end.y()) > 1) {
            path.cubicTo(QPointF(start.x(), mid), QPointF(end.x(), mid), end);
        } else {
            const double mx = (start.x() + end.x()) / 2;
            path.cubicTo(QPointF(mx, start.y()), QPointF(mx, end.y()), end);
        }
        auto* line = scene->addPath(path, connector_pen);
        line->setZValue(-1);
        _connectors.push_back(line);
    }

    // Kept cards are placed again too, because a changed height in an earlier row moves every row
    // below it.
    for (std::size_t i = 0; i < _cards.size(); ++i) _place_card(_cards[i], cells[i].pos.x(), cells[i].pos.y());
    fit_scene_rect(scene);
}

void StoryGraphView::mousePressEvent(QMouseEvent* event) {
    // The base class has to run first: it updates the selection that is read next.
    QGraphicsView::mousePressEvent(event);
    Json holder;
    // The signal carries a reference into holder, which ends with this handler; a directly
    // connected slot that needs the record later must copy it.
    if (const Json* record = selected_record(scene, holder)) emit episodeSelected(*record);
}

void StoryGraphView::wheelEvent(QWheelEvent* event) {
    if (!_story_canvas_zoom(this, event)) QGraphicsView::wheelEvent(event);
}

// ---- Plot development graph ----

PlotDevelopmentView::PlotDevelopmentView(const Json& bible_in, QWidget* parent) : QGraphicsView(parent) {
    // Anything but an object becomes an empty one, so the render still draws the core card with
    // its placeholder text.
    bible = bible_in.is_object() ? bible_in : Json::object();
    scene = new QGraphicsScene(this);
    _setup_story_canvas(this, scene);
    _render();
}

// Each field is read from its English key, then from the Chinese label, and is shown under the
// Chinese label either way: {"time": "夜", "事件": "失火"} gives "时间：夜" and "事件：失火". An object with
// none of them is shown whole in its text form.
std::string PlotDevelopmentView::_event_text(const Json& event) {
    if (!event.is_object()) return app::value::text_form(event);
    static const std::pair<const char*, const char*> keys[] = {
        {"time", "时间"}, {"event", "事件"}, {"cause", "原因"}, {"effect", "结果"}};
    std::vector<std::string> lines;
    for (const auto& [key, label] : keys) {
        const Json& own = app::fields::_get(event, key);
        const Json& value = app::value::truthy(own) ? own : app::fields::_get(event, label);
        if (app::value::truthy(value)) lines.push_back(std::string(label) + "：" + app::value::text_form(value));
    }
    return lines.empty() ? app::value::text_form(event) : app::text::join(lines, "\n");
}

double PlotDevelopmentView::_node(double x, double y, double w, const QString& title, const QString& body,
                                  const QString& color, const Json& data, double min_h, int font_size) {
    // The rectangle is added before its texts because items with the same z value stack in order
    // of insertion. Its height is provisional until the body has been measured.
    auto* rect = scene->addRect(QRectF(x, y, w, min_h), QPen(QColor("#36413b"), 1), QBrush(QColor(color)));
    if (!data.is_null()) rect->setData(0, QVariant::fromValue(data));
    // Cards given no record, the core plot and the timeline events, cannot be selected and so
    // never cause a signal.
    rect->setFlag(QGraphicsItem::ItemIsSelectable, app::value::truthy(data));
    auto* heading = text_item(title, "#c8ff24", story_font(10, true));
    scene->addItem(heading);
    heading->setPos(x + 12, y + 8);
    auto* text = text_item(body, "#d8ddd9", story_font(font_size), w - 24);
    scene->addItem(text);
    text->setPos(x + 12, y + 34);
    // The body starts 34 down with 12 below it: with a minimum of 120, a body 60 high stays at 120
    // and one of 90 gives 136.
    const double h = std::max(min_h, 34 + text->boundingRect().height() + 12);
    rect->setRect(x, y, w, h);
    return h;
}

void PlotDevelopmentView::_render() {
    // This deletes every item in the scene. No item pointers are kept between renders, so none are
    // left dangling.
    scene->clear();
    auto list_of = [this](const char* key) {
        const Json& v = app::fields::_get(bible, key);
        return v.is_array() ? v : Json::array();
    };
    // These are copies that live until the function ends; the pointers collected in entries refer
    // into characters.
    const Json characters = list_of("characters"), relationships = list_of("relationships"), timeline = list_of("timeline");
    const Json& logline = app::fields::_get(bible, "logline");
    const std::string core = app::value::truthy(logline) ? app::value::text_form(logline)
                                                         : text_or(app::fields::_get(bible, "theme"), texts::NOT_YET);
    const double core_h = _node(20, 20, 620, texts::CORE_TITLE, q(core), "#20291d", Json(), 115, 9);

    constexpr int cols = 2;
    constexpr double card_w = 290, gap_x = 30, gap_y = 24, x0 = 20;
    double y = 20 + core_h + 30;

    std::vector<std::pair<std::size_t, const Json*>> entries;
    // The original index is kept beside each record, since it serves as the id when a character
    // has none. In ["x", {…}] the object gets id "1", although it is the first card drawn.
    for (std::size_t i = 0; i < characters.size(); ++i)
        if (characters[i].is_object()) entries.emplace_back(i, &characters[i]);
    // Maps a character's id to the centre of its card, for the edges. If two characters share an
    // id, the later one replaces the earlier.
    std::map<std::string, QPointF> positions;
    for (std::size_t start = 0; start < entries.size(); start += cols) {
        double row_h = 0;
        for (std::size_t col = 0; col < cols && start + col < entries.size(); ++col) {
            const auto& [position, record] = entries[start + col];
            const double x = x0 + col * (card_w + gap_x);
            const std::string cid = text_or(app::fields::_get(*record, "id"), std::to_string(position));
            const Json& role = app::fields::_get(*record, "role");
            const std::string body = texts::ROLE + (app::value::truthy(role) ? app::value::text_form(role)
                                                                             : text_or(app::fields::_get(*record, "voice"), texts::DASH)) +
                                     "\n" + texts::WANT + text_or(app::fields::_get(*record, "want"), texts::DASH) + "\n" +
                                     texts::SECRET + text_or(app::fields::_get(*record, "secret"), texts::DASH);
            const double h = _node(x, y, card_w, q(text_or(app::fields::_get(*record, "name"), cid)), q(body), "#1a201d", *record, 120);
            // The centre needs the final height, which is known only once _node has returned: the
            // first card, at x 20, has its centre at x 165.
            positions[cid] = QPointF(x + card_w / 2, y + h / 2);
            row_h = std::max(row_h, h);
        }
        y += row_h + gap_y;
    }

    const QPen edge_pen(QColor("#59665f"), 1.5);
    for (const Json& relation : relationships) {
        if (!relation.is_object()) continue;
        // Ids were stored in text form, so the ends are converted the same way and a number 3
        // finds the id "3".
        const auto a = positions.find(app::value::text_form(app::fields::_get(relation, "from")));
        const auto b = positions.find(app::value::text_form(app::fields::_get(relation, "to")));
        // A relation naming an unknown character is left out, since there is no card to draw to.
        if (a == positions.end() || b == positions.end()) continue;
        const QPointF pa = a->second, pb = b->second;
        const double mx = (pa.x() + pb.x()) / 2, my = (pa.y() + pb.y()) / 2;
        QPainterPath path(pa);
        path.cubicTo(QPointF(mx, pa.y()), QPointF(mx, pb.y()), pb);
        auto* edge = scene->addPath(path, edge_pen);
        // Edges run from centre to centre, and lying below the cards they appear to end at the
        // card borders.
        edge->setZValue(-1);
        // The type is cut to 18 characters to keep the label short. It stays at the default layer
        // and is added after the cards, so it is drawn over any it crosses.
        auto* label = text_item(q(app::text::left(text_or(app::fields::_get(relation, "type"), texts::RELATION), 18)), "#8f9993",
                                story_font(7));
        scene->addItem(label);
        label->setPos(mx - 40, my - 12);
    }

    // Events continue from the y reached by the character rows, or directly below the core card
    // when there are none. Entries are not filtered here, so the numbers follow list positions
    // starting from 1.
    for (std::size_t start = 0; start < timeline.size(); start += cols) {
        double row_h = 0;
        for (std::size_t col = 0; col < cols && start + col < timeline.size(); ++col) {
            const double x = x0 + col * (card_w + gap_x);
            const double h = _node(x, y, card_w, texts::EVENT + QString::number(start + col + 1),
                                   q(_event_text(timeline[start + col])), "#171d1a", Json(), 78);
            row_h = std::max(row_h, h);
        }
        y += row_h + 14;
    }
    fit_scene_rect(scene);
}

void PlotDevelopmentView::mousePressEvent(QMouseEvent* event) {
    QGraphicsView::mousePressEvent(event);
    Json holder;
    if (const Json* record = selected_record(scene, holder)) emit characterSelected(*record);
}

void PlotDevelopmentView::wheelEvent(QWheelEvent* event) {
    if (!_story_canvas_zoom(this, event)) QGraphicsView::wheelEvent(event);
}

void PlotDevelopmentView::showEvent(QShowEvent* event) {
    QGraphicsView::showEvent(event);
    // Centring happens on the first show only; later shows leave the place the user scrolled to.
    if (_positioned) return;
    // The x of 330 is the middle of the core card, which runs from 20 to 640.
    centerOn(330, 260);
    _positioned = true;
}

}  // namespace desktop
