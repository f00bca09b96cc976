/*
 * Guards paid create requests with a marker file, so a request whose outcome is unknown is not
 * sent twice for the same inputs. PaidSubmission refuses or archives an old marker, writes its
 * own, sends, and sorts the result into answered, refused or unconfirmed; its destructor then
 * removes the marker unless the outcome stayed open. A caller must therefore store the task id
 * while the object is alive. The remaining functions settle leftover markers and record or
 * recognise a finished download by its size.
 */
#include "app/media/paid_submission.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

#include "app/base/fs.h"
#include "app/base/system_errors.h"
#include "app/base/value.h"
#include "app/media/media_core.h"
#include "app/project/storage.h"

namespace app::media {

namespace {

// One clock read supplies both the seconds and the microseconds, so a formatted time cannot mix
// two different seconds. `tm` counts months from 0 and years from 1900, which the formatters add
// back.
struct UtcNow {
    std::tm tm{};
    long micros = 0;
    UtcNow() {
        timeval tv{};
        ::gettimeofday(&tv, nullptr);
        const std::time_t secs = tv.tv_sec;
        ::gmtime_r(&secs, &tm);
        micros = static_cast<long>(tv.tv_usec);
    }
};

void remove_quietly(const stdfs::path& p) {
    std::error_code ec;
    stdfs::remove(p, ec);
}

}  // namespace

std::string utc_iso_now() {
    const UtcNow now;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ld+00:00", now.tm.tm_year + 1900,
                  now.tm.tm_mon + 1, now.tm.tm_mday, now.tm.tm_hour, now.tm.tm_min, now.tm.tm_sec, now.micros);
    return buf;
}

std::string utc_stamp_now() {
    const UtcNow now;
    char buf[64];
    // No colons or slashes, so the result can be part of a file name.
    std::snprintf(buf, sizeof buf, "%04d%02d%02d_%02d%02d%02d_%06ld", now.tm.tm_year + 1900, now.tm.tm_mon + 1,
                  now.tm.tm_mday, now.tm.tm_hour, now.tm.tm_min, now.tm.tm_sec, now.micros);
    return buf;
}

Json read_task_record(const stdfs::path& path) {
    const Json value = json::parse(fs::read_utf8(path));
    if (!value.is_object()) throw TypeError("任务记录不是 JSON 对象：" + path.string());
    return value;
}

std::string _path_id(const std::string& id) {
    // Percent-encoding leaves dots as they are, so a dot segment would survive `_quote` and change
    // the request path; it has to be refused here.
    if (id.empty() || id == "." || id == "..") throw MediaError("任务编号无效：" + redact(id));
    return _quote(id);
}

namespace {

std::string recorded_fingerprint(const Json& record) {
    return value::text_or_empty(record.contains("fingerprint") ? record["fingerprint"] : Json());
}

}  // namespace

