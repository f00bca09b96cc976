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

// What a window knows of its joined episodes as it draws them: those it
// knows to be old versions, and those whose judgement is still on its way,
// drawn as not known yet: neither finished nor old.
struct EpisodeMarks {
    std::set<std::int64_t> old;
    std::set<std::int64_t> unjudged;
    bool all_unjudged = false;  // no judgement answers for the files as they are now
    bool known(std::int64_t episode) const {
        return old.count(episode) || !(all_unjudged || unjudged.count(episode));
    }
    bool finished(std::int64_t episode) const { return !old.count(episode) && known(episode); }
    // Those of episodes 1 to `through` (and any other known old or not yet
    // known) that are not known finished: what a count of finished ones leaves out.
    std::set<std::int64_t> unfinished(std::int64_t through) const;
};
// The mark of an episode whose judgement is on its way.
inline constexpr const char* UNJUDGED_MARK = "·核对中";
// `kind` followed by "·旧版" for an episode known old, by UNJUDGED_MARK for one not known yet.
std::string live_video_kind(std::int64_t episode, const std::string& kind, const EpisodeMarks& marks);

// A file's (modification time in nanoseconds, size), or nothing when its status cannot be read.
std::optional<std::pair<std::int64_t, std::int64_t>> file_version(const std::string& path);

}  // namespace desktop
