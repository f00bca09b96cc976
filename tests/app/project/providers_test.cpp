#include <gtest/gtest.h>

#include "app/base/errors.h"
#include "app/base/json.h"
#include "app/project/providers.h"
#include "tests/support/provider_settings.h"
#include "tests/support/temp_dir.h"

namespace pv = app::providers;
using app::Json;
using test_support::TempDir;
using test_support::provider_setting;
using test_support::write_file;

namespace {

std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : "|") + s;
    return out;
}

}  // namespace

TEST(ProviderCatalog, TablesAndDisplayTexts) {
    EXPECT_EQ(pv::SCRIPT_PROVIDERS().size(), 4u);
    ASSERT_EQ(pv::VIDEO_PROVIDERS().size(), 8u);
    EXPECT_EQ(pv::field(*pv::find(pv::VIDEO_PROVIDERS(), "AutoDL · Zealman 面板工作流（推荐）"), "base_url"), "");
    EXPECT_EQ(pv::field(*pv::find(pv::VIDEO_PROVIDERS(), "火山方舟 · Seedance 2.0"), "workflow_id"), "");
    EXPECT_EQ(pv::ZEALMAN_ASPECT_RATIOS().front(), "9:16 (Portrait Widescreen)");
    EXPECT_EQ(pv::AUTODL_API_RESOLUTIONS().front(), "768p竖");
    EXPECT_EQ(pv::_video_provider_label("AutoDL · 纯 API 工作流（U24）Zealman"), "AutoDL · H3（U24）");
    EXPECT_EQ(pv::_video_provider_label("AutoDL · Zealman 面板工作流（推荐）"), "云端 · 自选生成方案");
    EXPECT_EQ(pv::_video_provider_label("AutoDL · 实例 ComfyUI 工作流"), "云端 · 自有服务");
    EXPECT_EQ(pv::_video_provider_label("火山方舟 · Seedance 2.0"), "火山方舟 · Seedance 2.0");
    EXPECT_EQ(pv::_video_provider_purpose("本地配音动态剧"), "制作本地配音预览。");
    EXPECT_EQ(provider_setting("x", "k", "").safe_dict()["api_key"], "***");
    EXPECT_EQ(provider_setting("x", "", "").safe_dict()["api_key"], "");
}

TEST(ProviderValidation, ProblemsInOrder) {
    TempDir d;
    write_file(d / "api.json", R"({"1": {"class_type": "A", "inputs": {"text": "x"}}})");
    write_file(d / "canvas.json", R"({"nodes": [], "links": []})");
    const std::string hosted = "AutoDL · 纯 API 工作流（U24）";
    const std::string zealman = "AutoDL · Zealman 面板工作流（推荐）";
    const std::string instance = "AutoDL · 实例 ComfyUI 工作流";
    struct Case {
        pv::ProviderConfig config;
        std::string problems;
    };
    const std::vector<Case> cases = {
        {provider_setting(hosted, "", "https://www.autodl.art"),
         "缺少 AutoDL ComfyUI 分组 API Token（令牌管理 → 分组 ComfyUI）|缺少 API Key / Token|请选择 AutoDL 纯 API 工作流（默认 minimax_h3_zm_u24）"},
        {provider_setting(hosted, "k", "", "w"), "缺少服务地址|AutoDL 需要填写实例中已部署服务的公网地址"},
        {provider_setting(zealman, "", "https://p.example.com:8443", "API-U08"), ""},
        {provider_setting(zealman, "k", "", "API-U08"), "请填写 Zealman 面板完整地址，例如 https://region-1.autodl.pro:8443"},
        {provider_setting(instance, "", "", "inst"), "缺少 API Key / Token|AutoDL 需要选择 ComfyUI 导出的 API 工作流 JSON"},
        {provider_setting("AutoDL · 自建视频服务", "", "", "inst"), "缺少 API Key / Token|AutoDL 需要选择 ComfyUI 导出的 API 工作流 JSON"},
        {provider_setting(instance, "", "https://h:6006", "", (d / "canvas.json").string()),
         "请选择 ComfyUI“导出(API)”的工作流 JSON；普通画布 JSON 不能提交"},
        {provider_setting(instance, "", "https://h:6006", "", (d / "api.json").string()), ""},
        {provider_setting("RunningHub · LLM", "k", "https://r"), ""},
        {provider_setting("RunningHub", "k", "https://r"), "RunningHub 工作流必须填写 workflowId"},
        {provider_setting("火山方舟 · Seedance 2.0", " ", " "), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(joined(pv::validate_config(c.config)), c.problems) << c.config.provider;
}

TEST(ProviderCatalog, RunningHubNodeInfo) {
    TempDir d;
    write_file(d / "w.json", R"({"6": {"class_type": "T", "inputs": {"text": "a", "seed": 3, "fast": true, "clip": ["4", 1]}},
                                  "7": {"class_type": "N"}})");
    const Json info = pv::runninghub_node_info((d / "w.json").string());
    ASSERT_EQ(info.size(), 3u);
    EXPECT_EQ(info[0]["nodeId"], "6");
    EXPECT_EQ(info[2]["fieldValue"], true);
    write_file(d / "bad.json", R"({"6": {"inputs": []}})");
    EXPECT_THROW(pv::runninghub_node_info((d / "bad.json").string()), app::ValueError);
}
