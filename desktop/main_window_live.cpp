// The live page of the centre column: which page it is and when it is
// replaced, the import page and the novel import, the running page with its
// wait chip and live boxes, the step-7 and remote-running pages with their
// waiting ticks, and the story-graph and plot-development pages.
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QTextCursor>
#include <QVBoxLayout>
#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <utility>
#include <vector>
#include <thread>

#include "app/base/fields.h"
#include "app/base/fs.h"
#include "app/base/json.h"
#include "app/base/system_errors.h"
#include "app/base/value.h"
#include "app/pipeline/job_registry.h"
#include "app/pipeline/stops.h"
#include "app/project/runtime_paths.h"
#include "app/story/story_comparison.h"
#include "desktop/asset_thumbs.h"
#include "desktop/constants.h"
#include "desktop/dialogs/message_dialogs.h"
#include "desktop/file_picker.h"
#include "desktop/job_control.h"
#include "desktop/main_window.h"
#include "desktop/novel_import.h"
#include "desktop/pages/story_views.h"
#include "desktop/progress_texts.h"
#include "desktop/seams.h"
#include "desktop/setting_rules.h"
#include "desktop/widgets/clickable_image_label.h"
#include "desktop/widgets/video_card.h"
#include "desktop/window_state.h"
#include "desktop/thread_handoff.h"
#include "desktop/video_catalog.h"
#include "desktop/video_signature.h"
#include "desktop/window_text.h"