bool retire_pending(const stdfs::path& marker) {
    try {
        const stdfs::path folder = marker.parent_path() / "_unconfirmed_submits";
        fs::make_dirs(folder);
        // Only the last extension goes: "clip.submit.json" becomes "clip.submit.<stamp>.json". The
        // microsecond stamp keeps markers retired one after another apart, as a rename onto an
        // existing name would replace it.
        stdfs::path name = marker.filename();
        name.replace_extension();
        const stdfs::path archived = folder / (name.string() + "." + utc_stamp_now() + ".json");
        stdfs::rename(marker, archived);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool _retire_stale_pending(const stdfs::path& marker, const std::string& fingerprint) {
    try {
        const std::string recorded = recorded_fingerprint(read_task_record(marker));
        if (recorded.empty() || recorded == fingerprint) return false;
    } catch (const std::exception&) {
        return false;
    }
    return retire_pending(marker);
}

void settle_pending(const stdfs::path& marker, const std::optional<std::string>& fingerprint) {
    std::error_code ec;
    // `symlink_status` looks at the link itself, so a dangling link still counts as a marker.
    if (!stdfs::exists(stdfs::symlink_status(marker, ec))) return;
    if (fingerprint) {
        try {
            // A marker of other inputs still guards a create of its own.
            if (recorded_fingerprint(read_task_record(marker)) != *fingerprint) return;
        } catch (const std::exception&) {
            return;
        }
    }
    remove_quietly(marker);
}

PaidSubmission::PaidSubmission(stdfs::path marker, std::string fingerprint, std::string service)
    : marker_(std::move(marker)), fingerprint_(std::move(fingerprint)), service_(std::move(service)) {}

PaidSubmission::~PaidSubmission() {
    // `written_` is false when `check` refused, so a marker left by an earlier submission is never
    // deleted here.
    if (written_ && !keep_) remove_quietly(marker_);
}

void PaidSubmission::check() const {
    std::error_code ec;
    if (!stdfs::exists(stdfs::symlink_status(marker_, ec))) return;
    if (_retire_stale_pending(marker_, fingerprint_)) return;
    throw MediaSubmissionUnconfirmed(service_ +
                                     " 上次提交尚未确认（本次内容未变），已保留记录，暂不重复提交；请先到服务平台核对任务是否已创建，避免重复扣费");
}

namespace {

const char* const KEPT = "，已保留记录防止重复提交；请先到服务平台核对任务是否已创建，避免重复扣费";

}  // namespace

http::Response PaidSubmission::send(const http::Request& request) {
    check();
    // Must be on disk before the send: if the process dies in between, the next `check` still
    // finds it. If this write throws, nothing has been sent.
    storage::write_json(marker_, Json{{"fingerprint", fingerprint_}, {"submitted_at", utc_iso_now()}});
    written_ = true;
    try {
        return http::send(request);
    } catch (const http::TransportError& e) {
        // `keep_` is still false, so the destructor removes the marker and a retry is free to go
        // out.
        if (e.never_sent()) throw;
        keep_ = true;
        std::string what = "连接中断";
        if (dynamic_cast<const http::TimeoutError*>(&e)) {
            what = e.phase() == http::Phase::sending ? "发送请求超时" : "等待平台响应超时";
        }
        std::throw_with_nested(
            MediaSubmissionUnconfirmed(service_ + " 提交未确认：" + what + "，已保留记录防止重复提交"));
    }
}

Json PaidSubmission::create(const http::Request& request) {
    const http::Response response = send(request);
    if (response.status == 408 || response.status >= 500) {
        unconfirmed(service_ + " 提交未确认（HTTP " + std::to_string(response.status) + "）" + KEPT);
    }
    // Stays outside the `try` below: its catch would turn a plain refusal such as 422 into an
    // unconfirmed submission and keep the marker.
    if (response.status >= 400) return _json(response);  // refused: the status error with the service's text
    try {
        return _json(response);
    } catch (const MediaError& e) {
        unconfirmed(service_ + " 提交未确认：" + e.what() + KEPT);
    }
}

void PaidSubmission::unconfirmed(const std::string& message) {
    keep_ = true;
    throw MediaSubmissionUnconfirmed(message);
}

void record_download(const stdfs::path& resume, Json record, const stdfs::path& target, bool ensure_ascii) {
    std::error_code ec;
    const auto size = stdfs::file_size(target, ec);
    // Thrown before the write, so the earlier record with its task id stays as it was.
    if (ec) throw FileError(target.string(), app::system_error_text(ec), ec.value());
    record["downloaded_size"] = static_cast<std::int64_t>(size);
    write_task_file(resume, record, ensure_ascii);
}

bool already_downloaded(const Json& record, const stdfs::path& target) {
    if (!record.is_object() || !record.contains("downloaded_size")) return false;
    const auto recorded = value::to_int(record["downloaded_size"]);
    if (!recorded || *recorded <= 0) return false;
    std::error_code ec;
    if (!stdfs::is_regular_file(target, ec)) return false;
    const auto size = stdfs::file_size(target, ec);
    // An exact match is required: with 5000000 recorded, a file cut off at 4000000 bytes does not
    // count as downloaded.
    return !ec && static_cast<std::int64_t>(size) == *recorded;
}

}  // namespace app::media
