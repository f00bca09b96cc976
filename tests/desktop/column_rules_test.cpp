// Widget-free rules of the right-hand column: the value conversions of the
// settings, the cost read-out, episode counts, the column's texts and the
// engine configurations built from the user configuration.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/media/apiz.h"
#include "app/media/local_comfyui.h"
#include "desktop/column_rules.h"
#include "desktop/column_texts.h"
#include "desktop/engine_configs.h"
#include "desktop/setting_rules.h"
#include "desktop_fixtures.h"
#include "tests/support/temp_dir.h"

using app::Json;
using namespace desktop;
namespace stdfs = std::filesystem;

// Both conversions take whatever JSON the user configuration holds and must give a usable value,
// never an error.
TEST(ColumnRules, GenerationModeAndPilotCount) {
    // The exact text "full" selects the full run; null, other words, numbers and booleans all fall
    // back to "sample".
    const std::pair<Json, std::string> modes[] = {
        {Json(), "sample"}, {"", "sample"}, {"full", "full"}, {"sample", "sample"}, {"abc", "sample"}, {"pilot", "sample"},
        {1, "sample"},      {false, "sample"},
    };
    for (const auto& [value, mode] : modes) EXPECT_EQ(generation_mode_of(value), mode) << value.dump();

    // Empty values (0, null, "", false) count as unset and give 2, while a set number is raised to
    // at least 1: 0 becomes 2 but -3 becomes 1. Fractions are cut (2.9 gives 2), text is trimmed
    // and parsed (" 4 " gives 4), and 500 shows no upper limit at that size. Unreadable text, or a
    // configuration that is no object, gives 2.
    const std::pair<Json, std::int64_t> pilots[] = {
        {Json::object(), 2},
        {{{"pilot_episodes", 0}}, 2},
        {{{"pilot_episodes", nullptr}}, 2},
        {{{"pilot_episodes", ""}}, 2},
        {{{"pilot_episodes", false}}, 2},
        {{{"pilot_episodes", -3}}, 1},
        {{{"pilot_episodes", "3"}}, 3},
        {{{"pilot_episodes", " 4 "}}, 4},
        {{{"pilot_episodes", 2.9}}, 2},
        {{{"pilot_episodes", 500}}, 500},
        {{{"pilot_episodes", "x"}}, 2},
        {{{"pilot_episodes", Json::array({1})}}, 2},
        {Json::array({{{"pilot_episodes", 5}}}), 2},
        {Json(), 2},
    };
    for (const auto& [config, n] : pilots) EXPECT_EQ(pilot_episode_count_of(config), n) << config.dump();
}

TEST(ColumnRules, ShownPercent) {
    // The fraction is cut, so 37.9 shows 37. While a job is running, stopping or queued the figure
    // stops at 99, so 100 cannot appear before the end; with "completed" or no status it may.
    // Negative values pass through unchanged.
    const std::tuple<Json, Json, int> cases[] = {
        {37.9, "running", 37}, {100, "running", 99},  {150, "stopping", 99}, {100, "queued", 99},
        {100, "completed", 100}, {100, Json(), 100}, {Json(), "running", 0}, {false, "running", 0},
        {"", "ready", 0},      {-5, "running", -5},  {"42", "failed", 42},
    };
    for (const auto& [percent, status, shown] : cases)
        EXPECT_EQ(shown_percent(percent, status), shown) << percent.dump() << " " << status.dump();
}