namespace desktop {

using app::Json;
using app::fields::_get;
namespace fs = std::filesystem;
namespace t = live::texts;

namespace {

std::optional<fs::path> project_folder(const Json& state) {
    const std::string folder = folder_of(state);
    if (folder.empty()) return std::nullopt;
    return fs::path(folder);
}

void set_text(QLabel* label, const QString& text) {
    if (label) label->setText(text);
}

const char* pulse(int tick) { return tick % 2 == 0 ? "●" : "○"; }

}  // namespace

// ---- centre page choice ---------------------------------------------------

Json MainWindow::_detached_remote_running() const { return live::detached_remote_running(state, !active_job_id.isEmpty()); }

const MainWindow::ClipFacts& MainWindow::_clip_facts() const {
    const Json& tasks = _get(state, "tasks");
    const void* list = tasks.is_array() ? static_cast<const void*>(&tasks.get_ref<const Json::array_t&>()) : nullptr;
    const std::size_t size = tasks.is_array() ? tasks.size() : 0;
    const std::uint64_t generation = _clip_list_read.generation();
    const auto& held = _clip_facts_held;
    if (!held || held->generation != generation || held->list != list || held->size != size)
        _clip_facts_held = ClipFacts{generation,
                                     list,
                                     size,
                                     live::clip_counts(tasks),
                                     episodes_with_open_clips(tasks),
                                     live::video_step_counts(state),
                                     count_clips(tasks),
                                     episode_joins::record_prints(tasks),
                                     {}};
    return *_clip_facts_held;
}

EpisodeMarks MainWindow::_episode_marks() const {
    EpisodeMarks marks;
    marks.old = _clip_facts().open_episodes;
    marks.old.merge(episode_joins::episodes_of(_get(state, "failed_joins")));
    if (folder_of(state).empty()) return marks;
    const std::optional<JoinsReading> now = _joins_reading();
    const auto& held = _joins_held;
    if (!now || !held || held->reading.folder != now->folder || held->reading.files.shared != now->files.shared ||
        held->reading.records.loose != now->records.loose) {
        marks.all_unjudged = true;
    } else {
        // Only an episode whose part of the reading changed waits for the next judgement.
        const auto differ = [&marks](const auto& before, const auto& after) {
            for (const auto& [episode, value] : before)
                if (const auto it = after.find(episode); it == after.end() || it->second != value) marks.unjudged.insert(episode);
            for (const auto& [episode, value] : after)
                if (!before.count(episode)) marks.unjudged.insert(episode);
        };
        differ(held->reading.files.by_episode, now->files.by_episode);
        differ(held->reading.records.by_episode, now->records.by_episode);
        differ(held->reading.settled, now->settled);
        for (const std::int64_t episode : held->stale)
            if (!marks.unjudged.count(episode)) marks.old.insert(episode);
    }
    if (!now || !held || held->reading != *now) _ask_joins_judged();
    return marks;
}

std::optional<MainWindow::JoinsReading> MainWindow::_joins_reading() const {
    const std::string folder = folder_of(state);
    if (!_files_printed || _files_printed->folder != folder) return std::nullopt;
    return JoinsReading{folder, _files_printed->print, _clip_facts().record_prints, _joins_settled_of};
}

bool MainWindow::_take_files_print(FilesPrinted printed) {
    if (_files_printed && _files_printed->folder == printed.folder && _files_printed->taken_ns > printed.taken_ns)
        return false;  // a newer one is held
    const bool changed = !_files_printed || _files_printed->folder != printed.folder || _files_printed->print != printed.print;
    _files_printed = std::move(printed);
    return changed;
}

namespace {

std::int64_t wall_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

void MainWindow::_ask_joins_judged() const {
    if (_joins_judging) return;
    const std::string folder = folder_of(state);
    JoinsReading reading{folder, {}, _clip_facts().record_prints, _joins_settled_of};
    // As it was judged to no answer, with the files as last printed: not asked again till either changes.
    if (_joins_unreadable && _files_printed && _files_printed->folder == folder) {
        reading.files = _files_printed->print;
        if (*_joins_unreadable == reading) return;
    }
    _joins_judging = true;
    // Told back to the window, which a const reading does not change.
    handoff::Guarded<MainWindow> window(const_cast<MainWindow*>(this));
    handoff::start_on_pool([window, judge = _judge_joins, reading = std::move(reading),
                            clips = episode_joins::join_fields(_get(state, "tasks"))]() mutable {
        std::optional<episode_joins::Currency> judged;
        std::optional<FilesPrinted> printed;
        try {
            // Printed before the judgement reads them: what it judges is at least as new as the print.
            const std::int64_t taken_ns = wall_now_ns();
            printed = FilesPrinted{reading.folder, episode_joins::files_print(reading.folder, episode_joins::place_fields(clips)),
                                   taken_ns};
            reading.files = printed->print;
            judged = judge ? judge(reading.folder, clips)
                           : episode_joins::currency(reading.folder, clips, &episode_joins::taken_up_boards());
        } catch (const std::exception&) {
            judged.reset();  // judged again at the next look or change
        }
        handoff::post_to_gui([window = std::move(window), printed = std::move(printed), reading = std::move(reading),
                              judged = std::move(judged)]() mutable {
            if (window) window->_joins_judged(std::move(printed), std::move(reading), std::move(judged));
        });
    });
}

void MainWindow::_joins_judged(std::optional<FilesPrinted> printed, JoinsReading reading,
                              std::optional<episode_joins::Currency> judged) {
    _joins_judging = false;
    try {
        if (reading.folder != folder_of(state)) {
            _episode_marks();  // the window's project now is judged instead
            return;
        }
        if (!printed) return;  // judged again at the next look or change
        _take_files_print(std::move(*printed));
        if (!judged) {
            _joins_unreadable = std::move(reading);
            _redraw_old_versions(false);
            return;
        }
        _joins_unreadable.reset();
        _ask_probes(judged->probes);
        _joins_held = JoinsJudged{std::move(reading), std::move(judged->stale)};
        // The window's first paint never waits for what the judgement changes.
        if (_first_paint_pending) {
            _after_first_paint = [window = QPointer<MainWindow>(this), before = std::move(_after_first_paint)] {
                if (before) before();
                if (window) window->_redraw_old_versions(false);
            };
            return;
        }
        _redraw_old_versions(false);
    } catch (const std::exception&) {
        // Drawn again by the next change, or by the next page.
    }
}

std::set<std::int64_t> MainWindow::_stale_joins_now() {
    const std::string folder = folder_of(state);
    if (folder.empty()) return {};
    const Json clips = episode_joins::join_fields(_get(state, "tasks"));
    FilesPrinted printed{folder, episode_joins::files_print(folder, episode_joins::place_fields(clips)), wall_now_ns()};
    JoinsReading now{folder, printed.print, _clip_facts().record_prints, _joins_settled_of};
    _take_files_print(std::move(printed));
    if (_joins_held && _joins_held->reading == now) return _joins_held->stale;
    auto judged = episode_joins::currency(folder, clips, &episode_joins::taken_up_boards());
    // A manifest caught mid-write: what was judged last stands for the question.
    if (!judged) return _joins_held && _joins_held->reading.folder == folder ? _joins_held->stale : std::set<std::int64_t>();
    _ask_probes(judged->probes);
    _joins_held = JoinsJudged{std::move(now), std::move(judged->stale)};
    return _joins_held->stale;
}

void MainWindow::_ask_probes(std::vector<episode_joins::Probe>& probes) const {
    for (episode_joins::Probe& probe : probes) {
        if (!_probes_asked.insert(episode_joins::probe_key(probe)).second) continue;
        // Told back to the window, which a const reading does not change.
        handoff::Guarded<MainWindow> window(const_cast<MainWindow*>(this));
        handoff::start_on_pool([window, probe = std::move(probe)]() mutable {
            episode_joins::settle(probe);
            handoff::post_to_gui([window = std::move(window), episode = probe.episode] {
                if (window) window->_joins_settled(episode);
            });
        });
    }
}

void MainWindow::_joins_settled(std::int64_t episode) {
    ++_joins_settled_count;
    ++_joins_settled_of[episode];
    _redraw_old_versions(false);
}

void MainWindow::_redraw_old_versions(bool relist) {
    // Whatever a page shows of old versions is read again from it.
    if (running_page && running_page->live_files_label) {
        if (relist && running_page->video_page)
            _refresh_live_files(7);  // the listing is a worker's; its cards are drawn when it is back
        else
            _draw_live_videos();
        _apply_video_step_status();
    }
    _refresh_step_review_if_viewing(7);
    _refresh_overview_video_progress(QString(), QString());
    if (_overview_marks && overview_center && center_stack->currentWidget() == overview_center) _overview_marks();
    _refresh_step_actions();  // the run button's count of what is left
}

live::RunPhase MainWindow::_run_phase() const {
    // The window holds its own job until the tick that read its end is over,
    // and that tick draws the page: an ended job no longer goes.
    bool own = !active_job_id.isEmpty();
    if (own) {
        try {
            own = !is_terminal_state(app::pipeline::REGISTRY().get(active_job_id.toStdString()).state);
        } catch (const std::exception&) {
            // Not in the registry (yet): it counts as going, as before its first poll.
        }
    }
    return live::run_phase(text_of(state, "status_state"), own);
}

std::string MainWindow::_wait_progress(const Json& jobs) const {
    const std::string clip = jobs.is_array() && !jobs.empty() ? text_of(jobs.front(), "clip_id") : std::string();
    auto& texts = _clip_facts().progress_texts;
    const auto it = texts.find(clip);
    if (it != texts.end()) return it->second;
    return texts.emplace(clip, live::wait_progress(_get(state, "tasks"), jobs)).first->second;
}

Json MainWindow::_live_signature() const {
    const std::string status = text_of(state, "status_state");
    const int step = live::state_step(state);
    const bool remote = step == 7 && !_detached_remote_running().empty();
    return live::live_signature(status, step, remote, _clip_facts().counts);
}

QWidget* MainWindow::_center() {
    const std::string status = text_of(state, "status_state");
    const int step = live::state_step(state);
    // The remote test only matters once the step and the job state left it open.
    const bool remote = step != 7 && status != "queued" && status != "running" && !_detached_remote_running().empty();
    switch (live::center_page(state, remote)) {
    case live::CenterPage::video: return _video_step_center();
    case live::CenterPage::running: return _running_center();
    case live::CenterPage::remote: return _remote_running_center();
    case live::CenterPage::import: return _import_center();
    case live::CenterPage::plot: return _plot_development_center();
    case live::CenterPage::story_graph: return _story_graph_center();
    case live::CenterPage::review: break;
    }
    return _review_center(step, false);
}

void MainWindow::_sync_live_center(const Json& status_state, const Json& step_in, bool files_follow) {
    if (viewing_step) return;
    if (center_stack->currentWidget() != live_center) return;
    std::string status = app::value::is_empty(status_state) ? "" : app::value::text_form(status_state);
    if (status.empty()) status = "idle";
    int step = 1;
    if (app::value::truthy(step_in)) {
        const auto n = app::value::to_int(step_in);
        step = n && *n != 0 ? static_cast<int>(*n) : 1;
    }
    const bool remote = step == 7 && !_detached_remote_running().empty();
    const Json signature = live::live_signature(status, step, remote, _clip_facts().counts);
    if (signature == _live_center_signature) return;
    state["status_state"] = status;
    state["step"] = step;
    // A finished clip changes only the counts of the step-7 signature: the
    // page on screen is brought up to date instead of being built again.
    const auto same_phase = [](const Json& a, const Json& b) {
        return a.is_array() && b.is_array() && a.size() == 5 && b.size() == 5 && a[0] == "video" && b[0] == "video" &&
               a[1] == b[1] && a[2] == b[2];
    };
    if (running_page && running_page->video_page && live_center == running_page.data() &&
        same_phase(signature, _live_center_signature)) {
        _live_center_signature = signature;
        set_text(running_page->center_eyebrow, t::VIDEO_EYEBROW);
        _fill_video_step_center(!files_follow);
        _refresh_step_actions();
        return;
    }
    if (import_page) {
        import_page->center_run_button = nullptr;
        import_page->center_progress = nullptr;
        _publish_import_controls(import_page);
    }
    _replace_live_center(_center());
    _live_center_signature = signature;
    _refresh_step_actions();
}

void MainWindow::_replace_live_center(QWidget* page) {
    QWidget* old = live_center;
    // Holders of a page that is being replaced forget it now, not when Qt deletes it.
    if (import_page && import_page.data() != page) {
        import_page = nullptr;
        _publish_import_controls(nullptr);
    }
    if (running_page && running_page.data() != page) running_page = nullptr;
    live_center = page;
    _swap_center(old, page, old != nullptr);
}

// ---- import page and novel import ----------------------------------------

void MainWindow::_publish_import_controls(ImportPage* page) {
    // The settings setters keep these in line with the right-hand column.
    import_controls = {};
    if (!page) return;
    import_controls.center_run_button = page->center_run_button.data();
    for (const auto& [tier, button] : page->import_strength_buttons) import_controls.import_strength_buttons[tier] = button.data();
    import_controls.adaptation_desc_label = page->adaptation_desc_label.data();
    import_controls.import_min_spin = page->import_min_spin.data();
    import_controls.import_max_spin = page->import_max_spin.data();
    import_controls.import_count_spin = page->import_count_spin.data();
    import_controls.import_duration_combo = page->import_duration_combo.data();
}

QWidget* MainWindow::_import_center() {
    auto* page = new ImportPage(state, configured_script_model(CONFIG()), _generation_button_text());
    import_page = page;
    // The page's primary button and the column's are one run button to the focus.
    set_focus_key(page->center_run_button, "run");
    connect(page, &ImportPage::filesDropped, this, &MainWindow::_import_novels);
    connect(page, &ImportPage::selectNovel, this, &MainWindow::_select_novel);
    connect(page, &ImportPage::runClicked, this, [this] { run_clicked(); });
    connect(page, &ImportPage::strengthPicked, this, [this](int tier) { _set_adaptation_strength(tier); });
    // Connected to the window so that the shape handler sees which field moved.
    connect(page->import_duration_combo, &QComboBox::currentIndexChanged, this, &MainWindow::_on_duration_preset);
    for (QSpinBox* spin : {page->import_min_spin.data(), page->import_max_spin.data(), page->import_count_spin.data()})
        connect(spin, &QSpinBox::valueChanged, this, &MainWindow::_on_shape_spin);
    _publish_import_controls(page);
    const Json strength = state.is_object() && state.contains("adaptation_strength") ? state["adaptation_strength"] : Json(50);
    _set_adaptation_strength(nearest_strength_tier(strength));
    _set_episode_shape(Json(), Json(), Json(), false);
    return page;
}

void MainWindow::_select_novel() {
    set_blurred(true);
    QStringList files;
    try {
        files = file_picker::open_files(this, "novel", t::IMPORT_CHOOSER_TITLE, QDir::homePath(), t::IMPORT_CHOOSER_FILTER);
    } catch (...) {
        set_blurred(false);
        throw;
    }
    set_blurred(false);
    if (!files.isEmpty()) _import_novels(files);
}

void MainWindow::_import_novels(const QStringList& paths) {
    // The new project replaces this window: nothing is imported while the user keeps it.
    if (!_may_replace_during_pictures()) return;
    std::vector<fs::path> files;
    for (const QString& p : paths) files.emplace_back(p.toStdString());
    novel_import::ImportResult result;
    try {
        result = novel_import::import_novels(files, state, app::runtime_paths::PROJECTS_DIR(),
                                             static_cast<std::time_t>(std::floor(clock().now())));
    } catch (const std::exception& e) {
        notice(this, t::IMPORT_FAILED_TITLE, QString::fromUtf8(app::error_text(e)));
        return;
    }
    notice(this, t::IMPORT_OK_TITLE, q(novel_import::success_message(result)));
    // The new window binds the folder just written, whatever else the projects folder holds.
    _hand_over_to(_pictures_left_for = new MainWindow(false, q(result.folder.string()), Building::in_turns));
}

// ---- running page and wait chip -------------------------------------------

QWidget* MainWindow::_running_center() {
    const Json step_v = _get(state, "step");
    int step = app::value::truthy(step_v) ? static_cast<int>(app::value::to_int(step_v).value_or(0)) : 0;
    if (step == 0) step = _stage_step(_get(state, "stage"));
    if (import_page) import_page->center_progress = nullptr;
    const auto folder = project_folder(state);
    auto* page = new RunningPage(state, step);
    // The joined episodes the page being replaced listed are shown at once,
    // on its own cards, while the new page's listing is on its way.
    if (RunningPage* previous = running_page.data(); previous && previous->live_video_rows && folder &&
                                                     previous->live_video_folder == *folder) {
        page->live_video_rows = previous->live_video_rows;
        page->live_video_folder = previous->live_video_folder;
        page->live_video_stamp = previous->live_video_stamp;
        page->live_video_failed = previous->live_video_failed;
        page->live_video_spares = std::move(previous->live_video_cards);
        previous->live_video_cards.clear();
    }
    running_page = page;
    // The graph is drawn only on step 3; elsewhere it waits until its box is shown.
    if (step == 3) _refresh_live_outline_graph();
    connect(page, &RunningPage::scriptChosen, this, [this](int index) { _show_live_script(index); });
    connect(page, &RunningPage::openScriptClicked, this, [this] { _open_live_script(); });
    return page;
}

void MainWindow::_update_wait_chip(const app::models::JobStatus& job, bool waiting, int waiting_seconds) {
    if (!running_page || !running_page->wait_chip) return;
    RunningPage& page = *running_page;
    const bool running = job.state == "running";
    page.wait_chip->setVisible(running);
    if (!running) return;
    if (waiting) {
        const auto clip = live::clip_id_in(job.message);
        const Json tasks = _get(state, "tasks").is_array() ? _get(state, "tasks") : Json::array();
        set_text(page.wait_label, q(video_progress_text(tasks, clip.value_or(""))));
        set_text(page.wait_seconds, q(live::elapsed_text(waiting_seconds)));
    } else {
        set_text(page.wait_label, t::WAIT_LABEL);
        const auto percent = app::value::truthy(job.step_progress) ? app::value::to_int(job.step_progress) : std::nullopt;
        set_text(page.wait_seconds, QString::number(percent.value_or(0)) + "%");
    }
    set_text(page.wait_dot, pulse(_activity_tick));
}

// ---- step-7 page ----------------------------------------------------------

QWidget* MainWindow::_video_step_center() {
    QWidget* page = _running_center();
    RunningPage* rp = running_page;
    rp->video_page = true;
    set_text(rp->center_eyebrow, t::VIDEO_EYEBROW);
    if (rp->live_files_box) {
        rp->live_files_box->setVisible(true);
        for (QLabel* label : rp->live_files_box->findChildren<QLabel*>()) {
            if (label->text() == t::FILES_SECTION) {
                label->setText(t::FILES_JOINED);
                break;
            }
        }
    }
    _fill_video_step_center();
    return page;
}

void MainWindow::_fill_video_step_center(bool with_files) {
    RunningPage* rp = running_page;
    if (!rp) return;
    _apply_video_step_status();
    const std::string status = text_of(state, "status_state");
    if (!_detached_remote_running().empty() || status == "queued" || status == "running") {
        _remote_wait_started = clock().monotonic();
        if (rp->wait_chip) rp->wait_chip->show();
        _tick_video_wait();
        if (!remote_timer->isActive()) remote_timer->start();
    } else {
        remote_timer->stop();
        if (rp->wait_chip) rp->wait_chip->hide();
    }
    if (with_files) _refresh_live_files(7);
}

void MainWindow::_apply_video_step_status() {
    if (!running_page || !running_page->center_title) return;
    // Joined episodes as last listed (none after a failed listing); unknown until the first listing arrives.
    std::optional<std::int64_t> finished;
    std::int64_t old_versions = 0;
    // An older version of an episode is not counted as joined.
    if (const auto& rows = running_page->live_video_rows) {
        const EpisodeMarks marks = _episode_marks();
        old_versions = std::count_if(rows->begin(), rows->end(), [&](const VideoEntry& row) { return marks.old.count(row.episode) > 0; });
        // Counted once every listed episode is judged.
        if (std::all_of(rows->begin(), rows->end(), [&](const VideoEntry& row) { return marks.known(row.episode); }))
            finished = static_cast<std::int64_t>(rows->size()) - old_versions;
    }
    else if (running_page->live_video_failed) finished = 0;
    const bool gate = _at_video_gate();
    const auto [total, done] = _clip_facts().step_counts;
    const int pilot = gate ? _pilot_episode_count() : 0;
    // At the gate the pictures are read as they stand now: the user may have
    // made or uploaded the missing ones in step 5 since the run paused.
    const app::pilot_scope::PictureGaps pictures =
        gate ? app::pilot_scope::pilot_picture_gaps(folder_of(state), pilot) : app::pilot_scope::PictureGaps{};
    const live::RunPhase phase = _run_phase();
    const bool idle = (phase == live::RunPhase::none || phase == live::RunPhase::stopped) && _detached_remote_running().empty();
    const auto [title, description] = live::video_step_status(state, gate, !gate && _video_step_jobs_active(), finished,
                                                              pilot, total, done, pictures, _unexplained_joins(), idle,
                                                              old_versions);
    set_text(running_page->center_title, q(title));
    set_text(running_page->center_description, q(description));
}

bool MainWindow::_video_step_jobs_active() const { return live::video_step_jobs_active(state); }

bool MainWindow::_at_video_gate() const {
    const std::string mode = text_of(state, "generation_mode");
    const auto& modes = GENERATION_MODES();
    return live::at_video_gate(state, std::find(modes.begin(), modes.end(), mode) != modes.end() ? mode : "sample");
}

// One tick of a shown wait chip: progress sentence, elapsed time (the longest
// remote run plus the time since the display started) and the pulse. An absent
// or hidden chip, or an unreadable elapsed time, leaves everything as it was.
static void tick_wait_chip(RunningPage* page, const std::function<std::string()>& progress, const Json& jobs,
                           const std::optional<double>& started, int& tick) {
    if (!page || !page->wait_chip || page->wait_chip->isHidden()) return;
    set_text(page->wait_label, q(progress()));
    std::int64_t elapsed = 0;
    try {
        elapsed = live::longest_elapsed(jobs);
    } catch (const std::exception&) {
        return;  // the next tick tries again
    }
    if (started) elapsed += std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(clock().monotonic() - *started)));
    set_text(page->wait_seconds, q(live::elapsed_text(elapsed)));
    set_text(page->wait_dot, pulse(tick));
    tick = (tick + 1) % 4;
}

