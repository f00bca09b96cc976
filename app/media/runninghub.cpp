/*
 * Builds the override list of a workflow export and describes one clip as a paid task: how to
 * create it, read its id, poll it, cancel it and find its output. The steps are closures in a
 * PaidTask, and run_paid_task drives them. The list goes both into the create request and into the
 * fingerprint kept beside the clip, so the task lookup has to build it in the same way as the run.
 */
#include "app/media/runninghub.h"

#include "app/base/digest.h"
#include "app/base/fs.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/media/paid_task.h"

namespace app::media {

namespace {

// Null, arrays and objects are no override values. In a ComfyUI API export an input linked to
// another node is an array, so links stay as the workflow has them.
bool scalar(const Json& v) { return v.is_string() || v.is_number() || v.is_boolean(); }

// An absent or null code counts as 0, the value the callers take for success. Anything else has to
// convert to an integer; otherwise a ValueError carries the redacted value.
std::int64_t result_code(const Json& answer) {
    if (!answer.contains("code") || answer["code"].is_null()) return 0;
    const auto code = value::to_int(answer["code"]);
    if (!code) throw ValueError("RunningHub 返回的结果代码不是整数：" + redact(value::text_form(answer["code"])));
    return *code;
}

}  // namespace

// Walks every node that has inputs and copies each scalar input into the list, replacing the
// prompt, duration and, for 16:9, the aspect ratio by field name in any letter case. It throws
// rather than return a list in which the prompt, or a requested 16:9, found no place.
Json _runninghub_nodes(const std::string& workflow_json, const std::string& prompt, std::int64_t duration,
                       const std::string& aspect_ratio) {
    if (workflow_json.empty()) throw MediaError("RunningHub 缺少工作流 API JSON");
    const Json workflow = json::parse(fs::read_utf8(workflow_json));
    if (!workflow.is_object()) throw ValueError("RunningHub 工作流 API JSON 不是对象：" + workflow_json);
    Json nodes = Json::array();
    bool prompt_written = false, aspect_written = false;
    const bool landscape = aspect_ratio == "16:9";
    for (const auto& [node_id, node] : workflow.items()) {
        if (!node.is_object() || !node.contains("inputs")) continue;
        const Json& inputs = node["inputs"];
        if (!inputs.is_object()) throw ValueError("RunningHub 工作流节点的 inputs 不是对象：" + node_id);
        for (const auto& [name, original] : inputs.items()) {
            if (!scalar(original)) continue;
            const std::string lower = text::lower(name);
            Json value = original;
            // Only the first matching text input met gets the prompt. Later ones, a second text
            // field for example, keep the workflow's own words.
            if (!prompt_written && (lower == "prompt" || lower == "text" || lower == "positive") && original.is_string()) {
                value = prompt;
                prompt_written = true;
            } else if (lower == "duration" || lower == "duration_seconds") {
                // Written as text even where the workflow holds a number: a duration of 12 goes
                // out as "12".
                value = std::to_string(duration);
            } else if (landscape && (lower == "aspect_ratio" || lower == "ratio") && original.is_string() &&
                       (original == "9:16" || original == "16:9")) {
                value = "16:9";
                aspect_written = true;
            }
            // Unchanged inputs are listed too, so an edit to any scalar input in the workflow file
            // changes the fingerprint as well.
            nodes.push_back(Json{{"nodeId", node_id}, {"fieldName", name}, {"fieldValue", value}});
        }
    }
    if (!prompt_written) throw MediaError("RunningHub 工作流中未找到 prompt/text 输入节点");
    // Without this check a 16:9 request would be paid for and made in the workflow's own shape.
    // Other ratios are not checked and leave the workflow's value alone.
    if (landscape && !aspect_written) {
        throw MediaError("此 RunningHub 工作流未公开 16:9 画幅输入，请选择支持画幅切换的工作流");
    }
    return nodes;
}

stdfs::path runninghub_resume_file(const stdfs::path& target) {
    return sibling_with_suffix(target, ".runninghub.task.json");
}

namespace {

// The fingerprint of what a clip asks the workflow for; the key is not part of it.
std::string runninghub_fingerprint(const std::string& root, const VideoConfig& config, const Json& nodes) {
    // The service root and workflow id are hashed along with the inputs, so a task made at another
    // address or from another workflow does not match.
    return digest::sha256_hex(
        root + "\n" + json::dump_compact(Json{{"workflowId", config.workflow_id}, {"nodeInfoList", nodes}}));
}

}  // namespace

// Repeats the root, node list and fingerprint steps of _runninghub_video without sending a create
// request. If the two drift apart, a task that would be resumed is reported as new.
std::string _runninghub_created_task(const VideoConfig& config, const std::string& prompt, std::int64_t duration,
                                     const stdfs::path& target) {
    const std::string root = _service_root(config.base_url, RUNNINGHUB_PUBLIC_ENDPOINT, config.api_key);
    const Json nodes = _runninghub_nodes(config.workflow_json, prompt, duration, config.aspect_ratio);
    const auto record = stored_task(runninghub_resume_file(target), runninghub_fingerprint(root, config, nodes));
    return record ? value::text_or_empty(record->value("task_id", Json())) : std::string();
}

VideoResult _runninghub_video(const VideoConfig& config, const std::string& prompt, std::int64_t duration,
                              const stdfs::path& target, const Cancelled& cancelled) {
    const std::string root = _service_root(config.base_url, RUNNINGHUB_PUBLIC_ENDPOINT, config.api_key);
    const Json nodes = _runninghub_nodes(config.workflow_json, prompt, duration, config.aspect_ratio);
    remember_secret(config.api_key);
    const Json body = {{"apiKey", config.api_key}, {"workflowId", config.workflow_id}, {"nodeInfoList", nodes}};
    const http::Headers headers = _headers(config.api_key);
    const std::string fingerprint = runninghub_fingerprint(root, config, nodes);

    PaidTask task;
    task.resume = runninghub_resume_file(target);
    task.marker = sibling_with_suffix(target, ".runninghub.submit_pending.json");
    task.fingerprint = fingerprint;
    task.service = "RunningHub";
    task.create = http::post_json(root + "/task/openapi/create", body, headers);
    task.task_id_of = [](PaidSubmission& submission, const Json& answer) {
        std::int64_t code = 0;
        try {
            code = result_code(answer);
        } catch (const ValueError& e) {
            // An unreadable code does not tell whether a task was made, so it is reported as
            // unconfirmed and not as a refusal.
            submission.unconfirmed(e.what());
        }
        if (code != 0) {
            // The service's own refusal: no task was made.
            const std::string msg = value::text_or_empty(answer.value("msg", Json()));
            throw MediaError(msg.empty() ? "RunningHub 创建任务失败" : redact(msg));
        }
        // Missing, null or empty data becomes an empty object and gives an empty id, the same
        // result as data that is no object.
        const Json data = answer.contains("data") && value::truthy(answer["data"]) ? answer["data"] : Json::object();
        return data.is_object() ? value::text_or_empty(data.value("taskId", Json())) : std::string();
    };
    task.missing_task_id = "RunningHub 未返回 taskId";
    task.requests = [&](const std::string& task_id) {
        const Json task_body = {{"apiKey", config.api_key}, {"taskId", task_id}};
        return TaskRequests{http::post_json(root + "/task/openapi/outputs", task_body, headers),
                            http::post_json(root + "/task/openapi/cancel", task_body, headers)};
    };
    task.read = [](const http::Response& response) {
        const Json answer = _json(response);
        const std::int64_t code = result_code(answer);
        PollOutcome outcome;
        // Both codes mean the task is still going. They have to be handled before the test for
        // non-zero codes below, which would report them as failures.
        if (code == 804 || code == 813) {
            outcome.status = code == 813 ? "QUEUED" : "RUNNING";
            return outcome;
        }
        const Json data = answer.contains("data") ? answer["data"] : Json();
        if (code != 0) {
            std::string detail;
            if (data.is_object() && data.contains("failedReason") && data["failedReason"].is_object()) {
                const Json& reason = data["failedReason"];
                // The first non-empty field wins, so the exception message is used only when there
                // is no traceback. Redaction comes before the cut to 500, since a cut through a
                // key could leave a piece that no longer matches.
                for (const char* key : {"traceback", "exception_message"}) {
                    if (reason.contains(key) && value::truthy(reason[key])) {
                        detail = text::left(redact(value::text_form(reason[key])), 500);
                        break;
                    }
                }
            }
            std::string msg = value::text_or_empty(answer.value("msg", Json()));
            // With code 5, no msg and the detail "x", the failure reads "RunningHub 错误 5：x".
            if (msg.empty()) msg = "RunningHub 错误 " + std::to_string(code);
            if (!detail.empty()) msg += "：" + detail;
            outcome.status = "FAILED";
            outcome.failure = redact(msg);
            return outcome;
        }
        // Code 0 without a list of outputs, or with no file address in it, returns the outcome
        // without a url and without the SUCCESS status.
        if (!data.is_array()) return outcome;
        for (const auto& item : data) {
            if (!item.is_object() || !item.contains("fileUrl") || !value::truthy(item["fileUrl"])) continue;
            outcome.url = value::text_form(item["fileUrl"]);
            outcome.status = "SUCCESS";
            break;
        }
        return outcome;
    };
    task.stopped = "RunningHub 任务已停止";
    task.timed_out = "RunningHub 任务轮询超时";

    return run_paid_task(task, target, cancelled);
}

}  // namespace app::media
