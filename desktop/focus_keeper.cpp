#include "desktop/focus_keeper.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QEvent>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <utility>

namespace desktop {

namespace {

constexpr const char* FOCUS_KEY = "focusKey";
// Steps around the focus chain before a search gives up; a window has far fewer widgets.
constexpr int CHAIN_LIMIT = 20000;

// The control a screen reader speaks of when `w` has the focus: a spin box or
// an editable combo box hands its focus to an inner editor.
QWidget* control_of(QWidget* w) {
    if (QWidget* parent = w->parentWidget(); parent && parent->focusProxy() == w) return parent;
    return w;
}

QWidget* widget_child(QWidget* parent, int index) {
    int at = 0;
    for (QObject* child : parent->children())
        if (child->isWidgetType() && at++ == index) return static_cast<QWidget*>(child);
    return nullptr;
}

int widget_index(QWidget* w) {
    int at = 0;
    for (QObject* child : w->parentWidget()->children()) {
        if (child == w) return at;
        if (child->isWidgetType()) ++at;
    }
    return -1;
}

}  // namespace

void set_focus_key(QWidget* control, const QString& key) { control->setProperty(FOCUS_KEY, key); }

QString card_control_name(const QString& action, const QString& card) { return action + "，" + card; }

namespace {
constexpr const char* CARD_NAME = "cardName";
}  // namespace

void set_card_name(QWidget* control, const QString& action, const QString& card) {
    control->setProperty(CARD_NAME, card);
    control->setAccessibleName(card_control_name(action, card));
}

void refresh_card_name(QWidget* control) {
    if (!control) return;
    const QString card = control->property(CARD_NAME).toString();
    const QVariant face = control->property("text");
    if (!card.isEmpty() && face.isValid()) control->setAccessibleName(card_control_name(face.toString(), card));
}

bool has_name(QWidget* w) {
    if (!w->accessibleName().trimmed().isEmpty()) return true;
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
    if (!iface) return false;
    const QString name = iface->text(QAccessible::Name).trimmed();
    if (!name.isEmpty() && name != iface->text(QAccessible::Value).trimmed()) return true;
    for (const auto& [label, relation] : iface->relations(QAccessible::Label))
        if (label && !label->text(QAccessible::Name).trimmed().isEmpty()) return true;
    return false;
}

bool named_control(QWidget* w) {
    if (!w) return false;
    QWidget* control = control_of(w);
    return (control->focusPolicy() & Qt::TabFocus) && has_name(control);
}

FocusKeeper::FocusKeeper(QWidget* window, Places places) : QObject(window), window_(window), places_(std::move(places)) {
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) {
        // `old` may be a widget being deleted: only its address is compared.
        if ((now && now->window() == window_) || (old && old == current_.data())) changed(now);
    });
}

QString FocusKeeper::mark() const {
    if (!home_) return home_mark_;
    const QString key = home_->property(FOCUS_KEY).toString();
    if (!key.isEmpty()) return "key:" + key;
    // Outside the centre page a window is built the same way every time: the
    // place among its parents names the control in a new window too.
    QWidget* page = places_.page ? places_.page() : nullptr;
    if (page && page->isAncestorOf(home_)) return {};
    QStringList path;
    for (QWidget* w = home_; w && w != window_; w = w->parentWidget()) {
        if (!w->parentWidget()) return {};
        path.prepend(QString::number(widget_index(w)));
    }
    return "path:" + path.join('.') + ";" + home_->metaObject()->className() + ";" + home_->objectName();
}

void FocusKeeper::take_over(const QString& mark) { inherited_ = mark; }

void FocusKeeper::changed(QWidget* now) {
    if (!placing_) moves_.push_back({current_, current_ != nullptr, now});
    current_ = now && now->window() == window_ ? now : nullptr;
    if (pending_ || placing_) return;
    pending_ = true;
    // Settled once the change that caused it is over: a page that replaces
    // another is made current before the old one is hidden.
    QTimer::singleShot(0, this, [this] { settle(); });
}

bool FocusKeeper::usable(QWidget* w, QWidget* area) const {
    if (!area) area = window_;
    return w && w->window() == window_ && (area == w || area->isAncestorOf(w)) && w->isVisibleTo(area) && w->isEnabled() &&
           !w->focusProxy() && named_control(w) && !avoided(w);
}

