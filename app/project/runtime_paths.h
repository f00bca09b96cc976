#pragma once
// Where read-only resources are read and user-owned state is written. Fixed
// once, on first use, which is at program start.
#include <filesystem>
#include <string>

namespace app::runtime_paths {

namespace stdfs = std::filesystem;

struct Paths {
    stdfs::path ROOT;                 // read-only resource root (absolute, links resolved)
    std::string APP_DATA_DIR_NAME;    // "Vantorel"
    bool PACKAGED = false;
    stdfs::path WRITABLE_ROOT;
    stdfs::path PROJECTS_DIR;
    stdfs::path CREDENTIALS_DIR;
    stdfs::path CONFIG_PATH;
};

inline constexpr const char* APP_DATA_DIR_NAME = "Vantorel";

// The process-wide values; the first call initialises them. A user data
// folder that cannot be made throws FileError; the next call tries again.
const Paths& paths();
// The user data folder the program writes into, decided as initialisation
// decides it but without making anything (to name it when it cannot be made).
stdfs::path planned_writable_root();
// The read-only resource root alone, settled without making anything: icons,
// fonts and texts can be read even when the user data folder cannot be made.
const stdfs::path& resource_root();
inline const stdfs::path& ROOT() { return resource_root(); }
inline const stdfs::path& WRITABLE_ROOT() { return paths().WRITABLE_ROOT; }
inline const stdfs::path& PROJECTS_DIR() { return paths().PROJECTS_DIR; }
inline const stdfs::path& CREDENTIALS_DIR() { return paths().CREDENTIALS_DIR; }
inline const stdfs::path& CONFIG_PATH() { return paths().CONFIG_PATH; }
inline bool PACKAGED() { return paths().PACKAGED; }

// Initialisation with explicit inputs (what paths() runs once): decides the
// writable root from VNT_USER_DATA_DIR / packaged / root, creates the folders
// and seeds the user configuration.
Paths initialise(const stdfs::path& root, bool release_build);
// The writable root for a resource root: VNT_USER_DATA_DIR, else the
// per-user folder when packaged, else the resource root itself.
stdfs::path _writable_root_for(const stdfs::path& root, bool packaged);

bool _is_macos_app_bundle(const stdfs::path& root);
stdfs::path _default_user_data_root();
void _seed_default_config(const Paths& p);
// "~" and "~user" at the start of a path expand to that user's home folder.
std::string expand_user(const std::string& path);

}  // namespace app::runtime_paths
