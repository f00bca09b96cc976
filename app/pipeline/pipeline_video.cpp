// Step 7, the video stage: gates before any paid request, the render queue
// of clip chains, clip submission with its progress reports and speech
// back-check, and the joining of finished episodes on one background thread.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <pthread.h>

#include "app/assets/asset_images.h"
#include "app/assets/character_images.h"
#include "app/base/system_errors.h"
#include "app/base/fields.h"
#include "app/base/fs.h"
#include "app/base/process.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/base/worker_pool.h"
#include "app/assets/asset_images.h"
#include "app/assets/character_images.h"
#include "app/media/asr_check.h"
#include "app/media/episode_record.h"
#include "app/media/ffmpeg_work.h"
#include "app/media/file_hash.h"
#include "app/media/media_core.h"
#include "app/media/picture_check.h"
#include "app/media/video.h"
#include "app/media/video_jobs.h"
#include "app/pipeline/job_registry.h"
#include "app/pipeline/pipeline.h"
#include "app/pipeline/stops.h"
#include "app/pipeline/video_plan.h"
#include "app/project/project_paths.h"
#include "app/project/storage.h"

namespace app::pipeline {

using fields::_get;
using fields::_text;

namespace {

// Downloads of one finished clip before it is failed as spoiled.
constexpr int CLIP_DOWNLOADS = 3;

// The field of a failed episode record that names the clips whose files did not decode.
constexpr const char* UNPLAYABLE_CLIPS = "unplayable_clips";

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : value::text_or_empty(v); }

long long whole(const Json& v) {
    if (value::is_empty(v)) return 0;
    return value::saturating_int(value::to_float_or_throw(v));
}

// The folder of the episode files is named like the manifest.
stdfs::path episode_manifest_path(const stdfs::path& dir, const models::VideoConfig& video) {
    return dir / video_jobs::episode_manifest_name(video.mode);
}

std::string padded(long long episode) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%03lld", episode);
    return buf;
}

// One background thread that runs its tasks strictly one after another, in
// hand-over order; closing it waits for every task it holds.
class SerialWorker {
public:
    explicit SerialWorker(std::string name) : name_(std::move(name)), thread_([this] { loop(); }) {}
    ~SerialWorker() { close(); }

    std::shared_future<void> submit(std::function<void()> fn) {
        std::packaged_task<void()> task(std::move(fn));
        std::shared_future<void> result = task.get_future().share();
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        cv_.notify_one();
        return result;
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            closed_ = true;
        }
        cv_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

private:
    void loop() {
        pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
        for (;;) {
            std::packaged_task<void()> task;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return closed_ || !tasks_.empty(); });
                if (tasks_.empty()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    std::string name_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::packaged_task<void()>> tasks_;
    bool closed_ = false;
    std::thread thread_;
};


}  // namespace

// ---- the shared list ----------------------------------------------------------

Json Pipeline::VideoDone::snapshot() {
    std::lock_guard lock(mutex);
    Json out = Json::array();
    for (const auto& r : records) out.push_back(r);
    return out;
}

void Pipeline::_save_video_jobs(VideoDone& done) { video_jobs::write_jobs(dir, done.snapshot()); }

// ---- speech back-check ------------------------------------------------------------

void Pipeline::_asr_check_item(Json& item) {
    const std::string path = text_of(_get(item, "path"));
    Json lines = _get(item, "dialogue");
    if (value::is_empty(lines)) lines = Json::array();
    if (!cfg.video.asr_check || lines.empty() || path.empty() || !fs::is_regular_file(path)) return;
    Json report;
    try {
        report = asr_check::review_clip(path, lines, cfg.video.asr_model);
    } catch (const asr_check::ASRUnavailable& e) {
        item["asr_check"] = "unavailable";
        item["asr_message"] = e.what();
        return;
    } catch (const std::exception& e) {
        item["asr_check"] = "error";
        item["asr_message"] = std::string("ASR 回检失败：") + e.what();
        return;
    }
    item["asr_report"] = Json{{"passed", report["passed"]}, {"issues", report["issues"]}, {"heard", report["heard"]}};
    asr_check::mark(item, report, cfg.video.asr_max_attempts, dir / "06_video_clips");
}

// ---- clip submission -------------------------------------------------------------

