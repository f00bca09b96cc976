#pragma once
// Where the keyboard focus goes when the window, not the user, takes it from a
// control: the control pressed is disabled by the work it starts, its page is
// replaced when a job or a picture ends, or the whole window is replaced. Qt
// would hand the focus to whatever comes next in its chain (a nameless page,
// the sidebar, the title bar), and each stop on the way is announced. The
// keeper gives it to the control the user last chose, or to the same control
// in the rebuilt page or window. A control disabled by the work it started
// leaves the focus to a neighbour in its card or column, else to the run's
// stop or run button; one gone with its page leaves it to a named control of
// the page shown. The focus comes back to the chosen control as soon as that
// can take it again.
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <vector>

class QWidget;

namespace desktop {

// Names a control across rebuilds: the same action of the same card in a new page.
void set_focus_key(QWidget* control, const QString& key);
// A card's or a row's control as a screen reader names it: what it does, then
// whose it is ("重生，林舟", "停止，E03_C03"), so that one card's is told from the next one's.
QString card_control_name(const QString& action, const QString& card);
// Names `control` as `action` of `card` and keeps the card, so that
// refresh_card_name can name it again after its face changes.
void set_card_name(QWidget* control, const QString& action, const QString& card);
// After a new face: the name follows the control's text, still with its card.
// Controls of no card are left as they are.
void refresh_card_name(QWidget* control);
// Whether a screen reader has a name for the widget: a name of its own, a
// visible text that is not merely the value shown (a combo box reads its
// current entry), or a form label that names it.
bool has_name(QWidget* w);
// A control that Tab reaches and that a screen reader can name.
bool named_control(QWidget* w);

class FocusKeeper : public QObject {
public:
    struct Places {
        std::function<QWidget*()> page;                       // the centre page on screen
        std::function<std::vector<QWidget*>()> never_chosen;  // parts the focus enters only by the user
        std::function<std::vector<QWidget*>()> last_resort;   // controls tried when nothing else is named
    };
    FocusKeeper(QWidget* window, Places places);

    // The control the user last chose, as a window replacing this one finds it again.
    QString mark() const;
    // Used when this window is first shown: the control `mark` names, or a named one of the page.
    void take_over(const QString& mark);
    // Just before the window shows: the focus it starts with, when it took over a mark.
    void before_show();
    // Just before `page` replaces `old` in the centre: a focus in the old page
    // moves straight to its place in the new one, never through Qt's pick.
    void before_page(QWidget* old, QWidget* page);
    // Controls joined `area` of the page shown on a later turn than the page:
    // a focus waiting for its control in the page moves to it now.
    void joined(QWidget* area);
    // Instead of Qt's next control when the focused one is disabled or hidden:
    // whether the keeper put the focus in its place.
    bool move_instead();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Choice {
        QWidget* control = nullptr;
        bool home = false;  // the chosen control itself, or the same one in a rebuilt page
    };
    void changed(QWidget* now);
    // Takes in the moves so far; whether the window, not the user, made the last of them.
    bool digest();
    void settle();
    Choice choose() const;
    QWidget* fallback() const;  // the first usable control of Places::last_resort
    QWidget* counterpart(const QString& mark, QWidget* area = nullptr) const;
    QWidget* near(QWidget* control) const;
    QWidget* first_in(QWidget* area, QWidget* after) const;
    // Able to take the focus once `area` (the window when null) is on screen.
    bool usable(QWidget* w, QWidget* area = nullptr) const;
    bool avoided(QWidget* w) const;
    void set_home(QWidget* w);
    void place(QWidget* target, bool home);
    void return_home();

    QWidget* window_;
    Places places_;
    // One move of the focus not yet settled: the user's when the control it
    // left can still take the focus, the window's when that one went away.
    struct Move {
        QPointer<QWidget> from;
        bool from_something = false;  // `from` was a widget (it may be deleted since)
        QPointer<QWidget> to;
    };
    std::vector<Move> moves_;
    QPointer<QWidget> current_;  // the focus as last seen in the window
    bool placing_ = false;       // the keeper itself moves the focus
    bool pending_ = false;
    QPointer<QWidget> home_;
    QString home_mark_;
    QPointer<QWidget> parked_;  // where the focus waits for home_
    QString inherited_;
};

// Keys and input-method text that still reach a window after another took its
// place (the window system hands them to the window that has the keyboard, and
// a window replaced keeps it until the new one has it) go to the focus of the
// window taking over: the user goes on typing there, not in a window going away.
class KeyRelay : public QObject {
public:
    // Made a child of `from`; relays for as long as it lives and `to` does.
    KeyRelay(QWidget* from, QWidget* to);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* from_;
    QPointer<QWidget> to_;
};

}  // namespace desktop
