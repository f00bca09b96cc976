// The right-hand column: its construction, the step actions and the faces of
// the primary buttons, the cost read-out, the production setting setters with
// their one write rule, and the engine configurations built from the user
// configuration.
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <climits>
#include <filesystem>

#include "app/base/errors.h"
#include "app/base/fields.h"
#include "app/base/system_errors.h"
#include "app/base/value.h"
#include "app/media/autodl_api.h"
#include "app/pipeline/step_progress.h"
#include "app/project/providers.h"
#include "app/project/user_config.h"
#include "app/project/visual_style.h"
#include "app/story/adaptation.h"
#include "desktop/column_rules.h"
#include "desktop/column_texts.h"
#include "desktop/constants.h"
#include "desktop/damaged_files.h"
#include "desktop/dialogs/message_dialogs.h"
#include "desktop/dialogs/model_dialog.h"
#include "desktop/engine_configs.h"
#include "desktop/icons.h"
#include "desktop/main_window.h"
#include "desktop/project_folder.h"
#include "desktop/video_signature.h"
#include "desktop/setting_rules.h"
#include "desktop/step_model.h"
#include "desktop/widgets/setting_controls.h"
#include "desktop/window_text.h"

namespace desktop {

using app::Json;
using app::fields::_get;
namespace texts = column_texts;
namespace stdfs = std::filesystem;

namespace {

constexpr const char* DONE_COLOUR = "#c8ff24";
constexpr const char* PENDING_COLOUR = "#6f7872";
constexpr const char* BUTTON_GLYPH_COLOUR = "#d7ddd9";

// The status drives most choices in this file: "awaiting_approval" is the pause after the pilot,
// and "queued" and "running" show the progress bar. It is read afresh from the state on each call,
// so a caller that changes the state must not rely on an earlier copy.
std::string status_of(const Json& state) { return app::value::text_or_empty(_get(state, "status_state")); }

// One rule for the small glyph at the head of a row: a check in the accent colour when done,
// otherwise a grey pending mark. The read-outs swap between the two with setPixmap, so both are
// drawn at 15 by 15 and the row does not shift.
QPixmap state_glyph(bool done) {
    return done ? icon("check", DONE_COLOUR, 15).pixmap(15, 15) : icon("pending", PENDING_COLOUR, 15).pixmap(15, 15);
}

// The value of a state key, or `fallback` when the key is missing.
Json state_or(const Json& state, const char* key, const Json& fallback) {
    // The fallback covers a key that is absent and a state that is not an object. A key that is
    // present with a null value returns that null, so callers that need a number still have to
    // convert and default it themselves.
    return state.is_object() && state.contains(key) ? state[key] : fallback;
}

// Two cases lead to the fallback: a value that counts as empty, and one that to_int cannot turn
// into a number. Callers therefore get a usable integer from whatever the state holds under the
// key.
std::int64_t int_or(const Json& value, std::int64_t fallback) {
    if (app::value::is_empty(value)) return fallback;
    return app::value::to_int(value).value_or(fallback);
}

// The row starts with a glyph that is fixed to done, because a setting has some value at all
// times. The caller adds its control and inserts the row into a panel; the labels get their parent
// widget when that layout is installed.
QHBoxLayout* setting_row(const QString& caption) {
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    auto* glyph = new QLabel;
    glyph->setPixmap(state_glyph(true));
    row->addWidget(glyph);
    row->addWidget(new QLabel(caption));
    return row;
}

// The selection is made here, before the caller connects currentIndexChanged, so showing the
// stored value does not run a setter. findData gives -1 for a value that is not in the list;
// std::max turns that into 0 and the first item is shown.
IconComboBox* choice_box(const QString& glyph, const std::vector<std::pair<QString, QVariant>>& items,
                         const QVariant& selected) {
    auto* box = new IconComboBox(glyph);
    for (const auto& [text, data] : items) box->addItem(text, data);
    box->setCurrentIndex(std::max(0, box->findData(selected)));
    return box;
}

}  // namespace

// ---- column construction ---------------------------------------------------

QWidget* MainWindow::_rightbar() {
    // Builds the whole column from the present state and keeps pointers to its changeable widgets
    // in `column`, through which the refresh methods and setters below update them in place. The
    // frame has a fixed width and grows downwards inside the scroll area made at the end.
    auto* frame = new QFrame;
    frame->setObjectName("rightbar");
    frame->setFixedWidth(330);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(10, 18, 10, 10);

    // Must run before the first text is taken: at the pilot's pause it can switch the mode to
    // "full", and the run button's face, the checked mode button and their tooltips are all
    // derived from that mode. When it does switch, the mode is also saved to the project and user
    // settings.
    _auto_promote_to_full_after_sample();
    const std::string status = status_of(state);
    const bool awaiting = status == "awaiting_approval";

    column.action_context_label = new QLabel(_action_context_text());
    column.action_context_label->setObjectName("runtimeStep");
    layout->addWidget(column.action_context_label);

    auto* actions = new QHBoxLayout;
    // At the pilot's pause the main button is an approval button, with a face and tooltip of its
    // own. _refresh_step_actions and _set_generation_mode make the same choice, so a new state of
    // this button has to be added in all three places.
    auto* run = new QPushButton(icon("play", "#091009"), awaiting ? _approval_button_text() : " " + _generation_button_text());
    run->setObjectName("primary");
    run->setToolTip(awaiting ? _approval_button_tooltip() : _generation_tooltip());
    // The lambda drops the checked flag that clicked carries, so run_clicked is called without
    // arguments.
    connect(run, &::QPushButton::clicked, this, [this] { run_clicked(); });
    set_focus_key(run, "run");
    column.run_button = run;
    auto icon_button = [&](const char* glyph, int size, const char* name, const char* tip) {
        auto* b = new QPushButton(icon(glyph, BUTTON_GLYPH_COLOUR, size), "");
        b->setFixedSize(46, 46);
        b->setIconSize(QSize(size, size));
        b->setAccessibleName(name);
        b->setToolTip(tip);
        return b;
    };
    column.stop_button = icon_button("stop", 18, "停止", texts::STOP_TOOLTIP);
    column.stop_button->setEnabled(false);
    connect(column.stop_button, &::QPushButton::clicked, this, [this] { _call_window_entry("stop_current_task"); });
    new_project_button = icon_button("newproject", 19, "新建项目", texts::NEW_PROJECT_TOOLTIP);
    connect(new_project_button, &::QPushButton::clicked, this, [this] { _new_project(); });
    open_project_button = icon_button("folder", 19, "打开项目", texts::OPEN_PROJECT_TOOLTIP);
    connect(open_project_button, &::QPushButton::clicked, this, [this] { _open_project(); });
    actions->addWidget(run, 1);
    actions->addWidget(column.stop_button);
    actions->addWidget(new_project_button);
    actions->addWidget(open_project_button);
    layout->addLayout(actions);
    layout->addSpacing(6);

    auto* regen = new QHBoxLayout;
    regen->setSpacing(6);
    const bool imported = app::value::truthy(_get(state, "source"));
    // One line of the table makes one button: `slot` is the pointer in `column` to fill, `key` is
    // the name that STEP_ACTIONS uses to offer the action at a step, and `entry` is the window
    // slot a click calls by name.
    struct RegenDef {
        QPointer<QPushButton>* slot;
        const char* key;
        const char* face;
        const char* tip;
        const char* entry;
    };
    const RegenDef regen_defs[] = {
        {&column.regen_bible_button, "bible", texts::REGEN_BIBLE_FACE, texts::REGEN_BIBLE_TOOLTIP, "_regen_bible"},
        {&column.regen_outline_button, "outline", texts::REGEN_OUTLINE_FACE, texts::REGEN_OUTLINE_TOOLTIP, "_regen_outline"},
        {&column.regen_script_button, "script", texts::REGEN_SCRIPT_FACE, texts::REGEN_SCRIPT_TOOLTIP, "_regen_scripts"},
    };
    for (const RegenDef& def : regen_defs) {
        auto* b = new QPushButton(icon("frame", BUTTON_GLYPH_COLOUR, 16), def.face);
        b->setIconSize(QSize(16, 16));
        b->setObjectName("assetAction");
        b->setToolTip(def.tip);
        b->setEnabled(imported);
        // The pointer is copied out of the table so that the lambda can hold it by value. The
        // table is a local array and is gone when a click arrives, while the string literal it
        // points to lives as long as the program.
        const char* entry = def.entry;
        connect(b, &::QPushButton::clicked, this, [this, entry] { _call_window_entry(entry); });
        regen->addWidget(b, 1);
        *def.slot = b;
        // The same button is also filed under its key, because _refresh_step_actions decides by
        // key which buttons the current step shows.
        column.step_action_buttons[def.key] = b;
    }
    layout->addLayout(regen);
    layout->addSpacing(6);

    double within = 0;
    try {
        // The defaults serve only for absent keys. A stage or progress that is present but of the
        // wrong kind goes through as it is and may throw, and the surrounding try keeps that from
        // stopping the construction of the window.
        within = app::pipeline::step_progress_for(state_or(state, "stage", ""), state_or(state, "progress", 0)).first;
    } catch (const std::exception&) {
        within = 0;  // a progress that is no number shows an empty bar
    }
    column.run_progress = new TaskProgressBar;
    column.run_progress->setValue(shown_percent(Json(app::value::saturating_int(within)), status));
    // The bar exists in every status and is only hidden outside "queued" and "running", so a job
    // that starts later can show it without rebuilding the column.
    column.run_progress->setVisible(status == "queued" || status == "running");
    layout->addWidget(column.run_progress);

    struct Row {
        QLabel* glyph;
        QLabel* value;
    };
    // The panel joins the column layout at once, so panels stand in the order of the calls. The
    // returned box already holds the heading as item 0, which matters for the numbered inserts
    // further down.
    auto make_panel = [&](const char* glyph, const char* title) {
        auto* panel = _panel();
        auto* box = new QVBoxLayout(panel);
        auto* heading = new QHBoxLayout;
        auto* mark = new QLabel;
        mark->setPixmap(icon(glyph, "#eef2ef").pixmap(22, 22));
        heading->addWidget(mark);
        auto* title_label = new QLabel(title);
        title_label->setObjectName("section");
        heading->addWidget(title_label);
        heading->addStretch();
        box->addLayout(heading);
        layout->addWidget(panel);
        return box;
    };
    // `done` sets both the glyph and the object name of the value, "good" or "muted", so the two
    // agree at first. Both labels are returned because later refreshes have to change them
    // together.
    auto add_row = [](QVBoxLayout* box, const char* label, const QString& value, bool done) {
        auto* row = new QHBoxLayout;
        auto* glyph = new QLabel;
        glyph->setPixmap(state_glyph(done));
        row->addWidget(glyph);
        row->addWidget(new QLabel(label));
        row->addStretch();
        auto* value_label = new QLabel(value);
        value_label->setObjectName(done ? "good" : "muted");
        // Long stages and model names wrap inside the fixed-width column instead of being cut off.
        value_label->setWordWrap(true);
        value_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        row->addWidget(value_label, 1);
        box->addLayout(row);
        return Row{glyph, value_label};
    };

    QVBoxLayout* settings = make_panel("layers", texts::SETTINGS_PANEL);
    // Filled from the user configuration by _refresh_model_read_outs below.
    const Row script_model = add_row(settings, texts::SCRIPT_MODEL_ROW, texts::NOT_CONFIGURED, false);
    // These four pointers must be set before _refresh_model_read_outs is called, since it skips a
    // label that is null and the rows would keep their "not configured" text.
    column.script_model_label = script_model.value;
    column.script_model_glyph = script_model.glyph;
    const Row video_service = add_row(settings, texts::VIDEO_SERVICE_ROW, texts::NOT_CONFIGURED, false);
    column.video_service_label = video_service.value;
    column.video_service_glyph = video_service.glyph;
    _refresh_model_read_outs();

    QVBoxLayout* status_box = make_panel("bolt", texts::STATUS_PANEL);
    const std::string stage = app::value::text_or_empty(_get(state, "stage"));
    // Only the glyph and colour of the row depend on this number: above 0 the stage counts as
    // good. A progress that cannot be read as a number becomes 0 and leaves the row muted.
    const double progress = app::value::to_float(state_or(state, "progress", 0)).value_or(0);
    column.run_status_label =
        add_row(status_box, texts::SCRIPT_TASK_ROW, stage.empty() ? texts::NOTHING_YET : q(stage), progress > 0).value;
    const Row cost = add_row(status_box, texts::TEXT_COST_ROW, _cost_label_text(), false);
    column.cost_label = cost.value;
    column.cost_state_icon = cost.glyph;
    const Json& tasks = _get(state, "tasks");
    std::int64_t real = 0, failed = 0;
    if (tasks.is_array())
        for (const Json& t : tasks) {
            if (!t.is_object()) continue;
            const std::string s = app::value::text_or_empty(_get(t, "status"));
            // A completed clip counts as real unless it came from the local_motion_comic provider.
            // With one completed clip from that provider, one completed clip from another and one
            // failed, the read-outs start from 1 real and 1 failed.
            if (s == "completed" && app::value::text_or_empty(_get(t, "provider")) != "local_motion_comic") ++real;
            if (s == "failed") ++failed;
        }
    // Episodes that could not be joined count as failed tasks beside the clips.
    failed += static_cast<std::int64_t>(_unexplained_joins().size());
    // The glyph shows done as soon as there is a task list with entries, even while the count
    // itself is still 0.
    column.real_clips_label =
        add_row(status_box, texts::REAL_CLIPS_ROW, QString::number(real), tasks.is_array() && !tasks.empty()).value;
    column.failed_tasks_label = add_row(status_box, texts::FAILED_TASKS_ROW, QString::number(failed), false).value;

    // Setting rows go in between "剧本模型" and "视频方式"; values are selected
    // before any change signal is connected, so building writes nothing.
    auto* strength_row = setting_row(texts::STRENGTH_ROW);
    // The stored strength is handed over as it is, with 50 when there is none. Clicks go to
    // _set_adaptation_strength, and the buttons are also kept by tier so that this setter can move
    // the check mark.
    StrengthSegment* strength =
        strength_segment(state_or(state, "adaptation_strength", 50), [this](int tier) { _set_adaptation_strength(tier); });
    strength_row->addLayout(strength, 1);
    for (const auto& [tier, b] : strength->strength_buttons) column.right_strength_buttons[tier] = b;
    // The numbers are positions in the panel's box. It now holds the heading at 0, the script
    // model at 1 and the video service at 2, so inserting at 2 pushes the video service down to 3.
    // Each later insert shifts it again, which is why the order of these inserts matters.
    settings->insertLayout(2, strength_row);

    auto* mode_row = setting_row(texts::MODE_ROW);
    GenerationSegment* modes = generation_segment(Json(_generation_mode().toStdString()),
                                                  [this](const std::string& m) { _set_generation_mode(q(m)); });
    mode_row->addLayout(modes, 1);
    const std::int64_t pilot = _pilot_episode_count();
    for (const auto& [mode, b] : modes->mode_buttons) {
        column.generation_mode_buttons[mode] = b;
        // The pilot count is read once above and used for all mode tooltips, so they agree with
        // each other. It is a snapshot taken at construction.
        b->setToolTip(q(texts::mode_tooltip(mode, pilot)));
    }
    settings->insertLayout(3, mode_row);

    std::vector<std::pair<QString, QVariant>> styles;
    for (const auto& [text, value] : app::visual_style::choices()) styles.emplace_back(q(text), q(value));
    const std::string style = app::visual_style::normalize(_get(state, "visual_style"));
    column.visual_style_combo = choice_box("landscape", styles, q(style));
    column.visual_style_combo->setToolTip(q(app::visual_style::tooltip(style)));
    column.visual_style_combo->setAccessibleName(texts::STYLE_ROW);
    // Connected only after choice_box has selected the stored style; connected earlier, that
    // selection would run the slot and write the settings files.
    connect(column.visual_style_combo, &QComboBox::currentIndexChanged, this, &MainWindow::_on_visual_style_combo);
    auto* style_row = setting_row(texts::STYLE_ROW);
    style_row->addWidget(column.visual_style_combo, 1);
    settings->insertLayout(4, style_row);

    using namespace app::models;
    std::vector<std::pair<QString, QVariant>> resolutions, ratios, workers;
    for (const std::string& r : VIDEO_RESOLUTIONS) resolutions.emplace_back(q(r), q(r));
    for (const std::string& r : VIDEO_ASPECT_RATIOS) ratios.emplace_back(q(r), q(r));
    for (int c : VIDEO_CONCURRENCIES) workers.emplace_back(QString::number(c), c);
    const Json stored_resolution = state_or(state, "video_resolution", DEFAULT_VIDEO_RESOLUTION);
    const Json stored_ratio = state_or(state, "video_aspect_ratio", DEFAULT_VIDEO_ASPECT_RATIO);
    // The stored text is looked up without being normalised first, so one that matches no entry
    // shows the first item. The concurrency box below does normalise its value before the lookup.
    column.video_resolution_combo = choice_box("frame", resolutions, q(app::value::text_form(stored_resolution)));
    column.video_aspect_ratio_combo = choice_box("landscape", ratios, q(app::value::text_form(stored_ratio)));
    column.video_concurrency_combo =
        choice_box("frame", workers, normalize_video_concurrency(_get(state, "video_concurrency")));
    const std::pair<const char*, IconComboBox*> video_rows[] = {
        {texts::RESOLUTION_ROW, column.video_resolution_combo},
        {texts::ASPECT_ROW, column.video_aspect_ratio_combo},
        {texts::CONCURRENCY_ROW, column.video_concurrency_combo},
    };
    // Positions 0 to 4 are now the heading, script model, strength, mode and style. The three
    // video rows take 5, 6 and 7, and the video service row ends up at 8, below them.
    int position = 5;
    for (const auto& [caption, box] : video_rows) {
        // All three boxes share one slot, which reads the values of every box again, so it does
        // not matter which of them changed.
        connect(box, &QComboBox::currentIndexChanged, this, &MainWindow::_on_video_output_combo);
        box->setAccessibleName(caption);
        auto* row = setting_row(caption);
        row->addWidget(box, 1);
        settings->insertLayout(position++, row);
    }
    _refresh_video_output_tooltips();

    auto spin = [](int low, int high, const char* suffix) {
        auto* s = new QSpinBox;
        s->setRange(low, high);
        s->setSuffix(suffix);
        return s;
    };
    // Both length spins get the full permitted range and do not limit each other; the pair is put
    // through coerce_episode_shape in _set_episode_shape.
    column.side_min_spin = spin(EPISODE_SECONDS_FLOOR, EPISODE_SECONDS_CEIL, texts::SECONDS_SUFFIX);
    column.side_max_spin = spin(EPISODE_SECONDS_FLOOR, EPISODE_SECONDS_CEIL, texts::SECONDS_SUFFIX);
    column.side_count_spin = spin(1, 200, texts::EPISODES_SUFFIX);
    auto* shape_row = new QHBoxLayout;
    shape_row->setSpacing(6);
    shape_row->addWidget(shape_field(texts::SHAPE_MIN, column.side_min_spin, 58, true), 1);
    shape_row->addWidget(shape_field(texts::SHAPE_MAX, column.side_max_spin, 58, true), 1);
    QFrame* count_field = shape_field(texts::SHAPE_COUNT, column.side_count_spin, 58, true);
    shape_row->addWidget(count_field, 1);
    // The caption is looked up inside the finished field because _set_episode_shape changes its
    // wording once an outline has been planned.
    column.side_count_caption = count_field->findChild<QLabel*>("shapeLabel");
    column.side_outline_tip = new QLabel;
    column.side_outline_tip->setObjectName("muted");
    column.side_outline_tip->setStyleSheet("font-size:10px");
    column.side_outline_tip->setWordWrap(true);
    // The episode shape goes in at 3 and its note at 4, directly below the strength row. Mode
    // moves from 3 to 5, style from 4 to 6, the video rows to 7, 8 and 9, and the video service to
    // 10. Inserting these earlier would put the fixed positions above out of step.
    settings->insertLayout(3, shape_row);
    settings->insertWidget(4, column.side_outline_tip);
    // Three nulls mean "take what the state holds", and the false keeps the files unwritten. It
    // fills the spins just made, so it must come before they are connected below; it also stores
    // the coerced values back into the state.
    _set_episode_shape({}, {}, {}, false);
    for (QSpinBox* s : {column.side_min_spin.data(), column.side_max_spin.data(), column.side_count_spin.data()})
        connect(s, &QSpinBox::valueChanged, this, &MainWindow::_on_shape_spin);

    // Needs the buttons and labels above to exist: it hides the step actions that do not belong to
    // the current step and fits the buttons around the run button to the status.
    _refresh_step_actions();
    layout->addStretch();

    auto* scroll = new QScrollArea;
    scroll->setObjectName("rightbarScroll");
    scroll->setAccessibleName("右侧控制栏");
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The scroll area takes ownership of the frame, so the caller has only the returned widget to
    // place and delete.
    scroll->setWidget(frame);
    scroll->setFixedWidth(330);
    return scroll;
}

void MainWindow::_call_window_entry(const char* name) {
    // Job control's commands are slots of the window, found by name so the
    // column does not depend on how they are built.
    const QByteArray signature = QMetaObject::normalizedSignature((QByteArray(name) + "()").constData());
    // A name that is no slot or invokable method of the window without parameters ends here
    // silently: a misspelt entry gives a button that does nothing. The name and "()" must match
    // what the meta-object knows.
    if (metaObject()->indexOfMethod(signature.constData()) < 0) return;
    QMetaObject::invokeMethod(this, name);
}

// ---- step actions and primary-button texts ---------------------------------

QString MainWindow::_generation_mode() const { return q(generation_mode_of(_get(state, "generation_mode"))); }

// Judged by the status alone, whatever the mode. It therefore stays true after the promotion to
// "full", and the approval texts remain in use until the status changes.
bool MainWindow::_sample_finished() const { return status_of(state) == "awaiting_approval"; }

bool MainWindow::_auto_promote_to_full_after_sample() {
    // A second call does nothing, because the first has already set the mode to "full". The return
    // value is true only when this call changed the mode, and with it the saved settings.
    if (!_sample_finished() || _generation_mode() == "full") return false;
    _set_generation_mode("full");
    return true;
}

int MainWindow::_current_action_step() const {
    // The first source that gives a step wins: the page being viewed, then the state's own step,
    // then the step of the named stage, then 1. A 0 counts as not set; with viewing_step at 0 and
    // a state step of 3 the answer is 3.
    if (viewing_step && *viewing_step != 0) return *viewing_step;
    const Json step = _get(state, "step");
    if (app::value::truthy(step))
        if (const auto n = app::value::to_int(step); n && *n != 0) return static_cast<int>(*n);
    const std::string stage = app::value::text_or_empty(_get(state, "stage"));
    if (!stage.empty()) return _stage_step(stage);
    return 1;
}

QString MainWindow::_action_context_text() const {
    // Unlike _current_action_step this ignores the page being viewed: the label names the step the
    // work has reached, so turning to another page does not change it. A step of 0 in both keys
    // falls back to 1.
    std::int64_t step = int_or(_get(state, "runtime_step"), 0);
    if (step == 0) step = int_or(_get(state, "step"), 0);
    if (step == 0) step = 1;
    return q(texts::action_context_text(step));
}

QString MainWindow::_generation_button_text() const {
    return q(texts::generation_button_text(_generation_mode().toStdString()));
}

QString MainWindow::_pilot_approve_label() const { return texts::PILOT_APPROVE_FACE; }

QString MainWindow::_approval_button_text() const {
    // In full mode the button at the pause reads the same as the ordinary run button; only its
    // tooltip tells that pressing it approves.
    return _generation_mode() == "full" ? _generation_button_text() : _pilot_approve_label();
}

QString MainWindow::_pilot_approve_tooltip() const { return q(texts::pilot_approve_tooltip(_pilot_episode_count())); }

QString MainWindow::_approval_button_tooltip() const {
    // Whatever the face, a press at the pause approves at once (_approve_pilot):
    // the full-mode text would promise a confirmation that never comes.
    return q(texts::pilot_pause_tooltip(_pilot_episode_count(), _remaining_episode_hint().toStdString()));
}

QString MainWindow::_generate_all_tooltip() const {
    return q(texts::generate_all_tooltip(_current_action_step(), _remaining_episode_hint().toStdString(),
                                         _pilot_episode_count()));
}

QString MainWindow::_generation_tooltip() const {
    if (_generation_mode() == "full") return _generate_all_tooltip();
    return q(texts::sample_tooltip(_current_action_step(), _pilot_episode_count()));
}

QString MainWindow::_remaining_episode_hint(const std::set<std::int64_t>& also_open,
                                           const std::set<std::int64_t>* stale_now) const {
    // The finished count is taken from the folder with the `open` episodes passed along as not
    // finished. Without a total nothing is counted, and when no episode has been judged yet the
    // count is 0 rather than a guess.
    const std::int64_t total = int_or(_get(state, "episodes"), 0);
    std::set<std::int64_t> open;
    bool unknown = false;
    if (total != 0) {
        const EpisodeMarks marks = _episode_marks();
        // Judged for the question as it is asked; else what is not known yet is not counted finished.
        if (stale_now) {
            open = marks.old;
            open.insert(stale_now->begin(), stale_now->end());
        } else {
            open = marks.unfinished(total);
            unknown = marks.all_unjudged;
        }
        // Applies to both branches: episodes the caller names as open are added to whatever the
        // marks say, and the set drops duplicates.
        open.insert(also_open.begin(), also_open.end());
    }
    const std::int64_t finished = total == 0 || unknown ? 0 : finished_episode_count(folder_of(state), open);
    return q(texts::remaining_episode_hint(total, finished));
}

void MainWindow::_fit_run_buttons() {
    // A window waiting for the pilot's approval offers the approval alone; a job
    // of its own brings the stop back, and with the job's end the project switch.
    const bool hide = active_job_id.isEmpty() && status_of(state) == "awaiting_approval";
    // isHidden tells whether the widget itself was hidden, while isVisible is also false when its
    // window has not been shown yet. Comparing with isHidden therefore works during construction
    // too, and a widget already in the right state is left alone.
    for (QWidget* b : std::initializer_list<QWidget*>{column.stop_button, new_project_button, open_project_button})
        if (b && b->isHidden() != hide) b->setVisible(!hide);
}

// Fits the column to the present state and may be called at any time. Work running in this window
// comes first: remote tasks reach the context and status labels only when nothing local is active,
// and the run buttons are not touched while something local is.
void MainWindow::_refresh_step_actions() {
    _fit_run_buttons();
    const Json remote = _detached_remote_running();
    const std::size_t remote_count = remote.is_array() ? remote.size() : 0;
    // Either sign is enough: a job id held by this window, or an active status in the state.
    const bool local = !active_job_id.isEmpty() || is_active_job_state(_get(state, "status_state"));
    // Once no remote task is left there is nothing to poll for, so the timer stops here.
    if (remote_count == 0 && remote_timer) remote_timer->stop();
    if (column.action_context_label) {
        const QString context = remote_count && !local ? QString(texts::REMOTE_CONTEXT) : _action_context_text();
        if (column.action_context_label->text() != context) column.action_context_label->setText(context);
    }
    const int step = _current_action_step();
    const bool imported = app::value::truthy(_get(state, "source"));
    const auto actions = STEP_ACTIONS().find(step);
    for (const auto& [key, button] : column.step_action_buttons) {
        if (!button) continue;
        // Three conditions must hold: a source has been imported, the step has an entry in
        // STEP_ACTIONS, and that entry lists the key. A step without an entry hides all of these
        // buttons.
        const bool offered = imported && actions != STEP_ACTIONS().end() &&
                             std::find(actions->second.begin(), actions->second.end(), key) != actions->second.end();
        button->setVisible(offered);
    }
    if (!local) {
        // A finished pilot keeps its approval face and says what approving does.
        const bool awaiting = _sample_finished();
        QString tip;
        for (QPushButton* b : {column.run_button.data(), import_controls.center_run_button.data()}) {
            if (!b) continue;
            // The "running" property marks a button that still wears the face of a job. Only such
            // a button gets its text back and is restyled; enabling and the tooltip are renewed
            // for both buttons in any case.
            if (b->property("running").toBool()) {
                b->setProperty("running", false);
                repolish(b);
                b->setText(awaiting ? _approval_button_text() : _generation_button_text());
            }
            b->setEnabled(true);
            // Worked out when the first existing button needs it and then reused for the other,
            // since the text depends on the episode counts.
            if (tip.isEmpty()) tip = awaiting ? _approval_button_tooltip() : _generation_tooltip();
            b->setToolTip(tip);
        }
    }
    if (column.run_status_label && remote_count && !local) {
        column.run_status_label->setText(q(texts::remote_status_text(remote_count)));
        column.run_status_label->setObjectName("good");
        repolish(column.run_status_label);
    }
}

void MainWindow::open_config() {
    {
        // The inner block ends the blur and the dialog before the read-outs are renewed. The
        // result of exec is not looked at, so the labels are read again after a cancel as well.
        HostBlur blur(this);
        ModelDialog dialog(this);
        dialog.exec();
    }
    _refresh_model_read_outs_everywhere();
}

void MainWindow::_refresh_model_read_outs() {
    const app::user_config::Loaded user = app::user_config::load(CONFIG());
    auto section = [&](const char* name) {
        // A section that is absent or not an object, or a configuration that is itself not an
        // object, becomes an empty object. The lookups below then find no text and the rows show
        // as not configured.
        const auto it = user.data.is_object() ? user.data.find(name) : user.data.end();
        return user.data.is_object() && it != user.data.end() && it->is_object() ? *it : Json::object();
    };
    auto show = [](QLabel* value, QLabel* glyph, const QString& text, bool done) {
        if (!value) return;
        if (value->text() != text) value->setText(text);
        // The object name selects the style sheet rule, and Qt does not apply a new rule by itself
        // when the name changes, hence the repolish. It is done only on a real change, because
        // these read-outs are renewed often.
        if (value->objectName() != (done ? "good" : "muted")) {
            value->setObjectName(done ? "good" : "muted");
            repolish(value);
        }
        // The drawn state is remembered in the "done" property, since pixmaps cannot be compared
        // cheaply. A new glyph has no such property, which differs from both true and false, so
        // the first call draws it.
        if (glyph && glyph->property("done") != QVariant(done)) {
            glyph->setPixmap(state_glyph(done));
            glyph->setProperty("done", done);
        }
    };
    const std::string model = app::value::text_or_empty(_get(section("script"), "model"));
    show(column.script_model_label, column.script_model_glyph, model.empty() ? texts::NOT_CONFIGURED : q(model),
         !model.empty());
    const std::string provider = app::value::text_or_empty(_get(section("video"), "provider"));
    const std::string provider_label = app::providers::_video_provider_label(provider);
    show(column.video_service_label, column.video_service_glyph,
         provider_label.empty() ? texts::NOT_CONFIGURED : q(provider_label), !provider.empty());
    if (import_page && import_page->model_hint)
        import_page->model_hint->setText(import_model_hint(configured_script_model(CONFIG())));
}

void MainWindow::_refresh_model_read_outs_everywhere() {
    // The user configuration is shared: every open window shows the same models.
    // Asked of the application, not of its window list: a window made
    // elsewhere (not the application's own) is not in it.
    _refresh_model_read_outs();
    // Calls the plain refresh on the other windows, not this method; otherwise each window would
    // call all the others again without end.
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* other = qobject_cast<MainWindow*>(top); other && other != this) other->_refresh_model_read_outs();
}

