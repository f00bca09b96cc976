/*
 * Lists a step's result files and turns the chosen one into text. catalogue supplies the
 * selector's entries and show takes the selected path, asking editable whether it names a board. A
 * board goes through the storyboard renderer, other JSON through readable, which calls itself for
 * nested objects and arrays, and any other file is shown as it is. A failure to read, parse or
 * render becomes the shown text, and the view then stays read-only.
 */
#include "desktop/review_files.h"

#include <fnmatch.h>

#include <algorithm>
#include <map>
#include <system_error>

#include "app/base/fs.h"
#include "app/base/system_errors.h"
#include "app/base/value.h"
#include "app/storyboard/storyboard_text.h"
#include "desktop/damaged_files.h"

namespace desktop::review_files {

namespace stdfs = std::filesystem;
using app::Json;

namespace {

bool matches(const std::string& pattern, const std::string& name) {
    return fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

// Names in the folder matching the pattern, in code-point (byte) order.
std::vector<std::string> listing(const stdfs::path& folder, const std::string& pattern) {
    std::vector<std::string> names;
    std::error_code ec;
    stdfs::directory_iterator it(folder, ec), end;
    // A folder that is missing or cannot be opened sets ec, so the loop never starts and the list
    // is empty.
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (matches(pattern, name)) names.push_back(name);
    }
    // Directory iteration has no defined order, so the names are sorted to keep the selector
    // stable.
    std::sort(names.begin(), names.end());
    return names;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. `from` must not be empty, or the loop would not end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string stem_of(const std::string& name) { return stdfs::path(name).stem().string(); }

// Length in bytes of the UTF-8 sequence that starts with this byte.
std::size_t lead_length(unsigned char c) {
    if (c >= 0xF0) return 4;
    if (c >= 0xE0) return 3;
    if (c >= 0xC0) return 2;
    return 1;
}

// The text without its first and its last character.
std::string inner(const std::string& text) {
    // Cuts whole UTF-8 characters, not bytes. For "第12集", 8 bytes long, head is 3 and tail steps
    // back from 7 to 5, the first byte of 集, which leaves "12". A single character leaves nothing.
    if (text.empty()) return text;
    const std::size_t head = std::min(text.size(), lead_length(static_cast<unsigned char>(text[0])));
    std::size_t tail = text.size() - 1;
    while (tail > head && (static_cast<unsigned char>(text[tail]) & 0xC0) == 0x80) --tail;
    if (tail < head) return "";
    return text.substr(head, tail - head);
}

// Changes ASCII letters only, so the bytes of multi-byte characters stay intact.
std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string lstrip(const std::string& text) {
    const std::size_t at = text.find_first_not_of(" \t\n\r\f\v");
    return at == std::string::npos ? std::string() : text.substr(at);
}

std::string indent(int depth) { return std::string(static_cast<std::size_t>(std::max(depth, 0)) * 2, ' '); }

// Fields with no content are left out of the reading text. Zero, false and an empty object are not
// skipped.
bool skipped(const Json& value) {
    return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()) ||
           (value.is_array() && value.empty());
}

}  // namespace

std::vector<Entry> catalogue(const stdfs::path& folder, int step) {
    std::vector<Entry> files;
    const auto add = [&](const std::string& label, const stdfs::path& path) {
        std::error_code ec;
        if (stdfs::exists(path, ec)) files.push_back({label, path});
    };
    if (step == 1) {
        add("原始小说", folder / "original_source.txt");
        add("导入文本", folder / "source.txt");
        add("全人物改名表", folder / "00_character_rename_map.json");
        add("短剧化重写小说", folder / "00_adapted_novel.txt");
    } else if (step == 4) {
        add("逐集剧本索引", folder / "03_scripts_index.json");
        // Keyed by the number as written in the file name, and sorted as text. episode_01.json and
        // 第01集.txt share the key "01", so the second loop replaces the first one's path; a number
        // spelled differently would be an entry of its own.
        std::map<std::string, stdfs::path> episodes;
        for (const std::string& name : listing(folder / "03_scripts", "episode_*.json"))
            episodes[replace_all(stem_of(name), "episode_", "")] = folder / "03_scripts" / name;
        // A readable text file stands in for the JSON script of its episode.
        for (const std::string& name : listing(folder / "03_scripts_txt", "第*集.txt"))
            episodes[inner(stem_of(name))] = folder / "03_scripts_txt" / name;
        for (const auto& [number, path] : episodes) add("第" + number + "集剧本（可读）", path);
    } else if (step == 6) {
        for (const std::string& name : listing(folder / "05_storyboards", "episode_*.json"))
            add(replace_all(stem_of(name), "episode_", "第") + "集分镜", folder / "05_storyboards" / name);
    }
    return files;
}

const std::vector<std::pair<std::string, std::string>>& labels() {
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"characters", "人物角色"},
        {"locations", "场景地点"},
        {"props", "关键道具"},
        {"name", "名称"},
        {"id", "编号"},
        {"aliases", "别名"},
        {"prompt", "形象描述"},
        {"negative_prompt", "排除画面"},
        {"continuity_rules", "连续性要求"},
        {"first_episode", "首次出场"},
        {"episode", "集数"},
        {"title", "标题"},
        {"status", "状态"},
        {"path", "文件"},
        {"error", "问题"},
        {"duration_seconds", "时长（秒）"},
        {"dialogue", "台词"},
        {"speaker", "人物"},
        {"line", "内容"},
        {"clips", "片段"},
        {"shots", "镜头"},
        {"video_prompt", "画面描述"},
        {"description", "描述"},
        {"summary", "剧情概要"},
        {"logline", "故事梗概"},
    };
    return table;
}

