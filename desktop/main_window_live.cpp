// The live page of the centre stack. The import, running and step-7 pages come
// with the live pages; until then the window shows a plain page naming where
// the project stands.
#include <QLabel>
#include <QVBoxLayout>

#include "app/base/fields.h"
#include "app/base/value.h"
#include "desktop/constants.h"
#include "desktop/main_window.h"

namespace desktop {

using app::Json;
using app::fields::_get;

QWidget* MainWindow::_plain_page(const QString& heading, const QString& detail) {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(36, 32, 36, 32);
    auto* title = new QLabel(heading);
    title->setObjectName("title");
    title->setTextFormat(Qt::PlainText);
    layout->addWidget(title);
    auto* note = new QLabel(detail);
    note->setObjectName("muted");
    note->setWordWrap(true);
    note->setTextFormat(Qt::PlainText);
    layout->addWidget(note);
    layout->addStretch();
    return page;
}

Json MainWindow::_detached_remote_running() const {
    // Clips still rendering remotely after their job stopped are found by the
    // live pages; the shell knows of none.
    return Json::array();
}

Json MainWindow::_live_signature() const {
    const std::string status = app::value::text_or_empty(_get(state, "status_state"));
    const Json step_v = _get(state, "step");
    const int step = app::value::truthy(step_v) ? static_cast<int>(app::value::to_int(step_v).value_or(1)) : 1;
    if (step == 7) {
        const bool active = !_detached_remote_running().empty() || status == "queued" || status == "running";
        static const Json NO_TASKS = Json::array();
        const Json& tasks = state.contains("tasks") ? state["tasks"] : NO_TASKS;
        std::int64_t total = 0, done = 0;
        if (tasks.is_array()) {
            total = static_cast<std::int64_t>(tasks.size());
            for (const auto& t : tasks)
                if (t.is_object() && t.contains("status") && t["status"] == "completed") ++done;
        }
        return Json::array({"video", active, status, total, done});
    }
    if (status == "queued" || status == "running") return Json::array({"running"});
    return Json::array({"step", step});
}

QWidget* MainWindow::_center() {
    const Json step_v = _get(state, "step");
    const int step = app::value::truthy(step_v) ? static_cast<int>(app::value::to_int(step_v).value_or(1)) : 1;
    const std::string title = app::value::text_or_empty(_get(state, "title"));
    const std::string stage = app::value::text_or_empty(_get(state, "stage"));
    const auto name = STEP_NAMES().count(step) ? STEP_NAMES().at(step) : std::string();
    return _plain_page(QString::fromStdString(title),
                            QString("第 %1 步 · %2　%3\n实时页面（导入、运行进度与视频）尚未接入此窗口。")
                                .arg(step)
                                .arg(QString::fromStdString(name))
                                .arg(QString::fromStdString(stage)));
}

void MainWindow::_sync_live_center(const Json& status_state, const Json& step) {
    // The signature of the page the new phase would show, without copying the
    // state (it holds every clip record): the two keys are swapped in and back.
    Json old_status = state.contains("status_state") ? state["status_state"] : Json();
    Json old_step = state.contains("step") ? state["step"] : Json();
    const bool had_status = state.contains("status_state"), had_step = state.contains("step");
    state["status_state"] = status_state;
    state["step"] = step;
    const Json signature = _live_signature();
    if (had_status) state["status_state"] = std::move(old_status);
    else state.erase("status_state");
    if (had_step) state["step"] = std::move(old_step);
    else state.erase("step");
    if (signature == _live_center_signature) return;
    state["status_state"] = status_state;
    state["step"] = step;
    QWidget* page = _center();
    const int index = center_stack->indexOf(live_center);
    const bool showing = center_stack->currentWidget() == live_center;
    center_stack->insertWidget(index < 0 ? 0 : index, page);
    if (index >= 0) {
        center_stack->removeWidget(live_center);
        live_center->deleteLater();
    }
    live_center = page;
    if (showing || !viewing_step) center_stack->setCurrentWidget(live_center);
    _live_center_signature = signature;
    _refresh_step_actions();
}

void MainWindow::_tick_remote_wait() {
    const std::string status = app::value::text_or_empty(_get(state, "status_state"));
    if (_detached_remote_running().empty() && status != "queued" && status != "running") {
        remote_timer->stop();
        return;
    }
    ++_activity_tick;
}

}  // namespace desktop
