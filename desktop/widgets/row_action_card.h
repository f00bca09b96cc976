#pragma once
// A card whose table carries buttons in some of its cells. Qt tells a screen
// reader of a table's cells only, never of a widget put into one, so the card
// lists the holders of those buttons after its own contents: each row's
// buttons are in the tree under the card, after the table. A button that
// takes the focus brings its row into view and makes it the table's current
// row, so that the table, which takes the focus when such a button goes
// away, speaks of that row.
#include <QFrame>
#include <QPointer>
#include <vector>

class QTableWidget;

namespace desktop {

class RowActionCard : public QFrame {
    Q_OBJECT
public:
    explicit RowActionCard(QWidget* parent = nullptr);
    // A new holder for the buttons of `table`'s cell (row, column); the caller
    // fills it and puts it into the cell. `table` lies in this card.
    QWidget* cell(QTableWidget* table, int row, int column);
    // The holders still there, in the order they were made.
    std::vector<QWidget*> cells() const;

private:
    std::vector<QPointer<QWidget>> cells_;
};

}  // namespace desktop
