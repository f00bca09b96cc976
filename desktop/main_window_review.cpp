// Step review pages and the project overview: which centre page is current,
// the cached step-5 page, review signatures and the in-place refresh of the
// viewed page, and the overview with its ring, episode grid and task table.
#include <QAbstractItemView>
#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableWidget>
#include <QVBoxLayout>
#include <set>

#include "app/project/project_paths.h"
#include "app/base/fields.h"
#include "app/base/value.h"
#include "app/media/video_jobs.h"
#include "app/pipeline/stops.h"
#include "desktop/icons.h"
#include "desktop/main_window.h"
#include "desktop/project_folder.h"
#include "desktop/overview_rules.h"
#include "desktop/pages/asset_page.h"
#include "desktop/pages/review_page.h"
#include "desktop/review_signature.h"
#include "desktop/seams.h"
#include "desktop/video_catalog.h"
#include "desktop/video_signature.h"
#include "desktop/widgets/donut.h"
#include "desktop/widgets/footer_scroll.h"
#include "desktop/widgets/row_action_card.h"
#include "desktop/thread_handoff.h"
#include "desktop/window_state.h"
#include "desktop/window_text.h"

namespace desktop {

using app::Json;
using app::fields::_get;
namespace stdfs = std::filesystem;
namespace T = overview::texts;

namespace {

stdfs::path folder_path(const Json& state) { return stdfs::path(app::value::text_or_empty(_get(state, "folder"))); }
int whole(const Json& value) { return static_cast<int>(app::value::to_int(value).value_or(0)); }

// The figures of the overview ring; episode_videos may make covers with
// ffmpeg, so they are read on a worker and handed back to the GUI thread.
struct OverviewFigures {
    std::vector<VideoEntry> videos;
    video_catalog::VideoProgress progress;
};

// `old_versions`: the episodes step 7 shows as old versions, which count as not finished.
template <typename Apply>
void read_figures(QObject* receiver, stdfs::path folder, int episodes, int clips, std::set<std::int64_t> old_versions,
                  Apply apply) {
    handoff::Guarded<QObject> guard(receiver);
    handoff::start_on_pool([guard, folder, episodes, clips, old_versions = std::move(old_versions), apply]() mutable {
        OverviewFigures figures;
        try {
            figures.videos = video_catalog::episode_videos(folder);
            figures.progress = video_catalog::video_progress(folder, episodes, clips, old_versions);
        } catch (const std::exception&) {
            // Unreadable project files count as absent: nothing playable, no progress.
        }
        handoff::post_to_gui([guard = std::move(guard), figures = std::move(figures), apply]() mutable {
            if (guard) apply(figures);
        });
    });
}

QScrollArea* scroll_area_of(QWidget* page) { return page ? page->findChild<QScrollArea*>() : nullptr; }

// The overview's episode buttons, as many to a row as the window's width
// gives: a window made narrower or wider after the page was built moves the
// buttons into rows of the new count, so none is pushed out of the page.
class EpisodeRows : public QObject {
public:
    EpisodeRows(QWidget* watched, const QWidget* window, QGridLayout* grid, std::vector<QPushButton*> buttons)
        : QObject(watched), _window(window), _grid(grid), _buttons(std::move(buttons)) {
        place(overview::grid_columns(window->width()));
        watched->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize && _window) {
            const int columns = overview::grid_columns(_window->width());
            if (columns != _columns) place(columns);
        }
        return false;
    }

private:
    void place(int columns) {
        _columns = columns;
        for (QPushButton* button : _buttons) _grid->removeWidget(button);
        for (std::size_t i = 0; i < _buttons.size(); ++i)
            _grid->addWidget(_buttons[i], static_cast<int>(i) / columns, static_cast<int>(i) % columns);
    }

    QPointer<const QWidget> _window;
    QGridLayout* _grid;
    std::vector<QPushButton*> _buttons;
    int _columns = 0;
};

}  // namespace

// ----- navigation -------------------------------------------------------

