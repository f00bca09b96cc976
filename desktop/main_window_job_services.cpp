// What job control reads of the centre pages: the live page on screen.
#include "desktop/main_window.h"

namespace desktop {

LivePage* MainWindow::_live_page() const { return qobject_cast<LivePage*>(live_center); }

}  // namespace desktop