void MainWindow::_tick_video_wait() {
    const Json jobs = _detached_remote_running();
    RunningPage* page = running_page;
    if (page && page->remote_wait_hint) {
        page->remote_wait_hint->setVisible(!jobs.empty());
        if (!jobs.empty()) page->remote_wait_hint->setText(t::REMOTE_HINT);
    }
    _tick_review_wait_banner(jobs);
    const std::string status = text_of(state, "status_state");
    if (jobs.empty() && status != "queued" && status != "running") {
        remote_timer->stop();
        return;
    }
    tick_wait_chip(page, [&] { return _wait_progress(jobs); }, jobs, _remote_wait_started, _activity_tick);
}

// ---- remote-running page and review banner --------------------------------

QWidget* MainWindow::_remote_running_center() {
    const Json jobs = _detached_remote_running();
    QWidget* page = _running_center();
    RunningPage* rp = running_page;
    set_text(rp->center_eyebrow, t::REMOTE_EYEBROW);
    set_text(rp->center_title, t::REMOTE_TITLE);
    set_text(rp->center_description, QString::number(jobs.size()) + t::REMOTE_DESCRIPTION_TAIL);
    _remote_wait_started = clock().monotonic();
    if (rp->wait_chip) rp->wait_chip->show();
    _tick_remote_wait();
    remote_timer->start();
    return page;
}