void MainWindow::show_step(int step) {
    const int live = _stage_step(column.run_status_label ? Json(column.run_status_label->text().toStdString())
                                                         : _get(state, "stage"));
    const std::string status = app::value::text_or_empty(_get(state, "status_state"));
    const Json runtime = app::value::truthy(_get(state, "runtime_step")) ? _get(state, "runtime_step") : Json(live);
    if (_review_edit_unsaved(true)) return;
    if ((status == "queued" || status == "running") && step == live) {
        viewing_step.reset();
        _update_step_visual(step, runtime);
        set_checked_quietly(title_bar->overview_button, false);
        _focus_keeper->before_page(center_stack->currentWidget(), live_center);
        center_stack->setCurrentWidget(live_center);
        return;
    }
    if (!_step_available(step)) return;
    // The page on screen shown again (its pictures done, an upload taken) stays where the user had scrolled.
    const bool again = viewing_step == step && review_center && center_stack->currentWidget() == review_center;
    viewing_step = step;
    _update_step_visual(step, runtime);
    _refresh_step_actions();
    set_checked_quietly(title_bar->overview_button, false);
    if (again)
        _rebuild_review_keeping_place(step);
    else
        _rebuild_review_center(step);
}

const std::shared_ptr<BoardHistories>& MainWindow::_board_histories() {
    if (!_kept_boards) _kept_boards = std::make_shared<BoardHistories>();
    return _kept_boards;
}

QWidget* MainWindow::_review_center(int step, bool show_back, const ReviewPlace* place) {
    return new ReviewPage(this, step, show_back, place);
}

bool MainWindow::_review_edit_unsaved(bool tell) {
    // A finished step's page also stands as the live centre, the first page a
    // project opens on.
    for (QWidget* shown : {review_center, live_center})
        if (auto* page = qobject_cast<ReviewPage*>(shown); page && !page->flush_storyboard(false, tell)) return true;
    return false;
}

bool MainWindow::_review_edit_closes(std::vector<QPointer<ReviewPage>>& given_up) {
    for (QWidget* shown : {review_center, live_center}) {
        auto* page = qobject_cast<ReviewPage*>(shown);
        bool give_up = false;
        if (page && !page->close_storyboard(give_up)) return false;
        if (give_up) given_up.emplace_back(page);
    }
    return true;
}

void MainWindow::_rebuild_review_center(int step) {
    QWidget* old = review_center;
    // An edit typed within the autosave's quiet period is written before its page
    // goes; one that cannot be written keeps the page.
    if (_review_edit_unsaved(true)) return;
    // The page built again (a refresh, or the window this one replaced) opens
    // where the user was in it: the file chosen, the text and its undo, the
    // caret and the scroll place, and the focus when it was in the text.
    std::shared_ptr<ReviewPlace> carried = std::exchange(_place_to_take, nullptr);
    if (auto* before = qobject_cast<ReviewPage*>(old); !carried && before && before->step() == step && before->viewer()) {
        // Another writer's save not yet followed goes into the text first, where it is on screen.
        before->_follow_board_file();
        if (auto place = before->place()) carried = std::make_shared<ReviewPlace>(std::move(*place));
    }
    const auto cached = [this](QWidget* page) {
        for (const auto& [s, p] : _review_pages)
            if (p == page) return true;
        return false;
    };
    if (step == 5 && _review_pages.count(5)) {
        const Json signature = _review_signature(5);
        if (!signature.is_null() && signature == _review_page_signatures[5]) {
            QWidget* page = _review_pages[5];
            review_center = page;
            _swap_center(old, page, old && !cached(old));
            return;
        }
    }
    if (step == 5 && _review_pages.count(5)) {
        QWidget* stale = _review_pages[5];
        _review_pages.erase(5);
        _review_page_signatures.erase(5);
        if (stale != old) {
            center_stack->removeWidget(stale);
            stale->deleteLater();
        }
    }
    const bool drop_old = old && !cached(old);
    QWidget* page = step == 2   ? _plot_development_center()
                    : step == 3 ? _story_graph_center()
                                : _review_center(step, true, carried.get());
    review_center = page;
    _swap_center(old, page, drop_old);
    if (auto* fresh = qobject_cast<ReviewPage*>(page);
        carried && carried->focused && fresh && fresh->viewer() && focusWidget() != fresh->viewer())
        fresh->viewer()->setFocus(Qt::OtherFocusReason);
    // A running wait keeps the start it had, so reopening step 7 never resets the shown time.
    if (step == 7 && !remote_timer->isActive() && !_detached_remote_running().empty()) {
        _remote_wait_started = clock().monotonic();
        remote_timer->start();
    }
    const Json signature = _review_signature(step);
    if (step == 5) {
        _review_pages[5] = page;
        _review_page_signatures[5] = signature;
    }
    if (!signature.is_null()) _review_signatures[step] = signature;
}

