#include "app/media/ark.h"

#include <algorithm>
#include <cmath>

#include "app/base/digest.h"
#include "app/base/fs.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/media/paid_submission.h"

namespace app::media {

namespace {

constexpr int MAX_POLLS = 480;
constexpr double POLL_WAIT = 5;

http::Timeouts limit(double seconds) { return {seconds, seconds, 0}; }

std::string mime_for(const stdfs::path& p) {
    return text::ascii_lower(p.extension().string()) == ".png" ? "image/png" : "image/jpeg";
}

// The value under key at the top level, else inside `data`.
Json top_or_data(const Json& answer, const char* key) {
    if (answer.contains(key) && !answer[key].is_null()) return answer[key];
    const Json& data = answer.contains("data") ? answer["data"] : Json();
    if (data.is_object() && data.contains(key)) return data[key];
    return Json();
}

void remove_quietly(const stdfs::path& p) {
    std::error_code ec;
    stdfs::remove(p, ec);
}

}  // namespace

stdfs::path ark_resume_file(const stdfs::path& target) { return sibling_with_suffix(target, ".ark.task.json"); }

VideoResult _ark_video(const VideoConfig& config, const std::string& prompt, double duration,
                       const stdfs::path& target, const std::vector<std::string>& reference_paths,
                       const Cancelled& cancelled) {
    const std::string root = _service_root(config.base_url, "", config.api_key);
    const std::string collection = root + "/contents/generations/tasks";

    Json content = Json::array({Json{{"type", "text"}, {"text", prompt}}});
    for (std::size_t i = 0; i < reference_paths.size() && i < 3; ++i) {
        const stdfs::path p = reference_paths[i];
        std::error_code ec;
        if (!stdfs::exists(p, ec)) continue;
        content.push_back(Json{{"type", "image_url"},
                               {"image_url", {{"url", "data:" + mime_for(p) + ";base64," +
                                                          digest::base64(fs::read_bytes(p))}}}});
    }
    const auto seconds = std::clamp<std::int64_t>(value::saturating_int(duration), 2, 15);
    const Json body = {{"model", config.model},     {"content", content},  {"generate_audio", config.generate_audio},
                       {"ratio", config.aspect_ratio}, {"duration", seconds}, {"watermark", false}};
    const http::Headers headers = _headers(config.api_key);
    const std::string fingerprint = digest::sha256_hex(root + "\n" + json::dump_compact(body));

    const stdfs::path resume = ark_resume_file(target);
    std::string task_id;
    if (fs::exists(resume)) {
        const Json record = read_task_record(resume);
        if (value::text_or_empty(record.value("input_fingerprint", Json())) == fingerprint) {
            task_id = value::text_or_empty(record.value("task_id", Json()));
            if (!task_id.empty() && already_downloaded(record, target)) {
                return VideoResult{{"task_id", task_id},
                                   {"url", value::text_or_empty(record.value("url", Json()))},
                                   {"path", target.string()}};
            }
        }
    }
    if (task_id.empty()) {
        PaidSubmission submission(sibling_with_suffix(target, ".ark.submit_pending.json"), fingerprint, "Seedance");
        http::Request create = http::post_json(collection, body, headers);
        create.timeouts = limit(180);
        const Json answer = submission.create(create);
        task_id = value::text_or_empty(top_or_data(answer, "id"));
        if (task_id.empty()) {
            const Json& data = answer.contains("data") ? answer["data"] : Json();
            if (data.is_object()) task_id = value::text_or_empty(data.value("id", Json()));
        }
        if (task_id.empty()) submission.unconfirmed("Seedance 未返回任务 ID");
        write_task_file(resume, Json{{"task_id", task_id}, {"input_fingerprint", fingerprint}});
    }

    const std::string task_url = collection + "/" + _path_id(task_id);
    auto stop = [&] {
        http::Request cancel = http::get(task_url, headers);
        cancel.method = "DELETE";
        cancel.timeouts = limit(30);
        try {
            http::send(cancel);
        } catch (const std::exception&) {
            // The stop stands whatever the service answers.
        }
        throw MediaCancelled("视频任务已停止");
    };
    for (int cycle = 0; cycle < MAX_POLLS; ++cycle) {
        if (cancelled && cancelled()) stop();
        _pause(POLL_WAIT, cancelled);
        if (cancelled && cancelled()) stop();
        http::Request query = http::get(task_url, headers);
        query.timeouts = limit(60);
        query.cancelled = cancelled;  // a stop does not wait for a slow answer
        http::Response response;
        try {
            response = http::send(query);
        } catch (const http::AbortedError&) {
            if (cancelled && cancelled()) stop();
            throw;
        }
        const Json answer = _json(response);
        const std::string status = text::lower(value::text_or_empty(top_or_data(answer, "status")));
        if (status == "succeeded" || status == "success" || status == "completed") {
            const Json content_value = top_or_data(answer, "content");
            const std::string url =
                content_value.is_object() ? value::text_or_empty(content_value.value("video_url", Json())) : "";
            if (url.empty()) throw MediaError("Seedance 任务成功但缺少 video_url");
            _download(url, target);
            record_download(resume, Json{{"task_id", task_id}, {"input_fingerprint", fingerprint}, {"url", url}}, target);
            return VideoResult{{"task_id", task_id}, {"url", url}, {"path", target.string()}};
        }
        if (status == "failed" || status == "error" || status == "cancelled") {
            // A failed task is final: the next attempt pays for a new one.
            remove_quietly(resume);
            std::string detail;
            for (const char* key : {"error", "message"}) {
                if (answer.contains(key) && value::truthy(answer[key])) {
                    detail = value::text_form(answer[key]);
                    break;
                }
            }
            if (detail.empty()) detail = status;
            throw MediaError("Seedance 任务失败：" + redact(detail));
        }
    }
    throw MediaError("Seedance 任务轮询超时");
}

}  // namespace app::media
