#pragma once
// The one door through which the engine names project folders and reads and
// writes the JSON and text files inside them. Writes are atomic (temporary
// sibling + rename) and serialised by one process-wide re-entrant lock.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/json.h"

namespace app::storage {

namespace stdfs = std::filesystem;

// The projects folder, taken once from the runtime paths.
const stdfs::path& DATA();
// The process-wide storage lock.
std::recursive_mutex& _LOCK();

std::string safe_name(std::string_view value);
stdfs::path project_dir(const std::string& title, const std::string& job_id);

void write_text(const stdfs::path& path, std::string_view value);
void write_json(const stdfs::path& path, const Json& value);
// The default when nothing exists at the path; otherwise the parsed content
// (a file holding null gives null). Throws FileError, DecodeError, JsonParseError.
Json read_json(const stdfs::path& path, const Json& default_value = Json());
// Whole text file (UTF-8), or the default when nothing exists at the path.
std::string read_text(const stdfs::path& path, const std::string& default_value = "");
// The file's bytes as they are into `out`, whose storage is kept from one
// call to the next: a large file read again and again costs no fresh memory.
// Not checked as UTF-8: that is the caller's. False when nothing exists at
// the path (`out` is then empty).
bool read_bytes_into(const stdfs::path& path, std::string& out);

// One lock per file path, for read-change-write of shared project files.
std::mutex& file_lock(const stdfs::path& path);

// An advisory lock on a lock file, shared with every process of the machine;
// the kernel drops it when its holder exits or is killed, so a crash never
// leaves a stale lock. Two holders in one process exclude each other too.
class FileLock {
public:
    // Waits until the lock is held; creates the lock file (not its folder).
    static FileLock acquire(const stdfs::path& lock_file);
    // Absent while another holder has the lock.
    static std::optional<FileLock> try_acquire(const stdfs::path& lock_file);
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();
    // The open lock file, for the holder's own bookkeeping inside it.
    int fd() const { return fd_; }

private:
    explicit FileLock(int fd) : fd_(fd) {}
    static std::optional<FileLock> _open(const stdfs::path& lock_file, bool wait);
    int fd_ = -1;
};

// Whether a file name is that of a write's temporary file: "." + stem + "-" +
// eight characters of a-z, 0-9 and "_" + ".tmp".
bool is_write_temporary(std::string_view name);
// Removes temporary files left by writes that died, in `folder` (and in its
// subfolders when `recursive`); a temporary a live writer still holds is kept,
// whatever process it is in. Returns how many were removed; never throws.
std::size_t remove_stale_temporaries(const stdfs::path& folder, bool recursive = false);

// Names of the media work's own temporaries: a cover being written beside its
// thumbnail (".<stem>-<pid>-<n>.jpg"), a download in progress
// (".<name>.download-XXXXXX.part") and a join folder (".concat-XXXXXX").
bool is_cover_temporary(std::string_view name);
bool is_download_part(std::string_view name);
bool is_join_folder(std::string_view name);
// What killed work left in a project folder, swept when a job starts on it
// (under the folder's job lock): write temporaries, covers of dead processes
// in "thumbnails" folders, download parts and join folders in
// "07_final_episodes" that no live writer holds. Returns how many were
// removed; never throws.
std::size_t remove_job_leftovers(const stdfs::path& project);

// A sibling name that does not exist yet: path itself, else "stem-2.ext", ...
stdfs::path unique_path(const stdfs::path& path);

}  // namespace app::storage