void MainWindow::show_live_progress() {
    if (_review_edit_unsaved(true)) return;
    viewing_step.reset();
    _focus_keeper->before_page(center_stack->currentWidget(), live_center);
    center_stack->setCurrentWidget(live_center);
    set_checked_quietly(title_bar->overview_button, false);
    const Json step = _reported_step(_get(state, "runtime_step"), _get(state, "stage"),
                                     app::value::truthy(_get(state, "step")) ? _get(state, "step") : Json(1));
    _sync_live_center(_get(state, "status_state"), step);
    _update_step_visual(step, step);
    _refresh_step_actions();
}

void MainWindow::_show_page(QWidget*& slot, QWidget* page) {
    QWidget* old = slot;
    slot = page;
    _swap_center(old, page, old != nullptr);
}

// The new page is made current before the old one leaves the stack: taking out
// the current page would first show one of its neighbours, polished, laid out
// and painted for nothing.
void MainWindow::_swap_center(QWidget* old, QWidget* page, bool delete_old) {
    if (center_stack->indexOf(page) < 0) center_stack->addWidget(page);
    _focus_keeper->before_page(center_stack->currentWidget(), page);
    center_stack->setCurrentWidget(page);
    if (!old || old == page) return;
    center_stack->removeWidget(old);
    // Let go on a later turn: a big page's teardown would otherwise share the
    // stall of the new page's first paint.
    if (delete_old) later_turn(old, [old] { old->deleteLater(); });
}

// ----- signatures and the in-place refresh --------------------------------

Json MainWindow::_review_signature(int step) const {
    if (step == 5) {
        // The completed asset pictures the live pages list, with each file's metadata.
        Json pictures = Json::array();
        for (const auto& [label, name, path, size, mtime] : _asset_picture_signature())
            pictures.push_back(Json::array({label, name, path, size, mtime}));
        return Json::array({5, pictures});
    }
    Json signature = review_signature::of(folder_path(state), step, _get(state, "tasks"),
                                          step == 7 ? _unexplained_joins() : Json());
    // Among the old versions, those whose clips are all made but joined
    // before one of them was made again.
    if (step == 7 && signature.is_array() && signature.size() == 5 && signature[4].is_array()) {
        const EpisodeMarks marks = _episode_marks();
        std::set<std::int64_t> older(marks.old);
        for (const Json& episode : signature[4])
            if (episode.is_number_integer()) older.insert(episode.get<std::int64_t>());
        signature[4] = Json::array();
        for (const std::int64_t episode : older) signature[4].push_back(episode);
        // Those not judged yet: the page is drawn again once they are.
        if (marks.all_unjudged || !marks.unjudged.empty())
            signature.push_back(marks.all_unjudged ? Json(true) : Json(marks.unjudged));
    }
    return signature;
}

void MainWindow::_note_own_review_change(int step, const stdfs::path& file) {
    auto it = _review_signatures.find(step);
    if (it == _review_signatures.end() || !it->second.is_array() || it->second.size() < 2 || !it->second[1].is_array())
        return;
    std::error_code ec;
    const auto size = stdfs::file_size(file, ec);
    if (ec) return;
    // (file name, size) entries: only the file written here changes, so a
    // board the run wrote meanwhile still rebuilds the page.
    for (Json& entry : it->second[1])
        if (entry.is_array() && entry.size() == 2 && entry[0] == file.filename().string()) {
            entry[1] = static_cast<std::uint64_t>(size);
            return;
        }
}

void MainWindow::_refresh_step_review_if_viewing(const Json& step_value) {
    const int step = app::value::is_empty(step_value) ? 0 : whole(step_value);
    if (step != 2 && step != 4 && step != 5 && step != 6 && step != 7) return;
    if (!viewing_step || *viewing_step != step) return;
    if (_asset_image_pending || _image_pending) return;
    if (!review_center || center_stack->currentWidget() != review_center) return;
    // A project gone from its path keeps the page on screen as it is.
    if (project_folder_gone(folder_of(state))) return;
    const Json signature = _review_signature(step);
    if (signature.is_null()) return;
    auto it = _review_signatures.find(step);
    if (it != _review_signatures.end() && it->second == signature) return;
    // A typed edit that cannot be saved keeps its page until the user has dealt with it.
    if (_review_edit_unsaved(false)) return;
    _review_signatures[step] = signature;
    _rebuild_review_keeping_place(step);
}

