#pragma once
// File helpers that raise FileError with the path and the system's reason.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace app::fs {

namespace stdfs = std::filesystem;

// Whole file as bytes.
std::string read_bytes(const stdfs::path& path);
// Whole file as strict UTF-8 text; DecodeError on bad bytes.
std::string read_utf8(const stdfs::path& path);
// Whole file as bytes into `out`, reusing its storage; `out` is left empty
// when it throws. A caller reading a large file again and again checks only
// the parts it has not seen, so the bytes are not checked as text here.
void read_bytes_into(const stdfs::path& path, std::string& out);
// Drops one leading UTF-8 byte-order mark.
std::string drop_bom(std::string bytes);
// Creates the folder and its parents; an existing folder is fine. Below a
// held folder that is gone it creates nothing (FolderGone).
void make_dirs(const stdfs::path& path);

// A folder that is never made again once it has gone from its path: the
// project a window shows. Moved or deleted meanwhile, a write below it must
// not leave a stray copy at the old place holding only that one file, so
// make_dirs refuses every folder at or below it until it is there again.
// The folder is known by its identity when held: another folder made at the
// same path (an empty one, a copy) is not it, unless a hold took that one.
// Holds are counted; one object holds one folder (absolute, as written).
class FolderHold {
public:
    using Identity = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;  // device, inode, birth time

    FolderHold() = default;
    explicit FolderHold(const stdfs::path& folder) { hold(folder); }
    ~FolderHold() { release(); }
    FolderHold(const FolderHold&) = delete;
    FolderHold& operator=(const FolderHold&) = delete;
    // Holds `folder` in place of what was held before; an empty path holds nothing.
    void hold(const stdfs::path& folder);
    void release();
    const stdfs::path& folder() const { return folder_; }

private:
    stdfs::path folder_;
    Identity identity_{};  // zero when the folder was not there
};
// The held folder at or above `path` that is not there now, or nothing.
std::optional<stdfs::path> gone_holder_of(const stdfs::path& path);
bool exists(const stdfs::path& path);  // lexists: a dangling link counts
bool is_regular_file(const stdfs::path& path);
// Whether the open file is still the one at the path (not removed or replaced).
bool same_file(int fd, const stdfs::path& path);
// Modification time in whole nanoseconds since the epoch; nothing when the
// path cannot be examined.
std::optional<long long> mtime_ns(const stdfs::path& path);
// Gives `target` the access and modification times of `source`, as a copy
// that keeps its time stamps does. Throws stdfs::filesystem_error.
void copy_times(const stdfs::path& source, const stdfs::path& target);
// Copies `source` (content, permissions, times) into the helper file `into`,
// which is removed again on failure. A FileError names the source when it
// cannot be read, and `named` (the file the copy is for, never the helper)
// when it cannot be written.
void copy_file_as(const stdfs::path& source, const stdfs::path& into, const stdfs::path& named);
// copy_file_as into the side file `side`, then renamed over `target`: a
// failed copy never leaves a torn target.
void copy_into(const stdfs::path& source, const stdfs::path& side, const stdfs::path& target);
// The current local time in a strftime format.
std::string local_time_text(const char* format);
// Local ISO-8601 time with its UTC offset ("2026-12-17T06:01:13+00:00").
std::string local_iso_now();
std::string timestamp_compact();  // year-month-day_hour-minute-second style: 20261217_060101

// An outside name (an asset or clip id) made safe as one file-name part:
// separators, control characters and NUL become "_", and a name of dots only
// becomes underscores, so it can never name a parent or another folder.
std::string neutral_name(std::string_view name);
// folder / name, after checking that the result is a direct child of folder;
// ValueError otherwise.
stdfs::path child_of(const stdfs::path& folder, const std::string& name);
// True when `path`, every link resolved, lies strictly below `root` (also
// resolved); a path that cannot be resolved is not inside.
bool lies_inside(const stdfs::path& root, const stdfs::path& path);
// The path as given when it resolves inside `root` and names a regular file:
// the only kind of file the engine reads for a service, so that a link in a
// project folder never sends a file from elsewhere on the machine.
std::optional<stdfs::path> file_inside(const stdfs::path& root, const stdfs::path& path);

}  // namespace app::fs
