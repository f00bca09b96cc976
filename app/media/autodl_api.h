#pragma once
// AutoDL hosted ComfyUI workflows. A clip costs one paid submit request, so
// the client never sends it twice for the same inputs: a fingerprint of the
// inputs, a per-clip state file with the task id, a submit marker that is on
// disk before the request leaves, a per-clip lock held across processes, and
// a strict classification of every submit outcome. Status queries and late
// downloads of a known task never submit anything.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/base/errors.h"
#include "app/base/http.h"
#include "app/base/json.h"
#include "app/media/input_files.h"
#include "app/project/models.h"
#include "app/project/providers.h"

namespace app::autodl_api {

namespace stdfs = std::filesystem;
using models::VideoConfig;
using Cancelled = std::function<bool()>;
using Progress = std::function<void(const Json&)>;

// ---- errors ------------------------------------------------------------------

class AutoDLAPIError : public Error {
public:
    using Error::Error;
};

class AutoDLAPICancelled : public AutoDLAPIError {
public:
    using AutoDLAPIError::AutoDLAPIError;
};

class AutoDLAPIPending : public AutoDLAPIError {
public:
    AutoDLAPIPending(const std::string& message, std::string task_id, std::string status, std::int64_t elapsed_seconds)
        : AutoDLAPIError(message),
          task_id(std::move(task_id)),
          status(std::move(status)),
          elapsed_seconds(elapsed_seconds) {}
    std::string task_id;
    std::string status;
    std::int64_t elapsed_seconds;
};

class AutoDLAPIUnconfirmed : public AutoDLAPIError {
public:
    using AutoDLAPIError::AutoDLAPIError;
};

// A known task stayed unreadable after the read retries; generate turns it
// into AutoDLAPIPending.
class _AutoDLReadUnavailable : public AutoDLAPIError {
public:
    using AutoDLAPIError::AutoDLAPIError;
};

// ---- constants ---------------------------------------------------------------

inline constexpr const char* DEFAULT_BASE = providers::AUTODL_API_BASE;
inline constexpr const char* DEFAULT_WORKFLOW = "minimax_h3_zm_u24";
inline constexpr const char* DEFAULT_RESOLUTION = "768p竖";
inline constexpr int MAX_IMAGES = 9;
inline constexpr int MAX_AUDIOS = 3;
inline constexpr const char* SUPPORTED_TIERS[] = {"480p", "768p"};
// (requested tier, aspect ratio) -> the workflow's resolution label.
const std::vector<std::pair<std::pair<std::string, std::string>, std::string>>& TIER_TO_API();

// ---- service access ----------------------------------------------------------

std::string resolution_for(const Json& tier, const Json& aspect_ratio = "9:16");
std::string effective_resolution(const Json& tier, const Json& aspect_ratio = "9:16");
// The validated service root without trailing "/" (DEFAULT_BASE when empty).
std::string service_url(const std::string& base_url = "");
// The trimmed token; AutoDLAPIError when empty.
std::string _token(const VideoConfig& config);
// The workflow's public input rules (`data` of the answer).
Json workflow_rules(const std::string& workflow_id = DEFAULT_WORKFLOW, const std::string& base_url = "",
                    http::Session* client = nullptr);
std::string _content_type(const stdfs::path& path);
// The value of one reference field: a remote http(s) reference unchanged, a
// local file as a data URL.
std::string upload_file(const std::string& path, const std::string& field, const VideoConfig& config,
                        http::Session* client, const std::string& root);
// The previous clip's frame 0.08 s before its end, written to `target`.
stdfs::path _last_frame(const stdfs::path& clip, const stdfs::path& target);
Json _extra_inputs(const VideoConfig& config);

// ---- task status and late download ---------------------------------------------

Json query_status(const VideoConfig& config, const Json& task_id, http::Session* client = nullptr,
                  double timeout = 20);
std::string _video_url(const Json& results);
// `cancelled`, when it answers true, ends the transfer (http::AbortedError).
void _download(http::Session& client, const std::string& url, const stdfs::path& target,
               const Cancelled& cancelled = {});
Json _retry_read(const std::function<Json()>& action, const std::string& stage, const std::string& task_id,
                 const Cancelled& cancelled = {});
Json download_finished(const VideoConfig& config, const Json& task_id, const stdfs::path& target,
                       const std::optional<Json>& results = std::nullopt, http::Session* client = nullptr,
                       double timeout = 60);

// ---- clip generation -----------------------------------------------------------

// The per-clip lock: released when the returned object is destroyed.
class ClipLock {
public:
    explicit ClipLock(int fd) : fd_(fd) {}
    ClipLock(ClipLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    ClipLock& operator=(ClipLock&&) = delete;
    ~ClipLock();

private:
    int fd_;
};
ClipLock _lock_clip(const stdfs::path& target);

// Per-clip file names.
stdfs::path state_file(const stdfs::path& target);
stdfs::path submit_marker(const stdfs::path& target);

// The input fingerprint (64 hex) of a clip's inputs, its files named as
// `form` of `forms` names them (today's form by default).
std::string _fingerprint(const std::string& root, const std::string& workflow, const std::string& prompt,
                         std::int64_t duration, const std::string& resolution, const Json& extra,
                         const std::vector<std::pair<std::int64_t, std::string>>& refs,
                         const std::vector<std::pair<std::int64_t, std::string>>& voices,
                         const std::optional<std::string>& previous_clip,
                         const media::input_files::FileForms& forms = {}, std::size_t form = 0);

struct GenerateOptions {
    http::Session* client = nullptr;
    double poll_interval = 3;
    int max_polls = 900;
    Progress progress;
    // Folders the clip's project was in before, as its records name them:
    // resume files written there still match unchanged inputs.
    std::vector<std::string> earlier_project_dirs;
};

// The id of the task generate with these arguments would take up instead of
// submitting (and paying for) a new one; "" when it would submit one.
std::string created_task(const VideoConfig& config, const std::string& prompt, std::int64_t duration,
                         const stdfs::path& target, const Json& reference_paths = Json(),
                         const std::optional<std::string>& previous_clip = std::nullopt,
                         const std::vector<std::string>& earlier_project_dirs = {});

// Renders one clip; returns {task_id, path, provider "autodl_api"}.
Json generate(const VideoConfig& config, const std::string& prompt, std::int64_t duration, const stdfs::path& target,
              const Json& reference_paths = Json(), const std::optional<std::string>& previous_clip = std::nullopt,
              const Cancelled& cancelled = {}, const GenerateOptions& options = {});

}  // namespace app::autodl_api
