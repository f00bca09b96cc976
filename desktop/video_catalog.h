#pragma once
// The playable videos of one project folder, read straight from the disk:
// joined episodes (or the sample episodes of a pilot awaiting review), the
// finished raw clips of the clip job list, and the project's real video
// progress. No state: every call reads the folder afresh. Missing covers are
// made from the video's first frame with the local ffmpeg, and unrecorded
// episodes are decoded with it, so callers keep these calls off the GUI
// thread when a listing may meet new videos.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "app/base/json.h"
#include "desktop/video_signature.h"

namespace desktop::video_catalog {

inline constexpr const char* PILOT_LABEL = "样片·待审";
inline constexpr const char* EPISODE_LABEL = "成片";
inline constexpr const char* CLIP_LABEL = "片段";
inline constexpr int MAX_EPISODE = 200;

// Episodes 1-200 ascending, one row per number: from the active pilot while
// one awaits review, else from 07_final_episodes. Only videos that play are
// rows: the file a completed record of 07_final_episodes.json still
// describes ("video"), or any other that ffmpeg decodes to its end (once per
// version of the file). Every row carries its cover path, made when missing.
std::vector<VideoEntry> episode_videos(const std::filesystem::path& project);
// What a listing of episode_videos reads besides the videos' contents: the
// config file's version and the modification times of the folders the
// episodes and their covers come from (07_final_episodes, each "pilot_*"
// entry, and their "thumbnails" folders), by name. A video or cover added,
// removed or renamed changes its folder's time, so equal stamps list equal rows.
struct ListingStamp {
    // (name, modification time in nanoseconds, size); -1 for what is missing.
    std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> parts;
    bool readable = true;  // the project folder could be listed to its end
    bool operator==(const ListingStamp&) const = default;
};
ListingStamp episode_videos_stamp(const std::filesystem::path& project);
// True when the stamp is readable and every time in it lies more than a
// second before `now_ns` (wall clock, nanoseconds): a change after that shows
// as a new time even where the file system keeps coarse times, so the stamp
// can be trusted.
bool stamp_settled(const ListingStamp& stamp, std::int64_t now_ns);
// True when every row's cover is a non-empty regular file; a listing that
// could not cut one is worth repeating.
bool covers_ready(const std::vector<VideoEntry>& rows);
// Completed, non-empty clips of 06_video_jobs.json with their covers, stably
// sorted by episode.
std::vector<VideoEntry> clip_videos(const std::filesystem::path& project);
// Lenient integer reading of a record value; 0 when it cannot be read.
std::int64_t _as_int(const app::Json& value);

struct VideoProgress {
    double percentage = 0.0;  // 0.0-100.0, one decimal
    int clips = 0;            // distinct finished clips found
    int episodes = 0;         // playable episodes up to total_episodes
    bool operator==(const VideoProgress&) const = default;
};

// How far the video really is, from the files on disk and the clip job list.
// An episode of `old_versions` (its file older than its current clips) counts
// by its made clips, not as a finished episode.
VideoProgress video_progress(const std::filesystem::path& project, int total_episodes, int planned_clips,
                             const std::set<std::int64_t>& old_versions = {});

}  // namespace desktop::video_catalog