void MainWindow::_tick_remote_wait() {
    const Json step_v = _get(state, "step");
    int step = 1;
    if (app::value::truthy(step_v)) {
        const auto n = app::value::to_int(step_v);
        if (!n) return;  // not a number: the next tick tries again
        step = static_cast<int>(*n);
    }
    if (step == 7) {
        _tick_video_wait();
        return;
    }
    const Json jobs = _detached_remote_running();
    if (jobs.empty()) {
        remote_timer->stop();
        return;
    }
    tick_wait_chip(running_page, [&] { return _wait_progress(jobs); }, jobs, _remote_wait_started, _activity_tick);
}

void MainWindow::_add_review_wait_banner(QVBoxLayout* content, const Json& jobs) {
    auto* frame = new QFrame;
    frame->setObjectName("waitChip");
    auto* layout = new QHBoxLayout(frame);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->setSpacing(8);
    auto* dot = new QLabel("●");
    dot->setObjectName("waitDot");
    auto* progress = new QLabel(q(_wait_progress(jobs)));
    progress->setObjectName("waitLabel");
    progress->setWordWrap(true);
    auto* note = new QLabel(t::REMOTE_HINT);
    note->setObjectName("waitSeconds");
    note->setWordWrap(true);
    layout->addWidget(dot);
    layout->addWidget(progress, 1);
    layout->addWidget(note);
    content->addWidget(frame);
    _review_wait_dot = dot;
    _review_wait_progress = progress;
}

