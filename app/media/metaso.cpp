/*
 * Makes one video clip through a paid remote task: pictures are uploaded, the task is created,
 * polled, and its result downloaded to the target. The state lives in files beside the target: a
 * resume record holding the task id, a marker for the create request, and a cache folder of
 * converted pictures and their upload ids. A call that finds a task id skips uploads and creation
 * and goes straight to polling, so a stopped or timed-out clip is continued, not bought again. The
 * id therefore has to reach the disk before the first poll.
 */
#include "app/media/metaso.h"

#include <unistd.h>

#include <atomic>

#include "app/base/digest.h"
#include "app/base/fs.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/media/ffmpeg_work.h"
#include "app/media/file_hash.h"
#include "app/media/paid_submission.h"
#include "app/project/storage.h"

namespace app::media {

namespace {

// 180 polls with 8 s between them are 1440 s, or 24 minutes, of waiting plus the time of the
// requests. Running out raises an error but leaves the resume record, so the next call polls the
// same task again.
constexpr int MAX_POLLS = 180;
constexpr double POLL_WAIT = 8;

void remove_quietly(const stdfs::path& p) {
    std::error_code ec;
    // The error_code form does not throw on a file error, which matters because this runs inside a
    // destructor.
    stdfs::remove(p, ec);
}

// ffmpeg writes a private sibling that then takes the final name, so a call
// never uploads a picture another call is still writing.
bool convert_into(std::vector<std::string> args_before_output, const stdfs::path& out,
                  const std::vector<std::string>& args_after_output) {
    // The process id separates processes and the counter separates calls within one: "ab.jpg" in
    // process 42 is first written as ".ab-42-0.jpg". The extension stays last because ffmpeg picks
    // the output format from it.
    static std::atomic<unsigned> counter{0};
    const stdfs::path pending = out.parent_path() / ("." + out.stem().string() + "-" + std::to_string(::getpid()) +
                                                     "-" + std::to_string(counter++) + out.extension().string());
    args_before_output.push_back(pending.string());
    args_before_output.insert(args_before_output.end(), args_after_output.begin(), args_after_output.end());
    // Covers a failed conversion and a thrown error alike; after the rename there is nothing left
    // under this name to remove.
    struct Drop {
        const stdfs::path& p;
        ~Drop() { remove_quietly(p); }
    } drop{pending};
    const auto r = run_ffmpeg(args_before_output, 30);
    if (r.exit_code != 0) return false;
    // This form throws when the rename fails, so false means only that ffmpeg itself ended with an
    // error.
    stdfs::rename(pending, out);
    return true;
}

// A string is returned without JSON quotes; any other value is shown as its JSON text.
std::string detail_text(const Json& v) { return v.is_string() ? v.get<std::string>() : json::dump_line(v); }

}  // namespace

std::string _metaso_upload_image(const std::string& root, const std::string& key, const stdfs::path& source,
                                 const stdfs::path& cache_dir) {
    fs::make_dirs(cache_dir);
    const std::string sha = hashing::file_sha256(source);
    const stdfs::path compact = cache_dir / (sha + ".jpg");
    const stdfs::path record_path = cache_dir / (sha + ".json");
    // One conversion and one upload per picture at a time in this process.
    std::lock_guard guard(storage::file_lock(record_path));
    if (fs::exists(record_path)) {
        const Json record = read_task_record(record_path);
        const std::string id = value::text_or_empty(record.value("file_id", Json()));
        // The record alone is enough, even when the converted picture has been deleted. A record
        // with an empty id falls through to a new upload.
        if (!id.empty()) return "mm_file://" + id;
    }
    // A picture left by an earlier call whose upload failed is reused. The width becomes 512 and
    // -1 lets the height follow the ratio: 1024x768 gives 512x384.
    if (!fs::exists(compact)) {
        if (!convert_into({"-y", "-i", source.string(), "-vf", "scale=512:-1", "-q:v", "5"}, compact,
                          {"-loglevel", "error"})) {
            throw MediaError("角色参考图压缩失败");
        }
    }
    // This request cannot use _headers, whose JSON content type does not fit a form upload, so the
    // key is registered for redaction here.
    remember_secret(key);
    http::Request upload;
    upload.method = "POST";
    upload.url = root + "/v1/files/upload";
    upload.headers = {{"Authorization", "Bearer " + key}};
    upload.form = {http::FormPart{"purpose", "video_generation_input", {}, {}, {}},
                   http::FormPart{"file", {}, compact, compact.filename().string(), "image/jpeg"}};
    upload.timeouts = {90, 90, 0};
    const Json answer = _json(http::send(upload));
    std::string id;
    if (answer.contains("file") && answer["file"].is_object()) {
        id = value::text_or_empty(answer["file"].value("file_id", Json()));
    }
    if (id.empty()) throw MediaError("MetaSo 未返回参考图文件编号");
    // Written only once an id is known, so a failed upload leaves no record and the next call
    // tries again.
    write_task_file(record_path, Json{{"file_id", id}});
    return "mm_file://" + id;
}

stdfs::path metaso_resume_file(const stdfs::path& target) { return sibling_with_suffix(target, ".metaso.task.json"); }

std::string _metaso_h3_created_task(const stdfs::path& target) {
    // The record keeps no fingerprint: whatever task it names is resumed.
    const stdfs::path resume = metaso_resume_file(target);
    return fs::exists(resume) ? value::text_or_empty(read_task_record(resume).value("task_id", Json())) : std::string();
}

VideoResult _metaso_h3_video(const VideoConfig& config, const std::string& prompt, std::int64_t duration,
                             const stdfs::path& target, const Cancelled& cancelled,
                             const std::vector<std::string>& reference_paths,
                             const std::optional<std::string>& previous_clip) {
    // Settles the address before any file or request is touched, so a refused setting costs
    // nothing.
    const std::string root = _service_root(config.base_url, METASO_PUBLIC_ENDPOINT, config.api_key);
    const stdfs::path resume = metaso_resume_file(target);
    const stdfs::path marker = sibling_with_suffix(target, ".metaso.submit_pending.json");
    std::string task_id;
    if (fs::exists(resume)) {
        const Json record = read_task_record(resume);
        // An empty id is treated like a missing record and leads to a new task.
        task_id = value::text_or_empty(record.value("task_id", Json()));
        // The record keeps no fingerprint: only the create behind a marker beside it wrote it.
        if (!task_id.empty()) settle_pending(marker, std::nullopt);
        // A clip that is already complete is returned from the record without any request to the
        // service.
        if (!task_id.empty() && already_downloaded(record, target)) {
            return VideoResult{{"task_id", task_id},
                               {"url", value::text_or_empty(record.value("url", Json()))},
                               {"path", target.string()},
                               {"provider", "metaso_h3"}};
        }
    }
    // Needed for resumed tasks too: they skip the uploads, so this is where their key gets
    // registered for redaction.
    const http::Headers headers = _headers(config.api_key);

    // With a recorded task the prompt, duration and pictures of this call are not looked at; the
    // task runs with what it was created from.
    if (task_id.empty()) {
        Json content = Json::array({Json{{"type", "text"}, {"text", prompt}}});
        const stdfs::path clip_folder = target.parent_path().empty() ? stdfs::path(".") : target.parent_path();
        const stdfs::path cache = clip_folder / "metaso_reference_cache";
        std::error_code ec;
        // A missing previous clip is no error: the new clip is simply requested without a first
        // frame.
        if (previous_clip && !previous_clip->empty() && stdfs::exists(*previous_clip, ec)) {
            fs::make_dirs(cache);
            const stdfs::path tail = cache / (stdfs::path(*previous_clip).stem().string() + "_last.jpg");
            if (!fs::exists(tail)) {
                // The file is tested again under the lock because another thread may have
                // extracted the frame while this one waited. The seek starts 0.2 s before the end
                // of the clip and one frame is taken.
                std::lock_guard guard(storage::file_lock(tail));
                if (!fs::exists(tail) &&
                    !convert_into({"-y", "-sseof", "-0.2", "-i", *previous_clip, "-frames:v", "1"}, tail,
                                  {"-loglevel", "error"})) {
                    throw MediaError("前一片段尾帧提取失败");
                }
            }
            content.push_back(Json{{"type", "image_url"},
                                   {"image_url", {{"url", _metaso_upload_image(root, config.api_key, tail, cache)}}},
                                   {"role", "first_frame"}});
        }
        // The limit counts list positions, not pictures sent: with six paths and the second one
        // missing, the first, third and fourth are used.
        for (std::size_t i = 0; i < reference_paths.size() && i < 4; ++i) {
            if (reference_paths[i].empty() || !stdfs::exists(reference_paths[i], ec)) continue;
            content.push_back(
                Json{{"type", "image_url"},
                     {"image_url", {{"url", _metaso_upload_image(root, config.api_key, reference_paths[i], cache)}}},
                     {"role", "reference_image"}});
        }
        const Json body = {{"model", "MiniMax-H3"}, {"content", content},          {"resolution", "480p"},
                           {"duration", duration},  {"ratio", config.aspect_ratio}, {"fast_mode", false}};
        // The digest covers the address and the whole body, upload ids included, so another
        // prompt, ratio, duration or picture gives another value. The uploads have to be finished
        // by now because the body names their results.
        PaidSubmission submission(marker,
                                  digest::sha256_hex(root + "\n" + json::dump_compact(body)), "MetaSo H3");
        http::Request create = http::post_json(root + "/v2/video_generation", body, headers);
        create.timeouts = {90, 90, 0};
        const Json answer = submission.create(create);
        task_id = value::text_or_empty(answer.value("task_id", Json()));
        if (task_id.empty()) {
            std::string detail = "未知错误";
            // The first of the two fields with a non-empty value supplies the detail.
            for (const char* key : {"error", "base_resp"}) {
                if (answer.contains(key) && value::truthy(answer[key])) {
                    detail = detail_text(answer[key]);
                    break;
                }
            }
            // An answer without an id does not prove that no task was created, so it is reported
            // as unconfirmed and not as a plain refusal.
            submission.unconfirmed("MetaSo H3 未返回任务编号：" + text::left(redact(detail), 300));
        }
        // Stored before polling starts, so a stop or crash from here on still finds the paid task.
        write_task_file(resume, Json{{"task_id", task_id}});
    }

    const std::string id_in_path = _path_id(task_id);
    for (int cycle = 0; cycle < MAX_POLLS; ++cycle) {
        // Only the local wait ends here; the record stays and a later call continues the same
        // task.
        if (cancelled && cancelled()) throw MediaCancelled("用户停止了当前任务");
        Json answer;
        try {
            http::Request query = http::get(root + "/v2/query/video_generation/" + id_in_path, headers);
            query.timeouts = {45, 45, 0};
            query.cancelled = cancelled;
            answer = _json(http::send(query));
        } catch (const http::HttpError&) {
            // A failed query says nothing about the task itself, so it costs one of the polls and
            // not the clip. When the user stops, the pause returns early and the test at the head
            // of the loop raises.
            _pause(POLL_WAIT, cancelled);
            continue;
        } catch (const MediaError&) {
            // _json raises this for a status of 400 or more and for an unreadable body; both are
            // treated like a lost query.
            _pause(POLL_WAIT, cancelled);
            continue;
        }
        // Missing or wrongly typed parts become empty objects, so an incomplete answer yields an
        // empty status and url and the loop just waits on.
        const Json task = answer.contains("task") && answer["task"].is_object() ? answer["task"] : Json::object();
        const std::string status = text::lower(value::text_or_empty(task.value("status", Json())));
        const Json content_value = task.contains("content") && task["content"].is_object() ? task["content"] : Json::object();
        const std::string url = value::text_or_empty(content_value.value("url", Json()));
        // The link decides success, whatever the status says, so it is tested before the failure
        // names.
        if (!url.empty()) {
            // Outside the try above, so a failed download ends the call; the task id is still on
            // disk and the next call asks for the link again.
            _download(url, target, {}, cancelled);
            // The link is recorded only after the file is in place, so the record never claims a
            // download that did not finish.
            record_download(resume, Json{{"task_id", task_id}, {"url", url}}, target);
            return VideoResult{{"task_id", task_id}, {"url", url}, {"path", target.string()}, {"provider", "metaso_h3"}};
        }
        // Only these names end the wait with an error. Any other status, an empty or unknown one
        // included, means the task is still running.
        if (status == "failed" || status == "fail" || status == "cancelled" || status == "canceled" ||
            status == "expired" || status == "error") {
            std::string message;
            if (task.contains("error") && task["error"].is_object() && task["error"].contains("message") &&
                value::truthy(task["error"]["message"])) {
                message = detail_text(task["error"]["message"]);
            }
            throw MediaError("MetaSo H3 任务失败：" + redact(message.empty() ? status : message));
        }
        _pause(POLL_WAIT, cancelled);
    }
    throw MediaError("MetaSo H3 任务轮询超时");
}

}  // namespace app::media
