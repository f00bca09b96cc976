/*
 * Builds the settings window, three provider tabs and a read-only list of skills, and moves values
 * between its widgets, the configuration file and the credential store. Each provider tab yields a
 * TabFields whose keys are the names used in that tab's section of the file; load() fills the
 * widgets through these lists and values() reads them back. Changing a provider resets the
 * address, the model and other fields to that provider's defaults, so a saved provider has to be
 * applied before the other saved values. Closing the window saves: save() checks the input, stores
 * typed keys apart from the file, writes the sections and then emits the result.
 */
#include "desktop/dialogs/model_dialog.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <filesystem>
#include <optional>

#include "app/base/text.h"
#include "app/base/value.h"
#include "app/media/apiz.h"
#include "app/media/local_comfyui.h"
#include "app/media/zealman.h"
#include "app/project/credential_store.h"
#include "app/project/skill_library.h"
#include "app/project/user_config.h"
#include "desktop/constants.h"
#include "desktop/dialogs/message_dialogs.h"
#include "desktop/file_picker.h"
#include "desktop/icons.h"
#include "desktop/widgets/icon_combo_box.h"
#include "desktop/widgets/push_button.h"
#include "desktop/widgets/dialog_title_bar.h"

namespace desktop {

using app::Json;
namespace cs = app::credential_store;
namespace pv = app::providers;
namespace local_image = app::media::local_comfy_image;
namespace stdfs = std::filesystem;

namespace {

constexpr const char* ACCENT = "#c8ff24";
// The two states of an import row: BUILT_IN while its path is empty, IMPORTED once it holds one.
constexpr const char* BUILT_IN = "使用内置方案";
constexpr const char* IMPORTED = "已导入自定义方案";
// The model that image_changed() puts into the form whenever a provider that is not local is
// chosen.
constexpr const char* HOSTED_IMAGE_MODEL = "apiz/gpt-image-2.5-flare";

QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& t) { return t.toStdString(); }

// An empty folder text means "no external folder" to the credential store.
std::optional<stdfs::path> folder_of(const QString& text) {
    // Trimmed first, so a text of blanks alone also counts as no folder.
    const QString t = text.trimmed();
    if (t.isEmpty()) return std::nullopt;
    return stdfs::path(s(t));
}

// Takes the provider's id, which is the combo box's item data, not its visible label. The answer
// decides which rows the image tab shows and whether save() tries out the workflows.
bool is_local_image(const QString& id) { return id == "comfyui_local" || id == "krea2_local"; }

// A section that is no object, or that lacks the key, gives an empty text, so callers test
// isEmpty() and need no checks on the JSON itself.
QString section_text(const Json& section, const char* key) {
    if (!section.is_object() || !section.contains(key)) return {};
    return q(app::value::text_or_empty(section[key]));
}

// A widget kept only for its value: owned by the dialog, never shown.
QLineEdit* holder(QWidget* owner) {
    // The owner is passed here because no layout ever takes this widget in and gives it a parent.
    auto* edit = new QLineEdit(owner);
    edit->hide();
    return edit;
}

// Hides the row's label together with its field. `field` must be the widget or row container that
// was added to this form.
void set_row_visible(QFormLayout* form, QWidget* field, bool shown) { form->setRowVisible(field, shown); }

}  // namespace

// Returns null for a key the tab does not have.
QWidget* TabFields::field(const QString& key) const {
    for (const auto& [k, w] : fields)
        if (k == key) return w;
    return nullptr;
}

ModelDialog::ModelDialog(QWidget* parent, bool video_tab) : QDialog(parent) {
    setObjectName("modalSurface");
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setWindowTitle("配置");
    resize(820, 650);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 10);
    root->addWidget(new DialogTitleBar(this, "配置"));
    tabs = new QTabWidget;
    tabs->setAccessibleName("配置");
    root->addWidget(tabs);

    // The forms are handed over by reference and the signal handlers keep that reference, so they
    // have to be members that live as long as the dialog, not locals.
    script = _provider_tab(pv::SCRIPT_PROVIDERS(), false, script_form);
    tabs->addTab(script.page, icon("script", ACCENT), "剧本大模型");
    image = _image_tab();
    tabs->addTab(image.page, icon("person", ACCENT), "人物图片模型");
    video = _provider_tab(pv::VIDEO_PROVIDERS(), true, video_form);
    tabs->addTab(video.page, icon("play", ACCENT), "视频生成模型");
    tabs->addTab(_skills_tab(), icon("bolt", ACCENT), "已集成技能");

    // Runs after all tabs are built, since it writes to all three forms and copies the script
    // tab's folder to the video tab.
    load();
    if (video_tab) tabs->setCurrentWidget(video.page);
}

// Builds the visible side of a hidden path field. The status text and the reset button follow the
// field's textChanged signal, so a file choice, the reset and load() need only set the text.
ImportRow ModelDialog::_import_row(QLineEdit* field, QPushButton* browse) {
    ImportRow r;
    r.row = new QWidget;
    auto* layout = new QHBoxLayout(r.row);
    layout->setContentsMargins(0, 0, 0, 0);
    r.status = new QLabel(BUILT_IN);
    r.status->setObjectName("muted");
    r.reset = new QPushButton("恢复默认", nullptr, {"restart"});
    r.reset->hide();
    r.browse = browse;
    layout->addWidget(r.status, 1);
    layout->addWidget(r.reset);
    layout->addWidget(r.browse);
    connect(r.reset, &::QPushButton::clicked, field, [field] { field->clear(); });
    // The handler outlives `r`, so it holds a copy. The copy consists of pointers to the same
    // widgets.
    const ImportRow shown = r;
    connect(field, &QLineEdit::textChanged, r.row, [shown](const QString& text) {
        shown.reset->setVisible(!text.isEmpty());
        shown.status->setText(text.isEmpty() ? BUILT_IN : IMPORTED);
    });
    return r;
}

