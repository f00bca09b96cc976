#pragma once
// The product's names, tagline, window-title pattern and icon paths.
#include <filesystem>
#include <string>

namespace app::brand {

inline constexpr const char* APP_NAME = "Vantorel";
inline constexpr const char* APP_NAME_ALT = "Vantorel";
inline constexpr const char* APP_NAME_EN = "VANTOREL";
inline constexpr const char* APP_TAGLINE = "智能创作 · 批量生成 · 连续性控制 · 一键成片";
inline constexpr const char* WINDOW_TITLE = "{app} — {project}{suffix}";
// The engine package's one-line description.
inline constexpr const char* PACKAGE_DESCRIPTION = "Vantorel —— 短剧自动化生产内核。";

const std::filesystem::path& ROOT();
std::filesystem::path BRAND_DIR();
std::filesystem::path ICON_PNG();
std::filesystem::path ICON_ICO();

// WINDOW_TITLE filled in: app, the trimmed project title ("未创建项目" when
// blank) and "  ·  " + folder name when the window has a project folder.
std::string window_title(const std::string& project_title, const std::string& folder_name);

}  // namespace app::brand