namespace {

// Which picture a reference is, for a message: the character's or the location's
// or prop's whose index names the file, else just the file.
std::string reference_named(const stdfs::path& dir, const std::string& path) {
    const std::string file = stdfs::path(path).filename().string();
    const auto same = [&](const Json& record) {
        const std::string recorded = text_of(_get(record, "path"));
        return !recorded.empty() && stdfs::path(recorded).lexically_normal() == stdfs::path(path).lexically_normal();
    };
    const auto name_of = [&file](const Json& record, const std::string& prefix) {
        const std::string name = text_of(_get(record, "name"));
        return prefix + "「" + (name.empty() ? value::text_form(_get(record, "id")) : name) + "」的参考图（" + file + "）";
    };
    for (const auto& r : character_images::load_character_records(dir))
        if (same(r)) return name_of(r, "角色");
    for (const auto& r : asset_images::load_records(dir))
        if (same(r)) return name_of(r, text_of(_get(r, "label")));
    return "参考图「" + file + "」";
}

// What picture_problem found in each version (path, size, time) of a file.
class PictureProblems {
public:
    std::optional<std::string> of(const std::string& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return media::picture_problem(path);
        const std::string key = path + "\n" + std::to_string(st.st_size) + "\n" +
                                std::to_string(static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL +
                                               st.st_mtim.tv_nsec);
        {
            std::lock_guard lock(mutex_);
            if (const auto it = known_.find(key); it != known_.end()) return it->second;
        }
        std::optional<std::string> problem = media::picture_problem(path);
        std::lock_guard lock(mutex_);
        if (known_.size() >= 4096) known_.clear();
        known_.emplace(key, problem);
        return problem;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::optional<std::string>> known_;
};

}  // namespace

std::optional<std::string> refused_reference(const stdfs::path& dir, const Json& references) {
    static auto* problems = new PictureProblems;  // outlives pool tasks still asking at exit
    if (!references.is_array()) return std::nullopt;
    for (const auto& entry : references) {
        const std::string path = text_of(entry);
        std::error_code ec;
        if (!stdfs::is_regular_file(path, ec)) continue;  // no service sends a file that is not there
        if (const auto problem = problems->of(path)) return reference_named(dir, path) + "无法使用：" + *problem;
    }
    return std::nullopt;
}

namespace {

// Every picture a clip would send must decode: a broken one stops the clip
// here, before the service is paid for a clip made with it.
void refuse_unreadable_references(const stdfs::path& dir, const Json& references) {
    if (const auto fault = refused_reference(dir, references))
        throw media::MediaError(*fault + "；请重新生成或上传该图片后再生成视频");
}

}  // namespace

Json Pipeline::_submit_clip(VideoDone& done, std::size_t index, const Json& given,
                            const std::optional<std::string>& previous_clip, const stdfs::path& video_folder,
                            const std::string& frame_suffix) {
    ensure_running();
    Json item = given;
    const Json episode = _get(item, "episode");
    const Json clip_id = _get(item, "clip_id");
    const stdfs::path target = fs::child_of(video_folder, video_jobs::clip_stem(episode, clip_id, frame_suffix) + ".mp4");
    {
        const std::string path = text_of(_get(item, "path"));
        if (_get(item, "status") == Json("completed") && !path.empty() && fs::exists(path)) return item;
    }
    const std::string job_id = job->id;
    const stdfs::path folder = dir;
    auto store = [&] {
        std::lock_guard lock(done.mutex);
        done.records[index] = item;
    };
    try {
        const models::VideoConfig video_cfg = video_jobs::clip_video_config(cfg.video, item);  // this clip's own copy
        Json raw_refs = _get(item, "reference_images");
        if (value::is_empty(raw_refs)) raw_refs = Json::array();
        const Json submit_refs = video_jobs::clip_references(video_cfg.mode, item);
        auto cancelled_here = [job_id, folder, episode, clip_id] {
            return REGISTRY().is_cancelled(job_id) || is_stop_requested(folder) ||
                   is_clip_stop_requested(folder, episode, clip_id);
        };
        const std::string mode = video_cfg.mode;
        auto video_progress = [&](const Json& event) {
            item["status"] = "running";
            item["task_id"] = text_of(_get(event, "task_id"));
            const Json& provider = _get(event, "provider");
            item["provider"] = provider.is_null() ? Json(mode) : provider;
            item["remote_status"] = text_of(_get(event, "status"));
            item["elapsed_seconds"] = whole(_get(event, "elapsed_seconds"));
            store();
            _save_video_jobs(done);
            const long long elapsed = whole(_get(item, "elapsed_seconds"));
            const std::string remote = text_of(_get(item, "remote_status"));
            status("视频生成", REGISTRY().get(job_id).progress,
                   "第" + value::text_form(episode) + "集 " + value::text_form(clip_id) + " · " +
                       (remote.empty() ? std::string("处理中") : remote) + " · 已等待 " + std::to_string(elapsed / 60) +
                       "分" + std::to_string(elapsed % 60) + "秒 · 任务 " +
                       text::left(text_of(_get(item, "task_id")), 8));
        };
        Json dialogue = _get(item, "dialogue");
        if (value::is_empty(dialogue)) dialogue = Json::array();
        // A clip whose length nothing gives would be made at the service's shortest.
        if (!video_jobs::has_length(item)) throw media::MediaError(video_jobs::no_length_message(item));
        refuse_unreadable_references(dir, raw_refs);
        // A clip counts only once it decodes whole. A spoiled download is
        // dropped and fetched again: the client's task record beside the clip
        // still names the finished task, so the service is asked for the file
        // again, not for a new paid task.
        const std::int64_t asked = whole(_get(item, "duration_seconds"));
        Json result;
        Json whole_file;
        for (int download = 1;; ++download) {
            result = media::generate_video(video_cfg, text_of(_get(item, "prompt")), asked, target, submit_refs,
                                           cancelled_here, dialogue, previous_clip, video_progress,
                                           done.earlier_project_dirs);
            const std::string defect = media::clip_defect(target, static_cast<double>(asked));
            if (defect.empty()) {
                whole_file = media::file_signature(target.string());
                break;
            }
            media::remove_if_present(target);
            if (download == CLIP_DOWNLOADS)
                throw media::MediaError(defect + "；已下载 " + std::to_string(CLIP_DOWNLOADS) +
                                        " 次仍是如此。远端任务已保留，下次生成会重新下载，不会重新提交");
        }
        if (video_cfg.mode == "metaso_h3") {
            const auto [w, h] = video_cfg.frame_size();
            const std::string size = std::to_string(w) + ":" + std::to_string(h);
            std::string normalized = target.string();
            normalized = normalized.substr(0, normalized.size() - 4) + ".normalized.mp4";
            const auto r = media::run_ffmpeg({"-y", "-i", target.string(), "-vf",
                                              "scale=" + size + ":force_original_aspect_ratio=increase,crop=" + size +
                                                  ",fps=15",
                                              "-r", "15", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                                              "-ar", "22050", "-ac", "1", normalized},
                                             300);
            if (r.exit_code != 0)
                throw media::MediaError("H3 片段格式统一失败：" + text::right(r.err_text(), 300));
            stdfs::rename(normalized, target);
        }
        item["status"] = "completed";
        // The clip file now holds this render: an earlier one kept aside is gone.
        item.erase(video_jobs::FINISHED_RENDER);
        // A verdict belongs to the render it judged: this one is judged anew
        // below, or by nobody when the review is off. The attempts stay counted.
        if (video_jobs::sent_back_by_review(item)) {
            item.erase("asr_check");
            item.erase("asr_message");
        }
        if (result.is_object())
            for (const auto& [k, v] : result.items()) item[k] = v;
        // The version found whole: later runs decode the file again only once it changed.
        item.erase(video_jobs::CHECKED_FILE);
        item.erase(video_jobs::CHECKED_SHA256);
        if (text_of(_get(item, "path")) == target.string() && media::same_file_version(whole_file, target)) {
            item[video_jobs::CHECKED_FILE] = whole_file;
            try {
                item[video_jobs::CHECKED_SHA256] = hashing::file_sha256(target);
            } catch (const FileError&) {
                // Unread now: a later change of the file is then judged by decoding alone.
            }
        }
        _asr_check_item(item);
        return item;
    } catch (const media::MediaCancelled&) {
        if (is_clip_stop_requested(dir, episode, clip_id)) {
            clear_clip_stop_signal(dir, episode, clip_id);
            item["status"] = "cancelled";
            item["message"] = "已停止该片段，其它片段继续生成";
            return item;
        }
        throw PipelineCancelled();
    } catch (const PipelineCancelled&) {
        // A job stop seen inside a progress report: the clip was stopped, not
        // failed, and its remote task id stays for a later resume.
        item["status"] = "cancelled";
        item["message"] = "用户停止了当前任务";
        store();
        throw;
    } catch (const media::MediaPending& e) {
        item["status"] = "waiting";
        item["task_id"] = e.task_id;
        item["remote_status"] = e.status;
        item["elapsed_seconds"] = e.elapsed_seconds;
        item["provider"] = cfg.video.mode;
        item["message"] = e.what();
        return item;
    } catch (const media::MediaSubmissionUnconfirmed& e) {
        item["status"] = "failed";
        item["provider"] = cfg.video.mode;
        item["provider_label"] = cfg.video.provider;
        item["remote_status"] = "SUBMISSION_UNCONFIRMED";
        item["error"] = e.what();
        return item;
    } catch (const std::exception& e) {
        item["status"] = "failed";
        item["provider_label"] = cfg.video.provider;
        item["error"] = error_text(e);
        return item;
    }
}

// ---- clip covers -------------------------------------------------------------------

void Pipeline::_sync_clip_thumbnail(const Json& record) {
    if (!record.is_object() || _get(record, "status") != Json("completed")) return;
    const std::string path = text_of(_get(record, "path"));
    std::error_code ec;
    if (path.empty() || !stdfs::is_regular_file(path, ec) || stdfs::file_size(path, ec) == 0 || ec) return;
    try {
        media::ensure_clip_thumbnail(dir, path);
    } catch (const FileError&) {
    } catch (const ValueError&) {
    } catch (const process::TimeoutExpired&) {
    } catch (const stdfs::filesystem_error&) {
    }
}

// ---- render queue --------------------------------------------------------------------

void Pipeline::_render_video_queue(const Json& jobs, VideoDone& done, const std::vector<std::size_t>& active,
                                   const ClipSubmit& submit, const ComposeIfReady& compose_if_ready) {
    const std::size_t n = active.size();
    for (std::size_t index : active) {
        if (_get(jobs[index], "status") != Json("completed")) {
            status("视频生成", 90,
                   "开始处理第" + value::text_form(_get(jobs[index], "episode")) + "集 " +
                       text_of(_get(jobs[index], "clip_id")) + "，共 " + std::to_string(n) + " 个片段");
            break;
        }
    }
    std::vector<std::vector<std::size_t>> chains;
    {
        std::lock_guard lock(done.mutex);
        for (std::size_t index : active) {
            const bool tail = value::truthy(_get(jobs[index], "use_previous_tail"));
            if (!chains.empty() && tail && _get(done.records[chains.back().back()], "status") != Json("cancelled"))
                chains.back().push_back(index);
            else
                chains.push_back({index});
        }
    }
    const std::size_t workers = static_cast<std::size_t>(std::max<long long>(
        1, std::min<long long>({cfg.video.concurrency, 16, static_cast<long long>(chains.size())})));
    std::mutex progress_lock;
    std::size_t finished = 0;

    // The steps after the paid request, in their order: assembly offer,
    // cover, job-file save, progress report.
    auto finish_clip = [&](const Json& item, const Json& record) {
        const std::string path = text_of(_get(record, "path"));
        const std::string state = text_of(_get(record, "status"));
        compose_if_ready(fields::_episode_int(_get(item, "episode")));
        _sync_clip_thumbnail(record);
        _save_video_jobs(done);
        // The clients leave a finished task's record beside the clip until
        // here, so a crash before the save never pays for the clip again.
        if (state == "completed" && !path.empty()) {
            const stdfs::path clip_file(path);
            video_jobs::remove_resume_files(clip_file.parent_path(), clip_file.stem().string());
        }
        std::size_t done_count;
        {
            std::lock_guard lock(progress_lock);
            done_count = ++finished;
        }
        const double pct = 90.0 + 8.0 * static_cast<double>(done_count) / static_cast<double>(n);
        if (state == "waiting") {
            const std::string msg = text_of(_get(record, "message"));
            status("视频等待恢复", pct, msg.empty() ? "远端任务仍在运行，稍后可继续查询" : msg);
        } else if (state != "cancelled") {
            status("视频生成", pct,
                   "已完成本轮 " + std::to_string(done_count) + "/" + std::to_string(n) + " 个片段（" +
                       std::to_string(workers) + " 路并发）");
        }
    };

    // The chains' errors, in the order the chains ended.
    std::mutex failures_lock;
    std::vector<std::exception_ptr> failures;
    auto chain_ended = [&](std::exception_ptr error) {
        std::lock_guard lock(failures_lock);
        if (error) failures.push_back(std::move(error));
    };

    // The local steps of a chain's last clip (an ffmpeg cover among them) run
    // beside the next chain's paid request rather than ahead of it: they
    // belong to a chain that is over, so no order between clips changes.
    // Each pool thread keeps at most one such tail in flight, so the local
    // work never runs further ahead than the paid work.
    std::mutex tails_lock;
    std::map<std::thread::id, std::future<void>> tails;
    struct AwaitTails {
        std::map<std::thread::id, std::future<void>>& tails;
        ~AwaitTails() {
            for (auto& [id, tail] : tails)
                if (tail.valid()) tail.wait();
        }
    } await_tails{tails};
    auto hand_over = [&](std::function<void()> tail) {
        std::future<void> previous;
        {
            std::lock_guard lock(tails_lock);
            previous = std::move(tails[std::this_thread::get_id()]);
        }
        if (previous.valid()) previous.wait();
        std::future<void> next = std::async(std::launch::async, [tail = std::move(tail)] {
            pthread_setname_np(pthread_self(), "video-finish");
            tail();
        });
        std::lock_guard lock(tails_lock);
        tails[std::this_thread::get_id()] = std::move(next);
    };

    auto run_chain = [&](const std::vector<std::size_t>& chain) {
        std::optional<std::string> previous_path;
        for (std::size_t position = 0; position < chain.size(); ++position) {
            const std::size_t index = chain[position];
            ensure_running();
            const Json& item = jobs[index];
            const bool tail = value::truthy(_get(item, "use_previous_tail"));
            const std::optional<std::string> anchor = tail ? previous_path : std::nullopt;
            Json record = submit(index, item, anchor);
            const std::string path = text_of(_get(record, "path"));
            const std::string state = text_of(_get(record, "status"));
            if (anchor && state == "completed" && !path.empty()) {
                try {
                    record["join_frame_diff"] = media::video_join_difference(*anchor, path);
                } catch (const media::MediaError& e) {
                    record["join_frame_warning"] = e.what();
                } catch (const FileError& e) {
                    record["join_frame_warning"] = e.what();
                } catch (const process::TimeoutExpired& e) {
                    record["join_frame_warning"] = e.what();
                } catch (const stdfs::filesystem_error& e) {
                    record["join_frame_warning"] = e.what();
                }
            }
            {
                std::lock_guard lock(done.mutex);
                done.records[index] = record;
            }
            // The next clip opens on this clip's last frame, which goes to the
            // service: only a clip file inside the project may serve.
            previous_path = state == "completed" && fs::file_inside(dir, path) ? std::optional<std::string>(path)
                                                                               : std::nullopt;
            // A clip sent back by the speech review is rendered by a later run;
            // the clips after it wait for its new last frame instead of
            // starting without their opening frame.
            const bool last = position + 1 == chain.size() || state == "failed" || state == "waiting" ||
                              state == "cancelled" ||
                              (state == "pending" && _get(record, "asr_check") == Json("mismatch"));
            if (last) {
                hand_over([&, index, record] {
                    std::exception_ptr error;
                    try {
                        finish_clip(jobs[index], record);
                    } catch (...) {
                        error = std::current_exception();
                    }
                    chain_ended(error);
                });
                return;
            }
            finish_clip(item, record);
        }
    };

    worker_pool::run_in_completion_order(
        "video", workers, chains.size(),
        [&](std::size_t k) {
            try {
                run_chain(chains[k]);
            } catch (...) {
                chain_ended(std::current_exception());
            }
            return Json();
        },
        [](Json&) {});
    for (auto& [id, tail] : tails)
        if (tail.valid()) tail.get();
    if (!failures.empty()) std::rethrow_exception(failures.front());

    std::size_t completed = 0;
    {
        std::lock_guard lock(done.mutex);
        for (std::size_t index : active)
            if (_get(done.records[index], "status") == Json("completed")) ++completed;
    }
    status("视频生成", 98,
           "本轮完成 " + std::to_string(completed) + "/" + std::to_string(n) + " 个片段（" + std::to_string(workers) +
               " 路并发）");
}

// ---- episode assembly ----------------------------------------------------------------

void Pipeline::_assemble_episodes(const Json& jobs) {
    std::vector<std::pair<long long, std::vector<Json>>> groups;
    for (const auto& rec : jobs) {
        const long long ep = fields::_episode_int(_get(rec, "episode"));
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == ep; });
        if (it == groups.end()) groups.push_back({ep, {rec}});
        else it->second.push_back(rec);
    }
    const stdfs::path manifest_path = episode_manifest_path(dir, cfg.video);
    const stdfs::path out_dir = manifest_path.parent_path() / manifest_path.stem();
    std::map<long long, Json> records;
    for (const auto& entry : episode_record::read_manifest(manifest_path)) records[entry["episode"].get<long long>()] = entry;
    const std::pair<int, int> frame = cfg.video.output_size();

    for (auto& [ep, group] : groups) {
        episode_record::sort_for_join(group);
        std::vector<stdfs::path> clips;
        for (const auto& rec : group) {
            const std::string path = text_of(_get(rec, "path"));
            if (_get(rec, "status") == Json("completed") && !path.empty()) clips.emplace_back(path);
        }
        if (clips.size() < group.size()) {
            records[ep] = Json{{"episode", ep},
                               {"status", "failed"},
                               {"error", "视频片段不完整：" + std::to_string(clips.size()) + "/" +
                                             std::to_string(group.size())}};
            continue;
        }
        const stdfs::path target = episode_record::episode_file(manifest_path, ep);
        const stdfs::path thumb = out_dir / "thumbnails" / ("episode_" + padded(ep) + ".jpg");
        try {
            const Json signature = episode_record::join_signature(clips);
            auto old = records.find(ep);
            if (old != records.end() && episode_record::join_stands(old->second, clips, signature, target)) continue;
            // Only clips that decode are joined: a spoiled one would make an
            // episode that plays short yet reads as complete.
            media::decode_versions(clips);
            std::vector<double> seconds;
            Json unplayable = Json::array();
            for (std::size_t i = 0; i < clips.size(); ++i) {
                if (const auto decoded = media::version_decoded_seconds(clips[i])) seconds.push_back(*decoded);
                else unplayable.push_back(_get(group[i], "clip_id"));
            }
            const std::size_t usable = seconds.size();
            if (usable < group.size()) {
                std::vector<std::string> named;
                for (const auto& id : unplayable) named.push_back(text_of(id));
                records[ep] = Json{{"episode", ep},
                                   {"status", "failed"},
                                   {"error", "视频片段不完整：" + std::to_string(usable) + "/" +
                                                 std::to_string(group.size()) + "，" + text::join(named, "、") +
                                                 " 的视频文件无法解码"},
                                   {UNPLAYABLE_CLIPS, unplayable}};
                continue;
            }
            fs::make_dirs(out_dir);
            std::string method;
            const std::string joined =
                media::concat_episode(clips, target, {.clip_seconds = seconds, .frame = frame, .method = &method});
            // The joined file as checked: a file at that name that differs
            // from it was not made by this join.
            const Json video = media::file_signature(joined);
            media::ensure_video_thumbnail(joined, thumb, 360, 0.0, true);
            records[ep] = Json{{"episode", ep},
                               {"status", "completed"},
                               {"path", joined},
                               {"thumbnail", thumb.string()},
                               {"inputs", signature},
                               {"video", video},
                               {"join", method}};
        } catch (const std::exception& e) {
            records[ep] = Json{{"episode", ep}, {"status", "failed"}, {"error", error_text(e)}};
        }
    }
    Json out = Json::array();
    for (auto& [ep, rec] : records) out.push_back(rec);
    storage::write_json(manifest_path, out);
}

