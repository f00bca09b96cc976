/*
 * Callers use the open functions, which go through the dialog service; the underscore functions do
 * the asking and remembering behind it. An empty result means nothing was chosen.
 */
#pragma once
// Remember the last confirmed directory for each kind of file dialog.
#include <QSettings>
#include <QString>
#include <QStringList>
#include <memory>

class QWidget;

namespace desktop::file_picker {

// The purpose names the settings entry, so file and folder dialogs given the same one share a
// start folder. The fallback, a file or a folder, counts when that entry is empty or its path is
// gone.
QStringList open_files(QWidget* parent, const QString& purpose, const QString& title, const QString& fallback,
                       const QString& filters, bool multiple = true);
QString open_file(QWidget* parent, const QString& purpose, const QString& title, const QString& fallback,
                  const QString& filters);
QString open_directory(QWidget* parent, const QString& purpose, const QString& title, const QString& fallback);

// The real choosers behind the dialog service (desktop/seams.h).
QStringList _ask_open_files(QWidget* parent, const QString& purpose, const QString& title, const QString& fallback,
                            const QString& filters, bool multiple);
QString _ask_open_directory(QWidget* parent, const QString& purpose, const QString& title, const QString& fallback);

std::unique_ptr<QSettings> _settings();
QString _start_directory(QSettings& settings, const QString& key, const QString& fallback);

}  // namespace desktop::file_picker
