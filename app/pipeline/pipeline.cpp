#include "app/pipeline/pipeline.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "app/base/fs.h"
#include "app/base/system_errors.h"
#include "app/base/text.h"
#include "app/base/value.h"
#include "app/llm/cost.h"
#include "app/llm/responses_client.h"
#include "app/pipeline/job_lock.h"
#include "app/pipeline/step_progress.h"
#include "app/pipeline/stops.h"
#include "app/project/runtime_paths.h"
#include "app/project/storage.h"
#include "app/story/dialogue.h"

namespace app::pipeline {

const std::vector<std::string> Pipeline::VALID_MODES = {
    MODE_FULL,       MODE_TEXT_ONLY, MODE_SAMPLE_ONLY,   MODE_SAMPLE_REBUILD,  MODE_STORYBOARD_ONLY,
    MODE_SCRIPT_ONLY, MODE_BIBLE_ONLY, MODE_OUTLINE_ONLY, MODE_COMPARISON_ONLY};

namespace {

bool is_valid_mode(const std::string& mode) {
    for (const auto& m : Pipeline::VALID_MODES)
        if (m == mode) return true;
    return false;
}

// A resumed folder is written to and archived inside, so it must be a project:
// somewhere in the projects folder, or a folder that already holds one.
stdfs::path checked_resume_dir(const stdfs::path& resume) {
    if (fs::lies_inside(runtime_paths::PROJECTS_DIR(), resume)) return resume;
    if (fs::is_regular_file(resume / "config.json") || fs::is_regular_file(resume / "status.json")) return resume;
    throw ValueError("无法续跑：" + resume.string() +
                     " 不在工程文件夹内，也没有 config.json 或 status.json，不是可续跑的工程目录");
}

}  // namespace

Pipeline::Pipeline(models::ProjectConfig config, std::shared_ptr<JobStatus> job_record,
                   std::optional<stdfs::path> resume_dir, const std::string& requested_mode)
    : cfg(std::move(config)), job(std::move(job_record)) {
    mode = is_valid_mode(requested_mode) ? requested_mode : MODE_FULL;
    const bool resuming = resume_dir && !resume_dir->empty();
    if (resuming) dir = checked_resume_dir(*resume_dir);
    else dir = storage::project_dir(cfg.title, job->id);
    fs::make_dirs(dir);
    // Two jobs on one folder would pay for every unit twice and overwrite
    // each other's checkpoints: the second is refused before it writes.
    _folder_lock = acquire_holder_lock(dir / PIPELINE_LOCK_FILE);
    if (!_folder_lock) throw ProjectBusy(project_busy_message(dir));
    // Pictures being made for the project (a step-5 batch or regeneration of
    // any window or process) would be paid for again by the asset step. Tested
    // while this job already holds the folder, so picture work starting now sees it.
    if (images_lock_held(dir)) {
        const std::string work = images_lock_work(dir);
        _folder_lock.reset();
        throw ProjectBusy(images_busy_message(work));
    }
    // Only now, holding the folder: what an earlier job left here is no live job's work.
    storage::remove_job_leftovers(dir);
    _requested_episode_count = cfg.episode_count;
    if (resuming && (mode == MODE_FULL || mode == MODE_SAMPLE_ONLY || mode == MODE_SAMPLE_REBUILD ||
                     mode == MODE_STORYBOARD_ONLY || mode == MODE_SCRIPT_ONLY)) {
        std::int64_t on_disk = completed_outline_count(dir);
        if (on_disk == 0) on_disk = outline_plan_count(dir);
        if (on_disk != 0 && on_disk != cfg.episode_count) cfg.episode_count = on_disk;
    }
    _connect_llm();
    clips_per_episode = dialogue::MAX_CLIPS_PER_EPISODE;
    REGISTRY().update(job->id, {{"project_dir", dir.string()}});
}

Pipeline::~Pipeline() = default;

void Pipeline::_connect_llm() {
    _api = std::make_shared<const models::ApiConfig>(cfg.api);
    ledger = std::make_shared<cost::UsageLedger>(dir / "cost_ledger.json", std::nullopt, cfg.api.model);
    client = std::make_shared<llm::ResponsesClient>(*_api, [ledger = ledger](const Json& data) {
        ledger->on_response(data);
    });
}

Json Pipeline::cost_summary() const { return ledger->summary(); }

std::pair<int, int> Pipeline::clip_count_range() const {
    return {std::min(dialogue::MIN_CLIPS_PER_EPISODE, clips_per_episode), clips_per_episode};
}

int Pipeline::repair_clip_ceiling() const { return dialogue::repair_clip_ceiling(Json(cfg.clip_seconds)); }

void Pipeline::_save_project_config() const {
    Json data = cfg.stored_form();
    data["episode_count"] = _requested_episode_count;
    storage::write_json(dir / "config.json", data);
}

// ---- status -----------------------------------------------------------------

void Pipeline::status(const std::string& stage, const Json& progress, const std::string& message) {
    ensure_running();
    const auto [within, step] = step_progress_for(Json(stage), progress);
    Json stored = progress;
    if (progress.is_number_float()) stored = value::round_half_even(progress.get<double>(), 1);
    REGISTRY().update(job->id, {{"stage", stage},
                                {"progress", stored},
                                {"step_progress", within},
                                {"step", step},
                                {"message", message}});
    _write_status_file();
}

void Pipeline::_write_status_file() const {
    // Under the file's lock: the window's stop rewrites this file read-modify-write,
    // and a status written between its read and its write would be lost.
    const stdfs::path path = dir / "status.json";
    std::lock_guard guard(storage::file_lock(path));
    storage::write_json(path, REGISTRY().get(job->id).to_json());
}

// ---- stops ------------------------------------------------------------------

bool Pipeline::_stop_pending() const { return REGISTRY().is_cancelled(job->id) || is_stop_requested(dir); }

void Pipeline::ensure_running() const {
    if (_stop_pending()) throw PipelineCancelled();
}

void Pipeline::_wait_or_cancel(double seconds) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration<double>(seconds);
    while (clock::now() < deadline) {
        ensure_running();
        const auto left = std::chrono::duration<double>(deadline - clock::now()).count();
        std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, std::min(0.1, left))));
    }
}

