#pragma once
// Which provider family a configured service belongs to, which interface and
// URL a request takes, and whether a model's thinking is switched off.
#include <string>

#include "app/base/json.h"
#include "app/project/models.h"

// Host fragments of provider detection (build settings, lower case): the
// domain of the Volcengine Ark API host and a distinctive part of the Kimi
// relay's host name. The desktop's default addresses must contain them.
#ifndef VNT_ARK_HOST_FRAGMENT
#define VNT_ARK_HOST_FRAGMENT "volces.com"
#endif
#ifndef VNT_KIMI_RELAY_HOST_FRAGMENT
#define VNT_KIMI_RELAY_HOST_FRAGMENT "packy"
#endif

namespace app::llm {

inline constexpr const char* ARK_HOST_FRAGMENT = VNT_ARK_HOST_FRAGMENT;
inline constexpr const char* KIMI_RELAY_HOST_FRAGMENT = VNT_KIMI_RELAY_HOST_FRAGMENT;

// Responses URL of a base URL (trailing slashes dropped, a Chat Completions
// path swapped, else "/responses" appended).
std::string _endpoint(const std::string& base_url);
// Chat Completions URL of a base URL, the mirror image of _endpoint.
std::string _chat_endpoint(const std::string& base_url);
// "doubao", "kimi", "deepseek", "chatgpt" or an explicit provider id.
std::string _provider(const models::ApiConfig& config);
// True: the Responses interface; false: Chat Completions.
bool _prefers_responses(const std::string& provider, const std::string& model);
// Whether thinking is switched off for this request.
bool thinking_disabled(const models::ApiConfig& config, bool long_output = false);
// Writes the thinking-off members into a request body, in place.
void _inject_no_thinking(Json& body, const models::ApiConfig& config, bool responses);

}  // namespace app::llm
