/*
 * Runs each job on a detached background thread and keeps a small liveness flag per job id.
 * start_pipeline registers the job, builds its Pipeline and launches the thread, whose body runs
 * the pipeline and then makes sure the registry shows an end state. The flag is shared between the
 * thread and the map, and it turns false as the thread's last step. end_process reads these flags
 * to choose how the process may end.
 */
#include "app/pipeline/job_thread.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "app/base/system_errors.h"
#include "app/media/media_core.h"
#include "app/project/storage.h"

namespace app::pipeline {

namespace {

struct JobThread {
    std::atomic<bool> alive{true};
};

std::mutex& _JOB_THREADS_LOCK() {
    static std::mutex lock;
    return lock;
}

// Entries are never removed, which is how an ended job (false) stays distinct from one never
// started here (no value).
std::map<std::string, std::shared_ptr<JobThread>>& _JOB_THREADS() {
    static std::map<std::string, std::shared_ptr<JobThread>> threads;
    return threads;
}

}  // namespace

void _run_job_in_thread(const std::shared_ptr<Pipeline>& pipeline, const std::shared_ptr<JobStatus>& job) {
    std::exception_ptr escaped;
    try {
        pipeline->run();
    } catch (...) {
        // Kept rather than reported at once, so the state is settled before anything is printed.
        escaped = std::current_exception();
    }
    try {
        const JobStatus record = REGISTRY().get(job->id);
        // A run can return normally and still leave a state such as "running" or "stopping"; this
        // covers that case as well as an escaped exception.
        if (!is_terminal_state(record.state)) {
            REGISTRY().update(job->id, {{"state", "failed"}, {"message", JOB_GUARD_MESSAGE}});
            try {
                pipeline->_write_status_file();
            } catch (const std::exception&) {
                // the registry holds "failed"; an unwritable folder changes nothing more
            }
        }
    } catch (const KeyError&) {
        // the registry no longer holds the job: nothing to guard
    }
    if (escaped) {
        std::string what = "未知错误";
        try {
            // Rethrown only to recover the type; something not derived from std::exception keeps
            // the generic text.
            std::rethrow_exception(escaped);
        } catch (const std::exception& e) {
            what = media::redact(error_text(e));
        } catch (...) {
        }
        std::cerr << "zezed-" << job->id.substr(0, 8) << ": 任务线程因错误结束：" << what << std::endl;
    }
}

std::shared_ptr<JobStatus> start_pipeline(models::ProjectConfig config, std::optional<std::filesystem::path> resume_dir,
                                          const std::string& mode, const std::function<void(Pipeline&)>& prepare) {
    std::shared_ptr<JobStatus> job = REGISTRY().create();
    auto pipeline = std::make_shared<Pipeline>(std::move(config), job, std::move(resume_dir), mode);
    if (prepare) prepare(*pipeline);
    auto state = std::make_shared<JobThread>();
    // 6 + 8 = 14 characters, within the 15 that Linux allows for a thread name.
    const std::string name = "zezed-" + job->id.substr(0, 8);
    // The captured shared pointers keep the job and pipeline alive after this function returns;
    // mutable is needed for the reset.
    std::thread thread([pipeline, job, state, name]() mutable {
        // Named from inside, so the name is in place before the run's first step.
        pthread_setname_np(pthread_self(), name.c_str());
        _run_job_in_thread(pipeline, job);
        pipeline.reset();  // the project folder is released before the thread reports its end
        state->alive = false;
    });
    thread.detach();
    {
        std::lock_guard guard(_JOB_THREADS_LOCK());
        _JOB_THREADS()[job->id] = state;
    }
    return job;
}

std::optional<bool> job_thread_state(const std::string& job_id) {
    std::shared_ptr<JobThread> state;
    {
        std::lock_guard guard(_JOB_THREADS_LOCK());
        auto it = _JOB_THREADS().find(job_id);
        if (it == _JOB_THREADS().end()) return std::nullopt;
        // The copied pointer keeps the flag valid after the lock is released.
        state = it->second;
    }
    return state->alive.load();
}

bool any_job_thread_running() {
    std::lock_guard guard(_JOB_THREADS_LOCK());
    for (const auto& [id, state] : _JOB_THREADS())
        if (state->alive.load()) return true;
    return false;
}

void end_process(int code) {
    if (any_job_thread_running()) {
        // _Exit runs no exit handlers or static destructors and need not flush stdio, so buffered
        // output is written out first.
        std::fflush(nullptr);
        std::_Exit(code);
    }
    std::exit(code);
}

}  // namespace app::pipeline
