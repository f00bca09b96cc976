#pragma once
// Assembles the system prompt of one stage request: the stage's prompt file,
// its craft files, the JSON guard, the skills enabled for the stage and the
// contracts computed from the project settings.
#include <functional>
#include <set>
#include <string>

#include "app/base/json.h"

namespace app::stage_prompts {

using Reader = std::function<std::string(const std::string&)>;

// Stage files that take the adaptation strength contract.
extern const std::set<std::string> ADAPTATION_PROMPTS;

// A skill's text without its front matter, trimmed; empty when the skill file
// is missing or unreadable.
std::string local_skill(const std::string& name);

// `read_prompt` defaults to prompts::load, `read_skill` to local_skill.
std::string system_prompt(const std::string& prompt_file, const Json& strength, const Json& clip_seconds,
                          const Json& speech_rate, const Json& max_dialogue_chars, const std::string& style_name = "",
                          const Reader& read_prompt = {}, const Reader& read_skill = {});

}  // namespace app::stage_prompts
