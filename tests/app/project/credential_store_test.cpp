#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "app/project/credential_store.h"
#include "app/project/runtime_paths.h"
#include "tests/support/temp_dir.h"

namespace cs = app::credential_store;
using test_support::TempDir;
using test_support::read_file;
using test_support::write_file;

namespace {

// Sets a variable for the scope and restores what was there.
struct ScopedEnv {
    std::string name;
    std::optional<std::string> old;
    ScopedEnv(std::string n, const char* value) : name(std::move(n)) {
        if (const char* v = getenv(name.c_str())) old = v;
        if (value) setenv(name.c_str(), value, 1);
        else unsetenv(name.c_str());
    }
    ~ScopedEnv() {
        if (old) setenv(name.c_str(), old->c_str(), 1);
        else unsetenv(name.c_str());
    }
};

// A fresh local credentials folder for each test.
class CredentialStore : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::remove_all(cs::LOCAL_CREDENTIALS()); }
    void TearDown() override { std::filesystem::remove_all(cs::LOCAL_CREDENTIALS()); }
    ScopedEnv ark{"ARK_API_KEY", nullptr}, deepseek{"DEEPSEEK_API_KEY", nullptr},
        custom{"CUSTOM_LLM_API_KEY", nullptr}, autodl{"AUTODL_API_KEY", nullptr};
};

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

}  // namespace

TEST(CredentialLabels, ScriptAndVideoLabelsMapToIds) {
    const std::vector<std::pair<std::string, std::string>> script = {
        {"DeepSeek · 官方 API", "deepseek"}, {"DeepSeek · 官方 API ", "custom"}, {"DeepSeek", "custom"},
        {"", "custom"},  {"GPT · OpenAI Responses", "chatgpt"}, {"豆包 · 火山方舟", "doubao"},
    };
    for (const auto& [label, id] : script) EXPECT_EQ(cs::provider_id(label), id) << label;
    const std::vector<std::pair<std::string, std::string>> video = {
        {"火山方舟 · Seedance 2.0 Fast", "video_ark"},
        {"AutoDL · 自建视频服务", "autodl"},
        {"字字动画 · MiniMax H3（在线）", "zzdh"},
        {"AutoDL · 纯 API 工作流（U24）", "autodl_api"},
        {"AutoDL · Zealman 面板工作流（推荐）", "zealman"},
        {"AutoDL · 实例 ComfyUI 工作流", "autodl"},
        {"MetaSo · MiniMax H3", "metaso"},
        {"autodl 自建", "custom"},
        {"其他服务", "custom"},
    };
    for (const auto& [label, id] : video) EXPECT_EQ(cs::video_provider_id(label), id) << label;
}

TEST_F(CredentialStore, SourcesAreAskedInOrderAndTheSourceIsNamedNotShown) {
    TempDir ext;
    EXPECT_FALSE(cs::resolve_key("deepseek").has_value());
    EXPECT_EQ(cs::key_source("deepseek"), "未配置");

    cs::save_local_key("deepseek", "  local-key \n");
    EXPECT_EQ(read_file(cs::LOCAL_CREDENTIALS() / ".deepseek_api_key"), "local-key\n");
    EXPECT_EQ(mode_of(cs::LOCAL_CREDENTIALS()), 0700u);
    EXPECT_EQ(mode_of(cs::LOCAL_CREDENTIALS() / ".deepseek_api_key"), 0600u);
    EXPECT_EQ(*cs::resolve_key("deepseek"), "local-key");
    EXPECT_EQ(cs::key_source("deepseek"), "本机配置 .deepseek_api_key");

    // An empty external key file is named as the source but passed over for the key.
    write_file(ext / ".deepseek_api_key", "  \n");
    EXPECT_EQ(*cs::resolve_key("deepseek", ext.path()), "local-key");
    EXPECT_EQ(cs::key_source("deepseek", ext.path()), "外部配置 .deepseek_api_key");
    write_file(ext / ".deepseek_api_key", "ext-key\r\n");
    EXPECT_EQ(*cs::resolve_key("deepseek", ext.path()), "ext-key");

    write_file(ext / ".env", "DEEPSEEK_API_KEY=env-file-key\n");
    EXPECT_EQ(*cs::resolve_key("deepseek", ext.path()), "env-file-key");
    EXPECT_EQ(cs::key_source("deepseek", ext.path()), "外部 .env · DEEPSEEK_API_KEY");

    {
        ScopedEnv blank("DEEPSEEK_API_KEY", "   ");
        EXPECT_EQ(*cs::resolve_key("deepseek", ext.path()), "env-file-key");
    }
    ScopedEnv set("DEEPSEEK_API_KEY", " from-env ");
    EXPECT_EQ(*cs::resolve_key("deepseek", ext.path()), "from-env");
    EXPECT_EQ(cs::key_source("deepseek", ext.path()), "环境变量 DEEPSEEK_API_KEY");
}

