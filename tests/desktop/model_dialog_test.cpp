// The configuration dialog with real widgets: fill the forms, switch
// providers, close (which saves), reopen (which loads) and read the file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QComboBox>
#include <QInputDialog>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QTableWidget>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "app/base/fs.h"
#include "app/base/json.h"
#include "app/project/credential_store.h"
#include "app/project/runtime_paths.h"
#include "app/project/skill_library.h"
#include "desktop/constants.h"
#include "desktop/dialogs/model_dialog.h"
#include "desktop/widgets/icon_combo_box.h"
#include "desktop/widgets/push_button.h"
#include "desktop_fixtures.h"
#include "seam_fakes.h"
#include "tests/support/fake_server.h"
#include "tests/support/temp_dir.h"

using app::Json;
using namespace desktop;
using desktop_fixtures::when_modal;
using seam_fakes::Shown;
using test_support::TempDir;
namespace cs = app::credential_store;
namespace stdfs = std::filesystem;

namespace {

class ModelDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        desktop_fixtures::app();
        clear();
    }
    void TearDown() override { clear(); }
    static void clear() {
        std::error_code ec;
        stdfs::permissions(app::runtime_paths::CREDENTIALS_DIR(), stdfs::perms::owner_all, ec);
        stdfs::remove_all(app::runtime_paths::CREDENTIALS_DIR(), ec);
        stdfs::remove(app::runtime_paths::CREDENTIALS_DIR(), ec);
        stdfs::remove_all(CONFIG(), ec);
        for (const char* var : {"ARK_API_KEY", "DEEPSEEK_API_KEY", "APIZ_API_KEY", "AUTODL_API_KEY"}) ::unsetenv(var);
    }
    static Json config() { return app::json::parse(app::fs::read_utf8(CONFIG())); }
    static void select(QComboBox* box, const QString& data) {
        const int at = box->findData(data);
        ASSERT_GE(at, 0) << data.toStdString();
        box->setCurrentIndex(at);
    }
    static QStringList items(QComboBox* box) {
        QStringList out;
        for (int i = 0; i < box->count(); ++i) out << box->itemText(i);
        return out;
    }
    // Closes the next modal message and returns everything its labels said.
    static void capture_notice(QString& said) {
        when_modal([&said](QWidget* w) {
            for (auto* label : w->findChildren<QLabel*>()) said += label->text() + "\n";
            w->close();
        });
    }
};

std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
}

}  // namespace

TEST_F(ModelDialogTest, FreshDialogSavesTheThreeSectionsOnClose) {
    desktop_fixtures::write(CONFIG(), R"({"episode_count": 12, "video_resolution": "1080p"})");
    stdfs::create_directories(cs::LOCAL_CREDENTIALS());
    ModelDialog dialog;
    EXPECT_EQ(dialog.windowTitle(), "配置");
    ASSERT_EQ(dialog.tabs->count(), 4);
    EXPECT_EQ(dialog.tabs->tabText(0), "剧本大模型");
    EXPECT_EQ(dialog.tabs->tabText(3), "已集成技能");
    EXPECT_EQ(dialog.tabs->currentIndex(), 0);
    for (QLineEdit* key : {dialog.script_form.key, dialog.video_form.key, dialog.image_form.key}) {
        EXPECT_EQ(key->echoMode(), QLineEdit::Password);
        EXPECT_TRUE(key->text().isEmpty());
    }
    Json emitted;
    QObject::connect(&dialog, &ModelDialog::saved, [&](const Json& data) { emitted = data; });
    dialog.reject();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);

    const Json saved = config();
    EXPECT_EQ(keys_of(saved),
              (std::vector<std::string>{"episode_count", "video_resolution", "script", "video", "image"}));
    EXPECT_EQ(emitted, saved);
    EXPECT_EQ(keys_of(saved["script"]),
              (std::vector<std::string>{"provider", "base_url", "model", "workflow_id", "workflow_json",
                                        "aspect_ratio", "panel_extra", "credential_dir"}));
    EXPECT_EQ(saved["script"]["provider"], app::providers::SCRIPT_PROVIDERS().front().first);
    EXPECT_EQ(saved["script"]["aspect_ratio"], "9:16 (Portrait Widescreen)");
    EXPECT_EQ(saved["video"]["provider"], app::providers::VIDEO_PROVIDERS().front().first);
    EXPECT_EQ(saved["image"]["provider"], "apiz");
    EXPECT_EQ(keys_of(saved["image"]), (std::vector<std::string>{"provider", "base_url", "model", "workflow_json",
                                                                 "character_views_workflow"}));
    // The credentials folder exists in the data root, so the script section now names it.
    EXPECT_EQ(saved["script"]["credential_dir"], cs::LOCAL_CREDENTIALS().string());
}

