#pragma once
// Qt's own texts (the file chooser, the context menus of text fields, ...) in
// the user's language: Simplified Chinese when the system's language is
// Chinese or not set, the system's language otherwise.
#include <QLibraryInfo>
#include <QLocale>
#include <QString>

class QTranslator;

namespace desktop {

// Loads and installs Qt's translation for `locale` from `folder`. Returns the
// installed translator (owned by the application), or nullptr when there is
// no such file: Qt then speaks English, which is no error.
QTranslator* install_qt_translations(const QLocale& locale = QLocale::system(),
                                     const QString& folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath));

}  // namespace desktop
