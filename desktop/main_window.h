#pragma once
// The window of one project: frameless surface, title bar, seven-step
// sidebar, centre page stack and right-hand column, the window state bound to
// one project folder, and the two polling timers. Its methods are implemented
// in one file per concern (main_window*.cpp).
#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QStackedWidget>
#include <QTimer>
#include <QVariantMap>
#include <QVBoxLayout>
#include <array>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "app/base/json.h"
#include "app/project/models.h"
#include "desktop/live_rules.h"
#include "desktop/pages/import_page.h"
#include "desktop/pages/running_page.h"
#include "desktop/pages/settings_column.h"
#include "desktop/settings_write.h"
#include "desktop/widgets/push_button.h"
#include "desktop/widgets/step_nav_row.h"
#include "desktop/widgets/title_bar.h"

namespace desktop {

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr const char* STEP_COLOR_ACTIVE = "#c8ff24";
    static constexpr const char* STEP_COLOR_DONE = "#5fd38a";
    static constexpr const char* STEP_COLOR_IDLE = "#7f8983";

    explicit MainWindow(bool fresh = false, const QString& project_dir = QString());
    ~MainWindow() override;

    // Construction, window state, title, step model, sidebar, switching.
    static std::array<int, 4> _outer_margins(bool safe_render);
    void _center_on_screen();
    void _ensure_automatic_model_config();
    static app::Json _empty_state();
    app::Json _load_project_state(const QString& preferred = QString());
    void _update_window_title();
    void _adopt_project_folder(const QString& folder);
    static std::optional<QString> _resume_dir_for(const QString& folder, bool force_resume = false);
    static int _stage_step(const app::Json& stage);
    static app::Json _reported_step(const app::Json& step, const app::Json& stage, const app::Json& fallback);
    static int _poll_step_for(const app::Json& state_step, const app::Json& job_state, const app::Json& stage,
                              const app::Json& progress, bool adapted_exists, bool resuming);
    bool _step_complete(int index, const app::Json& active_step = {}, const app::Json& runtime_step = {}) const;
    // (row style sheet, number style sheet, icon name, icon colour)
    std::tuple<QString, QString, QString, QString> _step_style(int index, const QString& icon_name,
                                                              const app::Json& active_step,
                                                              const app::Json& runtime_step = {}) const;
    QFrame* _sidebar();
    bool _step_available(int step) const;
    void _set_project_switch_locked(bool locked);
    void _update_step_visual(const app::Json& active_step, const app::Json& runtime_step = {});
    QFrame* _panel();

    // Live pages: the centre page choice and every page it can show.
    QWidget* _center();
    app::Json _detached_remote_running() const;
    app::Json _live_signature() const;
    void _sync_live_center(const app::Json& status_state, const app::Json& step);
    QWidget* _import_center();
    // Hands the import page's setting controls to the settings setters (none: the page is gone).
    void _publish_import_controls(ImportPage* page);
    void _select_novel();
    void _import_novels(const QStringList& paths);
    QWidget* _running_center();
    void _update_wait_chip(const app::models::JobStatus& job, bool waiting, int waiting_seconds);
    QWidget* _video_step_center();
    void _apply_video_step_status();
    bool _video_step_jobs_active() const;
    bool _at_video_gate() const;
    void _tick_video_wait();
    QWidget* _remote_running_center();
    void _add_review_wait_banner(QVBoxLayout* content, const app::Json& jobs);
    void _tick_review_wait_banner(const app::Json& jobs);
    void _refresh_live_scripts();
    void _show_live_script(int index = -1);
    void _open_live_script();
    void _refresh_live_files(int step);
    // Lists the joined episode videos on a worker for the running page; the rows come back queued.
    void _list_live_videos();
    // The step-7 cards and line from the rows listed last.
    void _draw_live_videos();
    static app::Json _read_outline_cards(const std::optional<std::filesystem::path>& path);
    void _refresh_live_outline_graph();
    static std::vector<live::AssetPicture> _asset_pictures(const std::optional<std::filesystem::path>& folder);
    live::AssetSignature _asset_picture_signature() const;
    static void _clear_layout(QLayout* layout);
    int _asset_grid_columns() const;
    void _refresh_live_assets();
    QWidget* _story_graph_center();
    QWidget* _plot_development_center();
    void _generate_story_comparison();
    // The job pollers' share of the running page: the box of the job's step and its refresh.
    void _refresh_live_boxes(int step, bool own_job);
    // Replaces the live page in the centre stack; the old page's widgets count as gone at once.
    void _replace_live_center(QWidget* page);
    // Per-page holders of the published widgets; empty once their page is replaced.
    QPointer<ImportPage> import_page;
    QPointer<RunningPage> running_page;
    QPointer<QWidget> _outline_graph;
    std::optional<std::filesystem::path> _outline_path;
    int _live_graph_count = -1;
    std::optional<double> _remote_wait_started;
    QString _comparison_job_id;
    QPointer<QLabel> _review_wait_dot;
    QPointer<QLabel> _review_wait_progress;

