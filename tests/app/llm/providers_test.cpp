/*
 * The tests check what is derived from the API settings before a request goes out: the endpoint
 * address, the provider, the choice between the Responses and chat interfaces, and whether
 * thinking is switched off and how the request body says so. Most are tables of settings and
 * expected results, with rows chosen where two rules compete. The last test covers the texts of
 * HTTP errors and the place of cancellation among the exception classes.
 */
#include <gtest/gtest.h>

#include "app/llm/errors.h"
#include "app/llm/providers.h"

using app::Json;
using app::models::ApiConfig;
namespace llm = app::llm;

namespace {

ApiConfig cfg(std::string provider, std::string base_url, std::string model) {
    ApiConfig c;
    c.provider = std::move(provider);
    c.base_url = std::move(base_url);
    c.model = std::move(model);
    return c;
}

}  // namespace

TEST(LlmEndpoints, NormaliseBothWays) {
    struct Case {
        std::string base, responses, chat;
    };
    // Trailing slashes go first, then a known interface path, and only then is the wanted path
    // added, so a chat address also yields the Responses one. The match is case-sensitive:
    // /Responses is taken as part of the base and gets a second suffix. An empty base gives just
    // the path.
    const std::vector<Case> cases = {
        {"https://h/api", "https://h/api/responses", "https://h/api/chat/completions"},
        {"https://h/api/", "https://h/api/responses", "https://h/api/chat/completions"},
        {"https://h/api//", "https://h/api/responses", "https://h/api/chat/completions"},
        {"https://h/api/chat/completions/", "https://h/api/responses", "https://h/api/chat/completions"},
        {"https://h/api/responses", "https://h/api/responses", "https://h/api/chat/completions"},
        {"https://h/v1/Responses", "https://h/v1/Responses/responses", "https://h/v1/Responses/chat/completions"},
        {"", "/responses", "/chat/completions"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(llm::_endpoint(c.base), c.responses) << c.base;
        EXPECT_EQ(llm::_chat_endpoint(c.base), c.chat) << c.base;
    }
}

TEST(LlmProviders, Detection) {
    // Both hosts are built from the constants of the library, so the test follows when a fragment
    // changes.
    const std::string ark = std::string("https://ark.cn-beijing.") + llm::ARK_HOST_FRAGMENT + "/api/v3";
    const std::string relay = std::string("https://api.") + llm::KIMI_RELAY_HOST_FRAGMENT + "-relay.example/v1";
    struct Case {
        ApiConfig config;
        std::string expected;
    };
    // A named provider wins over address and model, after trimming and lowercasing; "auto" and an
    // empty value start detection. There the rows fix the precedence: an EP- or doubao model beats
    // the host, and the host beats deepseek-v3 or gpt-5. The model is not trimmed, so "
    // deepseek-chat" with its leading blank is not recognised and the host decides.
    const std::vector<Case> cases = {
        {cfg("  Kimi ", "https://api.openai.com/v1", "gpt-5"), "kimi"},
        {cfg("AUTO", "https://api.openai.com/v1", "gpt-5"), "chatgpt"},
        {cfg("", "https://api.openai.com/v1", "gpt-5"), "chatgpt"},
        {cfg("custom", "https://api.deepseek.com", "deepseek-chat"), "custom"},
        {cfg("auto", "https://api.openai.com/v1", "EP-20250101-abc"), "doubao"},
        {cfg("auto", "https://api.openai.com/v1", " deepseek-chat"), "chatgpt"},
        {cfg("auto", ark, "deepseek-v3"), "doubao"},
        {cfg("auto", relay, "gpt-5"), "kimi"},
        {cfg("auto", relay, "doubao-pro"), "doubao"},
        {cfg("auto", "https://gw.example/deepseek/v1", "my-model"), "deepseek"},
        {cfg("auto", "https://api.openai.com/v1", "moonshot-v1"), "kimi"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(llm::_provider(c.config), c.expected) << c.config.provider << " " << c.config.model;
    }
}

TEST(LlmProviders, InterfaceChoice) {
    EXPECT_TRUE(llm::_prefers_responses("kimi", "Kimi-K3-Preview"));
    EXPECT_TRUE(llm::_prefers_responses("kimi", "moonshot-k3"));
    EXPECT_FALSE(llm::_prefers_responses("kimi", "kimi-k2"));
    for (const char* m : {"GPT-5.1", "o1-mini", "o4-mini", "gpt-6-sol"}) EXPECT_TRUE(llm::_prefers_responses("chatgpt", m)) << m;
    for (const char* m : {"gpt-4o", "o2"}) EXPECT_FALSE(llm::_prefers_responses("chatgpt", m)) << m;
    // The model name alone is not enough: gpt-5 stays on the chat interface under any provider
    // tried here.
    EXPECT_FALSE(llm::_prefers_responses("deepseek", "gpt-5"));
    EXPECT_FALSE(llm::_prefers_responses("custom", "gpt-5"));
}

TEST(LlmProviders, ThinkingDecision) {
    struct Case {
        std::string mode, effort;
        bool long_output, expected;
    };
    // An explicit mode outranks the rest: " Disabled " wins over high effort, and "enabled" keeps
    // thinking on despite effort none and long output. Otherwise either effort none or long output
    // switches it off. An empty or unknown mode behaves like auto.
    const std::vector<Case> cases = {
        {" Disabled ", "high", false, true},
        {"enabled", "none", true, false},
        {"auto", "NONE", false, true},
        {"auto", "high", false, false},
        {"auto", "high", true, true},
        {"", "high", true, true},
        {"sometimes", "high", false, false},
        {"sometimes", "high", true, true},
    };
    for (const auto& c : cases) {
        ApiConfig a;
        a.thinking_mode = c.mode;
        a.reasoning_effort = c.effort;
        EXPECT_EQ(llm::thinking_disabled(a, c.long_output), c.expected) << c.mode << "/" << c.effort;
    }
}

TEST(LlmProviders, InjectNoThinkingReplacesEarlierValues) {
    ApiConfig a;
    Json chat = {{"model", "m"}, {"reasoning_effort", "high"}, {"messages", Json::array()}};
    llm::_inject_no_thinking(chat, a, false);
    // reasoning_effort is overwritten where it stands and keeps its place in the key order, while
    // thinking is appended at the end.
    EXPECT_EQ(app::json::dump_compact(chat),
              R"({"model":"m","reasoning_effort":"none","messages":[],"thinking":{"type":"disabled"}})");
    Json resp = {{"model", "m"}, {"reasoning", {{"effort", "high"}, {"summary", "auto"}}}};
    llm::_inject_no_thinking(resp, a, true);
    // For the Responses form the whole reasoning object is replaced and not merged, so the earlier
    // summary setting must be gone.
    EXPECT_EQ(resp["reasoning"], Json({{"effort", "none"}}));
}

TEST(LlmErrors, RequestErrorTextsAndFamily) {
    struct Case {
        int status;
        std::string reason;
    };
    // 405 and 418 have no text of their own and share the general one.
    const std::vector<Case> cases = {
        {400, "请求参数或模型配置不被接口接受"}, {401, "身份验证失败，请检查 API Key"},
        {403, "当前账号没有接口或模型权限"},     {404, "接口或模型不存在，请检查地址与模型名"},
        {422, "接口无法处理当前请求参数"},       {429, "触发接口限流或用量限制"},
        {503, "服务端暂时无法处理请求"},         {405, "接口拒绝请求"},
        {418, "接口拒绝请求"},
    };
    for (const auto& c : cases) {
        const llm::LLMRequestError e(c.status);
        EXPECT_EQ(std::string(e.what()), "模型接口 HTTP " + std::to_string(c.status) + "：" + c.reason);
        EXPECT_EQ(e.status, c.status);
    }
    bool caught_as_llm_error = false;
    try {
        // Cancellation must stay outside the LLMError family, or code that handles failed requests
        // would swallow it. If it were derived from LLMError, the inner handler would set the
        // flag; as it is, the exception passes on to the outer one.
        try {
            throw llm::LLMCancelled("模型请求已取消");
        } catch (const llm::LLMError&) {
            caught_as_llm_error = true;
        }
    } catch (const llm::LLMCancelled&) {
    }
    EXPECT_FALSE(caught_as_llm_error);
}
