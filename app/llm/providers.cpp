/*
 * Works out how a request must be addressed, from the configuration and the model name alone. The
 * provider id comes first, because the choice between the Responses and Chat Completions
 * interfaces depends on it; the endpoint functions then build the matching URL from the same base
 * URL. No state is kept, and the one function with a side effect writes into the body it is given.
 */
#include "app/llm/providers.h"

#include "app/base/text.h"

namespace app::llm {

namespace {

using text::ends_with;
using text::starts_with;

bool contains_fragment(const std::string& haystack, const char* fragment) {
    // An empty fragment matches nothing.
    return fragment && *fragment && haystack.find(fragment) != std::string::npos;
}

std::string without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

constexpr std::string_view RESPONSES = "/responses";
constexpr std::string_view CHAT = "/chat/completions";

}  // namespace

// Accepts a base URL or the full URL of either interface: paths "/v1", "/v1/responses/" and
// "/v1/chat/completions" all end as "/v1/responses".
std::string _endpoint(const std::string& base_url) {
    std::string url = without_trailing_slashes(base_url);
    if (ends_with(url, RESPONSES)) return url;
    if (ends_with(url, CHAT)) return url.substr(0, url.size() - CHAT.size()) + std::string(RESPONSES);
    return url + std::string(RESPONSES);
}

std::string _chat_endpoint(const std::string& base_url) {
    std::string url = without_trailing_slashes(base_url);
    if (ends_with(url, CHAT)) return url;
    if (ends_with(url, RESPONSES)) return url.substr(0, url.size() - RESPONSES.size()) + std::string(CHAT);
    return url + std::string(CHAT);
}

// An explicit id other than "auto" wins and is returned in lower case without a check against
// known names. Otherwise the order of the tests decides: a "deepseek-" model on the Ark host is
// "doubao", because the host test comes before the deepseek one.
std::string _provider(const models::ApiConfig& config) {
    const std::string explicit_id = text::lower(text::strip(config.provider));
    if (!explicit_id.empty() && explicit_id != "auto") return explicit_id;
    const std::string base = text::lower(config.base_url);
    const std::string model = text::lower(config.model);
    if (contains_fragment(base, ARK_HOST_FRAGMENT) || starts_with(model, "doubao-") || starts_with(model, "ep-")) {
        return "doubao";
    }
    if (contains_fragment(base, KIMI_RELAY_HOST_FRAGMENT) || starts_with(model, "kimi") ||
        starts_with(model, "moonshot")) {
        return "kimi";
    }
    if (base.find("deepseek") != std::string::npos || starts_with(model, "deepseek")) return "deepseek";
    return "chatgpt";
}

// "chatgpt" is also what _provider returns when nothing matches, so the model prefix is still
// tested: "gpt-5-mini" gives true, "gpt-4o" gives false.
bool _prefers_responses(const std::string& provider, const std::string& model) {
    const std::string low = text::lower(model);
    if (provider == "kimi") return low.find("kimi-k3") != std::string::npos || ends_with(low, "-k3");
    if (provider == "chatgpt") {
        for (const char* prefix : {"gpt-5", "gpt-6", "o1", "o3", "o4"}) {
            if (starts_with(low, prefix)) return true;
        }
    }
    return false;
}

// An explicit mode outranks the other inputs, so "enabled" keeps thinking on even for long output
// or an effort of "none". An unrecognised mode is handled like "auto".
bool thinking_disabled(const models::ApiConfig& config, bool long_output) {
    std::string mode = text::lower(text::strip(config.thinking_mode));
    if (mode.empty()) mode = "auto";
    if (mode == "disabled") return true;
    if (mode == "enabled") return false;
    if (long_output) return true;
    return text::lower(text::strip(config.reasoning_effort)) == "none";
}

void _inject_no_thinking(Json& body, const models::ApiConfig&, bool responses) {
    if (responses) {
        body["reasoning"] = Json{{"effort", "none"}};
    } else {
        body["thinking"] = Json{{"type", "disabled"}};
        body["reasoning_effort"] = "none";
    }
}

}  // namespace app::llm
