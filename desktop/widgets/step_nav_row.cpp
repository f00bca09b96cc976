/*
 * Makes a frame act as a button: a left click, an unmodified Return, Enter or Space, and an
 * assistive tool's press action all go through press(), which emits the step number only while the
 * row is available. Availability also drives a style property, the cursor and the state told to
 * assistive tools, but does not disable the widget itself.
 */
#include "desktop/widgets/step_nav_row.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyle>

namespace desktop {

namespace {

// Assistive tools see a row as a button they can press.
class StepNavRowAccessible : public QAccessibleWidget {
public:
    explicit StepNavRowAccessible(StepNavRow* row) : QAccessibleWidget(row, QAccessible::Button) {}
    QStringList actionNames() const override { return QStringList{pressAction()} + QAccessibleWidget::actionNames(); }
    void doAction(const QString& name) override {
        if (name == pressAction()) static_cast<StepNavRow*>(widget())->press();
        else QAccessibleWidget::doAction(name);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        // The widget stays enabled, so the base state alone would not tell that the row is
        // unavailable.
        if (!static_cast<StepNavRow*>(widget())->available) s.disabled = true;
        return s;
    }
};

QAccessibleInterface* row_interface(const QString& class_name, QObject* object) {
    if (class_name == QLatin1String(StepNavRow::staticMetaObject.className()))
        if (auto* row = qobject_cast<StepNavRow*>(object)) return new StepNavRowAccessible(row);
    return nullptr;
}

}  // namespace

StepNavRow::StepNavRow(int step_number, QWidget* parent) : QFrame(parent), step(step_number) {
    static const bool accessible = (QAccessible::installFactory(row_interface), true);
    (void)accessible;
    setObjectName("stepNav");
    // Tab reaches the row; a click does not move the focus to it.
    setFocusPolicy(Qt::TabFocus);
}

void StepNavRow::set_available(bool value) {
    available = value;
    setProperty("available", available);
    setCursor(available ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // A changed property does not restyle the widget by itself; polishing again applies the style
    // sheet rules that depend on it.
    style()->unpolish(this);
    style()->polish(this);
}

void StepNavRow::press() {
    if (available) emit clicked(step);
}

void StepNavRow::mousePressEvent(QMouseEvent* event) {
    if (available && event->button() == Qt::LeftButton) {
        press();
        event->accept();
        return;
    }
    QFrame::mousePressEvent(event);
}

void StepNavRow::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    // The keypad's Enter carries the keypad flag, so that one is masked out; with Ctrl, Shift or
    // Alt held the key goes to the base class.
    if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) &&
        (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        press();
        // The key counts as handled even when the row is unavailable and press() emits nothing.
        event->accept();
        return;
    }
    QFrame::keyPressEvent(event);
}

}  // namespace desktop
