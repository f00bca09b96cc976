/*
 * Turns one clip request into a finished MP4 through a create, poll and download sequence on a
 * remote video service. Two JSON files beside the target carry state between runs: a task record
 * and a marker for a submission in progress, both keyed by a fingerprint of the inputs. When the
 * stored fingerprint matches, the create step is skipped and polling goes on with the recorded id.
 * The task id must reach disk before polling starts, because every later stop or failure relies on
 * it to continue the same task.
 */
#include "app/media/zzdh.h"

#include <sys/stat.h>

#include "app/base/digest.h"
#include "app/base/fs.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/media/ffmpeg_work.h"
#include "app/media/file_hash.h"
#include "app/media/paid_submission.h"
#include "app/media/paid_task.h"

namespace app::media {

namespace {

// Each unfinished or failed poll costs one round and one pause, so the pauses alone add up to 240
// x 10 = 2400 seconds before the wait is given up; request time comes on top.
constexpr int MAX_POLLS = 240;
constexpr double POLL_WAIT = 10;
constexpr std::size_t MAX_REFERENCES = 9;
constexpr std::uintmax_t MIN_VIDEO_BYTES = 100000;

// Follows symlinks and answers false for an empty path, a missing file or a directory, so callers
// can skip unusable pictures without handling an exception.
bool regular(const std::string& p) {
    struct stat st {};
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The error_code overload keeps a failed delete from replacing the error that the caller is about
// to throw.
void remove_quietly(const stdfs::path& p) {
    std::error_code ec;
    stdfs::remove(p, ec);
}

// Names Picture 1, so it holds only while the opening frame is the first entry of the image array.
// The trailing space separates it from the reference sentences joined after it.
const char* const OPENING_ROLE =
    "<Picture 1> is the exact OPENING frame at 0.00s of this clip \xE2\x80\x94 Shot 1 begins from its subjects, "
    "composition and screen direction and develops forward; it is never the ending frame. ";

}  // namespace

std::string _zzdh_fingerprint(const VideoConfig& config, const std::string& prompt, std::int64_t duration,
                              const std::vector<std::string>& reference_paths,
                              const std::optional<std::string>& previous_clip) {
    std::string joined = config.model + prompt + std::to_string(duration);
    if (config.aspect_ratio == "16:9") joined += "16:9";
    // File contents are hashed, not paths: a renamed picture keeps the fingerprint, an edited one
    // changes it. A missing file adds nothing. The order of the references counts as well, since
    // it decides their picture numbers.
    if (previous_clip && regular(*previous_clip)) joined += hashing::file_sha256(*previous_clip);
    for (const auto& ref : reference_paths) {
        if (regular(ref)) joined += hashing::file_sha256(ref);
    }
    return digest::sha256_hex(joined);
}

stdfs::path zzdh_resume_file(const stdfs::path& target) { return sibling_with_suffix(target, ".zzdh.task.json"); }

// Must build the record path and fingerprint exactly as _zzdh_h3_video does, or the two would
// disagree on whether a task gets created.
std::string _zzdh_created_task(const VideoConfig& config, const std::string& prompt, std::int64_t duration,
                               const stdfs::path& target, const std::vector<std::string>& reference_paths,
                               const std::optional<std::string>& previous_clip) {
    const stdfs::path resume = zzdh_resume_file(target);
    if (!fs::exists(resume)) return "";  // the pictures are read only where a task is recorded
    const auto record = stored_task(resume, _zzdh_fingerprint(config, prompt, duration, reference_paths, previous_clip));
    return record ? value::text_or_empty(record->value("task_id", Json())) : std::string();
}

VideoResult _zzdh_h3_video(const VideoConfig& config, const std::string& prompt, std::int64_t duration,
                           const stdfs::path& target, const Cancelled& cancelled,
                           const std::vector<std::string>& reference_paths,
                           const std::optional<std::string>& previous_clip) {
    const std::string root = _service_root(config.base_url, ZZDH_PUBLIC_ENDPOINT, config.api_key);
    const stdfs::path resume = zzdh_resume_file(target);
    const std::string fingerprint = _zzdh_fingerprint(config, prompt, duration, reference_paths, previous_clip);
    const stdfs::path marker = sibling_with_suffix(target, ".zzdh.submit_pending.json");

    // Stays empty unless a matching record supplies an id; emptiness is what sends control into
    // the paid create step below.
    std::string task_id;
    if (const auto record = stored_task(resume, fingerprint)) {
        task_id = value::text_or_empty(record->value("task_id", Json()));
        settle_pending(marker, fingerprint);
        if (already_downloaded(*record, target)) {
            return VideoResult{{"task_id", task_id}, {"path", target.string()}, {"provider", "zzdh_h3"}};
        }
    }
    const http::Headers headers = _headers(config.api_key);

    if (task_id.empty()) {
        std::vector<std::string> references;
        for (const auto& ref : reference_paths) {
            // Unusable paths are skipped before they count, so ten paths with one missing still
            // give nine references. The opening frame is not part of this limit, which allows ten
            // images in all.
            if (references.size() >= MAX_REFERENCES) break;
            if (regular(ref)) references.push_back(ref);
        }
        Json images = Json::array();
        bool continues = false;
        if (previous_clip && regular(*previous_clip)) {
            const stdfs::path frame = sibling_with_suffix(target, ".first_frame.png");
            fs::make_dirs(frame.parent_path().empty() ? stdfs::path(".") : frame.parent_path());
            // -sseof is an input option and has to stand before -i. It seeks to 0.08 seconds
            // before the end of the previous clip, about two frames at 25 fps, and one frame is
            // taken from there.
            const auto r = run_ffmpeg({"-y", "-v", "error", "-sseof", "-0.08", "-i", *previous_clip, "-frames:v", "1",
                                       frame.string()},
                                      45);
            // Throws before any request is sent, so a clip that cannot be continued from its
            // predecessor creates no task.
            if (r.exit_code != 0 || !fs::exists(frame)) throw MediaError("上一片段尾帧提取失败，已停止后续视频提交");
            images.push_back(Json{{"base64", digest::base64(fs::read_bytes(frame))}, {"role", "first_frame"}});
            continues = true;
        }
        std::vector<std::string> sentences;
        // Numbers follow positions in the image array. With an opening frame and two references,
        // the frame is Picture 1 and the references become Picture 2 and Picture 3; without the
        // frame they start at 1.
        int number = continues ? 2 : 1;
        for (const auto& ref : references) {
            images.push_back(Json{{"base64", digest::base64(fs::read_bytes(ref))}, {"role", "reference_image"}});
            sentences.push_back("<Picture " + std::to_string(number++) +
                                "> is an attached visual reference; follow its role in the prompt.");
        }
        const std::string labels = (continues ? std::string(OPENING_ROLE) : std::string()) + text::join(sentences, " ");
        Json body = {{"model", config.model.empty() ? std::string(ZZDH_DEFAULT_MODEL) : config.model},
                     {"prompt", labels + "\n" + prompt},
                     {"duration", duration},
                     {"aspect_ratio", config.aspect_ratio}};
        if (!images.empty()) {
            body["mode"] = previous_clip ? "fl2v" : "ref2v";
            body["reference_images"] = images;
        }
        PaidSubmission submission(marker, fingerprint, "字字动画 H3");
        http::Request create = http::post_json(root + "/v8/videos/generations", body, headers);
        create.timeouts = {90, 90, 0};
        const Json answer = submission.create(create);
        // The id is looked for in three places: top-level task_id, top-level id, then task_id
        // inside data. An answer of {"id": "abc"} yields abc on the second try.
        for (const char* key : {"task_id", "id"}) {
            if (answer.contains(key)) task_id = value::text_or_empty(answer[key]);
            if (!task_id.empty()) break;
        }
        if (task_id.empty() && answer.contains("data") && answer["data"].is_object()) {
            task_id = value::text_or_empty(answer["data"].value("task_id", Json()));
        }
        if (task_id.empty()) {
            // Redaction works on the whole line before the cut to 300, since cutting first could
            // split a secret and leave part of it unrecognised.
            submission.unconfirmed("字字动画 H3 未返回任务编号：" + text::left(redact(json::dump_line(answer)), 300));
        }
        // Saved before the first poll, so a stop, a crash or a timeout from here on leaves an id
        // that the next run can pick up.
        write_task_file(resume, Json{{"task_id", task_id}, {"input_fingerprint", fingerprint}});
    }

    // Only the URLs use this form; the record and the result keep the id as it was received.
    const std::string id_in_path = _path_id(task_id);
    for (int cycle = 0; cycle < MAX_POLLS; ++cycle) {
        if (cancelled && cancelled()) throw MediaCancelled("已停止等待；云端任务号已保存，可继续查询");
        Json answer;
        try {
            http::Request poll = http::get(root + "/v8/videos/generations/" + id_in_path, headers);
            poll.timeouts = {45, 45, 0};
            poll.cancelled = cancelled;
            answer = _json(http::send(poll));
        } catch (const http::TransportError&) {
            _pause(POLL_WAIT, cancelled);
            continue;
        } catch (const MediaError&) {
            _pause(POLL_WAIT, cancelled);
            continue;
        }
        // The status fields may sit inside data or at the top level; {"data": {"status":
        // "SUCCESS"}} and {"status": "success"} both end as "success" once lowercased.
        const Json state = answer.contains("data") && answer["data"].is_object() ? answer["data"] : answer;
        const std::string status = text::lower(value::text_or_empty(state.value("status", Json())));
        if (status == "failed" || status == "failure") {
            std::string reason;
            for (const char* key : {"fail_reason", "message"}) {
                if (state.contains(key) && value::truthy(state[key])) {
                    reason = value::text_form(state[key]);
                    break;
                }
            }
            // Without a usable reason field the status word itself is reported, so the message
            // never ends blank.
            if (reason.empty()) reason = status;
            throw MediaError("字字动画 H3 任务失败：" + redact(reason));
        }
        if (status == "success" || status == "succeeded" || status == "completed") {
            // The download goes to a side file in the target's folder and is renamed only after
            // the checks below, so an incomplete video never appears under the target name.
            const stdfs::path side = sibling_with_suffix(target, ".downloading.mp4");
            fs::make_dirs(target.parent_path().empty() ? stdfs::path(".") : target.parent_path());
            http::Request content = http::get(root + "/v1/videos/" + id_in_path + "/content", headers);
            content.timeouts = {90, 90, 0};
            content.follow_redirects = true;
            content.download_to = side;
            content.cancelled = cancelled;
            http::Response response;
            try {
                response = http::send(content);
            } catch (const http::AbortedError&) {
                remove_quietly(side);
                // An abort counts as a cancellation only if the caller asked for one; any other
                // abort is passed on unchanged.
                if (cancelled && cancelled()) throw MediaCancelled("已停止下载；云端任务号已保存，可继续下载");
                throw;
            }
            if (response.status < 200 || response.status >= 300) {
                throw http::StatusError(response.status,
                                        "字字动画 H3 视频下载失败：HTTP " + std::to_string(response.status));
            }
            // A 2xx answer can still carry an error page or JSON, so the content type decides
            // whether the body may become the clip.
            if (!text::starts_with(response.header("content-type"), "video/")) {
                remove_quietly(side);
                throw MediaError("云端完成但返回内容不是视频");
            }
            std::error_code ec;
            const auto size = stdfs::file_size(side, ec);
            if (ec || size < MIN_VIDEO_BYTES) throw MediaError("云端视频文件过小，拒绝标记完成");
            stdfs::rename(side, target);
            // Recorded only after the rename. If the process dies in between, the earlier record
            // still holds the id and the next run continues that task.
            record_download(resume, Json{{"task_id", task_id}, {"input_fingerprint", fingerprint}}, target);
            return VideoResult{{"task_id", task_id}, {"path", target.string()}, {"provider", "zzdh_h3"}};
        }
        _pause(POLL_WAIT, cancelled);
    }
    throw MediaError("字字动画 H3 任务轮询超时；任务号已保存，可继续查询");
}

}  // namespace app::media
