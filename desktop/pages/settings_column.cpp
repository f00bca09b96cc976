/*
 * Sets controls with their signals blocked, so that connected slots do not take the update for a
 * user's choice, and restyles widgets on demand.
 */
#include "desktop/pages/settings_column.h"

#include <QSignalBlocker>
#include <QStyle>

namespace desktop {

bool select_item_data(QComboBox* box, const QVariant& value, bool always) {
    if (!box) return false;
    const int index = box->findData(value);
    // A value no item holds leaves the selection as it was.
    if (index < 0) return false;
    if (always || index != box->currentIndex()) {
        const QSignalBlocker block(box);
        box->setCurrentIndex(index);
    }
    return true;
}

void set_spin_quietly(QSpinBox* spin, int value) {
    if (!spin || spin->value() == value) return;
    const QSignalBlocker block(spin);
    spin->setValue(value);
}

void set_checked_quietly(::QPushButton* button, bool on) {
    if (!button || button->isChecked() == on) return;
    const QSignalBlocker block(button);
    button->setChecked(on);
}

// Polishing again makes style sheet rules match the new name or property.
void repolish(QWidget* widget) {
    if (!widget) return;
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

}  // namespace desktop
