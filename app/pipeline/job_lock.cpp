#include "app/pipeline/job_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "app/pipeline/job_registry.h"
#include "app/pipeline/pipeline.h"

namespace app::pipeline {

namespace {

stdfs::path same_folder(const stdfs::path& p) {
    std::error_code ec;
    stdfs::path out = stdfs::weakly_canonical(stdfs::absolute(p, ec), ec);
    return ec ? p.lexically_normal() : out;
}

// A lock can only be tested by taking it: another's test holds it for an
// instant. A real holder keeps it for its whole work, so a lock found busy is
// looked at once more a moment later before anyone is refused.
constexpr auto ANOTHER_LOOK = std::chrono::milliseconds(20);

bool busy_now(const stdfs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;  // no lock file: no holder ever worked here
    bool held = false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) held = (errno == EWOULDBLOCK);
    ::close(fd);
    return held;
}

bool lock_held(const stdfs::path& file) {
    if (!busy_now(file)) return false;
    std::this_thread::sleep_for(ANOTHER_LOOK);
    return busy_now(file);
}

std::string read_small(const stdfs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[512];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    ::close(fd);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

std::optional<storage::FileLock> acquire_holder_lock(const stdfs::path& file) {
    if (auto lock = storage::FileLock::try_acquire(file)) return lock;
    std::this_thread::sleep_for(ANOTHER_LOOK);
    return storage::FileLock::try_acquire(file);
}

bool job_lock_held(const stdfs::path& project_dir) { return lock_held(project_dir / PIPELINE_LOCK_FILE); }

bool folder_has_live_job(const stdfs::path& project_dir) {
    if (project_dir.empty()) return false;
    const stdfs::path folder = same_folder(project_dir);
    for (const auto& job : REGISTRY().all()) {
        if (job.project_dir.empty() || is_terminal_state(job.state)) continue;
        if (same_folder(job.project_dir) == folder) return true;
    }
    return job_lock_held(project_dir);
}

bool images_lock_held(const stdfs::path& project_dir) {
    if (project_dir.empty()) return false;
    return lock_held(project_dir / IMAGES_LOCK_FILE);
}

std::string images_lock_work(const stdfs::path& project_dir) {
    if (!images_lock_held(project_dir)) return {};
    return read_small(project_dir / IMAGES_LOCK_FILE);
}

std::string project_busy_message(const stdfs::path& project_dir) {
    return "工程目录正被另一个任务使用：" + project_dir.string() +
           "。同一工程同时只能运行一个任务（本窗口、其他窗口或其他进程），请等该任务结束或停止后再试";
}

std::string images_busy_message(const std::string& work) {
    return "本工程正在生成图片" + (work.empty() ? std::string() : "（" + work + "）") +
           "；图片生成期间不能启动任务，请等图片生成完成后再启动";
}

ImagesLockTake take_images_lock(const stdfs::path& project_dir, const std::string& work) {
    ImagesLockTake out;
    const stdfs::path file = project_dir / IMAGES_LOCK_FILE;
    out.lock = acquire_holder_lock(file);
    if (!out.lock) {
        const std::string other = read_small(file);
        out.refusal = "本工程正在另一个窗口或进程中生成图片" + (other.empty() ? std::string() : "（" + other + "）") +
                      "；请等那边的图片生成完成后再试";
        return out;
    }
    // Held first, tested second: a job that starts from now on sees this lock.
    if (folder_has_live_job(project_dir)) {
        out.lock.reset();
        out.refusal = "本工程正有任务在运行（本窗口、其他窗口或其他进程）；任务运行期间不能生成图片，"
                      "请等任务结束或停止后再生成";
        return out;
    }
    describe_images_work(*out.lock, work);
    return out;
}

void describe_images_work(const storage::FileLock& lock, const std::string& work) {
    // A reader that comes between the two calls finds no text and says less; nothing else depends on it.
    if (::ftruncate(lock.fd(), 0) != 0) return;
    if (!work.empty()) (void)::pwrite(lock.fd(), work.data(), work.size(), 0);
}

}  // namespace app::pipeline
