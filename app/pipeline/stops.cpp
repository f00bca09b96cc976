/*
 * Stop requests are marker files whose presence alone is the signal; the time written inside is
 * not read back here. One flag covers the whole job, and a folder holds one marker per clip, named
 * from episode and clip id so that request, check and clear all reach the same path. Editing the
 * clip job list is a separate operation: placing a clip marker leaves the list alone, and marking
 * records cancelled places no marker. File failures mostly come back as false or nullopt.
 */
#include "app/pipeline/stops.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>

#include "app/base/fs.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/project/storage.h"

namespace app::pipeline {

std::string local_stop_stamp() {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    const std::time_t t = tv.tv_sec;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out(buf);
    // The fraction is left out when it is zero, so a reader of the stamp has to accept both
    // lengths. Padding to six digits keeps 42 microseconds as .000042.
    if (tv.tv_usec != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%06ld", static_cast<long>(tv.tv_usec));
        out += frac;
    }
    return out;
}

namespace {

// Plain whole-file write that creates no folder; false on any failure.
bool write_stamp(const stdfs::path& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    const std::string stamp = local_stop_stamp();
    out.write(stamp.data(), static_cast<std::streamsize>(stamp.size()));
    // Closing flushes the buffer, so a full disk may show up only here; the state is therefore
    // tested after the close.
    out.close();
    return !out.fail();
}

// An error while looking, such as a folder that can't be searched, counts as no file, so callers
// see no stop request instead of an exception.
bool path_exists(const stdfs::path& path) {
    std::error_code ec;
    return stdfs::exists(path, ec);
}

// Clearing a marker that isn't there is no error, so the clear functions can be called at any
// time.
void remove_quietly(const stdfs::path& path) {
    std::error_code ec;
    stdfs::remove(path, ec);
}

}  // namespace

stdfs::path stop_signal_path(const stdfs::path& project_dir) { return project_dir / STOP_FLAG_NAME; }

bool request_stop(const stdfs::path& project_dir) { return write_stamp(stop_signal_path(project_dir)); }

void clear_stop_signal(const stdfs::path& project_dir) { remove_quietly(stop_signal_path(project_dir)); }

bool is_stop_requested(const stdfs::path& project_dir) { return path_exists(stop_signal_path(project_dir)); }

// Works by code point, not by byte, so "镜" becomes one underscore instead of three. Episode 3 with
// clip id "a/镜1" gives "3_a__1"; replacing the slash keeps the name a single path component.
std::string clip_stop_name(const Json& episode, const Json& clip_id) {
    const std::string raw = value::text_form(episode) + "_" + value::text_form(clip_id);
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        const char32_t c = text::next_cp(raw, i);
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '-';
        out.push_back(keep ? static_cast<char>(c) : '_');
    }
    return out;
}

stdfs::path clip_stop_signal_path(const stdfs::path& project_dir, const Json& episode, const Json& clip_id) {
    return project_dir / CLIP_STOPS_DIR / (clip_stop_name(episode, clip_id) + ".stop");
}

bool request_clip_stop(const stdfs::path& project_dir, const Json& episode, const Json& clip_id) {
    const stdfs::path path = clip_stop_signal_path(project_dir, episode, clip_id);
    try {
        fs::make_dirs(path.parent_path());  // never the project itself, once it has gone
    } catch (const std::exception&) {
        return false;
    }
    return write_stamp(path);
}

bool is_clip_stop_requested(const stdfs::path& project_dir, const Json& episode, const Json& clip_id) {
    return path_exists(clip_stop_signal_path(project_dir, episode, clip_id));
}

void clear_clip_stop_signal(const stdfs::path& project_dir, const Json& episode, const Json& clip_id) {
    remove_quietly(clip_stop_signal_path(project_dir, episode, clip_id));
}

void clear_all_clip_stops(const stdfs::path& project_dir) {
    const stdfs::path folder = project_dir / CLIP_STOPS_DIR;
    std::error_code ec;
    stdfs::directory_iterator it(folder, ec);
    // A missing folder ends here too: no clip has been asked to stop, so there is nothing to
    // clear.
    if (ec) return;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const stdfs::path path = it->path();
        const std::string name = path.filename().string();
        // Only names ending in .stop are removed; anything else in the folder stays.
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".stop") != 0) continue;
        std::error_code rm;
        stdfs::remove(path, rm);
        // A marker that can't be removed ends the sweep, and those not yet visited stay in force.
        if (rm && rm != std::errc::no_such_file_or_directory) return;
    }
}

std::optional<Json> mark_clip_stopped_locally(const stdfs::path& project_dir, const Json& episode,
                                              const Json& clip_id) {
    const stdfs::path path = project_dir / VIDEO_JOBS_FILE;
    std::lock_guard guard(storage::file_lock(path));
    Json jobs;
    try {
        if (!path_exists(path)) return std::nullopt;
        jobs = storage::read_json(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (value::is_empty(jobs)) jobs = Json::array();
    if (!jobs.is_array()) return std::nullopt;
    // Both sides are compared in text form, so a record holding the number 3 matches a request for
    // "3", but the text "03" does not.
    const std::string want_episode = value::text_form(episode);
    const std::string want_clip = value::text_form(clip_id);
    bool changed = false;
    // The loop doesn't end at the first match: if a clip has several records, each unfinished one
    // is marked.
    for (auto& job : jobs) {
        if (!job.is_object()) continue;
        if (value::text_form(job.contains("episode") ? job["episode"] : Json()) != want_episode) continue;
        if (value::text_form(job.contains("clip_id") ? job["clip_id"] : Json()) != want_clip) continue;
        const Json status = job.value("status", Json());
        // Finished results are kept. A record already cancelled is not skipped, so a repeated stop
        // writes the list and returns it again.
        if (status == "completed" || status == "failed") continue;
        const std::string remote = text::upper(value::text_or_empty(job.value("remote_status", Json())));
        // Either a task id or one of these remote states shows that the service already has the
        // task. It affects only the message, which then says that waiting stopped locally; nothing
        // here cancels the remote task.
        const bool submitted = value::truthy(job.value("task_id", Json())) || remote == "RUNNING" ||
                               remote == "QUEUED" || remote == "PENDING" || remote == "SUBMITTED";
        job["status"] = "cancelled";
        job["message"] = submitted ? "本地已停止等待；任务已提交服务器，等待完成后可继续" : "已停止该片段，其它片段继续生成";
        changed = true;
    }
    // Without a matching unfinished record the file is not rewritten.
    if (!changed) return std::nullopt;
    try {
        storage::write_json(path, jobs);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return jobs;
}

}  // namespace app::pipeline
