#pragma once
// Clips rendered through a workflow saved in the Zealman control panel on an
// AutoDL instance: the panel's API, the mapping of a clip onto the saved
// workflow's inputs, the discovery of panel addresses through the AutoDL
// developer API, and the clip run that resumes its stored panel task.
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/base/http.h"
#include "app/base/json.h"
#include "app/project/models.h"

namespace app::zealman {

namespace stdfs = std::filesystem;

class ZealmanError : public Error {
public:
    using Error::Error;
};

// The user stopped the clip; a panel task already submitted goes on.
class ZealmanCancelled : public ZealmanError {
public:
    using ZealmanError::ZealmanError;
};

inline constexpr const char* DEFAULT_ASPECT_RATIO = "9:16 (Portrait Widescreen)";

// ---- addresses and discovery ----------------------------------------------
// The panel root: the address trimmed, trailing "/" removed.
std::string service_url(const std::string& base_url);
std::string _AUTODL_API();
Json autodl_instances(const std::string& token, http::Session* client = nullptr);
Json autodl_snapshot(const std::string& token, const std::string& instance_uuid, http::Session* client = nullptr);
// {instance_uuid, panel_url, comfy_url, status, application_name, region} per instance with a panel.
Json discover_panel(const std::string& token, bool running_only = true, http::Session* client = nullptr);

using Cancelled = std::function<bool()>;

// ---- panel API ------------------------------------------------------------
// `cancelled`, where taken, ends the request in flight once it answers true.
Json list_workflows(const std::string& base_url, http::Session* client = nullptr);
// The saved workflow's configuration; `std::nullopt` when it cannot be had.
std::optional<Json> fetch_workflow_config(const std::string& base_url, const std::string& workflow_id,
                                          http::Session* client = nullptr);
// As above, an empty object when it cannot be had.
Json workflow_config(const std::string& base_url, const std::string& workflow_id, http::Session* client = nullptr);
void clear_memory(http::Session& client, const std::string& root, const Cancelled& cancelled = {});
// A stop raises ZealmanCancelled "视频任务已停止": nothing was submitted yet.
std::string _upload(http::Session& client, const std::string& root, const stdfs::path& path,
                    const Cancelled& cancelled = {});
// A stop raises ZealmanCancelled and leaves `target` as it was; the panel
// task has finished, so its record lets the next call download it unpaid.
void _download(http::Session& client, const std::string& root, const std::string& url, const stdfs::path& target,
               const Cancelled& cancelled = {});

// ---- input mapping ----------------------------------------------------------
Json _extra_inputs(const models::VideoConfig& config);
std::string _semantic(const Json& api_config, const std::string& node_key);
std::string _duration_key(const Json& api_config, const Json& templ = Json::object());
std::int64_t _max_images(const Json& api_config, const Json& templ = Json::object());
std::set<std::string> _exposed_inputs(const Json& api_config);
Json& _normalize_aspect(Json& extra, const Json& api_config);
Json build_input_values(const std::string& prompt, std::int64_t duration, const std::vector<std::string>& references,
                        const Json& extra, const std::string& duration_key = "seconds", std::int64_t max_images = 0);

// ---- the clip run -----------------------------------------------------------

struct GenerateOptions {
    http::Session* client = nullptr;
    double poll_interval = 2;
    int max_polls = 900;
    // Folders the clip's project was in before, as its records name them:
    // task files written there still match unchanged inputs.
    std::vector<std::string> earlier_project_dirs;
};

Json generate(const models::VideoConfig& config, const std::string& prompt, std::int64_t duration,
              const stdfs::path& target, const std::vector<std::string>& reference_paths,
              const std::optional<stdfs::path>& previous_clip, const Cancelled& cancelled = {},
              const GenerateOptions& options = {});

}  // namespace app::zealman
