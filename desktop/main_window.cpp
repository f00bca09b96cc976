#include "desktop/main_window.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGraphicsBlurEffect>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <deque>
#include <utility>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/base/fields.h"
#include "app/base/system_errors.h"
#include "app/base/value.h"
#include "app/project/brand.h"
#include "app/project/runtime_paths.h"
#include "app/project/skill_library.h"
#include "desktop/constants.h"
#include "desktop/dialogs/message_dialogs.h"
#include "desktop/dialogs/project_manager_dialog.h"
#include "desktop/icons.h"
#include "desktop/keyboard_focus.h"
#include "desktop/model_config.h"
#include "desktop/pages/review_page.h"
#include "desktop/qt_translations.h"
#include "desktop/quit_signals.h"
#include "desktop/search_path.h"
#include "desktop/step_model.h"
#include "desktop/story_graph.h"
#include "desktop/theme.h"
#include "desktop/thread_handoff.h"
#include "desktop/wheel_guard.h"
#include "desktop/widgets/rounded_surface.h"
#include "desktop/widgets/window_shadow.h"
#include "desktop/window_state.h"

namespace desktop {

using app::Json;
using app::fields::_get;

namespace {

QString resolved_path(const QString& path) {
    if (path.isEmpty()) return QString();
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

// Draws each plain text the window shows once, off screen and in its widget's
// font: the glyphs the first paint needs are loaded and cached in a turn of
// their own instead of within that paint.
void warm_glyphs(QWidget* window) {
    QImage sheet(1024, 64, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&sheet);
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        QString text;
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            if (label->textFormat() == Qt::RichText ||
                (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text())))
                continue;
            text = label->text();
        } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            text = button->text();
        }
        if (text.isEmpty() || !widget->isVisibleTo(window)) continue;
        widget->ensurePolished();
        painter.setFont(widget->font());
        painter.drawText(QRect(0, 0, sheet.width(), sheet.height()), Qt::TextWordWrap, text);
    }
}

// The heap keeps most of what a deleted window freed (its pages and pictures
// are many small pieces among the ones still in use): handed back to the
// system, on the pool, so a day of runs does not grow the process by a
// window's worth at each run's end.
void give_back_freed_memory() {
#ifdef __GLIBC__
    handoff::start_on_pool([] { malloc_trim(0); });
#endif
}

// Comparable with file times.
std::int64_t wall_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The sidebar's own rows: icon, name, description.
struct SidebarRow {
    const char* icon;
    const char* name;
    const char* subtitle;
};
const SidebarRow SIDEBAR_ROWS[7] = {
    {"script", "小说导入", "上传原著 / 文本解析"},  {"bible", "剧情发展", "主线 / 人物 / 关键事件"},
    {"outline", "全剧大纲", "多集剧情结构"},        {"script", "逐集剧本", "台词 / 场次 / 连续性"},
    {"person", "角色资产", "角色形象 / 人物档案"},  {"frame", "导演分镜", "镜头设计 / 画面提示"},
    {"play", "视频生成", "批量生成 / 监控管理"},
};

// Work waiting for a later turn of the GUI thread's loop, oldest first. One
// piece runs per turn: zero timers started apart but due together would all
// run in one pass, and the loop would not turn between them.
class LaterTurns : public QObject {
public:
    LaterTurns() {
        _timer.setSingleShot(true);
        _timer.setInterval(0);
        connect(&_timer, &QTimer::timeout, this, &LaterTurns::_run_one);
    }
    void add(QObject* context, std::function<void()> work) {
        _pieces.push_back({context, std::move(work)});
        if (!_timer.isActive()) _timer.start();
    }

private:
    struct Piece {
        QPointer<QObject> context;
        std::function<void()> work;
    };
    void _run_one() {
        while (!_pieces.empty()) {
            Piece piece = std::move(_pieces.front());
            _pieces.pop_front();
            if (!piece.context) continue;  // its object is gone, and the work with it
            // Started first: a piece that opens a dialog turns the loop, and the rest go on.
            if (!_pieces.empty()) _timer.start();
            piece.work();
            return;
        }
    }
    std::deque<Piece> _pieces;
    QTimer _timer;
};

}  // namespace

// Runs `work` on a later turn of the event loop, after the input, paints and
// timers already waiting, unless `context` is gone by then. Unlike a queued
// call it is not run in the same pass over the queue as the work that asked for it.
void later_turn(QObject* context, std::function<void()> work) {
    static auto* turns = new LaterTurns;  // never destroyed: Qt's own statics go first
    turns->add(context, std::move(work));
}

QList<QPointer<MainWindow>>& _windows() {
    static QList<QPointer<MainWindow>> windows;
    return windows;
}

void _own_window(MainWindow* window) {
    if (!_windows().contains(window)) _windows().append(window);
}

