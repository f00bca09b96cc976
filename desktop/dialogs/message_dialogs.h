#pragma once
// The message box and the yes/no question of the whole desktop, in the
// frameless modal style, with the main window blurred behind them.
#include <QDialog>
#include <QString>

class QWidget;

namespace desktop {

class QPushButton;
struct ButtonGlyph;

// Applies the shared frame of every modal dialog: object name and flags.
void make_modal_surface(QDialog* dialog);

// An answer button of a dialog: its whole text on its face, at least
// `min_width` wide and never narrower than that text needs.
QPushButton* dialog_button(const QString& text, const ButtonGlyph& glyph, int min_width);

class NoticeDialog : public QDialog {
    Q_OBJECT
public:
    NoticeDialog(QWidget* parent, const QString& title, const QString& message);
};

// Both go through the dialog service (desktop/seams.h), which tests replace.
void notice(QWidget* parent, const QString& title, const QString& message);
bool confirm(QWidget* parent, const QString& title, const QString& message, const QString& ok_label = "确认重生");
// A question whose yes loses something: true when the user picks `discard_label`;
// `keep_label`, the default, keeps everything as it is.
bool confirm_discard(QWidget* parent, const QString& title, const QString& message, const QString& discard_label,
                     const QString& keep_label);
// The real modal dialogs behind the service.
void show_notice(QWidget* parent, const QString& title, const QString& message);
bool ask_confirm(QWidget* parent, const QString& title, const QString& message, const QString& ok_label);
bool ask_discard(QWidget* parent, const QString& title, const QString& message, const QString& discard_label,
                 const QString& keep_label);

// Blurs the top-level window of `parent` while it lives, when that window can blur.
class HostBlur {
public:
    explicit HostBlur(QWidget* parent);
    ~HostBlur();
    HostBlur(const HostBlur&) = delete;
    HostBlur& operator=(const HostBlur&) = delete;

private:
    QWidget* host_ = nullptr;
};

}  // namespace desktop
