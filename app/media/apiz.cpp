/*
 * Produces a video through a remote task: create it, poll until it ends, download the result to
 * the target path. The state that outlives a call lies in two files named after the target, a
 * resume record with the task id and a submit marker for a create whose outcome is still open.
 * _minimax_h3_video reads the record first and creates a task only if none is named there, so an
 * interrupted run continues the same task. The small helpers read the service's answer envelope:
 * code, message, and data with its output or result branch.
 */
#include "app/media/apiz.h"

#include <system_error>

#include "app/base/digest.h"
#include "app/base/fs.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/media/paid_submission.h"

namespace app::media {

// Entries must be in lower case, because _apiz_task_error lowers the text before the lookup; "OK"
// is found as "ok".
const std::set<std::string> _NON_ERROR_MESSAGES = {"success", "ok",     "查询完成", "成功",
                                                   "查询成功", "提交成功", "创建成功"};

namespace {

// Returns a reference into record or to a static null. _apiz_task_error stores the addresses of
// such results, so its state argument must stay alive and unchanged while they are used.
const Json& member(const Json& record, const char* key) {
    static const Json absent;
    if (!record.is_object()) return absent;
    auto it = record.find(key);
    return it == record.end() ? absent : *it;
}

// An object member that is an object; an empty object for anything else.
const Json& branch(const Json& record, const char* key) {
    static const Json empty = Json::object();
    const Json& v = member(record, key);
    return v.is_object() ? v : empty;
}


}  // namespace

// Candidates run from the inside out: data.error, data.output.error, data.result.error, then the
// top-level error. The first that is neither blank nor a success word wins: with "success" in
// data.error and "quota exceeded" at the top, the latter is returned. The text is not redacted
// here; the caller does that.
std::string _apiz_task_error(const Json& state, const std::string& fallback) {
    std::vector<const Json*> candidates;
    if (state.is_object()) {
        const Json& data = member(state, "data");
        if (data.is_object()) {
            candidates.push_back(&member(data, "error"));
            for (const char* name : {"output", "result"}) {
                const Json& b = member(data, name);
                if (b.is_object()) candidates.push_back(&member(b, "error"));
            }
        }
        candidates.push_back(&member(state, "error"));
    }
    for (const Json* c : candidates) {
        const std::string stripped = text::strip(value::text_or_empty(*c));
        if (!stripped.empty() && !_NON_ERROR_MESSAGES.count(text::lower(stripped))) return stripped;
    }
    return fallback;
}

std::string apiz_root(const std::string& base_url, const std::string& key) {
    return _service_root(base_url, APIZ_PUBLIC_ENDPOINT, key);
}

http::Response apiz_post(const std::string& root, const std::string& path, const http::Headers& headers,
                         const Json& body, double timeout_seconds) {
    http::Request request = http::post_json(root + path, body, headers);
    // The one value fills all three limits, so the whole request is bounded too and not just each
    // wait.
    request.timeouts = {timeout_seconds, timeout_seconds, timeout_seconds};
    return http::send(request);
}

// Only the number 200 counts as accepted; a missing code or the string "200" does not. This is the
// code in the answer body, not the HTTP status.
bool apiz_created(const Json& answer) {
    const Json& code = member(answer, "code");
    return code.is_number() && !code.is_boolean() && code == 200;
}

std::string apiz_task_id(const Json& answer) {
    return value::text_or_empty(member(branch(answer, "data"), "task_id"));
}

// A missing status gives an empty string, which is neither a failure word nor "completed", so the
// poll loop simply goes on.
std::string apiz_status(const Json& answer) {
    const Json& status = member(branch(answer, "data"), "status");
    return status.is_null() ? std::string() : text::lower(value::text_form(status));
}

// Expects lower case, as apiz_status delivers it.
bool apiz_failed_word(const std::string& status) {
    return status == "failed" || status == "error" || status == "cancelled" || status == "fail" ||
           status == "canceled";
}

// The service's own message is redacted before it can reach an exception text; the fallback is
// returned as given.
std::string apiz_create_message(const Json& answer, const std::string& fallback) {
    const std::string message = value::text_or_empty(member(answer, "message"));
    return message.empty() ? fallback : redact(message);
}

// output is preferred, but an empty value there does not hide a filled one in result.
Json apiz_result_field(const Json& answer, const char* key) {
    const Json& data = branch(answer, "data");
    const Json& from_output = member(branch(data, "output"), key);
    if (value::truthy(from_output)) return from_output;
    return member(branch(data, "result"), key);
}

stdfs::path apiz_resume_file(const stdfs::path& target) { return sibling_with_suffix(target, ".task.json"); }

stdfs::path apiz_submit_marker(const stdfs::path& target) {
    return sibling_with_suffix(target, ".apiz_submit_pending.json");
}

namespace {

// Creates the H3 task. The submit marker is on disk before the request
// leaves and goes only when the outcome is definite: accepted (after the
// resume file is written), rejected, or never sent.
std::string create_h3_task(const std::string& root, const http::Headers& headers, const Json& body,
                           const stdfs::path& resume, const stdfs::path& marker) {
    PaidSubmission submission(marker, digest::sha256_hex(json::dump_compact(body)), "H3");
    http::Request request = http::post_json(root + "/api/v3/tasks/create", body, headers);
    request.timeouts = {90, 90, 90};
    const Json answer = submission.create(request);
    if (!apiz_created(answer)) throw MediaError(apiz_create_message(answer, "H3 视频任务创建失败"));
    const std::string task_id = apiz_task_id(answer);
    // Accepted without an id: the task may exist and be charged.
    if (task_id.empty()) submission.unconfirmed("H3 视频接口未返回 task_id");
    // From here on a repeated call finds the id and polls this task instead of creating, and
    // perhaps paying for, a second one.
    write_task_file(resume, {{"task_id", task_id}});
    return task_id;
}

}  // namespace

namespace {

// The task a resume record names; it keeps no fingerprint, so whatever task it names is resumed.
std::string recorded_task_id(const Json& record) { return value::text_or_empty(member(record, "task_id")); }

}  // namespace

// Only looks at the disk. An empty string covers both a missing record and a record that names no
// task.
std::string _minimax_h3_created_task(const stdfs::path& target) {
    const stdfs::path resume = apiz_resume_file(target);
    return fs::exists(resume) ? recorded_task_id(read_task_record(resume)) : std::string();
}

// Resumes or creates, then polls, then downloads. prompt and duration matter only when a task is
// created; a resumed task keeps those it was created with.
VideoResult _minimax_h3_video(const VideoConfig& config, const std::string& prompt, std::int64_t duration,
                              const stdfs::path& target, const Cancelled& cancelled) {
    const std::string root = apiz_root(config.base_url, config.api_key);
    const http::Headers headers = _headers(config.api_key);
    const stdfs::path resume = apiz_resume_file(target);
    const stdfs::path marker = apiz_submit_marker(target);

    std::string task_id;
    if (fs::exists(resume)) {
        const Json record = read_task_record(resume);
        task_id = recorded_task_id(record);
        // The record keeps no fingerprint: only the create behind a marker beside it wrote it.
        if (!task_id.empty()) settle_pending(marker, std::nullopt);
        // The video is already in place, so the result is rebuilt from the record without any
        // request to the service.
        if (!task_id.empty() && already_downloaded(record, target)) {
            VideoResult result = Json::object();
            result["task_id"] = task_id;
            result["url"] = value::text_or_empty(member(record, "url"));
            result["path"] = target.string();
            result["provider"] = "minimax_h3";
            return result;
        }
    }
    // Also reached when a resume file exists but holds no id.
    if (task_id.empty()) {
        Json params = Json::object();
        params["content"] = Json::array({Json{{"type", "text"}, {"text", prompt}}});
        params["resolution"] = "480p";
        params["duration"] = duration;
        params["ratio"] = config.aspect_ratio;
        Json body = Json::object();
        body["model"] = config.model.empty() ? std::string("minimax/h3") : config.model;
        body["params"] = std::move(params);
        task_id = create_h3_task(root, headers, body, resume, marker);
    }

    // At most 180 rounds, with a _pause(4) after each unfinished one. Running out leaves the
    // resume file in place, so a later call goes on polling the same task.
    for (int cycle = 0; cycle < 180; ++cycle) {
        if (cancelled && cancelled()) throw MediaCancelled("用户停止了当前任务");
        Json answer;
        // A failed query says nothing about the task itself, so it costs one round and is
        // repeated; the task is not created again.
        try {
            answer = _json(apiz_post(root, "/api/v3/tasks/query", headers, {{"task_id", task_id}}, 45));
        } catch (const http::HttpError&) {
            _pause(4, cancelled);
            continue;
        } catch (const MediaError&) {
            _pause(4, cancelled);
            continue;
        }
        const std::string status = apiz_status(answer);
        if (apiz_failed_word(status)) {
            const std::string reason = redact(_apiz_task_error(answer, "H3 视频任务失败"));
            // The task is finished for good, so its record goes and the next call can create a new
            // one. The reason was built beforehand and is thrown after the removal.
            remove_if_present(resume);
            throw MediaError(reason);
        }
        if (status == "completed") {
            const std::string url = value::text_or_empty(apiz_result_field(answer, "video_url"));
            if (url.empty()) throw MediaError("H3 视频任务完成但缺少视频地址");
            // The download is recorded only once it has succeeded. If it throws, the record still
            // holds the bare task id, and a repeated call asks the service for the address again.
            _download(url, target, {}, cancelled);
            record_download(resume, {{"task_id", task_id}, {"url", url}}, target);
            VideoResult result = Json::object();
            result["task_id"] = task_id;
            result["url"] = url;
            result["path"] = target.string();
            result["provider"] = "minimax_h3";
            return result;
        }
        // Any status that is neither a failure word nor "completed" means waiting, unknown words
        // included.
        _pause(4, cancelled);
    }
    throw MediaError("H3 视频任务轮询超时");
}

}  // namespace app::media