// Creates the same set of widgets for the script and the video tab, so both can return one list of
// keys. Which of them are placed in the form depends on `is_video`.
TabFields ModelDialog::_provider_tab(const pv::Table& providers, bool is_video, ProviderForm& f) {
    // changed() looks rows up through this pointer later, so the table must outlive the dialog.
    f.providers = &providers;
    f.video = is_video;
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    f.form = new QFormLayout;

    f.kind = new IconComboBox("layers");
    // The item data carries the table's own label, because the video tab shows a different text
    // for it. changed() looks the row up by this data.
    for (const auto& [label, entry] : providers)
        f.kind->addItem(is_video ? q(pv::_video_provider_label(label)) : q(label), q(label));
    f.base = new QLineEdit;
    f.model = new QLineEdit;
    f.key = new QLineEdit;
    f.key->setEchoMode(QLineEdit::Password);
    f.workflow = new QLineEdit;
    f.workflow->setEchoMode(QLineEdit::Password);
    f.workflow_json = holder(this);
    f.browse = new QPushButton("导入方案", nullptr, {"file"});
    f.panel_extra = new QLineEdit;
    f.fetch_workflows = new QPushButton("拉取流程", nullptr, {"layers"});
    f.discover_btn = new QPushButton("自动发现", nullptr, {"adjust"});
    f.aspect = new IconComboBox("frame");
    // These entries last in the script tab, where the box stays hidden. In the video tab,
    // changed() at the end of this method replaces them with the provider's own list.
    f.aspect->addItem("跟随附加参数", QString());
    for (const auto& ratio : pv::ZEALMAN_ASPECT_RATIOS()) f.aspect->addItem(q(ratio));
    f.aspect->setCurrentIndex(1);
    f.aspect_label = new QLabel("视频画幅");
    f.credential_dir = holder(this);
    f.credential_browse = new QPushButton("选择目录", nullptr, {"folder"});

    if (!is_video) {
        f.directory_status = new QLabel("使用默认目录");
        f.directory_status->setObjectName("muted");
        QLabel* status = f.directory_status;
        // Connected before load() fills the folder, so a saved folder shows in the status as well
        // as one chosen by hand.
        connect(f.credential_dir, &QLineEdit::textChanged, status, [status](const QString& text) {
            status->setText(text.isEmpty() ? "使用默认目录" : "已选择本机目录");
        });
        auto* row = new QHBoxLayout;
        row->addWidget(f.directory_status, 1);
        row->addWidget(f.credential_browse);
        f.form->addRow("本机配置", row);
    }
    f.form->addRow("接入方式", f.kind);
    f.form->addRow("服务地址", f.base);
    f.form->addRow("模型 ID", f.model);
    f.form->addRow("API Key / Token", f.key);
    if (is_video) {
        f.workflow_label = new QLabel("自定义方案编号");
        f.form->addRow(f.workflow_label, f.workflow);
        // Rows with a label of their own name their field like the others do.
        f.workflow_label->setBuddy(f.workflow);
        // Needs the browse button created above, and must come before the first changed(), which
        // shows or hides this row.
        f.imported = _import_row(f.workflow_json, f.browse);
        f.import_row = f.imported.row;
        f.form->addRow("自定义方案", f.import_row);
        f.form->addRow(f.aspect_label, f.aspect);
        f.aspect_label->setBuddy(f.aspect);
        f.extra_label = new QLabel("自定义参数");
        f.form->addRow(f.extra_label, f.panel_extra);
        f.extra_label->setBuddy(f.panel_extra);
        auto* fetch_row = new QHBoxLayout;
        fetch_row->addStretch();
        fetch_row->addWidget(f.discover_btn);
        fetch_row->addWidget(f.fetch_workflows);
        f.form->addRow("", fetch_row);
    } else {
        // Not placed: owned by the dialog, kept hidden, read and saved like the others.
        for (QWidget* w : std::initializer_list<QWidget*>{f.workflow, f.panel_extra, f.aspect, f.aspect_label,
                                                          f.browse, f.fetch_workflows, f.discover_btn}) {
            w->setParent(this);
            w->hide();
        }
    }
    layout->addLayout(f.form);
    f.tips = new QLabel;
    f.tips->setWordWrap(true);
    f.tips->setObjectName("muted");
    layout->addWidget(f.tips);

    if (is_video) {
        f.recommended = new IconComboBox("layers");
        f.rec_label = new QLabel("生成预设");
        f.recommended->setAccessibleName(f.rec_label->text());
        layout->addWidget(f.rec_label);
        layout->addWidget(f.recommended);
        connect(f.browse, &::QPushButton::clicked, this, [this, &f] { pick(f); });
        connect(f.fetch_workflows, &::QPushButton::clicked, this, [this, &f] { pull(f); });
        connect(f.discover_btn, &::QPushButton::clicked, this, [this, &f] { discover(f); });
        // The preset that keeps the current scheme has empty data, so choosing it leaves the
        // number in the workflow field alone.
        connect(f.recommended, &QComboBox::currentIndexChanged, this, [&f](int) {
            const QString id = f.recommended->currentData().toString();
            if (!id.isEmpty()) f.workflow->setText(id);
        });
    } else {
        connect(f.credential_browse, &::QPushButton::clicked, this, [this, &f] { choose_credentials(f); });
    }
    // Connected after the box is filled, because adding the first item already changes the index,
    // at a time when the other widgets do not exist yet. The direct call then does the first
    // setup.
    connect(f.kind, &QComboBox::currentIndexChanged, this, [this, &f](int) { changed(f); });
    changed(f);
    layout->addStretch();

    // The keys are the names in the configuration file, and their order matters to load(): the
    // provider comes first, since setting it resets the fields after it. The aspect ratio also has
    // to follow the provider, which rebuilds the list it is chosen from.
    return {page,
            {{"provider", f.kind},
             {"base_url", f.base},
             {"model", f.model},
             {"api_key", f.key},
             {"workflow_id", f.workflow},
             {"workflow_json", f.workflow_json},
             {"aspect_ratio", f.aspect},
             {"panel_extra", f.panel_extra},
             {"credential_dir", f.credential_dir}}};
}