void MainWindow::_tick_review_wait_banner(const Json& jobs) {
    if (!_review_wait_dot || !_review_wait_progress) {
        // A banner whose page was deleted: both references go together.
        _review_wait_dot = nullptr;
        _review_wait_progress = nullptr;
        return;
    }
    _review_wait_dot->setText(pulse(_activity_tick));
    _review_wait_progress->setText(q(_wait_progress(jobs)));
}

// ---- live episode scripts -------------------------------------------------

void MainWindow::_refresh_live_scripts() {
    if (!running_page || !running_page->live_script_combo || !running_page->live_scripts_dir) return;
    RunningPage& page = *running_page;
    std::error_code ec;
    if (!fs::is_directory(*page.live_scripts_dir, ec)) return;
    const auto files = live::episode_script_files(*page.live_scripts_dir);
    IconComboBox* combo = page.live_script_combo;
    if (static_cast<int>(files.size()) == page.live_script_count && combo->count() == page.live_script_count) return;
    const QString remembered = combo->count() > 0 ? combo->currentData().toString() : QString();
    page.live_script_count = static_cast<int>(files.size());
    {
        const QSignalBlocker block(combo);
        combo->clear();
        for (const auto& f : files) {
            std::error_code size_ec;
            const auto size = fs::file_size(f, size_ec);
            if (size_ec) continue;  // gone between listing and reading: left out
            combo->addItem(q(live::script_item_text(f, size)), q(f.string()));
        }
        QString target;
        for (int i = 0; i < combo->count(); ++i)
            if (!remembered.isEmpty() && combo->itemData(i).toString() == remembered) target = remembered;
        if (target.isEmpty() && combo->count() > 0) target = combo->itemData(combo->count() - 1).toString();
        if (!target.isEmpty()) {
            const int index = combo->findData(target);
            if (index >= 0) combo->setCurrentIndex(index);
        }
    }
    _show_live_script();
}

void MainWindow::_show_live_script(int) {
    if (!running_page || !running_page->live_script_combo || !running_page->live_script_view) return;
    IconComboBox* combo = running_page->live_script_combo;
    QTextEdit* view = running_page->live_script_view;
    if (combo->count() == 0) return;
    const fs::path path = combo->currentData().toString().toStdString();
    std::error_code ec;
    if (path.empty() || !fs::is_regular_file(path, ec)) {
        view->setPlainText(QString());
    } else {
        try {
            view->setPlainText(q(live::read_script_text(path)));
        } catch (const std::exception& e) {
            view->setPlainText(QString(t::SCRIPT_READ_FAILED) + QString::fromUtf8(app::error_text(e)));
        }
    }
    view->moveCursor(QTextCursor::Start);
}

void MainWindow::_open_live_script() {
    if (!running_page || !running_page->live_script_combo || running_page->live_script_combo->count() == 0) return;
    const QString listed = running_page->live_script_combo->currentData().toString();
    const auto folder = project_folder(state);
    if (listed.isEmpty() || !folder) return;
    // Only an episode script of this project goes to the system opener, links resolved.
    const auto target = live::openable_project_file(*folder, listed.toStdString(), ".txt");
    if (!target) return;
    if (!opener().open(q(target->string()))) notice(this, t::OPEN_FAILED_TITLE, QString(t::OPEN_FAILED) + listed);
}

// ---- live files and outline graph -----------------------------------------

void MainWindow::_refresh_live_files(int step) {
    if (!running_page || !running_page->live_files_label) return;
    RunningPage& page = *running_page;
    if (page.live_video_scroll) page.live_video_scroll->setVisible(step == 7);
    const auto folder = project_folder(state);
    try {
        if (step == 6) {
            page.live_files_label->setText(q(live::storyboard_line(folder ? *folder : fs::path())));
        } else if (step == 7) {
            _list_live_videos();
            _draw_live_videos();
        } else {
            page.live_files_label->setText(QString());
        }
    } catch (const std::exception&) {
        if (page.live_files_label) page.live_files_label->setText(t::FILES_ERROR);
    }
}

