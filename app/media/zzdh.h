#pragma once
// MiniMax H3 through the zzdh animation gateway: reference pictures and the
// previous clip's last frame go inline as base64, the task id is kept with a
// fingerprint of the inputs in "<clip stem>.zzdh.task.json", so the same
// inputs never pay twice; the finished MP4 is fetched from the gateway.
#include <optional>
#include <string>
#include <vector>

#include "app/media/media_core.h"
#include "app/project/models.h"
#include "app/project/providers.h"

namespace app::media {

using models::VideoConfig;

using providers::ZZDH_PUBLIC_ENDPOINT;
inline constexpr const char* ZZDH_DEFAULT_MODEL = "zzdh-minimax-h3-限时优惠-480p";

// The 64-hex input fingerprint stored beside the task id.
std::string _zzdh_fingerprint(const VideoConfig& config, const std::string& prompt, std::int64_t duration,
                              const std::vector<std::string>& reference_paths,
                              const std::optional<std::string>& previous_clip);

// "<clip stem>.zzdh.task.json": {"task_id", "input_fingerprint"}.
stdfs::path zzdh_resume_file(const stdfs::path& target);
// The id of the task _zzdh_h3_video with these arguments would resume instead
// of creating and paying for one; "" when it would create one.
std::string _zzdh_created_task(const VideoConfig& config, const std::string& prompt, std::int64_t duration,
                               const stdfs::path& target, const std::vector<std::string>& reference_paths = {},
                               const std::optional<std::string>& previous_clip = std::nullopt);

VideoResult _zzdh_h3_video(const VideoConfig& config, const std::string& prompt, std::int64_t duration,
                           const stdfs::path& target, const Cancelled& cancelled = {},
                           const std::vector<std::string>& reference_paths = {},
                           const std::optional<std::string>& previous_clip = std::nullopt);

}  // namespace app::media
