/*
 * Runs one request for JSON and returns the parsed answer, crossing between the Responses and Chat
 * Completions interfaces when a service rejects the first one tried. A call crosses at most once:
 * json passes _chat_json a flag saying whether it may cross, and _responses_json has no fallback
 * of its own. The cancel flag and _current_client are shared with the thread that calls cancel;
 * the pointer is guarded by _lock. A set flag stays set across calls, so reset must run before a
 * cancelled client can be used again.
 */
#include "app/llm/responses_client.h"

#include <algorithm>

#include "app/base/text.h"
#include "app/llm/extraction.h"
#include "app/llm/providers.h"

namespace app::llm {

namespace {

constexpr int RESPONSES_MIN_OUTPUT_TOKENS = 16384;

// Statuses after which the other interface may be tried. Others, such as 401, 429 or 500, are
// reported to the caller as they are.
bool chat_fallback_status(long status) { return status == 400 || status == 404 || status == 405 || status == 422; }

}  // namespace

ResponsesClient::ResponsesClient(const models::ApiConfig& config_, UsageHook usage_hook_)
    : config(config_), usage_hook(std::move(usage_hook_)) {}

void ResponsesClient::reset() { _cancel.store(false); }

bool ResponsesClient::is_cancelled() const { return _cancel.load(); }

// The flag is set first, so the next _check_cancel stops the call even when no session is
// registered. The pointer is copied under the lock and closed outside it; the copy keeps the
// session alive if _end drops its own reference meanwhile.
void ResponsesClient::cancel() {
    _cancel.store(true);
    std::shared_ptr<http::Session> current;
    {
        std::lock_guard guard(_lock);
        current = _current_client;
    }
    if (current) current->close();  // noexcept: nothing to swallow
}

void ResponsesClient::_check_cancel() const {
    if (_cancel.load()) throw LLMCancelled("模型请求已取消");
}

void ResponsesClient::_meter(const Json& data) {
    if (!usage_hook) return;
    try {
        usage_hook(data);
    } catch (...) {
        // Metering never breaks a call.
    }
}

// Registers the new session as the one cancel will close, so each _begin must be paired with an
// _end.
ResponsesClient::Client ResponsesClient::_begin(const models::ApiConfig& cfg) {
    // Zero stands for the cap and larger values are cut to it: 0 gives 150, 60 stays 60, 600 gives
    // 150.
    std::int64_t seconds = cfg.timeout_seconds;
    if (seconds == 0) seconds = REQUEST_TIMEOUT_CAP_SECONDS;
    seconds = std::min<std::int64_t>(seconds, REQUEST_TIMEOUT_CAP_SECONDS);
    Client client{std::make_shared<http::Session>(), {}};
    // Every phase (connecting, each wait for bytes) gets the same bound; no
    // deadline for the whole request.
    client.timeouts.connect = static_cast<double>(seconds);
    client.timeouts.idle = static_cast<double>(seconds);
    client.timeouts.total = 0;
    {
        std::lock_guard guard(_lock);
        _current_client = client.session;
    }
    return client;
}

void ResponsesClient::_end(const Client& client) {
    client.session->close();
    std::lock_guard guard(_lock);
    // Cleared only if it still points to this session; another one registered since then must
    // remain reachable for cancel.
    if (_current_client == client.session) _current_client.reset();
}

ResponsesClient::Exchange ResponsesClient::_post(const Client& client, const std::string& url,
                                                 const http::Headers& headers, const Json& body) {
    http::Request request = http::post_json(url, body, headers);
    request.timeouts = client.timeouts;
    http::Response response = client.session->send(request);
    // A body that is no valid UTF-8 is read the way HTTP clients read it, so that
    // the answer's text can be stored whatever bytes a service sent.
    if (!text::valid_utf8(response.body)) response.body = text::decode_utf8_replacing(response.body);
    return {response.status, std::move(response.body)};
}

ResponsesClient::Exchange ResponsesClient::_post_once(const models::ApiConfig& cfg, const std::string& url,
                                                      const http::Headers& headers, const Json& body) {
    const Client client = _begin(cfg);
    // The session is closed and unregistered on failure too, and the exception goes on unchanged.
    try {
        Exchange answer = _post(client, url, headers, body);
        _end(client);
        return answer;
    } catch (...) {
        _end(client);
        throw;
    }
}

Json ResponsesClient::_responses_body(const models::ApiConfig& cfg, const std::string& system,
                                      const std::string& user, int max_tokens, bool no_think) const {
    Json body = Json::object();
    body["model"] = cfg.model;
    body["input"] = Json::array({Json{{"role", "user"}, {"content", user}}});
    body["instructions"] = system + "\n思考从简，尽快输出完整 JSON。";
    // The budget has a floor: json's default of 16000 is raised to 16384, while 32000 passes
    // unchanged.
    body["max_output_tokens"] = std::max(max_tokens, RESPONSES_MIN_OUTPUT_TOKENS);
    body["store"] = false;
    // Switched-off thinking overrides the configured effort. Otherwise an empty or "none" effort
    // leaves the reasoning member out, and the service applies its own default.
    if (no_think) {
        _inject_no_thinking(body, cfg, true);
    } else if (!cfg.reasoning_effort.empty() && cfg.reasoning_effort != "none") {
        body["reasoning"] = Json{{"effort", cfg.reasoning_effort}};
    }
    return body;
}

Json ResponsesClient::json(const std::string& system, const std::string& user, const std::string& schema_hint,
                           int max_tokens, bool long_output) {
    // One reading of the settings serves the whole call.
    const models::ApiConfig cfg = config;
    if (cfg.api_key.empty()) throw LLMError("缺少 API Key");
    const std::string request = schema_hint.empty()
                                    ? user + "\n\n必须只返回合法 JSON。"
                                    : user + "\n\n必须只返回合法 JSON，结构：" + schema_hint;
    const http::Headers headers = {{"Authorization", "Bearer " + cfg.api_key},
                                   {"Content-Type", "application/json"}};
    const std::string provider = _provider(cfg);
    const bool no_think = thinking_disabled(cfg, long_output);
    // Here Chat Completions is tried first, with permission to cross over to Responses.
    if (!_prefers_responses(provider, cfg.model)) {
        return _chat_json(cfg, headers, system, request, max_tokens, true, no_think);
    }
    const Json body = _responses_body(cfg, system, request, max_tokens, no_think);
    _check_cancel();
    const Exchange answer = _post_once(cfg, _endpoint(cfg.base_url), headers, body);
    // Checked again before the status is looked at, so a cancel during the request is reported as
    // LLMCancelled and starts no fallback.
    _check_cancel();
    if (answer.status >= 400) {
        // The same prompt is sent again over Chat Completions, this time without permission to
        // come back. For "kimi" the status is reported instead.
        if (chat_fallback_status(answer.status) && provider != "kimi") {
            return _chat_json(cfg, headers, system, request, max_tokens, false, no_think);
        }
        throw LLMRequestError(static_cast<int>(answer.status));
    }
    const Json data = json::parse(answer.body);
    // Metered before the text is extracted, so the hook also sees answers that then turn out to be
    // unusable.
    _meter(data);
    return _parse_json(_extract_text(data));
}

Json ResponsesClient::_responses_json(const models::ApiConfig& cfg, const http::Headers& headers,
                                      const std::string& system, const std::string& user, int max_tokens,
                                      bool no_think) {
    const Json body = _responses_body(cfg, system, user, max_tokens, no_think);
    const Exchange answer = _post_once(cfg, _endpoint(cfg.base_url), headers, body);
    _check_cancel();
    if (answer.status >= 400) throw LLMRequestError(static_cast<int>(answer.status));
    const Json data = json::parse(answer.body);
    _meter(data);
    return _parse_json(_extract_text(data));
}

Json ResponsesClient::_chat_json(const models::ApiConfig& cfg, const http::Headers& headers,
                                 const std::string& system, const std::string& user, int max_tokens,
                                 bool allow_responses_fallback, bool no_think) {
    Json base = Json::object();
    base["model"] = cfg.model;
    base["messages"] = Json::array({Json{{"role", "system"}, {"content", system}},
                                    Json{{"role", "user"}, {"content", user}}});
    if (no_think) _inject_no_thinking(base, cfg, false);

    // Four forms of the same request, from most to least demanding. The second drops
    // response_format, the third also drops temperature and names the limit max_completion_tokens,
    // and the fourth sends neither limit nor temperature. A service that objects only to
    // response_format is thus served by the second.
    std::vector<Json> variants(4, base);
    variants[0]["temperature"] = 0.7;
    variants[0]["max_tokens"] = max_tokens;
    variants[0]["response_format"] = Json{{"type", "json_object"}};
    variants[1]["temperature"] = 0.7;
    variants[1]["max_tokens"] = max_tokens;
    variants[2]["max_completion_tokens"] = max_tokens;

    const std::string url = _chat_endpoint(cfg.base_url);
    const Client client = _begin(cfg);
    // Ends the shared client on every way out of the loop, exceptions included. When the loop
    // returns through _responses_json, that request runs first and replaces _current_client, so
    // _end then merely closes this session.
    struct EndGuard {
        ResponsesClient* self;
        const Client& client;
        ~EndGuard() { self->_end(client); }
    } end_guard{this, client};

    for (std::size_t i = 0; i < variants.size(); ++i) {
        _check_cancel();
        const Exchange answer = _post(client, url, headers, variants[i]);
        if (answer.status >= 400) {
            // Only 400 and 422 lead to the next form, since a simpler body may cure them; the last
            // form has no successor and falls through to the decision below.
            if ((answer.status == 400 || answer.status == 422) && i + 1 < variants.size()) continue;
            // Reached by 404 and 405 at once, and by 400 or 422 only after the last form. The
            // error text must also mention "chat", so an unrelated 404 is reported rather than
            // retried.
            if (allow_responses_fallback && chat_fallback_status(answer.status) &&
                text::ascii_lower(answer.body).find("chat") != std::string::npos) {
                return _responses_json(cfg, headers, system, user, max_tokens, no_think);
            }
            throw LLMRequestError(static_cast<int>(answer.status));
        }
        _check_cancel();
        const Json data = json::parse(answer.body);
        _meter(data);
        return _parse_json(_extract_chat_text(data));
    }
    throw LLMRequestError(400);  // the last variant always decides inside the loop
}

}  // namespace app::llm
