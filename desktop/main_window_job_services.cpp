// The live-page services job control calls: whether a sample waits before
// its videos, and the live views the pollers refresh, each of which does
// nothing while the window has no page that shows it.
#include "app/base/fields.h"
#include "app/base/value.h"
#include "desktop/main_window.h"

namespace desktop {

using app::Json;
using app::fields::_get;

namespace {

std::string text_of(const Json& v) { return app::value::text_or_empty(v); }

}  // namespace

bool MainWindow::_at_video_gate() const {
    return text_of(_get(state, "status_state")) == "awaiting_video" && _generation_mode() == "sample" &&
           text_of(_get(state, "stage")).find("待确认") != std::string::npos;
}

// The live pages and the review pages bring these views; a window without
// them has nothing to refresh.
void MainWindow::_select_novel() {}
void MainWindow::_update_wait_chip(const app::models::JobStatus&, bool, int) {}
void MainWindow::_refresh_live_scripts() {}
void MainWindow::_refresh_live_assets() {}
void MainWindow::_refresh_live_files(int) {}
void MainWindow::_refresh_live_outline_graph() {}
void MainWindow::_refresh_step_review_if_viewing(const Json&) {}
void MainWindow::_refresh_overview_video_progress(const QString&, const QString&) {}

}  // namespace desktop
