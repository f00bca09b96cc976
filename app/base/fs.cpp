/*
 * Reads, copies, creates and checks files with POSIX calls and std::filesystem, raising failures
 * of reading, copying and folder making as exceptions that carry the path. Held folders live in
 * one process-wide table behind a mutex: FolderHold adds and removes counted entries,
 * gone_holder_of compares them with the disk, and make_dirs asks it before it creates anything. A
 * copy is finished in a helper file first and renamed over its target last. The containment checks
 * resolve links on both sides before they compare paths.
 */
#include "app/base/fs.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "app/base/errors.h"
#include "app/base/system_errors.h"
#include "app/base/text.h"

namespace app {

// Takes the error number by value: a caller that must close a descriptor or remove a file first
// keeps errno in a local, since the cleanup call may overwrite it.
[[noreturn]] void throw_errno(const std::string& path, int err) {
    throw FileError(path, system_error_text(err), err);
}

namespace fs {

std::string read_bytes(const stdfs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_errno(path.string(), errno);
    struct stat st {};
    // Opening a folder read-only succeeds, so it is told apart here, before the first read.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw_errno(path.string(), EISDIR);
    }
    std::string out;
    // The size is just a hint for the storage. The loop reads until read returns 0, so a file that
    // reports size 0 but has content, as those under /proc do, is still read whole.
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal came before any byte was read; nothing is lost by asking again.
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            throw_errno(path.string(), e);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::string read_utf8(const stdfs::path& path) {
    std::string bytes = read_bytes(path);
    // The offset counts bytes from 0, and npos means that the whole text is valid.
    const std::size_t bad = text::invalid_utf8_at(bytes);
    if (bad != std::string::npos)
        throw DecodeError("文件不是有效的 UTF-8 文本（第 " + std::to_string(bad) + " 字节）：" + path.string());
    return bytes;
}

namespace {

// Fresh storage of megabytes is mapped in by one call instead of a page fault
// per page as the reading first touches it: in a virtual machine each fault
// costs tens of microseconds. Only a hint: a kernel without it leaves the
// pages to be faulted in as before.
void populate(char* data, std::size_t size) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Rounds the start up and the end down to whole pages, so memory next to the string is not
    // touched. With 4096-byte pages, 10000 bytes at address 4196 give first = 8192 and last =
    // 12288: one page. A block that holds no whole page gives last <= first and is skipped.
    const auto first = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
    const auto last = (reinterpret_cast<std::uintptr_t>(data) + size) / page * page;
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
}

}  // namespace

void read_bytes_into(const stdfs::path& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // The caller's string still holds the previous reading, so it is emptied before each
        // throw; storage is kept for the next attempt.
        out.clear();
        throw_errno(path.string(), errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        out.clear();
        throw_errno(path.string(), EISDIR);
    }
    // Read straight into the kept storage, with room for a file that grows a
    // little between readings; one that grew meanwhile is read to its end. The
    // storage is not emptied first: resizing it then zeroes only what it grows
    // by, not the whole file's size at every reading.
    std::size_t used = 0;
    // The extra byte leaves room for the read that reports the end, so an unchanged file never
    // causes a doubling. A file of 100000 bytes expects 100001 and, when storage is short,
    // reserves 125001. Small or empty files get at least 65536.
    const std::size_t expected = std::max<std::size_t>(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 0, 1 << 16);
    if (out.capacity() < expected) {
        out.reserve(expected + expected / 4);
        populate(out.data(), out.capacity());
    }
    out.resize(expected);
    while (true) {
        // A read with no room left would return 0 and look like the end of the file. The size is
        // at least 65536 here, so doubling always makes room.
        if (used == out.size()) out.resize(out.size() * 2);
        const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            out.clear();
            throw_errno(path.string(), e);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Cuts off the spare room and whatever remained of a longer earlier reading behind the new
    // bytes.
    out.resize(used);
}

std::string drop_bom(std::string bytes) {
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
    return bytes;
}

namespace {

// A folder by its device, inode and birth time; zero when nothing was there.
// An inode freed by a deletion is often given at once to the next folder
// made; the birth time (where the file system keeps one) tells them apart.
using FolderId = FolderHold::Identity;

std::optional<FolderId> folder_id(const stdfs::path& folder) {
    struct statx st {};
    // Links are followed, so a link to a folder is known by the folder it leads to. A path that
    // cannot be examined and one that is not a folder give the same answer: nothing.
    if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_TYPE | STATX_INO | STATX_BTIME, &st) != 0 || !S_ISDIR(st.stx_mode))
        return std::nullopt;
    // The mask tells whether the file system filled in the birth time; without it the value is 0
    // and device and inode decide alone. 2 s and 5 ns become 2000000005.
    const std::uint64_t born = (st.stx_mask & STATX_BTIME)
                                   ? static_cast<std::uint64_t>(st.stx_btime.tv_sec) * 1000000000ULL + st.stx_btime.tv_nsec
                                   : 0;
    // Major and minor device numbers share one value: major 8 with minor 1 gives 34359738369.
    return FolderId{(static_cast<std::uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor, st.stx_ino, born};
}

// Guards the table of holds(). Both are made at first use, so a hold taken during static
// initialization finds them ready. The mutex is not recursive: code that has it must not call hold
// or release.
std::mutex& holds_lock() {
    static std::mutex lock;
    return lock;
}

// Held folders by path, each with the counted identities it was held as.
std::map<stdfs::path, std::map<FolderId, int>>& holds() {
    static std::map<stdfs::path, std::map<FolderId, int>> held;
    return held;
}

// The key is absolute and normalized as text: "a/./b/../c" becomes the current folder plus "a/c".
// Links are not resolved, so one folder reached by two paths has two keys. If the current folder
// cannot be found, the path stays relative.
stdfs::path hold_key(const stdfs::path& folder) {
    std::error_code ec;
    const stdfs::path absolute = stdfs::absolute(folder, ec);
    return (ec ? folder : absolute).lexically_normal();
}

// Whether `path` is `folder` or lies below it, by their parts.
bool at_or_below(const stdfs::path& path, const stdfs::path& folder) {
    // Comparing whole parts keeps "/a/bc" from counting as below "/a/b", which a comparison of
    // characters would allow.
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty() && std::next(f) == folder.end()) return true;  // a trailing separator
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

}  // namespace

void FolderHold::hold(const stdfs::path& folder) {
    const stdfs::path key = folder.empty() ? stdfs::path() : hold_key(folder);
    // Holding the same path again keeps the identity taken at the first hold, even if another
    // folder has since appeared there. To accept the new one, release first.
    if (key == folder_) return;
    // Must come before the lock below, as release takes the same mutex.
    release();
    if (key.empty()) return;
    // The disk is asked before the lock is taken, so a slow file system does not stall other
    // holders. A folder not there yet is recorded with the zero identity.
    identity_ = folder_id(key).value_or(FolderId{});
    std::lock_guard guard(holds_lock());
    ++holds()[key][identity_];
    folder_ = key;
}

void FolderHold::release() {
    if (folder_.empty()) return;
    std::lock_guard guard(holds_lock());
    if (auto it = holds().find(folder_); it != holds().end()) {
        // Entries vanish with their last hold, so the table lists just what is held now. Two
        // objects on one folder count 2; the first release leaves 1 and the folder stays
        // protected.
        if (auto id = it->second.find(identity_); id != it->second.end() && --id->second <= 0) it->second.erase(id);
        if (it->second.empty()) holds().erase(it);
    }
    folder_.clear();
    identity_ = {};
}

// Copies the matching entries under the lock and examines the disk after it is released. The map
// sorts a folder before those below it, so the outermost gone folder is the one reported. A held
// folder that is not there now counts as gone even if it was missing when it was held.
std::optional<stdfs::path> gone_holder_of(const stdfs::path& path) {
    std::vector<std::pair<stdfs::path, std::vector<FolderId>>> above;
    {
        std::lock_guard guard(holds_lock());
        if (holds().empty()) return std::nullopt;
        const stdfs::path key = hold_key(path);
        for (const auto& [folder, ids] : holds()) {
            if (!at_or_below(key, folder)) continue;
            above.emplace_back(folder, std::vector<FolderId>{});
            for (const auto& [id, count] : ids) above.back().second.push_back(id);
        }
    }
    for (const auto& [folder, ids] : above) {
        const std::optional<FolderId> now = folder_id(folder);
        if (!now) return folder;
        // One held as it is now, or held before it was there, keeps it; a
        // folder made anew at the path after the hold is not the one held.
        if (std::none_of(ids.begin(), ids.end(), [&](const FolderId& id) { return id == *now || id == FolderId{}; }))
            return folder;
    }
    return std::nullopt;
}

void make_dirs(const stdfs::path& path) {
    if (path.empty()) return;
    if (const auto gone = gone_holder_of(path)) throw FolderGone(gone->string());
    std::error_code ec;
    stdfs::create_directories(path, ec);
    if (ec) {
        // create_directories reports an existing non-folder as EEXIST-like errors.
        if (ec.category() == std::generic_category() || ec.category() == std::system_category())
            throw_errno(path.string(), ec.value());
        throw FileError(path.string(), system_error_text(ec), ec.value());
    }
    // An absence of errors does not yet prove that a folder is at the path, so it is examined once
    // more.
    if (!stdfs::is_directory(path, ec)) throw_errno(path.string(), EEXIST);
}

bool exists(const stdfs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Device and inode together name a file. The path is examined without following links, so a link
// put in the file's place counts as a replacement even if it leads to the open file. A failure of
// either call means not the same.
bool same_file(int fd, const stdfs::path& path) {
    struct stat open_st {}, path_st {};
    if (::fstat(fd, &open_st) != 0 || ::lstat(path.c_str(), &path_st) != 0) return false;
    return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

// Follows links, unlike exists: a link to a regular file counts, a dangling one does not.
bool is_regular_file(const stdfs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The result and its terminator must fit the 64 bytes; the formats used below need 24 characters
// at most.
std::string local_time_text(const char* format) {
    const std::time_t t = std::time(nullptr);
    std::tm tm {};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

std::string local_iso_now() {
    std::string s = local_time_text("%Y-%m-%dT%H:%M:%S%z");
    // +0800 -> +08:00
    if (s.size() >= 5) s.insert(s.size() - 2, ":");
    return s;
}

std::string timestamp_compact() { return local_time_text("%Y%m%d_%H%M%S"); }

std::optional<long long> mtime_ns(const stdfs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

void copy_times(const stdfs::path& source, const stdfs::path& target) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0)
        throw stdfs::filesystem_error("stat", source, std::error_code(errno, std::generic_category()));
    // utimensat expects the access time first and the modification time second.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, target.c_str(), times, 0) != 0)
        throw stdfs::filesystem_error("utimensat", target, std::error_code(errno, std::generic_category()));
}

void copy_file_as(const stdfs::path& source, const stdfs::path& into, const stdfs::path& named) {
    struct Fd {
        int fd = -1;
        ~Fd() {
            if (fd >= 0) ::close(fd);
        }
    } in, out;
    in.fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0) throw_errno(source.string(), errno);
    // Checked before the helper is opened, so a refused source leaves an existing helper as it
    // was.
    if (!S_ISREG(st.st_mode)) throw_errno(source.string(), EISDIR);
    // Opening the helper empties it: it must not be the source itself.
    struct stat there {};
    // Device and inode also catch a hard or symbolic link to the source, which a comparison of
    // paths would miss.
    if (::stat(into.c_str(), &there) == 0 && there.st_dev == st.st_dev && there.st_ino == st.st_ino)
        throw_errno(source.string(), EEXIST);
    out.fd = ::open(into.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
    if (out.fd < 0) throw_errno(named.string(), errno);
    // Made after the helper is open, so a failed open removes nothing. From here on each throw
    // unlinks the helper, until keep is set at the very end.
    struct Drop {
        const stdfs::path& path;
        bool keep = false;
        ~Drop() {
            if (!keep) ::unlink(path.c_str());
        }
    } drop{into};
    std::string buffer(1 << 16, '\0');
    for (;;) {
        const ssize_t got = ::read(in.fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw_errno(source.string(), errno);
        if (got == 0) break;
        // A write may take less than it was given: if 40000 of 65536 bytes went out, the next turn
        // writes the remaining 25536.
        for (ssize_t put = 0; put < got;) {
            const ssize_t n = ::write(out.fd, buffer.data() + put, static_cast<std::size_t>(got - put));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw_errno(named.string(), errno);
            put += n;
        }
    }
    // The times as the source has them now: reading it moved its access time.
    if (::fstat(in.fd, &st) != 0) throw_errno(source.string(), errno);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    // Done after the last write, which would move the modification time again and may clear
    // set-user-ID bits. The mode given at opening was also narrowed by the umask; fchmod is not.
    if (::fchmod(out.fd, st.st_mode & 07777) != 0 || ::futimens(out.fd, times) != 0) throw_errno(named.string(), errno);
    // Some file systems report a failed write as late as the close, so its result counts. The
    // descriptor is marked closed before the throw, or the destructor would close a number that
    // another thread may have been given meanwhile.
    const int closed = ::close(out.fd);
    out.fd = -1;
    if (closed != 0) throw_errno(named.string(), errno);
    drop.keep = true;
}

void copy_into(const stdfs::path& source, const stdfs::path& side, const stdfs::path& target) {
    copy_file_as(source, side, target);
    // The rename replaces the target in one step, provided that both lie on the same file system.
    // copy_file_as removes the side file on its own failures, so just this one needs the unlink
    // here.
    if (::rename(side.c_str(), target.c_str()) != 0) {
        const int e = errno;
        ::unlink(side.c_str());
        throw_errno(target.string(), e);
    }
}

std::string neutral_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        // Replaces byte for byte, so the length stays the same and UTF-8 bytes from 0x80 up pass
        // unchanged: "a/b" becomes "a_b".
        out.push_back(u < 0x20 || c == '/' || c == '\\' || u == 0x7f ? '_' : c);
    }
    // ".." becomes "__". An empty name stays empty, which child_of refuses.
    if (out.find_first_not_of('.') == std::string::npos) out.assign(out.size(), '_');
    return out;
}

stdfs::path child_of(const stdfs::path& folder, const std::string& name) {
    const stdfs::path leaf(name);
    // The system ends a path at its first NUL, so a name containing one would reach another file
    // than the text says.
    if (name.empty() || name == "." || name == ".." || leaf.has_parent_path() || leaf.is_absolute() ||
        name.find('\0') != std::string::npos)
        throw ValueError("文件名不能离开所在目录：" + name);
    return folder / leaf;
}

namespace {

// `resolved` must already be free of links. For root "/a/b", "/a/b/c" gives "c" and is below;
// "/a/bc" gives "../bc" and is not; the root itself gives "." and is not.
bool below(const stdfs::path& root, const stdfs::path& resolved) {
    std::error_code ec;
    const stdfs::path base = stdfs::weakly_canonical(stdfs::absolute(root, ec), ec);
    if (ec) return false;
    const stdfs::path rel = resolved.lexically_relative(base);
    return !rel.empty() && rel != "." && *rel.begin() != "..";
}

}  // namespace

bool lies_inside(const stdfs::path& root, const stdfs::path& path) {
    std::error_code ec;
    // The weak form also takes a path whose last parts do not exist yet, so a file about to be
    // written can be checked.
    const stdfs::path resolved = stdfs::weakly_canonical(stdfs::absolute(path, ec), ec);
    return !ec && below(root, resolved);
}

std::optional<stdfs::path> file_inside(const stdfs::path& root, const stdfs::path& path) {
    if (path.empty()) return std::nullopt;
    std::error_code ec;
    // Unlike in lies_inside, each part must exist. The checks run on the resolved file, while the
    // caller gets back the path as it was given.
    const stdfs::path resolved = stdfs::canonical(stdfs::absolute(path, ec), ec);
    if (ec || !stdfs::is_regular_file(resolved, ec) || ec || !below(root, resolved)) return std::nullopt;
    return path;
}

}  // namespace fs
}  // namespace app
