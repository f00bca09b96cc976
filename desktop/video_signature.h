#pragma once
// Labels and the change signature of the episode video cards of the running page.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "app/base/json.h"

namespace desktop {

struct VideoEntry {
    std::int64_t episode = 0;
    std::string path;
    std::string cover;
    std::string kind;
};

// (episode, video path, (mtime ns, size), live kind)
using VideoSignatureRow = std::tuple<std::int64_t, std::string, std::pair<std::int64_t, std::int64_t>, std::string>;
using VideoSignature = std::vector<VideoSignatureRow>;

std::string live_video_kind(std::int64_t episode, const std::string& kind, const app::Json& tasks);
VideoSignature live_video_signature(const std::vector<VideoEntry>& videos, const app::Json& tasks);
// The same from the episodes that have a clip record not completed, or kept at
// an earlier render of changed inputs, worked out once for all the videos.
std::set<std::int64_t> episodes_with_open_clips(const app::Json& tasks);
std::string live_video_kind(std::int64_t episode, const std::string& kind, const std::set<std::int64_t>& open_episodes);
VideoSignature live_video_signature(const std::vector<VideoEntry>& videos, const std::set<std::int64_t>& open_episodes);

// A file's (modification time in nanoseconds, size), or nothing when its status cannot be read.
std::optional<std::pair<std::int64_t, std::int64_t>> file_version(const std::string& path);

}  // namespace desktop