// ---- cost read-out -----------------------------------------------------------

Json MainWindow::_cost_entries(const QString& folder) { return cost_entries(folder.toStdString()); }

QString MainWindow::_cost_label_text() const {
    const std::string folder = folder_of(state);
    if (folder.empty()) return texts::NOTHING_YET;
    return q(cost_text_of(cost_entries(folder)));
}

void MainWindow::_refresh_cost_label() {
    if (!column.cost_label) return;
    const std::string folder = folder_of(state);
    // Every poll asks; the ledger is parsed again only when its file changed since the last read.
    const std::string path = folder.empty() ? std::string() : (stdfs::path(folder) / "cost_ledger.json").string();
    // No version is available without a project folder, since there is no path to ask about.
    const auto version = path.empty() ? std::nullopt : file_version(path);
    // The remembered text is used only when the path is the same and the file has a version equal
    // to the remembered one. Without a version there is nothing to compare, so each call reads
    // again; this also covers a ledger that appears between two polls.
    if (!_cost_read || _cost_read->path != path || !version || _cost_read->version != version) {
        const Json entries = cost_entries(folder);
        _cost_read = CostRead{path, version, folder.empty() ? QString(texts::NOTHING_YET) : q(cost_text_of(entries)),
                              !entries.empty()};
    }
    const bool started = _cost_read->started;
    column.cost_label->setText(_cost_read->text);
    // The style is worked out again only when its name changes.
    if (column.cost_label->objectName() != (started ? "good" : "muted")) {
        column.cost_label->setObjectName(started ? "good" : "muted");
        repolish(column.cost_label);
    }
    // The same device as for the model glyphs: the "started" property remembers which pixmap is
    // shown, and an icon without it is drawn on the first call.
    if (!column.cost_state_icon || column.cost_state_icon->property("started") == QVariant(started)) return;
    column.cost_state_icon->setPixmap(state_glyph(started));
    column.cost_state_icon->setProperty("started", started);
}