void MainWindow::_rebuild_review_keeping_place(int step) {
    QScrollArea* area = scroll_area_of(review_center);
    const int scrolled = area ? area->verticalScrollBar()->value() : 0;
    const int view_height = area ? area->viewport()->height() : 0;
    // Still alive here: a page left is let go on a later turn.
    const QPointer<ReviewPage> before = qobject_cast<ReviewPage*>(review_center);
    _rebuild_review_center(step);
    if (auto* page = qobject_cast<ReviewPage*>(review_center)) {
        page->keep_place(scrolled, view_height, before);
    } else if (QScrollArea* fresh = scroll_area_of(review_center)) {
        fresh->verticalScrollBar()->setValue(scrolled);
    }
}

// ----- overview -----------------------------------------------------------

void MainWindow::show_overview() {
    if (_review_edit_unsaved(true)) {
        set_checked_quietly(title_bar->overview_button, false);
        return;
    }
    // The page shows the state in hand at once; the project's files are read
    // again on a worker (a finished series' job list alone is megabytes) and
    // the page is built again only if they changed what it shows.
    const std::string folder = app::value::text_or_empty(_get(state, "folder"));
    const std::string preferred = folder.empty() ? _bound_project.toStdString() : folder;
    _set_episode_shape({}, {}, {}, false);
    _show_page(overview_center, _overview_center());
    set_checked_quietly(title_bar->overview_button, true);
    // Gone from its path, the project has nothing to read again: the reading
    // would fall back to another project of the projects folder.
    if (project_folder_gone(folder)) return;
    const int reading = ++_overview_state_reads;
    _overview_drawn = _overview_drawn_now();
    handoff::Guarded<MainWindow> window(this);
    handoff::start_on_pool([window, preferred, carried = carried_settings(state), reading]() mutable {
        Json fresh;
        std::optional<std::pair<std::int64_t, std::int64_t>> version;
        try {
            // Taken before the list is read: what is read then is at least as new.
            version = file_version((stdfs::path(preferred) / app::pipeline::VIDEO_JOBS_FILE).string());
            fresh = desktop::_load_project_state(preferred, carried);
        } catch (const std::exception&) {
            return;  // the state in hand stays
        }
        handoff::post_to_gui([window = std::move(window), fresh = std::move(fresh), version, reading]() mutable {
            if (window && reading == window->_overview_state_reads) window->_apply_overview_state(std::move(fresh), version);
        });
    });
}

MainWindow::OverviewDrawn MainWindow::_overview_drawn_now() const {
    OverviewDrawn drawn{Json::object()};
    if (state.is_object())
        for (const auto& [key, value] : state.items())
            if (key != "tasks") drawn.rest[key] = value;  // the clip list (megabytes) is told by its reading instead
    const Json& tasks = _get(state, "tasks");
    drawn.generation = _clip_list_read.generation();
    drawn.list = tasks.is_array() ? static_cast<const void*>(&tasks.get_ref<const Json::array_t&>()) : nullptr;
    drawn.size = tasks.is_array() ? tasks.size() : 0;
    return drawn;
}

void MainWindow::_apply_overview_state(Json fresh, std::optional<std::pair<std::int64_t, std::int64_t>> tasks_version) {
    // The pollers go on changing the state in hand while the reading is out:
    // the page is then older than that state, even if the reading matches it.
    const bool moved_on = _overview_drawn_now() != _overview_drawn;
    const Json before = std::move(state);
    state = std::move(fresh);
    // The pollers' reading of the clip list may be newer than this one: unless
    // both saw the same version of the file, the next poll reads it again.
    const std::string list_path = (folder_path(state) / app::pipeline::VIDEO_JOBS_FILE).string();
    if (!tasks_version || !_tasks_version || _tasks_version->first != list_path || _tasks_version->second != *tasks_version)
        _tasks_version.reset();
    _follow_project_folder();
    _clip_list_read.forget();
    _set_episode_shape({}, {}, {}, false);
    if ((moved_on || state != before) && overview_center && center_stack->currentWidget() == overview_center)
        _show_page(overview_center, _overview_center());
}

