#pragma once
// The stored results a finished step's review page offers in its file
// selector, and how one of them is shown: a fixed note for a missing file,
// JSON as an indented, labelled reading text, a step-6 board as its editable
// storyboard text, plain text unchanged. No widgets: the page only places
// what these return.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/base/json.h"

namespace desktop::review_files {

inline constexpr const char* MISSING_TEXT = "文件尚未生成";
// Above the error of a board file the editor cannot show as a board.
inline constexpr const char* BOARD_UNREADABLE = "这个分镜文件无法按分镜显示，只能查看，不能编辑；修好文件后再打开即可编辑。\n\n";

struct Entry {
    std::string label;
    std::filesystem::path path;
    bool operator==(const Entry&) const = default;
};

// Steps 1, 4 and 6 list files; every other step has none. Only existing
// paths are listed (a folder whose name matches counts); nothing is read.
std::vector<Entry> catalogue(const std::filesystem::path& folder, int step);

// Field name -> Chinese label of the reading text.
const std::vector<std::pair<std::string, std::string>>& labels();
// A field name's label; a name without one shows with "_" turned into spaces.
std::string label_of(const std::string& field);
// The reading text of a parsed JSON value.
std::string readable(const app::Json& value, int depth = 0);

// Whether a shown file is a step-6 board the user may edit.
bool editable(int step, const std::filesystem::path& path);

// What the text view shows for one selected file.
struct Shown {
    std::string text;
    bool read_only = true;
    // The board and its path when the view holds its editable text.
    app::Json board;
    std::filesystem::path path;
    // Rendering failed after the board was taken: typed text must not be saved.
    bool render_failed = false;
};

// `path` empty means no selection. `assets` resolves names of a board.
Shown show(int step, const std::filesystem::path& path, const app::Json& assets);

}  // namespace desktop::review_files
