// What job control reads from its neighbours in this window: the generation
// mode and the primary button's texts of the settings column, the pilot count
// and scope of the project, and the live-page services the pollers call, each
// of which does nothing while the window has no page that shows it.
#include <regex>
#include <set>

#include "app/base/fields.h"
#include "app/base/json.h"
#include "app/base/value.h"
#include "app/project/storage.h"
#include "app/project/user_config.h"
#include "desktop/constants.h"
#include "desktop/main_window.h"

namespace desktop {

using app::Json;
using app::fields::_get;
namespace stdfs = std::filesystem;

namespace {

std::string text_of(const Json& v) { return app::value::text_or_empty(v); }
QString q(const std::string& s) { return QString::fromStdString(s); }

Json project_config(const Json& state) {
    const std::string folder = text_of(_get(state, "folder"));
    if (folder.empty()) return Json::object();
    try {
        const Json v = app::json::parse(app::storage::read_text(stdfs::path(folder) / "config.json"));
        return v.is_object() ? v : Json::object();
    } catch (const std::exception&) {
        return Json::object();
    }
}

// Episode numbers of "episode_NNN….json" files in a folder.
std::set<int> episode_files(const stdfs::path& folder) {
    static const std::regex NAME(R"(episode_(\d+).*\.json)");
    std::set<int> out;
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(folder, ec)) {
        std::smatch m;
        const std::string name = entry.path().filename().string();
        if (std::regex_match(name, m, NAME)) out.insert(std::stoi(m[1].str()));
    }
    return out;
}

}  // namespace

QString MainWindow::_generation_mode() const {
    const std::string mode = text_of(_get(state, "generation_mode"));
    return mode == "full" ? "full" : "sample";
}

int MainWindow::_current_action_step() const {
    if (viewing_step && *viewing_step != 0) return *viewing_step;
    if (const auto step = app::value::to_int(_get(state, "step")); step && *step != 0) return static_cast<int>(*step);
    const std::string stage = text_of(_get(state, "stage"));
    if (!stage.empty()) return _stage_step(stage);
    return 1;
}

int MainWindow::_pilot_episode_count() const {
    const auto n = app::value::to_int(_get(project_config(state), "pilot_episodes"));
    return n && *n > 0 ? static_cast<int>(*n) : 2;
}

QString MainWindow::_remaining_episode_hint() const {
    const std::int64_t total = app::value::to_int(_get(state, "episodes")).value_or(0);
    if (total <= 0) return "全剧集数待定";
    std::int64_t finished = 0;
    const std::string folder = text_of(_get(state, "folder"));
    if (!folder.empty()) {
        try {
            const Json list = app::json::parse(app::storage::read_text(stdfs::path(folder) / "07_final_episodes.json"));
            if (list.is_array())
                for (const auto& e : list)
                    if (e.is_object() && _get(e, "status") == "completed") ++finished;
        } catch (const std::exception&) {
        }
    }
    return QString("共 %1 集，已完成 %2 集，剩余约 %3 集").arg(total).arg(finished).arg(std::max<std::int64_t>(0, total - finished));
}

QString MainWindow::_generation_tooltip() const {
    const int step = _current_action_step();
    if (_generation_mode() == "sample")
        return QString("从第%1步生成前%2集；第4-7步均只生成样片范围").arg(step).arg(_pilot_episode_count());
    return QString("从第%1步一次性生成剩余全部（%2），跳过前2集试产确认；点击后弹窗确认").arg(step).arg(_remaining_episode_hint());
}

QString MainWindow::_approval_button_text() const {
    return _generation_mode() == "full" ? _generation_button_text() : QString("确认续跑");
}

QString MainWindow::_approval_button_tooltip() const {
    if (_generation_mode() == "full") return _generation_tooltip();
    return QString("确认前%1集，继续生成剩余全部剧集").arg(_pilot_episode_count());
}

bool MainWindow::_auto_promote_to_full_after_sample() {
    if (text_of(_get(state, "status_state")) != "awaiting_approval") return false;
    if (_generation_mode() == "full") return false;
    _set_generation_mode("full");
    return true;
}

void MainWindow::_set_generation_mode(const QString& mode_q) {
    const std::string mode = mode_q == "full" ? "full" : "sample";
    state["generation_mode"] = mode;
    const std::string folder = text_of(_get(state, "folder"));
    try {
        if (!folder.empty()) {
            const stdfs::path path = stdfs::path(folder) / "config.json";
            std::lock_guard guard(app::storage::file_lock(path));
            Json config = app::storage::read_json(path, Json::object());
            if (!config.is_object()) config = Json::object();
            config["generation_mode"] = mode;
            app::storage::write_json(path, config);
        }
        app::user_config::update(
            [&](Json& config) {
                if (!config.is_object()) config = Json::object();
                config["generation_mode"] = mode;
                return true;
            },
            CONFIG());
    } catch (const std::exception&) {
        // The mode holds for this window; the files keep the old one.
    }
    for (auto& [key, button] : generation_mode_buttons) {
        if (!button) continue;
        const bool blocked = button->blockSignals(true);
        button->setChecked(key == mode);
        button->blockSignals(blocked);
    }
    const std::string st = text_of(_get(state, "status_state"));
    if (st == "queued" || st == "running" || st == "stopping" || st == "awaiting_approval") return;
    for (QPushButton* b : {run_button.data(), center_run_button.data()}) {
        if (!b) continue;
        b->setText(_generation_button_text());
        b->setToolTip(_generation_tooltip());
    }
}

QString MainWindow::_scope_note(int planned) const {
    const std::string folder = text_of(_get(state, "folder"));
    if (folder.empty()) return QString();
    const int scripts = static_cast<int>(episode_files(stdfs::path(folder) / "03_scripts").size());
    const int boards = static_cast<int>(episode_files(stdfs::path(folder) / "05_storyboards").size());
    const int disk = std::max(scripts, boards);
    if (disk <= planned) return QString();
    QStringList missed;
    for (int i = planned + 1; i <= disk; ++i) missed << QString("第%1集").arg(i);
    return QString("\n注意：磁盘已有 %1 集，但本次只会处理前 %2 集，%3不会被重生。需要全部重生请先把集数设为 %1 或更高。")
        .arg(disk)
        .arg(planned)
        .arg(missed.join("、"));
}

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