void MainWindow::_list_live_videos() {
    if (!running_page || running_page->live_video_listing) return;
    const auto folder = project_folder(state);
    std::error_code ec;
    if (!folder || !fs::is_directory(*folder, ec)) {
        running_page->live_video_rows = std::vector<VideoEntry>();
        return;
    }
    // Listed again only when a folder the listing reads changed since the last
    // one, or when that one could not be trusted or lacked a cover.
    auto stamp = video_catalog::episode_videos_stamp(*folder);
    if (running_page->live_video_rows && running_page->live_video_stamp == stamp) return;
    const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    std::optional<video_catalog::ListingStamp> kept;
    if (video_catalog::stamp_settled(stamp, now_ns)) kept = std::move(stamp);
    handoff::Guarded<RunningPage> page = running_page.data();
    handoff::Guarded<MainWindow> window = this;
    // Threads kept for the listings: a running series lists them every few seconds.
    static auto* listings = new handoff::KeptThreads;
    listings->add([folder = *folder, page, window, kept = std::move(kept)]() mutable {
        std::vector<VideoEntry> rows;
        bool failed = false;
        try {
            rows = story_views::episode_videos(folder);
            if (!video_catalog::covers_ready(rows)) kept.reset();
        } catch (const std::exception&) {
            failed = true;
        }
        // Posted to the application object, which outlives every page; the page may be gone by then.
        handoff::post_to_gui([carried_page = std::move(page), carried_window = std::move(window), folder,
                              rows = std::move(rows), failed, kept = std::move(kept)]() mutable {
            const QPointer<RunningPage> page = carried_page.get();
            const QPointer<MainWindow> window = carried_window.get();
            if (!page) return;
            page->live_video_listing = false;
            page->live_video_failed = failed;
            page->live_video_stamp = failed ? std::nullopt : std::move(kept);
            if (!failed) {
                page->live_video_rows = std::move(rows);
                page->live_video_folder = std::move(folder);
            }
            if (!window || window->running_page != page) return;
            // While a job runs (the window's own, or another process's followed on
            // disk), its poll owns the heading; the listing brings counts and cards only.
            const bool polled = !window->active_job_id.isEmpty() || is_live_state(text_of(window->state, "status_state"));
            if (page->video_page && !polled) window->_apply_video_step_status();
            // A followed job's next tick draws what arrived, in the frame of the
            // tick's own changes: a running series lists its episodes every tick.
            const bool tick_draws = polled && window->job_timer && window->job_timer->isActive();
            if (tick_draws || !page->live_video_scroll || !page->live_video_scroll->isVisibleTo(page)) return;
            // A listing that beats the window's first paint draws its cards on
            // the turn after it: that paint never waits for them.
            if (window->_first_paint_pending) {
                window->_after_first_paint = [window, page, before = std::move(window->_after_first_paint)] {
                    if (before) before();
                    if (page && window && window->running_page == page) window->_draw_live_videos();
                };
                return;
            }
            window->_draw_live_videos();
        });
    });
    // Set once the listing is queued (its answer comes in a later turn): a
    // listing that could not be queued leaves the next tick free to try again.
    running_page->live_video_listing = true;
}

bool MainWindow::_clip_list_predates_open_video(const std::vector<VideoEntry>& rows) const {
    const auto folder = project_folder(state);
    if (!folder) return false;
    const std::string path = (*folder / app::pipeline::VIDEO_JOBS_FILE).string();
    // A list not read through the pollers yet (as loaded with the project) counts as read at no time.
    const bool held = _tasks_version && _tasks_version->first == path;
    const std::set<std::int64_t> old = _old_version_episodes();
    // File times can run a tick of the kernel's clock behind the write.
    constexpr std::int64_t SLACK_NS = 50'000'000;
    const bool stale = std::any_of(rows.begin(), rows.end(), [&](const VideoEntry& row) {
        if (!old.count(row.episode)) return false;
        const auto video = file_version(row.path);
        return video && (!held || video->first >= _tasks_looked_at - SLACK_NS);
    });
    if (!stale) return false;
    const bool joins_changed = !_joins_stamp || _joins_stamp->first != folder->string() ||
                               _joins_stamp->second != episode_joins::stamp(*folder);
    return !held || file_version(path) != _tasks_version->second || joins_changed;
}

namespace {
// Four rows of the three-card grid: what a window shows of it at first.
constexpr std::size_t NEW_CARDS_PER_TURN = 12;
}  // namespace

void MainWindow::_draw_live_videos() {
    if (!running_page || !running_page->live_files_label) return;
    RunningPage& page = *running_page;
    if (page.live_video_failed) {
        page.live_files_label->setText(t::FILES_ERROR);
        return;
    }
    const auto folder = project_folder(state);
    // Worked out once per change of the clip list: a long series lists hundreds of clips.
    std::vector<VideoEntry> rows = page.live_video_rows.value_or(std::vector<VideoEntry>());
    // An episode is listed once its joined file is there, while the clip list
    // read up to a second before may still hold its clips open: it would be
    // shown as an old version for a tick and its card built twice. A video
    // made after the list was last read is checked against the list as it is now.
    if (_clip_list_predates_open_video(rows)) {
        _refresh_clip_list();
        if (running_page.data() != &page) return;
    }
    const EpisodeMarks marks = _episode_marks();
    for (auto& row : rows) row.kind = live_video_kind(row.episode, row.kind, marks);
    const VideoSignature signature = live_video_signature(rows, std::set<std::int64_t>());
    if (page.live_video_grid && (!page.live_video_signature || *page.live_video_signature != signature)) {
        // A long series' cards, all new (a finished series opened on this
        // page, no card of a page before to take), are made a few rows per
        // turn, the top ones first: the grid counts as drawn once the last is in.
        std::size_t made = 0;
        bool whole = true;
        const QString project = folder ? q(folder->string()) : QString();
        const auto key_of = [&](std::size_t i) { return RunningPage::VideoCardKey{signature[i], rows[i].kind, rows[i].cover}; };
        // The shown cards that still lead the list keep their places (a running
        // series only adds episodes after them). Of the rest, a card whose episode,
        // file, version, label and cover are unchanged stays; only new or changed
        // episodes get a new card.
        std::size_t kept = 0;
        while (kept < page.live_video_cards.size() && kept < rows.size() && page.live_video_cards[kept].second &&
               page.live_video_cards[kept].first == key_of(kept))
            ++kept;
        std::multimap<RunningPage::VideoCardKey, QPointer<QWidget>> old;
        for (std::size_t i = kept; i < page.live_video_cards.size(); ++i)
            old.emplace(page.live_video_cards[i].first, page.live_video_cards[i].second);
        for (auto& [key, card] : page.live_video_spares) old.emplace(std::move(key), std::move(card));
        page.live_video_spares.clear();
        while (QLayoutItem* item = page.live_video_grid->takeAt(static_cast<int>(kept))) delete item;
        page.live_video_cards.resize(kept);
        for (std::size_t i = kept; i < rows.size(); ++i) {
            RunningPage::VideoCardKey key = key_of(i);
            QWidget* card = nullptr;
            if (const auto it = old.find(key); it != old.end()) {
                card = it->second;
                old.erase(it);
            }
            // Only its label changed (judged since, or its judgement on its way): the card stays, retitled.
            if (!card)
                for (auto it = old.begin(); it != old.end(); ++it) {
                    const auto& [row, kind, cover] = it->first;
                    const auto& [episode, path, version, _] = row;
                    const auto& now = std::get<0>(key);
                    if (it->second && cover == rows[i].cover && episode == std::get<0>(now) && path == std::get<1>(now) &&
                        version == std::get<2>(now)) {
                        card = it->second;
                        old.erase(it);
                        set_video_card_kind(card, static_cast<int>(rows[i].episode), q(rows[i].kind));
                        break;
                    }
                }
            if (!card) {
                if (made == NEW_CARDS_PER_TURN && old.empty()) {
                    whole = false;
                    break;
                }
                ++made;
                card = video_episode_card(rows[i].episode, q(rows[i].path), q(rows[i].cover), q(rows[i].kind), project);
            }
            page.live_video_grid->addWidget(card, Qt::AlignTop);
            page.live_video_cards.emplace_back(std::move(key), card);
        }
        for (auto& [key, card] : old)
            if (card) card->deleteLater();
        if (whole) {
            page.live_video_signature = signature;
        } else {
            later_turn(&page, [this, page = QPointer<RunningPage>(&page)] {
                if (page && running_page == page) _draw_live_videos();
            });
        }
    }
    std::vector<std::pair<int, std::string>> labelled;
    for (const auto& row : rows) labelled.emplace_back(row.episode, row.kind);
    page.live_files_label->setText(q(live::video_line(labelled, _run_phase())));
}

