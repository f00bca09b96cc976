#include "app/project/storage.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <random>
#include <utility>

#include "app/base/errors.h"
#include "app/base/fs.h"
#include "app/base/text.h"
#include "app/project/runtime_paths.h"

namespace app::storage {

const stdfs::path& DATA() {
    static const stdfs::path data = runtime_paths::PROJECTS_DIR();
    return data;
}

std::recursive_mutex& _LOCK() {
    static std::recursive_mutex lock;
    return lock;
}

std::string safe_name(std::string_view raw) {
    // A folder name must be text: bytes that are no UTF-8 would make a folder
    // whose own files and messages cannot be written.
    const std::string valid = text::to_valid_utf8(raw);
    const std::string_view value = valid;
    std::string replaced;
    replaced.reserve(value.size());
    for (std::size_t i = 0; i < value.size();) {
        const std::size_t start = i;
        const char32_t c = text::next_cp(value, i);
        if (c < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' || c == '|' ||
            c == '?' || c == '*') {
            replaced.push_back('_');
        } else {
            replaced.append(value.substr(start, i - start));
        }
    }
    std::string trimmed = text::strip_chars(replaced, U" .");
    trimmed = text::left(trimmed, 60);
    return trimmed.empty() ? std::string("未命名短剧") : trimmed;
}

stdfs::path project_dir(const std::string& title, const std::string& job_id) {
    const stdfs::path path = DATA() / (safe_name(title) + "_" + text::left(job_id, 8));
    fs::make_dirs(path);
    return path;
}

namespace {

// Whether nothing is at the path (a link to nothing counts as nothing). A path
// that cannot be examined (no permission on a folder on the way) is an error,
// never a reason to hand out the default.
bool nothing_at(const stdfs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return false;
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return true;
    throw_errno(path.string(), errno);
}

using fs::same_file;

int flock_retrying(int fd, int operation) {
    int rc;
    do rc = ::flock(fd, operation);
    while (rc != 0 && errno == EINTR);
    return rc;
}

// Removes one temporary when no writer holds it. A writer locks its temporary
// from creation until it has been renamed onto the target, so a lock taken
// here on a file still at the path means its writer is gone.
bool remove_if_stale(const stdfs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    bool removed = false;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock_retrying(fd, LOCK_EX | LOCK_NB) == 0 &&
        same_file(fd, path))
        removed = ::unlink(path.c_str()) == 0;
    ::close(fd);
    return removed;
}

std::string random_part() {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<int> pick(0, 36);
    std::string out(8, 'a');
    for (auto& c : out) c = alphabet[pick(rng)];
    return out;
}

}  // namespace

void write_text(const stdfs::path& path, std::string_view value) {
    if (!text::valid_utf8(value)) throw DecodeError("文本不是有效的 UTF-8，无法写入：" + path.string());
    const stdfs::path parent = path.has_parent_path() ? path.parent_path() : stdfs::path(".");
    fs::make_dirs(parent);
    std::lock_guard guard(_LOCK());
    stdfs::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = parent / ("." + path.stem().string() + "-" + random_part() + ".tmp");
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // Failures name the file the caller writes: the temporary is ours alone.
        if (fd < 0 && errno != EEXIST) throw_errno(path.string(), errno);
        if (fd < 0) continue;
        // Held until the rename, so a sweep in another process leaves the file
        // alone; one that removed it before the lock was taken means a new name.
        if (flock_retrying(fd, LOCK_EX | LOCK_NB) != 0 || !same_file(fd, tmp)) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0) throw_errno(path.string(), EEXIST);
    struct Cleanup {
        const stdfs::path& p;
        int held = -1;
        bool done = false;
        ~Cleanup() {
            if (!done) ::unlink(p.c_str());  // failures ignored: the write's own outcome stands
            if (held >= 0) ::close(held);
        }
    } cleanup{tmp};
    cleanup.held = ::dup(fd);  // keeps the lock after the checked close below
    if (cleanup.held < 0) {
        const int e = errno;
        ::close(fd);
        throw_errno(path.string(), e);
    }
    const char* data = value.data();
    std::size_t left = value.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            throw_errno(path.string(), e);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) throw_errno(path.string(), errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw_errno(path.string(), errno);
    cleanup.done = true;
    // Temporaries of writers that were killed beside this file go now.
    remove_stale_temporaries(parent);
}

