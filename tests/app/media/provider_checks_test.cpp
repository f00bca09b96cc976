#include <gtest/gtest.h>

#include "app/base/json.h"
#include "app/media/provider_checks.h"
#include "tests/support/fake_server.h"
#include "tests/support/provider_settings.h"
#include "tests/support/temp_dir.h"

namespace pv = app::providers;
using app::provider_checks::test_provider;
using test_support::FakeServer;
using test_support::TempDir;
using test_support::provider_setting;
using test_support::write_file;

namespace {

std::string failure(const pv::ProviderConfig& c) {
    try {
        test_provider(c);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(ProviderConnection, EachKindAgainstItsFake) {
    FakeServer fake;
    auto& s = fake.server();
    s.Get("/v3/models", [](const httplib::Request& req, httplib::Response& res) {
        res.status = req.get_header_value("Authorization") == "Bearer good-key" ? 200 : 401;
    });
    s.Post("/uc/openapi/accountStatus", [](const httplib::Request& req, httplib::Response& res) {
        res.status = app::json::parse(req.body)["apikey"] == "rh-key" ? 200 : 403;
    });
    s.Get("/api/workflow/list", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"([{"id": "1", "name": "API-U08 参考生视频"}, {"id": "2", "name": "API-U30"}])", "application/json");
    });
    s.Get("/system_stats", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("[1]", "application/json");
    });
    fake.start();
    const std::string base = fake.base_url();

    EXPECT_EQ(test_provider(provider_setting("火山方舟 · Seedance 2.0", "good-key", base + "/v3/")), "连接成功");
    EXPECT_NE(failure(provider_setting("火山方舟 · Seedance 2.0", "bad-key", base + "/v3")).find("401"), std::string::npos);
    EXPECT_EQ(test_provider(provider_setting("RunningHub", "rh-key", base, "2066")), "连接成功");
    EXPECT_EQ(test_provider(provider_setting("AutoDL · Zealman 面板工作流（推荐）", "", base, "API-U08")),
              "Zealman 面板连接成功；工作流「API-U08」已找到");
    EXPECT_EQ(test_provider(provider_setting("AutoDL · Zealman 面板工作流（推荐）", "", base, "API-U99")),
              "Zealman 面板连接成功；已保存工作流：API-U08 参考生视频、API-U30");
    TempDir d;
    write_file(d / "api.json", R"({"1": {"class_type": "A", "inputs": {"text": "x"}}})");
    EXPECT_EQ(failure(provider_setting("AutoDL · 实例 ComfyUI 工作流", "", base, "", (d / "api.json").string())),
              "WebUI-6006 未返回 ComfyUI 状态");

    // Invalid settings send nothing; a key never goes over plain http to another host.
    const std::size_t before = fake.request_count();
    EXPECT_EQ(failure(provider_setting("RunningHub", "", base)), "缺少 API Key / Token；RunningHub 工作流必须填写 workflowId");
    EXPECT_EQ(fake.request_count(), before);
    EXPECT_FALSE(failure(provider_setting("火山方舟 · Seedance 2.0", "good-key", "http://example.com/v3")).empty());
}
