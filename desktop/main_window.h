#pragma once
// The window of one project: frameless surface, title bar, seven-step
// sidebar, centre page stack and right-hand column, the window state bound to
// one project folder, and the two polling timers. Its methods are implemented
// in one file per concern (main_window*.cpp).
#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QMainWindow>
#include <QMap>
#include <QPointer>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QTableWidget>
#include <QVariantMap>
#include <QVBoxLayout>
#include <array>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "app/base/fs.h"
#include "app/base/json.h"
#include "app/project/models.h"
#include "desktop/clip_list_read.h"
#include "desktop/episode_joins.h"
#include "desktop/focus_keeper.h"
#include "desktop/image_work.h"
#include "desktop/live_rules.h"
#include "desktop/pages/asset_cards.h"
#include "desktop/pages/import_page.h"
#include "desktop/pages/running_page.h"
#include "desktop/pages/settings_column.h"
#include "desktop/settings_write.h"
#include "desktop/video_catalog.h"
#include "desktop/video_signature.h"
#include "desktop/widgets/donut.h"
#include "desktop/widgets/push_button.h"
#include "desktop/widgets/task_progress_bar.h"
#include "desktop/widgets/step_nav_row.h"
#include "desktop/widgets/title_bar.h"

namespace desktop {

class BoardHistories;
class ReviewPage;
struct ReviewPlace;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr const char* STEP_COLOR_ACTIVE = "#c8ff24";
    static constexpr const char* STEP_COLOR_DONE = "#5fd38a";
    static constexpr const char* STEP_COLOR_IDLE = "#7f8983";

    // How the window's body is made: in the constructor, or a part per turn of
    // the event loop (while another window stays on screen or before the first
    // one shows), so that no single turn holds the GUI thread for all of it.
    enum class Building { at_once, in_turns };

    explicit MainWindow(bool fresh = false, const QString& project_dir = QString(), Building building = Building::at_once);
    // Opens on the state of `project_dir` that is being read elsewhere; the
    // window waits for it only where it first needs it.
    // `read_from_ns`: the wall time (ns since the epoch) at which that reading began.
    MainWindow(const QString& project_dir, std::future<app::Json> reading, std::int64_t read_from_ns,
               Building building = Building::at_once);
    // True once every part of the body is made and the window's timers are set.
    bool _built = false;
    // Shows the window on a turn of the event loop after it is whole, then runs `then`.
    // `first`: run just before the window shows.
    void show_when_built(std::function<void()> then = {}, std::function<void()> first = {});
    void setVisible(bool visible) override;
    // Qt's move off a control that is disabled or hidden: the keeper's place instead.
    bool focusNextPrevChild(bool next) override;
    // Set by show_when_built until the window's first paint, and run on the turn
    // after it: work that came in before then and would only have made it wait.
    bool _first_paint_pending = false;
    std::function<void()> _after_first_paint;
    bool event(QEvent* event) override;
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
    // (row look, number look, icon name, icon colour); the looks are the rows' "stepLook" property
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
    // `files_follow`: the caller refreshes the live boxes (and the step-7 files)
    // in the same tick, so a page only brought up to date leaves them to it.
    void _sync_live_center(const app::Json& status_state, const app::Json& step, bool files_follow = false);
    QWidget* _import_center();
    // Hands the import page's setting controls to the settings setters (none: the page is gone).
    void _publish_import_controls(ImportPage* page);
    void _select_novel();
    void _import_novels(const QStringList& paths);
    QWidget* _running_center();
    void _update_wait_chip(const app::models::JobStatus& job, bool waiting, int waiting_seconds);
    QWidget* _video_step_center();
    // The step-7 page's header, wait chip and results as a fresh build sets them, on the page shown.
    void _fill_video_step_center(bool with_files = true);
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
    // Records that `graph` was given `cards`, read from `path` as it is now.
    void _note_outline_read(QWidget* graph, const std::optional<std::filesystem::path>& path, const app::Json& cards);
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
    // The graph the outline was last read for, and the file's version then.
    struct OutlineRead {
        QPointer<QWidget> graph;
        std::filesystem::path path;
        std::optional<std::pair<std::int64_t, std::int64_t>> version;
    };
    std::optional<OutlineRead> _outline_read;
    std::optional<double> _remote_wait_started;
    QString _comparison_job_id;
    QPointer<QLabel> _review_wait_dot;
    QPointer<QLabel> _review_wait_progress;

