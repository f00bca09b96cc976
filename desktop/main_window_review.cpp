// Step review and overview pages. Their contents come with the review pages;
// the shell keeps the navigation between the live page and a step's page.
#include <QLabel>
#include <QVBoxLayout>

#include "app/base/fields.h"
#include "app/base/value.h"
#include "desktop/constants.h"
#include "desktop/main_window.h"
#include "desktop/pages/asset_page.h"

namespace desktop {

using app::Json;
using app::fields::_get;

void MainWindow::show_step(int step) {
    const int current = _stage_step(_get(state, "stage"));
    const std::string status = app::value::text_or_empty(_get(state, "status_state"));
    const Json runtime = app::value::truthy(_get(state, "runtime_step")) ? _get(state, "runtime_step") : Json(current);
    if ((status == "queued" || status == "running") && step == current) {
        viewing_step.reset();
        _update_step_visual(step, runtime);
        center_stack->setCurrentWidget(live_center);
        return;
    }
    if (!_step_available(step)) return;
    viewing_step = step;
    _update_step_visual(step, runtime);
    _refresh_step_actions();
    title_bar->overview_button->setChecked(false);
    _rebuild_review_center(step);
}

void MainWindow::_rebuild_review_center(int step) {
    // Step 5 is the asset page (its still sections; the character cards join it with the review pages).
    QWidget* page = step == 5 ? asset_page::page(*this) : _plain_page(QString("第 %1 步 · %2").arg(step).arg(QString::fromStdString(STEP_NAMES().at(step))),
                               "本步骤的审阅页面尚未接入此窗口。");
    _show_page(review_center, page);
}

void MainWindow::show_live_progress() {
    viewing_step.reset();
    center_stack->setCurrentWidget(live_center);
    title_bar->overview_button->setChecked(false);
    const Json step = _reported_step(_get(state, "runtime_step"), _get(state, "stage"),
                                     app::value::truthy(_get(state, "step")) ? _get(state, "step") : Json(1));
    _sync_live_center(_get(state, "status_state"), step);
    _update_step_visual(step, step);
    _refresh_step_actions();
}

void MainWindow::show_overview() {
    const std::string folder = app::value::text_or_empty(_get(state, "folder"));
    state = _load_project_state(folder.empty() ? _bound_project : QString::fromStdString(folder));
    QWidget* page = _plain_page(QString::fromStdString(app::value::text_or_empty(_get(state, "title"))),
                               "项目总览（任务表与各步产出）尚未接入此窗口。");
    _show_page(overview_center, page);
    title_bar->overview_button->setChecked(true);
}

void MainWindow::_show_page(QWidget*& slot, QWidget* page) {
    if (slot) {
        center_stack->removeWidget(slot);
        slot->deleteLater();
    }
    slot = page;
    center_stack->addWidget(page);
    center_stack->setCurrentWidget(page);
}

}  // namespace desktop
