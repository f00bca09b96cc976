#pragma once
// The answer side of both wire protocols: the answer text of a successful
// answer, and the JSON object or array that text holds.
#include <string>

#include "app/base/json.h"

namespace app::llm {

// Answer text of a Responses answer; throws LLMError or LLMOutputError.
std::string _extract_text(const Json& data);
// Answer text of a Chat Completions answer; throws LLMError or LLMOutputError.
std::string _extract_chat_text(const Json& data);
// The JSON object or array a model's answer text holds; throws LLMOutputError.
Json _parse_json(const std::string& text);

}  // namespace app::llm
