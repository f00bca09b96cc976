#include "app/pipeline/job_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "app/pipeline/job_registry.h"
#include "app/pipeline/pipeline.h"

namespace app::pipeline {

namespace {

stdfs::path same_folder(const stdfs::path& p) {
    std::error_code ec;
    stdfs::path out = stdfs::weakly_canonical(stdfs::absolute(p, ec), ec);
    return ec ? p.lexically_normal() : out;
}

}  // namespace

bool job_lock_held(const stdfs::path& project_dir) {
    const stdfs::path file = project_dir / PIPELINE_LOCK_FILE;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;  // no lock file: no Pipeline ever worked here
    bool held = false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) held = (errno == EWOULDBLOCK);
    ::close(fd);
    return held;
}

bool folder_has_live_job(const stdfs::path& project_dir) {
    if (project_dir.empty()) return false;
    const stdfs::path folder = same_folder(project_dir);
    for (const auto& job : REGISTRY().all()) {
        if (job.project_dir.empty() || is_terminal_state(job.state)) continue;
        if (same_folder(job.project_dir) == folder) return true;
    }
    return job_lock_held(project_dir);
}

}  // namespace app::pipeline