Json MainWindow::_read_outline_cards(const std::optional<fs::path>& path) { return live::read_outline_cards(path); }

void MainWindow::_note_outline_read(QWidget* graph, const std::optional<fs::path>& path, const Json& cards) {
    _live_graph_count = static_cast<int>(cards.size());
    const auto version = path ? file_version(path->string()) : std::nullopt;
    _outline_read = OutlineRead{graph, path.value_or(fs::path()), version};
}

void MainWindow::_refresh_live_outline_graph() {
    const auto graph_wanted = [](RunningPage* page) {
        return page && !page->live_graph && page->live_graph_box && page->live_graph_box->isVisibleTo(page);
    };
    if (graph_wanted(running_page)) {
        // Drawn on a turn of its own: its scene and first paint cost as much as the page it joins.
        if (running_page->graph_coming) return;
        running_page->graph_coming = true;
        later_turn(running_page, [this, graph_wanted, page = QPointer<RunningPage>(running_page)] {
            page->graph_coming = false;
            if (running_page != page || !graph_wanted(page)) return;
            const Json cards = _read_outline_cards(page->live_outline_path);
            page->build_graph(cards);
            _note_outline_read(page->live_graph, page->live_outline_path, cards);
        });
        return;
    }
    QWidget* graph = running_page ? running_page->live_graph.data() : nullptr;
    std::optional<fs::path> path = running_page ? running_page->live_outline_path : std::nullopt;
    if (!graph || !path || path->empty()) {
        graph = _outline_graph;
        path = _outline_path;
    }
    if (!graph || !path || path->empty()) return;
    // The outline is read again only when its file changed since the graph was last given it.
    const auto version = file_version(path->string());
    if (_outline_read && _outline_read->graph == graph && _outline_read->path == *path && version &&
        _outline_read->version == version)
        return;
    const Json cards = _read_outline_cards(path);
    _outline_read = OutlineRead{graph, *path, version};
    if (static_cast<int>(cards.size()) == _live_graph_count) return;
    _live_graph_count = static_cast<int>(cards.size());
    story_views::set_story_graph_episodes(graph, cards);
}

// ---- live asset pictures --------------------------------------------------

