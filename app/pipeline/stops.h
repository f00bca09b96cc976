#pragma once
// Stop requests shared through the project folder: the whole-job flag file,
// one small file per clip, and the stop edits of the clip job list.
#include <filesystem>
#include <optional>
#include <string>

#include "app/base/json.h"

namespace app::pipeline {

namespace stdfs = std::filesystem;

inline constexpr const char* STOP_FLAG_NAME = "STOP_REQUESTED";
inline constexpr const char* CLIP_STOPS_DIR = "clip_stops";
inline constexpr const char* VIDEO_JOBS_FILE = "06_video_jobs.json";

// Local time without zone, microseconds unless zero: 2026-03-01T14:05:09.123456.
std::string local_stop_stamp();

stdfs::path stop_signal_path(const stdfs::path& project_dir);
bool request_stop(const stdfs::path& project_dir);
void clear_stop_signal(const stdfs::path& project_dir);
bool is_stop_requested(const stdfs::path& project_dir);

// Episode as text (an integer without leading zero, a text unchanged), "_",
// clip id; every code point outside A-Z a-z 0-9 _ - becomes one "_".
std::string clip_stop_name(const Json& episode, const Json& clip_id);
stdfs::path clip_stop_signal_path(const stdfs::path& project_dir, const Json& episode, const Json& clip_id);
bool request_clip_stop(const stdfs::path& project_dir, const Json& episode, const Json& clip_id);
bool is_clip_stop_requested(const stdfs::path& project_dir, const Json& episode, const Json& clip_id);
void clear_clip_stop_signal(const stdfs::path& project_dir, const Json& episode, const Json& clip_id);
void clear_all_clip_stops(const stdfs::path& project_dir);

// Marks the matching unfinished clip records of 06_video_jobs.json cancelled.
// The updated list, or nullopt when nothing was read, changed or written.
// Holds the file's lock (storage::file_lock) across the read and the write;
// every writer of the list takes the same lock.
std::optional<Json> mark_clip_stopped_locally(const stdfs::path& project_dir, const Json& episode,
                                              const Json& clip_id);

}  // namespace app::pipeline
