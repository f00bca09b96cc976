#pragma once
// Still images on a ComfyUI server running on the user's own machine:
// checking the address (loopback only), reading an API-format workflow or a
// default one, binding the prompt, fresh seeds, the reference input of a
// four-view sheet; then upload, one submission, history reads and the PNG
// download. Failures are ValueError with Chinese texts, file errors as FileError.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/base/http.h"
#include "app/base/json.h"
#include "app/project/models.h"

namespace app::media::local_comfy_image {

namespace stdfs = std::filesystem;

inline constexpr const char* DEFAULT_URL = "http://127.0.0.1:8188";
inline constexpr const char* PROMPT_MARKER = "{{prompt}}";
// Default workflows, in the folder `app` under the read-only resource root.
const stdfs::path& DEFAULT_WORKFLOW();
const stdfs::path& KREA_BASE_WORKFLOW();
const stdfs::path& KREA_VIEWS_WORKFLOW();

// The normalised loopback address of the ComfyUI server.
std::string endpoint(const std::string& address);
// The API-format graph from `path`, or from `fallback` when `path` is empty.
Json load_workflow(const std::string& path, const stdfs::path& fallback);
Json load_workflow(const std::string& path);
// Puts the prompt into the graph (markers, else the one positive text
// encoder), gives every integer seed a fresh random value, and requires an
// image output node. Without a prompt only the seeds and the output are done.
void bind_prompt(Json& workflow, const std::optional<std::string>& prompt = std::nullopt);
// The "inputs" object of the one LoadImage node that receives the reference.
Json& reference_input(Json& workflow);

// Renders one still and writes it to `target` as PNG; returns `target` as text.
std::string generate(const models::ImageConfig& config, const std::optional<std::string>& prompt,
                     const stdfs::path& target, const std::optional<stdfs::path>& reference = std::nullopt);

// Sends through `action` up to three times: a request that cannot change the
// server (`read_only`) after any transport failure or a 408/429/500/502/503/504
// answer; any other request only when the failure shows it never left.
http::Response _request_with_recovery(const std::function<http::Response()>& action, bool read_only = false);

}  // namespace app::media::local_comfy_image
