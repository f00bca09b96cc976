#pragma once
// The engine's only road to a language model: one JSON-only request per call
// over the Responses or the Chat Completions interface, with the fallbacks
// between interfaces and request forms, a usage hook, and cancellation from
// another thread.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/base/http.h"
#include "app/base/json.h"
#include "app/llm/errors.h"
#include "app/project/models.h"

namespace app::llm {

class ResponsesClient {
public:
    using UsageHook = std::function<void(const Json&)>;

    // `config` is held by reference and read once at the start of every
    // call. A call runs on the caller's thread; a caller that abandons a call
    // after `cancel` must keep the client and what the hook uses alive until
    // the call returns (share their ownership with the request thread).
    explicit ResponsesClient(const models::ApiConfig& config, UsageHook usage_hook = {});
    // A temporary configuration would be gone before the first call: the
    // caller must own one that outlives the client.
    explicit ResponsesClient(const models::ApiConfig&& config, UsageHook usage_hook = {}) = delete;
    ResponsesClient(const ResponsesClient&) = delete;
    ResponsesClient& operator=(const ResponsesClient&) = delete;

    // The JSON object or array of the model's answer. Throws LLMError and its
    // kinds, LLMCancelled, http::TimeoutError, http::TransportError, and
    // JsonParseError for an answer body that is not JSON.
    Json json(const std::string& system, const std::string& user, const std::string& schema_hint = "",
              int max_tokens = 16000, bool long_output = false);
    void reset();
    // Any thread, any time: sets the flag and closes the request in flight.
    void cancel();
    bool is_cancelled() const;

    const models::ApiConfig& config;
    UsageHook usage_hook;

private:
    // One HTTP client of a request (or of a whole Chat Completions cascade).
    struct Client {
        std::shared_ptr<http::Session> session;
        http::Timeouts timeouts;
    };
    struct Exchange {
        long status = 0;
        std::string body;
    };

    void _meter(const Json& data);
    Client _begin(const models::ApiConfig& cfg);
    void _end(const Client& client);
    void _check_cancel() const;
    Exchange _post(const Client& client, const std::string& url, const http::Headers& headers, const Json& body);
    // One request on a client of its own: _begin, post, _end.
    Exchange _post_once(const models::ApiConfig& cfg, const std::string& url, const http::Headers& headers,
                        const Json& body);
    Json _responses_body(const models::ApiConfig& cfg, const std::string& system, const std::string& user,
                         int max_tokens, bool no_think) const;
    Json _chat_json(const models::ApiConfig& cfg, const http::Headers& headers, const std::string& system,
                    const std::string& user, int max_tokens, bool allow_responses_fallback = false,
                    bool no_think = false);
    Json _responses_json(const models::ApiConfig& cfg, const http::Headers& headers, const std::string& system,
                         const std::string& user, int max_tokens, bool no_think = false);

    std::atomic<bool> _cancel{false};
    std::mutex _lock;
    std::shared_ptr<http::Session> _current_client;
};

}  // namespace app::llm