TEST_F(ModelDialogTest, TypedKeysGoToTheStoreAndSettingsComeBack) {
    {
        ModelDialog dialog;
        dialog.script_form.kind->setCurrentIndex(dialog.script_form.kind->findText("DeepSeek · 官方 API"));
        dialog.script_form.key->setText("  sk-script-1  ");
        select(dialog.video_form.kind, "火山方舟 · Seedance 2.0");
        dialog.video_form.model->setText("my-seedance");
        dialog.video_form.key->setText("ark-key-2");
        dialog.image_form.key->setText("apiz-key-3");
        dialog.reject();
        ASSERT_EQ(dialog.result(), QDialog::Accepted);
    }
    EXPECT_EQ(cs::resolve_key("deepseek").value_or(""), "sk-script-1");
    EXPECT_EQ(cs::resolve_key("video_ark").value_or(""), "ark-key-2");
    EXPECT_EQ(cs::resolve_key("apiz").value_or(""), "apiz-key-3");
    const std::string text = app::fs::read_utf8(CONFIG());
    for (const char* secret : {"api_key", "sk-script-1", "ark-key-2", "apiz-key-3"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    struct stat info {};
    ASSERT_EQ(::stat((cs::LOCAL_CREDENTIALS() / ".deepseek_api_key").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);

    ModelDialog again(nullptr, true);
    EXPECT_EQ(again.tabs->currentWidget(), again.video.page);
    EXPECT_EQ(again.script_form.kind->currentText(), "DeepSeek · 官方 API");
    EXPECT_EQ(again.video_form.kind->currentData().toString(), "火山方舟 · Seedance 2.0");
    EXPECT_EQ(again.video_form.model->text(), "my-seedance");
    for (QLineEdit* key : {again.script_form.key, again.video_form.key, again.image_form.key})
        EXPECT_TRUE(key->text().isEmpty());
    EXPECT_EQ(again.script_form.key->placeholderText(), "已配置密钥");

    // An empty key field leaves the stored key alone.
    again.reject();
    EXPECT_EQ(cs::resolve_key("video_ark").value_or(""), "ark-key-2");
}

// A turn of the wheel over the dialog's dropdowns, none of them focused,
// changes no choice, and closing saves the file as it was.
TEST_F(ModelDialogTest, TheWheelOverUnfocusedDropdownsChangesNoChoice) {
    {
        ModelDialog first;
        first.script_form.kind->setCurrentIndex(first.script_form.kind->findText("DeepSeek · 官方 API"));
        first.reject();
    }
    const std::string saved = app::fs::read_utf8(CONFIG());
    ModelDialog dialog;
    desktop_fixtures::show_active(&dialog);
    int turned = 0;
    for (QWidget* page : {dialog.script.page, dialog.image.page, dialog.video.page}) {
        dialog.tabs->setCurrentWidget(page);
        QApplication::processEvents();
        for (QComboBox* box : page->findChildren<QComboBox*>()) {
            if (!box->isVisible()) continue;
            SCOPED_TRACE(box->accessibleName().toStdString());
            const int chosen = box->currentIndex();
            const QPoint at = box->mapToGlobal(box->rect().center());
            for (int notches : {-1, -1, 1, 1}) {
                QWidget* under = desktop_fixtures::wheel_at(&dialog, at, notches);
                EXPECT_TRUE(under == box || box->isAncestorOf(under));
                EXPECT_EQ(box->currentIndex(), chosen);
            }
            ++turned;
        }
    }
    EXPECT_GE(turned, 4);  // the providers of the three forms and at least one option
    EXPECT_EQ(dialog.script_form.kind->currentText(), "DeepSeek · 官方 API");
    dialog.reject();
    EXPECT_EQ(app::fs::read_utf8(CONFIG()), saved);
}

// Files under the data root that hold `secret`, the credentials folder aside.
std::vector<std::string> files_holding(const std::string& secret) {
    std::vector<std::string> out;
    std::error_code ec;
    for (stdfs::recursive_directory_iterator it(app::runtime_paths::WRITABLE_ROOT(), ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->path() == cs::LOCAL_CREDENTIALS()) {
            it.disable_recursion_pending();
            continue;
        }
        std::error_code e2;
        if (!it->is_regular_file(e2)) continue;
        try {
            if (app::fs::read_utf8(it->path()).find(secret) != std::string::npos) out.push_back(it->path().string());
        } catch (const std::exception&) {
        }
    }
    return out;
}

// Values pasted with blanks around them are stored without; a key or an
// address with a line break or another control character inside, or an
// address carrying a user name and password, is refused by the field's name
// before anything is stored.
TEST_F(ModelDialogTest, PastedAddressesAndKeysAreStoredCleanOrRefusedByName) {
    seam_fakes::SeamScope seams;
    {
        ModelDialog dialog;
        dialog.script_form.kind->setCurrentIndex(dialog.script_form.kind->findText("DeepSeek · 官方 API"));
        dialog.script_form.base->setText(" http://127.0.0.1:9/v1 \n");
        dialog.script_form.key->setText("\tsk-AB12CD\n");
        select(dialog.video_form.kind, "火山方舟 · Seedance 2.0");
        dialog.video_form.base->setText("　https://ark.example/api/v3  ");  // an ideographic space first
        dialog.image_form.base->setText("  https://img.example/v1");
        dialog.script_form.model->setText(" deepseek-flash\n");
        dialog.image_form.model->setText("\tgpt-image ");
        dialog.video_form.model->setText("doubao-seedance-2-0-260128 ");
        dialog.reject();
        ASSERT_EQ(dialog.result(), QDialog::Accepted) << seams.dialogs.messages("notice").join("|").toStdString();
    }
    const Json saved = config();
    EXPECT_EQ(saved["script"]["model"], "deepseek-flash");
    EXPECT_EQ(saved["image"]["model"], "gpt-image");
    EXPECT_EQ(saved["script"]["base_url"], "http://127.0.0.1:9/v1");
    EXPECT_EQ(saved["video"]["base_url"], "https://ark.example/api/v3");
    EXPECT_EQ(saved["image"]["base_url"], "https://img.example/v1");
    EXPECT_EQ(app::fs::read_utf8(cs::LOCAL_CREDENTIALS() / ".deepseek_api_key"), "sk-AB12CD\n");
    EXPECT_EQ(saved["video"]["model"], "doubao-seedance-2-0-260128");
    {
        ModelDialog dialog;
        select(dialog.video_form.kind, "AutoDL · Zealman 面板工作流（推荐）");
        dialog.video_form.base->setText("https://panel.example:8443");
        dialog.video_form.workflow->setText(" API-U08\n");  // a password field: the blanks cannot be seen
        dialog.reject();
        ASSERT_EQ(dialog.result(), QDialog::Accepted) << seams.dialogs.messages("notice").join("|").toStdString();
        EXPECT_EQ(config()["video"]["workflow_id"], "API-U08");
    }

    struct Refused {
        const char* field;
        std::function<QLineEdit*(ModelDialog&)> edit;
        QString value;
        QString named;
        const char* why;
    };
    const Refused refused[] = {
        {"script key", [](ModelDialog& d) { return d.script_form.key; }, "sk-AB\nCD12", "「剧本大模型 · API Key / Token」",
         "控制字符"},
        {"script address", [](ModelDialog& d) { return d.script_form.base; }, "http://127.0.0.1:9/\tv1",
         "「剧本大模型 · 服务地址」", "控制字符"},
        {"video key", [](ModelDialog& d) { return d.video_form.key; }, QString("tok") + QChar(0x2028) + "en",
         "「视频生成模型 · API Key / Token」", "控制字符"},
        {"image address", [](ModelDialog& d) { return d.image_form.base; }, "https://img.example/\r/v1",
         "「人物图片模型 · 服务地址」", "控制字符"},
        {"image key", [](ModelDialog& d) { return d.image_form.key; }, "ak\x7f" "1", "「人物图片模型 · API Key」", "控制字符"},
        {"script model", [](ModelDialog& d) { return d.script_form.model; }, "deepseek\nflash", "「剧本大模型 · 模型 ID」",
         "控制字符"},
        {"video scheme", [](ModelDialog& d) {
             select(d.video_form.kind, "AutoDL · Zealman 面板工作流（推荐）");
             return d.video_form.workflow;
         }, "API-\tU08", "「视频生成模型 · 自定义方案编号」", "控制字符"},
        {"script address with a password", [](ModelDialog& d) { return d.script_form.base; },
         "http://alice:s3cretPW@host/v1", "「剧本大模型 · 服务地址」", "用户名和密码"},
        {"video address with a user", [](ModelDialog& d) { return d.video_form.base; },
         "https://s3cretPW@ark.example/api/v3", "「视频生成模型 · 服务地址」", "用户名和密码"},
    };
    for (const Refused& r : refused) {
        clear();
        ModelDialog dialog;
        dialog.script_form.key->setText("sk-typed-along");
        QLineEdit* edit = r.edit(dialog);
        edit->setText(r.value);
        dialog.reject();
        EXPECT_NE(dialog.result(), QDialog::Accepted) << r.field;
        ASSERT_FALSE(seams.dialogs.shown.empty()) << r.field;
        const Shown& said = seams.dialogs.shown.back();
        EXPECT_EQ(said.title, "配置未保存") << r.field;
        EXPECT_TRUE(said.message.contains(r.named) && said.message.contains(r.why)) << said.message.toStdString();
        EXPECT_FALSE(said.message.contains("s3cretPW")) << r.field;
        // The tab holding the field is shown, so the user sees what to mend.
        EXPECT_TRUE(dialog.tabs->currentWidget()->isAncestorOf(edit)) << r.field;
        // Refused before anything is stored: no configuration, no key.
        EXPECT_FALSE(stdfs::exists(CONFIG())) << r.field;
        EXPECT_FALSE(cs::resolve_key("chatgpt").has_value()) << r.field;
        EXPECT_TRUE(files_holding("s3cretPW").empty()) << r.field;
    }
    // A password typed where it belongs is kept only in the credential store.
    clear();
    {
        ModelDialog dialog;
        dialog.script_form.base->setText("http://host/v1");
        dialog.script_form.key->setText("s3cretPW");
        dialog.reject();
        ASSERT_EQ(dialog.result(), QDialog::Accepted);
    }
    EXPECT_TRUE(files_holding("s3cretPW").empty());
    EXPECT_EQ(cs::resolve_key("chatgpt").value_or(""), "s3cretPW");
}

TEST_F(ModelDialogTest, VideoFormAdaptsToTheProvider) {
    struct Case {
        QString label;
        bool base, model, scheme, scheme_file, extra;
        QLineEdit::EchoMode base_echo;
        QString key_hint;
        QStringList aspects_start;
        QString aspect_current;
        bool discover, fetch, presets;
    };
    const QString any = "输入视频服务的访问密钥";
    const std::vector<Case> cases = {
        {"火山方舟 · Seedance 2.0", true, true, false, false, false, QLineEdit::Normal, any, {"9:16 竖屏", "16:9 横屏"},
         "9:16 竖屏", false, false, false},
        {"AutoDL · 纯 API 工作流（U24）", false, false, false, false, false, QLineEdit::Normal,
         "输入 AutoDL ComfyUI 分组 Token", {"沿用方案设置", "768p · 9:16 竖屏"}, "768p · 9:16 竖屏", false, false, false},
        {"AutoDL · Zealman 面板工作流（推荐）", true, false, true, false, true, QLineEdit::Password, any,
         {"沿用方案设置", "9:16 (Portrait Widescreen)"}, "9:16 (Portrait Widescreen)", true, true, true},
        {"AutoDL · 实例 ComfyUI 工作流", true, false, true, true, false, QLineEdit::Password, any,
         {"9:16 竖屏", "16:9 横屏"}, "9:16 竖屏", true, false, false},
        {"字字动画 · MiniMax H3（在线）", true, true, false, false, false, QLineEdit::Normal, "输入字字动画 API Token",
         {"9:16 竖屏", "16:9 横屏"}, "9:16 竖屏", false, false, false},
    };
    ModelDialog dialog;
    ProviderForm& f = dialog.video_form;
    dialog.show();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label.toStdString());
        f.key->setText("typed-secret");
        f.base->setText("typed address");
        select(f.kind, c.label);
        EXPECT_EQ(f.form->isRowVisible(f.base), c.base);
        EXPECT_EQ(f.form->isRowVisible(f.model), c.model);
        EXPECT_EQ(f.form->isRowVisible(f.workflow), c.scheme);
        EXPECT_EQ(f.form->isRowVisible(f.import_row), c.scheme_file);
        EXPECT_EQ(f.form->isRowVisible(f.panel_extra), c.extra);
        EXPECT_EQ(f.base->echoMode(), c.base_echo);
        EXPECT_EQ(f.workflow->echoMode(), QLineEdit::Password);
        EXPECT_TRUE(f.key->text().isEmpty());
        EXPECT_NE(f.base->text(), "typed address");
        EXPECT_EQ(f.key->placeholderText(), c.key_hint);
        EXPECT_EQ(items(f.aspect).mid(0, 2), c.aspects_start);
        EXPECT_EQ(f.aspect->currentText(), c.aspect_current);
        EXPECT_EQ(f.discover_btn->isVisibleTo(dialog.video.page), c.discover);
        EXPECT_EQ(f.fetch_workflows->isVisibleTo(dialog.video.page), c.fetch);
        EXPECT_EQ(f.recommended->isVisibleTo(dialog.video.page), c.presets);
        EXPECT_FALSE(f.tips->text().isEmpty());
    }
    // Zealman presets: choosing one copies its id; "沿用当前方案" keeps it.
    select(f.kind, "AutoDL · Zealman 面板工作流（推荐）");
    EXPECT_EQ(items(f.recommended), (QStringList{"沿用当前方案", "参考图与声音", "参考图与动作"}));
    f.recommended->setCurrentIndex(1);
    const QString preset = f.recommended->itemData(1).toString();
    EXPECT_EQ(f.workflow->text(), preset);
    f.recommended->setCurrentIndex(0);
    EXPECT_EQ(f.workflow->text(), preset);
    EXPECT_EQ(f.aspect->itemData(0).toString(), "");
    // The two AutoDL instance rows look alike but stay distinct providers.
    select(f.kind, "AutoDL · 自建视频服务");
    EXPECT_EQ(dialog.values(dialog.video)["provider"], "AutoDL · 自建视频服务");
    EXPECT_EQ(dialog.values(dialog.video)["aspect_ratio"], "9:16");
    // An imported scheme file shows its status and the reset button until reset.
    f.workflow_json->setText("/tmp/scheme.json");
    EXPECT_EQ(f.imported.status->text(), "已导入自定义方案");
    EXPECT_TRUE(f.imported.reset->isVisibleTo(dialog.video.page));
    f.imported.reset->click();
    EXPECT_TRUE(f.workflow_json->text().isEmpty());
    EXPECT_EQ(f.imported.status->text(), "使用内置方案");
    EXPECT_FALSE(f.imported.reset->isVisibleTo(dialog.video.page));
}

TEST_F(ModelDialogTest, ScriptFormRowsAndCredentialsFolder) {
    ModelDialog dialog;
    ProviderForm& f = dialog.script_form;
    QStringList labels;
    for (int r = 0; r < f.form->rowCount(); ++r)
        if (auto* item = f.form->itemAt(r, QFormLayout::LabelRole); item && item->widget())
            labels << qobject_cast<QLabel*>(item->widget())->text();
    EXPECT_EQ(labels, (QStringList{"本机配置", "接入方式", "服务地址", "模型 ID", "API Key / Token"}));
    EXPECT_EQ(dialog.script.fields.size(), 9u);
    f.credential_dir->setText("");
    EXPECT_EQ(f.directory_status->text(), "使用默认目录");
    f.credential_dir->setText("/somewhere");
    EXPECT_EQ(f.directory_status->text(), "已选择本机目录");
}

TEST_F(ModelDialogTest, OldKeysMoveOutOfTheFileAndTheHintFollowsTheFolder) {
    TempDir external;
    desktop_fixtures::write(external.path() / ".deepseek_api_key", "sk-external\n");
    ::chmod((external.path() / ".deepseek_api_key").c_str(), 0600);
    Json old = {{"script",
                 {{"provider", "DeepSeek · 官方 API"}, {"model", "deepseek-chat"},
                  {"credential_dir", external.path().string()}}},
                {"video", {{"provider", "火山方舟 · Seedance 2.0"}, {"api_key", " ark-old "}}},
                {"image", {{"api_key", "apiz-old"}}},
                {"visual_style", "水墨"}};
    desktop_fixtures::write(CONFIG(), old.dump());
    ModelDialog dialog;
    EXPECT_EQ(cs::resolve_key("video_ark").value_or(""), "ark-old");
    EXPECT_EQ(cs::resolve_key("apiz").value_or(""), "apiz-old");
    const Json rewritten = config();
    EXPECT_FALSE(rewritten["video"].contains("api_key"));
    EXPECT_FALSE(rewritten["image"].contains("api_key"));
    EXPECT_EQ(rewritten["visual_style"], "水墨");
    EXPECT_TRUE(dialog.video_form.key->text().isEmpty());
    // The key sits only in the folder named by the section: the hint must see it.
    EXPECT_EQ(dialog.script_form.key->placeholderText(), "已配置密钥");
    EXPECT_EQ(dialog.video_form.credential_dir->text(), external.path().string().c_str());
}

TEST_F(ModelDialogTest, LoadingOddValues) {
    TempDir external;
    desktop_fixtures::write(external.path() / ".studio_llm.json", R"({"provider": "deepseek"})");
    desktop_fixtures::write(CONFIG(), Json({{"script", {{"credential_dir", external.path().string()}}},
                                            {"video",
                                             {{"provider", "AutoDL · 纯 API 工作流（U24）"},
                                              {"panel_extra", R"({"resolution": "480p横"})"},
                                              {"credential_dir", "/other"}}},
                                            {"image", {{"provider", "unknown"}}}})
                                          .dump());
    {
        ModelDialog dialog;
        EXPECT_EQ(dialog.script_form.kind->currentText(), "DeepSeek · 官方 API");
        EXPECT_EQ(dialog.video_form.aspect->currentData().toString(), "480p横");
        EXPECT_EQ(dialog.image_form.provider->currentData().toString(), "apiz");
        EXPECT_EQ(dialog.video_form.credential_dir->text(), external.path().string().c_str());
    }
    desktop_fixtures::write(CONFIG(), R"({"script": {"provider": "没有这个"}, "video": {"provider": "AutoDL · Zealman 面板工作流（推荐）", "aspect_ratio": ""}})");
    ModelDialog dialog;
    EXPECT_EQ(dialog.script_form.kind->currentIndex(), 0);
    EXPECT_EQ(dialog.video_form.aspect->currentText(), "沿用方案设置");
    desktop_fixtures::write(CONFIG(), "not json");
    ModelDialog fresh;
    EXPECT_EQ(fresh.video_form.kind->currentIndex(), 0);
}

TEST_F(ModelDialogTest, FailedSavesKeepTheDialogOpen) {
    desktop_fixtures::write(CONFIG(), R"({"episode_count": 7})");
    const std::string before = app::fs::read_utf8(CONFIG());
    {
        // A local image service on another host is refused before anything is stored.
        ModelDialog dialog;
        dialog.script_form.key->setText("sk-never-stored");
        select(dialog.image_form.provider, "comfyui_local");
        dialog.image_form.base->setText("http://example.com:8188");
        QString said;
        capture_notice(said);
        dialog.reject();
        EXPECT_TRUE(said.contains("本地图片配置")) << said.toStdString();
        EXPECT_NE(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(app::fs::read_utf8(CONFIG()), before);
        EXPECT_FALSE(cs::resolve_key("deepseek").has_value());
    }
    {
        // The key cannot be stored: a notice, never the key, nothing written.
        std::error_code ec;
        stdfs::remove_all(cs::LOCAL_CREDENTIALS(), ec);
        desktop_fixtures::write(cs::LOCAL_CREDENTIALS(), "a file where the folder belongs");
        ModelDialog dialog;
        dialog.video_form.key->setText("secret-video-key");
        QString said;
        capture_notice(said);
        dialog.reject();
        EXPECT_TRUE(said.contains("保存失败")) << said.toStdString();
        EXPECT_FALSE(said.contains("secret-video-key"));
        EXPECT_NE(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(app::fs::read_utf8(CONFIG()), before);
    }
    {
        // The configuration file exists but cannot be read: it is not replaced,
        // and the dialog says so instead of closing as saved.
        std::error_code ec;
        stdfs::remove_all(cs::LOCAL_CREDENTIALS(), ec);
        stdfs::remove_all(CONFIG(), ec);
        stdfs::create_directories(CONFIG() / "unreadable");
        ModelDialog dialog;
        bool emitted = false;
        QObject::connect(&dialog, &ModelDialog::saved, [&emitted](const Json&) { emitted = true; });
        QString said;
        capture_notice(said);
        EXPECT_FALSE(dialog.save());
        EXPECT_TRUE(said.contains("保存失败")) << said.toStdString();
        EXPECT_FALSE(emitted);
        said.clear();
        capture_notice(said);
        dialog.reject();
        EXPECT_TRUE(said.contains("保存失败")) << said.toStdString();
        EXPECT_NE(dialog.result(), QDialog::Accepted);
        EXPECT_FALSE(emitted);
        EXPECT_TRUE(stdfs::is_directory(CONFIG() / "unreadable"));
    }
}

TEST_F(ModelDialogTest, LocalImageProviderIsCheckedAndSavedByItsId) {
    ModelDialog dialog;
    ImageForm& f = dialog.image_form;
    EXPECT_EQ(f.model->text(), "apiz/gpt-image-2.5-flare");
    EXPECT_TRUE(f.base->text().startsWith("https://"));
    EXPECT_EQ(f.tip->text(), "通过所选服务生成角色定妆图。");
    EXPECT_EQ(f.key->placeholderText(), QString::fromStdString(cs::key_source("apiz", cs::LOCAL_CREDENTIALS())));
    f.base->setText("https://typed.example");
    select(f.provider, "comfyui_local");
    EXPECT_FALSE(f.form->isRowVisible(f.model));
    EXPECT_FALSE(f.form->isRowVisible(f.key));
    EXPECT_TRUE(f.form->isRowVisible(f.workflow_row.row));
    EXPECT_FALSE(f.form->isRowVisible(f.views_row.row));
    EXPECT_TRUE(f.model->text().isEmpty());
    EXPECT_EQ(f.tip->text(), "在本机生成角色、场景和道具图片。");
    select(f.provider, "krea2_local");
    EXPECT_TRUE(f.form->isRowVisible(f.views_row.row));
    EXPECT_EQ(f.tip->text(), "生成角色底图、场景和道具，并用角色底图制作四视图。");
    select(f.provider, "apiz");
    EXPECT_NE(f.base->text(), "https://typed.example");

    // The two pickers are independent.
    f.workflow->setText("/a.json");
    EXPECT_EQ(f.workflow_row.status->text(), "已导入自定义方案");
    EXPECT_EQ(f.views_row.status->text(), "使用内置方案");
    f.workflow_row.reset->click();
    EXPECT_TRUE(f.workflow->text().isEmpty());

    // Built-in workflows pass the check; blanks around a path are dropped.
    select(f.provider, "krea2_local");
    f.base->setText(" http://localhost:8188/ ");
    f.workflow->setText("  ");
    dialog.reject();
    ASSERT_EQ(dialog.result(), QDialog::Accepted);
    const Json image = config()["image"];
    EXPECT_EQ(image["provider"], "krea2_local");
    EXPECT_EQ(image["workflow_json"], "");
    EXPECT_TRUE(image["base_url"].get<std::string>().find("8188") != std::string::npos);
    EXPECT_EQ(image["model"], "");

    ModelDialog again;
    EXPECT_EQ(again.image_form.provider->currentData().toString(), "krea2_local");
}

TEST_F(ModelDialogTest, SkillsTableListsTheCatalogue) {
    ModelDialog dialog;
    auto* table = dialog.tabs->widget(3)->findChild<QTableWidget*>();
    ASSERT_NE(table, nullptr);
    const auto& skills = app::skill_library::SKILLS();
    ASSERT_EQ(table->rowCount(), static_cast<int>(skills.size()));
    ASSERT_GT(table->rowCount(), 0);
    EXPECT_EQ(table->horizontalHeaderItem(2)->text(), "用途");
    EXPECT_EQ(table->item(0, 2)->toolTip().toStdString(), skills[0].note);
    EXPECT_EQ(table->editTriggers(), QAbstractItemView::NoEditTriggers);
}

TEST_F(ModelDialogTest, PullOffersThePanelWorkflows) {
    test_support::FakeServer panel;
    std::string answer;
    int status = 200;
    panel.server().Get("/api/workflow/list", [&](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(answer, "application/json");
    });
    panel.start();
    ModelDialog dialog;
    ProviderForm& f = dialog.video_form;
    select(f.kind, "AutoDL · Zealman 面板工作流（推荐）");
    f.base->setText(QString::fromStdString(panel.base_url()));
    f.workflow->setText("kept");

    // Two workflows share a name: the first is taken; a name without id gives the name.
    answer = R"({"workflows": [{"id": "w1", "name": "甲"}, {"id": "w2", "name": "甲"}, {"id": "", "name": "乙"}]})";
    QStringList offered;
    QString said;
    auto choose = [&](const QString& pick) {
        when_modal([&, pick](QWidget* w) {
            auto* box = qobject_cast<QInputDialog*>(w);
            ASSERT_NE(box, nullptr);
            offered = box->comboBoxItems();
            capture_notice(said);
            box->setTextValue(pick);
            box->accept();
        });
    };
    choose("甲");
    f.fetch_workflows->click();
    EXPECT_EQ(offered, (QStringList{"甲", "甲", "乙"}));
    EXPECT_EQ(f.workflow->text(), "w1");
    EXPECT_TRUE(said.contains("已选用该方案。"));
    choose("乙");
    f.fetch_workflows->click();
    EXPECT_EQ(f.workflow->text(), "乙");

    const struct {
        int status;
        std::string body;
        const char* message;
    } failures[] = {{200, R"({"workflows": []})", "当前服务没有保存的生成方案。"},
                    {500, "{}", "无法加载生成方案，请检查服务连接。"},
                    {200, "not json", "无法加载生成方案，请检查服务连接。"}};
    for (const auto& c : failures) {
        status = c.status;
        answer = c.body;
        said.clear();
        capture_notice(said);
        f.fetch_workflows->click();
        EXPECT_TRUE(said.contains(c.message)) << said.toStdString();
        EXPECT_EQ(f.workflow->text(), "乙");
    }
}
