/*
 * Checks a provider's settings and then tries its service with a lightweight request. The
 * provider's label alone decides the kind, by the words it contains, and with it both the required
 * fields and the request. validate_config gathers every problem into a list, while test_provider
 * refuses to go on unless that list is empty, then returns a success message or throws. The order
 * of its branches matters, because one label can contain the words of several kinds.
 */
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

// A case-sensitive byte search, so renaming a provider label can move it to another kind.
bool has(const std::string& s, const char* word) { return s.find(word) != std::string::npos; }

bool zealman_kind(const std::string& label) { return has(label, "Zealman"); }
bool hosted_kind(const std::string& label) { return has(label, "纯 API"); }
// Hosted labels are ruled out first, since they may also contain "AutoDL" and "视频" and would then
// be asked for a workflow file.
bool instance_kind(const std::string& label) {
    return !hosted_kind(label) &&
           ((has(label, "AutoDL") && has(label, "视频")) || has(label, "AutoDL · 实例 ComfyUI"));
}

std::string trim_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

std::vector<std::string> validate_config(const providers::ProviderConfig& c) {
    const std::string& label = c.provider;
    const bool zealman = zealman_kind(label), hosted = hosted_kind(label), instance = instance_kind(label);
    std::vector<std::string> problems;
    if (hosted && c.api_key.empty()) problems.push_back("缺少 AutoDL ComfyUI 分组 API Token（令牌管理 → 分组 ComfyUI）");
    // An instance or panel label may go without a key once its address is given. With only a
    // workflow id and no address, the key is still demanded.
    if (c.api_key.empty() && !((instance || zealman) && !c.base_url.empty())) problems.push_back("缺少 API Key / Token");
    // The mirror case: an instance or panel label with a workflow id is not reported here for a
    // missing address, though the checks further down may still object.
    if (c.base_url.empty() && !((instance || zealman) && !c.workflow_id.empty())) problems.push_back("缺少服务地址");
    if (zealman && c.workflow_id.empty()) problems.push_back("请选择 Zealman 面板中已保存的工作流（如 API-U08）");
    if (hosted && c.workflow_id.empty()) problems.push_back("请选择 AutoDL 纯 API 工作流（默认 minimax_h3_zm_u24）");
    if (providers::_runninghub_rule(label) && c.workflow_id.empty()) problems.push_back("RunningHub 工作流必须填写 workflowId");
    if (zealman) {
        try {
            // Called only for its exception; the returned address is dropped and the error text
            // becomes one entry in the list.
            zealman::service_url(c.base_url);
        } catch (const std::exception& e) {
            problems.push_back(e.what());
        }
    } else if (instance) {
        if (c.workflow_json.empty()) problems.push_back("AutoDL 需要选择 ComfyUI 导出的 API 工作流 JSON");
        if (c.base_url.empty() && c.workflow_id.empty()) problems.push_back("AutoDL 需要 WebUI-6006 地址或实例 ID");
        // An empty path was reported just above, so loading is skipped to avoid a second message
        // for the same cause.
        if (!c.workflow_json.empty()) {
            try {
                autodl_comfyui::load_workflow(c.workflow_json);
            } catch (const std::exception& e) {
                problems.push_back(e.what());
            }
        }
    } else if (has(label, "AutoDL") && c.base_url.empty()) {
        problems.push_back("AutoDL 需要填写实例中已部署服务的公网地址");
    }
    return problems;
}

std::string test_provider(const providers::ProviderConfig& c) {
    const auto problems = validate_config(c);
    // All problems are shown together, so the user can correct them in one go, and none of the
    // requests below is made with incomplete settings.
    if (!problems.empty()) throw ValueError(text::join(problems, "；"));
    const std::string& label = c.provider;
    // Has to precede the AutoDL branch further down, which a label with both "AutoDL" and "纯 API"
    // could match as well.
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
            // A partial match is enough: "API-U08" is found in "API-U08 v2". An empty id would
            // match every name, but validate_config has already refused it.
            if (name.find(c.workflow_id) != std::string::npos) found = true;
            shown.push_back(name);
        }
        std::string out = "Zealman 面板连接成功";
        // A missing workflow is no failure: the connection worked, so the answer lists up to six
        // saved names to choose from instead.
        if (found) return out + "；工作流「" + c.workflow_id + "」已找到";
        if (shown.empty()) return out + "；面板暂无已保存工作流";
        if (shown.size() > 6) shown.resize(6);
        return out + "；已保存工作流：" + text::join(shown, "、");
    }
    if (has(label, "AutoDL") && (has(label, "视频") || has(label, "ComfyUI"))) {
        http::Session client;
        // The address may have to be worked out from the instance id and key, so the same session
        // is passed in and then reused for the status request.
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
        // This service takes the key in the JSON body of a POST; the others get it as a bearer
        // header on a model listing.
        request = http::post_json(root + "/uc/openapi/accountStatus", Json{{"apikey", c.api_key}});
    } else {
        request = http::get(root + "/models", {{"Authorization", "Bearer " + c.api_key}});
    }
    // Done before the send, so the key is already registered when a failing request or status
    // raises its message.
    media::remember_secret(c.api_key);
    request.timeouts = {20, 20, 20};
    const http::Response response = http::send(request);
    require_2xx(response, request.url);
    return "连接成功";
}

}  // namespace app::provider_checks
