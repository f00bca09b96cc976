#pragma once
// Which project folders have a live production job. A job holds an exclusive
// advisory lock on the folder's lock file for as long as it runs; the kernel
// drops it with the process, so a killed job never leaves the folder locked.
// Another process (or another window of this one) tests the lock before it
// resumes the project or rewrites its status.
#include <filesystem>

namespace app::pipeline {

namespace stdfs = std::filesystem;

// The same file a Pipeline locks over its folder for its whole life.
inline constexpr const char* JOB_LOCK_NAME = ".pipeline.lock";

class ProjectJobLock {
public:
    // Tries to take the folder's lock without waiting.
    explicit ProjectJobLock(const stdfs::path& project_dir);
    ~ProjectJobLock();
    ProjectJobLock(const ProjectJobLock&) = delete;
    ProjectJobLock& operator=(const ProjectJobLock&) = delete;
    bool acquired() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Whether some process holds the folder's job lock right now.
bool job_lock_held(const stdfs::path& project_dir);
// Whether a job of this process's registry that has not ended works in the
// folder, or another holder keeps the folder's job lock.
bool folder_has_live_job(const stdfs::path& project_dir);

}  // namespace app::pipeline
