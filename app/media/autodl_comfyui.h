#pragma once
// Clips rendered by an API-exported ComfyUI workflow on the user's own AutoDL
// instance: the workflow file and the binding of one clip's values into it,
// the ComfyUI address, and the clip run that resumes its stored server task
// instead of submitting the same work twice.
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

namespace app::autodl_comfyui {

namespace stdfs = std::filesystem;

// Every failure of this client; the message is shown to the user unchanged.
class ComfyWorkflowError : public Error {
public:
    using Error::Error;
};

// The user stopped the clip; a stop, not a failure.
class ComfyWorkflowCancelled : public ComfyWorkflowError {
public:
    using ComfyWorkflowError::ComfyWorkflowError;
};

// (workflow, bindings) of a workflow file in bare or adapter form.
std::pair<Json, Json> load_workflow(const std::string& path);

// A new workflow with the clip's values written in; the given one is untouched.
Json bind_workflow(const Json& workflow, const Json& bindings, const std::string& prompt, std::int64_t duration,
                   const std::optional<std::string>& first_frame, const std::vector<std::string>& reference_images,
                   const std::string& aspect_ratio = "9:16");

// The single discovered input of a kind ("prompt" or "duration"), or nothing.
std::optional<std::string> _find_binding(const Json& workflow, const std::string& kind);

// The named node's inputs object and the input name.
std::pair<Json*, std::string> _field(Json& workflow, const std::string& binding);

// The AutoDL developer API's instance endpoints (scheme, host and path).
std::string AUTODL_API();
// Points the developer API elsewhere (a test server).
void set_autodl_api(const std::string& base);

// The ComfyUI root: the typed WebUI-6006 address, or the 6006 domain of the
// instance named by the id and the developer token.
std::string service_url(const std::string& base_url, const std::string& instance_id,
                        const std::string& developer_token, http::Session& client);

using Cancelled = std::function<bool()>;

struct GenerateOptions {
    http::Session* client = nullptr;  // a given client is never closed here
    double poll_interval = 5;
    int max_polls = 720;
    // Folders the clip's project was in before, as its records name them:
    // task files written there still match unchanged inputs.
    std::vector<std::string> earlier_project_dirs;
};

// Renders one clip; returns {task_id, path, provider: "autodl_comfyui"}.
// "<clip stem>.comfy_task.json": the clip's task record.
stdfs::path comfy_task_file(const stdfs::path& target);
// The id of the task generate with these arguments would take up instead of
// submitting (and paying for) a new one; "" when it would submit one.
std::string created_task(const models::VideoConfig& config, const std::string& prompt, std::int64_t duration,
                         const stdfs::path& target, const std::vector<std::string>& reference_paths = {},
                         const std::optional<stdfs::path>& previous_clip = std::nullopt,
                         const std::vector<std::string>& earlier_project_dirs = {});

Json generate(const models::VideoConfig& config, const std::string& prompt, std::int64_t duration,
              const stdfs::path& target, const std::vector<std::string>& reference_paths,
              const std::optional<stdfs::path>& previous_clip, const Cancelled& cancelled = {},
              const GenerateOptions& options = {});

// `cancelled`, when it answers true, ends the request in flight: the upload
// raises ComfyWorkflowCancelled "视频任务已停止" (nothing was submitted), the
// download ComfyWorkflowCancelled with `target` left as it was (the server
// task has finished; its task file lets the next call fetch the video).
std::string _upload_image(http::Session& client, const std::string& root, const stdfs::path& path,
                          const Cancelled& cancelled = {});
stdfs::path _last_frame(const stdfs::path& clip, const stdfs::path& target);
// The file item of the video to download, or null.
Json _output_file(const Json& history, const std::optional<std::string>& output_node);
void _save_video(http::Session& client, const std::string& root, const Json& item, const stdfs::path& target,
                 const Cancelled& cancelled = {});

// The fingerprint of a clip run's inputs (64 hexadecimal characters), its
// files named as `form` of `forms` names them (today's form by default).
std::string _fingerprint(const Json& workflow, const Json& bindings, const std::string& prompt, std::int64_t duration,
                         const std::string& aspect_ratio, const std::vector<std::string>& reference_paths,
                         const std::optional<stdfs::path>& previous_clip,
                         const media::input_files::FileForms& forms = {}, std::size_t form = 0);

}  // namespace app::autodl_comfyui