// Puts a form into the state of its chosen provider: defaults from the table first, then visible
// rows, hints, picture formats and presets. It overwrites address and model, so what the user
// typed there for the previous provider is gone.
void ModelDialog::changed(ProviderForm& f) {
    const QString label = f.kind->currentData().toString();
    // A label that is not in the table gives null; an empty row then takes its place, so the
    // lookups below need no null check.
    const pv::Row* entry = pv::find(*f.providers, s(label));
    const pv::Row empty;
    const pv::Row& row = entry ? *entry : empty;
    f.base->setText(q(pv::field(row, "base_url")));
    f.model->setText(q(pv::field(row, "model")));
    // The script form ends here. The rows, labels and presets below are created or placed for the
    // video form alone.
    if (!f.video) {
        apply_external(f);
        return;
    }
    const bool zealman = label.contains("Zealman");
    // The tests look for words in the label and are ordered. A label with both "AutoDL" and "纯
    // API" makes `hosted` true and `autodl` false, and one with "Zealman" is never `autodl`.
    const bool hosted = label.contains("纯 API");
    const bool autodl = label.contains("AutoDL") && !zealman && !hosted;
    const bool runninghub = label.contains("RunningHub");
    // These services run a numbered workflow in place of a named model, so the workflow row
    // replaces the model row.
    const bool custom = runninghub || autodl || zealman;

    f.base->setEchoMode(zealman || autodl ? QLineEdit::Password : QLineEdit::Normal);
    f.panel_extra->setEchoMode(QLineEdit::Password);
    // Hiding a row does not empty its field: values() still reads it and save() still writes it.
    set_row_visible(f.form, f.base, !hosted);
    set_row_visible(f.form, f.model, !hosted && !custom);
    set_row_visible(f.form, f.workflow, custom);
    set_row_visible(f.form, f.import_row, autodl || runninghub);
    set_row_visible(f.form, f.aspect, true);
    set_row_visible(f.form, f.panel_extra, zealman);
    f.workflow->setPlaceholderText("请选择生成预设或输入自定义方案编号");

    // save() stores a typed key under the provider chosen at that time. A key typed for the
    // previous provider must not remain, or it would be stored under the new one.
    f.key->clear();
    if (hosted)
        f.key->setPlaceholderText("输入 AutoDL ComfyUI 分组 Token");
    else if (label.contains("字字动画"))
        f.key->setPlaceholderText("输入字字动画 API Token");
    else
        f.key->setPlaceholderText("输入视频服务的访问密钥");
    f.aspect_label->setText(hosted ? "分辨率与画幅" : "视频画幅");

    {
        const QSignalBlocker block(f.aspect);
        f.aspect->clear();
        // Empty data means that no format is chosen here; the saved aspect_ratio is then an empty
        // text.
        if (hosted || zealman) f.aspect->addItem("沿用方案设置", QString());
        if (hosted) {
            for (const auto& entry_text : pv::AUTODL_API_RESOLUTIONS()) {
                QString text = q(entry_text);
                // These replacements change the visible text, while the data keeps the table's
                // entry. "768p竖" is shown as "768p · 9:16 竖屏" and saved as "768p竖".
                text.replace("竖", " · 9:16 竖屏");
                text.replace("横", " · 16:9 横屏");
                text.replace("(1:1)", " · 1:1");
                f.aspect->addItem(text, q(entry_text));
            }
            // findData() gives -1 when the entry is missing; std::max turns that into 0, the entry
            // that keeps the scheme's setting.
            f.aspect->setCurrentIndex(std::max(0, f.aspect->findData(QString("768p竖"))));
        } else if (zealman) {
            for (const auto& ratio : pv::ZEALMAN_ASPECT_RATIOS()) f.aspect->addItem(q(ratio), q(ratio));
            // Entry 0 is the one that keeps the scheme's setting, so index 1 is the first ratio of
            // the table.
            f.aspect->setCurrentIndex(1);
        } else {
            f.aspect->addItem("9:16 竖屏", QString("9:16"));
            f.aspect->addItem("16:9 横屏", QString("16:9"));
            f.aspect->setCurrentIndex(0);
        }
    }
    f.fetch_workflows->setVisible(zealman);
    f.discover_btn->setVisible(zealman || autodl);
    const bool show_presets = zealman || runninghub;
    f.rec_label->setVisible(show_presets);
    f.recommended->setVisible(show_presets);
    {
        // Without the block, clearing and refilling would run the handler that copies a preset's
        // id into the workflow field.
        const QSignalBlocker block(f.recommended);
        f.recommended->clear();
        f.recommended->addItem("沿用当前方案", QString());
        const auto& presets = zealman ? pv::ZEALMAN_RECOMMENDED() : pv::RUNNINGHUB_RECOMMENDED();
        for (std::size_t i = 0; i < presets.size(); ++i) {
            // Zealman presets are named by position, the first one apart from the others, so the
            // order of that table decides which name stands beside which id.
            const QString text = zealman ? (i == 0 ? "参考图与声音" : "参考图与动作") : q(pv::field(presets[i], "name"));
            f.recommended->addItem(text, q(pv::field(presets[i], "workflow_id")));
        }
        f.recommended->setCurrentIndex(0);
        // Set directly, because entry 0 carries no id of its own and would leave the previous
        // provider's number in the field.
        f.workflow->setText(q(pv::field(row, "workflow_id")));
    }
    f.tips->setText(q(pv::_video_provider_purpose(s(label))));
}