std::string label_of(const std::string& field) {
    for (const auto& [name, label] : labels())
        if (name == field) return label;
    return replace_all(field, "_", " ");
}

// The object {"name": "A", "props": ["x", "y"]} gives 名称：A, then 关键道具： on the next line, then "1.
// x" and "2. y", each indented by two spaces and parted by a blank line.
std::string readable(const Json& value, int depth) {
    std::string out;
    if (value.is_object()) {
        for (const auto& [field, item] : value.items()) {
            if (skipped(item)) continue;
            if (!out.empty()) out += "\n";
            out += indent(depth) + label_of(field) + "：";
            if (item.is_object() || item.is_array())
                out += "\n" + readable(item, depth + 1);
            else
                out += app::value::text_form(item);
        }
        return out;
    }
    if (value.is_array()) {
        int number = 0;
        for (const Json& item : value) {
            if (number > 0) out += "\n\n";
            // An object's first line comes back already indented; stripping it lets it sit right
            // behind the number, while its later lines keep the deeper indent.
            out += indent(depth) + std::to_string(++number) + ". " + lstrip(readable(item, depth + 1));
        }
        return out;
    }
    return app::value::text_form(value);
}

bool editable(int step, const stdfs::path& path) {
    // Looks only at the name of the direct parent folder, not at which project it belongs to.
    return step == 6 && lower(path.extension().string()) == ".json" &&
           path.parent_path().filename() == "05_storyboards";
}

Shown show(int step, const stdfs::path& path, const Json& assets) {
    Shown shown;
    std::error_code ec;
    if (path.empty() || !stdfs::exists(path, ec)) {
        shown.text = MISSING_TEXT;
        return shown;
    }
    const bool may_edit = editable(step, path);
    // Editable only once the board is on screen: typing into anything else could never be saved.
    shown.read_only = true;
    try {
        if (lower(path.extension().string()) == ".json") {
            const Json value = app::json::parse(app::fs::read_utf8(path));
            // JSON that parses but is not an object cannot be a board, so it falls to the reading
            // text with the notice above it.
            if (may_edit && value.is_object()) {
                shown.board = value;
                shown.path = path;
                // Set before rendering and cleared after it: if render throws, the board and path
                // are already filled in, and only this flag tells the caller that the text does
                // not stand for them.
                shown.render_failed = true;
                shown.text = app::storyboard_text::render(value, assets);
                shown.render_failed = false;
                shown.read_only = false;
            } else {
                shown.text = (may_edit ? std::string(BOARD_UNREADABLE) : std::string()) + readable(value);
            }
        } else {
            shown.text = app::fs::read_bytes(path);
        }
    } catch (const std::exception& error) {
        // A board cut short is named as such, not by the character or token the cut fell on.
        shown.text = may_edit ? std::string(BOARD_UNREADABLE) + json_object_fault(path).value_or(app::error_text(error))
                              : app::error_text(error);
    }
    return shown;
}

}  // namespace desktop::review_files
