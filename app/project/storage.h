#pragma once
// The one door through which the engine names project folders and reads and
// writes the JSON and text files inside them. Writes are atomic (temporary
// sibling + rename) and serialised by one process-wide re-entrant lock.
#include <filesystem>
#include <mutex>
#include <string>

#include "app/base/json.h"

namespace app::storage {

namespace stdfs = std::filesystem;

// The projects folder, taken once from the runtime paths.
const stdfs::path& DATA();
// The process-wide storage lock.
std::recursive_mutex& _LOCK();

std::string safe_name(std::string_view value);
stdfs::path project_dir(const std::string& title, const std::string& job_id);

void write_text(const stdfs::path& path, std::string_view value);
void write_json(const stdfs::path& path, const Json& value);
// The default when nothing exists at the path; otherwise the parsed content
// (a file holding null gives null). Throws FileError, DecodeError, JsonParseError.
Json read_json(const stdfs::path& path, const Json& default_value = Json());
// Whole text file (UTF-8), or the default when nothing exists at the path.
std::string read_text(const stdfs::path& path, const std::string& default_value = "");

// One lock per file path, for read-change-write of shared project files.
std::mutex& file_lock(const stdfs::path& path);

// A sibling name that does not exist yet: path itself, else "stem-2.ext", ...
stdfs::path unique_path(const stdfs::path& path);

}  // namespace app::storage