TEST(ColumnRules, CostReadout) {
    test_support::TempDir dir;
    const std::string folder = dir.path().string();
    const auto ledger = dir.path() / "cost_ledger.json";
    // An empty folder name means no project, and so no entries.
    EXPECT_TRUE(cost_entries("").empty());
    EXPECT_EQ(cost_text_of(cost_entries(folder)), "¥0.00（未开始）");  // no file
    // The ledger may be a list or an object holding one. An empty "entries" list still wins over
    // "calls", whereas an "entries" that is no list is passed over for "records". Each element
    // counts as a call, even a bare string or one with a null cost. Empty costs add 0, but text
    // that is no number or a filled list makes the whole read-out 读取失败. Rounding comes after the
    // sum: 0.5 + 1.23456 = 1.73456, shown as 1.735.
    const std::pair<std::string, std::string> cases[] = {
        {"[]", "¥0.00（未开始）"},
        {R"([{"cost_cny": 0.0123}, {"cost_cny": null}])", "¥0.012 · 2 次调用"},
        {R"(["call", {"cost_cny": 1}])", "¥1.000 · 2 次调用"},
        {R"({"calls": [{"cost_cny": 0}, {"cost_cny": 0}, {"cost_cny": 0}]})", "¥0.000 · 3 次调用"},
        {R"({"entries": [], "calls": [{"cost_cny": 1}]})", "¥0.00（未开始）"},
        {R"({"entries": {"a": 1}, "records": [{"cost_cny": 2}]})", "¥2.000 · 1 次调用"},
        {R"({"other": [1]})", "¥0.00（未开始）"},
        {R"("text")", "¥0.00（未开始）"},
        {"[{", "¥0.00（未开始）"},
        {"\xff\xfe[]", "¥0.00（未开始）"},
        {R"([{"cost_cny": "abc"}])", "读取失败"},
        {R"([{"cost_cny": [1]}])", "读取失败"},
        {R"([{"cost_cny": []}, {"cost_cny": {}}, {"cost_cny": ""}])", "¥0.000 · 3 次调用"},
        {R"([{"cost_cny": "0.5"}, {"cost_cny": 1.23456}])", "¥1.735 · 2 次调用"},
        {R"([{"cost_cny": 1.23456}])", "¥1.235 · 1 次调用"},
    };
    for (const auto& [text, shown] : cases) {
        // The same file is overwritten for each case, so the entries must be read afresh every
        // time.
        desktop_fixtures::write(ledger, text);
        EXPECT_EQ(cost_text_of(cost_entries(folder)), shown) << text;
    }
}

TEST(ColumnRules, EpisodeCountsAndTheirTexts) {
    test_support::TempDir dir;
    const std::string folder = dir.path().string();
    EXPECT_EQ(disk_episode_count(folder), 0);
    // Three scripts against five storyboards: the expected count is 5, not the sum of 8.
    for (int i = 1; i <= 3; ++i) desktop_fixtures::write(dir.path() / "03_scripts" / ("episode_00" + std::to_string(i) + ".json"), "{}");
    for (int i = 1; i <= 5; ++i) desktop_fixtures::write(dir.path() / "05_storyboards" / ("episode_00" + std::to_string(i) + ".json"), "{}");
    // Neither file may count: one is not named as an episode, the other is no JSON.
    desktop_fixtures::write(dir.path() / "05_storyboards" / "index.json", "{}");
    desktop_fixtures::write(dir.path() / "05_storyboards" / "episode_006.txt", "");
    EXPECT_EQ(disk_episode_count(folder), 5);
    EXPECT_EQ(column_texts::scope_note(5, 5), "");
    // Arguments are the episodes on disk and the number asked for. With 5 and 2 the note lists
    // those left out, 3 to 5; with equal numbers there is no note.
    EXPECT_EQ(column_texts::scope_note(5, 2),
              "\n注意：磁盘已有 5 集，但本次只会处理前 2 集，第3集、第4集、第5集不会被重生。需要全部重生请先把集数设为 5 或更高。");

    // The bare "x" is skipped, leaving two completed of four elements.
    desktop_fixtures::write(dir.path() / "07_final_episodes.json",
                            R"([{"status": "completed"}, {"status": "failed"}, {"status": "completed"}, "x"])");
    EXPECT_EQ(finished_episode_count(folder), 2);
    // An episode whose clips are made again since its join is not finished.
    desktop_fixtures::write(dir.path() / "07_final_episodes.json",
                            R"([{"episode": 1, "status": "completed"}, {"episode": "3", "status": "completed"},
                                {"episode": 2, "status": "failed"}])");
    // The record holds its episode as the text "3" and the set holds the number 3, and they must
    // still match: two completed less one gives 1.
    EXPECT_EQ(finished_episode_count(folder, {3}), 1);
    // Episode 2 had failed and was not counted, so excluding it takes nothing away.
    EXPECT_EQ(finished_episode_count(folder, {2}), 2);
    // A list wrapped in an object under "episodes" is accepted too.
    desktop_fixtures::write(dir.path() / "07_final_episodes.json", R"({"episodes": [{"status": "completed"}]})");
    EXPECT_EQ(finished_episode_count(folder), 1);
    // A file that cannot be parsed counts as no finished episode.
    desktop_fixtures::write(dir.path() / "07_final_episodes.json", "[");
    EXPECT_EQ(finished_episode_count(folder), 0);

    // The second number picks the wording: 36 and 36 speak of an existing outline, 20 and 0 of a
    // planned one, and two zeros give the general hint.
    EXPECT_EQ(column_texts::outline_tip(0, 0), "每集时长锁定 60–120 秒；集数可按原文体量调整");
    EXPECT_EQ(column_texts::outline_tip(36, 36), "现有大纲 36 集 · 修改目标后需重生大纲");
    EXPECT_EQ(column_texts::outline_tip(20, 0), "当前大纲计划 20 集 · 修改目标后需重生大纲");
    EXPECT_EQ(column_texts::action_context_text(9), "运行步骤 · 第9步 · ");
}