    // Right-hand column: run controls, read-outs and the production settings.
    QWidget* _rightbar();
    void _refresh_step_actions();
    void _refresh_cost_label();
    void _sync_video_output_controls();
    static app::Json _cost_entries(const QString& folder);
    QString _cost_label_text() const;
    QString _generation_mode() const;
    bool _sample_finished() const;
    bool _auto_promote_to_full_after_sample();
    int _current_action_step() const;
    QString _action_context_text() const;
    QString _generation_button_text() const;
    QString _pilot_approve_label() const;
    QString _approval_button_text() const;
    QString _pilot_approve_tooltip() const;
    QString _approval_button_tooltip() const;
    QString _generate_all_tooltip() const;
    QString _generation_tooltip() const;
    QString _remaining_episode_hint() const;
    void _set_generation_mode(const QString& mode);
    void _persist_generation_mode(const QString& mode);
    void _set_adaptation_strength(const app::Json& value);
    void _persist_adaptation_strength(int value);
    // The user configuration only; what happened to the file.
    static SetOutcome _persist_global_adaptation_strength(int value);
    void _set_visual_style(const QString& value);
    void _on_visual_style_combo(int index = -1);
    // Null arguments: "720p", "9:16" and the state's concurrency.
    void _set_video_output(const app::Json& resolution = {}, const app::Json& aspect_ratio = {},
                           const app::Json& concurrency = {});
    void _on_video_output_combo(int index = -1);
    void _refresh_video_output_tooltips();
    // Null values are taken from the state.
    void _set_episode_shape(const app::Json& count = {}, const app::Json& low = {}, const app::Json& high = {},
                            bool persist = true);
    void _on_shape_spin(int value = 0);
    void _on_duration_preset(int index = -1);
    void _persist_episode_shape();
    int _pilot_episode_count() const;
    int _disk_episode_count() const;
    QString _scope_note(int planned) const;
    app::models::VideoConfig _video_config(const app::Json& data, const app::Json& script_values) const;
    app::models::ImageConfig _image_config(const app::Json& data, const app::Json& script_values) const;
    // Writes `values` by the settings rule into the project file, then the user file.
    void _write_settings(const app::Json& values, bool to_project, bool to_user, bool create_user_file);
    // Tells the user once per file that a setting could not be written into it.
    void _report_unsaved_setting(const std::string& path, SetOutcome outcome);
    // Runs a job-control entry point of the window by name (run, stop, regenerate).
    void _call_window_entry(const char* name);

    // Job control as far as the shell needs it.
    void run_clicked(bool checked = false);
    void _set_running_controls(int progress);
    void _resume_if_interrupted();
    void _converge_interrupted_status(const QString& message);
    void _rebuild_review_center(int step);
    // A page with a title and a plain note (pages that later parts replace).
    static QWidget* _plain_page(const QString& heading, const QString& detail);
    // Puts `page` into the centre stack in place of `slot`'s page and shows it.
    void _show_page(QWidget*& slot, QWidget* page);

