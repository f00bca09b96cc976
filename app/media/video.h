#pragma once
// The one front door through which the engine renders a clip: the `mode`
// setting picks the service, failed attempts are repeated (except on the
// hosted workflow, which guards its own paid submission), and the outside
// clients' error families become the media errors.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/media/media_core.h"
#include "app/project/models.h"

namespace app::media {

using models::VideoConfig;

// Receives a VideoProgressEvent record {task_id, status, elapsed_seconds, provider}.
using Progress = std::function<void(const Json&)>;

// Everything one clip request carries; each backend takes what it needs.
struct VideoCall {
    const VideoConfig& config;
    std::string prompt;
    std::int64_t duration = 0;
    stdfs::path target;
    Json reference_paths = Json::array();  // paths, or [slot, path] pairs for the hosted workflow
    Cancelled cancelled;
    Json dialogue = Json::array();
    std::optional<std::string> previous_clip;
    Progress progress;
    // Folders the clip's project was in before, as its records name them.
    std::vector<std::string> earlier_project_dirs;

    // The reference paths as plain paths (the path of a [slot, path] pair).
    std::vector<std::string> paths() const;
};

using VideoBackend = std::function<VideoResult(const VideoCall&)>;

// The dispatch table: mode word to backend, each adapting the call to its
// service's argument order.
const std::map<std::string, VideoBackend>& video_backends();

// The id of the task the service already holds for exactly this call: the
// task record beside `call.target` that the call's backend resumes instead of
// creating (and paying for) a new task, by the backend's own comparison of
// inputs. "" when the call would create one; for a service that keeps no
// such record here (the local motion comic) or whose inputs are read from
// the service itself (the Zealman panel); and when the record or the inputs
// cannot be read (the call would fail or create).
std::string created_task(const VideoCall& call);

// The lengths the service of `mode` makes a clip at, where it makes only
// some: a clip asked for another is made at the nearest end. None where the
// service takes the length as asked.
struct LengthRange {
    std::int64_t shortest = 0, longest = 0;
};
std::optional<LengthRange> length_range(const std::string& mode);
// The whole seconds a clip of `seconds` is made at by the service of `mode`.
std::int64_t made_length(const std::string& mode, double seconds);
// The whole seconds a clip whose board gives `length` (its duration_seconds)
// is made at, when the service of `mode` cannot make it as written; nothing
// when it can, states no range, or `length` is no positive number.
std::optional<std::int64_t> length_made_otherwise(const std::string& mode, const Json& length);

VideoResult generate_video(const VideoConfig& config, const std::string& prompt, std::int64_t duration,
                           const stdfs::path& target, const Json& reference_paths = Json::array(),
                           const Cancelled& cancelled = {}, const Json& dialogue = Json::array(),
                           const std::optional<std::string>& previous_clip = std::nullopt,
                           const Progress& progress = {}, const std::vector<std::string>& earlier_project_dirs = {});

// The same with another dispatch table.
VideoResult generate_video(const VideoCall& call, const std::map<std::string, VideoBackend>& backends);

}  // namespace app::media
