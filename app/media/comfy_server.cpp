/*
 * Builds the HTTP calls to a ComfyUI server and sends them over the caller's session. Upload,
 * history and view share one request builder that copies the server's settings, while a submission
 * is built apart so that it cannot be cancelled. A run goes from upload to submission, then reads
 * history by prompt id and passes a file item found there to the view call.
 */
#include "app/media/comfy_server.h"

#include "app/base/value.h"
#include "app/media/media_core.h"

namespace app::media::comfy {

namespace {

http::Request request(const Server& server, std::string method, const std::string& path) {
    http::Request r;
    r.method = std::move(method);
    r.url = server.root + path;
    r.timeouts = server.timeouts;
    r.env_proxy = server.env_proxy;
    r.follow_redirects = server.follow_redirects;
    r.cancelled = server.cancelled;
    return r;
}

}  // namespace

http::Response upload_image(const Server& server, const http::FormPart& image,
                            const std::vector<std::pair<std::string, std::string>>& fields) {
    http::Request r = request(server, "POST", "/upload/image");
    http::FormPart part = image;
    // The form field has to be called `image`, so the name the caller's part carries is replaced,
    // on a copy.
    part.name = "image";
    r.form.push_back(std::move(part));
    for (const auto& [name, value] : fields) r.form.push_back({name, value, {}, {}, {}});
    return server.session->send(r);
}

http::Response submit_prompt(const Server& server, const Json& graph) {
    // `cancelled` is deliberately not copied: a submission aborted midway could leave the graph
    // queued with its prompt id never read.
    http::Request r = http::post_json(server.root + "/prompt", Json{{"prompt", graph}});
    r.timeouts = server.timeouts;
    r.env_proxy = server.env_proxy;
    return server.session->send(r);
}

http::Response history(const Server& server, const std::string& prompt_id) {
    return server.session->send(request(server, "GET", "/history/" + _quote(prompt_id)));
}

// With `fill_defaults`, an item holding only the filename a.mp4 gives
// filename=a.mp4&subfolder=&type=output; without it, filename=a.mp4 alone.
std::string view_query(const Json& file_item, bool fill_defaults) {
    std::string query;
    for (const char* key : {"filename", "subfolder", "type"}) {
        std::string text;
        auto it = file_item.is_object() ? file_item.find(key) : file_item.end();
        if (file_item.is_object() && it != file_item.end()) {
            text = it->is_string() ? it->get<std::string>() : value::text_form(*it);
        } else if (!fill_defaults || std::string(key) == "filename") {
            // A missing filename has no default, so it is left out in both modes.
            continue;
        } else {
            text = std::string(key) == "type" ? "output" : "";
        }
        if (!query.empty()) query += "&";
        query += std::string(key) + "=" + _quote(text);
    }
    return query;
}

http::Response view(const Server& server, const Json& file_item, bool fill_defaults,
                    const std::filesystem::path& download_to) {
    http::Request r = request(server, "GET", "/view?" + view_query(file_item, fill_defaults));
    r.download_to = download_to;
    return server.session->send(r);
}

}  // namespace app::media::comfy
