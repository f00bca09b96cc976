#pragma once
// Which project folders have a live production job. A Pipeline holds the
// advisory lock of its folder's PIPELINE_LOCK_FILE for its whole life; the
// kernel drops it with the process, so a killed job never leaves the folder
// locked. Another process (or another window of this one) tests the lock
// before it resumes the project or rewrites its status.
#include <filesystem>

namespace app::pipeline {

namespace stdfs = std::filesystem;

// Whether some holder, in this process or another, has the folder's Pipeline lock.
bool job_lock_held(const stdfs::path& project_dir);
// Whether a job of this process's registry that has not ended works in the
// folder, or the folder's Pipeline lock is held.
bool folder_has_live_job(const stdfs::path& project_dir);

}  // namespace app::pipeline