void write_json(const stdfs::path& path, const Json& value) {
    const std::string text = json::dump_pretty(value);  // before the lock
    write_text(path, text);
}

Json read_json(const stdfs::path& path, const Json& default_value) {
    if (nothing_at(path)) return default_value;
    std::lock_guard guard(_LOCK());
    const std::string text = fs::read_utf8(path);
    try {
        return json::parse(text);
    } catch (const JsonParseError& e) {
        throw JsonParseError(std::string(e.what()) + "：" + path.string(), e.pos(), e.line(), e.column());
    }
}

std::string read_text(const stdfs::path& path, const std::string& default_value) {
    if (nothing_at(path)) return default_value;
    std::lock_guard guard(_LOCK());
    return fs::read_utf8(path);
}

bool read_bytes_into(const stdfs::path& path, std::string& out) {
    // Not emptied before the reading, which reuses the storage as it stands.
    if (nothing_at(path)) {
        out.clear();
        return false;
    }
    std::lock_guard guard(_LOCK());
    fs::read_bytes_into(path, out);
    return true;
}

std::mutex& file_lock(const stdfs::path& path) {
    static std::mutex registry_lock;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::error_code ec;
    stdfs::path key = stdfs::weakly_canonical(stdfs::absolute(path, ec), ec);
    std::lock_guard guard(registry_lock);
    auto& slot = locks[key.string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

std::optional<FileLock> FileLock::_open(const stdfs::path& lock_file, bool wait) {
    for (;;) {
        const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) throw_errno(lock_file.string(), errno);
        if (flock_retrying(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
            const int e = errno;
            ::close(fd);
            if (e == EWOULDBLOCK) return std::nullopt;
            throw_errno(lock_file.string(), e);
        }
        // A lock file removed (or replaced) meanwhile guards nothing: lock the new one.
        if (same_file(fd, lock_file)) return FileLock(fd);
        ::close(fd);
    }
}

FileLock FileLock::acquire(const stdfs::path& lock_file) { return std::move(*_open(lock_file, true)); }

std::optional<FileLock> FileLock::try_acquire(const stdfs::path& lock_file) { return _open(lock_file, false); }

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

bool is_write_temporary(std::string_view name) {
    constexpr std::string_view suffix = ".tmp";
    constexpr std::size_t random_len = 8;
    if (name.size() < 1 + 1 + random_len + suffix.size() || name.front() != '.' ||
        name.substr(name.size() - suffix.size()) != suffix)
        return false;
    const std::size_t random_at = name.size() - suffix.size() - random_len;
    if (name[random_at - 1] != '-') return false;
    for (std::size_t i = random_at; i < random_at + random_len; ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

std::size_t remove_stale_temporaries(const stdfs::path& folder, bool recursive) {
    std::size_t removed = 0;
    const auto consider = [&](const stdfs::directory_entry& entry) {
        if (!is_write_temporary(entry.path().filename().string())) return;
        if (remove_if_stale(entry.path())) ++removed;
    };
    std::error_code ec;
    const auto options = stdfs::directory_options::skip_permission_denied;
    if (recursive) {
        for (stdfs::recursive_directory_iterator it(folder, options, ec), end; !ec && it != end; it.increment(ec))
            consider(*it);
    } else {
        for (stdfs::directory_iterator it(folder, options, ec), end; !ec && it != end; it.increment(ec)) consider(*it);
    }
    return removed;
}

namespace {

bool all_of(std::string_view s, bool (*ok)(char)) {
    for (const char c : s)
        if (!ok(c)) return false;
    return !s.empty();
}
bool digit(char c) { return c >= '0' && c <= '9'; }
bool alnum(char c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The process id in a cover temporary's name.
long cover_owner(std::string_view name) {
    const std::string_view stem = name.substr(0, name.rfind('.'));
    const std::size_t counter = stem.rfind('-');
    const std::size_t pid = stem.rfind('-', counter - 1);
    return std::strtol(std::string(stem.substr(pid + 1, counter - pid - 1)).c_str(), nullptr, 10);
}

bool owner_dead(long pid) {
    if (pid <= 0) return false;
    if (pid == static_cast<long>(::getpid())) return false;  // a cover this process may be making now
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Removes a join folder when no join holds it. A join locks its folder until
// it is done, so a lock taken here means the join died; a folder holding
// anything but files is not ours to remove.
bool remove_join_folder_if_stale(const stdfs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    bool removed = false;
    if (flock_retrying(fd, LOCK_EX | LOCK_NB) == 0 && same_file(fd, path)) {
        std::error_code ec;
        bool only_files = true;
        for (stdfs::directory_iterator it(path, ec), end; !ec && it != end && only_files; it.increment(ec))
            only_files = it->is_regular_file(ec) && !it->is_symlink(ec);
        if (!ec && only_files) removed = stdfs::remove_all(path, ec) > 0 && !ec;
    }
    ::close(fd);
    return removed;
}

}  // namespace

bool is_cover_temporary(std::string_view name) {
    constexpr std::string_view suffix = ".jpg";
    if (name.size() < 1 + suffix.size() || name.front() != '.' || name.substr(name.size() - suffix.size()) != suffix)
        return false;
    const std::string_view stem = name.substr(1, name.size() - 1 - suffix.size());
    const std::size_t counter = stem.rfind('-');
    if (counter == std::string_view::npos || counter == 0) return false;
    const std::size_t pid = stem.rfind('-', counter - 1);
    if (pid == std::string_view::npos || pid == 0) return false;
    return all_of(stem.substr(counter + 1), digit) && all_of(stem.substr(pid + 1, counter - pid - 1), digit);
}

bool is_download_part(std::string_view name) {
    constexpr std::string_view middle = ".download-";
    constexpr std::string_view suffix = ".part";
    constexpr std::size_t random_len = 6;
    if (name.size() < 2 + middle.size() + random_len + suffix.size() || name.front() != '.' ||
        name.substr(name.size() - suffix.size()) != suffix)
        return false;
    const std::size_t random_at = name.size() - suffix.size() - random_len;
    return name.substr(random_at - middle.size(), middle.size()) == middle &&
           all_of(name.substr(random_at, random_len), alnum);
}

bool is_join_folder(std::string_view name) {
    constexpr std::string_view prefix = ".concat-";
    return name.size() == prefix.size() + 6 && name.substr(0, prefix.size()) == prefix &&
           all_of(name.substr(prefix.size()), alnum);
}

std::size_t remove_job_leftovers(const stdfs::path& project) {
    std::size_t removed = 0;
    std::vector<stdfs::path> joins;
    std::error_code ec;
    const auto options = stdfs::directory_options::skip_permission_denied;
    for (stdfs::recursive_directory_iterator it(project, options, ec), end; !ec && it != end; it.increment(ec)) {
        const stdfs::path path = it->path();
        const std::string name = path.filename().string();
        const std::string folder = path.parent_path().filename().string();
        std::error_code type_ec;
        if (it->is_symlink(type_ec)) continue;
        if (it->is_directory(type_ec)) {
            if (folder == "07_final_episodes" && is_join_folder(name)) {
                joins.push_back(path);
                it.disable_recursion_pending();
            }
            continue;
        }
        if (!it->is_regular_file(type_ec)) continue;
        if (is_write_temporary(name) || is_download_part(name)) {
            // Writers and downloads hold a lock on their file while they live.
            if (remove_if_stale(path)) ++removed;
        } else if (folder == "thumbnails" && is_cover_temporary(name) && owner_dead(cover_owner(name))) {
            std::error_code rm;
            if (stdfs::remove(path, rm)) ++removed;
        }
    }
    for (const auto& join : joins)
        if (remove_join_folder_if_stale(join)) ++removed;
    return removed;
}

stdfs::path unique_path(const stdfs::path& path) {
    if (!fs::exists(path)) return path;
    const stdfs::path parent = path.parent_path();
    const std::string stem = path.stem().string();
    const std::string ext = path.extension().string();
    for (int n = 2;; ++n) {
        stdfs::path candidate = parent / (stem + "-" + std::to_string(n) + ext);
        if (!fs::exists(candidate)) return candidate;
    }
}

}  // namespace app::storage
