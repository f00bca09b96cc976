/*
 * Turns the prompt, the clip settings and the reference stills into one Seedance request and
 * describes to run_paid_task how to create, query, cancel and read it. Both public calls build
 * that request through ark_request, so a lookup and a real run with the same arguments compare the
 * same fingerprint. The answer readers accept the main fields either at the top level or inside
 * `data`. The polling loop itself is left to run_paid_task.
 */
#include "app/media/ark.h"

#include <algorithm>
#include <cmath>

#include "app/base/digest.h"
#include "app/base/fs.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/media/paid_task.h"

namespace app::media {

namespace {

std::string mime_for(const stdfs::path& p) {
    return text::ascii_lower(p.extension().string()) == ".png" ? "image/png" : "image/jpeg";
}

// The value under key at the top level, else inside `data`.
Json top_or_data(const Json& answer, const char* key) {
    // A null at the top level falls through to `data`, but an empty string there is returned as
    // found.
    if (answer.contains(key) && !answer[key].is_null()) return answer[key];
    const Json& data = answer.contains("data") ? answer["data"] : Json();
    if (data.is_object() && data.contains(key)) return data[key];
    return Json();
}

}  // namespace

stdfs::path ark_resume_file(const stdfs::path& target) { return sibling_with_suffix(target, ".ark.task.json"); }

namespace {

// What one clip asks Seedance for, and the fingerprint of exactly that.
struct ArkRequest {
    // The create call posts here; query and cancel append the task id to it.
    std::string collection;
    Json body;
    // SHA-256 over root and body. The stills sit in the body as base64, so a changed picture under
    // an unchanged path changes it too; the request headers are not part of it.
    std::string fingerprint;
};

ArkRequest ark_request(const VideoConfig& config, const std::string& prompt, double duration,
                       const std::vector<std::string>& reference_paths) {
    const std::string root = _service_root(config.base_url, "", config.api_key);
    Json content = Json::array({Json{{"type", "text"}, {"text", prompt}}});
    // The limit counts paths, not pictures found: of four paths with the second missing, the first
    // and third are sent and the fourth is not looked at.
    for (std::size_t i = 0; i < reference_paths.size() && i < 3; ++i) {
        const stdfs::path p = reference_paths[i];
        std::error_code ec;
        if (!stdfs::exists(p, ec)) continue;
        content.push_back(Json{{"type", "image_url"},
                               {"image_url", {{"url", "data:" + mime_for(p) + ";base64," +
                                                          digest::base64(fs::read_bytes(p))}}}});
    }
    // Clamped before the body is hashed, so 16 and 20 seconds both become 15 and share a
    // fingerprint.
    const auto seconds = std::clamp<std::int64_t>(value::saturating_int(duration), ARK_SHORTEST_SECONDS, ARK_LONGEST_SECONDS);
    Json body = {{"model", config.model},     {"content", content},  {"generate_audio", config.generate_audio},
                 {"ratio", config.aspect_ratio}, {"duration", seconds}, {"watermark", false}};
    std::string fingerprint = digest::sha256_hex(root + "\n" + json::dump_compact(body));
    return {root + "/contents/generations/tasks", std::move(body), std::move(fingerprint)};
}

}  // namespace

std::string _ark_created_task(const VideoConfig& config, const std::string& prompt, double duration,
                              const stdfs::path& target, const std::vector<std::string>& reference_paths) {
    const stdfs::path resume = ark_resume_file(target);
    if (!fs::exists(resume)) return "";  // the pictures are read only where a task is recorded
    const auto record = stored_task(resume, ark_request(config, prompt, duration, reference_paths).fingerprint);
    return record ? value::text_or_empty(record->value("task_id", Json())) : std::string();
}

VideoResult _ark_video(const VideoConfig& config, const std::string& prompt, double duration,
                       const stdfs::path& target, const std::vector<std::string>& reference_paths,
                       const Cancelled& cancelled) {
    // The names below refer into `request`, and task.requests captures collection and headers by
    // reference, so the PaidTask must not outlive this call.
    const ArkRequest request = ark_request(config, prompt, duration, reference_paths);
    const std::string& collection = request.collection;
    const Json& body = request.body;
    const http::Headers headers = _headers(config.api_key);
    const std::string& fingerprint = request.fingerprint;

    PaidTask task;
    task.resume = ark_resume_file(target);
    task.marker = sibling_with_suffix(target, ".ark.submit_pending.json");
    task.fingerprint = fingerprint;
    task.service = "Seedance";
    task.create = http::post_json(collection, body, headers);
    task.task_id_of = [](PaidSubmission&, const Json& answer) {
        std::string task_id = value::text_or_empty(top_or_data(answer, "id"));
        // For {"id": "", "data": {"id": "t1"}} the first look yields the empty top-level text;
        // this second one finds t1.
        if (task_id.empty()) {
            const Json& data = answer.contains("data") ? answer["data"] : Json();
            if (data.is_object()) task_id = value::text_or_empty(data.value("id", Json()));
        }
        return task_id;
    };
    task.missing_task_id = "Seedance 未返回任务 ID";
    task.requests = [&](const std::string& task_id) {
        const std::string task_url = collection + "/" + _path_id(task_id);
        // Query and cancel share one URL and differ only in the method set below.
        TaskRequests out{http::get(task_url, headers), http::get(task_url, headers)};
        out.cancel.method = "DELETE";
        return out;
    };
    task.read = [](const http::Response& response) {
        const Json answer = _json(response);
        const std::string status = text::lower(value::text_or_empty(top_or_data(answer, "status")));
        PollOutcome outcome;
        outcome.status = text::upper(status);
        // Three spellings of success become SUCCESS. A word in neither branch, such as running,
        // goes back upper-cased with neither url nor failure set.
        if (status == "succeeded" || status == "success" || status == "completed") {
            outcome.status = "SUCCESS";
            const Json content_value = top_or_data(answer, "content");
            outcome.url =
                content_value.is_object() ? value::text_or_empty(content_value.value("video_url", Json())) : "";
            if (outcome.url.empty()) throw MediaError("Seedance 任务成功但缺少 video_url");
        } else if (status == "failed" || status == "error" || status == "cancelled") {
            std::string detail;
            // `error` wins over `message`, both read at the top level only; with neither, the
            // status word itself becomes the reason.
            for (const char* key : {"error", "message"}) {
                if (answer.contains(key) && value::truthy(answer[key])) {
                    detail = value::text_form(answer[key]);
                    break;
                }
            }
            if (detail.empty()) detail = status;
            outcome.status = "FAILED";
            outcome.failure = "Seedance 任务失败：" + redact(detail);
        }
        return outcome;
    };
    task.stopped = "视频任务已停止";
    task.timed_out = "Seedance 任务轮询超时";

    return run_paid_task(task, target, cancelled);
}

}  // namespace app::media
