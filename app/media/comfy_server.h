#pragma once
// The HTTP interface of a ComfyUI server as the workflow clients use it:
// image upload, workflow submission, history reads and file view. Paths are
// appended to the server root; no request carries credentials. Each call
// returns the raw answer: the clients check statuses in their own words.
#include <functional>
#include <string>
#include <vector>

#include "app/base/http.h"
#include "app/base/json.h"

namespace app::media::comfy {

struct Server {
    std::string root;          // http(s)://host[:port], no trailing "/"
    http::Session* session;    // the caller's client, reused for every request
    http::Timeouts timeouts;
    bool env_proxy = true;     // false: ignore proxy settings of the environment
    bool follow_redirects = false;
    // Ends an upload, history read or view in flight (http::AbortedError);
    // a submission is never cut short.
    std::function<bool()> cancelled{};
};

// POST /upload/image: the file part `image` plus the given text fields.
http::Response upload_image(const Server& server, const http::FormPart& image,
                            const std::vector<std::pair<std::string, std::string>>& fields);
// POST /prompt with {"prompt": graph}.
http::Response submit_prompt(const Server& server, const Json& graph);
// GET /history/<prompt id> (the id escaped for the path).
http::Response history(const Server& server, const std::string& prompt_id);
// GET /view with `filename`, `subfolder` and `type` of a history file item.
// `fill_defaults`: an empty subfolder and the type "output" where the item
// lacks them; otherwise only the keys present are sent. With `download_to`
// the body is streamed to that file (see http::Request::download_to).
http::Response view(const Server& server, const Json& file_item, bool fill_defaults,
                    const std::filesystem::path& download_to = {});

// The query string of a view request ("filename=...&subfolder=...&type=...").
std::string view_query(const Json& file_item, bool fill_defaults);

}  // namespace app::media::comfy