// Lays the profile of the chosen folder over the script form. changed() calls it after writing the
// table's defaults, so a model or address missing from the profile leaves the default in place.
void ModelDialog::apply_external(ProviderForm& f) {
    if (f.video) return;
    const std::string pid = cs::provider_id(s(f.kind->currentText()));
    const auto directory = folder_of(f.credential_dir->text());
    const std::string profile_model = cs::profile_model(pid, directory);
    const std::string profile_base = cs::profile_base_url(pid, directory);
    if (!profile_model.empty()) f.model->setText(q(profile_model));
    if (!profile_base.empty()) f.base->setText(q(profile_base));
    // As in changed(), a key typed for another provider or folder is dropped. The hint below then
    // tells whether one is stored for the new choice.
    f.key->clear();
    _show_key_hint(f);
    f.tips->setText("用于小说整理、全剧大纲与逐集剧本。");
}

// Names whether a key is stored, never the key.
void ModelDialog::_show_key_hint(ProviderForm& f) {
    const std::string pid = cs::provider_id(s(f.kind->currentText()));
    // "未配置" is the answer that stands for no key; any other text counts as stored. The literal
    // must stay equal to the one key_source() returns.
    const bool stored = cs::key_source(pid, folder_of(f.credential_dir->text())) != "未配置";
    f.key->setPlaceholderText(stored ? "已配置密钥" : "填写访问密钥");
}

// Takes over the path alone; the file is not opened here. A cancelled choice returns an empty path
// and keeps the earlier one.
void ModelDialog::pick(ProviderForm& f) {
    const QString path = file_picker::open_file(this, "videoWorkflow", "选择视频生成方案", q(ROOT().string()),
                                                "JSON (*.json)");
    if (!path.isEmpty()) f.workflow_json->setText(path);
}

// Asks the service at the address in the form for its saved workflows and puts the chosen one's id
// into the workflow field. Any exception on the way, from the request or from a record, ends in
// the one failure notice.
void ModelDialog::pull(ProviderForm& f) {
    try {
        const Json records = app::zealman::list_workflows(s(f.base->text()));
        // Shows the name, or the id when there is no name. The same function is used below to find
        // the record again, so list and search must not differ in how they build the text.
        auto display = [](const Json& record) {
            for (const char* key : {"name", "id"}) {
                const QString t = section_text(record, key);
                if (!t.isEmpty()) return t;
            }
            return QString();
        };
        QStringList names;
        for (const auto& record : records) names << display(record);
        if (names.isEmpty()) {
            notice(this, "没有工作流", "当前服务没有保存的生成方案。");
            return;
        }
        bool ok = false;
        // The input dialog hands back the chosen text and no index, so the record is searched for
        // by its display text afterwards.
        const QString chosen = QInputDialog::getItem(this, "选择工作流", "已保存的 API 工作流：", names, 0, false, &ok);
        if (!ok || chosen.isEmpty()) return;
        Json record = Json::object();
        for (const auto& candidate : records)
            if (display(candidate) == chosen) {
                record = candidate;
                break;
            }
        // A record without an id is addressed by its name.
        QString id = section_text(record, "id");
        if (id.isEmpty()) id = section_text(record, "name");
        if (id.isEmpty()) id = chosen;
        f.workflow->setText(id);
        notice(this, "生成方案", "已选用该方案。");
    } catch (const std::exception&) {
        notice(this, "拉取失败", "无法加载生成方案，请检查服务连接。");
    }
}

