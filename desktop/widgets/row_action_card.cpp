/*
 * Lists the holders of a table's cell buttons as further accessible children of their card, and
 * follows the focus into them. Each holder made by cell() remembers its card, table and position,
 * while the card keeps a guarded pointer to the holder. The accessible interfaces ask cells() for
 * the live holders at every call, so the tree follows holders that come and go.
 */
#include "desktop/widgets/row_action_card.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QTableWidget>

namespace desktop {

// The holder of one cell's buttons; named by its class for the accessibility factory.
class RowCell : public QWidget {
    Q_OBJECT
public:
    RowCell(RowActionCard* card, QTableWidget* table, int row, int column)
        : card(card), table(table), row(row), column(column) {}
    // Both pointers turn null when their object is destroyed, so they are tested before use.
    QPointer<RowActionCard> card;
    QPointer<QTableWidget> table;
    int row, column;
};

namespace {

// The card: its own children, then the holders of its table's buttons.
class CardInterface : public QAccessibleWidget {
public:
    explicit CardInterface(RowActionCard* card) : QAccessibleWidget(card) {}
    int childCount() const override { return QAccessibleWidget::childCount() + static_cast<int>(held().size()); }
    // Indices past the widget's own children run on into the holders. With 2 own children and 3
    // holders, index 3 is the second holder and index 5 gives null.
    QAccessibleInterface* child(int index) const override {
        const int own = QAccessibleWidget::childCount();
        if (index < own) return QAccessibleWidget::child(index);
        const auto cells = held();
        const auto at = static_cast<std::size_t>(index - own);
        return index >= 0 && at < cells.size() ? QAccessible::queryAccessibleInterface(cells[at]) : nullptr;
    }
    // The inverse of child(), so it must keep the same order and offset: the second holder after 2
    // own children answers 3.
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (const int own = QAccessibleWidget::indexOfChild(child); own >= 0) return own;
        const auto cells = held();
        for (std::size_t i = 0; child && i < cells.size(); ++i)
            if (cells[i] == child->object()) return QAccessibleWidget::childCount() + static_cast<int>(i);
        return -1;
    }

private:
    std::vector<QWidget*> held() const { return static_cast<RowActionCard*>(widget())->cells(); }
};

// A holder answers to the card that lists it, not to the table's viewport it sits in.
class CellInterface : public QAccessibleWidget {
public:
    explicit CellInterface(RowCell* cell) : QAccessibleWidget(cell) {}
    QAccessibleInterface* parent() const override {
        auto* cell = static_cast<RowCell*>(widget());
        return cell->card ? QAccessible::queryAccessibleInterface(cell->card.data()) : QAccessibleWidget::parent();
    }
};

QAccessibleInterface* interface_for(const QString& class_name, QObject* object) {
    if (class_name == QLatin1String("desktop::RowActionCard")) return new CardInterface(static_cast<RowActionCard*>(object));
    if (class_name == QLatin1String("desktop::RowCell")) return new CellInterface(static_cast<RowCell*>(object));
    // Null leaves the object to the other installed factories.
    return nullptr;
}

}  // namespace

RowActionCard::RowActionCard(QWidget* parent) : QFrame(parent) {
    static const bool installed = [] {
        QAccessible::installFactory(&interface_for);
        return true;
    }();
    (void)installed;
    // The card is the connection's context, so the connection ends with it.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (!now) return;
        for (QWidget* w : cells()) {
            auto* cell = static_cast<RowCell*>(w);
            // A holder is not its own ancestor, so only the focus of a widget inside it counts.
            if (!cell->isAncestorOf(now) || !cell->table) continue;
            const QModelIndex index = cell->table->model()->index(cell->row, cell->column);
            cell->table->scrollTo(index);
            // NoUpdate moves the current cell and leaves the selection as it is.
            cell->table->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
            return;
        }
    });
}

QWidget* RowActionCard::cell(QTableWidget* table, int row, int column) {
    auto* holder = new RowCell(this, table, row, column);
    cells_.emplace_back(holder);
    return holder;
}

std::vector<QWidget*> RowActionCard::cells() const {
    std::vector<QWidget*> out;
    // Deleted holders read as null and are left out; their empty entries stay in the list.
    for (const auto& cell : cells_)
        if (cell) out.push_back(cell);
    return out;
}

}  // namespace desktop

#include "row_action_card.moc"
