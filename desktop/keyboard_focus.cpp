/*
 * Watches the application's events through one filter and draws a frame around the focused control
 * while the user works by keyboard. Focus and mouse events set the keyboard mode and choose the
 * control; the ring then becomes a child of that control's window or scroll viewport. Move,
 * resize, show and hide events of the control or its recorded parents place the ring again.
 * Widgets are held in QPointers, so one destroyed elsewhere reads as null. Events pass through
 * unchanged, except Ctrl+Tab in an editor that types tabs, which becomes focus navigation.
 */
#include "desktop/keyboard_focus.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QFocusEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextEdit>
#include <vector>

namespace desktop {

namespace {

// Room around the control: the ring's 2 px border and a pixel of air.
constexpr int RING = 3;

bool keyboard_reason(Qt::FocusReason reason) {
    return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
}

// An editor in which Tab types a tab character.
bool tab_is_text(QObject* o) {
    if (auto* edit = qobject_cast<QTextEdit*>(o)) return !edit->isReadOnly() && !edit->tabChangesFocus();
    if (auto* edit = qobject_cast<QPlainTextEdit*>(o)) return !edit->isReadOnly() && !edit->tabChangesFocus();
    return false;
}

template <class Edit>
void hand_on(Edit* edit, bool forward) {
    // Qt's own Tab navigation, for once as if Tab changed the focus here.
    edit->setTabChangesFocus(true);
    QKeyEvent tab(QEvent::KeyPress, forward ? Qt::Key_Tab : Qt::Key_Backtab,
                  forward ? Qt::NoModifier : Qt::ShiftModifier);
    // sendEvent returns only after the edit has handled the key, so the flag can be put back right
    // after it. The filter sees this event too, but without the Control modifier it passes it on
    // instead of recursing.
    QApplication::sendEvent(edit, &tab);
    // False is the value to restore, since tab_is_text let only such editors through.
    edit->setTabChangesFocus(false);
}

class KeyboardFocus : public QObject {
public:
    bool eventFilter(QObject* o, QEvent* e) override {
        switch (e->type()) {
        case QEvent::FocusIn:
            if (auto* w = qobject_cast<QWidget*>(o)) {
                const Qt::FocusReason reason = static_cast<QFocusEvent*>(e)->reason();
                // Other reasons, such as window activation or a popup closing, leave the mode as
                // it was.
                if (keyboard_reason(reason)) keyboard_ = true;
                if (reason == Qt::MouseFocusReason) keyboard_ = false;
                if (keyboard_) follow(w);
                else hide();
            }
            break;
        case QEvent::FocusOut:
            // Qt sends FocusOut before the next control's FocusIn, so the ring goes here and
            // follow() brings it back.
            if (o == target_) hide();
            break;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            keyboard_ = false;
            hide();
            break;
        case QEvent::KeyPress: {
            auto* key = static_cast<QKeyEvent*>(e);
            const bool tab = key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab;
            if (tab && (key->modifiers() & Qt::ControlModifier) && tab_is_text(o)) {
                const bool forward = key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier);
                keyboard_ = true;
                if (auto* edit = qobject_cast<QTextEdit*>(o)) hand_on(edit, forward);
                else hand_on(static_cast<QPlainTextEdit*>(o), forward);
                return true;
            }
            break;
        }
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
            // The ring itself is not in chain_, so its own move and show events do not lead back
            // into place().
            if (target_ && watches(o)) place();
            break;
        default:
            break;
        }
        return false;
    }

    QFrame* shown() const { return ring_ && ring_->isVisible() ? ring_.data() : nullptr; }

private:
    bool watches(QObject* o) const {
        for (const auto& w : chain_)
            if (w == o) return true;
        return false;
    }

    void follow(QWidget* w) {
        const Qt::WindowType kind = w->window()->windowType();
        if (kind == Qt::Popup || kind == Qt::ToolTip) return hide();
        // Above every sibling, and clipped only where the control itself is:
        // by its window, or by the viewport of a scroll area it sits in.
        QWidget* host = nullptr;
        chain_.clear();
        chain_.emplace_back(w);
        QWidget* previous = w;
        for (QWidget* p = w->parentWidget(); p; previous = p, p = p->parentWidget()) {
            auto* area = qobject_cast<QAbstractScrollArea*>(p);
            // The viewport hosts the ring only for what scrolls inside it; a scroll bar of the
            // area goes on to an outer host.
            if (area && previous == area->viewport()) {
                host = previous;
                break;
            }
            if (p->isWindow()) {
                host = p;
                break;
            }
            chain_.emplace_back(p);
        }
        // A control without a parent has nothing to carry the ring.
        if (!host) return hide();
        // The ring is destroyed along with its host, being its child; the QPointer is then null
        // and a new ring is made.
        if (!ring_) {
            ring_ = new QFrame(host);
            ring_->setObjectName("focusRing");
            ring_->setFocusPolicy(Qt::NoFocus);
            ring_->setAttribute(Qt::WA_TransparentForMouseEvents);
        } else if (ring_->parentWidget() != host) {
            // setParent hides the widget; place() shows it again.
            ring_->setParent(host);
        }
        if (target_ != w) {
            // Without this, the end of an earlier target would hide the ring of the current one.
            if (target_) disconnect(target_, &QObject::destroyed, this, nullptr);
            target_ = w;
            connect(w, &QObject::destroyed, this, [this] { hide(); });
        }
        place();
    }

    void place() {
        if (!ring_ || !target_ || !target_->isVisible() || !target_->hasFocus()) {
            if (ring_) ring_->hide();
            return;
        }
        QWidget* host = ring_->parentWidget();
        // mapTo needs the host to be an ancestor of the target. A control at (20, 10) sized 100x30
        // gets a ring at (17, 7) sized 106x36, whose mask leaves the inner 100x30 open.
        const QRect area(target_->mapTo(host, QPoint(0, 0)), target_->size());
        ring_->setGeometry(area.adjusted(-RING, -RING, RING, RING));
        const QRect whole = ring_->rect();
        // Only the band around the control is the ring's: the control stays uncovered.
        ring_->setMask(QRegion(whole) - QRegion(whole.adjusted(RING, RING, -RING, -RING)));
        ring_->raise();
        ring_->show();
    }

    void hide() {
        if (ring_) ring_->hide();
    }

    bool keyboard_ = false;
    QPointer<QWidget> target_;
    QPointer<QFrame> ring_;
    // The control and its parents up to the ring's host: their moves move the ring.
    std::vector<QPointer<QWidget>> chain_;
};

// Becomes null when the application deletes the watcher, so a later application can install one
// again.
QPointer<KeyboardFocus> watcher;

}  // namespace

void install_keyboard_focus() {
    if (watcher || !qApp) return;
    watcher = new KeyboardFocus;
    watcher->setParent(qApp);  // lives as long as the application
    qApp->installEventFilter(watcher);
}

QFrame* focus_ring() { return watcher ? watcher->shown() : nullptr; }

}  // namespace desktop
