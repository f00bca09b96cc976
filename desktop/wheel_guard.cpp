#include "desktop/wheel_guard.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QPointer>
#include <QTabBar>
#include <QWidget>

namespace desktop {

namespace {

bool guarded(const QWidget* w) {
    return qobject_cast<const QComboBox*>(w) || qobject_cast<const QAbstractSpinBox*>(w) || qobject_cast<const QTabBar*>(w);
}

// The dropdown, number box or tab strip `o` is, or whose inner part it is (an editor, a scroll arrow); else nullptr.
QWidget* control_of(QObject* o) {
    auto* w = qobject_cast<QWidget*>(o);
    if (!w) return nullptr;
    if (guarded(w)) return w;
    QWidget* parent = w->isWindow() ? nullptr : w->parentWidget();
    return parent && guarded(parent) ? parent : nullptr;
}

// Qt gives a wheel-focus control the focus on the first turn over it, before
// any filter sees the turn; a click or Tab still gives it.
void lower_focus(QWidget* w) {
    if (w->focusPolicy() == Qt::WheelFocus) w->setFocusPolicy(Qt::StrongFocus);
}

class WheelGuard : public QObject {
public:
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Polish) {
            if (auto* w = qobject_cast<QWidget*>(o); w && guarded(w)) lower_focus(w);
        } else if (e->type() == QEvent::Wheel) {
            QWidget* control = control_of(o);
            if (control && !control->hasFocus()) {
                // Declined, not taken: Qt hands the turn on to the parents,
                // and the first scroll area among them scrolls.
                e->ignore();
                return true;
            }
        }
        return false;
    }
};

QPointer<WheelGuard> guard;

}  // namespace

void install_wheel_guard() {
    if (guard || !qApp) return;
    guard = new WheelGuard;
    guard->setParent(qApp);  // lives as long as the application
    for (QWidget* w : QApplication::allWidgets())
        if (guarded(w)) lower_focus(w);
    qApp->installEventFilter(guard);
}

}  // namespace desktop
