// What job control reads of the centre pages: the live page on screen, and
// the review and overview refreshes the pollers call.
#include "desktop/main_window.h"

namespace desktop {

using app::Json;

LivePage* MainWindow::_live_page() const { return qobject_cast<LivePage*>(live_center); }

// The review and overview pages bring these views; a window without them has
// nothing to refresh.
void MainWindow::_refresh_step_review_if_viewing(const Json&) {}
void MainWindow::_refresh_overview_video_progress(const QString&, const QString&) {}

}  // namespace desktop
