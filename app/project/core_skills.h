#pragma once
// Reads the text resources (stage prompts, skills) under the resource root.
#include <filesystem>
#include <string>

namespace app::core_skills {

// Decoded content of ROOT/relative_path: one BOM dropped, strict UTF-8,
// CR LF and lone CR turned into LF. FileError when missing or unreadable (and
// for a path that would leave the resource root); DecodeError for bad bytes.
std::string read_resource(const std::string& relative_path);
std::string read_resource(const std::string& relative_path, const std::filesystem::path& root);
// The skill document "skills/<name>/SKILL.md".
std::string load(const std::string& name);
// Whether ROOT/relative_path is a regular file (or a link to one).
bool available(const std::string& relative_path);
bool available(const std::string& relative_path, const std::filesystem::path& root);

}  // namespace app::core_skills
