#pragma once
// Project files that hold a JSON object (config.json, status.json) and are
// damaged: cut short by a full disk or a copy that stopped, not UTF-8, not
// JSON, not an object. The window names the file and the fault in Chinese and
// leaves the file as it is.
#include <filesystem>
#include <optional>
#include <string>

#include "app/base/json.h"

namespace desktop {

// What is wrong with the file at `path`, named by its file name
// ("config.json 不是有效的 JSON（第 2499 字节处中断）"); nothing when it holds a
// JSON object or does not exist.
std::optional<std::string> json_object_fault(const std::filesystem::path& path);

// The same for a file that may hold any JSON value: what keeps it from
// reading as JSON; nothing when it does or does not exist.
std::optional<std::string> json_fault(const std::filesystem::path& path);

// The object in the file at `path`; an empty object when there is no file.
// Throws app::ValueError with the fault above when it holds no object.
app::Json read_json_object(const std::filesystem::path& path);

namespace damaged_texts {
inline constexpr const char* TITLE = "项目文件已损坏";
inline constexpr const char* CONFIG_CONSEQUENCE =
    "右侧显示的是默认设置，不是这个项目的设置。文件保持原样；修好这个文件之前，设置的改动不会写进它，也不能开始生成。";
inline constexpr const char* STATUS_CONSEQUENCE =
    "进度与状态按尚未开始显示。文件保持原样，下次开始生成时会重新写入。";
}  // namespace damaged_texts

// The notice shown when a project opens with either file damaged; empty when
// both are sound.
std::string damaged_project_notice(const std::filesystem::path& folder);

}  // namespace desktop