MainWindow::MainWindow(bool fresh, const QString& project_dir, Building building)
    : MainWindow(project_dir,
                 // Run on this thread in the constructor: the clip list is read
                 // through the window's own reader, whose first reading then
                 // parses only what changed since.
                 std::async(std::launch::deferred,
                            [this, fresh, preferred = resolved_path(project_dir).toStdString()] {
                                return fresh ? desktop::_empty_state()
                                             : desktop::_load_project_state(preferred, Json::object(), &_clip_list_read);
                            }),
                 wall_ns(), building) {}

MainWindow::MainWindow(const QString& project_dir, std::future<Json> reading, std::int64_t read_from_ns,
                       Building building)
    : QMainWindow(nullptr),
      _safe_render(qgetenv("VNT_SAFE_RENDER") == "1"),
      _bound_project(resolved_path(project_dir)),
      _files_read_from_ns(read_from_ns) {
    load_image_plugins_early();
    _last_work = {Json(), Json()};
    _last_work_at = monotonic_seconds();
    _ensure_automatic_model_config();
    setWindowIcon(app_icon());
    Qt::WindowFlags flags = Qt::Window | Qt::FramelessWindowHint;
    if (!_safe_render) flags |= Qt::NoDropShadowWindowHint;
    setWindowFlags(flags);
    setAttribute(Qt::WA_TranslucentBackground, !_safe_render);
    resize(1536, 960);
    setMinimumSize(1200, 760);
    setStyleSheet(QSS());
    install_keyboard_focus();
    install_wheel_guard();
    _focus_keeper = new FocusKeeper(
        this, {[this] { return center_stack ? center_stack->currentWidget() : nullptr; },
               // The sidebar and the title bar take the focus only from the user.
               [this] { return std::vector<QWidget*>{title_bar, findChild<QWidget*>("sidebar")}; },
               [this] { return std::vector<QWidget*>{column.stop_button, column.run_button}; }});
    _center_on_screen();

    // The shadow is painted by the root from a picture made once per size.
    QWidget* root = _safe_render ? new QWidget : new WindowShadow(18, 26, QColor(0, 0, 0, 150), QPoint(0, 4));
    root->setObjectName("windowRoot");
    setCentralWidget(root);
    auto* root_layout = new QVBoxLayout(root);
    const auto margins = _outer_margins(_safe_render);
    root_layout->setContentsMargins(margins[0], margins[1], margins[2], margins[3]);
    root_layout->setSpacing(0);
    auto* surface = new RoundedSurface(_safe_render ? 0 : 18);
    surface->setObjectName("windowSurface");
    if (auto* shadow = qobject_cast<WindowShadow*>(root)) shadow->set_surface(surface, surface->radius());
    if (_safe_render) {
        root->setStyleSheet("QWidget#windowRoot { background: #0d100f; }");
        surface->setStyleSheet("QFrame#windowSurface { border-radius: 0; background: #0d100f; }");
    }
    auto* surface_layout = new QVBoxLayout(surface);
    surface_layout->setContentsMargins(0, 0, 0, 0);
    surface_layout->setSpacing(0);

    remote_timer = new QTimer(this);
    remote_timer->setInterval(1000);
    connect(remote_timer, &QTimer::timeout, this, &MainWindow::_tick_remote_wait);

    title_bar = new TitleBar(this);
    surface_layout->addWidget(title_bar);
    // Everything from here on shows the project.
    state = reading.get();
    _follow_project_folder();
    _update_window_title();
    _body = new QHBoxLayout;
    _body->setSpacing(0);
    auto* body_widget = new QWidget;
    body_widget->setLayout(_body);
    surface_layout->addWidget(body_widget, 1);
    root_layout->addWidget(surface, 1);

    job_timer = new QTimer(this);
    job_timer->setInterval(800);
    connect(job_timer, &QTimer::timeout, this, &MainWindow::_poll_active_job);
    // The disk's record is read on the turn after the job's own poll: a tick in
    // which the job ends also hands over its pages, and each is a stall of its own.
    connect(job_timer, &QTimer::timeout, this, [this] { later_turn(this, [this] { _poll_disk_status(); }); });

    connect(this, &MainWindow::characterImageFinished, this, &MainWindow::_character_image_done);
    connect(this, &MainWindow::assetImageFinished, this, &MainWindow::_asset_image_done);
    connect(this, &MainWindow::assetImageBatchFinished, this, &MainWindow::_asset_image_batch_done);
    connect(this, &MainWindow::regenTaskState, this, &MainWindow::_regen_task_state);
    connect(this, &MainWindow::regenQueueFinished, this, &MainWindow::_regen_queue_finished);
    connect(this, &MainWindow::clipStatusRefreshed, this, &MainWindow::_apply_clip_status_refresh);

    // A timer the window owns, so closing the window also cancels the check.
    _resume_timer = new QTimer(this);
    _resume_timer->setSingleShot(true);
    _resume_timer->setInterval(1000);
    connect(_resume_timer, &QTimer::timeout, this, &MainWindow::_resume_if_interrupted);
    _files_timer = new QTimer(this);
    _files_timer->setInterval(2000);
    connect(_files_timer, &QTimer::timeout, this, &MainWindow::_follow_project_files);

    if (building == Building::at_once) {
        for (int part = 0; part <= LAST_PART; ++part) _build_part(part);
    } else {
        later_turn(this, [this] { _build_in_turns(0); });
    }
}

