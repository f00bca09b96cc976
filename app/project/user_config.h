#pragma once
// The per-user configuration file desktop_config.json: one reader and one
// writer for every part of the program. Writes are atomic through storage and
// never replace a file that exists but cannot be read; an unparsable file is
// kept beside it as a .bak copy before it is replaced.
#include <filesystem>
#include <functional>

#include "app/base/json.h"

namespace app::user_config {

namespace stdfs = std::filesystem;

struct Loaded {
    Json data = Json::object();  // the object read, or an empty object
    bool exists = false;         // something is at the path
    bool readable = true;        // false: the bytes could not be read at all
    bool parsed = false;         // the file held a JSON object
};

// Reads the file at `path` (CONFIG_PATH when empty). Never throws.
Loaded load(const stdfs::path& path = {});
// Writes `data` atomically. When the file exists but is not a readable JSON
// object, its bytes are first copied to a fresh "<name>.bak" sibling. Throws
// FileError when the file exists but cannot be read (nothing is written then).
void save(const Json& data, const stdfs::path& path = {});
// Read-change-write under the file's lock; `change` returns whether to write.
// The file is also written when it does not exist yet. Returns whether written.
bool update(const std::function<bool(Json&)>& change, const stdfs::path& path = {});

// Sets each key of `values` in `object` (an existing key keeps its place, a new
// one is appended); returns whether any stored value differed (plain JSON
// equality: the text "50" differs from 50, 75.0 equals 75).
bool assign_values(Json& object, const Json& values);

enum class SetOutcome { unchanged, written, missing, not_object };
// Writes `values` into the file's object, only when one of them differs. A
// missing file is created holding just `values` when `create` is set; a file
// that exists but is not a readable JSON object is never replaced. Throws
// FileError when the write itself fails.
SetOutcome set_values(const Json& values, bool create, const stdfs::path& path = {});

}  // namespace app::user_config
