#pragma once
// The step-1 page: the novel drop area with its file chooser or the imported
// source card with the run button, the adaptation strength, the episode shape
// and the script model in use. It writes nothing: its controls report through
// signals (the shape fields are connected by the window itself) and the
// window's setters move them back with signals blocked.
#include <QComboBox>
#include <QPointer>
#include <QSpinBox>
#include <QStringList>
#include <map>
#include <string>

#include "app/base/json.h"
#include "desktop/pages/live_page.h"
#include "desktop/widgets/icon_combo_box.h"
#include "desktop/widgets/novel_drop_frame.h"
#include "desktop/widgets/push_button.h"
#include "desktop/widgets/task_progress_bar.h"

namespace desktop {

class ImportPage : public LivePage {
    Q_OBJECT
public:
    // `model`: the script model of the user configuration ("" when none);
    // `run_text`: the run button's face in the imported form.
    ImportPage(const app::Json& state, const std::string& model, const QString& run_text);

    bool imported = false;
    QLabel* source_label = nullptr;
    QLabel* format_label = nullptr;
    QLabel* model_hint = nullptr;
    QPointer<NovelDropFrame> novel_drop;
    QPointer<QPushButton> center_run_button;
    QPointer<QPushButton> replace_novel_button;
    std::map<int, QPointer<QPushButton>> import_strength_buttons;
    QPointer<QLabel> adaptation_desc_label;
    QPointer<IconComboBox> import_duration_combo;
    QPointer<QSpinBox> import_min_spin;
    QPointer<QSpinBox> import_max_spin;
    QPointer<QSpinBox> import_count_spin;
    QPointer<TaskProgressBar> center_progress;
    QPointer<QLabel> shape_note;

    // The shape note names the episode count the count box holds.
    void refresh_shape_note();

signals:
    void selectNovel();
    void runClicked();
    void filesDropped(const QStringList& paths);
    void strengthPicked(int tier);
};

// The model hint of the import page for the user configuration at `config`.
QString import_model_hint(const std::string& model);
std::string configured_script_model(const std::filesystem::path& config);

}  // namespace desktop