bool FocusKeeper::avoided(QWidget* w) const {
    if (!places_.never_chosen) return false;
    for (QWidget* part : places_.never_chosen())
        if (part && (part == w || part->isAncestorOf(w))) return true;
    return false;
}

QWidget* FocusKeeper::first_in(QWidget* area, QWidget* after) const {
    if (!area) return nullptr;
    QWidget* start = after ? after : area;
    int steps = 0;
    for (QWidget* w = start->nextInFocusChain(); w && w != start && steps < CHAIN_LIMIT; w = w->nextInFocusChain(), ++steps)
        if (usable(w, area)) return w;
    return nullptr;
}

QWidget* FocusKeeper::counterpart(const QString& mark, QWidget* area) const {
    if (mark.startsWith("key:")) {
        const QString key = mark.mid(4);
        for (QWidget* w : (area ? area : window_)->findChildren<QWidget*>())
            if (w->property(FOCUS_KEY).toString() == key && usable(w, area)) return w;
        return nullptr;
    }
    if (area || !mark.startsWith("path:")) return nullptr;
    const QStringList parts = mark.mid(5).split(';');
    if (parts.size() != 3) return nullptr;
    QWidget* w = window_;
    for (const QString& index : parts[0].split('.')) {
        w = widget_child(w, index.toInt());
        if (!w) return nullptr;
    }
    if (w->metaObject()->className() != parts[1] || w->objectName() != parts[2]) return nullptr;
    return usable(w) ? w : nullptr;
}

QWidget* FocusKeeper::near(QWidget* control) const {
    // Within what holds it (a card, the column), not farther: a page whose
    // work has just started may soon be replaced.
    QWidget* holder = control->parentWidget();
    if (!holder || holder == window_ || avoided(holder)) return nullptr;
    if (QWidget* beside = first_in(holder, control)) return beside;
    // A button in a table's row leaves the focus to the table, which speaks of that row.
    for (QWidget* w = holder; w && w != window_; w = w->parentWidget())
        if (auto* view = qobject_cast<QAbstractItemView*>(w)) return usable(view) ? view : nullptr;
    return nullptr;
}

FocusKeeper::Choice FocusKeeper::choose() const {
    if (usable(home_)) return {home_, true};
    if (QWidget* same = counterpart(home_mark_)) return {same, true};
    // Shown but disabled by the work it started: a neighbour, else the run's
    // own buttons hold the focus meanwhile, while the page may still change.
    if (home_ && home_->isVisible()) {
        if (QWidget* beside = near(home_)) return {beside, false};
        if (QWidget* w = fallback()) return {w, false};
    }
    // Gone with its page: a control of the page shown.
    if (QWidget* on_page = first_in(places_.page ? places_.page() : nullptr, nullptr)) return {on_page, false};
    return {fallback(), false};
}

QWidget* FocusKeeper::fallback() const {
    if (places_.last_resort)
        for (QWidget* w : places_.last_resort())
            if (usable(w)) return w;
    return nullptr;
}

void FocusKeeper::set_home(QWidget* w) {
    if (home_ == w) return;
    if (home_) home_->removeEventFilter(this);
    home_ = w;
    home_mark_ = mark();
    if (home_) home_->installEventFilter(this);
}

void FocusKeeper::place(QWidget* target, bool home) {
    if (home) {
        set_home(target);
        parked_ = nullptr;
    } else {
        parked_ = target;
    }
    if (QApplication::focusWidget() == target) return;
    placing_ = true;
    target->setFocus(Qt::OtherFocusReason);
    placing_ = false;
}

bool FocusKeeper::digest() {
    // Each move in turn: the user's moves choose the control the focus belongs to.
    bool forced = false;
    for (const Move& move : std::exchange(moves_, {})) {
        const bool left = move.from_something && (!move.from || !move.from->isVisible() || !move.from->isEnabled() ||
                                                  move.from->window() != window_);
        // One turn holds at most one move of the user's: what follows the window's move is the window's too.
        forced = forced || left;
        if (!forced && move.to && move.to->window() == window_ && move.to != parked_ && named_control(move.to)) {
            set_home(move.to);
            parked_ = nullptr;
        }
    }
    return forced;
}

