#pragma once
// The in-application image viewer and the dialog that collects a one-time
// prompt addition before one image is regenerated.
#include <QDialog>
#include <QTextEdit>
#include <utility>

#include "app/base/json.h"
#include "desktop/widgets/icon_combo_box.h"

namespace desktop {

class ImageViewerDialog : public QDialog {
    Q_OBJECT
public:
    ImageViewerDialog(QWidget* parent, const QString& path, const QString& caption = QString());
    // Largest image box for an available screen area of w × h.
    static QSize bounds_for(int w, int h);
};

class ImageRegenerationDialog : public QDialog {
    Q_OBJECT
public:
    ImageRegenerationDialog(QWidget* parent, const app::Json& items, const app::Json& selected = app::Json());
    // (record to regenerate or null, trimmed addition)
    std::pair<app::Json, QString> request() const;
    static QString display_text(const app::Json& record);

    app::Json selected;
    IconComboBox* asset_combo = nullptr;
    QTextEdit* prompt_input = nullptr;

private:
    app::Json items_;
};

}  // namespace desktop