// ---- the settings write rule -------------------------------------------------

void MainWindow::_write_settings(const Json& values, bool to_project, bool to_user, bool create_user_file) {
    // Each file on its own: a failure with one never keeps the other from being written.
    if (to_project && _tell_if_project_gone()) {
        // The notice says the settings are not saved; the user file still is.
    } else if (to_project) {
        const std::string folder = folder_of(state);
        // The path serves the messages and is the key in _unsaved_setting_files. It must be formed
        // in the same way as in _tell_damaged_project_files, because the set compares the strings
        // as they are.
        const std::string path = (stdfs::path(folder) / "config.json").string();
        try {
            _report_unsaved_setting(path, write_project_settings(folder, values));
        } catch (const std::exception& e) {
            _report_setting_write_failure(path, e);
        }
    }
    if (to_user) {
        // Stands apart from the project part, so an exception caught there still lets this file be
        // written.
        try {
            _report_unsaved_setting(CONFIG().string(), write_user_settings(values, create_user_file));
        } catch (const std::exception& e) {
            _report_setting_write_failure(CONFIG().string(), e);
        }
    }
}

void MainWindow::_report_setting_write_failure(const std::string& path, const std::exception& e) {
    // insert reports false when the path is already in the set, which means the user has been
    // told. Without this, each further click on a control would bring up the same notice again.
    if (!_unsaved_setting_files.insert(path).second) return;
    // The file's own path is already in the message: only the cause is taken.
    const auto* file_error = dynamic_cast<const app::FileError*>(&e);
    const std::string cause = file_error ? file_error->reason() : app::error_text(e);
    // Runs from the event loop once the present signal handling is over. Path and cause are
    // captured as copies because the exception is gone by then, and with `this` as context the
    // call is dropped if the window is destroyed first.
    QTimer::singleShot(0, this, [this, path, cause] {
        notice(this, texts::UNSAVED_SETTING_TITLE, q(texts::setting_write_failed_message(path, cause)));
    });
}

