// Receivers of the image workers' signals. The asset image pages that start
// those workers and show their results are not part of this window yet.
#include "desktop/main_window.h"

namespace desktop {

void MainWindow::_character_image_done(bool, const QString&, const QString&) {}
void MainWindow::_asset_image_done(bool, const QString&, const QString&) {}
void MainWindow::_asset_image_batch_done(const QString&, bool, const QString&) {}
void MainWindow::_regen_task_state(const QString&, const QString&) {}
void MainWindow::_regen_queue_finished(int, int) {}

}  // namespace desktop
