/*
 * Reads text resources and skill files from below a root folder, by default the runtime root.
 * Reading and the availability check share one path resolver, so they accept the same relative
 * paths. They differ on a refused path: reading throws, while the check answers false.
 */
#include "app/project/core_skills.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "app/base/errors.h"
#include "app/base/fs.h"
#include "app/base/text.h"
#include "app/project/runtime_paths.h"

namespace app::core_skills {

namespace {

// A resource path is built from fixed names; anything that could climb out of
// the resource root is refused like a missing file.
std::filesystem::path resolve(const std::string& relative_path, const std::filesystem::path& root) {
    auto refuse = [&]() -> std::filesystem::path {
        throw FileError(relative_path, "资源路径不合法", EINVAL);
    };
    // A null character must be refused because the C string passed to stat would end there and
    // name another file.
    if (relative_path.empty() || relative_path[0] == '/' || relative_path.find('\\') != std::string::npos ||
        relative_path.find('\0') != std::string::npos)
        return refuse();
    // Whole components are compared, so "a..b" passes here, although load refuses any name
    // containing two dots.
    for (const auto& part : text::split(relative_path, "/"))
        if (part == "..") return refuse();
    const auto joined = (root / relative_path).lexically_normal();
    const auto rel = joined.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") return refuse();
    return joined;
}

}  // namespace

std::string read_resource(const std::string& relative_path) {
    return read_resource(relative_path, runtime_paths::ROOT());
}

std::string read_resource(const std::string& relative_path, const std::filesystem::path& root) {
    const auto path = resolve(relative_path, root);
    // The byte order mark goes first, so the position in the error below counts from the text
    // after it.
    std::string bytes = fs::drop_bom(fs::read_bytes(path));
    const std::size_t bad = text::invalid_utf8_at(bytes);
    if (bad != std::string::npos)
        throw DecodeError("资源文件不是有效的 UTF-8 文本（第 " + std::to_string(bad) + " 字节）：" + path.string());
    return text::normalize_newlines(bytes);
}

std::string load(const std::string& name) {
    if (name.empty() || name.find("..") != std::string::npos || name[0] == '/' ||
        name.find('\\') != std::string::npos || name.find('\0') != std::string::npos)
        throw FileError(name, "技能名称不合法", EINVAL);
    return read_resource("skills/" + name + "/SKILL.md");
}

bool available(const std::string& relative_path) { return available(relative_path, runtime_paths::ROOT()); }

bool available(const std::string& relative_path, const std::filesystem::path& root) {
    std::filesystem::path path;
    try {
        path = resolve(relative_path, root);
    } catch (const FileError&) {
        // A path the resolver refuses is reported as not available.
        return false;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // These codes mean that the path leads to no file. Others, such as denied permission, are
        // thrown so that they aren't mistaken for absence.
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG) return false;
        throw_errno(path.string(), errno);
    }
    // A directory at the path counts as not available; a link to a regular file counts as
    // available, since stat follows links.
    return S_ISREG(st.st_mode);
}

}  // namespace app::core_skills
