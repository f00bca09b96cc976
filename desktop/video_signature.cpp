/*
 * Turns clip records and file versions into card labels and a comparable list of rows. The clip
 * records are first reduced to a set of open episodes, which the label and signature functions
 * then look up for each video. A changed path, file time, size or label therefore gives a
 * different signature. The overloads taking EpisodeMarks work from judgements passed in instead of
 * the clip records.
 */
#include "desktop/video_signature.h"

#include <sys/stat.h>

#include "app/base/value.h"
#include "app/media/video_jobs.h"
#include "desktop/progress_texts.h"

namespace desktop {

std::optional<std::pair<std::int64_t, std::int64_t>> file_version(const std::string& path) {
    struct stat st {};
    // A NUL would cut the path short and stat another file.
    if (path.empty() || path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    // Seconds and nanoseconds join into one number: 2 s and 5 ns give 2000000005, so two writes
    // within one second can still differ.
    const std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return std::make_pair(ns, static_cast<std::int64_t>(st.st_size));
}

// One open clip is enough to put its whole episode in the set. Anything but an array gives an
// empty set, and records without a readable episode are skipped.
std::set<std::int64_t> episodes_with_open_clips(const app::Json& tasks) {
    std::set<std::int64_t> open;
    if (!tasks.is_array()) return open;
    for (const auto& record : tasks) {
        if (!record.is_object()) continue;
        const auto ep = episode_of(record);
        if (!ep) continue;
        const bool completed = record.contains("status") && record["status"].is_string() && record["status"] == "completed";
        // A clip a run kept at its earlier render, its inputs changed since: not made for the boards as they are.
        const bool current = !record.contains(app::video_jobs::STALE_INPUTS) || !app::value::truthy(record[app::video_jobs::STALE_INPUTS]);
        if (!completed || !current) open.insert(*ep);
    }
    return open;
}

std::string live_video_kind(std::int64_t episode, const std::string& kind, const std::set<std::int64_t>& open_episodes) {
    return open_episodes.count(episode) ? kind + "·旧版" : kind;
}

// With old {7}, all_unjudged set and through 3, the result is {1, 2, 3, 7}: `through` limits only
// the filled range, not the episodes already marked.
std::set<std::int64_t> EpisodeMarks::unfinished(std::int64_t through) const {
    std::set<std::int64_t> out = old;
    out.insert(unjudged.begin(), unjudged.end());
    if (all_unjudged)
        for (std::int64_t episode = 1; episode <= through; ++episode) out.insert(episode);
    return out;
}

std::string live_video_kind(std::int64_t episode, const std::string& kind, const EpisodeMarks& marks) {
    // Old is tested first, so an episode both old and unjudged is labelled old.
    if (marks.old.count(episode)) return kind + "·旧版";
    return marks.known(episode) ? kind : kind + UNJUDGED_MARK;
}

std::string live_video_kind(std::int64_t episode, const std::string& kind, const app::Json& tasks) {
    return live_video_kind(episode, kind, episodes_with_open_clips(tasks));
}

VideoSignature live_video_signature(const std::vector<VideoEntry>& videos, const std::set<std::int64_t>& open_episodes) {
    VideoSignature rows;
    rows.reserve(videos.size());
    for (const auto& v : videos) {
        // A file that cannot be read keeps its row with version (0, 0), so its later appearance
        // changes the signature.
        const auto stamp = file_version(v.path).value_or(std::make_pair<std::int64_t, std::int64_t>(0, 0));
        rows.emplace_back(v.episode, v.path, stamp, live_video_kind(v.episode, v.kind, open_episodes));
    }
    return rows;
}

VideoSignature live_video_signature(const std::vector<VideoEntry>& videos, const app::Json& tasks) {
    return live_video_signature(videos, episodes_with_open_clips(tasks));
}

}  // namespace desktop