// Finds running instances with an access token: the one typed in the form, or else the stored
// "autodl" key. A typed token is used here without being stored; that happens in save().
void ModelDialog::discover(ProviderForm& f) {
    std::string token = s(f.key->text().trimmed());
    if (token.empty()) token = cs::resolve_key("autodl", folder_of(f.credential_dir->text())).value_or("");
    if (token.empty()) {
        notice(this, "缺少 Token", "请先输入服务的访问密钥。");
        return;
    }
    try {
        const Json records = app::zealman::discover_panel(token);
        if (!records.is_array() || records.empty()) {
            notice(this, "没有发现实例", "没有发现可用的运行实例。");
            return;
        }
        QStringList options;
        // Joins address, name and region with middle dots, then trims blanks and dots at both ends
        // so that missing parts leave no separators there. With just the name "a", "  ·  a  ·  "
        // becomes "a".
        for (const auto& record : records) {
            QString middle = section_text(record, "application_name");
            if (middle.isEmpty()) middle = section_text(record, "instance_uuid");
            QString text = section_text(record, "panel_url") + "  ·  " + middle + "  ·  " + section_text(record, "region");
            const auto trim_char = [](QChar c) { return c.isSpace() || c == QChar(0x00B7); };
            while (!text.isEmpty() && trim_char(text.front())) text.remove(0, 1);
            while (!text.isEmpty() && trim_char(text.back())) text.chop(1);
            options << text;
        }
        bool ok = false;
        const QString chosen = QInputDialog::getItem(this, "选择实例", "发现的运行中实例：", options, 0, false, &ok);
        if (!ok || chosen.isEmpty()) return;
        // One option was added for each record in the same order, so the option's index is also
        // the record's index.
        const Json& record = records[static_cast<std::size_t>(options.indexOf(chosen))];
        const QString panel = section_text(record, "panel_url");
        // Goes to the handler below, which shows the failure notice. It comes before the first
        // setText(), so the form is still unchanged.
        if (panel.isEmpty()) throw std::runtime_error("no panel address");
        f.base->setText(panel);
        const QString uuid = section_text(record, "instance_uuid");
        // For AutoDL the instance's uuid serves as the workflow number. The Zealman form keeps the
        // workflow chosen there, which is a different kind of id.
        if (!uuid.isEmpty() && !f.kind->currentData().toString().contains("Zealman")) f.workflow->setText(uuid);
        notice(this, "连接设置", "已选用该服务。");
    } catch (const std::exception&) {
        notice(this, "发现失败", "无法连接已配置的服务。");
    }
}

// Setting the folder updates just the status label, so apply_external() has to be called as well
// to take over the folder's profile and key hint. A cancelled choice changes nothing.
void ModelDialog::choose_credentials(ProviderForm& f) {
    const QString folder =
        file_picker::open_directory(this, "credentials", "选择大模型配置目录", f.credential_dir->text());
    if (folder.isEmpty()) return;
    f.credential_dir->setText(folder);
    apply_external(f);
}

void ModelDialog::choose_workflow(QLineEdit* field) {
    const QString path = file_picker::open_file(this, "imageWorkflow", "选择图片生成方案", field->text(), "JSON (*.json)");
    if (!path.isEmpty()) field->setText(path);
}

// Builds the image tab on image_form. Unlike the other provider tabs it has two workflow files,
// each a hidden path field with an import row.
TabFields ModelDialog::_image_tab() {
    ImageForm& f = image_form;
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    f.form = new QFormLayout;
    f.provider = new IconComboBox("layers");
    // The text is the label and the data is the id. image_changed() and save() decide by the id.
    for (const auto& [label, id] : pv::IMAGE_PROVIDERS()) f.provider->addItem(q(label), q(id));
    f.base = new QLineEdit;
    f.model = new QLineEdit;
    f.key = new QLineEdit;
    f.key->setEchoMode(QLineEdit::Password);
    // Fills both the member field and its row through the references, so it has to run before the
    // rows are added to the form below.
    auto workflow_picker = [this](QLineEdit*& field, ImportRow& row) {
        field = holder(this);
        row = _import_row(field, new QPushButton("选择文件", nullptr, {"file"}));
        // The handler runs long after this call, so it keeps a copy of the pointer and does not
        // depend on the parameter.
        QLineEdit* target = field;
        connect(row.browse, &::QPushButton::clicked, this, [this, target] { choose_workflow(target); });
    };
    workflow_picker(f.workflow, f.workflow_row);
    workflow_picker(f.views, f.views_row);
    f.form->addRow("接入方式", f.provider);
    f.form->addRow("服务地址", f.base);
    f.form->addRow("模型 ID", f.model);
    f.form->addRow("API Key", f.key);
    f.form->addRow("角色、场景和道具", f.workflow_row.row);
    f.form->addRow("角色四视图", f.views_row.row);
    layout->addLayout(f.form);
    f.tip = new QLabel;
    f.tip->setObjectName("muted");
    f.tip->setWordWrap(true);
    layout->addWidget(f.tip);
    layout->addStretch();
    // As in the provider tabs, connected once the box is filled, followed by one direct call for
    // the first state.
    connect(f.provider, &QComboBox::currentIndexChanged, this, [this](int) { image_changed(); });
    image_changed();
    return {page,
            {{"provider", f.provider},
             {"base_url", f.base},
             {"model", f.model},
             {"api_key", f.key},
             {"workflow_json", f.workflow},
             {"character_views_workflow", f.views}}};
}

// Shows what the chosen provider needs: model and key for a hosted service, the workflow row for a
// local one, and the views row as well for "krea2_local". Address and model are reset each time,
// so load() must write the saved ones afterwards.
void ModelDialog::image_changed() {
    ImageForm& f = image_form;
    const QString id = f.provider->currentData().toString();
    const bool four_view = id == "krea2_local";
    const bool local = is_local_image(id);
    set_row_visible(f.form, f.model, !local);
    set_row_visible(f.form, f.key, !local);
    set_row_visible(f.form, f.workflow_row.row, local);
    set_row_visible(f.form, f.views_row.row, four_view);
    if (local) {
        f.base->setText(local_image::DEFAULT_URL);
        f.model->clear();
    } else {
        f.base->setText(app::media::APIZ_PUBLIC_ENDPOINT);
        f.model->setText(HOSTED_IMAGE_MODEL);
    }
    // The key row is hidden for local providers, so a key left in the field could not be seen
    // there but would still be stored by save().
    f.key->clear();
    if (!local) f.key->setPlaceholderText(q(cs::key_source(s(f.provider->currentText()), cs::LOCAL_CREDENTIALS())));
    f.tip->setText(four_view ? "生成角色底图、场景和道具，并用角色底图制作四视图。"
                   : local   ? "在本机生成角色、场景和道具图片。"
                             : "通过所选服务生成角色定妆图。");
}