    // Right-hand column: run controls, read-outs and the production settings.
    QWidget* _rightbar();
    void _refresh_step_actions();
    // Shows or hides the stop and project buttons for the window's state and job.
    void _fit_run_buttons();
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
    // Episodes of `also_open` count as remaining too (a question's new clips).
    // `stale_now`: the old versions judged for the question being asked.
    QString _remaining_episode_hint(const std::set<std::int64_t>& also_open = {},
                                    const std::set<std::int64_t>* stale_now = nullptr) const;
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
    // The same once per file for a write that failed, with its cause.
    void _report_setting_write_failure(const std::string& path, const std::exception& e);
    // Tells the user once, when the window first shows, that the project's
    // config.json or status.json cannot be read, and what the window shows instead.
    void _tell_damaged_project_files();
    // Runs a job-control entry point of the window by name (run, stop, regenerate).
    void _call_window_entry(const char* name);

    // Job control: launch, run controls and stop, the two pollers, convergence,
    // clip counts, regeneration, approval and reset, per-clip stop and refresh.
    void run_clicked(bool checked = false);
    // The run confirmation and launch of the run button; with a step, the
    // project is reset from it once the user has confirmed.
    void _confirm_and_launch(std::optional<int> reset_step = std::nullopt);
    void _launch_pipeline(const QString& mode = "full", bool force_resume = false, bool ignore_approval = false,
                          std::optional<bool> pilot_approved = std::nullopt);
    void _launch(const std::string& mode, bool force_resume, bool ignore_approval, std::optional<bool> pilot_approved);
    // The run configuration a launch assembles from the window state, the
    // project's config.json and the user configuration; throws what it cannot read.
    app::models::ProjectConfig _run_config(std::optional<bool> pilot_approved);
    // The confirmation lines naming the finished clips a launch of `mode`
    // would render again and why (the engine decides), the clips it makes for
    // the first time in episodes already joined, the clip files replaced by
    // hand and the clips refused for a picture; empty when there are none.
    // `named` gets the clips it makes again or anew: all the run may make of
    // them. `new_in` gets the episodes such new clips are in.
    using NamedClips = std::set<std::pair<std::int64_t, std::string>>;
    std::string _rerender_line(const std::string& mode, bool pilot_approved, NamedClips* named = nullptr,
                               std::set<std::int64_t>* new_in = nullptr);
    // Set right before a launch whose question named finished clips to make
    // again (none named: an empty set); the launch hands it to its run and
    // clears it. Unset: nobody was asked, and the run makes what changed.
    std::optional<NamedClips> _launch_named;
    // The window's side of a job that has started: its fields, controls and first poll.
    void _enter_started_job(const app::models::JobStatus& job, const std::string& mode, bool resumed);
    int _shown_percent(const app::Json& percent) const;
    void _set_primary_progress(const QString& stage, const app::Json& percent);
    void _set_running_controls(int progress);
    void _release_run_controls(const std::optional<QString>& text = std::nullopt, const QString& tooltip = QString());
    Q_INVOKABLE void stop_current_task();
    bool _stop_deadline_expired() const;
    void _force_release_after_stop();
    // Closing while the window's own job runs: asked first, then the job is
    // stopped and the close goes ahead once it has ended or the stop deadline
    // passed. Whether the close may go ahead now.
    bool _close_after_own_job();
    // Closing while pictures of this window are being made: asked first, then
    // no further picture starts and the close goes ahead once the ones in
    // flight have landed and been saved; a second close during that wait goes
    // at once. Whether the close may go ahead now.
    bool _close_after_pictures();
    // Before this window is replaced (本窗打开, 新建项目, an import): the same
    // question, asked before anything new is opened; false when the user keeps
    // the window as it is. The replacement then made goes in `_pictures_left_for`,
    // and its close does not ask again.
    bool _may_replace_during_pictures();
    QPointer<MainWindow> _pictures_left_for;
    // A batch, a queue task or a queued request of this window not yet done.
    bool _pictures_in_flight();
    bool _image_threads_running() const;
    bool _closing_for_pictures = false;
    QTimer* _pictures_close_timer = nullptr;
    // Closes the window for a signal that ends the program: the pending
    // storyboard edit is written as far as it can be, and nothing is asked.
    void _close_for_signal();
    bool _ending_by_signal = false;
    bool _own_job_live() const;
    bool _closing_job_ended() const;
    void _end_of_tick(app::models::JobStatus job);
    void _comparison_job_end(const app::models::JobStatus& job);
    void _sync_terminal_status(const app::Json& data);
    bool _is_stale_stopping(const app::Json& data) const;
    static double _status_updated_age(const app::Json& data);
    void _ensure_disk_polling();
    void _resume_if_interrupted();
    void _recover_lost_job(const QString& reason);
    void _converge_interrupted_status(const QString& message);
    void _refresh_video_tasks_from_disk();
    // The clip list and the counts from it brought up to date now (the pollers do it once a second).
    void _refresh_clip_list();
    // Whether a listed video of an episode shown as an old version was made
    // after the clip list was last found current, and the list or the episode
    // manifests have changed since.
    bool _clip_list_predates_open_video(const std::vector<VideoEntry>& rows) const;
    // The clip list file into state["tasks"], parsing only the records that changed; false when unreadable.
    bool _read_clip_list(const std::filesystem::path& path);
    // state["tasks"] from anywhere but the clip-list reading.
    void _set_tasks(app::Json records);
    void _refresh_task_stats();
    // state["failed_joins"] read again when config.json or an episode manifest changed.
    void _refresh_failed_joins();
    // The episodes whose clips were all made but whose join failed, in episode
    // order: what the counts and the step-7 page tell beside the clips.
    app::Json _unexplained_joins() const;
    // The episodes whose video on disk is older than their current clips: a
    // clip of theirs not completed, their last join failed, or their joined
    // file not made from their clips as they are now; and those of which the
    // last is not known yet. That last judgement (the video stage's of a
    // completed record before it joins the episode again) is made on the
    // pool when the clip list, the configuration, a manifest, a board or a
    // folder changed, and told back to the window: until then the episodes
    // it may change are not known, never finished.
    EpisodeMarks _episode_marks() const;
    // The episodes known to be old versions now (_episode_marks' old).
    std::set<std::int64_t> _old_version_episodes() const { return _episode_marks().old; }
    // The last of these judged here and now, for the run's question, which
    // must hold for the files as they are when it is asked.
    std::set<std::int64_t> _stale_joins_now();
    // A record only decoding settles was settled on the pool: the pages that
    // show old versions are told again.
    void _joins_settled(std::int64_t episode);
    // The pages and the run button's count, drawn again from what is judged
    // of the episodes now; `relist`: the step-7 page lists its videos again.
    void _redraw_old_versions(bool relist);
    // With no job followed, the project's clip and episode files and their
    // manifests are looked at every few seconds: a file deleted by hand shows
    // in the counts and pages without waiting for a run.
    void _follow_project_files();
    // What the step-7 line says of those episodes: whether a run still makes them.
    live::RunPhase _run_phase() const;
    // Refuses while a job runs, confirms, then launches one text layer's mode in the project folder.
    void _regen_layer(const char* action, const char* title, const QString& message, const char* mode);
    Q_INVOKABLE void _regen_bible(bool checked = false);
    Q_INVOKABLE void _regen_outline(bool checked = false);
    Q_INVOKABLE void _regen_scripts(bool checked = false);
    void _regen_storyboard(bool checked = false);
    void _regen_sample_rebuild(bool checked = false);
    void _regen_sample(bool checked = false, const QString& video_label = QString());
    void _switch_model_regen_video(bool checked = false);
    void _generate_or_regen_sample(bool checked = false);
    void _approve_pilot();
    // Says at once, before any confirmation, that the project folder cannot be
    // written (gone from its path, read-only) or that a job of any window or
    // process, or pictures being made, hold the project; true when it did.
    bool _refuse_busy_project();
    // Tells why the video settings keep a launch of `mode` from starting, if
    // they do, before any question is asked or anything is written.
    bool _refuse_video_settings(const std::string& mode, std::optional<bool> pilot_approved);
    // The project folder as the window's folder hold (writes never make it
    // again once it has gone); called whenever the state's folder may change.
    void _follow_project_folder();
    // Tells once per window that the project folder has gone from its path;
    // true when it has gone.
    bool _tell_if_project_gone();
    void regenerate_current_project();
    void _reset_from_step(int step);
    void _stop_one_clip(const QString& episode, const QString& clip_id, ::QPushButton* button = nullptr,
                        QTableWidget* table = nullptr, std::optional<int> row = std::nullopt);
    void _refresh_clip_status(const QString& episode, const QString& clip_id, ::QPushButton* button = nullptr);
    static app::models::VideoConfig _autodl_status_config();
    void _apply_clip_result(const QString& episode, const QString& clip_id, const QVariantMap& result);
    void _flash_saved(QWidget* host, const QString& message = "已保存");
    void _show_generation_issue(const QString& message);
    // Review and overview services the pollers call; each does nothing without its page.
    void _refresh_step_review_if_viewing(const app::Json& step);
    void _refresh_overview_video_progress(const QString& stage, const QString& message);
    // The live page on screen, or none while another page is shown.
    LivePage* _live_page() const;
    void _rebuild_review_center(int step);
    // The same, at the place the page on screen was scrolled to.
    void _rebuild_review_keeping_place(int step);
    // Whether the review page holds a typed edit that could not be saved: every
    // way off the page is refused then, so the text is never dropped. `tell`:
    // the user hears why (a poll is refused silently).
    bool _review_edit_unsaved(bool tell);
    // Before a close: the edit is written, or the user is asked whether to
    // close without it. Whether the window may close; the pages whose edit the
    // user chose to lose are added to `given_up`.
    bool _review_edit_closes(std::vector<QPointer<ReviewPage>>& given_up);
    // Review pages and the overview.
    QWidget* _review_center(int step, bool show_back = true, const ReviewPlace* place = nullptr);
    app::Json _review_signature(int step) const;
    // The page wrote `file` of the step itself: the signature recorded for the
    // page on screen takes that file as it now is, so the write rebuilds
    // nothing; what others changed still counts.
    void _note_own_review_change(int step, const std::filesystem::path& file);
    QScrollArea* _overview_center();
    QFrame* _overview_task_card(const app::Json& tasks, const std::filesystem::path& project);
    void _apply_overview_figures(const video_catalog::VideoProgress& progress, int episodes);
    // What the overview page was drawn from: the state but its clip list, and
    // which reading of the clip list it was (as _clip_facts tells them apart).
    struct OverviewDrawn {
        app::Json rest;
        std::uint64_t generation = 0;
        const void* list = nullptr;
        std::size_t size = 0;
        bool operator==(const OverviewDrawn&) const = default;
    };
    OverviewDrawn _overview_drawn_now() const;
    // The project state read again for the overview: taken, and the page built
    // again if it changed or the state moved on since the page was drawn.
    // `tasks_version`: the clip list file's version before the reading looked at it.
    void _apply_overview_state(app::Json fresh, std::optional<std::pair<std::int64_t, std::int64_t>> tasks_version);
    void _play_video(const std::filesystem::path& project, const std::string& path);
    // Puts `page` into the centre stack in place of `slot`'s page and shows it.
    void _show_page(QWidget*& slot, QWidget* page);
    // Makes `page` the centre stack's current page, then takes `old` out (deleted later if asked).
    void _swap_center(QWidget* old, QWidget* page, bool delete_old);

