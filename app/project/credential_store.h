#pragma once
// API keys live here and nowhere else: the process environment, two dotenv
// files and two key files, looked up afresh on every call. Nothing is cached,
// so a key saved, a file edited or a variable changed is seen at once. No
// function of this module puts a key into an error text or a log.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/base/json.h"

namespace app::credential_store {

namespace stdfs = std::filesystem;

struct KeySource {
    std::string env;   // environment variable
    std::string file;  // key file name
};

// Provider id -> where its key is kept. Several ids share one key.
const std::vector<std::pair<std::string, KeySource>>& PROVIDER_FILES();
// Script provider display label <-> id.
const std::vector<std::pair<std::string, std::string>>& LABEL_TO_ID();
const std::vector<std::pair<std::string, std::string>>& ID_TO_LABEL();
// Default base URL of each script id.
const std::vector<std::pair<std::string, std::string>>& DEFAULT_BASE_URLS();
inline constexpr const char* PROFILE_NAME = ".studio_llm.json";

// The local credentials folder (the writable root's "credentials").
stdfs::path LOCAL_CREDENTIALS();

std::string provider_id(const std::string& label);
std::string video_provider_id(const std::string& label);

std::optional<std::string> resolve_key(const std::string& pid,
                                       const std::optional<stdfs::path>& external_dir = std::nullopt);
std::string key_source(const std::string& pid, const std::optional<stdfs::path>& external_dir = std::nullopt);
// Stores a typed key (trimmed) in the local key file; blank input changes nothing.
void save_local_key(const std::string& pid, const std::string& value);

std::map<std::string, std::string> _read_env_file(const stdfs::path& path);

Json read_profile(const std::optional<stdfs::path>& directory);
std::string profile_model(const std::string& pid, const std::optional<stdfs::path>& external_dir = std::nullopt);
std::string profile_base_url(const std::string& pid, const std::optional<stdfs::path>& external_dir = std::nullopt);
// The script section built from a writing-tool profile, without any key; {} when unusable.
Json automatic_script_config(const stdfs::path& directory);

}  // namespace app::credential_store