    // Attributes (names as the rest of the desktop reads them).
    bool _safe_render = false;
    QString _bound_project;
    QString active_job_id;
    std::optional<int> pending_regenerate_step;
    std::optional<int> viewing_step;
    bool force_resume_dir = false;
    bool _job_finished = false;
    int _activity_tick = 0;
    std::pair<app::Json, app::Json> _last_work;
    double _last_work_at = 0;
    app::Json state;
    std::deque<app::Json> _regen_queue;
    std::mutex _regen_queue_lock;
    std::condition_variable _regen_cond;
    bool _regen_running = false;
    std::optional<std::string> _regen_current_key;
    bool _regen_batch_active = false;
    std::map<std::string, int> _regen_queued_counts;
    std::optional<std::string> _asset_image_pending;
    std::map<std::string, QPushButton*> _asset_image_batch_buttons;
    QTimer* remote_timer = nullptr;
    TitleBar* title_bar = nullptr;
    QStackedWidget* center_stack = nullptr;
    QWidget* live_center = nullptr;
    app::Json _live_center_signature;
    QTimer* job_timer = nullptr;
    QTimer* _resume_timer = nullptr;
    QWidget* review_center = nullptr;
    QWidget* overview_center = nullptr;
    std::vector<std::tuple<StepNavRow*, QLabel*, QLabel*, QString>> step_widgets;
    QLabel* skill_label = nullptr;
    QPushButton* new_project_button = nullptr;
    QPushButton* open_project_button = nullptr;
    // Widgets of the right-hand column, and the import page's copies of the settings.
    SettingsColumn column;
    ImportSettingControls import_controls;
    // Files the user was already told a setting could not be written into.
    std::set<std::string> _unsaved_setting_files;
    QPointer<MainWindow> _replacement;
    // Signature of status.json when the disk poller last read it.
    std::optional<std::pair<std::int64_t, std::int64_t>> _status_version;
    bool _status_seen = false;

public slots:
    void set_blurred(bool enabled);
    void show_overview();
    void open_config();
    void show_step(int step);
    void show_live_progress();
    void _new_project(bool checked = false);
    void _open_project(bool checked = false);
    void _open_project_here(const QString& folder);
    void _open_project_new(const QString& folder);
    void _poll_active_job();
    void _poll_disk_status();
    void _tick_remote_wait();
    void _character_image_done(bool ok, const QString& cid, const QString& message);
    void _asset_image_done(bool ok, const QString& key, const QString& message);
    void _asset_image_batch_done(const QString& kind, bool ok, const QString& message);
    void _regen_task_state(const QString& key, const QString& task_state);
    void _regen_queue_finished(int ok_count, int fail_count);
    void _apply_clip_status_refresh(const QString& episode, const QString& clip_id, const QVariantMap& result);

signals:
    void characterImageFinished(bool ok, const QString& cid, const QString& message);
    void assetImageFinished(bool ok, const QString& key, const QString& message);
    void assetImageBatchFinished(const QString& kind, bool ok, const QString& message);
    void regenTaskState(const QString& key, const QString& task_state);
    void regenQueueFinished(int ok_count, int fail_count);
    void clipStatusRefreshed(const QString& episode, const QString& clip_id, const QVariantMap& result);

protected:
    void closeEvent(QCloseEvent* event) override;
};

// Every main window opened by start-up or by opening a project; entries are never removed.
QList<QPointer<MainWindow>>& _windows();

// Start routine: the one window of the process's first project, then the event loop.
int run(const QString& project_dir = QString());

// The interface font family, or a CJK face standing in for it where it is not installed.
void install_ui_font();

}  // namespace desktop