// ---- gates and dispatch ------------------------------------------------------------------

void Pipeline::_video_dispatch(Json jobs, const Json& previous_by_clip) {
    const models::VideoConfig& video = cfg.video;
    const json::KeyIndex by_clip(previous_by_clip);
    auto earlier = [&](const Json& job) -> Json {
        const Json& found = by_clip[video_jobs::clip_key(job)];
        return found.is_object() ? found : Json::object();
    };
    // 1. Speech-review verdicts that still stand survive the rebuild.
    for (auto& job : jobs) {
        const Json old = earlier(job);
        const Json& verdict = _get(old, "asr_check");
        if (verdict == Json("mismatch") || verdict == Json("review"))
            for (const char* key : {"asr_check", "asr_attempts", "asr_rejected_path", "asr_issues", "asr_message"})
                if (old.contains(key)) job[key] = old[key];
    }
    // 2 and 3. Clip names; a clip whose remote task can be resumed keeps the
    // prompt that task was paid for.
    const stdfs::path video_folder = dir / "06_video_clips";
    const std::string frame_suffix = video_jobs::frame_suffix(video.aspect_ratio);
    video_jobs::keep_paid_prompts(jobs, previous_by_clip, video.mode, video_folder, frame_suffix);
    // 4. The plan is on disk whatever happens next.
    video_jobs::write_jobs(dir, jobs);
    // 5. Provider gate.
    if (!video_jobs::video_provider_configured(video)) {
        status("视频待生成", 94,
               "分镜与 " + std::to_string(jobs.size()) + " 个视频提示词已就绪；配置视频模型后即可自动生成成片");
        return;
    }
    // 6. Reference gate.
    if (const std::string missing = video_jobs::missing_reference_message(jobs, video.mode); !missing.empty())
        throw ValueError(missing);
    // 7. H3 credits.
    if (video.mode == "minimax_h3") {
        const long long required = video_jobs::h3_required_credits(jobs);
        const double balance = video_jobs::h3_balance(video.base_url, video.api_key);
        if (balance < static_cast<double>(required)) {
            // Nearest whole number, ties to even; a small negative balance reads "0", not "-0".
            double whole = std::nearbyint(balance);
            if (whole == 0) whole = 0;
            status("视频待生成", 94,
                   "H3 仍需约 " + std::to_string(required) + " 积分，当前 " +
                       value::fixed(whole, 0) + "；已生成片段保留，充值后可续跑");
            return;
        }
    }
    // 8-11. Folder, shared list and scope.
    std::error_code ec;
    stdfs::create_directory(video_folder, ec);
    if (ec) throw FileError(video_folder.string(), app::system_error_text(ec), ec.value());
    VideoDone done;
    for (const auto& job : jobs) done.records.push_back(job);
    // A clip whose remote task was recorded while the project folder was
    // elsewhere resumes that task: the places the earlier records and the
    // image indexes name let the clients recognise such a resume file.
    done.earlier_project_dirs = earlier_project_dirs(dir, previous_by_clip);
    std::vector<std::size_t> active;
    const bool everything = cfg.pilot_approved || cfg.episode_count <= cfg.pilot_count();
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        // A clip held for a question that names it is not this run's: its episode is joined without it.
        if (_get(jobs[i], video_jobs::NOT_NAMED) == Json(true)) continue;
        if (everything || fields::_episode_int(_get(jobs[i], "episode")) <= cfg.pilot_count()) active.push_back(i);
    }
    std::vector<std::pair<long long, std::vector<std::size_t>>> episode_indices;
    for (std::size_t i : active) {
        const long long ep = fields::_episode_int(_get(jobs[i], "episode"));
        auto it = std::find_if(episode_indices.begin(), episode_indices.end(), [&](const auto& e) { return e.first == ep; });
        if (it == episode_indices.end()) episode_indices.push_back({ep, {i}});
        else it->second.push_back(i);
    }
    // 12-17. Joins run on one thread beside the rendering.
    SerialWorker composer("episode-compose");
    std::mutex assemblies_lock;
    std::vector<std::pair<long long, std::shared_future<void>>> assemblies;
    auto entries_of = [&](long long ep) {
        Json entries = Json::array();
        std::lock_guard lock(done.mutex);
        for (const auto& [e, idx] : episode_indices)
            if (e == ep)
                for (std::size_t i : idx) entries.push_back(done.records[i]);
        return entries;
    };
    // Each episode's join waits on the one before, so its ffmpeg runs go
    // ahead of the clip covers. A join not begun when the job is stopped is
    // left to the next run, which makes it from the same clips unpaid.
    auto assemble = [this](const Json& entries) {
        ensure_running();
        media::FfmpegFirstInLine first;
        _assemble_episodes(entries);
    };
    auto scheduled = [&](long long ep) {
        return std::any_of(assemblies.begin(), assemblies.end(), [&](const auto& a) { return a.first == ep; });
    };
    ComposeIfReady compose_if_ready = [&](long long ep) {
        std::lock_guard lock(assemblies_lock);
        if (scheduled(ep)) return;
        Json entries = entries_of(ep);
        for (const auto& e : entries)
            if (_get(e, "status") != Json("completed") || text_of(_get(e, "path")).empty()) return;
        assemblies.push_back({ep, composer.submit([assemble, entries] { assemble(entries); })});
    };
    ClipSubmit submit = [&](std::size_t index, const Json& item, const std::optional<std::string>& previous) {
        return _submit_clip(done, index, item, previous, video_folder, frame_suffix);
    };
    try {
        for (const auto& [ep, idx] : episode_indices) compose_if_ready(ep);
        _render_video_queue(jobs, done, active, submit, compose_if_ready);
        {
            std::lock_guard lock(assemblies_lock);
            for (const auto& [ep, idx] : episode_indices)
                if (!scheduled(ep)) {
                    Json entries = entries_of(ep);
                    assemblies.push_back({ep, composer.submit([assemble, entries] { assemble(entries); })});
                }
        }
        for (auto& [ep, result] : assemblies) result.get();
    } catch (...) {
        composer.close();
        throw;
    }
    composer.close();
    // A clip whose file stopped decoding after this run took it as finished
    // is failed by name: the next run makes it again, as it does any failed clip.
    {
        const Json manifest = episode_record::read_manifest(episode_manifest_path(dir, cfg.video));
        bool changed = false;
        {
            std::lock_guard lock(done.mutex);
            for (const auto& record : manifest) {
                const Json& unplayable = _get(record, UNPLAYABLE_CLIPS);
                if (_get(record, "status") != Json("failed") || !unplayable.is_array()) continue;
                for (const auto& [ep, idx] : episode_indices) {
                    if (Json(ep) != _get(record, "episode")) continue;
                    for (std::size_t i : idx) {
                        Json& clip = done.records[i];
                        if (_get(clip, "status") != Json("completed") ||
                            std::find(unplayable.begin(), unplayable.end(), _get(clip, "clip_id")) == unplayable.end())
                            continue;
                        clip["status"] = "failed";
                        clip["error"] = "视频文件不完整或已损坏，无法解码；下次生成会重新生成该片段（重新计费）";
                        clip.erase(video_jobs::CHECKED_FILE);
                        clip.erase(video_jobs::CHECKED_SHA256);
                        changed = true;
                    }
                }
            }
        }
        if (changed) _save_video_jobs(done);
    }
    // 18. Failed clips end the stage with the one message that names the cause.
    Json failed = Json::array();
    for (const auto& rec : done.snapshot())
        if (_get(rec, "status") == Json("failed")) failed.push_back(rec);
    if (!failed.empty()) throw media::MediaError(video_jobs::video_failure_message(failed));
    // An episode whose clips were all made may still not have been joined:
    // the run ends on that, not as if the episode were pending. (An episode
    // with a clip stopped or left pending waits for that clip.)
    Json unjoined = Json::array();
    const Json manifest = episode_record::read_manifest(episode_manifest_path(dir, cfg.video));
    for (const auto& [ep, idx] : episode_indices) {
        const Json entries = entries_of(ep);
        if (!std::all_of(entries.begin(), entries.end(), [](const Json& e) {
                return _get(e, "status") == Json("completed") && !text_of(_get(e, "path")).empty();
            }))
            continue;
        const auto found = std::find_if(manifest.begin(), manifest.end(), [&](const Json& record) {
            return _get(record, "episode") == Json(ep);
        });
        if (found != manifest.end() && _get(*found, "status") == Json("failed")) unjoined.push_back(*found);
    }
    if (!unjoined.empty()) throw media::MediaError(video_jobs::join_failure_message(unjoined));
}

}  // namespace app::pipeline