void MainWindow::_report_unsaved_setting(const std::string& path, SetOutcome outcome) {
    // A successful or needless write clears the mark, so a later failure is reported again. For
    // the outcomes not_object, not_object, written, not_object the user sees two notices: for the
    // first and the last.
    if (outcome == SetOutcome::written || outcome == SetOutcome::unchanged) _unsaved_setting_files.erase(path);
    if (outcome != SetOutcome::not_object || !_unsaved_setting_files.insert(path).second) return;
    // Shown after the control's own signal handling has finished, and once per
    // file until a write to it succeeds again.
    QTimer::singleShot(0, this, [this, path] { notice(this, texts::UNSAVED_SETTING_TITLE, q(texts::unsaved_setting_message(path))); });
}

void MainWindow::_tell_damaged_project_files() {
    const std::string folder = folder_of(state);
    if (folder.empty()) return;
    const std::string text = damaged_project_notice(folder);
    if (text.empty()) return;
    // This notice already says that settings are not written into the file.
    if (json_object_fault(stdfs::path(folder) / "config.json"))
        _unsaved_setting_files.insert((stdfs::path(folder) / "config.json").string());
    notice(this, damaged_texts::TITLE, q(text));
}

// ---- generation mode and adaptation strength ----------------------------------

void MainWindow::_set_generation_mode(const QString& mode) {
    // The requested mode is passed through generation_mode_of first, so the state, the files and
    // the check marks all use the same resulting name.
    const std::string m = generation_mode_of(Json(mode.toStdString()));
    state["generation_mode"] = m;
    _persist_generation_mode(q(m));
    for (const auto& [key, b] : column.generation_mode_buttons) set_checked_quietly(b, key == m);
    const std::string status = status_of(state);
    // While a job is active the run buttons carry its face and must keep it. The new mode is
    // already stored and checked by now; _refresh_step_actions puts the matching text back when
    // the job is over.
    if (is_active_job_state(status)) return;
    // A finished pilot shows the approval face of the mode now chosen.
    const bool awaiting = status == "awaiting_approval";
    const QString text = awaiting ? _approval_button_text() : _generation_button_text();
    const QString tip = awaiting ? _approval_button_tooltip() : _generation_tooltip();
    for (QPushButton* b : {column.run_button.data(), import_controls.center_run_button.data()}) {
        if (!b) continue;
        b->setText(text);
        b->setToolTip(tip);
    }
}

