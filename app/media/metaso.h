#pragma once
// MiniMax H3 through the MetaSo proxy: reference pictures (and the previous
// clip's last frame) are uploaded once per content into the clip folder's
// `metaso_reference_cache`, the task id is kept in "<clip stem>.metaso.task.json"
// and polled until the proxy gives the video address.
#include <optional>
#include <string>
#include <vector>

#include "app/media/media_core.h"
#include "app/project/models.h"

namespace app::media {

using models::VideoConfig;

inline constexpr const char* METASO_PUBLIC_ENDPOINT = "https://metaso.cn/api/minimax";

// "mm_file://" + the proxy's file id of the picture, uploading a 512-wide JPEG
// copy only when the cache holds no record for the picture's content.
std::string _metaso_upload_image(const std::string& root, const std::string& key, const stdfs::path& source,
                                 const stdfs::path& cache_dir);

// "<clip stem>.metaso.task.json": {"task_id"}, later the download.
stdfs::path metaso_resume_file(const stdfs::path& target);
// The id of the task _metaso_h3_video for `target` would resume instead of
// creating and paying for one; "" when it would create one.
std::string _metaso_h3_created_task(const stdfs::path& target);

VideoResult _metaso_h3_video(const VideoConfig& config, const std::string& prompt, std::int64_t duration,
                             const stdfs::path& target, const Cancelled& cancelled = {},
                             const std::vector<std::string>& reference_paths = {},
                             const std::optional<std::string>& previous_clip = std::nullopt);

}  // namespace app::media