namespace {

// Every video and image key variable set to a value naming its variable.
class EngineConfigs : public ::testing::Test {
protected:
    // SetUp and TearDown both walk this list, so a variable added here is set and cleared together
    // and does not reach later tests.
    static constexpr const char* VARS[] = {"ZZDH_API_KEY", "METASO_API_KEY", "APIZ_API_KEY", "RUNNINGHUB_API_KEY",
                                           "AUTODL_API_KEY", "AUTODL_COMFYUI_API_KEY", "ARK_API_KEY", "CUSTOM_LLM_API_KEY"};
    void SetUp() override {
        // The last argument, 1, overwrites a key already in the environment; otherwise a
        // developer's real key would break the comparisons.
        for (const char* v : VARS) ::setenv(v, (std::string("key-") + v).c_str(), 1);
    }
    void TearDown() override {
        for (const char* v : VARS) ::unsetenv(v);
    }
    // Wraps a section into the whole user configuration, the shape video_config_from takes.
    static Json video(const Json& section) { return {{"video", section}}; }
};

}  // namespace

TEST_F(EngineConfigs, VideoModeKeyAndOrientation) {
    // Two labels contain "MiniMax H3" yet lead to different modes and keys, so the 字字动画 one must
    // not be taken for the plain one. The AutoDL labels share a key except the 纯 API one, which
    // has its own. An empty or unknown label gives "manifest" with the custom LLM key.
    const std::tuple<std::string, std::string, std::string> labels[] = {
        {"字字动画 · MiniMax H3（在线）", "zzdh_h3", "key-ZZDH_API_KEY"},
        {"AutoDL · 纯 API 工作流（U24）", "autodl_api", "key-AUTODL_COMFYUI_API_KEY"},
        {"AutoDL · Zealman 面板工作流（推荐）", "zealman", "key-AUTODL_API_KEY"},
        {"AutoDL · 实例 ComfyUI 工作流", "autodl_comfyui", "key-AUTODL_API_KEY"},
        {"AutoDL · 自建视频服务", "autodl_comfyui", "key-AUTODL_API_KEY"},
        {"火山方舟 · Seedance 2.0", "ark", "key-ARK_API_KEY"},
        {"火山方舟 · Seedance 1.0 Pro Fast", "ark", "key-ARK_API_KEY"},
        {"MiniMax H3", "minimax_h3", "key-APIZ_API_KEY"},
        {"MetaSo 视频", "metaso_h3", "key-METASO_API_KEY"},
        {"RunningHub · 工作流", "runninghub", "key-RUNNINGHUB_API_KEY"},
        {"本地配音动态剧", "motion_comic", "key-CUSTOM_LLM_API_KEY"},
        {"", "manifest", "key-CUSTOM_LLM_API_KEY"},
        {"别的服务", "manifest", "key-CUSTOM_LLM_API_KEY"},
    };
    for (const auto& [label, mode, key] : labels) {
        // The last argument is the concurrency setting; null gives 2.
        const auto config = video_config_from(video({{"provider", label}, {"base_url", "http://127.0.0.1:9"}}), Json::object(), Json());
        EXPECT_EQ(config.mode, mode) << label;
        EXPECT_EQ(config.api_key, key) << label;
        EXPECT_EQ(config.provider, label);
        EXPECT_EQ(config.base_url, "http://127.0.0.1:9");
        EXPECT_EQ(config.aspect_ratio, "9:16") << label;
        EXPECT_EQ(config.concurrency, 2);
    }
    // A section that is no object counts as empty.
    const auto empty = video_config_from({{"video", "x"}}, Json::object(), "4");
    EXPECT_EQ(empty.mode, "manifest");
    EXPECT_EQ(empty.model, "");
    // The setting may arrive as text: "4" is read as 4.
    EXPECT_EQ(empty.concurrency, 4);
    // With a configuration that is no object the setting is not used at all: 2, despite the "3".
    EXPECT_EQ(video_config_from(Json::array(), Json::object(), "3").concurrency, 2);

    // Sections with different wordings come down to two orientations. 16:9 and the 横 sizes give
    // 16:9; square, 21:9 and 竖 give 9:16. With no aspect_ratio, the choice is found inside the
    // panel_extra JSON. The raw string there needs its own delimiter x, because the text contains
    // a bracket followed by a quote, which would end a plain one.
    const std::tuple<std::string, Json, std::string> choices[] = {
        {"AutoDL · Zealman 面板工作流（推荐）", {{"aspect_ratio", "16:9 (Widescreen)"}}, "16:9"},
        {"AutoDL · Zealman 面板工作流（推荐）", {{"aspect_ratio", "1:1 (Square)"}}, "9:16"},
        {"AutoDL · Zealman 面板工作流（推荐）", {{"aspect_ratio", "21:9 (Ultrawide)"}}, "9:16"},
        {"AutoDL · Zealman 面板工作流（推荐）", {{"panel_extra", R"x({"aspect_ratio_2": "16:9 (Widescreen)"})x"}}, "16:9"},
        {"AutoDL · 纯 API 工作流（U24）", {{"aspect_ratio", "768p横"}}, "16:9"},
        {"AutoDL · 纯 API 工作流（U24）", {{"aspect_ratio", "480p横"}}, "16:9"},
        {"AutoDL · 纯 API 工作流（U24）", {{"aspect_ratio", "768p竖"}}, "9:16"},
        {"AutoDL · 纯 API 工作流（U24）", {{"aspect_ratio", "768p(1:1)"}}, "9:16"},
        {"AutoDL · 纯 API 工作流（U24）", {{"panel_extra", R"({"resolution": "480p横"})"}}, "16:9"},
        {"火山方舟 · Seedance 2.0", {{"aspect_ratio", "16:9"}}, "16:9"},
    };
    for (const auto& [label, extra, ratio] : choices) {
        // Copied so that the provider can be added, as the table is const.
        Json section = extra;
        section["provider"] = label;
        EXPECT_EQ(video_config_from(video(section), Json::object(), Json()).aspect_ratio, ratio) << section.dump();
    }
    // Extras that are no JSON travel as trimmed text; the orientation comes from the section.
    const auto raw = video_config_from(
        video({{"provider", "AutoDL · Zealman 面板工作流（推荐）"}, {"panel_extra", "  {broken  "}, {"aspect_ratio", "16:9"}}),
        Json::object(), Json());
    // Just the outer blanks go; the broken text itself is kept.
    EXPECT_EQ(raw.panel_extra, "{broken");
    EXPECT_EQ(raw.aspect_ratio, "16:9");
}