namespace {

// The card's picture, fitted into its square.
void show_photo(ClickableImageLabel* photo, const QPixmap& pixmap, int thumb) {
    photo->setPixmap(pixmap.scaled(thumb, thumb, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

}  // namespace

std::vector<live::AssetPicture> MainWindow::_asset_pictures(const std::optional<fs::path>& folder) {
    return live::asset_pictures(folder);
}

live::AssetSignature MainWindow::_asset_picture_signature() const { return live::asset_picture_signature(project_folder(state)); }

void MainWindow::_clear_layout(QLayout* layout) {
    if (!layout) return;
    while (layout->count() > 0) {
        QLayoutItem* item = layout->takeAt(0);
        if (QWidget* w = item->widget()) {
            w->deleteLater();
        } else if (QLayout* nested = item->layout()) {
            _clear_layout(nested);
            nested->deleteLater();
            continue;  // the nested layout is its own item
        }
        delete item;
    }
}

int MainWindow::_asset_grid_columns() const {
    const int host = running_page && running_page->live_assets_host ? running_page->live_assets_host->width() : 0;
    const std::optional<int> central = centralWidget() ? std::optional(centralWidget()->width()) : std::nullopt;
    return live::asset_grid_columns(host, central);
}

void MainWindow::_refresh_live_assets() {
    if (!running_page || !running_page->live_assets_host) return;
    RunningPage& page = *running_page;
    QWidget* host = page.live_assets_host;
    // A new width only moves the cards (their rows follow it): they are drawn again for new pictures alone.
    auto signature = _asset_picture_signature();
    if (page.live_asset_signature && *page.live_asset_signature == signature) return;
    page.live_asset_signature = std::move(signature);
    const int columns = _asset_grid_columns();
    auto* layout = static_cast<QVBoxLayout*>(host->layout());
    _clear_layout(layout);
    const auto pictures = _asset_pictures(project_folder(state));
    if (pictures.empty()) {
        auto* waiting = new QLabel(t::ASSETS_WAITING);
        waiting->setObjectName("muted");
        layout->addWidget(waiting);
        return;
    }
    // As many to a row as the column rule gives the width, and as the cards' width leaves room for.
    auto* grid = new CardRows(5);
    grid->set_most_for_width([](int width) { return live::asset_grid_columns(width, std::nullopt); });
    grid->setSpacing(10);
    const int card_width = live::asset_card_width(host->width(), columns);
    const int thumb = std::min(96, card_width - 12);
    std::vector<std::pair<ClickableImageLabel*, QString>> pending;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        const auto& picture = pictures[i];
        QFrame* card = _panel();
        card->setFixedWidth(card_width);
        auto* card_layout = new QVBoxLayout(card);
        card_layout->setContentsMargins(6, 6, 6, 6);
        card_layout->setSpacing(4);
        const QString caption = q(live::asset_caption(picture));
        auto* photo = new ClickableImageLabel;
        photo->setAlignment(Qt::AlignCenter);
        photo->setFixedSize(thumb, thumb);
        // Pictures this run already holds show at once; the rest are read on the thumbnail worker.
        if (const QPixmap known = _asset_thumb_if_loaded(q(picture.path), thumb); !known.isNull())
            show_photo(photo, known, thumb);
        else
            pending.emplace_back(photo, q(picture.path));
        photo->set_image(q(picture.path), caption);
        connect(photo, &ClickableImageLabel::imageClicked, this,
                [this](const QString& path, const QString& text) { _show_image_viewer(path, text); });
        card_layout->addWidget(photo);
        auto* label = new QLabel(caption);
        label->setAlignment(Qt::AlignCenter);
        label->setObjectName("muted");
        // A caption wider than the narrow card breaks into lines instead of being clipped at both edges.
        label->setWordWrap(true);
        card_layout->addWidget(label);
        grid->addWidget(card);
    }
    layout->addLayout(grid);
    for (const auto& [photo, path] : pending)
        _asset_thumb_later(photo, path, thumb, [photo = QPointer(photo), thumb](const QPixmap& pixmap) {
            show_photo(photo, pixmap, thumb);
        });
}

// ---- the pollers' share ---------------------------------------------------

void MainWindow::_refresh_live_boxes(int step, bool own_job) {
    if (running_page) running_page->show_step_box(step);
    if (step == 4) _refresh_live_scripts();
    if (step == 5) _refresh_live_assets();
    if (step == 6 || step == 7) _refresh_live_files(step);
    if (own_job || step == 3) _refresh_live_outline_graph();
}

// ---- story-graph and plot-development pages -------------------------------

QWidget* MainWindow::_story_graph_center() {
    const std::string folder = text_of(state, "folder");
    const fs::path path = fs::path(folder) / "02_series_outline.json";
    const Json outline = read_json_or(path, Json::array());
    auto* page = new QWidget;
    page->setObjectName("workspace");
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(24, 20, 24, 12);
    auto* header = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    auto* title = new QLabel(t::GRAPH_PAGE_TITLE);
    title->setObjectName("title");
    auto* hint = new QLabel(t::GRAPH_PAGE_HINT);
    hint->setObjectName("muted");
    titles->addWidget(title);
    titles->addWidget(hint);
    header->addLayout(titles);
    header->addStretch();
    layout->addLayout(header);
    QWidget* graph = story_views::story_graph_view(outline);
    graph->setAccessibleName(t::GRAPH_PAGE_TITLE);
    _outline_graph = graph;
    _outline_path = path;
    layout->addWidget(graph, 1);
    return page;
}

QWidget* MainWindow::_plot_development_center() {
    const fs::path folder = text_of(state, "folder");
    auto object_of = [](const fs::path& p) {
        const Json v = read_json_or(p, Json::object());
        return v.is_object() ? v : Json::object();
    };
    const Json bible = object_of(folder / "01_story_bible.json");
    const Json comparison = object_of(folder / app::story_comparison::ARTIFACT);
    std::error_code ec;
    const bool can_generate = !bible.empty() && fs::is_regular_file(folder / "original_source.txt", ec) &&
                              fs::is_regular_file(folder / "00_adapted_novel.txt", ec);
    auto* page = new QWidget;
    page->setObjectName("workspace");
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(24, 20, 24, 12);
    auto* header = new QHBoxLayout;
    auto* title = new QLabel(t::PLOT_PAGE_TITLE);
    title->setObjectName("title");
    header->addWidget(title);
    header->addStretch();
    if (comparison.empty() && can_generate) {
        const bool pending = !_comparison_job_id.isEmpty();
        auto* compare = new QPushButton(pending ? t::PLOT_COMPARING : t::PLOT_COMPARE, nullptr, {"layers"});
        compare->setObjectName("plotCompare");
        compare->setToolTip(t::PLOT_COMPARE_TIP);
        compare->setEnabled(!pending && active_job_id.isEmpty());
        connect(compare, &::QPushButton::clicked, this, [this] { _generate_story_comparison(); });
        header->addWidget(compare);
    }
    auto* back = new QPushButton(t::PLOT_BACK, nullptr, {"back"});
    back->setObjectName("plotBack");
    connect(back, &::QPushButton::clicked, this, [this] { show_live_progress(); });
    header->addWidget(back);
    layout->addLayout(header);
    auto* tabs = new QTabWidget;
    tabs->setAccessibleName(t::PLOT_PAGE_TITLE);
    const Json logline = bible.contains("logline") ? bible["logline"] : Json();
    QWidget* comparison_tab = story_views::comparison_view(comparison, logline, can_generate);
    comparison_tab->setAccessibleName(t::PLOT_TAB_COMPARISON);
    tabs->addTab(comparison_tab, t::PLOT_TAB_COMPARISON);
    // The graph's tab is not the one shown first: its scene is drawn on a later
    // turn, apart from the page's build and first paint.
    auto* graph_host = new QWidget;
    graph_host->setAccessibleName(t::PLOT_TAB_GRAPH);
    auto* graph_layout = new QVBoxLayout(graph_host);
    graph_layout->setContentsMargins(0, 0, 0, 0);
    const int graph_tab = tabs->addTab(graph_host, t::PLOT_TAB_GRAPH);
    tabs->setTabToolTip(graph_tab, t::PLOT_TAB_GRAPH_TIP);
    tabs->setCurrentIndex(0);
    layout->addWidget(tabs, 1);
    later_turn(graph_host, [graph_layout, bible] {
        QWidget* view = story_views::plot_development_view(bible);
        view->setAccessibleName(t::PLOT_TAB_GRAPH);
        graph_layout->addWidget(view);
    });
    return page;
}

void MainWindow::_generate_story_comparison() {
    const std::string status = text_of(state, "status_state");
    if (!active_job_id.isEmpty() || status == "queued" || status == "running" || status == "stopping") {
        notice(this, t::PLOT_BUSY_TITLE, t::PLOT_BUSY);
        return;
    }
    _launch_pipeline("comparison_only", true, true);
}

}  // namespace desktop
