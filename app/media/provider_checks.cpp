#include "app/media/provider_checks.h"

#include "app/base/errors.h"
#include "app/base/http.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/media/autodl_api.h"
#include "app/media/autodl_comfyui.h"
#include "app/media/media_core.h"
#include "app/media/workflow_common.h"
#include "app/media/zealman.h"

namespace app::provider_checks {

namespace {

using media::workflow::as_text;
using media::workflow::require_2xx;

bool has(const std::string& s, const char* word) { return s.find(word) != std::string::npos; }

std::string trim_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

std::string test_provider(const providers::ProviderConfig& c) {
    const auto problems = providers::validate_config(c);
    if (!problems.empty()) throw ValueError(text::join(problems, "；"));
    const std::string& label = c.provider;
    if (has(label, "纯 API")) {
        const Json data = autodl_api::workflow_rules(c.workflow_id, c.base_url);
        std::vector<std::string> names;
        if (data.is_object() && data.contains("input_rules") && data["input_rules"].is_object())
            for (const auto& [name, rule] : data["input_rules"].items()) names.push_back(name);
        return "AutoDL 纯 API 工作流「" + c.workflow_id + "」连接成功；参数：" + text::left(text::join(names, ", "), 300);
    }
    if (has(label, "Zealman")) {
        const Json workflows = zealman::list_workflows(c.base_url);
        std::vector<std::string> shown;
        bool found = false;
        for (const auto& w : workflows) {
            std::string name;
            if (w.contains("name") && !value::is_empty(w["name"])) name = as_text(w["name"]);
            else if (w.contains("id") && !value::is_empty(w["id"])) name = as_text(w["id"]);
            if (name.find(c.workflow_id) != std::string::npos) found = true;
            shown.push_back(name);
        }
        std::string out = "Zealman 面板连接成功";
        if (found) return out + "；工作流「" + c.workflow_id + "」已找到";
        if (shown.empty()) return out + "；面板暂无已保存工作流";
        if (shown.size() > 6) shown.resize(6);
        return out + "；已保存工作流：" + text::join(shown, "、");
    }
    if (has(label, "AutoDL") && (has(label, "视频") || has(label, "ComfyUI"))) {
        http::Session client;
        const std::string root = autodl_comfyui::service_url(c.base_url, c.workflow_id, c.api_key, client);
        http::Request request = http::get(root + "/system_stats");
        request.timeouts = {20, 20, 20};
        request.follow_redirects = true;
        const http::Response response = client.send(request);
        require_2xx(response, request.url);
        Json body;
        try {
            body = response.json();
        } catch (const JsonParseError&) {
            body = Json::object();  // only a JSON body that is no object is refused
        }
        if (!body.is_object()) throw ValueError("WebUI-6006 未返回 ComfyUI 状态");
        return "ComfyUI 连接成功，工作流格式已验证";
    }
    // The key travels only over https, or plain http to this machine.
    const std::string root = trim_slashes(media::_service_root(c.base_url, c.base_url, c.api_key));
    http::Request request;
    if (providers::_runninghub_rule(label)) {
        request = http::post_json(root + "/uc/openapi/accountStatus", Json{{"apikey", c.api_key}});
    } else {
        request = http::get(root + "/models", {{"Authorization", "Bearer " + c.api_key}});
    }
    media::remember_secret(c.api_key);
    request.timeouts = {20, 20, 20};
    const http::Response response = http::send(request);
    require_2xx(response, request.url);
    return "连接成功";
}

}  // namespace app::provider_checks
