#include "desktop/video_signature.h"

#include <sys/stat.h>

#include "desktop/progress_texts.h"

namespace desktop {

std::optional<std::pair<std::int64_t, std::int64_t>> file_version(const std::string& path) {
    struct stat st {};
    // A NUL would cut the path short and stat another file.
    if (path.empty() || path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    const std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return std::make_pair(ns, static_cast<std::int64_t>(st.st_size));
}

std::string live_video_kind(std::int64_t episode, const std::string& kind, const app::Json& tasks) {
    if (!tasks.is_array()) return kind;
    for (const auto& record : tasks) {
        if (!record.is_object()) continue;
        const auto ep = episode_of(record);
        if (!ep || *ep != episode) continue;
        const bool completed = record.contains("status") && record["status"].is_string() && record["status"] == "completed";
        if (!completed) return kind + "·旧版";
    }
    return kind;
}

VideoSignature live_video_signature(const std::vector<VideoEntry>& videos, const app::Json& tasks) {
    VideoSignature rows;
    rows.reserve(videos.size());
    for (const auto& v : videos) {
        const auto stamp = file_version(v.path).value_or(std::make_pair<std::int64_t, std::int64_t>(0, 0));
        rows.emplace_back(v.episode, v.path, stamp, live_video_kind(v.episode, v.kind, tasks));
    }
    return rows;
}

}  // namespace desktop