QScrollArea* MainWindow::_overview_center() {
    auto* scroll = new FooterScroll;
    scroll->setAccessibleName(T::TITLE);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget;
    content->setObjectName("workspace");
    auto* root = new QVBoxLayout(content);
    root->setContentsMargins(20, 18, 18, 10);
    root->setSpacing(14);
    scroll->setWidget(content);
    const stdfs::path project = folder_path(state);

    auto* header = new QGridLayout;
    header->setColumnStretch(0, 1);
    header->setColumnStretch(2, 1);
    auto* heading = new QVBoxLayout;
    heading->setSpacing(4);
    auto* title = new QLabel(T::TITLE);
    title->setObjectName("title");
    auto* subtitle = new QLabel(project.empty() ? QString(T::NO_PROJECT) : q(app::value::text_or_empty(_get(state, "title"))));
    subtitle->setObjectName("muted");
    subtitle->setWordWrap(true);
    heading->addWidget(title);
    heading->addWidget(subtitle);
    header->addLayout(heading, 0, 0);
    auto* figures = new QHBoxLayout;
    figures->addStretch();
    const auto add_figure = [&](const QString& value, const QString& caption) {
        auto* card = new QVBoxLayout;
        card->setSpacing(2);
        card->setAlignment(Qt::AlignTop);
        auto* number = new QLabel(value);
        number->setObjectName("metric");
        number->setAlignment(Qt::AlignCenter);
        auto* under = new QLabel(caption);
        under->setAlignment(Qt::AlignCenter);
        card->addWidget(number);
        card->addWidget(under);
        figures->addLayout(card);
        figures->addSpacing(26);
    };
    add_figure(overview::figure(_get(state, "episodes"), false), overview::episodes_caption(_get(state, "outline_episodes")));
    add_figure(overview::figure(_get(state, "clips"), true), T::PLANNED_CLIPS);
    header->addLayout(figures, 0, 2);
    root->addLayout(header);

    auto* close = new QPushButton(icon("close", "#cdd8cf", 22), "");
    close->setObjectName("overviewClose");
    close->setFixedSize(44, 44);
    close->setIconSize(QSize(22, 22));
    close->setCursor(Qt::PointingHandCursor);
    close->setAccessibleName(T::CLOSE_NAME);
    close->setToolTip(T::CLOSE_TIP);
    close->setStyleSheet(
        "QPushButton#overviewClose{background:#1b221d;border:1px solid #33402f;border-radius:22px;padding:0;"
        "text-align:center;}"
        "QPushButton#overviewClose:hover,QPushButton#overviewClose:focus{background:#283522;border-color:#c8ff24;}"
        "QPushButton#overviewClose:pressed{background:#20291d;border-color:#a6d81c;}");
    connect(close, &::QPushButton::clicked, this, [this] { show_live_progress(); });
    scroll->pin_footer(close);

    if (project.empty()) {
        auto* select = new QPushButton(T::SELECT_NOVEL, nullptr, ButtonGlyph{"file", true});
        select->setObjectName("primary");
        connect(select, &::QPushButton::clicked, this, [this] { _select_novel(); });
        root->addWidget(select, 0, Qt::AlignLeft);
        root->addStretch();
        return scroll;
    }

    const int episodes = whole(_get(state, "episodes"));
    auto* progress_card = _panel();
    auto* progress_row = new QHBoxLayout(progress_card);
    progress_row->setContentsMargins(18, 16, 18, 16);
    progress_row->setSpacing(18);
    overview_donut = new Donut(0);
    progress_row->addWidget(overview_donut, 0, Qt::AlignTop);
    auto* rows = new QVBoxLayout;
    rows->setSpacing(12);
    auto* progress_title = new QLabel(T::PROGRESS);
    progress_title->setObjectName("section");
    rows->addWidget(progress_title);
    overview_video_labels.clear();
    const std::string stage = app::value::text_or_empty(_get(state, "stage"));
    const std::string message = app::value::text_or_empty(_get(state, "message"));
    const std::pair<const char*, QString> figures_at_build[] = {
        {T::ROW_STAGE, stage.empty() ? QString(T::STAGE_IDLE) : q(stage)},
        {T::ROW_MESSAGE, message.empty() ? QString(T::MESSAGE_IDLE) : q(message)},
        {T::ROW_EPISODES, T::COUNTING},
        {T::ROW_CLIPS, T::COUNTING},
    };
    for (const auto& [key, value] : figures_at_build) {
        auto* row = new QHBoxLayout;
        row->setSpacing(12);
        auto* key_label = new QLabel(key);
        key_label->setMinimumWidth(86);
        auto* value_label = new QLabel(value);
        value_label->setWordWrap(true);
        value_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        value_label->setStyleSheet("font-weight:700");
        row->addWidget(key_label);
        row->addWidget(value_label, 1);
        rows->addLayout(row);
        overview_video_labels[key] = value_label;
    }
    progress_row->addLayout(rows, 1);
    root->addWidget(progress_card);

    auto* pipeline = _panel();
    auto* pipeline_column = new QVBoxLayout(pipeline);
    pipeline_column->setContentsMargins(8, 10, 8, 10);
    pipeline_column->setSpacing(8);
    auto* pipeline_header = new QHBoxLayout;
    pipeline_header->addWidget(new QLabel(overview::pipeline_header(_get(state, "episodes"))));
    pipeline_header->addStretch();
    pipeline_column->addLayout(pipeline_header);
    auto* grid = new QGridLayout;
    grid->setSpacing(6);
    std::vector<QPushButton*> episode_buttons;
    for (int n = 1; n <= episodes; ++n) {
        auto* button = new QPushButton(icon("pending", "#8f9993", 15), overview::episode_face(n));
        button->setEnabled(false);
        button->setToolTip(T::NOT_MADE);
        episode_buttons.push_back(button);
    }
    pipeline_column->addLayout(grid);
    new EpisodeRows(pipeline, this, grid, episode_buttons);
    root->addWidget(pipeline);

    root->addStretch();
    // The task table sits below the fold and costs as much as the rest of the
    // page: it joins on the next turn, above the closing stretch.
    const Json& tasks = _get(state, "tasks");
    if (tasks.is_array() && !tasks.empty()) {
        later_turn(content, [this, page = QPointer<QScrollArea>(scroll), root, project, close = QPointer<QWidget>(close)] {
            if (!page || overview_center != page) return;  // built again meanwhile: that page has its own
            const Json& now = _get(state, "tasks");
            if (!now.is_array() || now.empty()) return;
            QFrame* card = _overview_task_card(now, project);
            root->insertWidget(root->count() - 1, card);
            // Tab goes from the table's last row on to the close button below it, not round to the title bar.
            QWidget* last = nullptr;
            for (auto* button : card->findChildren<::QPushButton*>()) last = button;
            if (last && close) QWidget::setTabOrder(last, close);
            _focus_keeper->joined(card);
        });
    }

    // The playable episodes and the real progress arrive from the worker.
    QPointer<QHBoxLayout> header_row(nullptr);
    QPointer<QWidget> pipeline_guard(pipeline);
    const bool step7 = _step_available(7);
    _overview_marks = nullptr;
    const EpisodeMarks marks = _episode_marks();
    const bool unjudged = marks.all_unjudged || !marks.unjudged.empty();
    read_figures(content, project, episodes, whole(_get(state, "clips")), marks.unfinished(episodes),
                 [this, pipeline_guard, pipeline_header, episode_buttons, project, episodes, step7, unjudged](
                     const OverviewFigures& figures) {
                     if (!pipeline_guard) return;
                     _apply_overview_figures(figures.progress, episodes);
                     // Counted without episodes judged since: counted again as they are known now.
                     if (unjudged) _refresh_overview_video_progress(QString(), QString());
                     std::vector<std::pair<QPointer<QPushButton>, VideoEntry>> marked;
                     for (const VideoEntry& video : figures.videos) {
                         if (video.episode < 1 || video.episode > episodes) continue;
                         QPushButton* button = episode_buttons[static_cast<std::size_t>(video.episode - 1)];
                         button->setIcon(icon("play", "#c8ff24", 15));
                         button->setEnabled(true);
                         marked.emplace_back(button, video);
                         const std::string path = video.path;
                         connect(button, &::QPushButton::clicked, this, [this, project, path] { _play_video(project, path); });
                     }
                     // Marked as judged now, and again as each judgement comes back.
                     _overview_marks = [this, marked = std::move(marked)] {
                         const EpisodeMarks marks = _episode_marks();
                         for (const auto& [button, video] : marked)
                             if (button) button->setToolTip(q(live_video_kind(video.episode, video.kind, marks)));
                     };
                     _overview_marks();
                     if (!figures.videos.empty() && step7) {
                         auto* view = new QPushButton(T::VIEW_VIDEOS, nullptr, ButtonGlyph{"play"});
                         connect(view, &::QPushButton::clicked, this, [this] { show_step(7); });
                         pipeline_header->addWidget(view);
                     }
                 });
    return scroll;
}