TEST_F(CredentialStore, SharedRowsShareOneKeyAndUnknownIdsUseTheCustomRow) {
    cs::save_local_key("video_ark", "ark-key");
    EXPECT_EQ(*cs::resolve_key("doubao"), "ark-key");
    EXPECT_EQ(*cs::resolve_key("ark"), "ark-key");
    cs::save_local_key("zealman", "dl-key");
    EXPECT_EQ(*cs::resolve_key("autodl"), "dl-key");
    EXPECT_FALSE(cs::resolve_key("autodl_api").has_value());
    cs::save_local_key("autodl_comfyui", "c-key");
    EXPECT_EQ(read_file(cs::LOCAL_CREDENTIALS() / ".custom_llm_api_key"), "c-key\n");
    EXPECT_EQ(*cs::resolve_key("something-else"), "c-key");
}

TEST_F(CredentialStore, BlankSaveWritesNothingAndKeepsTheStoredKey) {
    cs::save_local_key("deepseek", "   ");
    EXPECT_FALSE(std::filesystem::exists(cs::LOCAL_CREDENTIALS()));
    cs::save_local_key("deepseek", "k1");
    cs::save_local_key("deepseek", "\t");
    EXPECT_EQ(read_file(cs::LOCAL_CREDENTIALS() / ".deepseek_api_key"), "k1\n");
    // Nothing but the key file is left in the folder (no temporary sibling).
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(cs::LOCAL_CREDENTIALS())) ++n;
    EXPECT_EQ(n, 1);
}

TEST_F(CredentialStore, AKeyFileOthersCanReadIsNarrowedWhenRead) {
    cs::save_local_key("deepseek", "k1");
    const auto file = cs::LOCAL_CREDENTIALS() / ".deepseek_api_key";
    ::chmod(file.c_str(), 0644);
    EXPECT_EQ(*cs::resolve_key("deepseek"), "k1");
    EXPECT_EQ(mode_of(file), 0600u);
}

TEST(CredentialDotenv, ParsesTheDotenvForms) {
    TempDir d;
    write_file(d / ".env",
               "\xEF\xBB\xBF" "FIRST=1\n"
               "export    NAME = \"quoted value\"\r\n"
               "MIXED=\"open'\r"
               "   # indented comment\n"
               "=no name\n"
               "EMPTY=\n"
               "HASH=a#b\n"
               "SINGLE='\n"
               "noequals\n"
               "SEP=x\xE2\x80\xA8" "AFTER=y\n"
               "FIRST=2\n");
    const auto m = cs::_read_env_file(d / ".env");
    const std::map<std::string, std::string> want = {
        {"FIRST", "2"}, {"NAME", "quoted value"}, {"MIXED", "\"open'"}, {"EMPTY", ""},
        {"HASH", "a#b"}, {"SINGLE", ""},  {"SEP", "x"},  {"AFTER", "y"},
    };
    EXPECT_EQ(m, want);
    write_file(d / "bad.env", "A=\xff\n");
    EXPECT_TRUE(cs::_read_env_file(d / "bad.env").empty());
    EXPECT_TRUE(cs::_read_env_file(d / "missing.env").empty());
}

TEST_F(CredentialStore, AutomaticScriptConfigFromAProfile) {
    TempDir d;
    write_file(d / ".studio_llm.json",
               R"({"provider": " deepseek ", "models": {"deepseek": "deepseek-flash", "kimi": "k2"}, "packy_base_url": "https://relay.example/v1"})");
    EXPECT_EQ(cs::automatic_script_config(d.path()), app::Json::object()) << "no key anywhere";
    write_file(d / ".deepseek_api_key", "k\n");
    const app::Json cfg = cs::automatic_script_config(d.path().string() + "/");
    EXPECT_EQ(app::json::dump_line(cfg),
              app::json::dump_line(app::json::parse(
                  R"({"provider": "DeepSeek · 官方 API", "base_url": "https://api.deepseek.com", "model": "deepseek-flash", "credential_dir": ")" +
                  d.path().string() + R"(", "workflow_id": "", "workflow_json": ""})")));
    EXPECT_EQ(cs::profile_base_url("kimi", d.path()), "https://relay.example/v1");
    EXPECT_EQ(cs::profile_model("kimi", d.path()), "k2");
    EXPECT_EQ(cs::profile_base_url("deepseek", d.path()), "");

    // The profile's address is copied into every project's config.json: a
    // password or a line break in it sets nothing up; blanks around it go.
    write_file(d / ".kimi_api_key", "k\n");
    const std::pair<std::string, std::string> relays[] = {
        {"https://alice:s3cretPW@relay.example/v1", ""},
        {"https://relay.example/v1\n/extra", ""},
        {"  https://relay.example/v1 ", "https://relay.example/v1"},
    };
    for (const auto& [typed, kept] : relays) {
        write_file(d / ".studio_llm.json",
                   app::json::dump_line(app::Json{{"provider", "kimi"}, {"models", {{"kimi", "k2"}}}, {"packy_base_url", typed}}));
        const app::Json relay = cs::automatic_script_config(d.path());
        EXPECT_EQ(relay.empty() ? std::string() : relay.value("base_url", std::string("?")), kept) << typed;
    }

    for (const std::string bad : {R"({"provider": "custom", "models": {"custom": "m"}})", "[1]",
                                  "\xEF\xBB\xBF{\"provider\": \"deepseek\"}"}) {
        write_file(d / ".studio_llm.json", bad);
        EXPECT_EQ(cs::automatic_script_config(d.path()), app::Json::object()) << bad;
    }
}