// Returns a bare page and no TabFields, so load(), values() and save() never touch this tab.
QWidget* ModelDialog::_skills_tab() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* heading = new QLabel("创作技能");
    heading->setObjectName("section");
    layout->addWidget(heading);
    const auto& skills = app::skill_library::SKILLS();
    auto* table = new QTableWidget(static_cast<int>(skills.size()), 3);
    table->setHorizontalHeaderLabels({"阶段", "技能", "用途"});
    table->setTabKeyNavigation(false);  // Tab leaves the table, as it leaves any other control
    table->setAccessibleName(heading->text());
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->hide();
    table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
    for (std::size_t r = 0; r < skills.size(); ++r) {
        const std::string texts[3] = {skills[r].stage, skills[r].name, skills[r].note};
        for (int c = 0; c < 3; ++c) {
            auto* item = new QTableWidgetItem(q(texts[c]));
            // The full text stays readable when the column is too narrow for it.
            item->setToolTip(q(texts[c]));
            table->setItem(static_cast<int>(r), c, item);
        }
    }
    layout->addWidget(table);
    return page;
}

// Reads each listed field, hidden ones included, into a JSON object. The result still holds the
// typed key, so save() must take it out before anything is written.
Json ModelDialog::values(const TabFields& group) const {
    Json out = Json::object();
    // The tab is recognised by its page pointer, which is unique to each group.
    const bool video_form = group.page == video.page;
    for (const auto& [key, widget] : group.fields) {
        if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
            out[s(key)] = s(edit->text());
        } else if (auto* box = qobject_cast<QComboBox*>(widget)) {
            // In the video tab the visible texts are rewritten for display, so the data is saved:
            // a resolution is stored as "768p竖" and not as its longer text. The other tabs save
            // the visible text; save() swaps in the id for local image providers.
            const bool by_data = video_form && (key == "provider" || key == "aspect_ratio");
            out[s(key)] = s(by_data ? box->currentData().toString() : box->currentText());
        }
    }
    return out;
}

// Strips the typed texts and stops at the first one that cannot be saved, opening its tab,
// focusing the field and telling the user why. It must run before save() stores any key, since a
// refusal is meant to leave everything unwritten.
bool ModelDialog::_typed_values_usable(Json& script_values, Json& image_values, Json& video_values) {
    struct Field {
        const char* name;
        const char* label;
        QLineEdit* edit;
    };
    struct Typed {
        // A reference, so the stripped texts reach save() through the same objects.
        Json& values;
        QWidget* page;
        const char* tab;
        std::vector<Field> fields;  // the address first, the key third
    };
    const Typed tabs_typed[] = {
        {script_values, script.page, "剧本大模型",
         {{"base_url", "服务地址", script_form.base}, {"model", "模型 ID", script_form.model},
          {"api_key", "API Key / Token", script_form.key}}},
        {image_values, image.page, "人物图片模型",
         {{"base_url", "服务地址", image_form.base}, {"model", "模型 ID", image_form.model},
          {"api_key", "API Key", image_form.key}}},
        {video_values, video.page, "视频生成模型",
         {{"base_url", "服务地址", video_form.base}, {"model", "模型 ID", video_form.model},
          {"api_key", "API Key / Token", video_form.key}, {"workflow_id", "自定义方案编号", video_form.workflow}}},
    };
    // Returns false so that the checks can notify and leave in one statement.
    auto refuse = [&](const Typed& t, QLineEdit* field, const QString& text) {
        tabs->setCurrentWidget(t.page);
        field->setFocus();
        notice(this, "配置未保存", text);
        return false;
    };
    for (const Typed& t : tabs_typed) {
        const QString where = QString("「%1 · ").arg(t.tab);
        for (const Field& f : t.fields) {
            // Pasted values often carry a blank or a line break at an end: never part of an address, an id or a key.
            t.values[f.name] = app::text::strip(t.values.value(f.name, std::string()));
            if (!pv::has_control_character(t.values[f.name].get<std::string>())) continue;
            const bool key = std::string(f.name) == "api_key";
            // Ids may sit on a tab that is not open, where isVisible() would be false for each
            // field. isVisibleTo() asks whether the field would show if its page did, which tells
            // a hidden row from a closed tab.
            const bool id = std::string(f.name) == "model" || std::string(f.name) == "workflow_id";
            // An id the chosen service does not use is hidden: the user could not mend it there.
            if (id && !f.edit->isVisibleTo(t.page)) continue;
            return refuse(t, f.edit,
                          where + f.label + "」中含有换行或其他控制字符，" +
                              (key ? "请删掉后重新粘贴完整的密钥。" : "请删掉后重新填写。"));
        }
        // Comes after the loop over the fields, which has already stripped the address and made
        // sure that it is a text.
        if (pv::address_has_credentials(t.values["base_url"].get<std::string>()))
            return refuse(t, t.fields[0].edit,
                          where + "服务地址」中含有用户名和密码。请把密码或密钥填入「" + t.fields[2].label +
                              "」，服务地址只写网址本身（如 https://host/v1）；地址会写进工程文件，密钥只存在本机凭据中。");
    }
    return true;
}

