#pragma once
// The widgets of the right-hand column that other parts of the window drive
// (run controls, read-outs, setting controls), and the copies of the setting
// controls a centre page may carry. Held through QPointer: a control whose
// page is gone reads as absent.
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QSpinBox>
#include <map>
#include <string>

#include "desktop/widgets/icon_combo_box.h"
#include "desktop/widgets/push_button.h"
#include "desktop/widgets/task_progress_bar.h"

namespace desktop {

struct SettingsColumn {
    QPointer<QLabel> action_context_label;
    QPointer<QPushButton> run_button;
    QPointer<QPushButton> stop_button;
    QPointer<QPushButton> regen_bible_button;
    QPointer<QPushButton> regen_outline_button;
    QPointer<QPushButton> regen_script_button;
    // "bible", "outline", "script" -> the regeneration buttons.
    std::map<std::string, QPointer<QPushButton>> step_action_buttons;
    QPointer<TaskProgressBar> run_progress;
    // The read-outs of the configured script model and video service, with their glyphs.
    QPointer<QLabel> script_model_label;
    QPointer<QLabel> script_model_glyph;
    QPointer<QLabel> video_service_label;
    QPointer<QLabel> video_service_glyph;
    QPointer<QLabel> run_status_label;
    QPointer<QLabel> cost_label;
    QPointer<QLabel> cost_state_icon;
    QPointer<QLabel> real_clips_label;
    QPointer<QLabel> failed_tasks_label;
    // Strength tier (0, 50, 100) and generation mode ("sample", "full") -> segment button.
    std::map<int, QPointer<QPushButton>> right_strength_buttons;
    std::map<std::string, QPointer<QPushButton>> generation_mode_buttons;
    QPointer<IconComboBox> visual_style_combo;
    QPointer<IconComboBox> video_resolution_combo;
    QPointer<IconComboBox> video_aspect_ratio_combo;
    QPointer<IconComboBox> video_concurrency_combo;
    QPointer<QSpinBox> side_min_spin;
    QPointer<QSpinBox> side_max_spin;
    QPointer<QSpinBox> side_count_spin;
    QPointer<QLabel> side_count_caption;
    QPointer<QLabel> side_outline_tip;
};

// The import page's copies of the setting controls and its run button; the
// import page fills them when it is built. The setters keep them in line with
// the column.
struct ImportSettingControls {
    QPointer<QPushButton> center_run_button;
    std::map<int, QPointer<QPushButton>> import_strength_buttons;
    QPointer<QLabel> adaptation_desc_label;
    QPointer<QSpinBox> import_min_spin;
    QPointer<QSpinBox> import_max_spin;
    QPointer<QSpinBox> import_count_spin;
    // One item per duration preset (its (low, high) pair as a two-item list), then "自定义".
    QPointer<QComboBox> import_duration_combo;
};

// Selects the item whose data equals `value` with the box's signals blocked;
// returns whether such an item exists. `always` also re-selects the current item.
bool select_item_data(QComboBox* box, const QVariant& value, bool always = false);
// Sets a spin box's value with its signals blocked, only when it differs.
void set_spin_quietly(QSpinBox* spin, int value);
// Checks or unchecks a button with its signals blocked, only when it differs.
void set_checked_quietly(::QPushButton* button, bool on);
// Unpolishes and polishes a widget after its object name or a property changed.
void repolish(QWidget* widget);

}  // namespace desktop