// The body's parts in the order they sit and are made: the sidebar, the
// centre page, the right-hand column, then what starts the window's work.
// Each part is styled as it joins the window, so its cost stays with its turn.
void MainWindow::_build_part(int part) {
    switch (part) {
    case 0:
        _body->addWidget(_sidebar());
        break;
    case 1:
        center_stack = new QStackedWidget;
        live_center = _center();
        center_stack->addWidget(live_center);
        _live_center_signature = _live_signature();
        _body->addWidget(center_stack, 1);
        break;
    case 2:
        _body->addWidget(_rightbar());
        break;
    default: {
        const bool live = _status_live_at_open();
        const std::string status = app::value::text_or_empty(_get(state, "status_state"));
        if (live && (status == "queued" || status == "running")) {
            const auto progress = app::value::to_int(_get(state, "progress"));
            _set_running_controls(progress ? static_cast<int>(*progress) : 0);
        }
        if (live) {
            job_timer->start();
            _set_project_switch_locked(true);
        }
        _resume_timer->start();
        _follow_project_files();  // what the window was drawn from, to tell a change from
        _files_timer->start();
        _built = true;
        emit built();
        // Half a second on, the window painted and idle: the story pages' faces,
        // loaded then in a turn of their own, cost their first page nothing.
        QTimer::singleShot(500, this, [] { warm_story_fonts(); });
        break;
    }
    }
}

void MainWindow::_build_in_turns(int part) {
    try {
        _build_part(part);
        if (part < LAST_PART) later_turn(this, [this, part] { _build_in_turns(part + 1); });
    } catch (const std::exception& e) {
        // A window that cannot be built is dropped whole: a window it was to
        // replace stays as it is, as when building at once failed in its tick.
        _build_error = QString::fromUtf8(app::error_text(e));
        emit build_failed();
        deleteLater();
    }
}

void MainWindow::show_when_built(std::function<void()> then, std::function<void()> first) {
    if (!isVisible()) _first_paint_pending = true;
    // Laid out at its size on a turn of its own, then shown: showing and the
    // first paint that follows it in the same turn find every place settled.
    auto show_now = [this, then = std::move(then), first = std::move(first)]() mutable {
        if (layout()) layout()->activate();
        later_turn(this, [this, then = std::move(then), first = std::move(first)]() mutable {
            warm_glyphs(this);
            later_turn(this, [this, then = std::move(then), first = std::move(first)] {
                if (_ending_by_signal) return;  // the program is ending before it was ever shown
                if (first) first();
                show();
                if (then) then();
            });
        });
    };
    if (_built)
        later_turn(this, show_now);
    else
        connect(this, &MainWindow::built, this, [this, show_now] { later_turn(this, show_now); }, Qt::SingleShotConnection);
}

MainWindow::~MainWindow() {
    _stop_image_work();
    _windows().removeAll(this);
}

bool MainWindow::focusNextPrevChild(bool next) {
    if (_focus_keeper && _focus_keeper->move_instead()) return true;
    return QMainWindow::focusNextPrevChild(next);
}

bool MainWindow::event(QEvent* event) {
    if (event->type() == QEvent::Paint && _first_paint_pending) {
        _first_paint_pending = false;
        if (_after_first_paint) later_turn(this, std::exchange(_after_first_paint, {}));
    }
    return QMainWindow::event(event);
}

// Each widget shown with the window posts a request to paint itself, and its
// layouts ask to be laid out again. Taken now, they only settle the geometry
// and mark the window dirty, so its first exposure paints it once; taken after
// it, they would lay it out and paint it whole a second time.
void MainWindow::setVisible(bool visible) {
    const bool showing = visible && !isVisible();
    if (showing && _closed) {
        _closed = false;
        qApp->removeEventFilter(this);
    }
    if (showing && _focus_keeper) _focus_keeper->before_show();
    QMainWindow::setVisible(visible);
    if (showing) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateLater);
        if (!_damage_told) {
            _damage_told = true;
            later_turn(this, [this] { _tell_damaged_project_files(); });
        }
    }
}

std::array<int, 4> MainWindow::_outer_margins(bool safe_render) {
    const int m = safe_render ? 0 : 24;
    return {m, m, m, m};
}

void MainWindow::_center_on_screen() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    const int gap = _outer_margins(_safe_render)[0];
    const int max_w = std::max(480, area.width() - 2 * gap);
    const int max_h = std::max(360, area.height() - 2 * gap);
    if (width() > max_w || height() > max_h) resize(std::min(width(), max_w), std::min(height(), max_h));
    move(area.center() - rect().center());
}

void MainWindow::_ensure_automatic_model_config() { ensure_automatic_model_config(); }

Json MainWindow::_empty_state() { return desktop::_empty_state(); }

Json MainWindow::_load_project_state(const QString& preferred) {
    return desktop::_load_project_state(preferred.toStdString(), state.is_object() ? state : Json::object());
}

