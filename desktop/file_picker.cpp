/*
 * Asks the user for files or a folder, opening each dialog where the last confirmed choice was
 * made. The open functions hand the request to dialogs(), while the _ask_ functions show the Qt
 * dialog itself. Those read the start folder from the settings under "fileDialogs/" plus the
 * purpose, and write it back once the user confirms.
 */
#include "desktop/file_picker.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

#include "desktop/seams.h"

namespace desktop::file_picker {

std::unique_ptr<QSettings> _settings() { return std::make_unique<QSettings>("Brellick", "Desktop"); }

// The first candidate that still exists wins, a file standing for its folder: with a remembered
// /a/b since deleted and a fallback of /v/x.mp4, the result is /v. When neither exists, it is the
// home folder.
QString _start_directory(QSettings& settings, const QString& key, const QString& fallback) {
    for (const QString& candidate : {settings.value(key, QString()).toString(), fallback}) {
        // An empty path would resolve to the current directory and keep the fallback from being
        // tried.
        if (candidate.isEmpty()) continue;
        const QFileInfo info(QDir::current().absoluteFilePath(candidate));
        if (info.isDir()) return QDir::cleanPath(info.absoluteFilePath());
        if (info.isFile()) return info.absolutePath();
    }
    return QDir::homePath();
}

QStringList open_files(QWidget* parent, const QString& purpose, const QString& title, const QString& fallback,
                       const QString& filters, bool multiple) {
    return dialogs().open_files(parent, purpose, title, fallback, filters, multiple);
}

QString open_directory(QWidget* parent, const QString& purpose, const QString& title, const QString& fallback) {
    return dialogs().open_directory(parent, purpose, title, fallback);
}

QStringList _ask_open_files(QWidget* parent, const QString& purpose, const QString& title, const QString& fallback,
                            const QString& filters, bool multiple) {
    auto settings = _settings();
    const QString key = "fileDialogs/" + purpose;
    const QString start = _start_directory(*settings, key, fallback);
    QStringList paths;
    if (multiple) {
        paths = QFileDialog::getOpenFileNames(parent, title, start, filters);
    } else {
        const QString one = QFileDialog::getOpenFileName(parent, title, start, filters);
        if (!one.isEmpty()) paths << one;
    }
    // A cancelled dialog gives no paths and leaves the remembered folder as it was.
    if (!paths.isEmpty()) settings->setValue(key, QFileInfo(paths.first()).absolutePath());
    return paths;
}

QString open_file(QWidget* parent, const QString& purpose, const QString& title, const QString& fallback,
                  const QString& filters) {
    const QStringList paths = open_files(parent, purpose, title, fallback, filters, false);
    return paths.isEmpty() ? QString() : paths.first();
}

QString _ask_open_directory(QWidget* parent, const QString& purpose, const QString& title, const QString& fallback) {
    auto settings = _settings();
    const QString key = "fileDialogs/" + purpose;
    const QString chosen = QFileDialog::getExistingDirectory(parent, title, _start_directory(*settings, key, fallback));
    if (!chosen.isEmpty()) settings->setValue(key, chosen);
    return chosen;
}

}  // namespace desktop::file_picker
