#pragma once
// Short display texts of clip job records: one clip's status cell and the
// progress sentence of the video waiting indicators.
#include <optional>
#include <string>

#include "app/base/json.h"

namespace desktop {

std::string clip_status_text(const app::Json& job);
std::string video_progress_text(const app::Json& tasks, const std::string& active_clip_id = "");
// A record's episode number (integer, truncated float, whole-number text), or nothing.
std::optional<std::int64_t> episode_of(const app::Json& item);

}  // namespace desktop