void MainWindow::_update_window_title() {
    const std::string title = app::value::text_or_empty(_get(state, "title"));
    const std::string folder = app::value::text_or_empty(_get(state, "folder"));
    const std::string name = folder.empty() ? "" : std::filesystem::path(folder).filename().string();
    setWindowTitle(QString::fromStdString(app::brand::window_title(title, name)));
}

void MainWindow::_adopt_project_folder(const QString& folder) {
    if (folder.isEmpty() || folder.toStdString() == app::value::text_or_empty(_get(state, "folder"))) return;
    if (!QFileInfo(folder).isDir()) return;
    const std::optional<int> remembered = viewing_step;
    _files_read_from_ns = wall_ns();
    state = _load_project_state(folder);
    _follow_project_folder();
    _clip_list_read.forget();
    viewing_step = remembered;
    _bound_project = resolved_path(folder);
    _update_window_title();
    _sync_video_output_controls();
    const Json step = _get(state, "step");
    _update_step_visual(remembered ? Json(*remembered) : (app::value::truthy(step) ? step : Json(1)),
                        _get(state, "runtime_step"));
    _refresh_step_actions();
    _refresh_cost_label();
    const Json status = _get(state, "status_state");
    _sync_live_center(status.is_null() ? Json("idle") : status, step.is_null() ? Json(1) : step);
    if (viewing_step && review_center) _rebuild_review_center(*viewing_step);
}

std::optional<QString> MainWindow::_resume_dir_for(const QString& folder, bool force_resume) {
    const auto out = desktop::_resume_dir_for(folder.toStdString(), force_resume);
    return out ? std::optional<QString>(QString::fromStdString(*out)) : std::nullopt;
}

int MainWindow::_stage_step(const Json& stage) { return desktop::_stage_step(stage); }

Json MainWindow::_reported_step(const Json& step, const Json& stage, const Json& fallback) {
    return desktop::_reported_step(step, stage, fallback);
}

int MainWindow::_poll_step_for(const Json& state_step, const Json& job_state, const Json& stage, const Json& progress,
                               bool adapted_exists, bool resuming) {
    return desktop::_poll_step_for(state_step, job_state, stage, progress, adapted_exists, resuming);
}

bool MainWindow::_step_complete(int index, const Json& active_step, const Json& runtime_step) const {
    return step_complete(state, index, active_step, runtime_step);
}

bool MainWindow::_step_available(int step) const { return step_available(state, step); }

std::tuple<QString, QString, QString, QString> MainWindow::_step_style(int index, const QString& icon_name,
                                                                      const Json& active_step,
                                                                      const Json& runtime_step) const {
    const auto active = app::value::to_int(active_step);
    if (active && *active == index) return {"active", "active", icon_name, STEP_COLOR_ACTIVE};
    if (_step_complete(index, active_step, runtime_step)) return {"plain", "done", "check", STEP_COLOR_DONE};
    return {"plain", "idle", icon_name, STEP_COLOR_IDLE};
}