QFrame* MainWindow::_overview_task_card(const Json& tasks, const stdfs::path& project) {
    // Its row buttons are in a screen reader's tree under the card.
    auto* card = new RowActionCard;
    card->setObjectName("panel");
    auto* column_layout = new QVBoxLayout(card);
    auto* title = new QLabel(overview::tasks_title(_get(state, "status_state"), active_job_id));
    title->setObjectName("section");
    column_layout->addWidget(title);
    const std::size_t first = tasks.size() > 20 ? tasks.size() - 20 : 0;
    const int count = static_cast<int>(tasks.size() - first);
    auto* table = new QTableWidget(count, 6);
    table->setHorizontalHeaderLabels(overview::task_headers());
    table->setTabKeyNavigation(false);  // Tab leaves the table, as it leaves any other control
    table->setAccessibleName(title->text());
    set_focus_key(table, "clipTable");
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table->horizontalHeader()->setMinimumSectionSize(84);
    table->verticalHeader()->hide();
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // A paid task shows from its create on: its client records it beside the
    // clip before the clip's own record hears of it.
    const auto stem_of = [](const Json& record, const char* suffix) {
        return app::video_jobs::clip_stem(_get(record, "episode"), _get(record, "clip_id"), suffix);
    };
    std::set<std::string> stems;
    for (std::size_t i = first; i < tasks.size(); ++i)
        if (tasks[i].is_object())
            for (const char* suffix : {"", "_16x9"}) stems.insert(stem_of(tasks[i], suffix));
    const auto recorded = app::video_jobs::recorded_tasks(project / "06_video_clips", stems);
    // A clip file that the window's look found no longer plays gets no play button (nothing is decoded here).
    const auto joined = episode_joins::joined_clip_versions(project);
    const auto plays = [&](const Json& record, const std::string& path) {
        return app::video_jobs::clip_file_plays(record, path, app::video_jobs::joined_version(joined, path),
                                                app::video_jobs::ClipCheck::known_only);
    };
    for (int row = 0; row < count; ++row) {
        const Json& given = tasks[first + static_cast<std::size_t>(row)];
        Json found;
        for (const char* suffix : {"", "_16x9"})
            if (given.is_object() && found.is_null())
                if (const auto it = recorded.find(stem_of(given, suffix)); it != recorded.end()) found = it->second;
        const Json record = overview::with_recorded_task(given, found);
        const auto cells = overview::task_cells(record);
        table->setItem(row, 0, new QTableWidgetItem(cells.place));
        auto* status = new QTableWidgetItem(cells.status);
        status->setToolTip(cells.status_tip);
        table->setItem(row, 1, status);
        table->setItem(row, 2, new QTableWidgetItem(cells.duration));
        auto* id = new QTableWidgetItem(cells.task_id);
        id->setToolTip(cells.task_tip);
        table->setItem(row, 3, id);
        const QString episode = q(app::value::text_or_empty(_get(record, "episode")));
        const QString clip_id = q(app::value::text_or_empty(_get(record, "clip_id")));
        // The row's buttons are told apart by their clip, on screen readers and across rebuilds.
        const QString whose = clip_id.isEmpty() ? cells.place : clip_id;
        const auto name_row_button = [&](::QPushButton* button, const QString& action, const char* key) {
            set_card_name(button, action, whose);
            set_focus_key(button, "clip:" + episode + "/" + clip_id + ":" + key);
        };
        const std::string path = app::project_paths::current_path(project, app::value::text_or_empty(_get(record, "path")));
        std::error_code ec;
        if (app::value::text_or_empty(_get(record, "status")) == "completed" && !path.empty() &&
            stdfs::is_regular_file(path, ec) && plays(record, path)) {
            QWidget* holder = card->cell(table, row, 4);
            auto* holder_row = new QHBoxLayout(holder);
            holder_row->setContentsMargins(0, 0, 0, 0);
            holder_row->setAlignment(Qt::AlignCenter);
            auto* play = new QPushButton(icon("play", "#c8ff24", 15), "");
            play->setObjectName("clipPlay");
            play->setCursor(Qt::PointingHandCursor);
            play->setFixedSize(28, 28);
            play->setIconSize(QSize(15, 15));
            play->setStyleSheet(
                "QPushButton#clipPlay{background:#1b221d;border:1px solid #33402f;border-radius:14px;padding:0;"
                "text-align:center;}"
                "QPushButton#clipPlay:hover{background:#283522;border-color:#c8ff24;}"
                "QPushButton#clipPlay:pressed{background:#20291d;border-color:#a6d81c;}");
            play->setToolTip(T::PLAY_TIP + clip_id);
            name_row_button(play, T::PLAY, "play");
            connect(play, &::QPushButton::clicked, this, [this, project, path] { _play_video(project, path); });
            holder_row->addWidget(play);
            table->setCellWidget(row, 4, holder);
        }
        if (cells.refresh || cells.stop) {
            QWidget* holder = card->cell(table, row, 5);
            auto* holder_row = new QHBoxLayout(holder);
            holder_row->setContentsMargins(4, 2, 4, 2);
            holder_row->setSpacing(5);
            holder_row->setAlignment(Qt::AlignCenter);
            const auto action = [&](const char* face, const char* name, const char* tip, const char* look) {
                auto* button = new QPushButton(face);
                button->setObjectName(name);
                button->setToolTip(tip);
                button->setCursor(Qt::PointingHandCursor);
                button->setStyleSheet(look);
                holder_row->addWidget(button);
                return button;
            };
            if (cells.refresh) {
                auto* refresh = action(T::REFRESH, "clipRefresh", T::REFRESH_TIP,
                                       "QPushButton#clipRefresh{background:#263039;color:#bcd7e8;border:1px solid #3b505e;"
                                       "border-radius:6px;padding:3px 8px;font-size:11px;}"
                                       "QPushButton#clipRefresh:hover{background:#334654;}");
                name_row_button(refresh, T::REFRESH, "refresh");
                connect(refresh, &::QPushButton::clicked, this,
                        [this, episode, clip_id, refresh] { _refresh_clip_status(episode, clip_id, refresh); });
            }
            if (cells.stop) {
                auto* stop = action(T::STOP, "clipStop", T::STOP_TIP,
                                    "QPushButton#clipStop{background:#3a1f24;color:#ff8a94;border:1px solid #6b323b;"
                                    "border-radius:6px;padding:3px 8px;font-size:11px;}"
                                    "QPushButton#clipStop:hover{background:#5a2a33;}");
                name_row_button(stop, T::STOP, "stop");
                connect(stop, &::QPushButton::clicked, this, [this, episode, clip_id, stop, table, row] {
                    _stop_one_clip(episode, clip_id, stop, table, row);
                });
            }
            table->setCellWidget(row, 5, holder);
        }
    }
    table->setFixedHeight(overview::table_height(count));
    column_layout->addWidget(table);
    return card;
}

