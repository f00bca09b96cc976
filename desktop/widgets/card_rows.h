#pragma once
// Cards of one width in rows, left to right and top down: as many to a row as
// the width holds, never more than the most given, and always at least one.
// A change of width only moves the cards the layout holds; it makes none again.
#include <QLayout>
#include <QList>
#include <functional>
#include <utility>

namespace desktop {

class CardRows : public QLayout {
    Q_OBJECT
public:
    // `most` cards to a row at the widest.
    explicit CardRows(int most, QWidget* parent = nullptr);
    ~CardRows() override;

    // The most cards to a row at a given width of the layout, for a page whose
    // rule for the count follows the width; the fixed most when none is set.
    void set_most_for_width(std::function<int(int)> most);
    // The width the cards leave shared out evenly before, between and after
    // them, as a grid of fixed cells spreads them; else they keep to the left.
    void set_spread(bool spread);

    void addItem(QLayoutItem* item) override;
    // The card with an alignment in its place, as a grid cell aligns it.
    void addWidget(QWidget* card, Qt::Alignment alignment);
    using QLayout::addWidget;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;

    // The rows at their fullest, as the widest page shows them.
    QSize sizeHint() const override;
    // One card's room: the layout never asks the page to be wider than one card.
    QSize minimumSize() const override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;

    // The row and column of the card at `index`, as the layout last laid them
    // out; before its first layout, as the widest page shows them.
    std::pair<int, int> cell(int index) const;

private:
    // Cards to a row when the layout is `width` wide (its margins included).
    int columns_at(int width) const;
    int card_width() const;
    // Lays the cards out in `rect` (moving them when `place`); the height taken.
    int arrange(const QRect& rect, bool place) const;

    QList<QLayoutItem*> _items;
    int _most;
    std::function<int(int)> _most_for_width;
    bool _spread = false;
};

}  // namespace desktop