void Pipeline::_mark_unfinished_jobs_cancelled(const std::string& message) {
    const stdfs::path path = dir / VIDEO_JOBS_FILE;
    std::lock_guard guard(storage::file_lock(path));
    Json jobs = storage::read_json(path, Json::array());
    if (value::is_empty(jobs)) jobs = Json::array();
    if (!jobs.is_array()) return;
    bool changed = false;
    for (auto& item : jobs) {
        if (!item.is_object()) continue;
        const Json status = item.value("status", Json());
        if (status == "pending" || status == "running" || status == "waiting") {
            item["status"] = "cancelled";
            item["message"] = message;
            changed = true;
        }
    }
    if (changed) storage::write_json(path, jobs);
}

// ---- checkpoints and soft issues --------------------------------------------

Json Pipeline::checkpoint(const std::string& name, const std::function<Json()>& producer) {
    ensure_running();
    const stdfs::path path = dir / name;
    // One producer per checkpoint file: a second thread asking for the same
    // checkpoint waits and then reads the stored value instead of paying again.
    std::lock_guard guard(storage::file_lock(path));
    Json stored = storage::read_json(path);
    if (!stored.is_null()) return stored;
    Json produced = producer();
    storage::write_json(path, produced);
    return produced;
}

void Pipeline::_soft_issue(const std::string& stage, const std::string& location, const std::string& problem) {
    constexpr std::size_t MAX_RECORDS = 500;
    const stdfs::path path = dir / "quality_soft_issues.json";
    const std::string cut = text::left(problem, 400);
    // Workers report in parallel: hold the file's lock across read and write.
    std::lock_guard guard(storage::file_lock(path));
    // A finding never stops the stage that reports it: a file that cannot be
    // read (or holds a count that is no number) is kept aside for the user and
    // the list starts afresh.
    const auto start_afresh = [&] {
        const stdfs::path aside = storage::unique_path(
            dir / ("quality_soft_issues.unreadable-" + fs::timestamp_compact() + ".json"));
        std::error_code ec;
        stdfs::rename(path, aside, ec);
        if (ec) throw FileError(path.string(), "无法移开无法读取的软问题记录（" + app::system_error_text(ec) + "）", ec.value());
        return Json::array();
    };
    Json issues;
    try {
        issues = storage::read_json(path, Json::array());
    } catch (const JsonParseError&) {
        issues = start_afresh();
    } catch (const DecodeError&) {
        issues = start_afresh();
    }
    if (value::is_empty(issues) || !issues.is_array()) issues = Json::array();
    bool found = false;
    for (auto& record : issues) {
        if (!record.is_object()) continue;
        if (record.value("stage", Json()) != stage || record.value("location", Json()) != location ||
            record.value("problem", Json()) != cut)
            continue;
        const Json count = record.value("count", Json());
        std::int64_t n = 1;
        if (!value::is_empty(count)) {
            const auto parsed = value::to_int(count);
            if (!parsed) {
                issues = start_afresh();
                break;
            }
            n = *parsed;
        }
        record["count"] = n + 1;
        found = true;
        break;
    }
    if (!found) issues.push_back(Json{{"stage", stage}, {"location", location}, {"problem", cut}, {"count", 1}});
    if (issues.size() > MAX_RECORDS) {
        Json tail = Json::array();
        for (std::size_t i = issues.size() - MAX_RECORDS; i < issues.size(); ++i) tail.push_back(std::move(issues[i]));
        issues = std::move(tail);
    }
    storage::write_json(path, issues);
}

}  // namespace app::pipeline
