#pragma once
// The step-4 files (per-episode checkpoints, index, readable copies) and the
// rules the script stage and its readers share.
#include <filesystem>
#include <optional>
#include <string>

#include "app/base/json.h"

namespace app::pipeline {

// Given to the model word for word as the required answer shape.
inline constexpr const char* SCRIPT_SCHEMA =
    "{episode,title,estimated_seconds,payoff_beats:[{scene_id,setup,twist,payoff}],scenes:[],summary,"
    "continuity_out:{},asset_refs:[],final_resolution:{scene_id,outcome}}";

inline constexpr const char* SCRIPTS_DIR = "03_scripts";
inline constexpr const char* SCRIPTS_TXT_DIR = "03_scripts_txt";
inline constexpr const char* SCRIPTS_INDEX_FILE = "03_scripts_index.json";
// "03_scripts/episode_NNN.json" and "03_scripts_txt/第NNN集.txt", relative to the project.
std::filesystem::path script_checkpoint_path(long long episode);
std::filesystem::path script_text_path(long long episode);

// 把单集剧本 JSON 转成可直接阅读的 TXT（60 集即 60 个 txt）。
std::string _script_to_text(const Json& script, long long episode);
// SHA-256 of the compact key-sorted JSON form, as 64 lowercase hex digits.
std::string _script_fingerprint(const Json& script);
// Throws ValueError when the script does not stage what its card promises.
void _check_script_delivery(const Json& script, const Json& card, long long episode, bool final);
// Read the contiguous script prefix, preferring individual checkpoints.
Json _load_scripts(const std::filesystem::path& project_dir, const std::optional<Json>& outline = std::nullopt);

}  // namespace app::pipeline
