/*
 * Drives ResponsesClient over HTTP against a scripted fake server and checks both the requests
 * that arrive and the value or exception that json() gives. A test queues replies, calls json()
 * and compares road(), one letter per request, to see which endpoints were tried and where the
 * cascade stopped. The client reads the configuration through a reference, so cfg is declared
 * before it and a change to cfg shows at the next call. The cancel tests hold replies on the
 * server and wait for that state, which fixes the order of events between threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <type_traits>

#include "app/base/http.h"
#include "app/llm/errors.h"
#include "app/llm/responses_client.h"
#include "app/project/storage.h"
#include "tests/support/fake_llm_server.h"
#include "tests/support/fake_server.h"
#include "tests/support/temp_dir.h"

using app::Json;
using app::llm::ResponsesClient;
using namespace test_support;
namespace llm = app::llm;
namespace http = app::http;

namespace {

// "R" for a Responses request, "C" for Chat Completions, in arrival order.
std::string road(const FakeLlmServer& server) {
    std::string out;
    // A request of neither kind shows as "?", so an unexpected path fails the comparison instead
    // of dropping out of it.
    for (const auto& r : server.requests()) out += r.is_responses() ? "R" : (r.is_chat() ? "C" : "?");
    return out;
}

// Once this returns, n requests are in flight and unanswered. A cancel sent earlier might find
// nothing to close and set only the flag, which is a different case.
void wait_for_held(const FakeLlmServer& server, int n) {
    while (server.held() < n) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

const Json ANSWER = {{"title", "逆光"}, {"episodes", Json::array({1, 2})}};

// The client reads the caller's configuration at every call: a temporary would
// dangle before the first one, so building a client from one must not compile.
static_assert(std::is_constructible_v<ResponsesClient, const app::models::ApiConfig&>);
static_assert(std::is_constructible_v<ResponsesClient, app::models::ApiConfig&, ResponsesClient::UsageHook>);
static_assert(!std::is_constructible_v<ResponsesClient, app::models::ApiConfig>);
// The const temporary needs its own line: a deleted overload for a plain rvalue does not take it,
// and it would then bind to the const reference.
static_assert(!std::is_constructible_v<ResponsesClient, const app::models::ApiConfig&&>);
static_assert(!std::is_constructible_v<ResponsesClient, app::models::ApiConfig, ResponsesClient::UsageHook>);

}  // namespace

TEST(ResponsesClient, MissingKeyFailsBeforeAnythingElse) {
    FakeLlmServer server;
    auto cfg = server.config();
    cfg.api_key = "";
    ResponsesClient client(cfg);
    // Cancelled on purpose, so that two failures are due at once. The missing key must win over
    // LLMCancelled, which shows that it is checked before the flag.
    client.cancel();
    try {
        client.json("系统", "用户");
        FAIL() << "expected LLMError";
    } catch (const llm::LLMError& e) {
        EXPECT_STREQ(e.what(), "缺少 API Key");
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(ResponsesClient, ResponsesRequestShape) {
    FakeLlmServer server;
    auto cfg = server.config("gpt-5.1");
    cfg.thinking_mode = "enabled";
    cfg.reasoning_effort = "high";
    ResponsesClient client(cfg);
    // The reply has to be queued before the call, because json() blocks until the server answers.
    server.push(answer(ANSWER));
    // The third argument describes the wanted structure and is appended to the user text. Without
    // it the appended instruction ends after "合法 JSON。", as the later tests show.
    EXPECT_EQ(client.json("你是编剧。", "写大纲", "{\"title\": str}"), ANSWER);

    // The body is compared as raw text, since a comparison of parsed values would miss spacing and
    // the escaping of Chinese characters.
    const auto req = server.requests().at(0);
    EXPECT_EQ(req.path, "/v1/responses");
    EXPECT_EQ(req.header("Authorization"), "Bearer sk-test-7f3a9c");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    // Compact, non-ASCII as itself, members in order.
    EXPECT_EQ(req.raw_body,
              "{\"model\":\"gpt-5.1\",\"input\":[{\"role\":\"user\",\"content\":\"写大纲\\n\\n必须只返回合法 JSON，结构：{\\\"title\\\": str}\"}],"
              "\"instructions\":\"你是编剧。\\n思考从简，尽快输出完整 JSON。\",\"max_output_tokens\":16384,\"store\":false,"
              "\"reasoning\":{\"effort\":\"high\"}}");
}

TEST(ResponsesClient, ResponsesBudgetFloorAndReasoningRule) {
    // The budget has a floor of 16384: 100 and 16000 are raised to it, 32768 passes. "enabled"
    // sends the configured effort and leaves the member out for "none" or an empty one; "None" is
    // sent, so the comparison minds case. "auto" sends the effort too, but "none" for long output,
    // and "disabled" sends "none" whatever is configured.
    struct Case {
        std::string mode, effort;
        bool long_output;
        int budget;
        Json reasoning;  // null: member left out
        int max_output;
    };
    const std::vector<Case> cases = {
        {"enabled", "high", false, 16000, {{"effort", "high"}}, 16384},
        {"enabled", "none", true, 32768, nullptr, 32768},
        {"enabled", "", false, 100, nullptr, 16384},
        {"enabled", "None", false, 16000, {{"effort", "None"}}, 16384},
        {"auto", "high", false, 16000, {{"effort", "high"}}, 16384},
        {"auto", "high", true, 16000, {{"effort", "none"}}, 16384},
        {"auto", "none", false, 16000, {{"effort", "none"}}, 16384},
        {"disabled", "high", false, 16000, {{"effort", "none"}}, 16384},
    };
    FakeLlmServer server;
    for (const auto& c : cases) {
        auto cfg = server.config("gpt-5");
        cfg.thinking_mode = c.mode;
        cfg.reasoning_effort = c.effort;
        ResponsesClient client(cfg);
        server.push(answer(ANSWER));
        client.json("s", "u", "", c.budget, c.long_output);
        const Json body = server.requests().back().body;
        // A missing member reads as null here, which is how the table writes "left out".
        EXPECT_EQ(body.value("reasoning", Json()), c.reasoning) << c.mode << "/" << c.effort;
        EXPECT_EQ(body["max_output_tokens"], c.max_output) << c.budget;
    }
}

TEST(ResponsesClient, ChatVariantsCarryBudgetAndThinkingSwitch) {
    FakeLlmServer server;
    auto cfg = server.config("deepseek-chat");
    cfg.reasoning_effort = "high";
    ResponsesClient client(cfg);
    // Four refusals lead through all four chat variants. The second drops response_format, the
    // third drops temperature and renames max_tokens to max_completion_tokens, and the fourth
    // carries no limit at all.
    for (int i = 0; i < 4; ++i) server.push(http_error(400));
    try {
        // The budget of 100 goes out unchanged, as the floor of the Responses road does not apply
        // to chat. Long output turns thinking off here, and that overrides the configured effort
        // "high" with "none".
        client.json("系统", "用户", "", 100, true);
        FAIL();
    } catch (const llm::LLMRequestError& e) {
        EXPECT_EQ(e.status, 400);
    }
    const auto reqs = server.requests();
    ASSERT_EQ(road(server), "CCCC");
    // The part that all four variants share. It is left open, and each comparison adds its own
    // members and the closing brace.
    const std::string base =
        R"({"model":"deepseek-chat","messages":[{"role":"system","content":"系统"},{"role":"user","content":"用户\n\n必须只返回合法 JSON。"}],"thinking":{"type":"disabled"},"reasoning_effort":"none")";
    EXPECT_EQ(reqs[0].raw_body, base + R"(,"temperature":0.7,"max_tokens":100,"response_format":{"type":"json_object"}})");
    EXPECT_EQ(reqs[1].raw_body, base + R"(,"temperature":0.7,"max_tokens":100})");
    EXPECT_EQ(reqs[2].raw_body, base + R"(,"max_completion_tokens":100})");
    EXPECT_EQ(reqs[3].raw_body, base + "}");
    EXPECT_EQ(reqs[0].path, "/v1/chat/completions");

    // Thinking on: no switch members, and the configured effort never reaches the body.
    server.push(answer(ANSWER));
    client.json("系统", "用户", "", 16000, false);
    const Json body = server.requests().back().body;
    EXPECT_FALSE(body.contains("thinking"));
    EXPECT_FALSE(body.contains("reasoning_effort"));
    EXPECT_EQ(body["max_tokens"], 16000);
}

TEST(ResponsesClient, FallbackCascade) {
    // The word "chat" in an error body is what opens the way from chat to Responses. Case does not
    // matter: a later cancel test gets there with "no chat here".
    const std::string chat_body = R"({"error":{"message":"Use the Chat Completions API"}})";
    struct Case {
        const char* name;
        std::string model;
        std::vector<LlmReply> replies;
        std::string road;
        int status;  // 0: success
    };
    // The model picks the first road: gpt-5.1 and kimi-k3 begin with Responses, deepseek-chat with
    // chat. On the chat road 400 and 422 lead to the next variant, while 404 and 405 skip the
    // remaining ones. 401, 429 and 503 end the call, for 401 and 503 even with a body that names
    // chat. The roads are switched at most once, so a chat failure after a Responses failure is
    // final whatever its body says.
    const std::vector<Case> cases = {
        {"responses 404, chat 404: no way back", "gpt-5.1", {http_error(404), http_error(404, chat_body)}, "RC", 404},
        {"responses 400, chat body never consulted", "gpt-5.1",
         {http_error(400), http_error(400), http_error(422), http_error(400), http_error(400, chat_body)}, "RCCCC", 400},
        {"responses 405 then chat answer", "gpt-5.1", {http_error(405), answer(ANSWER)}, "RC", 0},
        {"kimi has no chat fallback", "kimi-k3", {http_error(404)}, "R", 404},
        {"responses 429 fails at once", "gpt-5.1", {http_error(429)}, "R", 429},
        {"responses 503 fails at once", "gpt-5.1", {http_error(503, chat_body)}, "R", 503},
        {"chat 400 x4 without chat", "deepseek-chat", {http_error(400), http_error(400), http_error(400), http_error(400)},
         "CCCC", 400},
        {"chat 400 x4, last says Chat", "deepseek-chat",
         {http_error(400), http_error(422), http_error(400), http_error(400, chat_body), answer(ANSWER)}, "CCCCR", 0},
        {"chat 404 with chat goes to responses", "deepseek-chat", {http_error(404, chat_body), answer(ANSWER)}, "CR", 0},
        {"chat 404 without chat", "deepseek-chat", {http_error(404)}, "C", 404},
        {"chat 405 on second variant", "deepseek-chat", {http_error(400), http_error(405, chat_body), answer(ANSWER)},
         "CCR", 0},
        {"fallback responses answer is final", "deepseek-chat", {http_error(404, chat_body), http_error(404)}, "CR", 404},
        {"chat 401", "deepseek-chat", {http_error(401, chat_body)}, "C", 401},
        {"chat 429", "deepseek-chat", {http_error(429)}, "C", 429},
    };
    for (const auto& c : cases) {
        // A new server for each case, so that neither unused replies nor recorded requests carry
        // over into the next road.
        FakeLlmServer server;
        const auto cfg = server.config(c.model);
        ResponsesClient client(cfg);
        for (const auto& r : c.replies) server.push(r);
        try {
            EXPECT_EQ(client.json("s", "u"), ANSWER) << c.name;
            // Reached only if json() returned, so a case that should have failed is caught here by
            // its non-zero status.
            EXPECT_EQ(c.status, 0) << c.name;
        } catch (const llm::LLMRequestError& e) {
            EXPECT_EQ(e.status, c.status) << c.name;
            EXPECT_EQ(std::string(e.what()).find(cfg.api_key), std::string::npos);
        }
        EXPECT_EQ(road(server), c.road) << c.name;
        // The instruction occurs once in every request, fallbacks included.
        for (const auto& r : server.requests()) {
            EXPECT_EQ(r.user_text(), "u\n\n必须只返回合法 JSON。") << c.name;
        }
    }
}

TEST(ResponsesClient, AnswerBodies) {
    struct Case {
        const char* name;
        std::string model;
        LlmReply reply;
        std::string error;  // empty: ANSWER expected
    };
    // Models often wrap JSON in a Markdown fence or add a sentence after it. Both forms must still
    // give the bare value.
    LlmReply fenced = answer_text("```json\n" + app::json::dump_pretty(ANSWER) + "\n```");
    LlmReply prose = answer_text(app::json::dump_compact(ANSWER) + "\n\n以上为完整大纲，如需调整请告知。");
    LlmReply gz = answer(ANSWER);
    gz.encoding = "gzip";
    LlmReply zs = answer(ANSWER);
    zs.encoding = "zstd";
    // This reply holds the complete answer. The finish reason alone makes the call fail, because
    // an output stopped by the limit does not count as whole even if it parses.
    LlmReply length = answer(ANSWER);
    length.finish = "length";
    const std::vector<Case> cases = {
        {"fenced chat", "deepseek-chat", fenced, ""},
        {"fenced responses", "gpt-5", fenced, ""},
        {"prose after JSON", "deepseek-chat", prose, ""},
        {"gzip", "deepseek-chat", gz, ""},
        {"zstd chat", "deepseek-chat", zs, ""},
        {"zstd responses", "gpt-5", zs, ""},
        {"reasoning only, chat", "deepseek-chat", reasoning_only(), "模型只返回了推理过程，没有输出正文"},
        {"reasoning only, responses", "gpt-5", reasoning_only(), "模型响应没有正文，可能只返回了推理过程"},
        {"cut off by length", "deepseek-chat", length, "模型输出达到长度上限，JSON 未完整返回"},
        {"not JSON text", "deepseek-chat", answer_text("好的，我来写。"), "模型正文不是完整、合法的 JSON"},
    };
    for (const auto& c : cases) {
        FakeLlmServer server;
        const auto cfg = server.config(c.model);
        int metered = 0;
        Json seen;
        // The hook receives the whole decoded response, not the answer inside it, which is why
        // seen must contain "usage". It writes to locals by reference, so they are declared before
        // the client.
        ResponsesClient client(cfg, [&](const Json& data) {
            ++metered;
            seen = data;
        });
        server.push(c.reply);
        try {
            EXPECT_EQ(client.json("s", "u"), ANSWER) << c.name;
            EXPECT_TRUE(c.error.empty()) << c.name;
        } catch (const llm::LLMOutputError& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.name;
        }
        // Every decoded answer is metered, whole, also one that then fails.
        EXPECT_EQ(metered, 1) << c.name;
        EXPECT_TRUE(seen.contains("usage")) << c.name;
        // An unusable answer is final: it is not asked for again and does not start the fallback
        // cascade.
        EXPECT_EQ(server.request_count(), 1u) << c.name;
    }
}

TEST(ResponsesClient, UndecodableBodyAndErrorStatusesAreNotMetered) {
    FakeLlmServer server;
    const auto cfg = server.config("deepseek-chat");
    int metered = 0;
    ResponsesClient client(cfg, [&](const Json&) { ++metered; });
    // Status 200 with a body that is not JSON. The call fails while decoding, so there is no
    // response that could be handed to the hook.
    server.push(raw_body("<html>502 Bad Gateway</html>", 200));
    EXPECT_THROW(client.json("s", "u"), app::JsonParseError);
    server.push(http_error(500));
    EXPECT_THROW(client.json("s", "u"), llm::LLMRequestError);
    EXPECT_EQ(metered, 0);
}

TEST(ResponsesClient, InvalidUtf8InTheAnswerIsReplacedBeforeParsing) {
    // A character cut short and a stray byte inside the answer's JSON string.
    const Json text = R"({"title":"逆@1光@2","episodes":[1,2]})";
    const Json chat = {{"choices", {{{"index", 0},
                                     {"message", {{"role", "assistant"}, {"content", text}}},
                                     {"finish_reason", "stop"}}}},
                       {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 2}, {"total_tokens", 5}}}};
    const Json responses = {
        {"status", "completed"},
        {"output", {{{"type", "message"}, {"role", "assistant"}, {"content", {{{"type", "output_text"}, {"text", text}}}}}}},
        {"usage", {{"input_tokens", 3}, {"output_tokens", 2}, {"total_tokens", 5}}}};
    // The bad bytes go in after serialising, so they reach the client raw. @1 becomes E5 89, a
    // three-byte character without its last byte, and @2 becomes FF, a stray byte; each must come
    // back as one U+FFFD.
    auto broken = [](const Json& shape) {
        std::string body = app::json::dump_compact(shape);
        body.replace(body.find("@1"), 2, "\xE5\x89");
        body.replace(body.find("@2"), 2, "\xFF");
        return body;
    };
    for (const std::string model : {"deepseek-chat", "gpt-5"}) {
        FakeLlmServer server;
        const auto cfg = server.config(model);
        ResponsesClient client(cfg);
        server.push(raw_body(broken(model == "gpt-5" ? responses : chat)));
        const Json got = client.json("s", "u");
        EXPECT_EQ(got, Json({{"title", "逆\uFFFD光\uFFFD"}, {"episodes", {1, 2}}})) << model;
        // Shows that the two models took different roads, so that both response shapes are really
        // read.
        EXPECT_EQ(server.requests().back().is_responses(), model == "gpt-5") << model;
        TempDir dir;
        // Storing the answer is a later point at which invalid bytes left in a string could still
        // fail.
        EXPECT_NO_THROW(app::storage::write_json(dir / "answer.json", got)) << model;
    }
}

TEST(ResponsesClient, FailingHookDoesNotChangeTheResult) {
    FakeLlmServer server;
    const auto cfg = server.config("deepseek-chat");
    // The hook throws after a good answer has arrived. Its exception must stay inside the client,
    // as a metering failure is no reason to lose a paid answer.
    ResponsesClient client(cfg, [](const Json&) { throw std::runtime_error("disk full"); });
    server.push(answer(ANSWER));
    EXPECT_EQ(client.json("s", "u"), ANSWER);
    ResponsesClient without_hook(cfg);
    server.push(answer(ANSWER));
    EXPECT_EQ(without_hook.json("s", "u"), ANSWER);
}

TEST(ResponsesClient, TransportFailuresPassThroughWithoutTheKey) {
    FakeLlmServer server;
    auto cfg = server.config("deepseek-chat");
    ResponsesClient client(cfg);
    // Makes one call and returns its message; the letter is the kind wanted, t for a timeout and n
    // for another transport failure. Handlers are tried in order, so the specific kinds stand
    // before the general TransportError.
    auto message_of = [&](auto expect_kind) -> std::string {
        try {
            client.json("s", "u");
        } catch (const http::TimeoutError& e) {
            EXPECT_EQ(expect_kind, 't') << e.what();
            return e.what();
        } catch (const http::AbortedError& e) {
            ADD_FAILURE() << "aborted: " << e.what();
        } catch (const http::TransportError& e) {
            EXPECT_EQ(expect_kind, 'n') << e.what();
            return e.what();
        }
        ADD_FAILURE() << "no transport failure";
        return {};
    };
    LlmReply cut = answer(ANSWER);
    cut.cut = true;
    server.push(cut);
    EXPECT_EQ(message_of('n').find(cfg.api_key), std::string::npos);

    cfg.timeout_seconds = 1;  // read afresh at the next call
    LlmReply silent = answer(ANSWER);
    // Ten seconds of silence against a limit of one second, so it is the client's limit that ends
    // the call.
    silent.delay_ms = 10000;
    server.push(silent);
    EXPECT_EQ(message_of('t').find(cfg.api_key), std::string::npos);

    // Told in the user's words, naming the service's host and port.
    const std::string nobody = "127.0.0.1:" + std::to_string(test_support::unused_port());
    // Nothing listens on this port, so the connection is refused. The message names host and port
    // without the scheme and the /v1 path.
    cfg.base_url = "http://" + nobody + "/v1";
    EXPECT_EQ(message_of('n'), "网络请求失败：无法连接到 " + nobody + "（连接被拒绝，服务可能未运行）");

    // A key with a line break would add header lines of its own: nothing is sent.
    cfg.base_url = server.base_url();
    cfg.api_key = "sk-pasted\r\nX-Injected: 1";
    // Earlier calls are already recorded, so the count is compared with this one and not with
    // zero.
    const auto before = server.request_count();
    EXPECT_EQ(message_of('n').find("sk-pasted"), std::string::npos);
    EXPECT_EQ(server.request_count(), before);
}

TEST(ResponsesClient, CancelBeforeAndAfterReset) {
    FakeLlmServer server;
    const auto cfg = server.config("deepseek-chat");
    ResponsesClient client(cfg);
    client.cancel();  // nothing in flight: only the flag
    EXPECT_TRUE(client.is_cancelled());
    EXPECT_THROW(client.json("s", "u"), llm::LLMCancelled);
    // The first failure does not use up the flag: it stands until reset(), however many calls are
    // made.
    EXPECT_THROW(client.json("s", "u"), llm::LLMCancelled);
    EXPECT_EQ(server.request_count(), 0u);
    client.reset();
    server.push(answer(ANSWER));
    EXPECT_EQ(client.json("s", "u"), ANSWER);
}

TEST(ResponsesClient, CancelClosesTheBlockedRequest) {
    struct Case {
        std::string model;
        std::vector<LlmReply> before;  // answered before the silent request
        std::string road;
    };
    const std::vector<Case> cases = {
        {"gpt-5", {}, "R"},
        {"deepseek-chat", {http_error(400)}, "CC"},
        // The Responses request of a cascade's fallback holds the slot while it runs.
        {"deepseek-chat", {http_error(404, R"({"error":"no chat here"})")}, "CR"},
    };
    for (const auto& c : cases) {
        FakeLlmServer server;
        const auto cfg = server.config(c.model);
        auto client = std::make_shared<ResponsesClient>(cfg);
        for (const auto& r : c.before) server.push(r);
        LlmReply held = answer(ANSWER);
        held.hold = true;
        server.push(held);
        // launch::async is needed: a deferred call would not start before get(), and wait_for_held
        // would wait for ever. The lambda copies the shared pointer, so the worker thread owns the
        // client too.
        auto call = std::async(std::launch::async, [client] { client->json("s", "u"); });
        wait_for_held(server, 1);
        client->cancel();
        // The closed client ends the request with a transport failure, not
        // with LLMCancelled, while the server is still silent.
        EXPECT_THROW(call.get(), http::AbortedError) << c.road;
        // The reply is still held, so the exception came from the client's side and not from an
        // answer.
        EXPECT_EQ(server.held(), 1);
        EXPECT_EQ(road(server), c.road);
    }
}

TEST(ResponsesClient, CancelReachesOlderCallsAtTheirNextCheck) {
    // Two calls share one client and both are held by the server. cancel() closes the newer one;
    // the older gets its reply after release() and then meets the flag, or its own error, at its
    // next check.
    struct Case {
        const char* name;
        std::string model;
        LlmReply first;     // answer of the older call, held until the cancel
        bool cancelled;     // LLMCancelled expected, else LLMRequestError
        std::string road;
    };
    auto held = [](LlmReply r) {
        r.hold = true;
        return r;
    };
    const std::vector<Case> cases = {
        // The flag is looked at after the answer: a good answer is dropped, unmetered.
        {"answer after cancel", "gpt-5", held(answer(ANSWER)), true, "RR"},
        // Between two variants the next variant's check stops the cascade.
        {"between variants", "deepseek-chat", held(http_error(400)), true, "CC"},
        // An error status of a variant is decided before any flag check.
        {"variant error decided first", "deepseek-chat", held(http_error(404)), false, "CC"},
    };
    for (const auto& c : cases) {
        FakeLlmServer server;
        const auto cfg = server.config(c.model);
        std::atomic<int> metered{0};
        auto client = std::make_shared<ResponsesClient>(cfg, [&](const Json&) { ++metered; });
        server.push(c.first);
        LlmReply later = answer(ANSWER);
        later.hold = true;
        server.push(later);
        auto older = std::async(std::launch::async, [client] { return client->json("s", "u"); });
        // The newer call may start only now. If it arrived first, it would take the reply meant
        // for the older one.
        wait_for_held(server, 1);
        auto newer = std::async(std::launch::async, [client] { return client->json("s", "u"); });
        wait_for_held(server, 2);
        // The slot names the most recently begun request: only that one is closed.
        client->cancel();
        EXPECT_THROW(newer.get(), http::AbortedError) << c.name;
        // The older reply leaves the server only after the cancel, so the flag is certain to be
        // set when the older call goes on.
        server.release();
        if (c.cancelled) {
            EXPECT_THROW(older.get(), llm::LLMCancelled) << c.name;
        } else {
            EXPECT_THROW(older.get(), llm::LLMRequestError) << c.name;
        }
        EXPECT_EQ(metered.load(), 0) << c.name;
        // Two letters, one for each call: after its release the older call sent nothing more, so
        // the 400 did not lead to a second variant.
        EXPECT_EQ(road(server), c.road) << c.name;
    }
}
