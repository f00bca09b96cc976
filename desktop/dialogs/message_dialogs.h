#pragma once
// The message box and the yes/no question of the whole desktop, in the
// frameless modal style, with the main window blurred behind them.
#include <QDialog>
#include <QString>

class QWidget;

namespace desktop {

// Applies the shared frame of every modal dialog: object name and flags.
void make_modal_surface(QDialog* dialog);

class NoticeDialog : public QDialog {
    Q_OBJECT
public:
    NoticeDialog(QWidget* parent, const QString& title, const QString& message);
};

// Both go through the dialog service (desktop/seams.h), which tests replace.
void notice(QWidget* parent, const QString& title, const QString& message);
bool confirm(QWidget* parent, const QString& title, const QString& message, const QString& ok_label = "确认重生");
// The real modal dialogs behind the service.
void show_notice(QWidget* parent, const QString& title, const QString& message);
bool ask_confirm(QWidget* parent, const QString& title, const QString& message, const QString& ok_label);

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