// Goes from the cheapest check to the lasting changes: typed texts, local workflows, keys, then
// the file. Each failure shows its own notice and returns false, which keeps the dialog open in
// reject().
bool ModelDialog::save() {
    Json script_values = values(script);
    Json image_values = values(image);
    Json video_values = values(video);
    if (!_typed_values_usable(script_values, image_values, video_values)) return false;
    const QString image_provider = image_form.provider->currentData().toString();
    if (is_local_image(image_provider)) {
        // values() read the visible label; the id replaces it here, and load() looks local
        // providers up by that id.
        image_values["provider"] = s(image_provider);
        for (const char* key : {"workflow_json", "character_views_workflow"})
            image_values[key] = app::text::strip(image_values[key].get<std::string>());
        try {
            // The address is kept in the form endpoint() returns. An exception from it gets the
            // same notice as a workflow that does not load.
            image_values["base_url"] = local_image::endpoint(image_values["base_url"].get<std::string>());
            const bool four_view = image_provider == "krea2_local";
            Json workflow = local_image::load_workflow(
                image_values["workflow_json"].get<std::string>(),
                four_view ? local_image::KREA_BASE_WORKFLOW() : local_image::DEFAULT_WORKFLOW());
            // A trial on a local copy: it shows that the workflow has a place for the prompt, and
            // the changed workflow is then dropped. Just the path goes into the configuration.
            local_image::bind_prompt(workflow, "配置检查");
            if (four_view) {
                Json views = local_image::load_workflow(image_values["character_views_workflow"].get<std::string>(),
                                                        local_image::KREA_VIEWS_WORKFLOW());
                // The four-view workflow is fed with the character's base picture, so it needs an
                // image input as well as a prompt.
                local_image::reference_input(views);
                local_image::bind_prompt(views);
            }
        } catch (const std::exception&) {
            notice(this, "本地图片配置", "无法加载所选方案，请检查文件或使用内置方案。");
            return false;
        }
    }
    // Erases the entry even when the key is blank, so no api_key reaches the configuration file.
    // It must therefore run for each section before update() copies them.
    auto take_key = [](Json& section) {
        std::string key = app::text::strip(section.value("api_key", std::string()));
        section.erase("api_key");
        return key;
    };
    Json data;
    bool written = false;
    try {
        // A blank key skips the store and leaves an earlier key as it was. Keys go first, so if
        // storing one throws, the configuration file is not touched.
        if (const std::string key = take_key(script_values); !key.empty())
            cs::save_local_key(cs::provider_id(script_values.value("provider", std::string())), key);
        if (const std::string key = take_key(video_values); !key.empty())
            cs::save_local_key(cs::video_provider_id(video_values.value("provider", std::string())), key);
        if (const std::string key = take_key(image_values); !key.empty())
            cs::save_local_key(image_values.value("provider", std::string("apiz")), key);
        // The three sections are replaced whole, while other entries at the top level of the file
        // stay. `data` takes a copy of the complete result for the signal below.
        written = app::user_config::update(
            [&](Json& config) {
                if (!config.is_object()) config = Json::object();
                config["script"] = script_values;
                config["video"] = video_values;
                config["image"] = image_values;
                data = config;
                return true;
            },
            CONFIG());
    } catch (const std::exception&) {
        // The reason may quote a path but never a key; the message names neither.
        notice(this, "保存失败", "配置未能保存，请检查数据目录是否可写后重试。");
        return false;
    }
    if (!written) {
        // The change always asks for a write, so nothing written means the file
        // exists but could not be read and was left as it is.
        notice(this, "保存失败", "配置文件 desktop_config.json 无法读取，配置未保存；请检查该文件的权限后重试。");
        return false;
    }
    // Emitted after the write has succeeded, so listeners never get settings that are not in the
    // file.
    emit saved(data);
    return true;
}

// Qt leads Escape and the closing of the window here, so leaving the dialog saves it. When save()
// fails, the dialog stays open with the user's input; otherwise it ends as accepted.
void ModelDialog::reject() {
    if (!save()) return;
    done(QDialog::Accepted);
}

