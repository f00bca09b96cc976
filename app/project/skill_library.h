#pragma once
// The fixed catalogue of writing and production skills the desktop lists: each
// entry names one text resource under the read-only resource root. Nothing is
// cached, so resources added or removed while the program runs show at once.
#include <filesystem>
#include <string>
#include <vector>

#include "app/base/json.h"

namespace app::skill_library {

namespace stdfs = std::filesystem;

stdfs::path ROOT();
stdfs::path PROMPT_ROOT();
stdfs::path SKILL_ROOT();
stdfs::path PACKAGE_ROOT();

struct Skill {
    std::string key;
    std::string name;
    std::string stage;
    stdfs::path source;
    std::string note;

    // The resource's text (FileError / DecodeError pass through).
    std::string load() const;
    bool available() const;
    // The same against another resource root (a copy of the tree).
    std::string load(const stdfs::path& root) const;
    bool available(const stdfs::path& root) const;
    // source relative to ROOT, "/"-joined.
    std::string resource_path() const;
};

const std::vector<Skill>& SKILLS();

// {"total", "available", "missing": [names in table order]}
Json audit();
Json audit(const stdfs::path& root);
// The present skills whose stage label equals `stage` exactly, as headed blocks.
std::string compose(const std::string& stage);
std::string compose(const std::string& stage, const stdfs::path& root);

}  // namespace app::skill_library