namespace {

// A row and its number take their look from the window's style sheet through
// a property: polishing the two again costs far less than a style sheet of
// their own, which restyles every label of the row whenever it changes.
void set_step_look(QWidget* widget, const QString& look) {
    widget->setProperty("stepLook", look);
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

}  // namespace

QFrame* MainWindow::_sidebar() {
    auto* frame = new QFrame;
    frame->setObjectName("sidebar");
    frame->setFixedWidth(230);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(12, 24, 10, 10);
    auto* heading = new QLabel("制作流水线");
    heading->setObjectName("section");
    layout->addWidget(heading);
    layout->addSpacing(12);
    step_widgets.clear();
    _step_visual_applied.clear();
    const Json active = _get(state, "step");
    const int active_step = static_cast<int>(app::value::to_int(active).value_or(1));
    for (int step = 1; step <= 7; ++step) {
        const SidebarRow& def = SIDEBAR_ROWS[step - 1];
        const auto [row_style, number_style, icon_name, color] =
            _step_style(step, def.icon, active, _get(state, "runtime_step"));
        auto* row = new StepNavRow(step);
        row->setAccessibleName(def.name);
        row->setAccessibleDescription(def.subtitle);
        row->setProperty("stepLook", row_style);
        row->set_available(_step_available(step) || step == active_step);
        connect(row, &StepNavRow::clicked, this, &MainWindow::show_step);
        auto* row_layout = new QHBoxLayout(row);
        row_layout->setContentsMargins(2, 8, 2, 8);
        auto* number = new QLabel(QString::number(step));
        number->setFixedSize(30, 30);
        number->setAlignment(Qt::AlignCenter);
        number->setObjectName("stepNumber");
        number->setProperty("stepLook", number_style);
        row_layout->addWidget(number);
        auto* icon_label = new QLabel;
        icon_label->setFixedSize(20, 20);
        icon_label->setPixmap(icon(icon_name, color, 20).pixmap(20, 20));
        row_layout->addWidget(icon_label);
        auto* text_block = new QVBoxLayout;
        text_block->setSpacing(2);
        auto* name = new QLabel(def.name);
        name->setProperty("look", "stepName");
        auto* subtitle = new QLabel(def.subtitle);
        subtitle->setObjectName("muted");
        subtitle->setProperty("look", "fineNote");
        text_block->addWidget(name);
        text_block->addWidget(subtitle);
        row_layout->addLayout(text_block, 1);
        layout->addWidget(row);
        step_widgets.emplace_back(row, number, icon_label, QString(def.icon));
    }
    layout->addStretch();
    auto* skills = new QHBoxLayout;
    auto* check = new QLabel;
    check->setPixmap(icon("check", "#c8ff24", 16).pixmap(16, 16));
    skills->addWidget(check);
    const Json audit = app::skill_library::audit();
    skill_label = new QLabel(QString("资料技能  %1/%2").arg(audit["available"].get<int>()).arg(audit["total"].get<int>()));
    skill_label->setObjectName("good");
    // Read out in the Tab chain after the steps; like a click, keys on it do nothing.
    skill_label->setFocusPolicy(Qt::TabFocus);
    skills->addWidget(skill_label);
    skills->addStretch();
    layout->addLayout(skills);
    return frame;
}

void MainWindow::_update_step_visual(const Json& active_step, const Json& runtime_step) {
    const auto active = app::value::to_int(active_step);
    // The pollers call this every tick: a row is restyled only when its look changed.
    _step_visual_applied.resize(step_widgets.size());
    for (std::size_t i = 0; i < step_widgets.size(); ++i) {
        const int step = static_cast<int>(i) + 1;
        auto& [row, number, icon_label, own_icon] = step_widgets[i];
        const auto look = _step_style(step, own_icon, active_step, runtime_step);
        const bool available = _step_available(step) || (active && *active == step);
        auto& applied = _step_visual_applied[i];
        if (applied && applied->first == look && applied->second == available) continue;
        // Each part only when it changed: a look set again polishes its widget again.
        const auto& [row_style, number_style, icon_name, color] = look;
        const auto* was = applied ? &applied->first : nullptr;
        if (!was || std::get<0>(*was) != row_style) set_step_look(row, row_style);
        if (!was || std::get<1>(*was) != number_style) set_step_look(number, number_style);
        if (!was || std::get<2>(*was) != icon_name || std::get<3>(*was) != color)
            icon_label->setPixmap(icon(icon_name, color, 20).pixmap(20, 20));
        if (!applied || applied->second != available) row->set_available(available);
        applied = std::make_pair(look, available);
    }
}

void MainWindow::_set_project_switch_locked(bool locked) {
    for (QPushButton* b : {new_project_button, open_project_button})
        if (b) b->setEnabled(!locked);
}

QFrame* MainWindow::_panel() {
    auto* frame = new QFrame;
    frame->setObjectName("panel");
    return frame;
}

void MainWindow::set_blurred(bool enabled) {
    if (qgetenv("VNT_SAFE_RENDER") == "1") return;
    QWidget* central = centralWidget();
    if (!central) return;
    if (enabled) {
        auto* blur = new QGraphicsBlurEffect(central);
        blur->setBlurRadius(4);
        central->setGraphicsEffect(blur);
    } else {
        central->setGraphicsEffect(nullptr);
    }
    QApplication::processEvents();
}

void MainWindow::_new_project(bool) {
    if (!active_job_id.isEmpty()) {
        notice(this, "请先停止生成", "当前还有任务在生成，请先点停止按钮，再新建项目。");
        return;
    }
    if (_review_edit_unsaved(true)) return;
    QString text = "【新建项目】清空当前工作区，回到小说上传界面。";
    const std::string folder = app::value::text_or_empty(_get(state, "folder"));
    if (!folder.empty())
        text += "\n保留：旧项目全部文件（含视频、剧本、分镜）原样留在项目目录 " + QString::fromStdString(folder) +
                "，可从「打开工程」找回。";
    text += "\n费用：不调用任何模型。";
    if (!confirm(this, "新建项目", text, "新建项目")) return;
    if (!_may_replace_during_pictures()) return;
    // Built a part per turn, as after an import: this window stays until the new one is whole.
    _hand_over_to(_pictures_left_for = new MainWindow(true, QString(), Building::in_turns));
}

void MainWindow::_hand_over_to(MainWindow* window, bool keep_page) {
    // The new window is the application's own, whatever becomes of this one.
    _own_window(window);
    _replacement = window;
    emit handed_over(window);
    // The new window's focus starts where the user had it in this one.
    window->_focus_keeper->take_over(_focus_keeper->mark());
    const QPointer<MainWindow> old(this);
    window->show_when_built(
        [old, window] {
            if (old) old->_let_go_to(window);
        },
        // Taken at the last moment: what was typed while the new window was made goes along.
        [old, window, keep_page] {
            if (!old) return;
            // Left open, a modal dialog of this window would sit under the new
            // one and keep every click from it.
            old->_put_away_dialogs();
            if (keep_page) old->_hand_page_over(*window);
            // What reaches this window from now on was typed for the new one.
            delete old->_key_relay;
            old->_key_relay = new KeyRelay(old, window);
            if (old->_hand_over_step) old->_hand_over_step(HandOver::page_taken, *window);
        });
}

namespace {

// How long a replaced window waits for the new one to get the keyboard: a
// window system may never give it, and the old window goes all the same.
constexpr int HAND_OVER_BOUND_MS = 5000;

// Calls `done` once, on a turn after `next` became the active window or when
// `bound_ms` have passed, whichever is first.
class ActivationWait : public QObject {
public:
    ActivationWait(QObject* owner, QWidget* next, int bound_ms, std::function<void()> done)
        : QObject(owner), next_(next), done_(std::move(done)) {
        next->installEventFilter(this);
        QTimer::singleShot(bound_ms, this, [this] { finish(); });
    }
    // For a window that was active before the wait began.
    void check() {
        if (next_ && next_->isActiveWindow()) finish();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Not within the activation itself: closing a window there would turn
        // Qt's change of the active window inside out.
        if (watched == next_ && event->type() == QEvent::WindowActivate) QTimer::singleShot(0, this, [this] { finish(); });
        return false;
    }

private:
    void finish() {
        if (finished_) return;
        finished_ = true;
        if (next_) next_->removeEventFilter(this);
        deleteLater();
        done_();
    }
    QPointer<QWidget> next_;
    std::function<void()> done_;
    bool finished_ = false;
};

}  // namespace

void MainWindow::_let_go_to(MainWindow* next) {
    const QPointer<MainWindow> window(next);
    const auto let_go = [this, window] {
        close();
        // Kept open by the user (an edit it could not write): the keys are this window's again.
        if (isVisible()) delete _key_relay;
        if (_hand_over_step && window) _hand_over_step(HandOver::let_go, *window);
    };
    if (!isActiveWindow()) {
        if (_hand_over_step) _hand_over_step(HandOver::shown, *next);
        let_go();
        return;
    }
    // The window the user works in goes on in the new one, keyboard and all.
    next->activateWindow();
    // Closed now, this window would leave what is typed before the window
    // system gives the new one the keyboard to no window at all: it keeps the
    // keyboard, and relays what it gets, until then.
    auto* wait = new ActivationWait(this, next, HAND_OVER_BOUND_MS, let_go);
    if (_hand_over_step) _hand_over_step(HandOver::shown, *next);
    wait->check();
}

void MainWindow::_hand_page_over(MainWindow& next) {
    // The boards' undo and redo go along, whatever page is on screen.
    next._board_histories()->adopt(*_board_histories());
    auto* page = qobject_cast<ReviewPage*>(review_center);
    if (!viewing_step || !page || center_stack->currentWidget() != page || !page->viewer()) return;
    // An edit that cannot be written stays here: closing asks what to do with it.
    if (_review_edit_unsaved(false)) return;
    page->_follow_board_file();
    auto place = page->place();
    if (!place) return;
    next._place_to_take = std::make_shared<ReviewPlace>(std::move(*place));
    next.show_step(*viewing_step);
    // Left unused when the new window could not open the step: it opens as it would have.
    next._place_to_take.reset();
    // The focus as it is now, not as it was when the new window was begun.
    next._focus_keeper->take_over(_focus_keeper->mark());
}

void MainWindow::_open_project(bool) {
    if (!active_job_id.isEmpty()) {
        notice(this, "请先停止生成", "当前窗口还有任务在生成，请先停止再切换工程；也可以在列表中选「在新窗口打开」。");
        return;
    }
    // Opened here, the project replaces this window, which is deleted with the
    // picker as a child once the picker's loop is left: the picker is not on this stack.
    const QPointer<ProjectManagerDialog> dialog =
        new ProjectManagerDialog(this, QString::fromStdString(app::value::text_or_empty(_get(state, "folder"))));
    connect(dialog, &ProjectManagerDialog::openHere, this, &MainWindow::_open_project_here);
    connect(dialog, &ProjectManagerDialog::openNew, this, &MainWindow::_open_project_new);
    dialog->exec();
    delete dialog.data();
}

bool MainWindow::_refuse_unopenable(const QString& folder) {
    // A window built for a folder that is gone would load the newest project
    // instead, and the user would work on a project they did not choose.
    const auto problem = unopenable_project(folder.toStdString());
    if (problem) notice(this, PROJECT_GONE_TITLE, QString::fromStdString(*problem));
    return problem.has_value();
}

void MainWindow::_open_project_here(const QString& folder) {
    if (!active_job_id.isEmpty()) {
        notice(this, "请先停止生成", "当前窗口还有任务在生成，请先停止再切换工程。");
        return;
    }
    if (_refuse_unopenable(folder)) return;
    if (_review_edit_unsaved(true)) return;
    if (!_may_replace_during_pictures()) return;
    auto* window = new MainWindow(false, folder);
    window->show();
    _own_window(window);
    _replacement = _pictures_left_for = window;
    emit handed_over(window);
    close();
    const Json& s = window->state;
    const std::string stage = app::value::text_or_empty(_get(s, "stage"));
    const QString text = QString::fromStdString(app::value::text_or_empty(_get(s, "title"))) + "\n第 " +
                         QString::fromStdString(app::value::text_or_empty(_get(s, "step"))) + " 步 · " +
                         (stage.empty() ? QString("就绪") : QString::fromStdString(stage)) +
                         "\n\n检查点全部保留，可直接点「" + window->_generation_button_text() + "」。";
    notice(window, "工程已打开", text);
}

void MainWindow::_open_project_new(const QString& folder) {
    if (_refuse_unopenable(folder)) return;
    auto* window = new MainWindow(false, folder);
    window->show();
    _own_window(window);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // An edit still in the autosave's quiet period is written before the
    // window goes; one that cannot be is lost only when the user says so.
    std::vector<QPointer<ReviewPage>> given_up;
    if (_ending_by_signal) {
        _review_edit_unsaved(false);
    } else if (!_review_edit_closes(given_up)) {
        event->ignore();
        return;
    }
    const bool now = _ending_by_signal || (_close_after_own_job() && _close_after_pictures());
    // ...and only with a close the user did not call off: one waiting for its
    // job or its pictures still goes.
    if (now || !_closing_job.isEmpty() || _closing_for_pictures)
        for (const QPointer<ReviewPage>& page : given_up)
            if (page) page->give_up_edit();
    if (!now) {
        event->ignore();
        return;
    }
    // A closed window is only hidden; its timers must not keep polling.
    if (_pictures_close_timer) _pictures_close_timer->stop();
    if (_closing_timer) _closing_timer->stop();
    job_timer->stop();
    remote_timer->stop();
    _resume_timer->stop();
    _files_timer->stop();
    // Nothing of this window writes into the project any more.
    _project_hold.release();
    QMainWindow::closeEvent(event);
    _put_away_dialogs();
    if (!_closed) {
        _closed = true;
        qApp->installEventFilter(this);
    }
    // Replaced, or closed beside another window that stays, it is never shown
    // again: its pages, pictures and work go with it once nothing of it is at
    // work. The last window's close ends the program, which keeps what it has.
    if (!_ending_by_signal && _windows().contains(this) && (_replacement || _another_window_open())) {
        _windows().removeAll(this);
        connect(this, &QObject::destroyed, qApp, [] { QTimer::singleShot(0, qApp, [] { give_back_freed_memory(); }); });
        _delete_when_free();
    }
}

bool MainWindow::_another_window_open() const {
    for (const QPointer<MainWindow>& open : _windows())
        if (open && open != this && open->isVisible()) return true;
    return false;
}

namespace {

// Closes a dialog or popup as Esc would (a dialog's own way of being left
// without an answer), and for good.
void put_away(QWidget* widget) {
    if (auto* dialog = qobject_cast<QDialog*>(widget)) {
        dialog->reject();
        if (dialog->isVisible()) dialog->done(QDialog::Rejected);
    } else {
        widget->close();
    }
}

}  // namespace

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    // Code of this closed window that goes on after a dialog it was answering
    // may open another (a question after the model dialog): it is put away as
    // it shows, on the turn its loop begins.
    if (_closed && event->type() == QEvent::Show && watched->isWidgetType() && watched != this) {
        auto* widget = static_cast<QWidget*>(watched);
        bool own = false;
        for (QWidget* up = widget->parentWidget(); up && !own; up = up->parentWidget()) own = up == this;
        if (own && widget->isWindow()) QTimer::singleShot(0, widget, [widget] { put_away(widget); });
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::_put_away_dialogs() {
    QList<QWidget*> shown;
    for (QWidget* widget : findChildren<QWidget*>())
        if (widget->isWindow() && widget->isVisible()) shown.append(widget);
    // Innermost first: a notice over the picker goes before the picker, and
    // each loop ends as the code that opened it returns.
    const auto depth = [](const QWidget* widget) {
        int n = 0;
        for (; widget; widget = widget->parentWidget()) ++n;
        return n;
    };
    std::stable_sort(shown.begin(), shown.end(), [&](QWidget* a, QWidget* b) { return depth(a) > depth(b); });
    for (const QPointer<QWidget>& widget : QList<QPointer<QWidget>>(shown.begin(), shown.end()))
        if (widget && widget->isVisible()) put_away(widget);
}

namespace {

// How often a replaced window still answering the user looks again.
constexpr int FREE_LOOK_MS = 100;

}  // namespace

bool MainWindow::_answering_user() const {
    // A dialog of this window exists only while the code that runs it is on
    // the stack (the picker, a notice, a question): 本窗打开 closes this
    // window from within the picker's own slot.
    if (!findChildren<QDialog*>().isEmpty()) return true;
    // Any modal dialog or popup turns a loop of its own, perhaps over code of
    // this window (the notice over the window that took its place).
    return QApplication::activeModalWidget() || QApplication::activePopupWidget();
}

void MainWindow::_delete_when_free() {
    // Qt frees a deferred object on a turn of the loop it was asked in: asked
    // within a dialog's loop, that is while the dialog's code and this
    // window's are still below it on the stack. Asked from a turn on which
    // nothing of this window is at work, it is freed only once that turn is over.
    later_turn(this, [this] {
        if (_answering_user()) {
            QTimer::singleShot(FREE_LOOK_MS, this, [this] { _delete_when_free(); });
            return;
        }
        deleteLater();
    });
}

void MainWindow::_close_for_signal() {
    _ending_by_signal = true;
    if (isVisible()) close();
    else _review_edit_unsaved(false);  // a closed window is only hidden: its page may still hold an edit
}

void install_ui_font() {
    for (const char* file : {"C:\\Windows\\Fonts\\msyh.ttc", "C:\\Windows\\Fonts\\msyhbd.ttc"})
        QFontDatabase::addApplicationFont(QString::fromUtf8(file));
    if (!QFontDatabase::families().contains(UI_FONT)) {
        // Where the interface face is not installed, a Noto CJK face stands in for it.
        QFont::insertSubstitutions(UI_FONT, {"Noto Sans CJK SC", "Noto Sans SC", "Noto Sans CJK JP", "Noto Serif CJK SC"});
    }
    QApplication::setFont(QFont(UI_FONT, 9));
}

namespace {

// The application object of the process, made once.
QApplication* application() {
    static int argc = 1;
    static char name[] = "vantorel";
    static char* argv[] = {name, nullptr};
    QApplication* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    return app ? app : new QApplication(argc, argv);
}

constexpr const char* DATA_FOLDER_TITLE = "无法启动";
constexpr const char* DATA_FOLDER_HEAD = "用户数据文件夹无法建立或写入，程序不能启动：\n";
constexpr const char* DATA_FOLDER_CAUSE = "\n原因：";
constexpr const char* DATA_FOLDER_TAIL = "\n请换一个可写的位置（环境变量 VNT_USER_DATA_DIR），或让这个文件夹可以写入后再启动。";

// The user data folder (configuration, keys, projects) is settled first;
// one that cannot be made is told in a box of its own, and the program ends.
bool user_data_ready() {
    try {
        (void)app::runtime_paths::paths();
        return true;
    } catch (const std::exception& e) {
        application();
        QApplication::setApplicationName(app::brand::APP_NAME);
        install_qt_translations();
        install_ui_font();
        // No window carries the program's look yet: the box takes it itself.
        qApp->setStyleSheet(QSS());
        notice(nullptr, DATA_FOLDER_TITLE,
               QString(DATA_FOLDER_HEAD) + QString::fromStdString(app::runtime_paths::planned_writable_root().string()) +
                   DATA_FOLDER_CAUSE + QString::fromStdString(app::error_text(e)) + DATA_FOLDER_TAIL);
        return false;
    }
}

}  // namespace

int run(const QString& project_dir) {
    if (!user_data_ready()) return 1;
    if (app::runtime_paths::PACKAGED()) prepend_executable_folder_to_path();
    const QString resolved = resolved_path(project_dir);
    const bool missing = !resolved.isEmpty() && !QFileInfo(resolved).isDir();
    // The project's files are read on a thread of their own while the
    // application, its translations and its fonts are set up. A workspace
    // without a project falls back to the user configuration, which is
    // completed first.
    std::future<Json> reading;
    const std::int64_t read_from = wall_ns();
    if (!missing) {
        ensure_automatic_model_config();
        reading = std::async(std::launch::async, [preferred = resolved.toStdString()] {
            return desktop::_load_project_state(preferred);
        });
    }
    application();
    QApplication::setApplicationName(app::brand::APP_NAME);
    install_qt_translations();
    QApplication::setWindowIcon(app_icon());
    if (missing) {
        QMessageBox::information(nullptr, "工程目录不存在", "找不到项目目录：\n" + resolved);
        return 0;
    }
    install_ui_font();
    auto* window = new MainWindow(resolved, std::move(reading), read_from, MainWindow::Building::in_turns);
    // Without its first window the program has nothing to show: it says why and ends.
    QObject::connect(window, &MainWindow::build_failed, qApp, [window] {
        notice(nullptr, "窗口无法打开", "项目窗口未能建立：" + window->_build_error);
        QApplication::exit(1);
    });
    window->show_when_built();
    _own_window(window);
    // Ended from outside (a kill, Ctrl+C, the session's end): every window
    // writes what it can, then the program goes, asking nothing.
    quit_signals::install([](int number) {
        QGuiApplication::setQuitOnLastWindowClosed(false);
        for (const QPointer<MainWindow>& open : QList(_windows()))
            if (open) open->_close_for_signal();
        QApplication::exit(128 + number);
    });
    const int code = QApplication::exec();
    quit_signals::release();
    // Workers still reading project files or covers must not outlive the
    // statics they use; the queued ones are no longer wanted.
    QThreadPool::globalInstance()->clear();
    handoff::wait_for_pool(3000);
    return code;
}

}  // namespace desktop
