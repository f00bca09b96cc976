/*
 * Builds the import page from the saved window state: the drop frame for novels, the adaptation
 * strength, the episode length and count, the script model and a hidden progress bar. Whether the
 * state names a source decides the title, the task of the main button and whether a replace button
 * exists. The page runs nothing itself: drops, clicks and strength choices leave it as signals.
 * The widgets that change later are kept in members, and only the note on the episode shape is
 * refreshed by the page's own code.
 */
#include "desktop/pages/import_page.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/base/fields.h"
#include "app/base/fs.h"
#include "app/base/json.h"
#include "app/base/value.h"
#include "app/project/models.h"
#include "desktop/constants.h"
#include "desktop/icons.h"
#include "desktop/live_rules.h"
#include "desktop/pages/review_page.h"
#include "desktop/setting_rules.h"
#include "desktop/source_files.h"
#include "desktop/widgets/setting_controls.h"

namespace desktop {

using app::Json;
using app::fields::_get;
namespace t = live::texts;

// An empty result covers a missing file, broken JSON, no script object and an empty model alike,
// so the page still opens with a damaged config; import_model_hint then shows its text for no
// model. {"script":{"model":"m1"}} gives m1.
std::string configured_script_model(const std::filesystem::path& config) {
    try {
        const Json cfg = app::json::parse(app::fs::read_utf8(config));
        const Json script = _get(cfg, "script");
        if (!script.is_object()) return {};
        const Json model = _get(script, "model");
        return app::value::truthy(model) ? app::value::text_form(model) : std::string();
    } catch (const std::exception&) {
        return {};
    }
}

QString import_model_hint(const std::string& model) {
    return model.empty() ? QString(t::IMPORT_NO_MODEL) : QString(t::IMPORT_MODEL_USED) + QString::fromStdString(model);
}

ImportPage::ImportPage(const Json& state, const std::string& model, const QString& run_text) {
    setObjectName("workspace");
    // At the window's smallest size the page is taller than the centre: it
    // scrolls there instead of squeezing its sections over each other. Out of
    // the Tab chain: a control that takes the focus is scrolled into view.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    QVBoxLayout* root = scrolling_body(outer, 18, t::IMPORT_EYEBROW);
    root->setContentsMargins(38, 30, 38, 16);
    // Relies on scrolling_body having put the scrolling widget into outer as its first item; a
    // widget added before it would lose its focus policy instead.
    outer->itemAt(0)->widget()->setFocusPolicy(Qt::NoFocus);
    const std::string source = app::value::text_or_empty(_get(state, "source"));
    // A non-empty source path is the whole test; whether the file still exists is not looked at.
    imported = !source.empty();

    center_eyebrow = new QLabel(t::IMPORT_EYEBROW);
    center_eyebrow->setObjectName("good");
    root->addWidget(center_eyebrow);
    center_title = new QLabel(imported ? t::IMPORT_TITLE_DONE : t::IMPORT_TITLE_UPLOAD);
    center_title->setObjectName("title");
    center_title->setProperty("look", "importTitle");
    root->addWidget(center_title);
    center_description = new QLabel(t::IMPORT_DESCRIPTION);
    center_description->setObjectName("muted");
    center_description->setProperty("look", "importDescription");
    root->addWidget(center_description);
    root->addSpacing(18);

    auto* drop = new NovelDropFrame;
    novel_drop = drop;
    drop->setObjectName("panel");
    drop->setMinimumHeight(300);
    drop->setProperty("look", "novelDrop");
    // Joined signal to signal, so the dropped files go on to whoever listens to the page.
    connect(drop, &NovelDropFrame::filesDropped, this, &ImportPage::filesDropped);
    auto* drop_layout = new QVBoxLayout(drop);
    drop_layout->setAlignment(Qt::AlignCenter);
    auto* file_icon = new QLabel;
    file_icon->setAlignment(Qt::AlignCenter);
    file_icon->setPixmap(icon("script", "#c8ff24", 58).pixmap(58, 58));
    drop_layout->addWidget(file_icon);
    Json names = _get(state, "source_names");
    // Null, a missing key and an empty list all become an empty array, leaving source_display to
    // work with the fallback.
    if (!app::value::truthy(names)) names = Json::array();
    // For a source path novels/a/source.txt the fallback is source.txt; without a source it is the
    // prompt to choose a file.
    const Json fallback = imported ? Json(std::filesystem::path(source).filename().string()) : Json(t::IMPORT_CHOOSE);
    const auto [label_text, hint] = source_display(names, fallback);
    source_label = new QLabel(QString::fromStdString(label_text));
    source_label->setAlignment(Qt::AlignCenter);
    source_label->setWordWrap(true);
    // File names come from the user; with Qt's automatic format a name holding tags such as <b>
    // could be drawn as rich text.
    source_label->setTextFormat(Qt::PlainText);
    source_label->setProperty("look", "sourceName");
    // A single file has no merge order to show, so the tooltip begins with two names, one to a
    // line in the order of the list.
    if (names.is_array() && names.size() > 1) {
        QStringList lines;
        for (const auto& n : names) lines << QString::fromStdString(app::value::text_form(n));
        source_label->setToolTip(QString(t::IMPORT_MERGE_ORDER) + "\n" + lines.join("\n"));
    }
    drop_layout->addWidget(source_label);
    // The hint from source_display goes first; only when it is empty does the imported state
    // choose between the saved text and the list of formats.
    format_label = new QLabel(!hint.empty() ? QString::fromStdString(hint)
                              : imported    ? QString(t::IMPORT_SAVED)
                                            : QString(t::IMPORT_FORMATS));
    format_label->setAlignment(Qt::AlignCenter);
    format_label->setObjectName("muted");
    drop_layout->addWidget(format_label);
    // One button in two roles: it starts the run once a novel is imported and opens the file
    // choice before that. The leading space sets the text off from the icon.
    auto* run = imported ? new QPushButton(icon("play", "#091009", 18), " " + run_text)
                         : new QPushButton(icon("script", "#091009", 18), QString(" ") + t::IMPORT_CHOOSE);
    run->setObjectName("primary");
    run->setFixedWidth(180);
    if (imported)
        connect(run, &::QPushButton::clicked, this, &ImportPage::runClicked);
    else
        connect(run, &::QPushButton::clicked, this, &ImportPage::selectNovel);
    drop_layout->addWidget(run, 0, Qt::AlignHCenter);
    center_run_button = run;
    // Before an import the main button already chooses a file, so a second button for it would be
    // a duplicate.
    if (imported) {
        drop_layout->addSpacing(5);
        auto* replace = new QPushButton(icon("folder", "#b9ccbc", 16), t::IMPORT_REPLACE);
        replace->setObjectName("replaceNovel");
        replace->setMinimumSize(134, 36);
        replace->setToolTip(t::IMPORT_REPLACE_TIP);
        connect(replace, &::QPushButton::clicked, this, &ImportPage::selectNovel);
        drop_layout->addWidget(replace, 0, Qt::AlignHCenter);
        replace_novel_button = replace;
    }
    root->addWidget(drop);

    auto* strength_box = new QVBoxLayout;
    strength_box->setSpacing(2);
    auto* strength_row = new QHBoxLayout;
    strength_row->setSpacing(10);
    auto* strength_label = new QLabel(t::IMPORT_STRENGTH);
    strength_label->setObjectName("section");
    strength_row->addWidget(strength_label);
    // Without a stored strength the page starts at 50. The contains test comes first because a
    // lookup in a const object must not name a missing key.
    const Json strength = state.is_object() && state.contains("adaptation_strength") ? state["adaptation_strength"] : Json(50);
    auto* segment = strength_segment(strength, [this](int tier) { emit strengthPicked(tier); });
    strength_row->addLayout(segment, 1);
    // The page keeps its own map from tier to button, so a tier can be marked later without going
    // through the layout.
    for (const auto& [tier, button] : segment->strength_buttons) import_strength_buttons[tier] = button;
    auto* desc = new QLabel;
    desc->setObjectName("muted");
    desc->setWordWrap(true);
    strength_row->addWidget(desc, 1);
    // The label is still empty here; whoever sets the strength fills in the description through
    // this member.
    adaptation_desc_label = desc;
    strength_box->addLayout(strength_row);
    auto* strength_note = new QLabel(t::IMPORT_STRENGTH_NOTE);
    strength_note->setObjectName("muted");
    strength_note->setProperty("look", "note");
    strength_box->addWidget(strength_note);
    root->addLayout(strength_box);

    auto* shape_box = new QVBoxLayout;
    shape_box->setSpacing(2);
    auto* shape_row = new QHBoxLayout;
    shape_row->setSpacing(6);
    shape_row->addWidget(new QLabel(t::IMPORT_DURATION));
    auto* combo = new IconComboBox("clock");
    // Each preset carries its two limits as item data, so the seconds can be read back without
    // parsing the label.
    for (const auto& [low, high] : DURATION_PRESETS())
        combo->addItem(QString::fromStdString(app::models::ProjectConfig::duration_label(low, high)),
                       QVariantList{low, high});
    // Has no item data, which tells the custom entry from the presets.
    combo->addItem(t::IMPORT_CUSTOM);
    combo->setToolTip(t::IMPORT_DURATION_TIP);
    combo->setAccessibleName(t::IMPORT_DURATION);
    shape_row->addWidget(combo, 1);
    import_duration_combo = combo;
    // A new spin box stands at 0, and setRange lifts that to the lower limit: the count starts at
    // 1 and both length boxes at the floor until real values are set.
    auto spin = [](int low, int high, const char* suffix, const char* tip) {
        auto* s = new QSpinBox;
        s->setRange(low, high);
        s->setSuffix(suffix);
        s->setToolTip(tip);
        return s;
    };
    // Both length boxes accept the same full range, from the floor to the ceiling of the project
    // model.
    auto* min_spin = spin(app::models::EPISODE_SECONDS_FLOOR, app::models::EPISODE_SECONDS_CEIL, "秒", t::IMPORT_MIN_TIP);
    auto* max_spin = spin(app::models::EPISODE_SECONDS_FLOOR, app::models::EPISODE_SECONDS_CEIL, "秒", t::IMPORT_MAX_TIP);
    auto* count_spin = spin(1, 200, "集", t::IMPORT_COUNT_TIP);
    shape_row->addWidget(shape_field(t::IMPORT_MIN, min_spin, 58));
    shape_row->addWidget(new QLabel("–"));
    shape_row->addWidget(shape_field(t::IMPORT_MAX, max_spin, 58));
    shape_row->addWidget(shape_field(t::IMPORT_COUNT, count_spin, 58));
    import_min_spin = min_spin;
    import_max_spin = max_spin;
    import_count_spin = count_spin;
    shape_box->addLayout(shape_row);
    shape_note = new QLabel;
    shape_note->setObjectName("muted");
    shape_note->setProperty("look", "note");
    shape_box->addWidget(shape_note);
    // The window's setters move the count with signals blocked and then call the refresh themselves.
    connect(count_spin, &QSpinBox::valueChanged, this, &ImportPage::refresh_shape_note);
    // The count got its first value before the signal was connected, so the note has to be filled
    // by hand once. It needs both shape_note and import_count_spin to be set by now.
    refresh_shape_note();
    root->addLayout(shape_box);

    model_hint = new QLabel(import_model_hint(model));
    model_hint->setObjectName("muted");
    root->addWidget(model_hint);
    auto* progress = new TaskProgressBar;
    // Hidden before it joins the layout, so it takes no room until it is shown.
    progress->hide();
    root->addWidget(progress);
    center_progress = progress;
    // Takes up the spare height, so the sections stay together at the top of a tall window.
    root->addStretch();
}

void ImportPage::refresh_shape_note() {
    // Without the label or the count box there is nothing to write or read, so the call does
    // nothing.
    if (!shape_note || !import_count_spin) return;
    // Each arg fills the lowest marker left, so the calls have to keep the order %1 to %5. The
    // first four are fixed limits and defaults, not the values in the length boxes; only the count
    // follows the page.
    shape_note->setText(QString("每集时长锁定 %1–%2 秒（默认 %3–%4），共 %5 集；集数可按原文调整。")
                            .arg(app::models::EPISODE_SECONDS_FLOOR)
                            .arg(app::models::EPISODE_SECONDS_CEIL)
                            .arg(app::models::DEFAULT_EPISODE_SECONDS_MIN)
                            .arg(app::models::DEFAULT_EPISODE_SECONDS_MAX)
                            .arg(import_count_spin->value()));
}

}  // namespace desktop