void MainWindow::_play_video(const stdfs::path& project, const std::string& path) {
    // Only the project's own video files reach the system opener.
    if (const auto file = overview::playable(project, path)) opener().open(q(file->string()));
}

void MainWindow::_apply_overview_figures(const video_catalog::VideoProgress& progress, int episodes) {
    if (overview_donut) overview_donut->set_value(progress.percentage);
    if (QLabel* label = overview_video_labels.value(T::ROW_EPISODES))
        label->setText(QString("%1 / %2").arg(progress.episodes).arg(episodes));
    if (QLabel* label = overview_video_labels.value(T::ROW_CLIPS)) label->setText(QString::number(progress.clips));
}

void MainWindow::_refresh_overview_video_progress(const QString& stage, const QString& message) {
    if (!overview_center || center_stack->currentWidget() != overview_center) return;
    const stdfs::path project = folder_path(state);
    if (project.empty()) return;
    if (!stage.isEmpty())
        if (QLabel* label = overview_video_labels.value(T::ROW_STAGE)) label->setText(stage);
    if (!message.isEmpty())
        if (QLabel* label = overview_video_labels.value(T::ROW_MESSAGE)) label->setText(message);
    if (_overview_reading) return;  // one reading at a time; the next tick asks again
    _overview_reading = true;
    const int episodes = whole(_get(state, "episodes"));
    read_figures(this, project, episodes, whole(_get(state, "clips")), _episode_marks().unfinished(episodes),
                 [this, episodes](const OverviewFigures& figures) {
                     _overview_reading = false;
                     _apply_overview_figures(figures.progress, episodes);
                 });
}

}  // namespace desktop
