#pragma once
// A loopback OpenAI-compatible model service for tests. It serves both the
// Responses (".../responses") and the Chat Completions
// (".../chat/completions") interfaces from one queue of scripted replies:
// each request takes the next reply, and a reply given as answer text is
// wrapped in the answer shape of the interface that was asked. Failures are
// scripted the same way (error statuses, silence, cut connections, bodies
// that are not JSON, compressed bodies).
//
//   FakeLlmServer llm;
//   llm.push(answer(Json{{"episodes", Json::array()}}));
//   llm.push(http_error(429));
//   auto cfg = llm.config();          // ApiConfig pointing at the fake
//   ... llm.requests()[0].user_text() ...
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/base/json.h"
#include "app/project/models.h"
#include "tests/support/fake_server.h"

namespace test_support {

struct LlmReply {
    int status = 200;
    // The model's answer text, wrapped in the shape of the interface asked.
    std::optional<std::string> text;
    // Reasoning put beside (or, with an empty text, instead of) the answer.
    std::optional<std::string> reasoning;
    // Chat finish_reason, or the Responses status ("incomplete" and the like).
    std::string finish = "";
    // Sent as it is when `text` and `reasoning` are absent.
    std::string body;
    bool with_usage = true;
    long long input_tokens = 120;
    long long output_tokens = 80;
    long long cached_tokens = 0;
    std::string model;               // answer's "model"; empty: the model asked for
    std::string encoding;            // "gzip" or "zstd": compressed, Content-Encoding set
    std::string content_type = "application/json";
    int delay_ms = 0;                // silence before the answer
    bool hold = false;               // silence until release() or the server stops
    bool cut = false;                // headers and half the body, then the connection closes
};

// The model answers with this JSON value (as compact text) or this text.
LlmReply answer(const app::Json& value);
LlmReply answer_text(std::string text);
// Only reasoning, no answer text.
LlmReply reasoning_only(std::string reasoning = "先分析人物关系……");
// An error status with a body (the default body mentions no interface).
LlmReply http_error(int status, std::string body = R"({"error":{"message":"rejected"}})");
// A body sent unchanged with this status.
LlmReply raw_body(std::string body, int status = 200);

struct LlmRequest {
    std::string path;
    std::string raw_body;
    app::Json body;  // null when the body was not JSON
    httplib::Headers headers;

    bool is_responses() const;
    bool is_chat() const;
    std::string header(const std::string& name) const;
    // instructions / the system message, and input[0] / the user message.
    std::string system_text() const;
    std::string user_text() const;
};

class FakeLlmServer {
public:
    using Handler = std::function<LlmReply(const LlmRequest&)>;

    FakeLlmServer();  // listening when constructed
    ~FakeLlmServer();
    FakeLlmServer(const FakeLlmServer&) = delete;
    FakeLlmServer& operator=(const FakeLlmServer&) = delete;

    // "http://127.0.0.1:<port>/v1"
    std::string base_url() const;
    // Settings pointing at this server, with a test key.
    app::models::ApiConfig config(const std::string& model = "deepseek-chat") const;

    void push(LlmReply reply);
    void push(Handler handler);
    // Answers every request once the queue is empty (default: HTTP 500).
    void set_default(Handler handler);

    std::vector<LlmRequest> requests() const;
    std::size_t request_count() const;
    std::vector<std::string> paths() const;
    // Ends the silence of held replies (they then answer as scripted).
    void release();
    // Requests currently held silent.
    int held() const;

private:
    LlmReply next(const LlmRequest& request);
    void serve(const httplib::Request& req, httplib::Response& res);

    FakeServer server_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Handler> queue_;
    std::vector<LlmRequest> requests_;
    Handler default_;
    bool released_ = false;
    bool stopping_ = false;
    int held_ = 0;
};

}  // namespace test_support
