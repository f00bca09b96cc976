#pragma once
// RunningHub hosted ComfyUI workflows: the local API export of the workflow
// gives the input overrides (prompt, duration, aspect ratio), the task is
// created with them, its outputs polled and the first output file
// downloaded. The task id is kept in a resume file beside the clip with a
// fingerprint of the request, so a repeated call polls the task it paid for.
#include <string>

#include "app/media/media_core.h"
#include "app/project/models.h"

namespace app::media {

using models::VideoConfig;

inline constexpr const char* RUNNINGHUB_PUBLIC_ENDPOINT = "https://www.runninghub.cn";

// The override list (`nodeInfoList`) for the workflow file.
Json _runninghub_nodes(const std::string& workflow_json, const std::string& prompt, std::int64_t duration = 12,
                       const std::string& aspect_ratio = "9:16");

// "<clip stem>.runninghub.task.json": {"task_id", "input_fingerprint", "last_status"}.
stdfs::path runninghub_resume_file(const stdfs::path& target);

VideoResult _runninghub_video(const VideoConfig& config, const std::string& prompt, std::int64_t duration,
                              const stdfs::path& target, const Cancelled& cancelled = {});
// The id of the task _runninghub_video with these arguments would resume
// instead of creating and paying for one; "" when it would create one.
std::string _runninghub_created_task(const VideoConfig& config, const std::string& prompt, std::int64_t duration,
                                     const stdfs::path& target);

}  // namespace app::media