TEST_F(EngineConfigs, CredentialFolders) {
    ::unsetenv("ZZDH_API_KEY");
    ::unsetenv("APIZ_API_KEY");
    ::unsetenv("ARK_API_KEY");
    test_support::TempDir video_dir, script_dir;
    // Both folders give the same key a different value, so the result tells which one was read.
    // The variables cleared above leave the folders as the only source.
    desktop_fixtures::write(video_dir.path() / ".env", "ZZDH_API_KEY=from-video-folder\n");
    desktop_fixtures::write(script_dir.path() / ".env", "ZZDH_API_KEY=from-script-folder\nAPIZ_API_KEY=apiz-script\n");
    const Json script = {{"credential_dir", script_dir.path().string()}};
    Json section = {{"provider", "字字动画 · MiniMax H3（在线）"}, {"credential_dir", video_dir.path().string()}};
    // The video section's own folder comes first, then the script section's; a blank folder counts
    // as none, and with neither the key is empty.
    EXPECT_EQ(video_config_from(video(section), script, Json()).api_key, "from-video-folder");
    section["credential_dir"] = "";
    EXPECT_EQ(video_config_from(video(section), script, Json()).api_key, "from-script-folder");
    EXPECT_EQ(video_config_from(video(section), Json::object(), Json()).api_key, "");

    // No image provider: the hosted API when its key resolves, else the Ark fallback.
    const auto hosted = image_config_from({{"image", Json::object()}}, script);
    // The key is found in the script section's folder, which is enough to choose and enable the
    // hosted API.
    EXPECT_EQ(hosted.provider, "apiz");
    EXPECT_TRUE(hosted.enabled);
    EXPECT_EQ(hosted.api_key, "apiz-script");
    EXPECT_EQ(hosted.model, "apiz/gpt-image-2.5-flare");
    EXPECT_EQ(hosted.base_url, app::media::APIZ_PUBLIC_ENDPOINT);
    // No key resolves here, so the fallback is named but stays disabled.
    const auto fallback = image_config_from(Json::object(), Json::object());
    EXPECT_EQ(fallback.provider, "ark");
    EXPECT_FALSE(fallback.enabled);
    EXPECT_FALSE(fallback.is_configured());
    // A provider chosen by name is kept without its key: it is disabled, not swapped for the
    // fallback.
    const auto hosted_without_key = image_config_from({{"image", {{"provider", "apiz"}}}}, Json::object());
    EXPECT_EQ(hosted_without_key.provider, "apiz");
    EXPECT_FALSE(hosted_without_key.enabled);
}

