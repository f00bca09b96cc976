#pragma once
// The fixed catalogue of writing and production skills the desktop presents,
// with the audit of which resource files are present.
#include <filesystem>
#include <string>
#include <vector>

#include "app/base/json.h"

namespace app::skill_library {

struct Skill {
    std::string key;
    std::string name;
    std::string stage;
    std::filesystem::path source;  // absolute, below the resource root
    std::string note;

    // Resource path relative to the root, "/"-joined.
    std::string resource_path() const;
    std::string load() const;
    bool available() const;
};

const std::vector<Skill>& SKILLS();
// {"total", "available", "missing": [names in table order]}
Json audit();

}  // namespace app::skill_library
