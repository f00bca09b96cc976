#pragma once
// The apiz asynchronous task gateway: create a task, keep its id in a resume
// file beside the result, query until completed or failed, download the
// result. Still images (still_images) and MiniMax H3 clips use it.
#include <set>
#include <string>

#include "app/base/json.h"
#include "app/media/media_core.h"
#include "app/project/models.h"

namespace app::media {
using models::VideoConfig;
using models::ImageConfig;
}

namespace app::media {

// Texts the gateway puts into error fields although nothing failed; compared
// with the stripped, lower-cased candidate.
extern const std::set<std::string> _NON_ERROR_MESSAGES;

// The gateway's public endpoint, used when the base URL setting is empty.
inline constexpr const char* APIZ_PUBLIC_ENDPOINT = "https://api.apiz.ai";

// The real failure reason of a task answer: the first `error` (of `data`,
// `data.output`, `data.result`, then the top level) that is neither empty nor
// one of the gateway's success phrases, stripped; else `fallback`.
std::string _apiz_task_error(const Json& state, const std::string& fallback);

// --- the envelope, shared by the still-image and H3 paths ---------------

// The gateway root from a base URL setting (public endpoint when empty).
std::string apiz_root(const std::string& base_url, const std::string& key);
// POST root + path with the JSON body on a fresh client; the raw answer.
http::Response apiz_post(const std::string& root, const std::string& path, const http::Headers& headers,
                         const Json& body, double timeout_seconds);
// True when the create answer's `code` is the number 200.
bool apiz_created(const Json& answer);
// The text form of data.task_id; empty for missing, empty, zero or false.
std::string apiz_task_id(const Json& answer);
// data.status as text, lower-cased; empty when missing.
std::string apiz_status(const Json& answer);
bool apiz_failed_word(const std::string& status);
// The creation failure text: `message` as text, or `fallback` when empty.
std::string apiz_create_message(const Json& answer, const std::string& fallback);
// `key` inside data.output, else inside data.result (a missing or empty
// branch counts as an empty object).
Json apiz_result_field(const Json& answer, const char* key);

// The resume file beside a target: its name with the last extension
// replaced by ".task.json".
stdfs::path apiz_resume_file(const stdfs::path& target);

// Renders one clip through the gateway's MiniMax H3 model; resumes the task
// whose id the clip's resume file holds. A create whose answer was lost
// leaves a submit marker that blocks further creates for the clip
// (MediaSubmissionUnconfirmed) until a person has checked the gateway.
// The id of the task _minimax_h3_video for `target` would resume instead of
// creating and paying for one; "" when it would create one.
std::string _minimax_h3_created_task(const stdfs::path& target);
VideoResult _minimax_h3_video(const VideoConfig& config, const std::string& prompt, std::int64_t duration,
                              const stdfs::path& target, const Cancelled& cancelled = {});

// The submit marker of a clip's H3 create.
stdfs::path apiz_submit_marker(const stdfs::path& target);

}  // namespace app::media
