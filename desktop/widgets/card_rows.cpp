/*
 * Lays cards out in rows of equal-width columns, as many as the width allows up to a limit. One
 * routine, arrange, both measures and places, so the height reported for a width matches the
 * layout made at that width. Card width and column count are worked out afresh from the items on
 * each call, and changes to the items or settings call invalidate so that Qt asks again.
 */
#include "desktop/widgets/card_rows.h"

#include <QWidget>
#include <algorithm>

namespace desktop {

CardRows::CardRows(int most, QWidget* parent) : QLayout(parent), _most(std::max(1, most)) {}

// The layout owns its items and must delete them itself; the card widgets belong to their parent
// widget.
CardRows::~CardRows() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void CardRows::set_most_for_width(std::function<int(int)> most) {
    _most_for_width = std::move(most);
    invalidate();
}

void CardRows::set_spread(bool spread) {
    _spread = spread;
    invalidate();
}

void CardRows::addItem(QLayoutItem* item) {
    _items.append(item);
    invalidate();
}

void CardRows::addWidget(QWidget* card, Qt::Alignment alignment) {
    addChildWidget(card);
    auto* item = new QWidgetItemV2(card);
    item->setAlignment(alignment);
    addItem(item);
}

int CardRows::count() const { return int(_items.size()); }

QLayoutItem* CardRows::itemAt(int index) const { return index >= 0 && index < _items.size() ? _items.at(index) : nullptr; }

QLayoutItem* CardRows::takeAt(int index) {
    if (index < 0 || index >= _items.size()) return nullptr;
    QLayoutItem* item = _items.takeAt(index);
    invalidate();
    return item;
}

// The widest visible card sets the width of all; 0 means no card is visible.
int CardRows::card_width() const {
    int width = 0;
    for (const QLayoutItem* item : _items)
        if (!item->isEmpty()) width = std::max(width, item->sizeHint().width());
    return width;
}

int CardRows::columns_at(int width) const {
    const QMargins m = contentsMargins();
    const int inner = width - m.left() - m.right();
    const int gap = std::max(0, spacing());
    const int most = std::max(1, _most_for_width ? std::min(_most, _most_for_width(width)) : _most);
    const int card = card_width();
    if (card <= 0) return most;
    // Adding one gap to the width offsets the missing gap after the last card: inner 650, cards
    // 200 and gap 10 give 660 / 210 = 3 columns. The lower bound of 1 keeps cell from dividing by
    // zero and the row loop in arrange moving forward.
    return std::clamp((inner + gap) / (card + gap), 1, most);
}

// Until a valid geometry is set, the plain limit stands in for the column count. With 3 columns,
// index 5 is row 1, column 2. Hidden cards keep their index and so their cell.
std::pair<int, int> CardRows::cell(int index) const {
    const QRect at = geometry();
    const int columns = at.isValid() ? columns_at(at.width()) : _most;
    return {index / columns, index % columns};
}

int CardRows::arrange(const QRect& rect, bool place) const {
    const QMargins m = contentsMargins();
    const QRect inner = rect.marginsRemoved(m);
    const int columns = columns_at(rect.width());
    const int card = card_width();
    const int gap = std::max(0, spacing());
    int shown = 0;
    for (const QLayoutItem* item : _items) shown += item->isEmpty() ? 0 : 1;
    const int used = std::min(columns, shown);
    // Spare width is shared among the cards' sides and the spaces between them: inner 700 with
    // three 200-wide cards and gap 10 leaves 80, so 20 goes to each of 4 places and the cards
    // start at 20, 250 and 480.
    const int space = _spread && used > 0 ? std::max(0, (inner.width() - used * card - (used - 1) * gap) / (used + 1)) : 0;
    int y = inner.top();
    bool first = true;
    for (int start = 0; start < _items.size(); start += columns) {
        const int end = std::min<int>(int(_items.size()), start + columns);
        // A row is as tall as its tallest card; a row of hidden cards takes no room.
        int height = -1;
        for (int i = start; i < end; ++i) {
            const QLayoutItem* item = _items.at(i);
            if (item->isEmpty()) continue;
            height = std::max(height, item->hasHeightForWidth() ? item->heightForWidth(card) : item->sizeHint().height());
        }
        // Skipped before the gap is added, so a hidden row leaves no double gap.
        if (height < 0) continue;
        if (!first) y += gap;
        first = false;
        if (place)
            for (int i = start; i < end; ++i)
                _items.at(i)->setGeometry(QRect(inner.left() + space + (i - start) * (card + gap + space), y, card, height));
        y += height;
    }
    return y - inner.top() + m.top() + m.bottom();
}

QSize CardRows::sizeHint() const {
    const QMargins m = contentsMargins();
    const int card = card_width();
    const int gap = std::max(0, spacing());
    int shown = 0;
    for (const QLayoutItem* item : _items) shown += item->isEmpty() ? 0 : 1;
    // The preferred width uses the fixed limit, not the width-dependent one, which needs a width
    // to start from.
    const int columns = std::max(1, std::min(_most, shown));
    const int width = shown ? columns * card + (columns - 1) * gap + m.left() + m.right() : m.left() + m.right();
    return {width, heightForWidth(width)};
}

// Room for one card is enough, since a narrow layout falls back to a single column.
QSize CardRows::minimumSize() const {
    QSize size(0, 0);
    for (const QLayoutItem* item : _items)
        if (!item->isEmpty()) size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

Qt::Orientations CardRows::expandingDirections() const { return {}; }

bool CardRows::hasHeightForWidth() const { return true; }

int CardRows::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

void CardRows::setGeometry(const QRect& rect) {
    // The base class stores the rectangle that cell later reads through geometry().
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

}  // namespace desktop
