/*
 * Each seam has a real implementation, which forwards to the application's dialogs, its file
 * picker or Qt, and a pointer that can replace it. The accessors look at the pointer on every
 * call, so a replacement takes effect at the next `dialogs()`, `clock()` or `opener()`, while a
 * reference kept from before still names the earlier object. Nothing here deletes a replacement,
 * so it must stay alive until the pointer is reset.
 */
#include "desktop/seams.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QUrl>

#include "desktop/dialogs/image_dialogs.h"
#include "desktop/dialogs/message_dialogs.h"
#include "desktop/file_picker.h"

namespace desktop {

namespace {

DialogService* dialog_override = nullptr;
Clock* clock_override = nullptr;
Opener* opener_override = nullptr;

}  // namespace

void DialogService::notice(QWidget* parent, const QString& title, const QString& message) {
    show_notice(parent, title, message);
}

bool DialogService::confirm(QWidget* parent, const QString& title, const QString& message, const QString& ok_label) {
    return ask_confirm(parent, title, message, ok_label);
}

bool DialogService::confirm_discard(QWidget* parent, const QString& title, const QString& message,
                                    const QString& discard_label, const QString& keep_label) {
    return ask_discard(parent, title, message, discard_label, keep_label);
}

QStringList DialogService::open_files(QWidget* parent, const QString& purpose, const QString& title,
                                      const QString& fallback, const QString& filters, bool multiple) {
    return file_picker::_ask_open_files(parent, purpose, title, fallback, filters, multiple);
}

QString DialogService::open_directory(QWidget* parent, const QString& purpose, const QString& title,
                                      const QString& fallback) {
    return file_picker::_ask_open_directory(parent, purpose, title, fallback);
}

std::optional<std::pair<app::Json, QString>> DialogService::image_regeneration(QWidget* parent,
                                                                             const app::Json& items,
                                                                             const app::Json& selected) {
    ImageRegenerationDialog dialog(parent, items, selected);
    // Closing the dialog in a way that does not accept it counts as cancelling. The request is
    // read while the dialog still exists on the stack.
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.request();
}

// Milliseconds become fractional seconds, 1500 giving 1.5. This follows the system time, which can
// be set back, so intervals belong to monotonic().
double Clock::now() const { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

double Clock::monotonic() const {
    // The timer starts at the first call and is shared by all Clock objects, so a reading means
    // nothing alone; only differences do.
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

// fromLocalFile keeps characters such as # in a file name from being read as URL syntax.
bool Opener::open(const QString& path) { return QDesktopServices::openUrl(QUrl::fromLocalFile(path)); }

DialogService& dialogs() {
    static DialogService real;
    return dialog_override ? *dialog_override : real;
}

Clock& clock() {
    static Clock real;
    return clock_override ? *clock_override : real;
}

Opener& opener() {
    static Opener real;
    return opener_override ? *opener_override : real;
}

void set_dialogs(DialogService* service) { dialog_override = service; }
void set_clock(Clock* c) { clock_override = c; }
void set_opener(Opener* o) { opener_override = o; }

}  // namespace desktop
