#pragma once
// Where API keys are found: the process environment, dotenv files and one key
// file per provider in an outside folder or the local credentials folder; and
// the writing-tool profile that names a script model without holding a key.
// Nothing is cached: every call reads the environment and the files again.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/base/json.h"

namespace app::credential_store {

namespace stdfs = std::filesystem;

inline constexpr const char* PROFILE_NAME = ".studio_llm.json";

struct ProviderFiles {
    std::string env;   // environment variable holding the key
    std::string file;  // key file name
};

// Provider id to its key variable and key file; ids outside the table use "custom".
const std::vector<std::pair<std::string, ProviderFiles>>& PROVIDER_FILES();
// Script provider display label to id, and the exact inverse.
const std::vector<std::pair<std::string, std::string>>& LABEL_TO_ID();
std::string id_to_label(const std::string& pid);
// Default base URL of a script provider id ("" for any other id).
std::string default_base_url(const std::string& pid);

// The local credentials folder under the writable data root.
stdfs::path LOCAL_CREDENTIALS();

std::string provider_id(const std::string& label);
// The key of a provider id, or nullopt when no source holds one.
std::optional<std::string> resolve_key(const std::string& pid, const stdfs::path& external_dir = {});
std::map<std::string, std::string> _read_env_file(const stdfs::path& path);

Json read_profile(const stdfs::path& directory);
std::string profile_model(const std::string& pid, const stdfs::path& external_dir = {});
std::string profile_base_url(const std::string& pid, const stdfs::path& external_dir = {});
// The script section built from the folder's profile (no key), or an empty object.
Json automatic_script_config(const stdfs::path& directory);

}  // namespace app::credential_store
