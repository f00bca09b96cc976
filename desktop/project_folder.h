#pragma once
// A project folder that the window can no longer write: gone from its path
// (moved or deleted while the window was open) or refusing writes (a
// read-only mount, no permission). Work that would be paid for is refused
// before anything is asked, with the reason in Chinese.
#include <filesystem>
#include <optional>
#include <string>

namespace desktop {

namespace folder_texts {
inline constexpr const char* GONE_TITLE = "项目文件夹已不存在";
inline constexpr const char* GONE_HEAD = "这个项目的文件夹已不在原处（已被移动或删除）：\n";
inline constexpr const char* GONE_TAIL =
    "\n\n窗口里已输入的内容仍留在屏幕上，但无法保存；设置的修改也不会保存；生成与重生都不能开始。\n"
    "如果项目被移到了别处，请用「打开项目」打开它的新位置。";
inline constexpr const char* READ_ONLY = "项目文件夹不能写入，生成的结果无法保存：";
}  // namespace folder_texts

// Whether the window's project folder is gone from its path.
bool project_folder_gone(const std::string& folder);
// Why nothing can be made in the project folder now: gone from its path, or
// refusing writes; nothing when it can be written (or there is no folder).
std::optional<std::string> project_write_refusal(const std::string& folder);
// The one notice of a gone project folder.
std::string project_gone_notice(const std::string& folder);

}  // namespace desktop
