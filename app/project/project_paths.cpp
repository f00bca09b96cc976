#include "app/project/project_paths.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace app::project_paths {

namespace {

stdfs::path absolute_normal(const stdfs::path& p) {
    std::error_code ec;
    stdfs::path abs = stdfs::absolute(p, ec);
    if (ec) abs = p;
    abs = abs.lexically_normal();
    // "/a/b/" and "/a/b" are one folder.
    if (!abs.has_filename() && abs.has_parent_path() && abs != abs.root_path()) abs = abs.parent_path();
    return abs;
}

// `p` as absolute_normal leaves it, when that takes no more than its final
// slash: an absolute path below the root with no empty, "." or ".." part.
std::optional<std::string_view> plain_absolute(std::string_view p) {
    if (p.size() < 2 || p.front() != '/') return std::nullopt;
    if (p.back() == '/') p.remove_suffix(1);
    for (std::size_t at = 1; at <= p.size();) {
        const std::size_t end = std::min(p.find('/', at), p.size());
        const std::string_view part = p.substr(at, end - at);
        if (part.empty() || part == "." || part == "..") return std::nullopt;
        at = end + 1;
    }
    return p;
}

bool climbs(const stdfs::path& part) {
    return std::any_of(part.begin(), part.end(), [](const stdfs::path& c) { return c == ".."; });
}

bool digits(const std::string& s, std::size_t from, std::size_t count) {
    if (from + count > s.size()) return false;
    for (std::size_t i = from; i < from + count; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// "_YYYYMMDD_HHMMSS" at the end of the name, with a name before it.
constexpr std::size_t STAMP_SIZE = 16;

bool stamped(const std::string& name) {
    if (name.size() <= STAMP_SIZE) return false;
    const std::size_t at = name.size() - STAMP_SIZE;
    return name[at] == '_' && digits(name, at + 1, 8) && name[at + 9] == '_' && digits(name, at + 10, 6);
}

std::string before_last_underscore(const std::string& name) {
    const std::size_t cut = name.rfind('_');
    return cut == std::string::npos ? name : name.substr(0, cut);
}

bool is_own_folder(const stdfs::path& name) {
    const auto& own = OWN_FOLDERS();
    return std::find(own.begin(), own.end(), name.string()) != own.end();
}

}  // namespace

const std::vector<std::string>& OWN_FOLDERS() {
    static const std::vector<std::string> folders = {"04_character_images", "04_asset_images", "04_voice_refs",
                                                     "06_video_clips",      "07_final_episodes", "07_motion_previews"};
    return folders;
}

bool within(const stdfs::path& project_dir, const stdfs::path& path) {
    if (project_dir.empty() || path.empty()) return false;
    // Most stored paths are plain: compared as text, without building the paths anew.
    const auto folder = plain_absolute(project_dir.native()), file = plain_absolute(path.native());
    if (folder && file)
        return file->substr(0, folder->size()) == *folder &&
               (file->size() == folder->size() || (*file)[folder->size()] == '/');
    const stdfs::path rel = absolute_normal(path).lexically_relative(absolute_normal(project_dir));
    return !rel.empty() && !climbs(rel);
}

std::string current_path(const stdfs::path& project_dir, const std::string& stored) {
    if (stored.empty() || project_dir.empty()) return stored;
    const stdfs::path p(stored);
    if (within(project_dir, p)) return stored;
    const stdfs::path normal = p.lexically_normal();
    std::vector<stdfs::path> parts;
    for (const auto& c : normal.relative_path()) parts.push_back(c);
    for (std::size_t i = parts.size(); i-- > 0;) {
        if (!is_own_folder(parts[i])) continue;
        stdfs::path tail;
        for (std::size_t k = i; k < parts.size(); ++k) tail /= parts[k];
        if (climbs(tail)) break;
        return (project_dir / tail).string();
    }
    if (p.is_relative() && !climbs(normal)) return (project_dir / normal).string();
    return stored;
}

std::string relative_path(const stdfs::path& project_dir, const std::string& stored) {
    const std::string now = current_path(project_dir, stored);
    if (now.empty() || !within(project_dir, now)) return "";
    const stdfs::path rel = absolute_normal(now).lexically_relative(absolute_normal(project_dir));
    return rel == "." ? "" : rel.generic_string();
}

std::string project_of(const std::string& path) {
    if (path.empty()) return "";
    const stdfs::path whole(path);
    const std::vector<stdfs::path> parts(whole.begin(), whole.end());
    for (std::size_t i = parts.size(); i-- > 1;) {
        if (!is_own_folder(parts[i])) continue;
        stdfs::path folder;
        for (std::size_t k = 0; k < i; ++k) folder /= parts[k];
        if (climbs(folder)) return "";
        return folder.string();
    }
    return "";
}

std::vector<std::string> earlier_folders(const stdfs::path& project_dir, const Json& records) {
    std::vector<std::string> out;
    std::vector<const Json*> unread{&records};
    while (!unread.empty()) {
        const Json* v = unread.back();
        unread.pop_back();
        if (v->is_array() || v->is_object()) {
            for (auto it = v->rbegin(); it != v->rend(); ++it) unread.push_back(&*it);
            continue;
        }
        if (!v->is_string()) continue;
        const std::string& text = v->get_ref<const std::string&>();
        // Paths only: prompts and messages that quote a path are not one.
        if (text.empty() || text.front() != '/' || text.find('\n') != std::string::npos) continue;
        if (within(project_dir, text)) continue;
        const std::string folder = project_of(text);
        if (folder.empty() || within(project_dir, folder) || within(folder, project_dir.string())) continue;
        if (std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(folder);
    }
    return out;
}

std::string folder_title(const std::string& folder_name) {
    if (stamped(folder_name)) return folder_name.substr(0, folder_name.size() - STAMP_SIZE);
    return before_last_underscore(folder_name);
}

std::string source_title(const std::string& stored, const std::string& folder_name) {
    if (stored.empty() || (stamped(folder_name) && stored == before_last_underscore(folder_name)))
        return folder_title(folder_name);
    return stored;
}

}  // namespace app::project_paths
