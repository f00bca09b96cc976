#pragma once
// Which project folders have a live production job, and which have pictures
// being made. A Pipeline holds the advisory lock of its folder's
// PIPELINE_LOCK_FILE for its whole life; picture work of the desktop (a
// step-5 batch or a single regeneration, of any window or process) holds the
// folder's IMAGES_LOCK_FILE for its life. The kernel drops both with the
// process, so a killed holder never leaves the folder locked. Each side takes
// its own lock before it tests the other's, so a job and picture work never
// both start on one folder: at least one of the two sees the other.
#include <filesystem>
#include <optional>
#include <string>

#include "app/project/storage.h"

namespace app::pipeline {

namespace stdfs = std::filesystem;

// The hidden lock file picture work holds in its project folder while it runs.
inline constexpr const char* IMAGES_LOCK_FILE = ".images.lock";

// The lock of `file` for a holder's whole work, tried once more a moment
// later when busy: another's test of a lock holds it for an instant.
std::optional<storage::FileLock> acquire_holder_lock(const stdfs::path& file);

// Whether some holder, in this process or another, has the folder's Pipeline lock.
bool job_lock_held(const stdfs::path& project_dir);
// Whether a job of this process's registry that has not ended works in the
// folder, or the folder's Pipeline lock is held.
bool folder_has_live_job(const stdfs::path& project_dir);

// Whether some holder, in this process or another, has the folder's picture lock.
bool images_lock_held(const stdfs::path& project_dir);
// What the picture lock's holder said it makes; empty when it is not held or said nothing.
std::string images_lock_work(const stdfs::path& project_dir);

// The refusal of a job start while another job works in the folder.
std::string project_busy_message(const stdfs::path& project_dir);
// The refusal of a job start while pictures of the project are being made.
std::string images_busy_message(const std::string& work);

// The folder's picture lock for one holder, or the text that refuses it: a job
// works in the folder, or another holder makes pictures there.
struct ImagesLockTake {
    std::optional<storage::FileLock> lock;
    std::string refusal;
};
// `work`: what the holder makes, for the refusals others are shown.
ImagesLockTake take_images_lock(const stdfs::path& project_dir, const std::string& work);
// Replaces what the holder of `lock` says it makes.
void describe_images_work(const storage::FileLock& lock, const std::string& work);

}  // namespace app::pipeline