void MainWindow::_persist_generation_mode(const QString& mode) {
    // Goes to the project and to the user configuration, so the choice also becomes the user's own
    // setting, and the user file may be created for it.
    _write_settings({{"generation_mode", mode.toStdString()}}, true, true, true);
}

void MainWindow::_set_adaptation_strength(const Json& value) {
    // A value that converts to an integer is kept exactly; normalize_strength supplies the number
    // only when the conversion fails. Only the buttons below are rounded: a strength of 47 is
    // stored as 47 while the nearest tier is shown as checked.
    const int v = static_cast<int>(app::value::to_int(value).value_or(app::adaptation::normalize_strength(value)));
    state["adaptation_strength"] = v;
    _persist_adaptation_strength(v);
    try {
        // The user file is written by a separate method instead of through _write_settings, so its
        // outcome and exceptions have to be reported here. The project file has already been dealt
        // with one line earlier.
        _report_unsaved_setting(CONFIG().string(), _persist_global_adaptation_strength(v));
    } catch (const std::exception& e) {
        _report_setting_write_failure(CONFIG().string(), e);
        // The buttons still follow the choice: the window works with it either way.
    }
    const int selected = nearest_strength_tier(v);
    // The import page and this column show the same setting, so both sets are updated. They are
    // checked quietly, without setting off the handlers that lead back to this method.
    for (auto* buttons : {&import_controls.import_strength_buttons, &column.right_strength_buttons})
        for (const auto& [tier, b] : *buttons) set_checked_quietly(b, tier == selected);
    if (import_controls.adaptation_desc_label)
        import_controls.adaptation_desc_label->setText(q(app::adaptation::strength_label(v)));
}

