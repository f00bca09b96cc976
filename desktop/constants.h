#pragma once
// The desktop's fixed values: limits, stale ages, the seven production steps
// and their files, the production-setting choices and the interface font.
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace desktop {

// The resource root (folder holding app/ and desktop/) and the user configuration.
const std::filesystem::path& ROOT();
const std::filesystem::path& CONFIG();

inline constexpr int BUTTON_TEXT_LIMIT = 4;
inline constexpr int ASSET_THUMB_W = 190;
inline constexpr int ASSET_THUMB_CACHE_SIZE = 256;
inline constexpr int STOPPING_STALE_SECONDS = 120;
inline constexpr int STOP_RELEASE_DEADLINE_SECONDS = 90;
inline constexpr int STALE_RUNNING_SECONDS = 900;

const std::map<int, std::string>& STEP_NAMES();
const std::map<int, std::vector<std::string>>& STEP_ACTIONS();
const std::map<int, std::string>& STEP_CHECKPOINTS();
const std::map<int, std::string>& STEP_PARTIAL_MARKERS();
const std::vector<std::pair<std::string, std::string>>& _BUTTON_TEXT_SHORTCUTS();

const std::vector<std::pair<int, std::string>>& STRENGTH_TIERS();
const std::vector<std::pair<int, int>>& DURATION_PRESETS();
const std::vector<std::string>& GENERATION_MODES();
const std::map<std::string, std::string>& MODE_LABELS();
const std::map<std::string, std::string>& MODE_TOOLTIPS();

inline constexpr const char* UI_FONT = "PingFang SC";

}  // namespace desktop
