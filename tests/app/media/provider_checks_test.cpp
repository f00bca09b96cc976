/*
 * Drives validate_config and test_provider with settings built by provider_setting. The first test
 * sends nothing: it joins the problem list of a configuration into one string, so both wording and
 * order are fixed. The second starts a FakeServer whose routes stand for several services, points
 * the settings at it, and reads success from the return value and failure from the exception text.
 * Routes are registered before the server starts, and its request count later shows that invalid
 * settings sent nothing.
 */
#include <gtest/gtest.h>

#include "app/base/json.h"
#include "app/media/provider_checks.h"
#include "tests/support/fake_server.h"
#include "tests/support/provider_settings.h"
#include "tests/support/temp_dir.h"

namespace pv = app::providers;
using app::provider_checks::test_provider;
using app::provider_checks::validate_config;
using test_support::FakeServer;
using test_support::TempDir;
using test_support::provider_setting;
using test_support::write_file;

namespace {

// Flattens a list so that one comparison covers content and order: {"a", "b"} becomes a|b, and an
// empty list becomes "".
std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : "|") + s;
    return out;
}

// Returns the exception text of test_provider, or "" when the call succeeded; the success message
// itself is dropped.
std::string failure(const pv::ProviderConfig& c) {
    try {
        test_provider(c);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(ProviderValidation, ProblemsInOrder) {
    TempDir d;
    // The two files differ in shape: a map of nodes with class_type and inputs is accepted below,
    // while lists of nodes and links are refused.
    write_file(d / "api.json", R"({"1": {"class_type": "A", "inputs": {"text": "x"}}})");
    write_file(d / "canvas.json", R"({"nodes": [], "links": []})");
    const std::string hosted = "AutoDL · 纯 API 工作流（U24）";
    const std::string zealman = "AutoDL · Zealman 面板工作流（推荐）";
    const std::string instance = "AutoDL · 实例 ComfyUI 工作流";
    struct Case {
        pv::ProviderConfig config;
        std::string problems;
    };
    // An empty expected string means the settings are accepted. The Zealman kind passes without a
    // key but not without an address. The instance kind asks for a key when the address is empty,
    // yet not once an address is given. In the last row a single space counts as filled in.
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
    for (const auto& c : cases) EXPECT_EQ(joined(validate_config(c.config)), c.problems) << c.config.provider;
}

TEST(ProviderConnection, EachKindAgainstItsFake) {
    FakeServer fake;
    auto& s = fake.server();
    // One call stores the address with a trailing slash and the other without; both must arrive at
    // this same path.
    s.Get("/v3/models", [](const httplib::Request& req, httplib::Response& res) {
        res.status = req.get_header_value("Authorization") == "Bearer good-key" ? 200 : 401;
    });
    s.Post("/uc/openapi/accountStatus", [](const httplib::Request& req, httplib::Response& res) {
        res.status = app::json::parse(req.body)["apikey"] == "rh-key" ? 200 : 403;
    });
    s.Get("/api/workflow/list", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"([{"id": "1", "name": "API-U08 参考生视频"}, {"id": "2", "name": "API-U30"}])", "application/json");
    });
    // Status 200 and valid JSON, but an array, so the check has to look at the shape of the
    // answer.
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
    // An unknown workflow is no failure: the message confirms the connection and lists both saved
    // names.
    EXPECT_EQ(test_provider(provider_setting("AutoDL · Zealman 面板工作流（推荐）", "", base, "API-U99")),
              "Zealman 面板连接成功；已保存工作流：API-U08 参考生视频、API-U30");
    TempDir d;
    write_file(d / "api.json", R"({"1": {"class_type": "A", "inputs": {"text": "x"}}})");
    EXPECT_EQ(failure(provider_setting("AutoDL · 实例 ComfyUI 工作流", "", base, "", (d / "api.json").string())),
              "WebUI-6006 未返回 ComfyUI 状态");

    // Invalid settings send nothing; a key never goes over plain http to another host.
    const std::size_t before = fake.request_count();
    // The address leads to a running server, so the unchanged count below proves that validation
    // stopped the call.
    EXPECT_EQ(failure(provider_setting("RunningHub", "", base)), "缺少 API Key / Token；RunningHub 工作流必须填写 workflowId");
    EXPECT_EQ(fake.request_count(), before);
    EXPECT_FALSE(failure(provider_setting("火山方舟 · Seedance 2.0", "good-key", "http://example.com/v3")).empty());
}