void MainWindow::_persist_adaptation_strength(int value) {
    _write_settings({{"adaptation_strength", value}}, true, false, false);
}

SetOutcome MainWindow::_persist_global_adaptation_strength(int value) {
    return write_user_settings({{"adaptation_strength", value}}, true);
}

// ---- visual style and video output ---------------------------------------------

void MainWindow::_set_visual_style(const QString& value) {
    const std::string name = app::visual_style::normalize(Json(value.toStdString()));
    state["visual_style"] = name;
    _image_threads.publish_style(name);  // image items not yet started use the new style
    if (column.visual_style_combo) {
        select_item_data(column.visual_style_combo, q(name));
        column.visual_style_combo->setToolTip(q(app::visual_style::tooltip(name)));
    }
    _write_settings({{"visual_style", name}}, true, true, true);
}

void MainWindow::_on_visual_style_combo(int) {
    // The index is ignored: the stored name is in the item's data, while the item's text is only
    // for display. An empty selection has no data and changes nothing.
    if (!column.visual_style_combo) return;
    const QString data = column.visual_style_combo->currentData().toString();
    if (data.isEmpty()) return;
    _set_visual_style(data);
}

void MainWindow::_set_video_output(const Json& resolution, const Json& aspect_ratio, const Json& concurrency) {
    using namespace app::models;
    const std::string tier = normalize_video_resolution(resolution);
    const std::string ratio = normalize_video_aspect_ratio(aspect_ratio);
    // A null concurrency means "keep the present one" and is replaced by the state's value;
    // resolution and aspect ratio have no such rule and must be given by the caller.
    const int workers = normalize_video_concurrency(concurrency.is_null() ? _get(state, "video_concurrency") : concurrency);
    state["video_resolution"] = tier;
    state["video_aspect_ratio"] = ratio;
    state["video_concurrency"] = workers;
    select_item_data(column.video_resolution_combo, q(tier));
    select_item_data(column.video_aspect_ratio_combo, q(ratio));
    select_item_data(column.video_concurrency_combo, workers);
    _refresh_video_output_tooltips();
    // All three values are written together even if one changed. Unlike the setters for mode and
    // style, this one passes false for create_user_file.
    _write_settings({{"video_resolution", tier}, {"video_aspect_ratio", ratio}, {"video_concurrency", workers}}, true,
                    true, false);
}