// Fills the forms from the configuration file in a set order: default folder, keys moved out of
// the file, saved fields, older formats, and last the folder's profile. It works on a copy, so
// nothing set in `data` here reaches the file by itself.
void ModelDialog::load() {
    Json data = app::user_config::load(CONFIG()).data;
    if (!data.is_object()) data = Json::object();
    if (!data.contains("script") || !data["script"].is_object()) data["script"] = Json::object();
    // Used up to the end of this method. No section is added to `data` after this point, so the
    // reference stays valid.
    Json& script_data = data["script"];
    std::error_code ec;
    const stdfs::path local = cs::LOCAL_CREDENTIALS();
    // The local credentials folder steps in when it exists and the file names none. With the error
    // code, a folder that cannot be examined counts as absent instead of throwing.
    if (stdfs::is_directory(local, ec) && section_text(script_data, "credential_dir").isEmpty())
        script_data["credential_dir"] = local.string();

    // Keys left in the file by older versions move to the credential store.
    std::vector<std::string> moved;
    for (const char* name : {"script", "video", "image"}) {
        if (!data.contains(name) || !data[name].is_object()) continue;
        Json& section = data[name];
        if (!section.contains("api_key")) continue;
        const std::string key = app::text::strip(app::value::text_or_empty(section["api_key"]));
        // Removed from the copy whether or not it can be stored. A blank key is not worth moving,
        // so its section does not get into `moved`.
        section.erase("api_key");
        if (key.empty()) continue;
        const std::string provider = s(section_text(section, "provider"));
        // Chooses the id by the same rules as save(), so the moved key is found again later. An
        // image section without a provider uses "apiz".
        const std::string pid = std::string(name) == "script"  ? cs::provider_id(provider)
                                : std::string(name) == "video" ? cs::video_provider_id(provider)
                                : provider.empty()             ? std::string("apiz")
                                                               : provider;
        try {
            cs::save_local_key(pid, key);
            moved.push_back(name);
        } catch (const std::exception&) {
            // Not stored: the key stays in the file until a later opening can move it.
        }
    }
    if (!moved.empty()) {
        try {
            // Changes the file's current content and not `data`, which by now may hold the default
            // folder. Just the sections whose key was stored lose it; if this write fails, the
            // next opening repeats the move.
            app::user_config::update(
                [&](Json& config) {
                    if (!config.is_object()) config = Json::object();
                    for (const auto& name : moved)
                        if (config.contains(name) && config[name].is_object()) config[name].erase("api_key");
                    return true;
                },
                CONFIG());
        } catch (const std::exception&) {
        }
    }

    // Applies the fields in the order of the tab's list. Setting the provider runs its change
    // handler, which writes defaults, and the saved values then replace them.
    auto fill = [&](const TabFields& tab, const char* name, bool is_video, bool is_image) {
        if (!data.contains(name) || !data[name].is_object()) return;
        const Json& section = data[name];
        for (const auto& [key, widget] : tab.fields) {
            // Keys are never shown, not even one still in the file. A field missing from the
            // section keeps the provider's default.
            if (key == "api_key" || !section.contains(s(key))) continue;
            const QString wanted = q(app::value::text_or_empty(section[s(key)]));
            if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
                edit->setText(wanted);
                continue;
            }
            auto* box = qobject_cast<QComboBox*>(widget);
            if (!box) continue;
            if (is_video && key == "aspect_ratio") {
                // Tries the data first and the visible text second. With neither found, the
                // provider's default format stays selected.
                int at = box->findData(wanted);
                if (at < 0) at = box->findText(wanted);
                if (at >= 0) box->setCurrentIndex(at);
            } else if (key == "provider" && (is_video || (is_image && is_local_image(wanted)))) {
                // Mirrors what save() wrote: video labels and local image ids are item data, while
                // the branch below looks up visible texts. An unknown value falls back to the
                // first entry.
                box->setCurrentIndex(std::max(0, box->findData(wanted)));
            } else if (box->count() > 0) {
                box->setCurrentIndex(std::max(0, box->findText(wanted)));
            }
        }
    };
    fill(script, "script", false, false);
    fill(image, "image", false, true);
    fill(video, "video", true, false);

    // Older files kept the picture format among the extra parameters.
    const Json video_data = data.contains("video") && data["video"].is_object() ? data["video"] : Json::object();
    const QString raw = section_text(video_data, "panel_extra").trimmed();
    // An aspect ratio saved in its own field wins, so this runs just for files without one.
    if (!raw.isEmpty() && section_text(video_data, "aspect_ratio").isEmpty()) {
        // Parsed without exceptions: text that is not JSON gives a discarded value, which is no
        // object and is passed over.
        const Json extra = Json::parse(s(raw), nullptr, false);
        if (extra.is_object()) {
            if (extra.contains("resolution")) {
                // {"resolution": "768p竖"} selects the entry with that data; a value not in the
                // list selects entry 0.
                video_form.aspect->setCurrentIndex(
                    std::max(0, video_form.aspect->findData(q(app::value::text_or_empty(extra["resolution"])))));
            } else if (extra.contains("aspect_ratio") || extra.contains("aspect_ratio_2")) {
                video_form.aspect->setCurrentIndex(0);
            }
        }
    }
    // Asked again because image_changed() first ran before the keys were moved above, and it does
    // not run again when the saved provider is the one already selected.
    if (!is_local_image(image_form.provider->currentData().toString()))
        image_form.key->setPlaceholderText(
            q(cs::key_source(s(image_form.provider->currentText()), cs::LOCAL_CREDENTIALS())));

    const QString directory = script_form.credential_dir->text().trimmed();
    // discover() looks for a stored token in the video form's folder, so that form has to share
    // the script tab's folder.
    video_form.credential_dir->setText(directory);
    const Json profile = cs::read_profile(folder_of(directory));
    const std::string pid = profile.is_object() ? s(section_text(profile, "provider")) : std::string();
    // The profile's provider counts just when the configuration names none.
    if (!pid.empty() && section_text(script_data, "provider").isEmpty()) {
        for (const auto& [label, id] : cs::LABEL_TO_ID()) {
            // A label with the right id may be absent from this tab's list; findText() then gives
            // -1 and the search goes on to the next label.
            const int at = id == pid ? script_form.kind->findText(q(label)) : -1;
            if (at >= 0) {
                script_form.kind->setCurrentIndex(at);
                break;
            }
        }
    }
    // The folder was filled after the provider: name the key source of that folder.
    _show_key_hint(script_form);
}

}  // namespace desktop
