/*
 * Loads Qt's own message catalogue for a locale and installs it in the running application.
 */
#include "desktop/qt_translations.h"

#include <QCoreApplication>
#include <QTranslator>

namespace desktop {

QTranslator* install_qt_translations(const QLocale& locale, const QString& folder) {
    // The application object must exist first, as it owns the translator.
    if (!QCoreApplication::instance()) return nullptr;
    const QLocale::Language language = locale.language();
    // The studio's users read Chinese; an unset language ("C") means them too.
    const bool chinese = language == QLocale::Chinese || language == QLocale::C || language == QLocale::AnyLanguage;
    auto* translator = new QTranslator(QCoreApplication::instance());
    // Named outright, because an unset locale would not lead to the Chinese file.
    const bool loaded = chinese ? translator->load("qtbase_zh_CN", folder)
                                : translator->load(locale, "qtbase", "_", folder);
    if (!loaded || !QCoreApplication::installTranslator(translator)) {
        delete translator;
        return nullptr;
    }
    return translator;
}

}  // namespace desktop
