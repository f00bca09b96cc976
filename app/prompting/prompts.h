#pragma once
// Stage prompt files read from the resource folder "prompts".
#include <string>

namespace app::prompts {

// Appended to every stage prompt.
extern const char* const JSON_GUARD;

// The text of the resource "prompts/" + name; the reader's errors pass through.
std::string load(const std::string& name);

}  // namespace app::prompts
