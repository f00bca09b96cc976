/*
 * Plays a scripted model service. Each POST is parsed and logged, takes the next queued handler or
 * else the default, may be kept silent for a while, and is then rendered in the answer shape its
 * path asks for and sent, compressed or cut short if the reply says so. Handler threads and the
 * test's own thread share the queue, the log and the hold flags under one mutex, with a condition
 * variable to end the waits. Queue a reply before the client sends: a request that finds the queue
 * empty does not wait for one.
 */
#include "tests/support/fake_llm_server.h"

#include <zstd.h>

#include <chrono>
#include <memory>
#include <stdexcept>

namespace test_support {

using app::Json;

namespace {

// The size check comes first because the subtraction is unsigned and would wrap for a short `s`.
// For "/v1/responses" (13 characters) and "/responses" (10) the comparison starts at index 3.
bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string zstd_compress(const std::string& data) {
    // Room for the worst case, so that compression cannot fail for lack of space; the string is
    // shrunk to the real size afterwards.
    std::string out(ZSTD_compressBound(data.size()), '\0');
    const size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
    if (ZSTD_isError(n)) throw std::runtime_error("zstd compression failed");
    out.resize(n);
    return out;
}

std::string gzip_compress(const std::string& data) {
    httplib::detail::gzip_compressor gz;
    std::string out;
    // `true` marks this as the last input, which makes the compressor finish the gzip stream.
    // Output may come in several pieces, so the callback appends.
    gz.compress(data.data(), data.size(), true, [&out](const char* p, size_t n) {
        out.append(p, n);
        return true;
    });
    return out;
}

// The two interfaces name the same counts differently. Cached tokens are reported as a part of the
// input and not added to the total: 120 in and 80 out give 200 whatever `cached_tokens` is.
Json usage_for(const LlmReply& r, bool responses) {
    if (responses) {
        return Json{{"input_tokens", r.input_tokens},
                    {"input_tokens_details", {{"cached_tokens", r.cached_tokens}}},
                    {"output_tokens", r.output_tokens},
                    {"output_tokens_details", {{"reasoning_tokens", 0}}},
                    {"total_tokens", r.input_tokens + r.output_tokens}};
    }
    return Json{{"prompt_tokens", r.input_tokens},
                {"completion_tokens", r.output_tokens},
                {"total_tokens", r.input_tokens + r.output_tokens},
                {"prompt_tokens_details", {{"cached_tokens", r.cached_tokens}}}};
}

// The answer body a real service would send for this reply and request.
std::string render(const LlmReply& r, const LlmRequest& request) {
    // A reply with neither part is sent raw, so `finish`, `model` and `with_usage` have no effect
    // on it. An empty but present `text` still gets the full wrapping.
    if (!r.text && !r.reasoning) return r.body;
    std::string model = r.model;
    if (model.empty() && request.body.is_object() && request.body.contains("model")) {
        model = request.body["model"].get<std::string>();
    }
    const std::string text = r.text.value_or("");
    Json out = Json::object();
    if (request.is_responses()) {
        Json output = Json::array();
        // Reasoning goes before the message. Without `text` the message item is left out
        // altogether, whereas the chat form below still carries a message with empty content.
        if (r.reasoning) {
            output.push_back({{"type", "reasoning"},
                              {"id", "rs_1"},
                              {"summary", Json::array({{{"type", "summary_text"}, {"text", *r.reasoning}}})}});
        }
        if (r.text) {
            output.push_back({{"type", "message"},
                              {"id", "msg_1"},
                              {"role", "assistant"},
                              {"content", Json::array({{{"type", "output_text"}, {"text", text}}})}});
        }
        out["id"] = "resp_1";
        out["object"] = "response";
        // `finish` is copied as it stands into whichever field the interface has, so a script has
        // to pick a word that suits the path the client will call.
        out["status"] = r.finish.empty() ? "completed" : r.finish;
        out["model"] = model;
        out["output"] = output;
        if (r.with_usage) out["usage"] = usage_for(r, true);
    } else {
        Json message = {{"role", "assistant"}, {"content", text}};
        if (r.reasoning) message["reasoning_content"] = *r.reasoning;
        out["id"] = "chatcmpl-1";
        out["object"] = "chat.completion";
        out["model"] = model;
        out["choices"] = Json::array(
            {{{"index", 0}, {"message", message}, {"finish_reason", r.finish.empty() ? "stop" : r.finish}}});
        if (r.with_usage) out["usage"] = usage_for(r, false);
    }
    return app::json::dump_compact(out);
}

}  // namespace

LlmReply answer(const Json& value) { return answer_text(app::json::dump_compact(value)); }

LlmReply answer_text(std::string text) {
    LlmReply r;
    r.text = std::move(text);
    return r;
}

LlmReply reasoning_only(std::string reasoning) {
    LlmReply r;
    r.reasoning = std::move(reasoning);
    return r;
}

// Leaves `text` and `reasoning` unset, which is what makes render() pass `body` through unwrapped.
LlmReply http_error(int status, std::string body) {
    LlmReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

LlmReply raw_body(std::string body, int status) {
    LlmReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

bool LlmRequest::is_responses() const { return ends_with(path, "/responses"); }
bool LlmRequest::is_chat() const { return ends_with(path, "/chat/completions"); }

// Header names match in any letter case, as httplib's map compares them that way. An absent header
// and an empty one both give "".
std::string LlmRequest::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

// Goes by position, not by role: the first message is taken for the system message and, in
// user_text(), the second for the user's. A body that is not a JSON object gives "".
std::string LlmRequest::system_text() const {
    if (!body.is_object()) return {};
    if (is_responses()) return body.value("instructions", "");
    return body.contains("messages") ? body["messages"][0].value("content", "") : "";
}

std::string LlmRequest::user_text() const {
    if (!body.is_object()) return {};
    if (is_responses()) return body.contains("input") ? body["input"][0].value("content", "") : "";
    return body.contains("messages") ? body["messages"][1].value("content", "") : "";
}

FakeLlmServer::FakeLlmServer() {
    default_ = [](const LlmRequest&) { return http_error(500, R"({"error":{"message":"no scripted reply"}})"); };
    server_.server().set_tcp_nodelay(true);
    // Takes POSTs on every path; the path's ending matters later, when render() picks the shape.
    // The handler is registered before start(), so no request can arrive ahead of it.
    server_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    server_.start();
}

FakeLlmServer::~FakeLlmServer() {
    {
        // The flag is set under the mutex so that a handler thread between testing its condition
        // and falling asleep cannot miss the wake-up. The waiters must be woken before stop(),
        // which joins the server's threads and would otherwise hang on a held reply.
        std::lock_guard g(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    server_.stop();
}

std::string FakeLlmServer::base_url() const { return server_.base_url() + "/v1"; }

app::models::ApiConfig FakeLlmServer::config(const std::string& model) const {
    app::models::ApiConfig cfg;
    cfg.provider = "auto";
    cfg.base_url = base_url();
    cfg.api_key = "sk-test-7f3a9c";
    cfg.model = model;
    cfg.timeout_seconds = 30;
    return cfg;
}

void FakeLlmServer::push(LlmReply reply) {
    // Wrapped as a handler so that fixed and computed replies share one queue and keep the order
    // in which they were pushed.
    push(Handler([reply](const LlmRequest&) { return reply; }));
}

void FakeLlmServer::push(Handler handler) {
    std::lock_guard g(mutex_);
    queue_.push_back(std::move(handler));
}

void FakeLlmServer::set_default(Handler handler) {
    std::lock_guard g(mutex_);
    default_ = std::move(handler);
}

std::vector<LlmRequest> FakeLlmServer::requests() const {
    std::lock_guard g(mutex_);
    return requests_;
}

std::size_t FakeLlmServer::request_count() const {
    std::lock_guard g(mutex_);
    return requests_.size();
}

std::vector<std::string> FakeLlmServer::paths() const {
    std::vector<std::string> out;
    // requests() takes the lock and returns a copy; locking here as well would deadlock, since the
    // mutex is not recursive.
    for (const auto& r : requests()) out.push_back(r.path);
    return out;
}

void FakeLlmServer::release() {
    {
        std::lock_guard g(mutex_);
        // Stays set for good: a held reply served after this does not wait at all.
        released_ = true;
    }
    wake_.notify_all();
}

int FakeLlmServer::held() const {
    std::lock_guard g(mutex_);
    return held_;
}

LlmReply FakeLlmServer::next(const LlmRequest& request) {
    // The handler is taken out under the lock but run after it is dropped, so it may call push()
    // or requests() on this server, or block, without a deadlock. The default is copied, not
    // moved, because later requests need it too.
    Handler handler;
    {
        std::lock_guard g(mutex_);
        if (queue_.empty()) {
            handler = default_;
        } else {
            handler = std::move(queue_.front());
            queue_.pop_front();
        }
    }
    return handler(request);
}

void FakeLlmServer::serve(const httplib::Request& req, httplib::Response& res) {
    LlmRequest request{req.path, req.body, Json(), req.headers};
    try {
        // A body that does not parse is no failure here: `body` stays null, `raw_body` keeps the
        // bytes, and the request is logged and answered like others.
        request.body = app::json::parse(req.body);
    } catch (const std::exception&) {
    }
    {
        // Recorded here, where the body has been read (the base server's
        // own record is taken before that).
        std::lock_guard g(mutex_);
        // Logged before a reply is chosen, so a test can inspect a request that is still held.
        // Logging and taking a reply lock separately, so parallel requests may get replies in
        // another order than the log shows.
        requests_.push_back(request);
    }
    const LlmReply reply = next(request);
    {
        std::unique_lock lock(mutex_);
        // `hold` wins over `delay_ms`. Waiting gives up the mutex, so other requests and held() go
        // on meanwhile.
        if (reply.hold) {
            ++held_;
            wake_.wait(lock, [this] { return released_ || stopping_; });
            --held_;
        } else if (reply.delay_ms > 0) {
            // release() does not shorten a plain delay; stopping the server does.
            wake_.wait_for(lock, std::chrono::milliseconds(reply.delay_ms), [this] { return stopping_; });
        }
        if (stopping_) return;
    }
    std::string body = render(reply, request);
    if (reply.encoding == "zstd") {
        body = zstd_compress(body);
        res.set_header("Content-Encoding", "zstd");
    } else if (reply.encoding == "gzip") {
        body = gzip_compress(body);
        res.set_header("Content-Encoding", "gzip");
    }
    res.status = reply.status;
    // Tested after compression, so this is met by an empty body sent without an encoding.
    if (body.empty()) {
        res.set_content("", reply.content_type.c_str());
        return;
    }
    // A sized provider keeps the bytes exactly as scripted (no compression
    // added by the server) and lets a reply stop half-way.
    auto shared = std::make_shared<std::string>(std::move(body));
    const bool cut = reply.cut;
    // The provider runs after serve() has returned, hence the shared ownership of the bytes. The
    // full size is announced even for a cut reply: of 1000 bytes the client is promised 1000, gets
    // 500, and then loses the connection as the provider returns false.
    res.set_content_provider(shared->size(), reply.content_type.c_str(),
                             [shared, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                                 if (cut) {
                                     sink.write(shared->data(), shared->size() / 2);
                                     return false;
                                 }
                                 sink.write(shared->data() + offset, length);
                                 return true;
                             });
}

}  // namespace test_support
