#pragma once
// Volcengine Ark Seedance video tasks: create one task from the prompt and up
// to three inline reference stills, poll it, download the video. The task id
// is kept in a resume file beside the clip with a fingerprint of the request,
// so a repeated call with the same request polls the task it already paid for.
#include <cstdint>
#include <string>
#include <vector>

#include "app/media/media_core.h"
#include "app/project/models.h"

namespace app::media {

using models::VideoConfig;

// The lengths Seedance makes, in whole seconds: any other is asked as the nearest of them.
inline constexpr std::int64_t ARK_SHORTEST_SECONDS = 2;
inline constexpr std::int64_t ARK_LONGEST_SECONDS = 15;

// "<clip stem>.ark.task.json": {"task_id", "input_fingerprint", "last_status"}.
stdfs::path ark_resume_file(const stdfs::path& target);

VideoResult _ark_video(const VideoConfig& config, const std::string& prompt, double duration,
                       const stdfs::path& target, const std::vector<std::string>& reference_paths = {},
                       const Cancelled& cancelled = {});
// The id of the task _ark_video with these arguments would resume instead of
// creating and paying for one; "" when it would create one.
std::string _ark_created_task(const VideoConfig& config, const std::string& prompt, double duration,
                              const stdfs::path& target, const std::vector<std::string>& reference_paths = {});

}  // namespace app::media