void MainWindow::_on_video_output_combo(int) {
    if (!column.video_resolution_combo || !column.video_aspect_ratio_combo) return;
    const QString resolution = column.video_resolution_combo->currentData().toString();
    const QString ratio = column.video_aspect_ratio_combo->currentData().toString();
    // Stays null when there is no concurrency box, and _set_video_output then keeps the value in
    // the state.
    Json workers;
    if (column.video_concurrency_combo)
        workers = app::models::normalize_video_concurrency(
            Json(column.video_concurrency_combo->currentData().toString().toStdString()));
    _set_video_output(resolution.isEmpty() ? app::models::DEFAULT_VIDEO_RESOLUTION : resolution.toStdString(),
                      ratio.isEmpty() ? app::models::DEFAULT_VIDEO_ASPECT_RATIO : ratio.toStdString(), workers);
}

void MainWindow::_refresh_video_output_tooltips() {
    if (!column.video_resolution_combo || !column.video_aspect_ratio_combo) return;
    QString requested = column.video_resolution_combo->currentData().toString();
    if (requested.isEmpty()) requested = app::models::DEFAULT_VIDEO_RESOLUTION;
    const std::string ratio = column.video_aspect_ratio_combo->currentData().toString().toStdString();
    // The resolution actually used depends on the aspect ratio as well as on the chosen tier, so
    // this tooltip must be renewed after a change to either box.
    column.video_resolution_combo->setToolTip(
        texts::RESOLUTION_TOOLTIP_PREFIX + q(app::autodl_api::effective_resolution(requested.toStdString(), ratio)));
    column.video_aspect_ratio_combo->setToolTip(texts::ASPECT_TOOLTIP);
    if (column.video_concurrency_combo) column.video_concurrency_combo->setToolTip(texts::CONCURRENCY_TOOLTIP);
}

// Carries values from the state to the boxes, the reverse of _on_video_output_combo. It writes
// neither the state nor a file; the normalised values are only used to find the entries to show.
void MainWindow::_sync_video_output_controls() {
    using namespace app::models;
    select_item_data(column.video_resolution_combo, q(normalize_video_resolution(_get(state, "video_resolution"))), true);
    select_item_data(column.video_aspect_ratio_combo, q(normalize_video_aspect_ratio(_get(state, "video_aspect_ratio"))),
                     true);
    select_item_data(column.video_concurrency_combo, normalize_video_concurrency(_get(state, "video_concurrency")), true);
    _refresh_video_output_tooltips();
}

// ---- episode shape and episode counts --------------------------------------------

