/*
 * Settles two roots once per process: the read-only resource root, and the writable root with the
 * folders and configuration file under it. resource_root() depends on nothing else and creates
 * nothing. paths() builds on it through initialise(), which picks the writable root, makes the
 * folders and then seeds the configuration. Both results sit in function-local statics, so later
 * changes to the environment have no effect on them.
 */
#include "app/project/runtime_paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "app/base/errors.h"
#include "app/base/fs.h"
#include "app/base/text.h"

namespace app::runtime_paths {

namespace {

// An empty HOME counts as unset; the account database comes next, and "/" is the last resort.
stdfs::path home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = getpwuid(getuid())) return pw->pw_dir;
    return "/";
}

stdfs::path executable_dir() {
    std::error_code ec;
    auto exe = stdfs::read_symlink("/proc/self/exe", ec);
    if (ec) return stdfs::current_path();
    return exe.parent_path();
}

// Resolving links needs the path to exist; when that fails, the root is only made absolute.
stdfs::path resolve_root(bool release_build) {
    stdfs::path root = release_build ? executable_dir() : stdfs::path(VNT_SOURCE_ROOT);
    std::error_code ec;
    auto canon = stdfs::canonical(root, ec);
    return ec ? stdfs::absolute(root) : canon;
}

bool release_build_flag() {
#ifdef VNT_RELEASE_BUILD
    return true;
#else
    return false;
#endif
}

}  // namespace

std::string expand_user(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    const std::size_t slash = path.find('/');
    // "~/data" has its slash at 1, so user is empty and the current home is used; "~bob/x" has it
    // at 4, giving "bob".
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home;
    if (user.empty()) {
        home = home_dir().string();
    } else {
        const passwd* pw = getpwnam(user.c_str());
        if (!pw) return path;  // unknown user: left as written
        home = pw->pw_dir;
    }
    return slash == std::string::npos ? home : home + path.substr(slash);
}

// Compares whole path components, ignoring case, so "/Applications/X.app/Contents/MacOS" matches
// while a folder named "macos-tools" does not count.
bool _is_macos_app_bundle(const stdfs::path& root) {
    bool contents = false, macos = false;
    for (const auto& part : root) {
        const std::string low = text::lower(part.string());
        if (low == "contents") contents = true;
        if (low == "macos") macos = true;
    }
    return contents && macos;
}

stdfs::path _default_user_data_root() {
    return home_dir() / "Library" / "Application Support" / APP_DATA_DIR_NAME;
}

void _seed_default_config(const Paths& p) {
    if (fs::exists(p.CONFIG_PATH)) return;  // the user's configuration is never replaced
    // The first source copied in full ends the search; one that cannot be read or written gives
    // way to the next. With neither usable, the function returns without an error.
    for (const auto& source : {p.ROOT / "desktop_config.json", p.ROOT / "app" / "desktop_config.json"}) {
        try {
            if (!fs::is_regular_file(source)) continue;
            std::error_code ec;
            if (stdfs::equivalent(source, p.CONFIG_PATH, ec)) continue;
            const std::string bytes = fs::read_bytes(source);
            std::ofstream out(p.CONFIG_PATH, std::ios::binary | std::ios::trunc);
            if (!out) continue;
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            out.close();
            if (!out) continue;
            return;
        } catch (const FileError&) {
            continue;
        }
    }
}

stdfs::path _writable_root_for(const stdfs::path& root, bool packaged) {
    const char* env = std::getenv("VNT_USER_DATA_DIR");
    if (env && *env) return expand_user(env);
    if (packaged) return _default_user_data_root();
    return root;
}

Paths initialise(const stdfs::path& root, bool release_build) {
    Paths p;
    p.ROOT = root;
    p.APP_DATA_DIR_NAME = APP_DATA_DIR_NAME;
    p.PACKAGED = release_build || _is_macos_app_bundle(root);
    p.WRITABLE_ROOT = _writable_root_for(root, p.PACKAGED);
    p.PROJECTS_DIR = p.WRITABLE_ROOT / "projects";
    p.CREDENTIALS_DIR = p.WRITABLE_ROOT / "credentials";
    p.CONFIG_PATH = p.WRITABLE_ROOT / "desktop_config.json";
    // The folders must exist before seeding, since opening an output stream does not create its
    // parent folder.
    fs::make_dirs(p.WRITABLE_ROOT);
    fs::make_dirs(p.PROJECTS_DIR);
    fs::make_dirs(p.CREDENTIALS_DIR);
    // Keys live here: owner-only.
    ::chmod(p.CREDENTIALS_DIR.c_str(), 0700);
    _seed_default_config(p);
    return p;
}

const stdfs::path& resource_root() {
    static const stdfs::path root = resolve_root(release_build_flag());
    return root;
}

stdfs::path planned_writable_root() {
    const stdfs::path& root = resource_root();
    // The packaged test must stay the same as in initialise(), or the folder named here would
    // differ from the one used.
    return _writable_root_for(root, release_build_flag() || _is_macos_app_bundle(root));
}

const Paths& paths() {
    static const Paths p = initialise(resource_root(), release_build_flag());
    return p;
}

}  // namespace app::runtime_paths
