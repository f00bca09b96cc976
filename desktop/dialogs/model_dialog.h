#pragma once
// The configuration window "配置": the script model, the image service, the
// video service and the list of integrated skills. Closing it saves the three
// provider sections of desktop_config.json; typed keys go to the credential
// store and never into the file.
#include <QDialog>
#include <QString>
#include <utility>
#include <vector>

#include "app/base/json.h"
#include "app/project/providers.h"

class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QTabWidget;
class QWidget;

namespace desktop {

class IconComboBox;
class QPushButton;

// Configuration key -> widget (a QLineEdit or a QComboBox), in filling order.
using FieldMap = std::vector<std::pair<QString, QWidget*>>;

struct TabFields {
    QWidget* page = nullptr;
    FieldMap fields;
    QWidget* field(const QString& key) const;
};

// A hidden path field with the row the user sees: status, "恢复默认" and a browse button.
struct ImportRow {
    QWidget* row = nullptr;
    QLabel* status = nullptr;
    QPushButton* reset = nullptr;
    QPushButton* browse = nullptr;
};

// The widgets of one provider form (script or video).
struct ProviderForm {
    const app::providers::Table* providers = nullptr;
    bool video = false;
    QFormLayout* form = nullptr;
    IconComboBox* kind = nullptr;
    QLineEdit* base = nullptr;
    QLineEdit* model = nullptr;
    QLineEdit* key = nullptr;
    QLineEdit* workflow = nullptr;
    QLineEdit* workflow_json = nullptr;
    QLineEdit* panel_extra = nullptr;
    QLineEdit* credential_dir = nullptr;
    IconComboBox* aspect = nullptr;
    QLabel* aspect_label = nullptr;
    QLabel* workflow_label = nullptr;
    QLabel* extra_label = nullptr;
    QLabel* directory_status = nullptr;
    QLabel* tips = nullptr;
    QWidget* import_row = nullptr;
    ImportRow imported;
    QPushButton* browse = nullptr;
    QPushButton* fetch_workflows = nullptr;
    QPushButton* discover_btn = nullptr;
    QPushButton* credential_browse = nullptr;
    IconComboBox* recommended = nullptr;
    QLabel* rec_label = nullptr;
};

struct ImageForm {
    QFormLayout* form = nullptr;
    IconComboBox* provider = nullptr;
    QLineEdit* base = nullptr;
    QLineEdit* model = nullptr;
    QLineEdit* key = nullptr;
    QLineEdit* workflow = nullptr;
    QLineEdit* views = nullptr;
    ImportRow workflow_row;
    ImportRow views_row;
    QLabel* tip = nullptr;
};

class ModelDialog : public QDialog {
    Q_OBJECT
public:
    explicit ModelDialog(QWidget* parent = nullptr, bool video_tab = false);

    // The current values of one tab, keys in field-map order.
    app::Json values(const TabFields& group) const;
    bool save();
    void reject() override;
    void load();

    TabFields script;
    TabFields image;
    TabFields video;
    ProviderForm script_form;
    ProviderForm video_form;
    ImageForm image_form;
    QTabWidget* tabs = nullptr;

signals:
    // The whole object just written.
    void saved(const app::Json& data);

private:
    // Strips the typed addresses, model and scheme ids and keys of the three
    // tabs and refuses, naming the field, one that holds a control character
    // or an address with a user name and password; nothing is stored then.
    bool _typed_values_usable(app::Json& script_values, app::Json& image_values, app::Json& video_values);
    TabFields _provider_tab(const app::providers::Table& providers, bool video, ProviderForm& f);
    TabFields _image_tab();
    QWidget* _skills_tab();
    ImportRow _import_row(QLineEdit* field, QPushButton* browse);
    void changed(ProviderForm& f);
    void image_changed();
    void apply_external(ProviderForm& f);
    void _show_key_hint(ProviderForm& f);
    void pick(ProviderForm& f);
    void pull(ProviderForm& f);
    void discover(ProviderForm& f);
    void choose_credentials(ProviderForm& f);
    void choose_workflow(QLineEdit* field);
};

}  // namespace desktop