void FocusKeeper::settle() {
    pending_ = false;
    QWidget* f = QApplication::focusWidget();
    // Not the window's focus (another window, or a popup of this one has it): nothing to settle.
    if (!window_->isVisible() || !window_->isActiveWindow() || (f && f->window() != window_)) {
        moves_.clear();
        return;
    }
    if (!inherited_.isEmpty()) {
        moves_.clear();
        before_show();
        return;
    }
    const bool forced = digest();
    // Left on a control its work disabled or its page hid (see move_instead), or on a nameless widget.
    const bool stranded = f && (!f->isEnabled() || !f->isVisible() || !named_control(f));
    if (!stranded && f && f == home_) return;
    // Waiting beside the control, or on a page whose rows join later: the control itself once it is there.
    if (!stranded && f && f == parked_) {
        if (QWidget* same = counterpart(home_mark_)) place(same, true);
        return;
    }
    if (!forced && !stranded) return;  // the user's own place, or a focus cleared on purpose
    if (const Choice choice = choose(); choice.control) place(choice.control, choice.home);
}

void FocusKeeper::before_show() {
    if (inherited_.isEmpty()) return;
    // The first focus of a window that replaces another: the control the user had there.
    home_mark_ = std::exchange(inherited_, QString());
    QWidget* same = counterpart(home_mark_);
    QWidget* target = same ? same : first_in(places_.page ? places_.page() : nullptr, nullptr);
    if (target) place(target, same != nullptr);
}

void FocusKeeper::before_page(QWidget* old, QWidget* page) {
    QWidget* f = QApplication::focusWidget();
    if (!old || !page || !f || (f != old && !old->isAncestorOf(f)) || !window_->isActiveWindow()) return;
    digest();
    QWidget* same = counterpart(home_mark_, page);
    QWidget* target = same ? same : first_in(page, nullptr);
    if (!target) target = fallback();
    if (target) place(target, same != nullptr);
}

void FocusKeeper::joined(QWidget* area) {
    QWidget* f = QApplication::focusWidget();
    if (!parked_ || f != parked_ || !window_->isActiveWindow()) return;
    if (QWidget* same = counterpart(home_mark_, area)) place(same, true);
}

bool FocusKeeper::move_instead() {
    QWidget* f = QApplication::focusWidget();
    if (!f || f->window() != window_ || (f->isEnabled() && f->isVisible()) || !window_->isActiveWindow()) return false;
    // The focus stays where it is until the work of this turn is done: the
    // controls around may be disabled too, or the page replaced, and each
    // stop on the way would be announced. The settling then gives it its place.
    digest();
    if (!pending_) {
        pending_ = true;
        QTimer::singleShot(0, this, [this] { settle(); });
    }
    return true;
}

void FocusKeeper::return_home() {
    if (!window_->isVisible() || !window_->isActiveWindow() || !usable(home_)) return;
    QWidget* f = QApplication::focusWidget();
    if (f && f != parked_ && named_control(f)) return;  // the user has moved on
    parked_ = nullptr;
    placing_ = true;
    home_->setFocus(Qt::OtherFocusReason);
    placing_ = false;
}

bool FocusKeeper::eventFilter(QObject* watched, QEvent* event) {
    if (watched == home_ && (event->type() == QEvent::EnabledChange || event->type() == QEvent::Show))
        QTimer::singleShot(0, this, [this] { return_home(); });
    return false;
}

KeyRelay::KeyRelay(QWidget* from, QWidget* to) : QObject(from), from_(from), to_(to) {
    // The application's filter sees an event for any widget of the window,
    // whether the window system sent it through the window or an input method
    // to its focus, before the widget does.
    qApp->installEventFilter(this);
}

bool KeyRelay::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::ShortcutOverride &&
        type != QEvent::InputMethod && type != QEvent::InputMethodQuery)
        return false;
    if (!to_ || !watched->isWidgetType() || static_cast<QWidget*>(watched)->window() != from_) return false;
    QWidget* target = to_->focusWidget() ? to_->focusWidget() : to_.data();
    if (type == QEvent::ShortcutOverride) {
        // Taken as the widget's key: no shortcut of the window going away acts, and the press comes here to be relayed.
        event->accept();
        return true;
    }
    if (type == QEvent::InputMethodQuery) {
        // The input method asks the control its text goes to.
        QCoreApplication::sendEvent(target, event);
        return true;
    }
    const std::unique_ptr<QEvent> relayed(event->clone());
    QCoreApplication::sendEvent(target, relayed.get());
    // Taken here whatever the target made of it: not handed on to a parent of the old focus and relayed again.
    event->accept();
    return true;
}

}  // namespace desktop