void MainWindow::_set_episode_shape(const Json& count, const Json& low, const Json& high, bool persist) {
    using namespace app::models;
    // A null argument keeps the value in the state, or the default when the state has none. The
    // three are coerced together, and only the results are used from here on, so the state, the
    // files and the spins hold the same numbers.
    const auto [c, lo, hi] = coerce_episode_shape(count.is_null() ? state_or(state, "episode_count", DEFAULT_EPISODE_COUNT) : count,
                                                  low.is_null() ? state_or(state, "episode_seconds_min", DEFAULT_EPISODE_SECONDS_MIN) : low,
                                                  high.is_null() ? state_or(state, "episode_seconds_max", DEFAULT_EPISODE_SECONDS_MAX) : high);
    state["episode_count"] = c;
    state["episode_seconds_min"] = lo;
    state["episode_seconds_max"] = hi;
    // The single length is the middle of the range, with integer division: 45 and 60 seconds give
    // 105 / 2 = 52.
    state["episode_seconds"] = (lo + hi) / 2;
    const std::int64_t plan = int_or(_get(state, "outline_plan"), 0);
    // Until an outline is planned, the chosen count is also the project's number of episodes. With
    // a plan the chosen count is only a wish for the next one, so the existing number stays.
    if (!folder_of(state).empty() && plan == 0) state["episodes"] = c;
    if (column.side_count_caption) column.side_count_caption->setText(plan ? texts::SHAPE_COUNT_REPLAN : texts::SHAPE_COUNT);
    if (column.side_outline_tip)
        column.side_outline_tip->setText(q(texts::outline_tip(plan, int_or(_get(state, "outline_episodes"), 0))));
    // Has to follow the assignments above, because _persist_episode_shape takes its values from
    // the state and not from arguments.
    if (persist) _persist_episode_shape();
    const std::array<std::array<QSpinBox*, 3>, 2> sets = {{
        {import_controls.import_min_spin.data(), import_controls.import_max_spin.data(), import_controls.import_count_spin.data()},
        {column.side_min_spin.data(), column.side_max_spin.data(), column.side_count_spin.data()},
    }};
    for (const auto& set : sets) {
        // A set is filled only when all three of its spins exist; the import page may not be there
        // while this column is, and the reverse.
        if (!set[0] || !set[1] || !set[2]) continue;
        // Quietly, since a valueChanged signal would enter _on_shape_spin halfway through the set
        // and save a mix of new and old values.
        set_spin_quietly(set[0], lo);
        set_spin_quietly(set[1], hi);
        set_spin_quietly(set[2], c);
    }
    if (import_page) import_page->refresh_shape_note();
    if (QComboBox* presets = import_controls.import_duration_combo) {
        const int index = duration_preset_index(lo, hi);
        if (presets->currentIndex() != index) {
            // Blocks the signal that would run _on_duration_preset, which would treat this display
            // update as a user's choice and save the shape again.
            const QSignalBlocker block(presets);
            presets->setCurrentIndex(index);
        }
    }
}

void MainWindow::_on_shape_spin(int) {
    // sender() is known only while a signal is being delivered, so this must stay a slot. Called
    // directly it gets null, matches no spin and does nothing.
    const QObject* from = sender();
    const std::array<std::array<QSpinBox*, 3>, 2> sets = {{
        {import_controls.import_min_spin.data(), import_controls.import_max_spin.data(), import_controls.import_count_spin.data()},
        {column.side_min_spin.data(), column.side_max_spin.data(), column.side_count_spin.data()},
    }};
    for (const auto& set : sets) {
        if (!set[0] || !set[1] || !set[2]) continue;
        if (from != set[0] && from != set[1] && from != set[2]) continue;
        // The values come from the set that was changed, as the other still shows the old ones
        // until this call fills it. Mind the order: the arrays hold minimum, maximum, count, while
        // the method takes count, minimum, maximum.
        _set_episode_shape(set[2]->value(), set[0]->value(), set[1]->value(), true);
        return;
    }
}

void MainWindow::_on_duration_preset(int) {
    QComboBox* presets = import_controls.import_duration_combo;
    if (!presets) return;
    const QVariantList pair = presets->currentData().toList();
    // An entry that does not carry a pair of seconds, minimum and maximum, leaves the shape as it
    // is.
    if (pair.size() != 2) return;
    const Json count = import_controls.import_count_spin ? Json(import_controls.import_count_spin->value())
                                                         : state_or(state, "episode_count", app::models::DEFAULT_EPISODE_COUNT);
    _set_episode_shape(count, pair[0].toInt(), pair[1].toInt(), true);
}

void MainWindow::_persist_episode_shape() {
    using namespace app::models;
    // state_or supplies the default for an absent key, int_or for one that is present but
    // unusable, so a number is written in both cases.
    const std::int64_t count = int_or(state_or(state, "episode_count", DEFAULT_EPISODE_COUNT), DEFAULT_EPISODE_COUNT);
    const std::int64_t low = int_or(state_or(state, "episode_seconds_min", DEFAULT_EPISODE_SECONDS_MIN), DEFAULT_EPISODE_SECONDS_MIN);
    const std::int64_t high = int_or(state_or(state, "episode_seconds_max", DEFAULT_EPISODE_SECONDS_MAX), DEFAULT_EPISODE_SECONDS_MAX);
    Json values = Json::object();
    values["episode_count"] = count;
    values["episode_seconds_min"] = low;
    values["episode_seconds_max"] = high;
    // The same calculation as in _set_episode_shape, so the file and the state agree on the single
    // length.
    values["episode_seconds"] = (low + high) / 2;
    _write_settings(values, true, true, true);
}

int MainWindow::_pilot_episode_count() const {
    // The limit is applied before the narrowing: a count of 3,000,000,000 becomes 2,147,483,647,
    // where a plain cast to int would give a negative number.
    return static_cast<int>(std::min<std::int64_t>(pilot_episode_count(folder_of(state)), INT32_MAX));
}

int MainWindow::_disk_episode_count() const { return static_cast<int>(disk_episode_count(folder_of(state))); }

QString MainWindow::_scope_note(int planned) const { return q(texts::scope_note(_disk_episode_count(), planned)); }

// ---- engine configurations -------------------------------------------------------

app::models::VideoConfig MainWindow::_video_config(const Json& data, const Json& script_values) const {
    // The concurrency comes from the window's state, so a choice made in this column takes part
    // even if it could not be saved. The image configuration below depends on its two arguments
    // alone.
    return video_config_from(data, script_values, _get(state, "video_concurrency"));
}

app::models::ImageConfig MainWindow::_image_config(const Json& data, const Json& script_values) const {
    return image_config_from(data, script_values);
}

}  // namespace desktop
