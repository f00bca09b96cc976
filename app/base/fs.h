#pragma once
// File helpers that raise FileError with the path and the system's reason.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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
// Creates the folder and its parents; an existing folder is fine.
void make_dirs(const stdfs::path& path);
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