TEST_F(EngineConfigs, ImageBranches) {
    // A local server needs no key: it is enabled and configured with an empty one, even though the
    // fixture sets them all. It runs one job at a time, against three for the hosted API below.
    const auto local = image_config_from({{"image", {{"provider", "krea2_local"}}}}, Json::object());
    EXPECT_EQ(local.provider, "krea2_local");
    EXPECT_EQ(local.base_url, app::media::local_comfy_image::DEFAULT_URL);
    EXPECT_EQ(local.model, "");
    EXPECT_EQ(local.concurrency, 1);
    EXPECT_TRUE(local.enabled);
    EXPECT_EQ(local.api_key, "");
    EXPECT_TRUE(local.is_configured());

    // An address and workflow file given in the section are passed on as they stand.
    const auto comfy = image_config_from(
        {{"image", {{"provider", "comfyui_local"}, {"base_url", "http://127.0.0.1:8000"}, {"workflow_json", "/w.json"}}}},
        Json::object());
    EXPECT_EQ(comfy.base_url, "http://127.0.0.1:8000");
    EXPECT_EQ(comfy.workflow_json, "/w.json");

    // A model named in the section replaces the default for this provider, unlike in the Ark
    // branch below.
    const auto hosted = image_config_from({{"image", {{"provider", "apiz"}, {"model", "apiz/other"}}}}, Json::object());
    EXPECT_EQ(hosted.api_key, "key-APIZ_API_KEY");
    EXPECT_EQ(hosted.model, "apiz/other");
    EXPECT_EQ(hosted.concurrency, 3);

    // Any other id: the Ark fallback with its own defaults; the custom model is ignored.
    const auto ark = image_config_from({{"image", {{"provider", "ark"}, {"model", "my-model"}}}}, Json::object());
    EXPECT_EQ(ark.provider, "ark");
    EXPECT_EQ(ark.model, "doubao-seedream-4-0-250828");
    EXPECT_EQ(ark.api_key, "key-ARK_API_KEY");
    EXPECT_TRUE(ark.enabled);
}