    // Step-5 image work: the regeneration queue, the requests, the batches.
    bool _enqueue_regen(const app::Json& task);
    void _regen_queue_worker();
    bool _regen_run_asset(const app::Json& task);
    bool _regen_run_character(const app::Json& task);
    void _regenerate_character_image(const QString& character_id);
    void _regenerate_asset_image(const QString& kind, const QString& asset_id);
    // (chosen record, trimmed addition), or nothing when the user cancelled.
    std::optional<std::pair<app::Json, QString>> _request_image_regeneration(const app::Json& items,
                                                                             const app::Json& selected);
    void _generate_all_asset_images(const QString& kind);
    void _generate_all_character_images();
    void _run_asset_batch(const std::filesystem::path& folder, const app::models::ImageConfig& image_cfg,
                          const QString& kind, const app::Json& items, bool force = false);
    void _run_character_batch(const std::filesystem::path& folder, const app::models::ImageConfig& image_cfg,
                              const app::Json& items);
    void _asset_batch_work(const std::filesystem::path& folder, const app::models::ImageConfig& image_cfg,
                           const QString& kind, const app::Json& items, app::Json& counters, bool force = false);
    void _character_batch_work(const std::filesystem::path& folder, const app::models::ImageConfig& image_cfg,
                               const app::Json& items, app::Json& counters);
    static QString _batch_summary(const app::Json& counters, std::size_t total);
    ::QPushButton* _regen_button(const QString& key) const;
    // The step-5 buttons that the busy markers refuse stand disabled, their
    // tooltip saying what runs; the others are usable. After every change of a
    // marker and every card a page adds.
    void _refresh_image_controls();
    // The user configuration's image model (an unreadable file counts as empty).
    app::models::ImageConfig _user_image_config() const;
    // Shows the picture on a card once the thumbnail worker has read it.
    void _set_thumbnail(QWidget* photo, const QString& path, const QString& caption = QString());
    // The step-5 still sections and their thumbnails.
    void _asset_image_center(QVBoxLayout* content, const std::filesystem::path& folder, const app::Json& assets);
    void _process_pending_thumbs();
    // Uploads of the user's own reference pictures and voice samples.
    std::string _image_provider() const;
    void _upload_asset_images(const QString& kind, const QString& asset_id = QString());
    void _upload_character_image(const QString& cid, const app::Json& item = app::Json());
    void _upload_character_images();
    void _upload_character_voice(const QString& cid, const app::Json& item = app::Json());
    void _play_character_voice(const QString& cid);
    // Stops the image threads taking new work and waits for them (window close).
    void _stop_image_work();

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
    // The cards the running batch of this window has still to make, in its
    // order ("characters:" and the id for portraits): the first is being made.
    std::deque<std::string> _batch_to_make;
    // Whether the picture of a card is being made right now, by the batch or the queue.
    bool _making_now(const std::string& key) const;
    void _batch_item_told(bool in_batch, bool in_queue, const std::string& key);
    std::map<std::string, int> _regen_queued_counts;
    // Causes of the failed tasks of the queue run going on, for its report, and
    // the last cause per card key, which a rebuilt card keeps on its button.
    QStringList _regen_run_failures;
    void _note_regen_failure(bool ok, bool in_queue, const std::string& key, const QString& name, const QString& message);
    // The cause of the card's last failed picture, for its rebuilt button; empty when none.
    QString _regen_failure_tip(const std::string& key) const;
    std::map<std::string, QString> _regen_failure_tips;
    std::optional<std::string> _asset_image_pending;
    std::map<std::string, QPointer<::QPushButton>> _asset_image_batch_buttons;
    // Step-5 image work: threads, registries of the page built last, markers.
    ImageThreads _image_threads;
    std::optional<std::string> _image_pending;
    std::map<std::string, StillCard> _asset_image_widgets;
    std::map<std::string, CharacterCard> _character_image_widgets;
    std::map<std::string, QPointer<::QPushButton>> _image_buttons;
    QPointer<::QPushButton> _character_batch_button;
    PendingThumbs _pending_thumbs;
    int _still_builds = 0;  // step-5 pages that took the registries; late rows and sections join only the newest
    QTimer* remote_timer = nullptr;
    TitleBar* title_bar = nullptr;
    QStackedWidget* center_stack = nullptr;
    QWidget* live_center = nullptr;
    app::Json _live_center_signature;
    QTimer* job_timer = nullptr;
    QTimer* _resume_timer = nullptr;
    QTimer* _files_timer = nullptr;  // _follow_project_files
    // (project folder, episode_joins::files_stamp and files_in_place) when _follow_project_files last looked.
    std::optional<std::pair<std::string, episode_joins::Stamp>> _files_seen;
    // The wall time (ns) the state's files began to be read: a file changed
    // since may be newer than what the window was drawn from.
    std::int64_t _files_read_from_ns = 0;
    // The disk poller ended a "running" status whose program had died: still
    // offered for resumption, though the window already shows it interrupted.
    bool _interrupted_run = false;
    QWidget* review_center = nullptr;
    QWidget* overview_center = nullptr;
    std::map<int, QWidget*> _review_pages;
    std::map<int, app::Json> _review_page_signatures;
    std::map<int, app::Json> _review_signatures;
    QPointer<Donut> overview_donut;
    QMap<QString, QPointer<QLabel>> overview_video_labels;
    bool _overview_reading = false;
    // Readings of the project state started by opening the overview; only the latest is applied.
    int _overview_state_reads = 0;
    // What the page of the latest of them was drawn from.
    OverviewDrawn _overview_drawn;
    // Gives the overview's episode buttons their marks as the window knows them now.
    std::function<void()> _overview_marks;
    std::vector<std::tuple<StepNavRow*, QLabel*, QLabel*, QString>> step_widgets;
    // The look each sidebar row was last given: (styles, icon, colour), available.
    std::vector<std::optional<std::pair<std::tuple<QString, QString, QString, QString>, bool>>> _step_visual_applied;
    QLabel* skill_label = nullptr;
    QPushButton* new_project_button = nullptr;
    QPushButton* open_project_button = nullptr;
    // Widgets of the right-hand column, and the import page's copies of the settings.
    SettingsColumn column;
    ImportSettingControls import_controls;
    // Files the user was already told a setting could not be written into.
    std::set<std::string> _unsaved_setting_files;
    bool _damage_told = false;
    app::fs::FolderHold _project_hold;
    bool _gone_told = false;
    QPointer<MainWindow> _replacement;
    // Puts the keyboard focus back in its place when the window takes it from a control.
    FocusKeeper* _focus_keeper = nullptr;
    // Keeps `window` as this window's replacement; on the turn after it is
    // whole it is shown, and this one closed once the new one has the
    // keyboard. Made in turns, the new window never holds the GUI thread in
    // one piece while this one is still on screen.
    // `keep_page`: the user typing in a step page goes on in the same place in the new window.
    void _hand_over_to(MainWindow* window, bool keep_page = false);
    // Once `next` is shown: this window closes when `next` has the keyboard
    // (at once when this one did not have it), relaying the keys it gets meanwhile.
    void _let_go_to(MainWindow* next);
    // Hands the keys that still reach this window to the one that replaced it.
    QPointer<KeyRelay> _key_relay;
    // Deletes this closed window on a later turn on which none of it is
    // still at work: no dialog of its own left, no modal dialog or popup open.
    void _delete_when_free();
    // True while a dialog of this window is open, or its code (a dialog run
    // from one of its slots) may still be on the stack.
    bool _answering_user() const;
    // Closes every dialog and popup of this window still shown, as Esc would,
    // without their action: the window is going, and its questions, notices
    // and picker belong to it, not to the window the user now sees.
    void _put_away_dialogs();
    // Set from the window's close until it shows again; a dialog of its own
    // that shows meanwhile is put away too.
    bool _closed = false;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Whether another of the application's windows is on screen: closing this
    // one leaves the program going.
    bool _another_window_open() const;
    // Just before `next` shows in this window's place: with a step page's
    // file viewer on screen, its edit written, `next` opens that step at the
    // same place (the focus in the text when it was there).
    void _hand_page_over(MainWindow& next);
    // The steps of a hand-over, for a test to act in that very moment: the
    // place taken, the new window shown, this one let go.
    enum class HandOver { page_taken, shown, let_go };
    std::function<void(HandOver, MainWindow& next)> _hand_over_step;
    // Where the next step page built opens, handed over from the window this one replaces.
    std::shared_ptr<ReviewPlace> _place_to_take;
    // The undo and redo of the boards this window's pages showed, for as long as it is open.
    const std::shared_ptr<BoardHistories>& _board_histories();
    std::shared_ptr<BoardHistories> _kept_boards;
    // The replacement once it is whole, else null.
    MainWindow* _whole_replacement() const { return _replacement && _replacement->_built ? _replacement.data() : nullptr; }
    // The body being filled, a part at a time.
    QHBoxLayout* _body = nullptr;
    static constexpr int LAST_PART = 3;
    void _build_part(int part);
    // Makes `part`, then queues the next one for a later turn.
    void _build_in_turns(int part);
    // Why building in turns failed (the window is then deleted).
    QString _build_error;
    // Signature of status.json when the disk poller last read it, and what it held.
    std::optional<std::pair<std::int64_t, std::int64_t>> _status_version;
    bool _status_seen = false;
    app::Json _status_cache;
    // Job control's own fields.
    bool _resuming_job = false;
    double _stop_deadline = 0;
    double _last_task_refresh_at = 0;
    int _last_failed_count = 0;
    // The terminal record last applied from status.json: applied once per change.
    std::optional<std::string> _applied_terminal;
    // (jobs file, its version) when the clip list was last parsed, and whether it holds "stopping" records.
    std::optional<std::pair<std::string, std::pair<std::int64_t, std::int64_t>>> _tasks_version;
    std::int64_t _tasks_looked_at = 0;  // wall clock (ns) when the list held was last found current
    // (project folder, what the failed joins were last read from).
    std::optional<std::pair<std::string, episode_joins::Stamp>> _joins_stamp;
    bool _tasks_stopping = false;
    ClipListRead _clip_list_read;
    // What the pages ask of the clip list on every tick, worked out once per
    // change of it: a new reading, or state["tasks"] replaced (it is never
    // changed in place).
    struct ClipFacts {
        std::uint64_t generation = 0;
        const void* list = nullptr;
        std::size_t size = 0;
        live::ClipCounts counts;
        std::set<std::int64_t> open_episodes;
        std::pair<std::int64_t, std::int64_t> step_counts;  // (records, completed) as the step-7 page counts them
        std::pair<int, int> real_failed;                    // count_clips
        episode_joins::RecordPrints record_prints;          // what the judgement of old versions reads
        mutable std::map<std::string, std::string> progress_texts;  // video_progress_text by active clip, as asked
    };
    mutable std::optional<ClipFacts> _clip_facts_held;
    // What a judgement of the episodes is made from: equal readings are
    // judged the same, and an episode whose part of two readings is the
    // same, the rest unchanged, is judged the same by both.
    struct JoinsReading {
        std::string folder;
        episode_joins::FilesPrint files;
        episode_joins::RecordPrints records;
        std::map<std::int64_t, std::uint64_t> settled;  // probes settled, by episode
        bool operator==(const JoinsReading&) const = default;
    };
    struct JoinsJudged {
        JoinsReading reading;
        std::set<std::int64_t> stale;
    };
    // The latest judgement back from the pool (or made for the question).
    std::optional<JoinsJudged> _joins_held;
    // The newest print of the project's files the pool took, for a file look
    // or a judgement, with the wall time (ns) it began: what the window knows
    // of the files.
    struct FilesPrinted {
        std::string folder;
        episode_joins::FilesPrint print;
        std::int64_t taken_ns = 0;
    };
    std::optional<FilesPrinted> _files_printed;
    // Keeps `printed` when it is newer than the one held; true when what it prints changed.
    bool _take_files_print(FilesPrinted printed);
    // The files as last printed and the clip list as it is now (its prints
    // worked out once per change of it); nothing before the files' first print.
    std::optional<JoinsReading> _joins_reading() const;
    // Has the pool print the files and judge them with the clip list as it is
    // now, unless it judges now; the next drawing after its answer asks again.
    void _ask_joins_judged() const;
    // The pool's judgement, back on the GUI thread (nothing: a manifest out
    // of reach, judged again at the next look or change).
    void _joins_judged(std::optional<FilesPrinted> printed, JoinsReading reading,
                       std::optional<episode_joins::Currency> judged);
    // The window's judgement on the pool: a stand-in for a test to hold it at will.
    std::function<std::optional<episode_joins::Currency>(const std::string& folder, const app::Json& clips)> _judge_joins;
    mutable bool _joins_judging = false;
    mutable std::optional<JoinsReading> _joins_unreadable;  // judged to no answer: not asked again as it is
    std::map<std::int64_t, std::uint64_t> _joins_settled_of;  // probes settled, by episode
    // Sends the probes not sent before to the pool; each settled one calls _joins_settled.
    void _ask_probes(std::vector<episode_joins::Probe>& probes) const;
    // The look's reading of the clip files changed since they were whole,
    // back from the pool; `changed`: the look found the files changed.
    void _files_checked(const std::string& folder, episode_joins::Stamp seen, bool changed);
    // The stamps _follow_project_files had the pool take, back on the GUI thread:
    // with one of them changed, the files are judged.
    void _files_looked(const std::string& folder, episode_joins::Stamp seen, FilesPrinted printed);
    bool _files_judging = false;
    // What files_in_place reads of the clip list, made again only when the list's reading changes.
    std::shared_ptr<const app::Json> _place_fields;
    std::optional<std::uint64_t> _place_fields_of;
    std::uint64_t _joins_settled_count = 0;  // probes settled so far
    mutable std::set<std::string> _probes_asked;  // the probes sent to the pool, by episode_joins::probe_key
    const ClipFacts& _clip_facts() const;
    // The wait chips' progress sentence for the remote runs `jobs` (live::wait_progress of the clip list).
    std::string _wait_progress(const app::Json& jobs) const;
    // The own job a confirmed close waits for (empty: none), until when, and the timer that retries the close.
    QString _closing_job;
    double _closing_deadline = 0;
    QTimer* _closing_timer = nullptr;
    // The cost ledger as last read: (file, its version), the read-out's text and whether spending began.
    struct CostRead {
        std::string path;
        std::optional<std::pair<std::int64_t, std::int64_t>> version;
        QString text;
        bool started = false;
    };
    std::optional<CostRead> _cost_read;
    // Refresh buttons waiting for their clip's answer, by "episode/clip".
    std::map<std::string, QPointer<::QPushButton>> _refreshing_clips;

public slots:
    void set_blurred(bool enabled);
    void show_overview();
    void open_config();
    // The column's "剧本模型" and "视频方式" and the import page's model hint, read
    // again from the user configuration; the second also in the other open windows.
    void _refresh_model_read_outs();
    void _refresh_model_read_outs_everywhere();
    void show_step(int step);
    void show_live_progress();
    void _new_project(bool checked = false);
    void _open_project(bool checked = false);
    void _open_project_here(const QString& folder);
    void _open_project_new(const QString& folder);
    // Shows why `folder` cannot be opened, when it cannot; true then.
    bool _refuse_unopenable(const QString& folder);
    void _poll_active_job();
    void _poll_disk_status();
    // At the window's start: a live status whose job has ended or is gone is
    // shown ended at once. True when the status is still live after that.
    bool _status_live_at_open();
    void _tick_remote_wait();
    void _character_image_done(bool ok, const QString& cid, const QString& message);
    void _asset_image_done(bool ok, const QString& key, const QString& message);
    void _asset_image_batch_done(const QString& kind, bool ok, const QString& message);
    void _regen_task_state(const QString& key, const QString& task_state);
    void _regen_queue_finished(int ok_count, int fail_count);
    void _show_image_viewer(const QString& path, const QString& caption = QString());
    void _apply_clip_status_refresh(const QString& episode, const QString& clip_id, const QVariantMap& result);

signals:
    void built();
    // `next` is to take this window's place (a run's end, 新建项目, 本窗打开, an import).
    void handed_over(desktop::MainWindow* next);
    void build_failed();
    void characterImageFinished(bool ok, const QString& cid, const QString& message);
    void assetImageFinished(bool ok, const QString& key, const QString& message);
    void assetImageBatchFinished(const QString& kind, bool ok, const QString& message);
    void regenTaskState(const QString& key, const QString& task_state);
    void regenQueueFinished(int ok_count, int fail_count);
    void clipStatusRefreshed(const QString& episode, const QString& clip_id, const QVariantMap& result);

protected:
    void closeEvent(QCloseEvent* event) override;
};

// The main windows the application owns: start-up's, and every one opened or
// handed over to. One of them that closes, replaced by another or beside
// another still open, leaves the list and is deleted once nothing of it is at
// work; the last one's close ends the program. A window made elsewhere (not
// in the list) is only hidden when it closes.
QList<QPointer<MainWindow>>& _windows();
// Makes `window` one of the application's own windows.
void _own_window(MainWindow* window);

void later_turn(QObject* context, std::function<void()> work);

// Start routine: the one window of the process's first project, then the event loop.
int run(const QString& project_dir = QString());

// The interface font family, or a CJK face standing in for it where it is not installed.
void install_ui_font();

}  // namespace desktop
