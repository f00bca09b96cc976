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

TEST(ProviderCatalog, TypedValuesThatCannotBeStored) {
    using app::providers::address_has_credentials;
    using app::providers::has_control_character;
    const std::pair<std::string, bool> addresses[] = {
        {"http://alice:s3cretPW@host/v1", true},
        {"https://token@host", true},
        {"alice:pw@host/v1", true},  // no scheme typed
        {"//alice:pw@host", true},
        {"https://host:8443/v1", false},
        {"https://host/v1?mail=a@b", false},  // an @ after the host is no user name
        {"https://host/v1#a@b", false},
        {"", false},
    };
    for (const auto& [address, expected] : addresses) EXPECT_EQ(address_has_credentials(address), expected) << address;
    const std::pair<std::string, bool> keys[] = {
        {"sk-AB\nCD12", true}, {"sk\tAB", true},  {"sk\rAB", true},     {std::string("sk\0AB", 5), true},
        {"sk\x7f", true},       {"sk\xc2\x85x", true}, {"sk\xe2\x80\xa8x", true},  // NEL, LINE SEPARATOR
        {"sk-AB CD", false},    {"密钥-é", false},  {"sk-😀", false},
    };
    for (const auto& [key, expected] : keys) EXPECT_EQ(has_control_character(key), expected) << key;
}
