#pragma once
// The one dark theme of the desktop, applied once per main window.
#include <QString>

namespace desktop {

// The sheet with its font placeholder already replaced by UI_FONT.
const QString& QSS();
// The sheet as written, with the placeholder still in it.
const char* qss_template();

}  // namespace desktop
